/*
 * Asks both the pool job and the framework thread the caller runs on, so the same check works on
 * either.
 */
#include "tamber/gui/CheckStopExecutor.h"

#include "utilities/Exceptions.h"
#include "utilities/OrboThreadPool.h"
#include "utilities/OrboThreads.h"

void cCheckStopExecutor::checkStop()
{
    if (shouldStop())
        TRACED_THROW(xStopExecutor());
}

bool cCheckStopExecutor::shouldStop() const noexcept
{
    const OrboThreads::ThreadPoolJob* job = OrboThreads::ThreadPoolJob::getCurrentThreadPoolJob();
    // The job pointer may be null, leaving the thread's flag to decide.
    return (job != nullptr && job->shouldExit()) || OrboThreads::Thread::currentThreadShouldExit();
}
