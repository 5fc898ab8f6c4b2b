/*
 * Checks how beat records are written as CSV text and read back, which files of a domain a folder
 * read takes in, and how odd rows and fields are understood. The fixture tests put loose files and
 * packs into a domain folder, read them with parseCsvFolder and compare file names as multisets,
 * so the reading order does not matter but a repeated or missing beat does. The text tests need no
 * files and go through parsed. Trace lines are counted over a whole test, so later counts include
 * the earlier calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "../globals/TamberGlobalsFixture.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/OrboFilesPath.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Two rows stand before the data, the column names and their types, and the reader skips both by
// position. There are 22 columns, and the writer must match this text byte for byte. IsFavorite
// has no column, so it cannot survive a round trip.
const std::string kHeaderRows =
    "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,IsBeat,IsFill,Swing,Complexity,"
    "Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,Reserved,MidiMD5,MidiData\n"
    "string,string,string,bool,string,string,string,string,float,bool,bool,float,float,float,int,int,int,int,int,bool,"
    "string,string\n";

/** A one-note beat at 480 ticks per quarter note. */
cMidiFile smallBeat(uint8_t note)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 480;
    // 600000 microseconds per quarter note are 100 BPM, on purpose different from the Tempo of the
    // records that hold this file.
    file.tempo = 600000;
    file.tracks.emplace_back();
    file.tracks[0].setName("Beat");
    // Note on and note off on MIDI channel 10, 120 ticks apart; the 360 ticks of padding below
    // fill up one quarter note of 480.
    file.tracks[0].events = {makeMidiFileEvent(0, 0x99, note, 100), makeMidiFileEvent(120, 0x89, note, 0)};
    file.tracks[0].endPadding = 360;
    // As a file read from disk carries its tempo.
    file.tracks[0].tempoChanges = {{0, 600000}};
    return file;
}

cBeatsDBEntry fullBeat()
{
    cBeatsDBEntry e;
    // The comma and the quotes force the writer to quote the field and to double the inner quotes.
    e.FileName = "Groove, \"the\" one.mid";
    e.Group = "Groove, \"the\" one";
    e.Variant = "V 1";
    e.IsMainVariant = true;
    e.Library = "Library";
    e.ProductId = "KTMP07";
    e.Category = "Rock";
    e.TimeSign = "6/8";
    e.Tempo = 97.5f;
    // IsBeat and IsFill differ, as do HH_Type and SN_Type below, so that swapped columns would
    // show.
    e.IsBeat = false;
    e.IsFill = true;
    e.Swing = 0.625f;
    // One digit more than the six decimals the file keeps, so the loss by rounding can be checked.
    e.Complexity = 0.1234567f;
    e.Intensity = -0.5f;
    e.HH_Type = 2;
    e.SN_Type = 1;
    e.HH_Vel = 0x820820;
    e.SN_Vel = 0;
    e.KK_Vel = -7;
    e.IsFavorite = true; // not stored
    e.MidiData = smallBeat(38);
    e.MidiMD5 = "0123456789abcdef0123456789abcdef";
    return e;
}

/** A data row of the given fields by position (1-based), the others empty, count fields in all. */
std::string rowOf(size_t count, std::initializer_list<std::pair<size_t, const char*>> fields)
{
    std::vector<std::string> cells(count);
    // Positions count from 1 to match column numbers; at() throws for 0 or a position past count.
    // The texts go in unquoted, so a comma inside one would split it into two fields.
    for (const auto& [position, text] : fields)
        cells.at(position - 1) = text;
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i)
        row += (i == 0 ? "" : ",") + cells[i];
    return row + "\n";
}

std::vector<uint8_t> bytesOf(const cMidiFile& file)
{
    // Two MIDI files are compared by the bytes they write, so whatever the stored form holds takes
    // part in the comparison.
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem out(bytes);
    file.write(&out, 0, nullptr);
    return bytes;
}

/** The database parseBeatCsvText makes of text. */
cBeatsDB parsed(const std::string& text)
{
    cBeatsDB db;
    parseBeatCsvText(db, text);
    return db;
}

} // namespace

// Adds reading back a whole file and resetting the trace flag to the shared fixture, which
// supplies the domain folders and the captured trace.
class BeatsDBCsvTest : public TamberGlobalsFixture
{
protected:
    void TearDown() override
    {
        // The flag outlives a test, and several tests here switch it on without switching it off.
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }
    /** The whole file name in the user domain's folder ("" when missing). */
    std::string readUser(const std::string& name) const
    {
        // Binary mode keeps the line ends as they are on disk. A missing file leaves the stream
        // failed, and reading it gives an empty text.
        std::ifstream in(folderOf("user") + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(BeatsDBCsvTest, WritesHeaderRowsAndAppendsOnlyBeats)
{
    setTraceFlag(true);
    cBeatsDB empty;
    // An empty database still creates the file with its header rows.
    writeCsv(empty, "user", "BeatMidiDb.csv", false);
    EXPECT_EQ(kHeaderRows, readUser("BeatMidiDb.csv"));
    EXPECT_EQ(1u, countLines("BeatMidiDb.csv in user does not exist, creating header..."));
    EXPECT_EQ(1u, countLines("Done updating Midi db."));

    cBeatsDB one;
    cBeatsDBEntry e;
    e.FileName = "a.mid";
    one.addEntry(e);
    // The row of an untouched record shows the forms of the fields: texts and flags in quotes,
    // floats with six decimals, integers bare. The reserved column is always "true" and the
    // checksum stands unquoted, here empty.
    const std::string row =
        "\"a.mid\",\"\",\"\",\"false\",\"\",\"\",\"\",\"\",0.000000,\"false\",\"false\",0.000000,0.000000,0.000000,"
        "0,0,0,0,0,\"true\",," + midiFileHexText(cMidiFile()) + "\n";
    // The file exists now, so only the row is added; the count of the header message stays at 1.
    writeCsv(one, "user", "BeatMidiDb.csv", true);
    EXPECT_EQ(kHeaderRows + row, readUser("BeatMidiDb.csv"));
    EXPECT_EQ(1u, countLines("BeatMidiDb.csv in user does not exist, creating header..."));

    // Appending to a file that is missing starts it with the header; writing without append replaces.
    writeCsv(one, "user", "OtherMidiDb.csv", true);
    EXPECT_EQ(kHeaderRows + row, readUser("OtherMidiDb.csv"));
    writeCsv(one, "user", "BeatMidiDb.csv", false);
    EXPECT_EQ(kHeaderRows + row, readUser("BeatMidiDb.csv"));
}

TEST_F(BeatsDBCsvTest, LeavesOutOnlyTheUsersRecordings)
{
    cBeatsDB db;
    // A record is left out only if its Library is exactly "Recording" and its ProductId is empty.
    // A product id, another case or a longer name each keep it in.
    for (const auto& [library, product] : std::vector<std::pair<const char*, const char*>>{
             {"Recording", ""}, {"Recording", "P"}, {"recording", ""}, {"Recordings", ""}})
    {
        cBeatsDBEntry e;
        e.Library = library;
        e.ProductId = product;
        // The name spells out the pair, so the names that come back tell which pairs were written.
        e.FileName = std::string(library) + "/" + product;
        db.addEntry(e);
    }
    // The text has to include the header rows, because the parser drops the first two rows
    // whatever they are.
    const cBeatsDB back = parsed(formatBeatCsv(db, true));
    std::vector<std::string> names;
    for (const cBeatsDBEntry& e : back.entries)
        names.push_back(e.FileName);
    EXPECT_EQ((std::vector<std::string>{"Recording/P", "recording/", "Recordings/"}), names);
}

TEST_F(BeatsDBCsvTest, RecordsComeBackEqualAndTheFileIsTheSameUnderACommaLocale)
{
    cBeatsDB db;
    db.addEntry(fullBeat());
    cBeatsDBEntry plain;
    plain.FileName = "plain.mid";
    plain.TimeSign = "4/4";
    plain.Tempo = 120.0f;
    plain.MidiData = smallBeat(36);
    db.addEntry(plain);
    writeCsv(db, "user", "FactoryMidiDb.csv", false);
    const std::string text = readUser("FactoryMidiDb.csv");
    EXPECT_NE(std::string::npos, text.find("\"Groove, \"\"the\"\" one.mid\",")) << text;
    // The packed pattern 0x820820 appears in decimal as 8521760, and the "true" after the integers
    // is the reserved column, not the favourite flag. 4D546864 is the MThd mark that opens a
    // standard MIDI file, in hex.
    EXPECT_NE(std::string::npos, text.find(",97.500000,\"false\",\"true\",0.625000,0.123457,-0.500000,2,1,8521760,0,-7,"
                                           "\"true\",0123456789abcdef0123456789abcdef,4D546864"))
        << text;

    cBeatsDB back;
    parseCsvFolder(back, "user");
    ASSERT_EQ(2u, back.entries.size());
    const cBeatsDBEntry& e = back.entries[0];
    const cBeatsDBEntry expected = fullBeat();
    EXPECT_EQ(expected.FileName, e.FileName);
    EXPECT_EQ(expected.Group, e.Group);
    EXPECT_EQ(expected.Variant, e.Variant);
    EXPECT_TRUE(e.IsMainVariant);
    EXPECT_EQ(expected.Library, e.Library);
    EXPECT_EQ(expected.ProductId, e.ProductId);
    EXPECT_EQ(expected.Category, e.Category);
    EXPECT_EQ(expected.TimeSign, e.TimeSign);
    // The value comes from the Tempo column; the MIDI file in the same record says 100 BPM and has
    // no influence on it.
    EXPECT_EQ(97.5f, e.Tempo);
    EXPECT_FALSE(e.IsBeat);
    EXPECT_TRUE(e.IsFill);
    EXPECT_EQ(0.625f, e.Swing);
    // Six decimals survive, no more.
    EXPECT_EQ(0.123457f, e.Complexity);
    EXPECT_EQ(-0.5f, e.Intensity);
    EXPECT_EQ(2, e.HH_Type);
    EXPECT_EQ(1, e.SN_Type);
    EXPECT_EQ(0x820820, e.HH_Vel);
    EXPECT_EQ(0, e.SN_Vel);
    EXPECT_EQ(-7, e.KK_Vel);
    // The flag was true in the record that was written.
    EXPECT_FALSE(e.IsFavorite);
    EXPECT_EQ(expected.MidiMD5, e.MidiMD5);
    EXPECT_EQ(midiFileHexText(expected.MidiData), midiFileHexText(e.MidiData));
    EXPECT_EQ(bytesOf(plain.MidiData), bytesOf(back.entries[1].MidiData));
    EXPECT_EQ(120.0f, back.entries[1].Tempo);

    // Under this locale the C library's number functions use a decimal comma. A tempo written as
    // 97,500000 would split into two fields, and reading 97.5 could stop at the point, so both
    // directions are repeated here against the text written before the switch.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    EXPECT_EQ(text, formatBeatCsv(db, true));
    const cBeatsDB underComma = parsed(text);
    ASSERT_EQ(2u, underComma.entries.size());
    EXPECT_EQ(97.5f, underComma.entries[0].Tempo);
    EXPECT_EQ(0.123457f, underComma.entries[0].Complexity);
}

TEST_F(BeatsDBCsvTest, ReadsOnlyBeatFilesOfTheDomain)
{
    const std::string beatRow = "\"b.mid\",\"G\"\n";
    // The name has to end in MidiDb.csv in exactly this case, with anything in front and in any
    // subfolder. Other.csv and Beatsmididb.csv fail that and are not opened.
    write("app", "xMidiDb.csv", kHeaderRows + "\"x.mid\"\n");
    write("app", "sub/FactoryMidiDb.csv", kHeaderRows + "\"sub.mid\"\n");
    write("app", "Other.csv", kHeaderRows + beatRow);
    write("app", "Beatsmididb.csv", kHeaderRows + beatRow);
    write("app", "TwoRowsMidiDb.csv", "FileName\n\"lost.mid\"\n");
    write("app", "EmptyMidiDb.csv", "");
    setTraceFlag(true);
    cBeatsDB db;
    parseCsvFolder(db, "app");
    std::multiset<std::string> names;
    for (const cBeatsDBEntry& e : db.entries)
        names.insert(e.FileName);
    EXPECT_EQ((std::multiset<std::string>{"x.mid", "sub.mid"}), names);
    // Four files fit the name: the two whose beats arrive, the one with two rows and the empty
    // one. The last two are read but give nothing, since row 2 is never data.
    EXPECT_EQ(4u, countLines("Starting midi db parsing in app..."));
    EXPECT_EQ(1u, countLines("Finished parsing midi db!"));

    // Without beat files the closing line is still written.
    cBeatsDB none;
    parseCsvFolder(none, "user");
    EXPECT_TRUE(none.entries.empty());
    // One closing line from each of the two reads.
    EXPECT_EQ(2u, countLines("Finished parsing midi db!"));
}

TEST_F(BeatsDBCsvTest, AFileGoneSinceTheListingCostsOnlyItsOwnBeats)
{
    // Each file holds one beat named after the file's first letter, so a beat tells which file it
    // came from.
    for (const char* name : {"aMidiDb.csv", "bMidiDb.csv", "cMidiDb.csv"})
        write("app", name, kHeaderRows + "\"" + std::string(name, 1) + ".mid\"\n");
    cBeatsDB first;
    parseCsvFolder(first, "app");
    ASSERT_EQ(3u, first.entries.size());

    // The domain's listing is kept between reads: the file listed first is removed behind its back.
    std::vector<std::string> listed;
    // The listing's order is not assumed: the file to remove and the beats expected afterwards are
    // both taken from this list.
    getTamberGlobals()->getFlatFileList("app", "csv", true, false, false, listed);
    ASSERT_EQ(3u, listed.size());
    std::filesystem::remove(folderOf("app") + listed.front());

    // Twice in a row: each read gets every beat still there, and each still reports the missing file.
    for (int round = 0; round < 2; ++round)
    {
        cBeatsDB db;
        try
        {
            // The read goes on past the missing file and throws only after the others are done.
            // The beats are added to the caller's database, so they are still there after the
            // exception.
            parseCsvFolder(db, "app");
            ADD_FAILURE() << "a listed file that is gone must still be reported";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(listed.front())) << e.what();
        }
        std::multiset<std::string> names;
        for (const cBeatsDBEntry& e : db.entries)
            names.insert(e.FileName);
        EXPECT_EQ((std::multiset<std::string>{listed[1].substr(0, 1) + ".mid", listed[2].substr(0, 1) + ".mid"}), names)
            << "round " << round;
    }
    EXPECT_TRUE(capture.anyContains("parseCsvFolder: skipped " + listed.front()));
}

TEST_F(BeatsDBCsvTest, EveryListedFileIsReadOnceWhateverItsNameSharesWithOthers)
{
    // One bare name in several folders, a folder file and a pack entry of one name, and pack entries alone (one in
    // a pack named in capitals).
    const auto beatFile = [](const char* beat) { return kHeaderRows + "\"" + beat + ".mid\"\n"; };
    // Every file holds a beat of its own name, so a file that was read twice or hidden by a
    // namesake shows up in the multiset.
    write("app", "FactoryMidiDb.csv", beatFile("top"));
    write("app", "a/FactoryMidiDb.csv", beatFile("a"));
    write("app", "b/deep/FactoryMidiDb.csv", beatFile("b"));
    write("app", "c/SharedMidiDb.csv", beatFile("c"));
    // This pack entry has the same bare name as the loose file in folder c, and both must be read.
    writePack("app", "packs/q.brik", L"SharedMidiDb.csv", beatFile("q"));
    writePack("app", "p.brik", L"PackMidiDb.csv", beatFile("p"));
    writePack("app", "Caps.BRIK", L"CapsMidiDb.csv", beatFile("caps"));

    // Twice in a row: reading appends the same beats again, each file's once.
    for (int round = 1; round <= 2; ++round)
    {
        // Each round starts with an empty database, so the second shows that a repeated read
        // neither loses nor doubles a file.
        cBeatsDB db;
        parseCsvFolder(db, "app");
        std::multiset<std::string> names;
        for (const cBeatsDBEntry& e : db.entries)
            names.insert(e.FileName);
        EXPECT_EQ((std::multiset<std::string>{"top.mid", "a.mid", "b.mid", "c.mid", "q.mid", "p.mid", "caps.mid"}),
                  names)
            << "round " << round;
    }
}

TEST_F(BeatsDBCsvTest, PackEntriesOfOneNameAreEachReadOnce)
{
    // Two products' packs may ship beat files of one name, and one pack may hold that name in two folders: no
    // pack's beats hide behind another's.
    const auto beatFile = [](const char* beat) { return kHeaderRows + "\"" + beat + ".mid\"\n"; };
    writePack("app", "one.brik", L"DupMidiDb.csv", beatFile("one"));
    writePack("app", "two.brik", L"DupMidiDb.csv", beatFile("two"));
    cBrikPackWriter both;
    const std::string inner = beatFile("inner");
    const std::string outer = beatFile("outer");
    // One pack holds the name twice, at its root and in a folder, so the bare name is not enough
    // to tell the two entries apart.
    both.addFile(L"DupMidiDb.csv", std::vector<uint8_t>(outer.begin(), outer.end()), "");
    both.addFolder(L"sub").addFile(L"DupMidiDb.csv", std::vector<uint8_t>(inner.begin(), inner.end()), "");
    both.writeFile(OrboFiles::Path(utf8ToWString((folderOf("app") + "both.brik").c_str())));
    // A loose file of the same name joins the four pack entries, which makes five beats expected
    // from one name.
    write("app", "DupMidiDb.csv", beatFile("own"));
    for (int round = 1; round <= 2; ++round)
    {
        cBeatsDB db;
        parseCsvFolder(db, "app");
        std::multiset<std::string> names;
        for (const cBeatsDBEntry& e : db.entries)
            names.insert(e.FileName);
        EXPECT_EQ((std::multiset<std::string>{"own.mid", "one.mid", "two.mid", "inner.mid", "outer.mid"}), names)
            << "round " << round;
    }
}

TEST(BeatsDBCsvTextTest, RowsAndFieldsAreSplitAsTheCsvReaderDoes)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::vector<std::string> fileNames;
    };
    // Each text starts with two rows that are skipped, h and t, so data begins at row 3. The
    // empty-line cases differ on purpose: after a bare LF further line ends are swallowed, while
    // after CR LF an empty line gives a record with empty fields. The NUL is appended as a
    // character because a string literal passed as a C string would end there.
    const std::vector<Case> cases = {
        {"fewer than three rows add nothing", "h\nt\n", {}},
        {"row 2 is skipped whatever it holds", "h\n\"beat.mid\"\n", {}},
        {"LF rows", "h\nt\n\"a\"\n\"b\"\n", {"a", "b"}},
        {"CR LF rows read like LF rows", "h\r\nt\r\n\"a\"\r\n\"b\"\r\n", {"a", "b"}},
        {"no row end after the last row", "h\nt\n\"a\"", {"a"}},
        {"an empty line after an LF row is absorbed", "h\nt\n\"a\"\n\n\"b\"\n", {"a", "b"}},
        {"an empty line after a CR LF row is a record", "h\r\nt\r\n\"a\"\r\n\r\n\"b\"\r\n", {"a", "", "b"}},
        {"the text ends at its first NUL", std::string("h\nt\n\"a\"\n") + '\0' + "\"b\"\n", {"a"}},
        {"a line end inside quotes belongs to the field", "h\nt\n\"a\nb\",\"G\"\n", {"a\nb"}},
        {"text after a closing quote is dropped", "h\nt\n\"a\"x,\"G\"\n", {"a"}},
        {"an unclosed quote takes the rest", "h\nt\n\"a,b\nc\n", {"a,b\nc\n"}},
    };
    for (const Case& c : cases)
    {
        const cBeatsDB db = parsed(c.text);
        std::vector<std::string> names;
        for (const cBeatsDBEntry& e : db.entries)
            names.push_back(e.FileName);
        EXPECT_EQ(c.fileNames, names) << c.what;
    }
}

TEST(BeatsDBCsvTextTest, FieldsReadByTheirForms)
{
    // A short row among full ones, odd numbers and flags, and column 20 holding anything.
    const cBeatsDBEntry full = [] {
        // Numbers are read as far as they make sense: " 1.5e2x" gives 150, "  12z" gives 12, "abc"
        // gives 0, and "0x10" gives 0 because reading stops at the x. Integers beyond 32 bits stop
        // at the nearest limit. Only the lower-case text true sets a flag, quoted or not, so
        // "TRUE" reads as false.
        const cBeatsDB db = parsed("h\nt\n\"f\",\"g\",\"v\",\"true\",\"l\",\"p\",\"c\",\"3/4\", 1.5e2x,true,\"TRUE\","
                                   "abc,-0.25,.5,  12z,-3,2147483648,-2147483649,0x10,\"false\",md5,\n");
        // The record is copied out before the local database goes away; at() throws if the text
        // gave no record.
        return db.entries.at(0);
    }();
    EXPECT_EQ("f", full.FileName);
    EXPECT_TRUE(full.IsMainVariant);
    EXPECT_EQ("3/4", full.TimeSign);
    EXPECT_EQ(150.0f, full.Tempo);
    EXPECT_TRUE(full.IsBeat);
    EXPECT_FALSE(full.IsFill);
    EXPECT_EQ(0.0f, full.Swing);
    EXPECT_EQ(-0.25f, full.Complexity);
    EXPECT_EQ(0.5f, full.Intensity);
    EXPECT_EQ(12, full.HH_Type);
    EXPECT_EQ(-3, full.SN_Type);
    EXPECT_EQ(INT32_MAX, full.HH_Vel);
    EXPECT_EQ(INT32_MIN, full.SN_Vel);
    EXPECT_EQ(0, full.KK_Vel);
    EXPECT_EQ("md5", full.MidiMD5);
    EXPECT_TRUE(full.MidiData.tracks.empty());

    // The first row ends after two fields. Its missing fields keep the values of an empty record,
    // and the next row is not drawn in to fill them.
    const cBeatsDB mixed = parsed(kHeaderRows + "\"short\",\"G\"\n" +
                                  rowOf(22, {{1, "x"}, {9, "1"}, {20, "garbage"}, {21, "m"}, {22, "ZZ"}}));
    ASSERT_EQ(2u, mixed.entries.size());
    const cBeatsDBEntry& shortRow = mixed.entries[0];
    EXPECT_EQ("G", shortRow.Group);
    EXPECT_EQ("", shortRow.TimeSign);
    EXPECT_EQ(0.0f, shortRow.Tempo);
    EXPECT_FALSE(shortRow.IsBeat);
    EXPECT_EQ("", shortRow.MidiMD5);
    // A MIDI text that is no file leaves the record's file as the reader left it; the record still counts.
    EXPECT_EQ(1.0f, mixed.entries[1].Tempo);
    EXPECT_EQ("m", mixed.entries[1].MidiMD5);
}
