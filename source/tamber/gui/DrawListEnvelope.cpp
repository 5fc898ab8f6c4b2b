/*
 * Shapes levels for display and draws mirrored envelopes one pixel column at a time. Successive
 * columns are linked through prev, which the caller owns and passes on from call to call.
 */
#include "tamber/gui/DrawListEnvelope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "imaging/Bitmap.h"
#include "utilities/SaturatingCast.h"

float drawListBend(float u, float k) noexcept
{
    // At u = 0.5 the result is k itself: k 0.75 gives 0.375 / 0.5 = 0.75.
    return k * u / (u * (2.0f * k - 1.0f) + 1.0f - k);
}

float drawListDbShape(float v, float floorDb, float k) noexcept
{
    float db = 20.0f * std::log10(v);
    if (!(db > floorDb)) // also a NaN of a negative level
        db = floorDb;
    if (db > 10.0f)
        db = 10.0f;
    const float range = std::fabs(floorDb);
    return drawListBend((db + range) / range, k);
}

void drawEnvelopeColumn(sdBitmap& bitmap, int32_t x, int32_t yc, int32_t a, int32_t& prev, int32_t limit,
                        uint32_t colour, int32_t alpha, int32_t mode)
{
    if (a == 0 || int64_t(a) > limit || int64_t(a) < -int64_t(limit))
    {
        const int32_t dot[4] = {x, yc, 1, 1};
        bitmap.fillRect(dot, colour, mode, alpha);
    }
    else
    {
        // With yc 50, prev 4 and a 10, d is 6 and top is 10: the upper fade covers rows 40 to 46,
        // the body 46 to 54 and the lower fade 54 to 60, without gap or overlap.
        const int64_t d = std::llabs(int64_t(prev) - a);
        const int64_t top = std::max<int64_t>(prev, a);
        if (d != 0)
        {
            const int32_t above[4] = {x, saturatedInt32(yc - top), 1, saturatedInt32(d)};
            bitmap.fillRectGradient(above, colour, mode, 0, alpha);
            const int32_t below[4] = {x, saturatedInt32(yc + top - d), 1, saturatedInt32(d)};
            bitmap.fillRectGradient(below, colour, mode, alpha, 0);
        }
        const int64_t m = std::min<int64_t>(prev, a);
        const int32_t body[4] = {x, saturatedInt32(yc - m), 1, saturatedInt32(2 * m)};
        bitmap.fillRect(body, colour, mode, alpha);
    }
    prev = a;
}
