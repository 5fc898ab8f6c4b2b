/*
 * Runs Lua code, calls and global accesses for C++ callers so that Lua errors come back as
 * exceptions or status codes. A public method packs its arguments into a context of plain pointers
 * and hands it with a body function to runProtected. From there runProtectedStatus calls runJob
 * under lua_pcall, and runJob calls the body. Results stay on the Lua stack until popResults
 * converts them to C++ values and removes them. The guards object is shared by all runs of a
 * state, and only the outermost run opens an instruction budget.
 */
#include "tamber/lua/LuaBindingState.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace LuaBind
{

namespace
{

// Everything below that Lua calls runs between Lua's C frames: it never
// throws and keeps no C++ object with a destructor across a Lua call that
// may raise, because Lua 5.1 unwinds with longjmp.

constexpr const char* kNoStackSpaceMessage = "no stack space for a protected call";

// Lives in the C++ frame of runProtectedStatus and reaches Lua as a light userdata, so passing it
// allocates nothing. A body sets status to report a failure that it returns instead of raising.
struct Job
{
    LuaState::ProtectedBody body;
    void* context;
    int status;
};

int runJob(lua_State* L)
{
    // The runner sits in the registry, where scripts can reach it: it takes
    // only the job its state handed it, and that job once.
    StateGuards& guards = guardsOf(L);
    // The pointer is only compared until it is known to be the pending job; a value from a script
    // must not be dereferenced.
    Job* job = static_cast<Job*>(lua_touserdata(L, 1));
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA || job == nullptr || job != guards.pendingJob)
    {
        lua_pushstring(L, "the binding's runner takes no calls from scripts");
        return lua_error(L);
    }
    // Cleared before the body runs, so that scripts started by it cannot use the same job again.
    guards.pendingJob = nullptr;
    lua_remove(L, 1);
    const int count = job->body(L, job->context, &job->status);
    // When runBody sets a status it leaves the error value on top, and that is the one result
    // passed on.
    if (job->status != 0)
        return 1;
    // Makes room while an error can still be caught by lua_pcall, so that reading the results
    // later does not have to grow the stack.
    luaL_checkstack(L, kReadStackReserve, "no stack space for results");
    return count;
}

struct Setup
{
    bool openLibraries;
    int runnerReference;
};

int setUpState(lua_State* L)
{
    Setup* setup = static_cast<Setup*>(lua_touserdata(L, 1));
    if (setup->openLibraries)
        luaL_openlibs(L);
    installGuards(L);
    lua_pushcfunction(L, runJob);
    // The runner is created once, in protected mode, because creating a C function allocates
    // memory and may raise. Later runs only fetch it by this reference.
    setup->runnerReference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// Lua calls this for an error outside any protected call and ends the process when it returns. The
// type test avoids converting a number to a string, which would allocate.
int panic(lua_State* L)
{
    trace("Lua panic: %s", lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : kNoErrorInformation);
    return 0;
}

// Either code is set or functionName is; runBody tests code first, then args before numbers. The
// pointers belong to the caller and have to stay valid until the run ends.
struct RunContext
{
    const std::string* code;         // doString: the chunk
    const char* chunkName;           // doString: its name
    const char* functionName;        // call: the global to call
    const LuaValueList* args;        // call: its arguments (may be null)
    const lua_Number* numbers;       // call: plain number arguments instead (may be null)
    int numberCount;
    const char* messageHandler;      // null for none
    bool allowBinaryChunks;
    bool discardResults;
    bool functionPath = false;       // call: functionName may name table fields, joined by '.'
};

// Pushes the function that path names: a global, then a field of each table in turn. A step that is no table
// leaves an error message naming the path instead and answers false.
bool pushFunctionAtPath(lua_State* L, const char* path)
{
    const char* end = std::strchr(path, '.');
    if (end == nullptr)
    {
        lua_getglobal(L, path);
        return true;
    }
    // The first name is not zero-terminated within path, so it is pushed with its length and
    // looked up in the globals table.
    lua_pushlstring(L, path, static_cast<size_t>(end - path));
    lua_gettable(L, LUA_GLOBALSINDEX);
    while (end != nullptr)
    {
        // In "a.b.c" this tests a and then a.b, and end marks how much of the path to name in the
        // message. The last value is not tested here; lua_pcall reports it if it cannot be called.
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            lua_pushlstring(L, path, static_cast<size_t>(end - path));
            lua_pushfstring(L, "attempt to call '%s': '%s' is not a table", path, lua_tostring(L, -1));
            // Removes the partial path, leaving the message alone where the function would have
            // been.
            lua_remove(L, -2);
            return false;
        }
        const char* step = end + 1;
        end = std::strchr(step, '.');
        if (end == nullptr)
            lua_pushstring(L, step);
        else
            lua_pushlstring(L, step, static_cast<size_t>(end - step));
        lua_gettable(L, -2);
        // Drops the table just searched, so that a path of any length leaves a single value.
        lua_remove(L, -2);
    }
    return true;
}

int runBody(lua_State* L, void* context, int* status)
{
    const RunContext* run = static_cast<const RunContext*>(context);
    int handlerIndex = 0;
    if (run->messageHandler != nullptr)
    {
        // Pushed before the function and its arguments, because lua_pcall needs the handler at an
        // index below them.
        lua_getglobal(L, run->messageHandler);
        handlerIndex = lua_gettop(L);
    }
    // Taken above the handler, so the handler is not counted as a result. After the call the
    // function and its arguments are gone and the results start at base + 1.
    const int base = lua_gettop(L);
    int argumentCount = 0;
    if (run->code != nullptr)
    {
        const std::string& code = *run->code;
        // A precompiled chunk starts with the first byte of Lua's signature, so one byte is enough
        // to tell it from source text. It is refused before the loader sees it.
        if (!run->allowBinaryChunks && !code.empty() && code[0] == LUA_SIGNATURE[0])
        {
            *status = LUA_ERRSYNTAX;
            lua_pushstring(L, kBinaryChunkRefused);
            return 1;
        }
        const int loadStatus = luaL_loadbuffer(L, code.data(), code.size(), run->chunkName);
        if (loadStatus != 0)
        {
            *status = loadStatus;
            return 1;
        }
    }
    else
    {
        if (!run->functionPath)
            lua_getglobal(L, run->functionName);
        else if (!pushFunctionAtPath(L, run->functionName))
        {
            *status = LUA_ERRRUN;
            return 1;
        }
        if (run->args != nullptr)
        {
            argumentCount = static_cast<int>(run->args->size());
            luaL_checkstack(L, argumentCount, "too many arguments");
            for (const LuaValue& argument : *run->args)
                pushLuaValue(L, argument, run->allowBinaryChunks, status);
        }
        else if (run->numbers != nullptr)
        {
            argumentCount = run->numberCount;
            // An argument list can be longer than the stack slots a C function starts with, so
            // room is made before the pushes.
            luaL_checkstack(L, argumentCount, "too many arguments");
            for (int i = 0; i < argumentCount; ++i)
                lua_pushnumber(L, run->numbers[i]);
        }
    }
    const int callStatus = lua_pcall(L, argumentCount, run->discardResults ? 0 : LUA_MULTRET, handlerIndex);
    if (callStatus != 0)
    {
        *status = callStatus;
        return 1;
    }
    return lua_gettop(L) - base;
}

int getGlobalBody(lua_State* L, void* context, int*)
{
    // Reading a global can run a metamethod of the globals table, which may raise, hence the
    // protected body even for this single step.
    lua_getglobal(L, static_cast<const char*>(context));
    return 1;
}

struct SetGlobalContext
{
    const char* name;
    const LuaValue* value;
    bool allowBinaryChunks;
};

int setGlobalBody(lua_State* L, void* context, int* status)
{
    const SetGlobalContext* set = static_cast<const SetGlobalContext*>(context);
    pushLuaValue(L, *set->value, set->allowBinaryChunks, status);
    lua_setglobal(L, set->name);
    return 0;
}

int pushBody(lua_State* L, void* context, int* status)
{
    const SetGlobalContext* push = static_cast<const SetGlobalContext*>(context);
    pushLuaValue(L, *push->value, push->allowBinaryChunks, status);
    return 1;
}

} // namespace

LuaState::LuaState(bool loadStandardLibraries)
{
    // Shared by all states and atomic, so states created on different threads still get different
    // serials.
    static std::atomic<uint64_t> nextSerial{1};
    guards.serial = nextSerial.fetch_add(1);
    // Lua calls the allocator while it creates the state and keeps the address of guards for later
    // calls, so guards must not move while the state is open.
    state = lua_newstate(guardedAllocate, &guards);
    if (state == nullptr)
        TRACED_THROW(LuaError("Error opening Lua state."));
    guards.mainThread = state;
    lua_atpanic(state, panic);
    Setup setup{loadStandardLibraries, LUA_NOREF};
    // Opening libraries and installing the guards can raise. Outside a protected call that would
    // end in panic; here it becomes a status.
    const int status = lua_cpcall(state, setUpState, &setup);
    if (status != 0)
    {
        // The text is copied first, because closing the state frees Lua's string. The state is
        // closed by hand, as the destructor does not run for a constructor that throws.
        std::string message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : kNoErrorInformation;
        lua_close(state);
        state = nullptr;
        throwLuaError(status, message);
    }
    runnerReference = setup.runnerReference;
}

LuaState::~LuaState()
{
    // Closing still calls guardedAllocate with guards, which exists until this destructor body has
    // finished.
    if (state != nullptr)
        lua_close(state);
}

int LuaState::runProtected(ProtectedBody body, void* context)
{
    // Two slots: one for the runner and one for the job pointer.
    if (!lua_checkstack(state, 2))
        throwLuaError(LUA_ERRMEM, kNoStackSpaceMessage);
    int count = 0;
    const int status = runProtectedStatus(body, context, count);
    if (status != 0)
        throwLuaError(state, status);
    return count;
}

int LuaState::runProtectedStatus(ProtectedBody body, void* context, int& count) noexcept
{
    count = 0;
    const int top = lua_gettop(state);
    // A run started from inside another (a method that runs Lua again) spends
    // the outer run's budget instead of opening a new one.
    const bool outermost = runDepth == 0;
    if (outermost)
        startLimitedRun(guards);
    Job job{body, context, 0};
    lua_rawgeti(state, LUA_REGISTRYINDEX, runnerReference);
    lua_pushlightuserdata(state, &job);
    // The job is a local variable, so its address must not stay in guards after the return, even
    // if the call failed before runJob cleared it. A nested run puts back what the outer one had.
    const void* outerJob = guards.pendingJob;
    guards.pendingJob = &job;
    if (outermost)
        setRunning(guards, true);
    ++runDepth;
    const int callStatus = lua_pcall(state, 1, LUA_MULTRET, 0);
    --runDepth;
    if (outermost)
        setRunning(guards, false);
    guards.pendingJob = outerJob;
    // A body that reports through its job returns normally, so lua_pcall gives 0 for it and the
    // job's own status has to come first.
    int status = job.status != 0 ? job.status : callStatus;
    if ((status == LUA_ERRMEM || status == LUA_ERRERR) && outermost && guards.instructionLimit > 0 &&
        isLimitExceeded(guards))
    {
        // An allocation failed, or the message handler did, because the run
        // had spent its budget: report the limit. The message is interned,
        // so pushing it allocates nothing.
        status = LUA_ERRRUN;
        lua_pushstring(state, kInstructionLimitMessage);
    }
    if (status != 0)
    {
        // Keep only the error value, directly above the caller's stack.
        const int newTop = lua_gettop(state);
        if (newTop <= top)
            lua_pushnil(state);
        else if (newTop > top + 1)
        {
            // With top 3 and values at 4, 5 and 6, the value at 6 moves to 4 and the rest is
            // dropped. The limit message pushed above replaces the earlier error in the same way.
            lua_replace(state, top + 1);
            lua_settop(state, top + 1);
        }
        return status;
    }
    // The runner reserved this space already, so this does not allocate.
    lua_checkstack(state, kReadStackReserve);
    count = lua_gettop(state) - top;
    return 0;
}

// The results have to be the topmost count values: with 7 values and a count of 2, indices 6 and 7
// are read and 5 values stay.
LuaValueList LuaState::popResults(int count)
{
    const int top = lua_gettop(state);
    LuaValueList results;
    try
    {
        results.reserve(static_cast<size_t>(count));
        // One budget for all results, as for a call's arguments.
        LuaReadBudget budget;
        for (int index = top - count + 1; index <= top; ++index)
            results.push_back(toLuaValue(state, index, budget));
    }
    catch (...)
    {
        // The results leave the stack even when a conversion or an allocation throws, so the next
        // call finds the stack at its usual height.
        lua_settop(state, top - count);
        throw;
    }
    lua_settop(state, top - count);
    return results;
}

LuaValueList LuaState::doString(const std::string& code, const std::string& chunkName, const std::string& messageHandler)
{
    RunContext run{&code,
                   chunkName.c_str(),
                   nullptr,
                   nullptr,
                   nullptr,
                   0,
                   messageHandler.empty() ? nullptr : messageHandler.c_str(),
                   guards.binaryChunksAllowed,
                   false};
    // The strings behind the pointers in run are the caller's arguments, which outlive this call.
    return popResults(runProtected(runBody, &run));
}

LuaValueList LuaState::call(const std::string& functionName, const LuaValueList& args, const std::string& messageHandler)
{
    RunContext run{nullptr,
                   nullptr,
                   functionName.c_str(),
                   &args,
                   nullptr,
                   0,
                   messageHandler.empty() ? nullptr : messageHandler.c_str(),
                   guards.binaryChunksAllowed,
                   false};
    return popResults(runProtected(runBody, &run));
}

LuaValueList LuaState::callPath(const std::string& path, const LuaValueList& args, const std::string& messageHandler)
{
    RunContext run{nullptr,
                   nullptr,
                   path.c_str(),
                   &args,
                   nullptr,
                   0,
                   messageHandler.empty() ? nullptr : messageHandler.c_str(),
                   guards.binaryChunksAllowed,
                   false,
                   true};
    return popResults(runProtected(runBody, &run));
}

void LuaState::callGlobal(const char* functionName)
{
    // The last true asks lua_pcall to keep no results, so none have to be converted to C++ values.
    RunContext run{nullptr, nullptr, functionName, nullptr, nullptr, 0, nullptr, guards.binaryChunksAllowed, true};
    const int count = runProtected(runBody, &run);
    lua_pop(state, count);
}

// For callers that cannot take an exception: every outcome is a status, with 0 for success. On
// success errorText is not written.
int LuaState::tryCallGlobal(const char* functionName, const lua_Number* arguments, int argumentCount,
                            char* errorText, size_t errorTextSize) noexcept
{
    RunContext run{nullptr, nullptr,   functionName, nullptr, arguments, argumentCount,
                   nullptr, guards.binaryChunksAllowed, true};
    const auto copyError = [errorText, errorTextSize](const char* text, size_t length) noexcept {
        if (errorText == nullptr || errorTextSize == 0)
            return;
        // One byte is kept for the terminating zero, so a long message is cut: with 8 bytes,
        // "undefined" becomes "undefin".
        const size_t kept = std::min(length, errorTextSize - 1);
        std::memcpy(errorText, text, kept);
        errorText[kept] = '\0';
    };
    if (!lua_checkstack(state, 2))
    {
        copyError(kNoStackSpaceMessage, std::strlen(kNoStackSpaceMessage));
        return LUA_ERRMEM;
    }
    int count = 0;
    const int status = runProtectedStatus(runBody, &run, count);
    if (status == 0)
    {
        lua_pop(state, count);
        return 0;
    }
    // The message is copied before it is popped: nothing runs in Lua between, so it cannot be collected.
    size_t length = 0;
    // Only a real string is read. Converting a number in place would allocate outside a protected
    // call.
    const char* text = lua_type(state, -1) == LUA_TSTRING ? lua_tolstring(state, -1, &length) : nullptr;
    if (text == nullptr)
        copyError(kNoErrorInformation, std::strlen(kNoErrorInformation));
    else
        copyError(text, length);
    lua_pop(state, 1);
    return status;
}

LuaValue LuaState::getGlobal(const std::string& name)
{
    // The cast only fits the name to the body's untyped context; getGlobalBody does not write to
    // it.
    const int count = runProtected(getGlobalBody, const_cast<char*>(name.c_str()));
    return popResults(count).at(0);
}

void LuaState::setGlobal(const std::string& name, const LuaValue& value)
{
    SetGlobalContext set{name.c_str(), &value, guards.binaryChunksAllowed};
    runProtected(setGlobalBody, &set);
}

// Leaves the value on the Lua stack after the run, so each call needs a matching popValue.
void LuaState::pushValue(const LuaValue& value)
{
    SetGlobalContext push{nullptr, &value, guards.binaryChunksAllowed};
    runProtected(pushBody, &push);
}

LuaValue LuaState::popValue() { return popResults(1).at(0); }

std::string LuaState::compile(const std::string& source)
{
    // The source travels as a function value over the Lua stack, and the data of the function read
    // back is the result. An error on the way is thrown.
    pushValue(LuaValue(LuaFunction::fromSource(source)));
    return popValue().asFunction().getData();
}

void LuaState::setInstructionLimit(int instructionCount)
{
    // Zero and negative counts mean no limit. A positive one is only stored here;
    // runProtectedStatus calls startLimitedRun when an outermost run begins.
    guards.instructionLimit = instructionCount > 0 ? instructionCount : 0;
    // Only our own count hook is removed; a debug hook set by someone else stays.
    if (guards.instructionLimit == 0)
        removeLimitHook(guards);
}

} // namespace LuaBind
