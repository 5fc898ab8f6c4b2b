/*
 * Compares sdBitmap's halving, resizing, canvas copying and colour adjustment with slow integer
 * references that work one byte at a time. The tests build bitmaps from vectors of packed 32-bit
 * pixels, run an operation and compare the pixels, and in places size, scale, flags and clip, with
 * what follows from the same vector. The references chain: a resize that halves first must equal
 * bilinearReference applied to the output of halveReference. Words written out by hand pin the
 * rounding, and fixed seeds make a failure repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Resample.h"
#include "ImagingTestSupport.h"

using namespace imagingtest;

namespace
{
// C++ division truncates towards zero, so a negative inexact quotient has to step down by one. For
// -5472 / 256 = -21.375 the quotient is -21 and the result -22, which is what an arithmetic right
// shift by 8 gives.
int64_t floorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int byteOf(uint32_t p, int i)
{
    return int((p >> (8 * i)) & 0xFF);
}

/** The 2 × 2 box: each byte the floor of the mean of four. */
std::vector<uint32_t> halveReference(const std::vector<uint32_t>& src, int w, int h)
{
    // Odd sizes lose their last column or row here through integer division: 5 × 3 gives 2 × 1.
    std::vector<uint32_t> out(size_t((w / 2) * (h / 2)));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
        {
            uint32_t pixel = 0;
            for (int i = 0; i < 4; ++i)
            {
                // Rows are w apart, the full source width, so an odd last column is stepped over
                // rather than shifting the next row.
                const int sum = byteOf(src[size_t(2 * y * w + 2 * x)], i) + byteOf(src[size_t(2 * y * w + 2 * x + 1)], i)
                                + byteOf(src[size_t((2 * y + 1) * w + 2 * x)], i)
                                + byteOf(src[size_t((2 * y + 1) * w + 2 * x + 1)], i);
                // The sum is at most 4 * 255 = 1020, so the quotient fits its byte and cannot
                // spill into the neighbouring channel.
                pixel |= uint32_t(sum / 4) << (8 * i);
            }
            out[size_t(y * (w / 2) + x)] = pixel;
        }
    return out;
}

/** Bilinear resampling with 16.16 positions and every fraction floored, byte by byte. */
std::vector<uint32_t> bilinearReference(const std::vector<uint32_t>& src, int sw, int sh, int tw, int th)
{
    // Needs tw and th above zero. Truncating the step keeps the last position inside the source:
    // 500 → 300 gives 109226, and 299 * 109226 lies in column 498.
    const int64_t stepX = (int64_t(sw) << 16) / tw, stepY = (int64_t(sh) << 16) / th;
    std::vector<uint32_t> out(size_t(tw * th));
    for (int j = 0; j < th; ++j)
    {
        const int64_t sy = j * stepY, fy = sy % 65536, row0 = sy / 65536;
        // With no fraction the lower row has weight 0, so row0 serves for both; on the last row it
        // is held because there is no row below.
        const int64_t row1 = (fy == 0 || row0 == sh - 1) ? row0 : row0 + 1;
        for (int i = 0; i < tw; ++i)
        {
            const int64_t sx = i * stepX, fx = sx % 65536, col0 = sx / 65536;
            // Past the last column the same pixel is used twice, which makes the horizontal
            // difference 0 and holds the edge.
            const int64_t col1 = std::min<int64_t>(col0 + 1, sw - 1);
            auto p = [&](int64_t c, int64_t r, int b) { return int64_t(byteOf(src[size_t(r * sw + c)], b)); };
            uint32_t pixel = 0;
            for (int b = 0; b < 4; ++b)
            {
                // Two horizontal mixes are floored first, then the vertical one. As fx and fy stay
                // below 65536, each result lies between its two inputs, so the cast below fits one
                // byte. Flooring only once at the end could give other values.
                const int64_t top = p(col0, row0, b) + floorDiv((p(col1, row0, b) - p(col0, row0, b)) * fx, 65536);
                const int64_t bottom = p(col0, row1, b) + floorDiv((p(col1, row1, b) - p(col0, row1, b)) * fx, 65536);
                pixel |= uint32_t(top + floorDiv((bottom - top) * fy, 65536)) << (8 * b);
            }
            out[size_t(j * tw + i)] = pixel;
        }
    }
    return out;
}

std::vector<uint32_t> resampleRandomPixels(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so the same n and seed give the
    // same pixels on every platform.
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(n);
    for (auto& p : pixels)
        p = random();
    return pixels;
}

void makeFrom(sdBitmap& bitmap, const std::vector<uint32_t>& pixels, int w, int h, float scale = 1.0f)
{
    // The vector is read row by row with stride w and must hold at least w * h pixels.
    makeBitmap(bitmap, w, h, [&](int32_t x, int32_t y) { return pixels[size_t(y * w + x)]; }, scale);
}
} // namespace

TEST(ResampleTest, HalveSizeAveragesTwoByTwoAndNeverReadsAnOddLastColumnOrRow)
{
    // 5 × 3: the box reads columns 0 to 3 and rows 0 and 1; column 4 and row 2 are poison.
    std::vector<uint32_t> pixels = resampleRandomPixels(15, 11);
    for (int y = 0; y < 3; ++y)
        pixels[size_t(y * 5 + 4)] = 0xFFFFFFFF;
    for (int x = 0; x < 5; ++x)
        pixels[size_t(2 * 5 + x)] = 0xFFFFFFFF;
    // These four words form the first 2 × 2 box. A mean rounded to nearest would give 255 for
    // 254.75, so this box tells flooring from rounding.
    pixels[0] = 0xFFFFFFFF, pixels[1] = 0xFFFFFFFF, pixels[5] = 0xFEFEFEFE, pixels[6] = 0xFFFFFFFF; // 1019 / 4 → 254
    sdBitmap bitmap;
    makeFrom(bitmap, pixels, 5, 3, 2.0f);
    // The flag has to survive the halving, whereas the colour register and the narrow clip set
    // next have to be reset.
    bitmap.getImage()->fFlags |= kImageAlphaAware;
    bitmap.getImage()->fColour = 0x12345678;
    setClip(bitmap, 0, 0, 1, 1);

    bitmap.halveSize();
    ASSERT_EQ(2, bitmap.getWidth());
    ASSERT_EQ(1, bitmap.getHeight());
    // Only the used 4 × 2 block enters: the reference sees no poison at all.
    std::vector<uint32_t> used;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            used.push_back(pixels[size_t(y * 5 + x)]);
    EXPECT_EQ(halveReference(used, 4, 2), pixelsOf(bitmap));
    EXPECT_EQ(0xFEFEFEFEu, pixelAt(bitmap, 0, 0));
    const sdImage& image = *bitmap.getImage();
    EXPECT_EQ(kImageAlphaAware | kImageRecordOwned | kImagePixelsOwned, image.fFlags);
    // Halving by itself keeps the scale; resize() sets it to 1 even when it only halves, as the
    // next test checks.
    EXPECT_EQ(2.0f, bitmap.getScale());
    EXPECT_EQ(0u, image.fColour);
    EXPECT_EQ(0, image.fClipX1);
    EXPECT_EQ(2, image.fClipX2);
    EXPECT_EQ(1, image.fClipY2);

    // The single row halves to none, and the result is an image of height 0 rather than an error.
    bitmap.halveSize(); // 2 × 1 → 1 × 0
    EXPECT_EQ(1, bitmap.getWidth());
    EXPECT_EQ(0, bitmap.getHeight());
    sdBitmap empty;
    empty.halveSize();
    EXPECT_EQ(nullptr, empty.getImage());
}

TEST(ResampleTest, ResizeToTheCurrentSizeDoesNothingAndAnyOtherSizeHasScaleOne)
{
    const std::vector<uint32_t> pixels = resampleRandomPixels(100 * 80, 3);
    for (const bool halveFirst : {false, true})
    {
        sdBitmap bitmap;
        makeFrom(bitmap, pixels, 100, 80, 2.0f);
        // An unchanged address shows that the pixel buffer was kept, for either value of
        // halveFirst.
        const uint32_t* before = bitmap.getPixels();
        bitmap.resize(100, 80, halveFirst);
        EXPECT_EQ(before, bitmap.getPixels()) << "not rebuilt";
        EXPECT_EQ(2.0f, bitmap.getScale());
    }

    // Nearest pixel without halveFirst: down by two and up by 1.5 (step 43690).
    struct
    {
        // The last size differs from the source in height alone, which is enough to force a
        // rebuild with scale 1.
        int w, h;
    } const sizes[] = {{50, 40}, {150, 120}, {100, 81}};
    for (const auto& size : sizes)
    {
        sdBitmap bitmap;
        makeFrom(bitmap, pixels, 100, 80, 2.0f);
        bitmap.resize(size.w, size.h, false);
        ASSERT_EQ(size.w, bitmap.getWidth());
        ASSERT_EQ(size.h, bitmap.getHeight());
        EXPECT_EQ(1.0f, bitmap.getScale());
        // The truncated step decides some columns: at width 150, x = 3 lies at 3 * 43690 = 131070,
        // just below 2 << 16, and so takes column 1 where the exact ratio would give column 2.
        const int64_t stepX = (int64_t(100) << 16) / size.w, stepY = (int64_t(80) << 16) / size.h;
        for (int y = 0; y < size.h; ++y)
            for (int x = 0; x < size.w; ++x)
                ASSERT_EQ(pixels[size_t(((y * stepY) >> 16) * 100 + ((x * stepX) >> 16))], pixelAt(bitmap, x, y))
                    << size.w << " x " << size.h << " at " << x << ", " << y;
    }

    // Halving straight onto the target still gives a resized image: scale 1.
    sdBitmap halved;
    makeFrom(halved, pixels, 100, 80, 2.0f);
    // 100 × 80 reaches 50 × 40 in one halving, so no bilinear pass may alter the averaged pixels
    // afterwards.
    halved.resize(50, 40, true);
    EXPECT_EQ(halveReference(pixels, 100, 80), pixelsOf(halved));
    EXPECT_EQ(1.0f, halved.getScale());
}

TEST(ResampleTest, ResizeWithHalvingHalvesWhileBothHalvesReachTheTargetThenResamplesBilinearly)
{
    // 1000 → 500 (250 would be below 300), then bilinear 500 → 300.
    const std::vector<uint32_t> pixels = resampleRandomPixels(1000 * 1000, 17);
    sdBitmap bitmap;
    makeFrom(bitmap, pixels, 1000, 1000, 2.0f);
    bitmap.getImage()->fFlags |= kImageAlphaAware;
    bitmap.resize(300, 300, true);
    ASSERT_EQ(300, bitmap.getWidth());
    ASSERT_EQ(300, bitmap.getHeight());
    EXPECT_EQ(1.0f, bitmap.getScale());
    EXPECT_EQ(kImageAlphaAware, bitmap.getImage()->fFlags & kImageAlphaAware);
    // The references run in the order of the resize. Both stages floor, so resampling 1000 → 300
    // directly would not give the same words.
    const std::vector<uint32_t> expected = bilinearReference(halveReference(pixels, 1000, 1000), 500, 500, 300, 300);
    const std::vector<uint32_t> actual = pixelsOf(bitmap);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(expected[i], actual[i]) << "pixel " << i % 300 << ", " << i / 300;

    // Upwards nothing halves: 3 × 2 → 7 × 5, the last row and column held.
    const std::vector<uint32_t> small = resampleRandomPixels(6, 23);
    sdBitmap up;
    // The horizontal step is 196608 / 7 = 28086, which puts the last output column at 168516, or
    // 2.57: column 2 is mixed with itself. The last output row, at 104856, holds row 1 in the same
    // way.
    makeFrom(up, small, 3, 2);
    up.resize(7, 5, true);
    EXPECT_EQ(bilinearReference(small, 3, 2, 7, 5), pixelsOf(up));

    // Fractions floor towards minus infinity: half way down from 255 to 0 is 127, not 128.
    for (const bool falling : {false, true})
    {
        sdBitmap ramp;
        // The step is 32768, so the four outputs sit at 0, 0.5, 1 and 1.5. Falling, the second is
        // 255 + floor(-127.5) = 127; rising, it is floor(127.5) = 127 as well. The last two both
        // hold column 1.
        makeFrom(ramp, falling ? std::vector<uint32_t>{0xFF, 0} : std::vector<uint32_t>{0, 0xFF}, 2, 1);
        ramp.resize(4, 1, true);
        const std::vector<uint32_t> expected4 = falling ? std::vector<uint32_t>{0xFF, 0x7F, 0, 0}
                                                        : std::vector<uint32_t>{0, 0x7F, 0xFF, 0xFF};
        EXPECT_EQ(expected4, pixelsOf(ramp)) << (falling ? "falling" : "rising");
    }
}

TEST(ResampleTest, ResizeOfEmptyAndZeroAndRefusedSizes)
{
    sdBitmap empty;
    // Resizing a bitmap without an image creates one, filled with zero pixels and with scale 1.
    empty.resize(5, 4, false);
    ASSERT_EQ(5, empty.getWidth());
    EXPECT_EQ(std::vector<uint32_t>(20, 0), pixelsOf(empty));
    EXPECT_EQ(1.0f, empty.getScale());

    sdBitmap stillEmpty;
    stillEmpty.resize(0, 0, true);
    EXPECT_EQ(nullptr, stillEmpty.getImage());

    // Halving towards 0 × 0 stops at 0 × 0 (which halves to itself) instead of looping.
    sdBitmap toNothing;
    // Each half is at least 0, so the rule that both halves reach the target holds at every size:
    // 8, 4, 2, 1, 0. Only the size no longer changing can end the halving.
    makeFrom(toNothing, resampleRandomPixels(64, 5), 8, 8);
    toNothing.resize(0, 0, true);
    // A zero target on an existing image leaves an image of no pixels, unlike a refused size,
    // which leaves no image.
    ASSERT_NE(nullptr, toNothing.getImage());
    EXPECT_EQ(0, toNothing.getWidth());
    EXPECT_EQ(0, toNothing.getHeight());

    // Targets beyond the size limit, or negative, leave the bitmap empty.
    struct
    {
        // At four bytes a pixel, 20000 × 20000 takes 1.6 billion bytes, and a row of 1 << 30
        // pixels takes 2^32 bytes, a length that no longer fits 32 bits.
        int32_t w, h;
        bool halveFirst;
    } const refused[] = {{20000, 20000, false}, {20000, 20000, true}, {-1, 5, false}, {5, -1, true}, {1 << 30, 1, false}};
    for (const auto& c : refused)
    {
        sdBitmap bitmap;
        // The bitmap starts with a valid image, so a null image afterwards shows that a refusal
        // also drops the old content.
        makeFrom(bitmap, resampleRandomPixels(16, 1), 4, 4);
        bitmap.resize(c.w, c.h, c.halveFirst);
        EXPECT_EQ(nullptr, bitmap.getImage()) << c.w << " x " << c.h;
    }
}

TEST(ResampleTest, CreateCopyPutsEverySourcePixelOnTheCanvas)
{
    // An odd-sized double-density image: all 5 × 3 pixels are copied, the last column and row too.
    const std::vector<uint32_t> pixels = resampleRandomPixels(15, 8);
    sdBitmap src;
    makeFrom(src, pixels, 5, 3, 2.0f);
    src.getImage()->fFlags |= kImageAlphaAware;
    setClip(src, 0, 0, 1, 1); // the source's clip plays no part

    struct
    {
        // A dimension of -1 takes the source's own, each axis on its own: {-1, 6} gives 5 × 6. A
        // canvas smaller than the source crops it, and a larger one is padded with zero pixels.
        int32_t w, h;
        int outW, outH;
    } const canvases[] = {{-1, -1, 5, 3}, {7, 4, 7, 4}, {3, 2, 3, 2}, {-1, 6, 5, 6}};
    for (const auto& c : canvases)
    {
        sdBitmap copy;
        copy.createCopy(src, c.w, c.h);
        ASSERT_EQ(c.outW, copy.getWidth());
        ASSERT_EQ(c.outH, copy.getHeight());
        for (int y = 0; y < c.outH; ++y)
            for (int x = 0; x < c.outW; ++x)
                ASSERT_EQ(x < 5 && y < 3 ? pixels[size_t(y * 5 + x)] : 0u, pixelAt(copy, x, y))
                    << c.w << " x " << c.h << " at " << x << ", " << y;
        // The alpha-aware flag and the scale come from the source, while the clip spans the new
        // canvas and the colour register starts at 0.
        const sdImage& image = *copy.getImage();
        EXPECT_EQ(kImageAlphaAware | kImageRecordOwned | kImagePixelsOwned, image.fFlags);
        EXPECT_EQ(2.0f, copy.getScale());
        EXPECT_EQ(c.outW, image.fClipX2);
        EXPECT_EQ(c.outH, image.fClipY2);
        EXPECT_EQ(0u, image.fColour);
    }

    // A bitmap may copy itself onto a larger canvas.
    sdBitmap self;
    makeFrom(self, pixels, 5, 3);
    // The source pixels must outlive the replacement of the target's image, as both are the same
    // object; pixel 14, the last one, shows that they did.
    self.createCopy(self, 6, 4);
    ASSERT_EQ(6, self.getWidth());
    EXPECT_EQ(pixels[14], pixelAt(self, 4, 2));
    EXPECT_EQ(0u, pixelAt(self, 5, 3));

    // From an empty source: a zero canvas of a given size, or nothing for -1, -1.
    sdBitmap empty, canvas, none;
    canvas.createCopy(empty, 4, 2);
    EXPECT_EQ(std::vector<uint32_t>(8, 0), pixelsOf(canvas));
    EXPECT_EQ(1.0f, canvas.getScale());
    // This target holds an image beforehand, so copying from an empty source has to clear it and
    // not merely do nothing.
    makeFrom(none, pixels, 5, 3);
    none.createCopy(empty);
    EXPECT_EQ(nullptr, none.getImage());

    // Canvases beyond the size limit or of negative size leave the bitmap empty.
    for (const auto& size : {std::pair{20000, 20000}, std::pair{-5, 3}, std::pair{3, -2}})
    {
        // Only -1 stands for the source's size: -5 and -2 are refused, although the source itself
        // is valid.
        sdBitmap refused;
        makeFrom(refused, pixels, 5, 3);
        refused.createCopy(src, size.first, size.second);
        EXPECT_EQ(nullptr, refused.getImage()) << size.first << " x " << size.second;
    }
}

namespace
{
struct ColourParams
{
    // The order matches the arguments of adjustColours(), and the brace-initialised cases below
    // depend on it.
    float saturation, gain, offset, gainRed, gainGreen, gainBlue, offsetRed, offsetGreen, offsetBlue;
};

/** The colour transform of one pixel, from its definition (8.8 fixed point, shifts as floors). */
uint32_t adjustReference(uint32_t pixel, const ColourParams& p)
{
    // Index 0 is blue, as in byteOf(). The casts truncate towards zero, so an offset of 0.0039 *
    // 256 = 0.998 becomes 0. They have no defined result for NaN or for values outside int32_t.
    const int64_t k[3] = {int32_t(p.gainBlue * p.gain * 256.0f), int32_t(p.gainGreen * p.gain * 256.0f),
                          int32_t(p.gainRed * p.gain * 256.0f)};
    const int64_t o[3] = {int32_t((p.offsetBlue + p.offset) * 256.0f), int32_t((p.offsetGreen + p.offset) * 256.0f),
                          int32_t((p.offsetRed + p.offset) * 256.0f)};
    // The sign is turned round: saturation -1 gives 256, which replaces c by the grey, and 0.5
    // gives -128, which pushes c away from it by half the distance.
    const int64_t sat = int32_t(p.saturation * -256.0f);
    const int64_t green = byteOf(pixel, 1), red = byteOf(pixel, 2);
    // The weights add up to 256 and leave blue out, so pure blue has grey 0 and white keeps 255.
    const int64_t grey = floorDiv(green * 184 + red * 72, 256);
    uint32_t out = pixel & 0xFF000000u;
    for (int i = 0; i < 3; ++i)
    {
        int64_t c = byteOf(pixel, i);
        if (p.saturation != 0.0f)
            c = floorDiv((grey - c) * sat, 256) + c;
        // Gain comes before offset and the clamp comes last, so c may leave 0 to 255 on the way.
        // With gain 2, 200 becomes 400 and is stored as 255.
        out |= uint32_t(std::clamp<int64_t>(floorDiv(c * k[i], 256) + o[i], 0, 255)) << (8 * i);
    }
    return out;
}
} // namespace

TEST(ResampleTest, AdjustColoursInFixedPoint)
{
    constexpr ColourParams kNeutral{0, 1, 0, 1, 1, 1, 0, 0, 0};
    struct
    {
        const char* what;
        ColourParams params;
        uint32_t pixel, expected;
        // False for the NaN and huge gains, where the reference's float-to-integer casts would be
        // undefined; there only the written word is compared.
        bool checkReference;
    } const cases[] = {
        {"grey from red: Y = 72 * 255 >> 8", {-1, 1, 0, 1, 1, 1, 0, 0, 0}, 0x80FF0000, 0x80474747, true},
        {"towards grey, floors: green (183 - 255) * 76 >> 8 = -22", {-0.3f, 1, 0, 1, 1, 1, 0, 0, 0}, 0xFF00FF0A,
         0xFF36E93D, true},
        {"away from grey", {0.5f, 1, 0, 1, 1, 1, 0, 0, 0}, 0xFFC86432, 0xFFEC560B, true},
        {"gain 2, clamped", {0, 2, 0, 1, 1, 1, 0, 0, 0}, 0xFF64C81E, 0xFFC8FF3C, true},
        {"offset 0.5 adds 128", {0, 1, 0.5f, 1, 1, 1, 0, 0, 0}, 0xFF0AC800, 0xFF8AFF80, true},
        {"channel gain and offset", {0, 1, 0, 0.5f, 1, 1, 0, 0, -0.25f}, 0xFFC86432, 0xFF646400, true},
        {"offsets truncate: 0.998 is 0", {0, 1, 0.0039f, 1, 1, 1, 0, 0, 0}, 0xFF0A141E, 0xFF0A141E, true},
        {"negative gain", {0, -1, 1, 1, 1, 1, 0, 0, 0}, 0x000064FF, 0x00FF9C01, true},
        {"NaN gain: no factor, channels 0", {0, std::nanf(""), 0, 1, 1, 1, 0, 0, 0}, 0x7F102030, 0x7F000000, false},
        {"huge gain saturates", {0, 1e20f, 0, 1, 1, 1, 0, 0, 0}, 0x00000180, 0x0000FFFF, false},
    };
    for (const auto& c : cases)
    {
        if (c.checkReference)
        {
            // Checking the reference against the written words first is what lets it stand as the
            // expectation for the random pixels further down.
            EXPECT_EQ(c.expected, adjustReference(c.pixel, c.params)) << c.what;
        }
        // Three pixels, the clip on the first only: the transform ignores it.
        sdBitmap bitmap;
        makeBitmap(bitmap, 3, 1, [&](int32_t, int32_t) { return c.pixel; });
        setClip(bitmap, 0, 0, 1, 1);
        const ColourParams& p = c.params;
        bitmap.adjustColours(p.saturation, p.gain, p.offset, p.gainRed, p.gainGreen, p.gainBlue, p.offsetRed,
                             p.offsetGreen, p.offsetBlue);
        EXPECT_EQ(std::vector<uint32_t>(3, c.expected), pixelsOf(bitmap)) << std::hex << c.what;
    }

    // The reference over random pixels and a mixed setting.
    const ColourParams mixed{-0.37f, 1.21f, -0.06f, 0.9f, 1.13f, 0.71f, 0.02f, -0.11f, 0.3f};
    const std::vector<uint32_t> pixels = resampleRandomPixels(4096, 31);
    sdBitmap random;
    makeFrom(random, pixels, 64, 64);
    random.adjustColours(mixed.saturation, mixed.gain, mixed.offset, mixed.gainRed, mixed.gainGreen, mixed.gainBlue,
                         mixed.offsetRed, mixed.offsetGreen, mixed.offsetBlue);
    for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_EQ(adjustReference(pixels[i], mixed), pixelsOf(random)[i]) << std::hex << pixels[i];

    // All neutral (signed zeros included) leaves every pixel alone.
    sdBitmap neutral;
    makeFrom(neutral, pixels, 64, 64);
    // Negative zero compares equal to zero, so these settings count as neutral and must not
    // disturb a single bit.
    neutral.adjustColours(-0.0f, kNeutral.gain, -0.0f, 1, 1, 1, 0, -0.0f, 0);
    EXPECT_EQ(pixels, pixelsOf(neutral));
    sdBitmap empty;
    // Full desaturation is not a neutral setting, so the missing image has to be handled by
    // itself.
    empty.adjustColours(-1, 1, 0, 1, 1, 1, 0, 0, 0);
    EXPECT_EQ(nullptr, empty.getImage());
}
