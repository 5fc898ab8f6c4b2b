#pragma once
// The drum sampler's layer players: variable-rate reading of a sample
// supplier through the shared Catmull-Rom table (positions in 1/256 frame,
// 16 groups of four samples per batch, at most 16 source frames per output
// sample), the read buffer and its refills, and the layer renders that run
// the per-voice EQ, the drive, the voice filter, the amplitude and the tone
// stage before mixing into the layer's outputs.
//
// A refill asks the supplier for the next 32768 frames at priority 1 and reads
// from the supplier's aligned start. Reads may be short (a compressed supplier
// stops at a cluster's end): the refill reads on until the frames are there,
// and a read that delivers nothing fills the rest of the needed frames with
// zeros instead of asking again.
//
// Audio thread only; nothing allocates, locks or throws.

#include <cstdint>

#include "tamber/sampler/AEVoice.h"

namespace Block
{

/** What a voice hands every layer render of a batch. */
struct cAELayerRenderArgs
{
    /** The voice's playback rate times the slot's pitch factor of the layer. */
    double fRate = 1.0;
    /** Eight pitch envelope factors, one per 8 samples. */
    const float* fPitch = nullptr;
    /** False once the voice's fade has reached zero: the players release their suppliers. */
    bool fAlive = true;
    /** 32 amplitude values (one per 2 samples), and whether all are 1. */
    const float* fAmp = nullptr;
    bool fAmpIsOne = false;
    /** Tone stage: low-pass a, high-pass b (1 and 0 bypass it). */
    float fToneA = 1.0f;
    float fToneB = 0.0f;
    /**
     * A switch of the tone stage (fToneA and fToneB then give the toned path) or of the voice filter (fFilterOn is
     * then true) on a sounding voice: 1 fades from the raw to the processed path over the batch, -1 back, 0 none.
     */
    int32_t fToneFade = 0;
    int32_t fFilterFade = 0;
    /** The slot's filter drive, 0..1. */
    float fDrive = 0.0f;
    /** The voice filter: on, type, the voice whose step records serve, the update interval. */
    bool fFilterOn = false;
    int32_t fFilterType = -1;
    const cAEVoice* fVoice = nullptr;
    int32_t fInterval = 2;
    /** The EQ: on, the bank, eight envelope values (one per 8 samples). */
    bool fEqOn = false;
    cAEEqBank* fEqBank = nullptr;
    const float* fEqEnv = nullptr;
};

/** The drive's curve amount k and makeup gain m for a drive of d (k = 0: no drive). */
void driveTerms(float drive, float& k, float& makeup) noexcept;

/** Applies the drive to 64 samples in place. */
void applyDrive(float drive, float* signal) noexcept;

/**
 * Runs 64 samples of count signals (each with its own state) through the bank's enabled bands. A band's record
 * is set to its gain G = -band gain x envelope once per 8-sample chunk, only when G differs from the gain last
 * applied. flush: store each output as (y + 0.0001) - 0.0001 (the mono layer).
 */
void runEqBank(cAEEqBank& bank, cAEEqState* states, float* const* signals, int32_t count, const float eqEnv[8],
               bool flush) noexcept;

} // namespace Block
