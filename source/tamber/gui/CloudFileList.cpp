#include "tamber/gui/CloudFileList.h"

#include <algorithm>
#include <limits>

#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"

std::vector<cCloudFileEntry> parseCloudFileList(const std::string& answer)
{
    const cCSVParser table(answer.c_str(), -1, ',', '"', '\r', '\n');
    std::vector<cCloudFileEntry> rows;
    rows.reserve(table.rows.size());
    for (size_t row = 0; row < table.rows.size(); ++row)
        rows.push_back(cCloudFileEntry{table.getCell(row, 1), leadingInt32(table.getCell(row, 0))});
    return rows;
}

std::string cloudFileListLuaText(const std::vector<cCloudFileEntry>& rows)
{
    std::string text = "{  ";
    for (const cCloudFileEntry& row : rows)
        text += "{ " + luaTextLiteral(row.name) + ", " + std::to_string(row.revision) + "}, ";
    text += " }";
    return text;
}

std::string luaTextLiteral(const std::string& text)
{
    // Lua reads every CR, CR LF or LF CR inside long brackets as one LF: only a quoted string keeps a CR.
    if (text.find('\r') != std::string::npos)
        return quoteLuaString(text);
    // The level must keep the closing bracket out of the text, and out of the text's end joined with the closing
    // bracket's first "]" (a text ending in "]" and the level's equals signs would close early). Lua 5.1 also
    // refuses "[[" inside level 0 brackets.
    const bool nestsAtLevelZero = text.find("[[") != std::string::npos;
    std::string equals = nestsAtLevelZero ? "=" : "";
    while ((text + "]").find("]" + equals + "]") != std::string::npos)
        equals += '=';
    // Lua drops a line break that directly follows the opening bracket: a leading LF of the text needs another.
    const std::string lead = !text.empty() && text[0] == '\n' ? "\n" : "";
    return "[" + equals + "[" + lead + text + "]" + equals + "]";
}

int32_t leadingInt32(const char* text) noexcept
{
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value < kLimit)
            value = value * 10 + (*text - '0');
    if (negative)
        return static_cast<int32_t>(-std::min(value, kLimit));
    return static_cast<int32_t>(std::min(value, kLimit - 1));
}
