#pragma once
// Small helpers shared by the Lua binding tests.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamber/lua/LuaBindingState.h"

namespace LuaBindTest
{

/** The text of the exception that action throws, or "(nothing thrown)". */
inline std::string messageOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

/** A chunk and the text of the run-time error it must fail with. */
struct ErrorCase
{
    const char* code;
    const char* message;
};

/** Runs each chunk in lua and checks that it fails with a LuaRunTimeError of exactly its message. */
inline void expectRunTimeErrors(LuaBind::LuaState& lua, const std::vector<ErrorCase>& cases)
{
    for (const ErrorCase& c : cases)
    {
        try
        {
            lua.doString(c.code);
            ADD_FAILURE() << "no error from " << c.code;
        }
        catch (const LuaBind::LuaRunTimeError& e)
        {
            EXPECT_STREQ(c.message, e.what()) << c.code;
        }
    }
}

} // namespace LuaBindTest
