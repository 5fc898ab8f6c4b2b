/*
 * Checks the CSV reader at its three levels: a field, a row, and a table built by repeated row
 * calls. Each row call appends one row to the table and returns how many characters it used, and
 * the caller moves on by that amount until the text is used up. The table is kept rectangular by
 * padding with empty fields, and irregular turns to 1 once a row's width differs. Fields are
 * character vectors that end in a 0 byte. The wide functions are held to the same rules.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "utilities/CSVReader.h"

namespace
{
using tRows = std::vector<std::vector<std::string>>;

// A table's rows as plain strings without their 0 bytes, so that a test can compare them in one
// step.
struct cParsed
{
    tRows rows;
    int32_t irregular = 0;
};

// The callers' pattern: read rows until a call consumes the rest.
cParsed parseAll(const std::string& text)
{
    cCSVTable table;
    int32_t position = 0;
    const auto length = static_cast<int32_t>(text.size());
    // An empty text never reaches the reader and so gives no rows.
    while (position < length)
    {
        const int32_t remaining = length - position;
        const int32_t consumed = readCSVRow(table, text.data() + position, remaining, ',', '"', '\r', '\n');
        EXPECT_GE(consumed, 1);
        // The row is already in the table when this is checked, so leaving here loses nothing. The
        // test for less than 1 keeps a reader that makes no progress from looping forever.
        if (consumed >= remaining || consumed < 1)
            break;
        position += consumed;
    }
    cParsed parsed;
    parsed.irregular = table.irregular;
    for (const auto& row : table.rows)
    {
        parsed.rows.emplace_back();
        for (const auto& field : row)
        {
            EXPECT_FALSE(field.empty());
            EXPECT_EQ(0, field.back()) << "field must end in a 0 byte";
            // The size less one leaves out the closing 0 byte; an empty field is that byte alone.
            parsed.rows.back().emplace_back(field.data(), field.size() - 1);
        }
    }
    return parsed;
}

struct cRowCase
{
    const char* name;
    std::string text;
    tRows rows;
    int32_t irregular;
};

// Any two CR or LF characters in a row count as one line end. In "a\n\n\nb" the first two LFs end
// row a, the third ends an empty row, and b follows. A trailing separator opens another field only
// if a line end follows: "a,b," has two fields, "a,b,\n" three. In "\"a\"\"" the last two quotes
// read as one doubled quote, so the field is a" and was never closed. The irregular column stays
// at 1 even where two rows differ, as in the case with widths 3, 2 and 4.
const std::vector<cRowCase> kRowCases = {
    {"plain row with CR LF", "a,b,c\r\n", {{"a", "b", "c"}}, 0},
    {"doubled quote", "\"x\"\"y\"", {{"x\"y"}}, 0},
    {"quoted separator and line end", "\"a,\nb\",c", {{"a,\nb", "c"}}, 0},
    {"text after closing quote dropped", "\"ab\"x y,c", {{"ab", "c"}}, 0},
    {"two quotes alone", "\"\"", {{""}}, 0},
    {"two quotes then more fields", "\"\",z", {{"", "z"}}, 0},
    {"trailing separator at end of data", "a,b,", {{"a", "b"}}, 0},
    {"trailing separator before LF", "a,b,\n", {{"a", "b", ""}}, 0},
    {"one blank line swallowed", "a\n\nb", {{"a"}, {"b"}}, 0},
    {"second blank line is an empty row", "a\n\n\nb", {{"a"}, {""}, {"b"}}, 0},
    {"CR LF then LF gives an empty row", "a\r\n\nb", {{"a"}, {""}, {"b"}}, 0},
    {"all two-character line ends", "a\r\nb\n\rc\r\rd\n\ne", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}, 0},
    {"lone CR and lone LF", "a\rb\nc", {{"a"}, {"b"}, {"c"}}, 0},
    {"quote inside unquoted field", "ab\"c,d", {{"ab\"c", "d"}}, 0},
    {"unterminated quote takes the rest", "\"open,\nrest", {{"open,\nrest"}}, 0},
    {"quote on the last byte closes", "\"a\"", {{"a"}}, 0},
    {"doubled quote at the very end stays open", "\"a\"\"", {{"a\""}}, 0},
    {"spaces kept", " a , b ", {{" a ", " b "}}, 0},
    {"empty first field", ",a", {{"", "a"}}, 0},
    {"shorter row padded", "a,b,c\nd,e", {{"a", "b", "c"}, {"d", "e", ""}}, 1},
    {"longer row pads earlier rows", "a,b,c\nd,e\nf,g,h,i",
     {{"a", "b", "c", ""}, {"d", "e", "", ""}, {"f", "g", "h", "i"}}, 1},
    {"regular table", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, 0},
    {"quoted field followed by CR LF", "\"q\"\r\nx", {{"q"}, {"x"}}, 0},
};
} // namespace

TEST(CSVReaderTest, RowsFollowQuotingLineEndAndPaddingRules)
{
    for (const auto& c : kRowCases)
    {
        SCOPED_TRACE(c.name);
        const cParsed parsed = parseAll(c.text);
        EXPECT_EQ(c.rows, parsed.rows);
        EXPECT_EQ(c.irregular, parsed.irregular);
    }
}

// Padding to the widest row is bounded by the text: a short text of one-field rows with one very wide row (after
// them or before them) would otherwise pad into gigabytes (6000 rows x 6001 fields from 18 KB). The rows that
// would pass the bound are left out and counted, the table is irregular, and what was kept stays padded.
TEST(CSVReaderTest, PaddingNeverHoldsFarMoreFieldsThanTheTextHasCharacters)
{
    const int rows = 6000;
    std::string narrowRows;
    for (int r = 0; r < rows; ++r)
        narrowRows += "x\n";
    // 6000 separators before a line end make 6001 fields, because the empty one after the last
    // separator counts there.
    const std::string wideRow = std::string(rows, ',') + "\n";
    for (const bool wideFirst : {false, true})
    {
        SCOPED_TRACE(wideFirst ? "wide row first" : "wide row last");
        const std::string text = wideFirst ? wideRow + narrowRows : narrowRows + wideRow;
        cCSVTable table;
        int32_t position = 0;
        const auto length = static_cast<int32_t>(text.size());
        while (position < length)
        {
            // The same loop as in parseAll, written out because the test needs the table itself
            // with its droppedRows.
            const int32_t consumed = readCSVRow(table, text.data() + position, length - position, ',', '"', '\r', '\n');
            if (consumed >= length - position || consumed < 1)
                break;
            position += consumed;
        }
        ASSERT_FALSE(table.rows.empty());
        // With each row padded to the same width, the first one gives the width of all.
        const size_t width = table.rows.front().size();
        size_t fields = 0;
        for (const auto& row : table.rows)
        {
            ASSERT_EQ(width, row.size());
            fields += row.size();
        }
        // The larger of the two limits holds, so a short text may still use the fixed minimum.
        EXPECT_LE(fields, std::max(kCSVFieldsPerCharacter * text.size(), kCSVMinFieldLimit));
        // With the wide row last, the kept rows have one field each in the text, so the mark can
        // only come from the row left out.
        EXPECT_EQ(1, table.irregular);
        EXPECT_GT(table.droppedRows, 0);
        if (!wideFirst)
        {
            EXPECT_EQ(size_t(rows), table.rows.size()) << "every narrow row is kept, the wide one left out";
            EXPECT_EQ(1, table.droppedRows);
        }
        else
            EXPECT_EQ(size_t(rows + 1), table.rows.size() + size_t(table.droppedRows));
    }
}

TEST(CSVReaderTest, RowReturnsOffsetAfterItsLineEnd)
{
    struct cCase
    {
        std::string text;
        int32_t consumed;
    };
    // The offset includes the whole line end and any text that was dropped. "a\n\nb" gives 3, for
    // a and both LFs; "\"a\nb\"\nc" gives 6, since the LF inside the quotes does not end the row;
    // "\"ab\"junk" gives 8 although junk is not kept.
    const std::vector<cCase> cases = {
        {"a,b,c\r\n", 7}, {"a,b,c\r\nd", 7}, {"a\n\nb", 3}, {"a\n\n\nb", 3}, {"\"a\nb\"\nc", 6},
        {"abc", 3},       {",", 1},         {"\n", 1},     {"\"ab\"junk", 8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        cCSVTable table;
        EXPECT_EQ(c.consumed, readCSVRow(table, c.text.data(), static_cast<int32_t>(c.text.size()), ',', '"', '\r', '\n'));
        EXPECT_EQ(1u, table.rows.size());
    }
}

TEST(CSVReaderTest, RowNeverReadsPastItsLength)
{
    // The bytes after the given length must not change the row.
    const std::string text = "\"ab\"\"cd,\"\"";
    // The lengths cut the text at each awkward place. At 4 it ends on a quote that could close the
    // field or begin a doubled one, and the reader must decide without looking at the next
    // character.
    for (int32_t length = 1; length <= static_cast<int32_t>(text.size()); ++length)
    {
        // With a block of just this size, a memory checker can notice a read of even one byte too
        // many.
        std::vector<char> exact(text.begin(), text.begin() + length); // heap block of exactly length bytes
        cCSVTable table;
        const int32_t consumed = readCSVRow(table, exact.data(), length, ',', '"', '\r', '\n');
        EXPECT_GE(consumed, 1);
        EXPECT_LE(consumed, length);
    }
}

TEST(CSVReaderTest, FieldCountStopsAtClosingQuoteOrDelimiter)
{
    struct cCase
    {
        std::string text;
        int32_t count;
        std::string field;
    };
    // The count is the offset of the character that stopped the field, so a closing quote is not
    // included: "\"ab\",c" gives 3 and "\"a\"\"b\"" gives 5. Without a closing quote, as in
    // "\"abc", it is the full length.
    const std::vector<cCase> cases = {
        {"\"ab\",c", 3, "ab"},  {"\"a\"\"b\"", 5, "a\"b"}, {"\"abc", 4, "abc"}, {"ab,c", 2, "ab"},
        {",c", 0, ""},          {"\r", 0, ""},            {"ab", 2, "ab"},      {"\"", 1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<char> field;
        EXPECT_EQ(c.count, readCSVField(field, c.text.data(), static_cast<int32_t>(c.text.size()), ',', '"', '\r', '\n'));
        ASSERT_FALSE(field.empty());
        // Built from the bare pointer, this relies on the 0 byte at the field's end.
        EXPECT_EQ(c.field, std::string(field.data()));
    }
}

TEST(CSVReaderTest, EmptyDataAppendsAnEmptyPaddedRow)
{
    cCSVTable table;
    const std::string text = "a,b";
    readCSVRow(table, text.data(), 3, ',', '"', '\r', '\n');
    // With no data the call uses nothing and yet appends a row, padded here to two fields. This is
    // why the reading loops test the position before they call.
    EXPECT_EQ(0, readCSVRow(table, text.data(), 0, ',', '"', '\r', '\n'));
    ASSERT_EQ(2u, table.rows.size());
    EXPECT_EQ(2u, table.rows[1].size());
    EXPECT_EQ(1, table.irregular);
}

TEST(CSVReaderTest, WideRowsUseTheSameRules)
{
    // One row with a quoted separator and a doubled quote, then a shorter row whose | is ordinary
    // text. The second row gets padded, so the table ends up irregular.
    const std::wstring text = L"a,\"b,\"\"c\"\r\nd|\u00e9";
    cCSVTableWide table;
    int32_t position = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (position < length)
    {
        const int32_t consumed =
            readCSVRowWide(table, text.data() + position, length - position, L',', L'"', L'\r', L'\n');
        if (consumed >= length - position)
            break;
        position += consumed;
    }
    ASSERT_EQ(2u, table.rows.size());
    EXPECT_EQ(std::wstring(L"a"), table.rows[0][0].data());
    EXPECT_EQ(std::wstring(L"b,\"c"), table.rows[0][1].data());
    EXPECT_EQ(std::wstring(L"d|\u00e9"), table.rows[1][0].data());
    EXPECT_EQ(std::wstring(L""), table.rows[1][1].data());
    EXPECT_EQ(1, table.irregular);

    std::vector<wchar_t> field;
    // 2 for the opening quote and the x; the closing quote is not counted, as in the narrow
    // version.
    EXPECT_EQ(2, readCSVFieldWide(field, L"\"x\"", 3, L',', L'"', L'\r', L'\n'));
    EXPECT_EQ(std::wstring(L"x"), field.data());
}
