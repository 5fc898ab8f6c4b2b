#include "tamber/gui/PresetText.h"

#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"

std::string formatPresetRows(const std::map<std::string, std::string>& state)
{
    // A quote inside a value is doubled, as the CSV reader of loadPreset reads it back; a bare one would end the
    // cell there and lose the rest of the value.
    std::string text;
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

std::map<std::string, std::string> parsePresetText(const std::string& text)
{
    const cCSVParser table(text.c_str(), -1, ',', '"', '\r', '\n');
    std::map<std::string, std::string> state;
    for (size_t row = 0; row < table.rows.size(); ++row)
        state[table.getCell(row, 0)] = table.getCell(row, 1);
    return state;
}
