// The plug state as a GUI script reads, restores and dumps it through
// `cpp:proc`, and presets loaded from and saved to the loopback endpoint:
// what the server received (method, path, decoded fields) and what the store
// holds afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../utilities/CommaLocale.h"
#include "CloudEndpointFixture.h"

namespace
{
// Calls the state and preset procedures from Lua and checks both the store and the loopback
// server. A test opens a window with stateWindow(), whose store starts with Drive 0.25, Mode
// "soft" and product "Brindle", and gives the server its replies through answer() before the
// script fetches them. Calls meant to succeed go through lua(), while luaError() hands back the
// raised message, or "(none)" when nothing was raised. Steps within a test build on the values
// that earlier steps left in the store, so their order matters.
class LuaGGUIWindowPresetProcsTest : public CloudEndpointFixture
{
protected:
    // The tests compare this result with exact equality, which holds because the values they use
    // (0.125, 0.25, 0.5, 0.75) have exact binary representations. A value such as 0.1 would need a
    // tolerance.
    float drive() const { return store->getFloat(store->find("Drive")); }
    std::string mode() const { return text(store, "Mode"); }
};

TEST_F(LuaGGUIWindowPresetProcsTest, GetStateAnswersTheStateSetAndNamesAMissingSet)
{
    auto window = stateWindow();
    // The last field checks the member count: an empty string is true in Lua, so three members
    // leave nothing after the final bar, while a fourth would end the answer in "|4".
    EXPECT_EQ("0.25|soft|Brindle|", lua(*window, R"(
        local state = cpp:proc('getState')
        local n = 0
        for _ in pairs(state) do n = n + 1 end
        return state.Drive .. '|' .. state.Mode .. '|' .. state.StateProductName .. '|' .. (n == 3 and '' or n))")
                                           .asString());
    // A set named explicitly reads the same way as the default.
    EXPECT_EQ("soft", lua(*window, "return cpp:proc('getState', 'Set_State').Mode").asString());
    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('getState', 'Nope')").find("No such model param: Nope"));
}

TEST_F(LuaGGUIWindowPresetProcsTest, SetStateRestoresTextsAndRefusesWrongTypesAndOtherProducts)
{
    auto window = stateWindow();
    lua(*window, "cpp:proc('setState', { StateProductName = 'Brindle', Drive = '0.75', Mode = 'hard' })");
    EXPECT_EQ(0.75f, drive());
    EXPECT_EQ("hard", mode());

    // A member the table lacks goes back to its default.
    lua(*window, "cpp:proc('setState', { StateProductName = 'Brindle', Drive = '0.5' })");
    EXPECT_EQ("plain", mode());

    struct Case
    {
        const char* what;
        const char* call;
        const char* error; // part of the raised message
    };
    // Three of the calls also carry a valid Mode of 'x', so a procedure that applied members
    // before it had checked its arguments would be caught by the Mode check below.
    const Case refused[] = {
        {"a number as a value", "cpp:proc('setState', { StateProductName = 'Brindle', Drive = 0.1, Mode = 'x' })",
         "Type mismatch"},
        {"a number as a key", "cpp:proc('setState', { StateProductName = 'Brindle', Mode = 'x', [1] = 'y' })",
         "Type mismatch"},
        {"no table", "cpp:proc('setState', 'Drive')", "Type mismatch"},
        {"a missing set", "cpp:proc('setState', { StateProductName = 'Brindle', Mode = 'x' }, 'Nope')",
         "No such model param: Nope"},
    };
    for (const Case& c : refused)
    {
        EXPECT_NE(std::string::npos, luaError(*window, c.call).find(c.error)) << c.what;
        // 0.5 and "plain" are what the last accepted setState left, so a case that changed
        // anything would also fail the cases after it.
        EXPECT_EQ(0.5f, drive()) << c.what;
        EXPECT_EQ("plain", mode()) << c.what;
    }

    // A state of another product changes nothing and raises nothing.
    EXPECT_EQ("(none)", luaError(*window, "cpp:proc('setState', { StateProductName = 'Other', Drive = '1' })"));
    EXPECT_EQ(0.5f, drive());
}

TEST_F(LuaGGUIWindowPresetProcsTest, DumpStateWritesLinesInNameOrderAndListPresetsIsWithdrawn)
{
    auto window = stateWindow();
    lua(*window, "cpp:proc('setState', { StateProductName = 'Brindle', Drive = '0.125', Mode = 'a \"b\"' })");
    lua(*window, "cpp:proc('dumpState')");
    // The dump puts quotes around a value but leaves quotes inside it as they are, so a "b"
    // becomes "a "b"". Presets differ: they double inner quotes.
    EXPECT_EQ("Drive = \"0.125\"\nMode = \"a \"b\"\"\nStateProductName = \"Brindle\"\n",
              userFile("Settings/StateDump.txt"));

    // Zero is true in Lua, so the and/or expression yields 0 for an empty table and 1 otherwise.
    EXPECT_EQ(0.0, lua(*window, "local t = cpp:proc('listPresets') return next(t) == nil and 0 or 1").asNumber());
    EXPECT_EQ(std::vector<std::string>{"deprecated"}, alertTexts());
}

TEST_F(LuaGGUIWindowPresetProcsTest, LoadPresetPostsToTheEscapedAddressAndSetsTheRows)
{
    auto window = stateWindow();
    // The reply is registered under the escaped path, while the script passes a raw space and plus
    // sign. The body also covers CRLF line ends and doubled quotes, which are read back as single
    // ones.
    answer("/presets/my%20kit%2B1.csv", 200,
           "StateProductName,\"Brindle\"\r\nDrive,\"0.5\"\r\nMode,\"say \"\"hi\"\"\"\r\n");
    lua(*window, "cpp:proc('loadPreset', '" + server->url() + "/presets/my kit+1.csv')");
    const auto seen = requestsFor("/presets/my%20kit%2B1.csv");
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_TRUE(formFields(seen[0]).empty());
    EXPECT_EQ(0.5f, drive());
    EXPECT_EQ("say \"hi\"", mode());
    EXPECT_EQ(1, instance.scriptStates) << "the preset went the road of the host's restore, through the instance";

    // A row of one cell is what a cut leaves: the whole preset is refused.
    answer("/one-cell.csv", 200, "StateProductName,\"Brindle\"\nMode\nDrive,\"0.75\"\n");
    // Rows are counted from 1, so the lone Mode cell is row 2. The valid Drive row after it must
    // not be applied either.
    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('loadPreset', '" + server->url() + "/one-cell.csv')")
                                     .find("loadPreset: refused, row 2 has no value"));
    EXPECT_EQ("say \"hi\"", mode());
    EXPECT_EQ(0.5f, drive());

    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('loadPreset', 12)").find("Type mismatch"));
}

TEST_F(LuaGGUIWindowPresetProcsTest, APresetCutAtAnyByteIsRefusedAndChangesNothing)
{
    auto window = stateWindow();
    // As savePreset writes it now (with its row count), and as it wrote it before (without, but naming every member).
    const std::string presets[] = {
        "PresetRowCount,\"3\"\nDrive,\"0.75\"\nMode,\"hard \"\"x\"\"\"\nStateProductName,\"Brindle\"\n",
        "Drive,\"0.75\"\nMode,\"hard \"\"x\"\"\"\nStateProductName,\"Brindle\"\n",
    };
    for (const std::string& preset : presets)
    {
        const float counter = store->getFloat(store->find("SetStateCounter"));
        // The cuts run from an empty body to one that lacks only the final newline, and even that
        // last one is refused. A cut at a row end is caught too: in the first preset the count of
        // 3, which leaves out its own row, no longer matches, and in the second a member is
        // missing.
        for (size_t cut = 0; cut < preset.size(); ++cut)
        {
            SCOPED_TRACE(preset.substr(0, cut));
            answer("/cut.csv", 200, preset.substr(0, cut));
            const std::string error = luaError(*window, "cpp:proc('loadPreset', '" + server->url() + "/cut.csv')");
            EXPECT_NE(std::string::npos, error.find("loadPreset: refused,")) << error;
            EXPECT_EQ(0.25f, drive());
            EXPECT_EQ("soft", mode());
            // An equal counter shows that the refused load never reached the store, which
            // unchanged values alone would not prove. ASSERT ends the test at the first cut that
            // gets through.
            ASSERT_EQ(counter, store->getFloat(store->find("SetStateCounter")));
        }
        answer("/whole.csv", 200, preset);
        EXPECT_EQ("(none)", luaError(*window, "cpp:proc('loadPreset', '" + server->url() + "/whole.csv')"));
        EXPECT_EQ(0.75f, drive());
        EXPECT_EQ("hard \"x\"", mode());
        // Puts back the starting values, which the cuts of the next preset are checked against.
        lua(*window, "cpp:proc('setState', { StateProductName = 'Brindle', Drive = '0.25', Mode = 'soft' })");
    }

    // A counted preset may lack a member (saved before it existed): that one gets its default.
    answer("/older.csv", 200, "PresetRowCount,\"2\"\nDrive,\"0.5\"\nStateProductName,\"Brindle\"\n");
    lua(*window, "cpp:proc('loadPreset', '" + server->url() + "/older.csv')");
    EXPECT_EQ(0.5f, drive());
    EXPECT_EQ("plain", mode());

    // A float that is no number refuses the whole preset.
    answer("/nan.csv", 200, "PresetRowCount,\"3\"\nDrive,\"0,75\"\nMode,\"x\"\nStateProductName,\"Brindle\"\n");
    // The row count is right here, so the refusal comes from the value alone. Mode stays "plain"
    // although its own row is valid.
    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('loadPreset', '" + server->url() + "/nan.csv')")
                                     .find("loadPreset: refused, Drive = \"0,75\" is not a number; nothing was changed"));
    EXPECT_EQ("plain", mode());
}

TEST_F(LuaGGUIWindowPresetProcsTest, SetStateRefusesTextsThatAreNoNumbersAndNamesThem)
{
    auto window = stateWindow();
    // Several of these would pass a plain strtod, which skips leading blanks and accepts hex,
    // "nan" and "inf"; "1e999" overflows.
    for (const char* text : {"abc", "", "0,75", "0x10", " 1", "1 ", "1e999", "nan", "inf", "--1"})
    {
        SCOPED_TRACE(text);
        // Resets Mode so that the "hard" found below must come from this round's call.
        lua(*window, "cpp:set('Mode', 'soft')");
        const LuaBind::LuaValue answered =
            lua(*window, std::string("local r = cpp:proc('setState', { StateProductName = 'Brindle', Drive = '") +
                             text + "', Mode = 'hard' }) return #r .. ':' .. tostring(r[1])");
        // The answer lists the names of the members that were not applied, here Drive alone.
        // Unlike loadPreset, setState skips a bad number and still applies the rest.
        EXPECT_EQ("1:Drive", answered.asString());
        EXPECT_EQ(0.25f, drive()) << "the value is kept";
        EXPECT_EQ("hard", mode()) << "the other members are applied";
    }
    // Plain numbers are applied under any locale and the answer is an empty list.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    EXPECT_EQ(0.0, lua(*window, "return #cpp:proc('setState', { StateProductName = 'Brindle', Drive = '0.75', Mode = 'x' })")
                       .asNumber());
    // With a decimal comma in force, a locale-dependent parse would stop at the point and read
    // "0.75" as 0.
    EXPECT_EQ(0.75f, drive());
}

TEST_F(LuaGGUIWindowPresetProcsTest, LoadPresetWhoseFetchFailsChangesNothing)
{
    auto window = stateWindow();
    // The error page would parse as a preset: it must not be applied.
    answer("/broken.csv", 500, "StateProductName,\"Brindle\"\nDrive,\"1\"\nMode,\"error\"\n");
    const std::string refused = "https://127.0.0.1:" + std::to_string(findRefusingPort()) + "/x.csv";
    for (const std::string& address : {server->url() + "/broken.csv", refused})
    {
        // A failed fetch, whether an HTTP error status or a refused connection, raises nothing in
        // the script, unlike a fetched preset whose content is refused.
        EXPECT_EQ("(none)", luaError(*window, "cpp:proc('loadPreset', '" + address + "')")) << address;
        EXPECT_EQ(0.25f, drive()) << address;
        EXPECT_EQ("soft", mode()) << address;
    }
    EXPECT_EQ(0.0f, store->getFloat(store->find("SetStateCounter")));
}

TEST_F(LuaGGUIWindowPresetProcsTest, SavePresetSendsTheTypeAndRowsWithEveryByteOfAValue)
{
    auto window = stateWindow();
    answer("/sw-web-test/index.php", 200, "ok");
    // The value holds the characters that have a meaning in a form body (& = + %), including a
    // fake "data" field, plus quotes for the row format. Sent unescaped, it would split or change
    // the fields.
    const std::string value = "a&b=c+d%20e&data=x \"q\"";
    lua(*window, "cpp:set('Mode', 'a&b=c+d%20e&data=x \"q\"')");
    lua(*window, "cpp:proc('savePreset')");
    const auto seen = requestsFor("/sw-web-test/index.php");
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    const Fields expected = {
        {"resourcetype", "kit"},
        {"data", "PresetRowCount,\"3\"\nDrive,\"0.25\"\nMode,\"a&b=c+d%20e&data=x \"\"q\"\"\"\n"
                 "StateProductName,\"Brindle\"\n"}};
    const Fields fields = formFields(seen[0]);
    EXPECT_EQ(expected, fields);

    // The saved preset, served back, restores the value whole.
    ASSERT_EQ(2u, fields.size());
    answer("/saved.csv", 200, fields[1].second);
    // Overwrites Mode so that the comparison below can only succeed if the load restored it.
    lua(*window, "cpp:set('Mode', 'changed')");
    lua(*window, "cpp:proc('loadPreset', '" + server->url() + "/saved.csv')");
    EXPECT_EQ(value, mode());
}

TEST_F(LuaGGUIWindowPresetProcsTest, SavePresetWithoutTypeNameOrEndpointRaisesAndSendsNothing)
{
    auto window = stateWindow();
    std::filesystem::remove(folderOf("app") + "CloudEndpoint.txt");
    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('savePreset')").find("no preset endpoint"));
    write("app", "CloudEndpoint.txt", "http://127.0.0.1:" + std::to_string(server->port()));
    // A plain http address is treated like a missing file, even though it names the port of the
    // running server.
    EXPECT_NE(std::string::npos, luaError(*window, "cpp:proc('savePreset')").find("no preset endpoint"));

    // With the endpoint valid again, the next error can only come from the store, which has a
    // product name but no PresetTypeName.
    write("app", "CloudEndpoint.txt", server->url());
    Model::pStore bare = makeStore();
    bare->setString(bare->create("StateProductName", Model::kTypeString), "Brindle", -1);
    auto other = openWindow(bare);
    EXPECT_NE(std::string::npos,
              luaError(*other, "cpp:proc('savePreset')").find("No such model param: PresetTypeName"));
    // Counts connections rather than requests, and covers the three failed saves together: each
    // one stopped before reaching the server.
    EXPECT_EQ(0, server->connections());
}
} // namespace
