#include "tamber/lua/MicroprofileLua.h"

#include <lua.hpp>

#include "tamber/lua/LuaBindingClass.h"
#include "utilities/VantorMicroprofile.h"

namespace
{

int enableBody(lua_State*)
{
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
    VantorMicroprofile::leave();
    return 0;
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

} // namespace

void registerMicroprofileLuaFunctions(lua_State* L)
{
    lua_register(L, "microprofileEnable", microprofileEnable);
    lua_register(L, "microprofileEnter", microprofileEnter);
    lua_register(L, "microprofileLeave", microprofileLeave);
}
