#pragma once
// A forked child with a capped address space, for tests that hostile sizes never allocate beyond what the data
// holds: an allocation past the cap fails in the child, not in the test process.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace imagingtest
{
/** What runCapped reports besides the body's own result. */
constexpr int kCappedOutOfMemory = 2; ///< an allocation threw
constexpr int kCappedCrashed = 3;     ///< the child died

/**
 * Runs body in a child whose address space is capped at its present size plus `headroom` bytes and returns the
 * exit code it gives (body's result, below 2), kCappedOutOfMemory when an allocation failed, kCappedCrashed when
 * the child died.
 */
template <typename Body>
int runCapped(size_t headroom, Body body)
{
    const pid_t child = fork();
    if (child == 0)
    {
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
        const rlimit cap{limit, limit};
        setrlimit(RLIMIT_AS, &cap);
        try
        {
            _exit(body());
        }
        catch (...)
        {
            _exit(kCappedOutOfMemory);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kCappedCrashed;
}
} // namespace imagingtest
