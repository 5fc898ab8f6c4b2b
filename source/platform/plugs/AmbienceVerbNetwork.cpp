// The ambience network: twelve paths of three input taps each (early
// reflections), each path damped and diffused by three all-passes, without
// any recirculation. Generation k (the two paths whose taps are k-th latest)
// has one path per side.

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/plugs/VerbNetwork.h"

namespace
{

constexpr float kSize = 1.8428364f;
constexpr int32_t kPaths = 12;
constexpr float kAllPassGain = 0.7f;
/** Taps before this time read the first copy of the input, later ones the second. */
constexpr float kFirstCopySpan = 0.06f;

/** Reflection tap times in seconds, three per path. */
constexpr float kTapTimes[kPaths][3] = {
    {0.02031f, 0.00723f, 0.01571f}, {0.03931f, 0.02793f, 0.0412f},  {0.06031f, 0.05314f, 0.05921f},
    {0.07131f, 0.06243f, 0.06853f}, {0.08331f, 0.07745f, 0.08543f}, {0.09831f, 0.09269f, 0.1f},
    {0.01931f, 0.00731f, 0.01511f}, {0.03731f, 0.02693f, 0.0422f},  {0.05831f, 0.05414f, 0.05821f},
    {0.07231f, 0.06143f, 0.06953f}, {0.08531f, 0.07845f, 0.08443f}, {0.09731f, 0.09369f, 0.099f}};

/** All-pass line times in seconds (before scaling by 2 sqrt(size / 2)), three per path in order. */
constexpr float kAllPassTimes[kPaths][3] = {
    {0.007704f, 0.005448f, 0.000916f}, {0.007604f, 0.005377f, 0.001026f}, {0.008751f, 0.006188f, 0.00093f},
    {0.008351f, 0.005905f, 0.001126f}, {0.01047f, 0.007403f, 0.001244f},  {0.01007f, 0.00712f, 0.001358f},
    {0.007304f, 0.005165f, 0.000868f}, {0.007204f, 0.005094f, 0.000972f}, {0.007751f, 0.00548f, 0.000823f},
    {0.007351f, 0.005198f, 0.000991f}, {0.01147f, 0.00811f, 0.001363f},   {0.01107f, 0.007828f, 0.001493f}};

/** Line-table layout: the two input write points, then the taps, then the all-pass lines. */
constexpr int32_t kInputEntry = 0;
constexpr int32_t kSecondInputEntry = 18;
constexpr int32_t kFirstAllPassEntry = 37;

struct cTapEntries
{
    int32_t entry[kPaths][3];
};

/** The entry each tap reads, path by path: the first copy's taps from entry 1 on, the second copy's after entry 18. */
constexpr cTapEntries kTaps = [] {
    cTapEntries taps{};
    int32_t firstCopyEntry = 1;
    int32_t secondCopyEntry = kSecondInputEntry + 1;
    for (int32_t path = 0; path < kPaths; ++path)
        for (int32_t tap = 0; tap < 3; ++tap)
        {
            const float time = kTapTimes[path][tap];
            taps.entry[path][tap] = time < kFirstCopySpan ? firstCopyEntry++
                                    : time >= 0.1f        ? kSecondInputEntry
                                                          : secondCopyEntry++;
        }
    return taps;
}();
static_assert(kTaps.entry[11][2] == 36 && kTaps.entry[8][2] == 17, "17 taps read the first copy, 18 the second");

void setupAmbience(cVerbContext& context) noexcept
{
    cVerbDelayMemory& memory = context.memory;
    const float sr = context.rate;
    const auto secondCopy = static_cast<int32_t>(0.1f * -sr * kSize);
    memory.setEntry(kInputEntry, 0, false, true);
    // The second copy's write point also serves the 0.1 s tap, read just before the copy is written.
    memory.setEntry(kSecondInputEntry, secondCopy, true, true);
    for (int32_t path = 0; path < kPaths; ++path)
    {
        for (int32_t tap = 0; tap < 3; ++tap)
        {
            const auto delay = static_cast<int32_t>(kTapTimes[path][tap] * sr * kSize);
            const int32_t entry = kTaps.entry[path][tap];
            if (entry < kSecondInputEntry)
                memory.setEntry(entry, -delay, true, false);
            else if (entry > kSecondInputEntry)
                // Relative to the second copy, which is the input 0.1 s earlier than where it is written.
                memory.setEntry(entry, secondCopy - delay, true, false);
        }
    }

    const float scale = 2.0f * std::sqrt(kSize * 0.5f) * sr;
    auto offset = static_cast<int32_t>(static_cast<float>(secondCopy) - 0.099f * sr * kSize - 64.0f);
    memory.setEntry(kFirstAllPassEntry, offset, false, true);
    int32_t entry = kFirstAllPassEntry;
    for (int32_t path = 0; path < kPaths; ++path)
    {
        for (int32_t line = 0; line < 3; ++line)
        {
            offset = static_cast<int32_t>(static_cast<float>(offset) - kAllPassTimes[path][line] * scale);
            const bool last = path == kPaths - 1 && line == 2;
            memory.setEntry(++entry, offset, true, !last);
        }
    }

    int32_t shortest = cVerbContext::kMaxPiece;
    for (int32_t e = kFirstAllPassEntry; e < entry; ++e)
        shortest = std::min(shortest, memory.distance(e, e + 1));
    context.limitPieces(shortest);
}

/** A path's latest tap, then its three all-passes; the longest of the twelve paths. */
int32_t longestAmbiencePath(const cVerbContext& context) noexcept
{
    const cVerbDelayMemory& memory = context.memory;
    int32_t longest = 0;
    for (int32_t path = 0; path < kPaths; ++path)
    {
        int32_t tap = 0;
        for (int32_t t = 0; t < 3; ++t)
        {
            const int32_t entry = kTaps.entry[path][t];
            // The 0.1 s tap reads the first copy where the second is written.
            const int32_t written = entry <= kSecondInputEntry ? kInputEntry : kSecondInputEntry;
            tap = std::max(tap, memory.distance(written, entry));
        }
        int32_t chain = 0;
        for (int32_t pass = 0; pass < 3; ++pass)
        {
            const int32_t write = kFirstAllPassEntry + 3 * path + pass;
            chain += memory.distance(write, write + 1);
        }
        longest = std::max(longest, tap + chain);
    }
    return longest;
}

void runAmbience(cVerbContext& context, const float* left, const float* right, float* outLeft, float* outRight,
                 int32_t frames) noexcept
{
    cVerbDelayMemory& memory = context.memory;
    float* const input = memory.run(kInputEntry);
    float* const secondInput = memory.run(kSecondInputEntry);
    const float* taps[kPaths][3];
    for (int32_t path = 0; path < kPaths; ++path)
        for (int32_t tap = 0; tap < 3; ++tap)
            taps[path][tap] = memory.run(kTaps.entry[path][tap]);
    float* lines[3 * kPaths + 1];
    for (int32_t e = 0; e <= 3 * kPaths; ++e)
        lines[e] = memory.run(kFirstAllPassEntry + e);

    // Local copies: the compiler need not assume that writes into the lines change them.
    float gains[kPaths], g[6], states[kPaths];
    std::copy_n(context.dampingGains, kPaths, gains);
    std::copy_n(context.tapGains, 6, g);
    std::copy_n(context.lineStates, kPaths, states);
    float sums[kPaths];
    float paths[kPaths];
    for (int32_t j = 0; j < frames; ++j)
    {
        const float x = left[j] + right[j] + context.nextDither();
        for (int32_t path = 0; path < kPaths; ++path)
            sums[path] = taps[path][0][j] + taps[path][1][j] + taps[path][2][j];
        input[j] = x;
        secondInput[j] = x;
        for (int32_t path = 0; path < kPaths; ++path)
        {
            // One-pole damping, then three Schroeder all-passes on the path's lines in turn; the
            // line a pass reads is where the next pass (or the next path) writes, after the read.
            float y = states[path] = sums[path] * gains[path] + states[path] * (1.0f - gains[path]);
            for (int32_t pass = 0; pass < 3; ++pass)
            {
                const int32_t line = 3 * path + pass;
                const float d = lines[line + 1][j];
                const float v = y + kAllPassGain * d;
                lines[line][j] = v;
                y = d - kAllPassGain * v;
            }
            paths[path] = y;
        }
        const float l = g[0] * paths[0] + g[1] * paths[7] + g[2] * paths[2] + g[3] * paths[9] + g[4] * paths[4] +
                        g[5] * paths[11];
        const float r = g[0] * paths[6] + g[1] * paths[1] + g[2] * paths[8] + g[3] * paths[3] + g[4] * paths[10] +
                        g[5] * paths[5];
        outLeft[j] = flushTiny(l);
        outRight[j] = flushTiny(r);
    }
    std::copy_n(states, kPaths, context.lineStates);
}

} // namespace

const cVerbNetwork kAmbienceVerbNetwork{&setupAmbience, &runAmbience, &longestAmbiencePath};
