#pragma once
// The smooth delay block ("cSmoothDelay"): delays one or both channels by a
// short time that glides, batch by batch (at most 0.75 samples of delay per
// sample), to a new setting without clicks
// (a cubic read between samples, a linear one below one sample), for example
// to widen a stereo image. After the input falls silent it runs on for the
// longest delay, then passes silence. A channel switched in or out of the
// delayed ones (StereoMode) cross-fades over 10 ms instead of gliding.
//
// Construction makes the keys and listens to "FX_ResetCounter"; prepare
// allocates the rings; the batch work and objectChanged (delivered by the
// engine between batches) run on the audio thread without allocating.

#include <cstdint>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"

namespace Block
{

/** The parameter values of one smooth delay batch. */
struct cSmoothDelaySettings
{
    int32_t mode = 3;   ///< 0 none, 1 first channel, 2 second, 3 both; −1 (a value outside 0 … 3): none
    float time = 0.0f;  ///< delay in samples, within the ring
};

/** Short delay per channel with a gliding, fractional delay time. */
class cSmoothDelayBlock final : public abcFilter, public Model::iObserver
{
public:
    /** A power-of-two ring of one channel's past input. */
    struct cRing
    {
        std::vector<float> samples;
        uint32_t mask = 0;
        uint32_t index = 0;
    };

    /** Makes "Enable", "Time" and "StereoMode" and finds or creates "FX_ResetCounter", which it listens to. */
    explicit cSmoothDelayBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cSmoothDelayBlock() override;

    /** Allocates and zeroes the rings and sets the limiters' rates; targets are unknown until the next batch. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" zeroes the rings and makes the delays jump to their targets. */
    void objectChanged(int id, int userId) override;

    const cRing& getRing(int32_t channel) const noexcept { return fRings[channel & 1]; }
    const cStepLimiter& getLimiter(int32_t channel) const noexcept { return fLimiters[channel & 1]; }
    /** Delay in samples the channel heads for (−1 after prepare). */
    float getTarget(int32_t channel) const noexcept { return fTargets[channel & 1]; }
    /** Delay in samples at the end of the last batch. */
    float getReached(int32_t channel) const noexcept { return fReached[channel & 1]; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getTail() const noexcept { return fTail; }

protected:
    /** When the rings were emptied, the limiters jump to their targets at the next batch; after a batch
        that went non-finite nothing changes (the glides go on). */
    void resetState() noexcept override;
    /** Delays the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** This batch's parameter values. */
    cSmoothDelaySettings readSettings() noexcept;
    /** The silence rule: false when a silent batch passes untouched (the tail is over); else the batch is ready. */
    bool admit(cAudioBatchBuffer& batch) noexcept;
    /** Writes a batch of channels into their rings without delaying it (no delay in use or under way). */
    void passThrough(cAudioBatchBuffer& batch, int32_t channels) noexcept;
    /** Delays channel c's samples in place: by its delay gliding to time when delayed, else toward 0. */
    void delayChannel(int32_t c, float* samples, bool delayed, float time) noexcept;
    void zeroRings() noexcept;

    Model::cFloatParam fEnable;
    Model::cFloatParam fTime;
    Model::cFloatParam fStereoMode;

    Model::pStore fStore;
    int fResetCounterId = -1;
    float fSecondsPerSample = 1.0f / 44100.0f;
    cStepLimiter fLimiters[2];
    float fTargets[2] = {-1.0f, -1.0f};
    float fReached[2] = {};
    /** Whether each channel was delayed in the last batch (its StereoMode membership). */
    bool fDelayed[2] = {};
    /** The delay a channel's cross-fade leaves, the samples it has left, and its whole length. */
    float fFadeFrom[2] = {};
    int32_t fFadeLeft[2] = {};
    int32_t fFadeLength = 1;
    bool fEmptied = false;
    /** The last batch left processAudio non-finite, so the base's resetState that follows keeps the glides. */
    bool fWentNonFinite = false;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    int32_t fTail = -1;
    cRing fRings[2];
};

/** Makes a smooth delay block (type "cSmoothDelay"). */
pBlock createSmoothDelayBlock(const cCreateArguments& args);

} // namespace Block
