#pragma once
// What the two band-split distortion plugs share: their parameter names and
// ranges, the split filters' one-pole coefficient and the near-zero flush.

#include <algorithm>
#include <cmath>

namespace DistortionShared
{

constexpr float kGainExponent = 0.05f * 2.3025851f; // dB to a gain factor through exp
constexpr float kSilence = 1e-6f;

struct cParam
{
    float min;
    float max;
    const char* format; // nullptr: the value has no text of its own
};

// Sorted byte-wise: the lookup bisects. The single-band plug answers to every
// name but has no range or text for the last one.
constexpr const char* kNames[10] = {"amount", "distDB",  "distLP",   "highFreq", "lowFreq",
                                    "mix",    "passDB",  "refLevel", "shape",    "useLegacyBehaviour"};
constexpr cParam kParams[10] = {
    {0.0f, 100.0f, "%.0f"},     {-100.0f, 100.0f, "%.2f"}, {20.0f, 20000.0f, "%.0f"}, {20.0f, 20000.0f, "%.0f"},
    {20.0f, 20000.0f, "%.0f"},  {0.0f, 100.0f, "%.0f"},    {-100.0f, 100.0f, "%.2f"}, {-100.0f, 100.0f, "%.2f"},
    {0.0f, 3.0f, nullptr},      {0.0f, 1.0f, nullptr}};

/** 1 - e^(-2 pi min(f / rate, 0.49999)): the one-pole coefficient of the splits and the band low-pass. */
inline float onePole(float frequency, float rate) noexcept
{
    return 1.0f - std::exp(-6.2831855f * std::min(frequency / rate, 0.49999f));
}

/** Adding and removing 0.0001 drops a value near zero to exactly 0 before it turns denormal. */
inline float flush(float v) noexcept
{
    return (v + 0.0001f) - 0.0001f;
}

} // namespace DistortionShared
