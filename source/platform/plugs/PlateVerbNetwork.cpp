// The plate network: the input diffused by two filters and two chains of
// all-passes, a tank of 24 units (a long line closed through a short all-pass
// and a damping one-pole), output lines fed from two tapped input lines, and
// eight groups of unit outputs through the all-pass filters of the bank.

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/plugs/VerbNetwork.h"

namespace
{

constexpr float kSize = 0.83314586f;
constexpr int32_t kEntries = 81;
constexpr int32_t kUnits = 24;
constexpr float kInputAllPassGain = 0.5f;

/** Line-table entries by role. */
constexpr int32_t kDiffusionA = 0;  // lines 0 -> 1 -> 2 -> 3
constexpr int32_t kDiffusionB = 3;  // lines 3 -> 4 -> 5 -> 6
constexpr int32_t kFirstUnit = 6;   // unit u: long line 6 + 2u -> 7 + 2u, short line 7 + 2u -> 8 + 2u
constexpr int32_t kLeftOutput = 54; // lines 54 -> 55 -> ... -> 58
constexpr int32_t kRightOutput = 58; // lines 58 -> ... -> 62
constexpr int32_t kTapLine1 = 62;   // written with e1, tapped at 63 to 72
constexpr int32_t kTapLine2 = 72;   // written with e2, tapped at 73 to 80

/**
 * Each entry's time in units of 2 × sr × size × 0.001 × 0.2 samples: how far
 * the running offset drops before the entry. Rows: the first input write
 * point; diffusion A; diffusion B; the 24 units as (long line, short line);
 * the left and right output lines; tap line 1 (63, then the taps 64 to 71);
 * tap line 2 (72, then the taps 73 to 80).
 */
constexpr float kTimes[kEntries] = {
    0.0f,
    3.3647f, 4.9837f, 8.1207f,
    3.3141f, 5.009f, 8.146f,
    60.0f, 1.5811f, 61.7581f, 1.6275f, 63.5678f, 1.6752f, 65.4305f, 1.7242f,
    67.3477f, 1.7748f, 69.3212f, 1.8268f, 71.3524f, 1.8803f, 73.4432f, 1.9354f,
    75.5953f, 1.9921f, 77.8104f, 2.0505f, 80.0904f, 2.1106f, 82.4372f, 2.1724f,
    60.6f, 1.597f, 61.1581f, 1.6117f, 64.1678f, 1.691f, 64.8305f, 1.7084f,
    67.9477f, 1.7906f, 68.7212f, 1.811f, 71.9524f, 1.8645f, 72.8432f, 1.9512f,
    76.1953f, 2.0079f, 77.2104f, 2.0347f, 80.6904f, 2.1264f, 81.8372f, 2.1566f,
    1.965f, 2.175f, 3.315f, 3.855f,
    1.95f, 2.19f, 3.345f, 3.825f,
    21.4f, 6.525f, 2.325f, 8.4f, 2.04f, 0.255f, 0.45f, 1.71f, 11.895f,
    21.4f, 6.6f, 2.235f, 8.43f, 1.95f, 0.3f, 0.585f, 1.5f, 12.03f};

/** Entry 0 is written only; 1 to 63 and 72 are read and written; the taps 64 to 71 and 73 to 80 are read only. */
constexpr bool isWritten(int32_t entry)
{
    return entry <= 63 || entry == 72;
}

void setupPlate(cVerbContext& context) noexcept
{
    cVerbDelayMemory& memory = context.memory;
    const float unit = 2.0f * context.rate * kSize * 0.001f;
    int32_t running = 0;
    int32_t shortest = cVerbContext::kMaxPiece;
    for (int32_t e = 0; e < kEntries; ++e)
    {
        const auto drop = static_cast<int32_t>(kTimes[e] * unit * 0.2f);
        running -= drop;
        // Each entry sits 0 to 3 samples past its aligned offset, by its index.
        memory.setEntry(e, running, e != 0, isWritten(e), e % 4);
        // Lines between two written entries (the taps lie on their tap line, which is longer).
        if (e > 0 && e <= 63 && isWritten(e - 1))
            shortest = std::min(shortest, memory.distance(e - 1, e));
    }
    // The whole table fits the memory (about 42,000 floats at 66150 Hz, the highest internal rate).
    assert(-running + 4 < cVerbDelayMemory::kLength - cVerbContext::kMaxPiece);
    context.limitPieces(shortest);
}

/** The lines from entry first to entry first + count, end to end. */
int32_t chainLength(const cVerbDelayMemory& memory, int32_t first, int32_t count) noexcept
{
    int32_t length = 0;
    for (int32_t e = first; e < first + count; ++e)
        length += memory.distance(e, e + 1);
    return length;
}

/**
 * The longest of: an input diffusion chain, then a unit's long and short lines
 * (each unit is heard through the output filters); or a tap of a tap line, then
 * the output line it feeds.
 */
int32_t longestPlatePath(const cVerbContext& context) noexcept
{
    const cVerbDelayMemory& memory = context.memory;
    const int32_t diffusionA = chainLength(memory, kDiffusionA, 3);
    const int32_t diffusionB = chainLength(memory, kDiffusionB, 3);
    int32_t longest = 0;
    for (int32_t u = 0; u < kUnits; ++u)
    {
        // The same choice of diffused input as the kernel's.
        const bool fromA = (u % 2 == 0) == (u < kUnits / 2);
        longest = std::max(longest, (fromA ? diffusionA : diffusionB) + chainLength(memory, kFirstUnit + 2 * u, 2));
    }
    struct cFeed
    {
        int32_t line;
        int32_t taps[3];
    };
    // The output line each tap feeds (as the kernel writes them); -1 ends a list.
    constexpr cFeed kFeeds[8] = {{kLeftOutput, {63, 73, -1}}, {55, {65, -1, -1}},        {56, {66, 68, 71}},
                                 {57, {76, 78, 79}},          {kRightOutput, {64, 72, -1}}, {59, {74, -1, -1}},
                                 {60, {75, 77, 80}},          {61, {67, 69, 70}}};
    for (const cFeed& feed : kFeeds)
        for (const int32_t tap : feed.taps)
        {
            if (tap < 0)
                break;
            // Taps up to 72 lie on the line written with e1 at entry 62, the others on the one written at 72.
            const int32_t written = tap <= kTapLine2 ? kTapLine1 : kTapLine2;
            longest = std::max(longest, memory.distance(written, tap) + memory.distance(feed.line, feed.line + 1));
        }
    return longest;
}

/** A Schroeder all-pass on the line from entry write to entry write + 1. */
inline float allPass(float* const* lines, int32_t write, float k, float x, int32_t j) noexcept
{
    const float d = lines[write + 1][j];
    const float v = x + k * d;
    lines[write][j] = v;
    return d - k * v;
}

void runPlate(cVerbContext& context, const float* left, const float* right, float* outLeft, float* outRight,
              int32_t frames) noexcept
{
    cVerbDelayMemory& memory = context.memory;
    float* lines[kEntries];
    for (int32_t e = 0; e < kEntries; ++e)
        lines[e] = memory.run(e);
    const float g = context.feedback;
    const float c = context.damping;
    const float D = context.diffusion;
    // Local copies: the compiler need not assume that writes into the lines change them.
    float states[kUnits];
    std::copy_n(context.lineStates, kUnits, states);
    cVerbAllPass filters[cVerbContext::kNumFilters];
    std::copy_n(context.filters, cVerbContext::kNumFilters, filters);
    float o[kUnits];
    float r[kEntries];

    for (int32_t j = 0; j < frames; ++j)
    {
        const float x = left[j] + right[j] + context.nextDither();
        const float e1 = filters[0].process(x);
        const float e2 = filters[1].process(x);

        // Input diffusion: A on lines 0 to 3, then B on lines 3 to 6 (B writes where A's last line is read).
        float a = e1;
        for (int32_t i = 0; i < 3; ++i)
            a = allPass(lines, kDiffusionA + i, kInputAllPassGain, a, j);
        float b = e2;
        for (int32_t i = 0; i < 3; ++i)
            b = allPass(lines, kDiffusionB + i, kInputAllPassGain, b, j);

        // The tank: unit u's long line feeds its short all-pass (+D even, -D odd), damped, and back.
        for (int32_t u = 0; u < kUnits; ++u)
        {
            const int32_t longWrite = kFirstUnit + 2 * u;
            const float y = lines[longWrite + 1][j];
            o[u] = allPass(lines, longWrite + 1, (u % 2 == 0) ? D : -D, y, j);
            const float damped = states[u] = o[u] * c + states[u] * (1.0f - c);
            const bool firstHalf = u < kUnits / 2;
            const float input = ((u % 2 == 0) == firstHalf) ? a : b;
            lines[longWrite][j] = -(damped * g + input);
        }

        // The output lines and the taps, everything read before anything is written.
        for (int32_t e = kLeftOutput; e < kEntries; ++e)
            r[e] = lines[e][j];
        const float eLeft = 1.4f * D * r[54] + (1.0f - 1.58f * D) * r[55] + (1.0f + 1.68f * D) * r[56] +
                            (1.0f - 1.84f * D) * r[57] + r[58];
        const float eRight = 1.4f * D * r[58] + (1.0f - 1.58f * D) * r[59] + (1.0f + 1.68f * D) * r[60] +
                             (1.0f - 1.84f * D) * r[61] + r[62];
        lines[kLeftOutput][j] = -0.7f * D * r[55] + 0.5f * r[63] + 0.5f * r[73];
        lines[55][j] = 0.79f * D * r[56] + 0.4f * r[65];
        lines[56][j] = -0.84f * D * r[57] + 0.35f * r[66] + 0.32f * r[68] + 0.2f * r[71];
        lines[57][j] = 0.92f * D * r[58] + 0.31f * r[76] + 0.29f * r[78] + 0.28f * r[79];
        lines[kRightOutput][j] = -0.7f * D * r[59] + 0.5f * r[64] + 0.5f * r[72];
        lines[59][j] = 0.79f * D * r[60] + 0.4f * r[74];
        lines[60][j] = -0.84f * D * r[61] + 0.35f * r[75] + 0.32f * r[77] + 0.2f * r[80];
        lines[61][j] = 0.92f * D * r[62] + 0.31f * r[67] + 0.29f * r[69] + 0.28f * r[70];
        lines[kTapLine1][j] = e1;
        lines[kTapLine2][j] = e2;

        const float l = filters[2].process(o[0] + o[1] + o[14]) + filters[3].process(o[4] + o[5] + o[15]) +
                        filters[4].process(o[8] + o[18] + o[19]) + filters[5].process(o[9] + o[22] + o[23]);
        const float rr = filters[6].process(o[2] + o[12] + o[13]) + filters[7].process(o[3] + o[16] + o[17]) +
                         filters[8].process(o[6] + o[7] + o[20]) + filters[9].process(o[10] + o[11] + o[21]);
        outLeft[j] = flushTiny(0.1f * (l + eLeft));
        outRight[j] = flushTiny(0.1f * (rr + eRight));
    }
    std::copy_n(states, kUnits, context.lineStates);
    std::copy_n(filters, cVerbContext::kNumFilters, context.filters);
}

} // namespace

const cVerbNetwork kPlateVerbNetwork{&setupPlate, &runPlate, &longestPlatePath};
