// The take recorder fed by a real recorder block: an engine graph plays a
// looped pattern through "cMidiRecorder", and the take the idle builds holds
// the pattern's notes at the pattern's own ticks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/PlugWrap/NotePairChecker.h"
#include "../../platform/midi/MidiEngineTestSupport.h"
#include "../../platform/midi/MidiTestSupport.h"
#include "../engine/TamberAudioEngineTestSupport.h"
#include "platform/midi/AESequencer.h"
#include "platform/midi/MidiRecorderBlock.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/gui/MidiTakeRecorder.h"

namespace
{
using namespace EngineTest;

class MidiTakeRecorderTest : public EngineFixture
{
protected:
    /** The objects the window makes for its take, with the window's defaults. */
    void makeTakeObjects()
    {
        const struct
        {
            const char* name;
            float value;
        } floats[] = {{"TimeStamp", 0.0f},
                      {"SampleRate", 44100.0f},
                      {"HostPosition", 0.0f},
                      {"HostIsPlaying", 0.0f},
                      {"HostTimeSignRatio", 1.0f},
                      {"RecordingMidi", 0.0f},
                      {"RecordingMidiStopOnHostStop", 0.0f},
                      {"RecordingMidiStopOnRewind", 1.0f},
                      {"RecordedMidiTrimBegSecs", -1.0f},
                      {"RecordedMidiTrimEnd", 1.0f},
                      {"RecordedMidiPosition", 0.0f},
                      {"RecordedMidiBeatLength", 1.0f}};
        for (const auto& f : floats)
            if (store->find(f.name) < 0)
                set(f.name, f.value);
        setText("RecordedMidiText", "");
        setText("RecordedMidiEvents", "");
    }
};
} // namespace

TEST_F(MidiTakeRecorderTest, TheTakeHoldsWhatTheRecorderBlockHeard)
{
    set("HostTempo", 120.0f);
    boot(kPlayerThroughRecorderBoot, registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    makeTakeObjects();
    const std::vector<Block::cSequencerEvent> pattern = {
        {0, 0x90, 36, 127, 0}, {480, 0x80, 36, 0, 0}, {960, 0x90, 38, 100, 0}, {1440, 0x80, 38, 0, 0}};
    store->setString(Model::getIdOrThrow(store, "Player_Events_1"), reinterpret_cast<const char*>(pattern.data()),
                     static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));
    store->getMidiScratchPad()->clear();
    cMidiTakeRecorder take(store);
    const auto silence = [](size_t n) { return std::vector<std::vector<float>>(2, std::vector<float>(n, 0.0f)); };
    run(silence(2048), 2, 512);
    take.idle(false);

    set("RecordingMidi", 1.0f);
    set("Player_Play", 1.0f);
    // Two loops of one quarter note (24000 samples at 120 per minute), an idle after every 4096 samples.
    for (int i = 0; i < 12; ++i)
    {
        run(silence(4096), 2, 512);
        take.idle(false);
    }
    set("Player_Play", 0.0f);
    run(silence(2048), 2, 512);
    take.idle(false);
    set("RecordingMidi", 0.0f);
    take.idle(false);

    std::string hex;
    store->getString(Model::getIdOrThrow(store, "RecordedMidiText"), hex);
    cMidiFile file;
    cMidiParserReadTextMem source(hex.c_str());
    ASSERT_EQ(cMidiFile::kReadOk, file.read(&source)) << file.readError;
    ASSERT_EQ(1u, file.tracks.size());
    EXPECT_EQ(1920, file.deltaTicksPerQuarterNote);
    EXPECT_EQ(500000u, file.tempo);
    // The notes at the pattern's ticks, loop after loop, from the first note-on on.
    struct Note
    {
        int64_t tick;
        uint8_t status, key;
    };
    std::vector<Note> notes;
    int64_t time = 0;
    for (const PlugWrap::cMidiEvent& e : file.tracks[0].events)
    {
        time += midiEventDelta(e);
        if ((e.fStatus & 0xE0) == 0x80)
            notes.push_back({time, static_cast<uint8_t>(e.fStatus & 0xF0), e.fData1});
    }
    ASSERT_GE(notes.size(), 8u) << "two loops";
    const int64_t start = notes[0].tick;
    for (size_t i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(i);
        const Block::cSequencerEvent& expected = pattern[i % 4];
        EXPECT_EQ(expected.fStatus, notes[i].status);
        EXPECT_EQ(expected.fData1, notes[i].key);
        EXPECT_NEAR(static_cast<double>(1920 * static_cast<int64_t>(i / 4) + expected.fTime),
                    static_cast<double>(notes[i].tick - start), 1.0);
    }
    EXPECT_EQ(0, start) << "the take begins at its first note-on";
}

namespace
{

/** The window's take over a real recorder block fed batch by batch, without an engine: the test says when the
    block runs a batch and when the window idles, so every order of the two can be tried. */
class MidiTakeAtTheEdgesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const auto& [name, value] : std::vector<std::pair<const char*, float>>{
                 {"RecordingMidiStopOnHostStop", 0.0f}, {"RecordingMidiStopOnRewind", 1.0f},
                 {"RecordedMidiTrimBegSecs", 0.0f},     {"RecordedMidiTrimEnd", 0.0f},
                 {"RecordedMidiPosition", 0.0f},        {"RecordedMidiBeatLength", 1.0f},
                 {"SampleRate", 48000.0f}})
            MidiTest::set(store, name, value);
        for (const char* name : {"RecordedMidiText", "RecordedMidiEvents"})
            store->create(name, Model::kTypeString);
        recorder = std::make_shared<Block::cMidiRecorderBlock>(MidiTest::makeArgs(store, "Rec"));
        BlockTest::prepareWithPorts(recorder, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", recorder, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(recorder, source.get());
        take = std::make_unique<cMidiTakeRecorder>(store);
    }
    /** The block runs the next batch with these events; the engine's time stamp moves past it. */
    void batch(const std::vector<PlugWrap::cMidiEvent>& events = {})
    {
        source->at(stamp, events);
        collector->pull(stamp);
        stamp += Block::kBatchSize;
        MidiTest::set(store, "TimeStamp", static_cast<float>(stamp));
    }
    void recording(bool on) { MidiTest::set(store, "RecordingMidi", on ? 1.0f : 0.0f); }
    /** The take's published events (absolute times). */
    std::vector<PlugWrap::cMidiEvent> takeEvents()
    {
        const int id = Model::getIdOrThrow(store, "RecordedMidiEvents");
        std::vector<PlugWrap::cMidiEvent> events(static_cast<size_t>(store->getStringSize(id)) / 8);
        if (!events.empty())
            store->copyString(id, reinterpret_cast<char*>(events.data()), static_cast<int>(events.size() * 8));
        return events;
    }
    /** The take as its file holds it: absolute ticks, and the tick its end-of-track event stands at. */
    std::vector<PlugWrap::cMidiEvent> fileEvents(uint64_t& end)
    {
        std::string hex;
        store->getString(Model::getIdOrThrow(store, "RecordedMidiText"), hex);
        cMidiFile file;
        cMidiParserReadTextMem text(hex.c_str());
        EXPECT_EQ(cMidiFile::kReadOk, file.read(&text)) << file.readError;
        std::vector<PlugWrap::cMidiEvent> out;
        uint64_t tick = 0;
        for (const PlugWrap::cMidiEvent& e : file.tracks.at(0).events)
        {
            tick += midiEventDelta(e);
            PlugWrap::cMidiEvent absolute = e;
            absolute.fSampleOffset = static_cast<int32_t>(tick);
            out.push_back(absolute);
        }
        end = tick + file.tracks.at(0).endPadding;
        return out;
    }

    Model::pStore store = MidiTest::makeHostStore();
    std::shared_ptr<Block::cMidiRecorderBlock> recorder;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
    std::unique_ptr<cMidiTakeRecorder> take;
    int32_t stamp = 6400;
};

PlugWrap::cMidiEvent note(int32_t offset, uint8_t status, uint8_t key)
{
    return PlugWrap::cMidiEvent{offset, status, key, static_cast<uint8_t>(status == 0x90 ? 100 : 0), 0};
}

} // namespace

// Two takes in a row, the stop at every instant of a batch and in every order of the block's batch, the window's
// idle and a batch in flight when the window stops: take 1 holds its finished note and the note struck in the
// stop's batch, closed at the stop; take 2 holds its own notes and nothing of take 1, whatever the pad still held.
TEST_F(MidiTakeAtTheEdgesTest, ATakeHoldsWhatWasPlayedBetweenItsStartAndItsStop)
{
    const NotePairs::cRules pairsOnly{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    for (int32_t offset = 0; offset < Block::kBatchSize; ++offset)
        for (int order = 0; order < 3; ++order)
        {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", order " + std::to_string(order));
            const auto a = static_cast<uint8_t>(36 + offset % 4); // take 1's keys
            const auto b = static_cast<uint8_t>(60 + order);       // take 2's
            recording(true);
            take->idle(false);
            batch({note(10, 0x90, a)});
            take->idle(false);
            batch({note(5, 0x80, a)});
            batch({note(offset, 0x90, static_cast<uint8_t>(a + 10))}); // struck in the stop's batch, held
            recording(false);
            if (order == 0)
                take->idle(false); // the window stops first, then the block sees the stop
            batch({note(offset, 0x80, static_cast<uint8_t>(a + 10))});
            if (order >= 1)
                take->idle(false);
            if (order == 2)
            {
                // A batch in flight as the window stopped: the block pushed after the window's last drain.
                const PlugWrap::cMidiEvent late{3, 0x90, 99, 1, 0};
                uint64_t word = 0;
                std::memcpy(&word, &late, sizeof word);
                store->getMidiScratchPad()->push(&word);
            }
            const std::vector<PlugWrap::cMidiEvent> first = takeEvents();
            EXPECT_EQ(NotePairs::check(first, pairsOnly), "");
            ASSERT_EQ(first.size(), 4u);
            EXPECT_EQ(first[2].fData1, a + 10) << "the note struck in the stop's batch stays in its take";
            EXPECT_EQ(first[3].fStatus, 0x80) << "and ends at the stop";

            // Take 2, the window starting before the block's first batch of it.
            recording(true);
            take->idle(false);
            batch({note(offset, 0x90, b)});
            batch({note(offset, 0x80, b)});
            take->idle(false);
            recording(false);
            take->idle(false);
            batch();
            const std::vector<PlugWrap::cMidiEvent> second = takeEvents();
            EXPECT_EQ(NotePairs::check(second, pairsOnly), "");
            ASSERT_EQ(second.size(), 2u) << "nothing of take 1";
            EXPECT_EQ(second[0].fData1, b);
            EXPECT_EQ(second[0].fSampleOffset, static_cast<int32_t>(offset * 0.08 + 0.5))
                << "the take counts from its own start (0.08 ticks a sample)";
        }
}

// 120 quarter notes a minute for the first second of the take, then 60: the events lie at the ticks they were
// played at, and the file ends at the take's length rounded up to a quarter note, past its last event.
TEST_F(MidiTakeAtTheEdgesTest, ATakeAcrossATempoChangeEndsAtItsLengthAfterItsLastEvent)
{
    MidiTest::set(store, "HostTempo", 120.0f);
    recording(true);
    take->idle(false);
    batch({note(0, 0x90, 36)});
    // 0.08 ticks a sample at 120 and 48000 Hz, 0.04 at 60.
    for (int i = 1; i < 750; ++i)
    {
        batch(i == 375 ? std::vector<PlugWrap::cMidiEvent>{note(0, 0x80, 36)} : std::vector<PlugWrap::cMidiEvent>{});
        if (i % 50 == 0)
            take->idle(false);
    }
    take->idle(false);
    MidiTest::set(store, "HostTempo", 60.0f);
    // One second at 60: the kick at 1.5 s, 0.5 s after the change.
    for (int i = 0; i < 750; ++i)
    {
        batch(i == 375 ? std::vector<PlugWrap::cMidiEvent>{note(0, 0x90, 38)}
                       : i == 500 ? std::vector<PlugWrap::cMidiEvent>{note(0, 0x80, 38)}
                                  : std::vector<PlugWrap::cMidiEvent>{});
        if (i % 50 == 0)
            take->idle(false);
    }
    take->idle(false);
    recording(false);
    take->idle(false);

    uint64_t end = 0;
    const std::vector<PlugWrap::cMidiEvent> events = fileEvents(end);
    ASSERT_EQ(events.size(), 4u);
    const int32_t half = 48000 / 2;
    EXPECT_EQ(events[1].fSampleOffset, static_cast<int32_t>(std::lround(half * 0.08))) << "at 120";
    EXPECT_EQ(events[2].fSampleOffset, static_cast<int32_t>(std::lround(48000 * 0.08 + half * 0.04)));
    EXPECT_EQ(events[3].fSampleOffset, static_cast<int32_t>(std::lround(48000 * 0.08 + 32000 * 0.04)));
    // The take lasts 1 s at 120 and 1 s at 60: 3840 + 1920 ticks, three quarter notes exactly, where the file
    // ends (640 ticks after its last event).
    EXPECT_FLOAT_EQ(MidiTest::get(store, "RecordedMidiPosition"), 5760.0f);
    EXPECT_EQ(end, 5760u);
    EXPECT_EQ(end - static_cast<uint64_t>(events.back().fSampleOffset), 640u);
}

// A script stops the take and starts the next before the block runs another batch, or with one batch between,
// and the window's idle runs before, between or after the switch's changes and the block's batches: each take
// holds its own notes and only them, at its own ticks, and the note held across the switch ends at the first
// take's stop. Three takes in a row (two switches), other keys each take, the notes at every offset of their
// batches, and the window's first idle after each stop publishes that take.
TEST_F(MidiTakeAtTheEdgesTest, ATakeStoppedAndStartedAgainGivesEachTakeItsOwnNotes)
{
    enum eOrder
    {
        kIdleBetween,        // off, idle, on, batch
        kIdleAfterBoth,      // off, on, idle, batch
        kIdleAfterTheBatch,  // off, on, batch, idle
        kGapThenIdleThenOn,  // off, batch (recording off), idle, on, batch
        kGapThenOnThenIdle,  // off, batch, on, idle, batch
        kGapThenOnThenBatch, // off, batch, on, batch, idle
        kOrders
    };
    const NotePairs::cRules pairsOnly{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    const auto ticks = [](int32_t samples) { return static_cast<int32_t>(std::lround(samples * 0.08)); };
    const auto key = [](int k) { return static_cast<uint8_t>(40 + 2 * k); };
    const auto held = [](int k) { return static_cast<uint8_t>(70 + 2 * k); };
    for (int32_t offset = 0; offset < Block::kBatchSize; ++offset)
        for (int order = 0; order < kOrders; ++order)
        {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", order " + std::to_string(order));
            // Take k strikes key(k) in its first batch, releases it in the second and strikes held(k), still down
            // when the take stops three batches after its start.
            int stopped = -1; // the take stopped and not yet looked at
            const auto idle = [&] {
                take->idle(false);
                if (stopped < 0)
                    return;
                SCOPED_TRACE("take " + std::to_string(stopped));
                const std::vector<PlugWrap::cMidiEvent> events = takeEvents();
                EXPECT_EQ(NotePairs::check(events, pairsOnly), "");
                const std::vector<std::pair<uint8_t, uint8_t>> notes = {
                    {0x90, key(stopped)}, {0x80, key(stopped)}, {0x90, held(stopped)}, {0x80, held(stopped)}};
                const std::vector<int32_t> times = {ticks(offset), ticks(64 + offset), ticks(64 + offset),
                                                    ticks(3 * 64)};
                EXPECT_EQ(events.size(), notes.size());
                for (size_t i = 0; i < notes.size() && i < events.size(); ++i)
                {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(events[i].fStatus, notes[i].first);
                    EXPECT_EQ(events[i].fData1, notes[i].second);
                    EXPECT_EQ(events[i].fSampleOffset, times[i]);
                }
                uint64_t end = 0;
                EXPECT_EQ(fileEvents(end).size(), notes.size()) << "the file holds the same notes";
                stopped = -1;
            };
            std::vector<PlugWrap::cMidiEvent> opening; // the first batch's events besides the take's own key
            recording(true);
            if (offset % 2 == 0)
                idle(); // the window sees the start first; otherwise the block does
            for (int k = 0; k < 3; ++k)
            {
                opening.push_back(note(offset, 0x90, key(k)));
                batch(opening);
                opening.clear();
                idle();
                batch({note(offset, 0x80, key(k)), note(offset, 0x90, held(k))});
                batch();
                if (offset % 3 == 0)
                    idle(); // an idle just before the switch
                const PlugWrap::cMidiEvent release = note(offset, 0x80, held(k));
                recording(false);
                stopped = k;
                if (k == 2)
                {
                    idle();
                    batch({release});
                    break;
                }
                switch (order)
                {
                case kIdleBetween:
                    idle();
                    recording(true);
                    break;
                case kIdleAfterBoth:
                    recording(true);
                    idle();
                    break;
                case kIdleAfterTheBatch:
                    recording(true);
                    break;
                default:
                    // A batch with recording off: what it holds belongs to no take.
                    batch({release, note(offset / 2, 0x90, 99), note(offset / 2 + 1, 0x80, 99)});
                    if (order == kGapThenIdleThenOn)
                        idle();
                    recording(true);
                    if (order == kGapThenOnThenIdle)
                        idle();
                    break;
                }
                // Without a gap the held key is released in the next take's first batch: that take never saw it
                // begin.
                if (order < kGapThenIdleThenOn)
                    opening.push_back(release);
            }
            EXPECT_EQ(stopped, -1) << "every take was published";
            // The next case starts from a still window.
            idle();
        }
}

// A note held at a take's stop is released only after the next take has begun, in its first batch after its first
// note or in a later batch, the stop and start in one idle or in two: the first take ends the note at its stop, and
// the second never holds the release of a note it did not see struck. The same for a note struck before the very
// first take.
TEST_F(MidiTakeAtTheEdgesTest, ATakeHoldsNoReleaseOfANoteStruckBeforeItsStart)
{
    const NotePairs::cRules pairsOnly{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    for (int32_t offset = 0; offset < Block::kBatchSize; offset += 7)
        for (int late = 0; late < 2; ++late)
            for (int oneIdle = 0; oneIdle < 2; ++oneIdle)
            {
                SCOPED_TRACE("offset " + std::to_string(offset) + ", late " + std::to_string(late) + ", one idle " +
                             std::to_string(oneIdle));
                const auto a = static_cast<uint8_t>(40 + offset % 3);
                batch({note(offset, 0x90, 30)}); // struck before any take, released in take 1
                recording(true);
                take->idle(false);
                batch({note(offset, 0x90, a)});
                batch({note(offset, 0x80, 30), note(offset, 0x80, a), note(offset, 0x90, 70)}); // 70 held
                take->idle(false);
                recording(false);
                if (!oneIdle)
                {
                    take->idle(false);
                    const std::vector<PlugWrap::cMidiEvent> first = takeEvents();
                    EXPECT_EQ(NotePairs::check(first, pairsOnly), "");
                    EXPECT_EQ(first.size(), 4u) << "a and 70, ended at the stop, and nothing of 30";
                }
                recording(true);
                take->idle(false);
                // Take 2 strikes 60 first; 70, struck in take 1, is released after it.
                const PlugWrap::cMidiEvent strike = note(offset, 0x90, 60);
                const PlugWrap::cMidiEvent release = note(std::min(offset + 1, Block::kBatchSize - 1), 0x80, 70);
                if (late)
                {
                    batch({strike});
                    batch({release});
                }
                else
                    batch({strike, release});
                take->idle(false);
                batch({note(offset, 0x80, 60)});
                take->idle(false);
                recording(false);
                take->idle(false);
                batch();
                const std::vector<PlugWrap::cMidiEvent> second = takeEvents();
                EXPECT_EQ(NotePairs::check(second, pairsOnly), "");
                ASSERT_EQ(second.size(), 2u) << "only take 2's own note";
                EXPECT_EQ(second[0].fData1, 60);
                EXPECT_EQ(second[1].fData1, 60);
                // 0.08 ticks a sample, counted from the take's start.
                EXPECT_EQ(second[0].fSampleOffset, static_cast<int32_t>(std::lround(offset * 0.08)));
                EXPECT_EQ(second[1].fSampleOffset, static_cast<int32_t>(std::lround(((late ? 128 : 64) + offset) * 0.08)))
                    << "the dropped release's time is kept";
            }
}

// A host rewinding before the take's start stops it, a note still held or not: the take's published events are
// the file's, its notes in pairs, the held one ended at the stop.
TEST_F(MidiTakeAtTheEdgesTest, ATakeStoppedByARewindPublishesTheEventsItsFileHolds)
{
    const NotePairs::cRules pairsOnly{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    for (int held = 0; held < 2; ++held)
    {
        SCOPED_TRACE(held);
        MidiTest::set(store, "HostPosition", 8.0f);
        recording(true);
        take->idle(false);
        batch({note(10, 0x90, 36), note(20, 0x90, 38)});
        take->idle(false);
        batch(held ? std::vector<PlugWrap::cMidiEvent>{note(5, 0x80, 38)}
                   : std::vector<PlugWrap::cMidiEvent>{note(5, 0x80, 38), note(6, 0x80, 36)});
        MidiTest::set(store, "HostPosition", 2.0f);
        take->idle(false);
        ASSERT_EQ(MidiTest::get(store, "RecordingMidi"), 0.0f) << "the rewind stopped the take";
        batch();
        take->idle(false);

        const std::vector<PlugWrap::cMidiEvent> events = takeEvents();
        EXPECT_EQ(NotePairs::check(events, pairsOnly), "");
        uint64_t end = 0;
        const std::vector<PlugWrap::cMidiEvent> file = fileEvents(end);
        ASSERT_EQ(events.size(), 4u);
        ASSERT_EQ(file.size(), events.size());
        for (size_t i = 0; i < events.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].fStatus, file[i].fStatus);
            EXPECT_EQ(events[i].fData1, file[i].fData1);
            EXPECT_EQ(events[i].fSampleOffset, file[i].fSampleOffset);
        }
    }
}

// A full take (four events here) takes no new note-on, controller or bend, but still every note-off of a note it
// holds, at the tick it was played: its notes stay in pairs, the note held at the stop ends there, at the take's
// whole length, and the dropped messages are counted.
TEST_F(MidiTakeAtTheEdgesTest, AFullTakeTakesOnlyTheEndsOfItsNotes)
{
    take.reset();
    take = std::make_unique<cMidiTakeRecorder>(store, 4);
    const auto ticks = [](int32_t samples) { return static_cast<int32_t>(std::lround(samples * 0.08)); };
    const PlugWrap::cMidiEvent controller{20, 0xB0, 64, 127, 0};
    const PlugWrap::cMidiEvent bend{30, 0xE0, 0, 80, 0};
    recording(true);
    take->idle(false);
    batch({note(0, 0x90, 36), note(10, 0x90, 38)});
    batch({note(0, 0x80, 36), note(5, 0x90, 40)}); // four events: full, 38 and 40 held
    take->idle(false);
    batch({note(1, 0x90, 42), controller, note(40, 0x80, 42)}); // dropped: 42 was never taken
    take->idle(false);
    batch({note(7, 0x80, 38), note(8, 0x90, 36)}); // 38 ends; the new 36 is dropped
    batch({note(3, 0x80, 36), bend});              // and so is its end
    take->idle(false);
    for (int i = 0; i < 3; ++i)
        batch();
    recording(false);
    batch();
    take->idle(false);

    EXPECT_EQ(take->getDroppedCount(), 6u);
    const std::vector<PlugWrap::cMidiEvent> events = takeEvents();
    const NotePairs::cRules pairsOnly{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    EXPECT_EQ(NotePairs::check(events, pairsOnly), "");
    const float length = MidiTest::get(store, "RecordedMidiPosition");
    EXPECT_NEAR(length, static_cast<float>(ticks(8 * 64)), 1.0f) << "the take lasts until its stop";
    const struct
    {
        uint8_t status, key;
        int32_t tick;
    } expected[] = {{0x90, 36, ticks(0)},      {0x90, 38, ticks(10)},     {0x80, 36, ticks(64)},
                    {0x90, 40, ticks(64 + 5)}, {0x80, 38, ticks(192 + 7)}, {0x80, 40, static_cast<int32_t>(length)}};
    uint64_t end = 0;
    const std::vector<PlugWrap::cMidiEvent> file = fileEvents(end);
    ASSERT_EQ(events.size(), std::size(expected));
    ASSERT_EQ(file.size(), std::size(expected)) << "the file holds the same notes";
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(i);
        for (const PlugWrap::cMidiEvent& e : {events[i], file[i]})
        {
            EXPECT_EQ(e.fStatus, expected[i].status);
            EXPECT_EQ(e.fData1, expected[i].key);
            EXPECT_EQ(e.fSampleOffset, expected[i].tick);
        }
    }

    // The next take starts empty, with room for four events again.
    recording(true);
    take->idle(false);
    batch({note(0, 0x90, 50), note(9, 0x80, 50)});
    recording(false);
    batch();
    take->idle(false);
    EXPECT_EQ(take->getDroppedCount(), 0u);
    EXPECT_EQ(takeEvents().size(), 2u);
}

// The switch falls on another thread (a script's, or the audio thread's at a reset) while the window idles: each
// fall moves the take number once. Then the recorder is made and destroyed while the falls go on: no call of its
// listener outlives it.
TEST_F(MidiTakeAtTheEdgesTest, ConcurrentFallsOnAnotherThreadEachMoveTheTakeNumber)
{
    constexpr int kFalls = 20000;
    auto toggle = [this](int falls) {
        for (int i = 0; i < falls; ++i)
        {
            recording(true);
            recording(false);
        }
    };
    {
        std::thread writer(toggle, kFalls);
        for (int i = 0; i < 2000; ++i)
            take->idle(false);
        writer.join();
    }
    EXPECT_EQ(MidiTest::get(store, "RecordingMidiTake"), static_cast<float>(kFalls % 65536));

    std::thread writer(toggle, kFalls);
    for (int i = 0; i < 200; ++i)
    {
        take = std::make_unique<cMidiTakeRecorder>(store);
        take->idle(false);
        take.reset();
    }
    writer.join();
    take = std::make_unique<cMidiTakeRecorder>(store);
    const float before = MidiTest::get(store, "RecordingMidiTake");
    recording(true);
    recording(false);
    EXPECT_EQ(MidiTest::get(store, "RecordingMidiTake"), before + 1.0f);
}
