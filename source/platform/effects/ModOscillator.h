#pragma once
// Modulation primitives the effect blocks share: a cheap polynomial sine and
// the per-channel oscillator that steps it once per sample (beside them the
// step limiter that moves a control once per batch, utilities/StepLimiter.h).
// All inline and noexcept: they run in the audio thread's inner loops.

#include <cmath>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/StepLimiter.h"

/** sin(2π·phase) for a phase in [0, 1), within 0.0006; exactly 0 at 0 and 0.5, ±1 at 0.25 and 0.75. */
inline float polySine(float phase) noexcept
{
    float u;
    float sign;
    if (phase < 0.5f)
    {
        const float a = phase < 0.25f ? 0.25f - phase : phase - 0.25f;
        u = a * a;
        sign = 1.0f;
    }
    else
    {
        const float a = phase < 0.75f ? 0.75f - phase : phase - 0.75f;
        u = a * a;
        sign = -1.0f;
    }
    return ((57.341507f * u - 19.564743f) * u + 0.9988062f) * 1.0011952f * sign;
}

/**
 * The effects' shared sine for callers that pass a waveform argument: polySine of phase (0..1); the second
 * argument is not used.
 */
inline float fastSine(float phase, float /*unused*/) noexcept
{
    return polySine(phase);
}

/** Private state of an oscillator's waveform (the sine ignores it). */
struct cModShapeState
{
    /** Phase at the previous call; a lower phase means the cycle wrapped. */
    float lastPhase = -0.5f;
    /** Value a stepped shape holds between its steps. */
    float held = 0.0f;
    /** The oscillator's own random generator, so no shape takes a process-wide lock. */
    uint32_t generator = 1;
};
/** A waveform: the value at phase, given the shape's own state. */
using tModShape = float (*)(cModShapeState& state, float phase) noexcept;

/** polySine as an oscillator waveform. */
inline float polySineShape(cModShapeState&, float phase) noexcept
{
    return polySine(phase);
}

/** One modulation oscillator: a waveform stepped once per sample. */
struct cModOscillator
{
    tModShape shape = &polySineShape;
    cModShapeState shapeState;
    /** Cycles, in [0, 1). */
    float phase = 0.0f;
    /** Cycles per sample. */
    float increment = 20.0f / 44100.0f;
    /** Hz. */
    float frequency = 20.0f;
    float secondsPerSample = 1.0f / 44100.0f;

    /** Sets the frequency in Hz (never negative) and the increment that follows from it. */
    void setFrequency(float hz) noexcept
    {
        frequency = hz;
        increment = hz * secondsPerSample;
    }

    /** The waveform's value at the current phase; then the phase moves on by one sample. */
    float step() noexcept
    {
        const float value = shape(shapeState, phase);
        phase = advancePhase(phase, increment);
        return value;
    }
};

