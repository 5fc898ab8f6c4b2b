// Drives the vector shapes of a small bitmap with arbitrary floats (NaN,
// infinities and huge values included): circles, ellipses, paths and arcs,
// knobs, dials, strokes and curves, on a random scale and clip. Nothing may
// read or write outside the bitmap, its masks or the cell store, and every
// call must end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/Bitmap.h"

#include "FuzzByteReader.h"

namespace
{
struct Reader : cFuzzByteReader
{
    /** Mostly small coordinates, sometimes any bit pattern. */
    float number()
    {
        // Kinds 0 to 247 give quarter steps from -32 to 31.75 plus 0 to 3 sixteenths: kind 5 and
        // then byte 16 make 4 + 0.0625 = 4.0625. The other 8 of 256 kinds take the raw float.
        const uint8_t kind = byte();
        if (kind < 248)
            return float(int8_t(byte())) * 0.25f + float(kind & 3) * 0.0625f;
        return anyFloat();
    }
    int32_t small() { return int32_t(int8_t(byte())); }
};
} // namespace

// Plays the input as a list of calls, each with the same prefix of colour, mode, alpha and
// selector, read even where the chosen call ignores them. Path and stroke state stays in the
// bitmap between rounds, so a fill can come before any beginPath or follow another fill.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{{data, size}};
    sdBitmap bitmap;
    bitmap.create(48, 40, 0, nullptr, -1, 0);
    // From 0.25 to about 4.23, so never a scale that setScale refuses. It comes before the clip
    // because setClipRect converts to pixels at the current scale.
    bitmap.setScale(0.25f + float(in.byte()) / 64.0f);
    const int32_t clip[4] = {in.small(), in.small(), in.small(), in.small()};
    bitmap.setClipRect(clip);

    int calls = 0;
    std::vector<float> values;
    while (!in.empty() && calls++ < 64)
    {
        const uint32_t colour = in.word();
        const int32_t mode = in.small();
        // Negative bytes keep their sign bits under the mask, so alpha is 0 to 127 or 384 to 511
        // (-1 gives 511), which includes values above 255.
        const int32_t alpha = in.small() & 0x1FF;
        switch (in.byte() % 12)
        {
        case 0:
        {
            // Named locals fix the order of the reads. Arguments of one call may be evaluated in
            // any order, so each call reads at most one value in its argument list.
            const float cx = in.number(), cy = in.number();
            bitmap.fillCircle(colour, mode, alpha, cx, cy, in.number());
            break;
        }
        case 1:
        {
            // Half the time -1, otherwise any 32-bit count, negative or huge.
            const int32_t segments = in.byte() < 128 ? -1 : int32_t(in.word());
            const float cx = in.number(), cy = in.number(), rx = in.number(), ry = in.number();
            bitmap.drawEllipse(colour, mode, alpha, segments, cx, cy, rx, ry, in.number());
            break;
        }
        case 2:
        {
            const float x = in.number();
            bitmap.beginPath(x, in.number());
            break;
        }
        case 3:
        {
            const float x = in.number();
            bitmap.lineTo(x, in.number());
            break;
        }
        case 4:
        {
            const float cx = in.number(), cy = in.number(), r = in.number(), t0 = in.number(), t1 = in.number();
            bitmap.addArc(cx, cy, r, t0, t1, in.number());
            break;
        }
        case 5:
            bitmap.fillPath(colour, mode, alpha);
            break;
        case 6:
        {
            const float cx = in.number(), cy = in.number(), r = in.number(), angle = in.number(),
                        ring = in.number(), position = in.number(), width = in.number();
            bitmap.drawVectorKnob(colour, mode, alpha, cx, cy, r, angle, ring, position, width, in.number());
            break;
        }
        case 7:
        {
            const float cx = in.number(), cy = in.number(), r = in.number(), a0 = in.number(), a1 = in.number(),
                        band = in.number();
            bitmap.drawVectorDial(colour, mode, alpha, cx, cy, r, a0, a1, band, in.number());
            break;
        }
        case 8:
        {
            const float x = in.number(), y = in.number();
            bitmap.beginStroke(x, y, in.number());
            break;
        }
        case 9:
        {
            const float x = in.number(), y = in.number();
            if (in.byte() & 1)
                bitmap.strokeLineTo(x, y);
            else
                bitmap.strokeMoveTo(x, y);
            break;
        }
        case 10:
            if (in.byte() & 1)
                bitmap.strokePath(colour, mode, alpha);
            else
                bitmap.setStrokeWidth(in.number());
            break;
        default:
        {
            values.resize(in.byte());
            for (float& v : values)
                v = in.number();
            // The shift spreads the third value over all magnitudes and both signs; by 31 it
            // leaves 0 or -1. The mask keeps the shift below the 32 bits of the type.
            const int32_t rect[4] = {in.small(), in.small(), int32_t(in.word()) >> (in.byte() & 31), in.small()};
            const float divisor = in.number(), yOffset = in.number();
            // The cast folds alpha into a byte: 384 becomes 128 and 511 becomes 255.
            bitmap.drawCurve(in.byte() & 1, rect, values, colour, mode, 0.0f, divisor, 0.0f, yOffset,
                             uint8_t(alpha));
            break;
        }
        }
    }
    return 0;
}
