/*
 * Lua closures and the draw pass add items to one queue, and the worker walks it by index without
 * removing anything, so a batch's ranges into the committed lists stay valid until the flush.
 * Script values gather in pending lists without a lock; endDrawBatch moves them to the committed
 * lists under the mutex and queues their ranges. finish and settle request a flush, in which the
 * worker draws the rest and empties the lists. A drawing error ends the worker and comes out of
 * finish. A pass must end in finish or settle before the next begin, since only a flush resets the
 * worker's index.
 */
#include "tamber/gui/BackgroundDrawer.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <lua.hpp>

#include "imaging/Bitmap.h"
#include "imaging/Font.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/lua/LuaBindingClass.h"
#include "tamber/lua/LuaBindingState.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// Ids count up and are not handed out again, so a closure left over from a destroyed drawer finds
// nothing instead of a newer drawer.
std::atomic<uint64_t> gNextDrawerId{0};

// The drawers by id: the Lua functions carry only the id. Constructed when the program loads.
std::mutex gRegistryMutex;
std::unordered_map<uint64_t, cBackgroundDrawer*> gRegistry;

const char* kindName(int32_t kind)
{
    switch (kind)
    {
    case cBackgroundDrawer::kDraw: return "draw";
    case cBackgroundDrawer::kDrawBackground: return "drawBackground";
    case cBackgroundDrawer::kDrawFilledRect: return "drawFilledRect";
    case cBackgroundDrawer::kDrawText: return "drawText";
    case cBackgroundDrawer::kFillAlpha: return "fillAlpha";
    default: return "unknown";
    }
}

void unregister(uint64_t id) noexcept
{
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    gRegistry.erase(id);
}

// The drawer the calling closure is bound to. Throws std::out_of_range when it is gone. The registry mutex is
// released before the caller touches the drawer: the two mutexes are never held together.
cBackgroundDrawer& upvalueDrawer(lua_State* L)
{
    const lua_Number number = lua_tonumber(L, lua_upvalueindex(1));
    // The range test comes before the cast because converting a double outside 0 to 2^64 is
    // undefined; NaN fails both comparisons. Such a value becomes UINT64_MAX, which the lookup
    // then treats like any other id.
    const uint64_t id = (number >= 0 && number < 18446744073709551616.0) ? static_cast<uint64_t>(number) : UINT64_MAX;
    cBackgroundDrawer* drawer = nullptr;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        const auto found = gRegistry.find(id);
        if (found != gRegistry.end())
            drawer = found->second;
    }
    if (!drawer)
        TRACED_THROW(std::out_of_range("background drawer " + std::to_string(id) + " is gone"));
    return *drawer;
}

// The Lua functions run inside guardedCall: a C++ exception becomes a Lua error there. Lua calls that may raise
// (none below but lua_tolstring's number conversion) run while no C++ object with a destructor is alive.
int pushFloatBody(lua_State* L)
{
    const float value = static_cast<float>(lua_tonumber(L, 1));
    upvalueDrawer(L).pushFloat(value);
    return 0;
}

int push9FloatsBody(lua_State* L)
{
    float values[9];
    // lua_tonumber gives 0 for a missing or non-numeric argument, so a short call still adds nine
    // floats and later entries keep their positions.
    for (int k = 0; k < 9; ++k)
        values[k] = static_cast<float>(lua_tonumber(L, k + 1));
    cBackgroundDrawer& drawer = upvalueDrawer(L);
    for (float value : values)
        drawer.pushFloat(value);
    return 0;
}

int pushStringBody(lua_State* L)
{
    // A text, or a number as Lua writes it; anything else adds the empty text, so the list keeps its count.
    size_t length = 0;
    const char* text = nullptr;
    const int type = lua_type(L, 1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
        text = lua_tolstring(L, 1, &length);
    // Passing the length keeps zero bytes inside a Lua string, which a plain C string conversion
    // would cut off.
    upvalueDrawer(L).pushString(text ? std::string(text, length) : std::string());
    return 0;
}

int endDrawBatchBody(lua_State* L)
{
    upvalueDrawer(L).endDrawBatch();
    return 0;
}

int pushFloatC(lua_State* L)
{
    return LuaBind::guardedCall(L, "pushFloatC", pushFloatBody);
}
int push9FloatsC(lua_State* L)
{
    return LuaBind::guardedCall(L, "push9FloatsC", push9FloatsBody);
}
int pushStringC(lua_State* L)
{
    return LuaBind::guardedCall(L, "pushStringC", pushStringBody);
}
int endDrawBatchC(lua_State* L)
{
    return LuaBind::guardedCall(L, "endDrawBatchC", endDrawBatchBody);
}

struct cRegistration
{
    uint64_t id;
};

int registerBody(lua_State* L, void* context, int*)
{
    const uint64_t id = static_cast<cRegistration*>(context)->id;
    const std::pair<const char*, lua_CFunction> functions[] = {
        {"pushFloatC", pushFloatC},
        {"push9FloatsC", push9FloatsC},
        {"pushStringC", pushStringC},
        {"endDrawBatchC", endDrawBatchC},
    };
    for (const auto& [name, function] : functions)
    {
        // The id becomes upvalue 1, where upvalueDrawer reads it. It travels as a Lua number,
        // which is exact up to 2^53. Registering a second drawer in the same state replaces the
        // globals, so the script then feeds that one.
        lua_pushnumber(L, static_cast<lua_Number>(id));
        lua_pushcclosure(L, function, 1);
        lua_setfield(L, LUA_GLOBALSINDEX, name);
    }
    return 0;
}
} // namespace

// The rectangle is scaled first and clipped second: {2, 3, 10, 4} at scale 2 covers x 4 to 23 and
// y 6 to 13. The 64-bit arithmetic keeps large coordinates from overflowing, and a rectangle
// wholly outside the bitmap leaves the loops with nothing to do.
void fillBitmapAlpha(sdBitmap& bitmap, const int32_t rect[4], int32_t scale)
{
    uint32_t* const pixels = bitmap.getPixels();
    if (!pixels)
        return;
    const int64_t width = bitmap.getWidth();
    const int64_t height = bitmap.getHeight();
    const int64_t x0 = std::max<int64_t>(int64_t(rect[0]) * scale, 0);
    const int64_t y0 = std::max<int64_t>(int64_t(rect[1]) * scale, 0);
    const int64_t x1 = std::min<int64_t>((int64_t(rect[0]) + rect[2]) * scale, width);
    const int64_t y1 = std::min<int64_t>((int64_t(rect[1]) + rect[3]) * scale, height);
    for (int64_t y = y0; y < y1; ++y)
    {
        uint32_t* const row = pixels + y * width;
        for (int64_t x = x0; x < x1; ++x)
            row[x] |= 0xFF000000u;
    }
}

// Runs workerLoop on its own thread. It keeps a plain reference, so the drawer has to join it
// before its members go away.
class cBackgroundDrawer::cWorker : public OrboThreads::Thread
{
public:
    explicit cWorker(cBackgroundDrawer& drawer) : drawer(drawer) {}
    void run() override { drawer.workerLoop(); }

private:
    cBackgroundDrawer& drawer;
};

cBackgroundDrawer::cBackgroundDrawer() : fId(gNextDrawerId.fetch_add(1))
{
    if (gTraceFlag)
        trace("Creating background drawer");
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gRegistry[fId] = this;
    }
    try
    {
        fWorker = std::make_unique<cWorker>(*this);
        fWorker->start();
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the registry entry must be removed
        // here or it would point at a dead object.
        fWorker.reset();
        unregister(fId);
        throw;
    }
}

cBackgroundDrawer::~cBackgroundDrawer()
{
    // The join comes first: the worker uses the mutex, queue and lists, which are destroyed right
    // after this body.
    stop();
    unregister(fId);
}

void cBackgroundDrawer::stop() noexcept
{
    // fJoined lets the destructor follow an explicit stop without joining twice.
    if (fJoined || !fWorker)
        return;
    {
        // Changing the flag under the mutex means the worker cannot test its wait condition, miss
        // the change and then sleep through the notification.
        std::lock_guard<std::mutex> lock(fMutex);
        fRunning = false;
    }
    fWake.notify_all();
    fWorker->join();
    fJoined = true;
}

void cBackgroundDrawer::registerLuaFunctions(LuaBind::LuaState& state)
{
    cRegistration registration{fId};
    state.runProtected(registerBody, &registration);
}

// Pending values are cleared too, so floats pushed without a closing endDrawBatch cannot slip into
// this pass's first batch. The current rectangle is kept from before.
void cBackgroundDrawer::begin(cLuaGGUIWindow* window, sdBitmap* bitmap)
{
    std::lock_guard<std::mutex> lock(fMutex);
    fWindow = window;
    fBitmap = bitmap;
    fCommittedFloats.clear();
    fCommittedStrings.clear();
    fQueue.clear();
    fPendingFloats.clear();
    fPendingStrings.clear();
    fCommittedFloatCount = 0;
    fCommittedStringCount = 0;
    fInPass = true;
}

// Needs no lock: fRect is read only by push and endDrawBatch on the pass's thread, and the worker
// sees just the copy inside each item.
void cBackgroundDrawer::setRect(int32_t x, int32_t y, int32_t w, int32_t h) noexcept
{
    fRect[0] = x;
    fRect[1] = y;
    fRect[2] = w;
    fRect[3] = h;
}

void cBackgroundDrawer::push(cItem&& item)
{
    std::copy(fRect, fRect + 4, item.rect);
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fQueue.push_back(std::move(item));
    }
    // The worker and a thread waiting for a flush share this condition variable, so notify_one
    // could wake the wrong one.
    fWake.notify_all();
}

void cBackgroundDrawer::pushBackground(const sdBitmap* source, const int32_t dst[4], const int32_t src[4])
{
    cItem item;
    item.kind = kDrawBackground;
    item.source = source;
    std::copy(dst, dst + 4, item.targetRect);
    std::copy(src, src + 4, item.sourceRect);
    push(std::move(item));
}

void cBackgroundDrawer::pushFilledRect(const int32_t rect[4], uint32_t colour, int32_t mode)
{
    cItem item;
    item.kind = kDrawFilledRect;
    std::copy(rect, rect + 4, item.targetRect);
    item.colour = colour;
    item.mode = mode;
    push(std::move(item));
}

void cBackgroundDrawer::pushText(const std::string& text, const sdFont* font, int32_t x, int32_t y, uint32_t colour,
                                 int32_t flags)
{
    cItem item;
    item.kind = kDrawText;
    item.text = text;
    item.font = font;
    item.x = x;
    item.y = y;
    item.colour = colour;
    item.flags = flags;
    push(std::move(item));
}

void cBackgroundDrawer::pushFillAlpha(int32_t scale)
{
    // The area comes from the rectangle push copies into the item; scale is applied only when the
    // worker draws it.
    cItem item;
    item.kind = kFillAlpha;
    item.scale = scale;
    push(std::move(item));
}

// Outside a pass (a script that feeds the drawer while the synchronous pass is on) nothing is kept: the next begin
// would discard it anyway, and the lists would otherwise grow with every paint.
void cBackgroundDrawer::pushFloat(float value)
{
    if (fInPass)
        fPendingFloats.push_back(value);
}

void cBackgroundDrawer::pushString(const std::string& text)
{
    if (fInPass)
        fPendingStrings.push_back(text);
}

// The item stores index ranges, not the values: with 20 floats and 2 strings already committed, a
// batch of 9 floats and 1 string gets [20, 29) and [2, 3). It is queued here and not through push,
// which would lock the same non-recursive mutex again. An empty batch is queued as well, but draws
// nothing.
void cBackgroundDrawer::endDrawBatch()
{
    if (!fInPass)
    {
        fPendingFloats.clear();
        fPendingStrings.clear();
        return;
    }
    cItem item;
    item.kind = kDraw;
    std::copy(fRect, fRect + 4, item.rect);
    {
        std::lock_guard<std::mutex> lock(fMutex);
        item.firstFloat = fCommittedFloats.size();
        item.firstString = fCommittedStrings.size();
        fCommittedFloats.insert(fCommittedFloats.end(), fPendingFloats.begin(), fPendingFloats.end());
        fCommittedStrings.insert(fCommittedStrings.end(), std::make_move_iterator(fPendingStrings.begin()),
                                 std::make_move_iterator(fPendingStrings.end()));
        fPendingFloats.clear();
        fPendingStrings.clear();
        item.endFloat = fCommittedFloats.size();
        item.endString = fCommittedStrings.size();
        fCommittedFloatCount = item.endFloat;
        fCommittedStringCount = item.endString;
        fQueue.push_back(std::move(item));
    }
    fWake.notify_all();
}

// The caller holds the lock; the wait releases it so that the worker can drain the queue. The
// condition also accepts a stopped worker, otherwise a pass after a drawing error would wait
// forever.
void cBackgroundDrawer::waitForFlush(std::unique_lock<std::mutex>& lock)
{
    fFlushRequested = true;
    fWake.notify_all();
    fWake.wait(lock, [this] { return !fFlushRequested.load() || !fRunning.load(); });
    // A stopped worker never clears the request: the next pass starts without it.
    fFlushRequested = false;
    fWindow = nullptr;
    fBitmap = nullptr;
    fInPass = false;
}

void cBackgroundDrawer::finish()
{
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(fMutex);
        waitForFlush(lock);
        // Swapping empties fError, so the same error is not thrown by a later finish. The rethrow
        // happens after the mutex is released.
        std::swap(error, fError);
    }
    if (error)
        std::rethrow_exception(error);
}

void cBackgroundDrawer::settle() noexcept
{
    std::unique_lock<std::mutex> lock(fMutex);
    waitForFlush(lock);
}

std::vector<cBackgroundDrawer::cItem> cBackgroundDrawer::getQueue()
{
    // Hands out a copy, whose source and font pointers are still borrowed. After a completed flush
    // it is empty.
    std::lock_guard<std::mutex> lock(fMutex);
    return fQueue;
}

void cBackgroundDrawer::workerLoop()
{
    // Index of the next item to take. Items stay in the queue after drawing, so k and not the
    // queue's size tells whether work is left.
    size_t k = 0;
    std::vector<float> floats;
    std::vector<std::string> strings;
    std::unique_lock<std::mutex> lock(fMutex, std::defer_lock);
    try
    {
        for (;;)
        {
            // The lock is still held here only while a flush is draining; the wait is then skipped
            // and the next item taken at once.
            if (!lock.owns_lock())
            {
                lock.lock();
                fWake.wait(lock, [&] { return !fRunning.load() || fFlushRequested.load() || fQueue.size() > k; });
            }
            // Tested before any item is taken, so stop abandons what is still queued.
            if (!fRunning.load())
            {
                lock.unlock();
                return;
            }
            cLuaGGUIWindow* const window = fWindow;
            sdBitmap* const bitmap = fBitmap;
            const size_t n = fQueue.size();
            const bool flushing = fFlushRequested.load();
            bool taken = false;
            cItem item;
            size_t floatCount = 0;
            if (fError)
            {
                k = n; // everything queued is skipped once an error is stored
            }
            else if (k < n)
            {
                // A copy, because producers may make the vector reallocate while the item is drawn
                // without the lock.
                item = fQueue[k];
                ++k;
                taken = true;
                if (item.kind == kDraw)
                {
                    // Both ends are clamped to the committed size, so a range that no longer fits
                    // shrinks or becomes empty and the iterators stay in bounds.
                    const uint64_t fEnd = std::min<uint64_t>(item.endFloat, fCommittedFloats.size());
                    const uint64_t fFirst = std::min<uint64_t>(item.firstFloat, fEnd);
                    const uint64_t sEnd = std::min<uint64_t>(item.endString, fCommittedStrings.size());
                    const uint64_t sFirst = std::min<uint64_t>(item.firstString, sEnd);
                    floats.assign(fCommittedFloats.begin() + std::ptrdiff_t(fFirst),
                                  fCommittedFloats.begin() + std::ptrdiff_t(fEnd));
                    // Counted before the padding, so the kSpareEntries zeros behind the real
                    // values are not taken for part of the draw list.
                    floatCount = floats.size();
                    floats.resize(floatCount + kSpareEntries, 0.0f);
                    strings.assign(fCommittedStrings.begin() + std::ptrdiff_t(sFirst),
                                   fCommittedStrings.begin() + std::ptrdiff_t(sEnd));
                    strings.resize(strings.size() + kSpareEntries);
                }
            }
            if (!flushing)
                lock.unlock(); // drawn while the producers keep appending
            if (taken && window && bitmap)
                drawItem(item, *window, *bitmap, floats, strings, floatCount);
            // With 3 items queued and k at 1 when the flush begins, two rounds draw items 1 and 2;
            // the second brings k to 3 and clears the lists. n is still the queue's size here,
            // because the lock was held since it was read.
            if (flushing && k >= n)
            {
                fQueue.clear();
                fCommittedFloats.clear();
                fCommittedStrings.clear();
                fCommittedFloatCount = 0;
                fCommittedStringCount = 0;
                fFlushRequested = false;
                lock.unlock();
                fWake.notify_all();
                k = 0;
            }
        }
    }
    catch (...)
    {
        // Drawing can throw with the mutex held (during a flush) or without it, so it is taken
        // only when missing.
        if (!lock.owns_lock())
            lock.lock();
        fError = std::current_exception();
        // Satisfies the condition in waitForFlush, so finish returns and rethrows the error
        // instead of hanging.
        fRunning = false;
        lock.unlock();
        fWake.notify_all();
    }
}

// Runs on the worker's thread, and with fMutex held during a flush, so nothing called from here
// may push items to this drawer. The clip is set anew for each item, so none inherits the previous
// one's.
void cBackgroundDrawer::drawItem(const cItem& item, cLuaGGUIWindow& window, sdBitmap& bitmap,
                                 const std::vector<float>& floats, const std::vector<std::string>& strings,
                                 size_t floatCount)
{
    bitmap.setClipRect(item.rect);
    VantorMicroprofile::cScope profile("drawThread", kindName(item.kind));
    switch (item.kind)
    {
    case kDraw:
        if (floatCount != 0)
            window.drawFromFloatSpec(bitmap, static_cast<int32_t>(std::min<size_t>(floatCount, INT32_MAX)), floats,
                                     strings);
        break;
    case kDrawBackground:
        if (item.source)
            bitmap.blit(*item.source, item.targetRect, item.sourceRect, 0, 255, 0x808080);
        break;
    case kDrawFilledRect: bitmap.fillRect(item.targetRect, item.colour, item.mode, 255); break;
    case kDrawText:
        if (item.font)
            bitmap.drawText(item.text.c_str(), *item.font, item.x, item.y, item.colour, item.flags, 0, 5, 255);
        break;
    case kFillAlpha: fillBitmapAlpha(bitmap, item.rect, item.scale); break;
    default: break;
    }
}
