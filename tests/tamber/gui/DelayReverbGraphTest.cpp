#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/DelayReverbGraph.h"

namespace
{
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

/** The graph's controls, with values that leave every part of it visible. */
struct Controls
{
    float x = 0, y = 0, w = 120, h = 60;
    float balance = 0.3f, spacing = 0.5f, feedback = 0.6f, oddShift = 0.5f, preDelay = 0.3f, size = 0.5f,
          damping = 0.2f;
    int32_t variant = 1;
    uint32_t fillColour = 0x00FF00;
    int32_t fillAlpha = 255;
    uint32_t lineColour = 0xFF0000;
    int32_t lineAlpha = 255;

    void drawOn(cDelayReverbGraph& graph, sdBitmap& bitmap) const
    {
        graph.draw(bitmap, x, y, w, h, balance, spacing, feedback, oddShift, preDelay, size, damping, variant,
                   fillColour, fillAlpha, lineColour, lineAlpha);
    }
};

std::vector<uint32_t> pixelsOf(const sdBitmap& bitmap)
{
    return std::vector<uint32_t>(bitmap.getPixels(),
                                 bitmap.getPixels() + size_t(bitmap.getWidth()) * size_t(bitmap.getHeight()));
}

std::vector<uint32_t> render(cDelayReverbGraph& graph, const Controls& controls, int32_t width = 140,
                             int32_t height = 80)
{
    sdBitmap bitmap;
    bitmap.create(uint32_t(width), uint32_t(height), 0, nullptr, -1, 0);
    controls.drawOn(graph, bitmap);
    return pixelsOf(bitmap);
}

/** The Lehmer generator x ← 48271·x mod (2³¹ − 1), written out here as the reference of the noise. */
std::vector<double> referenceRawNoise()
{
    std::vector<double> out(500, 0.0);
    uint64_t x = 666;
    for (int i = 15; i < 500; ++i)
    {
        x = x * 48271u % 2147483647u;
        out[size_t(i)] = double(x % 20001u) / 20000.0 - 0.5;
    }
    return out;
}

double sat(double u)
{
    return 0.7 * u / (1.0 - 0.7 * u);
}

double squash(double v)
{
    return v * (10.0 / 7.0) / (v + 1.0);
}
} // namespace

TEST(DelayReverbGraphTest, NoiseTablesAreSeededNoiseAndItsSmoothedCopies)
{
    cDelayReverbGraph graph;
    graph.initTables();
    ASSERT_EQ(graph.noise.size(), 3000u);
    ASSERT_EQ(graph.tail.size(), 500u);
    ASSERT_EQ(graph.graph.size(), 500u);

    std::vector<double> block = referenceRawNoise();
    for (int i = 0; i < 500; ++i)
        ASSERT_NEAR(graph.noise[size_t(i)], block[size_t(i)], 1e-7) << i;
    for (int l = 1; l <= 5; ++l)
    {
        // Each value from its own window sum, not a running one.
        const int w = 5 * l, half = w / 2;
        std::vector<double> next(500, 0.0);
        for (int i = 0; i < half; ++i)
            next[size_t(i)] = block[size_t(i)];
        for (int i = half; i <= 499 - half; ++i)
        {
            double sum = 0;
            for (int j = i - half; j < i - half + w; ++j)
                sum += block[size_t(j)];
            const double mean = sum * 1.4 / w;
            next[size_t(i)] = mean + (block[size_t(i)] - mean) * (500 - i) * 0.5 / 500;
        }
        for (int i = 0; i < 500; ++i)
            ASSERT_NEAR(graph.noise[size_t(500 * l + i)], next[size_t(i)], 2e-5) << "block " << l << ", " << i;
        block = next;
    }
}

TEST(DelayReverbGraphTest, TailFollowsItsClosedForm)
{
    cDelayReverbGraph graph;
    graph.initTables();
    struct Case
    {
        int32_t n, variant;
        float preDelaySquared, size, damping;
    };
    const Case cases[] = {
        {400, 0, 0.09f, 0.5f, 0.2f},  {499, 3, 0.0f, 0.0f, 0.0f},    {499, 2, 4.0f, 1.0f, 1.0f},
        {300, -1, 0.5f, 0.95f, 1e-9f}, {60, 1, 1.0f, 0.79f, 0.5f},    {499, 0, 0.01f, 0.81f, 0.3f},
    };
    for (const Case& c : cases)
    {
        graph.tail.assign(500, 7.0f); // stale values must not survive inside the n points
        graph.buildTail(c.n, c.variant, c.preDelaySquared, c.size, c.damping);
        const int pre = int(std::min(1.0f, c.preDelaySquared) * 80.0f);
        const double z = std::clamp(c.size, 0.0f, 1.0f) * 4.9999f;
        const int level = int(z);
        const double frac = z - level;
        const double k = c.damping < 0.0000001f ? 0.1 : 0.1 / c.damping;
        const int offset = 32 * (3 - (c.variant & 3));
        for (int i = 0; i < c.n; ++i)
        {
            double expected = 0;
            const int j = i - pre;
            const int ia = offset + 500 * level + 45 + j;
            if (j >= 0 && ia < 3000)
            {
                const double a = graph.noise[size_t(ia)];
                const double b = ia + 500 < 3000 ? graph.noise[size_t(ia + 500)] : a;
                double v = a + (b - a) * frac;
                if (j <= 9)
                    v = v * j / 10.0;
                v = (v * 0.34 + 0.9) / (k * j + 1.0);
                expected = double(c.n - j) / c.n * v;
            }
            ASSERT_NEAR(graph.tail[size_t(i)], expected, 1e-5) << "n " << c.n << ", size " << c.size << ", " << i;
        }
    }
}

TEST(DelayReverbGraphTest, BalanceMovesWeightBetweenEchoTapsAndTails)
{
    // Spacing 1: taps every 160 points from 10; the odd shift 0.5 keeps odd taps on the grid.
    Controls c;
    c.w = 499;
    c.h = 108;
    c.spacing = 1.0f;
    c.oddShift = 0.5f;
    c.feedback = 0.5f;
    c.preDelay = 0.0f;
    const int taps[] = {10, 170, 330, 490};

    {
        SCOPED_TRACE("balance 0: echo taps only");
        cDelayReverbGraph graph;
        c.balance = 0.0f;
        render(graph, c, 520, 120);
        for (int i = 0; i < 499; ++i)
        {
            double expected = 0;
            for (int k = 1; k <= 3; ++k)
                if (i == taps[k] || i == taps[k] - 1)
                    expected = squash(sat(0.9 * std::pow(0.5, k == 1 ? 0 : k - 1)));
            ASSERT_NEAR(graph.graph[size_t(i)], expected, 1e-5) << i;
        }
    }
    {
        SCOPED_TRACE("balance 1: the direct tail only");
        cDelayReverbGraph graph;
        c.balance = 1.0f;
        render(graph, c, 520, 120);
        for (int i = 0; i < 499; ++i)
        {
            const double expected = i < 10 ? 0.0 : squash(sat(graph.tail[size_t(i - 10)]));
            ASSERT_NEAR(graph.graph[size_t(i)], expected, 1e-5) << i;
        }
    }
    {
        SCOPED_TRACE("balance 0.5: direct tail at full weight, tails on the early taps, no taps");
        cDelayReverbGraph graph;
        c.balance = 0.5f;
        render(graph, c, 520, 120);
        for (int i = 0; i < 499; ++i)
        {
            double sum = 0;
            for (int k = 0; k <= 3; ++k)
                if (i >= taps[k])
                {
                    const double g = k <= 1 ? 1.0 : std::pow(0.5, k - 1);
                    const double g0 = k == 0 ? 1.0 : (8 - k) * 0.125 * g * 0.9;
                    sum += sat(graph.tail[size_t(i - taps[k])] * g0);
                }
            ASSERT_NEAR(graph.graph[size_t(i)], squash(sum), 1e-5) << i;
        }
    }
}

TEST(DelayReverbGraphTest, CloseSpacingKeepsTheMinimumStepAndLowersTheFeedback)
{
    // spacing 0.1: p = 0.01, below 0.025, so taps stay 4 points apart and the feedback 0.5 becomes
    // (0.5 − 0.2)·0.5 + 0.2 = 0.35.
    Controls c;
    c.w = 200;
    c.spacing = 0.1f;
    c.balance = 0.0f;
    c.feedback = 0.5f;
    c.oddShift = 0.5f;
    cDelayReverbGraph graph;
    render(graph, c, 220);
    for (int i = 0; i < 36; ++i)
    {
        double expected = 0;
        const int k = (i + 1 - 10) / 4; // the tap at 10 + 4k, or the one whose left neighbour i is
        if (k >= 1 && (i == 10 + 4 * k || i == 9 + 4 * k))
            expected = squash(sat(0.9 * std::pow(0.35, k == 1 ? 0 : k - 1)));
        ASSERT_NEAR(graph.graph[size_t(i)], expected, 1e-5) << i;
    }
}

TEST(DelayReverbGraphTest, PicturesRepeatAcrossWindowsAndIgnoreTheLibraryGenerator)
{
    Controls c;
    cDelayReverbGraph first, second;
    std::srand(12345);
    const int before = std::rand();
    std::srand(12345);
    const std::vector<uint32_t> a = render(first, c);
    EXPECT_EQ(std::rand(), before) << "the library generator was reseeded or drawn from";

    for (int i = 0; i < 100; ++i)
        (void)std::rand();
    const std::vector<uint32_t> b = render(second, c);
    const std::vector<uint32_t> again = render(first, c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, std::vector<uint32_t>(a.size(), 0u));

    // The noise is what the seed gives, in every window.
    EXPECT_EQ(first.noise, second.noise);
}

TEST(DelayReverbGraphTest, DrawsInsideItsRectangleAndRestoresTheClip)
{
    for (const float scale : {1.0f, 2.0f, 1.5f})
    {
        sdBitmap bitmap;
        bitmap.create(200, 160, 0, nullptr, -1, 0);
        bitmap.setScale(scale);
        const int32_t clip[4] = {3, 5, 97, 71};
        bitmap.setClipRect(clip);
        const sdImage before = *bitmap.getImage();

        Controls c;
        c.x = 10;
        c.y = 6;
        c.w = 80;
        c.h = 50;
        c.balance = 1.0f;
        c.lineAlpha = 0; // only the fill: its top edge is the curve
        cDelayReverbGraph graph;
        c.drawOn(graph, bitmap);

        const sdImage& after = *bitmap.getImage();
        EXPECT_EQ(after.fClipX1, before.fClipX1) << scale;
        EXPECT_EQ(after.fClipY1, before.fClipY1) << scale;
        EXPECT_EQ(after.fClipX2, before.fClipX2) << scale;
        EXPECT_EQ(after.fClipY2, before.fClipY2) << scale;

        // The graph's own rectangle is (14, 10, 72, 42) in logical units.
        const double s = double(scale);
        for (int32_t py = 0; py < bitmap.getHeight(); ++py)
            for (int32_t px = 0; px < bitmap.getWidth(); ++px)
            {
                const uint32_t p = bitmap.getPixels()[size_t(py) * 200 + size_t(px)];
                const bool inside = px >= std::floor(14 * s) && px < std::floor(14 * s) + std::floor(72 * s) + 1
                                 && py >= std::floor(10 * s) && py < std::floor(10 * s) + std::floor(42 * s) + 1;
                if (!inside)
                {
                    ASSERT_EQ(p, 0u) << "scale " << scale << " at " << px << ", " << py;
                }
            }

        if (scale == 1.0f)
        {
            // Pixel column 14 + i lies between the curve's points i and i + 1, each at row 9 + 42 − v·42; the
            // fill reaches from there down to the bottom.
            for (int i = 5; i < 70; i += 6)
            {
                const double a = 9.0 + 42.0 - graph.graph[size_t(i)] * 42.0;
                const double b = 9.0 + 42.0 - graph.graph[size_t(i + 1)] * 42.0;
                const size_t px = size_t(14 + i);
                const double high = std::min(a, b), low = std::max(a, b);
                if (high >= 12.0)
                {
                    EXPECT_EQ(bitmap.getPixels()[size_t(std::floor(high) - 1) * 200 + px], 0u) << i;
                }
                if (low < 49.0)
                {
                    EXPECT_GE((bitmap.getPixels()[size_t(std::floor(low) + 1) * 200 + px] >> 8) & 0xFF, 250u) << i;
                }
            }
        }
    }
}

TEST(DelayReverbGraphTest, HostileValuesEndQuicklyAndStayInsideTheirTables)
{
    const auto begin = std::chrono::steady_clock::now();
    struct Case
    {
        const char* name;
        Controls c;
    };
    auto with = [](auto change) {
        Controls c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"odd shift −1", with([](Controls& c) { c.oddShift = -1.0f; c.spacing = 1.0f; c.w = 499; })},
        {"odd shift −1, close spacing", with([](Controls& c) { c.oddShift = -1.0f; c.spacing = 0.0f; })},
        {"odd shift far back", with([](Controls& c) { c.oddShift = -1e30f; })},
        {"odd shift far on", with([](Controls& c) { c.oddShift = 1e30f; })},
        {"size 1, pre-delay 0", with([](Controls& c) { c.size = 1.0f; c.preDelay = 0.0f; c.w = 499; c.variant = 0; })},
        {"size beyond 1", with([](Controls& c) { c.size = 7.0f; c.w = 499; })},
        {"NaN width", with([](Controls& c) { c.w = kNaN; })},
        {"NaN controls", with([](Controls& c) { c.balance = kNaN; c.damping = kNaN; })},
        {"infinite position", with([](Controls& c) { c.x = -kInf; })},
        {"huge sizes", with([](Controls& c) { c.w = 1e30f; c.h = 1e30f; })},
        {"huge position", with([](Controls& c) { c.x = 3e9f; c.y = -3e9f; })},
        {"2-pixel rectangle", with([](Controls& c) { c.w = 2; c.h = 2; })},
        {"negative sizes", with([](Controls& c) { c.w = -50; c.h = -50; })},
        {"feedback and balance beyond 1", with([](Controls& c) { c.feedback = 5.0f; c.balance = -3.0f; })},
        {"negative damping and variant", with([](Controls& c) { c.damping = -1.0f; c.variant = -7; })},
        {"alphas out of range", with([](Controls& c) { c.fillAlpha = 100000; c.lineAlpha = -4; })},
    };
    for (const Case& k : cases)
    {
        cDelayReverbGraph graph;
        sdBitmap bitmap;
        bitmap.create(64, 48, 0, nullptr, -1, 0);
        k.c.drawOn(graph, bitmap);
        for (float v : graph.graph)
            ASSERT_TRUE(std::isfinite(v)) << k.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}
