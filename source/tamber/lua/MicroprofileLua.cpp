/*
 * Gives Lua scripts access to the process's profiler. Each global is a thin entry that hands its
 * body to LuaBind::guardedCall along with the name scripts know it by. The bodies read arguments
 * from the Lua stack, call VantorMicroprofile and return their count of results.
 */
#include "tamber/lua/MicroprofileLua.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tamber/lua/LuaBindingClass.h"
#include "utilities/VantorMicroprofile.h"

namespace
{

int enableBody(lua_State*)
{
    // None of the four functions clears this flag, so a script cannot undo the call through them.
    gMicroprofileEnabled = true;
    return 0;
}

int enterBody(lua_State* L)
{
    // A number becomes its text (Lua's own conversion); nil or no argument is refused.
    const char* name = luaL_checkstring(L, 1);
    VantorMicroprofile::enter("lua", name);
    return 0;
}

int leaveBody(lua_State*)
{
    // No name is passed, so scripts must pair their enter and leave calls themselves.
    VantorMicroprofile::leave();
    return 0;
}

int figuresBody(lua_State* L)
{
    const std::vector<VantorMicroprofile::cTokenFigures> all = VantorMicroprofile::getAllFigures();
    // The count only presizes the array; the clamp keeps the cast to int from overflowing.
    lua_createtable(L, static_cast<int>(std::min<size_t>(all.size(), INT32_MAX)), 0);
    int index = 0;
    for (const VantorMicroprofile::cTokenFigures& f : all)
    {
        // Eight hash slots, one for each field set below, so filling a row needs no rehash.
        lua_createtable(L, 0, 8);
        lua_pushlstring(L, f.group.data(), f.group.size());
        lua_setfield(L, -2, "group");
        lua_pushlstring(L, f.name.data(), f.name.size());
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, static_cast<lua_Integer>(f.calls));
        lua_setfield(L, -2, "calls");
        lua_pushnumber(L, f.total);
        lua_setfield(L, -2, "total");
        lua_pushnumber(L, f.longest);
        lua_setfield(L, -2, "longest");
        lua_pushinteger(L, static_cast<lua_Integer>(f.frameCalls));
        lua_setfield(L, -2, "frameCalls");
        lua_pushinteger(L, static_cast<lua_Integer>(f.lastFrameCalls));
        lua_setfield(L, -2, "lastFrameCalls");
        lua_pushnumber(L, f.lastFrameTotal);
        lua_setfield(L, -2, "lastFrameTotal");
        // Pops the finished row into the outer table; the pre-increment puts the first at 1, where
        // Lua arrays start.
        lua_rawseti(L, -2, ++index);
    }
    // With no figures this is an empty table, not nil.
    return 1;
}

int microprofileEnable(lua_State* L)
{
    return LuaBind::guardedCall(L, "microprofileEnable", enableBody);
}

int microprofileEnter(lua_State* L)
{
    return LuaBind::guardedCall(L, "microprofileEnter", enterBody);
}

int microprofileLeave(lua_State* L)
{
    return LuaBind::guardedCall(L, "microprofileLeave", leaveBody);
}

int microprofileFigures(lua_State* L)
{
    return LuaBind::guardedCall(L, "microprofileFigures", figuresBody);
}

} // namespace

void registerMicroprofileLuaFunctions(lua_State* L)
{
    lua_register(L, "microprofileEnable", microprofileEnable);
    lua_register(L, "microprofileEnter", microprofileEnter);
    lua_register(L, "microprofileLeave", microprofileLeave);
    lua_register(L, "microprofileFigures", microprofileFigures);
}
