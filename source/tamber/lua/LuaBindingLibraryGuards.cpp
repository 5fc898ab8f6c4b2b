// Guarded forms of the standard library functions through which a script
// could run code outside its limits or reach the state's internals:
// - the collector runs "__gc" metamethods with hooks off, so a finalizer a
//   script wrote would run unlimited, at any later allocation or when the
//   state closes. Scripts get no way to put one on a userdata: newproxy makes
//   no metatables, debug.setmetatable leaves userdata alone, the metatables of
//   userdata made in C are protected and debug.getmetatable honours that,
//   and debug.getregistry is refused;
// - a C function's upvalues hold the unguarded originals of guarded library
//   functions (and a C frame's function may be one), a C function's or
//   userdata's environment holds the io library's close function, and a C
//   frame's locals are what the binding's C code works on: the debug library
//   does not reach any of them;
// - collections, the string functions that build strings and the table
//   functions that shift, sort, walk or join whole tables do work the count
//   hook never sees: they are charged to the instruction budget by its size.

#include <algorithm>
#include <cstring>

#include "tamber/lua/LuaBindingGuards.h"

namespace LuaBind
{

// Everything here runs between Lua's C frames: no C++ object with a
// destructor lives across a Lua call that may raise (Lua 5.1 unwinds with
// longjmp).

namespace
{

int guardedNewProxy(lua_State* L)
{
    if (lua_toboolean(L, 1))
        return luaL_error(L, "newproxy cannot give a userdata a metatable here");
    lua_settop(L, 0);
    callOriginal(L, 1);
    return 1;
}

int guardedDebugGetMetatable(lua_State* L)
{
    luaL_checkany(L, 1);
    if (lua_type(L, 1) != LUA_TUSERDATA)
    {
        callOriginal(L, 1);
        return 1;
    }
    // As getmetatable: a protected metatable shows its "__metatable" field.
    if (!lua_getmetatable(L, 1))
    {
        lua_pushnil(L);
        return 1;
    }
    lua_getfield(L, -1, "__metatable");
    if (lua_isnil(L, -1))
        lua_pop(L, 1);
    return 1;
}

int guardedDebugSetMetatable(lua_State* L)
{
    if (lua_type(L, 1) == LUA_TUSERDATA)
        return luaL_error(L, "debug.setmetatable cannot change the metatable of a userdata");
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

int refusedGetRegistry(lua_State* L)
{
    return luaL_error(L, "debug.getregistry is not available to scripts");
}

// C functions show no upvalues: theirs are the binding's own.
int guardedUpvalue(lua_State* L)
{
    if (lua_iscfunction(L, 1))
        return 0;
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

int guardedEnvironment(lua_State* L)
{
    if (lua_iscfunction(L, 1) || lua_type(L, 1) == LUA_TUSERDATA)
        return luaL_error(L, "the environment of a C function or userdata is not available to scripts");
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

// debug.getinfo without the function of a C frame or argument: the library
// function a guarded one calls (table.sort, which calls the script's
// comparator) would otherwise be handed out without its guard.
int guardedGetInfo(lua_State* L)
{
    // The original runs one frame deeper than the script's call: a level on
    // the calling thread counts from one further.
    if (lua_type(L, 1) == LUA_TNUMBER)
    {
        lua_pushinteger(L, lua_tointeger(L, 1) + 1);
        lua_replace(L, 1);
    }
    callOriginal(L, 1);
    if (lua_istable(L, -1))
    {
        lua_getfield(L, -1, "func");
        const bool cFunction = lua_iscfunction(L, -1);
        lua_pop(L, 1);
        if (cFunction)
        {
            lua_pushnil(L);
            lua_setfield(L, -2, "func");
        }
    }
    return 1;
}

// The thread argument of a debug function, when there is one; arg is set to 1 then, else to 0.
lua_State* threadArgument(lua_State* L, int* arg)
{
    if (lua_isthread(L, 1))
    {
        *arg = 1;
        return lua_tothread(L, 1);
    }
    *arg = 0;
    return L;
}

// Finds the frame of a getlocal or setlocal call; false for a C frame, whose
// stack slots hold what the binding's C code works on.
bool luaFrame(lua_State* L, lua_State* thread, int arg, lua_Debug* frame)
{
    if (!lua_getstack(thread, luaL_checkint(L, arg + 1), frame))
        luaL_argerror(L, arg + 1, "level out of range");
    lua_getinfo(thread, "S", frame);
    return std::strcmp(frame->what, "C") != 0;
}

// debug.getlocal and debug.setlocal are replaced, not wrapped: a wrapper would
// shift the stack levels they count from.
int guardedGetLocal(lua_State* L)
{
    int arg = 0;
    lua_State* thread = threadArgument(L, &arg);
    lua_Debug frame;
    const int index = luaL_checkint(L, arg + 2);
    const char* name = luaFrame(L, thread, arg, &frame) ? lua_getlocal(thread, &frame, index) : nullptr;
    if (name == nullptr)
    {
        lua_pushnil(L);
        return 1;
    }
    lua_xmove(thread, L, 1);
    lua_pushstring(L, name);
    lua_pushvalue(L, -2);
    return 2;
}

int guardedSetLocal(lua_State* L)
{
    int arg = 0;
    lua_State* thread = threadArgument(L, &arg);
    lua_Debug frame;
    const int index = luaL_checkint(L, arg + 2);
    luaL_checkany(L, arg + 3);
    lua_settop(L, arg + 3);
    if (!luaFrame(L, thread, arg, &frame))
    {
        lua_pushnil(L);
        return 1;
    }
    lua_xmove(L, thread, 1);
    lua_pushstring(L, lua_setlocal(thread, &frame, index));
    return 1;
}

// The collector's step multiplier is kept at most this (Lua's default is 200):
// a larger one lets every small allocation trigger a whole collection.
constexpr int kMaxStepMultiplier = 1000;

int guardedCollectGarbage(lua_State* L)
{
    const char* option = luaL_optstring(L, 1, "collect");
    const long long used = static_cast<long long>(guardsOf(L).memory.used);
    const long long perInstruction = static_cast<long long>(kBytesPerInstruction);
    if (std::strcmp(option, "collect") == 0)
    {
        // A full collection walks everything the state holds.
        spendInstructions(L, used / perInstruction);
    }
    else if (std::strcmp(option, "step") == 0)
    {
        // A step of n kilobytes does up to the step multiplier's share of them, at most a full collection.
        // The count is held to what the state holds before it is multiplied, so a huge one cannot wrap.
        const long long asked = std::max<long long>(0, luaL_optinteger(L, 2, 0));
        const long long kilobytes = std::min(asked, used / 1024) + 1;
        const long long bytes = std::min(used, kilobytes * 1024 * kMaxStepMultiplier / 100);
        spendInstructions(L, bytes / perInstruction);
    }
    else if (std::strcmp(option, "setstepmul") == 0 && luaL_optinteger(L, 2, 0) > kMaxStepMultiplier)
    {
        lua_pushinteger(L, kMaxStepMultiplier);
        lua_replace(L, 2);
    }
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

// Charges the strings a library function returned by their length. A result
// equal to a string the state holds already is found interned and allocates
// nothing, so the allocator's charge does not see repeated work.
// Functions that build their result byte by byte pay more per byte than a copy.
constexpr long long kBytesPerInstructionByteByByte = 8;

void chargeStringResults(lua_State* L, long long bytesPerInstruction = static_cast<long long>(kBytesPerInstruction))
{
    long long bytes = 0;
    for (int index = 1; index <= lua_gettop(L); ++index)
        if (lua_type(L, index) == LUA_TSTRING)
            bytes += static_cast<long long>(lua_objlen(L, index));
    spendInstructions(L, bytes / bytesPerInstruction);
}

int chargedByResult(lua_State* L)
{
    callOriginal(L, LUA_MULTRET);
    chargeStringResults(L);
    return lua_gettop(L);
}

int chargedByteByByte(lua_State* L)
{
    callOriginal(L, LUA_MULTRET);
    chargeStringResults(L, kBytesPerInstructionByteByByte);
    return lua_gettop(L);
}

int guardedRep(lua_State* L)
{
    size_t length = 0;
    luaL_checklstring(L, 1, &length);
    const int count = luaL_checkint(L, 2); // an int, as Lua's own string.rep takes it
    // Repeating an empty string allocates nothing for the budget to see.
    if (length == 0 || count <= 0)
    {
        lua_pushliteral(L, "");
        return 1;
    }
    callOriginal(L, 1);
    chargeStringResults(L, kBytesPerInstructionByteByByte);
    return 1;
}

long long lengthOf(lua_State* L)
{
    return lua_type(L, 1) == LUA_TTABLE ? static_cast<long long>(lua_objlen(L, 1)) : 0;
}

// table.insert at a position and table.remove move every element after it.
// Positions are read as ints, as Lua's table library reads them: a position
// beyond 32 bits reaches the library cut to its low bits (NaN and huge ones
// as 0), and the charge must be for the work the library does with that.
int guardedInsert(lua_State* L)
{
    if (lua_gettop(L) >= 3)
        spendInstructions(L, std::max<long long>(0, lengthOf(L) - luaL_checkint(L, 2) + 1));
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

int guardedRemove(lua_State* L)
{
    const long long length = lengthOf(L);
    spendInstructions(L, std::max<long long>(0, length - luaL_optint(L, 2, static_cast<int>(length))));
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

int guardedSort(lua_State* L)
{
    const long long length = lengthOf(L);
    long long depth = 1;
    while ((1LL << depth) < length)
        ++depth;
    spendInstructions(L, length * depth);
    callOriginal(L, LUA_MULTRET);
    return lua_gettop(L);
}

int guardedConcat(lua_State* L)
{
    // Ints, as the library reads them (see guardedInsert); their span times 16 cannot wrap.
    const long long first = luaL_optint(L, 3, 1);
    const long long last = lua_isnoneornil(L, 4) ? lengthOf(L) : luaL_checkint(L, 4);
    // Each element may be a number turned into text first.
    constexpr long long kInstructionsPerElement = 16;
    if (last >= first)
        spendInstructions(L, (last - first + 1) * kInstructionsPerElement);
    callOriginal(L, LUA_MULTRET);
    chargeStringResults(L);
    return lua_gettop(L);
}

// table.maxn walks every key, also those the length does not count; a step
// of the walk costs more than an instruction.
int guardedMaxN(lua_State* L)
{
    constexpr int kKeysPerCharge = 256;
    constexpr int kInstructionsPerKey = 16;
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    lua_Number largest = 0;
    int keys = 0;
    lua_pushnil(L);
    while (lua_next(L, 1))
    {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > largest)
            largest = lua_tonumber(L, -1);
        if (++keys == kKeysPerCharge)
        {
            spendInstructions(L, keys * kInstructionsPerKey);
            keys = 0;
        }
    }
    spendInstructions(L, keys * kInstructionsPerKey);
    lua_pushnumber(L, largest);
    return 1;
}

// Gives the metatable registered under name a "__metatable" field, so that
// getmetatable (and the guarded debug.getmetatable) do not hand it out.
void protectRegisteredMetatable(lua_State* L, const char* name)
{
    luaL_getmetatable(L, name);
    if (lua_istable(L, -1))
    {
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_pop(L, 1);
}

} // namespace

void installLibraryGuards(lua_State* L)
{
    wrapField(L, LUA_GLOBALSINDEX, "newproxy", guardedNewProxy);
    wrapField(L, LUA_GLOBALSINDEX, "collectgarbage", guardedCollectGarbage);
    protectRegisteredMetatable(L, LUA_FILEHANDLE);

    lua_getglobal(L, "debug");
    if (lua_istable(L, -1))
    {
        const int debug = lua_gettop(L);
        wrapField(L, debug, "getinfo", guardedGetInfo);
        wrapField(L, debug, "getmetatable", guardedDebugGetMetatable);
        wrapField(L, debug, "setmetatable", guardedDebugSetMetatable);
        wrapField(L, debug, "getupvalue", guardedUpvalue);
        wrapField(L, debug, "setupvalue", guardedUpvalue);
        wrapField(L, debug, "getfenv", guardedEnvironment);
        wrapField(L, debug, "setfenv", guardedEnvironment);
        lua_pushcfunction(L, refusedGetRegistry);
        lua_setfield(L, debug, "getregistry");
        lua_pushcfunction(L, guardedGetLocal);
        lua_setfield(L, debug, "getlocal");
        lua_pushcfunction(L, guardedSetLocal);
        lua_setfield(L, debug, "setlocal");
    }
    lua_pop(L, 1);

    lua_getglobal(L, "string");
    if (lua_istable(L, -1))
    {
        const int string = lua_gettop(L);
        wrapField(L, string, "rep", guardedRep);
        for (const char* name : {"upper", "lower", "reverse", "format"})
            wrapField(L, string, name, chargedByteByByte);
        wrapField(L, string, "sub", chargedByResult);
    }
    lua_pop(L, 1);

    lua_getglobal(L, "table");
    if (lua_istable(L, -1))
    {
        const int table = lua_gettop(L);
        wrapField(L, table, "insert", guardedInsert);
        wrapField(L, table, "remove", guardedRemove);
        wrapField(L, table, "sort", guardedSort);
        wrapField(L, table, "concat", guardedConcat);
        lua_getfield(L, table, "maxn");
        const bool hasMaxN = lua_isfunction(L, -1);
        lua_pop(L, 1);
        if (hasMaxN)
        {
            lua_pushcfunction(L, guardedMaxN);
            lua_setfield(L, table, "maxn");
        }
    }
    lua_pop(L, 1);
}

} // namespace LuaBind
