/*
 * Exercises the process-wide idle handler, which calls registered idlers on each tick and runs one
 * shared timer while it has any. A fake timer records starts and stops instead of ticking, so the
 * tests call idleAll() themselves, and a counting idler can run a callback from within its turn.
 * As the handler's state outlives a test, the fixture checks that it starts empty, installs the
 * fake timer and takes it out again afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "platform/PlugWrap/Idlers.h"

namespace
{

class cFakeTimer : public iIdleTimer
{
public:
    std::vector<double> starts;
    int stops = 0;
    void start(double periodMs) override { starts.push_back(periodMs); }
    void stop() override { ++stops; }
};

class cIdler : public iIdler
{
public:
    explicit cIdler(std::function<void()> onIdle = {}) : onIdle(std::move(onIdle)) {}
    // Atomic because the concurrency test runs idle() on a thread of its own.
    std::atomic<int> calls{0};
    std::function<void()> onIdle;
    void idle() override
    {
        // Counted before the callback runs, so a callback that throws still counts as a call.
        ++calls;
        if (onIdle)
            onIdle();
    }
};

// Leaves the process-wide handler as it found it: no idlers, no timer, no platform timer.
class IdleHandlerTest : public testing::Test
{
protected:
    cFakeTimer timer;
    std::vector<iIdler*> registered;

    void SetUp() override
    {
        // An idler left over from another test would already have set the period, and no
        // registration here would be the first.
        ASSERT_EQ(0u, cIdleHandler::getIdlerCount());
        cIdleHandler::setTimer(&timer);
    }
    void TearDown() override
    {
        for (iIdler* idler : registered)
            unregisterIdler(idler);
        // The timer is a member of the fixture and is destroyed with it, so the handler must drop
        // its pointer first.
        cIdleHandler::setTimer(nullptr);
        EXPECT_EQ(0u, cIdleHandler::getIdlerCount());
    }
    void add(iIdler& idler, double periodMs)
    {
        registerIdler(&idler, periodMs);
        registered.push_back(&idler);
    }
};

} // namespace

TEST_F(IdleHandlerTest, FirstRegistrationSetsThePeriodUntilTheLastLeaves)
{
    cIdler thirty, sixty;
    registerIdler(&thirty, 1000.0 / 30.0);
    registerIdler(&sixty, 1000.0 / 60.0);
    // The second registration asks for 16.667 ms but neither restarts the timer nor changes its
    // 33.333 ms period.
    ASSERT_EQ(1u, timer.starts.size());
    EXPECT_NEAR(33.333, timer.starts[0], 0.001);
    EXPECT_NEAR(33.333, cIdleHandler::getTimerPeriodMs(), 0.001);

    // The idler that set the period leaves first; the timer keeps running for the one that
    // remains.
    unregisterIdler(&thirty);
    EXPECT_TRUE(cIdleHandler::isTimerRunning());
    EXPECT_EQ(0, timer.stops);
    unregisterIdler(&sixty);
    EXPECT_FALSE(cIdleHandler::isTimerRunning());
    EXPECT_EQ(1, timer.stops);

    // A new first registration brings a new timer with its own period.
    registerIdler(&sixty, 1000.0 / 60.0);
    ASSERT_EQ(2u, timer.starts.size());
    EXPECT_NEAR(16.667, timer.starts[1], 0.001);
    unregisterIdler(&sixty);
    EXPECT_EQ(2, timer.stops);
}

TEST_F(IdleHandlerTest, UnregisteringAStrangerKeepsTheTimer)
{
    cIdler member, stranger;
    add(member, 50.0);
    unregisterIdler(&stranger);
    EXPECT_TRUE(cIdleHandler::isTimerRunning());
    EXPECT_EQ(0, timer.stops);
    EXPECT_EQ(1u, cIdleHandler::getIdlerCount());
}

TEST_F(IdleHandlerTest, PeriodsOutsideWhatTimersTakeAreClamped)
{
    struct Case
    {
        double asked;
        double used;
    };
    // Infinity and NaN both end at the upper limit of 3600000 ms, 0.25 and -5 at the lower limit
    // of 1 ms, and 40 passes unchanged.
    const Case cases[] = {{1000.0 / 0.0, 3600000.0}, {0.25, 1.0}, {-5.0, 1.0}, {0.0 / 0.0, 3600000.0}, {40.0, 40.0}};
    for (const Case& c : cases)
    {
        cIdler idler;
        registerIdler(&idler, c.asked);
        EXPECT_EQ(c.used, cIdleHandler::getTimerPeriodMs()) << c.asked;
        // Emptying the handler on each round makes the next idler a first registration again;
        // otherwise the first case's period would stay.
        unregisterIdler(&idler);
    }
}

TEST_F(IdleHandlerTest, ATimerInstalledLaterTakesOverTheRunningPeriod)
{
    cIdleHandler::setTimer(nullptr);
    cIdler idler;
    add(idler, 25.0);
    // The handler counts as running even with no timer installed, and it keeps the period to pass
    // on later.
    EXPECT_TRUE(cIdleHandler::isTimerRunning());
    EXPECT_TRUE(timer.starts.empty());

    cIdleHandler::setTimer(&timer);
    ASSERT_EQ(1u, timer.starts.size());
    EXPECT_EQ(25.0, timer.starts[0]);

    cFakeTimer other;
    cIdleHandler::setTimer(&other);
    EXPECT_EQ(1, timer.stops);
    ASSERT_EQ(1u, other.starts.size());
    EXPECT_EQ(25.0, other.starts[0]);
    // Puts the fixture's timer back before the local one goes out of scope.
    cIdleHandler::setTimer(&timer);
}

TEST_F(IdleHandlerTest, EachTickCallsEveryIdlerOnceInOrder)
{
    std::string order;
    cIdler a([&] { order += 'a'; }), b([&] { order += 'b'; }), c([&] { order += 'c'; });
    add(a, 30.0);
    add(b, 30.0);
    add(c, 30.0);
    cIdleHandler::idleAll();
    cIdleHandler::idleAll();
    EXPECT_EQ("abcabc", order);
}

TEST_F(IdleHandlerTest, AThrowingIdlerIsLoggedAndTheOthersStillRun)
{
    cIdler first, thrower([] { throw std::runtime_error("boom"); }), last;
    add(first, 30.0);
    add(thrower, 30.0);
    add(last, 30.0);

    TraceCapture capture;
    capture.install();
    cIdleHandler::idleAll();
    cIdleHandler::idleAll();
    // Ends the capture before its texts are read and before it goes out of scope.
    setTraceCallback(nullptr, nullptr);
    std::string log;
    for (const std::string& text : capture.texts())
        log += text + "\n";

    EXPECT_EQ(2, first.calls.load());
    EXPECT_EQ(2, thrower.calls.load());
    EXPECT_EQ(2, last.calls.load());
    size_t lines = 0;
    for (size_t at = log.find("idleAll unknown exception"); at != std::string::npos;
         at = log.find("idleAll unknown exception", at + 1))
        ++lines;
    // Two ticks give two log entries: an idler that throws stays registered and is called again.
    EXPECT_EQ(2u, lines);
}

TEST_F(IdleHandlerTest, RegistrationChangesDuringATickAreSafe)
{
    cIdler late;
    cIdler victim;
    cIdler next;
    // Callbacks register and unregister from within idle(), so the handler must accept both calls
    // in the middle of a tick.
    cIdler lateRemover([&] { unregisterIdler(&late); });
    bool addedLate = false;
    cIdler adder([&] {
        // Registers once only, or later ticks would bring back the idler that is removed below.
        if (!addedLate)
        {
            addedLate = true;
            registerIdler(&late, 30.0);
        }
    });
    // Removing itself must not make the tick skip the idler after it.
    cIdler leaver;
    leaver.onIdle = [&] { unregisterIdler(&leaver); };
    cIdler remover([&] { unregisterIdler(&victim); });

    add(adder, 30.0);
    add(leaver, 30.0);
    add(next, 30.0);
    add(remover, 30.0);
    add(victim, 30.0);

    cIdleHandler::idleAll();
    EXPECT_EQ(1, adder.calls.load());
    EXPECT_EQ(1, leaver.calls.load());
    EXPECT_EQ(1, next.calls.load());
    EXPECT_EQ(1, remover.calls.load());
    EXPECT_EQ(0, victim.calls.load()); // removed before its turn
    EXPECT_EQ(1, late.calls.load());   // registered during the tick, run at its end
    // Five were added; the leaver and the victim went and the late one came: 5 - 2 + 1 = 4.
    EXPECT_EQ(4u, cIdleHandler::getIdlerCount());

    // Registered after the late idler, so on the next tick that one still runs before it is
    // removed.
    add(lateRemover, 30.0);
    cIdleHandler::idleAll();
    EXPECT_EQ(2, next.calls.load());
    EXPECT_EQ(2, late.calls.load()); // came before the one that removed it
    cIdleHandler::idleAll();
    EXPECT_EQ(2, late.calls.load());
    unregisterIdler(&late);
}

TEST_F(IdleHandlerTest, ConcurrentRegistrationWhileTicking)
{
    cIdler resident;
    // Stays registered throughout, so the handler never empties and the workers' 10 ms requests
    // cannot replace the 20 ms period.
    add(resident, 20.0);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done)
            cIdleHandler::idleAll();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([] {
            // Destroyed right after its last unregisterIdler(), so once that call returns no tick
            // may still use it.
            cIdler own;
            for (int i = 0; i < 200; ++i)
            {
                registerIdler(&own, 10.0);
                unregisterIdler(&own);
            }
        });
    for (std::thread& t : workers)
        t.join();
    // Set after the workers have joined, so ticks overlap their registrations to the end.
    done = true;
    ticker.join();
    EXPECT_EQ(1u, cIdleHandler::getIdlerCount());
    EXPECT_TRUE(cIdleHandler::isTimerRunning());
    EXPECT_EQ(20.0, cIdleHandler::getTimerPeriodMs());
}
