// The cloud folder list: CSV rows read into names and revisions, and the Lua
// table text made of them, loaded back in a Lua 5.1 state and compared with
// the rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamber/gui/CloudFileList.h"
#include "tamber/lua/LuaBindingState.h"

namespace
{
/** The names and revisions a Lua state reads back from the table text. */
std::vector<cCloudFileEntry> loadInLua(const std::string& text)
{
    LuaBind::LuaState state;
    const LuaBind::LuaValueList results = state.doString("return " + text);
    std::vector<cCloudFileEntry> rows;
    const LuaBind::LuaValueMap& table = results.at(0).asTable();
    for (size_t i = 1; i <= table.size(); ++i)
    {
        const LuaBind::LuaValue& entry = results[0][LuaBind::LuaValue(double(i))];
        rows.push_back(cCloudFileEntry{entry[LuaBind::LuaValue(1.0)].asString(),
                                       int32_t(entry[LuaBind::LuaValue(2.0)].asNumber())});
    }
    return rows;
}

bool operator==(const cCloudFileEntry& a, const cCloudFileEntry& b)
{
    return a.name == b.name && a.revision == b.revision;
}
} // namespace

TEST(CloudFileListTest, RowsGiveRevisionsAsAtoiReadsThem)
{
    struct Case
    {
        const char* answer;
        std::vector<cCloudFileEntry> rows;
    };
    const Case cases[] = {
        {"3,notes.txt", {{"notes.txt", 3}}},
        {"3,a.txt\r\n4,b.txt\n", {{"a.txt", 3}, {"b.txt", 4}}},
        {"x,odd.txt", {{"odd.txt", 0}}},
        {"  -12abc,neg.txt", {{"neg.txt", -12}}},
        {"+7", {{"", 7}}},                     // one cell: no name
        {"1,a\n2", {{"a", 1}, {"", 2}}},       // a shorter row is padded
        {"99999999999,big", {{"big", 2147483647}}},
        {"-99999999999,small", {{"small", -2147483647 - 1}}},
        {"\"5\",\"quoted, name\"", {{"quoted, name", 5}}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        const std::vector<cCloudFileEntry> rows = parseCloudFileList(c.answer);
        ASSERT_EQ(c.rows.size(), rows.size()) << c.answer;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            EXPECT_EQ(c.rows[i].name, rows[i].name) << c.answer;
            EXPECT_EQ(c.rows[i].revision, rows[i].revision) << c.answer;
        }
    }
}

TEST(CloudFileListTest, TableTextHasTheListFormAndTheLowestSafeBracketLevel)
{
    EXPECT_EQ("{  { [[notes.txt]], 3},  }", cloudFileListLuaText({{"notes.txt", 3}}));
    EXPECT_EQ("{   }", cloudFileListLuaText({}));
    struct Case
    {
        const char* name;
        const char* literal;
    };
    const Case cases[] = {
        {"plain", "[[plain]]"},
        {"a]]b", "[=[a]]b]=]"},
        {"a]]b]=]", "[==[a]]b]=]]==]"},
        {"ends]", "[=[ends]]=]"},     // "ends]" + "]]" would close after "ends"
        {"ends]=", "[[ends]=]]"},     // level 0 is safe: "]=]" closes nothing
        {"x]=]", "[==[x]=]]==]"},
        {"a[[b", "[=[a[[b]=]"},      // Lua 5.1 refuses "[[" inside level 0
        {"a[=[b", "[[a[=[b]]"},
        {"\nline", "[[\n\nline]]"}, // the doubled line break is dropped by Lua
        {"a\r\nb", "\"a\\13\\10b\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.literal, luaTextLiteral(c.name)) << c.name;
}

TEST(CloudFileListTest, EveryNameAndRevisionComesBackFromLua)
{
    const std::vector<cCloudFileEntry> rows = {
        {"notes.txt", 3}, {"", 0},        {"]]", 1},          {"]", 2},           {"]=", 3},
        {"]=]", 4},       {"a]==", 5},    {"[[x]]", 6},       {"\n", 7},          {"\nstart", 8},
        {"\r", 9},        {"a\r\nb", 10}, {"q\"uo'te\\", 11}, {"\xC3\xA9\xFF", 12}, {"end\n", -2147483647 - 1},
    };
    const std::vector<cCloudFileEntry> back = loadInLua(cloudFileListLuaText(rows));
    ASSERT_EQ(rows.size(), back.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(rows[i] == back[i]) << i << ": " << back[i].name << " " << back[i].revision;
}
