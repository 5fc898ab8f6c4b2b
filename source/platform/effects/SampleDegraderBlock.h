#pragma once
// The sample degrader block ("cSampleDegrader"): bit-depth reduction by
// truncating quantisation and rate reduction by sample-and-hold with a
// fractional step. Both amounts follow a low-frequency oscillator (stepped
// once per batch, free or locked to the host's bars) and a transient detector
// that deepens or lightens the degradation on attacks and decays.
//
// Construction makes the keys and reads the argument ("ch", n or "in");
// prepare sets the rates; the batch work runs on the audio thread without
// allocating. No store listener.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/HostTempoFollower.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/ModWaveforms.h"
#include "platform/effects/OnePoleCoefficients.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** Bit crushing and sample-rate reduction with LFO and transient modulation. */
class cSampleDegraderBlock final : public abcFilter
{
public:
    /** Makes the keys in order and reads the detector's channel count from the argument. */
    explicit cSampleDegraderBlock(const cCreateArguments& args);

    /** Sets the rates and coefficients; the next batch recomputes L and R. */
    void prepare(float sampleRate) override;

    /** Detector channel count as set (argument, "NumInChannels" at prepare, or 2). */
    int32_t getDetectorChannels() const noexcept { return fDetectorChannels; }
    /** Level count L′ of the last processed batch. */
    float getLevels() const noexcept { return fLastLevels; }
    /** Rate ratio R′ of the last processed batch. */
    float getRatio() const noexcept { return fLastRatio; }
    /** Whether the last processed batch reduced the rate. */
    bool isRateReduced() const noexcept { return fLastRateOn; }
    const cModOscillator& getOscillator() const noexcept { return fOscillator; }
    /** Detector follower states: 0 fast A, 1 slow B, 2 medium C. */
    float getFollower(int32_t index) const noexcept { return fFollowers[index % 3]; }
    /** State-variable filter states of a detector channel: low, band, high. */
    float getFilterState(int32_t channel, int32_t index) const noexcept { return fSvf[channel & 1][index % 3]; }
    float getHeld(int32_t channel) const noexcept { return fHeld[channel & 1]; }
    /** Samples until the next new sample is taken. */
    float getCounter() const noexcept { return fCounter; }

protected:
    /** Quantises and holds the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fBitDepthEnable;
    Model::cFloatWrap fSampleRateEnable;
    Model::cFloatWrap fBitDepth;
    Model::cFloatWrap fSampleRate;
    Model::cFloatWrap fLfoRate;
    Model::cFloatWrap fLfoShape;
    Model::cFloatWrap fLfoShapeInvert;
    Model::cFloatWrap fLfoTempoSync;
    Model::cFloatWrap fLfoDepth;
    Model::cFloatWrap fAttackDepth;
    Model::cFloatWrap fDecayDepth;

    Model::pStore fStore;
    int32_t fDetectorChannels = 2;
    int fNumInChannelsId = -1;
    bool fRestart = true;
    float fAppliedBitDepth;
    float fAppliedSampleRate;
    float fLevels = 128.0f;
    float fRatio = 1.0f;
    float fCounter = 0.0f;
    float fHeld[2] = {0.0f, 0.0f};
    cModOscillator fOscillator;
    float fSmoother = 0.0f;
    cOnePoleCoefficients fSmootherCoefficients;
    float fAppliedFrequency;
    float fAppliedShape;
    float fAppliedShapeInvert;
    int32_t fShapeIndex = 0;
    cHostTempoFollower fFollower;
    // One-pole followers of the detector: fast A, slow B, medium C, and their poles.
    float fFollowers[3] = {0.0f, 0.0f, 0.0f};
    float fPoles[3] = {0.0f, 0.0f, 0.0f};
    // State-variable high-pass of |x| per detector channel: low, band, high.
    float fSvf[2][3] = {};
    float fSvfF = 1.0f;
    float fSvfQ = 1.0f;
    float fLastLevels = 0.0f;
    float fLastRatio = 0.0f;
    bool fLastRateOn = false;
};

/** Makes a sample degrader block (type "cSampleDegrader"). */
pBlock createSampleDegraderBlock(const cCreateArguments& args);

} // namespace Block
