// The MIDI player block: patterns from the store, MIDI clock, injected events,
// the stop's controller resets, slots, tempo and the reserves that keep the
// audio thread from allocating. 48000 Hz and 120 bpm: 5.12 ticks a batch,
// 12.5 samples a tick, 24000 samples a quarter note.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiPlayerBlock.h"

namespace
{

using Block::cSequencerEvent;
using BlockTest::midi;
using namespace MidiTest;

/** The bytes of pattern records. */
std::string recordsOf(const std::vector<cSequencerEvent>& events)
{
    return std::string(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(cSequencerEvent));
}

void setBytes(const Model::pStore& store, const std::string& name, const std::string& bytes)
{
    store->setString(store->create(name.c_str(), Model::kTypeString), bytes.data(), static_cast<int>(bytes.size()));
}

class MidiPlayerBlockTest : public testing::Test
{
protected:
    /** Makes the player "P" (prefix "P_") with argument, prepared at 48000 Hz, and its collector. */
    void make(const std::string& argument = "")
    {
        player = std::make_shared<Block::cMidiPlayerBlock>(makeArgs(store, "P", argument, driveManager));
        BlockTest::prepareWithPorts(player, 48000.0f);
        collector = std::make_unique<BlockTest::cMidiCollector>(player);
    }
    /** Makes the player with a scheduled MIDI source on "inMidi". */
    void makeWithSource()
    {
        make();
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", player, "inMidi");
        collector->source = source.get();
    }
    /** Note-ons the collector received. */
    std::vector<BlockTest::cReceivedMidi> noteOns() const
    {
        std::vector<BlockTest::cReceivedMidi> out;
        for (const auto& r : collector->received)
            if ((r.event.fStatus & 0xF0) == 0x90)
                out.push_back(r);
        return out;
    }

    Model::pStore store = makeHostStore();
    Block::pDriveManager driveManager = std::make_shared<Block::cDriveManager>();
    std::shared_ptr<Block::cMidiPlayerBlock> player;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiPlayerBlockTest, MakesItsObjectsAndRegistersWithTheDriveManager)
{
    make();
    for (const char* name : {"P_Play", "P_Synced", "P_UseHostTempo", "P_Looped", "P_Position", "P_CurrentSlot",
                             "P_TempoBPM", "P_LengthPPQ", "P_HandlesMidiIn", "P_Events_1", "P_EventsInjected",
                             "P_SequencerPPQ", "P_TimeSign", "P_Position.AudioToGui"})
        EXPECT_GE(store->find(name), 0) << name;
    EXPECT_EQ(store->find("P_Events_2"), -1);
    EXPECT_EQ(player->getNumSlots(), 1);
    EXPECT_FLOAT_EQ(get(store, "P_SequencerPPQ"), 1920.0f);
    EXPECT_FLOAT_EQ(get(store, "P_Looped"), 1.0f);
    EXPECT_FLOAT_EQ(get(store, "P_TempoBPM"), 120.0f);
    EXPECT_EQ(store->getStringSize(store->find("P_Events_1")), 1) << "empty: one NUL byte";
    EXPECT_EQ(player->getDriveKey(), 80001);
    EXPECT_TRUE(driveManager->findEntry(80001).has_value());
    player.reset();
    collector.reset();
    EXPECT_FALSE(driveManager->findEntry(80001).has_value()) << "the entry goes with the block";
}

TEST_F(MidiPlayerBlockTest, NumSlotsIsBoundedAndDefaultsToOne)
{
    struct Case
    {
        float stored;
        bool present;
        int32_t slots;
    };
    const Case cases[] = {{0.0f, false, 1},
                          {3.0f, true, 3},
                          {2.9f, true, 2},
                          {0.0f, true, 1},
                          {-4.0f, true, 1},
                          {std::numeric_limits<float>::quiet_NaN(), true, 1},
                          {1e9f, true, Block::cMidiPlayerBlock::kMaxSlots}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.stored << " " << c.present);
        store = makeHostStore(1000);
        if (c.present)
            set(store, "P_NumSlots", c.stored);
        make();
        EXPECT_EQ(player->getNumSlots(), c.slots);
        EXPECT_GE(store->find(("P_Events_" + std::to_string(c.slots)).c_str()), 0);
        EXPECT_EQ(store->find(("P_Events_" + std::to_string(c.slots + 1)).c_str()), -1);
    }
}

TEST_F(MidiPlayerBlockTest, MidiClockSendsTwentyFourClocksAQuarterNote)
{
    set(store, "P_LengthPPQ", 80.0f);
    make("MidiClock");
    EXPECT_FLOAT_EQ(get(store, "P_Play"), 1.0f);
    // Four quarter notes: 7680 ticks in 1500 batches.
    collector->run(1500);
    const std::vector<BlockTest::cReceivedMidi> clocks = collector->withStatus(0xF8);
    ASSERT_EQ(clocks.size(), 96u);
    for (size_t n = 0; n < clocks.size(); ++n)
    {
        const double sample = clocks[n].timeStamp + clocks[n].event.fSampleOffset;
        EXPECT_NEAR(sample, 1000.0 * static_cast<double>(n), 12.5) << "clock " << n;
    }
}

TEST_F(MidiPlayerBlockTest, PatternWrittenThroughTheStoreLoops)
{
    set(store, "P_LengthPPQ", 1920.0f);
    make();
    setBytes(store, "P_Events_1",
             recordsOf({{0, 0x90, 36, 127, 0}, {960, 0x90, 38, 100, 0}}) + std::string("\x01\x02\x03", 3));
    set(store, "P_Play", 1.0f);
    collector->run(750); // two quarter notes
    const auto notes = noteOns();
    ASSERT_EQ(notes.size(), 4u) << "the trailing partial record is ignored";
    const double expected[] = {0.0, 12000.0, 24000.0, 36000.0};
    for (size_t n = 0; n < notes.size(); ++n)
    {
        EXPECT_NEAR(notes[n].timeStamp + notes[n].event.fSampleOffset, expected[n], 12.5);
        EXPECT_EQ(notes[n].event.fData1, n % 2 == 0 ? 36 : 38);
        EXPECT_EQ(notes[n].event.fReserved, 0);
    }
    EXPECT_FLOAT_EQ(get(store, "FreeRunningMode"), 1.0f) << "1 while the host is not playing";
}

TEST_F(MidiPlayerBlockTest, InjectedEventsLeaveOnceAtTheirOffsetsClamped)
{
    make();
    collector->run(1);
    const std::vector<PlugWrap::cMidiEvent> injected = {midi(10, 0x90, 60, 100), midi(20, 0x80, 60, 0),
                                                        midi(5000, 0x90, 61, 1), midi(-7, 0x90, 62, 1)};
    setBytes(store, "P_EventsInjected",
             std::string(reinterpret_cast<const char*>(injected.data()), injected.size() * 8));
    const auto events = collector->run(3);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].timeStamp, 64);
    EXPECT_EQ(events[0].event.fSampleOffset, 10);
    EXPECT_EQ(events[1].event.fSampleOffset, 20);
    EXPECT_EQ(events[2].event.fSampleOffset, 63) << "a time beyond the batch leaves at its last sample";
    EXPECT_EQ(events[3].event.fSampleOffset, 0);
    EXPECT_EQ(store->getStringSize(store->find("P_EventsInjected")), 0) << "read empty afterwards";
}

TEST_F(MidiPlayerBlockTest, LongInjectionSendsOneReserveInItsFirstBatch)
{
    make();
    std::vector<PlugWrap::cMidiEvent> injected(Block::cMidiPlayerBlock::kInjectedEventReserve + 10,
                                               midi(1, 0x90, 60, 1));
    injected.back().fData1 = 99;
    setBytes(store, "P_EventsInjected",
             std::string(reinterpret_cast<const char*>(injected.data()), injected.size() * 8));
    const auto events = collector->run(1);
    EXPECT_EQ(events.size(), static_cast<size_t>(Block::cMidiPlayerBlock::kInjectedEventReserve));
    for (const auto& e : events)
        ASSERT_NE(e.event.fData1, 99);
}

// A burst queued while no batch ran (a host that paused, a script's loop) is longer than one batch sends: the rest
// leaves with the next batches in the order queued, so every note-off follows its note-on and none is lost, whether
// the note-offs come after all the note-ons or each right after its own.
TEST_F(MidiPlayerBlockTest, InjectionLongerThanABatchLeavesInPairsOverTheNextBatches)
{
    struct cCase
    {
        const char* layout;
        int notes;
        bool noteOnsFirst;
    };
    for (const cCase& c : {cCase{"all note-ons, then their note-offs", 1100, true},
                           cCase{"each note-on, then its note-off", 1500, false}})
    {
        SCOPED_TRACE(c.layout);
        collector.reset();
        player.reset();
        store = makeHostStore();
        driveManager = std::make_shared<Block::cDriveManager>();
        make();
        collector->run(1);
        // Note n on channel n / 128 and key n % 128: no two notes share a key.
        auto on = [](int n) { return midi(1, static_cast<uint8_t>(0x90 | n / 128), static_cast<uint8_t>(n % 128), 100); };
        auto off = [](int n) { return midi(2, static_cast<uint8_t>(0x80 | n / 128), static_cast<uint8_t>(n % 128), 0); };
        std::vector<PlugWrap::cMidiEvent> injected;
        for (int n = 0; n < c.notes; ++n)
        {
            injected.push_back(on(n));
            if (!c.noteOnsFirst)
                injected.push_back(off(n));
        }
        for (int n = 0; c.noteOnsFirst && n < c.notes; ++n)
            injected.push_back(off(n));
        setBytes(store, "P_EventsInjected",
                 std::string(reinterpret_cast<const char*>(injected.data()), injected.size() * 8));
        const auto events = collector->run(6);

        NotePairs::cNotePairChecker heard(NotePairs::cRules{.strayNoteOffIsFault = true, .timesInOrder = false});
        size_t notes = 0;
        for (const BlockTest::cReceivedMidi& r : events)
        {
            heard.feed(r.timeStamp + r.event.fSampleOffset, r.event);
            notes += (r.event.fStatus & 0xE0) == 0x80 ? 1 : 0;
        }
        EXPECT_EQ(notes, injected.size()) << "each event once";
        EXPECT_EQ(heard.finish(), "") << "every note-off after its note-on, none left sounding";
        std::map<int32_t, int32_t> perBatch;
        for (const BlockTest::cReceivedMidi& r : events)
            ++perBatch[r.timeStamp];
        for (const auto& [timeStamp, count] : perBatch)
            EXPECT_LE(count, Block::cMidiPlayerBlock::kInjectedEventReserve) << "the batch at " << timeStamp;
    }
}

TEST_F(MidiPlayerBlockTest, StopResetsEveryChannelThenRestoresTheInputState)
{
    set(store, "P_HandlesMidiIn", 1.0f);
    makeWithSource();
    set(store, "P_Play", 1.0f);
    source->at(0, {midi(3, 0xB0, 7, 100), midi(4, 0xE1, 0x11, 0x40), midi(5, 0xD2, 77, 0), midi(6, 0xB0, 10, 64)});
    const auto start = collector->run(1);
    // The input passes first, then the start's resets: CC123 and CC121 on each channel.
    ASSERT_EQ(start.size(), 4u + 16u * 2u);
    EXPECT_EQ(start[0].event.fStatus, 0xB0);
    for (int ch = 0; ch < 16; ++ch)
    {
        EXPECT_EQ(start[4 + ch * 2].event.fStatus, 0xB0 | ch);
        EXPECT_EQ(start[4 + ch * 2].event.fData1, 123);
        EXPECT_EQ(start[4 + ch * 2 + 1].event.fData1, 121);
        EXPECT_EQ(start[4 + ch * 2].event.fSampleOffset, -1);
    }

    set(store, "P_Play", 0.0f);
    source->at(64, {midi(9, 0x90, 40, 90)});
    const auto stop = collector->run(1);
    std::vector<PlugWrap::cMidiEvent> expected = {midi(9, 0x90, 40, 90)};
    for (int ch = 0; ch < 16; ++ch)
    {
        const auto status = static_cast<uint8_t>(0xB0 | ch);
        expected.push_back(midi(-1, status, 120, 0));
        expected.push_back(midi(-1, status, 123, 0));
        expected.push_back(midi(-1, status, 121, 0));
        if (ch == 0)
        {
            expected.push_back(midi(-1, 0xB0, 7, 100));
            expected.push_back(midi(-1, 0xB0, 10, 64));
        }
        if (ch == 1)
            expected.push_back(midi(-1, 0xE1, 0x11, 0x40));
        if (ch == 2)
            expected.push_back(midi(-1, 0xD2, 77, 0));
    }
    ASSERT_EQ(stop.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(stop[i].event.fSampleOffset, expected[i].fSampleOffset);
        EXPECT_EQ(stop[i].event.fStatus, expected[i].fStatus);
        EXPECT_EQ(stop[i].event.fData1, expected[i].fData1);
        EXPECT_EQ(stop[i].event.fData2, expected[i].fData2);
    }

    // The remembered state was sent once: a second stop resets only.
    set(store, "P_Play", 1.0f);
    collector->run(1);
    set(store, "P_Play", 0.0f);
    EXPECT_EQ(collector->run(1).size(), 16u * 3u);
}

TEST_F(MidiPlayerBlockTest, InputPassesOnlyWhenAskedForAtConstruction)
{
    makeWithSource();
    source->at(0, {midi(3, 0x90, 50, 100)});
    EXPECT_TRUE(collector->run(1).empty()) << "HandlesMidiIn defaults to 0";
    set(store, "P_HandlesMidiIn", 1.0f);
    source->at(64, {midi(3, 0x90, 50, 100)});
    EXPECT_TRUE(collector->run(1).empty()) << "set after construction, it has no effect";
}

TEST_F(MidiPlayerBlockTest, CurrentSlotChoosesThePatternAndOutsideTheSlotsPlaysNothing)
{
    set(store, "P_NumSlots", 2.0f);
    set(store, "P_LengthPPQ", 1920.0f);
    make();
    setBytes(store, "P_Events_1", recordsOf({{0, 0x90, 36, 127, 0}}));
    setBytes(store, "P_Events_2", recordsOf({{0, 0x90, 42, 127, 0}}));
    set(store, "P_CurrentSlot", 2.0f);
    set(store, "P_Play", 1.0f);
    collector->run(10);
    auto notes = noteOns();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].event.fData1, 42);

    for (const float slot : {7.0f, 0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 1e20f})
    {
        SCOPED_TRACE(slot);
        set(store, "P_CurrentSlot", slot);
        set(store, "P_Position", 0.0f);
        collector->received.clear();
        collector->run(400);
        EXPECT_TRUE(noteOns().empty());
    }
}

TEST_F(MidiPlayerBlockTest, HostTempoCountsOnlyWithUseHostTempo)
{
    // Four notes a quarter note; at 120 bpm 375 batches hold one quarter note.
    const std::vector<cSequencerEvent> pattern = {
        {0, 0x90, 36, 1, 0}, {480, 0x90, 36, 1, 0}, {960, 0x90, 36, 1, 0}, {1440, 0x90, 36, 1, 0}};
    struct Case
    {
        bool useHostTempo;
        size_t notes;
    };
    for (const Case c : {Case{false, 8}, Case{true, 16}})
    {
        SCOPED_TRACE(c.useHostTempo);
        store = makeHostStore();
        set(store, "P_LengthPPQ", 1920.0f);
        set(store, "P_UseHostTempo", c.useHostTempo ? 1.0f : 0.0f);
        make();
        setBytes(store, "P_Events_1", recordsOf(pattern));
        set(store, "HostTempo", 240.0f);
        set(store, "P_Play", 1.0f);
        collector->run(750 - 1);
        EXPECT_EQ(noteOns().size(), c.notes);
    }
}

TEST_F(MidiPlayerBlockTest, PatternBeyondTheReserveIsCut)
{
    const int32_t reserve = Block::cMidiPlayerBlock::kSlotEventReserve;
    std::vector<cSequencerEvent> pattern;
    pattern.reserve(static_cast<size_t>(reserve) + 1);
    for (int32_t i = 0; i < reserve; ++i)
        pattern.push_back({i * 10, 0x90, 36, 1, 0});
    pattern.push_back({reserve * 10, 0x90, 99, 1, 0});
    set(store, "P_LengthPPQ", static_cast<float>(reserve * 20));
    set(store, "P_Position", static_cast<float>((reserve - 1) * 10));
    make();
    setBytes(store, "P_Events_1", recordsOf(pattern));
    set(store, "P_Play", 1.0f);
    collector->run(6);
    const auto notes = noteOns();
    ASSERT_EQ(notes.size(), 1u) << "the last record within the reserve plays";
    EXPECT_EQ(notes[0].event.fData1, 36);
}

TEST_F(MidiPlayerBlockTest, NonLoopedPatternStopsAndSilences)
{
    set(store, "P_LengthPPQ", 100.0f);
    set(store, "P_Looped", 0.0f);
    make();
    setBytes(store, "P_Events_1", recordsOf({{0, 0x90, 36, 1, 0}}));
    set(store, "P_Play", 1.0f);
    collector->run(30);
    EXPECT_FLOAT_EQ(get(store, "P_Play"), 0.0f);
    EXPECT_FLOAT_EQ(get(store, "P_Position"), 100.0f);
    EXPECT_EQ(noteOns().size(), 1u);
    EXPECT_EQ(collector->withStatus(0xB0).size(), 2u + 3u) << "start: CC123, CC121; end: CC120, CC123, CC121";
}

TEST_F(MidiPlayerBlockTest, DriveMakesTheBatchOnceAndWakesTheConsumer)
{
    set(store, "P_LengthPPQ", 1920.0f);
    make();
    setBytes(store, "P_Events_1", recordsOf({{0, 0x90, 36, 1, 0}}));
    set(store, "P_Play", 1.0f);
    auto sink = std::make_shared<BlockTest::cMidiThrough>(makeArgs(store, "Sink"));
    BlockTest::prepareWithPorts(sink, 48000.0f);
    BlockTest::connect(player, "outMidi", sink, "inMidi");
    driveManager->rebuild();
    BlockTest::cMidiCollector fromSink(sink);
    // The sink's input sleeps after each pull; the driven player wakes it for each batch that has events.
    for (int32_t b = 0; b < 400; ++b)
    {
        const int32_t stamp = b * 64;
        driveManager->drive(stamp);
        fromSink.pull(stamp);
    }
    size_t notes = 0;
    for (const auto& r : fromSink.received)
        notes += (r.event.fStatus & 0xF0) == 0x90 ? 1 : 0;
    EXPECT_EQ(notes, 2u) << "the notes at 0 and one quarter note (375 batches)";
}

// A synced player takes its host's small steps forward, made without a jump, by passing the note-offs it steps over.
// A note that ends on the pattern's length ends at the bar line: a step over it or onto it, also from a batch that
// ended exactly on the length, ends that note there (not a loop later, after it is struck again), while a note that
// sounds over the bar line plays on to its own note-off.
TEST_F(MidiPlayerBlockTest, SyncedStepOverTheBarLineEndsTheNoteOnTheLength)
{
    // 40 from 6000 to the length (7680); 50 from 7000 over the bar line to tick 1000.
    const std::vector<cSequencerEvent> pattern = {
        {1000, 0x80, 50, 0, 0}, {6000, 0x90, 40, 100, 0}, {7000, 0x90, 50, 100, 0}, {7680, 0x80, 40, 0, 0}};
    // At 93.75 per minute a batch is exactly 4 ticks; the player reads the host's position in its first batch and
    // then every 70 batches: the move is read in batch 490.
    constexpr int32_t kTicksPerBatch = 4;
    constexpr int32_t kMoveBatch = 490;
    struct Case
    {
        const char* what;
        int32_t from; // where the player stands when it reads the move
        int32_t to;   // the host's position it reads, counted from the loop the player is in
    };
    const Case cases[] = {
        {"over the bar line", 7600, 7680 + 192},
        {"onto the bar line", 7600, 7680},
        {"a few ticks on from a batch that ended on the length", 7680, 7680 + 12},
        {"onto the bar line from a batch that ended on the length", 7680, 7680},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        store = makeHostStore();
        const int32_t start = c.from - kTicksPerBatch * (kMoveBatch - 1);
        set(store, "P_LengthPPQ", 7680.0f);
        set(store, "P_Synced", 1.0f);
        set(store, "P_UseHostTempo", 1.0f);
        set(store, "HostTempo", 93.75f);
        set(store, "HostIsPlaying", 1.0f);
        set(store, "HostPosition", static_cast<float>(start));
        make();
        setBytes(store, "P_Events_1", recordsOf(pattern));
        collector->run(kMoveBatch - 1);
        ASSERT_FLOAT_EQ(get(store, "P_Position"), static_cast<float>(c.from));
        set(store, "HostPosition", static_cast<float>(c.to));
        // The whole output so far, as a receiver hears it.
        const auto heard = [&] {
            NotePairs::cNotePairChecker checker(NotePairs::cRules{.strayNoteOffIsFault = true, .timesInOrder = false});
            for (const BlockTest::cReceivedMidi& r : collector->received)
                checker.feed(0, r.event);
            return checker;
        };
        ASSERT_EQ(heard().sounding(), 2) << "40 and 50 sound before the move";
        collector->run(1);
        EXPECT_EQ(heard().sounding(), 1) << "40 ended at the bar line; 50 sounds on";
        collector->run((1100 - c.to % 7680) / kTicksPerBatch);
        EXPECT_EQ(heard().sounding(), 0) << "50 ended at its own note-off";
        collector->run(5000 / kTicksPerBatch);
        EXPECT_EQ(heard().sounding(), 1) << "40 struck once in the next loop";
        EXPECT_EQ(heard().noteOns(), 3);
        set(store, "HostIsPlaying", 0.0f);
        collector->run(2);
        EXPECT_EQ(heard().finish(), "") << "every note-off ends a sounding note, and nothing hangs";
    }
}

// The window appends events to the injection object while the audio thread takes them: each appended note-on and
// note-off leaves exactly once and in the order appended, whenever the take falls between two appends. The window
// appends by compare-and-set against what it read (its "sendMidiEvent"), as the writer here does.
TEST_F(MidiPlayerBlockTest, ConcurrentInjectionsLeaveEveryEventOnceInOrder)
{
    make();
    const int id = store->find("P_EventsInjected");
    constexpr int kPairs = 3000;
    auto append = [&](const PlugWrap::cMidiEvent& event) {
        std::vector<char> current;
        for (;;)
        {
            const int size = store->getStringSize(id);
            current.resize(static_cast<size_t>(size) + 1);
            if (store->copyString(id, current.data(), size + 1) != size)
                continue;
            std::vector<char> next(current.begin(), current.begin() + size / 8 * 8);
            const char* bytes = reinterpret_cast<const char*>(&event);
            next.insert(next.end(), bytes, bytes + sizeof event);
            const Model::eCompareAndSet done =
                store->compareAndSetString(id, current.data(), size, next.data(), static_cast<int>(next.size()));
            if (done == Model::eCompareAndSet::kSet)
                return;
            std::this_thread::yield();
        }
    };
    // Pair n: key n % 128 with velocity 1 + n / 128, so every event names its pair.
    auto keyOf = [](int n) { return static_cast<uint8_t>(n % 128); };
    auto velocityOf = [](int n) { return static_cast<uint8_t>(1 + n / 128); };
    std::atomic<bool> done{false};
    // The writer keeps what waits below the player's reserve (past it the rest of a text is cut by design), however
    // far a loaded machine lets it run ahead of the batches.
    const int kWaitingBytes = Block::cMidiPlayerBlock::kInjectedEventReserve / 2 * static_cast<int>(sizeof(PlugWrap::cMidiEvent));
    std::thread window([&] {
        for (int n = 0; n < kPairs; ++n)
        {
            while (store->getStringSize(id) >= kWaitingBytes)
                std::this_thread::yield();
            append(midi(1, 0x90, keyOf(n), velocityOf(n)));
            append(midi(2, 0x80, keyOf(n), velocityOf(n)));
        }
        done.store(true);
    });
    // Batches until the window is done, then a few more for what it wrote last.
    int after = 0;
    while (after < 4)
    {
        collector->run(1);
        if (done.load())
            ++after;
    }
    window.join();

    NotePairs::cNotePairChecker heard(NotePairs::cRules{.strayNoteOffIsFault = true, .timesInOrder = false});
    std::vector<PlugWrap::cMidiEvent> notes;
    for (const BlockTest::cReceivedMidi& r : collector->received)
    {
        heard.feed(r.timeStamp + r.event.fSampleOffset, r.event);
        if ((r.event.fStatus & 0xE0) == 0x80)
            notes.push_back(r.event);
    }
    ASSERT_EQ(notes.size(), size_t{2 * kPairs}) << "each event once";
    for (int n = 0; n < kPairs; ++n)
    {
        SCOPED_TRACE(n);
        const PlugWrap::cMidiEvent& on = notes[static_cast<size_t>(2 * n)];
        const PlugWrap::cMidiEvent& off = notes[static_cast<size_t>(2 * n + 1)];
        ASSERT_EQ(on.fStatus, 0x90);
        ASSERT_EQ(off.fStatus, 0x80);
        ASSERT_EQ(on.fData1, keyOf(n));
        ASSERT_EQ(on.fData2, velocityOf(n));
        ASSERT_EQ(off.fData1, keyOf(n));
        ASSERT_EQ(off.fData2, velocityOf(n));
    }
    EXPECT_EQ(heard.finish(), "");
    EXPECT_EQ(store->getStringSize(id), 0) << "taken empty";
}
