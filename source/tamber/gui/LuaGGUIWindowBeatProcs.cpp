// The window's beat-library procedures: loading the beat CSV files and
// rescanning the user's MIDI folders, adding and removing beats, reading one
// beat, its variants and the lists the browser's menus show, favourites, the
// features of a MIDI text, and the weighted search.
//
// All run on the thread that runs the window's scripts; the database takes no
// lock. Every argument is read before anything changes, so a wrong kind
// leaves the database as it was.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamber/beats/BeatDBBuilder.h"
#include "tamber/beats/BeatGrid.h"
#include "tamber/beats/BeatQuery.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

/** The name a variant list gives a member without a Variant. */
const char* const kMainVariationName = "- Main Variation -";

const char* hiHatTypeName(int32_t type)
{
    static const char* const kNames[] = {"HH", "OpenHH", "Ride", "NoData"};
    return type >= 0 && type < 4 ? kNames[type] : "";
}

const char* snareTypeName(int32_t type)
{
    static const char* const kNames[] = {"Snare", "SideStick", "NoData"};
    return type >= 0 && type < 3 ? kNames[type] : "";
}

/** A take the user recorded: kept in memory only, never written to a beat file nor replaced by a rescan. */
bool isRecording(const cBeatsDBEntry& entry)
{
    return entry.ProductId.empty() && entry.Library == "Recording";
}

/** The index at argument position of procedure, which must name a record of db. */
int32_t recordIndex(const char* procedure, const LuaValueList& args, size_t position, const cBeatsDB& db)
{
    cLuaGGUIWindow::requireArgument(procedure, args, position);
    const int64_t index = args[position].asInteger();
    if (index < 0 || index >= static_cast<int64_t>(db.entries.size()))
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no beat at index " + std::to_string(index) +
                                        " (the database holds " + std::to_string(db.entries.size()) + ")"));
    return static_cast<int32_t>(index);
}

/** A script's number as a record's float: beyond the float range an infinity of its sign (a plain conversion
    would be undefined), NaN stays NaN. */
float recordFloat(const LuaValue& value)
{
    const double number = value.asNumber();
    if (number > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (number < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

/** A MIDI file read from hex text into a default file; false when the reader reports an error (what was read
    stays). */
bool readHexMidi(const std::string& hex, cMidiFile& file)
{
    cMidiParserReadTextMem source(hex.c_str());
    return file.read(&source) == cMidiFile::kReadOk;
}

/** {{text}, ...} for a script that reads list[i][1]. */
LuaValue listTable(const std::vector<std::string>& texts)
{
    LuaValueMap table;
    for (size_t i = 0; i < texts.size(); ++i)
        table.emplace(LuaValue(i + 1), LuaValue(LuaValueMap{{LuaValue(1), LuaValue(texts[i])}}));
    return LuaValue(std::move(table));
}

/** The distinct non-empty texts field picks of the records that pass, byte-wise ascending. */
template <typename Field, typename Filter>
std::vector<std::string> distinctTexts(const cBeatsDB& db, Field field, Filter pass)
{
    std::set<std::string> found;
    for (const cBeatsDBEntry& entry : db.entries)
        if (pass(entry) && !field(entry).empty())
            found.insert(field(entry));
    return {found.begin(), found.end()};
}
}

void cLuaGGUIWindow::registerBeatProcs()
{
    registerProc("parseBeatCsvs", [this](const LuaValueList&, LuaValueList&) {
        // A factory file that cannot be read must not hide the user's own beats: both domains are read, then the
        // first failure is raised.
        cBeatsDB read;
        std::exception_ptr failure;
        for (const char* domain : {"app", "user"})
        {
            try
            {
                parseCsvFolder(read, domain);
            }
            catch (const std::exception&)
            {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        // A later reading (a rescan) replaces what the files gave before instead of adding every beat again. The
        // user's recordings are never in a file and stay. A reading that failed in part leaves a database that
        // already holds the files' beats as it was, rather than trading them for fewer.
        cBeatsDB& db = fState->fBeatsDB;
        const bool holdsFileBeats = std::any_of(db.entries.begin(), db.entries.end(),
                                                [](const cBeatsDBEntry& e) { return !isRecording(e); });
        if (!(failure && holdsFileBeats))
        {
            if (holdsFileBeats)
                eraseBeats([&db](int32_t i) { return !isRecording(db.getEntry(i)); });
            for (const cBeatsDBEntry& entry : read.entries)
                db.addEntry(entry);
            // The files' beats were never searched: the shown search runs again so its list finds them.
            if (fState->fBeatQueryListed)
                doBeatsDBQuery(fState->fBeatQueryPrefix);
        }
        if (failure)
            std::rethrow_exception(failure);
    }, false);
    registerMemberProc("refreshBeatsCsv", &cLuaGGUIWindow::procRefreshBeatsCsv, false);
    registerMemberProc("dumpMidiDbtoFile", &cLuaGGUIWindow::procDumpMidiDbtoFile, false);
    registerMemberProc("addBeatToDB", &cLuaGGUIWindow::procAddBeatToDB, false);
    registerMemberProc("removeBeatFromDB", &cLuaGGUIWindow::procRemoveBeatFromDB, false);
    registerMemberProc("removeBeatsWithLibraryFromDB", &cLuaGGUIWindow::procRemoveBeatsWithLibraryFromDB, false);
    registerMemberProc("analyzeTextMidi", &cLuaGGUIWindow::procAnalyzeTextMidi, false);
    registerMemberProc("getBeatIdFromFileName", &cLuaGGUIWindow::procGetBeatIdFromFileName, false);
    registerMemberProc("getBeatIdFromGroupAndVariant", &cLuaGGUIWindow::procGetBeatIdFromGroupAndVariant, false);
    registerMemberProc("getBeatFromDB", &cLuaGGUIWindow::procGetBeatFromDB, false);
    registerMemberProc("getBeatVariants", &cLuaGGUIWindow::procGetBeatVariants, false);
    registerProc("getBeatMainVariant", [this](const LuaValueList& args, LuaValueList& results) {
        requireArgument("getBeatMainVariant", args, 1);
        // A NaN or infinite index names no record, not record 0 or the last one.
        const double index = args[1].asNumber();
        results.emplace_back(std::isfinite(index) ? fState->fBeatsDB.getMainVariant(truncatedInt32(index)) : -1);
    }, false);
    registerMemberProc("getBeatFileName", &cLuaGGUIWindow::procGetBeatFileName, false);
    registerMemberProc("setBeatIsFavorite", &cLuaGGUIWindow::procSetBeatIsFavorite, false);
    registerMemberProc("getBeatsDBCategories", &cLuaGGUIWindow::procGetBeatsDBCategories, false);
    registerMemberProc("getBeatsDBTimeSigns", &cLuaGGUIWindow::procGetBeatsDBTimeSigns, false);
    registerMemberProc("getBeatLibraries", &cLuaGGUIWindow::procGetBeatLibraries, false);
    registerProc("doBeatsDBQuery", [this](const LuaValueList& args, LuaValueList&) {
        requireArgument("doBeatsDBQuery", args, 1);
        doBeatsDBQuery(args[1].asString());
    }, false);
}

void cLuaGGUIWindow::doBeatsDBQuery(const std::string& prefix)
{
    fState->fBeatQueryGridEnable = runBeatQuery(fState->fStore, prefix, fState->fBeatsDB);
    fState->fBeatQueryPrefix = prefix;
    fState->fBeatQueryListed = true;
}

void cLuaGGUIWindow::eraseBeats(const std::function<bool(int32_t index)>& drop)
{
    cBeatsDB& db = fState->fBeatsDB;
    db.eraseEntries(drop);
    // The shown list's indices name records: after the renumbering it is written again, as the search wrote it.
    if (fState->fBeatQueryListed)
        writeBeatQueryList(fState->fStore, fState->fBeatQueryPrefix, db, fState->fBeatQueryGridEnable);
}

cBeatsDB& cLuaGGUIWindow::getBeatsDB() noexcept
{
    return fState->fBeatsDB;
}

void cLuaGGUIWindow::procRefreshBeatsCsv(const LuaValueList& args, LuaValueList&)
{
    constexpr const char* kProc = "refreshBeatsCsv";
    requireArgument(kProc, args, 3);
    const std::string& path = args[1].asString();
    const std::string& domain = args[2].asString();
    const std::string& masterMap = args[3].asString();
    if (!fState->fLua)
        TRACED_THROW(std::runtime_error(std::string(kProc) + ": the window has no Lua state"));
    if (gTraceFlag)
        trace("Refreshing midi db");
    // The scan comes first: when it fails, nothing of the database is gone.
    cBeatsDB scratch;
    buildBeatDB(fState->fStore, *fState->fLua, masterMap, scratch, domain, false);
    cBeatsDB& db = fState->fBeatsDB;
    eraseBeats([&db](int32_t i) {
        const cBeatsDBEntry& e = db.getEntry(i);
        return e.ProductId.empty() && !isRecording(e);
    });
    for (const cBeatsDBEntry& entry : scratch.entries)
        db.addEntry(entry);
    // The scanned beats were never searched: the shown search runs again, so the list finds them instead of missing
    // them until the next search. Before the file is written, as a file that cannot be written leaves the database
    // updated.
    if (fState->fBeatQueryListed)
        doBeatsDBQuery(fState->fBeatQueryPrefix);
    writeCsv(scratch, "user", path, false);
}

void cLuaGGUIWindow::procDumpMidiDbtoFile(const LuaValueList& args, LuaValueList&)
{
    requireArgument("dumpMidiDbtoFile", args, 2);
    writeCsv(fState->fBeatsDB, args[1].asString(), args[2].asString(), false);
}

void cLuaGGUIWindow::procAddBeatToDB(const LuaValueList& args, LuaValueList& results)
{
    constexpr const char* kProc = "addBeatToDB";
    requireArgument(kProc, args, 1);
    const std::string& hex = args[1].asString();
    if (hex.empty())
        return;
    requireArgument(kProc, args, 20);
    cBeatsDBEntry entry;
    entry.FileName = args[2].asString();
    entry.Group = args[3].asString();
    entry.Variant = args[4].asString();
    entry.Library = args[5].asString();
    entry.ProductId = args[6].asString();
    entry.Category = args[7].asString();
    entry.TimeSign = args[8].asString();
    entry.Tempo = recordFloat(args[9]);
    entry.IsBeat = args[10].asBoolean();
    entry.IsFill = args[11].asBoolean();
    entry.Swing = recordFloat(args[12]);
    entry.Complexity = recordFloat(args[13]);
    entry.Intensity = recordFloat(args[14]);
    entry.HH_Type = hiHatTypeFromName(args[15].asString());
    entry.SN_Type = snareTypeFromName(args[16].asString());
    entry.HH_Vel = truncatedInt32(args[17].asNumber());
    entry.SN_Vel = truncatedInt32(args[18].asNumber());
    entry.KK_Vel = truncatedInt32(args[19].asNumber());
    entry.IsFavorite = args[20].asBoolean();
    entry.IsMainVariant = false;
    // A text that is no well-formed file still adds the beat, with what could be read of it.
    readHexMidi(hex, entry.MidiData);
    entry.MidiMD5 = getMD5String(hex);
    results.emplace_back(fState->fBeatsDB.addEntry(entry));
}

void cLuaGGUIWindow::procRemoveBeatFromDB(const LuaValueList& args, LuaValueList&)
{
    const int32_t index = recordIndex("removeBeatFromDB", args, 1, fState->fBeatsDB);
    eraseBeats([index](int32_t i) { return i == index; });
}

void cLuaGGUIWindow::procRemoveBeatsWithLibraryFromDB(const LuaValueList& args, LuaValueList&)
{
    requireArgument("removeBeatsWithLibraryFromDB", args, 1);
    const std::string& library = args[1].asString();
    cBeatsDB& db = fState->fBeatsDB;
    eraseBeats([&db, &library](int32_t i) { return db.getEntry(i).Library == library; });
}

void cLuaGGUIWindow::procAnalyzeTextMidi(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("analyzeTextMidi", args, 1);
    const std::string& hex = args[1].asString();
    cMidiFile file;
    if (!hex.empty() && readHexMidi(hex, file))
    {
        const cBeatGrid grid(file, 16, 2);
        if (grid.valid)
        {
            results.emplace_back(grid.swing);
            results.emplace_back(grid.complexity);
            results.emplace_back(grid.intensity);
            results.emplace_back(hiHatTypeName(grid.hiHatType));
            results.emplace_back(snareTypeName(grid.snareType));
            // The ride line stands for the hi-hat when the beat rides, as in a scanned record.
            results.emplace_back(cBeatGrid::getPattern16(grid.cells[grid.hiHatType == cBeatGrid::kRide ? 1 : 3]));
            results.emplace_back(cBeatGrid::getPattern16(grid.cells[4]));
            results.emplace_back(cBeatGrid::getPattern16(grid.cells[5]));
            return;
        }
    }
    for (const LuaValue& value : {LuaValue(0.5), LuaValue(1.0), LuaValue(0.5), LuaValue("HH"), LuaValue("Snare"),
                                  LuaValue(1536), LuaValue(1536), LuaValue(1536)})
        results.push_back(value);
}

void cLuaGGUIWindow::procGetBeatIdFromFileName(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getBeatIdFromFileName", args, 1);
    const std::string& name = args[1].asString();
    const std::vector<cBeatsDBEntry>& entries = fState->fBeatsDB.entries;
    for (size_t i = entries.size(); i-- > 0;)
        if (entries[i].FileName == name)
        {
            results.emplace_back(i);
            return;
        }
    results.emplace_back();
}

void cLuaGGUIWindow::procGetBeatIdFromGroupAndVariant(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getBeatIdFromGroupAndVariant", args, 2);
    const std::string& group = args[1].asString();
    const std::string& variant = args[2].asString();
    const std::vector<cBeatsDBEntry>& entries = fState->fBeatsDB.entries;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const cBeatsDBEntry& e)
                                    { return e.Group == group && e.Variant == variant; });
    results.emplace_back(found == entries.end() ? -1 : found - entries.begin());
}

void cLuaGGUIWindow::procGetBeatFromDB(const LuaValueList& args, LuaValueList& results)
{
    cBeatsDB& db = fState->fBeatsDB;
    const cBeatsDBEntry& e = db.getEntry(recordIndex("getBeatFromDB", args, 1, db));
    LuaValueMap table;
    const auto put = [&table](const char* key, LuaValue value) { table.emplace(LuaValue(key), std::move(value)); };
    put("Group", e.Group);
    put("Variant", e.Variant);
    put("Library", e.Library);
    put("ProductId", e.ProductId);
    put("Category", e.Category);
    put("TimeSign", e.TimeSign);
    put("Tempo", e.Tempo);
    put("IsBeat", e.IsBeat);
    put("IsFill", e.IsFill);
    put("Swing", e.Swing);
    put("Complexity", e.Complexity);
    put("Intensity", e.Intensity);
    put("HH_Type", hiHatTypeName(e.HH_Type));
    put("SN_Type", snareTypeName(e.SN_Type));
    put("HH_Vel", e.HH_Vel);
    put("SN_Vel", e.SN_Vel);
    put("KK_Vel", e.KK_Vel);
    put("IsFavorite", e.IsFavorite);
    results.emplace_back(std::move(table));
}

void cLuaGGUIWindow::procGetBeatVariants(const LuaValueList& args, LuaValueList&)
{
    constexpr const char* kProc = "getBeatVariants";
    requireArgument(kProc, args, 2);
    const std::string& prefix = args[1].asString();
    cBeatsDB& db = fState->fBeatsDB;
    const int32_t index = recordIndex(kProc, args, 2, db);

    std::vector<std::pair<int32_t, bool>> variants;
    db.getVariants(index, variants);
    const auto nameOf = [&db](int32_t member) {
        const std::string& variant = db.getEntry(member).Variant;
        return variant.empty() ? std::string(kMainVariationName) : variant;
    };
    std::stable_sort(variants.begin(), variants.end(),
                     [&](const auto& a, const auto& b) { return nameOf(a.first) < nameOf(b.first); });
    const std::string& group = db.getEntry(index).Group;
    std::string text = "{\n";
    for (const auto& [member, inResult] : variants)
    {
        text += "{ " + quoteLuaString(std::to_string(member)) + ", " + quoteLuaString(nameOf(member)) + ", " +
                quoteLuaString(std::to_string(truncatedInt32(db.getEntry(member).Tempo))) + ", " +
                quoteLuaString(group);
        if (!inResult)
            text += ", " + quoteLuaString("isExcluded");
        text += " },\n";
    }
    text += "}";
    const int id = fState->fStore->create((prefix + "ListVariants_Entries").c_str(), Model::kTypeString);
    fState->fStore->setString(id, text.c_str(), static_cast<int>(text.size()));
}

void cLuaGGUIWindow::procGetBeatFileName(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getBeatFileName", args, 1);
    const int64_t index = args[1].asInteger();
    const std::vector<cBeatsDBEntry>& entries = fState->fBeatsDB.entries;
    if (index < 0 || index >= static_cast<int64_t>(entries.size()))
    {
        trace("Requested file name of non existing beat id=%lld", static_cast<long long>(index));
        results.emplace_back(std::string());
        return;
    }
    results.emplace_back(entries[static_cast<size_t>(index)].FileName);
}

void cLuaGGUIWindow::procSetBeatIsFavorite(const LuaValueList& args, LuaValueList&)
{
    constexpr const char* kProc = "setBeatIsFavorite";
    requireArgument(kProc, args, 2);
    std::vector<cBeatsDBEntry>& entries = fState->fBeatsDB.entries;
    if (args[2].type() == LUA_TBOOLEAN)
    {
        const int64_t index = args[1].asInteger();
        const bool flag = args[2].asBoolean();
        if (index >= 0 && index < static_cast<int64_t>(entries.size()))
            entries[static_cast<size_t>(index)].IsFavorite = flag;
        return;
    }
    requireArgument(kProc, args, 3);
    const std::string& group = args[1].asString();
    const std::string& variant = args[2].asString();
    const bool flag = args[3].asBoolean();
    const bool wholeGroup = variant == kMainVariationName;
    for (cBeatsDBEntry& entry : entries)
        if (entry.Group == group && (wholeGroup || entry.Variant == variant))
            entry.IsFavorite = flag;
}

void cLuaGGUIWindow::procGetBeatsDBCategories(const LuaValueList&, LuaValueList& results)
{
    std::vector<std::string> categories =
        distinctTexts(fState->fBeatsDB, [](const cBeatsDBEntry& e) -> const std::string& { return e.Category; },
                      [](const cBeatsDBEntry&) { return true; });
    std::stable_sort(categories.begin(), categories.end(), [](const std::string& a, const std::string& b)
                     { return toLowerAscii(a) < toLowerAscii(b); });
    results.push_back(listTable(categories));
}

void cLuaGGUIWindow::procGetBeatsDBTimeSigns(const LuaValueList&, LuaValueList& results)
{
    results.push_back(listTable(distinctTexts(fState->fBeatsDB, [](const cBeatsDBEntry& e) -> const std::string& { return e.TimeSign; },
                                              [](const cBeatsDBEntry&) { return true; })));
}

void cLuaGGUIWindow::procGetBeatLibraries(const LuaValueList& args, LuaValueList& results)
{
    const bool user = args.size() > 1 && args[1].type() != LUA_TNIL && args[1].asString() == "user";
    results.push_back(listTable(distinctTexts(fState->fBeatsDB, [](const cBeatsDBEntry& e) -> const std::string& { return e.Library; },
                                              [user](const cBeatsDBEntry& e) { return e.ProductId.empty() == user; })));
}
