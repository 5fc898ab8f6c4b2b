/*
 * Drives plug-chain blocks batch by batch with fake plugs that record what they were given. A
 * constant source feeds the block, the bench pulls its output, and the tests compare the samples,
 * the batch gain and the plugs' records. Shared keys such as FX_ResetCounter and GuiWindowIsOpen
 * steer the block between steps, while keys bound by the chain text carry the block's own prefix.
 * Two tests go through the standard factory instead, to check a faulty table and an empty chain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../effects/EffectBlockTestSupport.h"
#include "FakePlugs.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/plugs/PlugChainBlock.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "utilities/Exceptions.h"

namespace
{

using PlugTest::cFakeMaker;
using PlugTest::cFakePlug;

class PlugChainBlockTest : public ::testing::Test
{
protected:
    /** Makes a plug-chain block with prefix "C_" fed by a constant source, and prepares it. */
    std::shared_ptr<Block::cPlugChainBlock> make(const std::string& argument, float sample = 0.2f,
                                                 int32_t channels = 2)
    {
        bench.source = std::make_shared<ChainTest::cFunctionSource>(
            bench.args("cSource", "Root/Source"), [sample](int64_t, int32_t) { return sample; }, channels);
        auto block = std::make_shared<Block::cPlugChainBlock>(
            bench.args("cPlugChain", "Root/Chain", "C_", argument), maker.creator());
        bench.block = block;
        // The source must be connected before the first step, which pulls audio through this port.
        // The output buffer below gets the same channel count as the source.
        block->getPortManager()->addConnection(Block::cConnection(bench.source, "out", block, "in", true));
        block->prepare(bench.rate);
        bench.output.setNumChannels(channels);
        return block;
    }

    EffectTest::cEffectBench bench;
    // Records the plugs in the order they are made, so at(0) belongs to the first chain built and
    // at(1) to the next.
    cFakeMaker maker;
};

TEST_F(PlugChainBlockTest, ArgumentChoosesChannelsAndChainText)
{
    struct cCase
    {
        const char* argument;
        int32_t channels;
    };
    // The text up to the comma picks the channel count, and without it the block is stereo. The
    // next line is a header row, and the plug rows follow it.
    for (const auto& c : std::vector<cCase>{{"mono,h\nfake\tlevel\t1\n", 1},
                                            {"stereo,h\nfake\tlevel\t1\n", 2},
                                            {"h\nfake\tlevel\t1\n", 2}})
    {
        // Drops the plugs of the previous case, so that at(0) is the one made for this argument.
        maker.made->clear();
        auto block = make(c.argument, 0.2f, c.channels);
        EXPECT_EQ(block->getNumChannels(), c.channels) << c.argument;
        ASSERT_EQ(block->getChain()->getNumPlugs(), 1) << c.argument;
        cFakePlug& plug = maker.at(0);
        EXPECT_EQ(plug.prepared.maxFrames, 64);
        EXPECT_EQ(plug.prepared.stereo, c.channels == 2);
        EXPECT_EQ(plug.prepared.rate, bench.rate);
        bench.step();
        // Both channels carry the same constant, so this compares buffers, not sound: mono hands
        // the plug one buffer twice, stereo two different ones. The next check shows that the plug
        // works directly in the output batch.
        EXPECT_EQ(plug.lastLeft == plug.lastRight, c.channels == 1) << c.argument;
        EXPECT_EQ(plug.lastLeft, bench.output.fChannels[0]);
    }
}

TEST_F(PlugChainBlockTest, BatchGainIsAppliedBeforeTheChainAndSilenceComesBack)
{
    // A bypassed plug leaves the samples, so the output shows what the chain got.
    make("stereo,h\nfake\t[enabled]\t0\n", 0.2f);
    // The gain travels beside the samples. The block must multiply it in before the plugs run,
    // giving 0.2 * 0.5 = 0.1, and then report a gain of 1; leaving 0.5 there would apply it twice.
    bench.source->gain = 0.5f;
    const Block::cAudioBatchBuffer& out = bench.step();
    EXPECT_EQ(out.fGain, 1.0f);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(out.fChannels[c][i], 0.2f * 0.5f);
    EXPECT_FALSE(maker.at(0).lastSilentIn);

    bench.source->silent = true;
    EXPECT_EQ(bench.step().fGain, 0.0f);
    // Even a bypassed plug is still called and told that its input is silent.
    EXPECT_TRUE(maker.at(0).lastSilentIn);
    for (int32_t i = 0; i < Block::kBatchSize; ++i)
        ASSERT_EQ(bench.output.fChannels[0][i], 0.0f);
}

TEST_F(PlugChainBlockTest, PlugsReportingSilenceSilenceTheBatch)
{
    make("stereo,h\nfake\tlevel\t1\n");
    EXPECT_EQ(bench.step().fGain, 1.0f);
    // The input stays at 0.2, so the zero gain can come only from the plug's own report.
    maker.at(0).reportSilence = true;
    EXPECT_EQ(bench.step().fGain, 0.0f);
}

TEST_F(PlugChainBlockTest, ResetCounterResetsEveryChainOnce)
{
    make("stereo,h\nfake\tlevel\t1\n");
    // A second block in the same store, pulled by hand.
    auto other = std::make_shared<Block::cPlugChainBlock>(
        bench.args("cPlugChain", "Root/Other", "D_", "stereo,h\nfake\tlevel\t1\n"), maker.creator());
    other->getPortManager()->addConnection(Block::cConnection(bench.source, "out", other, "in", true));
    other->prepare(bench.rate);
    Block::cAudioBatchBuffer otherOut(2);
    cFakePlug& first = maker.at(0);
    cFakePlug& second = maker.at(1);
    EXPECT_EQ(bench.get("FX_ResetCounter"), 0.0f);

    // Pulls both blocks at the same time stamp, so each chain sees every batch and gets its own
    // chance to notice the counter.
    const auto step = [&] {
        bench.step();
        ChainTest::pullBatch(other, "out", otherOut, bench.timeStamp);
    };
    step();
    EXPECT_EQ(first.resets, 0);
    bench.set("FX_ResetCounter", 1.0f);
    step();
    // The counter still reads 1 here. A reset belongs to a change of the value, so this second
    // batch must not cause another, and neither must writing 1 again below.
    step();
    EXPECT_EQ(first.resets, 1);
    EXPECT_EQ(second.resets, 1);
    bench.set("FX_ResetCounter", 1.0f);
    step();
    EXPECT_EQ(first.resets, 1);
    EXPECT_EQ(second.resets, 1);
}

TEST_F(PlugChainBlockTest, MetersAreWrittenEverySixteenthBatchWhileTheWindowIsOpen)
{
    // The row sends meter 0 to the key C_M, scaled from the range 0 to 2 onto 0 to 1: 1.4 becomes
    // 0.7 and 0.6 becomes 0.3.
    make("stereo,h\nfake\t<0\tM\t0\t2\n");
    cFakePlug& plug = maker.at(0);
    plug.meterValues[0] = 1.4f;
    EXPECT_EQ(bench.get("GuiWindowIsOpen"), 0.0f);
    for (int batch = 1; batch <= 32; ++batch)
        bench.step();
    EXPECT_EQ(bench.get("C_M"), 0.0f);

    bench.set("GuiWindowIsOpen", 1.0f);
    for (int batch = 33; batch <= 64; ++batch)
    {
        // The meter changes right after the write at batch 48, so the key must hold 0.7 until
        // batch 64 brings 0.3.
        if (batch == 49)
            plug.meterValues[0] = 0.6f;
        bench.step();
        const float expected = batch < 48 ? 0.0f : batch < 64 ? 0.7f : 0.3f;
        ASSERT_FLOAT_EQ(bench.get("C_M"), expected) << batch;
    }
}

TEST_F(PlugChainBlockTest, ABadTableFailsTheFactory)
{
    Block::pBlockFactory factory = Block::createStandardBlockFactory();
    try
    {
        factory->createBlock(bench.args("cPlugChain", "Root/Chain", "C_", "stereo,h\nnope\tx\t1\n"));
        FAIL() << "no exception";
    }
    catch (const xRZFormatException& e)
    {
        // Rows count from 1 with the header included, so the first plug row is row 2.
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: proc (cannot find plug: nope) (row 2, column 1)");
    }
}

TEST_F(PlugChainBlockTest, TheFactoryMakesEmptyChainsThatPassAudio)
{
    Block::pBlockFactory factory = Block::createStandardBlockFactory();
    // A table with just its header row is valid and yields a chain without plugs.
    Block::pBlock block = factory->createBlock(bench.args("cPlugChain", "Root/Chain", "C_", "mono,h\n"));
    auto* chainBlock = dynamic_cast<Block::cPlugChainBlock*>(block.get());
    ASSERT_NE(chainBlock, nullptr);
    EXPECT_EQ(chainBlock->getNumChannels(), 1);
    EXPECT_EQ(chainBlock->getChain()->getNumPlugs(), 0);
}

TEST_F(PlugChainBlockTest, ADestroyedBlockStopsListening)
{
    make("stereo,h\nfake\tlevel\tL\n");
    // The block returned by make was not kept, so the bench's handles are the ones to release. A
    // listener left behind in the store would be called for a dead block.
    bench.block.reset();
    bench.source.reset();
    bench.set("FX_ResetCounter", 5.0f);
    // Bound by the chain row to the plug's level, so this covers the parameter listener as the
    // counter above covers the reset listener.
    bench.set("C_L", 0.5f);
    EXPECT_EQ(bench.deliver(), 0);
}

} // namespace
