// Drives the scanline rasteriser of a 64 × 64 bitmap with arbitrary paths: the
// input chooses the scale and the clip, then a sequence of path resets, points
// (any float: NaN, infinities and huge values included), sub-path starts and
// renders. Nothing may read or write outside the bitmap or the cell store, and
// every call must end.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imaging/Bitmap.h"
#include "imaging/Rasterizer.h"

#include "FuzzByteReader.h"

namespace
{
struct Reader : cFuzzByteReader
{
    /** Mostly coordinates near the bitmap in 1/16 steps, sometimes any bit pattern. */
    float number()
    {
        const uint8_t kind = byte();
        if (kind < 250)
            return float(int8_t(byte())) * 0.5f + float(kind & 7) * 0.0625f;
        return anyFloat();
    }
    int32_t small() { return int32_t(int8_t(byte())); }
    int32_t integer() { return int32_t(word()); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{{data, size}};
    sdBitmap bitmap;
    bitmap.create(64, 64, 0, nullptr, -1, 0);
    bitmap.setScale(0.25f + float(in.byte()) / 64.0f);
    const int32_t clip[4] = {in.small(), in.small(), in.small() * 2, in.small() * 2};
    bitmap.setClipRect(clip);
    const uint8_t colour[4] = {in.byte(), in.byte(), in.byte(), in.byte()};

    int points = 0;
    while (!in.empty() && points < 1024)
    {
        switch (in.byte() % 6)
        {
        case 0:
            bitmap.resetPath();
            break;
        case 1:
        case 2:
        {
            const float x = in.number();
            bitmap.lineTo(x, in.number());
            ++points;
            break;
        }
        case 3:
            if (sdRasterizer* r = bitmap.getRasterizer())
            {
                // Any int32 (the rasteriser clamps what it is given), mostly shifted down to the bitmap's reach.
                const int32_t x = in.integer() >> (in.byte() & 31);
                const int32_t y = in.integer() >> (in.byte() & 31);
                r->moveTo(x, y);
            }
            break;
        case 4:
            if (sdRasterizer* r = bitmap.getRasterizer())
                r->render(r->window, colour, 0, 0);
            break;
        default:
        {
            // A small shape at the current scale: exercises the exact-coverage paths.
            const float x = float(in.small()), y = float(in.small());
            bitmap.resetPath();
            bitmap.lineTo(x, y);
            bitmap.lineTo(x + float(in.byte()) / 8.0f, y + float(in.small()) / 8.0f);
            bitmap.lineTo(x + float(in.small()) / 8.0f, y + float(in.byte()) / 8.0f);
            points += 3;
            break;
        }
        }
    }
    if (sdRasterizer* r = bitmap.getRasterizer())
        r->render(r->window, colour, 0, 0);
    return 0;
}
