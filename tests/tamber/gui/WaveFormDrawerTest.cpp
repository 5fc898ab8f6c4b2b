#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/WaveFormDrawer.h"

namespace
{
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Canvas
{
    sdBitmap bitmap;
    int32_t width, height;

    Canvas(int32_t w, int32_t h) : width(w), height(h) { bitmap.create(uint32_t(w), uint32_t(h), 0, nullptr, -1, 0); }
    uint32_t at(int32_t x, int32_t y) const { return bitmap.getPixels()[size_t(y) * size_t(width) + size_t(x)]; }
    std::vector<uint32_t> pixels() const
    {
        return std::vector<uint32_t>(bitmap.getPixels(), bitmap.getPixels() + size_t(width) * size_t(height));
    }
    bool blank() const
    {
        for (uint32_t p : pixels())
            if (p != 0)
                return false;
        return true;
    }
    /** Whether the pixel carries (nearly) the full colour channel given by shift (16 red, 8 green, 0 blue). */
    bool full(int32_t x, int32_t y, int shift = 8) const { return ((at(x, y) >> shift) & 0xFF) >= 250; }
    bool empty(int32_t x, int32_t y) const { return at(x, y) == 0; }
    /** Whether the pixel shows the colour 0xRRGGBB at full coverage (the blend leaves a full channel at 253). */
    bool shows(int32_t x, int32_t y, uint32_t colour) const
    {
        for (const int shift : {0, 8, 16})
        {
            const uint32_t have = (at(x, y) >> shift) & 0xFF, want = (colour >> shift) & 0xFF;
            if (want == 255 ? have < 250 : have > 5)
                return false;
        }
        return true;
    }
    /** The rows of column x whose green channel is full, as [first, last]; {−1, −1} when none. */
    std::pair<int32_t, int32_t> fullRows(int32_t x) const
    {
        int32_t first = -1, last = -1;
        for (int32_t y = 0; y < height; ++y)
            if (full(x, y))
            {
                if (first < 0)
                    first = y;
                last = y;
            }
        return {first, last};
    }
};

/** A one-channel record whose samples alternate lo, hi: every pair of frames spans lo..hi. */
cWaveFormDrawer alternating(float lo, float hi, uint64_t frames = 64)
{
    cWaveFormDrawer r;
    r.channels = 1;
    r.frames = frames;
    for (uint64_t i = 0; i < frames; ++i)
        r.samples.push_back(i % 2 ? hi : lo);
    buildWaveformLevels(r);
    return r;
}

/** A record of constant channels. */
cWaveFormDrawer constantChannels(std::vector<float> values, uint64_t frames)
{
    cWaveFormDrawer r;
    r.channels = int32_t(values.size());
    r.frames = frames;
    for (float v : values)
        r.samples.insert(r.samples.end(), frames, v);
    buildWaveformLevels(r);
    return r;
}

void greenBars(cWaveFormDrawer& r, float width, float gap)
{
    r.colours = {0x00FF00};
    r.barWidth = width;
    r.barGap = gap;
    r.alpha = 1.0f;
}
} // namespace

TEST(WaveFormDrawerTest, PyramidHoldsTheMinAndMaxOfEachBlockOfFrames)
{
    // Two channels with unrelated shapes, so that the minimum and the maximum come from either.
    cWaveFormDrawer r;
    r.channels = 2;
    r.frames = 1000;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            r.samples.push_back(c == 0 ? std::sin(i * 0.37f) : 0.8f * std::cos(i * 0.11f + 1.0f));
    buildWaveformLevels(r);

    ASSERT_EQ(r.levels.size(), 10u); // ceil(log2(1000))
    size_t expectedSize = 1000;
    for (size_t k = 0; k < r.levels.size(); ++k)
    {
        const auto& level = r.levels[k];
        ASSERT_EQ(level.mins.size(), expectedSize) << "level " << k;
        ASSERT_EQ(level.maxs.size(), expectedSize) << "level " << k;
        // Entry j covers frames [j·2^k, (j+1)·2^k), cut at the end; the last entry repeats the one before.
        const size_t real = k == 0 ? expectedSize : expectedSize - 1;
        for (size_t j = 0; j < real; ++j)
        {
            float mn = 10, mx = -10;
            for (size_t i = j << k; i < std::min<size_t>((j + 1) << k, 1000); ++i)
                for (int c = 0; c < 2; ++c)
                {
                    mn = std::min(mn, r.samples[c * 1000 + i]);
                    mx = std::max(mx, r.samples[c * 1000 + i]);
                }
            ASSERT_EQ(level.mins[j], mn) << "level " << k << " entry " << j;
            ASSERT_EQ(level.maxs[j], mx) << "level " << k << " entry " << j;
        }
        if (k > 0)
        {
            EXPECT_EQ(level.mins.back(), level.mins[real - 1]);
            EXPECT_EQ(level.maxs.back(), level.maxs[real - 1]);
        }
        expectedSize = k == 0 ? 1000 / 2 + 1 : expectedSize / 2 + 1;
    }

    // One channel: level 0 is the samples themselves; a rebuild from fewer frames drops surplus levels.
    cWaveFormDrawer mono = alternating(-0.25f, 0.5f, 9);
    ASSERT_EQ(mono.levels.size(), 4u);
    EXPECT_EQ(mono.levels[0].mins, mono.samples);
    EXPECT_EQ(mono.levels[0].maxs, mono.samples);
    mono.frames = 3;
    mono.samples.resize(3);
    buildWaveformLevels(mono);
    ASSERT_EQ(mono.levels.size(), 2u);
    EXPECT_EQ(mono.levels[1].mins, (std::vector<float>{-0.25f, -0.25f}));
    EXPECT_EQ(mono.levels[1].maxs, (std::vector<float>{0.5f, 0.5f}));
}

TEST(WaveFormDrawerTest, TooFewFramesOrSamplesDrawNothing)
{
    struct Case
    {
        const char* name;
        int32_t channels;
        uint64_t frames;
        size_t samples;
    };
    const Case cases[] = {
        {"no frames", 1, 0, 0},
        {"one frame", 1, 1, 1},
        {"one frame, two channels", 2, 1, 2},
        {"samples short of channels × frames", 2, 64, 100},
        {"samples short of the frames", 1, 64, 10},
    };
    for (const Case& c : cases)
    {
        cWaveFormDrawer r;
        r.channels = c.channels;
        r.frames = c.frames;
        r.samples.assign(c.samples, 0.5f);
        r.dotThreshold = 1e9f;
        buildWaveformLevels(r);
        Canvas canvas(40, 40);
        r.drawPath(canvas.bitmap, 0, 0, 40, 40, 0.0f, 1.0f);
        r.drawDots(canvas.bitmap, 0, 0, 40, 40, 0.0f, 1.0f);
        r.drawBars(canvas.bitmap, 0, 0, 40, 40, false, 0.0f, 1.0f, 0.0f);
        r.drawBars(canvas.bitmap, 0, 0, 40, 40, true, 0.0f, 1.0f, 1.0f);
        EXPECT_TRUE(canvas.blank()) << c.name;
    }
}

TEST(WaveFormDrawerTest, BarsSpanTheirShapedMinAndMax)
{
    // Three bars of width 6 at pitch 10 over columns 10..40; each covers 64/3 samples, all of which span
    // lo..hi. Rows from y + (v·0.5 + 0.5)·h.
    struct Case
    {
        const char* name;
        float lo, hi;
        bool mirrored;
        float expand;
        int32_t y, h;
        int32_t firstRow, lastRow; // −1: nothing drawn
    };
    const Case cases[] = {
        {"plain", -0.2f, 0.6f, false, 0.0f, 0, 200, 80, 159},
        {"mirrored", -0.2f, 0.6f, true, 0.0f, 0, 200, 40, 159},
        {"mirrored, lower end larger", -0.7f, 0.1f, true, 0.0f, 0, 200, 30, 169},
        {"expand 1 across zero", -0.2f, 0.6f, false, 1.0f, 0, 200, 0, 199},
        {"expand 1 touching zero", 0.0f, 0.3f, false, 1.0f, 0, 200, 0, 199},
        {"expand 1 wholly above zero", 0.3f, 0.5f, false, 1.0f, 0, 200, -1, -1},
        {"expand 1 wholly below zero", -0.5f, -0.3f, false, 1.0f, 0, 200, -1, -1},
        {"expand 0.5 above zero", 0.3f, 0.5f, false, 0.5f, 0, 200, 165, 174},
        {"expand 0.5 below zero", -0.5f, -0.3f, false, 0.5f, 0, 200, 25, 34},
        {"upside down", -0.2f, 0.6f, false, 0.0f, 200, -200, 40, 119},
        {"values far beyond ±1", -1e30f, 1e30f, false, 0.0f, 0, 200, 0, 199},
    };
    for (const Case& c : cases)
    {
        cWaveFormDrawer r = alternating(c.lo, c.hi);
        greenBars(r, 6.0f, 4.0f);
        Canvas canvas(60, 200);
        r.drawBars(canvas.bitmap, 10, c.y, 30, c.h, c.mirrored, 0.0f, 1.0f, c.expand);
        for (const int32_t bar : {0, 1, 2})
        {
            const int32_t left = 10 + bar * 10 + 2; // centre 15 + 10·bar, half width 3
            for (int32_t x = left; x < left + 6; ++x)
            {
                EXPECT_EQ(canvas.fullRows(x), std::make_pair(c.firstRow, c.lastRow))
                    << c.name << ", bar " << bar << ", column " << x;
            }
            EXPECT_TRUE(canvas.empty(left - 1, 100)) << c.name;
            EXPECT_TRUE(canvas.empty(left + 6, 100)) << c.name;
        }
        for (int32_t y = 0; y < 200; ++y)
            EXPECT_TRUE(canvas.empty(42, y)) << c.name; // right of the rectangle
    }
}

TEST(WaveFormDrawerTest, BarsBlendTwoLevelsByTheirSamplesPerBar)
{
    // A rising ramp of 16 frames under 3 bars: 16/3 samples per bar, so levels 2 and 3 blend with weight
    // log2(16/3) − 2 for level 3. The reference reads blocks of frames straight from the samples.
    cWaveFormDrawer r;
    r.channels = 1;
    r.frames = 16;
    for (int i = 0; i < 16; ++i)
        r.samples.push_back(float(i) / 16.0f - 0.45f);
    buildWaveformLevels(r);
    greenBars(r, 6.0f, 4.0f);
    Canvas canvas(40, 1000);
    r.drawBars(canvas.bitmap, 0, 0, 30, 1000, false, 0.0f, 1.0f, 0.0f);

    auto block = [&](int k, double q, bool wantMax) {
        const int size = 1 << k, count = 16 / size;
        const double pos = q / size;
        const int i = std::min(int(pos), count - 1), i1 = std::min(i + 1, count - 1);
        auto at = [&](int j) { return double(r.samples[size_t(wantMax ? j * size + size - 1 : j * size)]); };
        return at(i) + (at(i1) - at(i)) * (pos - std::floor(pos));
    };
    const double perBar = 16.0 / 3.0, lf = std::log2(perBar) - 2.0;
    for (int b = 0; b < 3; ++b)
    {
        const double q = b * perBar;
        const double mn = (1 - lf) * block(2, q, false) + lf * block(3, q, false);
        const double mx = (1 - lf) * block(2, q, true) + lf * block(3, q, true);
        const double top = (mn * 0.5 + 0.5) * 1000.0, bottom = (mx * 0.5 + 0.5) * 1000.0;
        const auto rows = canvas.fullRows(5 + 10 * b);
        EXPECT_NEAR(rows.first, std::ceil(top), 1.0) << "bar " << b;
        EXPECT_NEAR(rows.second, std::floor(bottom) - 1, 1.0) << "bar " << b;
    }
}

TEST(WaveFormDrawerTest, BarColoursComeFromTheRampOverTheWholeSample)
{
    cWaveFormDrawer r = alternating(-0.5f, 0.5f, 256);
    r.barWidth = 4.0f;
    r.barGap = 6.0f;
    const uint32_t ramp[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    struct Case
    {
        const char* name;
        float start, end;
        std::vector<uint32_t> colours;
        uint32_t bar0, bar1; // the two bars' colours
    };
    const Case cases[] = {
        {"whole sample", 0.0f, 1.0f, {ramp, ramp + 4}, ramp[0], ramp[2]},
        {"second half in view", 0.5f, 1.0f, {ramp, ramp + 4}, ramp[2], ramp[3]},
        {"empty ramp", 0.0f, 1.0f, {}, 0xFFFFFF, 0xFFFFFF},
        {"one colour", 0.25f, 0.75f, {0x0000FF}, 0x0000FF, 0x0000FF},
    };
    for (const Case& c : cases)
    {
        r.colours = c.colours;
        Canvas canvas(20, 20);
        r.drawBars(canvas.bitmap, 0, 0, 20, 20, false, c.start, c.end, 0.0f); // two bars, at 3..7 and 13..17
        EXPECT_TRUE(canvas.shows(5, 10, c.bar0)) << c.name << std::hex << ": " << canvas.at(5, 10);
        EXPECT_TRUE(canvas.shows(15, 10, c.bar1)) << c.name << std::hex << ": " << canvas.at(15, 10);
    }
}

TEST(WaveFormDrawerTest, BarsAreAtMostOnePerPixelAndDrawOnlyInsideTheirWidth)
{
    // A pitch below one pixel: 20 bars, one per pixel, each 0.5 wide at the pixel's centre... here full
    // width 1 and gap −0.5 give pitch 0.5, so the count is capped at the 20 pixels and the bars spread.
    cWaveFormDrawer r = alternating(-1.0f, 1.0f, 1024);
    greenBars(r, 1.0f, -0.5f);
    Canvas canvas(40, 10);
    r.drawBars(canvas.bitmap, 10, 0, 20, 10, false, 0.0f, 1.0f, 0.0f);
    for (int32_t x = 0; x < 40; ++x)
        EXPECT_EQ(canvas.full(x, 5), x >= 10 && x < 30) << x;

    // A rectangle narrower than one bar: the bar is cut at its right edge, and nothing goes left of it.
    Canvas narrow(12, 10);
    greenBars(r, 6.0f, 4.0f);
    r.drawBars(narrow.bitmap, 2, 0, 2, 10, false, 0.0f, 1.0f, 0.0f);
    for (int32_t x = 0; x < 12; ++x)
        EXPECT_EQ(narrow.at(x, 5) != 0, false) << "the only bar lies at 4..10, right of the 2-pixel rectangle, x " << x;
}

TEST(WaveFormDrawerTest, OverlappingBarsStayInsideTheirRectangleAtBothEnds)
{
    // A negative gap makes bars wider than their pitch: the outer halves of the first and the last bar would reach
    // past the rectangle, over whatever lies beside it. Both ends are cut at the rectangle, which they fill.
    struct Case
    {
        float width, gap;
    };
    for (const Case c : {Case{4.0f, -2.0f}, Case{3.0f, -2.5f}, Case{6.0f, -1.0f}})
    {
        cWaveFormDrawer r = alternating(-1.0f, 1.0f, 1024);
        greenBars(r, c.width, c.gap);
        Canvas canvas(40, 10);
        r.drawBars(canvas.bitmap, 10, 0, 20, 10, false, 0.0f, 1.0f, 0.0f);
        for (int32_t x = 0; x < 40; ++x)
        {
            if (x < 10 || x >= 30)
                EXPECT_TRUE(canvas.empty(x, 5)) << c.width << " " << c.gap << " at " << x;
        }
        EXPECT_TRUE(canvas.full(10, 5)) << c.width << " " << c.gap;
        EXPECT_TRUE(canvas.full(29, 5)) << c.width << " " << c.gap;
    }
}

TEST(WaveFormDrawerTest, ZoomedInOutlineDrawsOneInterpolatedLinePerChannel)
{
    // Channel 0 is a straight ramp, which the cubic reproduces exactly away from the ends; channel 1 is
    // constant. 16 frames over 160 columns: 0.1 samples per column.
    cWaveFormDrawer r;
    r.channels = 2;
    r.frames = 16;
    for (int i = 0; i < 16; ++i)
        r.samples.push_back(-0.6f + 0.05f * float(i));
    r.samples.insert(r.samples.end(), 16, 0.5f);
    buildWaveformLevels(r);
    r.colours = {0x00FF00};
    r.alpha = 1.0f;
    Canvas canvas(170, 100);
    r.drawPath(canvas.bitmap, 0, 0, 160, 100, 0.0f, 1.0f);

    for (int32_t x = 20; x < 140; x += 7)
    {
        // Column x is the right edge of the segment from x − 1; its centre is at q = (x − 0.5)·0.1.
        const double v0 = -0.6 + 0.05 * (x - 0.5) * 0.1;
        const double y0 = (v0 * 0.5 + 0.5) * 100.0;
        int32_t best = -1;
        for (int32_t y = 0; y < 60; ++y)
            if (best < 0 || ((canvas.at(x - 1, y) >> 8) & 0xFF) > ((canvas.at(x - 1, best) >> 8) & 0xFF))
                best = y;
        EXPECT_NEAR(best + 0.5, y0, 1.0) << "channel 0 at column " << x;
        EXPECT_GT((canvas.at(x - 1, 75) >> 8) & 0xFF, 100u) << "channel 1 at column " << x; // 0.5 → row 75
        EXPECT_TRUE(canvas.empty(x - 1, 65)) << "no envelope between the lines, column " << x;
    }
}

TEST(WaveFormDrawerTest, ZoomedOutOutlineDrawsOneEnvelopeOfAllChannels)
{
    // 4096 frames over 64 columns: 64 samples per column; channels at +0.4 and −0.4 make one band.
    cWaveFormDrawer r = constantChannels({0.4f, -0.4f}, 4096);
    r.alpha = 1.0f;
    Canvas canvas(80, 100);
    r.drawPath(canvas.bitmap, 8, 0, 64, 100, 0.0f, 1.0f);
    for (int32_t x = 10; x < 70; ++x)
    {
        for (int32_t y = 32; y < 68; ++y)
            ASSERT_TRUE(canvas.shows(x, y, 0xFFFFFF)) << "white band, column " << x << " row " << y;
        EXPECT_TRUE(canvas.empty(x, 27)) << x;
        EXPECT_TRUE(canvas.empty(x, 73)) << x;
    }
    EXPECT_TRUE(canvas.empty(5, 50));
    EXPECT_TRUE(canvas.empty(74, 50));
}

TEST(WaveFormDrawerTest, DotsOnlyWhenZoomedInAndAlwaysOpaque)
{
    cWaveFormDrawer r;
    r.channels = 1;
    r.frames = 8;
    r.samples = {0.0f, 0.2f, -0.2f, 0.4f, -0.4f, 0.6f, -0.6f, 0.0f};
    buildWaveformLevels(r);
    r.dotThreshold = 0.33f;
    r.dotRadius = 3.0f;
    r.dotColour = 0x0000FF;
    r.alpha = 0.0f; // the outline is invisible; the dots are not

    Canvas zoomed(100, 100);
    r.drawPath(zoomed.bitmap, 10, 0, 80, 100, 0.0f, 1.0f); // 0.1 samples per pixel
    r.drawDots(zoomed.bitmap, 10, 0, 80, 100, 0.0f, 1.0f);
    for (int i = 0; i < 8; ++i)
    {
        const int32_t cx = 10 + 10 * i, cy = int32_t(std::lround((r.samples[i] * 0.5 + 0.5) * 100.0));
        EXPECT_TRUE(zoomed.shows(cx, cy, 0x0000FF)) << "dot " << i;
        EXPECT_TRUE(zoomed.empty(cx + 5, cy)) << "dot " << i;
    }

    // Half the sample in view: dots from the first frame of the view, at its own spacing.
    Canvas half(100, 100);
    r.drawDots(half.bitmap, 10, 0, 80, 100, 0.5f, 1.0f); // 0.05 samples per pixel: 20 pixels apart
    EXPECT_TRUE(half.shows(10, 50 + int32_t(std::lround(r.samples[4] * 50)), 0x0000FF));
    EXPECT_TRUE(half.shows(30, 50 + int32_t(std::lround(r.samples[5] * 50)), 0x0000FF));
    EXPECT_TRUE(half.empty(20, 50 + int32_t(std::lround(r.samples[4] * 50))));

    // 0.4 samples per pixel is above the threshold; a threshold that is not a number shows none.
    Canvas far(100, 100);
    r.drawDots(far.bitmap, 0, 0, 20, 100, 0.0f, 1.0f);
    r.dotThreshold = kNaN;
    r.drawDots(far.bitmap, 10, 0, 80, 100, 0.0f, 1.0f);
    EXPECT_TRUE(far.blank());
}

TEST(WaveFormDrawerTest, ViewRangeIsClampedIntoTheSample)
{
    // Start below 0 and end above 1 draw the whole sample, as 0 and 1 do; an end at or before the start is
    // raised just past it and reads no further than the last frame.
    cWaveFormDrawer r = alternating(-0.3f, 0.7f, 256);
    r.colours = {0x00FF00, 0xFF0000};
    r.dotThreshold = 1e9f;
    auto drawAll = [&](Canvas& canvas, float start, float end) {
        r.drawPath(canvas.bitmap, 0, 0, 48, 40, start, end);
        r.drawDots(canvas.bitmap, 0, 0, 48, 40, start, end);
        r.drawBars(canvas.bitmap, 0, 0, 48, 40, false, start, end, 0.3f);
    };
    Canvas reference(48, 40), clamped(48, 40);
    drawAll(reference, 0.0f, 1.0f);
    drawAll(clamped, -0.5f, 2.0f);
    EXPECT_EQ(clamped.pixels(), reference.pixels());
    EXPECT_FALSE(reference.blank());

    for (const auto& [start, end] : std::vector<std::pair<float, float>>{{1.0f, 1.0f}, {0.7f, 0.2f}, {2.0f, -3.0f}})
    {
        Canvas canvas(48, 40);
        drawAll(canvas, start, end); // memory checkers watch the reads
    }
}

TEST(WaveFormDrawerTest, HostileValuesEndQuicklyAndStayInsideTheBitmap)
{
    const auto begin = std::chrono::steady_clock::now();
    struct Case
    {
        const char* name;
        int32_t x, y, w, h;
        float start, end, expand, barWidth, barGap, dotRadius, alpha;
    };
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    const Case cases[] = {
        {"2-pixel rectangle", 3, 3, 2, 2, 0.0f, 1.0f, 0.5f, 3.0f, 3.0f, 3.5f, 1.0f},
        {"NaN widths", 0, 0, 30, 30, 0.0f, 1.0f, 0.0f, kNaN, kNaN, kNaN, kNaN},
        {"infinite widths", 0, 0, 30, 30, 0.0f, 1.0f, 0.0f, kInf, -kInf, kInf, kInf},
        {"NaN range", 0, 0, 30, 30, kNaN, kNaN, kNaN, 3.0f, 3.0f, 3.0f, 1.0f},
        {"zero pitch", 0, 0, 30, 30, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
        {"negative pitch", 0, 0, 30, 30, 0.0f, 1.0f, 0.0f, 2.0f, -5.0f, -3.0f, 1.0f},
        {"tiny pitch, huge width", -1000, 0, big, 30, 0.0f, 1.0f, 0.0f, 1e-30f, 0.0f, 1.0f, 1.0f},
        {"huge width from far left", small, 0, big, 30, 0.0f, 1.0f, 0.0f, 3.0f, 3.0f, 3.5f, 1.0f},
        {"huge height", 0, small, 30, big, 0.0f, 1.0f, 1e30f, 3.0f, 3.0f, 3.0f, 1e30f},
        {"dots larger than the bitmap", -5, -5, 40, 40, 0.0f, 1.0f, 2.0f, 3.0f, 3.0f, 40.0f, 1.0f},
        {"negative sizes", 20, 20, -30, -30, 0.0f, 1.0f, 0.0f, -3.0f, -3.0f, -3.5f, -1.0f},
        {"zero width", 20, 20, 0, 30, 0.0f, 1.0f, 0.0f, 3.0f, 3.0f, 3.5f, 1.0f},
    };
    for (const int32_t channels : {1, 2, 0, -3})
        for (const uint64_t frames : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(1000)})
            for (const Case& c : cases)
            {
                cWaveFormDrawer r;
                r.channels = channels;
                r.frames = frames;
                r.samples.assign(size_t(frames) * size_t(std::max(1, channels)), 0.0f);
                for (size_t i = 0; i < r.samples.size(); ++i)
                    r.samples[i] = i % 3 == 0 ? kNaN : std::sin(float(i));
                buildWaveformLevels(r);
                r.barWidth = c.barWidth;
                r.barGap = c.barGap;
                r.dotRadius = c.dotRadius;
                r.alpha = c.alpha;
                r.dotThreshold = 1e9f;
                Canvas canvas(32, 32);
                r.drawPath(canvas.bitmap, c.x, c.y, c.w, c.h, c.start, c.end);
                r.drawDots(canvas.bitmap, c.x, c.y, c.w, c.h, c.start, c.end);
                r.drawBars(canvas.bitmap, c.x, c.y, c.w, c.h, false, c.start, c.end, c.expand);
                r.drawBars(canvas.bitmap, c.x, c.y, c.w, c.h, true, c.start, c.end, c.expand);
            }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}
