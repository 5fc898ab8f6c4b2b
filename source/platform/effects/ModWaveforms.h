#pragma once
// The modulation waveforms of the phaser and the tremolo (eight shapes and
// their inverted set; the random step is the same in both). All inline and
// noexcept: they run on the audio thread.

#include <cmath>
#include <cstdint>

#include "platform/effects/ModOscillator.h"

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

