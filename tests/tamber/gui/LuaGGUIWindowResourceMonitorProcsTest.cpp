// Resource monitors as a GUI script uses them through `cpp:proc`, on the
// temporary domain tree: sharing by name, the watched domains and the filter,
// the notification text read back with Lua 5.1, the fetch as a job, live
// changes, modification times and the errors a script gets.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../globals/NotificationTextLoader.h"
#include "GUIWindowFixture.h"
#include "platform/model/ModelSets.h"

namespace
{
using namespace std::chrono_literals;
using NotificationTextTesting::cLoaded;
using NotificationTextTesting::loadNotificationText;

using tEntry = std::tuple<std::string, std::string, int32_t>; // domain, name, action
using tEntries = std::multiset<tEntry>;

class LuaGGUIWindowResourceMonitorProcsTest : public GUIWindowFixture
{
protected:

    /** A window whose script holds FETCH, the run table of a foreground getResourceMonitorNotifications. */
    std::shared_ptr<cLuaGGUIWindow> monitorWindow()
    {
        auto window = makeWindow();
        lua(*window, R"(FETCH = {proc = "getResourceMonitorNotifications", async = false, modelPrefix = "N_"})");
        return window;
    }
    /** The notification text of a foreground fetch with the arguments (Lua text), read back as a script does. */
    static cLoaded notifications(cLuaGGUIWindow& window, const std::string& arguments)
    {
        return fetch(window, "cpp:proc(FETCH, " + arguments + ")");
    }
    /** The notification text a script expression gives, read back as a script reads it. */
    static cLoaded fetch(cLuaGGUIWindow& window, const std::string& expression)
    {
        const std::string text = lua(window, "return " + expression).asString();
        cLoaded loaded = loadNotificationText(text);
        EXPECT_EQ("", loaded.error) << text.substr(0, 300);
        return loaded;
    }
    static tEntries entries(const cLoaded& loaded)
    {
        tEntries out;
        for (const auto& r : loaded.records)
            out.emplace(r.domain, r.name, r.action);
        return out;
    }
    /** Every file and folder below domain's folder as (domain, relative name, action). */
    tEntries onDisk(const char* domain, int32_t action) const
    {
        tEntries out;
        const std::filesystem::path root = folderOf(domain);
        for (const auto& item : std::filesystem::recursive_directory_iterator(root))
            out.emplace(domain, std::filesystem::relative(item.path(), root).string(), action);
        return out;
    }
};

// Two instances' windows asking for one name get one monitor: the first prefix and extensions hold.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, WindowsOfTwoInstancesShareAMonitorByName)
{
    write("user", "a.wav", "w");
    write("user", "b.txt", "t");
    auto first = monitorWindow();
    const Model::pStore firstStore = stores.back();
    auto second = monitorWindow();
    const Model::pStore secondStore = stores.back();
    lua(*first, R"(cpp:proc("createResourceMonitor", "shared", "A_", {"wav"}))");
    lua(*second, R"(cpp:proc("createResourceMonitor", "shared", "B_", {"txt"}))");

    EXPECT_EQ(-1, secondStore->find("B_NotifyCount"));
    EXPECT_EQ(-1, secondStore->find("B_LastError"));
    EXPECT_EQ(0.0f, number(firstStore, "A_NotifyCount"));
    // Registered through the second window, filtered by the first one's extensions, counted in the first store.
    const cLoaded loaded =
        notifications(*second, R"("shared", nil, {"user"})");
    EXPECT_EQ((tEntries{{"user", "a.wav", 1}}), entries(loaded));
    EXPECT_EQ(1.0f, number(firstStore, "A_NotifyCount"));
    // The first window's queue is the same monitor's.
    EXPECT_EQ((tEntries{{"user", "a.wav", 1}}),
              entries(notifications(*first, R"("shared")")));

    // A killed share leaves the other one working; a name no longer held is an error naming it.
    lua(*first, R"(cpp:proc("killResourceMonitor", "shared") cpp:proc("killResourceMonitor", "never made"))");
    EXPECT_TRUE(contains(scriptError(*first, R"(cpp:proc("isResourceMonitorOnline", "shared"))"),
                         "isResourceMonitorOnline: no resource monitor named shared"));
    EXPECT_FALSE(lua(*second, R"(return cpp:proc("isResourceMonitorOnline", "shared"))").asBoolean());
}

// Update names the domains by the table's keys and leaves exactly those watched; add and remove take values.
// Extensions are compared lower-cased, so "WAV" passes nothing, and "*" first passes everything.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, WatchedDomainsAndTheExtensionFilter)
{
    write("user", "one.wav", "1");
    write("user", "two.WAV", "2");
    write("user", "sub/three.txt", "3");
    write("extmidi", "groove.mid", "m");
    auto window = monitorWindow();
    const tEntries appAdds = onDisk("app", 1);
    const tEntries userAdds = onDisk("user", 1);

    lua(*window, R"(
        cpp:proc("createResourceMonitor", "all", "ALL_", {"*", "wav"})
        cpp:proc("addMonitoredResources", "all", {"user", "extmidi"})
        cpp:proc("removeMonitoredResources", "all", {"extmidi"})
        cpp:proc("addMonitoredResources", "all", {"extmidi"})
        cpp:proc("updateMonitoredResources", "all", {["user"] = true, ["app"] = true})
    )");
    tEntries expected = userAdds;
    expected.insert(appAdds.begin(), appAdds.end());
    EXPECT_EQ(expected, entries(notifications(*window, R"("all", {})")));

    // "WAV" passes no file (folders pass every filter); "wav" passes both, since file extensions are lower-cased.
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "upper", "UP_", {"WAV"})
        cpp:proc("createResourceMonitor", "lower", "LO_", {"wav"})
        cpp:proc("addMonitoredResources", "upper", {"user"})
        cpp:proc("addMonitoredResources", "lower", {"user"})
    )");
    EXPECT_EQ((tEntries{{"user", "sub", 1}}),
              entries(notifications(*window, R"("upper", {})")));
    EXPECT_EQ((tEntries{{"user", "sub", 1}, {"user", "one.wav", 1}, {"user", "two.WAV", 1}}),
              entries(notifications(*window, R"("lower", {})")));
}

// Argument 3 registers and answers one Add per file and folder, ignoring argument 2, and queues them again; a call
// without argument 2 takes the queue; an empty last state makes everything an Add.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, RegistrationQueueAndLastState)
{
    write("user", "a.wav", "a");
    write("user", "sub/b.wav", "b");
    auto window = monitorWindow();
    const Model::pStore store = stores.back();
    const tEntries adds = {{"user", "a.wav", 1}, {"user", "sub", 1}, {"user", "sub/b.wav", 1}};
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"wav"})
        cpp:proc("addMonitoredResources", "m", {"user"})
    )");

    EXPECT_EQ(adds, entries(notifications(*window, R"("m",
        {{domain = "user", name = "gone.wav", time = 1, size = 1, isDir = false}}, {"user"})")));
    EXPECT_EQ(1.0f, number(store, "M_NotifyCount"));
    EXPECT_EQ(adds, entries(notifications(*window, R"("m")")));
    EXPECT_EQ(tEntries{}, entries(notifications(*window, R"("m")")));
    EXPECT_EQ(adds, entries(notifications(*window, R"("m", {})")));

    // A last state that matches the disk gives nothing; one with a changed time, a missing file and an extra
    // file gives Modify, Add and Remove.
    lua(*window, R"(
        local t = cpp:proc("getResourceModifiedCTime", "user", "a.wav", true)
        local sub = cpp:proc("getResourceModifiedCTime", "user", "sub", true)
        local b = cpp:proc("getResourceModifiedCTime", "user", "sub/b.wav", true)
        same = {
            {domain = "user", name = "a.wav", time = t, size = 1, isDir = false},
            {domain = "user", name = "sub", time = sub, size = 0, isDir = true},
            {domain = "user", name = "sub/b.wav", time = b, size = 1, isDir = false},
        }
        changed = {
            {domain = "user", name = "a.wav", time = t - 10, size = 1, isDir = false},
            {domain = "user", name = "sub", time = sub, size = 0, isDir = true},
            {domain = "user", name = "old.wav", time = 5, size = 3, isDir = false},
        }
    )");
    EXPECT_EQ(tEntries{}, entries(notifications(*window, R"("m", same)")));
    EXPECT_EQ((tEntries{{"user", "a.wav", 3}, {"user", "sub/b.wav", 1}, {"user", "old.wav", 2}}),
              entries(notifications(*window, R"("m", changed)")));
}

// Through the procedure: 0, 4095 and 4096 records make one, one and two chunks, the second holding one; names
// with quotes, backslashes, line ends and the chunks' own closing bracket come back as they were on disk.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, NotificationTextChunksAndHostileNames)
{
    auto window = monitorWindow();
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"*"})
        cpp:proc("addMonitoredResources", "m", {"user"})
        function gone(n)
            local t = {}
            for i = 1, n do t[i] = {domain = "user", name = "gone" .. i, time = 0, size = 0, isDir = false} end
            return t
        end
    )");
    const std::string s(57, '=');
    EXPECT_EQ("{\n[" + s + "[{\n}]" + s + "]\n}", lua(*window, R"(return cpp:proc(FETCH, "m", {}))").asString());
    struct Case
    {
        int count;
        size_t chunks;
    };
    for (const Case c : {Case{0, 1}, Case{4095, 1}, Case{4096, 2}})
    {
        // Every entry of the last state is missing from the disk: one Remove each.
        const cLoaded loaded = notifications(*window, "'m', gone(" + std::to_string(c.count) + ")");
        EXPECT_EQ(c.chunks, loaded.chunks) << c.count;
        EXPECT_EQ(size_t(c.count), loaded.records.size());
    }
    const std::string text = lua(*window, R"(return cpp:proc(FETCH, "m", gone(4096)))").asString();
    const std::string chunkBreak = "}]" + s + "],[" + s + "[{\n";
    const size_t at = text.find(chunkBreak);
    ASSERT_NE(std::string::npos, at);
    const std::string second = text.substr(at);
    EXPECT_EQ(std::string::npos, second.find("{domain=", second.find("{domain=") + 1)) << "one record after the break";

    const std::vector<std::string> names = {"q\"uote.wav", "back\\slash.wav", "line\nend.wav", "cr\r5.wav",
                                            "x]" + s + "]os.exit().wav", "tab\t.wav"};
    for (const std::string& name : names)
        write("user", name, "n");
    tEntries expected;
    for (const std::string& name : names)
        expected.emplace("user", name, 1);
    EXPECT_EQ(expected, entries(notifications(*window, R"("m", {})")));
}

// Run as a job it ends at status 1 with "Finished"; the other monitor procedures may not run as jobs.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, ConcurrentNotificationsFetchedAsAJob)
{
    write("user", "a.wav", "a");
    auto window = monitorWindow();
    const Model::pStore store = stores.back();
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"wav"})
        local id = cpp:proc({proc = "getResourceMonitorNotifications", async = true, modelPrefix = "JOB_"}, "m", nil,
                            {"user"})
        jobText = cpp:proc("runProcHandle", id, "get")
        jobStatus = cpp:proc("runProcHandle", id, "status")
    )");
    EXPECT_EQ((tEntries{{"user", "a.wav", 1}}), entries(fetch(*window, "jobText")));
    EXPECT_EQ(1, lua(*window, "return jobStatus").asNumber());
    EXPECT_EQ(1.0f, number(store, "JOB_Status"));
    EXPECT_EQ("Finished", text(store, "JOB_ItemDescription"));
    EXPECT_EQ(1.0f, number(store, "JOB_ItemProgress"));
    for (const char* name : {"createResourceMonitor", "killResourceMonitor", "addMonitoredResources",
                             "removeMonitoredResources", "updateMonitoredResources", "startResourceMonitoring",
                             "stopResourceMonitoring", "isResourceMonitorOnline", "getResourceModifiedCTime"})
        EXPECT_TRUE(contains(scriptError(*window, std::string("cpp:proc({proc = '") + name +
                                                      "', async = true, modelPrefix = 'X_'}, 'm')"),
                             "procRunProc can not run in thread!!"))
            << name;
}

// A fetch running as a job while the script changes the watched domains: the job ends with the full answer (clean
// under the thread sanitizer). The job finds its monitor by name when it starts to run, so the script kills its
// share only after the answer came.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, ConcurrentJobFetchWhileTheScriptChangesDomains)
{
    for (int i = 0; i < 200; ++i)
        write("user", "f" + std::to_string(i) + ".wav", "x");
    write("extmidi", "groove.mid", "m");
    auto window = monitorWindow();
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"wav"})
        cpp:proc("addMonitoredResources", "m", {"user"})
        local last = {}
        for i = 1, 3000 do last[i] = {domain = "user", name = "gone" .. i, time = 0, size = 0, isDir = false} end
        id = cpp:proc({proc = "getResourceMonitorNotifications", async = true, modelPrefix = "J_"}, "m", last)
        for i = 1, 200 do
            cpp:proc("addMonitoredResources", "m", {"extmidi"})
            cpp:proc("removeMonitoredResources", "m", {"extmidi"})
        end
        jobText = cpp:proc("runProcHandle", id, "get")
        cpp:proc("killResourceMonitor", "m")
    )");
    const cLoaded loaded = fetch(*window, "jobText");
    size_t removes = 0;
    size_t adds = 0;
    for (const auto& r : loaded.records)
    {
        removes += r.action == 2 ? 1 : 0;
        adds += r.action == 1 ? 1 : 0;
    }
    EXPECT_EQ(3000u, removes);
    EXPECT_EQ(200u, adds);
}

// Online, a new file in a watched folder raises the count within 2 s, and the queue holds its Add.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, ConcurrentLiveChangeRaisesTheCount)
{
    write("user", "old.wav", "o");
    auto window = monitorWindow();
    const Model::pStore store = stores.back();
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "live", "LIVE_", {"wav"})
        cpp:proc("addMonitoredResources", "live", {"user"})
        cpp:proc(FETCH, "live", nil, {"user"})
        cpp:proc(FETCH, "live")
        cpp:proc("startResourceMonitoring", "live")
    )");
    EXPECT_TRUE(lua(*window, R"(return cpp:proc("isResourceMonitorOnline", "live"))").asBoolean());
    const float before = number(store, "LIVE_NotifyCount");
    write("user", "new.wav", "n");
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (number(store, "LIVE_NotifyCount") == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(before, number(store, "LIVE_NotifyCount")) << "no notification within 2 s";
    const tEntries live = entries(notifications(*window, R"("live")"));
    EXPECT_EQ(1u, live.count({"user", "new.wav", 1}));
    lua(*window, R"(cpp:proc("stopResourceMonitoring", "live"))");
    EXPECT_FALSE(lua(*window, R"(return cpp:proc("isResourceMonitorOnline", "live"))").asBoolean());
}

TEST_F(LuaGGUIWindowResourceMonitorProcsTest, ModifiedTimeIsTheFilesSecond)
{
    write("user", "dated.wav", "d");
    const std::string path = folderOf("user") + "dated.wav";
    const timeval times[2] = {{1000000000, 0}, {1234567890, 999999}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
    auto window = monitorWindow();
    EXPECT_EQ(1234567890.0, lua(*window, R"(return cpp:proc("getResourceModifiedCTime", "user", "dated.wav", true))")
                                .asNumber());
    const std::string missing =
        scriptError(*window, R"(cpp:proc("getResourceModifiedCTime", "user", "none.wav", true))");
    EXPECT_TRUE(contains(missing, "last_write_time")) << missing;
    EXPECT_TRUE(contains(missing, "No such file or directory")) << missing;
    EXPECT_TRUE(contains(missing, "none.wav")) << missing;
}

// Verbose tracing names each domain under its procedure and the size of the last state.
TEST_F(LuaGGUIWindowResourceMonitorProcsTest, VerboseTraceLines)
{
    write("user", "a.wav", "a");
    auto window = monitorWindow();
    setTraceFlag(true);
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"wav"})
        cpp:proc("addMonitoredResources", "m", {"user", "user"})
        cpp:proc("removeMonitoredResources", "m", {"user"})
        cpp:proc("updateMonitoredResources", "m", {user = true})
        cpp:proc(FETCH, "m",
                 {{domain = "user", name = "a.wav", time = 1, size = 1, isDir = false},
                  {domain = "user", name = "b.wav", time = 1, size = 1, isDir = false}})
    )");
    setTraceFlag(false);
    EXPECT_EQ(1u, countLines("[procAddMonitoredResources] user")) << "duplicates collapse";
    EXPECT_EQ(1u, countLines("[procRemoveMonitoredResources] user"));
    EXPECT_EQ(1u, countLines("[procUpdateMonitoredResources] user"));
    EXPECT_EQ(1u, countLines("lastDbStateMap.size 2"));
}

TEST_F(LuaGGUIWindowResourceMonitorProcsTest, ScriptErrorsNameTheProcedure)
{
    auto window = monitorWindow();
    lua(*window, R"(
        cpp:proc("createResourceMonitor", "m", "M_", {"wav"})
        cpp:proc("addMonitoredResources", "m", {"user"})
    )");
    const std::string mismatch = "Type mismatch: 'table' was expected but";
    struct Case
    {
        const char* code;
        std::string error;
    };
    const Case cases[] = {
        {R"(cpp:proc("createResourceMonitor", "x", "X_"))", "createResourceMonitor: missing argument 3"},
        {R"(cpp:proc("createResourceMonitor", "x", "X_", "wav"))", mismatch},
        {R"(cpp:proc("addMonitoredResources", "m"))", "addMonitoredResources: missing argument 2"},
        {R"(cpp:proc("addMonitoredResources", "nobody", {"user"}))",
         "addMonitoredResources: no resource monitor named nobody"},
        {R"(cpp:proc("removeMonitoredResources", "nobody", {"user"}))",
         "removeMonitoredResources: no resource monitor named nobody"},
        {R"(cpp:proc("updateMonitoredResources", "nobody", {user = true}))",
         "updateMonitoredResources: no resource monitor named nobody"},
        {R"(cpp:proc("updateMonitoredResources", "m", {"user"}))",
         "Type mismatch: 'string' was expected but 'number' was found."},
        {R"(cpp:proc("startResourceMonitoring"))", "startResourceMonitoring: missing argument 1"},
        {R"(cpp:proc("stopResourceMonitoring", "nobody"))", "stopResourceMonitoring: no resource monitor named nobody"},
        {R"(cpp:proc(FETCH, "nobody"))",
         "getResourceMonitorNotifications: no resource monitor named nobody"},
        {R"(cpp:proc(FETCH))", "getResourceMonitorNotifications: missing argument 1"},
        {R"(cpp:proc("getResourceMonitorNotifications", "m"))", mismatch},
        {R"(cpp:proc(FETCH, "m", {{domain = "user", name = "a", time = 1,
            size = 1}}))",
         "Type mismatch: 'boolean' was expected but 'nil' was found."},
        {R"(cpp:proc(FETCH, "m", {{domain = "app", name = "a", time = 1,
            size = 1, isDir = false}}))",
         "unordered_map::at: key not found"},
        {R"(cpp:proc("getResourceModifiedCTime", "user", "a.wav"))", "getResourceModifiedCTime: missing argument 3"},
    };
    for (const Case& c : cases)
    {
        const std::string error = scriptError(*window, c.code);
        EXPECT_TRUE(contains(error, c.error)) << c.code << "\n  gave: " << error;
    }
}

} // namespace
