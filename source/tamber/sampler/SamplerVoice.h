#pragma once
// One voice of the basic sampler: started by a note on one slot, it reads the
// slot's sample with two read heads (left and right channel; pitch, reverse,
// loop, alternating loop, sample fades, cubic interpolation), shapes it with
// the velocity, the slot's two envelopes, a start fade-in and a release fade,
// and adds it to a stereo pair through the slot's 2 x 2 level matrix.
//
// The slot (`cSamplerSlotValues`) carries everything derived from its
// parameters and its sample; a block derives from it to refresh the values
// lazily. Everything here runs on the audio thread, per 64-sample batch,
// without allocation.

#include <cstdint>

#include "tamber/sampler/SamplerEnvelope.h"

namespace Block
{

/** Samples per batch of a voice. */
constexpr int32_t kSamplerBatch = 64;

/** The values of a slot that its voices read. */
class cSamplerSlotValues
{
public:
    virtual ~cSamplerSlotValues() = default;

    /** Brings the values up to date; withPitch also recomputes the pitch (once per batch). Nothing here. */
    virtual void refresh(bool withPitch) noexcept;
    /** Called when a voice starts with trigger feedback on. Nothing here. */
    virtual void triggerFeedback(int32_t velocity) noexcept;

    /** Playable frames (after offset and end) and channels of the sample. */
    int32_t fFrames = 0;
    int32_t fChannels = 0;
    /** First playable value of the left and the right channel (left again for a mono sample). */
    const float* fLeft = nullptr;
    const float* fRight = nullptr;
    /** Loop start frame, 0 to frames - 4. */
    int32_t fLoopStart = 0;
    /** Sample fade-in length in frames and its reciprocal. */
    int32_t fFadeInLength = 0;
    float fFadeInReciprocal = 1.0f;
    /** Frame where the sample fade-out begins and the reciprocal of its length. */
    int32_t fFadeOutStart = 0;
    float fFadeOutReciprocal = 1.0f;
    /** Level matrix: sample channel to output. */
    float fLevelLL = 1.0f;
    float fLevelRR = 1.0f;
    float fLevelLR = 0.0f;
    float fLevelRL = 0.0f;
    /** Slot pitch factor (pitch and rate ratio). */
    float fPitchFactor = 1.0f;
    /** Amount of velocity-dependent start offset. */
    float fVelToStart = 0.0f;
    /** Slot factor of the velocity-to-volume dynamic. */
    float fVelToVol = 1.0f;
    /** 0 forward, 1 reverse, 2 loop, 3 alternating loop. */
    int32_t fPlayMode = 0;
    /** Release fade step per sample (a release takes 10 ms). */
    float fReleaseStep = 1.0f / 441.0f;
    /** Start fade-in step per sample. */
    float fFadeInStep = 1.0f / 64.0f;
    float fSampleRate = 44100.0f;
    cAEEnvelopeShape fAmpEnv;
    cAEEnvelopeShape fTransientEnv;
    /** "SpreadAmount" raw (decides the stereo path) and scaled (the detune). */
    float fSpreadRaw = 0.0f;
    float fSpreadScaled = 0.0f;
    /** 0 no detune, 1 left head slower, else left head faster. */
    int32_t fSpreadMode = 0;
    /** Decay model of the extended loop, in frames (0 = none), and its strength. */
    int32_t fHalfAmpPos = 0;
    float fExtendFactor = 1.0f;
    /**
     * Loop cross-fade in milliseconds: over its last frames before the loop's
     * end a looping voice blends, at equal power, into the frames that lead
     * up to the loop's start (as long as there are that many).
     */
    float fFadeLoopMs = 10.0f;
};

/** The values of the whole block that voices read. */
struct cSamplerBlockValues
{
    float fVelToVol = 1.0f;
    /** Largest velocity-dependent start offset, a fraction of the sample. */
    float fMaxStartOffset = 0.2f;
    /** Velocity from which on the start offset is 0. */
    float fVelocityLimit = 1.0f;
    float fGlobalPitch = 1.0f;
    bool fTriggerFeedback = false;
};

/** One voice. */
class cSamplerVoice
{
public:
    /** Starts the voice on slot (it may end up not playing: no sample, all levels 0, start past the end). */
    void start(cSamplerSlotValues& slot, int32_t slotIndex, int32_t startOffset, int32_t velocity, int32_t note,
               const cSamplerBlockValues& block) noexcept;
    /** Starts the slot's release fade (10 ms); a fade under way goes on from its level. */
    void requestRelease() noexcept;
    /** Fades out from the current level by step per sample (a stolen voice's short fade); faster fades only. */
    void fadeOut(float step) noexcept;
    /** Both read heads off at once. */
    void stop() noexcept;
    /** Adds the voice's next batch to left and right (64 samples each). */
    void render(const cSamplerBlockValues& block, float* left, float* right) noexcept;
    /** Bound to a slot and a read head that matters still plays. */
    bool isSounding() const noexcept;

    cSamplerSlotValues* fSlot = nullptr;
    int32_t fSlotIndex = -1;
    int32_t fLeftPosition = 0;
    float fLeftFraction = 0.0f;
    int32_t fRightPosition = 0;
    float fRightFraction = 0.0f;
    /** Sample of the current batch at which the voice begins; 0 after its first batch. */
    int32_t fStartOffset = 0;
    int32_t fNote = 0;
    /** Batches rendered since the start. */
    int32_t fAge = 0;
    bool fLeftPlaying = false;
    bool fRightPlaying = false;
    bool fStereoPath = false;
    float fReleaseGain = 1.0f;
    bool fReleaseRequested = false;
    /** Above 0: the release step per sample in place of the slot's (set by fadeOut). */
    float fReleaseStepOverride = 0.0f;
    float fFadeInGain = 0.0f;
    bool fFadeInActive = false;
    bool fAmpEnvOn = false;
    bool fTransientEnvOn = false;
    cAEEnvelopeState fAmpEnv;
    cAEEnvelopeState fTransientEnv;
    float fVelocityGain = 1.0f;
    bool fReverse = false;
    bool fLoop = false;
    bool fAlternate = false;
    /** Playable frames behind the loop start, taken at the start. */
    int32_t fLoopLength = 0;
    /** The level matrix the last batch ended on: a batch ramps from it to the slot's levels. */
    float fLevelLL = 1.0f;
    float fLevelRR = 1.0f;
    float fLevelLR = 0.0f;
    float fLevelRL = 0.0f;

private:
    /** One head over one batch; writes out[i] and adjusts gains[i] from the voice's start offset on. */
    void readHead(const cSamplerBlockValues& block, const float* data, float* out, float* gains, int32_t& position,
                  float& fraction, float rateOffset, bool& playing) const noexcept;
};

} // namespace Block
