#pragma once
// Reading a fractional delay from a power-of-two ring buffer, as modulated
// delays (chorus, wobbler) do every sample.

#include <cstdint>

/**
 * The sample delay samples behind the write position of a power-of-two ring:
 * the 4-point Catmull-Rom cubic between the two samples around it.
 */
inline float readRingCubic(const float* line, int32_t mask, int32_t position, float delay) noexcept
{
    const int32_t whole = static_cast<int32_t>(delay);
    const float f = delay - static_cast<float>(whole);
    const int32_t at = position - whole;
    const float a = line[at & mask];
    const float b = line[(at + 1) & mask];
    const float c = line[(at - 1) & mask];
    const float e = line[(at - 2) & mask];
    return a + (f * 0.5f) * ((c - b) + f * ((2.0f * b - 5.0f * a + 4.0f * c - e) + f * (3.0f * a - b - 3.0f * c + e)));
}
