/*
 * Pins down how tab-separated text becomes rows and cells, and what the readers give for good,
 * empty, missing and malformed cells. Most tests build a table through parse, then compare its
 * whole content through rowsOf or single cells through the typed getters. A getter comes in two
 * forms: one returns the caller's default, the other throws xRZFormatException with the cell's
 * position. Row and column arguments count from 0, positions in messages from 1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/Exceptions.h"
#include "utilities/RZTable.h"
#include "CommaLocale.h"
#include "TraceCapture.h"

// The base supplies capture, which the throw test searches for the traced exception.
class RZTableTest : public TraceFixture
{
};

namespace
{
using tTableRows = std::vector<std::vector<std::string>>;

// Every cell of the table as read through the public readers.
tTableRows rowsOf(const cRZTable& table)
{
    // Rows may differ in length, so the column count is asked row by row. A row without cells
    // stays an empty vector, which keeps blank and comment lines visible in a comparison.
    tTableRows rows(static_cast<size_t>(table.getNumRows()));
    for (int32_t r = 0; r < table.getNumRows(); ++r)
        for (int32_t c = 0; c < table.getNumColumns(r); ++c)
        {
            EXPECT_TRUE(table.hasCell(r, c));
            rows[static_cast<size_t>(r)].push_back(table.getString(r, c, ""));
        }
    return rows;
}

tTableRows parsed(const std::string& text)
{
    // parse appends, so the table has to start with no rows for the result to show the text alone.
    cRZTable table(0, 0);
    cRZTable::parse(text, table);
    return rowsOf(table);
}

// A one-cell table holding text, for the number readers.
cRZTable cellTable(const std::string& text)
{
    cRZTable table(0, 0);
    cRZTable::parse(text, table);
    return table;
}
} // namespace

TEST_F(RZTableTest, LineEndsAndCells)
{
    struct cCase
    {
        const char* name;
        std::string text;
        tTableRows rows;
    };
    // A line end closes a row, and text left after the last one forms a final row: in "x\n\n" the
    // first LF closes x, the second closes an empty row, and nothing is left for a third. TABs
    // work alike within a row: in "x\t\t" the first ends x, the second ends an empty cell, and no
    // cell follows.
    const std::vector<cCase> cases = {
        {"empty text", "", {}},
        {"one LF", "\n", {{}}},
        {"CR LF", "x\ty\r\nz", {{"x", "y"}, {"z"}}},
        {"lone CR", "x\ty\rz", {{"x", "y"}, {"z"}}},
        {"lone LF", "x\ty\nz", {{"x", "y"}, {"z"}}},
        {"SUB", "x\ty\x1Az", {{"x", "y"}, {"z"}}},
        {"LF CR is two line ends", "x\ty\n\rz", {{"x", "y"}, {}, {"z"}}},
        {"final line end opens no row", "x\n", {{"x"}}},
        {"final empty line is a row", "x\n\n", {{"x"}, {}}},
        {"blank line inside", "a\n\nb", {{"a"}, {}, {"b"}}},
        {"one trailing TAB adds no cell", "x\t", {{"x"}}},
        {"two trailing TABs add one empty cell", "x\t\t", {{"x", ""}}},
        {"TAB before CR LF closes the row", "x\t\r\ny", {{"x"}, {"y"}}},
        {"inner empty cell", "x\t\ty", {{"x", "", "y"}}},
        {"leading TAB starts with an empty cell", "\tx", {{"", "x"}}},
        {"lone TAB is one empty cell", "\t", {{""}}},
        {"spaces stay", " a \t b ", {{" a ", " b "}}},
        {"byte-order mark is an ordinary byte", "\xEF\xBB\xBFx\ty", {{"\xEF\xBB\xBFx", "y"}}},
        {"text ends at its first NUL", std::string("a\tb\0c\nd", 7), {{"a", "b"}}},
        {"quotes are ordinary", "\"a\tb\"", {{"\"a", "b\""}}},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(c.rows, parsed(c.text)) << c.name;
}

TEST_F(RZTableTest, CommentsKeepTheirRowsAndNest)
{
    struct cCase
    {
        const char* name;
        std::string text;
        tTableRows rows;
    };
    // An opening marker at the start of a line raises the depth and a closing one lowers it. With
    // two opened and one closed the depth is still 1, so b leaves an empty row; after the second
    // close, c is data again.
    const std::vector<cCase> cases = {
        {"semicolon line", ";c\tx\na", {{}, {"a"}}},
        {"double slash line", "//c\na", {{}, {"a"}}},
        {"nested block comments", "/*\na\n/*\n*/\nb", {{}, {}, {}, {}, {}}},
        {"one more close re-enables", "/*\na\n/*\n*/\nb\n*/\nc", {{}, {}, {}, {}, {}, {}, {"c"}}},
        {"rest of opening and closing lines ignored", "/* x */\ta\nb\n*/ y\tz\nc", {{}, {}, {}, {"c"}}},
        {"never closed runs to the end", "/*\na\nb", {{}, {}, {}}},
        {"slash and other byte is data", "/x\ta", {{"/x", "a"}}},
        {"close outside a comment is data", "*/\ta", {{"*/", "a"}}},
        {"markers after the first bytes are data", "a;\tb//\tc/*\n*/", {{"a;", "b//", "c/*"}, {"*/"}}},
        {"single slash is data", "/", {{"/"}}},
        {"indented marker is data", " ;a", {{" ;a"}}},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(c.rows, parsed(c.text)) << c.name;
}

TEST_F(RZTableTest, RowNumbersInMessagesAreLineNumbers)
{
    // The comment line takes row 0, so the cell holding x is at (1, 1) and is reported as row 2,
    // column 2.
    const cRZTable table = cellTable(";header\nname\tx");
    ASSERT_EQ(2, table.getNumRows());
    EXPECT_EQ("name", table.getString(1, 0, ""));
    try
    {
        table.getIntOrThrow(1, 1, "bad count");
        FAIL() << "no throw";
    }
    catch (const xRZFormatException& caught)
    {
        EXPECT_STREQ("bad count (row 2, column 2)", caught.what());
    }
}

TEST_F(RZTableTest, ConstructorAndParseAppend)
{
    const cRZTable empty(0, 0);
    EXPECT_EQ(0, empty.getNumRows());
    EXPECT_FALSE(empty.hasCell(0, 0));

    // The constructor takes columns first, then rows: (3, 2) gives two rows of three empty cells.
    cRZTable table(3, 2);
    EXPECT_EQ((tTableRows{{"", "", ""}, {"", "", ""}}), rowsOf(table));
    cRZTable::parse("a\tb\n", table);
    cRZTable::parse("c", table);
    EXPECT_EQ((tTableRows{{"", "", ""}, {"", "", ""}, {"a", "b"}, {"c"}}), rowsOf(table));
}

TEST_F(RZTableTest, CellPresenceAndStrings)
{
    const cRZTable table = cellTable("a\t\tc");
    EXPECT_TRUE(table.hasCell(0, 1));
    EXPECT_EQ("dflt", table.getString(0, 1, "dflt")) << "an empty cell reads like a missing one";
    EXPECT_EQ("c", table.getString(0, 2, "dflt"));
    // One past the last column, one past the last row, then a negative row and a negative column:
    // each counts as missing, not as an error of the caller.
    for (const auto& rc : std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 0}, {-1, 0}, {0, -1}})
    {
        EXPECT_FALSE(table.hasCell(rc.first, rc.second));
        EXPECT_EQ("dflt", table.getString(rc.first, rc.second, "dflt"));
        EXPECT_THROW(table.getStringOrThrow(rc.first, rc.second, "m"), xRZFormatException);
    }
    EXPECT_EQ("a", table.getStringOrThrow(0, 0, "m"));
    EXPECT_THROW(table.getStringOrThrow(0, 1, "m"), xRZFormatException);
}

TEST_F(RZTableTest, IntegerCells)
{
    struct cCase
    {
        const char* cell;
        bool valid;
        int32_t value;
    };
    // A leading space and one sign are accepted, then digits must run to the end of the cell, so
    // "42 " fails where " 42" passes.
    const std::vector<cCase> cases = {
        {"42", true, 42},
        {" 42", true, 42},
        {"+7", true, 7},
        {"-13", true, -13},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"42 ", false, 0},
        {"4.2", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"x", false, 0},
        {"+", false, 0},
        {"", false, 0},
        // Out of the 32-bit range: malformed, never cut to the low bits.
        {"4294967296", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const cCase& c : cases)
    {
        // The k in front puts the tested cell in column 1. For the empty text the row is "k\t",
        // whose trailing TAB adds no cell, so that case reads a missing one.
        const cRZTable table = cellTable(std::string("k\t") + c.cell);
        if (c.valid)
        {
            EXPECT_EQ(c.value, table.getInt(0, 1, -5)) << c.cell;
            EXPECT_EQ(c.value, table.getIntOrThrow(0, 1, "m")) << c.cell;
        }
        else
        {
            // No valid case has the value -5, so the default cannot be mistaken for a parsed
            // number.
            EXPECT_EQ(-5, table.getInt(0, 1, -5)) << c.cell;
            EXPECT_THROW(table.getIntOrThrow(0, 1, "m"), xRZFormatException) << c.cell;
        }
    }
}

TEST_F(RZTableTest, FloatingPointCellsUnderACommaLocale)
{
    // With a comma as the locale's decimal point, strtod would take "0,25" whole and stop at the
    // point of "0.25". The getters must do the opposite.
    cCommaLocale commaLocale;
    ASSERT_COMMA_LOCALE(commaLocale);
    struct cCase
    {
        const char* cell;
        bool valid;
        double value;
    };
    // Hexadecimal floats are accepted here, although integer cells refuse "0x10": 0x1p-2 is 1 *
    // 2^-2 = 0.25.
    const std::vector<cCase> cases = {
        {"1e3", true, 1000.0}, {"0.25", true, 0.25}, {" -1.5", true, -1.5},  {"0x1p-2", true, 0.25},
        {"1x", false, 0.0},    {"0,25", false, 0.0}, {"1.5 ", false, 0.0}, {"", false, 0.0},
    };
    for (const cCase& c : cases)
    {
        const cRZTable table = cellTable(std::string("k\t") + c.cell);
        if (c.valid)
        {
            EXPECT_EQ(c.value, table.getDouble(0, 1, -5.0)) << c.cell;
            EXPECT_EQ(c.value, table.getDoubleOrThrow(0, 1, "m")) << c.cell;
        }
        else
        {
            EXPECT_EQ(-5.0, table.getDouble(0, 1, -5.0)) << c.cell;
            EXPECT_THROW(table.getDoubleOrThrow(0, 1, "m"), xRZFormatException) << c.cell;
        }
    }
    // The words inf and nan count as numbers, so a caller that needs a finite value has to check
    // for it.
    const cRZTable words = cellTable("inf\tnan");
    EXPECT_TRUE(std::isinf(words.getDouble(0, 0, 0.0)));
    EXPECT_TRUE(std::isnan(words.getDouble(0, 1, 0.0)));
}

TEST_F(RZTableTest, ThrowNamesTheCellAndIsTraced)
{
    cRZTable table(0, 0);
    // Four LFs make rows 0 to 3 empty, and the leading TAB makes cell 0 of row 4 empty. So b is at
    // (4, 2), reported as row 5, column 3.
    cRZTable::parse("\n\n\n\n\ta\tb", table);
    try
    {
        table.getIntOrThrow(4, 2, "bad");
        FAIL() << "no throw";
    }
    catch (const xRZFormatException& caught)
    {
        EXPECT_STREQ("bad (row 5, column 3)", caught.what());
    }
    // The trace carries the source text of the throw expression, so rewording that expression also
    // means changing this string.
    EXPECT_TRUE(capture.anyContains(
        "Exception xRZFormatException(errorMessage + CalcRowColumnString(row, column)) thrown at "));
    EXPECT_TRUE(capture.anyContains("RZTable.cpp:"));

    // The table is unchanged and still usable after a throw.
    EXPECT_EQ(5, table.getNumRows());
    EXPECT_EQ("b", table.getString(4, 2, ""));
    EXPECT_THROW(table.getDoubleOrThrow(9, 0, "missing"), xRZFormatException);
}

TEST_F(RZTableTest, RowColumnText)
{
    EXPECT_EQ(" (row 1, column 1)", cRZTable::CalcRowColumnString(0, 0));
    EXPECT_EQ(" (row 10, column 100)", cRZTable::CalcRowColumnString(9, 99));
    // INT32_MAX + 1 does not fit in 32 bits, so the step from index to position has to be computed
    // in a wider type.
    EXPECT_EQ(" (row 2147483648, column 1)", cRZTable::CalcRowColumnString(INT32_MAX, 0));
}
