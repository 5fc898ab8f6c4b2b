#pragma once
// Small blocks for exercising the block framework: a constant audio source,
// a pass-through filter that records what it saw, a MIDI source and a MIDI
// sink, and helpers that make create arguments and file connections. The
// MIDI blocks' tests use the scheduled MIDI source (events per time stamp,
// announced as a driven source would) and the MIDI collector (pulls a
// block's MIDI output batch by batch and keeps what came out).

#include <map>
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

/** Prepares a block and the port data of each of its ports (MIDI ports take their merge room there). */
inline void prepareWithPorts(const Block::pBlock& block, float sampleRate)
{
    block->prepare(sampleRate);
    const Block::pPortManager manager = block->getPortManager();
    for (const int32_t port : manager->getPorts())
        manager->getPortData(port)->prepare(sampleRate);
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

/** A MIDI source whose events are given per time stamp; it ignores its input. */
class cMidiScheduleSource : public Block::abcMidiFilter
{
public:
    explicit cMidiScheduleSource(const Block::cCreateArguments& args) : abcMidiFilter(args) { fNoInput = true; }

    /** Sends events in the batch of timeStamp (added to what is there). */
    void at(int32_t timeStamp, const std::vector<PlugWrap::cMidiEvent>& events)
    {
        auto& batch = schedule[timeStamp];
        batch.insert(batch.end(), events.begin(), events.end());
    }
    /** Wakes the consumer when the batch of timeStamp has events, as a driven source does before the pull. */
    void announce(int32_t timeStamp) noexcept
    {
        if (schedule.count(timeStamp) != 0)
            wake(0, timeStamp);
    }

    std::map<int32_t, std::vector<PlugWrap::cMidiEvent>> schedule;

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        const auto batch = schedule.find(fLastTimeStamp);
        if (batch != schedule.end())
            fEvents.insert(fEvents.end(), batch->second.begin(), batch->second.end());
    }
};

/** One event a collector received, with the time stamp of its batch. */
struct cReceivedMidi
{
    int32_t timeStamp;
    PlugWrap::cMidiEvent event;
};

/** Pulls a block's MIDI output ("outMidi") batch by batch and keeps every event it got. */
class cMidiCollector
{
public:
    explicit cMidiCollector(Block::pBlock block, cMidiScheduleSource* source = nullptr)
        : block(std::move(block)), source(source)
    {
    }

    /** Announces the source's batch (when there is a source), pulls the output for timeStamp and keeps its events. */
    std::vector<PlugWrap::cMidiEvent> pull(int32_t timeStamp)
    {
        if (source)
            source->announce(timeStamp);
        Block::cMidiBatch batch;
        batch.fTimeStamp = timeStamp;
        block->processMidi(Block::kFirstOutputPort, batch);
        std::vector<PlugWrap::cMidiEvent> events(batch.events().begin(), batch.events().end());
        for (const PlugWrap::cMidiEvent& event : events)
            received.push_back({timeStamp, event});
        return events;
    }
    /** Pulls count batches from the stamp after the last one pulled (0 first); returns the events of all of them. */
    std::vector<cReceivedMidi> run(int32_t count)
    {
        const size_t first = received.size();
        for (int32_t i = 0; i < count; ++i)
        {
            pull(nextStamp);
            nextStamp = Block::nextTimeStamp(nextStamp);
        }
        return std::vector<cReceivedMidi>(received.begin() + static_cast<std::ptrdiff_t>(first), received.end());
    }
    /** The received events with exactly this status byte. */
    std::vector<cReceivedMidi> withStatus(uint8_t status) const
    {
        std::vector<cReceivedMidi> out;
        for (const cReceivedMidi& r : received)
            if (r.event.fStatus == status)
                out.push_back(r);
        return out;
    }

    Block::pBlock block;
    cMidiScheduleSource* source;
    std::vector<cReceivedMidi> received;
    int32_t nextStamp = 0;
};

} // namespace BlockTest
