#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/Bitmap.h"

namespace
{
struct Rect
{
    int32_t x, y, w, h;
};

bool operator==(const Rect& a, const Rect& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

/** The stored pixel clip as x1, y1, x2, y2. */
Rect pixelClip(const sdBitmap& bitmap)
{
    const sdImage& image = *bitmap.getImage();
    return {image.fClipX1, image.fClipY1, image.fClipX2, image.fClipY2};
}

Rect logicalClip(const sdBitmap& bitmap)
{
    int32_t r[4];
    bitmap.getClipRect(r);
    return {r[0], r[1], r[2], r[3]};
}

void setClip(sdBitmap& bitmap, Rect r)
{
    const int32_t rect[4] = {r.x, r.y, r.w, r.h};
    bitmap.setClipRect(rect);
}

void intersectClip(sdBitmap& bitmap, Rect r)
{
    const int32_t rect[4] = {r.x, r.y, r.w, r.h};
    bitmap.intersectClipRect(rect);
}

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
} // namespace

TEST(BitmapTest, NewBitmapIsTransparentBlackWithTheWholeImageAsClip)
{
    sdBitmap bitmap;
    bitmap.create(7, 5, kImageAlphaAware | kImageWrapRequest, nullptr, -1, 0);
    ASSERT_NE(nullptr, bitmap.getPixels());
    EXPECT_EQ(7, bitmap.getWidth());
    EXPECT_EQ(5, bitmap.getHeight());
    for (int i = 0; i < 35; ++i)
        EXPECT_EQ(0u, bitmap.getPixels()[i]) << i;
    EXPECT_EQ((Rect{0, 0, 7, 5}), pixelClip(bitmap));
    EXPECT_EQ((Rect{0, 0, 7, 5}), logicalClip(bitmap));
    const sdImage& image = *bitmap.getImage();
    // Without pixels the caller's bits stay, except the wrap request, which is never stored.
    EXPECT_EQ(kImageAlphaAware | kImageRecordOwned | kImagePixelsOwned, image.fFlags);
    EXPECT_EQ(0u, image.fColour);
    EXPECT_EQ(1024, image.fScale1024);
    EXPECT_EQ(1.0f, bitmap.getScale());
}

TEST(BitmapTest, LogicalAndPixelConversionsRoundAsSpecified)
{
    struct
    {
        int64_t value;
        int32_t scale1024;
        int64_t pixels, logical;
    } const cases[] = {
        // value, scale, value as logical → pixels (floor), value as pixels → logical (truncated)
        {-1, 2048, -2, 0},
        {3, 2048, 6, 1},
        {201, 2048, 402, 100},
        {-3, 2048, -6, -1},
        {-1, 1536, -2, 0},  // -1.5 floors to -2, never truncates to -1
        {-3, 1536, -5, -2}, // -4.5 → -5; -3 / 1.5 = -2
        {1, 1536, 1, 0},    // 0.667 truncates to 0
        {5, 1024, 5, 5},
        {kMax, 2048, int64_t(kMax) * 2, kMax / 2},
        {kMin, 2048, int64_t(kMin) * 2, kMin / 2},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.pixels, sdToPixels(c.value, c.scale1024)) << c.value << " at " << c.scale1024;
        EXPECT_EQ(c.logical, sdToLogical(c.value, c.scale1024)) << c.value << " at " << c.scale1024;
    }

    sdBitmap bitmap;
    bitmap.create(201, 101, 0, nullptr, -1, 0);
    bitmap.setScale(2.0f);
    EXPECT_EQ(100, bitmap.getScaledWidth());
    EXPECT_EQ(50, bitmap.getScaledHeight());
    EXPECT_EQ((Rect{0, 0, 100, 50}), logicalClip(bitmap));
    // (-1, -1, 3, 3) is the pixel rectangle (-2, -2, 6, 6): intersected with the
    // whole image that leaves [0, 4), which converting (x + w) as one value would miss.
    intersectClip(bitmap, {-1, -1, 3, 3});
    EXPECT_EQ((Rect{0, 0, 4, 4}), pixelClip(bitmap));

    // Each clip edge is converted by itself: pixels [1, 2) at scale 1.5 are the logical
    // edges 0 and 1, one unit wide although the pixel width 1 converts to 0.
    sdBitmap odd;
    odd.create(10, 10, 0, nullptr, -1, 0);
    odd.setScale(1.5f);
    setClip(odd, {1, 1, 1, 1});
    EXPECT_EQ((Rect{1, 1, 2, 2}), pixelClip(odd));
    EXPECT_EQ((Rect{0, 0, 1, 1}), logicalClip(odd));
}

TEST(BitmapTest, SetClipRectClampsIntoTheImage)
{
    struct
    {
        Rect logical;
        int32_t scale1024;
        Rect expected; // x1, y1, x2, y2
    } const cases[] = {
        {{-10, -10, 5, 5}, 1024, {0, 0, 5, 5}}, // x1 clamps to 0, then x2 = 0 + 5
        {{10, 20, 30, 40}, 1024, {10, 20, 40, 60}},
        {{90, 95, 50, 50}, 1024, {90, 95, 100, 100}},
        {{200, 200, 5, 5}, 1024, {100, 100, 100, 100}},
        {{10, 10, -5, -1}, 1024, {10, 10, 10, 10}}, // negative extents count as 0
        {{kMin, kMin, kMax, kMax}, 1024, {0, 0, 100, 100}},
        {{kMax, kMax, kMax, kMax}, 1024, {100, 100, 100, 100}},
        {{5, 5, 10, 10}, 2048, {10, 10, 30, 30}},
        {{kMin, 0, kMax, kMax}, 2048, {0, 0, 100, 100}},
    };
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        bitmap.create(100, 100, 0, nullptr, -1, 0);
        bitmap.setScale(float(c.scale1024) / 1024.0f);
        setClip(bitmap, c.logical);
        EXPECT_EQ(c.expected, pixelClip(bitmap)) << c.logical << " at " << c.scale1024;
    }
}

TEST(BitmapTest, IntersectClipRectNarrowsAndNeverWidens)
{
    struct
    {
        Rect logical;
        int32_t scale1024;
        Rect expected; // x1, y1, x2, y2, starting from the clip [20, 80) × [20, 80)
    } const cases[] = {
        {{30, 10, 100, 40}, 1024, {30, 20, 80, 50}},
        {{0, 0, 100, 100}, 1024, {20, 20, 80, 80}},
        {{0, 0, 10, 10}, 1024, {20, 20, 20, 20}},    // wholly above and left: zero size at the clip's corner
        {{90, 90, 10, 10}, 1024, {90, 90, 90, 90}},  // wholly below and right
        {{50, 90, 10, 10}, 1024, {50, 90, 60, 90}},  // below only: zero height
        {{kMin, kMin, kMax, kMax}, 1024, {20, 20, 20, 20}}, // ends at -1
        {{kMin, kMin, kMax, kMax}, 2048, {20, 20, 20, 20}}, // pixels -2^32 + 2^32 - 2 = -2
        {{kMax, kMax, kMax, kMax}, 2048, {100, 100, 100, 100}},
        {{15, 15, 10, 10}, 2048, {30, 30, 50, 50}},
    };
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        bitmap.create(100, 100, 0, nullptr, -1, 0);
        setClip(bitmap, {20, 20, 60, 60});
        bitmap.setScale(float(c.scale1024) / 1024.0f);
        intersectClip(bitmap, c.logical);
        EXPECT_EQ(c.expected, pixelClip(bitmap)) << c.logical << " at " << c.scale1024;
        const Rect clip = pixelClip(bitmap);
        EXPECT_TRUE(clip.x >= 20 || clip.x == clip.w) << c.logical;
        EXPECT_TRUE(clip.w <= 80 || clip.x == clip.w) << c.logical;
    }
}

TEST(BitmapTest, ScaleIsTruncatedToAThousandAndTwentyFourthAndRefusedWhereItHasNoMeaning)
{
    sdBitmap empty;
    empty.setScale(2.0f);
    EXPECT_EQ(1.0f, empty.getScale());
    EXPECT_EQ(0, empty.getWidth());
    EXPECT_EQ(0, empty.getHeight());
    EXPECT_EQ(nullptr, empty.getPixels());
    EXPECT_EQ(0, empty.getScaledWidth());
    EXPECT_EQ(0, empty.getScaledHeight());
    const int32_t rect[4] = {1, 2, 3, 4};
    empty.setClipRect(rect);
    empty.intersectClipRect(rect);
    EXPECT_EQ((Rect{0, 0, 0, 0}), logicalClip(empty));

    struct
    {
        float scale;
        int32_t scale1024; // 1536 means "left at the 1.5 set before"
    } const cases[] = {
        {2.0f, 2048},
        {2.0009f, 2048}, // 2048.92 truncates
        {1.0f, 1024},
        {0.5f, 512},
        {1.0f / 1024.0f, 1},
        {0.0f, 1536},
        {0.0009f, 1536},
        {-1.0f, 1536},
        {std::nanf(""), 1536},
        {1e12f, 1536},
        {std::numeric_limits<float>::infinity(), 1536},
    };
    for (const auto& c : cases)
    {
        sdBitmap bitmap;
        bitmap.create(10, 10, 0, nullptr, -1, 0);
        bitmap.setScale(1.5f);
        bitmap.setScale(c.scale);
        EXPECT_EQ(c.scale1024, bitmap.getImage()->fScale1024) << c.scale;
        EXPECT_EQ(float(c.scale1024) / 1024.0f, bitmap.getScale()) << c.scale;
    }
}

TEST(BitmapTest, ReleasingAWrappedBitmapLeavesTheCallersPixels)
{
    std::vector<uint32_t> pixels(4 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = 0x01020304u * uint32_t(i + 1);
    const std::vector<uint32_t> original = pixels;
    {
        sdBitmap bitmap;
        bitmap.create(4, 3, kImageWrapRequest | kImageAlphaAware, pixels.data(), 999, 0);
        ASSERT_EQ(pixels.data(), bitmap.getPixels()); // wrapped, not copied; the stride is unused
        EXPECT_EQ(kImageAlphaAware | kImageRecordOwned, bitmap.getImage()->fFlags);
        bitmap.release();
        EXPECT_EQ(nullptr, bitmap.getImage());
        EXPECT_EQ(original, pixels);

        bitmap.create(4, 3, kImageWrapRequest, pixels.data(), -1, 0);
        bitmap.getPixels()[5] = 0xCAFEF00Du; // drawing reaches the caller's array
    }                                        // and the destructor frees only the record
    EXPECT_EQ(0xCAFEF00Du, pixels[5]);
    pixels[5] = original[5];
    EXPECT_EQ(original, pixels);
}

TEST(BitmapTest, CopiedPixelsAreConvertedRowByRowWithTheStride)
{
    // Three pixels a row, two rows, rows five source pixels apart; the padding
    // between rows holds 0xEE bytes that must not reach the image.
    constexpr int kWidth = 3, kHeight = 2, kStride = 5;
    struct
    {
        int32_t format;
        int bytesPerPixel;
    } const formats[] = {{0, 4}, {1, 3}, {2, 6}, {3, 1}};
    for (const auto& f : formats)
    {
        std::vector<uint8_t> source(size_t(kStride * kHeight * f.bytesPerPixel), 0xEE);
        std::vector<uint32_t> expected;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
            {
                uint8_t* p = &source[size_t((y * kStride + x) * f.bytesPerPixel)];
                const uint8_t red = uint8_t(0x10 + 0x20 * x + y), green = uint8_t(0x80 + x), blue = uint8_t(0xF0 - y);
                switch (f.format)
                {
                case 0: // the library's own word, alpha included
                {
                    const uint32_t word = 0x7F000000u | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
                    std::memcpy(p, &word, 4);
                    expected.push_back(word);
                    break;
                }
                case 1: // red, green, blue bytes
                    p[0] = red, p[1] = green, p[2] = blue;
                    expected.push_back(uint32_t(red) << 16 | uint32_t(green) << 8 | blue);
                    break;
                case 2: // red, green, blue as 16-bit little-endian samples: the high byte counts
                    p[0] = 0x55, p[1] = red, p[2] = 0xAA, p[3] = green, p[4] = 0x11, p[5] = blue;
                    expected.push_back(uint32_t(red) << 16 | uint32_t(green) << 8 | blue);
                    break;
                default: // grey
                    p[0] = red;
                    expected.push_back(uint32_t(red) * 0x010101u);
                    break;
                }
            }
        sdBitmap bitmap;
        bitmap.create(kWidth, kHeight, kImageAlphaAware, source.data(), kStride, f.format);
        ASSERT_NE(nullptr, bitmap.getPixels()) << f.format;
        EXPECT_NE(static_cast<const void*>(source.data()), static_cast<const void*>(bitmap.getPixels()));
        EXPECT_EQ(expected, std::vector<uint32_t>(bitmap.getPixels(), bitmap.getPixels() + kWidth * kHeight))
            << "format " << f.format;
        // A copy owns its pixels and keeps none of the caller's flags.
        EXPECT_EQ(kImageRecordOwned | kImagePixelsOwned, bitmap.getImage()->fFlags) << f.format;
    }

    // Stride -1 means rows exactly width pixels apart.
    const uint32_t packed[6] = {1, 2, 3, 4, 5, 6};
    sdBitmap bitmap;
    bitmap.create(3, 2, 0, packed, -1, 0);
    EXPECT_EQ(std::vector<uint32_t>(packed, packed + 6), std::vector<uint32_t>(bitmap.getPixels(), bitmap.getPixels() + 6));
}

TEST(BitmapTest, UnknownFormatsAndOversizedImagesLeaveTheHandleEmpty)
{
    const uint32_t pixels[4] = {1, 2, 3, 4};
    struct
    {
        uint32_t width, height, flags;
        const void* pixels;
        int32_t format;
    } const refused[] = {
        {2, 2, 0, pixels, 9},
        {2, 2, 0, pixels, -1},
        {2, 2, 0, pixels, 4},
        {16385, 4096, 0, nullptr, 0},                 // 2^28 + 16 Ki bytes
        {1u << 26, 2, 0, nullptr, 0},                 // 2^29 bytes
        {0x80000000u, 1, 0, nullptr, 0},              // top bit set
        {1, 0x80000000u, 0, nullptr, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0, nullptr, 0},    // product overflows 32 and 64-bit counts of bytes
        {1u << 20, 1u << 20, kImageWrapRequest, pixels, 0}, // a wrap obeys the same limit
    };
    for (const auto& c : refused)
    {
        sdBitmap bitmap;
        bitmap.create(4, 4, 0, nullptr, -1, 0); // a previous image goes in any case
        bitmap.create(c.width, c.height, c.flags, c.pixels, -1, c.format);
        EXPECT_EQ(nullptr, bitmap.getImage()) << c.width << " × " << c.height << " format " << c.format;
        EXPECT_EQ(0, bitmap.getWidth());
        EXPECT_EQ(1.0f, bitmap.getScale());
    }

    EXPECT_TRUE(sdImageSizeAllowed(8192, 8192)); // exactly 2^28 bytes
    EXPECT_FALSE(sdImageSizeAllowed(8192, 8193));
    EXPECT_TRUE(sdImageSizeAllowed(7680, 4320)); // a 3840 × 2160 window at double density
    EXPECT_TRUE(sdImageSizeAllowed(1 << 26, 1));
    EXPECT_FALSE(sdImageSizeAllowed((1 << 26) + 1, 1));
    EXPECT_TRUE(sdImageSizeAllowed(0, 0));
    EXPECT_FALSE(sdImageSizeAllowed(-1, 1));

    // Zero sizes are images without pixels to draw, not failures.
    sdBitmap zero;
    zero.create(0, 5, 0, nullptr, -1, 0);
    ASSERT_NE(nullptr, zero.getImage());
    EXPECT_EQ((Rect{0, 0, 0, 5}), pixelClip(zero));
}
