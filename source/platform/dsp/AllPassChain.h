#pragma once
// A chain of first-order all-pass stages sharing one coefficient, as a phaser
// sweeps it: y = k·(x − y₁) + x₁ per stage, each stage feeding the next. The
// number of stages in use may change between samples up to the capacity.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"

template <int32_t kCapacity>
struct cAllPassChain
{
    /** Each stage's previous input. */
    std::array<float, kCapacity> x1{};
    /** Each stage's previous output (values too small to hear held at 0). */
    std::array<float, kCapacity> y1{};

    /** Runs x through the first count stages with coefficient k and returns the last stage's output. */
    float process(float x, float k, int32_t count) noexcept
    {
        float u = x;
        for (int32_t s = 0; s < count; ++s)
        {
            const float out = flushTiny((u - y1[static_cast<size_t>(s)]) * k + x1[static_cast<size_t>(s)]);
            x1[static_cast<size_t>(s)] = u;
            y1[static_cast<size_t>(s)] = out;
            u = out;
        }
        return u;
    }
    /** Gives stages from … count − 1 the memory of the stage before them, so a longer chain goes on smoothly
        (from at least 1). */
    void continueStages(int32_t from, int32_t count) noexcept
    {
        for (int32_t s = from; s < count; ++s)
        {
            x1[static_cast<size_t>(s)] = x1[static_cast<size_t>(s - 1)];
            y1[static_cast<size_t>(s)] = y1[static_cast<size_t>(s - 1)];
        }
    }
};
