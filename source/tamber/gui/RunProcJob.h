#pragma once
// A window procedure run as a background job: the job calls the procedure once
// on a pool thread with a copy of the script's arguments, keeps its results,
// and tells the script how it went through two store objects under the prefix
// the script chose: prefix + "Status" (0 made, 0.5 running, 1 done, -1 done
// with an error, 2 for a moment when it was stopped) and prefix + "Error".
// A stopped job ends at -1 with the text "Stopped": its results are partial,
// and a script must not take them for a success.
//
// A script that starts a job again under the same prefix (a new search after
// stopping the old one) reads the objects for the new job: only the newest
// job of a prefix writes them, and an older one that ends later keeps its
// outcome to itself. Every job answers its own status and error text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"
#include "tamber/lua/LuaBindingValue.h"
#include "tamber/lua/LuaWithModel.h"
#include "utilities/OrboThreadPool.h"

/** Which job of one prefix writes the prefix's objects: the newest one made. The window keeps one per prefix and
    hands it to every job of that prefix; a job's writes and the making of a newer one take turns under the lock. */
struct cRunProcPrefixTurn
{
    std::mutex lock;
    uint64_t newest = 0;
};

/** The bytes a copy of values holds outside Lua: each value's own size, plus the bytes of its strings, function
    chunks and userdata blocks, and of every entry of its tables (a table shared by several values counts for each,
    as a conversion from Lua copies it for each). */
uint64_t luaValueBytes(const LuaBind::LuaValueList& values) noexcept;

class cRunProcJob : public OrboThreads::ThreadPoolJob
{
public:
    /** A job for procedure name of listener, with a copy of arguments (position 0 the run table); finds or makes
        prefix + "Status" (set to 0) and prefix + "Error" (set empty) and becomes the newest job of turn (null: a
        turn of its own). */
    cRunProcJob(const std::string& name, const LuaBind::LuaValueList& arguments, const Model::pStore& store,
                const std::string& prefix, iHardCodedLuaListener* listener,
                std::shared_ptr<cRunProcPrefixTurn> turn = nullptr);
    /** Traces its end when verbose tracing is on. */
    ~cRunProcJob() override;

    /** Runs the procedure once, then lets go of the copy of the arguments; every error ends in the error text, a
        stop in "Stopped". */
    void runJob() override;
    /** What the copy of the arguments took when the job was made (luaValueBytes); it is held until the job has run. */
    uint64_t getArgumentBytes() const noexcept { return argumentBytes; }

    /** This job's status (the values of prefix + "Status"). */
    float getStatus() const noexcept { return status.load(std::memory_order_acquire); }
    /** This job's error text once it has finished (empty after a success and before the end). */
    std::string getError() const;
    /** The procedure's results; read them only once the job has left the pool. */
    const LuaBind::LuaValueList& getResults() const noexcept { return results; }
    /** True once the procedure has returned or thrown. */
    bool isFinished() const noexcept { return finished.load(std::memory_order_acquire); }

private:
    /** Writes value (and failure, when not empty) to the prefix's objects while this is the newest job of the
        prefix. */
    void report(float value, const std::string& failure);

    LuaBind::LuaValueList arguments;
    uint64_t argumentBytes = 0;
    LuaBind::LuaValueList results;
    iHardCodedLuaListener* listener;
    Model::pStore store;
    std::shared_ptr<cRunProcPrefixTurn> turn;
    uint64_t ticket = 0;
    // Bound without an observer handle and written only under the turn's lock, and nobody reads them through the
    // wraps, so no delivery on another thread touches their caches while the job writes.
    Model::cFloatParam statusObject;
    Model::cStringWrap errorObject;
    std::atomic<float> status{0.0f};
    // Written by the job's thread before finished is set, read only after it.
    std::string error;
    std::atomic<bool> finished{false};
};
