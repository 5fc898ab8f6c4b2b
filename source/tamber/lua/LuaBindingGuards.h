#pragma once
// What keeps the scripts of one Lua state inside the limits its owner set,
// on whichever of the state's threads (coroutines) they run:
// - the memory budget, kept by the state's allocator, which every thread shares;
// - the instruction budget of a run, spent by a count hook on every thread.
//   A coroutine inherits the hook but counts on its own counter, so a script
//   could hide work in many short coroutines that never reach their hook:
//   each coroutine a script creates pays one counting interval up front, and
//   while a limit is set scripts cannot change hooks with debug.sethook;
// - the library functions that compile text (loadstring, load, loadfile,
//   dofile and require's searcher of Lua files), replaced by forms that refuse
//   precompiled chunks when the state does: Lua does not verify bytecode, so a
//   crafted chunk can read and write outside the state.
//
// Everything here is internal to the binding; LuaState is its interface.

#include <cstddef>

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
    bool binaryChunksAllowed = true;   ///< whether the compiling functions accept precompiled chunks
    lua_State* mainThread = nullptr;
    const void* pendingJob = nullptr; ///< the one job the state's runner may take next
};

/** Instructions the main thread runs between two calls of the limit hook (fewer when the limit is lower). */
inline constexpr int kMainThreadHookInterval = 1000;
/** The same for a coroutine, which also pays this many up front when it is created. */
inline constexpr int kCoroutineHookInterval = 100;

/** The allocator of every state of the binding; context is the state's StateGuards. */
void* guardedAllocate(void* context, void* block, size_t oldSize, size_t newSize) noexcept;

/** The guards of the state L belongs to. */
StateGuards& guardsOf(lua_State* L) noexcept;

/** Starts an outermost run under the instruction limit: the full budget again, the main thread hooked.
    Does nothing without a limit. */
void startLimitedRun(StateGuards& guards) noexcept;

/** Removes the limit hook from the main thread when it is installed there (another hook stays). */
void removeLimitHook(StateGuards& guards) noexcept;

/** Interns the limit message and replaces the compiling functions, coroutine.create and coroutine.wrap and
    debug.sethook with their guarded forms, where the libraries are open. Runs inside a protected call. */
void installGuards(lua_State* L);

} // namespace LuaBind
