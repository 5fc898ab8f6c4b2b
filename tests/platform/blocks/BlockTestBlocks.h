#pragma once
// Small blocks for exercising the block framework: a constant audio source,
// a pass-through filter that records what it saw, a MIDI source and a MIDI
// sink, and helpers that make create arguments and file connections.

#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"

namespace BlockTest
{

/** Create arguments for a block at path with argument text; the store is made when not given. */
inline Block::cCreateArguments makeArgs(const std::string& path, const std::string& argument = "",
                                        Model::pStore store = nullptr)
{
    return Block::cCreateArguments{.fPath = path,
                                   .fTypeName = "cTest",
                                   .fStore = store ? store : Model::createStore(64),
                                   .fArgument = argument};
}

/** Files a connection from fromPort of from to toPort of to, as a container does. */
inline void connect(const Block::pBlock& from, const std::string& fromPort, const Block::pBlock& to,
                    const std::string& toPort)
{
    const Block::cConnection record(from, fromPort, to, toPort, true);
    to->getPortManager()->addConnection(record);
}

/** The port data of a block's named port. */
inline Block::iProcessor* portOf(const Block::pBlock& block, const std::string& name)
{
    const Block::pPortManager manager = block->getPortManager();
    return manager->getPortData(manager->findPort(name));
}

/** Pulls a block's named output port for one time stamp into batch. */
inline void pull(const Block::pBlock& block, const std::string& port, Block::cAudioBatchBuffer& batch,
                 int32_t timeStamp)
{
    batch.fTimeStamp = timeStamp;
    portOf(block, port)->process(Block::kFirstOutputPort, batch);
}

/** Fills every channel with value. */
inline void fill(Block::cAudioBatchBuffer& batch, float value)
{
    for (int32_t c = 0; c < batch.fNumChannels; ++c)
        for (float& sample : batch.channel(c))
            sample = value;
}

/** An audio source: "out" (1000) delivers value with gain on every channel and counts its pulls. */
class cSource : public Block::abcBlock
{
public:
    cSource(const Block::cCreateArguments& args, float value, float gain, int32_t channels = 2)
        : abcBlock(args), value(value), gain(gain)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, channels);
    }

    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        ++pulls;
        fill(batch, value);
        batch.fGain = gain;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t timeStamp) noexcept override
    {
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
    }

    /** The record through which "out" is pulled (null while unconnected). */
    Block::cConnection* outputRecord() const { return fOutput; }

    float value;
    float gain;
    int pulls = 0;

private:
    Block::cConnection* fOutput = nullptr;
};

/** A pass-through filter that counts resets, batches and wake-ups and keeps the last batch it saw. */
class cPassFilter : public Block::abcFilter
{
public:
    explicit cPassFilter(const Block::cCreateArguments& args) : abcFilter(args) {}

    void wake(int32_t port, int32_t timeStamp) noexcept override
    {
        ++wakes;
        abcFilter::wake(port, timeStamp);
    }
    void sourceChanged(int32_t, int32_t) noexcept override { ++sourceChanges; }

    const Block::cConnection& inputRecord() const { return fInput; }
    Block::cConnection* outputRecord() const { return fOutput; }

    int resets = 0;
    int batches = 0;
    int wakes = 0;
    int sourceChanges = 0;
    float lastGain = -1.0f;
    float lastFirstSample = -1.0f;

protected:
    void resetState() noexcept override { ++resets; }
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override
    {
        ++batches;
        lastGain = batch.fGain;
        lastFirstSample = batch.fNumChannels > 0 ? batch.fChannels[0][0] : -1.0f;
    }
};

/** A MIDI block that ignores its input and sends the same events every batch, counting the runs. */
class cMidiSource : public Block::abcMidiFilter
{
public:
    cMidiSource(const Block::cCreateArguments& args, std::vector<PlugWrap::cMidiEvent> events)
        : abcMidiFilter(args), events(std::move(events))
    {
        fNoInput = true;
    }

    std::vector<PlugWrap::cMidiEvent> events;
    int runs = 0;

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        ++runs;
        fEvents.insert(fEvents.end(), events.begin(), events.end());
    }
};

/** A MIDI block that passes its input through and records the input counts it got. */
class cMidiThrough : public Block::abcMidiFilter
{
public:
    explicit cMidiThrough(const Block::cCreateArguments& args) : abcMidiFilter(args) {}

    std::vector<int32_t> inputCounts;

protected:
    void processMidiEvents(const Block::cMidiBatch& input) noexcept override
    {
        inputCounts.push_back(input.fCount);
        fEvents.insert(fEvents.end(), input.events().begin(), input.events().end());
    }
};

/** A MIDI event. */
inline PlugWrap::cMidiEvent midi(int32_t offset, uint8_t status, uint8_t data1, uint8_t data2)
{
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = offset;
    event.fStatus = status;
    event.fData1 = data1;
    event.fData2 = data2;
    return event;
}

} // namespace BlockTest
