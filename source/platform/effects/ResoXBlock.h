#pragma once
// The resonator reverb ("cResoX"): twelve feedback combs per bank on the
// semitones from note 23 to note 34, fed through a pre-delay whose length can
// wobble, each comb's loop blending a high-passed ("Dampen") and a low-passed
// ("Soften") copy of its signal. In its reverb mode the comb sum is diffused
// by four series all-passes and, with "StereoMode", the two banks are spread
// apart. One level meter per comb is published for the window. A new layout
// (StereoMode, StereoDetune, ReverbMode, DoAllPass) fades the wet path out over
// a batch, retunes the emptied combs and fades it back in.
//
// prepare sizes every line and ring; the batch work and objectChanged (the
// change of "FX_ResetCounter", delivered by the engine between batches) run on
// the audio thread without allocating. The comb loops carry no anti-denormal
// step: the engine runs the graph with flush-to-zero set.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/Aligned.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/ResonatorCore.h"
#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one resonator reverb batch. */
struct cResoXSettings
{
    float enable = 0.0f;        ///< runs above 0.5
    float level = 0.15f;        ///< wet level before its skew curve
    bool levelChanged = false;
    float stereoDetune = 0.0f;  ///< the banks' detune in semitones (with StereoMode and ReverbMode both 1)
    float stereoMode = 0.0f;    ///< not 0: two banks on a stereo block; exactly 1 with ReverbMode 1: spread
    float reverbMode = 1.0f;    ///< exactly 1: reverb mode (diffusion possible, spread possible)
    bool dualMono = false;      ///< exactly 1: two input rings, each leaning to one channel
    bool doAllPass = true;      ///< exactly 1: the all-passes diffuse (in reverb mode)
    bool metersOn = true;       ///< "EnableFeedBacks" exactly 1: the comb meters run
    float decay = 0.8f;         ///< at most 1
    float wobbleAmount = 0.0f;  ///< "PreWobbleNoiseAmount" held to 0 … 1
    float wobbleRate = 0.0f;    ///< "PreWobbleNoise" held to 0 … 1, in Hz
    float dampenHz = 0.0f;      ///< in-loop high-pass cut-off
    float softenHz = 22050.0f;  ///< in-loop low-pass cut-off
    float preDelay = 0.0f;      ///< pre-delay target in samples, 0 … 100 ms
};

/** Twelve combs per bank behind a wobbling pre-delay, diffused by four all-passes in reverb mode. */
class cResoXBlock final : public abcFilter, public Model::iObserver, public cAligned
{
public:
    static constexpr int32_t kCombs = 12;
    static constexpr int32_t kAllPasses = 4;
    static constexpr int32_t kBanks = 2;

    /** A diffusion all-pass: a plain ring with its coefficient. */
    class cDelayAllPass : public cFixedDelayLineBase<float>
    {
    public:
        float coefficient = 0.5f;
    };

    /** One comb: its loop line, the unrounded period it was tuned to and its loop gain. */
    struct cComb
    {
        cFixedDelayLineBase<float> line;
        float delay = 0.0f;
        float feedback = 0.0f;
    };

    struct cBank
    {
        std::array<cComb, kCombs> combs;
        std::array<cDelayAllPass, kAllPasses> allPasses;
    };

    /** A power-of-two ring of pre-delay input. */
    struct cInputRing
    {
        std::vector<float> samples;
        uint32_t mask = 0;
        uint32_t writeIndex = 0;
    };

    /** Makes the keys, the meters and their id strings, and listens to "FX_ResetCounter". */
    explicit cResoXBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cResoXBlock() override;

    /** Sizes combs, all-passes and rings for the rate and settles the pre-delay; the next batch retunes. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" restarts the wobble and empties the combs, the diffusion and the pre-delay. */
    void objectChanged(int id, int userId) override;

    const cBank& getBank(int32_t bank) const noexcept { return fBanks[bank & 1]; }
    const cInputRing& getRing(int32_t ring) const noexcept { return fRings[ring & 1]; }
    /** The pre-delay (samples) reached at the end of the last batch. */
    float getPreDelay() const noexcept { return fPreDelayStart; }
    /** The wobble depth (samples) at the end of the last batch. */
    float getWobbleDepth() const noexcept { return fWobbleDepth; }
    float getWobblePhase() const noexcept { return fWobblePhase; }
    float getWobbleRate() const noexcept { return fWobbleRate; }
    /** Level after its skew curve. */
    float getMixedLevel() const noexcept { return fMixedLevel; }
    const cResonatorMix& getMix() const noexcept { return fMix; }
    float getMeter(int32_t bank, int32_t comb) const noexcept { return fMeters[bank & 1][comb]; }
    const cOnePoleCoefficients& getSoftenSection() const noexcept { return fSoftenSection; }
    const cOnePoleCoefficients& getDampenSection() const noexcept { return fDampenSection; }
    /** The meter key ids, bank 0 then bank 1. */
    int32_t getMeterId(int32_t bank, int32_t comb) const noexcept { return fMeterIds[bank & 1][comb]; }

protected:
    /** Per-batch parameter work, then the signal path on the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;
    /** After skipped batches the pre-delay smoother takes its target at once, and so does the wobble amount; after
        a non-finite output the combs, the diffusion and the pre-delay are emptied too when one holds a value
        that is no number. */
    void resetState() noexcept override;

private:
    /** The comb layout last tuned for: StereoDetune, StereoMode, ReverbMode and DoAllPass. */
    struct cLayout
    {
        cAppliedValue stereoDetune;
        cAppliedValue stereoMode;
        cAppliedValue reverbMode;
        cAppliedValue doAllPass;
        /** True, remembering them, when any of them differs from the values last tuned for. */
        bool changed(const cResoXSettings& settings) noexcept
        {
            // Each asked, so that each remembers its value.
            const bool detune = stereoDetune.changed(settings.stereoDetune);
            const bool stereo = stereoMode.changed(settings.stereoMode);
            const bool reverb = reverbMode.changed(settings.reverbMode);
            const bool allPass = doAllPass.changed(settings.doAllPass ? 1.0f : 0.0f);
            return detune || stereo || reverb || allPass;
        }
    };

    /** This batch's parameter values. */
    cResoXSettings readSettings() noexcept;
    /** Retunes when the layout moved, applies Decay and the in-loop sections, steps the wobble slew. */
    void applySettings(const cResoXSettings& settings) noexcept;
    /** Empties the combs, all-passes and input ring of every channel of the block, and every comb's filter memory. */
    void clearDelays() noexcept;
    /** Whether the combs, all-passes, input rings and comb filter memory hold only finite numbers (a scan). */
    bool holdsOnlyFinite() const noexcept;
    /** Zeroes every comb's dampen and soften memory. */
    void clearFilterStates() noexcept;
    /** Tunes the combs and sizes the all-passes of every channel's bank (which empties them). */
    void retune(const cResoXSettings& settings, int32_t channels) noexcept;
    /** The skewed level and the mix gains for Level. */
    void applyLevel(float level) noexcept;
    /** "PreDelay" in samples, held to 0 … 100 ms. */
    float preDelayTarget() noexcept;
    /** One step of the pre-delay smoother toward target; returns the limited pre-delay. */
    float smoothPreDelay(float target) noexcept;
    /** The per-sample path over one batch. */
    void runSamples(cAudioBatchBuffer& batch, const cResoXSettings& settings, int32_t channels,
                    float wobble) noexcept;
    /** Follows the meter inputs (times level) and publishes every eighth batch. */
    void updateMeters(int32_t banks, float level) noexcept;
    /** Lets the meters fall while "Level" is 0 and publishes them every batch. */
    void releaseMeters(int32_t banks) noexcept;
    /** Writes the meters to the store, as one bank's (averaged) or two banks'. */
    void publishMeters(int32_t banks) noexcept;
    /** 2 when "StereoMode" is not 0 on a two-channel block, else 1. */
    static int32_t bankCount(const cResoXSettings& settings, int32_t channels) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fDecay;
    Model::cFloatParam fDampen;
    Model::cFloatParam fSoften;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fStereoDetune;
    Model::cFloatWrap fStereoMode;
    Model::cFloatWrap fDualMono;
    Model::cFloatWrap fEnableFeedBacks;
    Model::cFloatWrap fDoAllPass;
    Model::cFloatWrap fReverbMode;
    Model::cFloatParam fPreDelay;
    Model::cFloatWrap fPreWobbleNoise;
    Model::cFloatWrap fPreWobbleNoiseAmount;
    std::array<std::array<int32_t, kCombs>, kBanks> fMeterIds{};
    float fMeterRelease = 0.0f;
    float fSamplePeriod = 1.0f / 44100.0f;
    Model::pStore fStore;
    int32_t fWobbleSpan = 1;
    int32_t fRingLength = 1;
    std::array<cInputRing, 2> fRings;

    // Slew of "PreWobbleNoiseAmount" × 16384.
    float fSlewMinStep = 0.016384f;
    float fSlewCurrent = 0.0f;
    float fSlewCoefficient = 1.0f;
    float fSlewMaxStep = 1.0f;
    bool fSlewFirst = true;

    // The wobble oscillator (the polynomial sine).
    float fWobblePhase = 0.0f;
    float fWobbleIncrement = 20.0f / 44100.0f;
    float fWobbleRate = 20.0f;
    float fWobbleDepth = 0.0f;

    // The decay last applied; −1 (which the silence rule reads as none) makes the next batch apply it.
    float fAppliedDecay = -1.0f;
    float fMixedLevel = -1.0f;
    bool fRetune = false;
    /** A new layout waits one batch while the wet path fades out; the retuned combs then fade back in. */
    bool fLayoutPending = false;
    /** Enable, cross-faded with the plain input; whether the combs hold sound to empty once it is off. */
    cEnableFade fSwitch;
    bool fSounding = false;
    /** The settings of the last batch run on the layout the combs are tuned for. */
    cResoXSettings fTunedLayout;
    cLayout fLayout;
    cResonatorMix fMix;
    cResonatorSilence fSilence;
    cOnePoleCoefficients fDampenSection{0.5f};
    cOnePoleCoefficients fSoftenSection{0.5f};

    std::array<std::array<float, kCombs>, kBanks> fMeterInputs{};
    std::array<std::array<float, kCombs>, kBanks> fMeters{};
    int32_t fMeterCounter = 0;
    // Per bank and comb: the dampen high-pass's previous input and output, the soften low-pass's previous output.
    alignas(16) std::array<std::array<float, kCombs>, kBanks> fDampenInputs{};
    alignas(16) std::array<std::array<float, kCombs>, kBanks> fDampenOutputs{};
    alignas(16) std::array<std::array<float, kCombs>, kBanks> fSoftenOutputs{};
    std::array<cBank, kBanks> fBanks;

    float fPreDelayStart = 1.0f;
    float fPreDelaySmoothed = 0.0f;
    cOnePoleCoefficients fPreDelaySmoother{0.5f};
    int32_t fResetCounterId = -1;
};

/** Makes a resonator reverb block (type "cResoX"). */
pBlock createResoXBlock(const cCreateArguments& args);

} // namespace Block
