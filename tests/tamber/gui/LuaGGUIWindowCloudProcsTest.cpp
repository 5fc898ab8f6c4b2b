// Cloud texts as a GUI script uses them through `cpp:proc`, against the
// loopback endpoint: the folder list and its Lua table text, the idle-time
// throttle, lists kept through failed requests, local copies and stamps, the
// download of newer revisions, names that would leave the user folder, and
// the endpoint setting itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CloudEndpointFixture.h"

namespace
{
const std::string kListPath = "/sw-web-test2/index.php";

/** text followed by the zero byte the store keeps after it. */
std::string withZero(const std::string& text)
{
    return text + std::string(1, '\0');
}

class LuaGGUIWindowCloudProcsTest : public CloudEndpointFixture
{
protected:
    /** "SharedPresetsList" with every byte the store holds, its terminating zero included. */
    std::string sharedList() const
    {
        const int id = store->find("SharedPresetsList");
        std::string bytes(size_t(store->getStringSize(id)), '\0');
        store->copyString(id, bytes.data(), int(bytes.size()));
        return bytes;
    }
    static void idle(cLuaGGUIWindow& window, int times)
    {
        for (int i = 0; i < times; ++i)
            window.idle();
    }
    size_t listRequests() { return requestsFor(kListPath).size(); }
};

TEST_F(LuaGGUIWindowCloudProcsTest, ListAnswerSetsRevisionsAndTheTableText)
{
    auto window = stateWindow();
    answer(kListPath, 200, "3,notes.txt\n");
    // "Shared Presets" has a record from the start that is due at once.
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    const auto seen = requestsFor(kListPath);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ((Fields{{"product", "Brindle"}, {"domain", "Shared Presets"}}), formFields(seen[0]));
    EXPECT_EQ(withZero("{  { [[notes.txt]], 3},  }"), sharedList());

    // The listed revision is what a downloaded copy is stamped with.
    answer("/sw-web-test2/Brindle/Shared%20Presets/notes.txt", 200, "the notes");
    EXPECT_EQ("the notes",
              lua(*window, "return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'notes.txt')").asString());
    EXPECT_EQ("3", userFile("Shared Presets/SyncInfo/notes.txt.stamp"));
}

TEST_F(LuaGGUIWindowCloudProcsTest, ARevisionThatIsNoNumberShowsZeroAndTheTextLoadsInLua)
{
    auto window = stateWindow();
    answer(kListPath, 200, "x7,odd.txt\r\n12,\"a,b]]\"\r\n");
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(withZero("{  { [[odd.txt]], 0}, { [=[a,b]]]=], 12},  }"), sharedList());
    // What a script does with it: load the table and read names and revisions back.
    EXPECT_EQ("odd.txt=0;a,b]]=12;", lua(*window, R"(
        local list = assert(loadstring('return ' .. cpp:get('SharedPresetsList')))()
        local out = ''
        for _, entry in ipairs(list) do out = out .. entry[1] .. '=' .. entry[2] .. ';' end
        return out)")
                                         .asString());
}

TEST_F(LuaGGUIWindowCloudProcsTest, AFolderIsListedOncePer120SecondsOfIdleTime)
{
    // At 0.05 idle calls a second, 120 seconds are 6 idle calls: the seventh makes the next request due.
    auto window = stateWindow(0.05f);
    answer(kListPath, 200, "1,a.txt\n");
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(1u, listRequests());
    idle(*window, 6);
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(1u, listRequests());
    idle(*window, 1);
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(2u, listRequests());

    // A folder without a record is never listed.
    idle(*window, 20);
    lua(*window, "cpp:proc('cloudSync', 'Unknown')");
    EXPECT_EQ(2u, listRequests());
}

TEST_F(LuaGGUIWindowCloudProcsTest, AFailedRequestKeepsTheEarlierListAndStillCountsForTheThrottle)
{
    auto window = stateWindow(0.05f);
    answer(kListPath, 200, "4,kept.txt\n");
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    const std::string listed = sharedList();
    ASSERT_EQ(withZero("{  { [[kept.txt]], 4},  }"), listed);

    answer(kListPath, 500, "");
    idle(*window, 7);
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(2u, listRequests());
    EXPECT_EQ(listed, sharedList());
    // The failure was a request: the next is not due yet.
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(2u, listRequests());

    write("app", "CloudEndpoint.txt", "https://127.0.0.1:" + std::to_string(findRefusingPort()));
    idle(*window, 7);
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(listed, sharedList());

    // The kept list still serves the revision a copy is checked against.
    write("app", "CloudEndpoint.txt", server->url());
    answer("/sw-web-test2/Brindle/Shared%20Presets/kept.txt", 200, "kept text");
    EXPECT_EQ("kept text",
              lua(*window, "return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'kept.txt')").asString());
    EXPECT_EQ("4", userFile("Shared Presets/SyncInfo/kept.txt.stamp"));
}

TEST_F(LuaGGUIWindowCloudProcsTest, ASavedTextIsLocalUntilTheListHasANewerRevision)
{
    auto window = stateWindow(0.05f);
    answer(kListPath, 200, "");
    lua(*window, "cpp:proc('saveTextResourceInCloud', 'Kits', 'my kit+1.txt', nil, 'first & only = 100%')");
    const auto uploads = requestsFor(kListPath);
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ((Fields{{"product", "Brindle"},
                      {"domain", "Kits"},
                      {"filename", "my kit+1.txt"},
                      {"data", "first & only = 100%"}}),
              formFields(uploads[0]));
    EXPECT_EQ("first & only = 100%", userFile("Kits/my kit+1.txt"));
    EXPECT_EQ("local file", userFile("Kits/SyncInfo/my kit+1.txt.stamp"));

    // Not listed: the local copy, without a download (the new record's list request is not due yet).
    EXPECT_EQ("first & only = 100%",
              lua(*window, "return cpp:proc('getTextResourceInCloud', 'Kits', 'my kit+1.txt')").asString());
    EXPECT_EQ(1u, server->requests().size());

    // The endpoint lists a revision: it is downloaded, and copy and stamp are rewritten.
    answer(kListPath, 200, "5,my kit+1.txt\n");
    const std::string download = "/sw-web-test2/Brindle/Kits/my%20kit%2B1.txt";
    answer(download, 200, "revision five");
    idle(*window, 7);
    EXPECT_EQ("revision five",
              lua(*window, "return cpp:proc('getTextResourceInCloud', 'Kits', 'my kit+1.txt')").asString());
    const auto downloads = requestsFor(download);
    ASSERT_EQ(1u, downloads.size());
    EXPECT_EQ("POST", downloads[0].method);
    EXPECT_EQ("revision five", userFile("Kits/my kit+1.txt"));
    EXPECT_EQ("5", userFile("Kits/SyncInfo/my kit+1.txt.stamp"));

    // The copy now matches the listed revision: no second download.
    EXPECT_EQ("revision five",
              lua(*window, "return cpp:proc('getTextResourceInCloud', 'Kits', 'my kit+1.txt')").asString());
    EXPECT_EQ(1u, requestsFor(download).size());
}

TEST_F(LuaGGUIWindowCloudProcsTest, UnlistedStampedOrMissingCopiesGiveNoResult)
{
    auto window = stateWindow();
    // A copy stamped with a revision the list no longer holds is stale: no result.
    write("user", "Kits/old.txt", "old");
    write("user", "Kits/SyncInfo/old.txt.stamp", "2");
    EXPECT_EQ(0.0, lua(*window, "return select('#', cpp:proc('getTextResourceInCloud', 'Kits', 'old.txt'))")
                       .asNumber());
    EXPECT_EQ(0.0, lua(*window, "return select('#', cpp:proc('getTextResourceInCloud', 'Kits', 'none.txt'))")
                       .asNumber());
    // A stamp of 0 or no number marks a copy made here.
    write("user", "Kits/SyncInfo/old.txt.stamp", "0");
    EXPECT_EQ("old", lua(*window, "return cpp:proc('getTextResourceInCloud', 'Kits', 'old.txt')").asString());
}

TEST_F(LuaGGUIWindowCloudProcsTest, NamesThatLeaveTheUserFolderRaiseBeforeAnyRequestOrWrite)
{
    auto window = stateWindow();
    answer(kListPath, 200, "");
    const std::pair<const char*, const char*> names[] = {
        {"Kits", "../x"}, {"Kits", "/x"}, {"Kits", "a/b"}, {"Kits", ".."}, {"Kits", ""},
        {"../up", "x"},   {"/abs", "x"},  {"", "x"},       {"a/../..", "x"},
    };
    for (const auto& [folder, name] : names)
    {
        const std::string arguments = "'" + std::string(folder) + "', '" + name + "'";
        for (const std::string& call : {"cpp:proc('saveTextResourceInCloud', " + arguments + ", nil, 'evil')",
                                        "cpp:proc('getTextResourceInCloud', " + arguments + ")"})
        {
            const std::string error = luaError(*window, call);
            EXPECT_NE(std::string::npos, error.find("not a resource inside the user folder")) << call << ": " << error;
        }
    }
    EXPECT_EQ(0, server->connections());
    // Nothing was written anywhere in the temporary tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f / ""))
        if (entry.is_regular_file())
        {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE("evil", content) << entry.path();
        }
}

TEST_F(LuaGGUIWindowCloudProcsTest, WithoutAnHttpsEndpointNothingIsSent)
{
    auto window = stateWindow();
    answer(kListPath, 200, "9,new.txt\n");
    const std::string before = sharedList();
    for (const std::string& endpoint : {std::string(), "http://127.0.0.1:" + std::to_string(server->port())})
    {
        std::filesystem::remove(folderOf("app") + "CloudEndpoint.txt");
        if (!endpoint.empty())
            write("app", "CloudEndpoint.txt", endpoint);
        lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
        lua(*window, "cpp:proc('saveTextResourceInCloud', 'Kits', 'kept.txt', nil, 'mine')");
        EXPECT_EQ(0, server->connections()) << endpoint;
        EXPECT_EQ(before, sharedList()) << endpoint;
        // The local copy is kept all the same.
        EXPECT_EQ("mine", userFile("Kits/kept.txt")) << endpoint;
    }
    // The refused setting is reported in the log, without verbose tracing.
    EXPECT_TRUE(capture.anyContains("CloudEndpoint.txt: only an https:// endpoint is accepted"));
    // Once an endpoint is there, the folder is still due: the failed attempts sent nothing and stamped nothing.
    write("app", "CloudEndpoint.txt", server->url());
    lua(*window, "cpp:proc('cloudSync', 'Shared Presets')");
    EXPECT_EQ(1u, listRequests());
    EXPECT_EQ(withZero("{  { [[new.txt]], 9},  }"), sharedList());
}
} // namespace
