#pragma once
// The modulation waveforms of the phaser and the tremolo (eight shapes and
// their inverted set; the random step is the same in both), and the glide
// record that ramps a control to a new value over whole batches. All inline
// and noexcept: they run on the audio thread.

#include <cmath>
#include <cstdint>

#include "platform/effects/ModOscillator.h"
#include "utilities/SaturatingCast.h"

/** Number of shapes in each set. */
constexpr int32_t kModWaveformCount = 8;

/** The next 31-bit value of a shape's own generator (a linear congruence, no lock). */
inline uint32_t modRandom31(cModShapeState& state) noexcept
{
    state.generator = (state.generator * 1103515245u + 12345u) & 0x7fffffffu;
    return state.generator;
}

/** A uniform value in −1 … 1 from a shape's own generator. */
inline float modRandomBipolar(cModShapeState& state) noexcept
{
    return static_cast<float>(static_cast<double>(modRandom31(state)) / 2147483648.0 * 2.0 - 1.0);
}

/** +1 at 0, −1 at 0.5, linear between. */
inline float modTriangle(cModShapeState&, float p) noexcept
{
    return p < 0.5f ? 4.0f * (0.25f - p) : 4.0f * (p - 0.75f);
}

/** cos(2πp) through the polynomial of polySine. */
inline float modCosine(cModShapeState&, float p) noexcept
{
    float u;
    float sign;
    if (p < 0.25f)
    {
        u = p * p;
        sign = 1.0f;
    }
    else if (p < 0.5f)
    {
        u = (0.5f - p) * (0.5f - p);
        sign = -1.0f;
    }
    else if (p < 0.75f)
    {
        u = (p - 0.5f) * (p - 0.5f);
        sign = -1.0f;
    }
    else
    {
        u = (1.0f - p) * (1.0f - p);
        sign = 1.0f;
    }
    return ((57.341507f * u - 19.564743f) * u + 0.9988062f) * 1.0011952f * sign;
}

inline float modSquare(cModShapeState&, float p) noexcept
{
    return p < 0.5f ? 1.0f : -1.0f;
}

/** +1 falling to −1 over the cycle. */
inline float modFallingSaw(cModShapeState&, float p) noexcept
{
    return 2.0f * (0.5f - p);
}

inline float modThreeSteps(cModShapeState&, float p) noexcept
{
    return p < 0.333f ? 1.0f : (p < 0.667f ? 0.0f : -1.0f);
}

inline float modFourSteps(cModShapeState&, float p) noexcept
{
    return p < 0.25f ? 1.0f : (p < 0.5f ? 0.33f : (p < 0.75f ? -0.33f : -1.0f));
}

inline float modSixSteps(cModShapeState&, float p) noexcept
{
    if (p < 0.167f)
        return 1.0f;
    if (p < 0.333f)
        return 0.6f;
    if (p < 0.5f)
        return 0.2f;
    if (p < 0.667f)
        return -0.2f;
    if (p < 0.833f)
        return -0.6f;
    return -1.0f;
}

/** A new random value whenever the phase wrapped since the previous call, else the held one. */
inline float modRandomStep(cModShapeState& state, float p) noexcept
{
    if (p < state.lastPhase)
        state.held = modRandomBipolar(state);
    state.lastPhase = p;
    return state.held;
}

/** A new random value on every call: the degrader's random shape, stepped once per batch. */
inline float modRandomEveryStep(cModShapeState& state, float) noexcept
{
    state.held = modRandomBipolar(state);
    return state.held;
}

template <tModShape shape>
inline float modInverted(cModShapeState& state, float p) noexcept
{
    return -shape(state, p);
}

/** The waveform of index (0 … 7) in the normal or inverted set; nullptr for any other index. */
inline tModShape modWaveform(int32_t index, bool inverted) noexcept
{
    static constexpr tModShape kNormal[kModWaveformCount] = {&modTriangle,   &modCosine,     &modSquare,
                                                             &modFallingSaw, &modThreeSteps, &modFourSteps,
                                                             &modSixSteps,   &modRandomStep};
    static constexpr tModShape kInverted[kModWaveformCount] = {
        &modInverted<&modTriangle>,   &modInverted<&modCosine>,    &modInverted<&modSquare>,
        &modInverted<&modFallingSaw>, &modInverted<&modThreeSteps>, &modInverted<&modFourSteps>,
        &modInverted<&modSixSteps>,   &modRandomStep};
    if (index < 0 || index >= kModWaveformCount)
        return nullptr;
    return inverted ? kInverted[index] : kNormal[index];
}

/** The sample degrader's set: the table above, with a random value drawn on every step at index 7. */
inline tModShape modDegraderWaveform(int32_t index, bool inverted) noexcept
{
    if (index == kModWaveformCount - 1)
        return &modRandomEveryStep;
    return modWaveform(index, inverted);
}

/**
 * A linear ramp toward a new value in whole batches: a change spreads over
 * `steps` batches, never faster than `maximumStep` per batch, and jumps when
 * the step would be below `minimumStep`. Index −1 makes the next update jump.
 */
struct cGlide
{
    float start = 0.0f;
    float target = 0.0f;
    float current = 0.0f;
    float step = 0.0f;
    float maximumStep = 1e6f;
    float minimumStep = 0.0001f;
    int32_t steps = 64;
    int32_t stepCount = 0;
    int32_t index = -1;

    /** One batch's value on the way to v. */
    float update(float v) noexcept
    {
        if (index < 0)
        {
            start = target = current = v;
            stepCount = index = 0;
            return v;
        }
        if (v != target)
        {
            start = current;
            target = v;
            const float d = v - current;
            stepCount = steps;
            step = d / static_cast<float>(steps + 1);
            if (std::fabs(step) > maximumStep)
            {
                step = std::copysign(maximumStep, d);
                stepCount = truncatedInt32(std::floor(d / step)); // a huge jump glides at the top speed for good
            }
            index = 0;
            if (std::fabs(step) < minimumStep)
                stepCount = 0;
        }
        float result = v;
        if (index < stepCount)
        {
            ++index;
            result = start + static_cast<float>(index) * step;
        }
        current = result;
        return result;
    }
};
