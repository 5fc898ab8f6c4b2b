#pragma once
// The flutter block ("cFlutter"): the level instability of worn tape. A sine
// amplitude flutter per channel at 4 to 20 Hz, a steady wear attenuation that
// can lean toward one side, and drop-outs that follow a control signal; all
// three are gains, so only the level of the samples changes, never their
// timing. The gain curve it applied is published as one or two visualisation
// histories when the argument gives a "size".
//
// Construction makes the keys and histories; prepare sets the rates; the
// batch work and objectChanged ("FX_ResetCounter", delivered by the engine
// between batches) run on the audio thread without allocating.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/EnableFade.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/effects/AudioVizHistory.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The history point count a flutter argument asks for ("size", n), 0 when none. */
int32_t parseFlutterHistorySize(const std::string& argument);

/** The parameter values of one flutter batch. */
struct cFlutterSettings
{
    float enable = 1.0f;          ///< off below 0.5 (a value that is no number leaves it on)
    float depth = 0.5f;           ///< flutter depth before its steering, held to 0 … 1
    float depthSteer = 0.5f;      ///< control signal that steers the depth down
    float wearGain = 1.0f;        ///< control signal that steers the wear
    float wearPan = 1.0f;         ///< −1 … 1: where the wear (and the drop-outs, at half) lean
    bool wearPanEnable = false;   ///< WearPan applies (exactly 1)
    float wearDepth = 1.0f;       ///< wear attenuation at full steering
    float dropOutSignal = 1.0f;   ///< the drop-out control signal
    float dropOutsMax = 1.0f;     ///< control value at and above which the level is whole (0 … 1)
    float dropOutsMin = 0.0f;     ///< control value at and below which the level drops out (0 … 1)
    bool dropOutsOn = false;      ///< DropOutsAmount is not 0
};

/** The values a flutter batch ends on; each sample's gains ramp from the previous batch's toward them. */
struct cFlutterRamp
{
    float depth = 0.0f;
    float leftWear = 0.0f;
    float rightWear = 0.0f;
    float dropOutSignal = 0.0f;
    float dropOutMax = 0.0f;
    float dropOutMin = -0.1f;
    float normaliser = 0.0f;
    float dropOutPan = 0.0f;

    /** Every value moved the fraction f of the way back toward previous (wear gains held within 0 … 1). */
    cFlutterRamp back(const cFlutterRamp& previous, float f) const noexcept;
};

/** Tape flutter, wear and drop-outs as gains. */
class cFlutterBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Time one history point covers. */
    static constexpr float kHistoryMsPerPoint = 11.609977f;

    /** Reads the argument, binds the histories, makes the keys in order and listens to "FX_ResetCounter". */
    explicit cFlutterBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cFlutterBlock() override;

    /** Rates of the oscillators, limiters and histories; the next batch re-reads every parameter. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" puts both oscillators at the sine's peak. */
    void objectChanged(int id, int userId) override;

    /** True while the last batch was processed (enabled, with depth or wear). */
    bool isActive() const noexcept { return fActive; }
    /** Oscillator of channel index (0 or 1). */
    const cModOscillator& getOscillator(int32_t index) const noexcept { return fOscillators[index & 1]; }
    /** History "1" or "2" (index 0 or 1). */
    const cAudioVizHistory& getHistory(int32_t index) const noexcept { return fHistories[index & 1]; }
    /** The depth limiter (value in units of 1/16384). */
    const cStepLimiter& getDepthLimiter() const noexcept { return fDepthLimiter; }

protected:
    /** The limiters jump to their targets at the next batch. */
    void resetState() noexcept override;
    /** Applies flutter, wear and drop-out gains to the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** The flutter frequency in Hz from "Rate". */
    float rateHz() noexcept;
    /** This batch's parameter values. */
    cFlutterSettings readSettings() noexcept;
    /** The values this batch ramps to: steered depth, wear gains and drop-out range. */
    cFlutterRamp batchTargets(const cFlutterSettings& settings, bool stereoWear) noexcept;
    /** The oscillators' frequency and stereo phase when their keys changed. */
    void applyOscillators() noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fDepthSteerSig;
    Model::cFloatParam fRate;
    Model::cFloatWrap fStereoPhase;
    Model::cFloatWrap fWearGain;
    Model::cFloatWrap fWearPan;
    Model::cFloatWrap fWearPanEnable;
    Model::cFloatWrap fWearDepth;
    Model::cFloatWrap fDropOutSteerSig;
    Model::cFloatWrap fDropOutsMax;
    Model::cFloatWrap fDropOutsMin;
    Model::cFloatWrap fDropOutsAmount;

    Model::pStore fStore;
    float fSecondsPerSample = 1.0f / 44100.0f;
    float fDepthScale = 1.0f;
    cStepLimiter fDepthLimiter;
    cStepLimiter fDropOutMaxLimiter;
    cStepLimiter fDropOutMinLimiter;
    bool fActive = false;
    /** Enable (and the depths leaving nothing to do), cross-faded with the plain input. */
    cEnableFade fSwitch;
    float fDepthTarget = 0.0f;

    /** The Rate position last applied (a float parameter carries no changed flag). */
    cAppliedValue fAppliedRate;

    /** Previous-batch values, the starting points of the per-sample ramps. */
    cFlutterRamp fPrevious;

    cModOscillator fOscillators[2];
    /** A new StereoPhase moves the second oscillator: its old phase cross-fades to the new one over 10 ms. */
    cModOscillator fFadingOscillator;
    int32_t fStereoFadeLeft = 0;
    int32_t fFadeLength = 1;
    /** False until the first StereoPhase after prepare, which places both oscillators outright. */
    bool fStereoPhaseKnown = false;
    /** Share of the drop-outs the last batch ended on (0 off, 1 on); below 0, the next batch takes its own. */
    float fDropOutWeight = -1.0f;
    cAudioBatchBuffer fGainBuffers[2];
    cAudioVizHistory fHistories[2];
    int fResetCounterId = -1;
};

/** Makes a flutter block (type "cFlutter"). */
pBlock createFlutterBlock(const cCreateArguments& args);

} // namespace Block
