#pragma once
// The background drawer of one window: a worker thread ("drawThread") that
// draws a pass's work onto the window's back buffer while the pass goes on
// producing more. The GUI script feeds it draw lists through four Lua
// functions (pushFloatC, push9FloatsC, pushStringC, endDrawBatchC); the draw
// pass adds its own fixed items (background, debug fill, banner text, the
// final alpha fill) and waits in finish until the worker has drained the
// queue.
//
// Threads: the pass's thread calls begin, setRect, the push operations,
// finish and (through the script) the Lua functions; the worker only draws.
// The drawer mutex guards the committed lists, the queue, the window and the
// bitmap; the process-wide registry that the Lua functions find their drawer
// in has a mutex of its own, and the two are never held together.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace LuaBind
{
class LuaState;
}
class cLuaGGUIWindow;
class cTamberGUIBitmap;
class sdBitmap;
class sdFont;

/** Sets the alpha byte (the top byte of each 0xAARRGGBB word) of every pixel of rect × scale that lies inside
    bitmap; colours stay as they are. */
void fillBitmapAlpha(sdBitmap& bitmap, const int32_t rect[4], int32_t scale);

class cBackgroundDrawer
{
public:
    /** What a queue item does. */
    enum eItemKind : int32_t
    {
        kDraw = 0,           // one closed draw list
        kDrawBackground = 1, // a scaled blit of a source bitmap
        kDrawFilledRect = 2,
        kDrawText = 3,
        kFillAlpha = 4, // alpha 0xFF over the item's rectangle at a pixel scale
    };

    /** One unit of work, with the rectangle that was current when it was pushed (the worker's clip). */
    struct cItem
    {
        int32_t kind = kDraw;
        int32_t rect[4] = {0, 0, 0, 0};
        // kDraw: the ranges [first, end) of the committed floats and strings.
        uint64_t firstFloat = 0, endFloat = 0, firstString = 0, endString = 0;
        // kDrawBackground: source and its rectangle; kDrawFilledRect and kDrawBackground: the target rectangle.
        const sdBitmap* source = nullptr;
        int32_t sourceRect[4] = {0, 0, 0, 0};
        int32_t targetRect[4] = {0, 0, 0, 0};
        uint32_t colour = 0;
        int32_t mode = 0;
        // kDrawText: an owned copy of the text, the borrowed font, the anchor and the text flags.
        std::string text;
        const sdFont* font = nullptr;
        int32_t x = 0, y = 0, flags = 0;
        // kFillAlpha: the pixel scale.
        int32_t scale = 1;
    };

    /** Takes the next process-wide id, enters the registry and starts the worker; throws when the thread cannot
        be started (the registry entry is removed again). */
    cBackgroundDrawer();
    /** Stops and joins the worker, then leaves the registry. */
    ~cBackgroundDrawer();
    cBackgroundDrawer(const cBackgroundDrawer&) = delete;
    cBackgroundDrawer& operator=(const cBackgroundDrawer&) = delete;

    /** The process-wide id the Lua functions carry. */
    uint64_t getId() const noexcept { return fId; }

    /** Sets the globals pushFloatC, push9FloatsC, pushStringC and endDrawBatchC in state, bound to this drawer's id. */
    void registerLuaFunctions(LuaBind::LuaState& state);

    /** Starts a pass onto bitmap (drawn with window's tables): every list and the queue are emptied. */
    void begin(cLuaGGUIWindow* window, sdBitmap* bitmap);
    /** The rectangle copied into every item pushed from now on (logical units). */
    void setRect(int32_t x, int32_t y, int32_t w, int32_t h) noexcept;
    /** Queues a scaled blit of source's rectangle src onto dst (mode 0, alpha 255, no tint). source must stay
        unchanged until finish. */
    void pushBackground(const sdBitmap* source, const int32_t dst[4], const int32_t src[4]);
    /** Queues a fill of rect in colour (0xRRGGBB) with a blend mode, alpha 255. */
    void pushFilledRect(const int32_t rect[4], uint32_t colour, int32_t mode);
    /** Queues a text (copied) anchored at x, y in colour with text flags, mode 5, alpha 255. font must outlive the
        pass. */
    void pushText(const std::string& text, const sdFont* font, int32_t x, int32_t y, uint32_t colour, int32_t flags);
    /** Queues alpha 0xFF over the current rectangle at pixel scale. */
    void pushFillAlpha(int32_t scale);
    /**
     * Ends the pass: waits until the worker has drawn everything queued (or has stopped), forgets window and
     * bitmap, and rethrows, once, an error the worker caught.
     */
    void finish();
    /** finish without the rethrow: the stored error waits for the next finish. For a pass that already fails. */
    void settle() noexcept;
    /** Stops and joins the worker (nothing queued is drawn after it); the destructor does it too. */
    void stop() noexcept;

    // The script's side (the Lua functions call these; tests may too). Outside a pass they keep nothing.
    /** Appends to the pending floats. */
    void pushFloat(float value);
    /** Appends a copy of text to the pending strings. */
    void pushString(const std::string& text);
    /** Closes the pending lists as one draw item and wakes the worker. */
    void endDrawBatch();

    // What tests read (under the mutex).
    /** The queued items. */
    std::vector<cItem> getQueue();
    /** The committed floats and texts. */
    size_t getCommittedFloatCount() const noexcept { return fCommittedFloatCount.load(); }
    size_t getCommittedStringCount() const noexcept { return fCommittedStringCount.load(); }
    /** Whether the worker still runs. */
    bool isRunning() const noexcept { return fRunning.load(); }

private:
    class cWorker;

    void workerLoop();
    void drawItem(const cItem& item, cLuaGGUIWindow& window, sdBitmap& bitmap, const std::vector<float>& floats,
                  const std::vector<std::string>& strings, size_t floatCount);
    void push(cItem&& item);
    void waitForFlush(std::unique_lock<std::mutex>& lock);

    const uint64_t fId;
    std::mutex fMutex;
    std::condition_variable fWake;
    std::unique_ptr<cWorker> fWorker;
    std::vector<float> fCommittedFloats;
    std::vector<std::string> fCommittedStrings;
    std::vector<cItem> fQueue;
    std::vector<float> fPendingFloats;
    std::vector<std::string> fPendingStrings;
    std::atomic<bool> fRunning{true};
    std::atomic<bool> fFlushRequested{false};
    std::atomic<uint64_t> fCommittedFloatCount{0};
    std::atomic<uint64_t> fCommittedStringCount{0};
    std::exception_ptr fError;
    cLuaGGUIWindow* fWindow = nullptr;
    sdBitmap* fBitmap = nullptr;
    int32_t fRect[4] = {0, 0, 0, 0};
    bool fInPass = false; // between begin and finish; read and written on the pass's thread only
    bool fJoined = false;
};
