/*
 * Splits text into rows of 0-terminated fields, with one template for byte and wide characters
 * behind four plain functions. readRow calls readField for each field, finds the row's end, then
 * pads and appends the row. It keeps all rows of the table equally wide, so the first row's size
 * stands for every row.
 */
#include "utilities/CSVReader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace
{
// Returns the offset where the field stopped, which is the closing quote for a quoted field. For
// "a""b",c the result is 5 and the field holds a"b.
template <typename tChar>
int32_t readField(std::vector<tChar>& field, const tChar* data, int32_t remaining, tChar separator, tChar quote,
                  tChar lineEnd, tChar secondLineEnd)
{
    field.clear();
    if (remaining <= 0)
    {
        field.push_back(0);
        return 0;
    }
    if (data[0] == quote)
    {
        // Walks the quoted text once to find its end and size, then copies it;
        // never looks at data[remaining].
        int32_t closing = remaining;
        size_t size = 0;
        for (int32_t i = 1; i < remaining; ++i, ++size)
        {
            if (data[i] != quote)
                continue;
            // The bounds test comes first, so a quote that is the last character counts as the
            // closing one.
            if (i + 1 < remaining && data[i + 1] == quote)
                ++i; // doubled quote: one quote in the field
            else
            {
                closing = i;
                break;
            }
        }
        field.reserve(size + 1);
        for (int32_t i = 1; i < closing; ++i)
        {
            field.push_back(data[i]);
            // A quote met before closing is the first of a doubled pair; it was just copied, so
            // its twin is skipped.
            if (data[i] == quote)
                ++i;
        }
        field.push_back(0);
        return closing;
    }
    int32_t run = 0;
    while (run < remaining && data[run] != separator && data[run] != lineEnd && data[run] != secondLineEnd)
        ++run;
    field.reserve(static_cast<size_t>(run) + 1);
    field.assign(data, data + run);
    field.push_back(0);
    return run;
}

template <typename tChar>
int32_t readRow(tCSVTable<tChar>& table, const tChar* data, int32_t length, tChar separator, tChar quote,
                tChar lineEnd, tChar secondLineEnd)
{
    if (length < 0)
        length = 0;
    const auto isLineEnd = [&](tChar c) { return c == lineEnd || c == secondLineEnd; };

    std::vector<std::vector<tChar>> row;
    if (!table.rows.empty())
        row.reserve(table.rows.front().size());

    int32_t rowEnd = length;
    int32_t position = 0;
    while (position < length)
    {
        std::vector<tChar> field;
        // For a quoted field next is at the closing quote, which the loop below skips along with
        // anything else before the separator.
        int32_t next = position + readField(field, data + position, length - position, separator, quote, lineEnd,
                                            secondLineEnd);
        row.push_back(std::move(field));
        // Whatever follows a closing quote up to the next separator or line end is dropped.
        while (next < length && data[next] != separator && !isLineEnd(data[next]))
            ++next;
        // The text ended without a line end, so rowEnd keeps its initial value and the whole
        // length is consumed.
        if (next >= length)
            break;
        if (data[next] == separator)
        {
            position = next + 1;
            continue;
        }
        rowEnd = next + 1;
        if (rowEnd < length && isLineEnd(data[rowEnd]))
            ++rowEnd; // CR LF, LF CR, CR CR and LF LF end one row together
        break;
    }

    // Counted before the limit is worked out, so the characters of a row that is then left out
    // also raise the limit for later rows.
    table.characters += static_cast<size_t>(rowEnd);
    const size_t width = table.rows.empty() ? row.size() : std::max(table.rows.front().size(), row.size());
    const size_t limit = std::max(kCSVFieldsPerCharacter * table.characters, kCSVMinFieldLimit);
    // Dividing avoids overflow in rows times width, and width is 0 only when an empty text meets
    // an empty table. With 1000 one-field rows in 2000 characters, a row of 100 fields in 200 more
    // leaves the limit at 65536; 65536 / 100 = 655 is below 1001, so the row is left out.
    if (width != 0 && table.rows.size() + 1 > limit / width)
    {
        table.irregular = 1;
        ++table.droppedRows;
        return rowEnd;
    }
    if (!table.rows.empty() && table.rows.front().size() != row.size())
    {
        table.irregular = 1;
        // Holds a single 0, so padded cells read as empty C strings.
        const std::vector<tChar> emptyField(1, tChar(0));
        if (row.size() > table.rows.front().size())
        {
            // A wider row widens every earlier one, which keeps the first row's size valid as the
            // width of the table.
            for (auto& earlier : table.rows)
                earlier.resize(row.size(), emptyField);
        }
        else
        {
            row.resize(table.rows.front().size(), emptyField);
        }
    }
    table.rows.push_back(std::move(row));
    return rowEnd;
}
} // namespace

int32_t readCSVRow(cCSVTable& table, const char* data, int32_t length, char separator, char quote, char lineEnd,
                   char secondLineEnd)
{
    return readRow<char>(table, data, length, separator, quote, lineEnd, secondLineEnd);
}

int32_t readCSVField(std::vector<char>& field, const char* data, int32_t remaining, char separator, char quote,
                     char lineEnd, char secondLineEnd)
{
    return readField<char>(field, data, remaining, separator, quote, lineEnd, secondLineEnd);
}

int32_t readCSVRowWide(cCSVTableWide& table, const wchar_t* data, int32_t length, wchar_t separator, wchar_t quote,
                       wchar_t lineEnd, wchar_t secondLineEnd)
{
    return readRow<wchar_t>(table, data, length, separator, quote, lineEnd, secondLineEnd);
}

int32_t readCSVFieldWide(std::vector<wchar_t>& field, const wchar_t* data, int32_t remaining, wchar_t separator,
                         wchar_t quote, wchar_t lineEnd, wchar_t secondLineEnd)
{
    return readField<wchar_t>(field, data, remaining, separator, quote, lineEnd, secondLineEnd);
}
