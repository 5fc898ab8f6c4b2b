#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Ellipses.h"
#include "VectorTestSupport.h"
#include "../utilities/AllocationCounter.h"

using namespace imagingtest;

namespace
{
/** Sum of the green bytes over 253 (a white fill at full coverage): the covered area in pixels. */
double coveredArea(const sdBitmap& bitmap)
{
    double sum = 0;
    for (uint32_t p : pixelsOf(bitmap))
        sum += double((p >> 8) & 0xFF);
    return sum / 253.0;
}

int32_t countSlots(const sdBitmap& bitmap)
{
    int32_t n = 0;
    for (int32_t s = 0; s < kCircleMaskSlots; ++s)
        n += bitmap.getCircleMask(s) != nullptr;
    return n;
}

/** lerp(c, d, w) = d + ⌊(c − d)·w / 256⌋ of one channel. */
uint32_t lerp(int32_t c, int32_t d, int32_t w)
{
    return uint32_t(d + int32_t(std::floor(double((c - d) * w) / 256.0)));
}
} // namespace

TEST(EllipsesTest, SinApproxFollowsSinOfPiU)
{
    double worst = 0;
    for (int i = -20000; i <= 20000; ++i)
    {
        const double u = i / 20000.0;
        worst = std::max(worst, std::fabs(double(sinApprox(float(u))) - std::sin(M_PI * u)));
    }
    EXPECT_LT(worst, 7e-5);
    EXPECT_FLOAT_EQ(sinApprox(0.5f), 1.0000273f);
    EXPECT_EQ(sinApprox(0.0f), 0.0f);
    EXPECT_EQ(sinApprox(-1.0f), 0.0f);

    // t = 0 is the top, 0.25 the left-most point.
    float x, y;
    sdEllipsePoint(0.0f, 10.0f, 20.0f, 6.0f, 4.0f, x, y);
    EXPECT_FLOAT_EQ(x, 10.0f);
    EXPECT_NEAR(y, 16.0f, 1e-3);
    sdEllipsePoint(0.25f, 10.0f, 20.0f, 6.0f, 4.0f, x, y);
    EXPECT_NEAR(x, 4.0f, 1e-3);
    EXPECT_NEAR(y, 20.0f, 1e-5);
}

TEST(EllipsesTest, DotSplatsTwoByTwoWithTheModesWeights)
{
    // r = 0.5 at the middle of pixel (10, 20): a = 127, fx = 0, fy = 1, so (10, 20)
    // gets weight (255 × 32511) >> 16 = 126 and the other three weight 0.
    struct Case
    {
        int32_t mode;
        uint32_t (*expected)(uint32_t d, uint32_t c, int32_t w);
    };
    const Case cases[] = {
        {1,
         [](uint32_t d, uint32_t c, int32_t w) {
             uint32_t out = 0;
             for (int s = 0; s < 24; s += 8)
                 out |= lerp(int32_t((c >> s) & 0xFF), int32_t((d >> s) & 0xFF), w) << s;
             return out | uint32_t(255 - ((255 - w) * (255 - int32_t(d >> 24))) / 256) << 24;
         }},
        {3,
         [](uint32_t d, uint32_t c, int32_t w) {
             uint32_t out = uint32_t(w) << 24;
             for (int s = 0; s < 24; s += 8)
                 out |= (((d >> s) & 0xFF) * ((c >> s) & 0xFF) / 256) << s;
             return out;
         }},
        {4,
         [](uint32_t d, uint32_t c, int32_t w) {
             const int32_t b = int32_t(c & 0xFF), g = int32_t((c >> 8) & 0xFF), r = int32_t((c >> 16) & 0xFF);
             const int32_t db = int32_t(d & 0xFF), dg = int32_t((d >> 8) & 0xFF), dr = int32_t((d >> 16) & 0xFF);
             const uint32_t blue = uint32_t(255 - (255 - db) * (65791 - b * w) / 65536);
             const uint32_t green = uint32_t(255 - (255 - dg) * ((65791 - g * w) / 256) / 256);
             const uint32_t red = uint32_t(255 - (255 - dr) * ((65536 - r * w) / 256) / 256);
             return uint32_t(w) << 24 | red << 16 | green << 8 | blue;
         }},
        {2,
         [](uint32_t d, uint32_t c, int32_t w) {
             const uint32_t blue = std::min<uint32_t>(255, (d & 0xFF) + ((c & 0xFF) * uint32_t(w) + 255) / 256);
             uint32_t out = blue;
             for (int s = 8; s < 24; s += 8)
                 out |= std::min<uint32_t>(255, ((d >> s) & 0xFF) + ((c >> s) & 0xFF) * uint32_t(w) / 256) << s;
             return out;
         }},
    };
    const uint32_t background = 0x00406080, colour = 0x00F0A010;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        sdBitmap bitmap;
        makeBitmap(bitmap, 32, 32, [&](int32_t, int32_t) { return background; });
        bitmap.fillCircle(colour, c.mode, 255, 10.5f, 20.5f, 0.5f);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
            {
                uint32_t expected = background;
                if ((x == 10 || x == 11) && (y == 20 || y == 21))
                    expected = c.expected(background, colour, x == 10 && y == 20 ? 126 : 0);
                ASSERT_EQ(pixelAt(bitmap, x, y), expected) << x << "," << y;
            }
        EXPECT_EQ(countSlots(bitmap), 0);
    }
    // Default mode: the untouched three keep their colour and their alpha byte 0 becomes 1.
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 10.5f, 20.5f, 0.5f);
    EXPECT_EQ(pixelAt(bitmap, 11, 20), 0x01000000u);
    // lerp(255, 0, 126) = 125; alpha 255 − ⌊129 × 255 / 256⌋ = 127.
    EXPECT_EQ(pixelAt(bitmap, 10, 20), 0x7F7D7D7Du);
}

TEST(EllipsesTest, RadiusChoosesDotMaskSlotOrEllipse)
{
    struct Case
    {
        float radius;
        float scale;
        int32_t slot; // −1: no slot is made
    };
    const Case cases[] = {
        {1.0f, 1.0f, -1}, {1.01f, 1.0f, 4}, {18.74f, 1.0f, 74}, {18.75f, 1.0f, -1}, {0.6f, 2.0f, 4}, {0.5f, 2.0f, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.radius);
        sdBitmap bitmap;
        bitmap.create(128, 128, 0, nullptr, -1, 0);
        bitmap.setScale(c.scale);
        bitmap.fillCircle(0xFFFFFF, 1, 255, 30.0f, 30.0f, c.radius);
        EXPECT_EQ(countSlots(bitmap), c.slot < 0 ? 0 : 1);
        if (c.slot >= 0)
        {
            EXPECT_NE(bitmap.getCircleMask(c.slot), nullptr);
        }
    }

    // 18.75 pixels is a 75-edge ellipse through the rasteriser.
    sdBitmap circle, ellipse;
    circle.create(64, 64, 0, nullptr, -1, 0);
    ellipse.create(64, 64, 0, nullptr, -1, 0);
    circle.fillCircle(0xFFFFFF, 1, 255, 30.3f, 31.7f, 18.75f);
    ellipse.drawEllipse(0xFFFFFF, 0, 255, 75, 30.3f, 31.7f, 18.75f, 18.75f, -1.0f);
    EXPECT_EQ(pixelsOf(circle), pixelsOf(ellipse));
    EXPECT_NE(pixelAt(circle, 30, 31), 0u);
}

TEST(EllipsesTest, MasksHoldTheCircleAtSixteenQuarterPixelPhases)
{
    sdBitmap bitmap;
    bitmap.create(64, 64, 0, nullptr, -1, 0);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 30.0f, 30.0f, 3.0f); // slot 12: radius 3, ir 4, size 9
    const uint8_t* masks = bitmap.getCircleMask(12);
    ASSERT_NE(masks, nullptr);
    constexpr int32_t size = 9;
    EXPECT_EQ(sdCircleMaskSize(12), size);
    for (int32_t k = 0; k < 16; ++k)
    {
        SCOPED_TRACE(k);
        const uint8_t* mask = masks + k * size * size;
        double sum = 0;
        for (int32_t i = 0; i < size * size; ++i)
            sum += mask[i];
        // Each holds the area of a radius-3 circle; the 12-edge polygon loses 4.5 % of it.
        const double polygonArea = 6.0 * 9.0 * 0.5; // (n / 2) · r² · sin(2π / n) with n = 12
        EXPECT_NEAR(sum / 253.0, polygonArea, 0.5);
        EXPECT_EQ(mask[4 * size + 4], 253); // the centre pixel is fully covered
        EXPECT_EQ(mask[0], 0);
    }
    // Phase k is offset by ((k & 3) / 4, (k >> 2) / 4): mask 3 is mask 0 moved 3/4 right.
    const uint8_t* m0 = masks;
    const uint8_t* m3 = masks + 3 * size * size;
    EXPECT_LT(m3[4 * size + 1], m0[4 * size + 1]);
    EXPECT_GT(m3[4 * size + 7], m0[4 * size + 7]);

    // The same radius again uses the same masks.
    bitmap.fillCircle(0xFFFFFF, 1, 255, 40.0f, 20.0f, 3.1f);
    EXPECT_EQ(bitmap.getCircleMask(12), masks);
    EXPECT_EQ(countSlots(bitmap), 1);

    // halveSize keeps them; release frees them.
    bitmap.halveSize();
    EXPECT_EQ(bitmap.getCircleMask(12), masks);
    bitmap.release();
    EXPECT_EQ(bitmap.getCircleMask(12), nullptr);
}

TEST(EllipsesTest, MaskCentresAreQuantisedToAQuarterPixel)
{
    auto draw = [](float cx, int32_t mode) {
        sdBitmap bitmap;
        makeBitmap(bitmap, 32, 32, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });
        bitmap.fillCircle(0xC08040, mode, 200, cx, 15.0f, 4.3f);
        return pixelsOf(bitmap);
    };
    for (int32_t mode : {1, 2, 3, 4})
    {
        SCOPED_TRACE(mode);
        EXPECT_EQ(draw(10.0f, mode), draw(10.2f, mode));
        EXPECT_NE(draw(10.0f, mode), draw(10.25f, mode));
        EXPECT_EQ(draw(10.25f, mode), draw(10.3f, mode));
    }
    // A negative whole-number centre uses phase 0 as a positive one does.
    sdBitmap a, b;
    a.create(32, 32, 0, nullptr, -1, 0);
    b.create(32, 32, 0, nullptr, -1, 0);
    a.fillCircle(0xFFFFFF, 1, 255, 2.0f, 16.0f, 4.3f);
    b.fillCircle(0xFFFFFF, 1, 255, -1.0f, 16.0f, 4.3f);
    for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(pixelAt(b, x, 16), pixelAt(a, x + 3, 16)) << x;
}

TEST(EllipsesTest, MaskDrawSetsTheRegisterOfEachMode)
{
    // The centre pixel of a radius-3 circle is fully covered: mask byte m = 253.
    const uint32_t d = 0x80604020, colour = 0x00C08040;
    const int32_t alpha = 200, m = 253;
    auto ch = [](uint32_t p, int s) { return int32_t((p >> s) & 0xFF); };
    auto expectedFor = [&](int32_t mode) -> uint32_t {
        uint32_t out = 0;
        switch (mode)
        {
        case 2: // add, with the colour's channels scaled by alpha, alpha byte 0
            for (int s = 0; s < 24; s += 8)
            {
                const int32_t c = ch(colour, s) * alpha / 256;
                out |= uint32_t(std::min(255, ch(d, s) + (s == 0 ? (c * m + 255) / 256 : c * m / 256))) << s;
            }
            return out;
        case 3: // multiply towards the colour by the coverage, alpha byte = alpha
            for (int s = 0; s < 24; s += 8)
                out |= uint32_t((255 - (255 - ch(colour, s)) * m / 256) * ch(d, s) / 256) << s;
            return out | uint32_t(alpha) << 24;
        default: // blend by coverage × alpha
        {
            const int32_t w = m * alpha / 256;
            for (int s = 0; s < 24; s += 8)
                out |= lerp(ch(colour, s), ch(d, s), w) << s;
            return out | uint32_t(255 - (255 - w) * (255 - ch(d, 24)) / 256) << 24;
        }
        }
    };
    for (const int32_t mode : {0, 1, 2, 3, 5})
    {
        SCOPED_TRACE(mode);
        sdBitmap bitmap;
        makeBitmap(bitmap, 16, 16, [&](int32_t, int32_t) { return d; });
        bitmap.fillCircle(colour, mode, alpha, 8.0f, 8.0f, 3.0f);
        EXPECT_EQ(pixelAt(bitmap, 8, 8), expectedFor(mode));
        EXPECT_EQ(pixelAt(bitmap, 0, 0), d);
    }
}

TEST(EllipsesTest, EllipsesAndRingsCoverTheirArea)
{
    // Four segments: the diamond through the extreme points.
    {
        sdBitmap bitmap;
        bitmap.create(40, 40, 0, nullptr, -1, 0);
        bitmap.drawEllipse(0xFFFFFF, 0, 255, 4, 20.3f, 19.6f, 12.0f, 8.0f, -1.0f);
        const Polygon diamond = {{20.3, 11.6}, {8.3, 19.6}, {20.3, 27.6}, {32.3, 19.6}};
        EXPECT_LE(worstCoverageError(bitmap, diamond), 2);
    }
    // A disc of radius 20 and a ring of radii 20 and 15 cover πr² and π(R² − r²).
    {
        sdBitmap disc, ring;
        disc.create(48, 48, 0, nullptr, -1, 0);
        ring.create(48, 48, 0, nullptr, -1, 0);
        disc.drawEllipse(0xFFFFFF, 0, 255, -1, 24.0f, 24.0f, 20.0f, 20.0f, -1.0f);
        ring.drawEllipse(0xFFFFFF, 0, 255, -1, 24.0f, 24.0f, 20.0f, 20.0f, 5.0f);
        EXPECT_NEAR(coveredArea(disc), M_PI * 400, M_PI * 400 * 0.005);
        EXPECT_NEAR(coveredArea(ring), M_PI * (400 - 225), M_PI * 175 * 0.01);
        EXPECT_EQ(pixelAt(ring, 24, 24), 0u);
    }
    // Thickness 2 with radii 10 × 5: a ring whose hole has radii 8 × 3.
    {
        sdBitmap bitmap;
        bitmap.create(40, 40, 0, nullptr, -1, 0);
        bitmap.drawEllipse(0xFFFFFF, 0, 255, 200, 20.0f, 20.0f, 10.0f, 5.0f, 2.0f);
        EXPECT_EQ(pixelAt(bitmap, 20, 20), 0u);         // hole
        EXPECT_EQ(pixelAt(bitmap, 26, 20), 0u);         // still inside the hole (x < 28)
        EXPECT_EQ(pixelAt(bitmap, 28, 19), 0xFDFDFDFDu); // ring, right
        EXPECT_EQ(pixelAt(bitmap, 20, 16), 0xFDFDFDFDu); // ring, top (between 15 and 17)
        EXPECT_EQ(pixelAt(bitmap, 20, 23), 0xFDFDFDFDu); // ring, bottom
        EXPECT_EQ(pixelAt(bitmap, 20, 13), 0u);          // outside
    }
    // Radii at or below the thickness: a filled ellipse.
    {
        sdBitmap bitmap;
        bitmap.create(40, 40, 0, nullptr, -1, 0);
        bitmap.drawEllipse(0xFFFFFF, 0, 255, 200, 20.0f, 20.0f, 10.0f, 2.0f, 2.0f);
        EXPECT_EQ(pixelAt(bitmap, 20, 19), 0xFDFDFDFDu);
        EXPECT_EQ(pixelAt(bitmap, 20, 20), 0xFDFDFDFDu);
        // A thickness that is not a number gives no ring either.
        sdBitmap nan;
        nan.create(40, 40, 0, nullptr, -1, 0);
        nan.drawEllipse(0xFFFFFF, 0, 255, 200, 20.0f, 20.0f, 10.0f, 5.0f, std::nanf(""));
        EXPECT_EQ(pixelAt(nan, 20, 20), 0xFDFDFDFDu);
    }
}

TEST(EllipsesTest, ShapesOutsideTheClipOrWithoutEdgesDrawNothing)
{
    sdBitmap bitmap;
    makeBitmap(bitmap, 32, 32, [](int32_t x, int32_t y) { return coordinatePixel(x, y); });
    const std::vector<uint32_t> before = pixelsOf(bitmap);
    setClip(bitmap, 8, 8, 16, 16);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 2.0f, 2.0f, 0.8f);   // dot
    bitmap.fillCircle(0xFFFFFF, 1, 255, 2.0f, 2.0f, 3.0f);   // mask
    bitmap.fillCircle(0xFFFFFF, 1, 255, -30.0f, 2.0f, 30.0f); // ellipse
    bitmap.drawEllipse(0xFFFFFF, 0, 255, 0, 16.0f, 16.0f, 5.0f, 5.0f, -1.0f);
    bitmap.drawEllipse(0xFFFFFF, 0, 255, -7, 16.0f, 16.0f, 5.0f, 5.0f, -1.0f);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 16.0f, 16.0f, -0.5f); // negative radius
    EXPECT_EQ(pixelsOf(bitmap), before);
}

TEST(EllipsesTest, SecondCircleOfARadiusAllocatesNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "sanitizer builds keep their own operator new";
    sdBitmap bitmap;
    bitmap.create(64, 64, 0, nullptr, -1, 0);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 20.0f, 20.0f, 5.1f);   // makes slot 20
    bitmap.drawEllipse(0xFFFFFF, 0, 255, -1, 30, 30, 25, 20, 3); // sizes the rasteriser
    cAllocationCountScope scope;
    bitmap.fillCircle(0xC0C0C0, 4, 200, 40.3f, 21.7f, 5.2f); // same slot, another phase and mode
    bitmap.fillCircle(0xC0C0C0, 1, 200, 10.5f, 50.5f, 0.7f); // a dot
    bitmap.drawEllipse(0xFFFFFF, 0, 255, -1, 32, 32, 24, 18, 2);
    EXPECT_EQ(scope.count(), 0);
}
