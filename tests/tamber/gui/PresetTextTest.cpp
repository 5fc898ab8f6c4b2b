// Preset rows and state dump lines as texts, and preset texts read back as CSV.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tamber/gui/PresetText.h"

using tState = std::map<std::string, std::string>;

TEST(PresetTextTest, RowsAndDumpLinesAreInNameOrder)
{
    const tState state = {{"b", "2"}, {"a", "x y"}, {"c", ""}};
    EXPECT_EQ("a,\"x y\"\nb,\"2\"\nc,\"\"\n", formatPresetRows(state));
    EXPECT_EQ("a = \"x y\"\nb = \"2\"\nc = \"\"\n", formatStateDump(state));
    EXPECT_EQ(state, parsePresetText(formatPresetRows(state)));
}

TEST(PresetTextTest, APresetValueReadsBackWholeWhateverItHolds)
{
    const tState state = {{"Kit", "my \"best\" kit, v2"}, {"Note", "line 1\r\nline 2\n"}, {"Quote", "\""}};
    EXPECT_EQ("Kit,\"my \"\"best\"\" kit, v2\"\n", formatPresetRows({*state.begin()}));
    EXPECT_EQ(state, parsePresetText(formatPresetRows(state)));
}

TEST(PresetTextTest, PresetTextsReadAsCsvRows)
{
    struct Case
    {
        const char* text;
        tState state;
    };
    const Case cases[] = {
        {"Gain,\"0.5\"\n", {{"Gain", "0.5"}}},
        {"Gain\nMode\n", {{"Gain", ""}, {"Mode", ""}}}, // no second cell anywhere
        {"Name,\"say \"\"hi\"\"\"\n", {{"Name", "say \"hi\""}}},
        {"a,\"1\"\r\nb,\"2\"\r\n", {{"a", "1"}, {"b", "2"}}},
        {"a,\"1\"\n\nb,\"2\"\n", {{"a", "1"}, {"b", "2"}}},               // LF LF is one line end
        {"a,\"1\"\r\n\r\nb,\"2\"\r\n", {{"a", "1"}, {"", ""}, {"b", "2"}}}, // an empty CR LF line is a row
        {"a,\"1\"\na,\"2\"\n", {{"a", "2"}}},                             // the later row wins
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.state, parsePresetText(c.text)) << c.text;
}
