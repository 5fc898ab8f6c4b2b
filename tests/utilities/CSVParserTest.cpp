/*
 * Checks cCSVParser, which parses the whole text in its constructor and then offers the rows,
 * their cells as C strings and an irregular mark. A length of -1 means up to the terminating 0
 * byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "utilities/CSVParser.h"

TEST(CSVParserTest, ParsesWholeZeroTerminatedText)
{
    const cCSVParser parser("Brindle,\"Brindle, Legacy\"\r\nsecond\r\n", -1, ',', '"', '\r', '\n');
    ASSERT_EQ(2u, parser.rows.size());
    EXPECT_STREQ("Brindle", parser.getCell(0, 0));
    EXPECT_STREQ("Brindle, Legacy", parser.getCell(0, 1));
    EXPECT_STREQ("second", parser.getCell(1, 0));
    EXPECT_STREQ("", parser.getCell(1, 1)); // padded
    // The second line has one cell where the first has two.
    EXPECT_EQ(1, parser.irregular);
}

TEST(CSVParserTest, LengthLimitsTheText)
{
    const char text[] = "a,b\nc,d";
    const cCSVParser parser(text, 3, ',', '"', '\r', '\n');
    ASSERT_EQ(1u, parser.rows.size());
    EXPECT_STREQ("b", parser.getCell(0, 1));
    EXPECT_EQ(0, parser.irregular);
}

TEST(CSVParserTest, NoRowsForEmptyOrMissingText)
{
    struct cCase
    {
        const char* text;
        int length;
    };
    // Only -1 asks for the terminator; another negative length, such as -5, gives no rows.
    for (const cCase& c : {cCase{"", -1}, cCase{"a,b", 0}, cCase{"a,b", -5}, cCase{nullptr, -1}, cCase{nullptr, 4}})
    {
        const cCSVParser parser(c.text, c.length, ',', '"', '\r', '\n');
        EXPECT_TRUE(parser.rows.empty());
        EXPECT_EQ(0, parser.irregular);
    }
}

TEST(CSVParserTest, MissingCellsReadAsEmptyText)
{
    const cCSVParser parser("x", -1, ',', '"', '\r', '\n');
    EXPECT_STREQ("x", parser.getCell(0, 0));
    EXPECT_STREQ("", parser.getCell(0, 7));
    EXPECT_STREQ("", parser.getCell(3, 0));
}

TEST(CSVParserTest, BlankLinesAndTrailingLineEnds)
{
    // A line end takes a directly following CR or LF with it. So one blank line after k1 vanishes,
    // while the third LF after k2 makes the empty row 2 and moves k3 to row 3.
    const cCSVParser parser("k1,v1\n\nk2,v2\n\n\nk3,v3\n", -1, ',', '"', '\r', '\n');
    ASSERT_EQ(4u, parser.rows.size());
    EXPECT_STREQ("k2", parser.getCell(1, 0));
    EXPECT_STREQ("", parser.getCell(2, 0));
    EXPECT_STREQ("v3", parser.getCell(3, 1));
}
