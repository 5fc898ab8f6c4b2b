/*
 * Puts a gain stage between a source whose samples follow from their index and a consumer that
 * counts its batches, then checks samples, signal flags, pulls and registrations. makeGain()
 * builds the graph and step() advances it by one batch; a parameter written between two steps
 * counts in the next one, because step() delivers the store's queue before it drives the stage.
 * The drive list and the consumer both reach the stage in one batch, so some tests count source
 * pulls to show that the input is still pulled once. Others call drive() or pull by hand to look
 * between the two.
 */
#include "platform/dynamics/GainBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ChainBlockTestSupport.h"
#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"

using namespace ChainTest;

namespace
{

using std::numbers::pi;
constexpr int32_t kGainBatch = Block::kBatchSize;

// Both channels can be recomputed for any sample index, which lets a test work out the expected
// output from the time stamp alone. The phase offset per channel makes a swapped or duplicated
// channel show up.
float waveOf(int64_t n, int32_t c)
{
    return static_cast<float>(0.8 * std::sin(0.05 * double(n) + 1.3 * c));
}

// A gain stage between a source and a consumer, run batch by batch as the engine runs them:
// time stamp, queued notifications, drive list, then the pull of the consumer.
class GainBlockTest : public ::testing::Test
{
protected:
    // Keys written before this call are in the store when the stage is made; later writes reach it
    // through the queue that step() delivers. The drive list is rebuilt last, so that the drive
    // call in step() finds the new stage.
    Block::pBlock makeGain(const std::string& argument, bool withDrive = true)
    {
        gain = Block::createGainBlock(env.args("cGain", "Root/Gain", "Gain_", argument, withDrive));
        consumer = std::make_shared<BlockTest::cPassFilter>(env.args("cPass", "Root/Consumer"));
        BlockTest::connect(source, "out", gain, "in");
        BlockTest::connect(gain, "out", consumer, "in");
        gain->prepare(44100.0f);
        env.drive->rebuild();
        return gain;
    }

    // The cast is unchecked, so gain must already hold a gain stage.
    Block::cGainBlock& block() { return static_cast<Block::cGainBlock&>(*gain); }

    // One engine batch; returns the time stamp it ran.
    int32_t step()
    {
        const int32_t stamp = nextStamp;
        nextStamp += kGainBatch;
        env.set("TimeStamp", static_cast<float>(stamp));
        env.deliver();
        env.drive->drive(stamp);
        // Cleared so that a flag of 1 seen after the pull was written in this batch and is not
        // left over from the one before.
        out.fGain = 0.0f;
        BlockTest::pull(consumer, "out", out, stamp);
        return stamp;
    }

    // Must stay the first member: the source is built from it, and members are destroyed in
    // reverse order, so the store and the drive list outlive the blocks that registered with them.
    cChainEnvironment env;
    std::shared_ptr<cFunctionSource> source =
        std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), waveOf);
    Block::pBlock gain;
    std::shared_ptr<BlockTest::cPassFilter> consumer;
    Block::cAudioBatchBuffer out{2};
    // The stamp the next step() will run. Tests that drive by hand or wake the source read it to
    // stay in line with the batches already run.
    int32_t nextStamp = 0;
};

} // namespace

TEST_F(GainBlockTest, ArgumentsNameTermsMarkersAndChannels)
{
    struct Case
    {
        const char* argument;
        std::vector<std::pair<const char*, float>> values; // written before the block is made
        float product;
        int32_t portChannels;
    };
    // "!" takes 1 minus the value: 0.8 * (1 - 0.25) = 0.6 for "LoShaperGain*!Mute". "$" turns a
    // value into a sign, -1 from 0.5 upwards and +1 below. With both, the inversion comes first:
    // "!$Flip" at 0 becomes 1 and so gives -1. A marker inside a name, as in "F$lip", is taken out
    // of the key.
    const Case cases[] = {
        {"OutGain", {{"OutGain", 0.5f}}, 0.5f, 2},
        {":OutGain", {{"OutGain", 0.25f}}, 0.25f, 2},
        {"#1:OutGain", {{"OutGain", 0.5f}}, 0.5f, 1},
        {"#1OutGain", {{"OutGain", 0.5f}}, 0.5f, 1},
        {"#12:OutGain", {{"OutGain", 0.5f}}, 0.5f, 12},
        {"LoShaperGain*!Mute", {{"LoShaperGain", 0.8f}, {"Mute", 0.25f}}, 0.8f * 0.75f, 2},
        {"Level*$Flip", {{"Level", 0.7f}, {"Flip", 0.5f}}, -0.7f, 2},
        {"Level*$Flip", {{"Level", 0.7f}, {"Flip", 0.4999f}}, 0.7f, 2},
        {"Level*F$lip", {{"Level", 0.7f}, {"Flip", 1.0f}}, -0.7f, 2},
        {"Level*!$Flip", {{"Level", 0.7f}, {"Flip", 0.0f}}, -0.7f, 2},
        {"Absent*Level", {{"Level", 0.3f}}, 0.3f, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        cChainEnvironment fresh;
        for (const auto& [key, value] : c.values)
            fresh.set(key, value);
        const Block::pBlock block = Block::createGainBlock(fresh.args("cGain", "Root/G", "G_", c.argument));
        auto& stage = static_cast<Block::cGainBlock&>(*block);
        // Neither prepare() nor a queue delivery has run yet, so the product must come from the
        // values the stage read while it was made.
        EXPECT_FLOAT_EQ(stage.getProduct(), c.product);
        EXPECT_EQ(block->getPortManager()->getPortChannels(0), c.portChannels);
        EXPECT_EQ(block->getPortManager()->getPortChannels(1000), c.portChannels);
        EXPECT_EQ(stage.getOwnBuffer().fNumChannels, c.portChannels);
        // Term keys are global; absent ones are made with 1. The block's prefix makes nothing.
        EXPECT_EQ(fresh.store->find("G_Gain"), -1);
        if (std::string(c.argument).starts_with("Absent"))
        {
            EXPECT_EQ(fresh.get("Absent"), 1.0f);
        }
    }

    cChainEnvironment bad;
    // The count after "#" has to be digits or "i" and has to fit an int, so a letter and an
    // overflowing number both throw.
    EXPECT_THROW(Block::createGainBlock(bad.args("cGain", "Root/G", "G_", "#x:OutGain")), xRZFormatException);
    EXPECT_THROW(Block::createGainBlock(bad.args("cGain", "Root/G", "G_", "#99999999999:OutGain")),
                 xRZFormatException);
}

TEST_F(GainBlockTest, ChannelCountFromTheInput)
{
    env.set("NumInChannels", 1.0f);
    makeGain("#i:OutGain");
    // With "#i" the ports stay at two channels whatever the input has; only the count of channels
    // worked on follows "NumInChannels".
    EXPECT_EQ(gain->getPortManager()->getPortChannels(0), 2);
    EXPECT_EQ(gain->getPortManager()->getPortChannels(1000), 2);
    EXPECT_EQ(block().getNumChannels(), 1);
    EXPECT_EQ(block().getOwnBuffer().fNumChannels, 1);

    env.set("NumInChannels", 6.0f);
    // prepare() reads the channel count again, here without a delivery in between, and caps 6 at
    // 2.
    gain->prepare(44100.0f);
    EXPECT_EQ(block().getNumChannels(), 2);
}

TEST_F(GainBlockTest, UnityIsBitIdentical)
{
    makeGain("OutGain");
    for (int b = 0; b < 4; ++b)
    {
        const int32_t stamp = step();
        // The checks are exact from the very first batch, so a new stage may not fade in from 0;
        // it takes its first target at once.
        ASSERT_EQ(out.fGain, 1.0f);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kGainBatch; ++i)
                ASSERT_EQ(out.fChannels[c][i], source->at(stamp + i, c));
    }
}

TEST_F(GainBlockTest, ChangeWhileAudioFlowsRamps)
{
    source->wave = [](int64_t, int32_t) { return 1.0f; }; // the output shows the gain itself
    makeGain("OutGain");
    step();
    step();
    ASSERT_EQ(out.fChannels[0][0], 1.0f);

    env.set("OutGain", 0.5f);
    // The share of the remaining distance covered per ramp step, about 0.002845. One step serves
    // two samples, so the first pair after the change has a gain of 1 - 0.5 * 0.002845 = 0.99858.
    const double c = 1.0 - std::exp(-2.0 * pi * 20.0 / 44100.0);
    double g = 1.0;
    int rampBatches = 0;
    for (; rampBatches < 200; ++rampBatches)
    {
        step();
        ASSERT_EQ(out.fGain, 1.0f);
        // The first left and the last right sample both being exactly 0.5 means that the whole
        // batch has left the ramp. The approach alone would only creep towards 0.5; the stage
        // snaps to the target once it is close enough.
        if (out.fChannels[0][0] == 0.5f && out.fChannels[1][kGainBatch - 1] == 0.5f)
            break;
        for (int32_t k = 0; k < 32; ++k)
        {
            g += (0.5 - g) * c;
            ASSERT_NEAR(out.fChannels[0][2 * k], g, 1e-5);
            ASSERT_NEAR(out.fChannels[1][2 * k + 1], g, 1e-5);
        }
    }
    // About 2989 steps bring the distance from 0.5 down to 0.0001. At 32 steps per batch that is
    // 94 batches, or 0.1364 s, and the tolerance allows for about two batches.
    EXPECT_NEAR(rampBatches * kGainBatch / 44100.0, 0.136, 0.003);
    step();
    EXPECT_EQ(out.fChannels[0][7], 0.5f);
}

TEST_F(GainBlockTest, ReturnToUnityRampsThenPassesBitForBit)
{
    makeGain("OutGain");
    env.set("OutGain", 0.5f);
    for (int b = 0; b < 200; ++b)
        step();
    ASSERT_EQ(block().getGain(), 0.5f);

    // Back to unity: the first batch still ramps (a stage that took the unity target for a resting
    // gain would jump), and once the ramp rests at 1 every sample passes as it came.
    env.set("OutGain", 1.0f);
    int32_t stamp = step();
    // One ramp step from 0.5 gives 0.5 + 0.5 * 0.002845 = 0.5014, while a jump would give 1.
    const float first = out.fChannels[0][0] / source->at(stamp, 0);
    EXPECT_GT(first, 0.5f);
    EXPECT_LT(first, 0.51f);
    int rampBatches = 1;
    // The exact comparison ends because the ramp snaps to its target; the cap keeps a ramp that
    // never arrives from hanging the test.
    while (block().getGain() != 1.0f && rampBatches < 400)
    {
        step();
        ++rampBatches;
    }
    ASSERT_EQ(block().getGain(), 1.0f);
    for (int b = 0; b < 3; ++b)
    {
        stamp = step();
        ASSERT_EQ(out.fGain, 1.0f);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kGainBatch; ++i)
                ASSERT_EQ(out.fChannels[c][i], source->at(stamp + i, c));
    }
}

TEST_F(GainBlockTest, MutedStageKeepsTheChainPulledAndWakesUpRamping)
{
    env.set("LoShaperGain", 0.0f);
    makeGain("LoShaperGain");
    step();
    // A new stage takes its target of 0 at once, so already the first batch is flagged silent and
    // the consumer's input goes inactive.
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_FALSE(consumer->inputRecord().fActive);

    // The consumer sleeps; the drive step still pulls the source every batch.
    const int pullsBefore = source->pulls;
    const int batchesBefore = consumer->batches;
    for (int b = 0; b < 5; ++b)
        step();
    EXPECT_EQ(source->pulls, pullsBefore + 5);
    EXPECT_EQ(consumer->batches, batchesBefore); // asleep: the graph stops before it
    EXPECT_EQ(out.fGain, 0.0f);

    // Back to 1: the consumer is woken and the gain ramps up from 0.
    env.set("LoShaperGain", 1.0f);
    // The drive step comes before the pull of the consumer, so it can wake the consumer in the
    // same batch in which the parameter changed.
    const int32_t stamp = step();
    EXPECT_TRUE(consumer->inputRecord().fActive);
    EXPECT_EQ(out.fGain, 1.0f);
    const double c = 1.0 - std::exp(-2.0 * pi * 20.0 / 44100.0);
    // The input kept sounding during the mute, so the gain starts at 0 and both samples of the
    // first pair get one step, 0.002845 of the target. After a silent input it would start at the
    // full target instead.
    EXPECT_NEAR(out.fChannels[0][0], source->at(stamp, 0) * c, 1e-6);
    EXPECT_NEAR(out.fChannels[0][1], source->at(stamp + 1, 0) * c, 1e-6);
    EXPECT_EQ(source->pulls, pullsBefore + 6);
}

TEST_F(GainBlockTest, DriveStepHandsItsBatchOverWithoutCopying)
{
    makeGain("OutGain");
    // Written before the first batch, so no ramp is running and the batch checked below has a flat
    // gain of 0.5.
    env.set("OutGain", 0.5f);
    step();
    // The drive list calls the stage before the graph is pulled; the pull then takes the driven batch.
    EXPECT_GE(block().getDriveKey(), 40001);
    ASSERT_TRUE(env.drive->findEntry(block().getDriveKey()).has_value());

    const int32_t stamp = nextStamp;
    env.set("TimeStamp", static_cast<float>(stamp));
    env.deliver();
    gain->drive(stamp);
    const int pulls = source->pulls;
    Block::cAudioBatchBuffer caller(2);
    // Kept to show that the pull swaps channel pointers: the caller's table stays its own, but its
    // first entry then points to other memory.
    float* const before = caller.fChannels[0];
    BlockTest::pull(gain, "out", caller, stamp);
    EXPECT_EQ(source->pulls, pulls);
    EXPECT_NE(caller.fChannels[0], before); // exchanged
    EXPECT_EQ(caller.fChannels, caller.getOwnChannelTable());
    EXPECT_FLOAT_EQ(caller.fChannels[1][3], source->at(stamp + 3, 1) * 0.5f);
}

TEST_F(GainBlockTest, NarrowedCallerGetsACopy)
{
    // With "#i" and one input channel the own buffer has room for two channels but uses one,
    // like a caller narrowed to its second channel: same count and capacity, other table.
    env.set("NumInChannels", 1.0f);
    makeGain("#i:OutGain");
    const int32_t stamp = 0;
    gain->drive(stamp);
    Block::cAudioBatchBuffer caller(2);
    float** const table = caller.getOwnChannelTable();
    {
        Block::cChannelNarrowing narrowing(caller, 1, 1);
        BlockTest::pull(gain, "out", caller, stamp);
        // The narrowed view starts at the second entry of the caller's table. The pull has to fill
        // that channel in place, since handing over another table would break both the view and
        // its undoing at the end of the scope.
        EXPECT_EQ(caller.fChannels, table + 1);
        EXPECT_EQ(caller.fChannels[0][5], source->at(stamp + 5, 0));
    }
    EXPECT_EQ(caller.fChannels, caller.getOwnChannelTable());
    EXPECT_EQ(caller.getOwnChannelTable(), table);
}

TEST_F(GainBlockTest, SilentInputThenFullTargetAtOnce)
{
    source->wave = [](int64_t, int32_t) { return 1.0f; };
    makeGain("OutGain");
    env.set("OutGain", 0.25f);
    source->silent = true;
    step();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(block().getGain(), 0.0f);

    source->silent = false;
    // The silent batch put the graph to sleep, so the source has to be woken for the stamp the
    // next step() runs, and before that step.
    source->wake(Block::kFirstOutputPort, nextStamp);
    step();
    EXPECT_EQ(out.fGain, 1.0f);
    // The full target on the very first sample: a ramp from 0 would start near 0.25 * 0.002845 =
    // 0.0007.
    EXPECT_EQ(out.fChannels[0][0], 0.25f);
    EXPECT_EQ(out.fChannels[1][kGainBatch - 1], 0.25f);
}

TEST_F(GainBlockTest, LoopIntoItsOwnPullGetsZerosFlaggedAsSignal)
{
    gain = Block::createGainBlock(env.args("cGain", "Root/Gain", "", "OutGain"));
    BlockTest::connect(gain, "out", gain, "in");
    gain->prepare(44100.0f);
    // The stage pulls its input, which is the stage itself. The inner pull has to return instead
    // of recursing without end, and what it returns is zeros with a signal flag of 1.
    gain->drive(0);
    const Block::cAudioBatchBuffer& own = block().getOwnBuffer();
    EXPECT_EQ(own.fGain, 1.0f);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < kGainBatch; ++i)
            ASSERT_EQ(own.fChannels[c][i], 0.0f);
}

TEST_F(GainBlockTest, EmptyArgumentUsesTheBlocksOwnGain)
{
    cChainEnvironment fresh;
    const Block::pBlock block = Block::createGainBlock(Block::cCreateArguments{.fPath = "Root/G",
                                                                               .fTypeName = "cGain",
                                                                               .fStore = fresh.store,
                                                                               .fObserverHandle = fresh.first,
                                                                               .fParamObserverHandle = fresh.second,
                                                                               .fPrefix = "Out_",
                                                                               .fArgument = "",
                                                                               .fAddToStateSet = true,
                                                                               .fAddToPrefixSet = true,
                                                                               .fDriveManager = fresh.drive});
    EXPECT_EQ(fresh.get("Out_Gain"), 1.0f);
    EXPECT_NE(fresh.store->find("Out_Gain.meta"), -1);
    const int id = fresh.store->find("Out_Gain");
    const auto members = Model::readSetMembers(fresh.store, fresh.store->find("Set_Out"));
    EXPECT_NE(std::find(members.begin(), members.end(), id), members.end());
    // A drive manager was passed in, so it is the empty argument that keeps the stage off the
    // drive list.
    EXPECT_EQ(fresh.drive->getRegistrationCount(), 0u);

    // Not driven: a zero gain zero-fills the batch and keeps it flagged as signal.
    auto src = std::make_shared<cFunctionSource>(fresh.args("cSource", "Root/S"), waveOf);
    BlockTest::connect(src, "out", block, "in");
    block->prepare(44100.0f);
    fresh.set("Out_Gain", 0.0f);
    // The block is already made and prepared, so the new value reaches it only through the queue.
    fresh.deliver();
    Block::cAudioBatchBuffer batch(2);
    pullBatch(block, "out", batch, 0);
    EXPECT_EQ(batch.fGain, 1.0f);
    EXPECT_EQ(batch.fChannels[0][9], 0.0f);
}

TEST_F(GainBlockTest, DestroyedStageLeavesStoreAndDriveList)
{
    makeGain("OutGain*!Mute");
    EXPECT_EQ(env.drive->getRegistrationCount(), 1u);
    consumer.reset();
    gain.reset();
    EXPECT_EQ(env.drive->getRegistrationCount(), 0u);
    env.set("OutGain", 0.3f);
    env.set("Mute", 0.3f);
    // Nothing was notified for either key, so the stage took back the observers of both its terms.
    EXPECT_EQ(env.deliver(), 0);
    // Rebuilding and driving must also work with no stage left and must not reach the destroyed
    // one.
    env.drive->rebuild();
    env.drive->drive(0);
}
