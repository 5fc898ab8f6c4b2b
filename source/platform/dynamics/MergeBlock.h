#pragma once
// Joins several inputs side by side into one wider output: "i00", "i01", …
// each with the channel count of its cell in the argument's first CSV row,
// and "out" with their sum (input 0 fills the first channels, input 1 the
// next ones, …). Each input keeps its own silence: a silent input gives
// zeros while the others play, and only when every input is silent is the
// merged batch silent. Batches with a signal flag other than 1 are scaled by
// it so the merged batch can carry the flag 1.
//
// Counts are limited to kMaxRoutingInputs inputs of at most
// kMaxRoutingPortChannels channels and kMaxMergedChannels in all; a negative
// count gives 0 channels. An input that does not fit into the buffer the
// consumer hands in is not pulled (reported once at prepare).
//
// Audio thread: process and wake. Neither allocates nor locks.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

class cMergeBlock final : public abcBlock
{
public:
    /** Reads the argument and registers the inputs, then "out". */
    explicit cMergeBlock(const cCreateArguments& args);

    /** Reports consumers of "out" narrower than the merged channels. */
    void prepare(float sampleRate) override;
    /** Pulls every input into its channels of batch and combines their flags, whatever the port. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps (any input's wake-up counts). */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    /** The channel count of each input. */
    const std::vector<int32_t>& getInputChannels() const noexcept { return fInputChannels; }
    /** Channels of "out". */
    int32_t getTotalChannels() const noexcept { return fTotalChannels; }

private:
    std::vector<cConnection> fInputs;
    std::vector<cConnection*> fInputSlots;
    std::vector<int32_t> fInputChannels;
    std::vector<float> fChannelFlags;
    int32_t fTotalChannels = 0;
    cConnection* fOutput = nullptr;
    Model::pStore fStore;
};

/** The channel count of each input that argument asks for, within the routing limits. */
std::vector<int32_t> parseMergeArgument(const std::string& argument);

/** Makes a merge block (type "cMerge"). */
pBlock createMergeBlock(const cCreateArguments& args);

} // namespace Block
