#pragma once
// The profiler's functions for scripts: microprofileEnable(), which switches
// profiling on for the process, and microprofileEnter(name) /
// microprofileLeave(), which open and close scopes of the group "lua".

struct lua_State;

/** Sets the globals microprofileEnable, microprofileEnter and microprofileLeave, in that order. */
void registerMicroprofileLuaFunctions(lua_State* L);
