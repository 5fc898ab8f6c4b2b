/*
 * Checks how MIDI files in a domain become beat records: names come from the path, notes of
 * external folders pass through a Lua note map beside them, and the result is measured and keyed
 * by content. The scan tests write csv text as MIDI with csvmidi, add a map where wanted, scan the
 * domain and compare the records with the file as loaded. Other tests call the naming, mapping or
 * map-reading function directly, which exposes the caches that a scan hands from file to file. The
 * maps run in the fixture's Lua state, so its memory and instruction limits are set before a test
 * body starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../lua/LuaWithModelServicesFixture.h"
#include "platform/midi/RZMidiFilterEdrumming.h"
#include "tamber/beats/BeatDBBuilder.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/TamberMIDIUtils.h"
#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

using Message = std::tuple<uint32_t, int, int, int>; // absolute tick, status, data1, data2

/** The first track's events with absolute ticks. */
std::vector<Message> messagesOf(const cMidiFile& file)
{
    std::vector<Message> out;
    uint32_t time = 0;
    // A file without tracks makes at(0) throw std::out_of_range, so a failed load ends the test
    // instead of passing as an empty list.
    for (const PlugWrap::cMidiEvent& e : file.tracks.at(0).events)
    {
        // The delta is added before the event is stored, so deltas 0, 240 and 60 give ticks 0, 240
        // and 300. Padding after the last event does not show here and has to be checked through
        // endPadding.
        time += midiEventDelta(e);
        out.emplace_back(time, e.fStatus, e.fData1, e.fData2);
    }
    return out;
}

/** A master map of 128 entries: entry i plays note i. */
std::string identityMasterMap()
{
    // The csv starts with a row of column names and a row of column types, and the data rows
    // follow. As the map changes no note, a changed note in a result comes from the folder's own
    // map.
    std::string text = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nint,string,int\n";
    for (int i = 0; i < 128; ++i)
        text += std::to_string(i) + ",KPS_Kick,0\n";
    return text;
}

/** midicsv text of a one-track beat at 480 ticks per quarter note: the header lines, then body. */
std::string beatCsv(const std::string& body, uint32_t end = 1920)
{
    // The default end, 1920, is four quarter notes of 480 ticks, one 4/4 bar. Lines in body must
    // belong to track 1, end in a newline and lie no later than end.
    return "0, 0, Header, 0, 1, 480\n1, 0, Start_track\n" + body + "1, " + std::to_string(end) +
           ", End_track\n0, 0, End_of_file\n";
}

// The tempo is in microseconds per quarter note, so 600000 means 60,000,000 / 600,000 = 100 beats
// per minute. The time signature stores its denominator as a power of two: 3, 3 is 3 over 2^3, or
// 3/8.
const std::string kGrooveBody = "1, 0, Tempo, 600000\n1, 0, Time_signature, 3, 3, 24, 8\n"
                                "1, 0, Note_on_c, 9, 36, 100\n1, 120, Note_on_c, 9, 49, 100\n"
                                "1, 240, Note_on_c, 9, 38, 100\n1, 360, Note_on_c, 9, 49, 100\n"
                                "1, 480, Note_on_c, 9, 36, 100\n1, 600, Note_off_c, 9, 36, 0\n";
// It has no tempo or time signature, so records made from it show the defaults of 120 and 4/4.
const std::string kOtherBody = "1, 0, Note_on_c, 9, 36, 90\n1, 960, Note_on_c, 9, 38, 90\n";
/** Note 50 has no key-map entry in the test maps: the filter drops it. The kick's velocity tells files apart. */
std::string mappedBody(int kickVelocity = 100)
{
    // The note-off of note 38 is there to show that releases are mapped along with their note-ons;
    // otherwise a mapped note would keep sounding.
    return "1, 0, Note_on_c, 9, 36, " + std::to_string(kickVelocity) +
           "\n1, 120, Note_on_c, 9, 50, 100\n1, 240, Note_on_c, 9, 38, 100\n1, 300, Note_off_c, 9, 38, 0\n";
}

} // namespace

// Adds to the Lua fixture the helpers that write MIDI files, scan a domain and read a note map's
// keys, and puts limits on the Lua state that evaluates the maps.
class BeatDBBuilderTest : public LuaWithModelServicesFixture
{
protected:
    void SetUp() override
    {
        LuaWithModelServicesFixture::SetUp();
        // Limits like those the window's state runs user data under (smaller budgets keep tests quick).
        connection->getLuaState()->setMemoryLimit(8u * 1024u * 1024u);
        // This budget is what ends the endless loops in the test maps; without it the scan and the
        // refusal test would hang.
        connection->getLuaState()->setInstructionLimit(2'000'000);
    }

    /** Writes a MIDI file made by csvmidi (Debian's midicsv) from csv to path inside domain. */
    void writeMidi(const char* domain, const std::string& path, const std::string& csv)
    {
        // A fatal assertion returns from this helper alone, which is why it is void, and the
        // calling test runs on after the failure.
        ASSERT_EQ(0, std::system("command -v csvmidi >/dev/null 2>&1")) << "csvmidi comes from scripts/install-deps.sh";
        const std::string csvPath = f / "beat.csv";
        // The temporary stream is closed at the end of this statement, so the csv is completely on
        // disk before csvmidi opens it. The next call overwrites the same file.
        std::ofstream(csvPath, std::ios::binary) << csv;
        // The path is appended without a separator, so folderOf has to return a folder name that
        // ends in one.
        const std::filesystem::path full = folderOf(domain) + path;
        std::filesystem::create_directories(full.parent_path());
        // The single quotes keep names with spaces, such as "Groove 12_V_Var 3_C_Rock_G_.mid", as
        // one shell argument. A path containing a single quote would break the command.
        const std::string command = "csvmidi '" + csvPath + "' '" + full.string() + "'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    /** The records of a scan of domain, by FileName with Library in front ("Library|FileName"). */
    std::map<std::string, cBeatsDBEntry> scan(const char* domain, bool flat = false)
    {
        cBeatsDB db;
        buildBeatDB(store, *connection, identityMasterMap(), db, domain, flat);
        std::map<std::string, cBeatsDBEntry> out;
        // emplace keeps the first of two records with the same key and returns false in second, so
        // two records with one library and file name fail the test instead of hiding each other.
        for (const cBeatsDBEntry& e : db.entries)
            EXPECT_TRUE(out.emplace(e.Library + "|" + e.FileName, e).second) << e.FileName;
        return out;
    }

    std::vector<std::pair<int32_t, float>> keysOf(const std::string& text, bool* ok = nullptr)
    {
        // The list starts with a pair that no test map defines. An empty result therefore proves
        // that readNoteMapKeys clears old content, also when it refuses the text.
        std::vector<std::pair<int32_t, float>> keys{{1, 1.0f}};
        const bool result = readNoteMapKeys(*connection, text, keys);
        if (ok != nullptr)
            *ok = result;
        return keys;
    }
};

// Calls nameBeatFile on paths alone, with no files on disk. Fields are compared in the order
// FileName, Group, Variant, Category, Library, ProductId, isMainVariant, isFill.
TEST_F(BeatDBBuilderTest, NamesFromPathAndStem)
{
    struct Case
    {
        std::string path;
        bool flat;
        cBeatFileNames expected;
    };
    // The cases pin the edges: the last of two _V_ marks wins, a lower-case _v_ is plain text, and
    // ".mid" is matched by case, so "upper.MID" keeps its ending in Group. The library is the top
    // folder, not "sub", and the text before its first underscore becomes the product id when the
    // folder name holds KTMP: "My_KTMP_Pack" gives "My" and "KTMP_Pack".
    const std::vector<Case> cases = {
        {"Rock/Groove 12_V_Var 3_C_Rock_G_.mid", false,
         {"Groove 12_V_Var 3_C_Rock_G_.mid", "Groove 12", "Var 3", "Rock", "Rock", "", true, false}},
        {"L/A_V_one_V_two.mid", false, {"A_V_one_V_two.mid", "A", "two", "", "L", "", false, false}},
        {"L/ Fill_F_ _C_ Latin .mid", false, {" Fill_F_ _C_ Latin .mid", "Fill", "", "Latin", "L", "", false, true}},
        {"L/snake_case_beat_v_x.mid.bak", false,
         {"snake_case_beat_v_x.mid.bak", "snake_case_beat_v_x", "", "", "L", "", false, false}},
        {"L/upper.MID", false, {"upper.MID", "upper.MID", "", "", "L", "", false, false}},
        {"L/_V__C_.mid", false, {"_V__C_.mid", "", "", "", "L", "", false, false}},
        {"KTMP07_Library Name/sub/k.mid", false, {"k.mid", "k", "", "", "Library Name", "KTMP07", false, false}},
        {"KTMP03/k.mid", false, {"k.mid", "k", "", "", "KTMP03", "KTMP03", false, false}},
        {"My_KTMP_Pack/k.mid", false, {"k.mid", "k", "", "", "KTMP_Pack", "My", false, false}},
        {"top.mid", false, {"top.mid", "top", "", "", "", "", false, false}},
        {"KTMP05_Top.mid", false, {"KTMP05_Top.mid", "KTMP05_Top", "", "", "", "", false, false}},
        {"Flat_V_v.mid", true, {"Flat_V_v.mid", "Flat", "v", "", "", "", false, false}},
    };
    for (const Case& c : cases)
    {
        const cBeatFileNames n = nameBeatFile(c.path, c.flat);
        const cBeatFileNames& e = c.expected;
        // Both tuples must list the same fields in the same order. A field added to cBeatFileNames
        // is not compared until it is put into both.
        EXPECT_EQ(std::tie(e.FileName, e.Group, e.Variant, e.Category, e.Library, e.ProductId, e.isMainVariant, e.isFill),
                  std::tie(n.FileName, n.Group, n.Variant, n.Category, n.Library, n.ProductId, n.isMainVariant, n.isFill))
            << c.path;
    }

    // Stems of any length.
    const std::string longGroup(10000, 'g');
    // Here 10,000 and 5,000 characters must come through uncut, which rules out fixed-size buffers
    // in the name parsing.
    const cBeatFileNames longName = nameBeatFile("L/" + longGroup + "_V_" + std::string(5000, 'v') + ".mid", false);
    EXPECT_EQ(longGroup, longName.Group);
    EXPECT_EQ(5000u, longName.Variant.size());
}

// Seven files give five records: the silent one has no notes to measure, and one of the two
// same.mid files repeats both name and content. Copy.mid stays although its content equals that of
// the groove, because its name differs.
TEST_F(BeatDBBuilderTest, ScanMakesOneRecordPerBeatAndName)
{
    writeMidi("user", "Rock/Groove 12_V_Var 3_C_Rock_G_.mid", beatCsv(kGrooveBody));
    writeMidi("user", "Rock/Copy.mid", beatCsv(kGrooveBody));
    writeMidi("user", "A/same.mid", beatCsv(kOtherBody));
    writeMidi("user", "B/same.mid", beatCsv(kOtherBody));
    writeMidi("user", "top.mid", beatCsv(kOtherBody));
    writeMidi("user", "Rock/silent.mid", beatCsv(""));
    writeMidi("user", "KTMP07_Library Name/k_F_.mid", beatCsv(kOtherBody));
    // Set before the scan, because the lines counted at the end of the test are traced while the
    // scan runs.
    setTraceFlag(true);
    const std::map<std::string, cBeatsDBEntry> records = scan("user");

    std::vector<std::string> keys;
    for (const auto& [key, record] : records)
        keys.push_back(key);
    EXPECT_EQ(5u, keys.size());
    // Which same.mid survives depends on the order in which the files are found, so the test
    // accepts either folder but not both.
    EXPECT_TRUE(records.count("Rock|Groove 12_V_Var 3_C_Rock_G_.mid") && records.count("Rock|Copy.mid") &&
                records.count("|top.mid") && records.count("Library Name|k_F_.mid") &&
                (records.count("A|same.mid") + records.count("B|same.mid") == 1))
        << ::testing::PrintToString(keys);

    const cBeatsDBEntry& groove = records.at("Rock|Groove 12_V_Var 3_C_Rock_G_.mid");
    EXPECT_EQ("Groove 12", groove.Group);
    EXPECT_EQ("Var 3", groove.Variant);
    EXPECT_EQ("Rock", groove.Category);
    EXPECT_TRUE(groove.IsMainVariant);
    EXPECT_EQ("", groove.ProductId);
    EXPECT_EQ("3/8", groove.TimeSign);
    EXPECT_FLOAT_EQ(100.0f, groove.Tempo);
    EXPECT_TRUE(groove.IsBeat);
    EXPECT_FALSE(groove.IsFill);
    EXPECT_FALSE(groove.IsFavorite);
    // Kick on steps 0 and 4, snare on 2, closed hi-hat on 1 and 3 (480 ticks per quarter: a step is 120).
    EXPECT_FLOAT_EQ(0.5f, groove.Swing);
    // Two hits on odd steps (1 and 3) against three on even steps (0, 2 and 4) make 2/3.
    EXPECT_FLOAT_EQ(2.0f / 3.0f, groove.Complexity);
    // The mean of two parts: the note count over 20, here 5, and the average velocity over 127,
    // here 100. That is (0.25 + 0.787) / 2, about 0.519.
    EXPECT_FLOAT_EQ((5.0f / 20.0f + 100.0f / 127.0f) * 0.5f, groove.Intensity);
    EXPECT_EQ(0, groove.HH_Type);
    EXPECT_EQ(0, groove.SN_Type);
    // Steps 1 and 3 own bits 21 and 18; below, step 2 owns bit 20, and steps 0 and 4 own bits 23
    // and 17.
    EXPECT_EQ((1 << 21) | (1 << 18), groove.HH_Vel);
    EXPECT_EQ(1 << 20, groove.SN_Vel);
    EXPECT_EQ((1 << 23) | (1 << 17), groove.KK_Vel);
    const cMidiFile loaded = loadMidiFileResource("user", "Rock/Groove 12_V_Var 3_C_Rock_G_.mid", false);
    EXPECT_EQ(midiFileHexText(loaded), midiFileHexText(groove.MidiData));
    EXPECT_EQ(getMD5String(midiFileHexText(loaded)), groove.MidiMD5);
    // The key depends on content alone, so two files with different names share it.
    EXPECT_EQ(groove.MidiMD5, records.at("Rock|Copy.mid").MidiMD5);

    const cBeatsDBEntry& top = records.at("|top.mid");
    EXPECT_EQ("4/4", top.TimeSign);
    EXPECT_EQ(120.0f, top.Tempo);
    EXPECT_EQ("top", top.Group);
    const cBeatsDBEntry& pack = records.at("Library Name|k_F_.mid");
    EXPECT_EQ("KTMP07", pack.ProductId);
    EXPECT_TRUE(pack.IsFill);
    EXPECT_FALSE(pack.IsBeat);

    // The count covers the files found, including the silent one and the duplicate, which give no
    // record.
    EXPECT_EQ(1u, countLines("buildBeatDB: Found 7 midi files in user domain"));
    // One file of seven is 100 / 7 = 14.2857, shown with two decimals as 14.29; the full 100
    // appears without decimals.
    EXPECT_EQ(1u, countLines("Midi scan 14.29% complete."));
    EXPECT_EQ(1u, countLines("Midi scan 100% complete."));
    // The sum is compared, not one of the lines, because either folder may come second.
    EXPECT_EQ(1u, countLines("Found duplicate midi file A/same.mid") + countLines("Found duplicate midi file B/same.mid"));
}

TEST_F(BeatDBBuilderTest, NoteMapsOfExternalMidiFolders)
{
    write("extmidi", "Kit/Kit.KT2Map", "{ MAP_KeyMap_036 = 36, MAP_KeyMap_038 = 40, Name = 'my kit' }");
    writeMidi("extmidi", "Kit/beat.mid", beatCsv(mappedBody(), 960));
    writeMidi("extmidi", "Kit/again.mid", beatCsv(mappedBody(), 960));
    // Velocity 101 here and 102 below make the contents differ. With equal content, files of the
    // same name beat.mid would count as duplicates and records would be missing.
    writeMidi("extmidi", "Plain/beat.mid", beatCsv(mappedBody(101), 960));
    // A map that runs away leaves its folder unmapped; the scan goes on.
    write("extmidi", "Bad/Bad.KT2Map", "{ MAP_KeyMap_038 = (function() while true do end end)() }");
    writeMidi("extmidi", "Bad/beat.mid", beatCsv(mappedBody(102), 960));
    const std::map<std::string, cBeatsDBEntry> records = scan("extmidi");
    ASSERT_EQ(4u, records.size());

    // Loaded without the note map, this is the reference for the content key, which is taken
    // before mapping.
    const cMidiFile unmapped = loadMidiFileResource("extmidi", "Kit/beat.mid", false);
    // Note 36 stays, 50 is dropped without moving what follows, 38 becomes 40; the track keeps its length.
    const std::vector<Message> mapped = {{0, 0x9F, 36, 100}, {240, 0x9F, 40, 100}, {300, 0x8F, 40, 0}};
    for (const char* name : {"Kit|beat.mid", "Kit|again.mid"})
    {
        const cBeatsDBEntry& e = records.at(name);
        EXPECT_EQ(mapped, messagesOf(e.MidiData)) << name;
        // The last event is at tick 300, so 660 ticks of padding must remain to reach the end at
        // 960. A mapping that lost the padding would shorten the beat.
        EXPECT_EQ(960u, 300u + e.MidiData.tracks[0].endPadding) << name;
        EXPECT_EQ(getMD5String(midiFileHexText(unmapped)), e.MidiMD5) << name;
    }
    for (const char* folder : {"Plain", "Bad"})
        EXPECT_EQ(midiFileHexText(loadMidiFileResource("extmidi", (std::string(folder) + "/beat.mid").c_str(), false)),
                  midiFileHexText(records.at(std::string(folder) + "|beat.mid").MidiData))
            << folder;
    EXPECT_TRUE(capture.anyContains("note map Bad/Bad.KT2Map gives no key map"));

    // Other domains are never mapped.
    writeMidi("user", "Kit/beat.mid", beatCsv(mappedBody(), 960));
    // A map in the right place under the right name, which would turn 38 into 40 if this domain
    // were mapped. The file has the same csv as Kit/beat.mid above, so unmapped serves as the
    // reference again.
    write("user", "Kit/Kit.KT2Map", "{ MAP_KeyMap_038 = 40 }");
    EXPECT_EQ(midiFileHexText(unmapped), midiFileHexText(scan("user").at("Kit|beat.mid").MidiData));
}

// Scans the same notes once beside a map and once without one, so differences in the measured
// patterns and types come from the order of work: map first, then measure.
TEST_F(BeatDBBuilderTest, MappedBeatsAreMeasuredOnTheNotesTheyPlay)
{
    // A kit that sends its closed hi-hat as note 42, which the beat language reads as a side stick: the note map
    // makes it the closed hi-hat 49. Kick on steps 0 and 8, snare on 4 and 12, hi-hat on every even step (a step
    // is 120 ticks at 480 per quarter note), each note 60 ticks long.
    std::vector<std::pair<int, std::string>> lines;
    const auto hit = [&lines](int step, int note) {
        lines.emplace_back(step * 120, "Note_on_c, 9, " + std::to_string(note) + ", 100");
        lines.emplace_back(step * 120 + 60, "Note_off_c, 9, " + std::to_string(note) + ", 0");
    };
    for (int step = 0; step < 16; step += 2)
        hit(step, 42);
    for (const int step : {0, 8})
        hit(step, 36);
    for (const int step : {4, 12})
        hit(step, 38);
    // The hits were added instrument by instrument, but a MIDI track stores time as non-negative
    // deltas, so the lines have to be in time order. The stable sort keeps the added order for
    // lines on the same tick.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body;
    for (const auto& [time, line] : lines)
        body += "1, " + std::to_string(time) + ", " + line + "\n";
    write("extmidi", "Kit/Kit.KT2Map", "{ MAP_KeyMap_036 = 36, MAP_KeyMap_038 = 38, MAP_KeyMap_042 = 49 }");
    writeMidi("extmidi", "Kit/eighths.mid", beatCsv(body));
    writeMidi("extmidi", "Plain/plain.mid", beatCsv(body));
    const std::map<std::string, cBeatsDBEntry> records = scan("extmidi");
    ASSERT_EQ(2u, records.size());

    // The step pattern bits: step k owns bit 23 - k - floor((k + 1) / 2).
    const auto steps = [](std::initializer_list<int> hits) {
        // The division rounds down: step 1 gives 23 - 1 - 1 = 21, step 2 gives 23 - 2 - 1 = 20,
        // and step 15 gives 23 - 15 - 8 = 0.
        int32_t bits = 0;
        for (const int k : hits)
            bits |= 1 << (23 - k - (k + 1) / 2);
        return bits;
    };
    const cBeatsDBEntry& mapped = records.at("Kit|eighths.mid");
    EXPECT_EQ(steps({0, 2, 4, 6, 8, 10, 12, 14}), mapped.HH_Vel);
    EXPECT_EQ(steps({4, 12}), mapped.SN_Vel);
    EXPECT_EQ(steps({0, 8}), mapped.KK_Vel);
    EXPECT_EQ(0, mapped.HH_Type) << "closed hi-hat";
    EXPECT_EQ(0, mapped.SN_Type) << "snare, not side stick";
    // What it plays: the hi-hat as 49 on the internal channel.
    int32_t hiHats = 0;
    for (const Message& m : messagesOf(mapped.MidiData))
        hiHats += std::get<1>(m) == 0x9F && std::get<2>(m) == 49 ? 1 : 0;
    EXPECT_EQ(8, hiHats);
    // The content key stays that of the file as it was loaded.
    EXPECT_EQ(getMD5String(midiFileHexText(loadMidiFileResource("extmidi", "Kit/eighths.mid", false))),
              mapped.MidiMD5);

    // Without a map the same notes play unmapped, and are measured so: 42 counts as a side stick.
    const cBeatsDBEntry& plain = records.at("Plain|plain.mid");
    EXPECT_EQ(0, plain.HH_Vel);
    // The side sticks on the even steps and the snares on 4 and 12 share one pattern, so the
    // snares add no new bits. Eight side sticks against two snares then decide SN_Type.
    EXPECT_EQ(steps({0, 2, 4, 6, 8, 10, 12, 14}), plain.SN_Vel);
    EXPECT_EQ(1, plain.SN_Type);
}

// Calls applyFolderNoteMap directly with the two caches a scan would share, and changes the disk
// between calls. A result that follows the disk instead of the caches fails.
TEST_F(BeatDBBuilderTest, EachNoteMapIsLookedUpAndReadOncePerScan)
{
    write("extmidi", "Kit/Kit.KT2Map", "{ MAP_KeyMap_038 = 40 }");
    writeMidi("extmidi", "Kit/beat.mid", beatCsv(mappedBody(), 960));
    const cMidiFile original = loadMidiFileResource("extmidi", "Kit/beat.mid", false);
    const cCSVParser master(identityMasterMap().c_str(), -1, ',', '"', '\r', '\n');
    tNoteMapFilters filters;
    tNoteMapExists exists;

    cMidiFile first = original;
    applyFolderNoteMap(master, "Kit/beat.mid", first, filters, *connection, store, exists);
    EXPECT_EQ(40, first.tracks[0].events[1].fData1);
    // The map is gone, and the folder is mapped on from what the scan holds.
    std::filesystem::remove(folderOf("extmidi") + "Kit/Kit.KT2Map");
    // Another file name in the same folder leads to the same map path, so the cached filter must
    // serve it although the map file has been removed.
    cMidiFile second = original;
    applyFolderNoteMap(master, "Kit/other.mid", second, filters, *connection, store, exists);
    EXPECT_EQ(messagesOf(first), messagesOf(second));
    EXPECT_EQ((tNoteMapExists{{"Kit/Kit.KT2Map", true}}), exists);
    EXPECT_EQ(1u, filters.size());

    // A folder without a map is asked once and left alone; a top-level file has no folder.
    cMidiFile plain = original;
    applyFolderNoteMap(master, "None/beat.mid", plain, filters, *connection, store, exists);
    // The map appears after the first lookup noted its absence. That remembered false has to hold,
    // so the second call still leaves the notes alone.
    write("extmidi", "None/None.KT2Map", "{ MAP_KeyMap_038 = 40 }");
    applyFolderNoteMap(master, "None/beat.mid", plain, filters, *connection, store, exists);
    applyFolderNoteMap(master, "beat.mid", plain, filters, *connection, store, exists);
    EXPECT_EQ(midiFileHexText(original), midiFileHexText(plain));
    // Kit and None account for the two entries; the top-level beat.mid has added none.
    EXPECT_EQ(2u, exists.size());
    EXPECT_FALSE(exists.at("None/None.KT2Map"));

    // A map that cannot be read (here a folder in its place) leaves its folder unmapped.
    std::filesystem::create_directories(folderOf("extmidi") + "Dir/Dir.KT2Map");
    // The path exists but is a directory, so the existence check alone does not show that a map
    // can be read. The call must neither throw nor change the beat.
    EXPECT_NO_THROW(applyFolderNoteMap(master, "Dir/beat.mid", plain, filters, *connection, store, exists));
    EXPECT_EQ(midiFileHexText(original), midiFileHexText(plain));
}

// A filter is kept for the whole folder and follows the pedal, so a position left by one beat
// could change the notes of the next. Results from a shared filter are compared with those from a
// fresh one.
TEST_F(BeatDBBuilderTest, EachBeatOfAFolderMapsAsIfItCameFirst)
{
    // The hi-hat pedal (controller 4) ends open in one beat and starts closed in the other.
    write("extmidi", "Kit/Kit.KT2Map", "{ MAP_KeyMap_036 = 36, MAP_KeyMap_042 = 42 }");
    writeMidi("extmidi", "Kit/open.mid",
              beatCsv("1, 0, Note_on_c, 9, 36, 100\n1, 100, Control_c, 9, 4, 0\n1, 200, Control_c, 9, 4, 127\n"
                      "1, 300, Note_off_c, 9, 36, 0\n",
                      960));
    writeMidi("extmidi", "Kit/closed.mid",
              beatCsv("1, 0, Control_c, 9, 4, 0\n1, 0, Note_on_c, 9, 42, 100\n1, 100, Control_c, 9, 4, 40\n"
                      "1, 300, Note_off_c, 9, 42, 0\n",
                      960));
    const cCSVParser master(identityMasterMap().c_str(), -1, ',', '"', '\r', '\n');
    // Loads the file anew on each call, because applyFolderNoteMap changes it in place. The caller
    // supplies the caches and so decides whether the filter is fresh or shared.
    const auto mapped = [&](const char* name, tNoteMapFilters& filters, tNoteMapExists& exists) {
        const std::string path = std::string("Kit/") + name;
        cMidiFile file = loadMidiFileResource("extmidi", path.c_str(), false);
        applyFolderNoteMap(master, path, file, filters, *connection, store, exists);
        return messagesOf(file);
    };
    std::map<std::string, std::vector<Message>> alone;
    for (const char* name : {"open.mid", "closed.mid"})
    {
        tNoteMapFilters filters;
        tNoteMapExists exists;
        alone[name] = mapped(name, filters, exists);
    }

    // One scan's filter, the beats in every order and each twice: a beat maps the same whatever came before it.
    const std::vector<std::vector<const char*>> orders = {{"open.mid", "closed.mid", "open.mid", "closed.mid"},
                                                          {"closed.mid", "open.mid", "open.mid", "closed.mid"}};
    for (const std::vector<const char*>& order : orders)
    {
        tNoteMapFilters filters;
        tNoteMapExists exists;
        std::string before = "nothing";
        for (const char* name : order)
        {
            EXPECT_EQ(alone.at(name), mapped(name, filters, exists)) << name << " after " << before;
            before = name;
        }
        // One entry confirms that the four beats went through a single filter; with a filter per
        // beat the comparison would prove nothing.
        EXPECT_EQ(1u, filters.size());
    }
}

// A map text must be one table expression, with or without a leading return, that calls nothing
// outside itself. Refusals are checked by result and by side effect: a Lua flag and a file that
// must not appear.
TEST_F(BeatDBBuilderTest, NoteMapTextsAreDataOnly)
{
    // marker would supply a valid 40, so a text that reached it could pass as a good map; the flag
    // reveals the call.
    run("markerRan = false\nfunction marker() markerRan = true return 40 end");
    const std::string ranFile = f / "ran";
    const std::string precompiled = connection->getLuaState()->compile("return { MAP_KeyMap_038 = 40 }");
    // The loop runs into the instruction limit, and rep(1e9) asks for a billion bytes against 8
    // MiB. The quoted table must not be evaluated a second time, and '40' is refused although Lua
    // arithmetic would convert it.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"a library call", "{ MAP_KeyMap_038 = os.execute(\"touch '" + ranFile + "'\") }"},
        {"a file opened", "{ MAP_KeyMap_038 = io.open('" + ranFile + "', 'w') }"},
        {"a global function", "{ MAP_KeyMap_038 = marker() }"},
        {"a procedure", "{ MAP_KeyMap_038 = cpp:proc('x') }"},
        {"statements before the table", "marker() return { MAP_KeyMap_038 = 40 }"},
        {"a second expression", "{ MAP_KeyMap_038 = 40 }, marker()"},
        {"an endless loop", "{ MAP_KeyMap_038 = (function() while true do end end)() }"},
        {"a memory hog", "{ MAP_KeyMap_038 = ('x'):rep(1e9) }"},
        {"a precompiled chunk", precompiled},
        {"a number", "42"},
        {"a text", "'{ MAP_KeyMap_038 = 40 }'"},
        {"nothing", ""},
        {"a syntax error", "{ MAP_KeyMap_038 = }"},
        {"a key-map value that is no number", "{ MAP_KeyMap_038 = '40' }"},
    };
    for (const auto& [what, text] : refused)
    {
        bool ok = true;
        EXPECT_TRUE(keysOf(text, &ok).empty()) << what;
        EXPECT_FALSE(ok) << what;
    }
    EXPECT_FALSE(value("return markerRan").asBoolean());
    EXPECT_FALSE(std::filesystem::exists(ranFile));

    // The state works on after every refusal; only key-map entries of incoming notes count.
    bool ok = false;
    // MAP_KeyMap_999 is left out, as notes end at 127. XMAP_KeyMap_045 still counts as note 45,
    // the value 7 of MAP_KeyMap_3 comes out under note 0, and 45.5 keeps its fraction.
    EXPECT_EQ((std::vector<std::pair<int32_t, float>>{{38, 40.0f}, {0, 7.0f}, {45, 45.5f}}),
              keysOf("return { MAP_KeyMap_038 = 40, MAP_KeyMap_3 = 7, MAP_KeyMap_999 = 1, XMAP_KeyMap_045 = 45.5, "
                     "MAP_KeyMa = 1, x = 5, [1] = 3, [2] = 'MAP_KeyMap_001' }",
                     &ok));
    EXPECT_TRUE(ok);
    // A readable table without key-map entries is a success with an empty list, unlike the refused
    // texts above, which return false.
    EXPECT_TRUE(keysOf("{ Name = 'no key map' }", &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(LUA_TTABLE, connection->getLuaState()->call("unserializeNoThrow", {LuaBind::LuaValue("  return{}")})
                              .at(0)
                              .type());
    // An argument that is not text yields no return values at all, so a caller has to check for an
    // empty result before using at(0).
    EXPECT_TRUE(connection->getLuaState()->call("unserializeNoThrow", {LuaBind::LuaValue(42.0)}).empty());
}
