#pragma once
// A pool of OrboThreads workers that runs jobs: one worker per processor core
// at most, started as jobs arrive. A job is queued, running, or has left the
// pool; the pool does not own it. Each job has its own exit flag, which its
// work should look at; nothing ever forces a job or a worker to stop, so a
// destroyed pool waits for the jobs still running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OrboThreads
{
class ThreadPool;

/** Work a ThreadPool runs. Must outlive its time in the pool. */
class ThreadPoolJob
{
public:
    explicit ThreadPoolJob(std::string name);
    virtual ~ThreadPoolJob();

    /** The work; runs on a worker thread. It should return soon after shouldExit becomes true. */
    virtual void runJob() = 0;

    /** The job's name. */
    const std::string& getJobName() const noexcept { return name; }
    /** Asks the job to end. */
    void signalJobShouldExit() noexcept;
    /** True once the job was asked to end. */
    bool shouldExit() const noexcept;
    /** True while a worker runs the job. */
    bool isRunning() const noexcept;

    /** The job the calling thread is running, null on a thread that runs none. */
    static ThreadPoolJob* getCurrentThreadPoolJob() noexcept;

    ThreadPoolJob(const ThreadPoolJob&) = delete;
    ThreadPoolJob& operator=(const ThreadPoolJob&) = delete;

private:
    friend class ThreadPool;
    std::string name;
    std::atomic<bool> exitRequested{false};
    std::atomic<bool> running{false};
};

class ThreadPool
{
public:
    /** A pool of at most maximumWorkers workers; 0 means one per processor core. */
    explicit ThreadPool(int32_t maximumWorkers = 0);
    /** Drops the queued jobs, asks the running ones to exit and waits, without a time limit, until they return. */
    ~ThreadPool();

    /** Queues job (not owned); a job already in the pool is not added twice. */
    void addJob(ThreadPoolJob* job);
    /** Takes a queued job out before it runs; true when the job is not in the pool (any more), false while it runs. */
    bool removeJob(ThreadPoolJob* job);
    /** True once job has left the pool (or never was in it), waiting at most timeoutMs (negative: no limit). */
    bool waitForJobToFinish(const ThreadPoolJob* job, int32_t timeoutMs);
    /** True while job is queued or running. */
    bool contains(const ThreadPoolJob* job);
    /** Asks every queued and running job to exit. */
    void signalAllJobsShouldExit();
    /** Jobs queued or running. */
    int32_t getNumJobs();
    /** Workers started so far. */
    int32_t getNumThreads();
    /** The most workers this pool starts. */
    int32_t getMaximumWorkers() const noexcept { return maximumWorkers; }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

private:
    class Worker;
    friend class Worker;

    /** Waits for a queued job; null when the pool is closing. */
    ThreadPoolJob* takeJob();
    void jobDone(ThreadPoolJob* job);

    const int32_t maximumWorkers;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ThreadPoolJob*> queued;
    std::vector<ThreadPoolJob*> runningJobs;
    std::vector<std::unique_ptr<Worker>> workers;
    int32_t idleWorkers = 0;
    bool closing = false;
};
} // namespace OrboThreads
