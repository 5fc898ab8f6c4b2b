#pragma once
// A window procedure run as a background job: the job calls the procedure once
// on a pool thread with a copy of the script's arguments, keeps its results,
// and tells the script how it went through two store objects under the prefix
// the script chose: prefix + "Status" (0 made, 0.5 running, 1 done, -1 done
// with an error, 2 for a moment when it was stopped) and prefix + "Error".
// A stopped job ends at -1 with the text "Stopped": its results are partial,
// and a script must not take them for a success.

#include <atomic>
#include <string>

#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"
#include "tamber/lua/LuaBindingValue.h"
#include "tamber/lua/LuaWithModel.h"
#include "utilities/OrboThreadPool.h"

class cRunProcJob : public OrboThreads::ThreadPoolJob
{
public:
    /** A job for procedure name of listener, with a copy of arguments (position 0 the run table); finds or makes
        prefix + "Status" (set to 0) and prefix + "Error" (set empty). */
    cRunProcJob(const std::string& name, const LuaBind::LuaValueList& arguments, const Model::pStore& store,
                const std::string& prefix, iHardCodedLuaListener* listener);
    /** Traces its end when verbose tracing is on. */
    ~cRunProcJob() override;

    /** Runs the procedure once; every error ends in the error text, a stop in "Stopped". */
    void runJob() override;

    /** The status value the store holds now. */
    float getStatus() const;
    /** The error text the store holds now (empty after a success). */
    std::string getError() const;
    /** The procedure's results; read them only once the job has left the pool. */
    const LuaBind::LuaValueList& getResults() const noexcept { return results; }
    /** True once the procedure has returned or thrown. */
    bool isFinished() const noexcept { return finished.load(std::memory_order_acquire); }

private:
    LuaBind::LuaValueList arguments;
    LuaBind::LuaValueList results;
    iHardCodedLuaListener* listener;
    Model::pStore store;
    // Bound without an observer handle: only this job's thread writes it, and readers go to the store, so no
    // delivery on another thread touches its cache while the job writes.
    Model::cFloatParam status;
    Model::cStringWrap error;
    std::atomic<bool> finished{false};
};
