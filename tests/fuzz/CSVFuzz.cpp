// Fuzz target for the CSV row reader and the whole-text parser: any bytes must
// parse without reading out of bounds, every call must advance, and the table
// must stay rectangular with 0-terminated fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "utilities/CSVParser.h"
#include "utilities/CSVReader.h"

namespace
{
template <typename tChar>
void checkTable(const tCSVTable<tChar>& table)
{
    if (table.rows.empty())
        return;
    const size_t width = table.rows.front().size();
    for (const auto& row : table.rows)
    {
        if (row.size() != width)
            std::abort();
        for (const auto& field : row)
            if (field.empty() || field.back() != 0)
                std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // Exactly sized copy so that any read past the length is caught.
    const std::vector<char> text(data, data + size);
    const auto length = static_cast<int32_t>(size);

    const cCSVParser parser(text.data(), length, ',', '"', '\r', '\n');
    checkTable(parser);

    // The same bytes with reader characters taken from the input itself.
    if (size >= 4)
    {
        cCSVTable table;
        const char separator = text[0], quote = text[1], lineEnd = text[2], secondLineEnd = text[3];
        int32_t position = 4;
        while (position < length)
        {
            const int32_t remaining = length - position;
            const int32_t consumed =
                readCSVRow(table, text.data() + position, remaining, separator, quote, lineEnd, secondLineEnd);
            if (consumed < 1 || consumed > remaining)
                std::abort();
            if (consumed == remaining)
                break;
            position += consumed;
        }
        checkTable(table);
    }

    // Wide text: one character per byte.
    const std::vector<wchar_t> wide(text.begin(), text.end());
    cCSVTableWide wideTable;
    int32_t position = 0;
    while (position < length)
    {
        const int32_t remaining = length - position;
        const int32_t consumed = readCSVRowWide(wideTable, wide.data() + position, remaining, L',', L'"', L'\r', L'\n');
        if (consumed < 1 || consumed > remaining)
            std::abort();
        if (consumed == remaining)
            break;
        position += consumed;
    }
    checkTable(wideTable);
    return 0;
}
