#pragma once
// What the draw-list interpreter reads of a window: the resource tables with
// their locks, the retina flag, the clip stack of the destination kind, and
// the window's paint-helper state. A context only points at those; the window
// hands out its own, and cDrawListResources owns a set for code that draws
// without a window (tests, benchmarks, fuzzing).
//
// Locks: the bitmap lock guards the bitmap and bitmap-buffer tables, the font
// lock the font table, the sample-map lock the sample map, the graph lock the
// delay-reverb graph's working tables, the waveform lock the waveform records
// (drawn by the interpreter, created and refilled by the window's procedures).
// All but the graph lock are recursive, so a caller that holds one may run the
// interpreter. The store needs no lock of the context: its reads are its own
// thread-safe operations.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/gui/DelayReverbGraph.h"
#include "tamber/gui/StatePointGrid.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/UseCachedResourceInScope.h"
#include "tamber/gui/WaveFormDrawer.h"

/** A clip rectangle {x, y, w, h} in logical units. */
using tClipRect = std::array<int32_t, 4>;

/** Bitmap-buffer ids start here; ids below it name loaded bitmaps. */
constexpr int32_t kFirstBitmapBufferId = 1000000;

struct cDrawListContext
{
    std::vector<std::shared_ptr<iSharedUserResource>>* bitmaps = nullptr;
    std::vector<std::shared_ptr<cTamberGUIBitmap>>* bitmapBuffers = nullptr;
    std::vector<std::shared_ptr<iSharedUserResource>>* fonts = nullptr;
    std::recursive_mutex* bitmapLock = nullptr;
    std::recursive_mutex* fontLock = nullptr;
    std::recursive_mutex* statePointLock = nullptr;
    /** The sample map's dots, drawn under the sample-map lock; null draws none. */
    cStatePointGrid* statePointGrid = nullptr;
    /** The window's retina flag: which entry of a bitmap or font pair is read. */
    const bool* retina = nullptr;
    /** The clip stack of the destination kind this context draws into. */
    std::vector<tClipRect>* clipStack = nullptr;
    /** The pushes onto clipStack past kMaxClipDepth that were not recorded: as many pops after them do nothing.
        Null counts them within each walk only. */
    size_t* clipPushesIgnored = nullptr;
    cDelayReverbGraph* delayReverbGraph = nullptr;
    std::mutex* delayReverbGraphLock = nullptr;
    /** The waveform records by id. */
    std::unordered_map<int32_t, cWaveFormDrawer>* waveFormDrawers = nullptr;
    std::recursive_mutex* waveFormDrawersLock = nullptr;
    /** The store the data-driven records read; null reads as empty data. */
    Model::iStore* store = nullptr;

    /**
     * The bitmap an id names, held by holder: below kFirstBitmapBufferId an entry of the bitmap table (acquired,
     * so decoded when needed; the retina entry at retina), from it a bitmap buffer. Null for −1, an index outside
     * a table and a deleted buffer (the buffer cases trace in verbose mode); an odd bitmap id throws. The caller
     * holds the bitmap lock.
     */
    cTamberGUIBitmap* getBitmapBuffer(int32_t id, cUseCachedResourceInScope<cTamberGUIBitmap>& holder) const;
};

/** A context's tables and locks, owned: for drawing without a window. */
struct cDrawListResources
{
    std::vector<std::shared_ptr<iSharedUserResource>> bitmaps;
    std::vector<std::shared_ptr<cTamberGUIBitmap>> bitmapBuffers;
    std::vector<std::shared_ptr<iSharedUserResource>> fonts;
    std::recursive_mutex bitmapLock;
    std::recursive_mutex fontLock;
    std::recursive_mutex statePointLock;
    cStatePointGrid statePointGrid;
    bool retina = false;
    std::vector<tClipRect> clipStack;
    size_t clipPushesIgnored = 0;
    cDelayReverbGraph delayReverbGraph;
    std::mutex delayReverbGraphLock;
    std::unordered_map<int32_t, cWaveFormDrawer> waveFormDrawers;
    std::recursive_mutex waveFormDrawersLock;
    Model::pStore store;

    /** A context pointing at all of the above. */
    cDrawListContext context();
};
