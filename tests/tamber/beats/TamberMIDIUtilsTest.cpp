/*
 * Tests the conversions between the three forms a beat takes: the MIDI file structure, the sorted
 * player events with their length and tempo, and the Lua table that scripts use. It also covers
 * storing player data in model objects and loading files as resources. Player time runs at 1920
 * ticks to a quarter note while file time depends on the file's division, so many expected numbers
 * are scaled ones. Helpers build tracks from deltas or absolute ticks, and some written files are
 * parsed again to test the bytes themselves. NotePairs::check supplies a rule several tests share:
 * a note that begins must also end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../platform/PlugWrap/NotePairChecker.h"
#include "../../platform/midi/MidiTestSupport.h"
#include "../globals/TamberGlobalsFixture.h"
#include "PlayerEventTestData.h"
#include "platform/midi/MidiPlayerBlock.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/beats/TamberMIDIUtils.h"

namespace
{

using LuaBind::LuaValue;
using LuaBind::LuaValueMap;
using UtilsEv = std::tuple<int64_t, int, int, int>; // time or delta, status, data1, data2

// Times are deltas, each counted from the event before. endPadding is the distance from the last
// event to the end of the track, so the track's length is the sum of the deltas plus the padding.
cMidiTrack makeUtilsTrack(const char* name, std::initializer_list<UtilsEv> events, uint32_t endPadding = 0)
{
    cMidiTrack t;
    t.setName(name);
    for (const UtilsEv& e : events)
        t.events.push_back(makeMidiFileEvent(static_cast<uint32_t>(std::get<0>(e)), static_cast<uint8_t>(std::get<1>(e)),
                                             static_cast<uint8_t>(std::get<2>(e)), static_cast<uint8_t>(std::get<3>(e))));
    t.endPadding = endPadding;
    return t;
}

/** The valid player events as (time, status, data1, data2). */
std::vector<UtilsEv> validEvents(const cMidiPlayerData& data)
{
    // Stops at eventCount, because data.events may hold more: events dropped beyond the length
    // stay in the vector behind the valid ones.
    std::vector<UtilsEv> out;
    for (int32_t i = 0; i < data.eventCount; ++i)
        out.emplace_back(data.events[i].fSampleOffset, data.events[i].fStatus, data.events[i].fData1,
                         data.events[i].fData2);
    return out;
}

/** A track of events given at absolute file ticks (in order), ending at the last. */
cMidiTrack trackAtTimes(std::initializer_list<UtilsEv> events)
{
    cMidiTrack t;
    int64_t last = 0;
    for (const UtilsEv& e : events)
    {
        // Turns absolute ticks into deltas. A time smaller than the one before would make the
        // difference negative and the cast a huge delta, so the list must not go backwards.
        t.events.push_back(makeMidiFileEvent(static_cast<uint32_t>(std::get<0>(e) - last),
                                             static_cast<uint8_t>(std::get<1>(e)), static_cast<uint8_t>(std::get<2>(e)),
                                             static_cast<uint8_t>(std::get<3>(e))));
        last = std::get<0>(e);
    }
    return t;
}

// The first field is the delta the track stores, not an absolute tick; validEvents and readBack
// give absolute times.
std::vector<UtilsEv> trackEvents(const cMidiTrack& track)
{
    std::vector<UtilsEv> out;
    for (const PlugWrap::cMidiEvent& e : track.events)
        out.emplace_back(midiEventDelta(e), e.fStatus, e.fData1, e.fData2);
    return out;
}

std::vector<uint8_t> written(const cMidiFile& file)
{
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem out(bytes);
    file.write(&out, 0, nullptr);
    return bytes;
}

// A written file read back: its one track's events at their absolute ticks (also as events whose sample offset
// holds the tick, for the note-pair checker), the last event's tick and the padding after it.
struct cReadBack
{
    // Stays false when reading back fails, so a test must check it before using the rest.
    bool ok = false;
    std::vector<UtilsEv> atTicks;
    std::vector<PlugWrap::cMidiEvent> absolute;
    uint32_t lastTick = 0;
    uint32_t endPadding = 0;
};

cReadBack readBack(const cMidiFile& file)
{
    // Writes the file to bytes and parses them again, so that the tests see what another program
    // would get. A parse error or a track count other than 1 is reported here and returned with ok
    // still false.
    cReadBack result;
    cMidiFile back;
    const std::vector<uint8_t> bytes = written(file);
    cMidiParserReadStreamMem in(static_cast<uint32_t>(bytes.size()), bytes.data());
    if (back.read(&in) != cMidiFile::kReadOk)
    {
        ADD_FAILURE() << back.readError;
        return result;
    }
    if (back.tracks.size() != 1u)
    {
        ADD_FAILURE() << back.tracks.size() << " tracks read back";
        return result;
    }
    for (PlugWrap::cMidiEvent e : back.tracks[0].events)
    {
        // Adding up the deltas gives absolute ticks. e is the loop's own copy, and its delta is
        // read before the offset is overwritten with the tick.
        result.lastTick += midiEventDelta(e);
        result.atTicks.emplace_back(result.lastTick, e.fStatus, e.fData1, e.fData2);
        e.fSampleOffset = static_cast<int32_t>(result.lastTick);
        result.absolute.push_back(e);
    }
    result.endPadding = back.tracks[0].endPadding;
    result.ok = true;
    return result;
}

/** A Lua list {values...} numbered from 1. */
LuaValueMap list(std::initializer_list<LuaValue> values)
{
    LuaValueMap table;
    double key = 1;
    for (const LuaValue& v : values)
        table.emplace(LuaValue(key++), v);
    return table;
}

// The table keeps status and channel apart: a file byte of 0x99 is status 144 with channel 9.
LuaValueMap luaEvent(double delta, double status, double channel, double data1, double data2)
{
    return {{"delta", delta}, {"status", status}, {"channel", channel}, {"data1", data1}, {"data2", data2}};
}

/** A table with the top-level keys of a file and the given tracks. */
LuaValueMap luaFile(double tempo, LuaValueMap timeSignature, double division, LuaValueMap tracks)
{
    return {{"tempo", tempo},
            {"timeSignature", LuaValue(std::move(timeSignature))},
            {"deltaTicksPerQuarterNote", division},
            {"tracks", LuaValue(std::move(tracks))}};
}

/** The whole byte string of a store object (getString stops at the first NUL). */
std::string bytesOf(const Model::pStore& store, int id)
{
    std::string out(static_cast<size_t>(store->getStringSize(id)), '\0');
    // Cut to the count copyString returns, so that the string holds just the bytes really copied.
    out.resize(static_cast<size_t>(store->copyString(id, out.data(), static_cast<int>(out.size()))));
    return out;
}

std::string errorText(const std::function<void()>& body)
{
    // Type mismatches get a prefix of their own, by which the tests tell a wrong table from other
    // failures. A body that returns normally gives "no error", so a missing exception shows in the
    // comparison.
    try
    {
        body();
    }
    catch (const LuaBind::TypeMismatchError& e)
    {
        return std::string("type mismatch: ") + e.what();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(TamberMIDIUtilsTest, DrumTypeOfNotes)
{
    // Several pairs straddle the borders between groups: 25/26, 47/48, 59/60, 63/64 and 72/73.
    // Numbers outside 0..127 must give 0 like any note without a type.
    const std::pair<int32_t, int32_t> cases[] = {{36, 5}, {35, 4}, {44, 4}, {26, 4}, {45, 1}, {46, 0}, {47, 0},
                                                 {48, 3}, {59, 3}, {60, 1}, {63, 1}, {64, 0}, {65, 2}, {72, 2},
                                                 {25, 0}, {73, 0}, {0, 0}, {127, 0}, {-1, 0}, {1000, 0}};
    for (const auto& [note, type] : cases)
        EXPECT_EQ(type, getDrumTypeFromNote(note)) << note;
}

TEST(TamberMIDIUtilsTest, PlayerDataOfAFileWithoutTracksIsEmpty)
{
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(cMidiFile(), data);
    EXPECT_EQ(0, data.eventCount);
    EXPECT_EQ(0, data.length);
    EXPECT_FLOAT_EQ(120.0f, data.tempo);
    // The time signature is held as in a MIDI file, with the denominator as a power of two, so 4,
    // 2 means 4/4.
    EXPECT_EQ((std::vector<uint32_t>{4, 2, 24, 8}), std::vector<uint32_t>(data.timeSignature, data.timeSignature + 4));
}

TEST(TamberMIDIUtilsTest, PlayerLengthRoundsToAQuarterOfABarAndDropsLaterEvents)
{
    // Division 480: one file tick is 4 player ticks. An event at 7692, the track ending at 7700 or 7800.
    struct Case
    {
        // exponent is the power of two in the denominator: 3 means eighths. A quarter of a bar in
        // player ticks is 7680 * numerator / 2^exponent / 4, so 6/8 gives 7680 * 6 / 8 / 4 = 1440.
        uint32_t numerator, exponent, endPadding;
        int32_t length;
        int32_t kept;
    };
    // The last event lies at 1923 * 4 = 7692, and a padding of 2 or 27 adds 8 or 108. Lengths
    // round up except for a small excess: 20 ticks over 7680 are dropped, while 120 ticks over it
    // give another 1920.
    const Case cases[] = {
        {4, 2, 2, 7680, 1},   // 7700 / 1920 = 4.01: back to 4 quarters, the event at 7692 is beyond
        {4, 2, 27, 9600, 2},  // 7800 / 1920 = 4.06: up to 5 quarters
        {3, 2, 27, 8640, 2},  // 3/4: units of 1440, 7800 / 1440 = 5.42 -> 6
        {6, 3, 2, 8640, 2},   // 6/8: units of 1440 too, 7700 / 1440 = 5.35 -> 6
        {0, 2, 2, 7700, 2},   // numerator 0: no unit to round to
        {4, 40, 2, 7700, 2},  // a bar quarter far below one tick
        {4, 0xFFFFFFFF, 2, 7700, 2},
    };
    for (const Case& c : cases)
    {
        cMidiFile file;
        file.deltaTicksPerQuarterNote = 480;
        file.timeSignature[0] = c.numerator;
        file.timeSignature[1] = c.exponent;
        file.tracks.push_back(makeUtilsTrack("", {{0, 0x99, 36, 100}, {1923, 0x99, 38, 90}}, c.endPadding));
        cMidiPlayerData data;
        MidiFileToMidiPlayerData(file, data);
        EXPECT_EQ(c.length, data.length) << c.numerator << "/" << c.exponent << " +" << c.endPadding;
        EXPECT_EQ(c.kept, data.eventCount) << c.numerator << "/" << c.exponent << " +" << c.endPadding;
        // Dropped events remain in the vector with their times; eventCount alone marks where the
        // valid ones stop.
        ASSERT_EQ(2u, data.events.size());
        EXPECT_EQ(7692, data.events[1].fSampleOffset);
    }
}

TEST(TamberMIDIUtilsTest, PlayerEventsAreRoundedSortedAndMergedOverTracks)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 7; // 274.2857 player ticks per file tick
    // 400000 microseconds per quarter note are 60000000 / 400000 = 150 BPM.
    file.tempo = 400000;
    file.tracks.push_back(makeUtilsTrack("", {{1, 0x99, 36, 100}, {1, 0x99, 38, 80}, {0, 0x89, 36, 0}}, 1));
    // Deltas of 2 and then 0 put this whole track on file tick 2, where the first track has a
    // note-on and a note-off as well. The merged order must come from the kinds of event, not from
    // the tracks: the pitch bend is last here but second at that tick in the result.
    file.tracks.push_back(makeUtilsTrack("", {{2, 0xB0, 7, 1}, {0, 0x99, 35, 80}, {0, 0x99, 34, 100}, {0, 0xE0, 0, 64}}));
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    EXPECT_FLOAT_EQ(150.0f, data.tempo);
    // 274.29 + 0.5 -> 274; 548.57 + 0.5 -> 549. At 549: controller and pitch bend, note-off, note-ons by
    // velocity then note.
    EXPECT_EQ((std::vector<UtilsEv>{{274, 0x99, 36, 100},
                               {549, 0xB0, 7, 1},
                               {549, 0xE0, 0, 64},
                               {549, 0x89, 36, 0},
                               {549, 0x99, 35, 80},
                               {549, 0x99, 38, 80},
                               {549, 0x99, 34, 100}}),
              validEvents(data));
    // The longer track ends at 3 file ticks = 822.86 -> 823, rounded to one quarter note.
    EXPECT_EQ(1920, data.length);
}

// A note of zero length keeps its note-off after its note-on, so it ends; a note-off that ends an earlier
// note still comes before a new note-on of its key at the same tick (a retrigger), and ticks that round
// together count as one.
TEST(TamberMIDIUtilsTest, ZeroLengthNotesEndInThePlayerData)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 1920;
    // By the sums of the deltas, tick 960 holds the ending of the first note 38, a new note 38, a
    // note 42 of zero length and, from the other track, a note 50 of zero length. Expected there
    // are the ending of the earlier note, the note-ons by velocity 1, 60, 70, and last the endings
    // of the notes begun on that tick.
    file.tracks.push_back(makeUtilsTrack("", {{0, 0x99, 36, 100}, {0, 0x89, 36, 0}, {480, 0x99, 38, 90},
                                              {480, 0x89, 38, 0}, {0, 0x99, 38, 70}, {0, 0x99, 42, 60},
                                              {0, 0x89, 42, 0}, {480, 0x89, 38, 0}}));
    file.tracks.push_back(makeUtilsTrack("", {{960, 0x90, 50, 1}, {0, 0x80, 50, 0}}));
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 100},
                                    {0, 0x89, 36, 0},
                                    {480, 0x99, 38, 90},
                                    {960, 0x89, 38, 0},
                                    {960, 0x90, 50, 1},
                                    {960, 0x99, 42, 60},
                                    {960, 0x99, 38, 70},
                                    {960, 0x89, 42, 0},
                                    {960, 0x80, 50, 0},
                                    {1440, 0x89, 38, 0}}),
              validEvents(data));
    // Played through, every note-on is ended by a later note-off of its key.
    std::vector<int> sounding(16 * 128, 0);
    // A note-off that stands before its note-on finds nothing to end, and the counter is then left
    // at 1. So zeros at the end prove the order as well as the number of endings.
    for (const UtilsEv& e : validEvents(data))
    {
        const size_t key = static_cast<size_t>((std::get<1>(e) & 0x0F) * 128 + std::get<2>(e));
        if ((std::get<1>(e) & 0xF0) == 0x90)
            ++sounding[key];
        else if (sounding[key] > 0)
            --sounding[key];
    }
    EXPECT_EQ(std::vector<int>(16 * 128, 0), sounding);
}

// A file whose notes ring past the bar line by less than the length rounds away: the note-offs of the notes
// begun within the length move onto it (after a note-on of their key there), the notes begun beyond it go
// with their note-offs. Division 1920: file ticks are player ticks; every case rounds down to 7680.
TEST(TamberMIDIUtilsTest, NoteRingingPastTheRoundedLengthEndsOnIt)
{
    struct Case
    {
        const char* name;
        cMidiTrack track;
        std::vector<UtilsEv> expected;
    };
    // In the second case note 40 begins at 7700, past the length, and goes with its ending, while
    // the velocity-0 ending of note 38 moves from 7720 to 7680. In the third, two note-offs lie
    // beyond the length but just one strike of the key began within it, so one is kept.
    const Case cases[] = {
        {"a note rings past",
         trackAtTimes({{0, 0x99, 36, 100}, {480, 0x89, 36, 0}, {7000, 0x99, 38, 90}, {7720, 0x89, 38, 0}}),
         {{0, 0x99, 36, 100}, {480, 0x89, 36, 0}, {7000, 0x99, 38, 90}, {7680, 0x89, 38, 0}}},
        {"a later note goes whole",
         trackAtTimes({{7000, 0x99, 38, 90}, {7700, 0x99, 40, 80}, {7710, 0x89, 40, 0}, {7720, 0x99, 38, 0}}),
         {{7000, 0x99, 38, 90}, {7680, 0x99, 38, 0}}},
        {"the key struck again past the length ends once",
         trackAtTimes({{7000, 0x99, 38, 90}, {7700, 0x99, 38, 80}, {7710, 0x89, 38, 0}, {7720, 0x89, 38, 0}}),
         {{7000, 0x99, 38, 90}, {7680, 0x89, 38, 0}}},
        {"a note-on on the length: its note-off follows it, an earlier note's ending precedes it",
         trackAtTimes({{7000, 0x99, 38, 90}, {7680, 0x99, 50, 70}, {7700, 0x89, 50, 0}, {7720, 0x89, 38, 0}}),
         {{7000, 0x99, 38, 90}, {7680, 0x89, 38, 0}, {7680, 0x99, 50, 70}, {7680, 0x89, 50, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cMidiFile file;
        file.deltaTicksPerQuarterNote = 1920;
        file.tracks.push_back(c.track);
        cMidiPlayerData data;
        MidiFileToMidiPlayerData(file, data);
        // Each of these tracks ends at 7720, which is 4.02 quarters, a small enough excess to
        // round down to four.
        EXPECT_EQ(7680, data.length);
        const std::vector<UtilsEv> valid = validEvents(data);
        EXPECT_EQ(c.expected, valid);
        // Events dropped past the length may still stand behind eventCount in the vector and would
        // fail the check, so they are left out.
        const std::vector<PlugWrap::cMidiEvent> kept(data.events.begin(), data.events.begin() + data.eventCount);
        EXPECT_EQ("", NotePairs::check(kept, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = data.length}));
    }
}

// Looped in the player, such a note ends on the bar line in every pass, its key struck once a pass.
TEST(TamberMIDIUtilsTest, NoteRingingPastTheBarLineEndsOnItInALoopedPlayer)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 1920; // 120 bpm: a 7680-tick bar is 96000 samples
    file.tracks.push_back(
        trackAtTimes({{0, 0x99, 36, 100}, {480, 0x89, 36, 0}, {7000, 0x99, 38, 90}, {7720, 0x89, 38, 0}}));
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);

    const Model::pStore store = MidiTest::makeHostStore();
    const auto player = std::make_shared<Block::cMidiPlayerBlock>(MidiTest::makeArgs(store, "P"));
    BlockTest::prepareWithPorts(player, 48000.0f);
    BlockTest::cMidiCollector collector(player);
    // With true the length and tempo go to the store too, and the loop of 96000 samples depends on
    // both.
    MidiPlayerDataToModel(data, store, "P", 1, true);
    MidiTest::set(store, "P_Play", 1.0f);
    // A pass of 96000 samples takes 1500 runs of 64 samples. The extra 100 runs are 6400 samples,
    // enough for the first note of the next pass and its ending at 480 ticks, which is 6000
    // samples, so nothing is left sounding when the collector stops.
    collector.run(3 * 1500 + 100); // three passes and the next one's first note

    NotePairs::cNotePairChecker checker({.strayNoteOffIsFault = true});
    std::vector<int64_t> endsOf38;
    for (const BlockTest::cReceivedMidi& r : collector.received)
    {
        // An event's offset counts from its block's time stamp, so the two are added to get a
        // position that can be compared across blocks.
        const int64_t sample = int64_t{r.timeStamp} + r.event.fSampleOffset;
        checker.feed(sample, r.event);
        if (r.event.fStatus == 0x89 && r.event.fData1 == 38)
            endsOf38.push_back(sample);
    }
    // Two notes in each of three passes, and the first note of the fourth.
    EXPECT_EQ(7, checker.noteOns());
    EXPECT_EQ("", checker.finish());
    ASSERT_EQ(3u, endsOf38.size());
    // The note must end on the bar line, at 96000, 192000 and 288000. The tolerance of 12.5
    // samples is one tick, 96000 / 7680.
    for (size_t n = 0; n < endsOf38.size(); ++n)
        EXPECT_NEAR(96000.0 * static_cast<double>(n + 1), static_cast<double>(endsOf38[n]), 12.5) << "pass " << n;
}

TEST(TamberMIDIUtilsTest, PlayerEventOrder)
{
    struct Case
    {
        PlugWrap::cMidiEvent a, b;
        bool before;
    };
    // Where a pair appears both ways round with false each time, the two events rank as equal: so
    // do a controller and a pitch bend, and two note-offs whatever their keys and velocities.
    // Among note-ons velocity decides before the key, so velocity 80 on key 9 comes before
    // velocity 100 on key 1.
    const Case cases[] = {
        {playerEvent(-5, 0x90, 1, 1), playerEvent(3, 0x80, 1, 1), true},
        {playerEvent(3, 0x90, 1, 1), playerEvent(-5, 0x80, 1, 1), false},
        {playerEvent(0, 0xB3, 1, 1), playerEvent(0, 0x80, 1, 1), true},
        {playerEvent(0, 0x80, 1, 1), playerEvent(0, 0xB3, 1, 1), false},
        {playerEvent(0, 0x80, 1, 1), playerEvent(0, 0x95, 1, 1), true},
        // At one tick: program change, then controllers with pitch bend and pressure, note-offs, note-ons.
        {playerEvent(0, 0x95, 1, 1), playerEvent(0, 0xA0, 1, 1), false},
        {playerEvent(0, 0xC0, 1, 1), playerEvent(0, 0xB0, 1, 1), true},
        {playerEvent(0, 0x99, 36, 100), playerEvent(0, 0xC9, 5, 0), false},
        {playerEvent(0, 0xC9, 5, 0), playerEvent(0, 0x89, 36, 0), true},
        {playerEvent(0, 0x80, 1, 1), playerEvent(0, 0xE0, 0, 64), false},
        {playerEvent(0, 0xE0, 0, 64), playerEvent(0, 0xB0, 7, 1), false},
        {playerEvent(0, 0xB0, 7, 1), playerEvent(0, 0xE0, 0, 64), false},
        {playerEvent(0, 0xD0, 9, 0), playerEvent(0, 0x90, 1, 1), true},
        {playerEvent(0, 0x90, 9, 80), playerEvent(0, 0x91, 1, 100), true},
        {playerEvent(0, 0x90, 1, 80), playerEvent(0, 0x91, 9, 80), true},
        {playerEvent(0, 0x90, 9, 80), playerEvent(0, 0x91, 1, 80), false},
        {playerEvent(0, 0x90, 1, 80), playerEvent(0, 0x91, 1, 80), false},
        {playerEvent(0, 0x80, 1, 80), playerEvent(0, 0x81, 9, 1), false},
        {playerEvent(0, 0x80, 9, 1), playerEvent(0, 0x81, 1, 80), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].before, compareMidiPlayerEvents(cases[i].a, cases[i].b)) << "case " << i;
}

TEST(TamberMIDIUtilsTest, FilesThatMakeTheArithmeticMeaninglessConvertWithinRange)
{
    // Division 0 counts as 960, tempo 0 as one microsecond, exponent 40 leaves the length unrounded.
    cMidiFile odd;
    odd.deltaTicksPerQuarterNote = 0;
    odd.tempo = 0;
    odd.timeSignature[1] = 40;
    odd.tracks.push_back(makeUtilsTrack("", {{480, 0x99, 36, 1}}, 5));
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(odd, data);
    EXPECT_FLOAT_EQ(60000000.0f, data.tempo);
    // A division of 960 makes one file tick two player ticks: 480 becomes 960, and the padding of
    // 5 adds 10, which gives the length 970.
    EXPECT_EQ((std::vector<UtilsEv>{{960, 0x99, 36, 1}}), validEvents(data));
    EXPECT_EQ(970, data.length);

    LuaValueMap table;
    MidiFileToLuaTable(odd, table);
    EXPECT_EQ(60000000.0, table.at("tempo").asNumber());
    // The table holds the denominator itself, 2^40, which a double represents exactly. The
    // division goes into the table as the stored 0, although the player conversion counts it as
    // 960.
    EXPECT_EQ(std::ldexp(1.0, 40), table.at("timeSignature")[2].asNumber());
    EXPECT_EQ(0.0, table.at("deltaTicksPerQuarterNote").asNumber());

    // Times and lengths beyond the int32 range saturate.
    cMidiFile far;
    far.deltaTicksPerQuarterNote = 1;
    // With a division of 1 a file tick is 1920 player ticks, so the first delta alone goes far
    // past the int32 range, and the two deltas and the padding together need more than 32 bits.
    far.tracks.push_back(makeUtilsTrack("", {{0x7FFFFFFF, 0x99, 36, 1}, {0x7FFFFFFF, 0x99, 38, 1}}, 0xFFFFFFFF));
    cMidiPlayerData farData;
    MidiFileToMidiPlayerData(far, farData);
    EXPECT_EQ(INT32_MAX, farData.length);
    EXPECT_EQ(2, farData.eventCount);
    EXPECT_EQ(INT32_MAX, farData.events[0].fSampleOffset);
    EXPECT_EQ(INT32_MAX, farData.events[1].fSampleOffset);
}

TEST(TamberMIDIUtilsTest, PlayerDataGoesIntoTheSlotsStoreObjects)
{
    // The prefix itself contains percent signs and must reach the object names as it is, not be
    // used as a format. The slot number appears in the name of the events object; length, tempo
    // and time signature have one object each for the prefix.
    Model::pStore store = Model::createStore(64);
    const int events = store->create("Pl%s%d_Events_2", 1);
    const int length = store->create("Pl%s%d_LengthPPQ", 0);
    const int tempo = store->create("Pl%s%d_TempoBPM", 0);
    const int timeSign = store->create("Pl%s%d_TimeSign", 1);
    const int otherSlot = store->create("Pl%s%d_Events_1", 1);
    store->setString(otherSlot, "keep", 4);

    cMidiPlayerData data;
    data.tempo = 93.5f;
    data.length = 7680;
    const uint32_t signature[4] = {7, 3, 24, 8};
    std::memcpy(data.timeSignature, signature, sizeof(signature));
    // The third event lies behind eventCount and must not reach the store.
    data.events = {playerEvent(0, 0x99, 36, 100), playerEvent(960, 0x99, 38, 90), playerEvent(9000, 0x99, 42, 1)};
    data.eventCount = 2;

    const std::string emptyText = bytesOf(store, timeSign);
    // With false the events alone are written; length, tempo and time signature keep what they
    // held.
    MidiPlayerDataToModel(data, store, "Pl%s%d", 2, false);
    std::string bytes = bytesOf(store, events);
    // Two events of 8 bytes each, stored just as they lie in memory.
    ASSERT_EQ(16u, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), data.events.data(), 16));
    EXPECT_EQ(0.0f, store->getFloat(length));
    EXPECT_EQ(0.0f, store->getFloat(tempo));
    EXPECT_EQ(emptyText, bytesOf(store, timeSign));

    MidiPlayerDataToModel(data, store, "Pl%s%d", 2, true);
    EXPECT_EQ(7680.0f, store->getFloat(length));
    EXPECT_EQ(93.5f, store->getFloat(tempo));
    bytes = bytesOf(store, timeSign);
    ASSERT_EQ(16u, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), signature, 16));
    EXPECT_EQ("keep", bytesOf(store, otherSlot));

    // An empty pattern must clear the object, or the two events written before would still stand
    // in it.
    data.eventCount = 0;
    MidiPlayerDataToModel(data, store, "Pl%s%d", 2, true);
    EXPECT_EQ(0, store->getStringSize(events));
}

TEST(TamberMIDIUtilsTest, AMissingStoreObjectFailsBeforeAnythingIsWritten)
{
    cMidiPlayerData data;
    data.tempo = 100.0f;
    data.length = 1920;
    data.events = {playerEvent(0, 0x99, 36, 100)};
    data.eventCount = 1;
    // Leaves out one of the four objects at a time. The objects have to be looked up before any is
    // written, or a failed call could leave new events beside an old length.
    for (const char* missing : {"_Events_1", "_LengthPPQ", "_TempoBPM", "_TimeSign"})
    {
        Model::pStore store = Model::createStore(64);
        std::vector<std::tuple<int, float, std::string>> objects; // id and value before the call
        for (const char* suffix : {"_Events_1", "_LengthPPQ", "_TempoBPM", "_TimeSign"})
        {
            // Events and time signature hold bytes and are created with type 1; length and tempo
            // are numbers, created with type 0.
            const bool bytes = std::strcmp(suffix, "_Events_1") == 0 || std::strcmp(suffix, "_TimeSign") == 0;
            if (std::strcmp(suffix, missing) == 0)
                continue;
            const int id = store->create((std::string("Drums") + suffix).c_str(), bytes ? 1 : 0);
            objects.emplace_back(id, store->getFloat(id), bytesOf(store, id));
        }
        EXPECT_EQ("MidiPlayerDataToModel: missing model parameter(s): Drums",
                  errorText([&] { MidiPlayerDataToModel(data, store, "Drums", 1, true); }))
            << missing;
        for (const auto& [id, value, bytes] : objects)
        {
            EXPECT_EQ(value, store->getFloat(id)) << missing;
            EXPECT_EQ(bytes, bytesOf(store, id)) << missing;
        }
    }
}

TEST(TamberMIDIUtilsTest, FileToLuaTable)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 480;
    file.tempo = 500000;
    file.timeSignature[0] = 6;
    file.timeSignature[1] = 3;
    // The largest 32-bit delta checks that the value reaches the table unsigned: read as a signed
    // number it would come out as -1.
    file.tracks.push_back(makeUtilsTrack("Kit", {{0, 0x99, 36, 100}, {0xFFFFFFFF, 0xB3, 7, 64}}, 12));
    file.tracks.push_back(makeUtilsTrack("", {}));
    // The conversion may be given a table that holds something already: it replaces its own keys
    // and leaves the others.
    LuaValueMap table = {{"other", "kept"}, {"tempo", "replaced"}};
    MidiFileToLuaTable(file, table);

    EXPECT_EQ("kept", table.at("other").asString());
    EXPECT_EQ(120.0, table.at("tempo").asNumber());
    EXPECT_EQ(list({6, 8, 24, 8}), table.at("timeSignature").asTable());
    EXPECT_EQ(480.0, table.at("deltaTicksPerQuarterNote").asNumber());
    const LuaValueMap expectedTracks =
        list({LuaValueMap{{"name", "Kit"},
                          {"endPadding", 12},
                          {"events", list({luaEvent(0, 144, 9, 36, 100), luaEvent(4294967295.0, 176, 3, 7, 64)})}},
              LuaValueMap{{"name", ""}, {"endPadding", 0}, {"events", LuaValueMap()}}});
    EXPECT_EQ(expectedTracks, table.at("tracks").asTable());

    // Tempos that are not a whole number of BPM are given in single precision.
    file.tempo = 666667;
    MidiFileToLuaTable(file, table);
    EXPECT_EQ(static_cast<double>(static_cast<float>(60000000.0 / 666667)), table.at("tempo").asNumber());
}

TEST(TamberMIDIUtilsTest, LuaTableToFile)
{
    // 256 is 2^8, so the exponent is 8. Fractions are cut: 24.7 gives 24 and 48.9 gives 48. In the
    // third event status 0x190 keeps 0x90 and channel 17 keeps 1, together 0x91, while 300 and -1
    // keep their low bytes 44 and 255.
    const LuaValueMap table = luaFile(
        90, list({3, 256, 36, 8}), 96,
        list({LuaValueMap{{"name", std::string(200, 'q')},
                          {"endPadding", 48.9},
                          {"events", list({luaEvent(0, 144, 9, 36, 100), luaEvent(24.7, 128, 9, 36, 0),
                                           luaEvent(1, 0x190, 17, 300, -1)})}},
              LuaValueMap{{"name", "two"}, {"endPadding", 0}, {"events", LuaValueMap()}}}));
    cMidiFile file;
    // The file starts with more tracks and events than the table has, so the conversion must
    // shrink both lists as well as fill them.
    file.tracks.resize(3);
    file.tracks[0].events.resize(5);
    file.tracks[0].events[0].fReserved = 0x77;
    LuaTableToMidiFile(table, file);

    EXPECT_EQ(666666u, file.tempo); // truncated
    EXPECT_EQ((std::vector<uint32_t>{3, 8, 36, 8}), std::vector<uint32_t>(file.timeSignature, file.timeSignature + 4));
    EXPECT_EQ(96, file.deltaTicksPerQuarterNote);
    ASSERT_EQ(2u, file.tracks.size());
    // Of 200 characters 127 are kept, followed by the terminator on which this comparison relies.
    EXPECT_EQ(std::string(127, 'q'), file.tracks[0].name);
    EXPECT_EQ(48u, file.tracks[0].endPadding);
    // Status and data keep their low 8 bits; the spare byte is left as it was.
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 100}, {24, 0x89, 36, 0}, {1, 0x91, 44, 255}}), trackEvents(file.tracks[0]));
    EXPECT_EQ(0x77, file.tracks[0].events[0].fReserved);
    EXPECT_STREQ("two", file.tracks[1].name);
    EXPECT_TRUE(file.tracks[1].events.empty());

    // 120 BPM is 500000 microseconds.
    cMidiFile at120;
    LuaTableToMidiFile(luaFile(120, list({4, 4, 24, 8}), 960, LuaValueMap()), at120);
    EXPECT_EQ(500000u, at120.tempo);
    EXPECT_TRUE(at120.tracks.empty());
}

TEST(TamberMIDIUtilsTest, LuaTableToFileRefusesBadDivisorsAndTypes)
{
    // 3, 0 and -4 are no powers of two, and 512 lies beyond 256, which the test above shows to be
    // accepted.
    for (double divisor : {3.0, 512.0, 0.0, -4.0})
    {
        cMidiFile file;
        file.tracks.resize(1);
        EXPECT_EQ("LuaTableToMidiFile() Invalid Timesign Divisor",
                  errorText([&] { LuaTableToMidiFile(luaFile(60, list({5, divisor, 12, 4}), 96, LuaValueMap()), file); }))
            << divisor;
        // What comes before the divisor is already written: the tempo, 60000000 / 60 = 1000000,
        // and the numerator 5. What comes after it, the 12, the division of 96 and the track list,
        // has not reached the file.
        EXPECT_EQ(1000000u, file.tempo);
        EXPECT_EQ(5u, file.timeSignature[0]);
        EXPECT_EQ(2u, file.timeSignature[1]);
        EXPECT_EQ(24u, file.timeSignature[2]);
        EXPECT_EQ(960, file.deltaTicksPerQuarterNote);
        EXPECT_EQ(1u, file.tracks.size());
    }

    struct Case
    {
        const char* what;
        LuaValueMap table;
    };
    const LuaValueMap goodTrack = {{"name", "t"}, {"endPadding", 0}, {"events", list({luaEvent(0, 144, 0, 1, 1)})}};
    LuaValueMap withoutTempo = luaFile(120, list({4, 4, 24, 8}), 96, LuaValueMap());
    withoutTempo.erase(LuaValue("tempo"));
    // The keys are 1 and x: two entries but no key 2, so the table is not a list numbered without
    // gaps.
    LuaValueMap gap = list({goodTrack});
    gap.emplace(LuaValue("x"), LuaValue(goodTrack));
    LuaValueMap tempoText = luaFile(120, list({4, 4, 24, 8}), 96, LuaValueMap());
    tempoText.insert_or_assign(LuaValue("tempo"), LuaValue("120"));
    const Case cases[] = {
        {"no tempo", withoutTempo},
        {"tempo as text", tempoText},
        {"a track that is no table", luaFile(120, list({4, 4, 24, 8}), 96, list({LuaValue(7)}))},
        {"tracks not numbered 1..n", luaFile(120, list({4, 4, 24, 8}), 96, gap)},
        {"a name that is a number",
         luaFile(120, list({4, 4, 24, 8}), 96,
                 list({LuaValueMap{{"name", 5}, {"endPadding", 0}, {"events", LuaValueMap()}}}))},
        {"a delta that is text",
         luaFile(120, list({4, 4, 24, 8}), 96,
                 list({LuaValueMap{{"name", "t"}, {"endPadding", 0}, {"events", list({LuaValueMap{{"delta", "1"}}})}}}))},
    };
    for (const Case& c : cases)
    {
        cMidiFile file;
        // rfind with position 0 can match at the very start or not at all, so 0 means that the
        // message begins with this prefix.
        EXPECT_EQ(0u, errorText([&] { LuaTableToMidiFile(c.table, file); }).rfind("type mismatch: ", 0)) << c.what;
    }
}

TEST(TamberMIDIUtilsTest, LuaTableToFileKeepsWhatWasWrittenAndNewEventsAreZero)
{
    // The second event lacks its status: the first is complete, the second has its delta, the third is new.
    const LuaValueMap table =
        luaFile(120, list({4, 4, 24, 8}), 96,
                list({LuaValueMap{{"name", "t"},
                                  {"endPadding", 3},
                                  {"events", list({luaEvent(5, 144, 1, 60, 100), LuaValueMap{{"delta", 7}},
                                                   luaEvent(1, 144, 1, 62, 100)})}}}));
    cMidiFile file;
    EXPECT_NE("no error", errorText([&] { LuaTableToMidiFile(table, file); }));
    ASSERT_EQ(1u, file.tracks.size());
    // The list has its full length with zeroed events before they are filled, and an event's delta
    // is written before its status. The missing status stops the second event after its delta of
    // 7, and the third is not reached.
    EXPECT_EQ((std::vector<UtilsEv>{{5, 0x91, 60, 100}, {7, 0, 0, 0}, {0, 0, 0, 0}}), trackEvents(file.tracks[0]));
    // The padding is set although the events failed, so it is written before them.
    EXPECT_EQ(3u, file.tracks[0].endPadding);
}

TEST(TamberMIDIUtilsTest, ScriptNumbersSaturateInTheirFields)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double tempo, numerator, division, endPadding, delta;
        uint32_t fileTempo, fileNumerator;
        uint16_t fileDivision;
        uint32_t fileEndPadding, fileDelta;
    };
    // The tempo is 60000000 divided by the BPM, so 0 and 1e-300 go beyond 32 bits and saturate,
    // infinity gives 0, and a negative BPM is raised to 0. NaN becomes 0 in these fields. Within
    // range fractions are cut, so a delta of 12.99 gives 12.
    const Case cases[] = {
        {0, 1e300, 70000, 1e10, -3, UINT32_MAX, UINT32_MAX, 65535, UINT32_MAX, 0},
        {-1, -5, -1, -0.5, 4294967295.9, 0, 0, 0, 0, UINT32_MAX},
        {nan, nan, nan, nan, nan, 0, 0, 0, 0, 0},
        {inf, inf, inf, inf, inf, 0, UINT32_MAX, 65535, UINT32_MAX, UINT32_MAX},
        {1e-300, -inf, 65535.9, 4294967294.9, 12.99, UINT32_MAX, 0, 65535, 4294967294u, 12},
    };
    for (const Case& c : cases)
    {
        // Status, channel and data get NaN and infinities as well. What becomes of them is not
        // compared; the conversion must merely accept them.
        const LuaValueMap table = luaFile(
            c.tempo, list({c.numerator, 4, nan, 8}), c.division,
            list({LuaValueMap{{"name", ""}, {"endPadding", c.endPadding}, {"events", list({luaEvent(c.delta, nan, 1e300, inf, -inf)})}}}));
        cMidiFile file;
        LuaTableToMidiFile(table, file);
        EXPECT_EQ(c.fileTempo, file.tempo) << c.tempo;
        EXPECT_EQ(c.fileNumerator, file.timeSignature[0]) << c.numerator;
        EXPECT_EQ(0u, file.timeSignature[2]);
        EXPECT_EQ(c.fileDivision, file.deltaTicksPerQuarterNote) << c.division;
        EXPECT_EQ(c.fileEndPadding, file.tracks[0].endPadding) << c.endPadding;
        EXPECT_EQ(c.fileDelta, midiEventDelta(file.tracks[0].events[0])) << c.delta;
    }
}

TEST(TamberMIDIUtilsTest, AFileAt500000GoesThroughALuaTableUnchanged)
{
    // The default tempo of 500000 microseconds is exactly 120 BPM, and 60000000 / 120 leads back
    // to it. Other tempos may come back changed, since one direction goes through single precision
    // and the other truncates.
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 480;
    file.timeSignature[0] = 7;
    file.timeSignature[1] = 3;
    file.timeSignature[2] = 36;
    file.timeSignature[3] = 8;
    file.tracks.push_back(makeUtilsTrack("Groove", {{0, 0x99, 36, 100}, {120, 0x89, 36, 0}, {0, 0xB9, 4, 90}, {360, 0xC9, 3, 0},
                                               {5000000, 0xE9, 0, 64}},
                                    240));
    file.tracks.push_back(makeUtilsTrack("", {{3, 0x90, 60, 1}}, 0));
    LuaValueMap table;
    MidiFileToLuaTable(file, table);
    cMidiFile back;
    LuaTableToMidiFile(table, back);
    // Comparing the written bytes covers the header values, names, padding and events at once.
    EXPECT_EQ(written(file), written(back));
}

TEST(TamberMIDIUtilsTest, PlayerEventsToAFile)
{
    // The last event lies at 100 but stands behind the first one past the length, so it is left
    // out as well: the conversion expects its input in time order.
    const std::vector<PlugWrap::cMidiEvent> events = {playerEvent(0, 0x99, 36, 100), playerEvent(1921, 0x99, 38, 90),
                                                      playerEvent(3840, 0x89, 38, 0), playerEvent(3841, 0x99, 42, 1),
                                                      playerEvent(100, 0x99, 46, 1)};
    cMidiFile file; // division 960: half a player tick per file tick
    MidiEventsToMidiFile(events, file, {3, 2, 24, 8}, 120.0f, 3840.0f);
    EXPECT_EQ(500000u, file.tempo);
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 24, 8}), std::vector<uint32_t>(file.timeSignature, file.timeSignature + 4));
    ASSERT_EQ(1u, file.tracks.size());
    EXPECT_STREQ("", file.tracks[0].name);
    // 1921 * 0.5 + 0.5 = 961; the event exactly at the length stays; from the first one beyond it on only note-offs
    // of notes still sounding would be written. The kick nothing ends ends on the length.
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 100}, {961, 0x99, 38, 90}, {959, 0x89, 38, 0}, {0, 0x89, 36, 0}}),
              trackEvents(file.tracks[0]));
    EXPECT_EQ(0u, file.tracks[0].endPadding);

    // Every event beyond the length: one empty track as long as the length. A time signature of other than four
    // values leaves the file's own.
    cMidiFile late;
    late.tracks.push_back(makeUtilsTrack("first", {}));
    // The length of 3840 player ticks becomes 1920 file ticks, which are padding from start to end
    // as no event is left. The new track goes behind the one the file already has.
    MidiEventsToMidiFile({playerEvent(5000, 0x99, 36, 1)}, late, {7, 3}, 90.0f, 3840.0f);
    EXPECT_EQ(666667u, late.tempo); // rounded
    EXPECT_EQ(4u, late.timeSignature[0]);
    ASSERT_EQ(2u, late.tracks.size());
    EXPECT_TRUE(late.tracks[1].events.empty());
    EXPECT_EQ(1920u, late.tracks[1].endPadding);

    // Division 96: a twentieth of a player tick per file tick; the notes end on the length, 96 file ticks.
    cMidiFile coarse;
    coarse.deltaTicksPerQuarterNote = 96;
    // 29 / 20 + 0.5 = 1.95 gives tick 1, and 31 / 20 + 0.5 = 2.05 gives tick 2. The length is 1920
    // / 20 = 96, so the first ending has a delta of 94.
    MidiEventsToMidiFile({playerEvent(29, 0x99, 36, 1), playerEvent(31, 0x99, 38, 1)}, coarse, {}, 60.0f, 1920.0f);
    EXPECT_EQ(1000000u, coarse.tempo);
    EXPECT_EQ((std::vector<UtilsEv>{{1, 0x99, 36, 1}, {1, 0x99, 38, 1}, {94, 0x89, 36, 0}, {0, 0x89, 38, 0}}),
              trackEvents(coarse.tracks[0]));
    EXPECT_EQ(0u, coarse.tracks[0].endPadding);

    // Meaningless numbers stay in range: tempo 0 BPM, a negative time, a length beyond every field.
    cMidiFile odd;
    // The time -100 is raised to 0, and INT32_MAX * 0.5 + 0.5 is exactly 1073741824. The length is
    // so large that the delta leading up to it saturates at UINT32_MAX; both notes end there.
    MidiEventsToMidiFile({playerEvent(-100, 0x99, 36, 1), playerEvent(INT32_MAX, 0x99, 38, 1)}, odd, {}, 0.0f, 1e30f);
    EXPECT_EQ(UINT32_MAX, odd.tempo);
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 1}, {1073741824, 0x99, 38, 1}, {UINT32_MAX, 0x89, 36, 0},
                                    {0, 0x89, 38, 0}}),
              trackEvents(odd.tracks[0]));
    EXPECT_EQ(0u, odd.tracks[0].endPadding);
}

// A pattern saved as a file ends every note it begins: a note-off beyond the length of a note still sounding is
// written on the length; everything else beyond it, a note begun there included, stays out.
TEST(TamberMIDIUtilsTest, PlayerEventsToAFileEndEveryNoteBegunWithinTheLength)
{
    // Key 46 is struck at 100 and 500 and ended at 600, so one strike still sounds, and the
    // note-off at 2500 is kept and moved to the length. Note 38 begins at 2200, past the length,
    // and goes with its ending. The controller at 2100 and the note-off at 2600, whose key was
    // never struck, go too.
    const std::vector<PlugWrap::cMidiEvent> events = {
        playerEvent(0, 0x99, 36, 100),   playerEvent(100, 0x99, 46, 80),  playerEvent(500, 0x99, 46, 70),
        playerEvent(600, 0x89, 46, 64),  playerEvent(1800, 0x99, 42, 90), playerEvent(2000, 0x89, 42, 64),
        playerEvent(2100, 0xB9, 7, 100), playerEvent(2200, 0x99, 38, 90), playerEvent(2300, 0x89, 38, 64),
        playerEvent(2400, 0x99, 36, 0),  playerEvent(2500, 0x89, 46, 64), playerEvent(2600, 0x89, 50, 64)};
    cMidiFile file; // division 960: half a player tick per file tick, the length of 1920 is 960 file ticks
    MidiEventsToMidiFile(events, file, {4, 2, 24, 8}, 120.0f, 1920.0f);

    const cReadBack back = readBack(file);
    ASSERT_TRUE(back.ok);
    // The velocity-0 note-on ending the kick reads back as the note-off it is.
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 100}, {50, 0x99, 46, 80}, {250, 0x99, 46, 70}, {300, 0x89, 46, 64},
                                    {900, 0x99, 42, 90}, {960, 0x89, 42, 64}, {960, 0x89, 36, 0}, {960, 0x89, 46, 64}}),
              back.atTicks);
    // Ticks and padding together must make the track exactly as long as the pattern, whatever its
    // last event is.
    EXPECT_EQ(960u, back.lastTick + back.endPadding);
    EXPECT_EQ("", NotePairs::check(back.absolute, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = 960}));
}

// A slot saved while a key is still held (a take stopped mid-note, a pattern whose ending was edited away) must not
// give a file with a note no event ends: other programs would play it forever. What is left sounding ends on the
// length, once per strike; a file whose notes are paired gains nothing.
TEST(TamberMIDIUtilsTest, PlayerEventsToAFileEndNotesNoEventEnds)
{
    struct cCase
    {
        const char* name;
        std::vector<PlugWrap::cMidiEvent> events;
        std::vector<UtilsEv> expected; // as read back from the written bytes: absolute file ticks
    };
    // At tick 960 the note-off velocity tells where an ending came from: 64 is the pattern's own
    // note-off, moved there from 2500, and 0 is one the conversion added. In the case with one
    // strike ended beyond the length and the other by nothing, both kinds stand there, the moved
    // one first.
    const cCase cases[] = {
        {"a key still held at the save",
         {playerEvent(0, 0x99, 36, 100), playerEvent(480, 0x99, 38, 90), playerEvent(960, 0x89, 38, 64)},
         {{0, 0x99, 36, 100}, {240, 0x99, 38, 90}, {480, 0x89, 38, 64}, {960, 0x89, 36, 0}}},
        {"struck twice, ended once",
         {playerEvent(0, 0x99, 42, 90), playerEvent(240, 0x99, 42, 80), playerEvent(480, 0x89, 42, 64)},
         {{0, 0x99, 42, 90}, {120, 0x99, 42, 80}, {240, 0x89, 42, 64}, {960, 0x89, 42, 0}}},
        {"struck twice and never ended, beside a note on another channel",
         {playerEvent(0, 0x90, 60, 100), playerEvent(0, 0x99, 36, 100), playerEvent(960, 0x99, 36, 90)},
         {{0, 0x90, 60, 100}, {0, 0x99, 36, 100}, {480, 0x99, 36, 90}, {960, 0x80, 60, 0}, {960, 0x89, 36, 0},
          {960, 0x89, 36, 0}}},
        {"struck on the length itself", {playerEvent(1920, 0x99, 36, 100)}, {{960, 0x99, 36, 100}, {960, 0x89, 36, 0}}},
        {"one strike ended beyond the length, the other by nothing",
         {playerEvent(0, 0x99, 46, 80), playerEvent(500, 0x99, 46, 70), playerEvent(2500, 0x89, 46, 64)},
         {{0, 0x99, 46, 80}, {250, 0x99, 46, 70}, {960, 0x89, 46, 64}, {960, 0x89, 46, 0}}},
        {"already paired: nothing added",
         {playerEvent(0, 0x99, 36, 100), playerEvent(0, 0xB9, 7, 100), playerEvent(240, 0x99, 36, 0),
          playerEvent(480, 0x99, 38, 90), playerEvent(600, 0x89, 38, 64)},
         {{0, 0x99, 36, 100}, {0, 0xB9, 7, 100}, {120, 0x89, 36, 0}, {240, 0x99, 38, 90}, {300, 0x89, 38, 64}}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        cMidiFile file; // division 960: the length of 1920 player ticks is 960 file ticks
        MidiEventsToMidiFile(c.events, file, {4, 2, 24, 8}, 120.0f, 1920.0f);
        const cReadBack back = readBack(file);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(c.expected, back.atTicks);
        // In the last case the final event lies at tick 300, so the padding has to make up the
        // other 660.
        EXPECT_EQ(960u, back.lastTick + back.endPadding);
        EXPECT_EQ("", NotePairs::check(back.absolute, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = 960}));
    }
}

TEST(TamberMIDIUtilsTest, TempoConversionsBothWays)
{
    struct Case
    {
        double bpm;
        uint32_t fromTable, fromEvents;
    };
    // The table route truncates and the event route rounds: 60000000 / 90 is 666666.67 and
    // 60000000 / 133 is 451127.8, so the results differ by one. Sharing one conversion between the
    // two routes would break one of the columns.
    const Case cases[] = {{120, 500000, 500000}, {90, 666666, 666667}, {60, 1000000, 1000000}, {133, 451127, 451128}};
    for (const Case& c : cases)
    {
        cMidiFile viaTable, viaEvents;
        LuaTableToMidiFile(luaFile(c.bpm, list({4, 4, 24, 8}), 960, LuaValueMap()), viaTable);
        MidiEventsToMidiFile({}, viaEvents, {}, static_cast<float>(c.bpm), 0.0f);
        EXPECT_EQ(c.fromTable, viaTable.tempo) << c.bpm;
        EXPECT_EQ(c.fromEvents, viaEvents.tempo) << c.bpm;
    }
    // A file left at its defaults has to read as 120 BPM by both routes.
    cMidiFile file;
    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    LuaValueMap table;
    MidiFileToLuaTable(file, table);
    EXPECT_EQ(120.0f, data.tempo);
    EXPECT_EQ(120.0, table.at("tempo").asNumber());
}

// Puts MIDI files into the app resources of the fixture, so that the loader finds them by path as
// it would in use. writeMidi can leave off the last cut bytes to make a damaged file; cut must not
// exceed the file's size, or the new size would wrap around.
class TamberMIDIUtilsResourceTest : public TamberGlobalsFixture
{
protected:
    void writeMidi(const char* path, const cMidiFile& file, size_t cut = 0)
    {
        std::vector<uint8_t> bytes = written(file);
        bytes.resize(bytes.size() - cut);
        write("app", path, std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(TamberMIDIUtilsResourceTest, LoadsAndMergesMidiFileResources)
{
    cMidiFile twoTracks;
    twoTracks.deltaTicksPerQuarterNote = 96;
    // The tracks share a note at tick 0 and have one later event each, at 10 and at 5, so merging
    // has to interleave them. The expected deltas 0, 0, 5, 5 are the ticks 0, 0, 5, 10.
    twoTracks.tracks.push_back(makeUtilsTrack("Kick", {{0, 0x99, 36, 100}, {10, 0x99, 36, 100}}, 5));
    twoTracks.tracks.push_back(makeUtilsTrack("Snare", {{0, 0x99, 36, 100}, {5, 0x99, 38, 90}}, 5));
    writeMidi("midi/two.mid", twoTracks);
    // A standard MIDI file closes with a three-byte end-of-track event. Without it the notes are
    // still there, but the read fails.
    writeMidi("midi/cut.mid", twoTracks, 3);
    write("app", "midi/empty.mid", "");

    const cMidiFile merged = loadMidiFileResource("app", "midi/two.mid", false);
    EXPECT_EQ(96, merged.deltaTicksPerQuarterNote);
    ASSERT_EQ(1u, merged.tracks.size());
    EXPECT_STREQ("Kick", merged.tracks[0].name);
    // Equal notes of the two tracks at one tick are both kept.
    EXPECT_EQ((std::vector<UtilsEv>{{0, 0x99, 36, 100}, {0, 0x99, 36, 100}, {5, 0x99, 38, 90}, {5, 0x99, 36, 100}}),
              trackEvents(merged.tracks[0]));

    // A file that fails to read comes back as the reader left it, not merged.
    const cMidiFile cut = loadMidiFileResource("app", "midi/cut.mid", false);
    ASSERT_EQ(2u, cut.tracks.size());
    EXPECT_EQ(2u, cut.tracks[0].events.size());
    EXPECT_EQ(2u, cut.tracks[1].events.size());

    // A resource that exists but is empty gives a default file without tracks and raises nothing;
    // a path that does not exist is an error, as the last check shows.
    const cMidiFile empty = loadMidiFileResource("app", "midi/empty.mid", false);
    EXPECT_TRUE(empty.tracks.empty());
    EXPECT_EQ(960, empty.deltaTicksPerQuarterNote);

    EXPECT_EQ("no such file app,midi/none.mid (note CASE SENSITIVE!)",
              errorOf([] { loadMidiFileResource("app", "midi/none.mid", false); }));
}
