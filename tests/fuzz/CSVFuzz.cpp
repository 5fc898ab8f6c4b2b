// Fuzz target for the CSV row reader and the whole-text parser: any bytes must
// parse without reading out of bounds, every call must advance, and the table
// must stay rectangular with 0-terminated fields and within its padding bound.
#include <algorithm>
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
    // Padding never makes the table far larger than its text: a wide row after many short ones is left out.
    if (table.rows.size() * width > std::max(kCSVFieldsPerCharacter * table.characters, kCSVMinFieldLimit))
        std::abort();
    for (const auto& row : table.rows)
    {
        if (row.size() != width)
            std::abort();
        for (const auto& field : row)
            if (field.empty() || field.back() != 0)
                std::abort();
    }
}

// The callers' loop over a whole text, checking that every call advances.
template <typename tChar, typename tReadRow>
void readAllRows(tCSVTable<tChar>& table, const tChar* text, int32_t length, const tChar (&chars)[4], tReadRow readRow)
{
    int32_t position = 0;
    while (position < length)
    {
        const int32_t remaining = length - position;
        const int32_t consumed = readRow(table, text + position, remaining, chars[0], chars[1], chars[2], chars[3]);
        if (consumed < 1 || consumed > remaining)
            std::abort();
        if (consumed == remaining)
            break;
        position += consumed;
    }
    checkTable(table);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Rows are padded to the widest row, so memory grows with rows x width;
    // small inputs reach every branch without exhausting the fuzzer's memory.
    if (size > 2048)
        return 0;
    // Exactly sized copy so that any read past the length is caught.
    const std::vector<char> text(data, data + size);
    const auto length = static_cast<int32_t>(size);

    const cCSVParser parser(text.data(), length, ',', '"', '\r', '\n');
    checkTable(parser);

    // The rest of the bytes with reader characters taken from the first four.
    if (size >= 4)
    {
        cCSVTable table;
        const char chars[4] = {text[0], text[1], text[2], text[3]};
        readAllRows(table, text.data() + 4, length - 4, chars, readCSVRow);
    }

    // Wide text: one character per byte.
    const std::vector<wchar_t> wide(text.begin(), text.end());
    cCSVTableWide wideTable;
    const wchar_t wideChars[4] = {L',', L'"', L'\r', L'\n'};
    readAllRows(wideTable, wide.data(), length, wideChars, readCSVRowWide);
    return 0;
}
