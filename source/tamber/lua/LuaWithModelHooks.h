#pragma once
// Change hooks, owner procedures and script throws: the bodies of the `cpp`
// methods onChangeHook, onChangeUnhook, proc and luaThrow (members of
// cLuaWithModelConnection), and the global function toHexString that the
// scripts use to write relation-spec texts.

#include <lua.hpp>

/** Lua C function toHexString(number): the number truncated to a signed 64-bit integer, as upper-case
    hexadecimal digits without prefix (two's complement for negative numbers; a non-number gives "0"). */
int toHexString(lua_State* L);
