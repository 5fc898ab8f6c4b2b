/*
 * Checks OrboThreads::ThreadPool: running, removing, waiting for and signalling jobs, and what its
 * destructor does with work still in it. Most tests use GateJob, which holds a worker until the
 * test releases it, so that the pool can be examined in a known state. The usual order is addJob,
 * waitUntilStarted, the checks, then release and waitForJobToFinish. Jobs are declared before
 * their pool and so are destroyed after it, because the pool works with pointers to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utilities/OrboThreadPool.h"
#include "utilities/OrboThreads.h"

namespace
{
using namespace std::chrono_literals;
using OrboThreads::ThreadPool;
using OrboThreads::ThreadPoolJob;

// A job that runs until released (or asked to exit, when it listens), counting its runs.
class GateJob : public ThreadPoolJob
{
public:
    // With listens false the exit flag is ignored and setting released is the only way to end the
    // run.
    explicit GateJob(bool listens = true) : ThreadPoolJob("gate"), listens(listens) {}
    void runJob() override
    {
        ++runs;
        seenAsCurrent = getCurrentThreadPoolJob() == this;
        // Set last, so that once waitUntilStarted returns true, runs and seenAsCurrent already
        // hold their values for this run.
        started = true;
        while (!released && !(listens && shouldExit()))
            std::this_thread::sleep_for(1ms);
    }
    bool waitUntilStarted()
    {
        // The deadline turns a job that never starts into a failed check instead of a hanging
        // test.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!started && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return started;
    }

    const bool listens;
    std::atomic<bool> released{false};
    std::atomic<bool> started{false};
    std::atomic<bool> seenAsCurrent{false};
    std::atomic<int> runs{0};
};

TEST(ThreadPoolTest, RunsAJobAndKnowsItOnItsThread)
{
    GateJob job; // jobs outlive the pool
    ThreadPool pool;
    EXPECT_GE(pool.getMaximumWorkers(), 1);
    EXPECT_EQ(pool.getNumThreads(), 0) << "workers start with the first job";
    pool.addJob(&job);
    ASSERT_TRUE(job.waitUntilStarted());
    EXPECT_TRUE(job.isRunning());
    EXPECT_TRUE(job.seenAsCurrent);
    EXPECT_EQ(ThreadPoolJob::getCurrentThreadPoolJob(), nullptr) << "this thread runs no job";
    // Must come before the wait: nothing has asked this job to exit, so it would go on polling.
    job.released = true;
    EXPECT_TRUE(pool.waitForJobToFinish(&job, -1));
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ(job.runs, 1);
    EXPECT_FALSE(pool.contains(&job));
}

TEST(ThreadPoolTest, AQueuedJobRemovedBeforeItRunsNeverRuns)
{
    GateJob first;
    GateJob second;
    // The single worker is held by first, which keeps second in the queue until it is removed.
    ThreadPool pool(1);
    pool.addJob(&first);
    ASSERT_TRUE(first.waitUntilStarted());
    pool.addJob(&second);
    EXPECT_EQ(pool.getNumJobs(), 2);
    EXPECT_FALSE(pool.removeJob(&first)) << "a running job cannot be taken out";
    EXPECT_TRUE(pool.removeJob(&second));
    first.released = true;
    EXPECT_TRUE(pool.waitForJobToFinish(&first, -1));
    // Gives the now idle worker time to pick up second if it were wrongly still queued.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second.runs, 0);
    EXPECT_TRUE(pool.removeJob(&second)) << "a job outside the pool is removed already";
}

TEST(ThreadPoolTest, WaitingWithATimeOutAnswersWhetherTheJobHasLeft)
{
    GateJob job;
    ThreadPool pool;
    pool.addJob(&job);
    ASSERT_TRUE(job.waitUntilStarted());
    EXPECT_FALSE(pool.waitForJobToFinish(&job, 10));
    job.released = true;
    EXPECT_TRUE(pool.waitForJobToFinish(&job, 10000));
    // The job has already left, so even a zero time-out answers true.
    EXPECT_TRUE(pool.waitForJobToFinish(&job, 0));
}

TEST(ThreadPoolTest, EachJobHasItsOwnExitFlag)
{
    GateJob asked;
    GateJob other;
    ThreadPool pool;
    pool.addJob(&asked);
    pool.addJob(&other);
    ASSERT_TRUE(asked.waitUntilStarted());
    ASSERT_TRUE(other.waitUntilStarted());
    asked.signalJobShouldExit();
    EXPECT_TRUE(pool.waitForJobToFinish(&asked, 10000));
    EXPECT_FALSE(other.shouldExit());
    EXPECT_TRUE(other.isRunning());
    other.released = true;
}

TEST(ThreadPoolTest, DestroyingThePoolWaitsForALateJobAndKillsNone)
{
    GateJob late(false); // ignores its exit flag
    GateJob queuedBehind;
    std::atomic<bool> finished{false};
    std::thread releaser;
    const auto start = std::chrono::steady_clock::now();
    {
        ThreadPool pool(1);
        pool.addJob(&late);
        ASSERT_TRUE(late.waitUntilStarted());
        pool.addJob(&queuedBehind);
        releaser = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            // Set before released: the pool's destructor can return only after the job saw
            // released, so finished is certain to be true by then.
            finished = true;
            late.released = true;
        });
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(finished) << "the pool went only after its running job returned";
    // A little under the 300 ms sleep, which begins after start was taken.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_TRUE(late.shouldExit()) << "the running job was asked to exit";
    EXPECT_EQ(late.runs, 1);
    EXPECT_EQ(queuedBehind.runs, 0) << "queued jobs are dropped";
    releaser.join();
}

TEST(ThreadPoolTest, ConcurrentAddsAndRemovesFromTwoThreads)
{
    class CountingJob : public ThreadPoolJob
    {
    public:
        CountingJob() : ThreadPoolJob("count") {}
        void runJob() override { ++runs; }
        std::atomic<int> runs{0};
    };
    std::vector<CountingJob> jobs(64);
    ThreadPool pool(3);
    std::atomic<bool> go{false};
    // One thread takes the even indexes and the other the odd ones, so they share the pool but
    // never the same job. Both spin on go in order to begin together.
    const auto work = [&](size_t first) {
        while (!go)
            std::this_thread::yield();
        for (int round = 0; round < 200; ++round)
            for (size_t i = first; i < jobs.size(); i += 2)
            {
                pool.addJob(&jobs[i]);
                if (round % 3 == 0)
                    pool.removeJob(&jobs[i]);
            }
    };
    std::thread a(work, 0);
    std::thread b(work, 1);
    go = true;
    a.join();
    b.join();
    for (CountingJob& job : jobs)
    {
        EXPECT_TRUE(pool.waitForJobToFinish(&job, 10000));
        // The last round is 199, and 199 % 3 is 1, so no removal follows the final add and each
        // job must run at least once.
        EXPECT_GE(job.runs, 1);
    }
    EXPECT_EQ(pool.getNumJobs(), 0);
    EXPECT_LE(pool.getNumThreads(), 3);
}
} // namespace
