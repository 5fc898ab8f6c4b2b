#pragma once
// What the editor parts' tests share: the display check and a message loop that runs until a condition holds.

#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace EditorTestSupport
{

inline bool displayReachable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** Set by the run under a virtual display: there, a missing display is a failure, not a reason to skip. */
inline bool displayRequired()
{
    const char* required = std::getenv("BRINDLE_TEST_REQUIRE_DISPLAY");
    return required != nullptr && std::string(required) == "1";
}

/** Runs the message loop for about ms milliseconds. */
inline void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

/** Runs the message loop until done() holds or timeoutMs passed; whether it held. */
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    const juce::int64 end = juce::Time::currentTimeMillis() + timeoutMs;
    while (!done())
    {
        if (juce::Time::currentTimeMillis() > end)
            return false;
        pump(10);
    }
    return true;
}

} // namespace EditorTestSupport

/** Skips (or, under the virtual display, fails) a case that has no display. */
#define REQUIRE_DISPLAY()                                                                                            \
    do                                                                                                               \
    {                                                                                                                \
        if (!EditorTestSupport::displayReachable())                                                                  \
        {                                                                                                            \
            if (EditorTestSupport::displayRequired())                                                                \
                FAIL() << "no display, though this run was given one";                                               \
            GTEST_SKIP() << "no display";                                                                            \
        }                                                                                                            \
    } while (false)
