// The MIDI recorder block: deltas in ticks in the scratch pad at 120 bpm and
// 48000 Hz (0.08 ticks a sample), manual and automatic starts, bar alignment
// and the pass-through.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiRecorderBlock.h"
#include "platform/model/ModelMidiScratchPad.h"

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
    /** Pops every record of the pad, the start and stop records too. */
    std::vector<cRecord> everything()
    {
        std::vector<cRecord> out;
        uint64_t word = 0;
        while (store->getMidiScratchPad()->pop(&word))
        {
            PlugWrap::cMidiEvent event;
            std::memcpy(static_cast<void*>(&event), &word, sizeof(word)); // the pad stores events as words
            EXPECT_EQ(event.fReserved, 0);
            out.push_back({event.fSampleOffset, event.fStatus, event.fData1, event.fData2});
        }
        return out;
    }
    /** Pops every record of the pad; the start records go to starts (their time stamps). */
    std::vector<cRecord> records()
    {
        std::vector<cRecord> out;
        for (const cRecord& r : everything())
        {
            if (r.status == Block::cMidiRecorderBlock::kTakeStartStatus)
            {
                EXPECT_TRUE(out.empty()) << "a take's start record comes before its events";
                starts.push_back(r.delta);
                continue;
            }
            EXPECT_NE(r.status, Block::cMidiRecorderBlock::kTakeStopStatus) << "no stop here";
            out.push_back(r);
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

// Each take is framed in the pad by its start record (its stamp) and its stop record (the ticks from its last
// record to the stop), both with the take number read with the switch. Nothing an earlier take left is cleared:
// two manual takes in a row, a stop and start the block never saw (the number moved, the switch stayed on), then
// an automatic start, each with other notes.
TEST_F(MidiRecorderBlockTest, EveryTakeIsFramedByItsStartAndStopRecords)
{
    make();
    using Rec = Block::cMidiRecorderBlock;
    auto frame = [](uint8_t status, int32_t time, uint16_t number) {
        const PlugWrap::cMidiEvent e = Rec::makeFrameRecord(status, time, number);
        return cRecord{e.fSampleOffset, e.fStatus, e.fData1, e.fData2};
    };
    // Take 0: 36 struck 10 samples into the batch of 6400, released 20 into the next; stopped at 6528.
    set(store, "RecordingMidi", 1.0f);
    source->at(6400, {midi(10, 0x90, 36, 100)});
    source->at(6464, {midi(20, 0x80, 36, 0)});
    collector->nextStamp = 6400;
    collector->run(2);
    set(store, "RecordingMidi", 0.0f);
    set(store, "RecordingMidiTake", 1.0f); // what the window does at the fall
    source->at(6528, {midi(0, 0x90, 99, 1)});
    collector->run(1);
    // Take 1 from 12800, never drained; at 12928 the number moves on with the switch still on: take 2 starts there.
    set(store, "RecordingMidi", 1.0f);
    source->at(12800, {midi(0, 0x90, 38, 90)});
    source->at(12928, {midi(5, 0x90, 40, 80)});
    collector->nextStamp = 12800;
    collector->run(2);
    set(store, "RecordingMidiTake", 2.0f);
    collector->run(1);
    // Stopped; an automatic start on the next note-on (no tempo resync: from its batch).
    set(store, "RecordingMidi", 0.0f);
    collector->run(1);
    set(store, "AutoRecordMidi", 1.0f);
    set(store, "HostTempo", 0.0f);
    source->at(13056, {midi(3, 0x90, 42, 70)});
    collector->run(1);

    const std::vector<cRecord> expected = {
        frame(Rec::kTakeStartStatus, 6400, 0), {1, 0x90, 36, 100}, {6, 0x80, 36, 0},
        frame(Rec::kTakeStopStatus, 3, 0), // 128 samples: 10.24 ticks, 7 of them recorded
        frame(Rec::kTakeStartStatus, 12800, 1), {0, 0x90, 38, 90},
        frame(Rec::kTakeStopStatus, 10, 1), // at 12928
        frame(Rec::kTakeStartStatus, 12928, 2), {0, 0x90, 40, 80},
        frame(Rec::kTakeStopStatus, 5, 2), // at 12992, 64 samples after its start
        frame(Rec::kTakeStartStatus, 13056, 2), {0, 0x90, 42, 70},
    };
    const std::vector<cRecord> got = everything();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].delta, expected[i].delta);
        EXPECT_EQ(got[i].status, expected[i].status);
        EXPECT_EQ(got[i].data1, expected[i].data1);
        EXPECT_EQ(got[i].data2, expected[i].data2);
    }
}

// A pad nobody empties fills up: a start then makes room, so the take's start record and its events get in.
TEST_F(MidiRecorderBlockTest, AStartIntoAFullPadEmptiesItFirst)
{
    make();
    const uint64_t junk = 0x0000000000008090ull;
    while (store->getMidiScratchPad()->push(&junk) == 1)
    {
    }
    set(store, "RecordingMidi", 1.0f);
    source->at(0, {midi(0, 0x90, 36, 100)});
    collector->run(1);
    const std::vector<cRecord> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data1, 36);
    EXPECT_EQ(starts, std::vector<int32_t>{0});
}

// A take played into a pad nobody drains (no window open) until it overflows, then drained, played on and
// stopped: every note the take let in is ended in the pad, its stop record gets in, the messages left out are
// counted, and what is played once the pad is drained lands at the tick it was played at (0.08 ticks a sample).
TEST_F(MidiRecorderBlockTest, AFullPadKeepsTheEndsOfTheNotesItLetInAndTheTime)
{
    make();
    const auto pad = store->getMidiScratchPad();
    const auto key = [](int i) { return static_cast<uint8_t>(36 + i % 24); };
    constexpr int32_t kStart = 6400;
    // Batch i releases the key struck three batches before, moves a controller and strikes its own key.
    struct cPlayed
    {
        int64_t tick;
        uint8_t status, key;
    };
    int given = 0;
    const auto play = [&](int i, bool strike, std::vector<cPlayed>* played) {
        const int32_t stamp = kStart + 64 * i;
        std::vector<PlugWrap::cMidiEvent> events;
        if (i >= 3)
            events.push_back(midi(5, 0x80, key(i - 3), 0));
        if (strike)
        {
            events.push_back(midi(10, 0xB0, 1, static_cast<uint8_t>(i & 0x7F)));
            events.push_back(midi(20, 0x90, key(i), 100));
        }
        for (const PlugWrap::cMidiEvent& e : events)
            if (played)
                played->push_back({std::lround((stamp - kStart + e.fSampleOffset) * 0.08), e.fStatus, e.fData1});
        given += static_cast<int>(events.size());
        source->at(stamp, events);
        collector->run(1);
    };
    // The releases of notes the full pad left out still come (the window's take drops such lone releases).
    NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = false, .allOffEndsChannel = false});
    int64_t tick = 0;
    int kept = 0;
    int stops = 0;
    const auto drain = [&](std::vector<cPlayed>* played) {
        size_t next = 0;
        for (const cRecord& r : everything())
        {
            if (r.status == Block::cMidiRecorderBlock::kTakeStartStatus)
                continue; // its time field is the stamp the take counts from
            tick += r.delta;
            if (r.status == Block::cMidiRecorderBlock::kTakeStopStatus)
            {
                ++stops;
                continue;
            }
            ++kept;
            heard.feed(tick, PlugWrap::cMidiEvent{0, r.status, r.data1, r.data2, 0});
            if (played && next < played->size())
            {
                const cPlayed& p = (*played)[next++];
                EXPECT_EQ(r.status, p.status);
                EXPECT_EQ(r.data1, p.key);
                EXPECT_NEAR(static_cast<double>(tick), static_cast<double>(p.tick), 1.0) << "at record " << kept;
            }
        }
        if (played)
            EXPECT_EQ(next, played->size()) << "a drained pad takes everything";
    };

    set(store, "RecordingMidi", 1.0f);
    collector->nextStamp = kStart;
    const int overflow = Model::cMidiScratchPad::kCapacity / 2; // three messages a batch: half again too many
    for (int i = 0; i < overflow; ++i)
        play(i, true, nullptr);
    EXPECT_EQ(pad->count(), Model::cMidiScratchPad::kCapacity - 1) << "the notes let in ended, room kept for the stop";
    drain(nullptr);
    std::vector<cPlayed> played;
    for (int i = overflow; i < overflow + 100; ++i)
        play(i, true, &played);
    for (int i = overflow + 100; i < overflow + 103; ++i)
        play(i, false, &played);
    set(store, "RecordingMidi", 0.0f);
    collector->run(1);
    drain(&played);

    EXPECT_EQ(heard.finish(), "") << "every note let in is ended";
    EXPECT_EQ(stops, 1);
    EXPECT_GT(given, kept);
    EXPECT_EQ(recorder->getDroppedCount(), static_cast<uint64_t>(given - kept));
}
