/*
 * Splits a block's argument text into string cells and hands the recognised ones to a callback as
 * name and value. The cells from readEffectArgumentCells feed either scanner; the two differ in
 * how far they step past an unknown name. The callback's views point into the caller's vector, so
 * they hold only while that vector stays unchanged.
 */
#include "platform/blocks/EffectArguments.h"

#include <algorithm>
#include <climits>

#include "utilities/CSVReader.h"

std::vector<std::string> readEffectArgumentCells(std::string_view text)
{
    std::vector<std::string> cells;
    cCSVTable table;
    // Capped before the cast: a longer text is cut at INT32_MAX bytes instead of yielding a
    // negative length.
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    // Only the first row counts, so the rest of the text is never read.
    readCSVRow(table, text.data(), length, ',', '"', '\r', '\n');
    if (table.rows.empty())
        return cells;
    cells.reserve(table.rows.front().size());
    for (const std::vector<char>& field : table.rows.front())
    {
        // Each field holds its characters followed by one 0.
        const size_t size = field.empty() ? 0 : field.size() - 1;
        cells.emplace_back(field.data(), size);
    }
    return cells;
}

namespace
{

bool isOneOf(std::string_view cell, const std::vector<std::string_view>& names)
{
    return std::find(names.begin(), names.end(), cell) != names.end();
}

} // namespace

void scanEffectKeywordCells(const std::vector<std::string>& cells, const std::vector<std::string_view>& keywords,
                            const std::function<void(std::string_view, std::string_view)>& onValue)
{
    for (size_t i = 0; i + 1 < cells.size(); ++i)
    {
        if (!isOneOf(cells[i], keywords))
            continue;
        onValue(cells[i], cells[i + 1]);
        // Steps over the value, so a value that spells a keyword is not read as one:
        // "wsize,wsize,10" reports "wsize" with the value "wsize" and nothing for 10.
        ++i;
    }
}

void scanEffectKeyValuePairs(const std::vector<std::string>& cells, const std::vector<std::string_view>& keys,
                             const std::function<void(std::string_view, std::string_view)>& onValue)
{
    for (size_t i = 0; i + 1 < cells.size(); i += 2)
        if (isOneOf(cells[i], keys))
            onValue(cells[i], cells[i + 1]);
}

int32_t effectArgumentInt(std::string_view cell)
{
    size_t i = 0;
    while (i < cell.size() && (cell[i] == ' ' || (cell[i] >= '\t' && cell[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < cell.size() && (cell[i] == '+' || cell[i] == '-'))
        negative = cell[i++] == '-';
    int64_t value = 0;
    // Holding the value at INT32_MAX + 1 keeps the multiplication from overflowing on long digit
    // runs, yet lets "-2147483648" reach INT32_MIN.
    for (; i < cell.size() && cell[i] >= '0' && cell[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (cell[i] - '0'), int64_t(INT32_MAX) + 1);
    if (negative)
        value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}
