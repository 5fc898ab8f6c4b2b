/*
 * Keeps a set-or-unset event in a semaphore count: signal posts only when it reads zero, and wait
 * takes one count and then drains the rest.
 */
#include "utilities/OrboWakeEvent.h"

#include <cerrno>
#include <ctime>

#include "utilities/Exceptions.h"

namespace OrboThreads
{

WakeEvent::WakeEvent()
{
    // The zeros keep the semaphore to this process's threads and start the event unset.
    if (sem_init(&semaphore, 0, 0) != 0)
        TRACED_THROW(xRZException("WakeEvent: sem_init failed"));
}

WakeEvent::~WakeEvent()
{
    sem_destroy(&semaphore);
}

void WakeEvent::signal() noexcept
{
    // Keeps the count at one or two: a set event stays set until a wait takes it.
    int value = 0;
    if (sem_getvalue(&semaphore, &value) == 0 && value > 0)
        return;
    sem_post(&semaphore);
}

bool WakeEvent::wait(int32_t timeoutMs) noexcept
{
    bool taken = false;
    if (timeoutMs <= 0)
        taken = sem_trywait(&semaphore) == 0;
    else
    {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        // sem_clockwait rejects nanoseconds of 1e9 or more: 1500 ms added to 0.7 s gives 1 s and
        // 1.2e9 ns, carried to 2.2 s.
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        for (;;)
        {
            if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            {
                taken = true;
                break;
            }
            // An interrupted wait resumes with the same absolute deadline, so interruptions don't
            // lengthen it.
            if (errno != EINTR)
                break;
        }
    }
    if (taken)
        while (sem_trywait(&semaphore) == 0)
        {
        } // auto-reset: signals that came together count once
    return taken;
}

} // namespace OrboThreads
