#include "platform/dynamics/CrossoverDSP.h"

#include <algorithm>
#include <cmath>

namespace
{
// Values too small to survive the sum become exactly 0, so no denormals build up in the memories.
inline float flush(float v) noexcept
{
    const float sum = v + 0.0001f;
    return sum - 0.0001f;
}
} // namespace

float crossoverFreqHz(float freq) noexcept
{
    return std::exp(freq * 6.9077554f) * 20.0f;
}

void cCrossoverSplitter::prepare(float rate) noexcept
{
    sampleRate = rate;
    lastFreq = -1.0f;
    clearSteepMemory();
}

void cCrossoverSplitter::clearSteepMemory() noexcept
{
    steep.fill(cSteepMemory{});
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
    for (size_t ch = 0; ch < channels; ++ch)
    {
        if (steepness > 0.8f)
            splitSteep(in[ch], lo[ch], hi[ch], static_cast<int>(ch));
        else
            splitOnePole(steepness, in[ch], lo[ch], hi[ch], static_cast<int>(ch));
    }
}

void cCrossoverSplitter::splitSteep(const float* x, float* lo, float* hi, int ch) noexcept
{
    cSteepMemory m = steep[static_cast<size_t>(ch)];
    const cCrossoverSectionCoeffs c = section;
    for (int n = 0; n < kBatchSize; ++n)
    {
        const float in = x[n];
        const float outer = in + m.x2;
        const float low = flush(c.lowB0 * outer + c.lowB1 * m.x1 - c.a1 * m.low1 - c.a2 * m.low2);
        const float high = flush(c.highB0 * outer + c.highB1 * m.x1 - c.a1 * m.high1 - c.a2 * m.high2);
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

void cCrossoverSplitter::splitOnePole(float steepness, const float* x, float* lo, float* hi, int ch) noexcept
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
    std::array<float, kMaxStages>& mem = stageMemory[static_cast<size_t>(ch)];
    const float pole = a;
    const float gain = b;
    std::array<float, kMaxStages + 1> y{};
    for (int n = 0; n < kBatchSize; ++n)
    {
        y[0] = x[n];
        for (int k = 0; k <= j; ++k)
        {
            const float out = flush(pole * mem[static_cast<size_t>(k)] + gain * y[static_cast<size_t>(k)]);
            mem[static_cast<size_t>(k)] = out;
            y[static_cast<size_t>(k) + 1] = out;
        }
        const float low = y[static_cast<size_t>(j)] + (y[static_cast<size_t>(j) + 1] - y[static_cast<size_t>(j)]) * frac;
        lo[n] = low;
        hi[n] = x[n] - low;
    }
}
