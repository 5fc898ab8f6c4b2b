#pragma once
// The crossover block: one stereo input "in", two outputs "lo" (1000) and
// "hi" (1001). With "Enable" above 0 the input is split at "Freq" with the
// slope "Steepness" (see cCrossoverSplitter); otherwise the whole input leaves
// on "lo" and "hi" is silent. The split runs once per batch time stamp,
// whichever output is pulled first; the other output only copies its band.
// Switching the split while the signal plays is told to the consumers of both
// bands (sourceChanged).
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

    /** Stores the rate, clears both bands and the steep memory, and forces new coefficients. */
    void prepare(float sampleRate) override;
    /** Fills batch with the low band for "lo" (1000), with the high band for any other port. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the sleeping consumers of "lo" and then "hi". */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "Enable" switched on: wakes both outputs and starts the steep section from zero memory. */
    void objectChanged(int id, int userId) override;

    /** The band filters (for inspection). */
    const cCrossoverSplitter& getSplitter() const noexcept { return fSplitter; }

private:
    /** Makes both bands for the batch's time stamp (pulling the input into batch when enabled). */
    void computeBands(cAudioBatchBuffer& batch) noexcept;
    /** Tells the consumers of both bands when the split was switched since the previous batch with signal. */
    void noteSplitState(bool on, bool signal, int32_t timeStamp) noexcept;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fLoOutput = nullptr;
    cConnection* fHiOutput = nullptr;
    int32_t fLastTimeStamp = -1;
    bool fSplitOn = false;           // whether the last batch with signal was split
    int32_t fLastSignalStamp = -1;   // time stamp of that batch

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
