// The MIDI recorder block: deltas in ticks in the scratch pad at 120 bpm and
// 48000 Hz (0.08 ticks a sample), manual and automatic starts, bar alignment
// and the pass-through.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/MidiRecorderBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

/** One scratch-pad record, decoded. */
struct cRecord
{
    int32_t delta;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

class MidiRecorderBlockTest : public testing::Test
{
protected:
    void make(const std::string& argument = "")
    {
        recorder = std::make_shared<Block::cMidiRecorderBlock>(makeArgs(store, "Rec", argument));
        BlockTest::prepareWithPorts(recorder, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", recorder, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(recorder, source.get());
        store->getMidiScratchPad()->clear();
    }
    /** Pops every record of the pad; the start records go to starts (their time stamps). */
    std::vector<cRecord> records()
    {
        std::vector<cRecord> out;
        uint64_t word = 0;
        while (store->getMidiScratchPad()->pop(&word))
        {
            PlugWrap::cMidiEvent event;
            std::memcpy(static_cast<void*>(&event), &word, sizeof(word)); // the pad stores events as words
            EXPECT_EQ(event.fReserved, 0);
            if (event.fStatus == Block::cMidiRecorderBlock::kTakeStartStatus)
            {
                EXPECT_TRUE(out.empty()) << "a take's start record comes before its events";
                starts.push_back(event.fSampleOffset);
                continue;
            }
            out.push_back({event.fSampleOffset, event.fStatus, event.fData1, event.fData2});
        }
        return out;
    }
    std::vector<int32_t> starts;

    Model::pStore store = makeHostStore();
    std::shared_ptr<Block::cMidiRecorderBlock> recorder;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiRecorderBlockTest, MakesItsGlobalSwitches)
{
    make();
    EXPECT_FLOAT_EQ(get(store, "RecordingMidi"), 0.0f);
    EXPECT_FLOAT_EQ(get(store, "AutoRecordMidi"), 0.0f);
    EXPECT_FLOAT_EQ(get(store, "ResetMidiRecording"), 0.0f);
    EXPECT_EQ(store->find("Rec_RecordingMidi"), -1) << "global names, no prefix";
}

TEST_F(MidiRecorderBlockTest, DeltasCountTicksFromTheStartAndFromThePreviousEvent)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    // Recording starts at the batch of stamp 6400; the first event lies 125 samples later (10 ticks).
    source->at(6400, {midi(61, 0x90, 36, 100)});
    // 625 samples after it: stamp 6400 + 61 + 625 = 7086 = 7040 + 46; then two events at one offset.
    source->at(7040, {midi(46, 0x80, 36, 0), midi(50, 0xB0, 1, 5), midi(50, 0xB0, 1, 6), midi(50, 0xF8, 0, 0)});
    collector->nextStamp = 6400;
    const auto passed = collector->run(12);
    EXPECT_EQ(passed.size(), 5u) << "every event passes, the clock too";
    const std::vector<cRecord> got = records();
    ASSERT_EQ(got.size(), 4u) << "channel messages only";
    EXPECT_EQ(got[0].delta, 5) << "61 samples: 4.88 ticks";
    EXPECT_EQ(got[1].delta, 50);
    EXPECT_EQ(got[1].status, 0x80);
    EXPECT_EQ(got[2].delta, 0);
    EXPECT_EQ(got[3].delta, 0);
    EXPECT_EQ(got[3].data2, 6);
}

// Events stamped -1 (made outside a batch) count as the batch start, and a batch out of time order is recorded in
// time order: no delta of 2^24 samples, the events where they were played.
TEST_F(MidiRecorderBlockTest, EventsOutsideOrOutOfOrderInTheirBatchAreRecordedInTimeOrder)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    source->at(6400, {midi(-1, 0xB0, 123, 0), midi(50, 0x90, 36, 100), midi(25, 0x90, 38, 90), midi(-1, 0xB1, 121, 0)});
    source->at(6464, {midi(40, 0x80, 36, 0), midi(0, 0x80, 38, 0)});
    collector->nextStamp = 6400;
    collector->run(3);
    const std::vector<cRecord> got = records();
    ASSERT_EQ(got.size(), 6u);
    // Sample times 0, 0, 25, 50, 64, 104 at 0.08 ticks a sample, remainders carried.
    const std::vector<std::pair<int, int>> expected = {{0xB0, 0}, {0xB1, 0}, {0x90, 2}, {0x90, 2}, {0x80, 1}, {0x80, 3}};
    int32_t sum = 0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].status, expected[i].first);
        EXPECT_EQ(got[i].delta, expected[i].second);
        sum += got[i].delta;
    }
    EXPECT_EQ(got[2].data1, 38);
    EXPECT_EQ(got[4].data1, 38);
    EXPECT_EQ(sum, 8) << "104 samples: 8.32 ticks";
}

TEST_F(MidiRecorderBlockTest, RemaindersAreCarriedSoDeltasFollowTheRealTime)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    // 20 events 7 samples apart (0.56 ticks each): the deltas add up to the elapsed ticks.
    for (int32_t i = 0; i < 20; ++i)
        source->at((i * 7 / 64) * 64, {midi(i * 7 % 64, 0x90, 40, 1)});
    collector->run(4);
    int32_t sum = 0;
    for (const cRecord& r : records())
        sum += r.delta;
    EXPECT_EQ(sum, static_cast<int32_t>(19 * 7 * 0.08 + 0.5));
}

TEST_F(MidiRecorderBlockTest, AutoRecordOnlyWhileTheHostPlaysWhenAsked)
{
    make("recOnlyOnHostIsPlaying");
    set(store, "AutoRecordMidi", 1.0f);
    source->at(0, {midi(5, 0x90, 36, 100)});
    const auto passed = collector->run(2);
    ASSERT_EQ(passed.size(), 1u) << "the note passes";
    EXPECT_EQ(store->getMidiScratchPad()->count(), 0);
    EXPECT_FLOAT_EQ(get(store, "RecordingMidi"), 0.0f);

    set(store, "HostIsPlaying", 1.0f);
    source->at(128, {midi(5, 0x90, 36, 100)});
    collector->run(1);
    EXPECT_FLOAT_EQ(get(store, "RecordingMidi"), 1.0f);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(MidiRecorderBlockTest, AutoStartCountsFromTheBarLine)
{
    struct Case
    {
        const char* what;
        float resyncBeat;
        int32_t expectedDelta;
    };
    // Host resync at stamp 64000; a note at stamp 66432 + 8 lies 2440 samples (195.2 ticks) after it.
    const Case cases[] = {
        // Resync 0.1 quarter note before the bar line (2400 samples later): the note counts from that line.
        {"just before a bar line", 3.9f, 3},
        // Resync on beat 3: the bar began 72000 samples before it.
        {"within the bar", 3.0f, static_cast<int32_t>((72000 + 2440) * 0.08 + 0.5)},
        // Resync on the second beat of the next bar: 24000 samples before it.
        {"after the bar line", 5.0f, static_cast<int32_t>((24000 + 2440) * 0.08 + 0.5)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        store = makeHostStore();
        make();
        set(store, "AutoRecordMidi", 1.0f);
        set(store, "HostResyncTimeStamp", 64000.0f);
        set(store, "HostResyncBeatPosition", c.resyncBeat);
        source->at(66432, {midi(8, 0x90, 36, 100), midi(20, 0x90, 38, 100)});
        collector->nextStamp = 66432;
        collector->run(1);
        const std::vector<cRecord> got = records();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].delta, c.expectedDelta);
        EXPECT_EQ(got[1].delta, 1) << "12 samples later";
    }
}

TEST_F(MidiRecorderBlockTest, SecondPullOfABatchGivesNothing)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    source->at(0, {midi(5, 0x90, 36, 100)});
    EXPECT_EQ(collector->pull(0).size(), 1u);
    EXPECT_TRUE(collector->pull(0).empty());
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(MidiRecorderBlockTest, WithoutTempoAutoRecordStartsAtTheBatchWithDeltasZero)
{
    for (const bool missing : {false, true})
    {
        SCOPED_TRACE(missing);
        store = missing ? Model::createStore(100) : makeHostStore();
        if (!missing)
            set(store, "HostTempo", 0.0f);
        make();
        set(store, "AutoRecordMidi", 1.0f);
        set(store, "HostResyncBeatPosition", 3.95f);
        source->at(640, {midi(5, 0x90, 36, 100), midi(40, 0x80, 36, 0)});
        collector->nextStamp = 640;
        collector->run(1);
        const std::vector<cRecord> got = records();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].delta, 0);
        EXPECT_EQ(got[1].delta, 0);
        EXPECT_FLOAT_EQ(get(store, "RecordingMidi"), 1.0f);
    }
}

TEST_F(MidiRecorderBlockTest, ResetClearsThePadAndStops)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    source->at(0, {midi(5, 0x90, 36, 100)});
    collector->run(1);
    EXPECT_EQ(store->getMidiScratchPad()->count(), 2) << "the start record and the note";
    set(store, "ResetMidiRecording", 1.0f);
    source->at(64, {midi(5, 0x90, 36, 100)});
    collector->run(1);
    EXPECT_EQ(store->getMidiScratchPad()->count(), 0);
    EXPECT_FLOAT_EQ(get(store, "ResetMidiRecording"), 0.0f);
    EXPECT_FLOAT_EQ(get(store, "RecordingMidi"), 0.0f);
    EXPECT_FALSE(recorder->isRecording());
}

// 120 quarter notes a minute for the first second, 60 for the next: the note played two seconds in lies
// 2 x 1920 + 1 x 1920 ticks after the first, not 2 seconds at the tempo of its arrival.
TEST_F(MidiRecorderBlockTest, TimeIsCountedAtTheTempoInForceBatchByBatch)
{
    make();
    set(store, "RecordingMidi", 1.0f);
    source->at(0, {midi(0, 0x90, 36, 100)});
    source->at(96000, {midi(0, 0x80, 36, 0)});
    collector->run(48000 / 64);
    set(store, "HostTempo", 60.0f);
    collector->run(48000 / 64 + 1);
    const std::vector<cRecord> got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].delta, 0);
    EXPECT_EQ(got[1].delta, 3840 + 1920);
    EXPECT_EQ(starts, std::vector<int32_t>{0});
}

// Every start, manual or automatic, clears what an earlier take left in the pad (the window may not have taken
// it) and pushes its start record, twice in a row with different notes.
TEST_F(MidiRecorderBlockTest, EachStartLeavesOnlyItsOwnRecords)
{
    make();
    int32_t stamp = 0;
    for (const uint8_t key : {uint8_t{36}, uint8_t{38}})
    {
        SCOPED_TRACE(int{key});
        set(store, "RecordingMidi", 1.0f);
        source->at(stamp, {midi(10, 0x90, key, 100)});
        source->at(stamp + 64, {midi(20, 0x80, key, 0)});
        collector->nextStamp = stamp;
        collector->run(2);
        set(store, "RecordingMidi", 0.0f);
        source->at(stamp + 128, {midi(0, 0x90, 99, 1)});
        collector->run(1);
        stamp += 6400;
        // The next take starts with the pad still holding this one (nobody drained it).
        if (key == 36)
            continue;
        const std::vector<cRecord> got = records();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].data1, key);
        EXPECT_EQ(got[1].status, 0x80);
        EXPECT_EQ(starts, std::vector<int32_t>{6400});
    }
    set(store, "AutoRecordMidi", 1.0f);
    source->at(stamp, {midi(3, 0x90, 40, 100)});
    collector->nextStamp = stamp;
    collector->run(1);
    starts.clear();
    const std::vector<cRecord> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data1, 40);
    EXPECT_EQ(starts.size(), 1u);
}
