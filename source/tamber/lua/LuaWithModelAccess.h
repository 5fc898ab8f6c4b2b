#pragma once
// Store access for scripts: the bodies of the `cpp` methods get, set,
// create, objectExists, nameToId, getName, createMeta, getRawDataState and
// setRawDataState (members of cLuaWithModelConnection), the fast global
// functions that reach store objects by id, and the hexadecimal text in which
// raw data states are kept.

#include <string>

#include <lua.hpp>

/** Lua C function fastModelGet(id): the number or string of object id; its one upvalue is the Model::iStore*. */
int fastModelGet(lua_State* L);
/** Lua C function fastModelSet(id, value): writes a boolean, number or string; returns its topmost argument. */
int fastModelSet(lua_State* L);

/** Bytes as upper-case hexadecimal text, two digits per byte, high nibble first. */
std::string encodeRawDataState(const std::string& bytes);
/** Hexadecimal text back to bytes; a character that is no hexadecimal digit counts as 255, an odd last digit
    pairs with the text's terminating zero. */
std::string decodeRawDataState(const std::string& text);
