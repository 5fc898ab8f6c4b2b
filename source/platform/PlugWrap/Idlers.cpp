#include "platform/PlugWrap/Idlers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"

namespace
{

// Platform timers take whole milliseconds; keep the period where that conversion is defined
// (an idle rate of 0 asks for an infinite period, which becomes the longest one).
constexpr double kShortestPeriodMs = 1.0;
constexpr double kLongestPeriodMs = 3600.0 * 1000.0;

double usablePeriod(double periodMs)
{
    if (std::isnan(periodMs))
        return kLongestPeriodMs;
    return std::clamp(periodMs, kShortestPeriodMs, kLongestPeriodMs);
}

struct cIdleState
{
    // Recursive: an idler may register or unregister idlers during its own tick.
    OrboThreads::Mutex mutex;
    std::vector<iIdler*> idlers;
    // Positions of the ticks in progress (nested ticks each have one), kept right when entries go.
    std::vector<size_t*> tickCursors;
    iIdleTimer* timer = nullptr;
    bool running = false;
    double periodMs = 0.0;
};

// Lives for the whole process and is never destroyed, so wrappers torn down late at exit still find it.
cIdleState& state()
{
    static cIdleState* theState = new cIdleState;
    return *theState;
}

class cTickCursor
{
public:
    explicit cTickCursor(cIdleState& s) : s(s) { s.tickCursors.push_back(&position); }
    ~cTickCursor() { s.tickCursors.pop_back(); }
    size_t position = 0;

private:
    cIdleState& s;
};

} // namespace

void cIdleHandler::setTimer(iIdleTimer* timer)
{
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    if (s.timer == timer)
        return;
    if (s.running && s.timer != nullptr)
        s.timer->stop();
    s.timer = timer;
    if (s.running && s.timer != nullptr)
        s.timer->start(s.periodMs);
}

void cIdleHandler::initIdleHandling(double periodMs)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("static void cIdleHandler::initIdleHandling(double)");
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    if (s.running)
        return;
    s.periodMs = usablePeriod(periodMs);
    s.running = true;
    if (s.timer != nullptr)
        s.timer->start(s.periodMs);
}

void cIdleHandler::idleAll()
{
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    cTickCursor cursor(s);
    // The end is re-read after each call: idlers registered during the tick run in it too.
    while (cursor.position < s.idlers.size())
    {
        iIdler* idler = s.idlers[cursor.position++];
        // One failing idler must not starve the others (each belongs to a different instance).
        try
        {
            idler->idle();
        }
        catch (...)
        {
            trace("idleAll unknown exception");
        }
    }
}

bool cIdleHandler::isTimerRunning()
{
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    return s.running;
}

double cIdleHandler::getTimerPeriodMs()
{
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    return s.running ? s.periodMs : 0.0;
}

size_t cIdleHandler::getIdlerCount()
{
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    return s.idlers.size();
}

void registerIdler(iIdler* idler, double periodMs)
{
    if (gTraceFlag)
        trace("registerIdler: %p, %g", static_cast<void*>(idler), periodMs);
    cIdleState& s = state();
    // One lock over start and append, so a concurrent last unregistration cannot stop the timer in between.
    OrboThreads::MutexLock lock(s.mutex);
    cIdleHandler::initIdleHandling(periodMs);
    s.idlers.push_back(idler);
}

void unregisterIdler(iIdler* idler)
{
    if (gTraceFlag)
        trace("unregisterIdler: %p", static_cast<void*>(idler));
    cIdleState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    auto found = std::find(s.idlers.begin(), s.idlers.end(), idler);
    if (found == s.idlers.end())
        return;
    const size_t index = static_cast<size_t>(found - s.idlers.begin());
    s.idlers.erase(found);
    // Ticks in progress step back past the removed entry, so the idler after it is not skipped.
    for (size_t* position : s.tickCursors)
        if (index < *position)
            --*position;
    if (s.idlers.empty() && s.running)
    {
        s.running = false;
        s.periodMs = 0.0;
        if (s.timer != nullptr)
            s.timer->stop();
    }
}
