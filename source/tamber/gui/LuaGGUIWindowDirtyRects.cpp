// Dirty rectangles: the new ones are clipped to the applied size and merged
// as they come; a send moves them into the sent ones (absorbed, growing one,
// or appended), caps their number at "NumDrawingPasses" and invalidates every
// sent rectangle at the editor; a send with nothing new invalidates nothing.
// The draw pass consumes the sent ones.

#include <algorithm>
#include <cstdint>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/SaturatingCast.h"

namespace
{
// Edges that only touch do not overlap. Wide sums: a script may pass any int32.
bool overlaps(const cWindowRect& a, const cWindowRect& b) noexcept
{
    return a.x < int64_t(b.x) + b.width && int64_t(a.x) + a.width > b.x && a.y < int64_t(b.y) + b.height &&
           int64_t(a.y) + a.height > b.y;
}

bool inside(const cWindowRect& r, const cWindowRect& s) noexcept
{
    return r.x >= s.x && r.y >= s.y && int64_t(r.x) + r.width <= int64_t(s.x) + s.width &&
           int64_t(r.y) + r.height <= int64_t(s.y) + s.height;
}

cWindowRect boundingBox(const cWindowRect& a, const cWindowRect& b) noexcept
{
    const int64_t left = std::min(a.x, b.x);
    const int64_t top = std::min(a.y, b.y);
    const int64_t right = std::max(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t bottom = std::max(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    return cWindowRect{static_cast<int32_t>(left), static_cast<int32_t>(top), saturatedInt32(right - left),
                       saturatedInt32(bottom - top)};
}
} // namespace

void cLuaGGUIWindow::addDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const int32_t W = fState->fBackBufferWidth;
    const int32_t H = fState->fBackBufferHeight;
    const int64_t right = int64_t(x) + width;
    const int64_t bottom = int64_t(y) + height;
    // Outside the window (and everything while it is closed, at 0 x 0).
    if (bottom <= 0 || right <= 0 || x >= W || y >= H)
        return;
    cWindowRect rect;
    rect.x = std::max(x, 0);
    rect.y = std::max(y, 0);
    // May clip to zero width or height; such a rectangle is still recorded.
    rect.width = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(right, W) - rect.x, 0));
    rect.height = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(bottom, H) - rect.y, 0));
    // One walk from the front: an entry the rectangle overlaps is merged into it and removed, and the walk goes on
    // at the same position with the grown rectangle.
    for (size_t i = 0; i < fState->fInvalidRects.size();)
    {
        if (overlaps(fState->fInvalidRects[i], rect))
        {
            rect = boundingBox(fState->fInvalidRects[i], rect);
            fState->fInvalidRects.erase(fState->fInvalidRects.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else
        {
            ++i;
        }
    }
    fState->fInvalidRects.push_back(rect);
}

void cLuaGGUIWindow::sendDirtyRects()
{
    if (fState->fHostGUI == nullptr)
        return; // closed: the new rectangles wait for the next opening
    // The sent ones are asked for again only with something new: a pass that keeps failing leaves them unconsumed,
    // and asking at every idle would have the host paint (and the pass fail) at every idle.
    if (fState->fInvalidRects.empty())
        return;
    // Only the rectangles sent before this call absorb new ones; those appended now are not compared again.
    const size_t sentBefore = fState->fPaintRects.size();
    for (const cWindowRect& rect : fState->fInvalidRects)
    {
        bool taken = false;
        for (size_t s = 0; s < sentBefore && !taken; ++s)
            taken = inside(rect, fState->fPaintRects[s]);
        for (size_t s = 0; s < sentBefore && !taken; ++s)
        {
            if (overlaps(rect, fState->fPaintRects[s]))
            {
                fState->fPaintRects[s] = boundingBox(fState->fPaintRects[s], rect);
                taken = true;
            }
        }
        if (!taken)
            fState->fPaintRects.push_back(rect);
    }
    if (static_cast<float>(fState->fPaintRects.size()) > fState->fNumDrawingPasses.get())
    {
        cWindowRect all = fState->fPaintRects.front();
        for (const cWindowRect& rect : fState->fPaintRects)
            all = boundingBox(all, rect);
        fState->fPaintRects.assign(1, all);
    }
    fState->fInvalidRects.clear();
    for (size_t i = 0; i < fState->fPaintRects.size(); ++i)
    {
        const cWindowRect rect = fState->fPaintRects[i];
        fState->fHostGUI->invalidateRect(rect.x, rect.y, rect.width, rect.height);
    }
}
