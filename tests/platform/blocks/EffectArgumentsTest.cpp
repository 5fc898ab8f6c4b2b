/*
 * Pins down how effect argument text is split into cells, scanned for keywords and read as
 * integers. Two helpers feed the same text and key list to the two scanners, so a table of inputs
 * can hold both results side by side. The other tests check quoting and number parsing alone.
 */
#include "platform/blocks/EffectArguments.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace
{

// The value the rule gives "wsize" in text, none when it gives none.
std::optional<int32_t> keywordScan(const std::string& text)
{
    std::optional<int32_t> found;
    scanEffectKeywordCells(readEffectArgumentCells(text), {"wsize", "size"},
                           [&](std::string_view key, std::string_view value) {
                               // A later match overwrites an earlier one, so
                               // "mono,wsize,5,wsize,6" gives 6.
                               if (key == "wsize")
                                   found = effectArgumentInt(value);
                           });
    return found;
}

// Pairs are counted from the first cell, so in "foo,wsize,10" the pair is foo/wsize and 10 is left
// over, giving none; keywordScan skips the unknown "foo" alone and finds 10.
std::optional<int32_t> pairScan(const std::string& text)
{
    std::optional<int32_t> found;
    scanEffectKeyValuePairs(readEffectArgumentCells(text), {"wsize", "size"},
                            [&](std::string_view key, std::string_view value) {
                                if (key == "wsize")
                                    found = effectArgumentInt(value);
                            });
    return found;
}

} // namespace

TEST(EffectArgumentsTest, TheTwoScanRulesDifferOnStrayCells)
{
    struct cCase
    {
        const char* text;
        std::optional<int32_t> keyword, pairs;
    };
    const cCase cases[] = {
        {"wsize,10", 10, 10},
        {"foo,wsize,10", 10, std::nullopt},
        {"foo,bar,wsize,7", 7, 7},
        {"wsize", std::nullopt, std::nullopt},
        {"size,wsize,3", std::nullopt, std::nullopt}, // "size" consumes "wsize" under both rules
        {"\"wsize\",\"12\"", 12, 12},
        {"mono,wsize,5,wsize,6", 6, std::nullopt},
        {"x\nwsize,5", std::nullopt, std::nullopt}, // only the first row counts
        {"wsize,5\r\nwsize,9", 5, 5},
        {"", std::nullopt, std::nullopt},
    };
    for (const cCase& c : cases)
    {
        EXPECT_EQ(keywordScan(c.text), c.keyword) << c.text;
        EXPECT_EQ(pairScan(c.text), c.pairs) << c.text;
    }
}

TEST(EffectArgumentsTest, CellsKeepQuotedSeparators)
{
    const auto cells = readEffectArgumentCells("a,\"b,c\",,d");
    // Stops the test on a wrong count, since the lines below index into cells.
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[1], "b,c");
    EXPECT_EQ(cells[2], "");
}

TEST(EffectArgumentsTest, IntegersReadLikeAtoi)
{
    struct cCase
    {
        const char* cell;
        int32_t value;
    };
    // Out-of-range numbers clamp to the int32_t limits, which atoi itself does not promise.
    for (const cCase c : {cCase{"200", 200}, cCase{"12abc", 12}, cCase{"-3", -3}, cCase{" +7", 7},
                          cCase{"abc", 0}, cCase{"", 0}, cCase{"99999999999", INT32_MAX},
                          cCase{"-99999999999", INT32_MIN}, cCase{"1.9", 1}})
        EXPECT_EQ(effectArgumentInt(c.cell), c.value) << c.cell;
}
