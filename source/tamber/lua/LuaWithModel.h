#pragma once
// What owners of a Lua-with-model connection see of it: the interface they
// drive it through (run text, call globals, deliver store changes to the
// scripts) and the interface through which scripts call named procedures of
// their owner (`cpp:proc`).

#include <cstddef>
#include <memory>
#include <string>

#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaBindingValue.h"

class cAudioThreadFailures;

/** Instructions a product or user script may run in one call while its owner boots (the boot script itself, the
    change hooks its settle loop sets off): about half a second on a current machine. */
inline constexpr int kBootScriptInstructionLimit = 50'000'000;
/** Instructions one call on the audio thread may run (the engine's `process`, a change hook): a small part of one
    64-sample batch's time; a script that does its per-batch work needs a few thousand. */
inline constexpr int kAudioCallInstructionLimit = 20'000;
/** Bytes the Lua state of a connection that runs product or user scripts may hold. */
inline constexpr size_t kScriptMemoryLimit = 64u * 1024u * 1024u;

/** The process-wide services object; a connection only holds it for the script methods that use it. */
class iTamberGlobals;
/** Shared pointer to the process-wide services object (may be empty). */
using pTamberGlobals = std::shared_ptr<iTamberGlobals>;

/** A Lua state bound to a model store, as its owner drives it. */
class iLuaWithModel
{
public:
    /** Runs the model sync, then delivers queued store changes to the scripts' hooks; returns how many were delivered. */
    virtual int sendNotifications(bool tick, float tickRate) = 0;
    /** Calls the global Lua function functionName without arguments, discarding its results. */
    virtual void callGlobal(const char* functionName) = 0;
    /** Runs code as a chunk named chunkName (the code itself when empty) under the global message handler
        errorFunctionName (none when empty); returns its results. */
    virtual LuaBind::LuaValueList doString(const std::string& code, const std::string& chunkName,
                                           const std::string& errorFunctionName) = 0;
    /** sendNotifications for the audio thread: never throws and writes no trace line. A failing hook, a relation
        cycle that does not settle and any other failure are counted in failures with their text instead. */
    virtual int sendNotificationsQuietly(bool tick, float tickRate, cAudioThreadFailures& failures) noexcept = 0;
    /** callGlobal for the audio thread, under the same rules; a failure of the function is counted in failures. */
    virtual void callGlobalQuietly(const char* functionName, cAudioThreadFailures& failures) noexcept = 0;
    /** callGlobalQuietly with numeric arguments, for owners that report the function's own failure themselves:
        returns Lua's status (0 when the function ran to its end; LUA_ERRMEM when memory ran out) and copies the
        error text into errorText, cut to fit. Failures of change hooks the call sets off are counted in failures. */
    virtual int tryCallGlobalQuietly(const char* functionName, const lua_Number* arguments, int argumentCount,
                                     char* errorText, size_t errorTextSize, cAudioThreadFailures& failures) noexcept = 0;
    /** The Lua state, owned by the connection, for owners that register functions of their own. */
    virtual LuaBind::LuaState* getLuaState() = 0;
    virtual ~iLuaWithModel() = default;
};

/** Named procedures of a connection's owner, called by scripts through `cpp:proc`. */
class iHardCodedLuaListener
{
public:
    /** Runs procedure name. args holds every argument of `cpp:proc`: element 0 is the name (or, for "runProc",
        the table given), the procedure's own arguments start at element 1. Appends its results to results. */
    virtual void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) = 0;
    virtual ~iHardCodedLuaListener() = default;
};
