#pragma once
// One voice of the drum sampler and the records it plays through: nine layer
// players (a mono layer and four stereo layers of two players each), the
// per-voice 12-band EQ banks, the filter step records and the four envelope
// states. Triggering (RZAudioEngineTrigger.cpp) writes these records when a
// note starts; rendering steps them batch by batch.
//
// Threads: audio thread only, except construction and destruction (with the
// engine) and Prepare (the block's prepare). Nothing here allocates after
// construction.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dsp/FilterDesign.h"
#include "platform/effects/ModOscillator.h"
#include "tamber/globals/MultiSample.h"
#include "tamber/sampler/SamplerEnvelope.h"

class iAESampleDataSupplier;

namespace Block
{

class cRZAudioEngine;
class cAEKPSlotParams;

/** Frames a layer player's read buffer holds per channel. */
constexpr int32_t kAEPlayerBufferFrames = 1024;
/** Filter update steps of a batch at most (64 samples, an interval of at least 2). */
constexpr int32_t kAEFilterSteps = 32;
/** EQ bands of a voice. */
constexpr int32_t kAEEqBands = 12;

/** Streams one sample supplier at a variable rate through a read buffer. */
struct cAELayerPlayer
{
    /** 1 / the output sample rate. */
    float fInvSampleRate = 1.0f / 44100.0f;
    /** Integer read position in source frames; negative while a start delay runs. */
    int32_t fFrame = 0;
    /** Fractional read position in 1/256 frame, 0 up to 256. */
    float fFrac = 0.0f;
    /** The supplier; the player holds one use count of it while not null. */
    iAESampleDataSupplier* fSupplier = nullptr;
    /** Source frame held at buffer index 0, and how many valid frames follow. */
    int32_t fBufStart = 0;
    int32_t fBufFrames = 0;
    float fBufL[kAEPlayerBufferFrames] = {};
    float fBufR[kAEPlayerBufferFrames] = {};
    /** Current gain and balance (the mono layer's). */
    float fGain = 1.0f;
    float fBalance = 1.0f;

    /** Switches to supplier: the old one is released, the new one taken, the buffer emptied; nothing when the same. */
    void TakeSupplier(iAESampleDataSupplier* supplier) noexcept;
    /** Sets the read position for a start delay of delay samples at the effective rate (frames and 1/256 parts). */
    void StartAt(double effectiveRate, int32_t delay) noexcept;

    // Reading (AELayerPlayer.cpp), audio thread.
    /** Makes the buffer hold frames frame .. frame + count - 1 (count at most 53), keeping what it already has. */
    void Refill(int32_t frame, int32_t count) noexcept;
    /** Reads 64 samples mixed down by the gain and balance, ramped towards their targets (the mono layer). */
    void ReadMixed(double rate, const float pitch[8], float gainTarget, float balanceTarget, float rampCoef,
                   float* out) noexcept;
    /** Reads 64 samples of both channels, unscaled. */
    void ReadChannels(double rate, const float pitch[8], float* first, float* second) noexcept;
};

/** The filter state of one signal: two state-variable sections, and the one-pole's previous input and output. */
struct cAEFilterState
{
    float fLow1 = 0.0f, fBand1 = 0.0f, fLow2 = 0.0f, fBand2 = 0.0f;
    float fHigh1 = 0.0f, fNotch1 = 0.0f, fHigh2 = 0.0f, fNotch2 = 0.0f;
    float fPrevIn = 0.0f, fPrevOut = 0.0f;
};

/** The EQ state of one signal: per band the previous two inputs and outputs. */
struct cAEEqState
{
    float fX1[kAEEqBands] = {}, fX2[kAEEqBands] = {}, fY1[kAEEqBands] = {}, fY2[kAEEqBands] = {};
};

/** Twelve peaking bands, designed when a voice starts. */
struct cAEEqBank
{
    bool fBandOn[kAEEqBands] = {};
    /** Peaking filters normalised to a0 = 1, with the design terms a gain change reuses. */
    cBiquadCoeffs fBands[kAEEqBands] = {};
    /** The slot's band gains, and the gain each record was last set to. */
    float fBandGain[kAEEqBands] = {};
    float fBandGainApplied[kAEEqBands] = {};
};

class cAEVoice;
struct cAELayerRenderArgs;

/** The mono layer: one player mixed down by a balance. */
struct cAEMonoLayer
{
    cAELayerPlayer fPlayer;
    /** Tone stage states; fToneHigh is also the ringing test. */
    float fToneLow = 0.0f;
    float fToneHigh = 0.0f;
    /** Gain ramp coefficient set by the voice reset. */
    float fRampCoef = 0.0f;
    cAEFilterState fFilter;
    cAEEqState fEq;

    /** Zeroes the tone, filter and EQ states. */
    void ClearStates() noexcept;
    /** Adds the layer's 64 samples to out; false when it wrote nothing (AELayerPlayer.cpp). */
    bool Render(const cAELayerRenderArgs& args, float gain, float balance, float* out) noexcept;
};

/** A stereo layer: players A and B, four signals spread over four outputs. */
struct cAEStereoLayer
{
    float fToneLow[4] = {};
    float fToneHigh[4] = {};
    /** Current matrix gains: A1 to o0, A2 to o0, B1 to o2, B2 to o2, A1 to o1, A2 to o1, B1 to o3, B2 to o3. */
    float fGains[8] = {};
    cAELayerPlayer fPlayerA;
    cAELayerPlayer fPlayerB;
    cAEFilterState fFilter[4];
    cAEEqState fEq[4];

    /** Zeroes the tone, filter and EQ states. */
    void ClearStates() noexcept;

    // Rendering (AELayerPlayer.cpp), audio thread.
    /** Adds the layer's four outputs to out[0..3]; false when it wrote nothing. */
    bool Render(const cAELayerRenderArgs& args, const float targetsA[4], const float targetsB[4], float gainRamp,
                float* const out[4]) noexcept;
    /** Reads both players at A's position and rate into A1, A2, B1, B2; both end at A's new position. */
    void ReadLocked(double rate, const float pitch[8], float* const signals[4]) noexcept;
    /** Spreads the four signals over the outputs with the gains ramped towards targets (gain order of fGains). */
    void MixRamped(const float* const signals[4], const float targets[8], float gainRamp,
                   float* const out[4]) noexcept;
    /** MixRamped after the tone stage (low-pass a, high-pass b) on each signal. */
    void MixTonedRamped(float* const signals[4], const float targets[8], float gainRamp, float a, float b,
                        float* const out[4]) noexcept;
};

/** A resonant filter step (state-variable types). */
struct cAEResonantStep
{
    float fCutoff = -1.0f;
    float fCutoffLimit = 0.45f;
    float fResonance = 1.0f;
    float fStability = 1.0f;
    float fFrequency = 1.0f;
    float fDamping = 1.0f;
};

/** A one-pole filter step. */
struct cAEOnePoleStep
{
    float fCutoff = -1.0f;
    float fCutoffLimit = 0.5f;
    float fInputGain = 1.0f;
    float fHighGain = 1.0f;
    float fPole = 0.0f;
};

/** The chosen layer of a multisample and the stack it belongs to, kept alive while a voice plays it. */
struct cAELayerRef
{
    iSampleDataLayer* fLayer = nullptr;
    std::shared_ptr<iMultiSample> fStack;
};

/** Further output channels a lane mixes into at most. */
constexpr int32_t kAEMaxExtraOutputs = 16;

/** The 17 voice output lanes: 0 the mono layer, 1 + 4k .. 4 + 4k stereo layer k. */
class cAEVoice
{
public:
    explicit cAEVoice(cRZAudioEngine* engine);
    /** Releases the stack reference, then the players' suppliers from the last to the first. */
    ~cAEVoice();

    cAEVoice(const cAEVoice&) = delete;
    cAEVoice& operator=(const cAEVoice&) = delete;

    /** Silences the voice for a new sample rate: suppliers released, buffers and tone states emptied. */
    void Prepare(float sampleRate) noexcept;
    // Rendering (RZAudioEngineRender.cpp), audio thread.
    /**
     * Adds one batch of the voice to the channels (channelCount buffers of 64 floats) and clears the silent flag
     * of every channel it writes. discard takes what goes nowhere; scratch holds four 64-float buffers for lanes
     * with further outputs.
     */
    void Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels, float* discard,
                float* const scratch[4]) noexcept;
    /**
     * The batch's control-rate values: eight pitch factors and eight modulation (EQ) envelope values (one per 8
     * samples), 32 amplitude values (one per 2 samples) and whether all of them are 1 (only ever set here).
     * False once the fade has reached 0: the voice is no longer alive.
     */
    bool ComputeEnvelopes(float (&pitch)[8], float (&modEnv)[8], float (&amp)[32], bool& ampIsOne) noexcept;
    /**
     * Sends lane output's batch on: with further outputs, adds scratch to its first channel and to at most 16
     * further ones; without, the layer wrote the channel itself. Clears the silent flag of each channel.
     */
    void RouteOutput(int32_t output, float* const* channels, int32_t channelCount, const float* scratch,
                     uint32_t* silentFlags) noexcept;
    /** Kills the voice: a running release fade is squared first, then the fast fade starts. */
    void Kill() noexcept;
    /** Player p: 0 the mono layer's, 2k + 1 and 2k + 2 stereo layer k's A and B. */
    cAELayerPlayer& Player(int32_t p) noexcept;

    int32_t fTriggerKind = 0;
    cRZAudioEngine* fEngine;
    cAEMonoLayer fMonoLayer;
    cAEStereoLayer fStereoLayers[4];
    int32_t fKitPieceIndex = -1;
    int32_t fStrokeIndex = 0;
    float fVelocity = 0.5f;
    int32_t fStealGroupIndex = 0;
    cAEKPSlotParams* fSlotParams = nullptr;
    bool fKillFade = true;
    bool fReleaseFade = true;
    float fReleaseFadeScale = 1.0f;
    float fFadeLevel = 0.0f;
    int32_t fChokeGroup = 0;
    bool fKillSeen = false;
    bool fActive = false;
    float fSmoothedQ = -1.0f;
    int32_t fSmoothedQType = -1;
    double fBaseRate = 1.0;
    double fBendRatio = 1.0;
    double fRate = 1.0;
    bool fPitchFixed = false;
    bool fPitchEnvOn = false;
    cAEEnvelopeState fPitchEnv;
    int32_t fPitchEnvDelay = 0;
    float fPitchEnvDepth = 0.0f;
    float fPitchEnvLast = 1.0f;
    /** The vibrato waveform: a value in -1..1 for a phase in 0..1 and fVibratoShapeArg. */
    float (*fVibratoShape)(float phase, float argument) noexcept = &fastSine;
    float fVibratoShapeArg = -0.5f;
    float fVibratoPhase = 0.0f;
    float fVibratoPhaseStep = 20.0f / 44100.0f;
    float fVibratoRateHz = 20.0f;
    float fBatchSeconds = 1.0f / 44100.0f;
    cAELayerRef fStackRef;
    bool fEqOn = false;
    bool fEqSplit = false;
    /** The tone coefficients and the filter switch of the last rendered batch: a switch of either fades in a batch. */
    float fRenderedToneA = 1.0f;
    float fRenderedToneB = 0.0f;
    bool fRenderedFilterOn = false;
    bool fModEnvOn = false;
    cAEEnvelopeState fModEnv;
    cAEEqBank fEqBanks[2];
    const std::vector<float>* fLayerGains = nullptr;
    float fVoiceGain = 0.0f;
    bool fAmpEnvOn = false;
    cAEEnvelopeState fAmpEnv;
    float fAmpAttackRate = 0.0f;
    float fAmpEnvHeld = 0.0f;
    int32_t fAmpEnvDelay = 0;
    cAEOnePoleStep fOnePoleSteps[kAEFilterSteps];
    cAEResonantStep fResonantSteps[kAEFilterSteps];
    bool fFilterFirstBatch = true;
    cAEEnvelopeState fFilterEnv;
    float fFilterEnvAmount = 0.0f;
    float fFilterAttackRate = 0.0f;
};

} // namespace Block
