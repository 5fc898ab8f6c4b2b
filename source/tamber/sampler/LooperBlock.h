#pragma once
// The looper ("cLooper"): plays one sample over and over without a gap on
// "out", frame by frame at the engine's rate (no resampling, gain, envelope
// or cross-fade). The sample arrives as a sample-source list in its list
// object (prefix + "SampleSourcePtr"), read every batch; a new list restarts
// at frame 0 and is acknowledged through the count object. "inMidi" is
// pulled once after each reset of its record and its events are ignored;
// "HostTempo" is found or created and only viewed.
//
// Construction on the graph's building thread; prepare, process and wake on
// the audio thread, allocation-free.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelWraps.h"
#include "tamber/sampler/SampleSourceHandOver.h"

namespace Block
{

class cLooperBlock final : public abcBlock
{
public:
    explicit cLooperBlock(const cCreateArguments& args);

    /** Stores the rate; the list storage is fixed, so nothing else is reserved. */
    void prepare(float sampleRate) override;
    /** Takes a changed list over and fills one batch of "out" from the loop. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Does nothing. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumer of "out" when that connection sleeps. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;

    int32_t getPlayPosition() const noexcept { return fPlayPos; }
    int32_t getLoopLength() const noexcept { return fLoopLength; }
    const cSampleSourceConsumer& getSource() const noexcept { return fSource; }

private:
    Model::pStore fStore;
    Model::cFloatWrap fHostTempo;
    cSampleSourceConsumer fSource;
    int32_t fLoopLength = 0;
    int32_t fPlayPos = 0;
    int32_t fLoopStart = 0;
    int32_t fLoopEnd = -1;
    cConnection fMidiIn{nullptr, -1, nullptr, -1, true};
    cConnection* fMidiInRecord = &fMidiIn;
    cConnection* fOut = nullptr;
};

/** Makes a looper block (type "cLooper"). */
pBlock createLooperBlock(const cCreateArguments& args);

} // namespace Block
