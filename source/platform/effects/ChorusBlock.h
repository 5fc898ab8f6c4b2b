#pragma once
// The chorus block ("cChorus"): the dry signal mixed with up to eight copies
// read from a short delay line, each swept by its own sine. The wet path can
// be band-limited by a one-pole low cut and high cut, the voices spread
// across the stereo field or run at octave-spaced rates, and the mix pushed
// by the global "XMod". After the input falls silent the block runs on until
// its delay lines have emptied.
//
// Construction makes the keys and listens to "FX_ResetCounter"; prepare
// allocates the rings; the batch work and objectChanged (delivered by the
// engine between batches) run on the audio thread without allocating.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/effects/EnableFade.h"
#include "platform/dsp/DryWetMixer.h"
#include "platform/dsp/ModulatedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The chorus parameters of one batch. */
struct cChorusSettings
{
    float voices = 5.0f;
    float rate = 0.5f;
    float depth = 0.5f;
    /** Mix after the push by the global "XMod". */
    float mix = 0.5f;
    float filterLo = 0.0f;
    float filterHi = 1.0f;
    bool alternate = false;
    float stereoWidth = 0.5f;
};

/** Chorus of up to eight swept voices. */
class cChorusBlock final : public abcFilter, public Model::iObserver
{
public:
    static constexpr int32_t kMaxVoices = 8;

    /** Makes the keys in order, finds or creates "XMod" and "FX_ResetCounter" and listens to the latter. */
    explicit cChorusBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cChorusBlock() override;

    /** Allocates the rings and sets the rates; the next batch re-reads every parameter. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" restarts the voices at the next batch. */
    void objectChanged(int id, int userId) override;

    bool isActive() const noexcept { return fActive; }
    int32_t getVoiceCount() const noexcept { return fVoiceCount; }
    /** Dry gain the mix heads for. */
    float getDryGain() const noexcept { return fMixer.getDryTarget(); }
    /** Wet gain of each voice the mix heads for. */
    float getWetGain() const noexcept { return fMixer.getWetTarget(); }
    bool isStereo() const noexcept { return fSpread; }
    float getVoiceGain(int32_t voice, int32_t channel) const noexcept { return fVoiceGains[voice & 7][channel & 1]; }
    /** The delay line of a channel. */
    const cModulatedDelayLine& getLine(int32_t index) const noexcept { return fLines[index & 1]; }
    const cModOscillator& getOscillator(int32_t voice) const noexcept { return fOscillators[voice & 7]; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getRingOut() const noexcept { return fRingOut; }
    float getBaseDelay() const noexcept { return fBaseDelay; }
    /** Sweep depth in samples the limiter heads for. */
    float getDepthTarget() const noexcept { return fDepthTarget; }
    /** The depth limiter (value in samples × 16384). */
    const cStepLimiter& getDepthLimiter() const noexcept { return fDepthLimiter; }
    bool isLowCutOn() const noexcept { return fLowCutOn; }
    bool isHighCutOn() const noexcept { return fHighCutOn; }
    const cOnePoleCoefficients& getLowCut() const noexcept { return fLowCut; }
    const cOnePoleCoefficients& getHighCut() const noexcept { return fHighCut; }

protected:
    /** The depth limiter jumps to its target at the next batch; a wet path (cuts and lines) that holds a value
        that is no number starts again empty. */
    void resetState() noexcept override;
    /** Mixes the voices into the batch in place; runs on after silence until the rings are empty. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** The wet-path filter of one channel: a one-pole high cut, then a one-pole low cut. */
    struct cWetFilter
    {
        cOnePoleLowPass highCut;
        cOnePoleHighPass lowCut;
    };

    /** The parameter values of this batch. */
    cChorusSettings readSettings() noexcept;
    /** Takes the input's gain into the batch, or after it fell silent clears the batch for the ring-out; false when
        there is nothing to play. */
    bool takeInput(cAudioBatchBuffer& batch) noexcept;
    /** A new Alternate or Voices restarts the voices: at once on empty lines (switched on, reset), else once the
        wet path has faded out. */
    void applyVoices(const cChorusSettings& settings) noexcept;
    /** Restarts the voices for the current Voices and Alternate and forces every other recompute; emptying the
        lines too when empty is set. */
    void restartVoices(float voices, bool empty) noexcept;
    /** This batch's weights: the wet path (faded out for a restart), the cuts (switched in and out), the voice
        gains (a new StereoWidth). */
    void batchWeights() noexcept;
    /** A new mix sets the dry and wet gains the mixer heads for. */
    void applyMix(float mix) noexcept;
    /** A new StereoWidth sets the voice gains of both channels. */
    void applyStereoWidth(float width) noexcept;
    /** A new Depth sets the sweep depth the limiter heads for. */
    void applyDepth(float depth) noexcept;
    /** A new Rate sets the voices' frequencies. */
    void applyRate(float rate) noexcept;
    /** A new FilterLo or FilterHi switches and tunes the wet-path cuts. */
    void applyFilters(float lo, float hi) noexcept;
    /** x through both cuts of filter, each blended in at its weight for sample i. */
    float filterWet(cWetFilter& filter, float x, int32_t i) const noexcept;
    /** Writes the batch into the lines and mixes the swept voices over it, the sweep ramped from the last depth. */
    void runVoices(cAudioBatchBuffer& batch, float depth) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fVoices;
    Model::cFloatWrap fRate;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fMix;
    Model::cFloatWrap fXMod2Mix;
    Model::cFloatWrap fFilterLo;
    Model::cFloatWrap fFilterHi;
    Model::cFloatWrap fAlternate;
    Model::cFloatWrap fStereoWidth;

    Model::pStore fStore;
    int fXModId = -1;
    int fResetCounterId = -1;
    float fSecondsPerSample = 1.0f / 44100.0f;
    float fBaseDelay = 0.0f;
    float fDepthRange = 0.0f;
    cStepLimiter fDepthLimiter;

    // Voices, Rate, Depth, FilterLo, FilterHi and StereoWidth are applied when their wraps report a change; the
    // mix is applied after the XMod push, so its value is kept (NaN: apply at the next batch).
    float fAppliedMix;
    // A number was applied as Depth since the last restart: without one the lines hold nothing to play out.
    bool fDepthApplied = false;

    bool fActive = false;
    bool fAlternateOn = false;
    bool fLowCutOn = false;
    bool fHighCutOn = false;
    bool fStereo = false;
    /** StereoWidth spreads the voices of a stereo block. */
    bool fSpread = false;
    float fDepthTarget = 0.0f;
    cDryWetMixer fMixer;
    float fVoiceGains[kMaxVoices][2] = {};
    float fPrevDepth = 0.0f;
    cOnePoleCoefficients fHighCut;
    cOnePoleCoefficients fLowCut;
    int32_t fVoiceCount = 1;
    int32_t fRingOut = -1;
    cModulatedDelayLine fLines[2];
    cWetFilter fWetFilters[2];
    cModOscillator fOscillators[kMaxVoices];

    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    /** The lines are empty (switched on or reset): a restart needs no fade. */
    bool fLinesEmpty = true;
    /** A restart waits for the wet path to fade out. */
    bool fRestartPending = false;
    /** The wet path's weight, and each cut's, moving over 10 ms; this batch's per-sample values. */
    cControlRamp fWetFade;
    cControlRamp fLowCutFade;
    cControlRamp fHighCutFade;
    float fWetWeights[kBatchSize] = {};
    float fLowCutWeights[kBatchSize] = {};
    float fHighCutWeights[kBatchSize] = {};
    /** The voice gains of StereoWidth the last batch ended on, ramped to fVoiceGains over 10 ms. */
    float fRampedGains[kMaxVoices][2] = {};
    int32_t fGainRampLeft = 0;
    /** The next voice gains are taken at once (after emptied lines). */
    bool fGainsJump = true;
    int32_t fFadeLength = 1;
};

/** Makes a chorus block (type "cChorus"). */
pBlock createChorusBlock(const cCreateArguments& args);

} // namespace Block
