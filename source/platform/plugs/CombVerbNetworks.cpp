// The room and hall networks: a bank of damped feedback combs laid end to end
// in the delay memory, tapped inside their lines, the taps of each side summed
// and diffused by a chain of Schroeder all-passes that continues where the
// last comb is read.

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/plugs/VerbNetwork.h"

namespace
{

/** What sets a comb network apart: its line lengths in samples at the internal rate, and its output scale. */
template <int32_t Combs, int32_t PassesPerSide>
struct cCombLayout
{
    int32_t combLength[Combs];
    int32_t tapLength[Combs];
    int32_t allPassLength[2 * PassesPerSide];
};

/** The all-pass coefficients of each side's chain, as multiples of D. */
constexpr float kRoomSigns[4] = {1.0f, -1.0f, 1.0f, 1.0f};
constexpr float kHallSigns[3] = {1.0f, -1.0f, 1.0f};

/**
 * Fills the line table: comb k written at entry k and read at k + 1, the
 * all-pass lines on from entry Combs, the taps after them. Offsets run down
 * from 0, each aligned down to 4.
 */
template <int32_t Combs, int32_t PassesPerSide>
void setupCombs(cVerbContext& context, const cCombLayout<Combs, PassesPerSide>& layout) noexcept
{
    cVerbDelayMemory& memory = context.memory;
    constexpr int32_t firstTap = Combs + 2 * PassesPerSide + 1;
    int32_t running = 0;
    memory.setEntry(0, 0, false, true);
    for (int32_t k = 0; k < Combs; ++k)
    {
        const int32_t written = running;
        memory.setEntry(firstTap + k, written - layout.tapLength[k], true, false);
        running = (running - layout.combLength[k]) & ~3;
        memory.setEntry(k + 1, running, true, true);
    }
    int32_t shortest = cVerbContext::kMaxPiece;
    for (int32_t i = 0; i < 2 * PassesPerSide; ++i)
    {
        running = (running - layout.allPassLength[i]) & ~3;
        const bool last = i == 2 * PassesPerSide - 1;
        memory.setEntry(Combs + 1 + i, running, true, !last);
        shortest = std::min(shortest, memory.distance(Combs + i, Combs + 1 + i));
    }
    // Every line has its own stretch of the memory: the whole network fits at internal rates up to 66150 Hz.
    assert(-running < cVerbDelayMemory::kLength - cVerbContext::kMaxPiece);
    context.limitPieces(shortest);
}

/**
 * One sample through the combs: each comb's read is damped (one state per
 * comb) and written back as damped × g + x. Comb k reads where comb k + 1
 * writes, so the combs run in order.
 */
template <int32_t Combs>
inline void runCombs(float* const* lines, float* states, float x, float g, float c, int32_t j) noexcept
{
    for (int32_t k = 0; k < Combs; ++k)
    {
        const float read = lines[k + 1][j];
        const float damped = states[k] = read * c + states[k] * (1.0f - c);
        lines[k][j] = damped * g + x;
    }
}

/** A chain of Schroeder all-passes on consecutive lines from entry first: v = x + k d written, d - k v out. */
template <int32_t Passes>
inline float runAllPasses(float* const* lines, int32_t first, const float* signs, float diffusion, float x,
                          int32_t j) noexcept
{
    for (int32_t i = 0; i < Passes; ++i)
    {
        const float k = signs[i] * diffusion;
        const float d = lines[first + i + 1][j];
        const float v = x + k * d;
        lines[first + i][j] = v;
        x = d - k * v;
    }
    return x;
}

/** Through comb k to its tap, then the whole all-pass chain of the tap's side; the longest of them. */
template <int32_t Combs, int32_t PassesPerSide>
int32_t longestCombPath(const cVerbContext& context) noexcept
{
    const cVerbDelayMemory& memory = context.memory;
    constexpr int32_t firstTap = Combs + 2 * PassesPerSide + 1;
    int32_t longest = 0;
    for (int32_t side = 0; side < 2; ++side)
    {
        int32_t tap = 0;
        for (int32_t k = side * Combs / 2; k < (side + 1) * Combs / 2; ++k)
            tap = std::max(tap, memory.distance(k, firstTap + k));
        int32_t chain = 0;
        for (int32_t i = 0; i < PassesPerSide; ++i)
        {
            const int32_t write = Combs + side * PassesPerSide + i;
            chain += memory.distance(write, write + 1);
        }
        longest = std::max(longest, tap + chain);
    }
    return longest;
}

template <int32_t Combs, int32_t PassesPerSide>
void runCombNetwork(cVerbContext& context, const float* signs, float tapScale, const float* left,
                    const float* right, float* outLeft, float* outRight, int32_t frames) noexcept
{
    constexpr int32_t lastLine = Combs + 2 * PassesPerSide;
    constexpr int32_t firstTap = lastLine + 1;
    cVerbDelayMemory& memory = context.memory;
    float* lines[lastLine + 1];
    for (int32_t e = 0; e <= lastLine; ++e)
        lines[e] = memory.run(e);
    const float* taps[Combs];
    for (int32_t k = 0; k < Combs; ++k)
        taps[k] = memory.run(firstTap + k);

    const float g = context.feedback;
    const float c = context.damping;
    const float diffusion = context.diffusion;
    // A local copy: the compiler need not assume that writes into the lines change it.
    float states[Combs];
    std::copy_n(context.lineStates, Combs, states);
    for (int32_t j = 0; j < frames; ++j)
    {
        const float x = left[j] + right[j] + context.nextDither();
        runCombs<Combs>(lines, states, x, g, c, j);
        float a = 0.0f, b = 0.0f;
        for (int32_t k = 0; k < Combs / 2; ++k)
        {
            a += taps[k][j];
            b += taps[k + Combs / 2][j];
        }
        // The left chain reads where the right one writes its first line: left first.
        const float l = runAllPasses<PassesPerSide>(lines, Combs, signs, diffusion, a * tapScale, j);
        const float r = runAllPasses<PassesPerSide>(lines, Combs + PassesPerSide, signs, diffusion, b * tapScale, j);
        outLeft[j] = flushTiny(l);
        outRight[j] = flushTiny(r);
    }
    std::copy_n(states, Combs, context.lineStates);
}

// Room: comb lengths T1 and tap distances T2 in milliseconds, then the all-pass lines (four left, four right).
constexpr float kRoomSize = 0.92658806f;
constexpr float kRoomT1[16] = {31.795645f, 46.144669f, 33.68631f,  48.888573f, 35.689404f, 51.795639f,
                               37.811607f, 54.875568f, 31.74802f,  46.213993f, 33.635857f, 48.962017f,
                               35.635948f, 51.873451f, 37.754974f, 54.958008f};
constexpr float kRoomT2[16] = {11.159383f, 10.410482f, 16.137794f, 16.757023f, 21.794815f, 27.905098f,
                               35.19907f,  38.304199f, 11.215886f, 10.385396f, 16.168127f, 16.651852f,
                               21.883652f, 27.791044f, 35.299255f, 38.304199f};
constexpr float kRoomAllPasses[8] = {9.5512495f, 3.578475f, 6.980625f, 2.696475f,
                                     9.1762495f, 3.953475f, 7.130625f, 2.546475f};

cCombLayout<16, 4> roomLayout(float sr) noexcept
{
    cCombLayout<16, 4> layout{};
    const float m = sr * kRoomSize * 0.001f; // samples per millisecond
    for (int32_t k = 0; k < 16; ++k)
    {
        layout.combLength[k] = static_cast<int32_t>(kRoomT1[k] * m) + 2;
        layout.tapLength[k] = static_cast<int32_t>(kRoomT2[k] * m) + 1;
    }
    for (int32_t i = 0; i < 8; ++i)
        layout.allPassLength[i] = static_cast<int32_t>(kRoomAllPasses[i] * m);
    return layout;
}

void setupRoom(cVerbContext& context) noexcept
{
    setupCombs(context, roomLayout(context.rate));
}

void runRoom(cVerbContext& context, const float* left, const float* right, float* outLeft, float* outRight,
             int32_t frames) noexcept
{
    runCombNetwork<16, 4>(context, kRoomSigns, 0.16666667f, left, right, outLeft, outRight, frames);
}

// Hall: comb and tap frequencies T1 and T2 in Hz (a line is sr / (T × size) long), then the all-pass lines
// (three left, three right) in units of k_h samples.
constexpr float kHallSize = 0.12762651f;
constexpr float kHallT1[20] = {160.121857f, 179.730698f, 195.997711f, 201.740891f, 213.73703f,
                               157.825027f, 167.209793f, 177.152603f, 187.686646f, 198.847061f,
                               162.450882f, 182.344955f, 198.848572f, 204.675278f, 216.845901f,
                               160.120651f, 169.641922f, 179.72934f,  190.416611f, 201.739365f};
constexpr float kHallT2[20] = {192.5f,       236.500015f, 369.599976f, 367.399994f, 409.200012f,
                               169.600006f,  210.600006f, 424.5f,      405.200012f, 579.599976f,
                               192.809998f,  238.050018f, 366.499969f, 371.119995f, 413.850006f,
                               169.600006f,  210.290009f, 423.570007f, 403.340027f, 576.5f};
constexpr float kHallAllPasses[6] = {12.235f, 4.7713f, 9.5075f, 12.735f, 4.1713f, 9.2075f};

cCombLayout<20, 3> hallLayout(float sr) noexcept
{
    cCombLayout<20, 3> layout{};
    for (int32_t k = 0; k < 20; ++k)
    {
        layout.combLength[k] = static_cast<int32_t>(sr / (kHallT1[k] * kHallSize)) + 2;
        layout.tapLength[k] = static_cast<int32_t>(sr / (kHallT2[k] * kHallSize)) + 1;
    }
    const float kh = (sr * 44.1f * 5.0f * 0.5f * 0.7071f / 1445024640.0f) * 32767.0f * 0.75f;
    for (int32_t i = 0; i < 6; ++i)
        layout.allPassLength[i] = static_cast<int32_t>(kHallAllPasses[i] * kh);
    return layout;
}

void setupHall(cVerbContext& context) noexcept
{
    setupCombs(context, hallLayout(context.rate));
}

void runHall(cVerbContext& context, const float* left, const float* right, float* outLeft, float* outRight,
             int32_t frames) noexcept
{
    runCombNetwork<20, 3>(context, kHallSigns, 0.1f, left, right, outLeft, outRight, frames);
}

} // namespace

const cVerbNetwork kRoomVerbNetwork{&setupRoom, &runRoom, &longestCombPath<16, 4>};
const cVerbNetwork kHallVerbNetwork{&setupHall, &runHall, &longestCombPath<20, 3>};
