#pragma once
// The reader of tab-separated text tables (plug-chain tables, sampler
// configurations, multisample stack files): rows of byte cells and typed reads
// of single cells.
//
// Format: CR LF, a lone LF, a lone CR and SUB (0x1A) each end a line (LF CR is
// two line ends); the text ends at its end or at its first NUL. Every line is
// one row, so row numbers are line numbers; a line end at the very end of the
// text opens no further row. TAB separates cells, except that a TAB directly
// before the line end closes the row without adding a cell. No quoting, no
// trimming, no decoding (a byte-order mark stays in the first cell). Comments
// are recognised only by a line's first bytes: ";" and "//" make a comment
// line; "/*" opens a block comment level and "*/" closes one (levels nest, the
// rest of such a line is ignored); comment lines are rows without cells.

#include <cstdint>
#include <string>
#include <vector>

class cRZTable
{
public:
    /** Most rows a table holds, and most cells a row holds: every index fits an int. */
    static constexpr int32_t kMaxRows = INT32_MAX;
    static constexpr int32_t kMaxCellsPerRow = INT32_MAX;

    /** A table of rows rows of columns empty cells each; (0, 0) is an empty table. */
    cRZTable(int32_t columns, int32_t rows);

    /** Appends the rows of text to table; never fails. Rows beyond kMaxRows and cells beyond kMaxCellsPerRow are dropped. */
    static void parse(const std::string& text, cRZTable& table);

    /** Number of rows. */
    int32_t getNumRows() const;
    /** Number of cells of an existing row (the caller checks 0 <= row < getNumRows()). */
    int32_t getNumColumns(int32_t row) const;
    /** True when the cell exists; an empty cell exists. */
    bool hasCell(int32_t row, int32_t column) const;

    /** The cell's text, or defaultValue when the cell is missing or empty. */
    std::string getString(int32_t row, int32_t column, const std::string& defaultValue) const;
    /** The cell's text; throws xRZFormatException(errorMessage + CalcRowColumnString) when it is missing or empty. */
    std::string getStringOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const;
    /** The cell as a whole decimal 32-bit integer, or defaultValue when missing, empty, malformed or out of range. */
    int32_t getInt(int32_t row, int32_t column, int32_t defaultValue) const;
    /** getInt that throws as getStringOrThrow does instead of giving a default. */
    int32_t getIntOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const;
    /** The cell as a whole floating-point number (C locale), or defaultValue when missing, empty or malformed. */
    double getDouble(int32_t row, int32_t column, double defaultValue) const;
    /** getDouble that throws as getStringOrThrow does instead of giving a default. */
    double getDoubleOrThrow(int32_t row, int32_t column, const std::string& errorMessage) const;

    /** " (row R, column C)" with one-based R and C, for messages about a cell. */
    static std::string CalcRowColumnString(int32_t row, int32_t column);

private:
    /** The cell when it exists and is not empty, else null. */
    const std::string* findFilledCell(int32_t row, int32_t column) const;
    [[noreturn]] static void throwFormat(int32_t row, int32_t column, const std::string& errorMessage);

    std::vector<std::vector<std::string>> rows;
};
