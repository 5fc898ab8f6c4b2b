// Runs arbitrary text in a limited Lua state and converts its results.
// Nothing may crash, hang or escape but the binding's errors, and every value
// read out must come back unchanged after a trip through another state.
//
// The state has the libraries a script computes with (base with coroutines,
// string, table, math) but nothing that reaches files or output, so the
// limits meet coroutines, every way of compiling text, pattern matching and
// the other library functions that do their work in C, and precompiled
// chunks are refused there.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tamber/lua/LuaBindingGuards.h"
#include "tamber/lua/LuaBindingState.h"

namespace
{

int openScriptLibraries(lua_State* L, void*, int*)
{
    const luaL_Reg libraries[] = {
        {"", luaopen_base}, {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math}};
    for (const luaL_Reg& library : libraries)
    {
        lua_pushcfunction(L, library.func);
        lua_pushstring(L, library.name);
        lua_call(L, 1, 0);
    }
    for (const char* name : {"dofile", "loadfile", "print"})
    {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    LuaBind::installGuards(L);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string code(reinterpret_cast<const char*>(data), size);
    LuaBind::LuaValueList results;
    try
    {
        LuaBind::LuaState untrusted(false);
        untrusted.runProtected(openScriptLibraries, nullptr);
        untrusted.setInstructionLimit(200000);
        untrusted.setMemoryLimit(untrusted.getMemoryUsed() + 16 * 1024 * 1024);
        untrusted.setBinaryChunksAllowed(false);
        results = untrusted.doString(code, "fuzz");
    }
    catch (const LuaBind::LuaError&)
    {
        return 0;
    }
    try
    {
        LuaBind::LuaState other(false);
        other.setMemoryLimit(other.getMemoryUsed() + 256 * 1024 * 1024);
        LuaBind::LuaValueMap all;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].type() != LUA_TNIL) // a nil table entry does not exist in Lua
                all[LuaBind::LuaValue(i + 1)] = results[i];
        const LuaBind::LuaValue sent(all);
        other.setGlobal("r", sent);
        if (!(other.getGlobal("r") == sent))
            __builtin_trap();
    }
    catch (const LuaBind::LuaMemoryError&)
    {
    }
    return 0;
}
