#pragma once
// Passes exactly one of several inputs to "out": the input whose number is
// prefix + "Switch" truncated toward zero. The switch is hard (the new input
// plays from the next batch on); a value that names no input (below 0 after
// truncation, or at or beyond the number of inputs) silences the output and
// stops wake-ups; a change of selection wakes the consumer of "out", so the
// newly selected input is heard from the next batch. Only the selected input
// is pulled.
//
// Argument: the first CSV row, scanned for "in" followed by the number of
// inputs and "ch" followed by the channel count of every port (2 unless
// given), within kMaxRoutingInputs and kMaxRoutingPortChannels.
//
// Audio thread: process, wake and objectChanged (the first handle is
// delivered at the start of a batch). None of them allocates or locks.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"

namespace Block
{

/** What a selector's argument asks for. */
struct cSelectorArguments
{
    /** Number of inputs. */
    int32_t inputs = 0;
    /** Channels of every port. */
    int32_t channels = 2;
};

/** Reads a selector's argument text. */
cSelectorArguments parseSelectorArgument(const std::string& argument);

class cSelectorBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Finds or makes "Switch" and listens to it; registers the inputs, then "out". */
    explicit cSelectorBlock(const cCreateArguments& args);
    /** Stops listening to "Switch". */
    ~cSelectorBlock() override;

    /** Pulls the selected input into batch (silent without one), whatever the port. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** While an input is selected, wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "Switch" changed: the selection follows, and a new input wakes the consumer of "out". */
    void objectChanged(int id, int userId) override;

    /** The selected input, -1 for none. */
    int32_t getSelection() const noexcept { return fSelection; }
    /** Number of inputs. */
    int32_t getNumInputs() const noexcept { return fNumInputs; }

private:
    /** The input that value selects, -1 for none. */
    int32_t selectionOf(float value) const noexcept;

    Model::pStore fStore;
    int fSwitchId = -1;
    int32_t fNumInputs = 0;
    int32_t fSelection = -1;
    /** The time stamp of the last batch pulled. */
    int32_t fLastTimeStamp = -kBatchSize;
    std::vector<cConnection> fInputs;
    std::vector<cConnection*> fInputSlots;
    cConnection* fOutput = nullptr;
};

/** Makes a selector block (type "cSelector"). */
pBlock createSelectorBlock(const cCreateArguments& args);

} // namespace Block
