#include "tamber/gui/RunProcJob.h"

#include <exception>

#include "tamber/gui/CheckStopExecutor.h"
#include "utilities/Trace.h"

namespace
{
constexpr float kStatusMade = 0.0f;
constexpr float kStatusRunning = 0.5f;
constexpr float kStatusDone = 1.0f;
constexpr float kStatusFailed = -1.0f;
constexpr float kStatusStopped = 2.0f;
} // namespace

cRunProcJob::cRunProcJob(const std::string& name, const LuaBind::LuaValueList& arguments, const Model::pStore& store,
                         const std::string& prefix, iHardCodedLuaListener* listener)
    : OrboThreads::ThreadPoolJob(name), arguments(arguments), listener(listener), store(store)
{
    status.init(store, (prefix + "Status").c_str(), -1, Model::ObserverHandle(), "", false, false);
    const std::string errorName = prefix + "Error";
    if (store->find(errorName.c_str()) < 0)
        store->setString(store->create(errorName.c_str(), Model::kTypeString), "", -1);
    error.initByName(store, errorName.c_str());
    status = kStatusMade;
    error.set("");
}

cRunProcJob::~cRunProcJob()
{
    if (gTraceFlag)
        trace("Calling proc job destructor for %s", getJobName().c_str());
}

void cRunProcJob::runJob()
{
    status = kStatusRunning;
    std::string failure;
    try
    {
        listener->proc(getJobName(), arguments, results);
    }
    catch (const cCheckStopExecutor::xStopExecutor& stop)
    {
        status = kStatusStopped;
        failure = stop.what();
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    if (!failure.empty())
        error.set(failure.c_str());
    finished.store(true, std::memory_order_release);
    // A stopped job ends as a failure: what it returned is partial.
    status = failure.empty() ? kStatusDone : kStatusFailed;
}

float cRunProcJob::getStatus() const
{
    return store->getFloat(status.getId());
}

std::string cRunProcJob::getError() const
{
    std::string text;
    if (error.id >= 0)
        store->getString(error.id, text);
    return text;
}
