/*
 * Checks the OrboThreads building blocks: exceptions, the recursive mutex, the auto-reset event,
 * the thread class, atomics and the guard that flushes denormals. Threads under test get their
 * work through small subclasses whose run calls a given function or touches only what outlives the
 * object. Events and joins put the threads in a known order where a check depends on one. Several
 * tests cover lifetime: a Thread object may be destroyed before it starts, right after start, or
 * while its task is running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "utilities/OrboThreads.h"

using namespace OrboThreads;

namespace
{
// A thread whose run calls a function given by the test.
class FunctionThread : public Thread
{
public:
    // run reads body from the object, and the functions given here capture the test's locals by
    // reference. The object and those locals must therefore outlive the run, which is why the
    // tests join or wait before they leave.
    explicit FunctionThread(std::function<void()> body) : body(std::move(body)) {}
    void run() override { body(); }

private:
    std::function<void()> body;
};

// A run that uses none of its object's members, so the object may go as soon as it started it.
std::atomic<int> gMemberlessRuns{0};
class MemberlessThread : public Thread
{
public:
    void run() override { gMemberlessRuns.fetch_add(1); }
};
} // namespace

TEST(OrboThreadsTest, ExceptionMessageCarriesCode)
{
    try
    {
        throwError("Error creating thread", 11);
        FAIL() << "nothing thrown";
    }
    catch (const Exception& caught)
    {
        EXPECT_STREQ("Error creating thread [11]", caught.what());
        EXPECT_EQ(11, caught.code());
    }
    // The code is appended in brackets even when it is negative.
    EXPECT_STREQ("Error waiting on an event [-1]", Exception("Error waiting on an event", -1).what());
}

TEST(OrboThreadsTest, MutexIsRecursiveForItsHolder)
{
    Mutex mutex;
    // The holder's depth goes 1, 2 with tryLock, 3 with the guard, 4, back to 3 with unlock, 2
    // when the guard ends, and then 1 and 0.
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());
    {
        MutexLock lock(mutex);
        EXPECT_TRUE(mutex.tryLock());
        mutex.unlock();
    }
    mutex.unlock();
    mutex.unlock();
    // Left as often as entered: another thread can take it now.
    bool taken = false;
    // Only another thread can show that the mutex is free, since its holder could always enter
    // again.
    std::thread other([&] {
        taken = mutex.tryLock();
        if (taken)
            mutex.unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(OrboThreadsTest, ConcurrentTryLockFailsWhileAnotherThreadHolds)
{
    Mutex mutex;
    Event held;
    Event release;
    std::thread holder([&] {
        MutexLock lock(mutex);
        // Signalled with the lock already taken, so the tryLock below is certain to meet a held
        // mutex.
        held.signal();
        release.wait(kWaitForever);
    });
    ASSERT_TRUE(held.wait(kWaitForever));
    EXPECT_FALSE(mutex.tryLock());
    release.signal();
    holder.join();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST(OrboThreadsTest, ConcurrentMutexLockSerialisesUpdates)
{
    Mutex mutex;
    long counter = 0; // plain on purpose: only the mutex protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
            {
                MutexLock lock(mutex);
                // Enters a second time from the same thread; a mutex that is not recursive would
                // deadlock here.
                MutexLock again(mutex);
                ++counter;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(80000, counter);
}

TEST(OrboThreadsTest, EventIsAutoReset)
{
    Event event;
    EXPECT_FALSE(event.wait(0));
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0)) << "the first wait consumed the signal";

    event.signal();
    event.signal();
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0)) << "signals do not count up";

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

TEST(OrboThreadsTest, ConcurrentEventWakesWaiterOnAnotherThread)
{
    Event event;
    std::atomic<bool> woke{false};
    // No handshake is needed: if the signal comes before the wait, the event stays signalled until
    // the wait consumes it.
    std::thread waiter([&] { woke = event.wait(kWaitForever); });
    event.signal();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(event.wait(0));
}

TEST(OrboThreadsTest, ThreadDestroyedBeforeStartNeverRuns)
{
    std::atomic<int> runs{0};
    for (int i = 0; i < 50; ++i)
    {
        FunctionThread thread([&] { ++runs; });
        EXPECT_FALSE(thread.isRunning());
        // A thread that was never started has not finished either, so the wait times out.
        EXPECT_FALSE(thread.waitForFinish(0));
    }
    EXPECT_EQ(0, runs);
}

TEST(OrboThreadsTest, ConcurrentThreadRunsOnlyAfterStart)
{
    std::atomic<int> runs{0};
    void* runThreadId = nullptr;
    FunctionThread thread([&] {
        // A plain variable is enough, as the test reads it only after join.
        runThreadId = getCurrentThreadId();
        ++runs;
    });
    sleep(20);
    EXPECT_EQ(0, runs) << "the task waits for start";
    EXPECT_FALSE(thread.isRunning());

    thread.start();
    thread.join();
    EXPECT_EQ(1, runs);
    EXPECT_NE(getCurrentThreadId(), runThreadId);
    EXPECT_FALSE(thread.isRunning());
    // The end is sticky: every later wait sees it at once.
    thread.join();
    EXPECT_TRUE(thread.waitForFinish(0));
    EXPECT_TRUE(thread.waitForFinish(0));
    EXPECT_FALSE(thread.isRunning());
}

TEST(OrboThreadsTest, ConcurrentIsRunningUntilRunReturns)
{
    // Declared before the thread, so it is still alive for as long as the body waits on it.
    Event release;
    FunctionThread thread([&] { release.wait(kWaitForever); });
    thread.start();
    // Expected as soon as start returns, whether or not the new thread has entered the body yet.
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.waitForFinish(10));
    release.signal();
    EXPECT_TRUE(thread.waitForFinish(kWaitForever));
    EXPECT_FALSE(thread.isRunning());
}

namespace
{
// Copies what it needs into locals before it reports that it runs, so the object may go after that.
class DetachedWorker : public Thread
{
public:
    std::shared_ptr<Event> entered = std::make_shared<Event>();
    std::shared_ptr<Event> release = std::make_shared<Event>();
    std::shared_ptr<Event> finished = std::make_shared<Event>();

    void run() override
    {
        auto localRelease = release;
        auto localFinished = finished;
        // Must follow the two copies: from this signal on the test may destroy the object, and
        // reading release or finished from it would touch freed memory. The shared pointers keep
        // the events themselves alive.
        entered->signal();
        localRelease->wait(kWaitForever);
        localFinished->signal();
    }
};
} // namespace

TEST(OrboThreadsTest, ConcurrentThreadObjectMayGoBeforeItsTask)
{
    // The destructor neither waits for nor stops a running task; the task finishes alone.
    std::shared_ptr<Event> release;
    std::shared_ptr<Event> finished;
    {
        DetachedWorker thread;
        // Copied out while the object exists, since they are needed after it is gone.
        release = thread.release;
        finished = thread.finished;
        thread.start();
        ASSERT_TRUE(thread.entered->wait(kWaitForever));
    }
    release->signal();
    EXPECT_TRUE(finished->wait(kWaitForever));
}

TEST(OrboThreadsTest, ConcurrentThreadObjectMayGoRightAfterStart)
{
    // The owner goes before its task was scheduled: the task must end without calling into
    // the freed object (the address sanitizer reports the call when it happens).
    for (int round = 0; round < 200; ++round)
    {
        auto* thread = new Thread;
        thread->start();
        delete thread;
    }
    gMemberlessRuns = 0;
    for (int round = 0; round < 200; ++round)
    {
        auto* thread = new MemberlessThread;
        thread->start();
        delete thread;
    }
    // Only an upper bound holds: a task whose owner went before it was scheduled may end without
    // calling run.
    EXPECT_LE(gMemberlessRuns.load(), 200);
}

TEST(OrboThreadsTest, ConcurrentTaskHasHalfMegabyteStack)
{
    // Stays 0 if the attributes cannot be read, which then fails the check below.
    size_t stackSize = 0;
    FunctionThread thread([&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0)
        {
            pthread_attr_getstacksize(&attributes, &stackSize);
            pthread_attr_destroy(&attributes);
        }
    });
    thread.start();
    thread.join();
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(stackSize, 524288u) << "the thread sanitizer enlarges every stack";
#else
    EXPECT_EQ(524288u, stackSize);
#endif
}

TEST(OrboThreadsTest, ConcurrentLowerPriorityRaisesNiceValue)
{
    // getpriority may return -1 as a genuine nice value, so an error shows only in errno, which
    // has to be cleared first.
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);

    struct Case
    {
        int priority;
        int niceOffset;
    };
    // Lowering only: raising priority may need privileges the test does not have.
    for (const Case c : {Case{0, 0}, Case{-3, 6}, Case{-10, 20}})
    {
        // Outside the range of nice values, so a body that did not run cannot pass by chance.
        int nice = -100;
        FunctionThread thread([&] {
            errno = 0;
            // On Linux the nice value belongs to each thread, and passing the thread id reads the
            // one of this thread alone.
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        });
        // Set before start, so the body already sees the new value.
        thread.setPriority(c.priority);
        thread.start();
        thread.join();
        // Each step down in priority adds two to the nice value: -3 gives 6. The highest nice
        // value is 19, so from a process at 0, priority -10 asks for 20 and ends at 19.
        EXPECT_EQ(std::min(processNice + c.niceOffset, 19), nice) << "priority " << c.priority;
    }
}

TEST(OrboThreadsTest, SleepWaitsAtLeastTheTime)
{
    const auto before = std::chrono::steady_clock::now();
    OrboThreads::sleep(25);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25));
    OrboThreads::sleep(0);
    OrboThreads::yield();
}

TEST(OrboThreadsTest, AtomicsReturnValues)
{
    volatile int32_t value = 0;
    // Set, increment, decrement and add return the new value, while exchange returns the old one:
    // the value goes 0, 5, 6, 5, -5, and the exchange then returns -5 and leaves 7.
    EXPECT_EQ(5, atomicSet(&value, 5));
    EXPECT_EQ(6, atomicIncrement(&value));
    EXPECT_EQ(5, atomicDecrement(&value));
    EXPECT_EQ(-5, atomicAdd(&value, -10));
    EXPECT_EQ(-5, atomicExchange(&value, 7));
    EXPECT_EQ(7, value);

    EXPECT_FALSE(atomicCompareAndSwap(&value, 8, 9));
    EXPECT_EQ(7, value) << "a wrong expected value leaves the value alone";
    EXPECT_TRUE(atomicCompareAndSwap(&value, 7, 9));
    EXPECT_EQ(9, value);

    int a = 0;
    int b = 0;
    // The pointer itself is volatile, not what it points to.
    void* volatile pointer = &a;
    EXPECT_EQ(&a, atomicExchangePointer(&pointer, &b));
    EXPECT_EQ(&b, pointer);
}

TEST(OrboThreadsTest, ConcurrentAtomicsLoseNoUpdates)
{
    volatile int32_t counter = 0;
    volatile int32_t casCounter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
            {
                atomicIncrement(&counter);
                // Adding 0 serves as an atomic read. If another thread changes the counter before
                // the swap, the swap fails and the loop reads again, so no step of 2 is lost: 8
                // threads times 20000 rounds times 2 is 320000.
                int32_t seen;
                do
                    seen = atomicAdd(&casCounter, 0);
                while (!atomicCompareAndSwap(&casCounter, seen, seen + 2));
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(160000, counter);
    EXPECT_EQ(320000, casCounter);
}

#if defined(__x86_64__) || defined(__aarch64__)
TEST(OrboThreadsTest, DenormalsAreFlushedOnlyInsideTheGuard)
{
    // volatile keeps the compiler from working out the products in advance, so they are computed
    // under the floating-point mode in force at that point. 1e-20 squared is 1e-40, too small for
    // a normal float but still above zero as a denormal.
    volatile float tiny = 1e-20f;
    volatile float denormal = 1e-40f; // below FLT_MIN (about 1.18e-38)
    const float before = tiny * tiny;
    EXPECT_GT(before, 0.0f) << "outside the guard the product is a denormal";
    EXPECT_LT(before, 1.18e-38f);
    {
        cScopedDenormalsOff guard;
        EXPECT_EQ(0.0f, tiny * tiny);
#if defined(__x86_64__)
        EXPECT_EQ(0.0f, denormal * 1.0f) << "denormal inputs count as zero";
#endif
        {
            // Ends at once while the outer guard is still active; if it simply switched flushing
            // off, the next product would no longer be zero.
            cScopedDenormalsOff nested;
        }
        EXPECT_EQ(0.0f, tiny * tiny) << "a nested guard restores the flushing state it found";
    }
    // The outer guard has ended, so the very same denormal result must come back.
    EXPECT_EQ(before, tiny * tiny);
    EXPECT_GT(denormal * 1.0f, 0.0f);
}
#endif
