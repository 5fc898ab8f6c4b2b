#include "tamber/lua/LuaBindingGuards.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaBindingValue.h"

namespace LuaBind
{

// Everything below that Lua calls runs between Lua's C frames: it never
// throws and keeps no C++ object with a destructor across a Lua call that
// may raise, because Lua 5.1 unwinds with longjmp.

namespace
{

// Registry field that keeps the limit message alive: raising the limit error
// then finds the text interned and allocates nothing, also on a state that
// has run out of memory or on a thread that must not allocate.
constexpr const char* kLimitMessageKey = "LuaBind.limitMessage";

constexpr const char* kSetHookRefused = "debug.sethook cannot replace the hook that counts the instruction limit";

void limitHook(lua_State* L, lua_Debug*);
void combinedHook(lua_State* L, lua_Debug* record);

// Instructions between two hook calls on thread L under the current limit.
int intervalFor(const StateGuards& guards, const lua_State* L) noexcept
{
    const int interval = L == guards.mainThread ? kMainThreadHookInterval : kCoroutineHookInterval;
    return std::min(guards.instructionLimit, interval);
}

// Charges count instructions to the run; false once it is over its budget.
bool spend(StateGuards& guards, long long count) noexcept
{
    if (guards.limitExceeded)
        return false;
    // Nothing is ever given back: a charge of zero or less (a size computed
    // from a script's numbers) must not refill the budget.
    if (count <= 0)
        return true;
    guards.instructionsLeft -= count;
    if (guards.instructionsLeft > 0)
        return true;
    guards.limitExceeded = true;
    return false;
}

[[noreturn]] void raiseLimit(lua_State* L)
{
    // From now on every instruction of this thread fails, so a script cannot
    // swallow the error with pcall and go on; the next run arms the full
    // limit again. Other threads fail at their next hook call.
    lua_sethook(L, limitHook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, kInstructionLimitMessage);
    lua_error(L);
    std::abort(); // lua_error does not return
}

void limitHook(lua_State* L, lua_Debug*)
{
    StateGuards& guards = guardsOf(L);
    const int counted = lua_gethookcount(L);
    if (guards.instructionLimit <= 0)
    {
        // A coroutine keeps its hook when the limit goes, so that it is
        // counted again under the next one; until then it idles.
        if (counted < kCoroutineHookInterval)
            lua_sethook(L, limitHook, LUA_MASKCOUNT, kCoroutineHookInterval);
        return;
    }
    if (!spend(guards, counted))
        raiseLimit(L);
    const int interval = intervalFor(guards, L);
    if (counted != interval)
        lua_sethook(L, limitHook, LUA_MASKCOUNT, interval);
}

// Installs on the main thread the hook that the limit and the owner's debug
// hook need together (see setDebugHook).
void installMainThreadHook(StateGuards& guards) noexcept
{
    lua_State* main = guards.mainThread;
    if (guards.debugHook != nullptr)
    {
        int mask = guards.debugMask;
        int count = guards.debugCount;
        if (guards.instructionLimit > 0 && (mask & LUA_MASKCOUNT) == 0)
        {
            mask |= LUA_MASKCOUNT;
            count = intervalFor(guards, main);
        }
        lua_sethook(main, combinedHook, mask, count);
        return;
    }
    if (guards.instructionLimit > 0)
        lua_sethook(main, limitHook, LUA_MASKCOUNT, intervalFor(guards, main));
    else if (lua_gethook(main) == limitHook || lua_gethook(main) == combinedHook)
        lua_sethook(main, nullptr, 0, 0);
}

// The hook of a thread while the owner has a debug hook: the limit's count
// (when a limit is set) and the debug hook's events in one function, since
// Lua keeps one hook per thread.
void combinedHook(lua_State* L, lua_Debug* record)
{
    StateGuards& guards = guardsOf(L);
    if (record->event == LUA_HOOKCOUNT && guards.instructionLimit > 0 && !spend(guards, lua_gethookcount(L)))
        raiseLimit(L);
    if (guards.debugHook == nullptr)
    {
        // The owner's debug hook went since this thread got it: back to counting alone.
        if (L == guards.mainThread)
            installMainThreadHook(guards);
        else
            lua_sethook(L, limitHook, LUA_MASKCOUNT,
                        guards.instructionLimit > 0 ? intervalFor(guards, L) : kCoroutineHookInterval);
        return;
    }
    // Count events that only the limit asked for are not the debug hook's.
    if (record->event != LUA_HOOKCOUNT || (guards.debugMask & LUA_MASKCOUNT) != 0)
        guards.debugHook(L, record);
}

// A new coroutine starts with a full counter of its own, and the work it does
// before its first hook call would go uncounted: it pays for that up front.
void chargeCoroutine(lua_State* L)
{
    StateGuards& guards = guardsOf(L);
    if (guards.instructionLimit > 0 && !spend(guards, std::min(guards.instructionLimit, kCoroutineHookInterval)))
        raiseLimit(L);
}

// Coroutines carry the limit hook from birth, also those made while no limit
// is set, so that a coroutine kept for later runs is counted in them. A
// coroutine made by a thread that has the owner's debug hook gets that too,
// as Lua's own rule gives every new coroutine its creator's hook.
void hookCoroutine(lua_State* L, lua_State* thread)
{
    const StateGuards& guards = guardsOf(L);
    const int limitInterval = guards.instructionLimit > 0 ? intervalFor(guards, thread) : kCoroutineHookInterval;
    if (guards.debugHook != nullptr && lua_gethook(L) == combinedHook)
    {
        const int count = (guards.debugMask & LUA_MASKCOUNT) != 0 ? guards.debugCount : limitInterval;
        lua_sethook(thread, combinedHook, lua_gethookmask(L) | LUA_MASKCOUNT, count);
        return;
    }
    lua_sethook(thread, limitHook, LUA_MASKCOUNT, limitInterval);
}

int guardedCoroutineCreate(lua_State* L)
{
    chargeCoroutine(L);
    callOriginal(L, 1);
    if (lua_State* thread = lua_tothread(L, -1))
        hookCoroutine(L, thread);
    return 1;
}

int guardedCoroutineWrap(lua_State* L)
{
    chargeCoroutine(L);
    callOriginal(L, 1);
    // The wrapping function holds its coroutine as its only upvalue.
    if (lua_getupvalue(L, -1, 1) != nullptr)
    {
        if (lua_State* thread = lua_tothread(L, -1))
            hookCoroutine(L, thread);
        lua_pop(L, 1);
    }
    return 1;
}

int guardedSetHook(lua_State* L)
{
    lua_State* target = lua_type(L, 1) == LUA_TTHREAD ? lua_tothread(L, 1) : L;
    if (guardsOf(L).instructionLimit > 0 || lua_gethook(target) == limitHook || lua_gethook(target) == combinedHook)
        return luaL_error(L, "%s", kSetHookRefused);
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

bool refusesBinary(lua_State* L) noexcept
{
    return !guardsOf(L).binaryChunksAllowed;
}

bool isBinaryChunk(const char* text, size_t size) noexcept
{
    return size > 0 && text[0] == LUA_SIGNATURE[0];
}

// The results of the load functions: the chunk, or nil and the message.
int loadResult(lua_State* L, int status)
{
    if (status == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int guardedLoadString(lua_State* L)
{
    size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    const char* chunkName = luaL_optlstring(L, 2, text, nullptr);
    if (refusesBinary(L) && isBinaryChunk(text, size))
    {
        lua_pushstring(L, kBinaryChunkRefused);
        return loadResult(L, LUA_ERRSYNTAX);
    }
    return loadResult(L, luaL_loadbuffer(L, text, size, chunkName));
}

struct PieceReader
{
    bool first;
    bool refuse;
};

// The reader of load: each piece comes from the function at index 1 and is
// kept at index 3; the first piece decides whether the chunk is precompiled.
const char* readPiece(lua_State* L, void* context, size_t* size)
{
    PieceReader* reader = static_cast<PieceReader*>(context);
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1))
    {
        *size = 0;
        return nullptr;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "reader function must return a string");
    lua_replace(L, 3);
    const char* piece = lua_tolstring(L, 3, size);
    if (reader->first)
    {
        reader->first = false;
        if (reader->refuse && isBinaryChunk(piece, *size))
        {
            // Raised inside lua_load, which reports it as its result.
            lua_pushstring(L, kBinaryChunkRefused);
            lua_error(L);
        }
    }
    return piece;
}

int guardedLoad(lua_State* L)
{
    const char* chunkName = luaL_optlstring(L, 2, "=(load)", nullptr);
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 3); // the function, the name and the slot of the current piece
    PieceReader reader{true, refusesBinary(L)};
    return loadResult(L, lua_load(L, readPiece, &reader, chunkName));
}

struct FileReader
{
    FILE* file;
    bool extraLine; // a skipped "#" line, given back as a line feed to keep line numbers
    char buffer[LUAL_BUFFERSIZE];
};

const char* readFile(lua_State*, void* context, size_t* size)
{
    FileReader* reader = static_cast<FileReader*>(context);
    if (reader->extraLine)
    {
        reader->extraLine = false;
        *size = 1;
        return "\n";
    }
    if (std::feof(reader->file))
        return nullptr;
    *size = std::fread(reader->buffer, 1, sizeof(reader->buffer), reader->file);
    return *size > 0 ? reader->buffer : nullptr;
}

int fileError(lua_State* L, const char* what, int nameIndex)
{
    const char* reason = std::strerror(errno);
    const char* fileName = lua_tostring(L, nameIndex) + 1;
    lua_pushfstring(L, "cannot %s %s: %s", what, fileName, reason);
    lua_remove(L, nameIndex);
    return LUA_ERRFILE;
}

// Loads a file as Lua's own file loader does (chunk name "@" and the file
// name, "=stdin" without one; a first line starting with "#" skipped), and
// refuses a precompiled file when the state does. Pushes the chunk or the
// message and returns the status.
int loadFile(lua_State* L, const char* fileName)
{
    FileReader reader;
    reader.extraLine = false;
    const int nameIndex = lua_gettop(L) + 1;
    if (fileName == nullptr)
    {
        lua_pushliteral(L, "=stdin");
        reader.file = stdin;
    }
    else
    {
        lua_pushfstring(L, "@%s", fileName);
        reader.file = std::fopen(fileName, "r");
        if (reader.file == nullptr)
            return fileError(L, "open", nameIndex);
    }
    int c = std::getc(reader.file);
    if (c == '#')
    {
        reader.extraLine = true;
        while ((c = std::getc(reader.file)) != EOF && c != '\n')
        {
        }
        if (c == '\n')
            c = std::getc(reader.file);
    }
    if (c == LUA_SIGNATURE[0])
    {
        reader.extraLine = false; // a precompiled chunk must start with its signature
        if (refusesBinary(L))
        {
            if (fileName != nullptr)
                std::fclose(reader.file);
            lua_pushstring(L, kBinaryChunkRefused);
            lua_remove(L, nameIndex);
            return LUA_ERRSYNTAX;
        }
    }
    std::ungetc(c, reader.file);
    const int status = lua_load(L, readFile, &reader, lua_tostring(L, -1));
    const int readStatus = std::ferror(reader.file);
    if (fileName != nullptr)
        std::fclose(reader.file);
    if (readStatus != 0)
    {
        lua_settop(L, nameIndex);
        return fileError(L, "read", nameIndex);
    }
    lua_remove(L, nameIndex);
    return status;
}

int guardedLoadFile(lua_State* L)
{
    const char* fileName = luaL_optlstring(L, 1, nullptr, nullptr);
    return loadResult(L, loadFile(L, fileName));
}

int guardedDoFile(lua_State* L)
{
    const char* fileName = luaL_optlstring(L, 1, nullptr, nullptr);
    const int base = lua_gettop(L);
    if (loadFile(L, fileName) != 0)
        return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

bool isReadable(const char* fileName)
{
    FILE* file = std::fopen(fileName, "r");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

// Pushes the next template of a ";"-separated path; null after the last.
const char* pushNextTemplate(lua_State* L, const char* path)
{
    while (*path == ';')
        ++path;
    if (*path == '\0')
        return nullptr;
    const char* end = std::strchr(path, ';');
    if (end == nullptr)
        end = path + std::strlen(path);
    lua_pushlstring(L, path, static_cast<size_t>(end - path));
    return end;
}

// The first readable file that package.path gives for name (left on the
// stack), or null with the list of files tried on top.
const char* findLuaFile(lua_State* L, const char* name)
{
    name = luaL_gsub(L, name, ".", "/");
    lua_getfield(L, lua_upvalueindex(1), "path");
    const char* path = lua_tostring(L, -1);
    if (path == nullptr)
        luaL_error(L, "'package.path' must be a string");
    lua_pushliteral(L, "");
    while ((path = pushNextTemplate(L, path)) != nullptr)
    {
        const char* fileName = luaL_gsub(L, lua_tostring(L, -1), "?", name);
        lua_remove(L, -2);
        if (isReadable(fileName))
            return fileName;
        lua_pushfstring(L, "\n\tno file '%s'", fileName);
        lua_remove(L, -2);
        lua_concat(L, 2);
    }
    return nullptr;
}

// require's searcher of Lua files (upvalue 1: the package table).
int searchLuaFile(lua_State* L)
{
    const char* name = luaL_checklstring(L, 1, nullptr);
    const char* fileName = findLuaFile(L, name);
    if (fileName == nullptr)
        return 1;
    if (loadFile(L, fileName) != 0)
        luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), fileName,
                   lua_tostring(L, -1));
    return 1;
}

// Replaces field name of the table at index by function, when the field is a
// function; with keepOriginal the original becomes the closure's upvalue.
void replaceField(lua_State* L, int table, const char* name, lua_CFunction function, bool keepOriginal)
{
    lua_getfield(L, table, name);
    if (!lua_isfunction(L, -1))
    {
        lua_pop(L, 1);
        return;
    }
    if (keepOriginal)
        lua_pushcclosure(L, function, 1);
    else
    {
        lua_pop(L, 1);
        lua_pushcfunction(L, function);
    }
    lua_setfield(L, table, name);
}

// Charges growth bytes of allocation to the current run; false when the run
// is (now) over its budget, and the allocation must fail.
bool chargeAllocation(StateGuards& guards, size_t growth) noexcept
{
    if (!guards.running || guards.instructionLimit <= 0)
        return true;
    if (guards.limitExceeded)
        return false;
    guards.unchargedBytes += growth;
    if (guards.unchargedBytes < kBytesPerInstruction)
        return true;
    const size_t instructions = guards.unchargedBytes / kBytesPerInstruction;
    guards.unchargedBytes %= kBytesPerInstruction;
    // Let this allocation through: the run fails at its next allocation or hook.
    spend(guards, static_cast<long long>(instructions));
    return true;
}

} // namespace

void callOriginal(lua_State* L, int results)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, results);
}

void wrapField(lua_State* L, int table, const char* name, lua_CFunction function)
{
    replaceField(L, table, name, function, true);
}

void* guardedAllocate(void* context, void* block, size_t oldSize, size_t newSize) noexcept
{
    StateGuards& guards = *static_cast<StateGuards*>(context);
    MemoryBudget& memory = guards.memory;
    if (block == nullptr)
        oldSize = 0;
    if (newSize == 0)
    {
        std::free(block);
        memory.used -= oldSize;
        return nullptr;
    }
    if (memory.limit != 0 && newSize > oldSize && memory.used - oldSize + newSize > memory.limit)
        return nullptr;
    if (newSize > oldSize && !chargeAllocation(guards, newSize - oldSize))
        return nullptr;
    void* resized = std::realloc(block, newSize);
    if (resized != nullptr)
        memory.used = memory.used - oldSize + newSize;
    return resized;
}

StateGuards& guardsOf(lua_State* L) noexcept
{
    void* context = nullptr;
    lua_getallocf(L, &context);
    return *static_cast<StateGuards*>(context);
}

void startLimitedRun(StateGuards& guards) noexcept
{
    guards.limitExceeded = false;
    if (guards.instructionLimit > 0)
        guards.instructionsLeft = guards.instructionLimit;
    // A run that went over left the plain limit hook behind, counting every instruction.
    if (guards.instructionLimit > 0 || guards.debugHook != nullptr)
        installMainThreadHook(guards);
}

void setRunning(StateGuards& guards, bool running) noexcept
{
    guards.running = running;
    guards.unchargedBytes = 0;
}

void spendInstructions(lua_State* L, long long count)
{
    StateGuards& guards = guardsOf(L);
    if (guards.instructionLimit > 0 && !spend(guards, count))
        raiseLimit(L);
}

bool chargeInstructions(StateGuards& guards, long long count) noexcept
{
    return guards.instructionLimit <= 0 || spend(guards, count);
}

void removeLimitHook(StateGuards& guards) noexcept
{
    if (guards.debugHook != nullptr)
        installMainThreadHook(guards);
    else if (lua_gethook(guards.mainThread) == limitHook || lua_gethook(guards.mainThread) == combinedHook)
        lua_sethook(guards.mainThread, nullptr, 0, 0);
}

void setDebugHook(StateGuards& guards, lua_Hook hook, int mask, int count) noexcept
{
    mask &= LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT;
    if (hook == nullptr || mask == 0)
    {
        hook = nullptr;
        mask = 0;
    }
    guards.debugHook = hook;
    guards.debugMask = mask;
    guards.debugCount = (mask & LUA_MASKCOUNT) != 0 ? std::max(count, 1) : 0;
    // Setting a hook restarts the thread's count: a script that switches hooks in a loop would never reach a
    // count event, so each switch inside a limited run is charged as a whole interval.
    if (guards.running && guards.instructionLimit > 0)
        spend(guards, intervalFor(guards, guards.mainThread));
    installMainThreadHook(guards);
}

void installGuards(lua_State* L)
{
    lua_pushstring(L, kInstructionLimitMessage);
    lua_setfield(L, LUA_REGISTRYINDEX, kLimitMessageKey);

    replaceField(L, LUA_GLOBALSINDEX, "loadstring", guardedLoadString, false);
    replaceField(L, LUA_GLOBALSINDEX, "load", guardedLoad, false);
    replaceField(L, LUA_GLOBALSINDEX, "loadfile", guardedLoadFile, false);
    replaceField(L, LUA_GLOBALSINDEX, "dofile", guardedDoFile, false);

    lua_getglobal(L, "package");
    if (lua_istable(L, -1))
    {
        lua_getfield(L, -1, "loaders");
        // Searcher 2 is the one that loads Lua files from package.path.
        if (lua_istable(L, -1))
        {
            lua_rawgeti(L, -1, 2);
            const bool present = lua_isfunction(L, -1);
            lua_pop(L, 1);
            if (present)
            {
                lua_pushvalue(L, -2);
                lua_pushcclosure(L, searchLuaFile, 1);
                lua_rawseti(L, -2, 2);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    lua_getglobal(L, "coroutine");
    if (lua_istable(L, -1))
    {
        const int table = lua_gettop(L);
        replaceField(L, table, "create", guardedCoroutineCreate, true);
        replaceField(L, table, "wrap", guardedCoroutineWrap, true);
    }
    lua_pop(L, 1);

    lua_getglobal(L, "debug");
    if (lua_istable(L, -1))
        replaceField(L, lua_gettop(L), "sethook", guardedSetHook, true);
    lua_pop(L, 1);

    installLibraryGuards(L);
    installPatternGuards(L);
}

} // namespace LuaBind
