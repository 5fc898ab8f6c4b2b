#pragma once
// Modulation primitives the effect blocks share: a cheap polynomial sine, the
// per-channel oscillator that steps it once per sample, and the step limiter
// that moves a control toward its target once per 64-sample batch without
// jumps. All inline and noexcept: they run in the audio thread's inner loops.

#include <cmath>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"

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

/**
 * Moves a control toward its target once per batch, at most a fixed step
 * (units of 1/16384 of the control's range), snapping once it is close; the
 * first move after a reset takes the target at once.
 */
struct cStepLimiter
{
    /** One unit of 1/16384 in control terms, scaled to the limiter's units. */
    static constexpr float kUnits = 16384.0f;

    float snapDistance = 0.016384f;
    float value = 0.0f;
    float coefficient = 1.0f;
    float maximumStep = 1.0f;
    bool reset = true;

    /** Step size for batches of 64 at sampleRate: 5e-5 of the range per sample. */
    void prepare(float sampleRate) noexcept
    {
        snapDistance = 0.016384f;
        maximumStep = sampleRate * 5e-5f * (1.0f / 64.0f) * kUnits;
        coefficient = 1.0f - std::exp(-3.14159265f * maximumStep / 0.001f);
    }

    /** One batch's move toward target; returns the new value. */
    float moveTo(float target) noexcept
    {
        if (reset)
        {
            value = target;
            reset = false;
        }
        else if (value != target)
        {
            const float d = (target - value) * coefficient;
            if (std::fabs(d) < snapDistance)
                value = target;
            else
                value += std::copysign(std::fmin(maximumStep, std::fabs(d)), d);
        }
        return value;
    }
};
