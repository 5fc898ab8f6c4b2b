#pragma once
// The phaser block ("cPhaser"): each channel runs through a chain of up to
// 104 first-order all-pass stages whose common coefficient a modulation
// oscillator sweeps; the chain's output is fed back into its input and mixed
// with the dry signal. The oscillator has eight waveforms (each also
// inverted), runs free or locked to the host's bars, and can be offset
// between the channels. "XMod" can push the feedback and the mix.
//
// Construction makes the keys; prepare sets the rates; the batch work runs on
// the audio thread without allocating. No store listener.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/SilenceRingOut.h"
#include "platform/dsp/AllPassChain.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/LinearBatchRamp.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/HostTempoFollower.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/ModWaveforms.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one phaser batch, cross-modulation already applied. */
struct cPhaserSettings
{
    float stages = 20.0f;      ///< nominal stage count at 44.1 kHz
    float phase = 0.33f;       ///< sweep base (per 32 nominal stages) and input limit
    float feedback = 0.75f;    ///< pushed, before its clamp to 0.01 … 0.97
    float shape = 0.0f;        ///< waveform index 0 … 7
    float shapeInvert = 0.0f;  ///< 0.5 and above selects the inverted waveform
    float rate = 0.5f;         ///< free: 0 … 1 over the rate law; synced: bars per cycle
    float depth = 0.7f;        ///< sweep depth
    bool tempoSync = false;    ///< the oscillators follow the host's position
    float stereo = 1.0f;       ///< 0.5 and above offsets the right channel's oscillator
    float level = 1.0f;        ///< wet share, pushed
};

/** Swept all-pass chain with feedback. */
class cPhaserBlock final : public abcFilter
{
public:
    static constexpr int32_t kMaxStages = 104;

    /** The state of one channel. */
    struct cChannel
    {
        cModOscillator oscillator;
        float lastY = -1.0f;
        float k = 1.0f;
        cAllPassChain<kMaxStages> chain;
        float feedback = 0.0f;
        cOnePoleLowPass smoothing;
    };

    /** Makes the keys in order and finds or creates "XMod". */
    explicit cPhaserBlock(const cCreateArguments& args);

    /** Sets the rates and empties the chains; the next batch re-reads the stage count and the frequency. */
    void prepare(float sampleRate) override;

    bool isActive() const noexcept { return fActive; }
    int32_t getStageCount() const noexcept { return fStageCount; }
    /** The feedback the last batch applied. */
    float getFeedback() const noexcept { return fFeedbackGlide.getCurrent(); }
    float getDryGain() const noexcept { return fDryGain; }
    float getWetGain() const noexcept { return fWetGain; }
    /** The modulation frequency last applied, before halving (Hz). */
    float getFrequency() const noexcept { return fAppliedFrequency.value; }
    bool isStereoModulation() const noexcept { return fStereoModulation; }
    const cChannel& getChannel(int32_t index) const noexcept { return fChannels[index & 1]; }
    /** Samples at most still to run after the input fell silent (fewer once the ring has decayed); −1 while
        input is present. */
    int32_t getRingOut() const noexcept { return fRingOut.left(); }
    const cLinearBatchRamp& getLevelGlide() const noexcept { return fLevelGlide; }
    const cLinearBatchRamp& getFeedbackGlide() const noexcept { return fFeedbackGlide; }

protected:
    /** Both glides jump at the next batch. */
    void resetState() noexcept override;
    /** Phases the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Empties both channels' all-pass chains and their feedback; the sweep stays. */
    void clearChains() noexcept;
    /** This batch's parameter values. */
    cPhaserSettings readSettings() noexcept;
    /** Decides a batch's fate by its input: one with signal runs (its gain applied); after the input fell
        silent, zeros run until the chains' ring has decayed below an inaudible floor (or faded out after the
        longest ring-out), then the chains are emptied and batches pass untouched (false). */
    bool admit(cAudioBatchBuffer& batch) noexcept;
    /** Whether every state of both chains (and their feedback) lies below the inaudible floor. */
    bool chainsBelowFloor() const noexcept;
    /** The stage count at this rate when Stages changed; a longer chain continues from its last stage. */
    void applyStages(float stages) noexcept;
    /** The sweep's base when Phase or the stage count changed. */
    void applyPhase(float phase) noexcept;
    /** A new waveform for both oscillators when the shape keys changed. */
    void applyShape(const cPhaserSettings& settings) noexcept;
    /** The oscillators' frequency and phases from the rate (or the host's position) and the stereo setting. */
    void applyRate(const cPhaserSettings& settings) noexcept;
    /** Dry and wet gains from the level and the feedback fb, the wet loudness held down as fb rises. */
    void applyLevel(float level, float fb) noexcept;
    /** Each channel's phase to start (plus its stereo offset), its smoothing cleared. */
    void placePhases(float start) noexcept;
    /** Starts a cross-fade from the sweep as it runs now (nothing before the first batch ran one). */
    void fadeFromSweep() noexcept;
    /** Runs the batch through the swept chains with feedback fb and mixes it with the dry signal. */
    void runChains(cAudioBatchBuffer& batch, float phase, float fb) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fStages;
    Model::cFloatWrap fPhase;
    Model::cFloatWrap fFeedback;
    Model::cFloatWrap fXMod2Feedback;
    Model::cFloatWrap fModShape;
    Model::cFloatWrap fModShapeInvert;
    Model::cFloatWrap fModRate;
    Model::cFloatWrap fModDepth;
    Model::cFloatWrap fModStereo;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fXMod2Level;

    int fXModId = -1;
    Model::pStore fStore;
    cLinearBatchRamp fLevelGlide;
    cLinearBatchRamp fFeedbackGlide;
    cHostTempoFollower fFollower;

    /** The modulation frequency last applied (from the rate, or the rate and the host's tempo). */
    cAppliedValue fAppliedFrequency;

    bool fActive = false;
    bool fStereoModulation = false;
    int32_t fStageCount = -1;
    int32_t fNominalStages = 20;
    int32_t fShapeIndex = 0;
    float fBase = 0.01f;
    float fDepth2 = 0.0f;
    /** The sweep's base and depth as the samples run them: a move of Phase or ModDepth glides the all-pass
        coefficient there instead of stepping it, which in the fed-back chain would click. */
    cControlRamp fBaseRamp;
    cControlRamp fDepthRamp;
    float fDryGain = 0.0f;
    float fWetGain = 1.0f;
    /** The gains the last batch ended on (a new batch ramps from them; below 0: take the new ones at once). */
    float fAppliedDry = -1.0f;
    float fAppliedWet = -1.0f;
    /** A new stage count cross-fades from the chain's output at the old count over 10 ms. */
    int32_t fStageFrom = 0;
    int32_t fStageFadeLeft = 0;
    int32_t fFadeLength = 1;
    /** A new waveform or stereo setting restarts the sweep: the old one, run on, cross-fades to it over 10 ms. */
    cModOscillator fFadingOscillators[2];
    cOnePoleLowPass fFadingSmoothing[2];
    bool fFadingSmoothed = false;
    bool fFadingStereo = false;
    int32_t fSweepFadeLeft = 0;
    /** Whether a sweep ran since the block was prepared or switched on. */
    bool fSweepRan = false;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    cSilenceRingOut fRingOut;
    float fSecondsPerSample = 1.0f / 44100.0f;
    cChannel fChannels[2];
    cOnePoleCoefficients fSmoothingCoefficients;
};

/** Makes a phaser block (type "cPhaser"). */
pBlock createPhaserBlock(const cCreateArguments& args);

} // namespace Block
