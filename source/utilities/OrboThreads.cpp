// Thread library for Linux: pthreads in place of the task, region, event and queue services.
#include "utilities/OrboThreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "utilities/Exceptions.h"

namespace OrboThreads
{

namespace
{
constexpr size_t kThreadStackBytes = 524288;

std::string formatMessage(const std::string& text, int32_t code)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, " [%d]", static_cast<int>(code));
    return text + buffer;
}

// Waits on a condition up to timeoutMs (0 = no wait, kWaitForever = no limit).
template <typename Predicate>
bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int32_t timeoutMs,
             Predicate ready)
{
    if (timeoutMs == kWaitForever)
    {
        condition.wait(lock, ready);
        return true;
    }
    if (timeoutMs <= 0)
        return ready();
    return condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}
} // namespace

// ---------------------------------------------------------------------------------------------
Exception::Exception(const std::string& text, int32_t code) : message(formatMessage(text, code)), resultCode(code) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return message.c_str();
}

void throwError(const char* text, int32_t code)
{
    TRACED_THROW(Exception(text, code));
}

// ---------------------------------------------------------------------------------------------
struct Mutex::Region
{
    pthread_mutex_t mutex;
};

Mutex::Mutex() : region(new Region)
{
    pthread_mutexattr_t attributes;
    int result = pthread_mutexattr_init(&attributes);
    if (result == 0)
    {
        result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (result == 0)
            result = pthread_mutex_init(&region->mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (result != 0)
    {
        delete region;
        region = nullptr;
        throwError("Error creating critical region", result);
    }
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(&region->mutex);
    delete region;
}

void Mutex::lock()
{
    pthread_mutex_lock(&region->mutex);
}

bool Mutex::tryLock()
{
    return pthread_mutex_trylock(&region->mutex) == 0;
}

void Mutex::unlock()
{
    pthread_mutex_unlock(&region->mutex);
}

MutexLock::MutexLock(Mutex& mutex) : mutex(mutex)
{
    mutex.lock();
}

MutexLock::~MutexLock()
{
    mutex.unlock();
}

// ---------------------------------------------------------------------------------------------
struct Event::Impl
{
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
};

Event::Event() : impl(new Impl) {}

Event::~Event()
{
    delete impl;
}

void Event::signal()
{
    // Notify while holding the lock: a waiter woken by this signal may destroy the event
    // as soon as its wait returns, which it cannot do before the lock is released.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->signalled = true;
    impl->condition.notify_one();
}

bool Event::wait(int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!waitFor(impl->condition, lock, timeoutMs, [this] { return impl->signalled; }))
        return false;
    impl->signalled = false; // auto-reset: this wait consumes the signal
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shared between the Thread object and its task; released by whichever lets go last.
struct Thread::Impl
{
    virtual ~Impl() = default;

    std::atomic<int32_t> shareCount{2};
    Thread* owner = nullptr;
    pthread_t task{};
    Event startEvent;
    std::atomic<bool> started{false};
    std::atomic<bool> terminated{false};
    std::atomic<bool> exitRequested{false};

    // Who gets there first once started: the task entering `run`, or a destructor that
    // finds the task has not yet entered it and so lets it end without touching the owner.
    enum RunClaim : int { kRunPending, kRunEntered, kRunAbandoned };
    std::atomic<int> runClaim{kRunPending};
    // The `run` the owner's type overrides, looked up by `start` while the owner is whole, so
    // the task never reads the owner's type from an object its owner may be tearing down.
    using RunEntry = void (*)(Runnable*);
    RunEntry runEntry = nullptr;

    // Kernel id and inherited nice value of the task, published before it waits for start.
    Event taskReady;
    pid_t kernelId = 0;
    int baseNice = 0;

    // The end notice: once set it stays set, so every later wait sees the end.
    std::mutex endMutex;
    std::condition_variable endCondition;
    bool ended = false;

    void release()
    {
        if (shareCount.fetch_sub(1) == 1)
            delete this;
    }
};

namespace
{
// The function a virtual call of object->run() would reach, read from the object's virtual
// table the way the Itanium C++ ABI (GCC and Clang on Linux) lays out a pointer to a virtual
// member: the table offset plus one, and an adjustment of `this`. Calling it with the object
// is the call itself, without the later look-up.
Thread::Impl::RunEntry findRunEntry(Runnable* object) noexcept
{
    void (Runnable::*member)() = &Runnable::run;
    struct
    {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } layout;
    static_assert(sizeof(member) == sizeof(layout), "a pointer to member is a function and an adjustment");
    std::memcpy(&layout, &member, sizeof layout);
    Thread::Impl::RunEntry entry = nullptr;
    if ((layout.pointer & 1u) == 0)
    {
        std::memcpy(&entry, &layout.pointer, sizeof entry);
        return entry;
    }
    const char* self = reinterpret_cast<const char*>(object) + layout.adjustment;
    const char* table = nullptr;
    std::memcpy(&table, self, sizeof table);
    std::memcpy(&entry, table + layout.pointer - 1, sizeof entry);
    return entry;
}

// The task's own record, for the questions a thread asks about itself; the task holds a share of it.
thread_local Thread::Impl* tCurrentTask = nullptr;

void* taskEntry(void* parameter)
{
    auto* impl = static_cast<Thread::Impl*>(parameter);
    tCurrentTask = impl;
    impl->kernelId = gettid();
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(impl->kernelId));
    impl->baseNice = errno == 0 ? nice : 0;
    impl->taskReady.signal();

    impl->startEvent.wait(kWaitForever);
    int pending = Thread::Impl::kRunPending;
    if (!impl->terminated.load()
        && impl->runClaim.compare_exchange_strong(pending, Thread::Impl::kRunEntered))
        impl->runEntry(impl->owner);

    {
        std::lock_guard<std::mutex> lock(impl->endMutex);
        impl->ended = true;
        impl->endCondition.notify_all();
    }
    tCurrentTask = nullptr;
    impl->release();
    return nullptr;
}
} // namespace

Thread::Thread() : impl(new Impl)
{
    impl->owner = this;

    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result == 0)
    {
        result = pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        if (result == 0)
            result = pthread_create(&impl->task, &attributes, taskEntry, impl);
        pthread_attr_destroy(&attributes);
    }
    if (result != 0)
    {
        delete impl;
        impl = nullptr;
        throwError("Error creating thread", result);
    }
    impl->taskReady.wait(kWaitForever);
}

Thread::~Thread()
{
    if (!impl)
        return;
    if (!impl->started.load())
    {
        // Never started: wake the task only to let it end without calling run.
        impl->terminated.store(true);
        impl->startEvent.signal();
        pthread_join(impl->task, nullptr);
        impl->release();
        return;
    }
    // Started but its task not yet in `run`: the owner is going, so the task must not call it.
    int pending = Impl::kRunPending;
    impl->runClaim.compare_exchange_strong(pending, Impl::kRunAbandoned);
    pthread_detach(impl->task);
    impl->release();
}

void Thread::start()
{
    impl->runEntry = findRunEntry(this);
    impl->started.store(true);
    impl->startEvent.signal();
}

void Thread::setPriority(int priority)
{
    // The scheduler's weight grows about 1.25 times per nice step, so two steps per
    // priority level span roughly the factor 100 either way that the levels -10..10 mean.
    priority = std::clamp(priority, -10, 10);
    const int nice = std::clamp(impl->baseNice - 2 * priority, -20, 19);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(impl->kernelId), nice) != 0)
        throwError("Error setting thread priority", errno);
}

bool Thread::waitForFinish(int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl->endMutex);
    return waitFor(impl->endCondition, lock, timeoutMs, [this] { return impl->ended; });
}

void Thread::join()
{
    waitForFinish(kWaitForever);
}

bool Thread::isRunning()
{
    return impl->started.load() && !waitForFinish(0);
}

void Thread::signalThreadShouldExit()
{
    impl->exitRequested.store(true);
}

bool Thread::threadShouldExit() const
{
    return impl->exitRequested.load();
}

bool Thread::currentThreadShouldExit()
{
    return tCurrentTask != nullptr && tCurrentTask->exitRequested.load();
}

// ---------------------------------------------------------------------------------------------
void sleep(int32_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    {
    }
}

void yield()
{
    sched_yield();
}

void* getCurrentThreadId()
{
    return reinterpret_cast<void*>(pthread_self());
}

// ---------------------------------------------------------------------------------------------
int32_t atomicSet(volatile int32_t* address, int32_t value)
{
    __atomic_store_n(address, value, __ATOMIC_SEQ_CST);
    return value;
}

int32_t atomicIncrement(volatile int32_t* address)
{
    return __atomic_add_fetch(address, 1, __ATOMIC_SEQ_CST);
}

int32_t atomicDecrement(volatile int32_t* address)
{
    return __atomic_sub_fetch(address, 1, __ATOMIC_SEQ_CST);
}

int32_t atomicAdd(volatile int32_t* address, int32_t amount)
{
    return __atomic_add_fetch(address, amount, __ATOMIC_SEQ_CST);
}

int32_t atomicExchange(volatile int32_t* address, int32_t value)
{
    return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
}

bool atomicCompareAndSwap(volatile int32_t* address, int32_t expected, int32_t newValue)
{
    return __atomic_compare_exchange_n(address, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void* atomicExchangePointer(void* volatile* address, void* pointer)
{
    return __atomic_exchange_n(address, pointer, __ATOMIC_SEQ_CST);
}

} // namespace OrboThreads

// ---------------------------------------------------------------------------------------------
#if defined(__x86_64__) || defined(__i386__)
namespace
{
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
} // namespace

cScopedDenormalsOff::cScopedDenormalsOff() noexcept : savedState(_mm_getcsr())
{
    _mm_setcsr(savedState | kFlushToZero | kDenormalsAreZero);
}

cScopedDenormalsOff::~cScopedDenormalsOff() noexcept
{
    _mm_setcsr(savedState);
}
#elif defined(__aarch64__)
namespace
{
constexpr uint64_t kFlushToZero = 1ull << 24; // FPCR.FZ

uint64_t readFpcr()
{
    uint64_t value;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return value;
}

void writeFpcr(uint64_t value)
{
    asm volatile("msr fpcr, %0" : : "r"(value));
}
} // namespace

cScopedDenormalsOff::cScopedDenormalsOff() noexcept : savedState(static_cast<unsigned>(readFpcr()))
{
    writeFpcr(savedState | kFlushToZero);
}

cScopedDenormalsOff::~cScopedDenormalsOff() noexcept
{
    writeFpcr(savedState);
}
#else
cScopedDenormalsOff::cScopedDenormalsOff() noexcept : savedState(0) {}
cScopedDenormalsOff::~cScopedDenormalsOff() noexcept {}
#endif
