#pragma once
// An auto-reset event whose signal takes no lock, so that the audio thread may
// wake a worker thread (the sample manager's loader) without waiting on a
// mutex the worker holds. Built on a POSIX semaphore: posting is an atomic
// increment and, only when somebody sleeps, a futex wake.

#include <semaphore.h>

#include <cstdint>

namespace OrboThreads
{

class WakeEvent
{
public:
    WakeEvent();
    ~WakeEvent();
    /** Sets the event; several signals before a wait count as one. Takes no lock, allocates nothing. */
    void signal() noexcept;
    /** Waits up to timeoutMs (0 = no wait) for the event; true when it was set (and resets it). */
    bool wait(int32_t timeoutMs) noexcept;

    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

private:
    sem_t semaphore;
};

} // namespace OrboThreads
