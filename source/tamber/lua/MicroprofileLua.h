#pragma once
// The profiler's functions for scripts: microprofileEnable(), which switches
// profiling on for the process, and microprofileEnter(name) /
// microprofileLeave(), which open and close scopes of the group "lua", and
// microprofileFigures(), which answers the figures of every scope so far: an
// array of tables { group, name, calls, total, longest, frameCalls,
// lastFrameCalls, lastFrameTotal } (times in microseconds), in the order the
// scopes were first entered.

struct lua_State;

/** Sets the globals microprofileEnable, microprofileEnter, microprofileLeave and microprofileFigures, in that
    order. */
void registerMicroprofileLuaFunctions(lua_State* L);
