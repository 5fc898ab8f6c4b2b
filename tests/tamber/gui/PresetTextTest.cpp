// Preset rows and state dump lines as texts, and preset texts read back
// strictly: whole rows only, the count row telling a whole preset from a cut one.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tamber/gui/PresetText.h"

using tState = std::map<std::string, std::string>;

// The map sorts its keys, so both texts come out as a, b, c although b is listed first below. The
// count row counts only the rows after it: 3 here, not 4.
TEST(PresetTextTest, RowsAndDumpLinesAreInNameOrder)
{
    // The empty value of c still gets a row with an empty pair of quotes, so it reads back as a
    // present key and not as a missing one.
    const tState state = {{"b", "2"}, {"a", "x y"}, {"c", ""}};
    EXPECT_EQ("PresetRowCount,\"3\"\na,\"x y\"\nb,\"2\"\nc,\"\"\n", formatPresetRows(state));
    EXPECT_EQ("a = \"x y\"\nb = \"2\"\nc = \"\"\n", formatStateDump(state));
    const cPresetText read = readPresetText(formatPresetRows(state));
    EXPECT_EQ(state, read.state);
    EXPECT_TRUE(read.counted);
    EXPECT_EQ("", read.problem);
}

TEST(PresetTextTest, APresetValueReadsBackWholeWhateverItHolds)
{
    // These values hold what the row format itself uses: commas, quotes and both kinds of line
    // break. None of them may end a value early on the way back.
    const tState state = {{"Kit", "my \"best\" kit, v2"}, {"Note", "line 1\r\nline 2\n"}, {"Quote", "\""}};
    // The first entry of the map is Kit, so this makes a preset of one row. Quotes inside the
    // value are doubled, while its comma stays as it is.
    EXPECT_EQ("PresetRowCount,\"1\"\nKit,\"my \"\"best\"\" kit, v2\"\n", formatPresetRows({*state.begin()}));
    EXPECT_EQ(state, readPresetText(formatPresetRows(state)).state);
}

TEST(PresetTextTest, WholeRowsReadAndEverythingElseIsRefused)
{
    struct Case
    {
        const char* text;
        // Left empty in the refused cases, where the loop requires an empty state instead of
        // comparing with this one.
        tState state;  // when read whole
        // True once a valid count row leads the text, even when it counts 0 rows. Texts without a
        // count row still read whole, with this false.
        bool counted;
        const char* problem; // part of the problem, or null when it reads whole
    };
    const Case cases[] = {
        {"Gain,\"0.5\"\n", {{"Gain", "0.5"}}, false, nullptr},
        {"Name,\"say \"\"hi\"\"\"\n", {{"Name", "say \"hi\""}}, false, nullptr},
        {"a,\"1\"\r\nb,\"2\"\r\n", {{"a", "1"}, {"b", "2"}}, false, nullptr},
        {"a,\"1\"\n\n\r\nb,\"2\"\r", {{"a", "1"}, {"b", "2"}}, false, nullptr}, // empty lines are skipped
        {"a,\"1\"\na,\"2\"\n", {{"a", "2"}}, false, nullptr},                 // the later row wins
        {"PresetRowCount,\"1\"\na,\"1\"\n", {{"a", "1"}}, true, nullptr},
        {"PresetRowCount,\"0\"\n", {}, true, nullptr},
        {"", {}, false, nullptr},
        {"Gain\nMode\n", {}, false, "row 1 has no value"},
        {"a,\"1\"\nsfx_Sus", {}, false, "row 2 has no value"},
        {"a,\"0.1", {}, false, "row 1 (a) is cut inside its value"},
        {"a,\"0.1\"", {}, false, "row 1 (a) is cut after its value"},
        {"a,0.1\n", {}, false, "row 1 (a) has no quoted value"},
        {"a,\"1\"x\n", {}, false, "row 1 (a) holds more than a quoted value"},
        {",\"1\"\n", {}, false, "row 1 has no name"},
        {"PresetRowCount,\"2\"\na,\"1\"\n", {}, false, "ends a preset of 1 rows whose first row counts 2"},
        {"PresetRowCount,\"1\"\na,\"1\"\nb,\"2\"\n", {}, false, "ends a preset of 2 rows whose first row counts 1"},
        {"PresetRowCount,\"x\"\na,\"1\"\n", {}, false, "row 1 holds no row count (x)"},
        {"PresetRowCount,\"+1\"\na,\"1\"\n", {}, false, "row 1 holds no row count (+1)"},
        {"a,\"1\"\nPresetRowCount,\"1\"\n", {}, false, "row 2 is a row count after the first row"},
    };
    for (const Case& c : cases)
    {
        const cPresetText read = readPresetText(c.text);
        if (c.problem == nullptr)
        {
            EXPECT_EQ("", read.problem) << c.text;
            EXPECT_EQ(c.state, read.state) << c.text;
            EXPECT_EQ(c.counted, read.counted) << c.text;
        }
        else
        {
            EXPECT_NE(std::string::npos, read.problem.find(c.problem)) << c.text << ": " << read.problem;
            // A refusal keeps no partial result: in a,"1" followed by a cut sfx_Sus, the good
            // first row is dropped as well.
            EXPECT_TRUE(read.state.empty()) << c.text;
        }
    }
    // The text ends at its first 0.
    const std::string withZero("PresetRowCount,\"1\"\na,\"1\"\n\0b,\"2\"\n", 32);
    // The length 32 carries the bytes after the 0 into the string. Had row b been read, 2 rows
    // would stand against a count of 1 and the text would be refused, so a state holding only a
    // proves that reading stopped.
    EXPECT_EQ((tState{{"a", "1"}}), readPresetText(withZero).state);
}
