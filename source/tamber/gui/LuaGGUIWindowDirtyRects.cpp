// Dirty rectangles: the new ones are clipped to the applied size and merged
// as they come; a send moves them into the sent ones (absorbed, growing one,
// or appended), caps their number at "NumDrawingPasses" and invalidates every
// sent rectangle at the editor. The draw pass consumes the sent ones.

#include <algorithm>
#include <cstdint>

#include "tamber/gui/LuaGGUIWindow.h"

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

int32_t clampToInt32(int64_t value) noexcept
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

cWindowRect boundingBox(const cWindowRect& a, const cWindowRect& b) noexcept
{
    const int64_t left = std::min(a.x, b.x);
    const int64_t top = std::min(a.y, b.y);
    const int64_t right = std::max(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t bottom = std::max(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    return cWindowRect{static_cast<int32_t>(left), static_cast<int32_t>(top), clampToInt32(right - left),
                       clampToInt32(bottom - top)};
}
} // namespace

void cLuaGGUIWindow::addDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const int32_t W = fBackBufferWidth;
    const int32_t H = fBackBufferHeight;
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
    for (size_t i = 0; i < fInvalidRects.size();)
    {
        if (overlaps(fInvalidRects[i], rect))
        {
            rect = boundingBox(fInvalidRects[i], rect);
            fInvalidRects.erase(fInvalidRects.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else
        {
            ++i;
        }
    }
    fInvalidRects.push_back(rect);
}

void cLuaGGUIWindow::sendDirtyRects()
{
    if (fHostGUI == nullptr)
        return; // closed: the new rectangles wait for the next opening
    // Only the rectangles sent before this call absorb new ones; those appended now are not compared again.
    const size_t sentBefore = fPaintRects.size();
    for (const cWindowRect& rect : fInvalidRects)
    {
        bool taken = false;
        for (size_t s = 0; s < sentBefore && !taken; ++s)
            taken = inside(rect, fPaintRects[s]);
        for (size_t s = 0; s < sentBefore && !taken; ++s)
        {
            if (overlaps(rect, fPaintRects[s]))
            {
                fPaintRects[s] = boundingBox(fPaintRects[s], rect);
                taken = true;
            }
        }
        if (!taken)
            fPaintRects.push_back(rect);
    }
    if (static_cast<float>(fPaintRects.size()) > fNumDrawingPasses.get())
    {
        cWindowRect all = fPaintRects.front();
        for (const cWindowRect& rect : fPaintRects)
            all = boundingBox(all, rect);
        fPaintRects.assign(1, all);
    }
    fInvalidRects.clear();
    for (size_t i = 0; i < fPaintRects.size(); ++i)
    {
        const cWindowRect rect = fPaintRects[i];
        fHostGUI->invalidateRect(rect.x, rect.y, rect.width, rect.height);
    }
}

void cLuaGGUIWindow::setAppliedSizeForTesting(int32_t width, int32_t height)
{
    fBackBufferWidth = width;
    fBackBufferHeight = height;
    fInvalidRects.clear();
    fPaintRects.clear();
}
