#include "platform/dynamics/CrossoverDSP.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

#include "platform/dsp/ScalarDsp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

float crossoverFreqHz(float freq) noexcept
{
    return std::exp(freq * 6.9077554f) * 20.0f;
}

void cCrossoverSplitter::prepare(float rate) noexcept
{
    sampleRate = rate;
    lastFreq = -1.0f;
    modeFadeLength = std::max(1, static_cast<int>(0.005f * rate + 0.5f));
    clearSteepMemory();
}

void cCrossoverSplitter::clearSteepMemory() noexcept
{
    steep.fill(cSteepMemory{});
    // The split starts over (prepared or switched on): there is nothing to fade from.
    modeFadeDone = modeFadeLength;
    lastMode = -1;
}

void cCrossoverSplitter::clearMemory() noexcept
{
    for (std::array<float, kMaxStages>& stages : stageMemory)
        stages.fill(0.0f);
    clearSteepMemory();
}

bool cCrossoverSplitter::memoryIsFinite() const noexcept
{
    bool finite = true;
    for (const std::array<float, kMaxStages>& stages : stageMemory)
        finite = finite && allFinite(stages.data(), stages.size());
    for (const cSteepMemory& m : steep)
    {
        const float states[] = {m.x1, m.x2, m.low1, m.low2, m.high1, m.high2};
        finite = finite && allFinite(states, std::size(states));
    }
    return finite;
}

void cCrossoverSplitter::updateCoefficients(float freq) noexcept
{
    // An unordered "Freq" would poison every filter memory for good: keep the current design
    // and leave lastFreq alone so the next ordered value is designed.
    if (std::isnan(freq) || freq == lastFreq)
        return;
    lastFreq = freq;
    const float hertz = crossoverFreqHz(freq);
    // The section's tangent turns over at half the sample rate; stay at the biquads' usual cap.
    const float sectionLimit = 0.49f * sampleRate;
    crossoverSectionDesign(section, hertz < sectionLimit ? hertz : sectionLimit, sampleRate);
    float f = hertz / sampleRate;
    if (f != fc)
    {
        if (f > fcLimit)
            f = fcLimit;
        if (f < 0.0f)
            f = 0.0f;
        if (f != fc)
        {
            fc = f;
            a = std::exp(f * -6.2831855f);
            b = 1.0f - a;
        }
    }
}

void cCrossoverSplitter::split(float freq, float steepness, std::span<const float* const> in,
                               std::span<float* const> lo, std::span<float* const> hi) noexcept
{
    updateCoefficients(freq);
    const size_t channels = std::min({in.size(), lo.size(), hi.size(), static_cast<size_t>(kChannels)});
    const bool steepMode = steepness > 0.8f;
    const int mode = steepMode ? 1 : 0;
    if (lastMode >= 0 && mode != lastMode)
    {
        fadeSteepness = lastSteepness;
        if (modeFadeDone < modeFadeLength)
        {
            // Back before the fade ended: the structure taken back ran all along as the one faded from,
            // so it keeps its memory, and the fade turns round from the weight it had reached.
            modeFadeDone = modeFadeLength - modeFadeDone;
        }
        else
        {
            // The structure taken runs from rest (its memory is of whatever it split when it last ran)
            // and the one left runs on at its last steepness while the bands fade over.
            if (steepMode)
                steep.fill(cSteepMemory{});
            else
                for (std::array<float, kMaxStages>& stages : stageMemory)
                    stages.fill(0.0f);
            modeFadeDone = 0;
        }
    }
    lastMode = mode;
    lastSteepness = steepness;
    if (modeFadeDone >= modeFadeLength)
    {
        splitBy(steepMode, steepness, channels, in, lo, hi);
        return;
    }
    float* oldLo[kChannels] = {fadeLo[0].data(), fadeLo[1].data()};
    float* oldHi[kChannels] = {fadeHi[0].data(), fadeHi[1].data()};
    splitBy(!steepMode, fadeSteepness, channels, in, std::span<float* const>(oldLo, channels),
            std::span<float* const>(oldHi, channels));
    splitBy(steepMode, steepness, channels, in, lo, hi);
    for (int n = 0; n < kBatchSize; ++n)
    {
        const float w = std::min(1.0f, static_cast<float>(modeFadeDone + n + 1) / static_cast<float>(modeFadeLength));
        for (size_t ch = 0; ch < channels; ++ch)
        {
            lo[ch][n] = oldLo[ch][n] + w * (lo[ch][n] - oldLo[ch][n]);
            hi[ch][n] = oldHi[ch][n] + w * (hi[ch][n] - oldHi[ch][n]);
        }
    }
    modeFadeDone += kBatchSize;
}

void cCrossoverSplitter::splitBy(bool steepMode, float steepness, size_t channels, std::span<const float* const> in,
                                 std::span<float* const> lo, std::span<float* const> hi) noexcept
{
    if (channels == 2 && !steepMode)
    {
        splitOnePoleStereo(steepness, in, lo, hi);
        return;
    }
    for (size_t ch = 0; ch < channels; ++ch)
    {
        if (steepMode)
            splitSteep(in[ch], lo[ch], hi[ch], static_cast<int>(ch));
        else
            splitOnePole(steepness, in[ch], lo[ch], hi[ch], static_cast<int>(ch));
    }
}

cCrossoverSplitter::cOnePoleSlope cCrossoverSplitter::onePoleSlope(float steepness) noexcept
{
    // Below the parameter's range (or unordered) the slope stays at one stage.
    const float s = steepness >= 0.0f ? steepness : 0.0f;
    const float v = s * 4.0f + 1.0f;
    int j = static_cast<int>(v);
    float frac = v - static_cast<float>(j);
    if (j > kMaxStages - 1)
    {
        j = kMaxStages - 1;
        frac = 1.0f;
    }
    return {j, frac};
}

void cCrossoverSplitter::splitSteep(const float* x, float* lo, float* hi, int ch) noexcept
{
    cSteepMemory m = steep[static_cast<size_t>(ch)];
    const cCrossoverSectionCoeffs c = section;
    for (int n = 0; n < kBatchSize; ++n)
    {
        const float in = x[n];
        const float outer = in + m.x2;
        const float low = flushTiny(c.lowB0 * outer + c.lowB1 * m.x1 - c.a1 * m.low1 - c.a2 * m.low2);
        const float high = flushTiny(c.highB0 * outer + c.highB1 * m.x1 - c.a1 * m.high1 - c.a2 * m.high2);
        m.x2 = m.x1;
        m.x1 = in;
        m.low2 = m.low1;
        m.low1 = low;
        m.high2 = m.high1;
        m.high1 = high;
        lo[n] = low;
        // The second-order high band is out of phase with the low band; inverting it makes the sum flat.
        hi[n] = -high;
    }
    steep[static_cast<size_t>(ch)] = m;
}

namespace
{
// The one-pole cascade of both channels side by side: two independent recursions per stage, so the
// processor overlaps them. Every value is computed as in the one-channel loop.
template <int kStages>
void onePoleStereo(float pole, float gain, float frac, std::array<float, 4>& mem0, std::array<float, 4>& mem1,
                   const float* x0, const float* x1, float* lo0, float* lo1, float* hi0, float* hi1) noexcept
{
    std::array<float, kStages> m0, m1;
    for (int k = 0; k < kStages; ++k)
    {
        m0[static_cast<size_t>(k)] = mem0[static_cast<size_t>(k)];
        m1[static_cast<size_t>(k)] = mem1[static_cast<size_t>(k)];
    }
    for (int n = 0; n < cCrossoverSplitter::kBatchSize; ++n)
    {
        float in0 = x0[n], in1 = x1[n];
        float below0 = in0, below1 = in1; // the output of the stage before the last
        for (int k = 0; k < kStages; ++k)
        {
            below0 = in0;
            below1 = in1;
            in0 = flushTiny(pole * m0[static_cast<size_t>(k)] + gain * in0);
            in1 = flushTiny(pole * m1[static_cast<size_t>(k)] + gain * in1);
            m0[static_cast<size_t>(k)] = in0;
            m1[static_cast<size_t>(k)] = in1;
        }
        const float low0 = below0 + (in0 - below0) * frac;
        const float low1 = below1 + (in1 - below1) * frac;
        lo0[n] = low0;
        lo1[n] = low1;
        hi0[n] = x0[n] - low0;
        hi1[n] = x1[n] - low1;
    }
    for (int k = 0; k < kStages; ++k)
    {
        mem0[static_cast<size_t>(k)] = m0[static_cast<size_t>(k)];
        mem1[static_cast<size_t>(k)] = m1[static_cast<size_t>(k)];
    }
}
#if defined(__SSE2__)
// The same cascade with the two channels in the two low lanes of one vector: each lane does the
// one-channel loop's operations in its order, so every value is bit for bit the same, with one
// instruction where the scalar loop needs two.
inline __m128 flushPair(__m128 v, __m128 tiny) noexcept
{
    return _mm_sub_ps(_mm_add_ps(v, tiny), tiny);
}

template <int kStages>
void onePoleStereoPacked(float pole, float gain, float frac, std::array<float, 4>& mem0,
                         std::array<float, 4>& mem1, const float* x0, const float* x1, float* lo0, float* lo1,
                         float* hi0, float* hi1) noexcept
{
    const __m128 vPole = _mm_set1_ps(pole);
    const __m128 vGain = _mm_set1_ps(gain);
    const __m128 vFrac = _mm_set1_ps(frac);
    const __m128 tiny = _mm_set1_ps(0.0001f);
    std::array<__m128, kStages> m;
    for (int k = 0; k < kStages; ++k)
        m[static_cast<size_t>(k)] = _mm_setr_ps(mem0[static_cast<size_t>(k)], mem1[static_cast<size_t>(k)], 0.0f, 0.0f);
    for (int n = 0; n < cCrossoverSplitter::kBatchSize; ++n)
    {
        const __m128 x = _mm_unpacklo_ps(_mm_load_ss(x0 + n), _mm_load_ss(x1 + n));
        __m128 in = x;
        __m128 below = x; // the output of the stage before the last
        for (int k = 0; k < kStages; ++k)
        {
            below = in;
            in = flushPair(_mm_add_ps(_mm_mul_ps(vPole, m[static_cast<size_t>(k)]), _mm_mul_ps(vGain, in)), tiny);
            m[static_cast<size_t>(k)] = in;
        }
        const __m128 low = _mm_add_ps(below, _mm_mul_ps(_mm_sub_ps(in, below), vFrac));
        const __m128 high = _mm_sub_ps(x, low);
        _mm_store_ss(lo0 + n, low);
        _mm_store_ss(lo1 + n, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 1, 1, 1)));
        _mm_store_ss(hi0 + n, high);
        _mm_store_ss(hi1 + n, _mm_shuffle_ps(high, high, _MM_SHUFFLE(1, 1, 1, 1)));
    }
    for (int k = 0; k < kStages; ++k)
    {
        const __m128 v = m[static_cast<size_t>(k)];
        mem0[static_cast<size_t>(k)] = _mm_cvtss_f32(v);
        mem1[static_cast<size_t>(k)] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    }
}
#endif
} // namespace

void cCrossoverSplitter::splitOnePoleStereo(float steepness, std::span<const float* const> in,
                                            std::span<float* const> lo, std::span<float* const> hi) noexcept
{
    const auto [j, slopeFraction] = onePoleSlope(steepness);
    const float frac = slopeFraction; // a lambda may not capture a structured binding before C++20
    auto run = [&](auto stages) {
#if defined(__SSE2__)
        onePoleStereoPacked<decltype(stages)::value>(a, b, frac, stageMemory[0], stageMemory[1], in[0], in[1],
                                                      lo[0], lo[1], hi[0], hi[1]);
#else
        onePoleStereo<decltype(stages)::value>(a, b, frac, stageMemory[0], stageMemory[1], in[0], in[1], lo[0],
                                                lo[1], hi[0], hi[1]);
#endif
    };
    switch (j)
    {
    case 0:
        run(std::integral_constant<int, 1>{});
        break;
    case 1:
        run(std::integral_constant<int, 2>{});
        break;
    case 2:
        run(std::integral_constant<int, 3>{});
        break;
    default:
        run(std::integral_constant<int, 4>{});
        break;
    }
}

void cCrossoverSplitter::splitOnePole(float steepness, const float* x, float* lo, float* hi, int ch) noexcept
{
    const auto [j, frac] = onePoleSlope(steepness);
    std::array<float, kMaxStages>& mem = stageMemory[static_cast<size_t>(ch)];
    const float pole = a;
    const float gain = b;
    std::array<float, kMaxStages + 1> y{};
    for (int n = 0; n < kBatchSize; ++n)
    {
        y[0] = x[n];
        for (int k = 0; k <= j; ++k)
        {
            const float out = flushTiny(pole * mem[static_cast<size_t>(k)] + gain * y[static_cast<size_t>(k)]);
            mem[static_cast<size_t>(k)] = out;
            y[static_cast<size_t>(k) + 1] = out;
        }
        const float low = y[static_cast<size_t>(j)] + (y[static_cast<size_t>(j) + 1] - y[static_cast<size_t>(j)]) * frac;
        lo[n] = low;
        hi[n] = x[n] - low;
    }
}
