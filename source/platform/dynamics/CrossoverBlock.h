#pragma once
// The crossover block: one stereo input "in", two outputs "lo" (1000) and
// "hi" (1001). With "Enable" above 0 the input is split at "Freq" with the
// slope "Steepness" (see cCrossoverSplitter); otherwise the whole input leaves
// on "lo" and "hi" is silent. The split runs once per batch time stamp,
// whichever output is pulled first; the other output only copies its band.
// Switching the split while the signal plays is told to the consumers of both
// bands (sourceChanged), and the high band moves between "hi" and "lo" in a
// fade instead of at once, since the two bands' paths need not have the same
// gain at that moment; what reaches "hi" leaves "lo", so with the one-pole
// slopes the bands sum to the input throughout. Switched off, the fade is long
// (kSplitFadeOutSeconds): the low band's path may still be gliding back from a
// boost, and the high band must not land on it at full level. Switched on, the
// paths start out alike and the high band leaves "lo" within a few
// milliseconds (kSplitFadeInSeconds), before they glide apart. Once faded out
// the block is on its disabled path again, "lo" the input itself.
//
// Audio thread: process, wake and objectChanged (the engine delivers its
// queued handles at the start of a batch). Nothing there allocates or locks.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dynamics/CrossoverDSP.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cCrossoverBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Registers the ports, makes "Enable", "Freq", "Steepness", finds or makes "TimeStamp"; listens to "Enable". */
    explicit cCrossoverBlock(const cCreateArguments& args);
    /** Stops listening to "Enable". */
    ~cCrossoverBlock() override;

    /** The time the high band takes to fade into "lo" when "Enable" switches off while the signal plays. */
    static constexpr float kSplitFadeOutSeconds = 0.03f;
    /** The time it takes to fade back out of "lo" into "hi" when "Enable" switches on while the signal plays. */
    static constexpr float kSplitFadeInSeconds = 0.003f;

    /** Stores the rate, clears both bands and every filter memory, ends any fade, forces new coefficients. */
    void prepare(float sampleRate) override;
    /** Fills batch with the low band for "lo" (1000), with the high band for any other port. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the sleeping consumers of "lo" and then "hi". */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "Enable" switched on: wakes both outputs and starts the steep section from zero memory (keeping it
        while the high band still fades out). */
    void objectChanged(int id, int userId) override;

    /** The band filters (for inspection). */
    const cCrossoverSplitter& getSplitter() const noexcept { return fSplitter; }

private:
    /** Makes both bands for the batch's time stamp (pulling the input into batch when enabled). */
    void computeBands(cAudioBatchBuffer& batch) noexcept;
    /** Tells the consumers of both bands when the split was switched since the previous batch with signal. */
    void noteSplitState(bool on, bool signal, int32_t timeStamp) noexcept;
    /** Moves the split bands of in's first channels toward the state asked for, sample by sample. */
    void fadeSplit(const cAudioBatchBuffer& in, int32_t channels, float target) noexcept;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fLoOutput = nullptr;
    cConnection* fHiOutput = nullptr;
    int32_t fLastTimeStamp = -1;
    bool fSplitOn = false;           // whether the last batch with signal was split
    int32_t fLastSignalStamp = -1;   // time stamp of that batch
    float fHighShare = 0.0f;         // how much of the high band leaves on "hi" (1 split, 0 all on "lo")
    float fFadeInStep = 1.0f;        // the change of fHighShare per sample while fading in
    float fFadeOutStep = 1.0f;       // and while fading out

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fFreq;
    Model::cFloatWrap fSteepness;
    int fEnableId = -1;
    int fTimeStampId = -1;

    cAudioBatchBuffer fLow;
    cAudioBatchBuffer fHigh;
    cCrossoverSplitter fSplitter;
};

/** Makes a crossover block (type "cCrossover"). */
pBlock createCrossoverBlock(const cCreateArguments& args);

} // namespace Block
