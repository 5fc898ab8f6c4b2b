/*
 * Raises real SIGFPE signals to check that a crash hook runs once, passes the signal on to the
 * action installed before it, and no longer runs after being cleared.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "utilities/CrashHandler.h"

namespace
{

volatile sig_atomic_t gHookRuns = 0;
volatile sig_atomic_t gEarlierRuns = 0;

void hook()
{
    gHookRuns = gHookRuns + 1;
}

void earlierAction(int)
{
    gEarlierRuns = gEarlierRuns + 1;
}

} // namespace

TEST(CrashHandlerTest, RunsOnceThenHandsTheSignalToTheEarlierAction)
{
    struct sigaction earlier = {};
    earlier.sa_handler = earlierAction;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved = {};
    // Must come before setCrashHandler: with the default action still in place, a raise that is
    // passed on would end the test process.
    ASSERT_EQ(0, sigaction(SIGFPE, &earlier, &saved));
    gHookRuns = 0;
    gEarlierRuns = 0;

    setCrashHandler(hook);
    EXPECT_EQ(&hook, getCrashHandler());
    raise(SIGFPE);
    EXPECT_EQ(1, gHookRuns);
    EXPECT_EQ(1, gEarlierRuns);
    raise(SIGFPE); // the hook has stepped aside
    EXPECT_EQ(1, gHookRuns);
    EXPECT_EQ(2, gEarlierRuns);

    setCrashHandler(hook);
    setCrashHandler(nullptr);
    EXPECT_EQ(nullptr, getCrashHandler());
    raise(SIGFPE);
    EXPECT_EQ(1, gHookRuns);
    EXPECT_EQ(3, gEarlierRuns);
    sigaction(SIGFPE, &saved, nullptr);
}
