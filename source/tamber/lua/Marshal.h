#pragma once
// The module "marshal": scripts turn Lua values (cycles, shared tables,
// functions and objects with a "__persist" constructor included) into byte
// strings and back, and deep-copy them.
//
// The byte string is 0x8E and one encoded value, numbers in the machine's
// byte order. Decoded data may come from anywhere a script stored it, so every
// length, reference and nesting level is checked before it is used, and
// function values (Lua bytecode, which Lua does not verify) are loaded only
// when the caller asks for them and the state accepts precompiled chunks.

struct lua_State;

namespace Marshal
{
/** Nesting levels (tables, functions, persisted values) that encode and decode accept. */
inline constexpr int kMaxDepth = 200;
} // namespace Marshal

/** Creates the global table marshal (encode, decode, clone), also recorded as the loaded package "marshal";
    leaves it on the stack. Raises Lua errors, so call it inside a protected run. */
int luaopen_marshal(lua_State* L);
