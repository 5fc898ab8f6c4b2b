/*
 * Fills the table in the constructor by calling readCSVRow until the text is used up; getCell then
 * looks cells up with bounds checks.
 */
#include "utilities/CSVParser.h"

#include <algorithm>
#include <cstring>
#include <limits>

cCSVParser::cCSVParser(const char* text, int length, char separator, char quote, char lineEnd, char secondLineEnd)
{
    if (length == -1)
    {
        // The row reader counts in signed 32 bits; longer texts are read up to that limit.
        const size_t size = text ? std::strlen(text) : 0;
        length = static_cast<int>(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
    }
    if (!text || length < 1)
        return;
    int32_t position = 0;
    while (true)
    {
        const int32_t remaining = length - position;
        const int32_t consumed =
            readCSVRow(*this, text + position, remaining, separator, quote, lineEnd, secondLineEnd);
        // A result of 0 or less would leave position where it is and loop forever.
        if (consumed >= remaining || consumed <= 0)
            break;
        position += consumed;
    }
}

const char* cCSVParser::getCell(size_t row, size_t column) const
{
    if (row < rows.size() && column < rows[row].size())
        return rows[row][column].data();
    // Points into this object, as cell pointers do, so it must not outlive the parser.
    return emptyText.c_str();
}
