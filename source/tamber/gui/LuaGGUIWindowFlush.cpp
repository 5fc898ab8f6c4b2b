// The window between input events: the flush that delivers queued store
// notifications and deferred script calls into Lua, the GUI flush that
// repeats it until nothing is pending, the end-of-entry routine, and the idle.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/GUICommandLines.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/StringSlotPool.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// Working rounds one GUI flush runs before it calls the rest a loop and leaves it for the next one.
constexpr int kMaxFlushRounds = 200;
constexpr int32_t kMouseHistoryLength = 128;

// The integer part of a store value as int32 (0 for values that have none in range: NaN, infinities).
int32_t integerPart(double value) noexcept
{
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    return static_cast<int32_t>(value);
}

bool sameValue(float a, float b) noexcept
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Switches the store's monitor off while trace lines are copied, so copying them makes no trace lines of its own.
class cMonitorOff
{
public:
    explicit cMonitorOff(const Model::pStore& store) : store(store), previous(store->enableMonitor(false)) {}
    ~cMonitorOff() { store->enableMonitor(previous); }
    cMonitorOff(const cMonitorOff&) = delete;
    cMonitorOff& operator=(const cMonitorOff&) = delete;

private:
    const Model::pStore& store;
    bool previous;
};
} // namespace

int cLuaGGUIWindow::flush()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual int cLuaGGUIWindow::flush()");
    VantorMicroprofile::cScope profile("GUIFlush", "flush");
    if (!fStore || !fObserverHandle)
        return 0;
    const int n = fLua ? fLua->sendNotifications(true, 0.0f) : 0;
    if (gTraceFlag)
        trace("flush notifications lua %d", n);
    const int total = n + fStore->deliverQueued(fObserverHandle);
    if (gTraceFlag)
        trace("flush notifications all %d", total);
    if (total != 0 || !fLua)
        return total;
    const LuaBind::LuaValueList results = fLua->doString("return laterExecute()", "", "luaErrorFunc");
    const int later = results.empty() ? 0 : integerPart(results.front().asNumber());
    if (gTraceFlag)
        trace("flush laterExecute %d", later);
    return later;
}

void cLuaGGUIWindow::GUIFlush()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("void cLuaGGUIWindow::GUIFlush()");
    VantorMicroprofile::cScope profile("GUIFlush", "GUIFlush");
    int rounds = 0;
    while (flush() != 0)
    {
        if (++rounds >= kMaxFlushRounds)
        {
            // Observers that keep changing each other: the rest waits for the next GUI flush.
            trace("flush loop detected!!!");
            return;
        }
    }
    if (gTraceFlag)
        trace("flush finished: %d", rounds);
    if (rounds >= 1 && fLua)
        fLua->doString("if hoverUpdate then hoverUpdate() end", "", "luaErrorFunc");
}

void cLuaGGUIWindow::endEntryPoint()
{
    GUIFlush();
    // Locks a script asked to keep only for this entry; a name released meanwhile is skipped without a word.
    for (const std::string& name : fAutoReleaseLocks)
    {
        const auto held = fHeldMutexes.find(name);
        if (held == fHeldMutexes.end())
            continue;
        if (gTraceFlag)
            trace("cLuaGGUIWindow unlocking global lock %s ...", name.c_str());
        fHeldMutexes.erase(held);
    }
    if (!fAutoReleaseLocks.empty())
        fAutoReleaseLocks.clear();
    sendDirtyRects();
}

void cLuaGGUIWindow::holdGlobalLock(const std::string& name, std::shared_ptr<OrboThreads::MutexLock> lock)
{
    fHeldMutexes[name] = std::move(lock);
}

void cLuaGGUIWindow::releaseGlobalLockAtEntryEnd(const std::string& name)
{
    fAutoReleaseLocks.insert(name);
}

void cLuaGGUIWindow::idle()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual void cLuaGGUIWindow::idle()");
    VantorMicroprofile::cScope profile("idle", "idle");
    if (isAlertShowing() || !fStore)
        return;
    try
    {
        showPendingDrawAlerts();
        idleSteps();
    }
    catch (...)
    {
        reportCaughtGUIException("cLuaGGUIWindow idle caught exception: ",
                                 "cLuaGGUIWindow idle caught unknown exception");
    }
}

void cLuaGGUIWindow::idleSteps()
{
    releaseRetiredWebViews();
    fControlKeyDown = isKeyDown(2) ? 1.0f : 0.0f;
    fShiftKeyDown = isKeyDown(1) ? 1.0f : 0.0f;
    fAltKeyDown = isKeyDown(3) ? 1.0f : 0.0f;
    fCmdWinKeyDown = isKeyDown(4) ? 1.0f : 0.0f;

    // The low 12 bits count idles; bits 12 to 23 belong to the scripts.
    ++fIdleCounter;
    const int32_t tick = integerPart(fIdleTimerTick.get());
    fIdleTimerTick = static_cast<float>((tick & 0xFFF000) | (fIdleCounter & 0xFFF));

    copyTraceLines();
    watchHostTransport();
    passCommandLine();

    if (fFlushIdleObserverEnableId >= 0 && fStore->getFloat(fFlushIdleObserverEnableId) != 0.0f)
    {
        cTraceScope feedbacks(gTraceFlag);
        feedbacks.enter("idle flush feedbacks");
        fStore->deliverQueued(fLuaObserverHandle);
    }
    fStore->deliverQueued(fObserverHandle);

    applyResourceCacheLimit();
    if (fBigDebugEnable.get() != 0.0f)
    {
        const pTamberGlobals globals = getTamberGlobals();
        if (globals)
            fResourceCacheUsage = static_cast<float>(static_cast<double>(globals->getResourceCacheSize()) *
                                                     (1.0 / 1073741824.0));
    }

    if (fLua)
        fLua->doString("return idle and idle()", "", "luaErrorFunc");

    if (fMeasurePerformanceId >= 0 && fStore->getFloat(fMeasurePerformanceId) != 0.0f)
        addDirtyRect(10, 5, 178, 30); // the performance figures, repainted at every idle while measuring
    if (fMouseMeter.on && fMouseTimeHistory.baseId >= 0 && !fMouseTimeHistory.elementIds.empty())
    {
        const int32_t index =
            static_cast<int32_t>((static_cast<int64_t>(integerPart(fStore->getFloat(fMouseTimeHistory.baseId))) + 1) %
                                 kMouseHistoryLength);
        const int32_t element = index < 0 ? index + kMouseHistoryLength : index;
        if (static_cast<size_t>(element) < fMouseTimeHistory.elementIds.size())
            fStore->setFloat(fMouseTimeHistory.elementIds[static_cast<size_t>(element)], 0.0f);
        fStore->setFloat(fMouseTimeHistory.baseId, static_cast<float>(element));
    }
    deliverMidiFilterMaps();
    applyColorSpace();

    endEntryPoint();
}

void cLuaGGUIWindow::copyTraceLines()
{
    const int32_t count = cStringSlotPool::getLineCount();
    if (count == fTraceTextCursor)
        return;
    fTraceTextCursor = count;
    cMonitorOff monitorOff(fStore);
    char line[cStringSlotPool::kSlotBytes];
    char name[16];
    for (int32_t i = 1; i <= 9; ++i)
    {
        std::snprintf(name, sizeof name, "traceText%d", static_cast<int>(i));
        // The scripts make these objects; one that is missing is skipped, not an error of every idle.
        const int id = fStore->find(name);
        if (id < 0)
            continue;
        cStringSlotPool::readNewest(count, i, line);
        fStore->setString(id, line, -1);
    }
}

void cLuaGGUIWindow::passCommandLine()
{
    if (fCommandLineId < 0)
        return;
    const size_t queued = getCommandLineCount();
    if (queued == 0)
        return;
    const std::optional<std::string> text = takeCommandLine();
    if (!text)
        return;
    if (gTraceFlag)
        trace("CommandLines: %d", static_cast<int>(queued));
    // Empty first, so that a text equal to the last one notifies again.
    fStore->setString(fCommandLineId, "", -1);
    fStore->setString(fCommandLineId, text->c_str(), -1);
}

void cLuaGGUIWindow::applyResourceCacheLimit()
{
    const float gibibytes = fResourceCacheMaxUsage.get();
    if (sameValue(gibibytes, fAppliedCacheMaxUsage))
        return;
    fAppliedCacheMaxUsage = gibibytes;
    const pTamberGlobals globals = getTamberGlobals();
    if (!globals)
        return;
    globals->setResourceCacheLimit(resourceCacheLimitBytes(gibibytes));
    globals->purgeResourceCache(0);
}

void cLuaGGUIWindow::applyColorSpace()
{
    const float standard = fUseStandardRGBColorSpace.get();
    if (fColorSpaceApplied && sameValue(standard, fAppliedColorSpace))
        return;
    fColorSpaceApplied = true;
    fAppliedColorSpace = standard;
    gUseStandardRGBColorSpace = standard != 0.0f;
    // Every pixel may change: the whole window is drawn again.
    fPaintRects.clear();
    fInvalidRects.assign(1, cWindowRect{0, 0, fBackBufferWidth, fBackBufferHeight});
}

void cLuaGGUIWindow::watchHostTransport() {}

void cLuaGGUIWindow::deliverMidiFilterMaps() {}
