#pragma once
// A delay line over a power-of-two ring whose read point may move every
// sample, as in modulated delays (chorus, wobbler): one sample is written per
// tick, and reads land a fractional number of samples behind the sample
// written last. allocate runs when the owner is prepared for a sample rate;
// every other operation is noexcept and allocates nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dsp/CubicRingRead.h"

/** Smallest power of two, at least 2, not below length. */
inline int32_t powerOfTwoRingSize(int32_t length) noexcept
{
    int32_t size = 2;
    while (size < length && size < (1 << 30))
        size <<= 1;
    return size;
}

/** A power-of-two ring written one sample per tick and read at fractional delays. */
struct cModulatedDelayLine
{
    std::vector<float> samples;
    /** Ring size − 1. */
    int32_t mask = 0;
    /** Slot of the sample written last. */
    int32_t position = 0;

    /** Allocates a zeroed ring of powerOfTwoRingSize(length) samples and restarts at slot 0. */
    void allocate(int32_t length)
    {
        const int32_t size = powerOfTwoRingSize(length);
        samples.assign(static_cast<size_t>(size), 0.0f);
        mask = size - 1;
        position = 0;
    }

    /** Zeroes the ring; the position stays. */
    void clear() noexcept { std::fill(samples.begin(), samples.end(), 0.0f); }

    /** Moves on by one slot and stores x there. */
    void write(float x) noexcept
    {
        position = (position + 1) & mask;
        samples[static_cast<size_t>(position)] = x;
    }

    /** The Catmull-Rom cubic read delay samples behind the sample written last (readRingCubic). */
    float readCubic(float delay) const noexcept { return readRingCubic(samples.data(), mask, position, delay); }

    /** The straight line between the samples whole(delay) and whole(delay) + 1 behind the sample written last. */
    float readLinear(float delay) const noexcept
    {
        const int32_t whole = static_cast<int32_t>(delay);
        const float f = delay - static_cast<float>(whole);
        const float a = samples[static_cast<size_t>((position - whole) & mask)];
        const float c = samples[static_cast<size_t>((position - whole - 1) & mask)];
        return a + f * (c - a);
    }
};
