// The looper: a published sample played over and over without a gap; a new
// list restarts it at frame 0 and is acknowledged.

#include "tamber/sampler/LooperBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "SampleSourceTestPublisher.h"

namespace
{

using BlockTest::midi;

// Sample values are kept inside -16 .. 16: frame i of a ramp from start is (start + i) / 1024, exact in float.
float at(int i, float start = 0.0f)
{
    return (start + static_cast<float>(i)) / 1024.0f;
}

// The values rise by 1/1024 per frame and do not repeat, so a heard value tells which frame was
// played. Different start values keep the ramps of successive samples apart.
std::vector<float> looperRamp(int frames, float start = 0.0f)
{
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<size_t>(i)] = at(i, start);
    return v;
}

// Connects a looper to a scheduled MIDI source and lets a test publisher hand it samples through
// the store. Tests publish, then pull batches of 64 frames with run, and compare the output, the
// gain and the acknowledgement count.
class LooperBlockTest : public ::testing::Test
{
protected:
    LooperBlockTest()
    {
        Block::cCreateArguments args = MidiTest::makeArgs(store, "Lp");
        args.fTypeName = "cLooper";
        args.fObserverHandle = blockHandle;
        args.fParamObserverHandle = paramHandle;
        block = std::static_pointer_cast<Block::cLooperBlock>(Block::createLooperBlock(args));
        source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(block, 44100.0f);
        BlockTest::prepareWithPorts(source, 44100.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
    }
    ~LooperBlockTest() override
    {
        // Members are destroyed in reverse order of declaration, which would end the publisher
        // before the block. The explicit resets turn that round, so the block is gone before the
        // publisher that supplied its samples.
        block.reset();
        publisher.reset();
    }

    /** One batch pulled from "out" (the block itself, so a silent batch never puts it to sleep). */
    std::vector<float> run(int channel = 0)
    {
        // Queued parameter changes are delivered before the batch is processed, and the source and
        // the output buffer get the same time stamp. The stamp advances afterwards, so the next
        // call asks for a new batch.
        store->deliverQueued(paramHandle);
        store->deliverQueued(blockHandle);
        publisher->flush();
        source->announce(stamp);
        out.fTimeStamp = stamp;
        // No ramp value is negative, so a frame the block failed to write would stand out as -7.
        BlockTest::fill(out, -7.0f);
        block->process(Block::kFirstOutputPort, out);
        stamp = Block::nextTimeStamp(stamp);
        return std::vector<float>(out.channel(channel).begin(), out.channel(channel).end());
    }
    // Planar data holds the channels one after another, the whole left channel before the right.
    void publish(const std::vector<float>& planar, int channels = 1)
    {
        publisher->swap(BlockTest::makeSample(planar, channels), "Lp_SampleSourcePtr");
    }
    float count() { return MidiTest::get(store, "Lp_SampleSourcePtrCount"); }

    // The constructor, the observer handles and the publisher use the store, so it must stay
    // declared before them.
    Model::pStore store = MidiTest::makeHostStore(500);
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle blockHandle = store->createObserverHandle(nullptr, false, -1);
    std::shared_ptr<Block::cLooperBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cSampleSourceTestPublisher> publisher =
        std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

TEST_F(LooperBlockTest, FreshBlockIsSilentAndLeavesTheCount)
{
    EXPECT_EQ(block->getPortManager()->findPort("inMidi"), 0);
    EXPECT_EQ(block->getPortManager()->findPort("out"), 1000);
    EXPECT_EQ(store->getType(store->find("Lp_SampleSourcePtr")), Model::kTypeString);
    run();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(count(), 0.0f);
}

TEST_F(LooperBlockTest, HostTempoIsCreatedOnlyWhenAbsent)
{
    // A store without the parameter gets HostTempo at 120. Once it has been set to 90, creating
    // another looper must leave that value alone.
    Model::pStore fresh = Model::createStore(100);
    auto looper = Block::createLooperBlock(MidiTest::makeArgs(fresh, "L2"));
    EXPECT_EQ(MidiTest::get(fresh, "HostTempo"), 120.0f);
    EXPECT_EQ(MidiTest::get(store, "HostTempo"), 120.0f);
    MidiTest::set(store, "HostTempo", 90.0f);
    auto second = Block::createLooperBlock(MidiTest::makeArgs(store, "L3"));
    EXPECT_EQ(MidiTest::get(store, "HostTempo"), 90.0f);
}

TEST_F(LooperBlockTest, MonoSampleLoopsAcrossBatchesOnBothChannels)
{
    publish(looperRamp(100));
    std::vector<float> left = run(0);
    // run returns one channel, so the other is read from the buffer before the next run overwrites
    // it.
    std::vector<float> right(out.channel(1).begin(), out.channel(1).end());
    EXPECT_EQ(out.fGain, 1.0f);
    EXPECT_EQ(count(), 1.0f);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ(left[static_cast<size_t>(i)], at(i));
        EXPECT_EQ(right[static_cast<size_t>(i)], at(i));
    }
    left = run(0);
    // The first batch used frames 0 to 63 of 100. The second plays the remaining 36 and continues
    // with frame 0 at output index 36, with no gap at the seam.
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(left[static_cast<size_t>(i)], at(64 + i));
    for (int i = 36; i < 64; ++i)
        EXPECT_EQ(left[static_cast<size_t>(i)], at(i - 36));
}

TEST_F(LooperBlockTest, ShortSampleWrapsSeveralTimesInOneBatch)
{
    publish(looperRamp(10));
    const std::vector<float> left = run(0);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(left[static_cast<size_t>(i)], at(i % 10)) << i;
    EXPECT_EQ(block->getPlayPosition(), 4); // six passes and four frames
}

TEST_F(LooperBlockTest, StereoSamplePlaysEachChannelOnItsSide)
{
    // Both sides are checked at frame 5, where the left holds 5/1024 and the right 1005/1024, so
    // swapped or mixed channels would show.
    std::vector<float> planar = looperRamp(80);
    const std::vector<float> second = looperRamp(80, 1000.0f);
    planar.insert(planar.end(), second.begin(), second.end());
    publish(planar, 2);
    run();
    EXPECT_EQ(out.channel(0)[5], at(5));
    EXPECT_EQ(out.channel(1)[5], at(5, 1000.0f));
}

TEST_F(LooperBlockTest, ListChangesRestartAndAreAcknowledged)
{
    auto sample = BlockTest::makeSample(looperRamp(100), 1);
    publisher->swap(sample, "Lp_SampleSourcePtr");
    run();
    run();
    EXPECT_EQ(count(), 1.0f);
    // The same list written again: no restart, no count.
    const int listId = store->find("Lp_SampleSourcePtr");
    std::string bytes;
    bytes.resize(static_cast<size_t>(store->getStringSize(listId)));
    store->copyString(listId, bytes.data(), static_cast<int>(bytes.size()));
    // Both writes fall between two batches, so the next one finds the same bytes as before. Two
    // batches have already played 128 frames of a 100-frame sample, so playback must go on at
    // frame 28.
    store->setString(listId, "", 0);
    store->setString(listId, bytes.data(), static_cast<int>(bytes.size()));
    std::vector<float> left = run();
    EXPECT_EQ(left[0], at(28));
    EXPECT_EQ(count(), 1.0f);
    publisher->swap(sample, "Lp_SampleSourcePtr"); // the sample in use: not written
    run();
    EXPECT_EQ(count(), 1.0f);

    // A different list restarts at frame 0 in the next batch.
    publish(looperRamp(50, 500.0f));
    left = run();
    EXPECT_EQ(left[0], at(0, 500.0f));
    EXPECT_EQ(count(), 2.0f);

    // The empty list silences the block and is acknowledged; a later sample starts at frame 0.
    publisher->swap(nullptr, "Lp_SampleSourcePtr");
    run();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(count(), 3.0f);
    publish(looperRamp(70, 2000.0f));
    left = run();
    EXPECT_EQ(left[0], at(0, 2000.0f));
    EXPECT_EQ(count(), 4.0f);
}

TEST_F(LooperBlockTest, TempoAndMidiChangeNothingAndNothingAllocates)
{
    publish(looperRamp(37));
    run();
    // After 64 frames of a 37-frame loop the position is 27. The tempo change, the note and the
    // All Sound Off controller (120) must neither move it nor silence the output.
    const int32_t position = block->getPlayPosition();
    MidiTest::set(store, "HostTempo", 77.0f);
    source->at(stamp, {midi(0, 0x90, 60, 127), midi(5, 0xB0, 120, 0)});
    std::vector<float> left = run();
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(left[static_cast<size_t>(i)], at((position + i) % 37));
    left = run();
    EXPECT_EQ(left[0], at((position + 64) % 37));
    publish(looperRamp(20));
    // The batch is set up by hand instead of through run, so that the counted scope contains
    // nothing but the block's own process call. The new sample has 20 frames, so output frame 63
    // is its frame 3, which shows that the list was taken over inside that call.
    out.fTimeStamp = stamp;
    cAllocationCountScope scope;
    block->process(Block::kFirstOutputPort, out); // takes the new list over and plays it
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(scope.count(), 0);
    }
    EXPECT_EQ(out.channel(0)[63], at(3));
}

} // namespace
