#pragma once
// The block that hands the host input to the graph. The engine collects each
// batch of host input into a buffer it owns and makes this block (path
// "AudioIn", type "cAudioIn", not in the factory) bound to that buffer; the
// block's one output "out" (1000, two channels) delivers it. When the engine
// finds signal in the input it wakes the block, which wakes whatever sleeps
// on its output.
//
// Everything but construction runs on the audio thread.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

/** Delivers the engine's collected host input batch on its port "out". */
class cAudioInBlock final : public abcBlock
{
public:
    /** Registers "out" (1000, 2 channels); input is the engine's batch, which must outlive the block. */
    cAudioInBlock(const cCreateArguments& args, cAudioBatchBuffer& input);

    /** Copies the input batch into batch (silent input: gain 0, samples left alone). */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the connection on "out" and its consumer when it sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

private:
    cAudioBatchBuffer& fInput;
    cConnection* fOutput = nullptr;
};

/** Makes the audio-in block bound to input. */
pBlock createAudioInBlock(const cCreateArguments& args, cAudioBatchBuffer& input);

} // namespace Block
