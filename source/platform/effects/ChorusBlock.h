#pragma once
// The chorus block ("cChorus"): the dry signal mixed with up to eight copies
// read from a short delay line, each swept by its own sine. The wet path can
// be band-limited by a one-pole low cut and high cut, the voices spread
// across the stereo field or run at octave-spaced rates, and the mix pushed
// by the global "XMod". After the input falls silent the block runs on until
// its delay lines have emptied.
//
// Construction makes the keys and listens to "FX_ResetCounter"; prepare
// allocates the rings; the batch work and objectChanged (delivered by the
// engine between batches) run on the audio thread without allocating.

#include <cstdint>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/CubicRingRead.h"
#include "platform/effects/ModOscillator.h"
#include "platform/effects/OnePoleCoefficients.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** Smallest power of two, at least 2, not below length. */
int32_t chorusRingSize(int32_t length) noexcept;

/** Chorus of up to eight swept voices. */
class cChorusBlock final : public abcFilter, public Model::iObserver
{
public:
    static constexpr int32_t kMaxVoices = 8;

    /** One delay line with the wet-path filter states of its channel. */
    struct cLine
    {
        std::vector<float> samples;
        int32_t mask = 0;
        int32_t position = 0;
        float highCutState = 0.0f;
        float lowCutInput = 0.0f;
        float lowCutState = 0.0f;
    };

    /** Makes the keys in order, finds or creates "XMod" and "FX_ResetCounter" and listens to the latter. */
    explicit cChorusBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cChorusBlock() override;

    /** Allocates the rings and sets the rates; the next batch re-reads every parameter. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" restarts the voices at the next batch. */
    void objectChanged(int id, int userId) override;

    bool isActive() const noexcept { return fActive; }
    int32_t getVoiceCount() const noexcept { return fVoiceCount; }
    float getDryGain() const noexcept { return fDryGain; }
    /** Wet gain of each voice. */
    float getWetGain() const noexcept { return fWetGain; }
    bool isStereo() const noexcept { return fStereo; }
    float getVoiceGain(int32_t voice, int32_t channel) const noexcept { return fVoiceGains[voice & 7][channel & 1]; }
    const cLine& getLine(int32_t index) const noexcept { return fLines[index & 1]; }
    const cModOscillator& getOscillator(int32_t voice) const noexcept { return fOscillators[voice & 7]; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getRingOut() const noexcept { return fRingOut; }
    float getBaseDelay() const noexcept { return fBaseDelay; }
    /** Sweep depth in samples the limiter heads for. */
    float getDepthTarget() const noexcept { return fDepthTarget; }
    /** The depth limiter (value in samples × 16384). */
    const cStepLimiter& getDepthLimiter() const noexcept { return fDepthLimiter; }
    bool isLowCutOn() const noexcept { return fLowCutOn; }
    bool isHighCutOn() const noexcept { return fHighCutOn; }
    const cOnePoleCoefficients& getLowCut() const noexcept { return fLowCut; }
    const cOnePoleCoefficients& getHighCut() const noexcept { return fHighCut; }

protected:
    /** The depth limiter jumps to its target at the next batch. */
    void resetState() noexcept override;
    /** Mixes the voices into the batch in place; runs on after silence until the rings are empty. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Restarts the voices for the current Voices and Alternate and forces every other recompute. */
    void restartVoices(float voices) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fVoices;
    Model::cFloatWrap fRate;
    Model::cFloatWrap fDepth;
    Model::cFloatWrap fMix;
    Model::cFloatWrap fXMod2Mix;
    Model::cFloatWrap fFilterLo;
    Model::cFloatWrap fFilterHi;
    Model::cFloatWrap fAlternate;
    Model::cFloatWrap fStereoWidth;

    Model::pStore fStore;
    int fXModId = -1;
    int fResetCounterId = -1;
    float fSecondsPerSample = 1.0f / 44100.0f;
    float fBaseDelay = 0.0f;
    float fDepthRange = 0.0f;
    cStepLimiter fDepthLimiter;

    // Values last applied; NaN makes the next batch apply the parameter again.
    float fAppliedVoices;
    float fAppliedRate;
    float fAppliedDepth;
    float fAppliedMix;
    float fAppliedFilterLo;
    float fAppliedFilterHi;
    float fAppliedStereoWidth;

    bool fActive = false;
    bool fAlternateOn = false;
    bool fLowCutOn = false;
    bool fHighCutOn = false;
    bool fStereo = false;
    float fDepthTarget = 0.0f;
    float fDryGain = 1.0f;
    float fWetGain = 0.0f;
    float fVoiceGains[kMaxVoices][2] = {};
    float fPrevDepth = 0.0f;
    cOnePoleCoefficients fGainSmoothing;
    cOnePoleCoefficients fHighCut;
    cOnePoleCoefficients fLowCut;
    float fSmoothedDry = 0.0f;
    float fSmoothedWet = 0.0f;
    int32_t fVoiceCount = 1;
    int32_t fRingOut = -1;
    cLine fLines[2];
    cModOscillator fOscillators[kMaxVoices];
};

/** Makes a chorus block (type "cChorus"). */
pBlock createChorusBlock(const cCreateArguments& args);

} // namespace Block
