#pragma once
// One changed rectangle of a window's back buffer, as the window reports it to
// the editor after drawing so that only changed pixels are copied or uploaded.

#include <cstdint>

/** A changed rectangle of the back buffer and where its pixels lie. */
struct cDirtyRect
{
    /** Left edge in back-buffer pixels. */
    int32_t x = 0;
    /** Top edge in back-buffer pixels. */
    int32_t y = 0;
    /** Width in back-buffer pixels. */
    int32_t width = 0;
    /** Height in back-buffer pixels. */
    int32_t height = 0;
    /** Bytes from one back-buffer row to the next. */
    int32_t rowStrideBytes = 0;
    /** First pixel of the rectangle: one 32-bit word per pixel, 0xAARRGGBB (alpha in the most significant byte). */
    const uint32_t* pixels = nullptr;
};
