/*
 * Checks how a block factory turns a type name into a block, using create functions that either
 * build a pass filter and count it or throw. Argument sets come from argsOfType and go through
 * createBlock; the returned block is then inspected for its type name, path or channel counts. The
 * tests share the counter gCreated, so a test that reads it sets it to zero first. The last test
 * runs under a trace fixture and looks for the factory's messages among the captured texts.
 */
#include "platform/blocks/BlockSystemFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../utilities/TraceCapture.h"
#include "BlockTestBlocks.h"
#include "platform/blocks/BlockSystemContainer.h"

using namespace BlockTest;

namespace
{

int gCreated = 0;

Block::pBlock createCountedFilter(const Block::cCreateArguments& args)
{
    ++gCreated;
    return std::make_shared<cPassFilter>(args);
}

Block::pBlock createFailingBlock(const Block::cCreateArguments&)
{
    throw std::logic_error("constructor failed");
}

Block::cCreateArguments argsOfType(const std::string& typeName, const std::string& argument = "")
{
    Block::cCreateArguments args = makeArgs("Root/X", argument);
    args.fTypeName = typeName;
    return args;
}

} // namespace

TEST(BlockFactoryTest, LooksTypesUpByExactName)
{
    Block::cBlockFactory factory;
    factory.registerType("cPass", &createCountedFilter);
    gCreated = 0;

    struct Case
    {
        const char* typeName;
        bool known;
    };
    // The near misses differ from a known name by case or by one trailing blank, so a lookup that
    // folded case or trimmed its key would fail here.
    const Case cases[] = {
        {"cContainer", true}, {"cPass", true},  {"ccontainer", false}, {"CCONTAINER", false},
        {"cContainer ", false}, {"cAudioIn", false}, {"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typeName);
        EXPECT_EQ(factory.hasType(c.typeName), c.known);
        if (c.known)
        {
            const Block::pBlock block = factory.createBlock(argsOfType(c.typeName));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->getTypeName(), c.typeName);
            EXPECT_EQ(block->getPath(), "Root/X");
        }
        else
        {
            try
            {
                factory.createBlock(argsOfType(c.typeName));
                // Reached when createBlock returns; without it a missing exception would go
                // unnoticed, because the check in the handler would not run.
                ADD_FAILURE() << "no exception";
            }
            catch (const Block::cUnknownBlockTypeException& e)
            {
                EXPECT_EQ(std::string(e.what()), std::string("Unknown block type: ") + c.typeName);
            }
        }
    }
    // "cPass" is the one name bound to the counting function, so neither hasType nor the creation
    // of "cContainer" may raise the count above 1.
    EXPECT_EQ(gCreated, 1);
}

TEST(BlockFactoryTest, MakesContainersWithTheirArgument)
{
    Block::cBlockFactory factory;
    const Block::pBlock block = factory.createBlock(argsOfType("cContainer", "in,6,out,2"));
    auto* container = dynamic_cast<Block::cContainer*>(block.get());
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(block->getConstruct(), static_cast<Block::iConstruct*>(container));
    EXPECT_EQ(container->getChannels().fInputs, 6);
    EXPECT_EQ(container->getChannels().fOutputs, 2);
}

TEST(BlockFactoryTest, RegisteringAgainReplacesAndNullsAreRefused)
{
    Block::cBlockFactory factory;
    // If the first registration won over the second, createBlock below would throw instead of
    // returning a filter and raising the count to 1.
    factory.registerType("cPass", &createFailingBlock);
    factory.registerType("cPass", &createCountedFilter);
    gCreated = 0;
    EXPECT_NE(factory.createBlock(argsOfType("cPass")), nullptr);
    EXPECT_EQ(gCreated, 1);

    EXPECT_THROW(factory.registerType("cNull", nullptr), std::invalid_argument);
    EXPECT_THROW(factory.registerType(nullptr, &createCountedFilter), std::invalid_argument);
    EXPECT_FALSE(factory.hasType("cNull"));

    const std::vector<std::string> names = factory.getTypeNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "cContainer"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "cAudioIn"), names.end());
}

TEST(BlockFactoryTest, ExceptionsOfACreateFunctionPassThrough)
{
    Block::cBlockFactory factory;
    factory.registerType("cBroken", &createFailingBlock);
    EXPECT_THROW(factory.createBlock(argsOfType("cBroken")), std::logic_error);
}

class BlockFactoryTraceTest : public TraceFixture
{
};

TEST_F(BlockFactoryTraceTest, VerboseTracingNamesEveryTypeAsked)
{
    Block::cBlockFactory factory;
    factory.createBlock(argsOfType("cContainer"));
    EXPECT_TRUE(capture.texts().empty()) << "quiet unless verbose";

    setTraceFlag(true);
    factory.createBlock(argsOfType("cContainer"));
    // The message for "cMissing" is expected although this call throws, so the factory has to
    // trace the name before the failed lookup ends the call.
    EXPECT_THROW(factory.createBlock(argsOfType("cMissing")), Block::cUnknownBlockTypeException);
    setTraceFlag(false);

    const std::vector<std::string> texts = capture.texts();
    auto has = [&](const std::string& wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
    };
    EXPECT_TRUE(has("Creating block: cContainer"));
    EXPECT_TRUE(has("Creating block: cMissing"));
}
