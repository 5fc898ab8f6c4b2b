#pragma once
// The simple reverb block ("cSimpleReverb"): a stereo reverberator in the
// classic parallel-comb, series-all-pass form. The sum of the input channels
// feeds, through a pre-delay, eight damped feedback combs per output channel
// and then four all-pass sections per channel; the result, times "Mix", is
// added to the dry input. The second channel's sections are tuned a little
// longer than the first's for stereo spread. A "mono" block feeds (L + L) so
// its level matches a stereo block given the same signal on both channels, and
// writes channel 0 only.
//
// prepare sizes every section; the batch work runs on the audio thread without
// allocating. The block does not listen to the store.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/effects/EnableFade.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one simple reverb batch. */
struct cSimpleReverbSettings
{
    bool roomChanged = false;     ///< RoomSize or Dampening moved
    float roomSize = 0.1f;        ///< 0 … 1
    float dampening = 0.1f;       ///< 0 … 1
    bool preDelayChanged = false;
    float preDelay = 0.0f;        ///< share of the half-second pre-delay line
    float mix = 1.0f;             ///< wet share added to the dry input
};

/** Parallel damped combs and series all-passes over a pre-delayed sum of the input. */
class cSimpleReverbBlock final : public abcFilter
{
public:
    /** A feedback comb with a one-pole low-pass in its loop. */
    class cDelayComb : public cFixedDelayLineBase<float>
    {
    public:
        float feedback = 0.5f;
        float filterStore = 0.0f;
        float damp1 = 0.5f;
        float damp2 = 0.5f;
    };

    /** An all-pass section. */
    class cDelayAllPass : public cFixedDelayLineBase<float>
    {
    public:
        float feedback = 0.5f;
    };

    static constexpr int32_t kCombs = 8;
    static constexpr int32_t kAllPasses = 4;
    /** Section tunings in seconds. */
    static constexpr std::array<float, kCombs> kCombTunings{0.025306122f, 0.026938776f, 0.028956916f, 0.030748298f,
                                                             0.0322449f,   0.033809524f, 0.035306122f, 0.036666665f};
    static constexpr std::array<float, kAllPasses> kAllPassTunings{0.0126077095f, 0.01f, 0.0077324263f,
                                                                    0.0051020407f};
    /** Half the stereo spread in seconds: the first channel's sections are this much shorter, the second's longer. */
    static constexpr float kChannelOffset = 0.00026077096f;

    /** Makes the keys "Enable", "RoomSize", "Dampening", "PreDelay" and "Mix". */
    explicit cSimpleReverbBlock(const cCreateArguments& args);

    /** Sizes and empties every section for the rate; the next batch recomputes coefficients and pre-delay. */
    void prepare(float sampleRate) override;

    /** Comb index (0 … 7) of channel (0 or 1). */
    const cDelayComb& getComb(int32_t channel, int32_t index) const noexcept { return fCombs[channel * kCombs + index]; }
    /** All-pass index (0 … 3) of channel (0 or 1). */
    const cDelayAllPass& getAllPass(int32_t channel, int32_t index) const noexcept
    {
        return fAllPasses[channel * kAllPasses + index];
    }
    /** The pre-delay line: a ring over its whole capacity. */
    const cFixedDelayLineBase<float>& getPreDelay() const noexcept { return fPreDelay; }
    /** The pre-delay in use as a line length: the delay is one sample less. */
    int32_t getPreDelayLength() const noexcept { return fPreDelayLength; }

protected:
    /** Empties the sections when one holds a value that is no number (after a non-finite output); a skipped
        batch alone leaves them as they are. */
    void resetState() noexcept override;
    /** Runs the reverb on the batch in place (silent batches too: the tail goes on). */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** This batch's parameter values. */
    cSimpleReverbSettings readSettings() noexcept;
    /** Sets the combs' feedback and damping and the pre-delay's length when they moved; heads the mix ramp. */
    void applySettings(const cSimpleReverbSettings& settings) noexcept;
    /** The reverb of one input sample for the sections of channel, with the combs' running coefficients. */
    float runChannel(int32_t channel, float input, float feedback, float damp) noexcept;
    /** Empties every comb (with its loop filter), all-pass and the pre-delay line. */
    void clearSections() noexcept;
    /** The pre-delayed input of this sample (just written at slot at), across a cross-fade of the length. */
    float readPreDelay(int32_t at) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fRoomSize;
    Model::cFloatWrap fDampening;
    Model::cFloatWrap fPreDelayParam;
    Model::cFloatWrap fMix;
    Model::pStore fStore;

    cFixedDelayLineBase<float> fPreDelay;
    std::array<cDelayComb, 2 * kCombs> fCombs;
    std::array<cDelayAllPass, 2 * kAllPasses> fAllPasses;
    /** The wet share, ramped when "Mix" moves. */
    cControlRamp fMixRamp;
    /** The combs' feedback and damping (the comb fields hold their targets), moving over 10 ms. */
    cControlRamp fFeedbackRamp;
    cControlRamp fDampRamp;
    /** The pre-delay's write slot, its length in use and the length a 10 ms cross-fade leaves. */
    int32_t fPreDelayAt = 0;
    int32_t fPreDelayLength = 1;
    int32_t fPreDelayFrom = 1;
    int32_t fPreDelayFadeLeft = 0;
    int32_t fPreDelayFadeLength = 1;
    /** The first pre-delay after prepare is taken at once. */
    bool fPreDelayFresh = true;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    /** False once a fade-out has finished: the sections still hold the tail, emptied when switched on again. */
    bool fEmptied = true;
};

/** Makes a simple reverb block (type "cSimpleReverb"). */
pBlock createSimpleReverbBlock(const cCreateArguments& args);

} // namespace Block
