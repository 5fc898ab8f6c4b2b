#pragma once
// The drum sampler voice's resonant filter. Once per batch the voice turns its
// slot's filter settings, its filter envelope and the engine's
// cross-modulation into coefficients for the batch's last update step and
// ramps them linearly from the previous batch's end (or, on a note's first
// batch, from a fresh design at the batch's first envelope value). The layers
// then filter their signals sample by sample, update step k serving the
// samples k R .. k R + R - 1.
//
// Types (the slot's value truncated): 0..4 tuned state-variable (two passes
// per sample: low-pass, 24 dB low-pass, high-pass, band-pass, notch),
// 20..25 plain state-variable (one pass: low-pass, 24 dB low-pass, high-pass,
// band-pass, notch, 24 dB high-pass), 30/31 one-pole low/high-pass; any other
// passes the signal unchanged.
//
// Audio thread only; nothing allocates or throws.

#include <cstdint>

#include "tamber/sampler/AEVoice.h"

namespace Block
{

/** The slot values the step update reads, gathered once per batch. */
struct cAEFilterInputs
{
    /** The filter type as read (truncated here). */
    float fType = -1.0f;
    float fCutoff = 0.5f;
    float fXModToCutoff = 0.5f;
    float fKeyToCutoff = 0.5f;
    float fVelToCutoff = 0.5f;
    float fResonance = 0.0f;
    float fEnvDepth = 0.5f;
    float fSampleRate = 44100.0f;
    /** The filter envelope's shape; read only (the voice's attack rate is applied to a copy of its rates). */
    const cAEEnvelopeShape* fEnvShape = nullptr;
};

/** The slot's filter values. */
cAEFilterInputs filterInputsOf(const cAEKPSlotParams& slot) noexcept;

/** The whole-number filter type of a slot value; a value that is not finite gives -1 (no filter). */
int32_t filterTypeOf(float value) noexcept;

/** True for the types that filter (0..4, 20..25, 30, 31). */
bool isFilterType(int32_t type) noexcept;

/** The step shift s (R = 2^s) for an update interval, mapped to 2..64 and down to a power of two. */
int32_t filterStepShift(int32_t interval) noexcept;

/**
 * The cutoff in cycles per sample for an envelope value: semitones from the cutoff, the envelope, key and
 * velocity tracking, clamped to notes 12..132 and to 0.4999.
 */
float filterCutoffAt(const cAEFilterInputs& in, float modulatedCutoff, float envelope, float envAmount,
                     int32_t strokeIndex, float velocity) noexcept;

/** The cutoff after cross-modulation by the engine's smoothed value. */
float filterModulatedCutoff(const cAEFilterInputs& in, float smoothedXMod) noexcept;

/** The tuned types' resonance term before slewing: map A (types 0, 2, 3, 4) or map B (type 1). */
float filterTunedResonance(int32_t type, float resonance) noexcept;

/**
 * Steps the voice's filter envelope once per update step and designs the batch's step records (the per-batch
 * update of a voice whose slot has its filter on). interval: the engine's filter update interval.
 */
void updateFilterSteps(cAEVoice& voice, const cAEFilterInputs& in, float smoothedXMod, int32_t interval) noexcept;

/** updateFilterSteps from the voice's slot; nothing when the voice has no slot or its filter is off. */
void updateFilterSteps(cAEVoice& voice, float smoothedXMod, int32_t interval) noexcept;

/**
 * Filters 64 samples of one signal in place with the voice's step records. flush: store every recursive state
 * as (v + 0.0001) - 0.0001, which sends tiny values to zero (the mono layer).
 */
void runVoiceFilter(int32_t type, const cAEVoice& voice, int32_t shift, float* signal, cAEFilterState& state,
                    bool flush) noexcept;

/** Filters four signals at once without the flush (a stereo layer); each as runVoiceFilter would. */
void runVoiceFilter4(int32_t type, const cAEVoice& voice, int32_t shift, float* const signals[4],
                     cAEFilterState states[4]) noexcept;

} // namespace Block
