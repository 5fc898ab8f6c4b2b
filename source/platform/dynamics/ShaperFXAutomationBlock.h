#pragma once
// The macro automation block: its audio passes through unchanged; its work is
// turning the product's ten "sfx_" macros into the 21 parameters of the
// shaping chain (see mapShaperFXMacros). The macros and targets are plain
// global store keys, not prefixed. Every change of a macro runs the whole
// mapping; the store tells the target blocks only of values that moved.
//
// Macro changes arrive through the first queued handle, so on the audio
// thread at the start of a batch; prepare maps once in the thread that
// prepares the graph. No lock of its own.
//
// While "sfx_Bypass" is on the whole chain is a pure delay and every change
// reaches it through this block: the block turns the engine's
// "SkipRestingGraph" on, so that the engine may leave the chain out once it
// has settled, and off again with bypass.

#include <array>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dynamics/ShaperFXAutomationMap.h"
#include "platform/model/Model.h"

namespace Block
{

class cShaperFXAutomationBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Finds or makes the ten macros (absent ones with their defaults) and listens to them. */
    explicit cShaperFXAutomationBlock(const cCreateArguments& args);
    /** Stops listening to the macros. */
    ~cShaperFXAutomationBlock() override;

    /** Finds or makes the 21 targets (absent ones with their defaults) and maps the macros once. */
    void prepare(float sampleRate) override;
    /** Runs the mapping: userId < 0 for prepare, else a change of macro id. */
    void objectChanged(int id, int userId) override;

protected:
    /** Does nothing: the batch passes unchanged. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    std::array<int, kShaperFXMacroCount> fMacroIds{};
    std::array<int, kShaperFXTargetCount> fTargetIds{};
    int fSkipRestingGraphId = -1;
    bool fTargetsFound = false;
    Model::pStore fStore;
};

/** Makes a macro automation block (type "cShaperFXAutomation"). */
pBlock createShaperFXAutomationBlock(const cCreateArguments& args);

} // namespace Block
