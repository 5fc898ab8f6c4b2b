#pragma once
// The bit-colour block ("cBitColor"): band-limits the input between a
// high-pass and a low-pass, writes the band into a short ring at a reduced,
// slowly modulated rate with feedback (so the reduced rate also tunes a comb),
// reads it back with a crossfade between held values, quantises it to a
// smoothed bit depth, smooths the result against aliasing with a slew limiter
// and a low-pass, and mixes it with the dry signal. "Focus" sets how much of
// the out-of-band input is added back; exactly 0 narrows the band with two
// filter stages, widens it automatically and adds make-up gain.
//
// Construction makes the keys and listens to "FX_ResetCounter"; prepare sets
// the smoother rates and resets; the batch work and objectChanged run on the
// audio thread without allocating.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/SilenceRingOut.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The bit-colour parameters of one batch, as stored. */
struct cBitColorSettings
{
    float mix = 1.0f;
    float filterLo = 0.0f;
    float filterHi = 1.0f;
    float degradeSR = 0.5f;
    float bitDepth = 0.5f;
    float roundError = 0.5f;
    float stereo = 1.0f;
    float focus = 1.0f;
    float degradeModRate = 0.1f;
    float degradeModDepth = 0.1f;
    float aliasSmoothing = 0.0f;
    float aa2 = 0.5f;
    float aa3 = 0.5f;
    float feedback = 0.5f;
};

/** Low-resolution colouring of a band with feedback and anti-aliasing. */
class cBitColorBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Slots of each channel's ring. */
    static constexpr int32_t kRingSize = 32;

    /** A one-pole smoother: the target it glides to, its state and its record. */
    struct cSmoother
    {
        float input = 0.0f;
        float state = 0.0f;
        cOnePoleCoefficients record;

        /** One step toward target. */
        float step(float target) noexcept;
    };

    /** Makes the keys in order and listens to "FX_ResetCounter". */
    explicit cBitColorBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cBitColorBlock() override;

    /** Sets the smoother rates and resets rings, filters and smoothers. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" resets rings, phases, filters and smoothers. */
    void objectChanged(int id, int userId) override;

    /** Ring slot of channel (value + 1.0). */
    float getSlot(int32_t channel, int32_t index) const noexcept { return fRings[channel & 1][index & (kRingSize - 1)]; }
    float getWritePhase(int32_t channel) const noexcept { return fWritePhase[channel & 1]; }
    int32_t getWriteIndex(int32_t channel) const noexcept { return fWriteIndex[channel & 1]; }
    /** Band b of channel's last sample. */
    float getBand(int32_t channel) const noexcept { return fLastBand[channel & 1]; }
    /** Crossfaded quantised value o of channel's last sample. */
    float getHeldValue(int32_t channel) const noexcept { return fLastHeld[channel & 1]; }
    /** Feedback compensation fbk of the last batch. */
    float getFeedbackGain() const noexcept { return fFeedbackGain; }
    /** Rounding offset r of the last batch. */
    float getRounding() const noexcept { return fRounding; }
    /** Quantiser step and gain qg of the last batch. */
    float getStep() const noexcept { return fStep; }
    float getQuantiserGain() const noexcept { return fQuantiserGain; }
    /** Smoothed bit depth and reduced rate (Hz) of the last batch. */
    float getBits() const noexcept { return fBitDepthSmoother.state; }
    float getRateHz() const noexcept { return fRateHz; }
    /** Ring slots written per sample in the last batch. */
    float getIncrement() const noexcept { return fIncrement; }
    float getWetTarget() const noexcept { return fWetSmoother.input; }
    float getWet() const noexcept { return fWetSmoother.state; }
    float getGainTarget() const noexcept { return fGainSmoother.input; }
    /** Auto-widening amount w and the effective filter positions of the last batch. */
    float getWidening() const noexcept { return fLastWidening; }
    float getFilterLoPosition() const noexcept { return fFilterLoPosition; }
    float getFilterHiPosition() const noexcept { return fFilterHiPosition; }
    const cOnePoleCoefficients& getHighPass() const noexcept { return fHighPass; }
    const cOnePoleCoefficients& getLowPass() const noexcept { return fLowPass; }

protected:
    /** Starts again from rest (as a reset does) when the rings or filters hold a value that is no number (after a
        non-finite output); a skipped batch alone changes nothing. */
    void resetState() noexcept override;
    /** Colours the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** What the samples of one batch share. */
    struct cBatchLaw
    {
        float feedback = 0.0f;
        float increment = 0.0f;
        float step = 1.0f;
        float quantiserGain = 1.0f;
        float rounding = 0.5f;
        float holdCrossfade = 1.0f;
        float slewLimit = 10000.0f;
        float lowPassCoefficient = 1.0f;
        /** Share of the out-of-band input added back, and whether the band is narrowed (Focus 0). */
        float focus = 1.0f;
        bool focused = false;
        float wetTarget = 1.0f;
        float gainTarget = 1.0f;
    };

    /** Rings, phases, filters and smoothers back to their start. */
    void reset() noexcept;
    /** Empties the rings (and their write positions), the band filters and the anti-alias smoothing; the
        parameter smoothers stay. */
    void clearSignal() noexcept;
    /** Whether the batch runs: one with signal does; after the input fell silent, zeros run (with the last
        pending gain) until the ring and the filters have decayed below an inaudible floor (or faded out after the
        longest ring-out), then they are emptied and batches pass untouched (false). */
    bool admit(cAudioBatchBuffer& batch) noexcept;
    /** Whether every ring slot, filter and smoothing state of both channels lies below the inaudible floor. */
    bool belowFloor() const noexcept;
    /** The parameter values of this batch. */
    cBitColorSettings readSettings() noexcept;
    /** One step of the rate smoother and the once-per-batch rate wobble: sets the ring increment; returns the
        reduced rate in Hz. */
    float stepReducedRate(const cBitColorSettings& settings, cBatchLaw& law) noexcept;
    /** One step of the bit-depth smoother: sets the quantiser's step and gain; returns the bit depth. */
    float stepQuantiser(const cBitColorSettings& settings, cBatchLaw& law) noexcept;
    /** Sets the slew limit and the low-pass coefficient of the anti-aliasing from the rate and depth. */
    void applyAntiAliasing(const cBitColorSettings& settings, float rateHz, float bits, cBatchLaw& law) noexcept;
    /** Focus, FilterLo and FilterHi (and the automatic widening at Focus 0) retune the band filters; sets the
        focus and the make-up gain target. */
    void applyBand(const cBitColorSettings& settings, cBatchLaw& law) noexcept;
    /** x through the band filters of channel (two stages each when focused); returns the band. */
    float filterBand(int32_t channel, float x, const cBatchLaw& law) noexcept;
    /** Writes the band into channel's ring at the reduced rate, with feedback. */
    void writeRing(int32_t channel, float band, const cBatchLaw& law) noexcept;
    /** The quantised ring value of channel, crossfaded between the last two slots. */
    float readHeld(int32_t channel, const cBatchLaw& law) const noexcept;
    /** The held value through channel's slew limiter and low-pass. */
    float smoothAliases(int32_t channel, float held, const cBatchLaw& law) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fMix;
    Model::cFloatParam fFilterLo;
    Model::cFloatParam fFilterHi;
    Model::cFloatParam fDegradeSR;
    Model::cFloatParam fBitDepth;
    Model::cFloatParam fRoundError;
    Model::cFloatParam fStereo;
    Model::cFloatParam fFocus;
    Model::cFloatWrap fDegradeModRate;
    Model::cFloatWrap fDegradeModDepth;
    Model::cFloatWrap fAliasSmoothing;
    Model::cFloatWrap fAA2;
    Model::cFloatWrap fAA3;
    Model::cFloatWrap fFeedback;

    cOnePoleCoefficients fHighPass;
    cOnePoleCoefficients fLowPass;
    // Filter stages per channel; the second ones run only at Focus 0.
    cOnePoleLowPass fLowPass1[2];
    cOnePoleHighPass fHighPass1[2];
    cOnePoleLowPass fLowPass2[2];
    cOnePoleHighPass fHighPass2[2];
    float fLastWidening = -1.0f;
    float fFilterLoPosition = 0.0f;
    float fFilterHiPosition = 1.0f;
    /** The positions the cut-offs glide to (at most fGlideStep of the range per batch, 30 ms end to end), and
        whether they are taken at once (after a reset). */
    float fFilterLoTarget = 0.0f;
    float fFilterHiTarget = 1.0f;
    float fGlideStep = 1.0f;
    bool fGlideJump = true;
    /** The feedback in use, gliding to Feedback in the same steps (below 0: taken at once). */
    float fFeedbackNow = -1.0f;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    /** False once a fade-out has finished: the rings and filters still hold what was playing, emptied when
        switched on again. */
    bool fEmptied = true;
    cSilenceRingOut fRingOut;
    /** The pending gain of the last batch with signal, under which the ring holds its samples. */
    float fHeldGain = 1.0f;
    float fModPhase = 0.0f;
    float fWritePhase[2] = {0.0f, 0.5f};
    int32_t fWriteIndex[2] = {0, 0};
    float fRings[2][kRingSize];
    float fSlewLimit = 10000.0f;
    float fLowPassCoefficient = 1.0f;
    float fSlew[2] = {};
    float fSmoothed[2] = {};
    cSmoother fBitDepthSmoother;
    cSmoother fRateSmoother;
    cSmoother fGainSmoother;
    cSmoother fWetSmoother;

    Model::pStore fStore;
    int fResetCounterId = -1;
    // Raw values of the keys whose change reshapes the filters (their parameters keep no changed flag); NaN before
    // the first read.
    float fSeenFocus;
    float fSeenFilterLo;
    float fSeenFilterHi;

    float fFeedbackGain = 1.0f;
    float fRounding = 0.5f;
    float fStep = 1.0f;
    float fQuantiserGain = 1.0f;
    float fRateHz = 0.0f;
    float fIncrement = 0.0f;
    float fLastBand[2] = {};
    float fLastHeld[2] = {};
};

/** Makes a bit-colour block (type "cBitColor"). */
pBlock createBitColorBlock(const cCreateArguments& args);

} // namespace Block
