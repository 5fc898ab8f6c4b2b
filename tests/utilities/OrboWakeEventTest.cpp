/*
 * Checks an auto-reset wake event from one thread and across two: signals given before a wait
 * merge into one wake, a wait without a signal runs out its timeout, and a signal ends a sleeping
 * wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utilities/OrboWakeEvent.h"

using Clock = std::chrono::steady_clock;

TEST(WakeEventTest, SignalsBeforeAWaitCountOnceAndAWaitTimesOut)
{
    OrboThreads::WakeEvent event;
    EXPECT_FALSE(event.wait(0));
    event.signal();
    event.signal();
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0)) << "auto-reset";

    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(60));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55)) << "waited its time";
}

TEST(WakeEventTest, ConcurrentSignalWakesASleepingWaiterAndNoSignalIsLost)
{
    OrboThreads::WakeEvent event;
    std::atomic<int> woken{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (!done.load())
            if (event.wait(5000))
                woken.fetch_add(1);
    });
    // Each round waits for the wake of its own signal, well inside the waiter's timeout.
    for (int round = 1; round <= 200; ++round)
    {
        event.signal();
        const auto deadline = Clock::now() + std::chrono::seconds(4);
        while (woken.load() < round && Clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(round, woken.load()) << "the waiter slept through a signal";
    }
    // done is set before the last signal, so the woken waiter reads true and leaves its loop; the
    // other order could send it back to sleep and hold up join for 5 s.
    done = true;
    event.signal();
    waiter.join();
}
