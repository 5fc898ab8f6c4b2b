// The window's beat-library procedures as a GUI script calls them through
// cpp:proc: beats added from MIDI hex text, the weighted search and its list
// text read back by Lua, the variant list, favourites, the menus' lists, the
// rescan of the user's MIDI folder and what bad arguments do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "LuaGGUIWindowFixture.h"
#include "tamber/beats/BeatGrid.h"
#include "tamber/beats/BeatsDB.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "utilities/StringUtils.h"

namespace
{
using LuaBind::LuaValue;

/** One bar at 480 ticks per quarter: kick on steps 0 and 8, snare (38) on 4 and 12, closed hi-hat (50) on the
    even steps. */
cMidiFile drumBar()
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 480;
    file.tracks.emplace_back();
    uint32_t previous = 0;
    for (uint32_t step = 0; step < 16; step += 2)
    {
        const uint32_t tick = step * 120;
        const uint8_t note = step % 8 == 0 ? 36 : (step % 8 == 4 ? 38 : 50);
        file.tracks[0].events.push_back(makeMidiFileEvent(tick - previous, 0x99, note, 100));
        file.tracks[0].events.push_back(makeMidiFileEvent(60, 0x89, note, 0));
        previous = tick + 60;
    }
    file.tracks[0].endPadding = 1920 - previous;
    return file;
}

/** The step pattern of the given sixteenth steps, as the beat grid makes it. */
double pattern(std::initializer_list<int> steps)
{
    cBeatGrid::tCells cells{};
    for (int s : steps)
        cells[static_cast<size_t>(s)].hit = true;
    return cBeatGrid::getPattern16(cells);
}

class LuaGGUIWindowBeatProcsTest : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        // The factory domain is listed once per process run, so its beat file is shipped before any window.
        cBeatsDB factory;
        cBeatsDBEntry beat;
        beat.Group = "Factory Beat";
        beat.ProductId = "KTMP1";
        factory.addEntry(beat);
        write("app", "Factory_MidiDb.csv", formatBeatCsv(factory, true));
        window = makeWindow("");
        store = stores.back();
        setFloat("HostTempo", 120);
        lua(*window, "HEX = '" + midiFileHexText(drumBar()) + "'\n"
                     // file, group, variant, library, product, category, tempo[, swing[, hi-hat type, pattern]]
                     "function add(file, group, variant, library, product, category, tempo, swing, hh, hhVel)\n"
                     "  return cpp:proc('addBeatToDB', HEX, file, group, variant, library, product, category, '4/4',\n"
                     "    tempo, true, false, swing or 0.5, 0.5, 0.5, hh or 'HH', 'Snare', hhVel or 0, 0, 0, false)\n"
                     "end\n"
                     "function err(f, ...)\n"
                     "  local ok, e = pcall(f, ...) return not ok and e or '(none)'\n"
                     "end\n");
    }
    void TearDown() override
    {
        window.reset();
        WindowFixture::TearDown();
    }

    /** Two MIDI files of the drum bar in the user's folder "Mine": groups "Groove" and "Other". */
    void writeTwoUserBeats()
    {
        std::vector<uint8_t> bytes;
        cMidiParserWriteStreamMem out(bytes);
        drumBar().write(&out, 0, nullptr);
        write("user", "Mine/Groove_V_A_C_Rock.mid", std::string(bytes.begin(), bytes.end()));
        write("user", "Mine/Other_C_Pop.mid", std::string(bytes.begin(), bytes.end()));
    }
    /** Sets the float object name (made when absent). */
    void setFloat(const std::string& name, float value)
    {
        store->setFloat(store->create(name.c_str(), Model::kTypeFloat), value);
    }
    void setText(const std::string& name, const std::string& value)
    {
        store->setString(store->create(name.c_str(), Model::kTypeString), value.c_str(), -1);
    }
    /** Runs the search under "Q." as a script does; the list text. */
    std::string query()
    {
        lua(*window, "cpp:proc('doBeatsDBQuery', 'Q.')");
        return text(store, "Q.List_Entries");
    }
    /** The error a script's call raised (the bridge's prefix included), "(none)" when it ran. */
    std::string scriptError(const std::string& call)
    {
        return lua(*window, "return err(function() " + call + " end)").asString();
    }
    static bool endsWith(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    cBeatsDB& db() { return window->getBeatsDB(); }

    std::shared_ptr<cLuaGGUIWindow> window;
    Model::pStore store;
};

TEST_F(LuaGGUIWindowBeatProcsTest, DefaultQueryFindsNothingAndCreatesEveryKey)
{
    lua(*window, "add('a.mid', 'Groove', '', 'Mine', '', 'Rock', 120)");
    EXPECT_EQ("{\n}", query());
    EXPECT_EQ(0.0f, number(store, "Q.List_EntryCount"));
    const std::pair<const char*, float> floats[] = {
        {"kWeightTempo", 0.5f}, {"kWeightStraight", 0.5f}, {"kWeightSwing", 0.5f}, {"kWeightIntensity", 0.5f},
        {"kWeightComplexity", 0.5f}, {"kWeightHH", 8}, {"kWeightSN", 12}, {"kWeightKK", 12}, {"kManyResults", 25},
        {"kTooFewResults", 8}, {"Wanted_NearHostTempo", 15}, {"kMaxFromSameGroupWithManyResults", 3},
        {"Wanted_Beats", 0}, {"Wanted_Fills", 0}, {"Wanted_GridEnable", 0}, {"Wanted_GridHHVel", 0},
        {"Wanted_GridHHEnable", 0}, {"Wanted_GridSNVel", 0}, {"Wanted_GridSNEnable", 0}, {"Wanted_GridKKVel", 0},
        {"Wanted_GridKKEnable", 0}, {"Wanted_ComplexityEnable", 0}, {"Wanted_ComplexityAmount", 0.5f},
        {"Wanted_IntensityEnable", 0}, {"Wanted_IntensityAmount", 0.5f}};
    for (const auto& [key, value] : floats)
        EXPECT_EQ(value, number(store, ("Q." + std::string(key)).c_str())) << key;
    for (const char* key : {"Wanted_Library", "Wanted_Category", "Wanted_TimeSign", "Wanted_GridHHType",
                            "Wanted_GridSNType", "Wanted_Swing", "Wanted_Text"})
        EXPECT_EQ("", text(store, ("Q." + std::string(key)).c_str())) << key;
    EXPECT_EQ(-1, store->find("Q.HostTempo")) << "the host tempo is the store's own object";
}

TEST_F(LuaGGUIWindowBeatProcsTest, QueryListsOneLinePerGroupThatLuaReadsBack)
{
    const std::string odd = "Odd \"quoted\" \\ line\nfeed";
    lua(*window, "add('a.mid', 'Groove', '', 'Mine', '', 'Pop', 128)\n"
                 "add('b.mid', 'Groove', 'Fast', 'Mine', '', 'Rock', 120.7)\n"
                 "add('c.mid', 'Slow', '', 'Mine', '', 'Rock', 90)\n");
    lua(*window, "ODD = " + quoteLuaString(odd) + " add('d.mid', ODD, '', 'Mine', '', 'Jazz', 127)");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);

    // The better hit of "Groove" is "Fast" (120.7 BPM): its category and tempo, the group's main variant's index.
    EXPECT_EQ("{\n{ \"Groove\", \"0\", \"Rock\", \"120\" },\n{ " + quoteLuaString(odd) +
                  ", \"3\", \"Jazz\", \"127\" },\n}",
              query());
    EXPECT_EQ(3.0f, number(store, "Q.List_EntryCount")) << "both hits of the group count";
    const LuaValue list = lua(*window, "return " + text(store, "Q.List_Entries"));
    EXPECT_EQ(LuaValue(odd), list[2][1]);

    // With the grid search on, each line names its own hit.
    setFloat("Q.Wanted_GridEnable", 1);
    EXPECT_EQ(0u, query().find("{\n{ \"Groove\", \"1\", \"Rock\", \"120\" },\n"));

    // Two words between doubled blanks, in capitals, must both be found in Group or Variant.
    setText("Q.Wanted_Text", "  gROOVE  fAST ");
    EXPECT_EQ("{\n{ \"Groove\", \"1\", \"Rock\", \"120\" },\n}", query());
    EXPECT_EQ(1.0f, number(store, "Q.List_EntryCount"));

    // A half-width of 0 lets every tempo through; NaN weights still give a complete list.
    setText("Q.Wanted_Text", "");
    setFloat("Q.Wanted_NearHostTempo", 0);
    for (const char* key : {"kWeightTempo", "kWeightHH", "kWeightSN", "kWeightKK"})
        setFloat(std::string("Q.") + key, std::numeric_limits<float>::quiet_NaN());
    setFloat("Q.Wanted_GridHHEnable", 1);
    query();
    EXPECT_EQ(4.0f, number(store, "Q.List_EntryCount"));
}

TEST_F(LuaGGUIWindowBeatProcsTest, TempoWindowAndFeelRankTheHits)
{
    lua(*window, "add('a.mid', 'At105', '', 'Mine', '', 'Rock', 105)\n"
                 "add('b.mid', 'At135', '', 'Mine', '', 'Rock', 135)\n"
                 "add('c.mid', 'At134.9', '', 'Mine', '', 'Rock', 134.9)\n"
                 "add('d.mid', 'At124', '', 'Mine', '', 'Rock', 124)\n"
                 "add('e.mid', 'At119', '', 'Mine', '', 'Rock', 119)\n");
    setText("Q.Wanted_Library", "Mine");
    setText("Q.Wanted_Category", "Rock");
    setText("Q.Wanted_TimeSign", "4/4");
    setFloat("Q.Wanted_Beats", 1);
    // 119 BPM scores the full tempo weight, 124 half of it, 134.9 a fifteenth; 105 and 135 lie outside.
    EXPECT_EQ("{\n{ \"At119\", \"4\", \"Rock\", \"119\" },\n{ \"At124\", \"3\", \"Rock\", \"124\" },\n"
              "{ \"At134.9\", \"2\", \"Rock\", \"134\" },\n}",
              query());
    setFloat("Q.Wanted_NearHostTempo", 0);
    query();
    EXPECT_EQ(5.0f, number(store, "Q.List_EntryCount"));

    // The feel rewards its beats above the name order of equal tempos.
    lua(*window, "removeAll = function() while cpp:proc('getBeatFileName', 0) ~= '' do"
                 " cpp:proc('removeBeatFromDB', 0) end end removeAll()\n"
                 "add('1.mid', 'A55', '', 'Mine', '', 'Rock', 120, 0.55)\n"
                 "add('2.mid', 'A56', '', 'Mine', '', 'Rock', 120, 0.56)\n"
                 "add('3.mid', 'B55', '', 'Mine', '', 'Rock', 120, 0.55)\n"
                 "add('4.mid', 'B56', '', 'Mine', '', 'Rock', 120, 0.56)\n");
    const auto groups = [this] {
        const LuaValue list = lua(*window, "return " + query());
        std::string order;
        for (int i = 1; i <= 4; ++i)
            order += list[i][1].asString() + " ";
        return order;
    };
    setText("Q.Wanted_Swing", "Straight");
    EXPECT_EQ("A55 B55 A56 B56 ", groups());
    setText("Q.Wanted_Swing", "Swing");
    EXPECT_EQ("A56 B56 A55 B55 ", groups());
    setText("Q.Wanted_Swing", "Any");
    EXPECT_EQ("A55 A56 B55 B56 ", groups());
}

TEST_F(LuaGGUIWindowBeatProcsTest, WantedHiHatPatternZeroFavoursBeatsWithoutHiHat)
{
    lua(*window, "add('a.mid', 'Busy', '', 'Mine', '', 'Rock', 120, 0.5, 'HH', 4096)\n"
                 "add('b.mid', 'Quiet', '', 'Mine', '', 'Rock', 120, 0.5, 'OpenHH', 0)\n"
                 "add('c.mid', 'Open', '', 'Mine', '', 'Rock', 120, 0.5, 'OpenHH', 4096)\n");
    setText("Q.Wanted_Library", "Mine");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    setFloat("Q.Wanted_GridEnable", 1);
    setFloat("Q.Wanted_GridHHEnable", 1);
    setText("Q.Wanted_GridHHType", "Ride");
    // Pattern 0: the type filter is dropped and only the beat without hi-hat hits gets the hi-hat weight.
    const std::string all = query();
    EXPECT_EQ(0u, all.find("{\n{ \"Quiet\""));
    EXPECT_EQ(3.0f, number(store, "Q.List_EntryCount"));
    // With a pattern, "OpenHH" drops the closed hi-hat beat that has hits and keeps the silent one.
    setText("Q.Wanted_GridHHType", "OpenHH");
    setFloat("Q.Wanted_GridHHVel", 4096);
    EXPECT_EQ("{\n{ \"Open\", \"2\", \"Rock\", \"120\" },\n{ \"Quiet\", \"1\", \"Rock\", \"120\" },\n}", query());
}

TEST_F(LuaGGUIWindowBeatProcsTest, AddedBeatsAreFoundByNameAndReadBack)
{
    EXPECT_EQ(0.0, lua(*window, "return select('#', cpp:proc('addBeatToDB', ''))").asNumber()) << "nothing added";
    EXPECT_TRUE(db().entries.empty());
    lua(*window, "add('same.mid', 'G', 'V', 'Mine', '', 'Rock', 100)\n"
                 "add('other.mid', 'G', 'V', 'Mine', '', 'Rock', 101)\n"
                 "add('same.mid', 'H', '', 'Mine', '', 'Rock', 102)\n");
    EXPECT_EQ(2.0, lua(*window, "return cpp:proc('getBeatIdFromFileName', 'same.mid')").asNumber());
    EXPECT_EQ(LUA_TNIL, lua(*window, "return cpp:proc('getBeatIdFromFileName', 'SAME.mid')").type());
    EXPECT_EQ(0.0, lua(*window, "return cpp:proc('getBeatIdFromGroupAndVariant', 'G', 'V')").asNumber());
    EXPECT_EQ(-1.0, lua(*window, "return cpp:proc('getBeatIdFromGroupAndVariant', 'H', 'V')").asNumber());
    EXPECT_EQ(LuaValue("other.mid"), lua(*window, "return cpp:proc('getBeatFileName', 1)"));
    EXPECT_EQ(getMD5String(midiFileHexText(drumBar())), db().entries[0].MidiMD5);
    EXPECT_EQ(1u, db().entries[0].MidiData.tracks.size());

    const LuaValue beat = lua(*window, "return cpp:proc('getBeatFromDB', 1)");
    EXPECT_EQ(LuaValue("G"), beat["Group"]);
    EXPECT_EQ(LuaValue(101), beat["Tempo"]);
    EXPECT_EQ(LuaValue("HH"), beat["HH_Type"]);
    EXPECT_EQ(LuaValue(true), beat["IsBeat"]);
    EXPECT_EQ(LUA_TNIL, beat["FileName"].type());

    // Numbers beyond the float range become infinities; a NaN stays and the search still ranks it.
    lua(*window, "add('big.mid', 'Big', '', 'Mine', '', 'Rock', 1e300) add('nan.mid', 'NaN', '', 'Mine', '', 'Rock', 0/0)");
    EXPECT_EQ(std::numeric_limits<float>::infinity(), db().entries[3].Tempo);
    EXPECT_TRUE(std::isnan(db().entries[4].Tempo));
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    setFloat("Q.Wanted_NearHostTempo", 0);
    setFloat("Q.Wanted_IntensityEnable", 1);
    setFloat("Q.kWeightIntensity", std::numeric_limits<float>::quiet_NaN());
    lua(*window, "cpp:proc('doBeatsDBQuery', 'Q.')");
    const LuaValue list = lua(*window, "return " + text(store, "Q.List_Entries"));
    EXPECT_EQ(LuaValue("2147483647"), list[1][4]) << "an infinite tempo prints as the largest integer";
    EXPECT_EQ(LuaValue("0"), list[4][4]) << "NaN scores rank by name: Big, G, H, NaN";
}

TEST_F(LuaGGUIWindowBeatProcsTest, ParseBeatCsvsReadsFactoryThenUserFiles)
{
    cBeatsDB own;
    cBeatsDBEntry beat;
    beat.Group = "Own Beat";
    own.addEntry(beat);
    write("user", "User_MidiDb.csv", formatBeatCsv(own, true));
    write("user", "Other.csv", formatBeatCsv(own, true));
    lua(*window, "cpp:proc('parseBeatCsvs')");
    ASSERT_EQ(2u, db().entries.size());
    EXPECT_EQ("Factory Beat", db().entries[0].Group);
    EXPECT_EQ("Own Beat", db().entries[1].Group);
    EXPECT_EQ((std::vector<int32_t>{1}), db().groupIndex.at("Own Beat")) << "the group index follows";
}

// A script reads the library again (after the user's files changed): every beat the files hold is there once, the
// newest file's beats replace the earlier reading's, the user's recordings stay, and the shown list still names
// the records it listed.
TEST_F(LuaGGUIWindowBeatProcsTest, ParseBeatCsvsTwiceGivesTheNewestFilesBeatsOnce)
{
    const auto writeUserCsv = [this](std::initializer_list<const char*> groups) {
        cBeatsDB own;
        for (const char* group : groups)
        {
            cBeatsDBEntry beat;
            beat.Group = group;
            beat.Library = "Mine";
            own.addEntry(beat);
        }
        write("user", "User_MidiDb.csv", formatBeatCsv(own, true));
    };
    const auto groups = [this] {
        std::vector<std::string> names;
        for (const cBeatsDBEntry& e : db().entries)
            names.push_back(e.Group);
        return names;
    };
    lua(*window, "add('r.mid', 'Take', '', 'Recording', '', 'Rock', 120)");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    setFloat("Q.Wanted_NearHostTempo", 0);
    EXPECT_EQ("{\n{ \"Take\", \"0\", \"Rock\", \"120\" },\n}", query());

    writeUserCsv({"Own Beat", "Old Beat"});
    lua(*window, "cpp:proc('parseBeatCsvs')");
    EXPECT_EQ((std::vector<std::string>{"Take", "Factory Beat", "Own Beat", "Old Beat"}), groups());

    writeUserCsv({"Own Beat", "New Beat"});
    lua(*window, "cpp:proc('parseBeatCsvs')");
    EXPECT_EQ((std::vector<std::string>{"Take", "Factory Beat", "Own Beat", "New Beat"}), groups());
    for (const char* group : {"Factory Beat", "Own Beat"})
        EXPECT_EQ(1u, db().groupIndex.at(group).size()) << group;
    EXPECT_EQ(0u, db().groupIndex.count("Old Beat"));
    EXPECT_EQ("{\n{ \"Take\", \"0\", \"Rock\", \"120\" },\n}", text(store, "Q.List_Entries"));

    // A file listed but gone when read: the reading fails and the beats read before stay as they were.
    std::filesystem::remove(folderOf("user") + "User_MidiDb.csv");
    EXPECT_NE("(none)", scriptError("cpp:proc('parseBeatCsvs')"));
    EXPECT_EQ((std::vector<std::string>{"Take", "Factory Beat", "Own Beat", "New Beat"}), groups());
}

TEST_F(LuaGGUIWindowBeatProcsTest, AUserCsvWrittenAfterAListingOrARescanIsReadByEveryLaterWindow)
{
    writeTwoUserBeats();

    // Another instance lists the user's files first: no beat file there yet.
    auto early = makeWindow("");
    lua(*early, "cpp:proc('parseBeatCsvs')");
    EXPECT_EQ(1u, early->getBeatsDB().entries.size());

    // This one rescans the user's MIDI files and writes their beat file.
    lua(*window, "cpp:proc('refreshBeatsCsv', 'Beats_MidiDb.csv', 'user', '')");
    ASSERT_TRUE(std::filesystem::exists(folderOf("user") + "Beats_MidiDb.csv"));

    // Every later read in the process sees it: a new instance's and the early one's again.
    auto later = makeWindow("");
    lua(*later, "cpp:proc('parseBeatCsvs')");
    EXPECT_EQ(3u, later->getBeatsDB().entries.size()) << "the factory beat and the two of the user";
    cBeatsDB again;
    parseCsvFolder(again, "user");
    EXPECT_EQ(2u, again.entries.size());
}

TEST_F(LuaGGUIWindowBeatProcsTest, AnalyzeTextMidiGivesTheGridFeaturesOrTheDefaults)
{
    const LuaValue defaults = lua(*window, "return {cpp:proc('analyzeTextMidi', '')}");
    const std::vector<LuaValue> expected = {0.5, 1.0, 0.5, "HH", "Snare", 1536, 1536, 1536};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], defaults[LuaValue(i + 1)]) << i;
    EXPECT_EQ(LuaValue(1536), lua(*window, "return select(8, cpp:proc('analyzeTextMidi', 'ZZ'))"));

    const LuaValue bar = lua(*window, "return {cpp:proc('analyzeTextMidi', HEX)}");
    EXPECT_EQ(LuaValue("HH"), bar[4]);
    EXPECT_EQ(LuaValue(pattern({2, 6, 10, 14})), bar[6]);
    EXPECT_EQ(LuaValue(pattern({4, 12})), bar[7]);
    EXPECT_EQ(LuaValue(pattern({0, 8})), bar[8]);
}

TEST_F(LuaGGUIWindowBeatProcsTest, VariantListAndFavourites)
{
    lua(*window, "add('a.mid', 'G', 'b', 'Mine', '', 'Rock', 120)\n"
                 "add('b.mid', 'G', '', 'Mine', '', 'Rock', 119.9)\n"
                 "add('c.mid', 'G', '1', 'Mine', '', 'Rock', 150)\n"
                 "add('d.mid', 'Other', '', 'Mine', '', 'Rock', 120)\n");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    query();
    lua(*window, "cpp:proc('getBeatVariants', 'V.', 2)");
    EXPECT_EQ("{\n{ \"1\", \"- Main Variation -\", \"119\", \"G\" },\n"
              "{ \"2\", \"1\", \"150\", \"G\", \"isExcluded\" },\n"
              "{ \"0\", \"b\", \"120\", \"G\" },\n}",
              text(store, "V.ListVariants_Entries"));
    EXPECT_EQ(1.0, lua(*window, "return cpp:proc('getBeatMainVariant', 0)").asNumber());
    for (const char* bad : {"9", "-1", "0/0", "1/0", "-1/0"})
        EXPECT_EQ(-1.0, lua(*window, std::string("return cpp:proc('getBeatMainVariant', ") + bad + ")").asNumber())
            << bad;

    lua(*window, "cpp:proc('setBeatIsFavorite', 'G', '- Main Variation -', true)");
    EXPECT_TRUE(db().entries[0].IsFavorite && db().entries[1].IsFavorite && db().entries[2].IsFavorite);
    EXPECT_FALSE(db().entries[3].IsFavorite);
    lua(*window, "cpp:proc('setBeatIsFavorite', 'G', 'b', false) cpp:proc('setBeatIsFavorite', 3, true)"
                 " cpp:proc('setBeatIsFavorite', 99, true)");
    EXPECT_FALSE(db().entries[0].IsFavorite);
    EXPECT_TRUE(db().entries[1].IsFavorite && db().entries[3].IsFavorite);
    EXPECT_EQ(LuaValue(true), lua(*window, "return cpp:proc('getBeatFromDB', 3).IsFavorite"));
}

TEST_F(LuaGGUIWindowBeatProcsTest, MenuListsAndLibraryRemoval)
{
    lua(*window, "add('a.mid', 'A', '', 'Mine', '', 'rock', 120)\n"
                 "add('b.mid', 'B', '', 'Recording', '', 'Pop', 120)\n"
                 "add('c.mid', 'C', '', 'Factory', 'KTMP1', 'Rock', 120)\n"
                 "add('d.mid', 'D', '', 'Factory', 'KTMP1', '', 120)\n"
                 "add('e.mid', 'E', '', 'Mine', '', 'Ambient', 120)\n");
    const auto list = [this](const std::string& call) {
        const LuaValue table = lua(*window, "return cpp:proc(" + call + ")");
        std::vector<std::string> texts;
        for (size_t i = 1; table[LuaValue(i)].type() != LUA_TNIL; ++i)
            texts.push_back(table[LuaValue(i)][1].asString());
        return texts;
    };
    const std::vector<std::string> categories = list("'getBeatsDBCategories'");
    ASSERT_EQ(4u, categories.size());
    EXPECT_EQ("Ambient", categories[0]);
    EXPECT_EQ("Pop", categories[1]);
    EXPECT_EQ((std::vector<std::string>{"4/4"}), list("'getBeatsDBTimeSigns'"));
    EXPECT_EQ((std::vector<std::string>{"Mine", "Recording"}), list("'getBeatLibraries', 'user'"));
    EXPECT_EQ((std::vector<std::string>{"Factory"}), list("'getBeatLibraries', 'app'"));
    EXPECT_EQ((std::vector<std::string>{"Factory"}), list("'getBeatLibraries'"));

    lua(*window, "cpp:proc('removeBeatsWithLibraryFromDB', 'Mine')");
    ASSERT_EQ(3u, db().entries.size());
    EXPECT_EQ("B", db().entries[0].Group);
    EXPECT_EQ((std::vector<int32_t>{2}), db().groupIndex.at("D"));
    lua(*window, "cpp:proc('removeBeatFromDB', 0)");
    EXPECT_EQ("C", db().entries[0].Group);
    EXPECT_EQ((std::vector<int32_t>{1}), db().groupIndex.at("D"));
}

// The list a search showed names records by index: every way of erasing beats writes it again from the results
// that stay, and the variant list and main variant follow each record's own hit.
TEST_F(LuaGGUIWindowBeatProcsTest, ErasingBeatsKeepsTheSearchListAndHitsWithTheirRecords)
{
    lua(*window, "add('x.mid', 'X', '', 'Mine', '', 'Rock', 120)\n"
                 "add('wb.mid', 'W', 'b', 'Old', '', 'Rock', 90)\n"
                 "add('wa.mid', 'W', 'a', 'Old', '', 'Rock', 90)\n");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    EXPECT_EQ("{\n{ \"X\", \"0\", \"Rock\", \"120\" },\n}", query());

    // The only hit erased: the list is empty, and the record now at 0 is no hit.
    lua(*window, "cpp:proc('removeBeatFromDB', 0)");
    EXPECT_EQ("{\n}", text(store, "Q.List_Entries"));
    EXPECT_EQ(0.0f, number(store, "Q.List_EntryCount"));
    lua(*window, "cpp:proc('getBeatVariants', 'V.', 0)");
    EXPECT_EQ("{\n{ \"1\", \"a\", \"90\", \"W\", \"isExcluded\" },\n{ \"0\", \"b\", \"90\", \"W\", \"isExcluded\" },\n}",
              text(store, "V.ListVariants_Entries"));
    EXPECT_EQ(1.0, lua(*window, "return cpp:proc('getBeatMainVariant', 0)").asNumber());

    // Records erased before a hit: its line names it where it now is.
    lua(*window, "add('y.mid', 'Y', '', 'Mine', '', 'Rock', 120)");
    EXPECT_EQ("{\n{ \"Y\", \"2\", \"Rock\", \"120\" },\n}", query());
    lua(*window, "cpp:proc('removeBeatsWithLibraryFromDB', 'Old')");
    EXPECT_EQ("{\n{ \"Y\", \"0\", \"Rock\", \"120\" },\n}", text(store, "Q.List_Entries"));
    EXPECT_EQ(1.0f, number(store, "Q.List_EntryCount"));
}

// A rescan or a new reading of the beat files replaces beats the shown search listed: the list the script reads
// afterwards is the search's over the new beats, each line naming its own record, twice in a row with different
// files each time.
TEST_F(LuaGGUIWindowBeatProcsTest, ReplacedBeatsAreListedByTheShownSearch)
{
    // Each line as a script reads it: group | the file of the record its index names.
    const auto shown = [this] {
        const LuaValue lines = lua(*window, "return " + text(store, "Q.List_Entries"));
        std::vector<std::string> got;
        for (size_t i = 1; lines[LuaValue(i)].type() != LUA_TNIL; ++i)
            got.push_back(lines[LuaValue(i)][1].asString() + "|" +
                          lua(*window, "return cpp:proc('getBeatFileName', " + lines[LuaValue(i)][2].asString() + ")")
                              .asString());
        return got;
    };
    lua(*window, "add('p.mid', 'Pack', '', 'Factory', 'KTMP1', 'Rock', 120)\n"
                 "add('y.mid', 'Y', '', 'Mine', '', 'Rock', 120)\n");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    query();
    EXPECT_EQ((std::vector<std::string>{"Pack|p.mid", "Y|y.mid"}), shown());

    // The first rescan: the user's hit goes, the scanned beats are hits in their lines.
    writeTwoUserBeats();
    lua(*window, "cpp:proc('refreshBeatsCsv', 'Beats_MidiDb.csv', 'user', '')");
    EXPECT_EQ((std::vector<std::string>{"Groove|Groove_V_A_C_Rock.mid", "Other|Other_C_Pop.mid", "Pack|p.mid"}),
              shown());
    EXPECT_EQ(3.0f, number(store, "Q.List_EntryCount"));
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(db().isInResult(i)) << db().entries[static_cast<size_t>(i)].Group;

    // The second, with one file gone and another new.
    std::filesystem::remove(folderOf("user") + "Mine/Other_C_Pop.mid");
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem out(bytes);
    drumBar().write(&out, 0, nullptr);
    write("user", "Mine/Third_C_Funk.mid", std::string(bytes.begin(), bytes.end()));
    lua(*window, "cpp:proc('refreshBeatsCsv', 'Beats_MidiDb.csv', 'user', '')");
    EXPECT_EQ((std::vector<std::string>{"Groove|Groove_V_A_C_Rock.mid", "Pack|p.mid", "Third|Third_C_Funk.mid"}),
              shown());
    EXPECT_EQ(3.0f, number(store, "Q.List_EntryCount"));

    // Reading the beat files again replaces them as well: the file's beats are listed, the rescanned ones gone.
    cBeatsDB own;
    cBeatsDBEntry beat;
    beat.FileName = "own.mid";
    beat.Group = "Own";
    beat.Library = "Mine";
    beat.Category = "Rock";
    beat.TimeSign = "4/4";
    beat.Tempo = 121.0f;
    beat.IsBeat = true;
    own.addEntry(beat);
    write("user", "Beats_MidiDb.csv", formatBeatCsv(own, true));
    lua(*window, "cpp:proc('parseBeatCsvs')");
    EXPECT_EQ((std::vector<std::string>{"Own|own.mid"}), shown()) << "the factory beat is no beat of the search";
    EXPECT_EQ(1.0f, number(store, "Q.List_EntryCount"));
}

// The library's files through the MIDI procedures: as hex text, into a player slot (with the file's time signature
// and tempo), and found again by the MD5 of a stored text; an index or text that names no beat gives nothing.
TEST_F(LuaGGUIWindowBeatProcsTest, BeatFilesReachHexTextAndPlayerSlotsAndAreFoundByTheirText)
{
    lua(*window, "add('a.mid', 'G', 'V', 'Mine', '', 'Rock', 100)\nadd('b.mid', 'H', 'V', 'Mine', '', 'Rock', 100)");
    ASSERT_EQ(2u, db().entries.size());
    // The stored file written out (its meta events where reading put them), which reads back as the bar's notes.
    const std::string hex = lua(*window, "return cpp:proc('loadDbMidiToHex', 1)").asString();
    EXPECT_EQ(midiFileHexText(db().entries[1].MidiData), hex);
    cMidiFile back;
    cMidiParserReadTextMem source(hex.c_str());
    ASSERT_EQ(cMidiFile::kReadOk, back.read(&source));
    ASSERT_EQ(1u, back.tracks.size());
    std::vector<PlugWrap::cMidiEvent> notes;
    for (const PlugWrap::cMidiEvent& e : back.tracks[0].events)
        if ((e.fStatus & 0xE0) == 0x80)
            notes.push_back(e);
    const cMidiFile bar = drumBar();
    ASSERT_EQ(bar.tracks[0].events.size(), notes.size());
    for (size_t i = 0; i < notes.size(); ++i)
        EXPECT_EQ(bar.tracks[0].events[i].fData1, notes[i].fData1) << i;
    for (const char* index : {"-1", "2", "1e300", "0/0", "1/0"})
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(0.0, lua(*window, std::string("return select('#', cpp:proc('loadDbMidiToHex', ") + index + "))")
                           .asNumber());
        EXPECT_EQ(0.0, lua(*window, std::string("return select('#', cpp:proc('setDbMidiFile', ") + index + ", 'P'))")
                           .asNumber());
    }
    EXPECT_EQ(0.0, lua(*window, "return select('#', cpp:proc('loadDbMidiToHex'))").asNumber());

    for (const char* name : {"P_Events_1", "P_Events_2", "P_TimeSign"})
        store->create(name, Model::kTypeString);
    setFloat("P_LengthPPQ", 0);
    setFloat("P_TempoBPM", 0);
    const double bpm = 60000000.0 / bar.tempo;
    const LuaValue answer = lua(*window, "return {cpp:proc('setDbMidiFile', 0, 'P', 2)}");
    EXPECT_EQ(LuaValue("4/4"), answer[1]);
    EXPECT_DOUBLE_EQ(bpm, answer[2].asNumber());
    const int events = store->find("P_Events_2");
    EXPECT_EQ(16 * 8, store->getStringSize(events)) << "the bar's sixteen events, eight bytes each";
    EXPECT_EQ(1, store->getStringSize(store->find("P_Events_1"))) << "slot 1 untouched";
    EXPECT_FLOAT_EQ(static_cast<float>(bpm), store->getFloat(store->find("P_TempoBPM")));

    setText("Stored", midiFileHexText(drumBar()));
    setText("Other", "4D54");
    EXPECT_EQ(0.0, lua(*window, "return cpp:proc('getPresetMidiBeatId', 'Stored')").asNumber()) << "the first of two";
    EXPECT_EQ(-1.0, lua(*window, "return cpp:proc('getPresetMidiBeatId', 'Other')").asNumber());
    EXPECT_EQ(-1.0, lua(*window, "return cpp:proc('getPresetMidiBeatId', 'NoSuchObject')").asNumber());
}

TEST_F(LuaGGUIWindowBeatProcsTest, BadIndicesAndArgumentKindsChangeNothing)
{
    lua(*window, "add('a.mid', 'A', '', 'Mine', '', 'Rock', 120) add('b.mid', 'B', '', 'Mine', '', 'Rock', 120)");
    capture.clear();
    EXPECT_EQ(LuaValue(""), lua(*window, "return cpp:proc('getBeatFileName', 2)"));
    EXPECT_TRUE(capture.anyContains("Requested file name of non existing beat id=2"));

    struct Case
    {
        const char* call;
        const char* end;
    };
    const Case cases[] = {
        {"cpp:proc('removeBeatFromDB', 2)", "removeBeatFromDB: no beat at index 2 (the database holds 2)"},
        {"cpp:proc('removeBeatFromDB', -1)", "removeBeatFromDB: no beat at index -1 (the database holds 2)"},
        {"cpp:proc('getBeatFromDB', 2)", "getBeatFromDB: no beat at index 2 (the database holds 2)"},
        {"cpp:proc('getBeatVariants', 'V.', 5)", "getBeatVariants: no beat at index 5 (the database holds 2)"},
        {"cpp:proc('setBeatIsFavorite', 0)", "setBeatIsFavorite: missing argument 2"},
        {"cpp:proc('removeBeatFromDB', '0')", "Type mismatch: 'number' was expected but 'string' was found."},
        {"cpp:proc('removeBeatsWithLibraryFromDB', 1)",
         "Type mismatch: 'string' was expected but 'number' was found."},
        {"add('c.mid', 'C', '', 'Mine', '', 'Rock', '120')",
         "Type mismatch: 'number' was expected but 'string' was found."},
        {"cpp:proc('setBeatIsFavorite', 'A', '', 1)",
         "Type mismatch: 'boolean' was expected but 'number' was found."},
    };
    for (const Case& c : cases)
    {
        const std::string error = scriptError(c.call);
        EXPECT_TRUE(endsWith(error, c.end)) << c.call << ": " << error;
    }
    ASSERT_EQ(2u, db().entries.size());
    EXPECT_EQ("A", db().entries[0].Group);
    EXPECT_FALSE(db().entries[0].IsFavorite);
    EXPECT_EQ(-1, store->find("V.ListVariants_Entries"));
    EXPECT_TRUE(endsWith(scriptError("cpp:proc('getMidiProductInfo')"), "No such proc: getMidiProductInfo"));
}

TEST_F(LuaGGUIWindowBeatProcsTest, RefreshReplacesTheUserBeatsAndWritesTheirCsv)
{
    writeTwoUserBeats();
    lua(*window, "add('p.mid', 'Pack', '', 'Factory', 'KTMP1', 'Rock', 120)\n"
                 "add('r.mid', 'Take', '', 'Recording', '', 'Rock', 120)\n"
                 "add('u.mid', 'Old', '', 'Mine', '', 'Rock', 120)\n");

    lua(*window, "cpp:proc('refreshBeatsCsv', 'Beats_MidiDb.csv', 'user', '')");
    lua(*window, "cpp:proc('refreshBeatsCsv', 'Beats_MidiDb.csv', 'user', '')");
    std::vector<std::string> groups;
    for (const cBeatsDBEntry& e : db().entries)
        groups.push_back(e.Group);
    // Pack beats and recordings stay in front; the scan's order is the listing's.
    std::sort(groups.begin() + 2, groups.end());
    EXPECT_EQ((std::vector<std::string>{"Pack", "Take", "Groove", "Other"}), groups);
    EXPECT_EQ(1u, db().groupIndex.at("Groove").size());
    EXPECT_EQ(0u, db().groupIndex.count("Old"));

    std::ostringstream csv;
    csv << std::ifstream(folderOf("user") + "Beats_MidiDb.csv", std::ios::binary).rdbuf();
    cBeatsDB written;
    parseBeatCsvText(written, csv.str());
    EXPECT_EQ(2u, written.entries.size()) << "only the scanned beats";

    // A scan that fails changes nothing and writes nothing.
    const std::string error = scriptError("cpp:proc('refreshBeatsCsv', 'Failed_MidiDb.csv', 'no such domain', '')");
    EXPECT_NE("(none)", error);
    EXPECT_EQ(4u, db().entries.size());
    EXPECT_FALSE(std::filesystem::exists(folderOf("user") + "Failed_MidiDb.csv"));
    // A destination outside the domain is refused.
    EXPECT_NE("(none)", scriptError("cpp:proc('dumpMidiDbtoFile', 'user', '../../escaped_MidiDb.csv')"));
    EXPECT_FALSE(std::filesystem::exists(folderOf("user") + "../../escaped_MidiDb.csv"));
}
}

// A user's group and a pack's group may share a name: they are different beats (their variants differ), so the
// list a script reads gives each its own line, and each line's index reaches its own group.
TEST_F(LuaGGUIWindowBeatProcsTest, AUserGroupAndAPackGroupOfOneNameEachHaveTheirLine)
{
    lua(*window, "add('u.mid', 'Groove', '', 'Mine', '', 'Rock', 125)\n"
                 "add('p.mid', 'Groove', '', 'Factory', 'KTMP1', 'Pop', 120)\n"
                 "add('q.mid', 'Groove', 'Fill', 'Factory', 'KTMP1', 'Pop', 120)\n"
                 "add('o.mid', 'Other', '', 'Mine', '', 'Jazz', 110)\n");
    setText("Q.Wanted_Library", "All");
    setText("Q.Wanted_Category", "All");
    setText("Q.Wanted_TimeSign", "All");
    setFloat("Q.Wanted_Beats", 1);
    for (const bool grid : {false, true})
    {
        SCOPED_TRACE(grid ? "grid search" : "plain search");
        setFloat("Q.Wanted_GridEnable", grid ? 1 : 0);
        query();
        EXPECT_EQ(4.0f, number(store, "Q.List_EntryCount"));
        // What a script does with the list: each line's index, its group's product and its variants.
        const LuaValue lines = lua(*window, "return " + text(store, "Q.List_Entries"));
        std::vector<std::string> got;
        for (size_t i = 1; lines[LuaValue(i)].type() != LUA_TNIL; ++i)
        {
            const LuaValue& line = lines[LuaValue(i)];
            const std::string index = line[2].asString();
            const std::string product =
                lua(*window, "return cpp:proc('getBeatFromDB', " + index + ").ProductId").asString();
            lua(*window, "cpp:proc('getBeatVariants', 'V.', " + index + ")");
            const double variants = lua(*window, "return #" + text(store, "V.ListVariants_Entries")).asNumber();
            got.push_back(line[1].asString() + "|" + product + "|" + line[3].asString() + "|" + line[4].asString() +
                          "|" + std::to_string(static_cast<int>(variants)));
        }
        // Best first: the pack's group at the wanted tempo, then the user's 5 BPM off it, then the one 10 BPM off.
        EXPECT_EQ((std::vector<std::string>{"Groove|KTMP1|Pop|120|2", "Groove||Rock|125|1", "Other||Jazz|110|1"}),
                  got);
    }
}

// A beat is found again from the text a preset keeps of it, which is the text the window handed out for the beat:
// for a beat of a mapped folder that is the mapped file, whose digest is not the one the beat file keeps.
TEST_F(LuaGGUIWindowBeatProcsTest, APresetsBeatIsFoundFromTheTextTheWindowHandedOut)
{
    const auto fileOf = [](const cMidiFile& midi) {
        std::vector<uint8_t> bytes;
        cMidiParserWriteStreamMem out(bytes);
        midi.write(&out, 0, nullptr);
        return std::string(bytes.begin(), bytes.end());
    };
    write("extmidi", "Kit/Kit.KT2Map", "{ MAP_KeyMap_036 = 36, MAP_KeyMap_038 = 40, MAP_KeyMap_050 = 49 }");
    write("extmidi", "Kit/Mapped_C_Rock.mid", fileOf(drumBar()));
    // A folder without a note map: its beats play as the files are.
    cMidiFile plain = drumBar();
    plain.tracks[0].events[0].fData2 = 90;
    write("extmidi", "Plain/Plain_C_Rock.mid", fileOf(plain));
    std::string master = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nint,string,int\n";
    for (int i = 0; i < 128; ++i)
        master += std::to_string(i) + ",KPS_Kick,0\n";
    lua(*window, "cpp:proc('refreshBeatsCsv', 'Ext_MidiDb.csv', 'extmidi', " + quoteLuaString(master) + ")");

    const auto findAgain = [this](const std::string& label) {
        for (size_t i = 0; i < db().entries.size(); ++i)
        {
            const std::string hex =
                lua(*window, "return cpp:proc('loadDbMidiToHex', " + std::to_string(i) + ")").asString();
            setText("Preset", hex);
            EXPECT_EQ(static_cast<double>(i),
                      lua(*window, "return cpp:proc('getPresetMidiBeatId', 'Preset')").asNumber())
                << label << ": beat " << db().entries[i].Group;
        }
    };
    ASSERT_EQ(2u, db().entries.size());
    ASSERT_EQ("Mapped", db().entries[0].Group);
    ASSERT_NE(midiFileHexText(drumBar()), midiFileHexText(db().entries[0].MidiData)) << "the map changed the beat";
    findAgain("scanned");
    // The text of the file as loaded from disk still finds its beat.
    setText("Preset", lua(*window, "return cpp:proc('loadMidiFileToHex', 'extmidi', 'Kit/Mapped_C_Rock.mid', false)")
                          .asString());
    EXPECT_EQ(0.0, lua(*window, "return cpp:proc('getPresetMidiBeatId', 'Preset')").asNumber());

    // The same after the beat file the rescan wrote is read back in a later session.
    lua(*window, "cpp:proc('parseBeatCsvs')");
    ASSERT_EQ(3u, db().entries.size()) << "the factory beat and the two scanned";
    ASSERT_EQ("Mapped", db().entries[1].Group);
    findAgain("read back");
}
