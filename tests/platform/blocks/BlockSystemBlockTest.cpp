/*
 * Tests the base classes of audio and MIDI blocks: ports and names, batches pulled through small
 * graphs, and teardown. Data is pulled from the end of a chain: a consumer asks for a batch with
 * its time stamp set, and the block pulls its own input before it processes. Wake-ups travel the
 * other way, from source to consumer, and a connection that has gone to sleep is not pulled until
 * one arrives. MIDI blocks are prepared before they are pulled, and they make their events once
 * per stamp. The teardown tests share a record through a global pointer, which the fixture sets
 * before any block exists.
 */
#include "platform/blocks/BlockSystemBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemFactory.h"

#include "BlockTestBlocks.h"
#include "../../utilities/TraceCapture.h"
#include "utilities/AudioThreadFailures.h"

using namespace BlockTest;

namespace
{

struct PortRow
{
    std::string name;
    int32_t index;
};

// One channel count is enough for a row, because all ports of a filter are expected to have the
// same width.
struct ArgumentCase
{
    const char* argument;
    int32_t channels;
    std::vector<PortRow> ports;
};

class cDoubleOutFilter : public cPassFilter
{
public:
    explicit cDoubleOutFilter(const Block::cCreateArguments& args) : cPassFilter(args)
    {
        // The base constructor has already registered "out" at 1000. The new index is free, so it
        // is the repeated name alone that makes this throw.
        fPortManager->registerPort(&fSecond, "out", 1001, 2);
    }

private:
    Block::cConnection* fSecond = nullptr;
};

/** A source of value at gain, pulled through a pass filter by a second one. */
struct cSourceFilterSink
{
    // Only the graph is built here; nothing runs until a test pulls the sink.
    cSourceFilterSink(float value, float gain)
        : source(std::make_shared<cSource>(makeArgs("Root/s", "", store), value, gain)),
          filter(std::make_shared<cPassFilter>(makeArgs("Root/f", "", store))),
          sink(std::make_shared<cPassFilter>(makeArgs("Root/g", "", store)))
    {
        connect(source, "out", filter, "in");
        connect(filter, "out", sink, "in");
    }

    // Declared first because members are initialised in this order and the three blocks need the
    // store in their arguments.
    Model::pStore store = Model::createStore(64);
    std::shared_ptr<cSource> source;
    std::shared_ptr<cPassFilter> filter;
    std::shared_ptr<cPassFilter> sink;
};

} // namespace

TEST(abcFilterTest, ArgumentTextGivesChannelsAndPorts)
{
    // Inputs count up from 0 and outputs from 1000. The side chain takes input index 1, so the
    // output keeps its index either way.
    const std::vector<PortRow> plain = {{"in", 0}, {"out", 1000}};
    const std::vector<PortRow> sideChain = {{"in", 0}, {"insidechain", 1}, {"out", 1000}};
    const ArgumentCase cases[] = {
        {"", 2, plain},
        {"mono", 1, plain},
        {"mono,gain,3", 1, plain},
        {"Mono", 2, plain},           // the test is case-sensitive
        {"stereo,", 2, plain},
        {"sidechain", 2, sideChain},
        {"sidechain,mono", 2, sideChain},
        {"mono,sidechain", 1, plain}, // both words are only looked for at the start
    };
    for (const ArgumentCase& c : cases)
    {
        SCOPED_TRACE(c.argument);
        auto filter = std::make_shared<cPassFilter>(makeArgs("Root/f", c.argument));
        const Block::pPortManager ports = filter->getPortManager();
        ASSERT_EQ(ports->getPorts().size(), c.ports.size());
        for (size_t i = 0; i < c.ports.size(); ++i)
        {
            EXPECT_EQ(ports->getPorts()[i], c.ports[i].index);
            EXPECT_EQ(ports->getPortName(c.ports[i].index, false), c.ports[i].name);
            EXPECT_EQ(ports->getPortChannels(c.ports[i].index), c.channels);
        }
        EXPECT_EQ(filter->getNumChannels(), c.channels);
        EXPECT_EQ(filter->hasSideChain(), c.ports.size() == 3);
        // With the flag set, the name is qualified by the full path of the block; without it, only
        // the bare port name comes back.
        EXPECT_EQ(ports->getPortName(1000, true), "Root/f.out");
    }
}

TEST(abcBlockTest, NameIsTheLastPathComponent)
{
    // The name is what follows the last slash: the whole path if there is none, and empty if the
    // path ends in one.
    const std::pair<const char*, const char*> cases[] = {
        {"Root/fx/comp", "comp"}, {"comp", "comp"}, {"Root/", ""}};
    for (const auto& [path, name] : cases)
    {
        cPassFilter filter(makeArgs(path));
        EXPECT_EQ(filter.getName(), name) << path;
        EXPECT_EQ(filter.getPath(), path);
        EXPECT_EQ(filter.getTypeName(), "cTest");
        EXPECT_EQ(filter.getBlock(), &filter);
        // A filter made on its own has no owner, and it offers no construct, the interface through
        // which a container takes child blocks.
        EXPECT_EQ(filter.getOwner(), nullptr);
        EXPECT_EQ(filter.getConstruct(), nullptr);
    }
}

TEST(abcBlockTest, RegisteringANameTwiceThrowsAndChangesNothing)
{
    try
    {
        // The exception leaves the constructor, so no filter comes into being and the line below
        // is reached only if nothing was thrown.
        cDoubleOutFilter filter(makeArgs("Root/f"));
        FAIL() << "no exception";
    }
    catch (const Block::cConnectException& error)
    {
        EXPECT_STREQ(error.what(), "Port already registred: out");
    }

    // The same rule on a bare port manager, which survives the exception and can be inspected: the
    // first port keeps its index and its two channels, and the refused one leaves no trace.
    Block::cPortManager ports(nullptr);
    ports.registerPort(nullptr, "out", 1000, 2);
    EXPECT_THROW(ports.registerPort(nullptr, "out", 1001, 1), Block::cConnectException);
    EXPECT_EQ(ports.getPorts(), std::vector<int32_t>{1000});
    EXPECT_EQ(ports.getPortChannels(1000), 2);
}

TEST(abcFilterTest, ResetStateOnlyAfterASkippedBatch)
{
    struct Case
    {
        const char* name;
        std::vector<int32_t> stamps;
        // A batch follows on if its stamp is 64 above the last one, counted modulo 2^24; a
        // repeated stamp does not reset either. A new filter accepts 0 as its first stamp but
        // treats 64 or more as a gap. So {128, 128} resets once, for the first batch. For {2^24 -
        // 128, 64} the first stamp is a gap, and the second lies 192 further on, past the wrap,
        // where 64 was due, which makes two resets.
        int resets;
    };
    const Case cases[] = {
        {"consecutive", {0, 64, 128}, 0},
        {"one batch skipped", {0, 192}, 1},
        {"first batch at 0", {0}, 0},
        {"first batch above 63", {64}, 1},
        {"wrap to a small stamp", {(1 << 24) - 64, 0, 64}, 1}, // only the first (stale) batch resets
        {"same stamp again", {128, 128}, 1},
        {"skipped across the wrap", {0, (1 << 24) - 6400, 1024}, 2},
        {"skipped from just before the wrap", {(1 << 24) - 128, 64}, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto filter = std::make_shared<cPassFilter>(makeArgs("Root/f"));
        Block::cAudioBatchBuffer batch(2);
        for (int32_t stamp : c.stamps)
        {
            // The stamp is the only thing that changes between calls; the filter has to find the
            // gap by comparing it with the one it saw last.
            batch.fTimeStamp = stamp;
            filter->process(1000, batch);
        }
        EXPECT_EQ(filter->resets, c.resets);
        EXPECT_EQ(filter->batches, static_cast<int>(c.stamps.size()));
    }
}

// A filter whose output went non-finite after all passes that batch as zeros, still flagged as signal (gain
// 1), and is reset, so the next batch starts from rest; a finite batch passes untouched, bit for bit.
TEST(abcFilterTest, NonFiniteOutputPassesAsZerosAndResetsTheFilter)
{
    class cPoisonFilter final : public Block::abcFilter
    {
    public:
        using abcFilter::abcFilter;
        // Written over one sample of each batch; the test changes it between batches.
        float poison = 0.25f;
        int resets = 0;

    protected:
        void resetState() noexcept override { ++resets; }
        void processAudio(Block::cAudioBatchBuffer& batch) noexcept override
        {
            for (int32_t c = 0; c < batch.fNumChannels; ++c)
                for (float& sample : batch.channel(c))
                    sample = 0.5f;
            // The last sample of the last channel, so a check that stopped early or looked at the
            // first channel only would miss it.
            batch.fChannels[1][63] = poison;
            batch.fGain = 1.0f;
        }
    };
    auto filter = std::make_shared<cPoisonFilter>(makeArgs("Root/f"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    // 3e38 is still finite, as a float reaches about 3.4e38, and must pass unchanged. A check that
    // added samples up could overflow on it: 3e38 + 3e38 is already infinite.
    for (const float poison : {0.25f, std::nanf(""), INFINITY, -INFINITY, 3e38f})
    {
        SCOPED_TRACE(poison);
        filter->poison = poison;
        // Taken anew in each round because the filter and its count live on through all five
        // values.
        const int resets = filter->resets;
        batch.fTimeStamp = stamp;
        // Stamps run on without a gap from 0, so a reset seen here can come only from the
        // non-finite output.
        stamp += 64;
        filter->process(1000, batch);
        const bool finite = std::isfinite(poison);
        EXPECT_EQ(batch.fGain, 1.0f);
        EXPECT_EQ(filter->resets, resets + (finite ? 0 : 1));
        EXPECT_EQ(batch.fChannels[1][63], finite ? poison : 0.0f);
        // The whole batch is cleared, not just the bad sample: this one was a good 0.5 in the
        // other channel.
        EXPECT_EQ(batch.fChannels[0][0], finite ? 0.5f : 0.0f);
    }
    batch.fChannels[0][0] = 1.0f;
    // The samples are all finite at this point, so only the gain can make the check fail.
    batch.fGain = INFINITY;
    EXPECT_FALSE(batch.isFinite()) << "an infinite lazy gain counts too";
}

// A non-finite input batch costs that batch only: the filter's consumer keeps pulling it, so the next finite
// batch reaches the end of the chain although the filter's own input never slept (no wake-up would come).
TEST(abcFilterTest, NonFiniteInputBatchLeavesTheChainAwakeForTheNextBatch)
{
    const float poisons[] = {std::nanf(""), INFINITY, -INFINITY};
    for (const float poison : poisons)
    {
        SCOPED_TRACE(poison);
        cSourceFilterSink chain(0.5f, 1.0f);
        auto& [store, source, filter, sink] = chain;

        Block::cAudioBatchBuffer batch(2);
        source->value = poison;
        pull(sink, "out", batch, 0);
        // The gain must stay at 1 although the samples are zeros. A gain of 0 would read as
        // silence and put the sink's connection to sleep, and since the source never went silent,
        // nobody would send a wake-up.
        EXPECT_EQ(batch.fGain, 1.0f);
        EXPECT_EQ(batch.fChannels[0][0], 0.0f);
        EXPECT_EQ(filter->resets, 1);

        source->value = 0.5f;
        for (const int32_t stamp : {64, 128})
        {
            pull(sink, "out", batch, stamp);
            EXPECT_EQ(batch.fGain, 1.0f);
            EXPECT_EQ(batch.fChannels[1][63], 0.5f);
        }
        // One pull for each of the stamps 0, 64 and 128: the bad batch put no connection to sleep.
        EXPECT_EQ(source->pulls, 3);
        EXPECT_EQ(sink->batches, 3);
        EXPECT_EQ(sink->resets, 0) << "the sink only ever saw finite batches";
        EXPECT_TRUE(filter->outputRecord()->fActive);
    }
}

TEST(abcFilterTest, SilentInputSleepsUntilWokenAndWakesPassOnOnce)
{
    // The source is silent through its gain of 0, while its samples are 1.0; the gain is what
    // decides about sleep.
    cSourceFilterSink chain(1.0f, 0.0f);
    auto& [store, source, filter, sink] = chain;

    Block::cAudioBatchBuffer batch(2);
    // The first pull has to run the whole chain, because only the batch that comes back shows that
    // the input is silent.
    pull(sink, "out", batch, 0);
    EXPECT_EQ(source->pulls, 1);
    EXPECT_EQ(batch.fGain, 0.0f);

    // Asleep: neither the silent source nor the filter is pulled again.
    pull(sink, "out", batch, 64);
    EXPECT_EQ(source->pulls, 1);
    EXPECT_EQ(filter->batches, 1);
    EXPECT_FALSE(filter->inputRecord().fActive);

    // Signal returns: the wake-up travels down the sleeping connections, once.
    source->gain = 1.0f;
    // Raising the gain is not enough, as nobody pulls a sleeping source. The wake starts at output
    // port 1000 and carries the stamp from which signal is expected.
    source->wake(1000, 128);
    EXPECT_EQ(filter->wakes, 1);
    EXPECT_EQ(sink->wakes, 1);
    // The connections are awake again by now, so a second wake stops at the first of them and the
    // count stays at 1.
    source->wake(1000, 128);
    EXPECT_EQ(filter->wakes, 1);

    pull(sink, "out", batch, 128);
    EXPECT_EQ(source->pulls, 2);
    EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 1.0f);
    EXPECT_FLOAT_EQ(sink->lastGain, 1.0f);
}

TEST(abcFilterTest, UnconnectedInputIsSilent)
{
    auto filter = std::make_shared<cPassFilter>(makeArgs("Root/f"));
    Block::cAudioBatchBuffer batch(2);
    // Preset to 1, so that the 0 read afterwards must have been written by the pull.
    batch.fGain = 1.0f;
    pull(filter, "out", batch, 0);
    EXPECT_EQ(filter->lastGain, 0.0f);
    EXPECT_EQ(batch.fGain, 0.0f);
}

TEST(abcMidiFilterTest, TwoConsumersGetTheSameEventsFromOneRun)
{
    auto store = Model::createStore(64);
    auto source = std::make_shared<cMidiSource>(makeArgs("Root/m", "", store),
                                                std::vector<PlugWrap::cMidiEvent>{midi(3, 0x90, 60, 100)});
    source->prepare(48000.0f);
    Block::cMidiBatch first;
    Block::cMidiBatch second;
    // The equal stamp is what marks the second request as a repeat, to be answered from the events
    // already made.
    first.fTimeStamp = second.fTimeStamp = 64;
    source->processMidi(1000, first);
    source->processMidi(1000, second);
    EXPECT_EQ(source->runs, 1);
    ASSERT_EQ(first.fCount, 1);
    // Compares pointers, not contents: both batches refer to the same events, which a batch does
    // not own.
    EXPECT_EQ(first.fEvents, second.fEvents);
    EXPECT_EQ(second.fCount, 1);

    Block::cMidiBatch next;
    next.fTimeStamp = 128;
    // A new stamp makes the block run again; the stored events serve only the stamp they were made
    // for.
    source->processMidi(1000, next);
    EXPECT_EQ(source->runs, 2);
}

TEST(abcMidiFilterTest, InputSleepsAfterEveryPullUntilWoken)
{
    auto store = Model::createStore(64);
    auto source = std::make_shared<cMidiSource>(makeArgs("Root/m", "", store),
                                                std::vector<PlugWrap::cMidiEvent>{midi(0, 0x90, 60, 100)});
    auto through = std::make_shared<cMidiThrough>(makeArgs("Root/t", "", store));
    connect(source, "outMidi", through, "inMidi");
    source->prepare(48000.0f);
    through->prepare(48000.0f);

    for (int32_t stamp : {0, 64})
    {
        Block::cMidiBatch batch;
        batch.fTimeStamp = stamp;
        through->processMidi(1000, batch);
    }
    // Unlike an audio input, which sleeps on silence, the MIDI input sleeps even after a pull that
    // brought an event. The pull at 64 therefore finds nothing and leaves the source's run count
    // at 1.
    EXPECT_EQ(through->inputCounts, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(source->runs, 1);

    // A source with new events must announce them this way, or the batch at 128 would stay empty
    // like the one at 64.
    source->wake(1000, 128);
    Block::cMidiBatch batch;
    batch.fTimeStamp = 128;
    through->processMidi(1000, batch);
    EXPECT_EQ(batch.fCount, 1);
    EXPECT_EQ(source->runs, 2);
}

namespace
{

/** A MIDI block with a given output rule; it notes when its stamp work and its events run, and what input it saw. */
class cRuleBlock : public Block::abcMidiFilter
{
public:
    // The source is passed in only so that its run count can be read; the input itself comes
    // through the connection.
    cRuleBlock(const Block::cCreateArguments& args, Block::eMidiOutput output, const cMidiSource* source)
        : abcMidiFilter(args, output), source(source)
    {
    }

    const cMidiSource* source;
    std::vector<std::string> calls;

protected:
    void beginTimeStamp(int32_t timeStamp) noexcept override
    {
        // The run count in the text fixes the order: "after 0 runs" proves that the stamp work
        // came before the input was pulled.
        calls.push_back("begin " + std::to_string(timeStamp) + " after " + std::to_string(source->runs) + " runs");
    }
    void processMidiEvents(const Block::cMidiBatch& input) noexcept override
    {
        calls.push_back("events " + std::to_string(input.fTimeStamp) + " of " + std::to_string(input.fCount));
        for (const PlugWrap::cMidiEvent& event : input.events())
            emit(midi(event.fSampleOffset, 0x80, event.fData1, 0));
    }
};

} // namespace

TEST(abcMidiFilterTest, TheOutputRuleSaysWhatLeavesAndWhatARepeatedStampGets)
{
    // A second request of a stamp comes pre-filled, so leaving it as it came shows.
    const PlugWrap::cMidiEvent stale[1] = {midi(9, 0xB0, 1, 2)};
    // With kOwnEvents a repeat gets the block's events again, and beginTimeStamp is not called.
    // The two passing rules hand the input on and call beginTimeStamp first; they differ only in
    // the repeat, where one leaves the batch as it came, with its stale 0xB0, and the other
    // empties it.
    struct
    {
        Block::eMidiOutput output;
        uint8_t firstStatus;        // what the first request gets: the block's own events or the input's
        int32_t repeatCount;        // what the repeated request holds afterwards
        uint8_t repeatStatus;
        std::vector<std::string> calls;
    } const cases[] = {
        {Block::eMidiOutput::kOwnEvents, 0x80, 1, 0x80, {"events 64 of 1"}},
        {Block::eMidiOutput::kPassInputLeavingRepeats, 0x90, 1, 0xB0, {"begin 64 after 0 runs", "events 64 of 1"}},
        {Block::eMidiOutput::kPassInputEmptyingRepeats, 0x90, 0, 0, {"begin 64 after 0 runs", "events 64 of 1"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.output));
        auto store = Model::createStore(64);
        auto source = std::make_shared<cMidiSource>(makeArgs("Root/m", "", store),
                                                    std::vector<PlugWrap::cMidiEvent>{midi(3, 0x90, 60, 100)});
        auto block = std::make_shared<cRuleBlock>(makeArgs("Root/r", "", store), c.output, source.get());
        connect(source, "outMidi", block, "inMidi");
        source->prepare(48000.0f);
        block->prepare(48000.0f);
        source->wake(1000, 64);

        Block::cMidiBatch first;
        first.fTimeStamp = 64;
        block->processMidi(1000, first);
        ASSERT_EQ(first.fCount, 1);
        EXPECT_EQ(first.fEvents[0].fStatus, c.firstStatus);
        EXPECT_EQ(first.fTimeStamp, 64);

        Block::cMidiBatch repeat;
        repeat.fTimeStamp = 64;
        repeat.fEvents = stale;
        repeat.fCount = 1;
        block->processMidi(1000, repeat);
        ASSERT_EQ(repeat.fCount, c.repeatCount);
        if (c.repeatCount > 0)
        {
            // Read only if an event is left, because an emptied batch has no first event to look
            // at.
            EXPECT_EQ(repeat.fEvents[0].fStatus, c.repeatStatus);
        }
        EXPECT_EQ(block->calls, c.calls) << "the input is pulled and the events made once per stamp";
        EXPECT_EQ(source->runs, 1);
    }
}

namespace
{

// A MIDI block that doubles every event onto the channel eight above, through emit, as a chord block does.
class cMidiDoubler : public Block::abcMidiFilter
{
public:
    using abcMidiFilter::abcMidiFilter;

protected:
    // Offers twice as many events as it receives, so an input of more than half the room overflows
    // it.
    void processMidiEvents(const Block::cMidiBatch& input) noexcept override
    {
        for (const PlugWrap::cMidiEvent& event : input.events())
        {
            emit(event);
            PlugWrap::cMidiEvent copy = event;
            // The channel is the low four bits and the sum is masked to them, so it wraps without
            // touching the message type: 0x91 becomes 0x99 and 0x9F becomes 0x97.
            copy.fStatus = static_cast<uint8_t>((event.fStatus & 0xF0) | ((event.fStatus + 8) & 0x0F));
            emit(copy);
        }
    }
};

} // namespace

// Doubling a dense batch overflows the block's room: what is dropped is counted and said once per batch through
// the graph's failure sink (the idle reports it), and every note the receiver heard begin still ends.
TEST(abcMidiFilterTest, EventsEmittedBeyondTheRoomAreCountedNotedOncePerBatchAndNotesStillEnd)
{
    auto store = Model::createStore(64);
    auto source = std::make_shared<cMidiScheduleSource>(makeArgs("Root/keys", "", store));
    auto doubler = std::make_shared<cMidiDoubler>(makeArgs("Root/chord", "", store));
    connect(source, "outMidi", doubler, "inMidi");
    auto failures = std::make_shared<cAudioThreadFailures>();
    {
        // The room of 300 events and the failure sink apply while the scope object lives, so both
        // blocks have to be prepared inside these braces.
        const Block::cPrepareContext context{300, failures};
        const Block::cScopedPrepareContext scope(context);
        prepareWithPorts(source, 48000.0f);
        prepareWithPorts(doubler, 48000.0f);
    }
    std::vector<PlugWrap::cMidiEvent> ons;
    std::vector<PlugWrap::cMidiEvent> offs;
    for (int i = 0; i < 200; ++i)
    {
        // The 200 notes fill channel 0 with keys 0 to 127 and channel 1 with keys 0 to 71. No note
        // occurs twice, and the doubled copies land on channels 8 and 9, clear of the originals.
        const auto channel = static_cast<uint8_t>(i / 128);
        const auto key = static_cast<uint8_t>(i % 128);
        ons.push_back(midi(i % Block::kBatchSize, static_cast<uint8_t>(0x90 | channel), key, 100));
        offs.push_back(midi(i % Block::kBatchSize, static_cast<uint8_t>(0x80 | channel), key, 0));
    }
    source->at(0, ons);    // 400 note-ons emitted into a room of 300
    source->at(64, offs);  // 400 note-offs: every ending is kept beyond the room
    source->at(128, ons);  // the next take overflows again
    source->at(192, offs);

    cMidiCollector collector(doubler, source.get());
    // Runs the batch at 0 only: 400 events are emitted, 300 arrive and 100 are dropped.
    collector.run(1);
    EXPECT_EQ(collector.received.size(), 300u);
    EXPECT_EQ(doubler->getDroppedMidiEvents(), 100);
    EXPECT_EQ(failures->getCount(), 1) << "one batch that dropped: one note";
    const std::optional<cAudioThreadFailure> failure = failures->takeNew();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "MIDI events dropped by block Root/chord: more than 300 in one batch");

    // Covers the stamps 64, 128 and 192. Only the note-ons at 128 add to the dropped count,
    // another 100; the two batches of note-offs add nothing although each exceeds the room.
    collector.run(3);
    EXPECT_EQ(doubler->getDroppedMidiEvents(), 200);
    EXPECT_EQ(failures->getCount(), 2);

    // Notes in pairs, as the receiver hears them: no note-off before its note-on, none left sounding.
    std::vector<int> sounding(16 * 128, 0);
    size_t noteOffs = 0;
    for (const cReceivedMidi& received : collector.received)
    {
        const PlugWrap::cMidiEvent& event = received.event;
        int& count = sounding[static_cast<size_t>(event.fStatus & 0x0F) * 128 + event.fData1];
        if ((event.fStatus & 0xF0) == 0x90)
            ++count;
        else
        {
            ++noteOffs;
            // Held at zero because more endings than beginnings arrive: each take delivers 300
            // note-ons but 400 note-offs, so 100 of them meet a note that was dropped.
            count = std::max(count - 1, 0);
        }
    }
    // Two takes of 400: no ending is lost, not even one whose note-on was dropped.
    EXPECT_EQ(noteOffs, 800u);
    for (size_t slot = 0; slot < sounding.size(); ++slot)
        EXPECT_EQ(sounding[slot], 0) << "channel " << slot / 128 << " key " << slot % 128;
}

class abcMidiFilterTraceTest : public TraceFixture
{
};

TEST_F(abcMidiFilterTraceTest, UnconnectedInputYieldsEmptyBatchesAndLogsOnce)
{
    auto through = std::make_shared<cMidiThrough>(makeArgs("Root/t"));
    // Counts afresh over all captured texts at each call, so the check at the end also covers
    // whatever the pulls might have added.
    const auto loggedLines = [&] {
        int logged = 0;
        for (const std::string& text : capture.texts())
            logged += text.find("Port not connected: inMidi") != std::string::npos;
        return logged;
    };
    through->prepare(48000.0f);
    Block::iProcessor* input = portOf(through, "inMidi");
    // The graph prepares its blocks' ports: said then, off the audio thread; pulling the port traces nothing.
    input->prepare(48000.0f);
    // Preparing the port a second time must not repeat the message.
    input->prepare(48000.0f);
    EXPECT_EQ(loggedLines(), 1);
    for (int32_t stamp : {0, 64, 128})
    {
        Block::cMidiBatch batch;
        batch.fTimeStamp = stamp;
        input->processMidi(0, batch);
        EXPECT_EQ(batch.fCount, 0);
        // An empty batch has a null event pointer, so the count has to be checked before the
        // events are read.
        EXPECT_EQ(batch.fEvents, nullptr);
        Block::cMidiBatch out;
        out.fTimeStamp = stamp;
        // The block itself copes with the missing connection too, and simply yields an empty
        // batch.
        through->processMidi(1000, out);
        EXPECT_EQ(out.fCount, 0);
    }
    EXPECT_EQ(loggedLines(), 1);
}

// ---------------------------------------------------------------------------
// Teardown: nothing from another thread reaches a block while it is destroyed

namespace
{

/** What listening blocks saw when their destructors began, and a delivery that takes its time. */
struct cTeardownRecord
{
    // Guards the two vectors. The flags are atomic instead, as the delivering thread sets them
    // while the test thread reads them.
    std::mutex mutex;
    std::vector<int> listenersSeen; // on the shared parameter handle, at each destructor's start
    std::vector<size_t> drivesSeen;
    std::atomic<bool> deliveryInside{false};
    std::atomic<bool> deliveryFinished{false};
    // True if no delivery had entered a block, or if it had already left again, when the
    // destructor began.
    std::atomic<bool> finishedBeforeDestructor{false};
    // A plain int, so it has to be set before the delivering thread starts.
    int slowDeliveryMs = 0;
};
// Blocks come out of the factory with nothing but their create arguments, so they reach the record
// through this pointer. They use it without a null check, and so must be gone before TearDown
// clears it.
cTeardownRecord* gTeardown = nullptr;

/** Listens to its own key through its parameter handle and keeps a drive entry, as many block types do. */
class cListeningTestBlock final : public Block::abcFilter, public Model::iObserver
{
public:
    explicit cListeningTestBlock(const Block::cCreateArguments& args) : abcFilter(args)
    {
        // The key carries the block's name, so blocks in one store do not share it: "Root/slow"
        // listens to "Key_slow".
        fKey = args.fStore->create(("Key_" + getName()).c_str(), Model::kTypeFloat);
        args.fStore->addListener(args.fParamObserverHandle, fKey, 0, this, false);
        registerDrive(9000);
    }
    // Only reads the counts and removes nothing itself. Whatever has already left the listeners
    // and the drive list must have done so before this body began.
    ~cListeningTestBlock() override
    {
        // What a block's own teardown would touch first: is anybody still calling in?
        gTeardown->finishedBeforeDestructor = gTeardown->deliveryFinished.load() || !gTeardown->deliveryInside.load();
        std::lock_guard<std::mutex> lock(gTeardown->mutex);
        gTeardown->listenersSeen.push_back(fArguments.fParamObserverHandle->countListeners());
        gTeardown->drivesSeen.push_back(fArguments.fDriveManager->getRegistrationCount());
    }
    void objectChanged(int, int) override
    {
        // Set first, to tell the test that the delivery is inside; the sleep then gives the
        // teardown time to collide with it.
        gTeardown->deliveryInside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(gTeardown->slowDeliveryMs));
        gTeardown->deliveryFinished = true;
    }

protected:
    void processAudio(Block::cAudioBatchBuffer&) noexcept override {}

private:
    int fKey = -1;
};

class abcBlockTeardownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gTeardown = &record;
        // The creator only builds the block and adds no teardown of its own, so leaving the
        // listeners and the drive list early must come from the way the factory hands the block
        // out.
        factory.registerType("cListeningTest", [](const Block::cCreateArguments& args) -> Block::pBlock {
            return std::make_shared<cListeningTestBlock>(args);
        });
    }
    void TearDown() override { gTeardown = nullptr; }

    // All blocks get the same handles and the same manager, so the counts taken in one destructor
    // cover its siblings as well.
    Block::pBlock make(const char* path, const char* type)
    {
        return factory.createBlock(Block::cCreateArguments{.fPath = path,
                                                           .fTypeName = type,
                                                           .fStore = store,
                                                           .fObserverHandle = observerHandle,
                                                           .fParamObserverHandle = paramHandle,
                                                           .fDriveManager = driveManager});
    }

    cTeardownRecord record;
    Model::pStore store = Model::createStore(50);
    Model::ObserverHandle observerHandle = store->createObserverHandle(nullptr, false, 16);
    // Made from the store, which therefore has to be declared above both handles.
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 16);
    Block::pDriveManager driveManager = std::make_shared<Block::cDriveManager>();
    Block::cBlockFactory factory;
};

} // namespace

// Each block made by the factory has left the store's listeners and the drive list when its destructor starts; in
// a container every child has, before the first child goes.
TEST_F(abcBlockTeardownTest, FactoryBlocksStopOutsideCallsBeforeTheirDestructorRuns)
{
    {
        Block::pBlock block = make("Root/one", "cListeningTest");
        // Shows that the block really was registered; without this, the zeros checked at the end
        // would prove nothing.
        EXPECT_EQ(paramHandle->countListeners(), 1);
        EXPECT_EQ(driveManager->getRegistrationCount(), 1u);
    }
    {
        Block::pBlock root = make("Root", "cContainer");
        for (const char* name : {"a", "b", "c"})
            root->getConstruct()->addBlock(name, make((std::string("Root/") + name).c_str(), "cListeningTest"));
        EXPECT_EQ(paramHandle->countListeners(), 3);
    }
    // One entry from the single block and three from the container's children. If each child left
    // only when its own turn came, the first destructors would still see their siblings and the
    // last three would read 2, 1, 0.
    EXPECT_EQ(record.listenersSeen, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(record.drivesSeen, (std::vector<size_t>{0, 0, 0, 0}));
}

TEST_F(abcBlockTeardownTest, ConcurrentTeardownWaitsForADeliveryInFlight)
{
    record.slowDeliveryMs = 30;
    Block::pBlock block = make("Root/slow", "cListeningTest");
    // Queues the change for the parameter handle; the block hears of it only when the other thread
    // calls deliverQueued.
    store->setFloat(store->find("Key_slow"), 1.0f);
    std::thread audio([&] { store->deliverQueued(paramHandle); });
    // Waits until the delivery is inside the block. If the reset came first, there would be
    // nothing in flight to wait for and the test would pass without proving anything.
    while (!record.deliveryInside.load())
        std::this_thread::yield();
    // Drops the last reference while objectChanged is still sleeping. The destructor may begin
    // only after that call has returned, so this line is expected to block for the rest of the 30
    // ms.
    block.reset();
    audio.join();
    EXPECT_TRUE(record.finishedBeforeDestructor.load()) << "the destructor ran while a delivery was inside the block";
}
