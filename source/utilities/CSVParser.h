#pragma once
// A whole CSV text parsed at once into a table of rows with the row reader's
// rules (utilities/CSVReader.h).

#include <cstddef>
#include <string>

#include "utilities/CSVReader.h"

/** The rows of a whole CSV text; the table part is what readCSVRow appends to. */
class cCSVParser : public cCSVTable
{
public:
    /** Parses text (length -1: up to its terminating 0; below 1: no rows) row by row. */
    cCSVParser(const char* text, int length, char separator, char quote, char lineEnd, char secondLineEnd);

    /** The cell as a C string, or the empty text when the table has no such cell. */
    const char* getCell(size_t row, size_t column) const;

private:
    std::string emptyText;
};
