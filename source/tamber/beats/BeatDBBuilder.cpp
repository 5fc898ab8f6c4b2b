#include "tamber/beats/BeatDBBuilder.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <set>

#include "platform/midi/RZMidiFilterEdrumming.h"
#include "tamber/beats/BeatGrid.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/TamberMIDIUtils.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

/** Filter parameters a scan sets on every note-map filter. */
constexpr int32_t kParamSampleRate = 244;
constexpr int32_t kParamChickSensitivity = 203;
constexpr int32_t kParamSplashSensitivity = 204;
constexpr int32_t kParamLearnActive = 215;
constexpr int32_t kParamNoProcessing = 242;

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

/** Splits a stem into Group, Variant and Category at its markers. */
void splitStem(const std::string& stem, cBeatFileNames& names)
{
    std::string* target = &names.Group;
    for (size_t i = 0; i < stem.size(); ++i)
    {
        if (stem[i] == '_' && i + 2 < stem.size() && stem[i + 2] == '_')
        {
            const char marker = stem[i + 1];
            if (marker == 'G' || marker == 'F' || marker == 'V' || marker == 'C')
            {
                if (marker == 'G')
                    names.isMainVariant = true;
                else if (marker == 'F')
                    names.isFill = true;
                else
                {
                    // A marker starts its field afresh: a second "_V_" keeps only the text after it.
                    target = marker == 'V' ? &names.Variant : &names.Category;
                    target->clear();
                }
                i += 2;
                continue;
            }
        }
        *target += stem[i];
    }
    names.Group = trimmed(names.Group);
    names.Variant = trimmed(names.Variant);
    names.Category = trimmed(names.Category);
}

/** 2 to the power of the exponent in decimal (exact for every power of two "%.0f" prints). */
std::string timeSignText(const cMidiFile& file)
{
    return std::to_string(file.timeSignature[0]) + "/" +
           formatDoubleC("%.0f", std::exp2(static_cast<double>(file.timeSignature[1])));
}

float narrowToFloat(double value)
{
    if (value > FLT_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(value);
}

/** The note of a key-map key: the number at the start of its last three characters (0 without a digit there). */
int32_t keyMapNote(const std::string& key)
{
    int32_t note = 0;
    for (size_t i = key.size() - 3; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i)
        note = note * 10 + (key[i] - '0');
    return note;
}

/** The configured filter of a note map, or an empty holder when the map gives no key map. */
std::shared_ptr<pRZMidiFilterEdrummingandCustomMapping> makeNoteMapFilter(const cCSVTable& masterMap,
                                                                          const std::string& mapPath,
                                                                          iLuaWithModel& lua,
                                                                          const Model::pStore& store)
{
    std::string text;
    try
    {
        getTamberGlobals()->getTextResource("extmidi", mapPath.c_str(), false, text, false);
    }
    catch (const std::exception& e)
    {
        trace("buildBeatDB: note map %s cannot be read: %s", mapPath.c_str(), e.what());
        return {};
    }
    std::vector<std::pair<int32_t, float>> keyMap;
    if (!readNoteMapKeys(lua, text, keyMap) || keyMap.empty())
    {
        // A filter without key map would drop every note of the folder: the folder stays as it is.
        trace("buildBeatDB: note map %s gives no key map; its folder is scanned unmapped", mapPath.c_str());
        return {};
    }
    auto filter = std::make_shared<pRZMidiFilterEdrummingandCustomMapping>(store, "");
    if (!(*filter)->loadMapTable(masterMap))
        trace("buildBeatDB: the master map names an unknown kit-piece slot; later rows are not loaded");
    (*filter)->setParam(kParamSampleRate, 44100.0f);
    (*filter)->setParam(kParamChickSensitivity, 0.0f);
    (*filter)->setParam(kParamSplashSensitivity, 0.0f);
    (*filter)->setParam(kParamLearnActive, 0.0f);
    (*filter)->setParam(kParamNoProcessing, 0.0f);
    for (const auto& [note, value] : keyMap)
        (*filter)->setParam(note, value);
    return filter;
}

/** Runs the first track through the filter. The filter works on times within one block, so the track's deltas
    become times from its start and back, and the track keeps its length when events are dropped. */
void mapFirstTrack(cRZMidiFilterEdrummingandCustomMapping& filter, cMidiTrack& track)
{
    // One filter serves a whole folder: each beat starts with the pedal as a new filter has it, so the hi-hat
    // pedal where the last beat left it never shapes how this one is mapped.
    filter.getWindow().reset();
    // The filter may place a note-off one tick after its note: times stay below the int32 limit.
    constexpr int64_t kLatest = INT32_MAX - 1;
    int64_t time = 0;
    for (PlugWrap::cMidiEvent& e : track.events)
    {
        time = std::min(time + midiEventDelta(e), kLatest);
        e.fSampleOffset = static_cast<int32_t>(time);
    }
    const int64_t length = std::min<int64_t>(time + track.endPadding, UINT32_MAX);
    filter.processEvents(static_cast<int32_t>(time), track.events, false);
    int64_t previous = 0;
    for (PlugWrap::cMidiEvent& e : track.events)
    {
        const int64_t at = std::max<int64_t>(e.fSampleOffset, previous);
        setMidiEventDelta(e, static_cast<uint32_t>(at - previous));
        previous = at;
    }
    track.endPadding = static_cast<uint32_t>(std::max<int64_t>(length - previous, 0));
}

} // namespace

cBeatFileNames nameBeatFile(const std::string& path, bool flat)
{
    cBeatFileNames names;
    if (flat)
        names.FileName = path;
    else
    {
        const size_t slash = path.find('/');
        if (slash != std::string::npos)
        {
            const std::string folder = path.substr(0, slash);
            if (folder.find("KTMP") != std::string::npos)
            {
                const size_t underscore = folder.find('_');
                names.ProductId = folder.substr(0, underscore);
                names.Library = underscore == std::string::npos ? folder : folder.substr(underscore + 1);
            }
            else
                names.Library = folder;
        }
        names.FileName = path.substr(path.rfind('/') + 1);
    }
    splitStem(names.FileName.substr(0, names.FileName.find(".mid")), names);
    return names;
}

bool readNoteMapKeys(iLuaWithModel& lua, const std::string& text, std::vector<std::pair<int32_t, float>>& keyMap)
{
    keyMap.clear();
    LuaBind::LuaValueList results;
    try
    {
        results = lua.getLuaState()->call("unserializeNoThrow", {LuaBind::LuaValue(text)});
    }
    catch (const std::exception& e)
    {
        // A limit the state sets (instructions, memory) ends the call past any pcall.
        trace("buildBeatDB: note map refused: %s", e.what());
        return false;
    }
    if (results.empty() || results[0].type() != LUA_TTABLE)
        return false;
    for (const auto& [key, value] : results[0].asTable())
    {
        if (key.type() != LUA_TSTRING)
            continue;
        const std::string& name = key.asString();
        if (name.size() < 10 || name.find("MAP_KeyMap") == std::string::npos)
            continue;
        if (value.type() != LUA_TNUMBER)
        {
            keyMap.clear();
            return false;
        }
        // Only incoming notes have key-map entries; a larger index would set another filter parameter.
        const int32_t note = keyMapNote(name);
        if (note <= 127)
            keyMap.emplace_back(note, narrowToFloat(value.asNumber()));
    }
    return true;
}

void applyFolderNoteMap(const cCSVTable& masterMap, const std::string& path, cMidiFile& midiData,
                        tNoteMapFilters& filters, iLuaWithModel& lua, const Model::pStore& store,
                        tNoteMapExists& exists)
{
    const size_t slash = path.find('/');
    if (slash == std::string::npos)
        return;
    const std::string folder = path.substr(0, slash);
    const std::string mapPath = folder + "/" + folder + ".KT2Map";

    auto known = exists.find(mapPath);
    if (known == exists.end())
        known = exists.emplace(mapPath, getTamberGlobals()->resourceExists("extmidi", mapPath.c_str(), false)).first;
    if (!known->second)
        return;

    auto filter = filters.find(mapPath);
    if (filter == filters.end())
        filter = filters.emplace(mapPath, makeNoteMapFilter(masterMap, mapPath, lua, store)).first;
    if (!filter->second || midiData.tracks.empty())
        return;
    mapFirstTrack(**filter->second, midiData.tracks.front());
}

void buildBeatDB(const Model::pStore& store, iLuaWithModel& lua, const std::string& masterMapText, cBeatsDB& out,
                 const std::string& domain, bool flat)
{
    const pTamberGlobals globals = getTamberGlobals();
    std::vector<std::string> paths;
    globals->getFlatFileList(domain.c_str(), "mid", flat, true, false, paths);
    if (gTraceFlag)
        trace("buildBeatDB: Found %d midi files in %s domain", static_cast<int>(paths.size()), domain.c_str());

    const cCSVParser masterMap(masterMapText.c_str(), static_cast<int>(std::min<size_t>(masterMapText.size(), INT_MAX)),
                               ',', '"', '\r', '\n');
    tNoteMapFilters filters;
    tNoteMapExists exists;
    std::set<std::string> seen;
    const bool mapNotes = domain == "extmidi";

    for (size_t i = 0; i < paths.size(); ++i)
    {
        const std::string& path = paths[i];
        if (i % 100 == 0 && gTraceFlag)
            trace("Midi scan %.02f%% complete.",
                  static_cast<double>(i + 1) / static_cast<double>(paths.size()) * 100.0);
        const cBeatFileNames names = nameBeatFile(path, flat);

        cMidiFile file;
        try
        {
            file = loadMidiFileResource(domain.c_str(), path.c_str(), flat);
        }
        catch (const std::exception& e)
        {
            // One file that went away since the listing costs that file, not the scan.
            trace("buildBeatDB: skipped %s: %s", path.c_str(), e.what());
            continue;
        }
        const cBeatGrid loadedGrid(file, 16, 2);
        if (!loadedGrid.valid)
            continue;
        cBeatsDBEntry record;
        record.MidiData = file;
        // The search compares what a beat plays: a folder's note map puts its kit's notes into the beat language,
        // so a mapped beat is measured after the map (a file is kept or skipped on its own events, as loaded).
        std::optional<cBeatGrid> mappedGrid;
        if (mapNotes)
        {
            applyFolderNoteMap(masterMap, path, record.MidiData, filters, lua, store, exists);
            mappedGrid.emplace(record.MidiData, 16, 2);
        }
        const cBeatGrid& grid = mappedGrid ? *mappedGrid : loadedGrid;

        record.FileName = names.FileName;
        record.Group = names.Group;
        record.Variant = names.Variant;
        record.IsMainVariant = names.isMainVariant;
        record.Library = names.Library;
        record.ProductId = names.ProductId;
        record.Category = names.Category;
        record.TimeSign = timeSignText(file);
        // A tempo of 0 counts as 1 microsecond per quarter note, as everywhere else in the MIDI utilities.
        record.Tempo = static_cast<float>(60000000.0 / std::max<double>(file.tempo, 1.0));
        record.IsBeat = !names.isFill;
        record.IsFill = names.isFill;
        record.Swing = grid.swing;
        record.Complexity = grid.complexity;
        record.Intensity = grid.intensity;
        record.HH_Type = grid.hiHatType;
        record.SN_Type = grid.snareType;
        record.HH_Vel = static_cast<int32_t>(cBeatGrid::getPattern16(
            grid.cells[grid.hiHatType == cBeatGrid::kRide ? 1 : 3]));
        record.SN_Vel = static_cast<int32_t>(cBeatGrid::getPattern16(grid.cells[4]));
        record.KK_Vel = static_cast<int32_t>(cBeatGrid::getPattern16(grid.cells[5]));
        record.MidiMD5 = getMD5String(midiFileHexText(file));

        if (!seen.insert(record.MidiMD5 + record.FileName).second)
        {
            if (gTraceFlag)
                trace("%s", ("Found duplicate midi file " + path).c_str());
            continue;
        }
        out.addEntry(record);
    }
    if (gTraceFlag)
        trace("Midi scan 100%% complete.");
}
