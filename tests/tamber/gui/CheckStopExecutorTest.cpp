#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tamber/gui/CheckStopExecutor.h"
#include "utilities/OrboThreadPool.h"
#include "utilities/OrboThreads.h"

namespace
{
using namespace std::chrono_literals;

// Runs the stop check once when asked and keeps what came out.
struct StopProbe
{
    cCheckStopExecutor check;
    std::string outcome;

    void probe()
    {
        try
        {
            check.checkStop();
            outcome = "returned";
        }
        catch (const cCheckStopExecutor::xStopExecutor& e)
        {
            outcome = e.what();
        }
    }
};

TEST(CheckStopExecutorTest, ReturnsOnAThreadNobodyAskedToStop)
{
    StopProbe probe;
    probe.probe();
    EXPECT_EQ(probe.outcome, "returned");
}

TEST(CheckStopExecutorTest, ThrowsStoppedInsideAPoolJobAskedToExit)
{
    class ProbeJob : public OrboThreads::ThreadPoolJob
    {
    public:
        ProbeJob() : ThreadPoolJob("probe") {}
        void runJob() override
        {
            probe.probe();
            before = probe.outcome;
            started = true;
            while (!shouldExit())
                std::this_thread::sleep_for(1ms);
            probe.probe();
        }
        StopProbe probe;
        std::string before;
        std::atomic<bool> started{false};
    };
    ProbeJob job;
    OrboThreads::ThreadPool pool;
    pool.addJob(&job);
    while (!job.started)
        std::this_thread::sleep_for(1ms);
    job.signalJobShouldExit();
    ASSERT_TRUE(pool.waitForJobToFinish(&job, 10000));
    EXPECT_EQ(job.before, "returned");
    EXPECT_EQ(job.probe.outcome, "Stopped");
}

TEST(CheckStopExecutorTest, ThrowsOnAFrameworkThreadAskedToExit)
{
    class ProbeThread : public OrboThreads::Thread
    {
    public:
        void run() override
        {
            probe.probe();
            before = probe.outcome;
            started = true;
            while (!threadShouldExit())
                std::this_thread::sleep_for(1ms);
            probe.probe();
        }
        StopProbe probe;
        std::string before;
        std::atomic<bool> started{false};
    };
    ProbeThread thread;
    EXPECT_FALSE(thread.threadShouldExit());
    thread.start();
    while (!thread.started)
        std::this_thread::sleep_for(1ms);
    thread.signalThreadShouldExit();
    EXPECT_TRUE(thread.threadShouldExit());
    thread.join();
    EXPECT_EQ(thread.before, "returned");
    EXPECT_EQ(thread.probe.outcome, "Stopped");
    EXPECT_FALSE(OrboThreads::Thread::currentThreadShouldExit()) << "the test's own thread was asked nothing";
}
} // namespace
