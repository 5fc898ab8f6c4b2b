#pragma once
// Span functions: the inner loops that write one horizontal run of pixels of one
// row. Every pixel the library writes outside the rasteriser goes through one.
//
// Kinds:
//   row span     (image, dst, src, count)                  one source pixel per destination pixel
//   scaled span  (image, dst, srcRow, count, startX, stepX) source pixel srcRow[x >> 16] for
//                x = startX, startX + stepX, … (16.16 fixed point, nearest pixel, 64-bit positions)
//   fill span    (image, dst, count)                       the colour register only
//   mask span    (image, dst, mask, count)                 one coverage byte m per pixel and the colour register
// The image is the destination record: a span reads its colour register c and
// alpha register a and writes nothing of it. A count of 0 or less writes nothing.
// A source run that overlaps its destination run must coincide with it.
//
// Per channel (s source, d destination, c colour register; _A the alpha bytes;
// every division rounds down):
//   blend(x, d, w)  t = x·w + d·(255 − w), (t + (t >> 8) + 1) >> 8
//   screen(x, d, w) blue  255 − (255 − d)·(65791 − x·w) / 65536
//                   green 255 − (255 − d)·((65791 − x·w) / 256) / 256
//                   red   255 − (255 − d)·((65536 − x·w) / 256) / 256
//   lerp(x, d, w)   d + ⌊(x − d)·w / 256⌋
//
//   row span (index)        colour channels                                   alpha byte
//   0  Copy                 s                                                 s_A
//   1  Alpha                blend(s, d, a)                                    0
//   2  Add                  min(255, d + s)                                   0
//   3  AddAlpha             blue min(255, d + (s·a + 255) / 256),             0
//                           green, red min(255, d + s·a / 256)
//   4  Multiply             s·d / 256                                         s_A
//   5  MultiplyAlpha        f·d / 256, f = 255 − (255 − s)·a / 256            s_A
//   6  Screen               screen(s, d, s_A)                                 s_A
//   7  ScreenAlpha          screen(s, d, s_A·a / 256)                         s_A
//   8  Blend                blend(s, d, s_A)                                  0
//   9  BlendAlpha           blend(s, d, s_A·a / 256)                          0
//   10 Paint                blend(c, d, s_A·c_A / 256)                        0
//   11 Tint                 blend(min(255, s·c / 128), d, s_A·a / 256)        0
//
//   sdFillStore     the register word                                         c_A
//   sdFillBlend     blend(c, d, c_A)                                          0
//   sdFillAdd       min(255, d + c)                                           0
//   sdFillMultiply  d·c / 256                                                 c_A
//   sdFillScreen    screen(c, d, c_A)                                         c_A
//
//   sdMaskAdd       blue min(255, d + (c·m + 255) / 256),                     0
//                   green, red min(255, d + c·m / 256)
//   sdMaskMultiply  f·d / 256, f = 255 − (255 − c)·m / 256                    c_A
//   sdMaskScreen    screen(c, d, m·c_A / 256)                                 c_A
//   sdMaskBlend     lerp(c, d, m·c_A / 256)                                   255 − (255 − w)·(255 − d_A) / 256
//
// The functions at namespace level run four pixels at a time with SSE2 and
// finish the run one pixel at a time; namespace sdScalar holds the same spans one
// pixel at a time. Both give the same words bit for bit.

#include <cstdint>

#include "imaging/Image.h"

using sdRowSpan = void (*)(const sdImage& image, uint32_t* dst, const uint32_t* src, int32_t count);
using sdScaledSpan = void (*)(const sdImage& image, uint32_t* dst, const uint32_t* srcRow, int32_t count,
                              int64_t startX, int64_t stepX);
using sdFillSpan = void (*)(const sdImage& image, uint32_t* dst, int32_t count);
using sdMaskSpan = void (*)(const sdImage& image, uint32_t* dst, const uint8_t* mask, int32_t count);

/** Number of entries of the row and scaled span tables. */
constexpr int kSpanTableSize = 12;

#define SD_DECLARE_SPANS                                                                                       \
    void sdSpanCopy(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                      \
    void sdSpanAlpha(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                     \
    void sdSpanAdd(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                       \
    void sdSpanAddAlpha(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                  \
    void sdSpanMultiply(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                  \
    void sdSpanMultiplyAlpha(const sdImage&, uint32_t*, const uint32_t*, int32_t);                             \
    void sdSpanScreen(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                    \
    void sdSpanScreenAlpha(const sdImage&, uint32_t*, const uint32_t*, int32_t);                               \
    void sdSpanBlend(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                     \
    void sdSpanBlendAlpha(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                \
    void sdSpanPaint(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                     \
    void sdSpanTint(const sdImage&, uint32_t*, const uint32_t*, int32_t);                                      \
    void sdSpanCopyScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);              \
    void sdSpanAlphaScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);             \
    void sdSpanAddScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);               \
    void sdSpanAddAlphaScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);          \
    void sdSpanMultiplyScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);          \
    void sdSpanMultiplyAlphaScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);     \
    void sdSpanScreenScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);            \
    void sdSpanScreenAlphaScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);       \
    void sdSpanBlendScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);             \
    void sdSpanBlendAlphaScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);        \
    void sdSpanPaintScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);             \
    void sdSpanTintScaled(const sdImage&, uint32_t*, const uint32_t*, int32_t, int64_t, int64_t);              \
    void sdFillStore(const sdImage&, uint32_t*, int32_t);                                                      \
    void sdFillBlend(const sdImage&, uint32_t*, int32_t);                                                      \
    void sdFillAdd(const sdImage&, uint32_t*, int32_t);                                                        \
    void sdFillMultiply(const sdImage&, uint32_t*, int32_t);                                                   \
    void sdFillScreen(const sdImage&, uint32_t*, int32_t);                                                     \
    void sdMaskAdd(const sdImage&, uint32_t*, const uint8_t*, int32_t);                                        \
    void sdMaskMultiply(const sdImage&, uint32_t*, const uint8_t*, int32_t);                                   \
    void sdMaskScreen(const sdImage&, uint32_t*, const uint8_t*, int32_t);                                     \
    void sdMaskBlend(const sdImage&, uint32_t*, const uint8_t*, int32_t);                                      \
    /** Row spans by table index (0 Copy … 11 Tint). */                                                       \
    extern const sdRowSpan sdRowSpans[kSpanTableSize];                                                         \
    /** Scaled spans by the same index. */                                                                     \
    extern const sdScaledSpan sdScaledSpans[kSpanTableSize];

SD_DECLARE_SPANS

/** The same spans one pixel at a time: the reference of the SIMD ones, kept for tests and benchmarks. */
namespace sdScalar
{
SD_DECLARE_SPANS
} // namespace sdScalar

#undef SD_DECLARE_SPANS
