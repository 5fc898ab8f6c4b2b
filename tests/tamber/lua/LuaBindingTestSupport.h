#pragma once
// Small helpers shared by the Lua binding tests.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamber/lua/LuaBindingState.h"

namespace LuaBindTest
{

// Generous for a loaded 2-core machine; a script that escapes its limit runs for hours.
inline constexpr auto kNoHangBound = std::chrono::seconds(60);

/** Runs action on another thread and fails the test when it has not finished within bound. A hung action
    cannot be stopped, so the process then ends: a hang must not pass as a slow test. */
inline void finishesInTime(const char* what, std::function<void()> action,
                           std::chrono::seconds bound = kNoHangBound)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, action = std::move(action)] {
        try
        {
            action();
        }
        catch (...)
        {
        }
        done->set_value();
    }).detach();
    if (finished.wait_for(bound) != std::future_status::ready)
    {
        ADD_FAILURE() << what << " did not finish in time";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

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
