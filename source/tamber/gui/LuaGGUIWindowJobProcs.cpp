// Background jobs of the window's scripts: `runProc` runs a procedure at once
// or as a job on the window's pool, `runProcHandle` follows a job by its id.
// Both run on the message thread, so the job map and the id counter need no
// lock; a job's procedure runs on a pool thread and reports through the store
// (only the newest job of a prefix writes the prefix's objects) and to its own
// status, which "status" and "get" answer.
//
// Nothing here holds the message thread longer than the script asked: "stop"
// waits at most its time-out, and "delete" of a running job only takes its id
// away; the job itself is kept aside until it has left the pool, and a later
// idle (or the window's teardown) destroys it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/RunProcJob.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{
// How long "get" sleeps between its looks at the pool.
constexpr int32_t kJobPollMs = 100;
} // namespace

void cLuaGGUIWindow::registerJobProcs()
{
    registerMemberProc("runProc", &cLuaGGUIWindow::procRunProc, false);
    registerMemberProc("runProcHandle", &cLuaGGUIWindow::procRunProcHandle, false);
}

void cLuaGGUIWindow::procRunProc(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("runProc", args, 0);
    // Every entry is read before anything starts: a mistyped table takes no id and starts nothing.
    const LuaBind::LuaValue& run = args[0];
    const std::string name = run[LuaBind::LuaValue("proc")].asString();
    const bool async = run[LuaBind::LuaValue("async")].asBoolean();
    const std::string prefix = run[LuaBind::LuaValue("modelPrefix")].asString();
    if (const LuaBind::LuaValue& priority = run[LuaBind::LuaValue("priority")]; priority.type() != LUA_TNIL)
        priority.asNumber(); // read for its type only: every job runs alike
    if (gTraceFlag)
        trace("procRunProc: %s: %s", name.c_str(), prefix.c_str());

    if (!async)
    {
        proc(name, args, results);
        return;
    }
    const auto found = fState->fProcs.find(name);
    if (found == fState->fProcs.end() || !found->second.allowInJob)
        TRACED_THROW(std::runtime_error("procRunProc can not run in thread!!"));
    // Each waiting job holds a copy of its arguments: a script that starts jobs faster than they run must not queue
    // them without end. The newest is refused before it is made (a job made writes its prefix's objects), so the
    // jobs already handed out keep running and the script learns of it from the error.
    if (fState->fThreadPool->getNumJobs() >= static_cast<int32_t>(kMaxUnfinishedJobs))
    {
        if (fState->fRefusedJobCount == 0 || gTraceFlag)
            trace("runProc: %zu jobs queued or running, a new one refused (%llu so far)", kMaxUnfinishedJobs,
                  static_cast<unsigned long long>(fState->fRefusedJobCount + 1));
        ++fState->fRefusedJobCount;
        TRACED_THROW(std::runtime_error("procRunProc: " + std::to_string(kMaxUnfinishedJobs) +
                                        " jobs are queued or running; " + name + " was not started"));
    }
    // The count alone bounds no memory: one conversion from Lua may copy up to 64 MiB, once for every job. The jobs
    // not yet run keep their copies, so the newest is refused as well once those copies and its own would pass
    // kMaxUnfinishedJobBytes; with nothing else waiting it always starts, and its arguments are only measured by
    // the job it becomes.
    const uint64_t held = unfinishedJobBytes();
    const uint64_t asked = held > 0 ? luaValueBytes(args) : 0;
    if (held > 0 && held + asked > kMaxUnfinishedJobBytes)
    {
        if (fState->fRefusedJobCount == 0 || gTraceFlag)
            trace("runProc: the jobs queued or running hold %llu bytes of arguments, a new one of %llu refused "
                  "(%llu so far)",
                  static_cast<unsigned long long>(held), static_cast<unsigned long long>(asked),
                  static_cast<unsigned long long>(fState->fRefusedJobCount + 1));
        ++fState->fRefusedJobCount;
        TRACED_THROW(std::runtime_error("procRunProc: the jobs queued or running hold " + std::to_string(held) +
                                        " bytes of arguments; " + name + " was not started"));
    }
    // A prefix is kept only once a job of it could be made (its objects exist then).
    const auto known = fState->fJobPrefixTurns.find(prefix);
    const std::shared_ptr<cRunProcPrefixTurn> turn =
        known != fState->fJobPrefixTurns.end() ? known->second : std::make_shared<cRunProcPrefixTurn>();
    auto job = std::make_unique<cRunProcJob>(name, args, fState->fStore, prefix, this, turn);
    if (known == fState->fJobPrefixTurns.end())
        fState->fJobPrefixTurns.emplace(prefix, turn);
    const int32_t id = startJob(std::move(job));
    results.emplace_back(id);
}

void cLuaGGUIWindow::procRunProcHandle(const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    requireArgument("runProcHandle", args, 2);
    const int64_t id = args[1].asInteger();
    const std::string& command = args[2].asString();
    const auto found = fState->fJobs.find(saturatedInt32(id));
    if (found == fState->fJobs.end() || found->first != id)
    {
        std::string text = "Cannot find job with id" + std::to_string(id);
        if (fState->fDroppedJobCount > 0 && id >= 0 && id < fState->fNextJobHandle)
            text += " (deleted, or let go after it finished: only the newest " + std::to_string(kMaxFinishedJobs) +
                    " finished jobs are kept)";
        TRACED_THROW(std::runtime_error(text));
    }
    OrboThreads::ThreadPoolJob* const job = found->second.get();
    const auto* const runJob = dynamic_cast<const cRunProcJob*>(job);
    OrboThreads::ThreadPool& pool = *fState->fThreadPool;

    if (command == "status")
    {
        if (pool.contains(job))
        {
            results.emplace_back(0.5);
            return;
        }
        results.emplace_back(runJob ? runJob->getStatus() : 1.0f);
        if (const std::string error = runJob ? runJob->getError() : std::string(); !error.empty())
            results.emplace_back(error);
    }
    else if (command == "get")
    {
        // The script asked for the results: it waits for them.
        while (!pool.waitForJobToFinish(job, kJobPollMs))
        {
        }
        if (!runJob)
            return;
        if (const std::string error = runJob->getError(); !error.empty())
            TRACED_THROW(std::runtime_error(error));
        results.insert(results.end(), runJob->getResults().begin(), runJob->getResults().end());
    }
    else if (command == "stop")
    {
        requireArgument("runProcHandle", args, 3);
        const int32_t timeoutMs = saturatedInt32(args[3].asInteger());
        job->signalJobShouldExit();
        // A job that never looks at its stop flag must not hold the host's message thread: the answer says whether
        // it left in time, and the job ends by itself later.
        results.emplace_back(pool.waitForJobToFinish(job, timeoutMs < 0 ? -1 : timeoutMs));
    }
    else if (command == "delete")
    {
        if (gTraceFlag)
            trace("Erasing proc %s with id %d", job->getJobName().c_str(), found->first);
        std::unique_ptr<OrboThreads::ThreadPoolJob> owned = std::move(found->second);
        fState->fJobs.erase(found);
        if (!pool.removeJob(owned.get()))
            fState->fRetiredJobs.add(std::move(owned)); // still running: destroyed once it has left the pool
    }
}

uint64_t cLuaGGUIWindow::unfinishedJobBytes() const
{
    uint64_t bytes = 0;
    const auto add = [&bytes](const std::unique_ptr<OrboThreads::ThreadPoolJob>& job) {
        if (const auto* const run = dynamic_cast<const cRunProcJob*>(job.get()); run && !run->isFinished())
            bytes += run->getArgumentBytes();
    };
    for (const auto& [handle, job] : fState->fJobs)
        add(job);
    for (const auto& job : fState->fRetiredJobs)
        add(job);
    return bytes;
}

void cLuaGGUIWindow::releaseRetiredJobs()
{
    if (!fState->fThreadPool)
        return;
    OrboThreads::ThreadPool& pool = *fState->fThreadPool;
    fState->fRetiredJobs.releaseEnded([&pool](const auto& job) { return pool.contains(job.get()); });
}
