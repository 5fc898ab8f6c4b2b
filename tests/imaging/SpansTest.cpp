/*
 * Holds the pixel spans, which combine a run of destination pixels with a source row, a fill
 * colour or a coverage mask, to per-pixel laws in plain integer arithmetic. Both the spans called
 * by their plain names and their sdScalar counterparts are run, mostly from the same inputs, and
 * the results are compared with rowLaw, fillLaw and maskLaw or with each other. Colour and alpha
 * reach a span through two registers in an sdImage; where a chooser is involved it must run first,
 * because it writes those registers. Further tests cover short misaligned runs, 64-bit source
 * positions, empty counts and in-place use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/SpanChoosers.h"
#include "imaging/Spans.h"

namespace
{
// --- the blend laws, written from their definitions ---------------------------

int64_t spanFloorDiv(int64_t a, int64_t b)
{
    // The quotient is truncated towards zero, so an inexact negative one is lowered by one: -1 /
    // 256 gives -1 here, not 0.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int spanByteOf(uint32_t p, int i) // 0 blue, 1 green, 2 red, 3 alpha
{
    return int((p >> (8 * i)) & 0xFF);
}

uint32_t word(const int c[3], int alpha)
{
    // Each channel must already lie in 0 to 255, as nothing is masked here and a larger value
    // would run into the next byte.
    return uint32_t(alpha) << 24 | uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[0]);
}

int spanBlendLaw(int x, int d, int w)
{
    // For t up to 255 * 255 this equals t / 255 rounded down, without a division. Weight 255
    // therefore gives exactly x, weight 0 exactly d, and x = d stays unchanged at any weight.
    const int t = x * w + d * (255 - w);
    return (t + (t >> 8) + 1) >> 8;
}

int screenLaw(int channel, int x, int d, int w)
{
    // The three channels differ in where they floor and in the constant. White at w = 255 over
    // black: blue is 255 - 255 * 766 / 65536 = 253, green is 255 - 255 * 2 / 256 = 254, and red is
    // 255 - 255 * 1 / 256 = 255. Sharing one formula would break the match.
    switch (channel)
    {
    case 0: return int(255 - spanFloorDiv(int64_t(255 - d) * (65791 - x * w), 65536));
    case 1: return int(255 - spanFloorDiv((255 - d) * spanFloorDiv(65791 - x * w, 256), 256));
    default: return int(255 - spanFloorDiv((255 - d) * spanFloorDiv(65536 - x * w, 256), 256));
    }
}

int lerpLaw(int x, int d, int w)
{
    // The divisor is 256, not 255, so even weight 255 stops short: from 0 towards 255 it reaches
    // 254. The floor matters when x is below d, where the product is negative.
    return int(d + spanFloorDiv(int64_t(x - d) * w, 256));
}

int addLaw(int d, int add)
{
    return std::min(255, d + add);
}

/** Row span `index` on one pixel: source s over destination d with colour register c and alpha register a. */
uint32_t rowLaw(int index, uint32_t s, uint32_t d, uint32_t c, int a)
{
    const int sA = spanByteOf(s, 3), cA = spanByteOf(c, 3);
    int out[3];
    // Laws that do not set alpha write an alpha byte of 0, whatever the destination held.
    int alpha = 0;
    for (int i = 0; i < 3; ++i)
    {
        const int sc = spanByteOf(s, i), dc = spanByteOf(d, i), cc = spanByteOf(c, i);
        switch (index)
        {
        // The copy takes the whole word, alpha byte included, and ignores both registers.
        case 0: return s;
        case 1: out[i] = spanBlendLaw(sc, dc, a); break;
        case 2: out[i] = addLaw(dc, sc); break;
        // Blue rounds up while green and red round down: 201 * 128 / 256 = 100.5 adds 101 to blue
        // and 100 to the others.
        case 3: out[i] = addLaw(dc, i == 0 ? (sc * a + 255) / 256 : sc * a / 256); break;
        case 4: out[i] = sc * dc / 256, alpha = sA; break;
        // The source first moves towards white as a falls, so a weak multiply darkens less. At a =
        // 0 the factor is 255, which still takes 255 down to 254 because the divisor is 256.
        case 5: out[i] = (255 - ((255 - sc) * a) / 256) * dc / 256, alpha = sA; break;
        case 6: out[i] = screenLaw(i, sc, dc, sA), alpha = sA; break;
        // Two alphas combine by a product divided by 256, so two full ones give 254, not 255.
        // Cases 9, 10 and 11 weigh their mix the same way.
        case 7: out[i] = screenLaw(i, sc, dc, sA * a / 256), alpha = sA; break;
        case 8: out[i] = spanBlendLaw(sc, dc, sA); break;
        case 9: out[i] = spanBlendLaw(sc, dc, sA * a / 256); break;
        // The source supplies only its alpha, used as coverage; the colour comes from the
        // register.
        case 10: out[i] = spanBlendLaw(cc, dc, sA * cA / 256); break;
        // Index 11, the tint. A register channel of 128 leaves the source as it is, and larger
        // ones brighten it until it saturates: 192 * 255 / 128 = 382 becomes 255.
        default: out[i] = spanBlendLaw(std::min(255, sc * cc / 128), dc, sA * a / 256); break;
        }
    }
    return word(out, alpha);
}

// The values double as indices into kFills, so both must keep the same order.
enum FillKind { kStore, kBlend, kAdd, kMultiply, kScreen };

uint32_t fillLaw(int kind, uint32_t d, uint32_t c)
{
    const int cA = spanByteOf(c, 3);
    int out[3];
    int alpha = 0;
    for (int i = 0; i < 3; ++i)
    {
        const int cc = spanByteOf(c, i), dc = spanByteOf(d, i);
        switch (kind)
        {
        // Storing replaces the word whole, so the colour's alpha byte lands in the destination.
        case kStore: return c;
        case kBlend: out[i] = spanBlendLaw(cc, dc, cA); break;
        case kAdd: out[i] = addLaw(dc, cc); break;
        // Multiply and screen write the colour's alpha byte, while blend and add leave 0 there.
        case kMultiply: out[i] = dc * cc / 256, alpha = cA; break;
        default: out[i] = screenLaw(i, cc, dc, cA), alpha = cA; break;
        }
    }
    return word(out, alpha);
}

enum MaskKind { kMaskAdd, kMaskMultiply, kMaskScreen, kMaskBlend };

uint32_t maskLaw(int kind, int m, uint32_t d, uint32_t c)
{
    // The weight joins mask and colour alpha and reaches at most 255 * 255 / 256 = 254. Screen and
    // blend use it; add and multiply scale by the mask alone.
    const int cA = spanByteOf(c, 3), w = m * cA / 256;
    int out[3];
    // Multiply and screen keep this value; the other two kinds replace it.
    int alpha = cA;
    for (int i = 0; i < 3; ++i)
    {
        const int cc = spanByteOf(c, i), dc = spanByteOf(d, i);
        switch (kind)
        {
        case kMaskAdd: out[i] = addLaw(dc, i == 0 ? (cc * m + 255) / 256 : cc * m / 256), alpha = 0; break;
        // Mask 0 turns the factor into 255 rather than 256 / 256, so an uncovered pixel can still
        // lose one step: 255 becomes 254.
        case kMaskMultiply: out[i] = (255 - ((255 - cc) * m) / 256) * dc / 256; break;
        case kMaskScreen: out[i] = screenLaw(i, cc, dc, w); break;
        default:
            out[i] = lerpLaw(cc, dc, w);
            // Coverage accumulates: what stays transparent is the product of both transparencies.
            // The division by 256 tips it upwards, so weight 0 over alpha 0 gives 255 - 65025 /
            // 256 = 1.
            alpha = 255 - ((255 - w) * (255 - spanByteOf(d, 3))) / 256;
            break;
        }
    }
    return word(out, alpha);
}

// --- the spans under test ---------------------------------------------------------

const char* const kRowNames[kSpanTableSize] = {"Copy",  "Alpha",      "Add",   "AddAlpha", "Multiply",
                                               "MultiplyAlpha", "Screen", "ScreenAlpha", "Blend",
                                               "BlendAlpha", "Paint", "Tint"};

struct FillSpans
{
    const char* name;
    int kind;
    // Two implementations of one law, with the same signature, so a test can pick either by a
    // flag.
    sdFillSpan simd, scalar;
};
// Entries stand in the order of FillKind, since FillCasesFollowTheBlendLaws looks them up by kind.
const FillSpans kFills[] = {
    {"FillStore", kStore, sdFillStore, sdScalar::sdFillStore},
    {"FillBlend", kBlend, sdFillBlend, sdScalar::sdFillBlend},
    {"FillAdd", kAdd, sdFillAdd, sdScalar::sdFillAdd},
    {"FillMultiply", kMultiply, sdFillMultiply, sdScalar::sdFillMultiply},
    {"FillScreen", kScreen, sdFillScreen, sdScalar::sdFillScreen},
};

struct MaskSpans
{
    const char* name;
    int kind;
    sdMaskSpan simd, scalar;
};
const MaskSpans kMasks[] = {
    {"MaskAdd", kMaskAdd, sdMaskAdd, sdScalar::sdMaskAdd},
    {"MaskMultiply", kMaskMultiply, sdMaskMultiply, sdScalar::sdMaskMultiply},
    {"MaskScreen", kMaskScreen, sdMaskScreen, sdScalar::sdMaskScreen},
    {"MaskBlend", kMaskBlend, sdMaskBlend, sdScalar::sdMaskBlend},
};

/** A record carrying only the two registers the spans read. */
sdImage registers(uint32_t colour, uint32_t alpha)
{
    sdImage image;
    image.fColour = colour;
    image.fAlpha = alpha;
    return image;
}

std::vector<uint32_t> randomWords(std::mt19937& random, size_t n)
{
    std::vector<uint32_t> words(n);
    for (auto& w : words)
        w = random();
    return words;
}
} // namespace

TEST(SpansTest, TheNamedSpansAreTheTablesEntries)
{
    // The order is the index the choosers return, so moving an entry in the library's table would
    // silently change a blend mode.
    const sdRowSpan rows[kSpanTableSize] = {sdSpanCopy,   sdSpanAlpha,       sdSpanAdd,   sdSpanAddAlpha,
                                            sdSpanMultiply, sdSpanMultiplyAlpha, sdSpanScreen, sdSpanScreenAlpha,
                                            sdSpanBlend,  sdSpanBlendAlpha,  sdSpanPaint, sdSpanTint};
    const sdScaledSpan scaled[kSpanTableSize] = {
        sdSpanCopyScaled,   sdSpanAlphaScaled,       sdSpanAddScaled,    sdSpanAddAlphaScaled,
        sdSpanMultiplyScaled, sdSpanMultiplyAlphaScaled, sdSpanScreenScaled, sdSpanScreenAlphaScaled,
        sdSpanBlendScaled,  sdSpanBlendAlphaScaled,  sdSpanPaintScaled,  sdSpanTintScaled};
    for (int i = 0; i < kSpanTableSize; ++i)
    {
        EXPECT_EQ(rows[i], sdRowSpans[i]) << kRowNames[i];
        EXPECT_EQ(scaled[i], sdScaledSpans[i]) << kRowNames[i];
    }
    // For the scalar tables one entry of each is compared by name; the law tests below run every
    // index of both.
    EXPECT_EQ(&sdScalar::sdSpanTint, sdScalar::sdRowSpans[11]);
    EXPECT_EQ(&sdScalar::sdSpanPaintScaled, sdScalar::sdScaledSpans[10]);
}

// The cases the blend modes are known by, each through its chooser and its span.
// Every expected word is written out and also checked against the laws above.
TEST(SpansTest, BlitCasesFollowTheBlendLaws)
{
    struct
    {
        const char* what;
        int32_t mode, alpha;
        uint32_t tint;
        bool alphaAware;
        // The table index the chooser must return for this mode, alpha, tint and source flag.
        int index;
        uint32_t source, destination, expected;
    } const cases[] = {
        {"mode 0, plain source: a copy, alpha byte included", 0, 255, kNoTint, false, 0, 0x12345678, 0xFFFFFFFF,
         0x12345678},
        {"mode 0, alpha-aware at 128: w = 255 * 128 / 256 = 127", 0, 128, kNoTint, true, 9, 0xFF0000FF, 0,
         0x0000007F},
        {"mode 0 tinted: red 192 * 255 / 128 saturates; green, blue scale", 0, 255, 0xFF8040, false, 11, 0xFFC08080,
         0x00FF8040, 0x00FF8040},
        {"mode 0 tinted over black: 255, 128, 64 at w = 254", 0, 255, 0xFF8040, false, 11, 0xFFC08080, 0,
         0x00FE7F3F},
        {"mode 5 green through a glyph: w = 254", 5, 255, 0x00FF00, false, 10, 0xFF000000, 0, 0x0000FE00},
        {"mode 2 at 128: 100 + 200 * 128 / 256", 2, 128, kNoTint, false, 3, 0x00C8C8C8, 0x00646464, 0x00C8C8C8},
        {"mode 2 at 128: blue rounds up, green and red down", 2, 128, kNoTint, false, 3, 0x00C9C9C9, 0x00646464,
         0x00C8C8C9},
        {"mode 2 at 255: saturating", 2, 255, kNoTint, false, 2, 0x7F80FF10, 0xFF80FFF0, 0x00FFFFFF},
        {"screening black with white: blue, green, red each their own precision", 4, 255, kNoTint, false, 6,
         0xFFFFFFFF, 0x00000000, 0xFFFFFEFD},
        {"mode 3: s * d / 256 with the source's alpha byte", 3, 255, kNoTint, false, 4, 0x40FF8000, 0x00FFFFFF,
         0x40FE7F00},
        {"mode 6 copies at 64", 6, 64, kNoTint, true, 0, 0x11223344, 0x55667788, 0x11223344},
        {"mode 7 copies at 64", 7, 64, kNoTint, true, 0, 0x11223344, 0x55667788, 0x11223344},
        {"mode 8 copies at 64", 8, 64, kNoTint, true, 0, 0x11223344, 0x55667788, 0x11223344},
        {"mode 9 copies at 64", 9, 64, kNoTint, true, 0, 0x11223344, 0x55667788, 0x11223344},
        {"mode 1 at 64 mixes", 1, 64, kNoTint, false, 1, 0xFFFFFFFF, 0x00000000, 0x00404040},
        {"mode 11 at 255: by the source's alpha", 11, 255, kNoTint, false, 8, 0x80FFFFFF, 0xFF000000, 0x00808080},
    };
    for (const auto& c : cases)
    {
        for (const bool simd : {true, false})
        {
            sdImage source;
            source.fFlags = c.alphaAware ? uint32_t(kImageAlphaAware) : 0u;
            // Both registers start at 0, so any colour or alpha the span uses has been put there
            // by the chooser.
            sdImage target = registers(0, 0);
            const int index = sdChooseBlitIndex(target, source, c.mode, c.alpha, c.tint);
            // An assertion that stops the test, because the index goes on to subscript the span
            // tables.
            ASSERT_EQ(c.index, index) << c.what;
            // The law reads the registers the chooser has just written, so this also ties the
            // written word to them: for mode 5 the colour register holds the tint with alpha 255,
            // giving w = 254.
            EXPECT_EQ(c.expected, rowLaw(index, c.source, c.destination, target.fColour, int(target.fAlpha)))
                << c.what;
            // Five pixels: four through the packed loop, one through the tail.
            std::vector<uint32_t> src(5, c.source), dst(5, c.destination);
            (simd ? sdRowSpans : sdScalar::sdRowSpans)[index](target, dst.data(), src.data(), 5);
            for (uint32_t pixel : dst)
                EXPECT_EQ(c.expected, pixel) << std::hex << c.what << (simd ? " (SIMD)" : " (scalar)");
        }
    }
}

TEST(SpansTest, FillCasesFollowTheBlendLaws)
{
    struct
    {
        const char* what;
        int32_t fillMode, alpha;
        uint32_t colour;
        sdFillSpan span;
        uint32_t destination, expected;
    } const cases[] = {
        {"blend at 0x80 writes alpha byte 0", 1, 0x80, 0x00FFFFFF, sdFillBlend, 0xFF000000, 0x00808080},
        {"store keeps the word's alpha byte", 1, 255, 0x7F336699, sdFillStore, 0xFFFFFFFF, 0x7F336699},
        {"multiply at 255, white with alpha 128 over white", 3, 255, 0x80FFFFFF, sdFillMultiply, 0xFFFFFFFF,
         0x80FEFEFE},
        {"multiply at 128: the colour moves towards white first", 3, 128, 0x00000000, sdFillMultiply, 0xFFFFFFFF,
         0x007F7F7F},
        {"add at 128: the colour is halved", 2, 128, 0x00FFFFFF, sdFillAdd, 0x00101010, 0x008F8F8F},
        {"screen at 255 by the word's own alpha", 4, 255, 0x00FFFFFF, sdFillScreen, 0x00000000, 0xFFFFFEFD},
    };
    for (const auto& c : cases)
    {
        sdImage target = registers(0, 0);
        // The chooser may alter the colour before storing it. Adding white at 128 stores 255 * 128
        // / 256 = 127 per channel, and 127 + 16 = 143 is the expected 0x8F.
        const sdFillSpan span = sdChooseFillSpan(target, c.fillMode, c.alpha, c.colour);
        ASSERT_EQ(c.span, span) << c.what;
        // Turns the function pointer back into its FillKind, which selects both the law and the
        // kFills entry. The assertion above leaves only the five known pointers.
        const int kind = span == sdFillStore ? kStore
                         : span == sdFillBlend ? kBlend
                         : span == sdFillAdd ? kAdd
                         : span == sdFillMultiply ? kMultiply
                                                  : kScreen;
        EXPECT_EQ(c.expected, fillLaw(kind, c.destination, target.fColour)) << c.what;
        for (const bool simd : {true, false})
        {
            std::vector<uint32_t> dst(5, c.destination);
            (simd ? kFills[kind].simd : kFills[kind].scalar)(target, dst.data(), 5);
            for (uint32_t pixel : dst)
                EXPECT_EQ(c.expected, pixel) << std::hex << c.what << (simd ? " (SIMD)" : " (scalar)");
        }
    }
}

// Every span, SIMD and scalar, against the laws: random pixels and registers,
// every alpha, rows long enough to run the packed loop many times.
TEST(SpansTest, EverySpanFollowsItsLawAtEveryAlpha)
{
    // Fixed seed: the rows, masks and colours are the same on each run, so a reported alpha and
    // pixel can be found again.
    std::mt19937 random(1234);
    // Five groups of four pixels and a tail of three, so both the packed loop and the tail are
    // reached.
    constexpr int kCount = 23;
    for (int alpha = 0; alpha < 256; ++alpha)
    {
        // The colour's alpha byte follows the alpha register, so laws that read either one are
        // swept over the full range in a single loop.
        const uint32_t colour = (random() & 0x00FFFFFF) | uint32_t(alpha) << 24;
        const sdImage image = registers(colour, uint32_t(alpha));
        const std::vector<uint32_t> src = randomWords(random, kCount), dst = randomWords(random, kCount);
        std::vector<uint8_t> mask(kCount);
        for (auto& m : mask)
            m = uint8_t(random());
        for (const bool simd : {true, false})
        {
            const char* road = simd ? " (SIMD)" : " (scalar)";
            for (int k = 0; k < kSpanTableSize; ++k)
            {
                // Spans write in place, so each one starts from a fresh copy and dst stays intact
                // as the law's input.
                std::vector<uint32_t> out = dst;
                (simd ? sdRowSpans : sdScalar::sdRowSpans)[k](image, out.data(), src.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(rowLaw(k, src[size_t(i)], dst[size_t(i)], colour, alpha), out[size_t(i)])
                        << kRowNames[k] << road << " alpha " << alpha << " pixel " << i;
                // Scaled: the source column is (start + i * step) >> 16.
                const int64_t start = 0x2C000, step = 0x9AB0;
                // The run starts at column 2.75 and advances by about 0.6. The last pixel, at
                // 180224 + 22 * 39600 = 1051424, reads column 16, well inside the 23 source
                // pixels.
                out = dst;
                (simd ? sdScaledSpans : sdScalar::sdScaledSpans)[k](image, out.data(), src.data(), kCount, start,
                                                                     step);
                for (int i = 0; i < kCount; ++i)
                {
                    const uint32_t s = src[size_t((start + i * step) >> 16)];
                    ASSERT_EQ(rowLaw(k, s, dst[size_t(i)], colour, alpha), out[size_t(i)])
                        << kRowNames[k] << "Scaled" << road << " alpha " << alpha << " pixel " << i;
                }
            }
            for (const auto& f : kFills)
            {
                std::vector<uint32_t> out = dst;
                (simd ? f.simd : f.scalar)(image, out.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(fillLaw(f.kind, dst[size_t(i)], colour), out[size_t(i)])
                        << f.name << road << " alpha " << alpha << " pixel " << i;
            }
            // The mask spans take their weight from the mask and the colour's alpha byte; maskLaw
            // has no use for the alpha register.
            for (const auto& m : kMasks)
            {
                std::vector<uint32_t> out = dst;
                (simd ? m.simd : m.scalar)(image, out.data(), mask.data(), kCount);
                for (int i = 0; i < kCount; ++i)
                    ASSERT_EQ(maskLaw(m.kind, mask[size_t(i)], dst[size_t(i)], colour), out[size_t(i)])
                        << m.name << road << " alpha " << alpha << " pixel " << i;
            }
        }
    }
}

// The packed screen and lerp are rewritten forms of the laws: hold them over
// every channel value, destination value and weight.
TEST(SpansTest, PackedScreenAndLerpHoldForEveryInput)
{
    // Screen: sources of every channel value x and alpha w over one destination value.
    std::vector<uint32_t> src(65536);
    // The index encodes the input: the high byte is the channel value and the low byte the alpha,
    // so one row holds all 65536 pairs.
    for (uint32_t x = 0; x < 256; ++x)
        for (uint32_t w = 0; w < 256; ++w)
            src[x * 256 + w] = w << 24 | x * 0x010101u;
    // The screen law weighs by the source's own alpha and reads neither register, so their values
    // do not matter here.
    const sdImage none = registers(0, 255);
    for (uint32_t d = 0; d < 256; ++d)
    {
        std::vector<uint32_t> dst(65536, d * 0x01010101u);
        sdSpanScreen(none, dst.data(), src.data(), 65536);
        for (uint32_t i = 0; i < 65536; ++i)
        {
            const int x = int(i >> 8), w = int(i & 0xFF);
            // All three channels are worked out separately because each has its own rounding,
            // though x and d are the same for them.
            const int expected[3] = {screenLaw(0, x, int(d), w), screenLaw(1, x, int(d), w), screenLaw(2, x, int(d), w)};
            if (word(expected, w) != dst[i]) // a plain comparison: sixteen million assertions are slow
                FAIL() << std::hex << "x " << x << " d " << d << " w " << w << ": " << word(expected, w) << " != "
                       << dst[i];
        }
    }

    // Lerp and the coverage alpha: every colour value c at full colour alpha (w = m
    // * 255 / 256 takes every weight 0 to 254) over destinations of every value, alpha byte included.
    std::vector<uint8_t> mask(65536);
    std::vector<uint32_t> background(65536);
    for (uint32_t i = 0; i < 65536; ++i)
    {
        // The low byte of the index gives the mask and the high byte the destination, so the row
        // covers each pairing of the two.
        mask[i] = uint8_t(i & 0xFF);
        background[i] = (i >> 8) * 0x01010101u;
    }
    for (uint32_t c = 0; c < 256; ++c)
    {
        // With the colour's alpha at 255 the weight is m - 1 for each mask above 0, and 0 for mask
        // 0.
        const sdImage image = registers(0xFF000000u | c * 0x010101u, 0);
        std::vector<uint32_t> dst = background;
        // The span overwrites dst, so background is copied afresh for each colour; the expected
        // value is rebuilt from the index alone.
        sdMaskBlend(image, dst.data(), mask.data(), 65536);
        for (uint32_t i = 0; i < 65536; ++i)
        {
            const int m = int(i & 0xFF), d = int(i >> 8), w = m * 255 / 256;
            // One lerp serves the three colour channels, as colour and destination are grey. It
            // stays within a byte, so the multiplication repeats it without carries.
            const uint32_t expected = uint32_t(255 - ((255 - w) * (255 - d)) / 256) << 24
                                      | uint32_t(lerpLaw(int(c), d, w)) * 0x010101u;
            if (expected != dst[i])
                FAIL() << std::hex << "c " << c << " d " << d << " m " << m << ": " << expected << " != " << dst[i];
        }
    }
}

TEST(SpansTest, SimdMatchesScalarBitForBitOnShortUnalignedRuns)
{
    std::mt19937 random(99);
    for (int alpha = 0; alpha < 256; ++alpha)
    {
        const uint32_t colour = (random() & 0x00FFFFFF) | uint32_t(alpha) << 24;
        const sdImage image = registers(colour, uint32_t(alpha));
        // Sixteen words cover the furthest reach: destination offset 3 plus 9 pixels ends at 12,
        // and the scaled run reads up to column 3 + 10 = 13.
        const std::vector<uint32_t> src = randomWords(random, 16), dst = randomWords(random, 16);
        std::vector<uint8_t> mask(16);
        for (auto& m : mask)
            m = uint8_t(random());
        // Counts 1 to 9 give zero, one or two full groups of four, with tails of 0 to 3 pixels.
        for (int count = 1; count <= 9; ++count)
            for (int offset = 0; offset <= 3; ++offset)
            {
                const int srcOffset = (offset + 1) % 4; // source and destination misaligned differently
                auto check = [&](const std::string& name, auto run) {
                    // Both copies are compared whole, not just the run, so a write before the
                    // offset or past the count would show up wherever only one version makes it.
                    std::vector<uint32_t> a = dst, b = dst;
                    run(a.data() + offset, true);
                    run(b.data() + offset, false);
                    // Inside a lambda this assertion leaves only the lambda, so after a mismatch
                    // the loops carry on and report the other spans too.
                    ASSERT_EQ(a, b) << name << " alpha " << alpha << " count " << count << " offset " << offset;
                };
                for (int k = 0; k < kSpanTableSize; ++k)
                {
                    check(kRowNames[k], [&](uint32_t* out, bool simd) {
                        (simd ? sdRowSpans : sdScalar::sdRowSpans)[k](image, out, src.data() + srcOffset, count);
                    });
                    // Start 0x4000 is a quarter of a pixel and step 0x14000 is 1.25, so columns
                    // are skipped: positions 0.25, 1.5, 2.75 and 4 read columns 0, 1, 2 and 4.
                    check(std::string(kRowNames[k]) + "Scaled", [&](uint32_t* out, bool simd) {
                        (simd ? sdScaledSpans : sdScalar::sdScaledSpans)[k](image, out, src.data() + srcOffset,
                                                                             count, 0x4000, 0x14000);
                    });
                }
                for (const auto& f : kFills)
                    check(f.name, [&](uint32_t* out, bool simd) { (simd ? f.simd : f.scalar)(image, out, count); });
                for (const auto& m : kMasks)
                    check(m.name, [&](uint32_t* out, bool simd) {
                        (simd ? m.simd : m.scalar)(image, out, mask.data() + srcOffset, count);
                    });
            }
    }
}

TEST(SpansTest, ScaledSpansStepInSixtyFourBitPositions)
{
    // Columns beyond 32767: their 16.16 positions pass 2^31.
    std::vector<uint32_t> row(70000);
    // The multiplier is odd, so modulo 2^32 no two columns share a value, and a read from a wrong
    // column cannot pass unnoticed.
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint32_t(i) * 2654435761u;
    const sdImage image = registers(0, 255);
    struct
    {
        // Positions need 64 bits: 66000 << 16 is beyond 2^32, and the run from column 32767
        // crosses 2^31 at its second pixel. The furthest read is column 69992, still inside the
        // row.
        int64_t start, step;
    } const cases[] = {
        {int64_t(66000) << 16, 0x10000},
        {(int64_t(40000) << 16) + 0x8000, 0x20000},
        {int64_t(32767) << 16, 0x18000},
        {int64_t(69990) << 16, 0x5555},
        {int64_t(50000) << 16, 0}, // one source pixel repeated
    };
    for (const auto& c : cases)
        for (const bool simd : {true, false})
        {
            // Nine pixels make two groups of four and a tail of one, so the position also has to
            // carry over correctly from the packed loop to the tail.
            std::vector<uint32_t> dst(9, 0);
            (simd ? sdSpanCopyScaled : sdScalar::sdSpanCopyScaled)(image, dst.data(), row.data(), 9, c.start, c.step);
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(row[size_t((c.start + i * c.step) >> 16)], dst[size_t(i)])
                    << std::hex << c.start << " step " << c.step << " pixel " << i;
        }
}

TEST(SpansTest, CountsBelowOneWriteAndReadNothing)
{
    const sdImage image = registers(0x80FFFFFF, 128);
    // A recognisable value in each word, so that a single stray write changes the vector.
    const std::vector<uint32_t> untouched(4, 0x12345678);
    for (const int32_t count : {0, -3})
        for (const bool simd : {true, false})
        {
            // Null sources: a span that read anything would crash.
            for (int k = 0; k < kSpanTableSize; ++k)
            {
                // The row span and the scaled span run on the same copy; the comparison after them
                // covers both.
                std::vector<uint32_t> dst = untouched;
                (simd ? sdRowSpans : sdScalar::sdRowSpans)[k](image, dst.data(), nullptr, count);
                (simd ? sdScaledSpans : sdScalar::sdScaledSpans)[k](image, dst.data(), nullptr, count, 0, 0x10000);
                EXPECT_EQ(untouched, dst) << kRowNames[k] << " count " << count;
            }
            for (const auto& f : kFills)
            {
                // Fills have no source pointer, so here only a write could give a span away.
                std::vector<uint32_t> dst = untouched;
                (simd ? f.simd : f.scalar)(image, dst.data(), count);
                EXPECT_EQ(untouched, dst) << f.name << " count " << count;
            }
            for (const auto& m : kMasks)
            {
                std::vector<uint32_t> dst = untouched;
                (simd ? m.simd : m.scalar)(image, dst.data(), nullptr, count);
                EXPECT_EQ(untouched, dst) << m.name << " count " << count;
            }
        }
}

TEST(SpansTest, SpansCoincidingWithTheirSourceWorkInPlace)
{
    std::mt19937 random(7);
    // A colour alpha of 128 and an alpha register of 200 are both partial, so the weighted laws
    // really mix and do not collapse into a copy.
    const sdImage image = registers(0x80C04020, 200);
    for (int k = 0; k < kSpanTableSize; ++k)
    {
        const std::vector<uint32_t> before = randomWords(random, 11);
        // The row is overwritten by its own span, so the original words are kept apart for the
        // law.
        std::vector<uint32_t> row = before;
        // Source and destination start at the same address. A span must read a group before
        // storing it; otherwise later reads of that group would see blended pixels.
        sdRowSpans[k](image, row.data(), row.data(), 11);
        // Each pixel acts as source and destination at once, so the law receives the same original
        // word twice.
        for (size_t i = 0; i < row.size(); ++i)
            EXPECT_EQ(rowLaw(k, before[i], before[i], image.fColour, 200), row[i]) << kRowNames[k] << " pixel " << i;
    }
}
