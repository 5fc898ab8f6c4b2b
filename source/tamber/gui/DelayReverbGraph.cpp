#include "tamber/gui/DelayReverbGraph.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>

#include "imaging/Bitmap.h"

namespace
{
/** x clamped into lo..hi. */
float clampTo(float x, float lo, float hi)
{
    return std::min(hi, std::max(lo, x));
}

/** The soft saturation the echo taps and tails are summed through. */
float saturate(float u)
{
    return 0.7f * u / (1.0f - 0.7f * u);
}
} // namespace

void cDelayReverbGraph::initTables()
{
    noise.assign(size_t(kNoiseSize), 0.0f);
    tail.assign(size_t(kBlock), 0.0f);
    graph.assign(size_t(kBlock), 0.0f);

    // A private generator: the same noise in every window and run, and the C
    // library's generator, which other code draws from, keeps its own state.
    std::minstd_rand generator(kNoiseSeed);
    for (int32_t i = 15; i < kBlock; ++i)
        noise[size_t(i)] = noiseValue(uint32_t(generator()));

    // Each block is a running mean of the one before it over a wider window,
    // pulled back towards the unsmoothed values more at the start than at the end.
    for (int32_t l = 1; l <= 5; ++l)
    {
        const float* src = noise.data() + size_t(kBlock) * size_t(l - 1);
        float* dst = noise.data() + size_t(kBlock) * size_t(l);
        const int32_t w = 5 * l;
        const int32_t half = w / 2;
        float sum = 0.0f;
        for (int32_t i = 0; i < w; ++i)
            sum += src[i];
        for (int32_t i = 0; i < half; ++i)
            dst[i] = src[i];
        for (int32_t i = half; i <= kBlock - 1 - half; ++i)
        {
            const float mean = sum * 1.4f / float(w);
            dst[i] = mean + (src[i] - mean) * float(kBlock - i) * 0.5f / float(kBlock);
            // The window slides on only while another value follows it, so it never leaves its block.
            if (i - half + w < kBlock)
                sum = sum - src[i - half] + src[i - half + w];
        }
    }
}

void cDelayReverbGraph::buildTail(int32_t n, int32_t variant, float preDelaySquared, float size, float damping)
{
    if (tail.size() != size_t(kBlock) || noise.size() != size_t(kNoiseSize))
        return; // the tables are made by initTables
    n = std::clamp(n, 0, kBlock);
    // Not-a-number reads as 0 in every clamp below.
    const float pd = std::isnan(preDelaySquared) ? 0.0f : clampTo(preDelaySquared, 0.0f, 1.0f);
    const int32_t pre = std::min(n, int32_t(pd * 80.0f));
    std::fill(tail.begin(), tail.begin() + pre, 0.0f);

    const float z = (std::isnan(size) ? 0.0f : clampTo(size, 0.0f, 1.0f)) * 4.9999f;
    const int32_t level = int32_t(z);
    const float frac = z - float(level);
    const float k = damping < 0.0000001f || std::isnan(damping) ? 0.1f : 0.1f / damping;
    const int32_t offset = 32 * (3 - (variant & 3));

    const int32_t m = n - pre;
    const int32_t first = offset + kBlock * level + 45;
    const int32_t count = m + first > kNoiseSize - 1 ? kNoiseSize - 45 - offset - kBlock * level : m;
    for (int32_t j = 0; j < count; ++j)
    {
        const float a = noise[size_t(first + j)];
        // The next smoother level, one block on; at the last level it runs out
        // before the tail does, and the tail keeps the texture it has.
        const int32_t nextIndex = first + kBlock + j;
        const float b = nextIndex < kNoiseSize ? noise[size_t(nextIndex)] : a;
        float v = a + (b - a) * frac;
        if (j <= 9)
            v = v * float(j) / 10.0f;
        v = (v * 0.34f + 0.9f) / (k * float(j) + 1.0f);
        tail[size_t(pre + j)] = float(n - j) / float(n) * v;
    }
    std::fill(tail.begin() + pre + std::max(0, count), tail.begin() + n, 0.0f);
}

void cDelayReverbGraph::draw(sdBitmap& bitmap, float x, float y, float w, float h, float balance, float spacing,
                             float feedback, float oddShift, float preDelay, float size, float damping,
                             int32_t variant, uint32_t fillColour, int32_t fillAlpha, uint32_t lineColour,
                             int32_t lineAlpha)
{
    for (const float v : {x, y, w, h, balance, spacing, feedback, oddShift, preDelay, size, damping})
        if (!std::isfinite(v))
            return;
    for (const float v : {x, y, w, h})
        if (std::fabs(v) > kMaxGraphCoordinate)
            return;
    if (!bitmap.getImage())
        return;

    if (!initialised)
    {
        initTables();
        initialised = true;
    }

    const float width = std::min(float(kMaxPoints), w);
    if (width < 1.0f)
        return;
    const int32_t n = int32_t(width);
    const int32_t rw = std::min(kMaxPoints, int32_t(width - 8.0f));
    const int32_t rh = int32_t(h - 8.0f);
    if (rw < 1 || rh < 1)
        return; // nothing of the graph lies inside its rectangle

    buildTail(n, variant, preDelay * preDelay, size, damping);
    balance = clampTo(balance, 0.0f, 1.0f);
    feedback = clampTo(feedback, 0.0f, 1.0f);
    const float t1 = balance > 0.5f ? 1.0f : 2.0f * balance;
    const float t2 = balance < 0.5f ? 0.9f : (2.0f - 2.0f * balance) * 0.9f;
    const float p = spacing * spacing;
    const float s = clampTo(p, 0.025f, 1.0f);
    if (p < 0.025f)
    {
        // Taps closer than the graph can show stay at the minimum spacing; the
        // feedback drops instead, so that denser echoes still decay sooner.
        const float r = p / 0.025f * feedback;
        feedback = (feedback - r) * feedback + r;
    }

    std::fill(graph.begin(), graph.begin() + n, 0.0f);
    auto add = [&](int64_t i, float value) {
        if (i >= 0 && i < n)
            graph[size_t(i)] += value;
    };
    for (int32_t k = 0; k < kMaxTaps; ++k)
    {
        const float t = (k & 1) ? float(k) + oddShift - 0.5f : float(k);
        const float pos = t * 1000.0f * 0.16f * s + 10.0f;
        if (pos >= float(n))
            break;
        if (pos <= -float(n))
            continue; // an odd tap shifted so far back that neither it nor its tail reaches the graph
        const int32_t ip = int32_t(pos);

        float g0 = 0.0f;
        if (k == 0)
            g0 = t1;
        else
        {
            const float fr = pos - float(ip);
            // A tap shifted before the first echo decays no less than the first echo.
            const float e = k == 1 ? 0.0f : std::max(0.0f, t - 1.0f);
            const float g = std::pow(feedback, e);
            const float a = (1.0f - t1) * g * t2;
            add(int64_t(ip) - 1, saturate((1.0f - fr) * a));
            add(ip, saturate(a));
            add(int64_t(ip) + 1, saturate(fr * a));
            if (k <= 7)
                g0 = (8.0f - float(k)) * 0.125f * g * t2 * t1;
        }
        if (g0 != 0.0f)
        {
            // The tail holds n values: a tap left of the graph shows its tail's later part.
            const int32_t from = std::max(0, ip);
            for (int32_t i = from; i < n && i - ip < n; ++i)
                graph[size_t(i)] += saturate(tail[size_t(i - ip)] * g0);
        }
    }
    for (int32_t i = 0; i < n; ++i)
        graph[size_t(i)] = graph[size_t(i)] * (10.0f / 7.0f) / (graph[size_t(i)] + 1.0f);

    // The clip is kept in pixels so that it comes back exactly, whatever the scale.
    sdImage& image = *bitmap.getImage();
    const int32_t saved[4] = {image.fClipX1, image.fClipY1, image.fClipX2, image.fClipY2};
    const int32_t left = int32_t(x + 4.0f);
    const int32_t graphRect[4] = {left, int32_t(y + 4.0f), rw, rh};
    bitmap.intersectClipRect(graphRect);
    const int32_t curveRect[4] = {left, int32_t(y + 3.0f), rw, rh + 2};
    const std::span<const float> values(graph.data(), size_t(n));
    const float divisor = -1.0f / float(rh);
    bitmap.drawCurve(true, curveRect, values, fillColour & 0xFFFFFFu, 5, 0.0f, divisor, 0.0f, float(rh),
                     uint8_t(std::clamp(fillAlpha, 0, 255)));
    bitmap.drawCurve(false, curveRect, values, lineColour & 0xFFFFFFu, 5, 0.0f, divisor, 0.0f, float(rh),
                     uint8_t(std::clamp(lineAlpha, 0, 255)));
    image.fClipX1 = saved[0];
    image.fClipY1 = saved[1];
    image.fClipX2 = saved[2];
    image.fClipY2 = saved[3];
}
