#pragma once
// What a test measures of its whole process on Linux: the threads it runs and
// the resident memory it peaked at since a chosen moment (every thread's
// allocations included, unlike the allocation counter's per-thread count).
// Under a sanitizer freed blocks stay resident for a while (quarantine), so
// there the peak says nothing of what a program holds at once.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace ProcessFigures
{
/** The number after name (e.g. "Threads:") in /proc/self/status; -1 when it is missing. */
inline long long statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == name)
        {
            long long value = -1;
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return -1;
}

/** Threads of this process now. */
inline int threadCount()
{
    return static_cast<int>(statusField("Threads:"));
}

/** Threads of this process once at most `most` are left, or when `timeout` has passed: a thread that has ended its
    work is still counted for a moment while the kernel takes it down (more so on a loaded machine), so a count
    that ought to be down gets that moment, while threads that really stay keep the count up. */
inline int threadCountSettledAtMost(int most, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    int count = threadCount();
    while (count > most && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = threadCount();
    }
    return count;
}

/** Bytes resident now. */
inline long long residentBytes()
{
    return statusField("VmRSS:") * 1024;
}

/** The most bytes resident at once since the last resetResidentPeak (or since the start). */
inline long long residentPeakBytes()
{
    return statusField("VmHWM:") * 1024;
}

/** Starts a new peak at what is resident now; false when the kernel does not let the peak be reset, or when a
    sanitizer's allocator keeps freed memory resident. */
inline bool resetResidentPeak()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return false;
#endif
#endif
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return !clear.fail() && residentPeakBytes() <= residentBytes() + (1 << 20);
}
} // namespace ProcessFigures
