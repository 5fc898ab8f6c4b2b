/*
 * Resolves a mode to a table index or a fill function and, on the way, writes the colour and alpha
 * registers of the destination record that the chosen span will read. The row and scaled choosers
 * both go through sdChooseBlitIndex, so one mapping serves both tables. A chooser has to run
 * before its span, because the span takes its inputs from those registers.
 */
#include "imaging/SpanChoosers.h"

namespace
{
/** Applies f to the blue, green and red bytes of a colour; the alpha byte becomes 0. */
template <typename F>
uint32_t mapChannels(uint32_t colour, F f)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
        out |= f((colour >> shift) & 0xFFu) << shift;
    return out;
}
} // namespace

int32_t sdChooseBlitIndex(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint)
{
    if (mode == 0)
    {
        if (tint != kNoTint)
        {
            dst.fColour = tint;
            mode = 10;
        }
        else
            mode = (src.fFlags & kImageAlphaAware) ? 11 : 12;
    }
    const uint32_t a = uint32_t(alpha) & 0xFFu;
    const bool full = a == 255;
    if (!full)
        dst.fAlpha = a;
    switch (mode)
    {
    case 1:
    case 12: return full ? 0 : 1;
    case 2: return full ? 2 : 3;
    case 3: return full ? 4 : 5;
    case 4: return full ? 6 : 7;
    case 5: dst.fColour = a << 24 | (tint & 0x00FFFFFF); return 10;
    case 10:
        // The tint span reads the alpha register at full alpha too, so 255 is written over
        // whatever an earlier call left; the assignment above the switch covers only smaller
        // values.
        if (full)
            dst.fAlpha = 255;
        return 11;
    case 11: return full ? 8 : 9;
    default: return 0; // 6 to 9 and anything unknown copy
    }
}

sdRowSpan sdChooseBlitSpan(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint)
{
    return sdRowSpans[sdChooseBlitIndex(dst, src, mode, alpha, tint)];
}

sdScaledSpan sdChooseScaledBlitSpan(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint)
{
    return sdScaledSpans[sdChooseBlitIndex(dst, src, mode, alpha, tint)];
}

sdFillSpan sdChooseFillSpan(sdImage& dst, int32_t fillMode, int32_t alpha, uint32_t colour)
{
    const uint32_t a = uint32_t(alpha) & 0xFFu;
    const bool full = a == 255;
    switch (fillMode)
    {
    case 4: dst.fColour = colour | a << 24; return sdFillScreen;
    case 3:
        // Alpha pulls each factor towards 255: c = 0 with alpha 128 gives 255 − 127 = 128.
        dst.fColour = full ? colour : mapChannels(colour, [a](uint32_t c) { return 255 - ((255 - c) * a) / 256; });
        return sdFillMultiply;
    case 2:
        dst.fColour = full ? colour : mapChannels(colour, [a](uint32_t c) { return c * a / 256; });
        return sdFillAdd;
    default:
        if (full)
        {
            dst.fColour = colour;
            return sdFillStore;
        }
        dst.fColour = colour | a << 24;
        return sdFillBlend;
    }
}
