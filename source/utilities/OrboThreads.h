#pragma once
// Thin thread library: recursive mutex and scoped lock, auto-reset event,
// a thread whose task waits until started, sleeping, yielding and 32-bit
// atomics with full barriers. Built on std::thread / pthreads.

#include <cstdint>
#include <exception>
#include <string>

namespace OrboThreads
{

/** Failure of an operating-system call: "<text> [<code>]". */
class Exception : public std::exception
{
public:
    Exception(const std::string& text, int32_t code);
    ~Exception() override;
    const char* what() const noexcept override;
    int32_t code() const noexcept { return resultCode; }

private:
    std::string message;
    int32_t resultCode;
};

/** Throws OrboThreads::Exception with text and code (through the traced throw). */
[[noreturn]] void throwError(const char* text, int32_t code);

/** Time-out meaning "wait forever". */
constexpr int32_t kWaitForever = 0x7FFFFFFF;

/** Recursive mutex; lock, unlock and destruction never throw. */
class Mutex
{
public:
    Mutex();
    virtual ~Mutex();
    /** Enters, waiting forever; the holder may enter again. */
    void lock();
    /** Enters without waiting; true when entered. */
    bool tryLock();
    /** Leaves once. */
    void unlock();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    struct Region;
    Region* region;
};

/** Locks a mutex for its lifetime. */
class MutexLock
{
public:
    explicit MutexLock(Mutex& mutex);
    virtual ~MutexLock();

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex;
};

/** Auto-reset event: one signal is consumed by the one wait that sees it. */
class Event
{
public:
    Event();
    virtual ~Event();
    /** Sets the event. */
    void signal();
    /** Waits up to timeoutMs (0 = no wait, kWaitForever); true when signalled. */
    bool wait(int32_t timeoutMs);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

private:
    struct Impl;
    Impl* impl;
};

/** Something a thread runs. */
class Runnable
{
public:
    virtual void run() = 0;
    virtual ~Runnable() = default;
};

/** A thread whose task is created suspended and runs `run` after `start`.
    The object and its task may go in either order: a destructor never waits for a running
    task, and a task whose object went before it entered `run` ends without calling it. An
    owner whose `run` uses its own members ends that loop and joins before it goes. */
class Thread : public Runnable
{
public:
    Thread();
    ~Thread() override;
    /** Default does nothing; subclasses override. */
    void run() override {}
    /** Lets the task call run. */
    void start();
    /** Priority -10..10 (clamped). */
    void setPriority(int priority);
    /** True when the task has ended within timeoutMs. */
    bool waitForFinish(int32_t timeoutMs);
    /** Waits forever for the end. */
    void join();
    /** False before start; true until the task has ended. */
    bool isRunning();
    /** Asks the task to end: its run should look at threadShouldExit and return. Nothing is forced. */
    void signalThreadShouldExit();
    /** True once signalThreadShouldExit was called. */
    bool threadShouldExit() const;
    /** True when the calling thread is the task of a Thread that was asked to exit (false on other threads). */
    static bool currentThreadShouldExit();

    struct Impl;

private:
    Impl* impl;
};

/** Blocks the calling thread for at least milliseconds. */
void sleep(int32_t milliseconds);
/** Gives up the processor. */
void yield();
/** Identifier of the calling thread (the first field of every trace line). */
void* getCurrentThreadId();

// Atomics on signed 32-bit integers, each a full (sequentially consistent) barrier.
/** Stores value; returns it. */
int32_t atomicSet(volatile int32_t* address, int32_t value);
/** Adds 1; returns the new value. */
int32_t atomicIncrement(volatile int32_t* address);
/** Subtracts 1; returns the new value. */
int32_t atomicDecrement(volatile int32_t* address);
/** Adds amount; returns the new value (amount 0 reads the value with a full barrier). */
int32_t atomicAdd(volatile int32_t* address, int32_t amount);
/** Stores value; returns the old one. */
int32_t atomicExchange(volatile int32_t* address, int32_t value);
/** Replaces expected by newValue; true when the value was the expected one. */
bool atomicCompareAndSwap(volatile int32_t* address, int32_t expected, int32_t newValue);
/** Stores pointer; returns the old one. */
void* atomicExchangePointer(void* volatile* address, void* pointer);

} // namespace OrboThreads

/** Switches flush-to-zero and denormals-are-zero on for its lifetime; restores after. */
class cScopedDenormalsOff
{
public:
    cScopedDenormalsOff() noexcept;
    ~cScopedDenormalsOff() noexcept;

    cScopedDenormalsOff(const cScopedDenormalsOff&) = delete;
    cScopedDenormalsOff& operator=(const cScopedDenormalsOff&) = delete;

private:
    unsigned savedState;
};
