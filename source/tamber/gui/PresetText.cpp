#include "tamber/gui/PresetText.h"

#include "utilities/CSVParser.h"

namespace
{
std::string formatLines(const std::map<std::string, std::string>& state, const char* between)
{
    std::string text;
    for (const auto& [name, value] : state)
        text += name + between + "\"" + value + "\"\n";
    return text;
}
} // namespace

std::string formatPresetRows(const std::map<std::string, std::string>& state)
{
    return formatLines(state, ",");
}

std::string formatStateDump(const std::map<std::string, std::string>& state)
{
    return formatLines(state, " = ");
}

std::map<std::string, std::string> parsePresetText(const std::string& text)
{
    const cCSVParser table(text.c_str(), -1, ',', '"', '\r', '\n');
    std::map<std::string, std::string> state;
    for (size_t row = 0; row < table.rows.size(); ++row)
        state[table.getCell(row, 0)] = table.getCell(row, 1);
    return state;
}
