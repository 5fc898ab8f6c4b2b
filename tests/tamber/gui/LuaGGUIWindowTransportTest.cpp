// The window's idle as the host transport and the MIDI recorder block feed
// it: whether the host still plays and drives the audio, and the MIDI take
// (its events, bar length, position and file) built from what the recorder
// block pushes into the store's scratch pad.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../beats/MidiCsvText.h"
#include "GUIWindowFixture.h"
#include "platform/midi/MidiRecorderBlock.h"
#include "platform/model/ModelSets.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{
/** An event as the recorder block pushes it, or as the take keeps it: time, status, two data bytes. */
struct Event
{
    uint32_t time;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << "{" << e.time << ", 0x" << std::hex << int{e.status} << std::dec << ", " << int{e.data1} << ", "
               << int{e.data2} << "}";
}

/** Records every value a text object takes, as a direct listener sees it. */
class TextLog : public Model::iObserver
{
public:
    TextLog(Model::pStore store, const char* name) : store(std::move(store)), id(Model::getIdOrThrow(this->store, name))
    {
        handle = this->store->createObserverHandle(this, true, -1);
        this->store->addListener(handle, id, 0, nullptr, true);
    }
    void objectChanged(int, int) override
    {
        std::string text;
        store->getString(id, text);
        values.push_back(text);
    }
    Model::pStore store;
    int id;
    Model::ObserverHandle handle;
    std::vector<std::string> values;
};

class LuaGGUIWindowTransportTest : public GUIWindowFixture
{
protected:
    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        window = makeWindow();
        store = stores.back();
    }
    void idles(int n)
    {
        for (int i = 0; i < n; ++i)
            window->idle();
    }
    void push(const Event& e)
    {
        const PlugWrap::cMidiEvent event{static_cast<int32_t>(e.time), e.status, e.data1, e.data2, 0};
        uint64_t word = 0;
        std::memcpy(&word, &event, sizeof word);
        ASSERT_EQ(1, store->getMidiScratchPad()->push(&word));
    }
    /** The recorder block's start record of the current take number (0 before the window made it): the take counts
        from the time stamp now. */
    void pushStart()
    {
        const int take = store->find("RecordingMidiTake");
        const PlugWrap::cMidiEvent start = Block::cMidiRecorderBlock::makeFrameRecord(
            Block::cMidiRecorderBlock::kTakeStartStatus, static_cast<int32_t>(number(store, "TimeStamp")),
            Block::cMidiRecorderBlock::takeNumber(take < 0 ? 0.0f : store->getFloat(take)));
        push({static_cast<uint32_t>(start.fSampleOffset), start.fStatus, start.fData1, start.fData2});
    }
    /** Starts a take at the next idle and pushes events for it, after the recorder block's start record. */
    void record(const std::vector<Event>& events)
    {
        setNumber(store, "RecordingMidi", 1.0f);
        pushStart();
        for (const Event& e : events)
            push(e);
        window->idle();
    }
    void stop()
    {
        setNumber(store, "RecordingMidi", 0.0f);
        window->idle();
    }
    /** "RecordedMidiEvents" as events with absolute times. */
    std::vector<Event> recorded()
    {
        const int id = Model::getIdOrThrow(store, "RecordedMidiEvents");
        std::vector<char> bytes(static_cast<size_t>(store->getStringSize(id)));
        store->copyString(id, bytes.data(), static_cast<int>(bytes.size()));
        if (bytes.size() == 1 && bytes[0] == '\0')
            bytes.clear(); // the empty text the window starts with
        EXPECT_EQ(0u, bytes.size() % 8);
        std::vector<Event> out;
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8)
        {
            uint32_t time = 0;
            std::memcpy(&time, bytes.data() + i, 4);
            out.push_back({time, static_cast<uint8_t>(bytes[i + 4]), static_cast<uint8_t>(bytes[i + 5]),
                           static_cast<uint8_t>(bytes[i + 6])});
        }
        return out;
    }
    /** The take's file as "RecordedMidiText" holds it, read back. */
    cMidiFile takeFile()
    {
        const std::string hex = text(store, "RecordedMidiText");
        cMidiFile file;
        cMidiParserReadTextMem source(hex.c_str());
        EXPECT_EQ(cMidiFile::kReadOk, file.read(&source)) << file.readError;
        return file;
    }

    std::shared_ptr<cLuaGGUIWindow> window;
    Model::pStore store;
};

/** Absolute times of a file track's events. */
std::vector<Event> absolute(const cMidiTrack& track)
{
    std::vector<Event> out;
    uint32_t time = 0;
    for (const PlugWrap::cMidiEvent& e : track.events)
    {
        time += midiEventDelta(e);
        out.push_back({time, e.fStatus, e.fData1, e.fData2});
    }
    return out;
}
} // namespace

TEST_F(LuaGGUIWindowTransportTest, TheWatchLooksAtTheFourthIdleThenEverySixteen)
{
    // The engine's stamp stands still: each look finds the host no longer driving.
    idles(3);
    EXPECT_EQ(1.0f, number(store, "HostIsDriving")) << "no look before the fourth idle";
    idles(1);
    EXPECT_EQ(0.0f, number(store, "HostIsDriving"));
    setNumber(store, "TimeStamp", 512.0f);
    idles(15);
    EXPECT_EQ(0.0f, number(store, "HostIsDriving")) << "the next look is 16 idles after the first";
    idles(1);
    EXPECT_EQ(1.0f, number(store, "HostIsDriving"));
}

TEST_F(LuaGGUIWindowTransportTest, AHostThatStopsCallingStopsDrivingWithinTwoLooks)
{
    // The host calls the audio (the stamp moves) at every idle, then stops calling at several points of the
    // watch's cycle; within 32 idles the window says so.
    for (int quietFrom : {4, 5, 12, 19, 20})
    {
        SCOPED_TRACE(quietFrom);
        window.reset();
        windows.clear();
        window = makeWindow();
        store = stores.back();
        float stamp = 0.0f;
        for (int i = 1; i < quietFrom; ++i)
        {
            stamp += 64.0f;
            setNumber(store, "TimeStamp", stamp);
            window->idle();
        }
        EXPECT_EQ(1.0f, number(store, "HostIsDriving"));
        idles(32);
        EXPECT_EQ(0.0f, number(store, "HostIsDriving"));
    }
}

TEST_F(LuaGGUIWindowTransportTest, AStoppedHostThatProcessesKeepsDrivingAndStopsPlaying)
{
    setNumber(store, "HostIsPlaying", 1.0f);
    // The position moves until idle 30, the stamp at every idle; looks at idles 4, 20, 36 and 52.
    for (int i = 1; i <= 52; ++i)
    {
        setNumber(store, "TimeStamp", 64.0f * static_cast<float>(i));
        if (i <= 30)
            setNumber(store, "HostPosition", 0.1f * static_cast<float>(i));
        window->idle();
        EXPECT_EQ(1.0f, number(store, "HostIsDriving")) << "idle " << i;
        EXPECT_EQ(i < 52 ? 1.0f : 0.0f, number(store, "HostIsPlaying")) << "idle " << i;
    }
}

TEST_F(LuaGGUIWindowTransportTest, OnlyNoteOffsRecordNothingAndTheTakeWaits)
{
    record({{100, 0x80, 36, 0}, {50, 0x81, 38, 0}});
    setNumber(store, "TimeStamp", 44100.0f);
    idles(2);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(0.0f, number(store, "RecordedMidiPosition")) << "a waiting take has no length yet";
    // The first event that is no note-off begins the take, at time 0 (trimmed to the first note-on by default).
    push({700, 0x90, 36, 100});
    window->idle();
    EXPECT_EQ((std::vector<Event>{{0, 0x90, 36, 100}}), recorded());
}

TEST_F(LuaGGUIWindowTransportTest, TheBeginningTrimCutsTicksFromTheFirstEvents)
{
    struct Case
    {
        float trimSeconds;
        float tempo;
        std::vector<Event> pushed;
        std::vector<Event> kept;
    };
    const std::vector<Case> cases = {
        // Until the first note-on every event is at 0; then deltas count as pushed. The end of a note the take
        // never saw struck is no part of it.
        {-1.0f, 120.0f,
         {{500, 0xB0, 7, 90}, {40, 0x80, 9, 0}, {30, 0xE0, 0, 64}, {300, 0x90, 36, 100}, {100, 0x90, 38, 90}},
         {{0, 0xB0, 7, 90}, {0, 0xE0, 0, 64}, {0, 0x90, 36, 100}, {100, 0x90, 38, 90}}},
        // Half a second at 120 per minute is 1920 ticks, cut from events that are no note-offs.
        {0.5f, 120.0f,
         {{1000, 0x90, 36, 100}, {500, 0x80, 36, 0}, {1200, 0x90, 38, 90}, {50, 0x90, 40, 80}},
         {{0, 0x90, 36, 100}, {500, 0x80, 36, 0}, {780, 0x90, 38, 90}, {830, 0x90, 40, 80}}},
        // The same half second at 60 per minute is 960 ticks.
        {0.5f, 60.0f, {{1000, 0x90, 36, 100}, {10, 0x90, 38, 90}}, {{40, 0x90, 36, 100}, {50, 0x90, 38, 90}}},
        // No trim: the first delta stays.
        {0.0f, 120.0f, {{1000, 0x90, 36, 100}, {10, 0x80, 36, 0}}, {{1000, 0x90, 36, 100}, {1010, 0x80, 36, 0}}},
        // A host without a usable tempo: nothing to measure seconds in, nothing cut.
        {0.5f, 0.0f, {{1000, 0x90, 36, 100}}, {{1000, 0x90, 36, 100}}},
        {0.5f, NAN, {{1000, 0x90, 36, 100}}, {{1000, 0x90, 36, 100}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "trim " << c.trimSeconds << " tempo " << c.tempo);
        setNumber(store, "RecordedMidiTrimBegSecs", c.trimSeconds);
        setNumber(store, "HostTempo", c.tempo);
        record(c.pushed);
        EXPECT_EQ(c.kept, recorded());
        stop();
        // The file holds the same events, then the note-offs of the keys still held at the stop.
        const std::vector<Event> file = absolute(takeFile().tracks.at(0));
        ASSERT_GE(file.size(), c.kept.size());
        EXPECT_EQ(c.kept, std::vector<Event>(file.begin(), file.begin() + std::ptrdiff_t(c.kept.size())));
    }
}

TEST_F(LuaGGUIWindowTransportTest, TheBeatLengthIsWholeBarsPastTheLastEvent)
{
    struct Case
    {
        float ratio;
        uint32_t lastTick;
        float bars;
    };
    const Case cases[] = {
        {0.75f, 1000, 3.0f}, // 3/4: one bar
        {1.0f, 5759, 4.0f},  // in the third quarter note of the first bar
        {1.0f, 5760, 8.0f},  // from the fourth quarter note on: one bar more
        {1.0f, 7680, 8.0f},
        {0.75f, 5760, 6.0f},
        {0.0f, 1000, 4.0f}, // no usable time signature: 4/4
        {NAN, 1000, 4.0f},
    };
    setNumber(store, "RecordedMidiTrimBegSecs", 0.0f);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " tick " << c.lastTick);
        setNumber(store, "HostTimeSignRatio", c.ratio);
        record({{c.lastTick, 0x90, 36, 100}});
        EXPECT_EQ(c.bars, number(store, "RecordedMidiBeatLength"));
        stop();
    }
}

TEST_F(LuaGGUIWindowTransportTest, TheTextIsPublishedAtEachNoteOffAndAtTheStop)
{
    TextLog log(store, "RecordedMidiText");
    // A take without a note-on publishes an empty text at its stop, after the placeholder.
    record({{10, 0xB0, 7, 90}});
    log.values.clear();
    stop();
    EXPECT_EQ((std::vector<std::string>{"force notification", ""}), log.values);

    record({{0, 0x90, 36, 100}});
    window->idle();
    log.values.clear();
    push({480, 0x80, 36, 0});
    window->idle();
    ASSERT_EQ(2u, log.values.size()) << "a note-off publishes the file";
    EXPECT_EQ("force notification", log.values[0]);
    const std::string first = log.values[1];
    push({480, 0xB0, 7, 90});
    push({0, 0x90, 38, 90});
    window->idle();
    EXPECT_EQ(2u, log.values.size()) << "other events do not";
    push({10, 0x80, 38, 0});
    window->idle();
    ASSERT_EQ(4u, log.values.size());
    EXPECT_NE(first, log.values[3]) << "the text is made anew from the take";
    EXPECT_EQ(5u, absolute(takeFile().tracks.at(0)).size());
}

// Keys still held when the take stops end there: the file and the published events hold a note-off for each
// note-on no note-off ended (a retriggered key twice), at the stop's position, or at the last event when the end
// is trimmed; a take whose notes all ended is left as it was.
TEST_F(LuaGGUIWindowTransportTest, NotesHeldAtTheStopEndThere)
{
    setNumber(store, "RecordedMidiTrimEnd", 0.0f);
    setNumber(store, "HostTempo", 120.0f);
    setNumber(store, "TimeStamp", 1000.0f);
    record({{0, 0x90, 36, 100}, {240, 0x91, 38, 90}, {240, 0x91, 38, 80}, {240, 0x80, 36, 0}, {10, 0x99, 42, 70}});
    // One second at 120 per minute: two quarter notes, 3840 ticks.
    setNumber(store, "TimeStamp", 1000.0f + 44100.0f);
    window->idle();
    stop();
    const std::vector<Event> expected = {{0, 0x90, 36, 100}, {240, 0x91, 38, 90}, {480, 0x91, 38, 80},
                                         {720, 0x80, 36, 0},  {730, 0x99, 42, 70}, {3840, 0x81, 38, 0},
                                         {3840, 0x81, 38, 0}, {3840, 0x89, 42, 0}};
    EXPECT_EQ(expected, absolute(takeFile().tracks.at(0)));
    EXPECT_EQ(expected, recorded());

    setNumber(store, "RecordedMidiTrimEnd", 1.0f);
    record({{0, 0x90, 36, 100}, {100, 0x90, 40, 100}, {100, 0x80, 40, 0}});
    setNumber(store, "TimeStamp", 1000.0f + 44100.0f * 3.0f);
    window->idle();
    stop();
    EXPECT_EQ((std::vector<Event>{{0, 0x90, 36, 100}, {100, 0x90, 40, 100}, {200, 0x80, 40, 0}, {200, 0x80, 36, 0}}),
              absolute(takeFile().tracks.at(0)));

    record({{0, 0x90, 36, 100}, {100, 0x90, 36, 0}});
    stop();
    EXPECT_EQ((std::vector<Event>{{0, 0x90, 36, 100}, {100, 0x90, 36, 0}}), recorded())
        << "a note-on of velocity 0 ends its note";
    EXPECT_EQ(2u, takeFile().tracks.at(0).events.size());
}

TEST_F(LuaGGUIWindowTransportTest, RewindAndHostStopEndTheTakeWhenAsked)
{
    // A rewind before the take's start stops it; the next idle publishes it.
    setNumber(store, "HostPosition", 8.0f);
    record({{0, 0x90, 36, 100}});
    setNumber(store, "HostPosition", 8.5f);
    window->idle();
    EXPECT_EQ(1.0f, number(store, "RecordingMidi")) << "forwards is no rewind";
    setNumber(store, "HostPosition", 2.0f);
    push({100, 0x80, 36, 0}); // drained in the same idle
    TextLog log(store, "RecordedMidiText");
    window->idle();
    EXPECT_EQ(0.0f, number(store, "RecordingMidi"));
    log.values.clear();
    window->idle();
    ASSERT_EQ(2u, log.values.size()) << "the stop publishes";
    EXPECT_EQ(2u, absolute(takeFile().tracks.at(0)).size()) << "the file keeps the take's events";

    // Without the rewind rule the take goes on.
    setNumber(store, "RecordingMidiStopOnRewind", 0.0f);
    record({{0, 0x90, 36, 100}});
    setNumber(store, "HostPosition", 0.0f);
    idles(2);
    EXPECT_EQ(1.0f, number(store, "RecordingMidi"));
    stop();

    // The host stopping ends the take only when asked.
    setNumber(store, "HostIsPlaying", 1.0f);
    record({{0, 0x90, 36, 100}});
    setNumber(store, "HostIsPlaying", 0.0f);
    window->idle();
    EXPECT_EQ(1.0f, number(store, "RecordingMidi"));
    setNumber(store, "RecordingMidiStopOnHostStop", 1.0f);
    setNumber(store, "HostIsPlaying", 1.0f);
    window->idle();
    setNumber(store, "HostIsPlaying", 0.0f);
    window->idle();
    EXPECT_EQ(0.0f, number(store, "RecordingMidi"));
}

TEST_F(LuaGGUIWindowTransportTest, TheTakePositionFollowsTheTimeStampAndSurvivesHostilePairs)
{
    setNumber(store, "TimeStamp", 1000.0f);
    record({{0, 0x90, 36, 100}});
    // One second at 44100 and 120 per minute: two quarter notes.
    setNumber(store, "TimeStamp", 1000.0f + 44100.0f);
    window->idle();
    EXPECT_NEAR(3840.0, number(store, "RecordedMidiPosition"), 0.01);
    // The stamp wraps at 2^24.
    setNumber(store, "TimeStamp", 900.0f);
    window->idle();
    EXPECT_NEAR((16777216.0 - 100.0) / 44100.0 * 2.0 * 1920.0, number(store, "RecordedMidiPosition"), 1.0);
    stop();

    // A host reporting no sample rate and no tempo: nothing faults, the position stays, the tempo is 120.
    for (const float value : {0.0f, -1.0f, NAN, INFINITY})
    {
        SCOPED_TRACE(value);
        setNumber(store, "SampleRate", value);
        setNumber(store, "HostTempo", value);
        record({{0, 0x90, 36, 100}});
        setNumber(store, "TimeStamp", 5000.0f);
        push({100, 0x80, 36, 0});
        window->idle();
        EXPECT_TRUE(alertTexts().empty());
        EXPECT_EQ(0.0f, number(store, "RecordedMidiPosition"));
        stop();
        EXPECT_EQ(500000u, takeFile().tempo);
    }
}

TEST_F(LuaGGUIWindowTransportTest, TheTakeFileReadsAsAStandardMidiFile)
{
    setNumber(store, "RecordedMidiTrimEnd", 0.0f);
    setNumber(store, "HostTempo", 100.0f); // 600000 microseconds a quarter note
    setNumber(store, "TimeStamp", 1000.0f);
    record({{777, 0x90, 36, 100}, {960, 0x80, 36, 0}, {480, 0x91, 38, 90}, {240, 0x81, 38, 0}});
    // 1.3 seconds at 100 per minute: 4160 ticks from the recorder's start; the take starts at its first note-on,
    // 777 ticks in, so it lasts 3383 ticks and the file ends at the second quarter note, 3840.
    setNumber(store, "TimeStamp", 1000.0f + 44100.0f * 1.3f);
    window->idle();
    stop();
    const std::string hex = text(store, "RecordedMidiText");
    ASSERT_EQ(0u, hex.find("4D546864"));
    EXPECT_EQ("0780", hex.substr(24, 4)) << "division 1920";

    const std::vector<Event> expected = {{0, 0x90, 36, 100}, {960, 0x80, 36, 0}, {1440, 0x91, 38, 90},
                                         {1680, 0x81, 38, 0}};
    const cMidiFile file = takeFile();
    EXPECT_EQ(1920, file.deltaTicksPerQuarterNote);
    EXPECT_EQ(600000u, file.tempo);
    ASSERT_EQ(1u, file.tracks.size());
    EXPECT_EQ(expected, absolute(file.tracks[0]));

    // The file as another program reads it.
    std::vector<uint8_t> takeBytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        takeBytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const std::string lines = midicsvText(takeBytes, "take.mid");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.find("0, 0, Header, 0, 1, 1920")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 0, Tempo, 600000")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 0, Note_on_c, 0, 36, 100")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 960, Note_off_c, 0, 36, 0")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 1440, Note_on_c, 1, 38, 90")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 1680, Note_off_c, 1, 38, 0")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 3840, End_track")) << lines;

    // A new take starts without the padding; with the end trim on, the file ends at its last event.
    setNumber(store, "RecordedMidiTrimEnd", 1.0f);
    record({{0, 0x90, 36, 100}, {100, 0x80, 36, 0}});
    setNumber(store, "TimeStamp", 1000.0f + 44100.0f * 5.0f);
    window->idle();
    stop();
    EXPECT_EQ(0u, takeFile().tracks.at(0).endPadding);
}
