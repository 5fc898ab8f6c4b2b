#pragma once
// The phaser block ("cPhaser"): each channel runs through a chain of up to
// 104 first-order all-pass stages whose common coefficient a modulation
// oscillator sweeps; the chain's output is fed back into its input and mixed
// with the dry signal. The oscillator has eight waveforms (each also
// inverted), runs free or locked to the host's bars, and can be offset
// between the channels. "XMod" can push the feedback and the mix.
//
// Construction makes the keys; prepare sets the rates; the batch work runs on
// the audio thread without allocating. No store listener.

#include <array>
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

/** Swept all-pass chain with feedback. */
class cPhaserBlock final : public abcFilter
{
public:
    static constexpr int32_t kMaxStages = 104;

    /** The state of one channel. */
    struct cChannel
    {
        cModOscillator oscillator;
        float lastY = -1.0f;
        float k = 1.0f;
        std::array<float, kMaxStages> x1{};
        std::array<float, kMaxStages> y1{};
        float feedback = 0.0f;
        float smoothing = 0.0f;
    };

    /** Makes the keys in order and finds or creates "XMod". */
    explicit cPhaserBlock(const cCreateArguments& args);

    /** Sets the rates; the next batch re-reads the stage count and the frequency. */
    void prepare(float sampleRate) override;

    bool isActive() const noexcept { return fActive; }
    int32_t getStageCount() const noexcept { return fStageCount; }
    /** The feedback the last batch applied. */
    float getFeedback() const noexcept { return fFeedbackGlide.current; }
    float getDryGain() const noexcept { return fDryGain; }
    float getWetGain() const noexcept { return fWetGain; }
    /** The modulation frequency last applied, before halving (Hz). */
    float getFrequency() const noexcept { return fAppliedFrequency; }
    bool isStereoModulation() const noexcept { return fStereoModulation; }
    const cChannel& getChannel(int32_t index) const noexcept { return fChannels[index & 1]; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getRingOut() const noexcept { return fRingOut; }
    const cGlide& getLevelGlide() const noexcept { return fLevelGlide; }
    const cGlide& getFeedbackGlide() const noexcept { return fFeedbackGlide; }

protected:
    /** Both glides jump at the next batch. */
    void resetState() noexcept override;
    /** Phases the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** v moved by "XMod" through the cross-modulation parameter push. */
    float pushed(float v, float push) const noexcept;
    /** Each channel's phase to start (plus its stereo offset), its smoothing cleared. */
    void placePhases(float start) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fStages;
    Model::cFloatWrap fPhase;
    Model::cFloatWrap fFeedback;
    Model::cFloatWrap fXMod2Feedback;
    Model::cFloatWrap fModShape;
    Model::cFloatWrap fModShapeInvert;
    Model::cFloatWrap fModRate;
    Model::cFloatWrap fModDepth;
    Model::cFloatWrap fModStereo;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fXMod2Level;

    int fXModId = -1;
    Model::pStore fStore;
    cGlide fLevelGlide;
    cGlide fFeedbackGlide;
    cHostTempoFollower fFollower;

    // Values last applied; NaN makes the next batch apply the parameter again.
    float fAppliedStages;
    float fAppliedPhase;
    float fAppliedShape;
    float fAppliedShapeInvert;
    float fAppliedFrequency;
    float fAppliedDepth;
    float fAppliedStereo;

    bool fActive = false;
    bool fStereoModulation = false;
    int32_t fStageCount = -1;
    int32_t fNominalStages = 20;
    int32_t fShapeIndex = 0;
    float fBase = 0.01f;
    float fDepth2 = 0.0f;
    float fDryGain = 0.0f;
    float fWetGain = 1.0f;
    int32_t fRingOut = -1;
    float fSecondsPerSample = 1.0f / 44100.0f;
    cChannel fChannels[2];
    cOnePoleCoefficients fSmoothingCoefficients;
};

/** Makes a phaser block (type "cPhaser"). */
pBlock createPhaserBlock(const cCreateArguments& args);

} // namespace Block
