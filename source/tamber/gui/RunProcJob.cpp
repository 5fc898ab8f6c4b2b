#include "tamber/gui/RunProcJob.h"

#include <exception>
#include <string>
#include <utility>

#include "tamber/gui/CheckStopExecutor.h"
#include "utilities/Trace.h"

namespace
{
constexpr float kStatusMade = 0.0f;
constexpr float kStatusRunning = 0.5f;
constexpr float kStatusDone = 1.0f;
constexpr float kStatusFailed = -1.0f;
constexpr float kStatusStopped = 2.0f;

uint64_t valueBytes(const LuaBind::LuaValue& value) noexcept
{
    uint64_t bytes = sizeof(LuaBind::LuaValue);
    switch (value.type())
    {
    case LUA_TSTRING:
        bytes += value.asString().size();
        break;
    case LUA_TFUNCTION:
        bytes += value.asFunction().getData().size();
        break;
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
        bytes += value.asUserData().getBytes().size();
        break;
    case LUA_TTABLE:
        // A conversion from Lua nests at most kMaxTableDepth deep.
        for (const auto& [key, entry] : value.asTable())
            bytes += valueBytes(key) + valueBytes(entry);
        break;
    default:
        break;
    }
    return bytes;
}
} // namespace

uint64_t luaValueBytes(const LuaBind::LuaValueList& values) noexcept
{
    uint64_t bytes = 0;
    for (const LuaBind::LuaValue& value : values)
        bytes += valueBytes(value);
    return bytes;
}

cRunProcJob::cRunProcJob(const std::string& name, const LuaBind::LuaValueList& arguments, const Model::pStore& store,
                         const std::string& prefix, iHardCodedLuaListener* listener,
                         std::shared_ptr<cRunProcPrefixTurn> turn)
    : OrboThreads::ThreadPoolJob(name), arguments(arguments), argumentBytes(luaValueBytes(arguments)),
      listener(listener), store(store),
      turn(turn ? std::move(turn) : std::make_shared<cRunProcPrefixTurn>())
{
    // Under the turn's lock: an older job that ends meanwhile writes either before these values or not at all.
    std::lock_guard<std::mutex> lock(this->turn->lock);
    statusObject.init(store, (prefix + "Status").c_str(), -1, Model::ObserverHandle(), "", false, false);
    const std::string errorName = prefix + "Error";
    if (store->find(errorName.c_str()) < 0)
        store->setString(store->create(errorName.c_str(), Model::kTypeString), "", -1);
    errorObject.initByName(store, errorName.c_str());
    // Only a job that could be made takes the prefix over.
    ticket = ++this->turn->newest;
    statusObject = kStatusMade;
    errorObject.set("");
}

cRunProcJob::~cRunProcJob()
{
    if (gTraceFlag)
        trace("Calling proc job destructor for %s", getJobName().c_str());
}

void cRunProcJob::runJob()
{
    status.store(kStatusRunning, std::memory_order_release);
    report(kStatusRunning, "");
    std::string failure;
    try
    {
        listener->proc(getJobName(), arguments, results);
    }
    catch (const cCheckStopExecutor::xStopExecutor& stop)
    {
        status.store(kStatusStopped, std::memory_order_release);
        report(kStatusStopped, "");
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
    // Nobody reads the arguments again, and a finished job is kept until the script deletes it (or until many
    // newer ones have finished): only its results stay.
    LuaBind::LuaValueList().swap(arguments);
    // A stopped job ends as a failure: what it returned is partial.
    const float end = failure.empty() ? kStatusDone : kStatusFailed;
    error = failure;
    status.store(end, std::memory_order_release);
    finished.store(true, std::memory_order_release);
    report(end, failure);
}

void cRunProcJob::report(float value, const std::string& failure)
{
    std::lock_guard<std::mutex> lock(turn->lock);
    if (turn->newest != ticket)
        return; // a newer job of the prefix reports there now
    if (!failure.empty())
        errorObject.set(failure.c_str());
    statusObject = value;
}

std::string cRunProcJob::getError() const
{
    return finished.load(std::memory_order_acquire) ? error : std::string();
}
