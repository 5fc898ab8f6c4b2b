/*
 * Writes a state as preset rows or as a dump, and reads preset rows back. The reader makes one
 * pass, moving a single index through name, comma, quoted value and line end. The first fault ends
 * the pass with a result that holds only a problem text. Where the text has a count row, comparing
 * it with the rows seen catches a cut that falls between two rows.
 */
#include "tamber/gui/PresetText.h"

#include <cstring>

#include "utilities/StringUtils.h"

std::string formatPresetRows(const std::map<std::string, std::string>& state)
{
    // A quote inside a value is doubled, as loadPreset reads it back; a bare one would end the value there.
    std::string text = std::string(kPresetRowCountName) + ",\"" + std::to_string(state.size()) + "\"\n";
    // Names go out unquoted, so one that is empty or holds a comma or line end would not read
    // back; values may hold both.
    for (const auto& [name, value] : state)
    {
        std::string quoted = value;
        replaceAll(quoted, "\"", "\"\"");
        text += name + ",\"" + quoted + "\"\n";
    }
    return text;
}

std::string formatStateDump(const std::map<std::string, std::string>& state)
{
    std::string text;
    for (const auto& [name, value] : state)
        text += name + " = \"" + value + "\"\n";
    return text;
}

namespace
{
bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// Starts from a fresh result, so rows already read are dropped.
cPresetText refused(size_t row, const std::string& what)
{
    cPresetText read;
    read.problem = "row " + std::to_string(row) + " " + what;
    return read;
}
} // namespace

cPresetText readPresetText(const std::string& whole)
{
    const std::string text = whole.substr(0, std::strlen(whole.c_str()));
    cPresetText read;
    size_t at = 0;
    size_t row = 0;       // rows seen, the count row included
    int32_t counted = -1; // the count row's value; -1 without one
    for (;;)
    {
        while (at < text.size() && isLineEnd(text[at]))
            ++at;
        if (at == text.size())
            break;
        ++row;
        // Line ends stop the search too, so a row without a comma cannot borrow the next row's.
        const size_t comma = text.find_first_of(",\r\n", at);
        if (comma == std::string::npos || text[comma] != ',')
            return refused(row, "has no value (the preset is cut or malformed)");
        const std::string name = text.substr(at, comma - at);
        if (name.empty())
            return refused(row, "has no name");
        at = comma + 1;
        if (at == text.size() || text[at] != '"')
            return refused(row, "(" + name + ") has no quoted value");
        ++at;
        std::string value;
        bool closed = false;
        while (at < text.size())
        {
            if (text[at] != '"')
                value += text[at++];
            else if (at + 1 < text.size() && text[at + 1] == '"')
            {
                value += '"';
                at += 2;
            }
            else
            {
                ++at;
                closed = true;
                break;
            }
        }
        if (!closed)
            return refused(row, "(" + name + ") is cut inside its value");
        // A cut can split a doubled quote: a,"x""y" cut after its second quote looks like a closed
        // x. Only the line end proves the value whole.
        if (at == text.size())
            return refused(row, "(" + name + ") is cut after its value");
        if (!isLineEnd(text[at]))
            return refused(row, "(" + name + ") holds more than a quoted value");
        if (name == kPresetRowCountName)
        {
            if (row != 1)
                return refused(row, "is a row count after the first row");
            if (!stringToInt(value, counted) || counted < 0 || value.find_first_not_of("0123456789") != std::string::npos)
                return refused(row, "holds no row count (" + value + ")");
            continue;
        }
        // A repeated name replaces the earlier value, yet both rows count.
        read.state[name] = value;
    }
    // The count excludes its own row: 4 rows seen are compared as 3. An empty text passes with an
    // empty state.
    const size_t rows = row > 0 && counted >= 0 ? row - 1 : row;
    if (counted >= 0 && static_cast<size_t>(counted) != rows)
        return refused(row, "ends a preset of " + std::to_string(rows) + " rows whose first row counts " +
                                std::to_string(counted) + " (the preset is cut or malformed)");
    read.counted = counted >= 0;
    return read;
}
