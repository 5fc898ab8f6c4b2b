/*
 * Runs caller-owned jobs on worker threads that are started on demand. A job pointer enters the
 * queue in addJob, moves to the running list in takeJob, and is dropped in jobDone after its work
 * returns or throws. One mutex guards both lists, the worker list, the idle count and the closing
 * flag. One condition variable announces new work, departures and closing alike, so its waiters
 * recheck their own condition on waking. A job must stay alive until it has left both lists.
 */
#include "utilities/OrboThreadPool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "utilities/OrboThreads.h"

namespace OrboThreads
{
namespace
{
thread_local ThreadPoolJob* tCurrentJob = nullptr;

// Marks the calling worker's current job for getCurrentThreadPoolJob.
class cCurrentJob
{
public:
    explicit cCurrentJob(ThreadPoolJob* job) noexcept { tCurrentJob = job; }
    ~cCurrentJob() { tCurrentJob = nullptr; }
    cCurrentJob(const cCurrentJob&) = delete;
    cCurrentJob& operator=(const cCurrentJob&) = delete;
};
} // namespace

ThreadPoolJob::ThreadPoolJob(std::string name) : name(std::move(name)) {}

ThreadPoolJob::~ThreadPoolJob() = default;

void ThreadPoolJob::signalJobShouldExit() noexcept
{
    // The pool never clears this flag, so a job added again after the request starts with
    // shouldExit already true.
    exitRequested.store(true);
}

bool ThreadPoolJob::shouldExit() const noexcept
{
    return exitRequested.load();
}

bool ThreadPoolJob::isRunning() const noexcept
{
    return running.load();
}

ThreadPoolJob* ThreadPoolJob::getCurrentThreadPoolJob() noexcept
{
    return tCurrentJob;
}

class ThreadPool::Worker : public Thread
{
public:
    explicit Worker(ThreadPool& pool) : pool(pool) {}
    // Joins here because the Thread destructor detaches a started task without waiting, while run
    // still uses this object and the pool.
    ~Worker() override { join(); }

    void run() override
    {
        while (ThreadPoolJob* job = pool.takeJob())
        {
            {
                // The inner scope ends before jobDone, so the thread's current-job pointer is
                // cleared while the job is still listed as running.
                const cCurrentJob current(job);
                try
                {
                    job->runJob();
                }
                catch (...)
                {
                    // A job's failure is its own to report; the worker goes on with the next one.
                }
            }
            pool.jobDone(job);
        }
    }

private:
    ThreadPool& pool;
};

// Zero and negative limits both select the core count; hardware_concurrency may report 0, hence
// the minimum of one.
ThreadPool::ThreadPool(int32_t maximumWorkers)
    : maximumWorkers(maximumWorkers > 0 ? maximumWorkers
                                        : std::max<int32_t>(1, static_cast<int32_t>(std::thread::hardware_concurrency())))
{
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        queued.clear();
        for (ThreadPoolJob* job : runningJobs)
            job->signalJobShouldExit();
        for (const std::unique_ptr<Worker>& worker : workers)
            worker->signalThreadShouldExit();
    }
    // The mutex is released by now, as ending workers need it in jobDone and takeJob before they
    // can be joined.
    changed.notify_all();
    // Each worker's destructor joins: a running job is waited for, never killed.
    workers.clear();
}

void ThreadPool::addJob(ThreadPoolJob* job)
{
    if (job == nullptr)
        return;
    std::unique_ptr<Worker> started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing || std::find(queued.begin(), queued.end(), job) != queued.end() ||
            std::find(runningJobs.begin(), runningJobs.end(), job) != runningJobs.end())
            return;
        queued.push_back(job);
        // The queue already includes the new job: with one idle worker, one queued job starts no
        // thread, but a second one still waiting gives 1 < 2 and starts another, up to the limit.
        if (idleWorkers < static_cast<int32_t>(queued.size()) &&
            static_cast<int32_t>(workers.size()) < maximumWorkers)
        {
            workers.push_back(std::make_unique<Worker>(*this));
            workers.back()->start();
        }
    }
    // Waking just one thread could pick a waitForJobToFinish caller and leave the job unnoticed by
    // an idle worker.
    changed.notify_all();
}

bool ThreadPool::removeJob(ThreadPoolJob* job)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = std::find(queued.begin(), queued.end(), job);
    if (found != queued.end())
    {
        queued.erase(found);
        changed.notify_all();
        return true;
    }
    return std::find(runningJobs.begin(), runningJobs.end(), job) == runningJobs.end();
}

bool ThreadPool::waitForJobToFinish(const ThreadPoolJob* job, int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto gone = [this, job] {
        return std::find(queued.begin(), queued.end(), job) == queued.end() &&
               std::find(runningJobs.begin(), runningJobs.end(), job) == runningJobs.end();
    };
    if (timeoutMs < 0)
    {
        // A job must not wait for itself this way: it leaves the running list only after runJob
        // returns.
        changed.wait(lock, gone);
        return true;
    }
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), gone);
}

bool ThreadPool::contains(const ThreadPoolJob* job)
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(queued.begin(), queued.end(), job) != queued.end() ||
           std::find(runningJobs.begin(), runningJobs.end(), job) != runningJobs.end();
}

void ThreadPool::signalAllJobsShouldExit()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Queued jobs stay queued and still run, with their exit flag already set.
    for (ThreadPoolJob* job : queued)
        job->signalJobShouldExit();
    for (ThreadPoolJob* job : runningJobs)
        job->signalJobShouldExit();
}

int32_t ThreadPool::getNumJobs()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(queued.size() + runningJobs.size());
}

int32_t ThreadPool::getNumThreads()
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(workers.size());
}

ThreadPoolJob* ThreadPool::takeJob()
{
    std::unique_lock<std::mutex> lock(mutex);
    ++idleWorkers;
    changed.wait(lock, [this] { return closing || !queued.empty(); });
    --idleWorkers;
    if (closing)
        return nullptr;
    ThreadPoolJob* job = queued.front();
    queued.pop_front();
    // Both list changes happen under one lock, so contains and getNumJobs never see the job in
    // neither list or in both.
    runningJobs.push_back(job);
    job->running.store(true);
    return job;
}

void ThreadPool::jobDone(ThreadPoolJob* job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared before the erase because the owner may destroy the job once it is unlisted and
        // the lock is released.
        job->running.store(false);
        runningJobs.erase(std::find(runningJobs.begin(), runningJobs.end(), job));
    }
    changed.notify_all();
}
} // namespace OrboThreads
