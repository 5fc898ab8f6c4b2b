// The window's teardown: the script's last word, the final end-of-entry
// routine, the jobs asked to exit and waited for until every one has left the
// pool, then the members in the reverse order of their declaration, so that the
// store outlives its listeners and the Lua state outlives every view.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Trace.h"

namespace
{
// The text of the exception being handled, for the log.
std::string caughtText()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}
} // namespace

cLuaGGUIWindow::~cLuaGGUIWindow()
{
    // No pass runs during the teardown, but one that was abandoned may have left work queued: the drawer's thread
    // must not draw into members that go before the drawer does.
    fState->fBackgroundDrawer->stop();
    // A failing closeApp has already been logged by the Lua connection; the teardown goes on.
    if (fState->fLua)
    {
        try
        {
            fState->fLua->doString("if closeApp then closeApp() end", "", "luaErrorFunc");
        }
        catch (...)
        {
            trace("cLuaGGUIWindow closeApp caught exception: %s", caughtText().c_str());
        }
    }
    try
    {
        endEntryPoint();
    }
    catch (...)
    {
        trace("cLuaGGUIWindow teardown endEntryPoint caught exception: %s", caughtText().c_str());
    }
    clearSampleDataSlots();
    finishJobs();
    stopHttpRequest();
    removeSharedMemory();
}

void cLuaGGUIWindow::finishJobs()
{
    if (!fState->fThreadPool)
        return;
    std::vector<OrboThreads::ThreadPoolJob*> jobs;
    for (auto& [handle, job] : fState->fJobs)
        jobs.push_back(job.get());
    for (auto& job : fState->fRetiredJobs)
        jobs.push_back(job.get());
    for (OrboThreads::ThreadPoolJob* job : jobs)
        job->signalJobShouldExit();
    // No job is ever abandoned: one still running uses the window's members, so the window waits until it has left
    // the pool, with a warning for every further second.
    for (OrboThreads::ThreadPoolJob* job : jobs)
    {
        while (!fState->fThreadPool->waitForJobToFinish(job, kJobWaitMs))
            trace("%s", "WARNING: job has not finished cleanly in 1000 milliseconds");
    }
}

int32_t cLuaGGUIWindow::startJob(std::unique_ptr<OrboThreads::ThreadPoolJob> job)
{
    // Before the new job goes in: one that ends at once must not count against the ones before it.
    dropOldestFinishedJobs();
    const int32_t handle = fState->fNextJobHandle++;
    OrboThreads::ThreadPoolJob* const added = job.get();
    fState->fJobs[handle] = std::move(job);
    fState->fThreadPool->addJob(added);
    return handle;
}

void cLuaGGUIWindow::dropOldestFinishedJobs()
{
    // A script that never deletes its jobs must not keep every job's arguments and results for ever: past the cap
    // the oldest finished jobs go (the map is in id order), the running ones always stay.
    OrboThreads::ThreadPool& pool = *fState->fThreadPool;
    std::vector<int32_t> finished;
    for (const auto& [handle, job] : fState->fJobs)
        if (!pool.contains(job.get()))
            finished.push_back(handle);
    if (finished.size() <= kMaxFinishedJobs)
        return;
    const size_t excess = finished.size() - kMaxFinishedJobs;
    for (size_t i = 0; i < excess; ++i)
        fState->fJobs.erase(finished[i]);
    if (fState->fDroppedJobCount == 0 || gTraceFlag)
        trace("startJob: more than %zu finished jobs, the oldest let go (%llu so far)", kMaxFinishedJobs,
              static_cast<unsigned long long>(fState->fDroppedJobCount + excess));
    fState->fDroppedJobCount += excess;
}
