/*
 * Blends rows of 32-bit pixels in place, from a source row, a source row sampled at fixed-point
 * steps, a constant colour, or a constant colour weighted by coverage bytes. A driver template
 * builds one op from the record's registers, runs its quad over groups of four pixels and its
 * pixel over the remainder, so the two must agree bit for bit. The scalar drivers use pixel alone.
 * One macro instantiates the set twice, with the SSE2 drivers under the plain names and with the
 * scalar ones in sdScalar, and fills the span tables in the choosers' index order.
 */
#include "imaging/Spans.h"

#include <cstring>

#ifndef __SSE2__
#error "the imaging spans are written for SSE2"
#endif
#include <emmintrin.h>

// Each blend kind is one small struct built once per span call from the
// destination record's registers:
//   pixel(s, d) / pixel(d) / pixel(m, d)  the formulas as written, one pixel;
//   quad(...)                             the same for four pixels in SSE2.
// The packed forms keep blue and red in the 16-bit lanes of one vector and green
// and alpha in those of another, so one 16-bit multiply covers two channels of
// four pixels. Every intermediate value fits 16 bits unsigned (products of two
// bytes are at most 65025), and where a formula needs more (the screen law's
// 65791) it is rewritten into an exactly equal form that does fit.

namespace
{
// --- the formulas, one channel --------------------------------------------

inline uint32_t channel(uint32_t p, int shift)
{
    return (p >> shift) & 0xFFu;
}

inline uint32_t alphaByte(uint32_t p)
{
    return p >> 24;
}

// Nothing is masked here: each argument must be at most 255, or its upper bits run into the next
// channel.
inline uint32_t pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    return a << 24 | r << 16 | g << 8 | b;
}

// Weighted mean of x and d with the exact floor of a division by 255, done with shifts. For x =
// 200, d = 100, w = 128: t = 38300, t >> 8 = 149, and 38450 >> 8 = 150. Weight 255 gives exactly x
// and weight 0 exactly d.
inline uint32_t blendChannel(uint32_t x, uint32_t d, uint32_t w)
{
    const uint32_t t = x * w + d * (255 - w);
    return (t + (t >> 8) + 1) >> 8;
}

// The three screen laws cut off fractions at different points, so they are not interchangeable: x
// = w = 255 over d = 0 gives 253 here, 254 in screenGreen and 255 in screenRed. With w = 0 all
// three return d. The largest product, 255 × 65791, fits a signed 32-bit integer.
inline uint32_t screenBlue(int32_t x, int32_t d, int32_t w)
{
    return uint32_t(255 - ((255 - d) * (65791 - x * w)) / 65536);
}

// Divides by 256 twice, dropping a fraction each time: x = w = 255 leaves 766 / 256 = 2, and over
// d = 0 that is 255 − 510 / 256 = 254.
inline uint32_t screenGreen(int32_t x, int32_t d, int32_t w)
{
    return uint32_t(255 - ((255 - d) * ((65791 - x * w) / 256)) / 256);
}

// Starts from 65536 instead of 65791, which makes the factor smaller for most products: x = w =
// 255 leaves 511 / 256 = 1, and over d = 0 that is 255 − 255 / 256 = 255.
inline uint32_t screenRed(int32_t x, int32_t d, int32_t w)
{
    return uint32_t(255 - ((255 - d) * ((65536 - x * w) / 256)) / 256);
}

// d + ⌊(x − d)·w / 256⌋; the shift of a negative product rounds towards minus infinity.
inline uint32_t lerpChannel(int32_t x, int32_t d, int32_t w)
{
    // A division would round towards zero and differ from the packed form: x = 0, d = 255, w = 128
    // gives −32640 >> 8 = −128 and so 127, where −32640 / 256 = −127 would give 128.
    return uint32_t(d + (((x - d) * w) >> 8));
}

inline uint32_t minAdd(uint32_t d, uint32_t add)
{
    return d + add > 255 ? 255 : d + add;
}

/** Applies f(channel of x, channel of d) to blue, green and red; the alpha byte is given. */
template <typename F>
inline uint32_t perChannel(uint32_t x, uint32_t d, uint32_t alpha, F f)
{
    // The third argument is the channel's index, 0 for blue to 2 for red; the scaled adds need it
    // because they round blue differently from the other two.
    return pack(f(channel(x, 0), channel(d, 0), 0), f(channel(x, 8), channel(d, 8), 1),
                f(channel(x, 16), channel(d, 16), 2), alpha);
}

inline uint32_t blendPixel(uint32_t x, uint32_t d, uint32_t w)
{
    // The alpha byte becomes 0 whatever x and d held, so the destination's alpha does not survive
    // a blend, not even one with weight 0.
    return perChannel(x, d, 0, [w](uint32_t xc, uint32_t dc, int) { return blendChannel(xc, dc, w); });
}

inline uint32_t screenPixel(uint32_t x, uint32_t d, uint32_t w, uint32_t alpha)
{
    const auto iw = int32_t(w);
    // The weight and the stored alpha are separate arguments because an alpha register may scale
    // the weight while the source's own alpha byte is still the one written.
    return pack(screenBlue(int32_t(channel(x, 0)), int32_t(channel(d, 0)), iw),
                screenGreen(int32_t(channel(x, 8)), int32_t(channel(d, 8)), iw),
                screenRed(int32_t(channel(x, 16)), int32_t(channel(d, 16)), iw), alpha);
}

// --- the same in SSE2, four pixels ----------------------------------------

inline __m128i splat32(uint32_t v)
{
    return _mm_set1_epi32(int32_t(v));
}

inline __m128i splat16(uint32_t v)
{
    return _mm_set1_epi16(int16_t(v));
}

/** Blue and red of four pixels in 16-bit lanes (blue in the even ones). */
inline __m128i blueRed(__m128i p)
{
    return _mm_and_si128(p, splat32(0x00FF00FF));
}

/** Green and alpha of four pixels in 16-bit lanes (green in the even ones). */
inline __m128i greenAlpha(__m128i p)
{
    // The shift works inside each 16-bit lane, so blue and red fall off the low end and no mask is
    // needed.
    return _mm_srli_epi16(p, 8);
}

/** The alpha byte of each pixel in the low half of its 32-bit lane. */
inline __m128i alphaLanes(__m128i p)
{
    return _mm_srli_epi32(p, 24);
}

/** A per-pixel value below 2^16 (in the low half of its 32-bit lane) copied into both 16-bit lanes. */
inline __m128i bothLanes(__m128i v)
{
    // Gives both channels that share a 32-bit lane the same weight, ready for a 16-bit multiply.
    return _mm_or_si128(v, _mm_slli_epi32(v, 16));
}

/** (x·y) >> 8 of per-pixel values below 256 held in the low halves of 32-bit lanes. */
inline __m128i productShift8(__m128i x, __m128i y)
{
    // The high halves are 0 in both operands, so the 16-bit multiply leaves the whole product, at
    // most 65025, alone in its 32-bit lane. An operand with both halves filled would spoil the
    // result, which is why callers apply bothLanes only afterwards.
    return _mm_srli_epi32(_mm_mullo_epi16(x, y), 8);
}

/** Pixels from blue/red and green lanes (each at most 255), alpha byte 0. */
inline __m128i joinColour(__m128i rb, __m128i ga)
{
    // The shift moves green to the high byte of the low lane, between blue and red. The fourth
    // channel lands in the top byte and is masked away, so callers may leave anything computed
    // there.
    return _mm_and_si128(_mm_or_si128(rb, _mm_slli_epi16(ga, 8)), splat32(0x00FFFFFF));
}

/** Pixels from blue/red and green lanes, alpha bytes taken from the given pixels. */
inline __m128i joinWithAlpha(__m128i rb, __m128i ga, __m128i alphaFrom)
{
    return _mm_or_si128(joinColour(rb, ga), _mm_and_si128(alphaFrom, splat32(0xFF000000)));
}

inline __m128i blendLanes(__m128i x, __m128i d, __m128i w)
{
    // The two products add up to at most 255 × 255 = 65025, because the weights sum to 255; the
    // 16-bit sum cannot wrap.
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, w), _mm_mullo_epi16(d, _mm_sub_epi16(splat16(255), w)));
    // The same division by 255 as in blendChannel. At its largest the sum is 65025 + 254 + 1 =
    // 65280, still within 16 bits, and the shift must be the logical one because the top bit can
    // be set.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), splat16(1)), 8);
}

/** blend(x, d, w) of four pixels, w per pixel in both 16-bit lanes; alpha byte 0. */
inline __m128i blendQuad(__m128i xRB, __m128i xGA, __m128i d, __m128i w)
{
    // The alpha lanes are blended along with green, since they share a vector, and then dropped by
    // joinColour.
    return joinColour(blendLanes(xRB, blueRed(d), w), blendLanes(xGA, greenAlpha(d), w));
}

// Screen with xw = x·w (at most 65025) and D = 255 − d:
//   green: (65791 − xw) / 256 = 256 − xw / 256, so 255 − D·(256 − (xw >> 8)) / 256;
//   red:   (65536 − xw) / 256 = 256 − ⌈xw / 256⌉, so 255 − D·(256 − ((xw + 255) >> 8)) / 256;
//   blue:  255 − ⌊D·(65536 − z) / 65536⌋ with z = xw − 255 is d + ⌈D·z / 65536⌉ for z ≥ 0,
//          and d for z < 0 (D·|z| < 65536), so d + ⌈D·max(z, 0) / 65536⌉ throughout; the
//          ceiling is the high half of the product plus one when its low half is not 0.
inline __m128i screenGreenLanes(__m128i xw, __m128i d)
{
    // Here xw holds unsigned 16-bit products and d channel values up to 255. The factor q lies
    // between 2 and 256, so dInv × q is at most 65280 and fits.
    const __m128i dInv = _mm_sub_epi16(splat16(255), d);
    const __m128i q = _mm_sub_epi16(splat16(256), _mm_srli_epi16(xw, 8));
    return _mm_sub_epi16(splat16(255), _mm_srli_epi16(_mm_mullo_epi16(dInv, q), 8));
}

// Computes both laws for every lane and keeps blue from the even lanes and red from the odd ones,
// as the two channels share a vector but not a rounding rule.
inline __m128i screenBlueRedLanes(__m128i xw, __m128i d)
{
    const __m128i dInv = _mm_sub_epi16(splat16(255), d);
    // Adding 255 before the shift rounds the quotient up. The largest sum, 65025 + 255 = 65280,
    // does not wrap.
    const __m128i q = _mm_sub_epi16(splat16(256), _mm_srli_epi16(_mm_add_epi16(xw, splat16(255)), 8));
    const __m128i red = _mm_sub_epi16(splat16(255), _mm_srli_epi16(_mm_mullo_epi16(dInv, q), 8));
    // The saturating subtraction is what yields max(z, 0); a plain one would wrap to a large
    // unsigned value for products below 255.
    const __m128i z = _mm_subs_epu16(xw, splat16(255));
    const __m128i high = _mm_mulhi_epu16(dInv, z);
    // The comparison yields −1 in lanes whose low half is 0, which cancels the 1 added below. With
    // xw = 65025 and d = 0, z = 64770 and the product is 252 × 65536 + 1278, so blue becomes 252 +
    // 1 = 253, as in screenBlue.
    const __m128i lowIsZero = _mm_cmpeq_epi16(_mm_mullo_epi16(dInv, z), _mm_setzero_si128());
    const __m128i blue = _mm_add_epi16(d, _mm_add_epi16(_mm_add_epi16(high, splat16(1)), lowIsZero));
    const __m128i blueLanes = splat32(0x0000FFFF);
    // The complement of the mask selects the odd lanes, so red needs no constant of its own.
    return _mm_or_si128(_mm_and_si128(blueLanes, blue), _mm_andnot_si128(blueLanes, red));
}

/** screen(x, d, w) of four pixels, w per pixel in both 16-bit lanes; alpha byte 0. */
inline __m128i screenQuad(__m128i xRB, __m128i xGA, __m128i d, __m128i w)
{
    // The products are formed here and handed on as unsigned lanes. ScreenFill bypasses this
    // function because its products never change within a span.
    return joinColour(screenBlueRedLanes(_mm_mullo_epi16(xRB, w), blueRed(d)),
                      screenGreenLanes(_mm_mullo_epi16(xGA, w), greenAlpha(d)));
}

/** The alpha register's weight in every 16-bit lane. */
inline __m128i alphaRegister(const sdImage& image)
{
    return splat16(image.fAlpha & 0xFFu);
}

// --- row kinds: pixel(s, d), quad(s, d) -------------------------------------

struct CopyOp
{
    explicit CopyOp(const sdImage&) {}
    // The source's alpha byte travels with its colours, and d is ignored.
    uint32_t pixel(uint32_t s, uint32_t) const { return s; }
    __m128i quad(__m128i s, __m128i) const { return s; }
};

// Mixes source and destination by the alpha register alone; the source's own alpha byte has no
// influence. In this and the other ops the scalar members must stay declared before the vectors,
// because members are initialised in declaration order and the vectors are built from them.
struct AlphaOp
{
    uint32_t a;
    __m128i w;
    explicit AlphaOp(const sdImage& image) : a(image.fAlpha & 0xFFu), w(splat16(a)) {}
    uint32_t pixel(uint32_t s, uint32_t d) const { return blendPixel(s, d, a); }
    __m128i quad(__m128i s, __m128i d) const { return blendQuad(blueRed(s), greenAlpha(s), d, w); }
};

struct AddOp
{
    explicit AddOp(const sdImage&) {}
    uint32_t pixel(uint32_t s, uint32_t d) const
    {
        return perChannel(s, d, 0, [](uint32_t sc, uint32_t dc, int) { return minAdd(dc, sc); });
    }
    // Bytes saturate one by one, so the sum of the alpha bytes cannot carry into another channel;
    // the mask then clears it to match pixel.
    __m128i quad(__m128i s, __m128i d) const { return _mm_and_si128(_mm_adds_epu8(s, d), splat32(0x00FFFFFF)); }
};

// Scales the source by the register and adds it with saturation. Its vector weight fills every
// 16-bit lane, since one weight applies to all four pixels.
struct AddAlphaOp
{
    uint32_t a;
    __m128i w;
    explicit AddAlphaOp(const sdImage& image) : a(image.fAlpha & 0xFFu), w(splat16(a)) {}
    uint32_t pixel(uint32_t s, uint32_t d) const
    {
        return perChannel(s, d, 0, [this](uint32_t sc, uint32_t dc, int i) {
            // Blue rounds up and the others down: a channel of 1 at register 128 adds (128 + 255)
            // / 256 = 1 to blue but 128 / 256 = 0 to green or red.
            return minAdd(dc, i == 0 ? (sc * a + 255) / 256 : sc * a / 256);
        });
    }
    __m128i quad(__m128i s, __m128i d) const
    {
        // 255 is added before the shift in the blue lanes only.
        const __m128i rb = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(blueRed(s), w), splat32(0x000000FF)), 8);
        const __m128i ga = _mm_srli_epi16(_mm_mullo_epi16(greenAlpha(s), w), 8);
        // joinColour leaves alpha 0, but d still brings its own alpha byte into the sum, so the
        // final mask is needed.
        return _mm_and_si128(_mm_adds_epu8(d, joinColour(rb, ga)), splat32(0x00FFFFFF));
    }
};

struct MultiplyOp
{
    explicit MultiplyOp(const sdImage&) {}
    uint32_t pixel(uint32_t s, uint32_t d) const
    {
        // Dividing by 256 rather than 255 means white is not neutral: 255 × 200 / 256 = 199. The
        // alpha byte comes from the source.
        return perChannel(s, d, alphaByte(s), [](uint32_t sc, uint32_t dc, int) { return sc * dc / 256; });
    }
    __m128i quad(__m128i s, __m128i d) const
    {
        const __m128i rb = _mm_srli_epi16(_mm_mullo_epi16(blueRed(s), blueRed(d)), 8);
        const __m128i ga = _mm_srli_epi16(_mm_mullo_epi16(greenAlpha(s), greenAlpha(d)), 8);
        // The top lanes hold a product of the two alphas, which is discarded in favour of the
        // source's alpha byte.
        return joinWithAlpha(rb, ga, s);
    }
};

struct MultiplyAlphaOp
{
    uint32_t a;
    __m128i w;
    explicit MultiplyAlphaOp(const sdImage& image) : a(image.fAlpha & 0xFFu), w(splat16(a)) {}
    uint32_t pixel(uint32_t s, uint32_t d) const
    {
        return perChannel(s, d, alphaByte(s), [this](uint32_t sc, uint32_t dc, int) {
            // The register moves the factor from 255 towards the source channel. With sc = 0 and a
            // = 128, f = 255 − 127 = 128, which turns dc = 200 into 100; with a = 0 the factor is
            // 255 for any source.
            const uint32_t f = 255 - ((255 - sc) * a) / 256;
            return f * dc / 256;
        });
    }
    // The packed form of the factor and product in pixel, applied alike to blue/red and
    // green/alpha lanes. Every subtraction starts from 255 with an operand no larger, so no lane
    // goes negative.
    __m128i lanes(__m128i sLanes, __m128i dLanes) const
    {
        const __m128i f = _mm_sub_epi16(splat16(255),
                                        _mm_srli_epi16(_mm_mullo_epi16(_mm_sub_epi16(splat16(255), sLanes), w), 8));
        return _mm_srli_epi16(_mm_mullo_epi16(f, dLanes), 8);
    }
    __m128i quad(__m128i s, __m128i d) const
    {
        return joinWithAlpha(lanes(blueRed(s), blueRed(d)), lanes(greenAlpha(s), greenAlpha(d)), s);
    }
};

struct ScreenOp
{
    explicit ScreenOp(const sdImage&) {}
    // The source's alpha serves twice, as the weight of the screen and as the alpha byte of the
    // result.
    uint32_t pixel(uint32_t s, uint32_t d) const { return screenPixel(s, d, alphaByte(s), alphaByte(s)); }
    __m128i quad(__m128i s, __m128i d) const
    {
        const __m128i w = bothLanes(alphaLanes(s));
        return _mm_or_si128(screenQuad(blueRed(s), greenAlpha(s), d, w), _mm_and_si128(s, splat32(0xFF000000)));
    }
};

// Screen with a weight that is the source alpha scaled by the register. The register is kept in
// 32-bit lanes, not 16-bit ones, as productShift8 requires.
struct ScreenAlphaOp
{
    uint32_t a;
    __m128i a32;
    explicit ScreenAlphaOp(const sdImage& image) : a(image.fAlpha & 0xFFu), a32(splat32(a)) {}
    // Only the weight is scaled: source alpha 255 with register 128 screens with 255 × 128 / 256 =
    // 127, yet 255 is stored as the alpha byte.
    uint32_t pixel(uint32_t s, uint32_t d) const { return screenPixel(s, d, alphaByte(s) * a / 256, alphaByte(s)); }
    __m128i quad(__m128i s, __m128i d) const
    {
        const __m128i w = bothLanes(productShift8(alphaLanes(s), a32));
        return _mm_or_si128(screenQuad(blueRed(s), greenAlpha(s), d, w), _mm_and_si128(s, splat32(0xFF000000)));
    }
};

// Blends by the source's alpha alone. Alpha 0 keeps the destination's colours and alpha 255
// replaces them exactly; in both cases the stored alpha byte is 0.
struct BlendOp
{
    explicit BlendOp(const sdImage&) {}
    uint32_t pixel(uint32_t s, uint32_t d) const { return blendPixel(s, d, alphaByte(s)); }
    __m128i quad(__m128i s, __m128i d) const
    {
        // Each pixel has its own weight here, so it is taken from the source on every call instead
        // of once in the constructor.
        return blendQuad(blueRed(s), greenAlpha(s), d, bothLanes(alphaLanes(s)));
    }
};

// Blends by source alpha times register over 256. Even 255 × 255 / 256 is only 254, so this op
// cannot fully replace a destination; the choosers use BlendOp when alpha is 255.
struct BlendAlphaOp
{
    uint32_t a;
    __m128i a32;
    explicit BlendAlphaOp(const sdImage& image) : a(image.fAlpha & 0xFFu), a32(splat32(a)) {}
    uint32_t pixel(uint32_t s, uint32_t d) const { return blendPixel(s, d, alphaByte(s) * a / 256); }
    __m128i quad(__m128i s, __m128i d) const
    {
        return blendQuad(blueRed(s), greenAlpha(s), d, bothLanes(productShift8(alphaLanes(s), a32)));
    }
};

// Lays one constant colour through the source's alpha; the source's blue, green and red are never
// used. The register's alpha is not read either, because the strength sits in the colour's top
// byte. At 255 for both alphas the weight is 255 × 255 / 256 = 254.
struct PaintOp
{
    uint32_t c;
    __m128i cRB, cGA, cA;
    explicit PaintOp(const sdImage& image)
        : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))), cA(splat32(alphaByte(c)))
    {
    }
    uint32_t pixel(uint32_t s, uint32_t d) const { return blendPixel(c, d, alphaByte(s) * alphaByte(c) / 256); }
    __m128i quad(__m128i s, __m128i d) const
    {
        // The colour's alpha is held in 32-bit lanes for the product, and the resulting weight is
        // spread to both lanes only after the shift.
        return blendQuad(cRB, cGA, d, bothLanes(productShift8(alphaLanes(s), cA)));
    }
};

// Multiplies the source by the colour register and blends the result by source alpha times the
// alpha register. Both registers are read at every alpha, so both must be set before the span
// runs.
struct TintOp
{
    uint32_t c, a;
    __m128i cRB, cGA, a32;
    explicit TintOp(const sdImage& image)
        : c(image.fColour), a(image.fAlpha & 0xFFu), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))),
          a32(splat32(a))
    {
    }
    uint32_t pixel(uint32_t s, uint32_t d) const
    {
        const uint32_t v = perChannel(s, c, 0, [](uint32_t sc, uint32_t cc, int) {
            // Dividing by 128 makes a colour byte of 128 neutral and lets larger ones brighten, so
            // a clamp is needed: 200 × 255 / 128 = 398 becomes 255.
            const uint32_t t = sc * cc / 128;
            return t > 255 ? 255 : t;
        });
        return blendPixel(v, d, alphaByte(s) * a / 256);
    }
    __m128i quad(__m128i s, __m128i d) const
    {
        // SSE2 has only a signed 16-bit minimum. It serves here because the logical shift has
        // already brought the product down to at most 65025 >> 7 = 508, well inside the signed
        // range.
        const __m128i vRB = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(blueRed(s), cRB), 7), splat16(255));
        const __m128i vGA = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(greenAlpha(s), cGA), 7), splat16(255));
        return blendQuad(vRB, vGA, d, bothLanes(productShift8(alphaLanes(s), a32)));
    }
};

// --- fill kinds: pixel(d), quad(d) ------------------------------------------

struct StoreFill
{
    // The colour register is stored whole, alpha byte included.
    uint32_t c;
    __m128i cQuad;
    explicit StoreFill(const sdImage& image) : c(image.fColour), cQuad(splat32(c)) {}
    uint32_t pixel(uint32_t) const { return c; }
    __m128i quad(__m128i) const { return cQuad; }
};

// Blends one constant colour, weighted by the colour's own top byte; the alpha register plays no
// part. As the weight is the same for all pixels, it is spread over the lanes once in the
// constructor.
struct BlendFill
{
    uint32_t c;
    __m128i cRB, cGA, w;
    explicit BlendFill(const sdImage& image)
        : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))), w(splat16(alphaByte(c)))
    {
    }
    uint32_t pixel(uint32_t d) const { return blendPixel(c, d, alphaByte(c)); }
    __m128i quad(__m128i d) const { return blendQuad(cRB, cGA, d, w); }
};

struct AddFill
{
    uint32_t c;
    __m128i cQuad;
    explicit AddFill(const sdImage& image) : c(image.fColour), cQuad(splat32(c & 0x00FFFFFF)) {}
    uint32_t pixel(uint32_t d) const
    {
        return perChannel(c, d, 0, [](uint32_t cc, uint32_t dc, int) { return minAdd(dc, cc); });
    }
    // The colour's alpha was removed in the constructor, but the destination's is still in the
    // sum, so the mask stays necessary.
    __m128i quad(__m128i d) const { return _mm_and_si128(_mm_adds_epu8(d, cQuad), splat32(0x00FFFFFF)); }
};

// Multiplies the destination by the colour over 256 and writes the colour's alpha byte. The full
// colour is kept in cQuad only so that joinWithAlpha can take that byte from it.
struct MultiplyFill
{
    uint32_t c;
    __m128i cRB, cGA, cQuad;
    explicit MultiplyFill(const sdImage& image)
        : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))), cQuad(splat32(c))
    {
    }
    uint32_t pixel(uint32_t d) const
    {
        return perChannel(c, d, alphaByte(c), [](uint32_t cc, uint32_t dc, int) { return dc * cc / 256; });
    }
    __m128i quad(__m128i d) const
    {
        const __m128i rb = _mm_srli_epi16(_mm_mullo_epi16(blueRed(d), cRB), 8);
        const __m128i ga = _mm_srli_epi16(_mm_mullo_epi16(greenAlpha(d), cGA), 8);
        return joinWithAlpha(rb, ga, cQuad);
    }
};

// Screens one constant colour with its own alpha byte as the weight. Colour and weight do not
// change during a span, so their products are formed once in the constructor and quad starts
// straight from them.
struct ScreenFill
{
    uint32_t c;
    __m128i xwRB, xwGA, cAlpha;
    explicit ScreenFill(const sdImage& image)
        : c(image.fColour), xwRB(_mm_mullo_epi16(blueRed(splat32(c)), splat16(alphaByte(c)))),
          xwGA(_mm_mullo_epi16(greenAlpha(splat32(c)), splat16(alphaByte(c)))), cAlpha(splat32(c & 0xFF000000))
    {
    }
    uint32_t pixel(uint32_t d) const { return screenPixel(c, d, alphaByte(c), alphaByte(c)); }
    __m128i quad(__m128i d) const
    {
        // Calls the lane functions directly, as screenQuad would multiply by the weight a second
        // time.
        return _mm_or_si128(
            joinColour(screenBlueRedLanes(xwRB, blueRed(d)), screenGreenLanes(xwGA, greenAlpha(d))), cAlpha);
    }
};

// --- mask kinds: pixel(m, d), quad(m, d) with m per pixel in its 32-bit lane --

struct AddMask
{
    // The colour's top byte takes no part in this op: coverage alone scales what is added, and the
    // result's alpha byte is 0.
    uint32_t c;
    __m128i cRB, cGA;
    explicit AddMask(const sdImage& image) : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))) {}
    uint32_t pixel(uint32_t m, uint32_t d) const
    {
        return perChannel(c, d, 0, [m](uint32_t cc, uint32_t dc, int i) {
            // Blue rounds up as in AddAlphaOp: a colour byte of 255 at coverage 255 adds 65280 /
            // 256 = 255 to blue but 65025 / 256 = 254 to green and red. Coverage 0 adds nothing to
            // any of them.
            return minAdd(dc, i == 0 ? (cc * m + 255) / 256 : cc * m / 256);
        });
    }
    __m128i quad(__m128i m, __m128i d) const
    {
        const __m128i m16 = bothLanes(m);
        // The constant puts 255 into the even lanes only, which hold blue; the largest sum, 65280,
        // still fits.
        const __m128i rb = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(cRB, m16), splat32(0x000000FF)), 8);
        const __m128i ga = _mm_srli_epi16(_mm_mullo_epi16(cGA, m16), 8);
        return _mm_and_si128(_mm_adds_epu8(d, joinColour(rb, ga)), splat32(0x00FFFFFF));
    }
};

// Multiplies the destination by a colour whose effect fades with falling coverage. The inverted
// colour is precomputed because the formula uses the colour only as 255 − c.
struct MultiplyMask
{
    uint32_t c;
    __m128i cInvRB, cInvGA, cQuad;
    explicit MultiplyMask(const sdImage& image)
        : c(image.fColour), cInvRB(_mm_sub_epi16(splat16(255), blueRed(splat32(c)))),
          cInvGA(_mm_sub_epi16(splat16(255), greenAlpha(splat32(c)))), cQuad(splat32(c))
    {
    }
    uint32_t pixel(uint32_t m, uint32_t d) const
    {
        return perChannel(c, d, alphaByte(c), [m](uint32_t cc, uint32_t dc, int) {
            // Coverage takes the role the register has in MultiplyAlphaOp: a colour byte of 55 at
            // coverage 128 gives f = 255 − 200 × 128 / 256 = 155, and dc = 100 becomes 15500 / 256
            // = 60.
            const uint32_t f = 255 - ((255 - cc) * m) / 256;
            return f * dc / 256;
        });
    }
    static __m128i lanes(__m128i cInv, __m128i m16, __m128i dLanes)
    {
        const __m128i f = _mm_sub_epi16(splat16(255), _mm_srli_epi16(_mm_mullo_epi16(cInv, m16), 8));
        return _mm_srli_epi16(_mm_mullo_epi16(f, dLanes), 8);
    }
    __m128i quad(__m128i m, __m128i d) const
    {
        const __m128i m16 = bothLanes(m);
        // The alpha byte is the colour's for every pixel of the span, whatever its coverage.
        return joinWithAlpha(lanes(cInvRB, m16, blueRed(d)), lanes(cInvGA, m16, greenAlpha(d)), cQuad);
    }
};

// Screens a constant colour with the weight coverage × colour alpha / 256. Coverage changes the
// weight only; the stored alpha byte is always the colour's.
struct ScreenMask
{
    uint32_t c;
    __m128i cRB, cGA, cA, cAlpha;
    explicit ScreenMask(const sdImage& image)
        : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))), cA(splat32(alphaByte(c))),
          cAlpha(splat32(c & 0xFF000000))
    {
    }
    uint32_t pixel(uint32_t m, uint32_t d) const { return screenPixel(c, d, m * alphaByte(c) / 256, alphaByte(c)); }
    __m128i quad(__m128i m, __m128i d) const
    {
        return _mm_or_si128(screenQuad(cRB, cGA, d, bothLanes(productShift8(m, cA))), cAlpha);
    }
};

// Lays a constant colour over the destination by coverage. It is the one op here whose resulting
// alpha byte depends on the destination's, and it interpolates over 256 where the other blends
// divide by 255.
struct BlendMask
{
    uint32_t c;
    __m128i cRB, cGA, cA;
    explicit BlendMask(const sdImage& image)
        : c(image.fColour), cRB(blueRed(splat32(c))), cGA(greenAlpha(splat32(c))), cA(splat32(alphaByte(c)))
    {
    }
    uint32_t pixel(uint32_t m, uint32_t d) const
    {
        // The weight reaches at most 255 × 255 / 256 = 254, so even full coverage by an opaque
        // colour keeps a trace of the destination.
        const uint32_t w = m * alphaByte(c) / 256;
        // Multiplies the two remaining transparencies: coverage 255 with colour alpha 128 gives w
        // = 127, and over alpha 0 the result is 255 − 128 × 255 / 256 = 128. A destination alpha
        // of 255 stays 255.
        const uint32_t alpha = 255 - ((255 - w) * (255 - alphaByte(d))) / 256;
        return perChannel(c, d, alpha, [w](uint32_t cc, uint32_t dc, int) {
            return lerpChannel(int32_t(cc), int32_t(dc), int32_t(w));
        });
    }
    // d + ⌊(x − d)·w / 256⌋ = ⌊(x·w + d·(256 − w)) / 256⌋, whose sum is at most 255·256: no sign, 16 bits.
    static __m128i lerpLanes(__m128i x, __m128i d, __m128i w)
    {
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, w), _mm_mullo_epi16(d, _mm_sub_epi16(splat16(256), w)));
        return _mm_srli_epi16(t, 8);
    }
    __m128i quad(__m128i m, __m128i d) const
    {
        // Both forms of the weight are needed: the 32-bit one for the alpha product below, the
        // doubled one for the colour lanes.
        const __m128i w32 = productShift8(m, cA);
        const __m128i w = bothLanes(w32);
        const __m128i colour = joinColour(lerpLanes(cRB, blueRed(d), w), lerpLanes(cGA, greenAlpha(d), w));
        // The subtractions are 32 bits wide and their results lie between 0 and 255, so the high
        // halves stay 0 as productShift8 needs.
        const __m128i alpha = _mm_sub_epi32(
            splat32(255), productShift8(_mm_sub_epi32(splat32(255), w32), _mm_sub_epi32(splat32(255), alphaLanes(d))));
        // joinColour left the top byte at 0, so the new alpha can simply be ORed in.
        return _mm_or_si128(colour, _mm_slli_epi32(alpha, 24));
    }
};

// --- drivers ------------------------------------------------------------------

inline __m128i load(const uint32_t* p)
{
    // The unaligned form is required because a span can begin at any pixel of a row, not just at a
    // 16-byte boundary.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(uint32_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

/** Four coverage bytes, one in the low byte of each 32-bit lane. */
inline __m128i loadMask(const uint8_t* mask)
{
    // Copying exactly four bytes means nothing past the group is read, and memcpy works for any
    // alignment of the mask.
    int32_t four;
    std::memcpy(&four, mask, 4);
    const __m128i zero = _mm_setzero_si128();
    // Two interleavings with zero widen the bytes to 16 and then to 32 bits. The order is kept on
    // this little-endian platform: mask[0] ends up in the lowest lane, beside the first of the
    // four pixels.
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
}

// Applies the op's one-pixel formula along the row. It defines the results that rowSimd has to
// reproduce.
template <typename Op>
void rowScalar(const sdImage& image, uint32_t* dst, const uint32_t* src, int32_t count)
{
    if (count <= 0)
        return;
    // The registers are read once here, so they must hold the span's inputs before the call.
    const Op op(image);
    for (int32_t i = 0; i < count; ++i)
        dst[i] = op.pixel(src[i], dst[i]);
}

template <typename Op>
void rowSimd(const sdImage& image, uint32_t* dst, const uint32_t* src, int32_t count)
{
    if (count <= 0)
        return;
    const Op op(image);
    int32_t i = 0;
    // Four source pixels are read before any is stored. The source may be dst itself, but one
    // starting one to three pixels before dst would give other results than rowScalar.
    for (; i + 4 <= count; i += 4)
        store(dst + i, op.quad(load(src + i), load(dst + i)));
    // Finishes the zero to three pixels left over, without reading or writing beyond count: a
    // count of 7 is one group and three single pixels.
    for (; i < count; ++i)
        dst[i] = op.pixel(src[i], dst[i]);
}

// Samples the source at positions in 16.16 fixed point, taking the pixel whose column is the whole
// part. A step of 32768 from 0 reads columns 0, 0, 1, 1; a negative step walks the row backwards.
template <typename Op>
void scaledScalar(const sdImage& image, uint32_t* dst, const uint32_t* srcRow, int32_t count, int64_t startX,
                  int64_t stepX)
{
    if (count <= 0)
        return;
    const Op op(image);
    int64_t x = startX;
    // Nothing is clamped: the caller must choose start and step so that every x >> 16 used lies
    // within the source row. The position is 64 bits wide, which leaves room for columns above
    // 32767.
    for (int32_t i = 0; i < count; ++i, x += stepX)
        dst[i] = op.pixel(srcRow[x >> 16], dst[i]);
}

template <typename Op>
void scaledSimd(const sdImage& image, uint32_t* dst, const uint32_t* srcRow, int32_t count, int64_t startX,
                int64_t stepX)
{
    if (count <= 0)
        return;
    const Op op(image);
    int64_t x = startX;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4)
    {
        // SSE2 cannot load from four separate indices, so the pixels are fetched singly. Each
        // position is computed from x, which gives the same columns as the repeated addition in
        // scaledScalar.
        const uint32_t s0 = srcRow[x >> 16];
        const uint32_t s1 = srcRow[(x + stepX) >> 16];
        const uint32_t s2 = srcRow[(x + 2 * stepX) >> 16];
        const uint32_t s3 = srcRow[(x + 3 * stepX) >> 16];
        x += 4 * stepX;
        // The intrinsic takes the highest lane first, hence the reversed order: s0 must land in
        // the lowest lane to meet dst[i].
        const __m128i s = _mm_set_epi32(int32_t(s3), int32_t(s2), int32_t(s1), int32_t(s0));
        store(dst + i, op.quad(s, load(dst + i)));
    }
    // x already points at the first pixel after the last group, so the remainder continues the
    // sequence without a jump.
    for (; i < count; ++i, x += stepX)
        dst[i] = op.pixel(srcRow[x >> 16], dst[i]);
}

// Fills have no source row: the op holds the colour, and each destination pixel is the only other
// input.
template <typename Op>
void fillScalar(const sdImage& image, uint32_t* dst, int32_t count)
{
    if (count <= 0)
        return;
    const Op op(image);
    for (int32_t i = 0; i < count; ++i)
        dst[i] = op.pixel(dst[i]);
}

template <typename Op>
void fillSimd(const sdImage& image, uint32_t* dst, int32_t count)
{
    if (count <= 0)
        return;
    const Op op(image);
    int32_t i = 0;
    // The destination is loaded for every fill kind, including StoreFill, which ignores it, so
    // that one driver serves them all.
    for (; i + 4 <= count; i += 4)
        store(dst + i, op.quad(load(dst + i)));
    for (; i < count; ++i)
        dst[i] = op.pixel(dst[i]);
}

// Walks the coverage bytes and the pixels in step. A coverage of 0 does not skip the pixel: the op
// still runs and writes its result, including the alpha byte.
template <typename Op>
void maskScalar(const sdImage& image, uint32_t* dst, const uint8_t* mask, int32_t count)
{
    if (count <= 0)
        return;
    const Op op(image);
    for (int32_t i = 0; i < count; ++i)
        dst[i] = op.pixel(mask[i], dst[i]);
}

template <typename Op>
void maskSimd(const sdImage& image, uint32_t* dst, const uint8_t* mask, int32_t count)
{
    if (count <= 0)
        return;
    const Op op(image);
    int32_t i = 0;
    // Mask and pixels advance by the same four positions, so the mask needs exactly count bytes
    // and no padding after them.
    for (; i + 4 <= count; i += 4)
        store(dst + i, op.quad(loadMask(mask + i), load(dst + i)));
    for (; i < count; ++i)
        dst[i] = op.pixel(mask[i], dst[i]);
}
} // namespace

// --- the named spans ----------------------------------------------------------

#define SD_DEFINE_SPANS(ROW, SCALED, FILL, MASK)                                                               \
    void sdSpanCopy(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<CopyOp>(i, d, s, n); }   \
    void sdSpanAlpha(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<AlphaOp>(i, d, s, n); } \
    void sdSpanAdd(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<AddOp>(i, d, s, n); }     \
    void sdSpanAddAlpha(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n)                           \
    {                                                                                                          \
        ROW<AddAlphaOp>(i, d, s, n);                                                                           \
    }                                                                                                          \
    void sdSpanMultiply(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n)                           \
    {                                                                                                          \
        ROW<MultiplyOp>(i, d, s, n);                                                                           \
    }                                                                                                          \
    void sdSpanMultiplyAlpha(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n)                      \
    {                                                                                                          \
        ROW<MultiplyAlphaOp>(i, d, s, n);                                                                      \
    }                                                                                                          \
    void sdSpanScreen(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<ScreenOp>(i, d, s, n); } \
    void sdSpanScreenAlpha(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n)                        \
    {                                                                                                          \
        ROW<ScreenAlphaOp>(i, d, s, n);                                                                        \
    }                                                                                                          \
    void sdSpanBlend(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<BlendOp>(i, d, s, n); } \
    void sdSpanBlendAlpha(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n)                         \
    {                                                                                                          \
        ROW<BlendAlphaOp>(i, d, s, n);                                                                         \
    }                                                                                                          \
    void sdSpanPaint(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<PaintOp>(i, d, s, n); } \
    void sdSpanTint(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n) { ROW<TintOp>(i, d, s, n); }   \
    void sdSpanCopyScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx)  \
    {                                                                                                          \
        SCALED<CopyOp>(i, d, s, n, x, dx);                                                                     \
    }                                                                                                          \
    void sdSpanAlphaScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx) \
    {                                                                                                          \
        SCALED<AlphaOp>(i, d, s, n, x, dx);                                                                    \
    }                                                                                                          \
    void sdSpanAddScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx)   \
    {                                                                                                          \
        SCALED<AddOp>(i, d, s, n, x, dx);                                                                      \
    }                                                                                                          \
    void sdSpanAddAlphaScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x,          \
                              int64_t dx)                                                                      \
    {                                                                                                          \
        SCALED<AddAlphaOp>(i, d, s, n, x, dx);                                                                 \
    }                                                                                                          \
    void sdSpanMultiplyScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x,          \
                              int64_t dx)                                                                      \
    {                                                                                                          \
        SCALED<MultiplyOp>(i, d, s, n, x, dx);                                                                 \
    }                                                                                                          \
    void sdSpanMultiplyAlphaScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x,     \
                                   int64_t dx)                                                                 \
    {                                                                                                          \
        SCALED<MultiplyAlphaOp>(i, d, s, n, x, dx);                                                            \
    }                                                                                                          \
    void sdSpanScreenScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx) \
    {                                                                                                          \
        SCALED<ScreenOp>(i, d, s, n, x, dx);                                                                   \
    }                                                                                                          \
    void sdSpanScreenAlphaScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x,       \
                                 int64_t dx)                                                                   \
    {                                                                                                          \
        SCALED<ScreenAlphaOp>(i, d, s, n, x, dx);                                                              \
    }                                                                                                          \
    void sdSpanBlendScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx) \
    {                                                                                                          \
        SCALED<BlendOp>(i, d, s, n, x, dx);                                                                    \
    }                                                                                                          \
    void sdSpanBlendAlphaScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x,        \
                                int64_t dx)                                                                    \
    {                                                                                                          \
        SCALED<BlendAlphaOp>(i, d, s, n, x, dx);                                                               \
    }                                                                                                          \
    void sdSpanPaintScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx) \
    {                                                                                                          \
        SCALED<PaintOp>(i, d, s, n, x, dx);                                                                    \
    }                                                                                                          \
    void sdSpanTintScaled(const sdImage& i, uint32_t* d, const uint32_t* s, int32_t n, int64_t x, int64_t dx)  \
    {                                                                                                          \
        SCALED<TintOp>(i, d, s, n, x, dx);                                                                     \
    }                                                                                                          \
    void sdFillStore(const sdImage& i, uint32_t* d, int32_t n) { FILL<StoreFill>(i, d, n); }                   \
    void sdFillBlend(const sdImage& i, uint32_t* d, int32_t n) { FILL<BlendFill>(i, d, n); }                   \
    void sdFillAdd(const sdImage& i, uint32_t* d, int32_t n) { FILL<AddFill>(i, d, n); }                       \
    void sdFillMultiply(const sdImage& i, uint32_t* d, int32_t n) { FILL<MultiplyFill>(i, d, n); }             \
    void sdFillScreen(const sdImage& i, uint32_t* d, int32_t n) { FILL<ScreenFill>(i, d, n); }                 \
    void sdMaskAdd(const sdImage& i, uint32_t* d, const uint8_t* m, int32_t n) { MASK<AddMask>(i, d, m, n); }  \
    void sdMaskMultiply(const sdImage& i, uint32_t* d, const uint8_t* m, int32_t n)                            \
    {                                                                                                          \
        MASK<MultiplyMask>(i, d, m, n);                                                                        \
    }                                                                                                          \
    void sdMaskScreen(const sdImage& i, uint32_t* d, const uint8_t* m, int32_t n)                              \
    {                                                                                                          \
        MASK<ScreenMask>(i, d, m, n);                                                                          \
    }                                                                                                          \
    void sdMaskBlend(const sdImage& i, uint32_t* d, const uint8_t* m, int32_t n) { MASK<BlendMask>(i, d, m, n); } \
    const sdRowSpan sdRowSpans[kSpanTableSize] = {                                                             \
        sdSpanCopy,  sdSpanAlpha,      sdSpanAdd,   sdSpanAddAlpha,  sdSpanMultiply, sdSpanMultiplyAlpha,       \
        sdSpanScreen, sdSpanScreenAlpha, sdSpanBlend, sdSpanBlendAlpha, sdSpanPaint,   sdSpanTint};             \
    const sdScaledSpan sdScaledSpans[kSpanTableSize] = {                                                       \
        sdSpanCopyScaled,   sdSpanAlphaScaled,       sdSpanAddScaled,        sdSpanAddAlphaScaled,             \
        sdSpanMultiplyScaled, sdSpanMultiplyAlphaScaled, sdSpanScreenScaled, sdSpanScreenAlphaScaled,          \
        sdSpanBlendScaled,  sdSpanBlendAlphaScaled,  sdSpanPaintScaled,      sdSpanTintScaled};

// Defines the public spans and both tables with the SSE2 drivers. The table order is a contract
// with sdChooseBlitIndex: index 8 must be the blend by source alpha and 11 the tint, for instance,
// and the row and scaled tables must list the kinds alike.
SD_DEFINE_SPANS(rowSimd, scaledSimd, fillSimd, maskSimd)

namespace sdScalar
{
// Repeats the same names on the one-pixel drivers. Inside this namespace the table entries resolve
// to the scalar functions, since the inner scope is searched first, so either set can be called
// with identical arguments and compared.
SD_DEFINE_SPANS(rowScalar, scaledScalar, fillScalar, maskScalar)
} // namespace sdScalar

#undef SD_DEFINE_SPANS
