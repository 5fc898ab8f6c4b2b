#pragma once
// Building beat records from the MIDI files of a resource domain: each file is
// named from its path (Group, Variant, Category, the main-variant and fill
// markers, the pack folder's product and library), measured on a beat grid
// and added unless its content and name were seen already. Files of the
// domain "extmidi" first go through their folder's note map (".KT2Map", a Lua
// table read by the state's unserializeNoThrow) applied by an e-drum mapping
// filter, and are measured on the notes the map gives, which are the notes
// they play. A note map that gives no usable key map leaves its folder
// unmapped.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/beats/BeatsDB.h"
#include "tamber/lua/LuaWithModel.h"
#include "utilities/CSVReader.h"

class pRZMidiFilterEdrummingandCustomMapping;

/** What a beat file's path says about it. */
struct cBeatFileNames
{
    std::string FileName;
    std::string Group;
    std::string Variant;
    std::string Category;
    std::string Library;
    std::string ProductId;
    /** The stem held "_G_". */
    bool isMainVariant = false;
    /** The stem held "_F_". */
    bool isFill = false;
};

/** Note-map path to its configured filter; an empty holder marks a map that gave no key map. */
using tNoteMapFilters = std::map<std::string, std::shared_ptr<pRZMidiFilterEdrummingandCustomMapping>>;
/** Note-map path to whether it exists. */
using tNoteMapExists = std::map<std::string, bool>;

/** The names of the beat file at path (relative to its domain). Non-flat: the first folder names the library,
    "<product>_<library>" for a folder containing "KTMP"; a file at the top has none. The stem (the file name up to
    its first ".mid") splits at "_V_" (Variant) and "_C_" (Category); "_G_" and "_F_" set the flags. */
cBeatFileNames nameBeatFile(const std::string& path, bool flat);

/** The key-map entries of a note-map text, as (incoming note 0..127, outgoing value) pairs: the table that
    unserializeNoThrow of lua's state makes of it, entries "...MAP_KeyMap..." with a number, the note taken from the
    key's last three characters. False, with nothing in keyMap, when the text gives no table, the state fails the
    call (a limit, an error), or a key-map entry holds no number. */
bool readNoteMapKeys(iLuaWithModel& lua, const std::string& text, std::vector<std::pair<int32_t, float>>& keyMap);

/** Maps midiData's first track through the note map of its folder in "extmidi" (none for a top-level path, a
    folder without map or a map without key map). Existence and filter are looked up once per map and kept in the
    caches. */
void applyFolderNoteMap(const cCSVTable& masterMap, const std::string& path, cMidiFile& midiData,
                        tNoteMapFilters& filters, iLuaWithModel& lua, const Model::pStore& store,
                        tNoteMapExists& exists);

/** Adds a record for every MIDI file of domain to out, skipping files without events and repeats of one content
    (as loaded) under one file name. masterMapText is the e-drum master map (CSV) the note maps of "extmidi" map
    onto; a mapped record's features are those of its mapped MIDI data. */
void buildBeatDB(const Model::pStore& store, iLuaWithModel& lua, const std::string& masterMapText, cBeatsDB& out,
                 const std::string& domain, bool flat);
