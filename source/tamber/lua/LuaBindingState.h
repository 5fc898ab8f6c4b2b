#pragma once
// One Lua 5.1 state owned by C++: runs chunks and calls functions in
// protected mode, reads and writes globals, and turns every Lua failure into
// the binding's exceptions. Every Lua API call that may raise runs inside a
// protected call, so no Lua error ever jumps over C++ frames.

#include <cstddef>
#include <string>

#include <lua.hpp>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingGuards.h"
#include "tamber/lua/LuaBindingValue.h"

namespace LuaBind
{

/** Chunk name used when a caller gives none. */
inline constexpr const char* kDefaultChunkName = "Diluculum Lua chunk";
/** Message of the error raised when a run exceeds its instruction limit. */
inline constexpr const char* kInstructionLimitMessage = "script exceeded its instruction limit";

class LuaState
{
public:
    /** Creates a new state, with all standard Lua 5.1 libraries when loadStandardLibraries is set;
        LuaError "Error opening Lua state." when it cannot be created. */
    explicit LuaState(bool loadStandardLibraries = true);
    /** Closes the state (running the __gc of every collectable userdata). */
    ~LuaState();

    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    /** The raw state, for direct use of the Lua C API. */
    lua_State* getState() const noexcept { return state; }

    /** Loads code as a text chunk under chunkName and runs it with no arguments, under the global named
        messageHandler as message handler when that is not empty; returns every result in order. A load or run
        failure throws the error class of Lua's status with Lua's message (already passed through the handler). */
    LuaValueList doString(const std::string& code, const std::string& chunkName = kDefaultChunkName,
                          const std::string& messageHandler = {});

    /** Calls the global function functionName with args, under the global messageHandler when not empty;
        returns every result. Failures as for doString (a missing function is a run-time error). */
    LuaValueList call(const std::string& functionName, const LuaValueList& args = {},
                      const std::string& messageHandler = {});

    /** call for a path: a global name, or names joined by '.' that reach a field of a table in a global
        ("presets.merge"), looked up without compiling any text. A step that is no table is a run-time error naming
        the path. */
    LuaValueList callPath(const std::string& path, const LuaValueList& args = {},
                          const std::string& messageHandler = {});

    /** Calls the global function functionName with no arguments and no handler, discarding its results. */
    void callGlobal(const char* functionName);

    /** For callers that must not throw, trace or allocate outside Lua (the audio thread): calls the global function
        functionName with the given numbers as arguments, under the instruction limit and with no message handler,
        discarding its results. Returns Lua's status, 0 when the call ran to its end. On a failure the error message
        (kNoErrorInformation when it is no string) is copied into errorText, cut to fit and terminated. */
    int tryCallGlobal(const char* functionName, const lua_Number* arguments, int argumentCount, char* errorText,
                      size_t errorTextSize) noexcept;

    /** The value of a global (nil when unset). */
    LuaValue getGlobal(const std::string& name);
    /** Sets a global. */
    void setGlobal(const std::string& name, const LuaValue& value);

    /** Compiles source under kFunctionChunkName and returns its binary chunk as lua_dump writes it (with debug
        information); LuaSyntaxError with Lua's message when it does not compile. */
    std::string compile(const std::string& source);

    /** Limits every later run (doString, call, callGlobal and the other protected operations; a run started from
        inside another one shares its budget) to about instructionCount Lua VM instructions, counted over the main
        thread and every coroutine, with the state's count hook; 0 removes the limit. Each coroutine a script creates
        costs kCoroutineHookInterval instructions up front; memory the run allocates (kBytesPerInstruction bytes an
        instruction), collections, pattern matching and the library functions that work on whole strings or tables
        are charged too, and once the budget is spent the run's allocations fail. A run that goes over fails with a LuaRunTimeError
        carrying kInstructionLimitMessage, and the script cannot catch it with pcall. Scripts cannot change hooks
        with debug.sethook while a limit is set; a debug hook set with setDebugHook keeps it (one set with
        lua_sethook directly replaces it). */
    void setInstructionLimit(int instructionCount);

    /** Hooks the main thread for the debug events of mask (LUA_MASKCALL, LUA_MASKRET, LUA_MASKLINE, and
        LUA_MASKCOUNT every count instructions), or with a null hook or an empty mask removes the hook, leaving the
        state as if none had been set. While a limit is set it stays in force: one hook function counts it and
        calls hook for its events. Coroutines that a hooked thread creates afterwards are hooked alike; threads
        hooked before keep their events until their next one, which finds the hook gone or changed. */
    void setDebugHook(lua_Hook hook, int mask, int count) noexcept { LuaBind::setDebugHook(guards, hook, mask, count); }
    /** Tells this state from every other of the process, also from states made after it is gone. */
    uint64_t getSerial() const noexcept { return guards.serial; }

    /** Limits the memory the state may hold, its coroutines included, to about byteCount bytes (0: no limit); an
        allocation beyond it fails, which Lua reports as a LuaMemoryError ("not enough memory"). A limit below the
        current use only stops growth. */
    void setMemoryLimit(size_t byteCount) noexcept { guards.memory.limit = byteCount; }
    /** The limit setMemoryLimit set (0: none). */
    size_t getMemoryLimit() const noexcept { return guards.memory.limit; }
    /** Bytes the state holds now. */
    size_t getMemoryUsed() const noexcept { return guards.memory.used; }

    /** Refuses precompiled chunks (text starting with "\x1b") when allowed is false, for code from untrusted places:
        in doString and in pushed function values, which then fail with LuaSyntaxError kBinaryChunkRefused, and in the
        state's loadstring, load, loadfile, dofile and require, which give the same message as Lua gives its own
        load errors. */
    void setBinaryChunksAllowed(bool allowed) noexcept { guards.binaryChunksAllowed = allowed; }
    /** Whether precompiled chunks are accepted (true after construction). */
    bool areBinaryChunksAllowed() const noexcept { return guards.binaryChunksAllowed; }

    /** Pushes a value onto the stack in protected mode (functions from source are compiled under
        kFunctionChunkName); failures throw and leave the stack as it was. */
    void pushValue(const LuaValue& value);
    /** Reads the value on top of the stack and pops it. */
    LuaValue popValue();

    /** Work for runProtected: pushes its results and returns their count. It runs inside Lua, so it must not
        throw and must hold no C++ object with a destructor across Lua calls that may raise. Setting *status to
        a Lua status code and returning with the error message on top reports a failure of that status. */
    using ProtectedBody = int (*)(lua_State* L, void* context, int* status);

    /** Runs body in protected mode under the instruction limit; its results stay on the stack and their count
        is returned, with kReadStackReserve free slots above them. A failure throws the error class of its status
        and leaves the stack as it was. */
    int runProtected(ProtectedBody body, void* context);

    /** The allocator's bookkeeping. */
    using MemoryBudget = LuaBind::MemoryBudget;

private:
    StateGuards guards;
    lua_State* state = nullptr;
    int runnerReference = LUA_NOREF;
    int runDepth = 0; // protected runs in progress; only the outermost one renews the instruction budget

    LuaValueList popResults(int count);
    /** runProtected without the throw, for a stack with two free slots: returns the status and, through count, the
        number of results; a failure leaves only its error value on top of the caller's stack. */
    int runProtectedStatus(ProtectedBody body, void* context, int& count) noexcept;
};

} // namespace LuaBind
