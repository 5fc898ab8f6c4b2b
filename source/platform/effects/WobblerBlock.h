#pragma once
// The wobbler block ("cWobbler"): a pitch wobble. Each channel is read from a
// delay line of up to 40 ms whose delay is swept by a slow and a fast sine
// plus an outside offset signal ("LfoNoise"), and mixed with the dry signal;
// a make-up gain of up to +3 dB follows. Switching it off fades the wet part
// out over ten batches. The sweep of each channel is published as a
// visualisation history when the argument gives a "size".
//
// Construction makes the keys and histories and listens to
// "FX_ResetCounter"; prepare allocates the lines; the batch work and
// objectChanged run on the audio thread without allocating.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ModulatedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/AudioVizHistory.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The wobbler parameters of one batch. */
struct cWobblerSettings
{
    float enable = 0.0f;
    /** Slow and fast depths, scaled. */
    float depth = 0.4f;
    float depth2 = 0.1f;
    /** Slow and fast rates as stored (their scaled values are taken when they change). */
    float rate = 0.2f;
    float rate2 = 0.5f;
    float lfoNoise = 0.0f;
    float noiseScaler = 0.0f;
    float stereoPhase = 0.0f;
    float mix = 1.0f;
};

/** Pitch wobble through a swept delay line per channel. */
class cWobblerBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Time one history point covers (64 samples at 44100 Hz). */
    static constexpr float kHistoryMsPerPoint = 1.4512471f;
    /** Batches the effect takes to fade out after Enable goes off (and back in when it comes on again while
        fading out). */
    static constexpr int32_t kFadeBatches = 10;

    /** Reads the argument, binds the histories, makes the keys in order and listens to "FX_ResetCounter". */
    explicit cWobblerBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cWobblerBlock() override;

    /** Allocates the lines and sets the rates; the next batch re-reads every parameter. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" clears the lines and restarts the oscillators. */
    void objectChanged(int id, int userId) override;

    bool isActive() const noexcept { return fActive; }
    /** The delay span L in samples. */
    int32_t getSpan() const noexcept { return fSpan; }
    /** The delay line of a channel. */
    const cModulatedDelayLine& getLine(int32_t index) const noexcept { return fLines[index & 1]; }
    /** Oscillator: 0 and 1 the slow ones of channel 0 and 1, 2 and 3 the fast ones. */
    const cModOscillator& getOscillator(int32_t index) const noexcept { return fOscillators[index & 3]; }
    /** The smoothed delay of channel (samples). */
    float getDelay(int32_t channel) const noexcept { return fDelay[channel & 1]; }
    /** The make-up gain of the last batch. */
    float getGain() const noexcept { return fPrevGain; }
    /** Batches of fade-out still to run. */
    int32_t getFadeOut() const noexcept { return fFadeOut; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getRingOut() const noexcept { return fRingOut; }
    const cAudioVizHistory& getHistory(int32_t index) const noexcept { return fHistories[index & 1]; }
    /** Phase of the second channel's slow oscillator minus the first's, in [0, 1). */
    float getStereoOffset() const noexcept;

protected:
    /** All six limiters jump to their targets at the next batch. */
    void resetState() noexcept override;
    /** Wobbles the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** The sweep of one batch: depths, noise and offset, mix and make-up gain, each ramped from the last batch's. */
    struct cSweep
    {
        float d1 = 0.0f;
        float d2 = 0.0f;
        /** Top of the slow depth's scale: the sweep stays inside it. */
        float limit = 0.0f;
        float noise = 0.0f;
        float offset = 0.0f;
        bool noNoise = true;
        float mix = 0.0f;
        float gain = 1.0f;
    };

    /** The parameter values of this batch. */
    cWobblerSettings readSettings() noexcept;
    /** Switching on: limiters jump, delays and phases restart and the switch ramp starts. */
    void activate(bool depthOn) noexcept;
    /** Takes the input's gain into the batch, or after it fell silent clears the batch for the ring-out; false when
        there is nothing to play. */
    bool takeInput(cAudioBatchBuffer& batch, bool depthOn, bool delayed) noexcept;
    /** A new Rate or Rate2 sets the frequencies of the slow or fast oscillators. */
    void applyRates(const cWobblerSettings& settings) noexcept;
    /** A moved StereoPhase moves the second channel's slow phase by half the move. */
    void followStereoPhase(float stereoPhase) noexcept;
    /** The batch's sweep; moves the switch ramp on by a batch. */
    cSweep nextSweep(const cWobblerSettings& settings, float d1, float d2, float s) noexcept;
    /** Writes the batch into the lines and reads it back along the sweep, mixed with the dry signal; while the
        effect's share moves (shareFrom to shareTo, in batches of the fade) its wet part and make-up gain move
        with it. */
    void runLines(cAudioBatchBuffer& batch, int32_t channels, const cSweep& sweep, int32_t shareFrom,
                  int32_t shareTo) noexcept;
    /** Both slow phases to the start, the second moved by the stereo offset of the last StereoPhase. */
    void restartPhases() noexcept;
    /** The switch ramp starts in (depth on) or out, from no noise and no offset when in. */
    void restartSwitchRamp(bool depthOn) noexcept;
    /** Scaled value of a type-11 parameter, its stored position taken as the nearest end when outside 0 … 1. */
    static float scaled(Model::cFloatParam& param) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatParam fDepth;
    Model::cFloatParam fDepth2;
    Model::cFloatParam fRate;
    Model::cFloatParam fRate2;
    Model::cFloatWrap fLfoNoise;
    Model::cFloatWrap fLfoNoiseScaler;
    Model::cFloatWrap fStereoPhase;
    Model::cFloatWrap fMix;

    Model::pStore fStore;
    bool fActive = false;
    float fLastStereoPhase = 0.0f;
    float fPrevNoise = 0.0f;
    bool fPrevDepthOn = false;
    int32_t fRingOut = -1;
    float fPrevOffset = 0.0f;
    float fSecondsPerSample = 1.0f / 44100.0f;
    float fMaxDelay = 0.0f;
    int32_t fSpan = 1;
    cModulatedDelayLine fLines[2];
    cModOscillator fOscillators[4];
    float fDelay[2] = {0.0f, 0.0f};
    cOnePoleCoefficients fSmoothing;
    cStepLimiter fDepthLimiter;
    cStepLimiter fDepth2Limiter;
    cStepLimiter fStereoPhaseLimiter;
    cStepLimiter fNoiseScalerLimiter;
    cStepLimiter fMixLimiter;
    cStepLimiter fGainOnLimiter;
    cAudioBatchBuffer fHistoryBuffers[2];
    cAudioVizHistory fHistories[2];
    int32_t fSwitchRamp = 0;
    int32_t fSwitchLength = 1;
    bool fInTail = false;
    float fMakeUpDb = 3.0f;
    float fPrevMix = 0.0f;
    float fPrevGain = 1.0f;
    int32_t fFadeOut = 0;
    /** How much of the effect plays, in batches of the fade: kFadeBatches fully on, 0 the plain input. */
    int32_t fShare = kFadeBatches;
    int fResetCounterId = -1;

    // Stored rates last applied (their parameters keep no changed flag); NaN makes the next batch apply them again.
    float fAppliedRate;
    float fAppliedRate2;
};

/** Makes a wobbler block (type "cWobbler"). */
pBlock createWobblerBlock(const cCreateArguments& args);

} // namespace Block
