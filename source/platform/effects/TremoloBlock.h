#pragma once
// The tremolo block ("cTremolo"): one modulation oscillator drives an
// amplitude tremolo, an optional resonant low-pass whose cutoff follows it,
// and, on stereo blocks, an auto-panner driven by a second oscillator at half
// the rate. Free (0.01 to 12 Hz) or locked to the host's bars; "XMod" can
// push depth, cutoff, filter depth and pan depth.
//
// Construction makes the keys; prepare sets the rates; the batch work runs on
// the audio thread without allocating. No store listener.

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

/** Tremolo, modulated low-pass and auto-pan. */
class cTremoloBlock final : public abcFilter
{
public:
    /** Makes the keys in order and finds or creates "XMod". */
    explicit cTremoloBlock(const cCreateArguments& args);

    /** Sets the rates, glides and limiters; the next batch re-reads the rate. */
    void prepare(float sampleRate) override;

    bool isActive() const noexcept { return fActive; }
    const cModOscillator& getOscillator() const noexcept { return fOscillator; }
    const cModOscillator& getPanOscillator() const noexcept { return fPanOscillator; }
    /** The tremolo depth (half of Depth) the last batch reached. */
    float getDepth() const noexcept { return fPrevDepth; }
    /** Damping target of the last filtered batch. */
    float getDampingTarget() const noexcept { return fDampingTarget; }
    /** Cutoff modulation amount of the last filtered batch. */
    float getModulationAmount() const noexcept { return fModulationAmount; }

protected:
    /** Glides and limiters jump at the next batch. */
    void resetState() noexcept override;
    /** Applies tremolo, filter and pan to the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** v moved by "XMod" through the cross-modulation parameter push. */

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fRate;
    Model::cFloatWrap fShape;
    Model::cFloatWrap fShapeInvert;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fXMod2Depth;
    Model::cFloatWrap fFilterEnable;
    Model::cFloatWrap fFilterCutoff;
    Model::cFloatWrap fFilterDepth;
    Model::cFloatWrap fXMod2FilterCutoff;
    Model::cFloatWrap fXMod2FilterDepth;
    Model::cFloatWrap fPannerDepth;
    Model::cFloatWrap fXMod2PannerDepth;

    int fXModId = -1;
    Model::pStore fStore;
    float fSecondsPerSample = 1.0f / 44100.0f;
    cGlide fDepthGlide;
    cStepLimiter fCutoffLimiter;
    cStepLimiter fFilterDepthLimiter;
    cStepLimiter fModulatedCutoffLimiter;
    cStepLimiter fDampingLimiter;
    cGlide fPanGlide;
    cHostTempoFollower fFollower;
    bool fActive = false;
    float fAppliedFrequency;
    float fAppliedShape;
    float fAppliedShapeInvert;
    int32_t fShapeIndex = 0;
    cModOscillator fOscillator;
    cModOscillator fPanOscillator;
    // Filter coefficients: last normalised cutoff and damping, 2 − g, g, R.
    float fLastCutoff = -1.0f;
    float fLastDamping = -1.0f;
    float fTwoMinusG = 1.0f;
    float fG = 1.0f;
    float fR = 0.0f;
    float fSmoothing = 0.0f;
    float fPanSmoothing = 0.0f;
    cOnePoleCoefficients fSmoothingCoefficients;
    cOnePoleCoefficients fPanSmoothingCoefficients;
    float fFilterState[2][2] = {};
    float fSaved[2][2] = {};
    float fPrevDepth = 0.0f;
    float fPrevPanDepth = 0.0f;
    float fDampingTarget = 0.0f;
    float fModulationAmount = 0.0f;
    float fModulation[kBatchSize] = {};
    float fPanModulation[kBatchSize] = {};
};

/** Makes a tremolo block (type "cTremolo"). */
pBlock createTremoloBlock(const cCreateArguments& args);

} // namespace Block
