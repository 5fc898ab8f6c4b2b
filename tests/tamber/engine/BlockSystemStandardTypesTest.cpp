#include "tamber/engine/BlockSystemStandardTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/dynamics/DynamicsBlocks.h"
#include "platform/effects/EffectBlocks.h"
#include "platform/midi/MidiBlocks.h"
#include "platform/plugs/PlugChainBlock.h"
#include "tamber/effects/TamberEffectBlocks.h"
#include "tamber/midi/ScriptMidiBlocks.h"
#include "tamber/sampler/SamplerBlocks.h"

namespace
{

// Every family's table as its subsystem lists it, named here by family only:
// the type names are written once, in the tables.
std::map<std::string, Block::tBlockTypes> everyFamily()
{
    return {{"containers", Block::containerBlockTypes()},   {"dynamics", Block::dynamicsBlockTypes()},
            {"effects", Block::effectBlockTypes()},         {"tamber effects", Block::tamberEffectBlockTypes()},
            {"plug chain", Block::plugChainBlockTypes()},   {"midi", Block::midiBlockTypes()},
            {"script midi", Block::scriptMidiBlockTypes()}, {"sampler", Block::samplerBlockTypes()}};
}

} // namespace

// The engine's factory is where a block family becomes nameable from
// "AudioBoot.lua": a family left out of the list exists but no graph can use it.
TEST(BlockSystemStandardTypesTest, EngineFactoryHoldsEveryFamilysTypes)
{
    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    auto& table = static_cast<Block::cBlockFactory&>(*factory);
    for (const auto& [family, types] : everyFamily())
    {
        SCOPED_TRACE(family);
        EXPECT_FALSE(types.empty());
        for (const Block::cBlockType& type : types)
            EXPECT_TRUE(table.hasType(type.fName)) << type.fName;
    }
    EXPECT_FALSE(table.hasType("cAudioIn")) << "the engine makes the host input itself";
}

// A name listed by two families would silently replace the first family's
// create function; a factory type no family lists would be made elsewhere.
TEST(BlockSystemStandardTypesTest, EngineFactoryHoldsExactlyTheListedTypesEachOnce)
{
    std::vector<std::string> listed;
    for (const Block::cBlockType& type : Block::containerBlockTypes())
        listed.push_back(type.fName);
    for (const Block::tBlockTypes family : Block::standardBlockFamilies())
        for (const Block::cBlockType& type : family)
        {
            EXPECT_NE(type.fCreate, nullptr) << type.fName;
            listed.push_back(type.fName);
        }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a type name is listed twice";

    size_t familyTypes = 0;
    for (const auto& [family, types] : everyFamily())
        familyTypes += types.size();
    EXPECT_EQ(listed.size(), familyTypes) << "the standard list holds a family this test does not know";

    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    EXPECT_EQ(static_cast<Block::cBlockFactory&>(*factory).getTypeNames(), listed);
}

// A block's teardown ends its listeners before its destructor runs only when it registered them through the
// handles of its create arguments: every standard type, ended so, leaves no listener and no drive entry behind.
TEST(BlockSystemStandardTypesTest, EveryTypeListensOnlyThroughTheHandlesItWasGiven)
{
    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    // The one type that cannot be made without an argument: a sampler of one slot and one note.
    const std::map<std::string, std::string> arguments = {
        {"cKTSampler", "OutPortName\nMain\t2\tL\tR\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix\tMain_L\tMain_R\n"
                       "Kick\tK\tL\tL\tR\n---\nNote\tSlot\tStroke\n36\tKick\thit\n"}};
    std::vector<std::string> refused;
    for (const std::string& type : static_cast<Block::cBlockFactory&>(*factory).getTypeNames())
    {
        SCOPED_TRACE(type);
        const Model::pStore store = Model::createStore(4000);
        const Model::ObserverHandle observerHandle = store->createObserverHandle(nullptr, false, -1);
        const Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 20000);
        const Block::pDriveManager drives = std::make_shared<Block::cDriveManager>();
        Block::pBlock block;
        try
        {
            block = factory->createBlock(Block::cCreateArguments{.fPath = "Root/B",
                                                                                 .fTypeName = type,
                                                                                 .fStore = store,
                                                                                 .fObserverHandle = observerHandle,
                                                                                 .fParamObserverHandle = paramHandle,
                                                                                 .fPrefix = "B_",
                                                                                 .fArgument = arguments.count(type)
                                                                                                  ? arguments.at(type)
                                                                                                  : std::string(),
                                                                                 .fDriveManager = drives});
        }
        catch (const std::exception& error)
        {
            refused.push_back(type + ": " + error.what());
            continue;
        }
        auto* base = dynamic_cast<Block::abcBlock*>(block.get());
        ASSERT_NE(base, nullptr);
        base->stopOutsideCalls();
        EXPECT_EQ(observerHandle->countListeners(), 0);
        EXPECT_EQ(paramHandle->countListeners(), 0);
        EXPECT_EQ(drives->getRegistrationCount(), 0u);
    }
    EXPECT_EQ(refused, std::vector<std::string>{});
}
