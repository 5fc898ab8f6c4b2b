#pragma once
// Turns a one- or two-channel input "inMono" into the two-channel "out" with
// one gain per output channel. A mono input is copied to both sides. Each
// gain is a constant from the argument or the current value of a global store
// key named there. Equal gains travel as the batch's signal flag, so no
// sample is scaled; different gains scale each channel and leave the flag 1.
// A gain key that moves ramps its channel over a few milliseconds; a key value
// that is no finite number (NaN, an infinity) keeps the gain last used.
//
// Argument: an optional prefix "#i" (input channels from "NumInChannels",
// read in prepare) or "#<n>" (n input channels), then up to two gains
// separated by ",": an item starting with a digit is a constant, any other a
// key name (absent keys leave the gain at 1). Input counts outside 1 … 2 are
// limited into that range, 0 or less giving 2.
//
// Audio thread: process and wake. Neither allocates nor locks.

#include <array>
#include <cstdint>
#include <string>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"

namespace Block
{

class cMonoToStereoBlock final : public abcBlock
{
public:
    /** Reads the argument and registers "inMono" (0) and "out" (1000, two channels); "#" alone throws std::out_of_range. */
    explicit cMonoToStereoBlock(const cCreateArguments& args);

    /** With "#i": takes the input channel count from "NumInChannels". */
    void prepare(float sampleRate) override;
    /** Pulls the input into batch and makes the two output channels there, whatever the port. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    /** Channels pulled from the input (1 or 2). */
    int32_t getInputChannels() const noexcept { return fInputChannels; }
    /** The gain of output channel (0 left, 1 right) as last used. */
    float getGain(int32_t channel) const noexcept { return fGains[static_cast<size_t>(channel & 1)]; }
    /** The store id whose value is the gain of channel, -1 for a constant. */
    int getGainKeyId(int32_t channel) const noexcept { return fGainKeyIds[static_cast<size_t>(channel & 1)]; }

private:
    /** Reads the argument text. */
    void parseArgument(const std::string& text);
    /** Scales both output channels along the gains' ramps and leaves the flag 1. */
    void rampGains(cAudioBatchBuffer& batch, int32_t inputs) noexcept;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    int fInputCountKeyId = -1;
    int32_t fInputChannels = 1;
    int32_t fOutputChannels = 2;
    cConnection* fOutput = nullptr;
    Model::pStore fStore;
    std::array<float, 2> fGains = {1.0f, 1.0f};
    std::array<int, 2> fGainKeyIds = {-1, -1};
    /** Each channel's gain on its way to the value read. */
    std::array<cControlRamp, 2> fRamps;
};

/** Input channel count for a count asked for: 1 stays mono, anything else (0, negative, more than 2) gives 2. */
int32_t monoToStereoInputChannels(long long requested) noexcept;

/** Makes a mono-to-stereo block (type "cMonoToStereo"). */
pBlock createMonoToStereoBlock(const cCreateArguments& args);

} // namespace Block
