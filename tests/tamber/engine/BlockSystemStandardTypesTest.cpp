#include "tamber/engine/BlockSystemStandardTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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
