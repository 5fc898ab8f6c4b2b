/*
 * Turns tab-separated text into rows of strings and converts single cells on demand. parse walks
 * the text line by line, tracks the block-comment depth and hands the lines that hold data to
 * splitCells. The typed getters share one lookup, findFilledCell, which treats a missing and an
 * empty cell alike. They then either fall back to the caller's default or throw with the cell's
 * position. Numbers are converted at each read, so a malformed cell goes unnoticed until somebody
 * asks for it.
 */
#include "utilities/RZTable.h"

#include <cstdlib>
#include <cstring>

#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

namespace
{
bool isLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\x1A';
}

// The length test comes first, so that a marker is not pieced together from bytes beyond the line.
bool startsWith(const char* line, size_t length, char first, char second)
{
    return length >= 2 && line[0] == first && line[1] == second;
}

// Splits one line that is not a comment into cells.
void splitCells(const char* line, size_t length, std::vector<std::string>& cells)
{
    // Without this an empty line would get one empty cell instead of none.
    if (length == 0)
        return;
    size_t start = 0;
    while (cells.size() < static_cast<size_t>(cRZTable::kMaxCellsPerRow))
    {
        // An empty cell between two tabs is kept: "a", TAB, TAB, "b" gives "a", "" and "b", while
        // "a", TAB gives just "a".
        const void* tab = std::memchr(line + start, '\t', length - start);
        if (tab == nullptr)
        {
            cells.emplace_back(line + start, length - start);
            return;
        }
        const size_t tabAt = static_cast<size_t>(static_cast<const char*>(tab) - line);
        cells.emplace_back(line + start, tabAt - start);
        // A TAB right before the line end closes the row without a further cell.
        if (tabAt + 1 == length)
            return;
        start = tabAt + 1;
    }
}
} // namespace

cRZTable::cRZTable(int32_t columns, int32_t rowCount)
{
    // A negative column count is taken as zero, since the cast to size_t would turn it into a huge
    // size.
    if (rowCount > 0)
        rows.assign(static_cast<size_t>(rowCount), std::vector<std::string>(static_cast<size_t>(columns > 0 ? columns : 0)));
}

void cRZTable::parse(const std::string& text, cRZTable& table)
{
    const char* bytes = text.c_str();
    const size_t end = std::strlen(bytes); // the text ends at its first NUL
    if (end == 0)
        return;

    // Open block-comment levels; at most one per line, so it cannot overflow.
    size_t commentDepth = 0;
    size_t position = 0;
    while (table.rows.size() < static_cast<size_t>(kMaxRows))
    {
        size_t lineEnd = position;
        while (lineEnd < end && !isLineEnd(bytes[lineEnd]))
            ++lineEnd;
        const char* line = bytes + position;
        const size_t length = lineEnd - position;

        // The row is added before the line is examined, so comment lines count too and row numbers
        // match line numbers.
        table.rows.emplace_back();
        const bool opens = startsWith(line, length, '/', '*');
        if (commentDepth > 0)
        {
            // Inside a comment just the first two bytes matter. Two opening lines need two closing
            // lines, and the closing line itself yields no cells because this branch has consumed
            // it.
            if (opens)
                ++commentDepth;
            else if (startsWith(line, length, '*', '/'))
                --commentDepth;
        }
        else if (opens)
            commentDepth = 1;
        else if (!(length >= 1 && line[0] == ';') && !startsWith(line, length, '/', '/'))
            splitCells(line, length, table.rows.back());

        if (lineEnd == end)
            return;
        position = lineEnd + 1;
        // CR LF is stepped over as one line end; otherwise each such line would be followed by an
        // empty row.
        if (bytes[lineEnd] == '\r' && position < end && bytes[position] == '\n')
            ++position;
        if (position == end) // a final line end opens no row
            return;
    }
}

int32_t cRZTable::getNumRows() const
{
    return static_cast<int32_t>(rows.size());
}

int32_t cRZTable::getNumColumns(int32_t row) const
{
    return static_cast<int32_t>(rows[static_cast<size_t>(row)].size());
}

bool cRZTable::hasCell(int32_t row, int32_t column) const
{
    // The signs are checked before the casts, as a negative index would become a large unsigned
    // one.
    return row >= 0 && column >= 0 && static_cast<size_t>(row) < rows.size() &&
           static_cast<size_t>(column) < rows[static_cast<size_t>(row)].size();
}

const std::string* cRZTable::findFilledCell(int32_t row, int32_t column) const
{
    if (!hasCell(row, column))
        return nullptr;
    const std::string& cell = rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
    // The pointer refers into the table and is valid until its rows change.
    return cell.empty() ? nullptr : &cell;
}

void cRZTable::throwFormat(int32_t row, int32_t column, const std::string& errorMessage)
{
    TRACED_THROW(xRZFormatException(errorMessage + CalcRowColumnString(row, column)));
}

std::string cRZTable::getString(int32_t row, int32_t column, const std::string& defaultValue) const
{
    const std::string* cell = findFilledCell(row, column);
    return cell != nullptr ? *cell : defaultValue;
}

std::string cRZTable::getStringOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const
{
    const std::string* cell = findFilledCell(row, column);
    if (cell == nullptr)
        throwFormat(row, column, errorMessage);
    // throwFormat does not return, so cell is not null here.
    return *cell;
}

int32_t cRZTable::getInt(int32_t row, int32_t column, int32_t defaultValue) const
{
    const std::string* cell = findFilledCell(row, column);
    int32_t value = 0;
    // A filled cell that fails to parse, such as "12x", gives the default just as a missing one
    // does.
    return cell != nullptr && stringToInt32(*cell, value) ? value : defaultValue;
}

int32_t cRZTable::getIntOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const
{
    const std::string* cell = findFilledCell(row, column);
    int32_t value = 0;
    if (cell == nullptr || !stringToInt32(*cell, value))
        throwFormat(row, column, errorMessage);
    return value;
}

double cRZTable::getDouble(int32_t row, int32_t column, double defaultValue) const
{
    const std::string* cell = findFilledCell(row, column);
    double value = 0.0;
    // stringToDouble may write value even when it fails, so the result goes through a local and is
    // used on success alone.
    return cell != nullptr && stringToDouble(*cell, value) ? value : defaultValue;
}

double cRZTable::getDoubleOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const
{
    const std::string* cell = findFilledCell(row, column);
    double value = 0.0;
    if (cell == nullptr || !stringToDouble(*cell, value))
        throwFormat(row, column, errorMessage);
    return value;
}

std::string cRZTable::CalcRowColumnString(int32_t row, int32_t column)
{
    // One-based, in 64 bits so that the largest index still prints right.
    return " (row " + std::to_string(static_cast<int64_t>(row) + 1) + ", column " +
           std::to_string(static_cast<int64_t>(column) + 1) + ")";
}
