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
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/StringSlotPool.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/FileChooser.h"
#include "utilities/SaturatingCast.h"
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
    return truncatedInt32Or(value, 0);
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
    if (!fState->fStore || !fState->fObserverHandle)
        return 0;
    const int n = fState->fLua ? fState->fLua->sendNotifications(true, 0.0f) : 0;
    if (gTraceFlag)
        trace("flush notifications lua %d", n);
    const int total = n + fState->fStore->deliverQueued(fState->fObserverHandle);
    if (gTraceFlag)
        trace("flush notifications all %d", total);
    if (total != 0 || !fState->fLua)
        return total;
    const LuaBind::LuaValueList results = fState->fLua->doString("return laterExecute()", "", "luaErrorFunc");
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
    if (rounds >= 1 && fState->fLua)
        fState->fLua->doString("if hoverUpdate then hoverUpdate() end", "", "luaErrorFunc");
}

void cLuaGGUIWindow::endEntryPoint()
{
    GUIFlush();
    // Locks a script asked to keep only for this entry; a name released meanwhile is skipped without a word.
    for (const std::string& name : fState->fAutoReleaseLocks)
    {
        const auto held = fState->fHeldMutexes.find(name);
        if (held == fState->fHeldMutexes.end())
            continue;
        if (gTraceFlag)
            trace("cLuaGGUIWindow unlocking global lock %s ...", name.c_str());
        fState->fHeldMutexes.erase(held);
    }
    if (!fState->fAutoReleaseLocks.empty())
        fState->fAutoReleaseLocks.clear();
    sendDirtyRects();
}

void cLuaGGUIWindow::holdGlobalLock(const std::string& name, std::shared_ptr<OrboThreads::MutexLock> lock)
{
    fState->fHeldMutexes[name] = std::move(lock);
}

void cLuaGGUIWindow::releaseGlobalLockAtEntryEnd(const std::string& name)
{
    fState->fAutoReleaseLocks.insert(name);
}

void cLuaGGUIWindow::idle()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual void cLuaGGUIWindow::idle()");
    VantorMicroprofile::cScope profile("idle", "idle");
    // A script's idle may call the idle procedure: that call returns at once instead of recursing.
    if (isAlertShowing() || isFileChooserShowing() || !fState->fStore || fState->fIdleRunning)
        return;
    fState->fIdleRunning = true;
    struct cIdleEnd
    {
        bool& running;
        ~cIdleEnd() { running = false; }
    } idleEnd{fState->fIdleRunning};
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
    releaseRetiredJobs();
    startQueuedHttpDownload();
    fState->fControlKeyDown = isKeyDown(2) ? 1.0f : 0.0f;
    fState->fShiftKeyDown = isKeyDown(1) ? 1.0f : 0.0f;
    fState->fAltKeyDown = isKeyDown(3) ? 1.0f : 0.0f;
    fState->fCmdWinKeyDown = isKeyDown(4) ? 1.0f : 0.0f;

    // The low 12 bits count idles; bits 12 to 23 belong to the scripts.
    ++fState->fIdleCounter;
    const int32_t tick = integerPart(fState->fIdleTimerTick.get());
    fState->fIdleTimerTick = static_cast<float>((tick & 0xFFF000) | (fState->fIdleCounter & 0xFFF));

    settleDrawRate();
    copyTraceLines();
    watchHostTransport();
    passCommandLine();

    if (fState->fFlushIdleObserverEnableId >= 0 && fState->fStore->getFloat(fState->fFlushIdleObserverEnableId) != 0.0f)
    {
        cTraceScope feedbacks(gTraceFlag);
        feedbacks.enter("idle flush feedbacks");
        fState->fStore->deliverQueued(fState->fLuaObserverHandle);
    }
    fState->fStore->deliverQueued(fState->fObserverHandle);

    applyResourceCacheLimit();
    if (fState->fBigDebugEnable.get() != 0.0f)
    {
        const pTamberGlobals globals = getTamberGlobals();
        if (globals)
            fState->fResourceCacheUsage = static_cast<float>(static_cast<double>(globals->getResourceCacheSize()) *
                                                     (1.0 / 1073741824.0));
    }

    if (fState->fLua)
        fState->fLua->doString("return idle and idle()", "", "luaErrorFunc");

    if (fState->fMeasurePerformanceId >= 0 && fState->fStore->getFloat(fState->fMeasurePerformanceId) != 0.0f)
        addDirtyRect(10, 5, 178, 30); // the performance figures, repainted at every idle while measuring
    if (fState->fMouseMeter.on && fState->fMouseTimeHistory.baseId >= 0 && !fState->fMouseTimeHistory.elementIds.empty())
    {
        const int32_t index =
            static_cast<int32_t>((static_cast<int64_t>(integerPart(fState->fStore->getFloat(fState->fMouseTimeHistory.baseId))) + 1) %
                                 kMouseHistoryLength);
        const int32_t element = index < 0 ? index + kMouseHistoryLength : index;
        if (static_cast<size_t>(element) < fState->fMouseTimeHistory.elementIds.size())
            fState->fStore->setFloat(fState->fMouseTimeHistory.elementIds[static_cast<size_t>(element)], 0.0f);
        fState->fStore->setFloat(fState->fMouseTimeHistory.baseId, static_cast<float>(element));
    }
    deliverMidiFilterMaps();
    applyColorSpace();

    endEntryPoint();
}

void cLuaGGUIWindow::copyTraceLines()
{
    const int32_t count = cStringSlotPool::getLineCount();
    if (count == fState->fTraceTextCursor)
        return;
    fState->fTraceTextCursor = count;
    cMonitorOff monitorOff(fState->fStore);
    char line[cStringSlotPool::kSlotBytes];
    char name[16];
    for (int32_t i = 1; i <= 9; ++i)
    {
        std::snprintf(name, sizeof name, "traceText%d", static_cast<int>(i));
        // The scripts make these objects; one that is missing is skipped, not an error of every idle.
        const int id = fState->fStore->find(name);
        if (id < 0)
            continue;
        cStringSlotPool::readNewest(count, i, line);
        fState->fStore->setString(id, line, -1);
    }
}

void cLuaGGUIWindow::passCommandLine()
{
    if (fState->fCommandLineId < 0 || !fState->fInstance)
        return;
    // This instance's own queue: a text broadcast to every instance is taken once by each of their windows.
    cCommandLineQueue* const commandLines = fState->fInstance->getCommandLineQueue();
    if (!commandLines)
        return;
    const size_t queued = commandLines->size();
    if (queued == 0)
        return;
    const std::optional<std::string> text = commandLines->take();
    if (!text)
        return;
    if (gTraceFlag)
        trace("CommandLines: %d", static_cast<int>(queued));
    // Empty first, so that a text equal to the last one notifies again.
    fState->fStore->setString(fState->fCommandLineId, "", -1);
    fState->fStore->setString(fState->fCommandLineId, text->c_str(), -1);
}

void cLuaGGUIWindow::applyResourceCacheLimit()
{
    const float gibibytes = fState->fResourceCacheMaxUsage.get();
    if (sameValue(gibibytes, fState->fAppliedCacheMaxUsage))
        return;
    fState->fAppliedCacheMaxUsage = gibibytes;
    const pTamberGlobals globals = getTamberGlobals();
    if (!globals)
        return;
    globals->setResourceCacheLimit(resourceCacheLimitBytes(gibibytes));
    globals->purgeResourceCache(0);
}

void cLuaGGUIWindow::applyColorSpace()
{
    const float standard = fState->fUseStandardRGBColorSpace.get();
    if (fState->fColorSpaceApplied && sameValue(standard, fState->fAppliedColorSpace))
        return;
    fState->fColorSpaceApplied = true;
    fState->fAppliedColorSpace = standard;
    gUseStandardRGBColorSpace = standard != 0.0f;
    // Every pixel may change: the whole window is drawn again.
    fState->fPaintRects.clear();
    fState->fInvalidRects.assign(1, cWindowRect{0, 0, fState->fBackBufferWidth, fState->fBackBufferHeight});
}

// Each map's queued parameter changes, in list order, so a map follows its store objects between script calls.
void cLuaGGUIWindow::deliverMidiFilterMaps()
{
    for (const std::shared_ptr<cMidiFilterMapWithModel>& map : fState->fMidiFilterMaps)
        fState->fStore->deliverQueued(map->handle());
}
