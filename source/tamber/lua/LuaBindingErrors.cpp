/*
 * Turns Lua status codes and error values into C++ exceptions, and builds the text used when an
 * exception goes back to Lua as an error. The stack overload of throwLuaError takes the message
 * off the Lua stack and hands it to the text overload, which picks the exception type by status.
 */
#include "tamber/lua/LuaBindingErrors.h"

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace LuaBind
{

LuaError::LuaError(const std::string& message) : std::runtime_error(message)
{
    // Runs on construction, so derived errors such as TypeMismatchError are traced even when
    // caught later.
    if (gTraceFlag)
        trace("LuaError: %s", message.c_str());
    traceStack();
}

TypeMismatchError::TypeMismatchError(const std::string& expectedType, const std::string& foundType)
    : LuaError("Type mismatch: '" + expectedType + "' was expected but '" + foundType + "' was found."),
      expectedType(expectedType), foundType(foundType)
{
}

void throwLuaError(int status, const std::string& message)
{
    switch (status)
    {
    case LUA_ERRRUN:
        TRACED_THROW(LuaRunTimeError(message));
    case LUA_ERRSYNTAX:
        TRACED_THROW(LuaSyntaxError(message));
    case LUA_ERRMEM:
        TRACED_THROW(LuaMemoryError(message));
    case LUA_ERRERR:
        TRACED_THROW(LuaErrorError(message));
    case LUA_ERRFILE:
        TRACED_THROW(LuaFileError(message));
    default:
        TRACED_THROW(LuaError(message));
    }
}

void throwLuaError(lua_State* L, int status)
{
    // Only a real string is taken as the message: converting another value
    // would allocate in Lua outside a protected call.
    std::string message = kNoErrorInformation;
    if (lua_type(L, -1) == LUA_TSTRING)
    {
        // The explicit length keeps a message with embedded zero bytes whole.
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        message.assign(text, length);
    }
    // Popped before the throw, so the error value doesn't stay on the stack; the caller must have
    // left one there.
    lua_pop(L, 1);
    throwLuaError(status, message);
}

std::string errorFrame(const std::string& functionName, const std::string& text)
{
    return "Error found when calling '" + functionName + "': " + text;
}

std::string calledFunctionName(lua_State* L, const char* fallback)
{
    lua_Debug info;
    // Level 0 is the running function; its name comes from the call site, so a method called
    // through local f reports "f", and may be null.
    if (lua_getstack(L, 0, &info) && lua_getinfo(L, "n", &info) && info.name != nullptr)
        return info.name;
    return fallback != nullptr ? fallback : "?";
}

} // namespace LuaBind
