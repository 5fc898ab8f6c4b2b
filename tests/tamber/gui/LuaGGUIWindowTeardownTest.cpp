/*
 * Destroys GUI windows on purpose and checks what still happens on the way out: the script's
 * closing function, pending change routines and running jobs. The tests take sole ownership of a
 * window, so resetting their pointer runs the whole teardown before the next line. Results are
 * read from places that outlive the window, namely the store, the captured trace, weak pointers
 * and a record shared with the job. The last test covers the exception report and its stop
 * callback instead, which exist without any window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LuaGGUIWindowFixture.h"
#include "tamber/gui/GUIExceptionReport.h"

namespace
{
using namespace GUITesting;
using namespace std::chrono_literals;

class LuaGGUIWindowTeardownTest : public WindowFixture
{
protected:
    void TearDown() override
    {
        // The stop callback is held outside the fixture, so it is removed here or a lambda set by
        // one test would still be called in the next.
        setGUIStopMessageLoop(nullptr);
        WindowFixture::TearDown();
    }
    size_t traced(const std::string& text)
    {
        // Counts trace lines that contain the text, not occurrences: a line holding it twice still
        // adds one.
        size_t n = 0;
        for (const std::string& line : capture.texts())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    /** Builds a window from script and hands it out as the only owner. */
    std::shared_ptr<cLuaGGUIWindow> ownWindow(const std::string& script)
    {
        auto window = makeWindow(script);
        // Dropping the fixture's own references leaves the local pointer as the last one; without
        // this a later reset() would destroy nothing.
        windows.clear();
        return window;
    }
};

// What a job saw, kept outside it: the window deletes its jobs.
struct JobRecord
{
    // Atomic because the pool thread writes these fields while the test thread polls and reads
    // them.
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<size_t> procedureCount{0};
};

// A job that ignores its exit flag for a while, then reads a member of its window that the teardown frees.
class StubbornJob : public OrboThreads::ThreadPoolJob
{
public:
    // Window and record are kept as references, so both must outlive the job; the record is
    // therefore declared in the test and not in the window.
    StubbornJob(cLuaGGUIWindow& window, std::chrono::milliseconds stubbornFor, JobRecord& record)
        : ThreadPoolJob("stubborn"), window(window), stubbornFor(stubbornFor), record(record)
    {
    }
    void runJob() override
    {
        record.started = true;
        std::this_thread::sleep_for(stubbornFor);
        // The read comes before finished is set, so a true finished also proves that the window
        // was read to the end.
        record.procedureCount = window.getProcedures().size(); // freed memory, were the window already going
        record.finished = true;
    }

    cLuaGGUIWindow& window;
    std::chrono::milliseconds stubbornFor;
    JobRecord& record;
};

TEST_F(LuaGGUIWindowTeardownTest, CloseAppRunsAndItsWriteOutlivesTheWindow)
{
    auto window = ownWindow(R"(
        create('SavedAtClose', 0)
        function closeApp() cpp:set('SavedAtClose', 1) end
    )");
    // This copy of the store pointer is taken before the reset, so the value written by closeApp
    // can still be read when the window is gone.
    const Model::pStore store = stores.back();
    window.reset();
    EXPECT_EQ(number(store, "SavedAtClose"), 1.0f);
    EXPECT_TRUE(alertTexts().empty());
}

TEST_F(LuaGGUIWindowTeardownTest, AMissingOrFailingCloseAppDoesNotStopTheTeardown)
{
    for (const char* script : {"", "function closeApp() error('close app broke') end"})
    {
        auto window = ownWindow(script);
        // Weak pointers observe without owning; if either were still alive after the reset,
        // something would be holding the window or its Lua state.
        const std::weak_ptr<cLuaGGUIWindow> watch = window;
        const std::weak_ptr<cLuaWithModelConnection> lua = window->getLua();
        capture.clear();
        window.reset();
        EXPECT_TRUE(watch.expired()) << script;
        EXPECT_TRUE(lua.expired()) << script;
        EXPECT_TRUE(alertTexts().empty()) << script;
    }
    // The capture is cleared in each round, so only the trace of the second script remains here:
    // one failing closeApp, one line.
    EXPECT_EQ(traced("cLuaGGUIWindow closeApp caught exception: "), 1u);
}

TEST_F(LuaGGUIWindowTeardownTest, TheLastEntryRoutineRunsAtTeardown)
{
    auto window = ownWindow(R"(
        create('Watched', 0)
        create('HeardAtTeardown', 0)
        onChange('Watched', function() cpp:set('HeardAtTeardown', 1) end)
    )");
    window->GUIFlush();
    const Model::pStore store = stores.back();
    // The test asks for no flush after this write, so the routine's own write is left for the
    // teardown to bring about.
    setNumber(store, "Watched", 1.0f);
    window.reset();
    EXPECT_EQ(number(store, "HeardAtTeardown"), 1.0f);
}

TEST_F(LuaGGUIWindowTeardownTest, AStubbornJobDelaysTheTeardownUntilItHasLeft)
{
    auto window = ownWindow("");
    JobRecord record;
    window->startJob(std::make_unique<StubbornJob>(*window, 2500ms, record));
    // Waits until the job is really running; otherwise the teardown could begin before the job's
    // 2500 ms had started.
    while (!record.started)
        std::this_thread::sleep_for(1ms);
    capture.clear();
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(record.finished) << "the window went only after its job had left the pool";
    EXPECT_GT(record.procedureCount.load(), 0u) << "the job read the window while it was whole";
    // The clock starts a little after the job does, so the bound is 2000 ms and not the full 2500.
    // The upper bound only tells a slow machine from a hang.
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_LT(elapsed, 30s);
    // One warning per 1000 ms of waiting: at about 1000 and 2000 ms the job is still asleep, and
    // at 2500 it leaves before a third is due.
    EXPECT_EQ(traced("WARNING: job has not finished cleanly in 1000 milliseconds"), 2u);
}

TEST_F(LuaGGUIWindowTeardownTest, AJobThatListensEndsTheTeardownQuickly)
{
    class ListeningJob : public OrboThreads::ThreadPoolJob
    {
    public:
        ListeningJob() : ThreadPoolJob("listening") {}
        void runJob() override
        {
            started = true;
            while (!shouldExit())
                std::this_thread::sleep_for(1ms);
        }
        std::atomic<bool> started{false};
    };
    auto window = ownWindow("");
    auto owned = std::make_unique<ListeningJob>();
    // The reference is taken before ownership moves to the window and is valid only until the
    // reset, which deletes the job.
    ListeningJob& job = *owned;
    EXPECT_EQ(window->startJob(std::move(owned)), 0);
    while (!job.started)
        std::this_thread::sleep_for(1ms);
    capture.clear();
    window.reset();
    EXPECT_EQ(traced("WARNING: job has not finished cleanly"), 0u);
}

TEST_F(LuaGGUIWindowTeardownTest, ExceptionReportQuitsOnlyAStandaloneSyncProduct)
{
    // Static, so the lambda below can count without capturing anything; it is zeroed by hand
    // because a static keeps its value when the test is repeated in one process.
    static int stops = 0;
    stops = 0;
    reportGUIExceptionFor("plug-in trouble", "Vantor Cloud Sync Helper");
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"plug-in trouble"});
    EXPECT_EQ(stops, 0) << "without the standalone's stop only the alert";

    setGUIStopMessageLoop([] { ++stops; });
    reportGUIExceptionFor("standalone trouble", "Vantor Cloud Sync");
    EXPECT_EQ(stops, 1);
    // Neither an unrelated name nor one that is merely the beginning of the matching name may stop
    // the loop, so the count stays at 1.
    reportGUIExceptionFor("other product", "Brindle");
    reportGUIExceptionFor("close but not it", "Vantor Cloud");
    EXPECT_EQ(stops, 1);
    // All four reports raise an alert, the one that stops the loop included, and the stored text
    // is that of the latest report.
    EXPECT_EQ(alertTexts().size(), 4u);
    EXPECT_EQ(getLastGUIExceptionText(), "close but not it");
}
} // namespace
