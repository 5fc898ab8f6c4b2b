#pragma once
// The texts a plug state is exchanged as with GUI scripts: preset rows
// (name,"value" LF, read back as CSV) and the state dump (name = "value" LF),
// in name order. Only a preset value's quotes are doubled, so that the
// preset reads back whole.

#include <map>
#include <string>

/** One row per entry: the name, ",", the value in double quotes (its quotes doubled), LF. */
std::string formatPresetRows(const std::map<std::string, std::string>& state);
/** One line per entry: the name, " = ", the value in double quotes, LF. */
std::string formatStateDump(const std::map<std::string, std::string>& state);
/** The state a preset text gives: per CSV row its first cell names its second (empty when the rows have one
    cell); a later row of a name wins. The text ends at its first 0. */
std::map<std::string, std::string> parsePresetText(const std::string& text);
