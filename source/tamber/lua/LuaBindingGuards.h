#pragma once
// What keeps the scripts of one Lua state inside the limits its owner set,
// on whichever of the state's threads (coroutines) they run:
// - the memory budget, kept by the state's allocator, which every thread shares;
// - the instruction budget of a run, spent by a count hook on every thread.
//   A coroutine inherits the hook but counts on its own counter, so a script
//   could hide work in many short coroutines that never reach their hook:
//   each coroutine a script creates pays one counting interval up front, and
//   while a limit is set scripts cannot change hooks with debug.sethook;
// - work done inside C library functions, which the hook never sees: memory a
//   run allocates, collections it asks for and the steps of pattern matching
//   are charged to the same budget, and once it is spent the run's next
//   allocation fails, so a script cannot copy or scan large strings for free;
// - finalizers: scripts cannot give a userdata a "__gc" of their own (the
//   collector runs finalizers with hooks off, also when the state closes), so
//   newproxy makes no metatables, the binding's and the io library's
//   metatables are protected and the debug functions that would reach them,
//   a C function's upvalues or environment or a C frame's locals refuse to;
// - debug hooks of the state's owner: Lua keeps one hook per thread, so while
//   one is set a single hook function serves both, counting the limit beside
//   the debug events; coroutines created by a hooked thread get it too;
// - the library functions that compile text (loadstring, load, loadfile,
//   dofile and require's searcher of Lua files), replaced by forms that refuse
//   precompiled chunks when the state does: Lua does not verify bytecode, so a
//   crafted chunk can read and write outside the state.
//
// Everything here is internal to the binding; LuaState is its interface.

#include <cstddef>
#include <cstdint>

#include <lua.hpp>

namespace LuaBind
{

/** The allocator's bookkeeping. */
struct MemoryBudget
{
    size_t used = 0;
    size_t limit = 0; ///< 0: none
};

/** The limits of one state, reached from any of its threads through its allocator's context. */
struct StateGuards
{
    MemoryBudget memory;
    int instructionLimit = 0;          ///< instructions per outermost run; 0: none
    long long instructionsLeft = 0;    ///< of the current run
    bool limitExceeded = false;        ///< the current run went over: every thread fails at its next hook
    bool running = false;              ///< a protected run is in progress
    size_t unchargedBytes = 0;         ///< allocated in this run, not yet charged as instructions
    bool binaryChunksAllowed = true;   ///< whether the compiling functions accept precompiled chunks
    lua_State* mainThread = nullptr;
    const void* pendingJob = nullptr; ///< the one job the state's runner may take next
    uint64_t serial = 0;               ///< tells this state from every other of the process, also later ones
    lua_Hook debugHook = nullptr;      ///< the owner's debug hook; null: none
    int debugMask = 0;                 ///< its events (LUA_MASKCALL, LUA_MASKRET, LUA_MASKLINE, LUA_MASKCOUNT)
    int debugCount = 0;                ///< instructions between its count events
};

/** Instructions the main thread runs between two calls of the limit hook (fewer when the limit is lower). */
inline constexpr int kMainThreadHookInterval = 1000;
/** The same for a coroutine, which also pays this many up front when it is created. */
inline constexpr int kCoroutineHookInterval = 100;

/** Bytes a run may allocate for the price of one instruction. */
inline constexpr size_t kBytesPerInstruction = 64;

/** The allocator of every state of the binding; context is the state's StateGuards. */
void* guardedAllocate(void* context, void* block, size_t oldSize, size_t newSize) noexcept;

/** The guards of the state L belongs to. */
StateGuards& guardsOf(lua_State* L) noexcept;

/** Starts an outermost run under the instruction limit: the full budget again, the main thread hooked.
    Does nothing without a limit. */
void startLimitedRun(StateGuards& guards) noexcept;

/** Marks the start (true) or the end (false) of an outermost protected run: only inside one are allocations
    charged, and refused once the run is over its budget. */
void setRunning(StateGuards& guards, bool running) noexcept;

/** Charges count instructions of work done in C to the current run; raises the limit error when that is more
    than it has left, or when the run is over its budget already (so a count of 0 raises only then). A count of 0
    or less charges nothing. Does nothing without a limit. */
void spendInstructions(lua_State* L, long long count);

/** The same charge without raising, for work that must not be cut short by a Lua error (C++ objects alive):
    false once the run is over its budget; the caller raises with spendInstructions(L, 0) once it may. True
    without a limit. */
bool chargeInstructions(StateGuards& guards, long long count) noexcept;

/** Whether the current run went over its instruction budget. */
inline bool isLimitExceeded(const StateGuards& guards) noexcept { return guards.limitExceeded; }

/** Removes the limit hook from the main thread when it is installed there (another hook stays); with a debug hook
    set, the main thread keeps that alone. */
void removeLimitHook(StateGuards& guards) noexcept;

/** Sets (hook not null) or removes the owner's debug hook and installs on the main thread what the limit and the
    debug hook together need: with a debug hook one hook function that counts the limit (when set) and calls the
    debug hook for its events; without, the plain limit hook while a limit is set. Other threads keep theirs. */
void setDebugHook(StateGuards& guards, lua_Hook hook, int mask, int count) noexcept;

/** The serial of the state that thread L belongs to. */
inline uint64_t stateSerialOf(lua_State* L) noexcept { return guardsOf(L).serial; }

/** Interns the limit message and replaces the compiling functions, coroutine.create and coroutine.wrap, the
    debug functions, newproxy, collectgarbage, string.rep and the pattern functions with their guarded forms, where
    the libraries are open, and protects the io library's metatable. Runs inside a protected call. */
void installGuards(lua_State* L);

/** Replaces string.find, match, gmatch and gsub with forms that count their matching steps as instructions and
    bound their recursion (LuaBindingPatterns.cpp). */
void installPatternGuards(lua_State* L);

/** Replaces newproxy, the debug functions that reach metatables, upvalues, environments and locals, collectgarbage,
    string.rep and the table functions that shift or sort, and protects the io library's metatable
    (LuaBindingLibraryGuards.cpp). */
void installLibraryGuards(lua_State* L);

/** Calls the library function kept as upvalue 1 of the running C closure with all its arguments; leaves
    results (LUA_MULTRET for all of them). */
void callOriginal(lua_State* L, int results);

/** Sets field name of the table at index to a closure of function over the field's current value, when that is a
    function. */
void wrapField(lua_State* L, int table, const char* name, lua_CFunction function);

} // namespace LuaBind
