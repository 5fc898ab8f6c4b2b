#include "tamber/gui/CheckStopExecutor.h"

#include "utilities/Exceptions.h"
#include "utilities/OrboThreadPool.h"
#include "utilities/OrboThreads.h"

void cCheckStopExecutor::checkStop()
{
    const OrboThreads::ThreadPoolJob* job = OrboThreads::ThreadPoolJob::getCurrentThreadPoolJob();
    if (job != nullptr && job->shouldExit())
        TRACED_THROW(xStopExecutor());
    if (OrboThreads::Thread::currentThreadShouldExit())
        TRACED_THROW(xStopExecutor());
}
