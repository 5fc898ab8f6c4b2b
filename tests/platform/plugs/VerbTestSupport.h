#pragma once
// Helpers of the reverb plug's tests: a prepared plug, impulse responses run
// in blocks as a chain runs them, and the measures the tests compare.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/dsp/RealFFT.h"
#include "platform/plugs/PSPVerbPlugIn.h"

namespace VerbTest
{

struct cStereo
{
    std::vector<float> left;
    std::vector<float> right;
};

/** A plug of algorithm prepared at rate and resumed, with Decay, Damp and Diffusion set. */
inline std::unique_ptr<PSPVerbPlugIn> makeVerb(int32_t algorithm, float rate, float decay = 0.5f, float damp = 0.5f,
                                               float diffusion = 0.5f)
{
    auto plug = std::make_unique<PSPVerbPlugIn>(algorithm);
    plug->prepare(64, true, rate);
    plug->setParam(1, decay);
    plug->setParam(2, damp);
    plug->setParam(3, diffusion);
    // The first unbypassed call resumes: a setup with the values above.
    bool silent = true;
    float l = 0.0f, r = 0.0f;
    plug->process(0, false, silent, &l, &r);
    return plug;
}

/** Runs left and right through plug in blocks of block frames (never flagged silent). */
inline cStereo run(PSPVerbPlugIn& plug, cStereo input, uint32_t block = 64)
{
    for (size_t done = 0; done < input.left.size(); done += block)
    {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, input.left.size() - done));
        bool silent = false;
        plug.process(n, false, silent, input.left.data() + done, input.right.data() + done);
    }
    return input;
}

/** The response to a unit impulse on the left input, length frames long. */
inline cStereo impulseResponse(PSPVerbPlugIn& plug, size_t length, uint32_t block = 64)
{
    cStereo input{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};
    input.left[0] = 1.0f;
    return run(plug, std::move(input), block);
}

inline size_t firstAbove(const std::vector<float>& samples, float level)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > level)
            return i;
    return samples.size();
}

inline float peak(const std::vector<float>& samples)
{
    float m = 0.0f;
    for (float s : samples)
        m = std::max(m, std::fabs(s));
    return m;
}

/** One past the last sample above level. */
inline size_t lastAbove(const std::vector<float>& samples, float level)
{
    for (size_t i = samples.size(); i > 0; --i)
        if (std::fabs(samples[i - 1]) > level)
            return i;
    return 0;
}

inline double energy(const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

/** Pearson correlation of a and b over from..to. */
inline double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const auto n = static_cast<double>(to - from);
    for (size_t i = from; i < to; ++i)
    {
        sa += a[i];
        sb += b[i];
        saa += static_cast<double>(a[i]) * a[i];
        sbb += static_cast<double>(b[i]) * b[i];
        sab += static_cast<double>(a[i]) * b[i];
    }
    const double cov = sab - sa * sb / n;
    const double va = saa - sa * sa / n;
    const double vb = sbb - sb * sb / n;
    return cov / std::sqrt(va * vb);
}

/** Energy of samples[from .. from + 32768) in the bins above frequency (Hz) at rate, from our FFT. */
inline double energyAbove(const std::vector<float>& samples, size_t from, float frequency, float rate)
{
    constexpr int32_t n = 32768;
    std::vector<float> block(n, 0.0f), spectrum(n);
    for (size_t i = 0; i < static_cast<size_t>(n) && from + i < samples.size(); ++i)
        block[i] = samples[from + i];
    cRealFFT fft(n);
    fft.forward(block.data(), spectrum.data());
    double sum = 0.0;
    const auto first = static_cast<int32_t>(frequency / rate * static_cast<float>(n));
    for (int32_t k = std::max(first, 1); k < n / 2; ++k)
        sum += static_cast<double>(spectrum[k]) * spectrum[k] + static_cast<double>(spectrum[n / 2 + k]) * spectrum[n / 2 + k];
    return sum;
}

} // namespace VerbTest
