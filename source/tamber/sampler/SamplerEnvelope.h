#pragma once
// Breakpoint envelopes of the sampler voices. A shape (`cAEEnvelopeShape`)
// describes up to eight breakpoints: a level per point, and per segment the
// per-sample phase increment and the bend of the curve (0.5 = straight). A
// running envelope (`cAEEnvelopeState`) walks a shape one sample per call of
// `envelopeStep`; while its loop flag is held, reaching the loop end stage
// sends it back to the loop start stage, so a held note can wait there.
//
// A segment's level follows y, which falls from 1 to 0 over the segment:
// y' = B y + O with B = (1/c - 1)^(-2 inc) and O = (1 - B) c^2 / (2c - 1),
// whose fixed point c^2 / (2c - 1) lies just past 0, so y reaches 0 at the
// segment's end; c = 0.5 is the straight line (B = 1, O = -inc). B and O are
// cached per (increment, curve) pair in the state, in double precision.
//
// The shapes are written where parameters change and read on the audio
// thread; stepping allocates nothing and never throws.

#include <cstdint>

namespace Block
{

/** Most breakpoints of one shape. */
constexpr int32_t kEnvelopeMaxStages = 8;

/** The running state of one envelope of one voice. */
struct cAEEnvelopeState
{
    /** Position in the current segment, 0 to 1. */
    float fPhase = 0.0f;
    /** Index of the current segment; -1 = idle (the value holds). */
    int32_t fStage = -1;
    /** Level at the start of the current segment. */
    float fStartLevel = 0.0f;
    /** Last value put out. */
    float fValue = 0.0f;
    /** The curve and increment fCurveBase and fCurveOffset belong to; -1 before first use. */
    float fCachedCurve = -1.0f;
    float fCachedRate = -1.0f;
    /** B and O of the curve recursion. */
    double fCurveBase = 0.0;
    double fCurveOffset = 0.0;
    /** y: 1 at a segment's start, 0 at its end. */
    double fCurveProgress = 1.0;
    /** Held (gate): the loop end stage jumps back to the loop start stage. */
    bool fLoop = false;

    /** Starts at breakpoint 0 of a shape whose first level is level0, held. */
    void start(float level0) noexcept;
    /** Back to idle: stage -1, levels 0, no cached terms. */
    void reset() noexcept;
};

/** The description an envelope state walks. */
struct cAEEnvelopeShape
{
    /** Enabled: the envelope is applied to new voices. */
    bool fFlag = false;
    /** Number of breakpoints, 1 to kEnvelopeMaxStages. */
    int32_t fStageCount = 1;
    /** Where a held envelope jumps back to. */
    int32_t fLoopStart = 0;
    /** Reaching this stage while held jumps to fLoopStart. */
    int32_t fLoopEnd = 0;
    /** Multiplies every rate. */
    float fTimeScale = 1.0f;
    /** Level of each breakpoint. */
    float fLevels[kEnvelopeMaxStages] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    /** Per-sample phase increment of the segment starting at each breakpoint. */
    float fRates[kEnvelopeMaxStages] = {};
    /** Curve of the segment starting at each breakpoint; 0.5 = straight. */
    float fCurves[kEnvelopeMaxStages] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
};

/**
 * A copy of a shape that another thread writes word by word with relaxed stores, each word read with a relaxed
 * load: the voice steps one consistent description through a batch and never touches the shared one.
 */
cAEEnvelopeShape envelopeShapeSnapshot(const cAEEnvelopeShape& shared) noexcept;

/**
 * Advances state by one sample over the shape given by its parts and puts out
 * the new value, phase and stage (value is also the return). An idle state
 * returns its held value; after the last segment the last level holds.
 */
float envelopeStep(cAEEnvelopeState& state, int32_t stageCount, int32_t loopStart, int32_t loopEnd, float timeScale,
                   const float levels[kEnvelopeMaxStages], const float rates[kEnvelopeMaxStages],
                   const float curves[kEnvelopeMaxStages], float& value, float& phase, int32_t& stage) noexcept;

/** envelopeStep over a whole shape. */
float envelopeStep(cAEEnvelopeState& state, const cAEEnvelopeShape& shape) noexcept;

/**
 * The per-sample increment of a segment whose time comes from a raw
 * parameter value v on the time curve between min and max seconds
 * (min + (max - min) 0.35 v^2 / (1 - 0.3 v^2 - 0.35)): 1 / samples, or 100
 * (crossed within one sample) below 0.01 samples.
 */
float envelopeTimeToRate(float v, float min, float max, float sampleRate) noexcept;

/** The time curve alone: seconds for raw value v between min and max. */
float envelopeTimeCurve(float v, float min, float max) noexcept;

} // namespace Block
