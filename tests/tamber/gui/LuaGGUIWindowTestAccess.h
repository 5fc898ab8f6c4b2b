#pragma once
// What the GUI window tests set directly: state the window's own steps
// otherwise own, and the display query's kept answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"

/** Forgets the kept high-density answer and the installed display query (defined beside them). */
void resetHiDpiDisplayForTesting();

/** The window's friend for tests. */
struct cLuaGGUIWindowTestAccess
{
    /** Sets the applied size (the back buffer's resolution step owns it) and empties both rectangle lists. */
    static void setAppliedSize(cLuaGGUIWindow& window, int32_t width, int32_t height)
    {
        window.fState->fBackBufferWidth = width;
        window.fState->fBackBufferHeight = height;
        window.fState->fInvalidRects.clear();
        window.fState->fPaintRects.clear();
    }

    /** Sets the millisecond clock of the draw-rate measurement (empty: the steady clock). */
    static void setDrawClock(cLuaGGUIWindow& window, std::function<double()> clock)
    {
        window.fState->fDrawClock = std::move(clock);
    }

    /** Hands holder to the list object name, as the sample procedures do. */
    static void handOverSampleData(cLuaGGUIWindow& window, const std::string& name,
                                   std::shared_ptr<cSampleDataHolder> holder)
    {
        window.handOverSampleData(name, std::move(holder));
    }
    /** The services of the root under construction. */
    static const Block::pAudioRoot& rootServices(cLuaGGUIWindow& window) { return window.fState->fRootServices; }
    /** The sample-data hand-over slots by count id. */
    static const std::map<int32_t, cModelPtrSlot<cSampleDataHolder>>& sampleDataSlots(cLuaGGUIWindow& window)
    {
        return window.fState->fSampleDataSlots;
    }

    /** The loaded-sample table of the wave procedures. */
    static const std::vector<cSampleBufferEntry>& sampleBuffers(cLuaGGUIWindow& window)
    {
        return window.fState->fSampleBuffers;
    }

    /** Sets the longest an httpRequest may hold the message thread. */
    static void setHttpRequestTimeLimit(cLuaGGUIWindow& window, int64_t milliseconds)
    {
        window.fState->fHttpRequestTimeLimitMs = milliseconds;
    }

    /** Sets the longest a sample-map load may take. */
    static void setSampleMapLoadTimeLimit(cLuaGGUIWindow& window, int64_t milliseconds)
    {
        window.fState->fSampleMapLoadTimeLimitMs = milliseconds;
    }

    /** Whether an asynchronous request waits for the running one to end. */
    static bool hasQueuedHttpDownload(cLuaGGUIWindow& window) { return window.fState->fQueuedHttpDownload != nullptr; }

    /** A copy of the waveform entry of id, taken under the waveform lock; false when the window has none. */
    static bool waveFormDrawer(cLuaGGUIWindow& window, int32_t id, cWaveFormDrawer& out)
    {
        std::lock_guard<std::recursive_mutex> lock(window.fState->fWavePointCacheLock);
        const auto found = window.fState->fWavePointCache.find(id);
        if (found == window.fState->fWavePointCache.end())
            return false;
        out = found->second;
        return true;
    }

    /** Sets the waveform cache's budget: the most entries and the most bytes of samples and pyramids. */
    static void setWavePointBudget(cLuaGGUIWindow& window, size_t entries, uint64_t bytes)
    {
        std::lock_guard<std::recursive_mutex> lock(window.fState->fWavePointCacheLock);
        window.fState->fWavePointMaxEntries = entries;
        window.fState->fWavePointMaxBytes = bytes;
    }
    /** Copies of every waveform entry by id, taken under the waveform lock. */
    static std::map<int32_t, cWaveFormDrawer> waveFormDrawers(cLuaGGUIWindow& window)
    {
        std::lock_guard<std::recursive_mutex> lock(window.fState->fWavePointCacheLock);
        return {window.fState->fWavePointCache.begin(), window.fState->fWavePointCache.end()};
    }
    /** How many waveform entries the window let go of for the cache's budget. */
    static uint64_t droppedWavePoints(cLuaGGUIWindow& window)
    {
        std::lock_guard<std::recursive_mutex> lock(window.fState->fWavePointCacheLock);
        return window.fState->fDroppedWavePoints;
    }

    /** How many jobs the window keeps under an id. */
    static size_t jobCount(cLuaGGUIWindow& window) { return window.fState->fJobs.size(); }
    /** How many finished jobs the window let go of for its cap. */
    static uint64_t droppedJobCount(cLuaGGUIWindow& window) { return window.fState->fDroppedJobCount; }
    /** How many jobs runProc refused because the pool held its most. */
    static uint64_t refusedJobCount(cLuaGGUIWindow& window) { return window.fState->fRefusedJobCount; }
    /** The argument bytes the window's jobs that have not finished hold. */
    static uint64_t unfinishedJobBytes(cLuaGGUIWindow& window) { return window.unfinishedJobBytes(); }
    /** How many events sendMidiEvent dropped for the cap of the objects it appends to. */
    static uint64_t droppedMidiEvents(cLuaGGUIWindow& window) { return window.fState->fDroppedMidiEvents; }

    /** Replaces the sent rectangles. */
    static void setSentRects(cLuaGGUIWindow& window, std::vector<cWindowRect> rects)
    {
        window.fState->fPaintRects = std::move(rects);
    }
    /** A copy of the sample map's dot grid, taken under its lock. */
    static cStatePointGrid statePointGrid(cLuaGGUIWindow& window)
    {
        std::lock_guard<std::recursive_mutex> lock(window.fState->fStatePointLock);
        return window.fState->fStatePointGrid;
    }
};
