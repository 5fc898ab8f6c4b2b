#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/VectorPaths.h"
#include "VectorTestSupport.h"

using namespace imagingtest;

namespace
{
struct ArcPoints
{
    std::vector<std::pair<float, float>> points;
    int32_t n = 0;
};

ArcPoints arc(float cx, float cy, float radius, float t0, float t1, float detail)
{
    ArcPoints out;
    out.n = sdForEachArcPoint(cx, cy, radius, t0, t1, detail,
                              [&](float x, float y) { out.points.emplace_back(x, y); });
    return out;
}

bool covered(const sdBitmap& bitmap, int32_t x, int32_t y)
{
    return ((pixelAt(bitmap, x, y) >> 8) & 0xFF) >= 250;
}

bool blank(const sdBitmap& bitmap)
{
    for (uint32_t p : pixelsOf(bitmap))
        if (p != 0)
            return false;
    return true;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
} // namespace

TEST(VectorPathsTest, FastSineAndInverseSquareRootAreCloseToTheExactOnes)
{
    // Within 0.0001 where t + 128 is exact in single precision (steps of 2^−16);
    // elsewhere that sum's rounding, up to 2^−17 of a turn, adds up to 5e−5.
    double worst = 0, worstAnywhere = 0;
    for (int i = -2 * 65536; i <= 2 * 65536; ++i)
    {
        const double t = i / 65536.0;
        worst = std::max(worst, std::fabs(double(sdFastSine(float(t))) + std::sin(2 * M_PI * t)));
        const double u = i / 65537.0;
        const double exact = std::sin(2 * M_PI * double(float(u)));
        worstAnywhere = std::max(worstAnywhere, std::fabs(double(sdFastSine(float(u))) + exact));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_LT(worstAnywhere, 1.25e-4);
    EXPECT_EQ(sdFastSine(0.0f), 0.0f);
    // The stroke's half-width of a 10-pixel segment of width 2: 10 × 0.1 shortened by the approximation.
    EXPECT_NEAR(10.0f * sdFastInverseSqrt(100.0f), 0.99845f, 5e-6);
    for (const float x : {0.01f, 1.0f, 2.0f, 1234.5f, 1e6f})
        EXPECT_NEAR(sdFastInverseSqrt(x) * std::sqrt(x), 1.0f, 0.002f) << x;
}

TEST(VectorPathsTest, ArcsHaveTheirPointCountAndBothEnds)
{
    // trunc(2 × π × 60 × 0.5 × 60 / 120) + 2 = 96.
    const ArcPoints half = arc(50.0f, 40.0f, 60.0f, 0.0f, 0.5f, 1.0f);
    ASSERT_EQ(half.n, 96);
    ASSERT_EQ(half.points.size(), 96u);
    EXPECT_NEAR(half.points.front().first, 50.0f, 1e-3);
    EXPECT_NEAR(half.points.front().second, -20.0f, 1e-2); // turn 0 is straight up
    EXPECT_NEAR(half.points.back().first, 50.0f, 1e-2);
    EXPECT_NEAR(half.points.back().second, 100.0f, 1e-2); // half a turn: straight down
    EXPECT_NEAR(half.points[48].first, -10.0f, 0.1f);     // by way of the left (turns run anticlockwise)

    const ArcPoints dot = arc(5.0f, 6.0f, 0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_EQ(dot.n, 2);
    for (const auto& p : dot.points)
    {
        EXPECT_EQ(p.first, 5.0f);
        EXPECT_EQ(p.second, 6.0f);
    }
    const ArcPoints still = arc(5.0f, 6.0f, 10.0f, 0.3f, 0.3f, 1.0f);
    ASSERT_EQ(still.n, 2);
    EXPECT_EQ(still.points[0], still.points[1]);

    // Backwards and small: n counts |t1 − t0|, larger radii get fewer points per length.
    EXPECT_EQ(arc(0, 0, 10.0f, 0.25f, 0.0f, 2.0f).n, 28); // trunc(2 × 2 × π × 10 × 0.25 × 60 / 70) + 2
    EXPECT_EQ(arc(0, 0, -10.0f, 0.0f, 1.0f, 1.0f).n, 2); // negative count: at least the two ends

    // Hostile values: capped or nothing.
    EXPECT_EQ(arc(0, 0, 10.0f, 0.0f, 1.0f, 1e9f).n, kMaxShapePoints);
    EXPECT_EQ(arc(0, 0, 1e30f, 0.0f, 1.0f, 1.0f).n, 378); // 2π × 60 + 2: the count levels off
    EXPECT_EQ(arc(0, 0, -60.0f, 0.0f, 1.0f, 1.0f).n, 2);  // −∞ points: the two ends
    EXPECT_EQ(arc(0, 0, -60.001f, 0.0f, 1.0f, 1.0f).n, kMaxShapePoints);
    for (const float bad : {kNaN, kInf, -kInf})
    {
        EXPECT_EQ(arc(bad, 0, 10, 0, 1, 1).n, 0);
        EXPECT_EQ(arc(0, 0, bad, 0, 1, 1).n, 0);
        EXPECT_EQ(arc(0, 0, 10, bad, 1, 1).n, 0);
        EXPECT_EQ(arc(0, 0, 10, 0, 1, bad).n, 0);
    }
}

TEST(VectorPathsTest, KnobPointsAtItsAngleWithTheRoundEndWhereAsked)
{
    struct Case
    {
        float angle;
        float ring;
        float position;
        int32_t onX, onY;   // a pixel on the pointer
        int32_t offX, offY; // its mirror through the centre
    };
    const Case cases[] = {
        {0.0f, 4.0f, 0.5f, 32, 21, 32, 43},    // up, from the ring to halfway
        {90.0f, 4.0f, 0.5f, 42, 32, 21, 32},   // right
        {-90.0f, 0.0f, 0.5f, 21, 32, 42, 32},  // left, pointer alone
        {180.0f, 0.0f, 0.3f, 32, 45, 32, 18},  // down
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.angle);
        sdBitmap bitmap;
        bitmap.create(64, 64, 0, nullptr, -1, 0);
        bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 32.0f, 32.0f, 20.0f, c.angle, c.ring, c.position, 4.0f, 1.0f);
        EXPECT_TRUE(covered(bitmap, c.onX, c.onY));
        EXPECT_FALSE(covered(bitmap, c.offX, c.offY));
        EXPECT_FALSE(covered(bitmap, 32, 32)); // the round end stops short of the centre
        if (c.ring > 0)
        {
            EXPECT_TRUE(covered(bitmap, 32 - 18, 32));  // ring left
            EXPECT_TRUE(covered(bitmap, 32, 32 + 18));  // ring bottom
        }
        else
        {
            EXPECT_FALSE(covered(bitmap, 32 + 18, 32 + 10));
        }
    }
    // The pointer is pointerWidth wide where it leaves the ring (radius 16) on its way to its round end.
    {
        sdBitmap bitmap;
        bitmap.create(64, 64, 0, nullptr, -1, 0);
        bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 32.0f, 32.0f, 20.0f, 0.0f, 4.0f, 0.5f, 8.0f, 1.0f);
        for (const int32_t row : {18, 19, 20})
        {
            double width = 0;
            for (int32_t x = 25; x < 39; ++x) // inside the ring's hole at these rows
                width += double((pixelAt(bitmap, x, row) >> 8) & 0xFF) / 253.0;
            EXPECT_NEAR(width, 8.0, 0.3) << row;
        }
    }
    // pointerPosition 1: the round end is centred on the knob's centre.
    sdBitmap bitmap;
    bitmap.create(64, 64, 0, nullptr, -1, 0);
    bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 32.0f, 32.0f, 20.0f, 0.0f, 4.0f, 1.0f, 6.0f, 1.0f);
    EXPECT_TRUE(covered(bitmap, 31, 32));
    EXPECT_TRUE(covered(bitmap, 32, 33));  // within the round end's radius 3 below the centre
    EXPECT_FALSE(covered(bitmap, 32, 36)); // beyond it
    EXPECT_TRUE(covered(bitmap, 31, 20));  // the pointer between ring and centre
}

TEST(VectorPathsTest, DialCoversItsBandFromStartClockwiseToEnd)
{
    sdBitmap bitmap;
    bitmap.create(64, 64, 0, nullptr, -1, 0);
    bitmap.drawVectorDial(0xFFFFFF, 0, 255, 32.0f, 32.0f, 20.0f, 0.0f, 90.0f, 6.0f, 1.0f);
    const int32_t d = 12; // 17 × cos 45°: the middle of the band on the diagonals
    EXPECT_TRUE(covered(bitmap, 32 + d, 32 - d - 1)); // upper right
    EXPECT_FALSE(covered(bitmap, 32 - d - 1, 32 - d - 1));
    EXPECT_FALSE(covered(bitmap, 32 + d, 32 + d));
    EXPECT_FALSE(covered(bitmap, 32 - d - 1, 32 + d));
    EXPECT_FALSE(covered(bitmap, 32, 32)); // inside the band's inner radius
    EXPECT_TRUE(covered(bitmap, 32, 14));  // start: straight up
    EXPECT_TRUE(covered(bitmap, 49, 31));  // end: right, above the end line y = 32
    EXPECT_FALSE(covered(bitmap, 49, 32));
    // The band's area is a quarter of π(R² − r²).
    double sum = 0;
    for (uint32_t p : pixelsOf(bitmap))
        sum += double((p >> 8) & 0xFF) / 253.0;
    EXPECT_NEAR(sum, M_PI * (400 - 196) / 4, 3.0);
}

TEST(VectorPathsTest, StrokeSegmentsAreButtEndedRectangles)
{
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    bitmap.beginStroke(10.0f, 10.0f, 2.0f);
    bitmap.strokeLineTo(20.0f, 10.0f);
    bitmap.strokePath(0xFFFFFF, 0, 255);
    // y from 10 − 0.99845 to 10 + 0.99845, in 24.8: rows 9 and 10 covered (255/256 at least).
    EXPECT_EQ(pixelsOf(bitmap), expectedBlock(32, 32, 10, 9, 20, 11, 0xFDFDFDFDu));

    // The same rectangle as a polygon gives the same pixels.
    sdBitmap polygon;
    polygon.create(32, 32, 0, nullptr, -1, 0);
    const float h = 0.99845f;
    fill(polygon, {{{10, 10 - h}, {20, 10 - h}, {20, 10 + h}, {10, 10 + h}}});
    EXPECT_EQ(pixelsOf(bitmap), pixelsOf(polygon));
}

TEST(VectorPathsTest, StrokesWithoutSegmentsDrawNothing)
{
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    bitmap.beginStroke(5.0f, 5.0f, 3.0f);
    bitmap.strokePath(0xFFFFFF, 0, 255);
    EXPECT_TRUE(blank(bitmap));

    // A segment to the pen's own position is no segment and keeps the flag as it was.
    bitmap.beginStroke(5.0f, 5.0f, 3.0f);
    bitmap.strokeLineTo(5.0f, 5.0f);
    EXPECT_EQ(bitmap.getRasterizer()->strokeHasSegment, 0);
    bitmap.strokeLineTo(15.0f, 5.0f);
    bitmap.strokeLineTo(15.0005f, 5.0f);
    EXPECT_EQ(bitmap.getRasterizer()->strokeHasSegment, 1);

    // setStrokeWidth: the first point only places the pen.
    sdBitmap other;
    other.create(32, 32, 0, nullptr, -1, 0);
    other.setStrokeWidth(2.0f);
    other.strokeLineTo(10.0f, 10.0f);
    other.strokePath(0xFFFFFF, 0, 255);
    EXPECT_TRUE(blank(other));
    // strokeMoveTo breaks the line: only the second segment is drawn.
    other.setStrokeWidth(2.0f);
    other.strokeMoveTo(2.0f, 20.0f);
    other.strokeLineTo(8.0f, 20.0f);
    other.strokeMoveTo(20.0f, 20.0f);
    other.strokeLineTo(26.0f, 20.0f);
    other.strokePath(0xFFFFFF, 0, 255);
    EXPECT_TRUE(covered(other, 4, 20));
    EXPECT_FALSE(covered(other, 14, 20));
    EXPECT_TRUE(covered(other, 22, 20));
}

TEST(VectorPathsTest, CurvesFollowTheirValuesAndNeverReadPastThem)
{
    const int32_t rect[4] = {10, 20, 0, 10};
    // Width 0: the points (x0, y(0)) and (x0 + 1, y(0)) after the baseline corners.
    {
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        const float values[] = {-5.0f};
        bitmap.drawCurve(true, rect, values, 0xFFFFFF, 0, 0, 1.0f, 0, 0.0f, 255);
        const Polygon expected = {{10, 20}, {10, 20}, {10, 15}, {11, 15}};
        EXPECT_LE(worstCoverageError(bitmap, expected), 2);
        EXPECT_FALSE(blank(bitmap));
    }
    // All zeros: the curve lies on the baseline and covers nothing.
    {
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        const std::vector<float> zeros(20, 0.0f);
        const int32_t wide[4] = {2, 10, 19, 10};
        bitmap.drawCurve(true, wide, zeros, 0xFFFFFF, 0, 0, 1.0f, 0, 0.0f, 255);
        EXPECT_TRUE(blank(bitmap));
    }
    // A filled curve is the area between the values / divisor and the baseline y + yOffset.
    {
        sdBitmap bitmap;
        bitmap.create(40, 40, 0, nullptr, -1, 0);
        const std::vector<float> values = {-8, -16, -12, -4, -20};
        const int32_t r[4] = {5, 20, 4, 10};
        bitmap.drawCurve(true, r, values, 0xFFFFFF, 0, 0, 2.0f, 0, 10.0f, 255);
        Polygon expected = {{9, 30}, {5, 30}};
        for (size_t i = 0; i < values.size(); ++i)
            expected.push_back({5.0 + double(i), 30.0 + values[i] / 2.0});
        expected.push_back({10, 20});
        EXPECT_LE(worstCoverageError(bitmap, expected), 2);
    }
    // Fewer values than the rectangle is wide: only the columns the values reach.
    {
        sdBitmap bitmap;
        bitmap.create(64, 32, 0, nullptr, -1, 0);
        const std::vector<float> values = {-6, -6, -6, -6, -6};
        const int32_t wide[4] = {10, 20, 40, 10};
        bitmap.drawCurve(true, wide, values, 0xFFFFFF, 0, 0, 1.0f, 0, 0.0f, 255);
        EXPECT_TRUE(covered(bitmap, 12, 17));
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 15; x < 64; ++x)
                ASSERT_EQ(pixelAt(bitmap, x, y), 0u) << x << "," << y;
        sdBitmap stroked;
        stroked.create(64, 32, 0, nullptr, -1, 0);
        stroked.drawCurve(false, wide, values, 0xFFFFFF, 0, 0, 1.0f, 0, 0.0f, 255);
        EXPECT_NE(pixelAt(stroked, 12, 13), 0u); // y 13.2 to 14.8
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 16; x < 64; ++x)
                ASSERT_EQ(pixelAt(stroked, x, y), 0u) << x << "," << y;
        const std::span<const float> none;
        stroked.drawCurve(true, wide, none, 0xFFFFFF, 0, 0, 1.0f, 0, 0.0f, 255);
    }
}

TEST(VectorPathsTest, ScaleTwoDoublesCoordinatesAndWidths)
{
    const std::vector<float> values = {-3, -7.5f, -2, -9, -4.25f, -6, -1};
    const int32_t rect[4] = {4, 12, 6, 8};
    for (const bool filled : {true, false})
    {
        SCOPED_TRACE(filled);
        sdBitmap twice, plain;
        twice.create(48, 48, 0, nullptr, -1, 0);
        twice.setScale(2.0f);
        plain.create(48, 48, 0, nullptr, -1, 0);
        twice.drawCurve(filled, rect, values, 0xFFFFFF, 0, 0, 1.0f, 0, 1.5f, 255);
        // The same curve drawn by hand at scale 1 with every coordinate and width doubled.
        const float x0 = 8.0f, yBase = 2.0f * (12.0f + 1.5f);
        if (filled)
        {
            plain.beginPath(x0 + 12.0f, yBase);
            plain.lineTo(x0, yBase);
            for (size_t i = 0; i < values.size(); ++i)
                plain.lineTo(x0 + 2.0f * float(i), yBase + 2.0f * values[i]);
            plain.lineTo(x0 + 14.0f, yBase + 2.0f * values.back());
            plain.fillPath(0xFFFFFF, 0, 255);
        }
        else
        {
            plain.beginStroke(x0, yBase + 2.0f * values[0], 3.2f);
            for (size_t i = 0; i < values.size(); ++i)
                plain.strokeLineTo(x0 + 2.0f * float(i), yBase + 2.0f * values[i]);
            plain.strokeLineTo(x0 + 14.0f, yBase + 2.0f * values.back());
            plain.strokePath(0xFFFFFF, 0, 255);
        }
        EXPECT_FALSE(blank(twice));
        EXPECT_EQ(pixelsOf(twice), pixelsOf(plain));
    }
    // Knobs, dials and strokes scale alike: a stroke of width 2 at scale 2 is 4 pixels wide.
    sdBitmap stroke;
    stroke.create(64, 64, 0, nullptr, -1, 0);
    stroke.setScale(2.0f);
    stroke.beginStroke(5.0f, 10.0f, 2.0f);
    stroke.strokeLineTo(20.0f, 10.0f);
    stroke.strokePath(0xFFFFFF, 0, 255);
    EXPECT_TRUE(covered(stroke, 10, 18) && covered(stroke, 39, 21));
    EXPECT_FALSE(covered(stroke, 10, 16) || covered(stroke, 10, 23));
    EXPECT_FALSE(covered(stroke, 9, 20) || covered(stroke, 40, 20));
}

TEST(VectorPathsTest, HostileValuesDrawNothingAndEnd)
{
    const auto started = std::chrono::steady_clock::now();
    for (const float bad : {kNaN, kInf, -kInf})
    {
        SCOPED_TRACE(bad);
        sdBitmap bitmap;
        bitmap.create(32, 32, 0, nullptr, -1, 0);
        bitmap.fillCircle(0xFFFFFF, 1, 255, bad, 10, 5);
        bitmap.fillCircle(0xFFFFFF, 1, 255, 10, 10, bad);
        bitmap.drawEllipse(0xFFFFFF, 0, 255, -1, 10, 10, bad, 5, -1);
        bitmap.drawEllipse(0xFFFFFF, 0, 255, 16, 10, bad, 5, 5, -1);
        bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 16, 16, 10, bad, 2, 0.5f, 3, 1);
        bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 16, 16, bad, 0, 2, 0.5f, 3, 1);
        bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 16, 16, 10, 0, 2, 0.5f, 3, bad);
        bitmap.drawVectorDial(0xFFFFFF, 0, 255, 16, 16, 10, 0, bad, 2, 1);
        bitmap.drawVectorDial(0xFFFFFF, 0, 255, bad, 16, 10, 0, 90, 2, 1);
        bitmap.beginPath(2, 2);
        bitmap.addArc(16, 16, 10, 0, 1, bad);
        bitmap.addArc(16, bad, 10, 0, 1, 1);
        bitmap.fillPath(0xFFFFFF, 0, 255);
        bitmap.beginStroke(2, 2, 2);
        bitmap.strokeLineTo(bad, 20);
        bitmap.strokeLineTo(20, bad);
        bitmap.strokePath(0xFFFFFF, 0, 255);
        bitmap.beginStroke(2, 2, bad);
        bitmap.strokeLineTo(20, 20);
        bitmap.strokePath(0xFFFFFF, 0, 255);
        const float curve[] = {1, 2, bad, 4};
        const int32_t rect[4] = {2, 10, 3, 5};
        bitmap.drawCurve(true, rect, curve, 0xFFFFFF, 0, 0, 1, 0, 0, 255);
        bitmap.drawCurve(false, rect, curve, 0xFFFFFF, 0, 0, 1, 0, 0, 255);
        const float fine[] = {1, 2, 3, 4};
        bitmap.drawCurve(true, rect, fine, 0xFFFFFF, 0, 0, bad, 0, 0, 255);
        bitmap.drawCurve(true, rect, fine, 0xFFFFFF, 0, 0, 0.0f, 0, 0, 255); // y = ±inf
        EXPECT_TRUE(blank(bitmap));
    }
    // Huge finite values are capped and clamped: the calls end and stay inside the bitmap.
    sdBitmap bitmap;
    bitmap.create(32, 32, 0, nullptr, -1, 0);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 16, 16, 1e30f);
    bitmap.fillCircle(0xFFFFFF, 1, 255, 1e30f, 16, 3);
    bitmap.fillCircle(0xFFFFFF, 1, 255, -1e30f, 16, 0.5f);
    bitmap.drawEllipse(0xFFFFFF, 0, 255, 2147483647, 16, 16, 8, 8, 2);
    bitmap.drawEllipse(0xFFFFFF, 0, 255, -1, 16, 16, 1e30f, 1e30f, -1);
    bitmap.drawVectorKnob(0xFFFFFF, 0, 255, 16, 16, 10, 0, 2, 0.5f, 3, 1e9f);
    bitmap.drawVectorDial(0xFFFFFF, 0, 255, 16, 16, 1e30f, 0, 90, 2, 1);
    const std::vector<float> many(100000, 3.0f);
    const int32_t rect[4] = {0, 10, 2147483647, 5};
    bitmap.drawCurve(false, rect, many, 0xFFFFFF, 0, 0, 1, 0, 0, 255);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}
