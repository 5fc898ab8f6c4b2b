#pragma once
// The single resonator ("cReso1"): one tuned feedback comb per channel that
// rings on the note set by "Tuning" (note −3 to 69, 55 Hz in the middle),
// with an optional detune that spreads the two channels apart, an in-loop
// high-pass, an output low-pass, an equal-power dry/wet crossfade and a level
// meter "GR" for the window.
//
// prepare sizes the combs for the lowest note; the batch work runs on the
// audio thread without allocating. The block listens to no store object of
// its own (its parameter wrappers are bound to the engine's second handle).

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/ResonatorCore.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one single-resonator batch, each with whether it moved. */
struct cReso1Settings
{
    bool levelChanged = false;
    float level = 0.15f;       ///< wet share on the equal-power curve
    bool tuningChanged = false; ///< Tuning or StereoDetune moved
    float tuning = 0.5f;       ///< 0 … 1 over notes −3 … 69
    float stereoDetune = 0.5f; ///< 0.5: none; 0 and 1: ±6 semitones between the channels
    float decay = 0.8f;        ///< at most 1
    cResonatorToneSettings tone;
};

/** One tuned comb per channel with dampen, soften, mix and meter. */
class cReso1Block final : public abcFilter
{
public:
    /** Makes "Enable", "Decay", "Dampen", "Soften", "Level", "Tuning", "StereoDetune" and the meter "GR". */
    explicit cReso1Block(const cCreateArguments& args);

    /** Sizes the combs for the rate and the meter smoother; the next batch retunes and re-derives coefficients. */
    void prepare(float sampleRate) override;

    /** The comb of channel (0 or 1). */
    const cResonatorComb& getComb(int32_t channel) const noexcept { return fChannels[channel & 1].comb; }
    /** The mix state after the last processed batch. */
    const cResonatorMix& getMix() const noexcept { return fMix; }
    /** The silence countdown (−1 while not counting). */
    int32_t getSilenceCountdown() const noexcept { return fSilence.countdown; }

protected:
    /** Empties the combs when one holds a value that is no number (after a non-finite output); a skipped batch
        alone leaves them ringing. */
    void resetState() noexcept override;
    /** Runs the combs on the batch in place and updates the meter. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** This batch's parameter values. */
    cReso1Settings readSettings() noexcept;
    /** Applies parameter changes before the sample loop (a retune of sounding combs waits for the batch's end). */
    void applySettings(const cReso1Settings& settings, int32_t channels) noexcept;
    /** Each channel's loop period for Tuning and StereoDetune. */
    void tuningPeriods(const cReso1Settings& settings, int32_t channels, float (&periods)[2]) const noexcept;
    /** Tunes each channel's comb to Tuning and StereoDetune (a new length empties it); the decay is then re-applied. */
    void retune(const cReso1Settings& settings, int32_t channels) noexcept;
    /** The combs' feedback for decay when it, or their tuning, changed. */
    void applyDecay(float decay, int32_t channels) noexcept;
    /** Runs the combs and the mix over the batch in place; returns the largest squared comb output. */
    float runCombs(cAudioBatchBuffer& batch, int32_t channels) noexcept;
    /** Empties both combs and their soften low-pass; the tuning stays. */
    void clearCombs() noexcept;
    /** Follows the batch's peak power and publishes "GR" every eighth batch. */
    void updateMeter(float peak) noexcept;

    struct cChannel
    {
        cResonatorComb comb;
        /** Previous output of the channel's soften low-pass. */
        float soften = 0.0f;
    };

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fDecay;
    Model::cFloatWrap fDampen;
    Model::cFloatWrap fSoften;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fTuning;
    Model::cFloatWrap fStereoDetune;
    int32_t fMeterId = -1;
    Model::pStore fStore;

    /** The decay the combs' feedback was worked out for (again after a retune); the silence rule reads it. */
    cAppliedValue fAppliedDecay;
    cResonatorMix fMix;
    /** A new tuning on a sounding wet path: this batch fades the wet path out, then the combs retune (emptied)
        and the next batch fades them back in on the new note. */
    bool fRetunePending = false;
    /** After prepare the combs are empty, so the first tuning applies at once. */
    bool fRetuneAtOnce = true;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    /** False once a fade-out has finished: the combs still hold the ring they were left with, emptied when
        switched on again. */
    bool fEmptied = true;
    cResonatorSilence fSilence;
    cResonatorTone fTone;
    cResonatorMeter fMeter;
    int32_t fMeterCounter = 0;
    std::array<cChannel, 2> fChannels;
};

/** Makes a single resonator block (type "cReso1"). */
pBlock createReso1Block(const cCreateArguments& args);

} // namespace Block
