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
#include "platform/effects/EnableFade.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/dsp/LinearBatchRamp.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/dsp/ResonantLowPass.h"
#include "platform/effects/HostTempoFollower.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/ModWaveforms.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one tremolo batch, cross-modulation already applied. */
struct cTremoloSettings
{
    bool shapeChanged = false; ///< Shape or ShapeInvert differ from the values last applied
    float shape = 0.0f;        ///< waveform index; only 0 … 3 select one
    float shapeInvert = 0.0f;  ///< 0.5 and above selects the inverted waveform
    float rate = 0.4f;         ///< free: 0 … 1 over 0.01 … 12 Hz; synced: bars per cycle
    bool tempoSync = false;    ///< the oscillators follow the host's position
    float depth = 0.5f;        ///< tremolo depth (before halving), pushed
    bool filterOn = false;     ///< the resonant low-pass runs
    float filterCutoff = 0.5f; ///< 0 … 1 over 20 Hz … 20 kHz, pushed
    float filterDepth = 0.6f;  ///< how far and how resonant the cutoff follows the oscillator, pushed
    float pannerDepth = 0.0f;  ///< auto-pan depth, pushed
};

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
    /** Glides and limiters jump at the next batch; a filter that holds a value that is no number starts from rest. */
    void resetState() noexcept override;
    /** Applies tremolo, filter and pan to the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** This batch's parameter values. */
    cTremoloSettings readSettings() noexcept;
    /** A new waveform for both oscillators when the shape keys changed (only the first four are the tremolo's). */
    void applyShape(const cTremoloSettings& settings) noexcept;
    /** The oscillators' frequency, and with tempo sync their phases from the host's position. */
    void applyRate(const cTremoloSettings& settings) noexcept;
    /** The batch's gain modulation: depth glided, ramped over the batch when it moved. */
    void applyTremolo(cAudioBatchBuffer& batch, int32_t channels, float depth) noexcept;
    /** The resonant low-pass whose cutoff follows the oscillator, faded in over the batch (fade > 0), out (< 0) or not (0). */
    void applyFilter(cAudioBatchBuffer& batch, int32_t channels, const cTremoloSettings& settings,
                     float fade) noexcept;
    /** Forgets what the filter and the depth ramps kept of the sound before, as a new block starts: zero filter
        state, filter taken as off (one that is on fades in over the next audible batch), depths ramped from 0. */
    void restFilters() noexcept;
    /** Starts a cross-fade from the oscillators as they are now. */
    void fadeFromOscillators() noexcept;
    /** Blends the batch's modulation from the fading oscillators into values (pan: the pan oscillator's). */
    void blendFading(float (&values)[kBatchSize], cModOscillator& fading, int32_t left) const noexcept;
    /** The auto-panner of a stereo batch, at half the oscillator's rate. */
    void applyAutoPan(cAudioBatchBuffer& batch, int32_t channels, float pannerDepth, bool smoothShapes,
                      int32_t fadeLeft) noexcept;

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
    cLinearBatchRamp fDepthGlide;
    cStepLimiter fCutoffLimiter;
    cStepLimiter fFilterDepthLimiter;
    cStepLimiter fModulatedCutoffLimiter;
    cStepLimiter fDampingLimiter;
    cLinearBatchRamp fPanGlide;
    cHostTempoFollower fFollower;
    bool fActive = false;
    /** Whether the last processed batch ran the filter's setting on. */
    bool fFilterWasOn = false;
    /** The oscillators' frequency last applied (from the rate, or the rate and the host's tempo). */
    cAppliedValue fAppliedFrequency;
    int32_t fShapeIndex = 0;
    cModOscillator fOscillator;
    cModOscillator fPanOscillator;
    cResonantLowPassCoefficients fFilterCoefficients;
    cOnePoleLowPass fSmoothing;
    cOnePoleLowPass fPanSmoothing;
    cOnePoleCoefficients fSmoothingCoefficients;
    cOnePoleCoefficients fPanSmoothingCoefficients;
    cResonantLowPass fFilters[2];
    float fPrevDepth = 0.0f;
    float fPrevPanDepth = 0.0f;
    float fDampingTarget = 0.0f;
    float fModulationAmount = 0.0f;
    float fModulation[kBatchSize] = {};
    float fPanModulation[kBatchSize] = {};
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    /** A new waveform or a switch of TempoSync cross-fades from the oscillators as they were over 10 ms. */
    cModOscillator fFadingOscillator;
    cModOscillator fFadingPanOscillator;
    int32_t fModFadeLeft = 0;
    bool fTempoSyncOn = false;
    bool fTempoSyncKnown = false;
    int32_t fFadeLength = 1;
};

/** Makes a tremolo block (type "cTremolo"). */
pBlock createTremoloBlock(const cCreateArguments& args);

} // namespace Block
