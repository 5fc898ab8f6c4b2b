#include "tamber/gui/WaveFormDrawer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/Bitmap.h"

namespace
{
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr int32_t kBlendMode = 5;

/** Rows of samples the record's drawing reads: its channels, at least one. */
uint64_t rowsOf(const cWaveFormDrawer& record)
{
    return uint64_t(std::max(1, record.channels));
}

/** Whether the samples hold every value that channels × frames promises. */
bool samplesComplete(const cWaveFormDrawer& record)
{
    return record.frames != 0 && record.samples.size() / record.frames >= rowsOf(record);
}

/** Whether the record has what drawing needs: 2 frames or more, all their samples and a pyramid. */
bool drawable(const cWaveFormDrawer& record)
{
    return record.frames >= 2 && samplesComplete(record) && !record.levels.empty();
}

/** The view's first and last sample positions from start and end; false when either is not finite. */
bool viewRange(const cWaveFormDrawer& record, float start, float end, double& s0, double& s1, float& from,
               float& to)
{
    if (!std::isfinite(start) || !std::isfinite(end))
        return false;
    from = std::clamp(start, 0.0f, 1.0f);
    to = std::max(std::clamp(end, 0.0f, 1.0f), from + 0.000001f);
    s0 = double(from) * double(record.frames);
    s1 = double(to) * double(record.frames);
    return true;
}

/** alpha 0..1 as a byte; not-a-number is transparent. */
int32_t alphaByte(float alpha)
{
    return std::isnan(alpha) ? 0 : int32_t(std::clamp(alpha, 0.0f, 1.0f) * 255.0f);
}

/** The logical clip widened by a margin that covers anti-aliased edges. */
struct VisibleWindow
{
    double left = 0, right = 0, top = 0, bottom = 0;
};

VisibleWindow visibleWindow(const sdBitmap& bitmap)
{
    int32_t clip[4];
    bitmap.getClipRect(clip);
    return {double(clip[0]) - 2.0, double(clip[0]) + double(clip[2]) + 2.0, double(clip[1]) - 2.0,
            double(clip[1]) + double(clip[3]) + 2.0};
}

struct Extent
{
    float mn = 0, mx = 0;
};

/** The min/max of one level at position q (in level-0 entries), linear between its two entries; an index
 *  past the level's end reads its last entry. */
Extent readLevel(const cWaveFormDrawer::Level& level, int32_t index, double q)
{
    const size_t size = std::min(level.mins.size(), level.maxs.size());
    if (size == 0)
        return {};
    const double pos = std::ldexp(q, -index);
    const double whole = std::floor(pos);
    const double f = pos - whole;
    const size_t i = whole >= double(size - 1) ? size - 1 : size_t(std::max(0.0, whole));
    const size_t i1 = std::min(i + 1, size - 1);
    return {float(level.mins[i] + (level.mins[i1] - level.mins[i]) * f),
            float(level.maxs[i] + (level.maxs[i1] - level.maxs[i]) * f)};
}

/** The envelope at position q for a view of perUnit samples per column or bar: levels L and L + 1 blended
 *  by log2(perUnit); a level above the pyramid's top reads the top. */
Extent readEnvelope(const cWaveFormDrawer& record, double q, double perUnit)
{
    const double lv = std::max(0.0, std::log2(perUnit));
    const int32_t top = int32_t(record.levels.size()) - 1;
    const int32_t l = int32_t(std::min(lv, double(top)));
    const double lf = lv >= double(top) ? 0.0 : lv - double(l);
    const int32_t l1 = std::min(l + 1, top);
    const Extent a = readLevel(record.levels[size_t(l)], l, q);
    const Extent b = readLevel(record.levels[size_t(l1)], l1, q);
    return {float((1.0 - lf) * a.mn + lf * b.mn), float((1.0 - lf) * a.mx + lf * b.mx)};
}

/** Screen y of sample value v. */
float placeY(int32_t y, int32_t h, float v)
{
    return float(y) + (v * 0.5f + 0.5f) * float(h);
}
} // namespace

void buildWaveformLevels(cWaveFormDrawer& record)
{
    if (record.frames < 2)
        return;
    if (!samplesComplete(record))
    {
        record.levels.clear();
        return;
    }
    const uint64_t frames = record.frames;
    const size_t count = size_t(std::bit_width(frames - 1)); // ceil(log2(frames))
    record.levels.resize(count);

    cWaveFormDrawer::Level& base = record.levels[0];
    base.mins.resize(frames);
    base.maxs.resize(frames);
    const float* samples = record.samples.data();
    if (record.channels < 2)
    {
        std::copy(samples, samples + frames, base.mins.begin());
        std::copy(samples, samples + frames, base.maxs.begin());
    }
    else
    {
        for (uint64_t i = 0; i < frames; ++i)
        {
            float mn = samples[i], mx = samples[i];
            for (int32_t c = 1; c < record.channels; ++c)
            {
                const float v = samples[uint64_t(c) * frames + i];
                mn = std::min(mn, v);
                mx = std::max(mx, v);
            }
            base.mins[i] = mn;
            base.maxs[i] = mx;
        }
    }

    for (size_t k = 1; k < count; ++k)
    {
        const cWaveFormDrawer::Level& below = record.levels[k - 1];
        cWaveFormDrawer::Level& level = record.levels[k];
        const size_t half = below.mins.size() / 2;
        level.mins.resize(half);
        level.maxs.resize(half);
        for (size_t j = 0; j < half; ++j)
        {
            level.mins[j] = std::min(below.mins[2 * j], below.mins[2 * j + 1]);
            level.maxs[j] = std::max(below.maxs[2 * j], below.maxs[2 * j + 1]);
        }
        // The drawers read entries i and i + 1: the last one is there twice.
        level.mins.push_back(level.mins.back());
        level.maxs.push_back(level.maxs.back());
    }
}

void cWaveFormDrawer::drawPath(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, float start,
                               float end) const
{
    double s0, s1;
    float from, to;
    if (!drawable(*this) || w < 1 || !bitmap.getImage() || !viewRange(*this, start, end, s0, s1, from, to))
        return;
    const double spp = (s1 - s0) / double(w);
    const uint32_t colour = (colours.empty() ? kWhite : colours.front()) & 0xFFFFFFu;
    const int32_t a = alphaByte(alpha);
    const bool zoomedIn = spp < 1.0;
    const int32_t lines = zoomedIn ? std::max(0, channels) : 1;
    std::vector<float> prevA(size_t(lines), 0.0f), prevB(size_t(lines), 0.0f);

    // Only the columns whose segments can reach the clip.
    const VisibleWindow window = visibleWindow(bitmap);
    const int64_t first = std::max<int64_t>(0, int64_t(std::floor(window.left)) - x);
    const int64_t last = std::min<int64_t>(int64_t(w) - 1, int64_t(std::ceil(window.right)) - x);
    for (int64_t p = first; p <= last; ++p)
    {
        const double q = s0 + double(p) * spp;
        const float right = float(int64_t(x) + p);
        for (int32_t line = 0; line < lines; ++line)
        {
            float ya, yb;
            if (zoomedIn)
            {
                // Catmull-Rom through the channel's own samples, its ends repeated.
                const uint64_t firstOfRow = frames * uint64_t(line);
                const uint64_t lastOfRow = firstOfRow + frames - 1;
                const uint64_t i = uint64_t(q);
                const float f = float(q - double(i));
                const uint64_t k = std::min(firstOfRow + i, lastOfRow);
                const float sm1 = samples[k > firstOfRow ? k - 1 : firstOfRow];
                const float s0v = samples[k];
                const float s1v = samples[std::min(k + 1, lastOfRow)];
                const float s2v = samples[std::min(k + 2, lastOfRow)];
                const float v = s0v
                              + 0.5f * f
                                    * ((s1v - sm1)
                                       + f * ((2.0f * sm1 - 5.0f * s0v + 4.0f * s1v - s2v)
                                              + f * (3.0f * s0v - 3.0f * s1v + s2v - sm1)));
                ya = yb = placeY(y, h, v);
            }
            else
            {
                const Extent e = readEnvelope(*this, q, spp);
                ya = placeY(y, h, e.mn);
                yb = placeY(y, h, e.mx);
            }
            if (p > first)
            {
                const float left = right - 1.0f;
                bitmap.beginStroke(left, prevA[size_t(line)], 1.0f);
                bitmap.strokeLineTo(right, ya);
                bitmap.strokeMoveTo(left, prevB[size_t(line)]);
                bitmap.strokeLineTo(right, yb);
                bitmap.strokePath(colour, kBlendMode, a);
                bitmap.beginPath(left, prevA[size_t(line)]);
                bitmap.lineTo(right, ya);
                bitmap.lineTo(right, yb);
                bitmap.lineTo(left, prevB[size_t(line)]);
                bitmap.fillPath(colour, kBlendMode, a);
            }
            prevA[size_t(line)] = ya;
            prevB[size_t(line)] = yb;
        }
    }
}

void cWaveFormDrawer::drawDots(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, float start,
                               float end) const
{
    double s0, s1;
    float from, to;
    if (!drawable(*this) || w < 1 || !bitmap.getImage() || !viewRange(*this, start, end, s0, s1, from, to))
        return;
    const double spp = (s1 - s0) / double(w);
    if (!(spp <= double(dotThreshold)))
        return;
    const uint32_t colour = dotColour & 0xFFFFFFu;
    const double reach = std::isfinite(dotRadius) ? std::fabs(double(dotRadius)) + 1.0 : 0.0;
    const VisibleWindow window = visibleWindow(bitmap);
    const uint64_t firstFrame = uint64_t(s0);
    const uint64_t lastFrame = std::min(uint64_t(s1), frames - 1);
    for (int32_t c = 0; c < channels; ++c)
    {
        const uint64_t row = frames * uint64_t(c);
        for (uint64_t i = firstFrame; i <= lastFrame; ++i)
        {
            const double cx = double(x) + (double(i) - s0) / spp;
            const float cy = placeY(y, h, samples[row + i]);
            if (cx + reach < window.left || cx - reach > window.right || !(double(cy) + reach >= window.top)
                || !(double(cy) - reach <= window.bottom))
                continue;
            bitmap.fillCircle(colour, kBlendMode, 255, float(cx), cy, dotRadius);
        }
    }
}

void cWaveFormDrawer::drawBars(sdBitmap& bitmap, int32_t x, int32_t y, int32_t w, int32_t h, bool mirrored,
                               float start, float end, float expand) const
{
    double s0, s1;
    float from, to;
    if (!drawable(*this) || w < 1 || !bitmap.getImage() || !viewRange(*this, start, end, s0, s1, from, to)
        || !std::isfinite(expand) || !std::isfinite(barWidth) || !std::isfinite(barGap))
        return;
    double pitch = double(barWidth) + double(barGap);
    int64_t bars = 1;
    if (pitch > 0.0)
    {
        const double wanted = double(w) / pitch;
        if (wanted > double(w))
        {
            // More bars than pixels: one bar per pixel, spread over the width.
            bars = w;
            pitch = 1.0;
        }
        else if (wanted > 1.0)
            bars = int64_t(wanted);
    }
    const double sb = (s1 - s0) / double(bars);
    const int32_t a = alphaByte(alpha);
    const double halfWidth = double(barWidth) / 2.0;

    // Only the bars that can reach the clip.
    const VisibleWindow window = visibleWindow(bitmap);
    const float top = float(window.top), bottom = float(window.bottom);
    int64_t firstBar = 0, lastBar = bars - 1;
    if (pitch > 0.0)
    {
        const double reach = std::fabs(halfWidth);
        const double lo = std::floor((window.left - reach - double(x)) / pitch - 0.5);
        const double hi = std::ceil((window.right + reach - double(x)) / pitch - 0.5);
        firstBar = int64_t(std::clamp(lo, 0.0, double(bars)));
        lastBar = int64_t(std::clamp(hi, -1.0, double(bars - 1)));
    }
    for (int64_t b = firstBar; b <= lastBar; ++b)
    {
        const double q = s0 + double(b) * sb;
        Extent e = readEnvelope(*this, q, sb);
        if (mirrored)
        {
            const float m = std::max(std::fabs(e.mx), std::fabs(e.mn));
            e = {-m, m};
        }
        e.mn = e.mn + expand * ((e.mn > 0.0f ? 1.0f : -1.0f) - e.mn);
        e.mx = e.mx + expand * ((e.mx < 0.0f ? -1.0f : 1.0f) - e.mx);

        const double cx = double(x) + (double(b) + 0.5) * pitch;
        // A bar wider than its pitch (a negative gap) is cut at the rectangle on the left as on the right.
        const float xl = float(std::max(double(x), cx - halfWidth));
        const float xr = float(std::min(double(x) + double(w), cx + halfWidth));
        if (!(xr > xl))
            continue; // nothing of this bar lies inside the rectangle
        // A bar is upright, so cutting its ends at the visible rows changes no pixel; it spares the rasteriser
        // the edges of far-off ends (sample values need not be near −1..1).
        const float ylo = std::clamp(placeY(y, h, e.mn), top, bottom);
        const float yhi = std::clamp(placeY(y, h, e.mx), top, bottom);
        if (std::isnan(ylo) || std::isnan(yhi))
            continue;

        uint32_t colour = kWhite;
        if (!colours.empty())
        {
            // The ramp spans the whole sample, not only the part in view.
            const double n = double(colours.size());
            const double at = std::floor((double(from) + double(to - from) * double(b) / double(bars)) * n);
            colour = colours[size_t(std::clamp(at, 0.0, n - 1.0))];
        }
        bitmap.beginPath(xl, ylo);
        bitmap.lineTo(xr, ylo);
        bitmap.lineTo(xr, yhi);
        bitmap.lineTo(xl, yhi);
        bitmap.fillPath(colour & 0xFFFFFFu, kBlendMode, a);
    }
}

uint64_t stampWaveformUse() noexcept
{
    static std::atomic<uint64_t> clock{0};
    return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t waveformBytes(const cWaveFormDrawer& record) noexcept
{
    uint64_t values = record.samples.size();
    for (const cWaveFormDrawer::Level& level : record.levels)
        values += level.mins.size() + level.maxs.size();
    return values * sizeof(float);
}

size_t trimWaveformCache(std::unordered_map<int32_t, cWaveFormDrawer>& cache, int32_t keep, size_t maxEntries,
                         uint64_t maxBytes)
{
    uint64_t bytes = 0;
    for (const auto& [id, record] : cache)
        bytes += waveformBytes(record);
    if (cache.size() <= maxEntries && bytes <= maxBytes)
        return 0;
    // Oldest use first; the kept record is not a candidate.
    std::vector<std::pair<uint64_t, int32_t>> byUse;
    byUse.reserve(cache.size());
    for (const auto& [id, record] : cache)
        if (id != keep)
            byUse.emplace_back(record.lastUse, id);
    std::sort(byUse.begin(), byUse.end());
    size_t dropped = 0;
    for (const auto& [use, id] : byUse)
    {
        if (cache.size() <= maxEntries && bytes <= maxBytes)
            break;
        const auto found = cache.find(id);
        bytes -= waveformBytes(found->second);
        cache.erase(found);
        ++dropped;
    }
    return dropped;
}
