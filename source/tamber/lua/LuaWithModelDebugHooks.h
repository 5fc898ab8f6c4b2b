#pragma once
// Development aids for the scripts of a connection, switched by the scripts
// themselves (cpp:luaDebugHookEnable):
// - trace mode writes every call, return and line to the log, indented by
//   call depth (lines only while verbose tracing is on);
// - call-stack mode records, per Lua thread, the active functions and the line
//   each is on; the record is what a refused script call writes to the log;
// - profile mode counts executed Lua instructions per function; switching it
//   off saves a report.
//
// The records live in process-wide tables shared by every connection. Each
// entry is keyed by the Lua state's serial and the thread, so an entry
// belongs to one connection: a state made later at the same address starts
// empty, and a closing connection erases all of its threads' entries. A
// coroutine's entries start anew with its body (it may sit where a dead one
// was) and go when the body returns; of coroutines that fail or are dropped
// while suspended a state keeps the newest kLuaCoroutineRecordLimit. One
// mutex guards the tables; with every mode off no hook is installed and
// nothing locks it (a call-stack dump of a process that never recorded
// anything writes its heading without the lock).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

class cLuaWithModelConnection;

/** One active function recorded by the call-stack hook. */
struct cLuaCallstackEntry
{
    /** The current line reported at the call event. */
    int32_t fEntryLine = 0;
    /** The function's name as Lua reports it for the call, or "(null)". */
    std::string fName;
    /** The line most recently reported for the function. */
    int32_t fCurrentLine = 0;
    /** Id of the cLuaProfileRecord counting this call, 0 for none (also once a report has dropped it). */
    uint64_t fProfileRecord = 0;
};

/** The profile counters of one function on one thread. */
struct cLuaProfileRecord
{
    /** Calls of the function active on the thread now. */
    int32_t fInside = 0;
    /** Instructions counted while it was the innermost recorded function. */
    int32_t fMyClocks = 0;
    /** Instructions counted while it was active (not while it was active twice or more). */
    int32_t fAllClocks = 0;
    /** Calls. */
    int32_t fCalls = 0;
    /** Never reused in the process, so an entry made before a report cannot reach a later record. */
    uint64_t fId = 0;
};

/** A Lua thread of one state: the state's serial (LuaBind::LuaState::getSerial) and the thread. */
using tLuaThreadKey = std::pair<uint64_t, const lua_State*>;

/** The most coroutines of one state that have records at once. One that fails or is dropped while suspended gives
    no sign of its end, so past this the records that began first go, a live coroutine's among them. */
inline constexpr size_t kLuaCoroutineRecordLimit = 1024;

/** Guards the five tables below and the profile records' id index. */
std::mutex& luaDebugTablesMutex();
/** Thread -> indentation of trace lines, a string of spaces. */
extern std::map<tLuaThreadKey, std::string> gLuaTraceIndents;
/** Thread -> recorded active functions, outermost first. */
extern std::map<tLuaThreadKey, std::vector<cLuaCallstackEntry>> gLuaCallstacks;
/** Thread -> function key ("%s_%d": name or "<unnamed>", line of the call) -> counters, keys in byte order. */
extern std::map<tLuaThreadKey, std::map<std::string, cLuaProfileRecord>> gLuaProfiles;
/** Thread -> instructions counted on it. */
extern std::map<tLuaThreadKey, int32_t> gLuaProfileTotals;
/** Thread -> instructions counted while its recorded call stack was empty. */
extern std::map<tLuaThreadKey, int32_t> gLuaProfileGlobalScopes;

/** Trace mode's hook: "LuaDebugCall", "LuaDebugCalR", "LuaDebugCalT" and "LuaDebugLine" lines. */
void luaDebugHook(lua_State* thread, lua_Debug* record);
/** Call-stack mode's hook: pushes at calls, pops at returns, follows lines. */
void luaCallstackHook(lua_State* thread, lua_Debug* record);
/** Trace and call-stack modes together: records the stack and writes no trace lines. */
void luaCallstackTraceHook(lua_State* thread, lua_Debug* record);
/** Profile mode's hook: the call-stack record plus the counters of every instruction. */
void luaProfileHook(lua_State* thread, lua_Debug* record);

/** Installs on the connection's main thread the hook its three mode flags select, or removes it. */
void updateLuaDebugHook(cLuaWithModelConnection& connection);

/** Writes "Lua Callstack", then "  Lua Callstack %d: %s:%d" per recorded function of thread, innermost first.
    Written whether verbose tracing is on or not; null writes the heading alone. */
void luaCallstackDump(lua_State* thread);

/** The profiler report of the connection's main thread; empties that thread's function table. */
std::string luaProfileReport(cLuaWithModelConnection& connection);

/** Makes the empty indentation entry of a state's main thread. */
void createLuaTraceIndent(uint64_t stateSerial, const lua_State* mainThread);
/** Erases every entry of every thread of the state from all tables. */
void eraseLuaDebugEntries(uint64_t stateSerial);
