#pragma once
// What the two band-split distortion plugs share: their parameter names and
// ranges, and the level below which their memories count as silent.

namespace DistortionShared
{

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

} // namespace DistortionShared
