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
#include "platform/dsp/BitCrusher.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/HostTempoFollower.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/ModWaveforms.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The sample degrader parameters of one batch. */
struct cSampleDegraderSettings
{
    bool bitOn = true;
    /** SampleRateEnable: the rate may be reduced. */
    bool rateAllowed = true;
    float bitDepth = 0.5f;
    float sampleRate = 0.5f;
    float lfoRate = 0.4f;
    float lfoShape = 0.0f;
    float lfoShapeInvert = 0.0f;
    bool tempoSync = false;
    float lfoDepth = 0.0f;
    /** Attack and decay depths mapped to −1 … 1. */
    float attack = 0.0f;
    float decay = 0.0f;
};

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
    /** The value a channel holds. */
    float getHeld(int32_t channel) const noexcept { return fDecimator.held[channel & 1]; }
    /** Samples until the next new sample is taken. */
    float getCounter() const noexcept { return fDecimator.counter; }

protected:
    /** Quantises and holds the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** The parameter values of this batch. */
    cSampleDegraderSettings readSettings() noexcept;
    /** Held values, detector followers and filters start from nothing. */
    void restart() noexcept;
    /** The detector's followers and filters start from nothing. */
    void restartDetector() noexcept;
    /** A new BitDepth (while on) sets the level count, a new SampleRate (while allowed) the rate ratio. */
    void applyAmounts(const cSampleDegraderSettings& settings) noexcept;
    /** A new LfoShape or LfoShapeInvert picks the oscillator's waveform. */
    void applyShape(const cSampleDegraderSettings& settings) noexcept;
    /** Sets the oscillator's frequency, free or locked to the host's bars. */
    void followRate(const cSampleDegraderSettings& settings) noexcept;
    /** The oscillator's swing, stepped once per batch, scales levels (while the bits are on) and ratio. */
    void modulateByLfo(const cSampleDegraderSettings& settings, float& levels, float& ratio) noexcept;
    /** The detector's gain over the batch's attacks and decays scales levels (while the bits are on) and ratio. */
    void modulateByTransients(const cAudioBatchBuffer& batch, int32_t channels,
                              const cSampleDegraderSettings& settings, float& levels, float& ratio) noexcept;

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
    float fLevels = 128.0f;
    float fRatio = 1.0f;
    cSampleHoldDecimator fDecimator;
    cModOscillator fOscillator;
    float fSmoother = 0.0f;
    cOnePoleCoefficients fSmootherCoefficients;
    // The frequency follows Rate or the host's tempo, so the value last applied is kept (NaN: none yet).
    float fAppliedFrequency;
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
