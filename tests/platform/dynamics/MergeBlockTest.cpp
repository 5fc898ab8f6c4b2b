#include "platform/dynamics/MergeBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/TraceTestHooks.h"
#include "ChainBlockTestSupport.h"
#include "platform/dynamics/RoutingLimits.h"

using namespace ChainTest;

namespace
{

// Input k's channel c carries a wave of its own, so every output channel shows where it came from.
float mergeWaveOf(int64_t n, int32_t c, int k)
{
    return static_cast<float>(0.5 * std::sin(0.03 * double(n) * (k + 1) + c) + 0.1 * k);
}

class MergeBlockTest : public ::testing::Test
{
protected:
    // A merge of argument with one source per input of the given channel counts.
    void make(const std::string& argument, const std::vector<int32_t>& sourceChannels)
    {
        merge = Block::createMergeBlock(env.args("cMerge", "Root/Merge", "", argument));
        sources.clear();
        for (size_t k = 0; k < sourceChannels.size(); ++k)
        {
            const int index = static_cast<int>(k);
            sources.push_back(std::make_shared<cFunctionSource>(
                env.args("cSource", "Root/S" + std::to_string(k)),
                [index](int64_t n, int32_t c) { return mergeWaveOf(n, c, index); }, sourceChannels[k]));
            char port[8];
            std::snprintf(port, sizeof(port), "i%02d", index);
            BlockTest::connect(sources.back(), "out", merge, port);
        }
        merge->prepare(44100.0f);
    }

    void step(int32_t channels)
    {
        out.setNumChannels(channels);
        BlockTest::fill(out, 9.0f);
        pullBatch(merge, "out", out, stamp);
        stamp += Block::kBatchSize;
    }

    // Output channel c is input k's channel ck times factor, exactly.
    void expectChannel(int32_t c, int k, int32_t ck, float factor)
    {
        const int32_t first = stamp - Block::kBatchSize;
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(out.fChannels[c][i], mergeWaveOf(first + i, ck, k) * factor) << "channel " << c << " @" << i;
    }
    void expectZeros(int32_t c)
    {
        for (int32_t i = 0; i < Block::kBatchSize; ++i)
            ASSERT_EQ(out.fChannels[c][i], 0.0f) << "channel " << c << " @" << i;
    }

    cChainEnvironment env;
    Block::pBlock merge;
    std::vector<std::shared_ptr<cFunctionSource>> sources;
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

} // namespace

TEST_F(MergeBlockTest, ArgumentGivesThePorts)
{
    struct Case
    {
        const char* argument;
        std::vector<int32_t> inputs;
        int32_t total;
    };
    const Case cases[] = {
        {"1,2", {1, 2}, 3},
        {"\"1\",\"2\"\n4,4", {1, 2}, 3}, // quoted cells read as bare ones; the second row is ignored
        {"", {}, 0},
        {"2", {2}, 2},
        {"-1,2", {0, 2}, 2},             // a negative count gives no channels
        {"x,1", {0, 1}, 1},
        {"1000,1", {Block::kMaxRoutingPortChannels, 1}, Block::kMaxRoutingPortChannels + 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        cChainEnvironment fresh;
        const Block::pBlock block = Block::createMergeBlock(fresh.args("cMerge", "Root/M", "", c.argument));
        const Block::pPortManager ports = block->getPortManager();
        EXPECT_EQ(static_cast<Block::cMergeBlock&>(*block).getInputChannels(), c.inputs);
        ASSERT_EQ(ports->getPorts().size(), c.inputs.size() + 1);
        for (size_t k = 0; k < c.inputs.size(); ++k)
        {
            char name[8];
            std::snprintf(name, sizeof(name), "i%02d", static_cast<int>(k));
            EXPECT_EQ(ports->findPort(name), static_cast<int32_t>(k));
            EXPECT_EQ(ports->getPortChannels(static_cast<int32_t>(k)), c.inputs[k]);
        }
        EXPECT_EQ(ports->getPortChannels(Block::kFirstOutputPort), c.total);
        EXPECT_EQ(ports->findPort("out"), Block::kFirstOutputPort);
    }

    // From input 100 on the names have three digits; the count of inputs and the total width are bounded.
    std::string many = "1";
    for (int k = 1; k < 101; ++k)
        many += ",1";
    cChainEnvironment fresh;
    Block::pBlock block = Block::createMergeBlock(fresh.args("cMerge", "Root/M", "", many));
    EXPECT_EQ(block->getPortManager()->findPort("i100"), 100);
    EXPECT_EQ(block->getPortManager()->findPort("i99"), 99);
    EXPECT_EQ(block->getPortManager()->getPortChannels(Block::kFirstOutputPort), 101);

    std::string huge = "64";
    for (int k = 1; k < 1500; ++k)
        huge += ",64";
    const std::vector<int32_t> counts = Block::parseMergeArgument(huge);
    ASSERT_EQ(counts.size(), static_cast<size_t>(Block::kMaxRoutingInputs));
    int32_t total = 0;
    for (const int32_t n : counts)
        total += n;
    EXPECT_EQ(total, Block::kMaxMergedChannels);
}

TEST_F(MergeBlockTest, InputsSideBySide)
{
    make("1,2", {1, 2});
    step(3);
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0, 1.0f);
    expectChannel(1, 1, 0, 1.0f);
    expectChannel(2, 1, 1, 1.0f);

    make("1,1", {1, 1});
    step(2);
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0, 1.0f);
    expectChannel(1, 1, 0, 1.0f);
}

TEST_F(MergeBlockTest, EachInputKeepsItsOwnSilenceAndFlag)
{
    make("1,1", {1, 1});
    sources[1]->silent = true;
    step(2);
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0, 1.0f);
    expectZeros(1);

    // Input 1 sleeps now; a flag of 0.5 on input 0 is applied to its samples.
    sources[0]->gain = 0.5f;
    step(2);
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0, 0.5f);
    expectZeros(1);
    EXPECT_EQ(sources[1]->pulls, 1);

    sources[0]->silent = true;
    step(2);
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(out.fChannels[0][0], 9.0f); // a silent batch's samples are not touched

    // A wake-up of input 1 brings it back alone.
    sources[1]->silent = false;
    sources[1]->wake(Block::kFirstOutputPort, stamp);
    step(2);
    EXPECT_EQ(out.fGain, 1.0f);
    expectZeros(0);
    expectChannel(1, 1, 0, 1.0f);

    // Flags other than 0 and 1 on both inputs.
    make("2,1", {2, 1});
    sources[0]->gain = 0.25f;
    sources[1]->gain = -2.0f;
    step(3);
    EXPECT_EQ(out.fGain, 1.0f);
    expectChannel(0, 0, 0, 0.25f);
    expectChannel(1, 0, 1, 0.25f);
    expectChannel(2, 1, 0, -2.0f);
}

TEST_F(MergeBlockTest, NarrowConsumerBufferIsNeverOverrun)
{
    // A consumer that hands in room for two channels of a 1 + 2 merge: input 1 does not fit and is not pulled.
    make("1,2", {1, 2});
    Block::cAudioBatchBuffer narrow(2);
    BlockTest::fill(narrow, 9.0f);
    pullBatch(merge, "out", narrow, 0);
    EXPECT_EQ(narrow.fGain, 1.0f);
    EXPECT_EQ(narrow.fNumChannels, 2);
    EXPECT_EQ(sources[1]->pulls, 0);
    for (int32_t i = 0; i < Block::kBatchSize; ++i)
    {
        ASSERT_EQ(narrow.fChannels[0][i], mergeWaveOf(i, 0, 0));
        ASSERT_EQ(narrow.fChannels[1][i], 9.0f);
    }

    // No inputs at all: always silent.
    make("", {});
    step(2);
    EXPECT_EQ(out.fGain, 0.0f);
}

TEST_F(MergeBlockTest, NarrowConsumerIsReportedOnceAtPrepare)
{
    resetTraceForTesting();
    trace("test start"); // takes the header line out of the way
    TraceCapture capture;
    capture.install();
    make("1,2", {1, 2});
    auto consumer = std::make_shared<BlockTest::cPassFilter>(env.args("cPass", "Root/Consumer"));
    BlockTest::connect(merge, "out", consumer, "in");
    merge->prepare(44100.0f);
    EXPECT_TRUE(capture.anyContains("Root/Merge: \"out\" has 3 channels but Root/Consumer.in takes 2"));
    const size_t lines = capture.lines().size();
    Block::cAudioBatchBuffer batch(2);
    for (int b = 0; b < 4; ++b)
        BlockTest::pull(consumer, "out", batch, b * Block::kBatchSize);
    EXPECT_EQ(capture.lines().size(), lines); // nothing on the audio thread
    EXPECT_EQ(batch.fGain, 1.0f);
    EXPECT_EQ(sources[1]->pulls, 0);
    resetTraceForTesting();
}
