/*
 * Checks that a block factory, once loaded with the dynamics block types, turns each type name in
 * a table into a block of the matching class. Every row goes through the same steps: the name is
 * looked up, a block is created from arguments the test environment builds, and its class and
 * reported type name are compared with the row. The types have to be registered before the loop,
 * since lookup and creation both go by name.
 */
#include "platform/dynamics/DynamicsBlocks.h"

#include <gtest/gtest.h>

#include <string>

#include "ChainBlockTestSupport.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/dynamics/ClickFixBlock.h"
#include "platform/dynamics/CrossoverBlock.h"
#include "platform/dynamics/AudioWaveVizBlock.h"
#include "platform/dynamics/GainBlock.h"
#include "platform/dynamics/LimiterBlock.h"
#include "platform/dynamics/MergeBlock.h"
#include "platform/dynamics/MonoToStereoBlock.h"
#include "platform/dynamics/PeakMeasureBlock.h"
#include "platform/dynamics/SelectorBlock.h"
#include "platform/dynamics/ShaperFXAutomationBlock.h"
#include "platform/dynamics/SimpleCompBlock.h"
#include "platform/dynamics/StereoWidthBlock.h"
#include "platform/dynamics/TransientShaperBlock.h"

TEST(DynamicsBlocksTest, FactoryMakesTheChainTypesByName)
{
    ChainTest::cChainEnvironment env;
    Block::cBlockFactory factory;
    factory.registerTypes(Block::dynamicsBlockTypes());
    struct Case
    {
        const char* type;
        const char* argument;
        // Lambdas without captures convert to this plain function pointer, so rows testing for
        // different classes fit in one table.
        bool (*isType)(Block::iBlock*);
    };
    const Case cases[] = {
        {"cShaperFXAutomation", "",
         [](Block::iBlock* b) { return dynamic_cast<Block::cShaperFXAutomationBlock*>(b) != nullptr; }},
        {"cCrossover", "", [](Block::iBlock* b) { return dynamic_cast<Block::cCrossoverBlock*>(b) != nullptr; }},
        {"cLimiter", "", [](Block::iBlock* b) { return dynamic_cast<Block::cLimiterBlock*>(b) != nullptr; }},
        {"cGain", "OutGain", [](Block::iBlock* b) { return dynamic_cast<Block::cGainBlock*>(b) != nullptr; }},
        {"cTransientShaper", "",
         [](Block::iBlock* b) { return dynamic_cast<Block::cTransientShaperBlock*>(b) != nullptr; }},
        {"cSimpleComp", "", [](Block::iBlock* b) { return dynamic_cast<Block::cSimpleCompBlock*>(b) != nullptr; }},
        {"cClickFix", "", [](Block::iBlock* b) { return dynamic_cast<Block::cClickFixBlock*>(b) != nullptr; }},
        {"cStereoWidth", "", [](Block::iBlock* b) { return dynamic_cast<Block::cStereoWidthBlock*>(b) != nullptr; }},
        {"cPeakMeasure", "", [](Block::iBlock* b) { return dynamic_cast<Block::cPeakMeasureBlock*>(b) != nullptr; }},
        {"cAudioWaveViz", "", [](Block::iBlock* b) { return dynamic_cast<Block::cAudioWaveVizBlock*>(b) != nullptr; }},
        {"cMonoToStereo", "", [](Block::iBlock* b) { return dynamic_cast<Block::cMonoToStereoBlock*>(b) != nullptr; }},
        {"cMerge", "1,1", [](Block::iBlock* b) { return dynamic_cast<Block::cMergeBlock*>(b) != nullptr; }},
        {"cSelector", "in,2", [](Block::iBlock* b) { return dynamic_cast<Block::cSelectorBlock*>(b) != nullptr; }},
    };
    for (const Case& c : cases)
    {
        // The checks below are shared by all rows, so the trace tells which type failed.
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(factory.hasType(c.type));
        // The path is built per row, so "cGain" gets "Root/cGain"; the std::string is needed
        // because two C strings cannot be joined with +.
        const Block::pBlock block = factory.createBlock(env.args(c.type, std::string("Root/") + c.type, "P_", c.argument));
        // A null block ends the whole test here, before the lines below dereference it.
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(c.isType(block.get()));
        EXPECT_EQ(block->getTypeName(), c.type);
    }

    EXPECT_FALSE(factory.hasType("cCrossoverBlock")); // registered without the "Block"
}
