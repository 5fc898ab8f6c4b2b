#pragma once
// The arithmetic of relation-spec relations, in single precision and free of
// store access: the relation curve, the knob and slider gain laws, range
// mappings, quantising and the modulation styles. The relation handler reads
// its operands from the store, calls these and writes the result back.

#include <cstdint>

namespace RelationOps
{

/** t × c / (t × (2c - 1) + 1 - c): 0 at t = 0, 1 at t = 1, c at t = 0.5; c = 0.5 is the straight line. */
float curve(float t, float c) noexcept;
/** 0 for a negative x, else the smaller of x and 1 (NaN stays NaN). */
float clamp01(float x) noexcept;

/** Knob position to gain: 0 below 0.005, else 10^(0.05 dB) with dB = 18k - 7 - 1/k (k limited to 4). */
float knobToGain(float knob) noexcept;
/** Slider position to gain: 0 below 0.01, else 10^(0.05 dB) with dB = 40s - 29 - 1/s (s limited to 4). */
float sliderToGain(float slider) noexcept;
/** Gain to knob position, the positive root of the knob law; the decibels are limited to -600 … +10. */
float gainToKnob(float gain) noexcept;
/** Gain to slider position, the positive root of the slider law; the decibels are limited to -600 … +10. */
float gainToSlider(float gain) noexcept;
/** Knob to gain between minGain (x = 0), 0 dB (x = 0.5) and maxGain (x = 1) decibels, bent by the two curves. */
float knobToAnyGain(float x, float minGain, float maxGain, float minCurve, float maxCurve) noexcept;

/** Quantises x: a step below 1 rounds x and scales by the step, a step of 1 or more scales first and rounds. */
float quantize(float x, float step) noexcept;
/** Maps from's clamped position in fromMin … fromMax onto toMin … toMax through curve(·, c). */
float fromTo(float from, float fromMin, float fromMax, float toMin, float toMax, float c) noexcept;
/** Two-segment mapping: 0 … 0.5 onto toMin … toMid, 0.5 … 1 onto toMid … toMax, each bent by its curve. */
float fromToKnob(float x, float toMin, float toMid, float toMax, float minCurve, float maxCurve) noexcept;
/** a × b × c with each factor bent by its own curve (a curve of exactly 0.5 leaves the factor alone). */
float mulTriple(float a, float b, float c, float curveA, float curveB, float curveC) noexcept;
/** One of eight modulations of a by m, chosen by the thresholds of style. */
float modulateAndClamp(float a, float m, float style) noexcept;

/** Left output of the triangle cross-fade: 1 below 0.5, else 2(1 - x). */
inline float crossFadeLeft(float x) noexcept
{
    return x < 0.5f ? 1.0f : 2.0f * (1.0f - x);
}
/** Right output of the triangle cross-fade: 1 above 0.5, else 2x. */
inline float crossFadeRight(float x) noexcept
{
    return x > 0.5f ? 1.0f : 2.0f * x;
}

} // namespace RelationOps
