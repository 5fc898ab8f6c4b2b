#pragma once
// The twelve-note resonator ("cReso12"): twelve tuned feedback combs per
// channel, one on each semitone of an octave from note 33, so any note of the
// chromatic scale in the input rings on. "Transpose" moves the octave in
// semitones and the store-wide "Tuning_Master" by a fraction of one.
//
// It fades itself in and out: it runs only while both "Enable" and the
// store-side "HiddenEnable" (which the block never sets) are above 0.5;
// switching on ramps the combs' input and the wet mix up over a quarter
// second, switching off ramps them down over 0.67 s and then runs the combs
// on silence until the longest one is empty. Idle → Rising → Running →
// Falling → Flushing → Idle.
//
// prepare sizes the combs; the batch work and objectChanged (the change of
// "Tuning_Master", delivered by the engine between batches) run on the audio
// thread without allocating.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/AppliedValue.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/effects/ResonatorCore.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one twelve-note resonator batch. */
struct cReso12Settings
{
    float level = 0.15f;           ///< wet share before the switch ramp
    bool transposeChanged = false; ///< Transpose moved (or "Tuning_Master" did, which makes it forget)
    float transpose = 0.5f;        ///< 0 … 1 over −12 … +12 semitones
    float masterTuning = 0.5f;     ///< "Tuning_Master", 0.5 for a value that is no finite number
    float decay = 0.8f;            ///< at most 1
    cResonatorToneSettings tone;
};

/** Twelve combs per channel on the semitones of an octave, faded in and out by their switch. */
class cReso12Block final : public abcFilter, public Model::iObserver
{
public:
    static constexpr int32_t kCombs = 12;

    /** Makes the six parameters, finds or makes "HiddenEnable" and "Tuning_Master" and listens to the latter. */
    explicit cReso12Block(const cCreateArguments& args);
    /** Stops listening to "Tuning_Master". */
    ~cReso12Block() override;

    /** Ramp lengths and comb sizes for the rate; the next processed batch retunes. */
    void prepare(float sampleRate) override;
    /** A change of "Tuning_Master" retunes the combs at the next batch. */
    void objectChanged(int id, int userId) override;

    /** Comb index (0 … 11) of channel (0 or 1). */
    const cResonatorComb& getComb(int32_t channel, int32_t index) const noexcept
    {
        return fChannels[channel & 1].combs[index];
    }
    /** The ramp of the last processed batch. */
    float getRamp() const noexcept { return fRamp; }
    /** True from the end of the rise until the flush is over. */
    bool isActive() const noexcept { return fActive; }
    /** 1 rising, −1 falling, 0 none. */
    int32_t getRampDirection() const noexcept { return fRampDirection; }
    /** Batches still to run at ramp 0 after a fall. */
    int32_t getFlushCount() const noexcept { return fFlushCount; }
    /** The mix state after the last processed batch. */
    const cResonatorMix& getMix() const noexcept { return fMix; }
    /** Rise and fall lengths in batches. */
    int32_t getRiseLength() const noexcept { return fRiseLength; }
    int32_t getFallLength() const noexcept { return fFallLength; }

protected:
    /** Empties the combs when one holds a value that is no number (after a non-finite output); a skipped batch
        alone leaves them ringing. */
    void resetState() noexcept override;
    /** Steps the switch ramp and runs the combs on the batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Steps the Idle/Rising/Running/Falling/Flushing machine; false when the block is idle and stays so. */
    bool stepSwitch() noexcept;
    /** This batch's parameter values. */
    cReso12Settings readSettings() noexcept;
    /** Applies parameter changes before the sample loop (a retune of sounding combs waits for the batch's end). */
    void applySettings(const cReso12Settings& settings, int32_t channels) noexcept;
    /** The twelve combs' loop periods for Transpose and "Tuning_Master". */
    void tuningPeriods(const cReso12Settings& settings, float (&periods)[kCombs]) const noexcept;
    /** Tunes the twelve combs of each channel to Transpose and "Tuning_Master" (a new length empties a comb). */
    void retune(const cReso12Settings& settings, int32_t channels) noexcept;
    /** The combs' feedback for decay when it, or their tuning, changed. */
    void applyDecay(float decay, int32_t channels) noexcept;
    /** Runs the combs, the soften low-pass and the mix over the batch in place. */
    void runCombs(cAudioBatchBuffer& batch, int32_t channels) noexcept;

    struct cChannel
    {
        std::array<cResonatorComb, kCombs> combs;
        /** Previous output of the channel's soften low-pass. */
        float soften = 0.0f;
    };

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fDecay;
    Model::cFloatWrap fDampen;
    Model::cFloatWrap fSoften;
    Model::cFloatWrap fTranspose;
    Model::cFloatWrap fLevel;
    int32_t fHiddenEnableId = -1;
    int32_t fMasterTuningId = -1;
    Model::pStore fStore;
    int32_t fRiseLength = 1;
    int32_t fFallLength = 1;

    /** The decay the combs' feedback was worked out for (again after a retune); the silence rule reads it. */
    cAppliedValue fAppliedDecay;
    /** Level times the switch ramp last applied to the mix. */
    cAppliedValue fAppliedLevelRamp;
    bool fActive = false;
    cResonatorMix fMix;
    /** A new tuning on a sounding wet path: this batch fades the wet path out, then the combs retune (emptied)
        and the next batch fades them back in on the new notes. */
    bool fRetunePending = false;
    /** After prepare the combs are empty, so the first tuning applies at once. */
    bool fRetuneAtOnce = true;
    cResonatorSilence fSilence;
    int32_t fRampDirection = 0;
    int32_t fRampPosition = 0;
    int32_t fFlushCount = 0;
    float fRamp = 0.0f;
    cResonatorTone fTone;
    std::array<cChannel, 2> fChannels;
};

/** Makes a twelve-note resonator block (type "cReso12"). */
pBlock createReso12Block(const cCreateArguments& args);

} // namespace Block
