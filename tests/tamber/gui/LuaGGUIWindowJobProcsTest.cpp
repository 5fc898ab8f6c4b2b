// Background jobs as a product script runs them: `cpp:proc` with a table starts
// a procedure (at once or as a job), `runProcHandle` follows the job by its id,
// and errors reach the script as Lua errors carrying their text.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "GUIWindowFixture.h"
#include "platform/model/ModelSets.h"
#include "tamber/gui/CheckStopExecutor.h"
#include "tamber/gui/RunProcJob.h"

namespace
{
using namespace std::chrono_literals;

// Runs until the case lets it end; the flag is shared, so a job outliving the case reads no freed memory.
class cHeldJob : public OrboThreads::ThreadPoolJob
{
public:
    explicit cHeldJob(std::shared_ptr<std::atomic<bool>> released) : ThreadPoolJob("held"), released(std::move(released))
    {
    }
    void runJob() override
    {
        while (!*released)
            std::this_thread::sleep_for(1ms);
    }
    const std::shared_ptr<std::atomic<bool>> released;
};

// Lets the held jobs end when the case does: a failing check must not leave the window's teardown waiting for them.
struct cRelease
{
    std::shared_ptr<std::atomic<bool>> flag;
    ~cRelease() { *flag = true; }
};

class LuaGGUIWindowJobProcsTest : public GUIWindowFixture
{
protected:
    /** Runs code in the window's script (each case's procedure calls as a script makes them); the error text of a
        failing call, or "(none)". */
    static std::string scriptError(cLuaGGUIWindow& window, const std::string& code)
    {
        const LuaBind::LuaValue e =
            lua(window, "local ok, e = pcall(function() " + code + " end) if ok then return '(none)' end return tostring(e)");
        return e.asString();
    }
    static bool endsWith(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
};

// A procedure started as a job: ids from 0, "status" 0.5 until the job has left the pool, then 1 alone; the job's
// store value and results are there; "get" waits for them.
TEST_F(LuaGGUIWindowJobProcsTest, JobsRunInTheBackgroundAndReportThroughTheStore)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    lua(*window, R"(
        first = cpp:proc({proc = "testProc", async = true, modelPrefix = "J_"}, 300, "T", "v")
        statusAtStart = cpp:proc("runProcHandle", first, "status")
        second = cpp:proc({proc = "testProc", async = true, modelPrefix = "K_", priority = 3}, 0, "U", "w")
        got = cpp:proc("runProcHandle", first, "get")
        statusAfter = { cpp:proc("runProcHandle", first, "status") }
        gotSecond = cpp:proc("runProcHandle", second, "get")
    )");
    EXPECT_EQ(0, lua(*window, "return first").asNumber());
    EXPECT_EQ(1, lua(*window, "return second").asNumber());
    EXPECT_EQ(0.5, lua(*window, "return statusAtStart").asNumber());
    EXPECT_EQ("v", lua(*window, "return got").asString());
    EXPECT_EQ(1, lua(*window, "return #statusAfter").asNumber());
    EXPECT_EQ(1, lua(*window, "return statusAfter[1]").asNumber());
    EXPECT_EQ("w", lua(*window, "return gotSecond").asString());
    EXPECT_EQ("v", text(store, "T"));
    EXPECT_EQ(1.0f, number(store, "J_Status"));
    EXPECT_EQ("", text(store, "J_Error"));
    // The job reported its progress under its prefix.
    EXPECT_EQ("working", text(store, "J_ItemDescription"));
    EXPECT_EQ(0.5f, number(store, "J_ItemProgress"));
}

TEST_F(LuaGGUIWindowJobProcsTest, FailuresReachTheScriptWithTheirText)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    lua(*window, R"(
        failing = cpp:proc({proc = "testProc", async = true, modelPrefix = "F_"}, 0, "T", "v", "extra")
        ok, getError = pcall(function() return cpp:proc("runProcHandle", failing, "get") end)
        status = { cpp:proc("runProcHandle", failing, "status") }
    )");
    EXPECT_TRUE(endsWith(lua(*window, "return getError").asString(), "testProc error"));
    EXPECT_EQ(-1, lua(*window, "return status[1]").asNumber());
    EXPECT_EQ("testProc error", lua(*window, "return status[2]").asString());
    EXPECT_EQ("v", text(store, "T")) << "the value is stored before the failure";

    struct Case
    {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"cpp:proc('runProcHandle', 7, 'status')", "Cannot find job with id7"},
        {"cpp:proc({proc = 'getVersion', async = true, modelPrefix = 'X_'})", "procRunProc can not run in thread!!"},
        {"cpp:proc({proc = 'noSuchProc', async = true, modelPrefix = 'X_'})", "procRunProc can not run in thread!!"},
        {"cpp:proc({proc = 'noSuchProc', async = false, modelPrefix = 'X_'})", "No such proc: noSuchProc"},
        {"cpp:proc({proc = 'testProc', async = true}, 0, 'T', 'v')",
         "Type mismatch: 'string' was expected but 'nil' was found."},
        {"cpp:proc({proc = 'testProc', async = 'yes', modelPrefix = 'X_'}, 0, 'T', 'v')",
         "Type mismatch: 'boolean' was expected but 'string' was found."},
        {"cpp:proc({proc = 'testProc', async = true, modelPrefix = 'X_', priority = 'high'}, 0, 'T', 'v')",
         "Type mismatch: 'number' was expected but 'string' was found."},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(endsWith(scriptError(*window, c.code), c.error)) << c.code << ": " << scriptError(*window, c.code);

    // A direct run answers the results and takes no id; the refused tables took none either.
    EXPECT_EQ("d", lua(*window, "return cpp:proc({proc = 'testProc', async = false, modelPrefix = 'D_'}, 0, 'T', 'd')")
                       .asString());
    EXPECT_EQ(1, lua(*window, "local id = cpp:proc({proc = 'testProc', async = true, modelPrefix = 'N_'}, 0, 'T', 'n') "
                              "cpp:proc('runProcHandle', id, 'get') return id")
                     .asNumber());
}

// A stopped job is a failure with the text "Stopped", not a success with partial results; "stop" waits no longer
// than asked; "delete" never blocks, and the window's teardown still waits for the job it deleted.
TEST_F(LuaGGUIWindowJobProcsTest, StopAndDeleteNeverHoldTheMessageThread)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    lua(*window, R"(
        sleeper = cpp:proc({proc = "testProc", async = true, modelPrefix = "S_"}, 400, "T", "stopped value")
        stopped = cpp:proc("runProcHandle", sleeper, "stop", 5000)
        status = { cpp:proc("runProcHandle", sleeper, "status") }
    )");
    EXPECT_TRUE(lua(*window, "return stopped").asBoolean());
    EXPECT_EQ(-1, lua(*window, "return status[1]").asNumber());
    EXPECT_EQ("Stopped", lua(*window, "return status[2]").asString());
    EXPECT_EQ(store->find("T"), -1) << "a stopped testProc stores nothing";

    // A job that does not look at its stop flag while it sleeps: once it runs, "stop" with time-out 0 answers at once,
    // and "delete" takes its id away without waiting for it.
    lua(*window, R"(busy = cpp:proc({proc = "testProc", async = true, modelPrefix = "B_"}, 2000, "T", "late"))");
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         number(store, "B_Status") != 0.5f && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(0.5f, number(store, "B_Status")) << "the job never started";
    const auto start = std::chrono::steady_clock::now();
    lua(*window, R"(
        busyStopped = cpp:proc("runProcHandle", busy, "stop", 0)
        cpp:proc("runProcHandle", busy, "delete")
        ok, deletedError = pcall(function() return cpp:proc("runProcHandle", busy, "status") end)
    )");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "stop or delete waited for the job";
    EXPECT_FALSE(lua(*window, "return busyStopped").asBoolean());
    EXPECT_TRUE(endsWith(lua(*window, "return deletedError").asString(), "Cannot find job with id1"));
    // The window goes while the deleted job still sleeps: the teardown waits for it (clean under the sanitizers).
    windows.clear();
    window.reset();
    EXPECT_EQ(-1.0f, number(store, "B_Status"));
    EXPECT_EQ("Stopped", text(store, "B_Error"));
}

// A script restarts a search: it stops the old job (or lets it fail) and starts a new one under the same prefix.
// The old job ends later, after the new one or while the new one runs: the new job's "status" and "get" and the
// prefix's objects tell the new job's outcome; the old job still answers its own.
TEST_F(LuaGGUIWindowJobProcsTest, AnOlderJobOfThePrefixNeverAnswersForTheNewestOne)
{
    struct Case
    {
        const char* what;
        bool stopped;  // the script stops the old job; else the old job fails by itself
        int oldDelay;  // ms the old job sleeps before it ends
        int newDelay;  // ms the new job sleeps before it succeeds
        bool oldEndsLast;
        const char* oldError;
    };
    const Case cases[] = {
        {"stopped, ends after the new job", true, 800, 0, true, "Stopped"},
        {"failing, ends after the new job", false, 800, 0, true, "testProc error"},
        {"stopped, ends while the new job runs", true, 200, 900, false, "Stopped"},
        {"failing, ends while the new job runs", false, 200, 900, false, "testProc error"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto window = makeWindow();
        const Model::pStore store = stores.back();
        lua(*window, "old = cpp:proc({proc = 'testProc', async = true, modelPrefix = 'Q_'}, " +
                         std::to_string(c.oldDelay) + ", 'T', 'old'" + (c.stopped ? "" : ", 'fail'") + ")");
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             number(store, "Q_Status") != 0.5f && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(0.5f, number(store, "Q_Status")) << "the old job never started";
        if (c.stopped)
            lua(*window, "cpp:proc('runProcHandle', old, 'stop', 0)");
        lua(*window, "new = cpp:proc({proc = 'testProc', async = true, modelPrefix = 'Q_'}, " +
                         std::to_string(c.newDelay) + ", 'T', 'new')");
        if (c.oldEndsLast)
        {
            lua(*window, R"(
                ok, newGot = pcall(function() return cpp:proc("runProcHandle", new, "get") end)
                oldAtNewEnd = cpp:proc("runProcHandle", old, "status")
                pcall(function() return cpp:proc("runProcHandle", old, "get") end)
            )");
            ASSERT_EQ(0.5, lua(*window, "return oldAtNewEnd").asNumber()) << "the old job ended first";
        }
        else
        {
            lua(*window, R"(
                pcall(function() return cpp:proc("runProcHandle", old, "get") end)
                newAtOldEnd = cpp:proc("runProcHandle", new, "status")
                ok, newGot = pcall(function() return cpp:proc("runProcHandle", new, "get") end)
            )");
            ASSERT_EQ(0.5, lua(*window, "return newAtOldEnd").asNumber()) << "the new job ended first";
        }
        lua(*window, R"(
            newStatus = { cpp:proc("runProcHandle", new, "status") }
            ok, newGetAgain = pcall(function() return cpp:proc("runProcHandle", new, "get") end)
            oldStatus = { cpp:proc("runProcHandle", old, "status") }
        )");
        EXPECT_EQ("new", lua(*window, "return newGot").asString());
        EXPECT_EQ(1, lua(*window, "return #newStatus").asNumber())
            << lua(*window, "return tostring(newStatus[2])").asString();
        EXPECT_EQ(1, lua(*window, "return newStatus[1]").asNumber());
        EXPECT_EQ("new", lua(*window, "return newGetAgain").asString());
        EXPECT_EQ(1.0f, number(store, "Q_Status"));
        EXPECT_EQ("", text(store, "Q_Error"));
        EXPECT_EQ(-1, lua(*window, "return oldStatus[1]").asNumber());
        EXPECT_EQ(c.oldError, lua(*window, "return oldStatus[2]").asString());
    }
}

// A script that never deletes its jobs: once more than kMaxFinishedJobs of them have finished, starting one lets go
// of the oldest finished ones, and asking for one of those says why it is gone; a running job stays however old.
TEST_F(LuaGGUIWindowJobProcsTest, OnlyTheNewestFinishedJobsAreKept)
{
    // Runs until the case lets it end.
    class cHeldJob : public OrboThreads::ThreadPoolJob
    {
    public:
        explicit cHeldJob(const std::atomic<bool>& released) : ThreadPoolJob("held"), released(released) {}
        void runJob() override
        {
            while (!released)
                std::this_thread::sleep_for(1ms);
        }
        const std::atomic<bool>& released;
    };
    auto window = makeWindow();
    std::atomic<bool> released{false};
    ASSERT_EQ(0, window->startJob(std::make_unique<cHeldJob>(released)));
    const size_t cap = cLuaGGUIWindow::kMaxFinishedJobs;
    // Ids 1 to cap + 4, each finished before the next starts: the starts of cap + 2 to cap + 4 let go of 1 to 3.
    lua(*window, "for i = 1, " + std::to_string(cap + 4) + R"( do
            local id = cpp:proc({proc = "testProc", async = true, modelPrefix = "J_"}, 0, "T", tostring(i))
            assert(id == i)
            cpp:proc("runProcHandle", id, "get")
        end)");
    EXPECT_EQ(3u, cLuaGGUIWindowTestAccess::droppedJobCount(*window));
    EXPECT_LE(cLuaGGUIWindowTestAccess::jobCount(*window), cap + 2) << "the running one and the newest besides";

    const std::string gone = " (deleted, or let go after it finished: only the newest " + std::to_string(cap) +
                             " finished jobs are kept)";
    struct Case
    {
        int id;
        const char* command;
        std::string answer; // the first result, or the error's end
    };
    const Case cases[] = {
        {0, "status", "0.5"},
        {1, "get", "Cannot find job with id1" + gone},
        {3, "status", "Cannot find job with id3" + gone},
        {4, "get", "4"},
        {int(cap) + 4, "get", std::to_string(cap + 4)},
        {int(cap) + 5, "status", "Cannot find job with id" + std::to_string(cap + 5)}, // never given
    };
    for (const Case& c : cases)
    {
        const std::string call = "cpp:proc('runProcHandle', " + std::to_string(c.id) + ", '" + c.command + "')";
        const std::string error = scriptError(*window, "return " + call);
        if (error != "(none)")
            EXPECT_TRUE(endsWith(error, c.answer)) << c.id << " " << c.command << ": " << error;
        else
            EXPECT_EQ(c.answer, lua(*window, "return tostring(" + call + ")").asString())
                << c.id << " " << c.command;
    }
    released = true;
    lua(*window, "cpp:proc('runProcHandle', 0, 'get')");
}

// A script that starts jobs faster than the pool runs them: once kMaxUnfinishedJobs are queued or running, runProc
// refuses the next one with an error and makes nothing for it, so the window holds no more waiting copies; once the
// pool has room again, jobs start as before.
TEST_F(LuaGGUIWindowJobProcsTest, AFullPoolRefusesNewJobsUntilItHasRoom)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    const auto released = std::make_shared<std::atomic<bool>>(false);
    const cRelease release{released};
    const size_t cap = cLuaGGUIWindow::kMaxUnfinishedJobs;
    for (size_t i = 0; i < cap; ++i)
        window->startJob(std::make_unique<cHeldJob>(released));

    lua(*window, R"(
        started, refused = 0, 0
        for i = 1, 1000 do
            local ok, e = pcall(function()
                return cpp:proc({proc = "testProc", async = true, modelPrefix = "R_"}, 0, "T", "x") end)
            if ok then started = started + 1 else refused = refused + 1; lastError = tostring(e) end
        end
    )");
    EXPECT_EQ(0, lua(*window, "return started").asNumber());
    EXPECT_EQ(1000, lua(*window, "return refused").asNumber());
    EXPECT_TRUE(endsWith(lua(*window, "return tostring(lastError)").asString(),
                         std::to_string(cap) + " jobs are queued or running; testProc was not started"))
        << lua(*window, "return tostring(lastError)").asString();
    EXPECT_EQ(cap, cLuaGGUIWindowTestAccess::jobCount(*window)) << "no refused job is kept";
    EXPECT_EQ(1000u, cLuaGGUIWindowTestAccess::refusedJobCount(*window));
    EXPECT_EQ(-1, store->find("R_Status")) << "a refused job writes nothing under its prefix";

    *released = true;
    lua(*window, "for id = 0, " + std::to_string(cap - 1) + " do cpp:proc('runProcHandle', id, 'get') end");
    lua(*window, R"(
        id = cpp:proc({proc = "testProc", async = true, modelPrefix = "R_"}, 0, "T", "after")
        got = cpp:proc("runProcHandle", id, "get")
    )");
    EXPECT_EQ(double(cap), lua(*window, "return id").asNumber());
    EXPECT_EQ("after", lua(*window, "return got").asString());
    EXPECT_EQ(1.0f, number(store, "R_Status"));
}

// The same by bytes: each waiting job keeps its own copy of its arguments (up to 64 MiB each), so a script passing
// a large text to jobs it starts faster than they run is refused once the copies not yet run would pass
// kMaxUnfinishedJobBytes, well before the count cap; the one just refused is not kept, and once the jobs have run
// a new one starts.
TEST_F(LuaGGUIWindowJobProcsTest, JobsWaitingWithLargeArgumentsAreBoundedByBytes)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    const auto released = std::make_shared<std::atomic<bool>>(false);
    const cRelease release{released};
    // Every worker of the pool busy, so the jobs below wait in its queue.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 200);
    for (size_t i = 0; i < workers; ++i)
        window->startJob(std::make_unique<cHeldJob>(released));

    const uint64_t text = uint64_t(8) << 20;
    lua(*window, "big = string.rep('x', " + std::to_string(text) + R"()
        started, refused = 0, 0
        for i = 1, 100 do
            local ok, e = pcall(function()
                return cpp:proc({proc = "testProc", async = true, modelPrefix = "B_"}, 0, "T", big) end)
            if ok then started = started + 1 else refused = refused + 1; lastError = tostring(e) end
        end
    )");
    const auto started = static_cast<uint64_t>(lua(*window, "return started").asNumber());
    const uint64_t budget = cLuaGGUIWindow::kMaxUnfinishedJobBytes;
    EXPECT_LE(started * text, budget) << "the waiting copies stay within the budget";
    EXPECT_GE(started, budget / text - 1) << "as many as fit start";
    EXPECT_LT(started + workers, cLuaGGUIWindow::kMaxUnfinishedJobs) << "the bytes refused them, not the count";
    EXPECT_EQ(100 - started, uint64_t(lua(*window, "return refused").asNumber()));
    EXPECT_EQ(100 - started, cLuaGGUIWindowTestAccess::refusedJobCount(*window));
    EXPECT_LE(cLuaGGUIWindowTestAccess::unfinishedJobBytes(*window), budget);
    EXPECT_GE(cLuaGGUIWindowTestAccess::unfinishedJobBytes(*window), started * text);
    const std::string error = lua(*window, "return tostring(lastError)").asString();
    EXPECT_NE(std::string::npos, error.find("bytes of arguments; testProc was not started")) << error;
    EXPECT_EQ(workers + started, cLuaGGUIWindowTestAccess::jobCount(*window)) << "no refused job is kept";

    // Small jobs still fit beside them, and once everything has run the large ones start again.
    EXPECT_EQ("small", lua(*window, R"(
        local id = cpp:proc({proc = "testProc", async = true, modelPrefix = "S_"}, 0, "T", "small")
        return id and "small")").asString());
    *released = true;
    lua(*window, "for id = 0, " + std::to_string(workers + started) + " do cpp:proc('runProcHandle', id, 'get') end");
    EXPECT_EQ(0u, cLuaGGUIWindowTestAccess::unfinishedJobBytes(*window));
    EXPECT_EQ(double(text), lua(*window, R"(
        local id = cpp:proc({proc = "testProc", async = true, modelPrefix = "B_"}, 0, "T", big)
        return #cpp:proc("runProcHandle", id, "get"))").asNumber());
}

class cThrowingListener : public iHardCodedLuaListener
{
public:
    void proc(const std::string& name, const LuaBind::LuaValueList&, LuaBind::LuaValueList& results) override
    {
        if (name == "odd")
            throw 42;
        if (name == "standard")
            throw std::runtime_error("x");
        results.emplace_back("fine");
    }
};

TEST(RunProcJobTest, EveryOutcomeEndsInTheStatusAndTheErrorText)
{
    const Model::pStore store = Model::createStore(100);
    cThrowingListener listener;
    struct Case
    {
        const char* name;
        float status;
        const char* error;
    };
    for (const Case& c : {Case{"odd", -1.0f, "unknown exception"}, Case{"standard", -1.0f, "x"}, Case{"plain", 1.0f, ""}})
    {
        const std::string prefix = std::string(c.name) + "_";
        cRunProcJob job(c.name, {LuaBind::LuaValue(LuaBind::LuaValueMap{})}, store, prefix, &listener);
        EXPECT_EQ(0.0f, job.getStatus());
        EXPECT_FALSE(job.isFinished());
        job.runJob();
        EXPECT_TRUE(job.isFinished());
        EXPECT_EQ(c.status, job.getStatus()) << c.name;
        EXPECT_EQ(c.error, job.getError()) << c.name;
        EXPECT_EQ(c.status, store->getFloat(store->find((prefix + "Status").c_str())));
    }
}

// A finished job is kept for its results, possibly long: the copy of its arguments goes once it has run, whatever
// the outcome.
TEST(RunProcJobTest, ArgumentsAreLetGoOnceRun)
{
    class cListener : public iHardCodedLuaListener
    {
    public:
        void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) override
        {
            seen = &args;
            seenSize = args.size();
            if (name == "failing")
                throw std::runtime_error("x");
            results.emplace_back("fine");
        }
        const LuaBind::LuaValueList* seen = nullptr;
        size_t seenSize = 0;
    };
    const Model::pStore store = Model::createStore(100);
    for (const char* name : {"plain", "failing"})
    {
        cListener listener;
        const LuaBind::LuaValueList arguments{LuaBind::LuaValue(LuaBind::LuaValueMap{}),
                                              LuaBind::LuaValue(std::string(1 << 20, 'x'))};
        cRunProcJob job(name, arguments, store, std::string(name) + "_", &listener);
        EXPECT_GE(job.getArgumentBytes(), uint64_t(1) << 20);
        job.runJob();
        ASSERT_NE(nullptr, listener.seen) << name;
        EXPECT_EQ(2u, listener.seenSize) << name << ": the procedure had them all";
        EXPECT_TRUE(listener.seen->empty()) << name;
        EXPECT_EQ(std::string(name) == "plain" ? 1u : 0u, job.getResults().size()) << name;
    }
}

// The same at the job itself, in both orders and without threads: the old job ends after the new one, or inside the
// new one's procedure.
TEST(RunProcJobTest, OnlyTheNewestJobOfAPrefixWritesItsObjects)
{
    class cListener : public iHardCodedLuaListener
    {
    public:
        void proc(const std::string& name, const LuaBind::LuaValueList&, LuaBind::LuaValueList& results) override
        {
            if (name == "new")
            {
                if (duringNew)
                    duringNew();
                results.emplace_back("fine");
                return;
            }
            if (name == "stopped")
                throw cCheckStopExecutor::xStopExecutor();
            throw std::runtime_error("old broke");
        }
        std::function<void()> duringNew;
    };
    struct Case
    {
        const char* old;
        bool insideNew;
        const char* oldError;
    };
    for (const Case& c : {Case{"failing", false, "old broke"}, Case{"failing", true, "old broke"},
                          Case{"stopped", false, "Stopped"}, Case{"stopped", true, "Stopped"}})
    {
        SCOPED_TRACE(std::string(c.old) + (c.insideNew ? " inside the new job" : " after the new job"));
        const Model::pStore store = Model::createStore(100);
        const auto turn = std::make_shared<cRunProcPrefixTurn>();
        cListener listener;
        const LuaBind::LuaValueList arguments{LuaBind::LuaValue(LuaBind::LuaValueMap{})};
        cRunProcJob older(c.old, arguments, store, "Q_", &listener, turn);
        cRunProcJob newer("new", arguments, store, "Q_", &listener, turn);
        const int statusId = store->find("Q_Status");
        const int errorId = store->find("Q_Error");
        std::string errorText = "(unread)";
        float statusInside = -5.0f;
        if (c.insideNew)
            listener.duringNew = [&] {
                older.runJob();
                statusInside = store->getFloat(statusId);
            };
        newer.runJob();
        if (!c.insideNew)
            older.runJob();
        store->getString(errorId, errorText);
        if (c.insideNew)
            EXPECT_EQ(0.5f, statusInside) << "the new job runs on";
        EXPECT_EQ(1.0f, store->getFloat(statusId));
        EXPECT_EQ("", errorText);
        EXPECT_EQ(1.0f, newer.getStatus());
        EXPECT_EQ("", newer.getError());
        EXPECT_EQ(-1.0f, older.getStatus());
        EXPECT_EQ(c.oldError, older.getError());
    }
}

} // namespace
