#pragma once
// The texts a plug state is exchanged as with GUI scripts: preset rows (a
// first row "PresetRowCount" that counts the rows after it, then name,"value"
// LF in name order) and the state dump (name = "value" LF). Only a
// preset value's quotes are doubled, so that the preset reads back whole.
//
// A preset comes from a web endpoint and may arrive cut at any byte. It is
// read strictly: every row is a name, a comma, a quoted value and a line end;
// anything else is a problem that refuses the whole preset. The count row
// tells a whole preset from a cut one wherever the cut falls (readers that
// predate it take it for a member the state does not have and skip it); a
// preset saved before it existed has
// none and is whole only when it names every member of the state
// (`ePlugStateRule::kWholeAndComplete`).

#include <map>
#include <string>

/** The name of a preset's first row, whose value counts the rows after it. */
inline constexpr const char* kPresetRowCountName = "PresetRowCount";

/** The count row, then one row per entry: the name, ",", the value in double quotes (its quotes doubled), LF. */
std::string formatPresetRows(const std::map<std::string, std::string>& state);
/** One line per entry: the name, " = ", the value in double quotes, LF. */
std::string formatStateDump(const std::map<std::string, std::string>& state);

/** What a preset text holds. */
struct cPresetText
{
    /** Per row its value under its name (a later row of a name wins); the count row is not part of it. */
    std::map<std::string, std::string> state;
    /** True when the text began with a count row (that matched its rows). */
    bool counted = false;
    /** Empty when the text reads whole; else what is wrong, for a message (the state is then empty). */
    std::string problem;
};

/** Reads a preset text strictly (it ends at its first 0); line ends are LF, CR LF or CR, empty lines are skipped. */
cPresetText readPresetText(const std::string& text);
