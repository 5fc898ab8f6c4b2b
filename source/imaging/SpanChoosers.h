#pragma once
// The two choosers that turn what a caller names (a blend or fill mode, an
// alpha, a tint or colour) into a span function, leaving the span's inputs in
// the destination record's colour and alpha registers. They run once per blit
// or fill, never per row; the span must be called before the next chooser call
// on the same record.
//
// Blend modes:
//   0      automatic: a tint other than 0x808080 tints (mode 10, the colour register takes the tint);
//          else blend by source alpha (11) for an alpha-aware source, copy (12) for any other
//   1, 12  copy; mixed by alpha below 255
//   2      saturating add          3  multiply          4  screen by source alpha
//   5      paint the tint through the source's alpha (glyphs)
//   6 to 9 copy, whatever the alpha
//   10     tint by the colour register (0x80 per channel = unchanged), by source alpha
//   11     blend by source alpha
// Only the low 8 bits of an alpha count. Below 255 the alpha register takes it.
//
//   mode     alpha 255                                     alpha below 255
//   1, 12    0 Copy                                        1 Alpha
//   2        2 Add                                         3 AddAlpha
//   3        4 Multiply                                    5 MultiplyAlpha
//   4        6 Screen                                      7 ScreenAlpha
//   5        10 Paint, colour = alpha << 24 | tint's low 24 bits (both columns)
//   6 to 9   0 Copy                                        0 Copy
//   10       11 Tint, alpha register = 255                 11 Tint
//   11       8 Blend                                       9 BlendAlpha
//   other    0 Copy                                        0 Copy
// Mode 10 named directly tints with whatever the colour register holds (0 in a new record).

#include <cstdint>

#include "imaging/Image.h"
#include "imaging/Spans.h"

/** The tint that leaves colours unchanged. */
constexpr uint32_t kNoTint = 0x808080;

/** The span table index for a blit; writes the destination's registers as the mode needs. */
int32_t sdChooseBlitIndex(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint);

/** The row span for a blit (sdRowSpans at sdChooseBlitIndex). */
sdRowSpan sdChooseBlitSpan(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint);

/** The scaled span for a blit, by the same mapping (sdScaledSpans at sdChooseBlitIndex). */
sdScaledSpan sdChooseScaledBlitSpan(sdImage& dst, const sdImage& src, int32_t mode, int32_t alpha, uint32_t tint);

/**
 * The fill span for a fill mode; writes the colour register (alpha is the low 8 bits):
 *   mode   alpha 255                           alpha below 255
 *   4      sdFillScreen, colour | alpha << 24  the same
 *   3      sdFillMultiply, colour              sdFillMultiply, per channel 255 − (255 − c)·alpha / 256, alpha byte 0
 *   2      sdFillAdd, colour                   sdFillAdd, per channel c·alpha / 256, alpha byte 0
 *   other  sdFillStore, colour                 sdFillBlend, colour | alpha << 24
 */
sdFillSpan sdChooseFillSpan(sdImage& dst, int32_t fillMode, int32_t alpha, uint32_t colour);
