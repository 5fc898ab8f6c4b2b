#pragma once
// Errors of the Lua binding layer: one exception class per Lua status code,
// the type-mismatch error of the value accessors, and the helpers that turn a
// failed protected call into the matching exception.

#include <stdexcept>
#include <string>

#include <lua.hpp>

namespace LuaBind
{

/** Text used when a Lua error value is not a string. */
inline constexpr const char* kNoErrorInformation = "Sorry, there is no additional information about this error.";

/** Base of every error of the binding; construction writes "LuaError: %s" (verbose only) and a stack trace. */
class LuaError : public std::runtime_error
{
public:
    /** Makes the error with its message and writes it to the trace. */
    explicit LuaError(const std::string& message);
};

/** A run-time error of Lua code (status LUA_ERRRUN). */
class LuaRunTimeError : public LuaError
{
public:
    using LuaError::LuaError;
};

/** A chunk that does not compile, or a refused precompiled chunk (status LUA_ERRSYNTAX). */
class LuaSyntaxError : public LuaError
{
public:
    using LuaError::LuaError;
};

/** Lua ran out of memory (status LUA_ERRMEM). */
class LuaMemoryError : public LuaError
{
public:
    using LuaError::LuaError;
};

/** The message handler itself failed (status LUA_ERRERR). */
class LuaErrorError : public LuaError
{
public:
    using LuaError::LuaError;
};

/** A chunk file could not be opened or read (status LUA_ERRFILE). */
class LuaFileError : public LuaError
{
public:
    using LuaError::LuaError;
};

/** A value accessor met a value of another Lua type. */
class TypeMismatchError : public LuaError
{
public:
    /** "Type mismatch: '<expected>' was expected but '<found>' was found." */
    TypeMismatchError(const std::string& expectedType, const std::string& foundType);
    /** The Lua type name that was asked for. */
    const std::string& getExpectedType() const noexcept { return expectedType; }
    /** The Lua type name of the value met. */
    const std::string& getFoundType() const noexcept { return foundType; }

private:
    std::string expectedType;
    std::string foundType;
};

/** Throws the error class that belongs to a Lua status code (LUA_ERRRUN ... LUA_ERRFILE), with the given text. */
[[noreturn]] void throwLuaError(int status, const std::string& message);

/** Pops the error value of a failed protected call from L and throws the matching error; a value that is no string gives kNoErrorInformation. */
[[noreturn]] void throwLuaError(lua_State* L, int status);

/** "Error found when calling '<functionName>': <text>", the frame of errors raised by bound C++ functions. */
std::string errorFrame(const std::string& functionName, const std::string& text);

/** The name under which Lua called the running C function, or fallback when Lua reports none. */
std::string calledFunctionName(lua_State* L, const char* fallback);

} // namespace LuaBind
