/*
 * Exercises the ports that join blocks: summing audio with gains, putting silent connections to
 * sleep and waking them, sharing one pull between consumers, merging MIDI and limiting its events
 * to a prepared room. Blocks are connected through port names and prepared; then a pull on the
 * last block's output travels back through the connection records to the sources. Sources count
 * their pulls, which shows whether a port asked again or handed out what it had kept. Time stamps
 * tell batches apart, so the stamp given to a pull decides whether kept results may serve. The
 * MIDI tests also feed the merged batch to a pair checker that reports hanging notes.
 */
#include "platform/blocks/BlockSystemPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "BlockTestBlocks.h"
#include "../PlugWrap/NotePairChecker.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/MidiEventRoom.h"

using namespace BlockTest;

namespace
{

class BlockGraph : public ::testing::Test
{
protected:
    // A gain of 0 makes the source silent whatever its value, and the tests use that to send its
    // connection to sleep.
    std::shared_ptr<cSource> makeSource(const std::string& name, float value, float gain, int32_t channels = 2)
    {
        return std::make_shared<cSource>(makeArgs("Root/" + name, "", store), value, gain, channels);
    }
    std::shared_ptr<cPassFilter> makeFilter(const std::string& name)
    {
        return std::make_shared<cPassFilter>(makeArgs("Root/" + name, "", store));
    }
    /** A prepared filter whose input sums a and b. */
    std::shared_ptr<cPassFilter> sumInto(const Block::pBlock& a, const Block::pBlock& b)
    {
        auto filter = makeFilter("f");
        connect(a, "out", filter, "in");
        connect(b, "out", filter, "in");
        prepare(filter);
        return filter;
    }
    static void prepare(const Block::pBlock& block)
    {
        // Prepares the block first and then the data of each of its ports. Neighbouring blocks are
        // not reached from here, so a test that needs a source's port prepared has to call this
        // for the source too.
        block->prepare(48000.0f);
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t port : ports->getPorts())
            ports->getPortData(port)->prepare(48000.0f);
    }

    Model::pStore store = Model::createStore(64);
};

struct SumCase
{
    const char* name;
    float valueA;
    float gainA;
    float valueB;
    float gainB;
    float expectedGain;
    float expectedValue; // the stored sample; the signal is sample × gain
};

} // namespace

TEST_F(BlockGraph, PortSumsItsSourcesWithTheirGains)
{
    // With unequal gains the port scales the samples and reports unity: 0.5 × 1 + 2 × 3 = 6.5 at
    // gain 1. With equal gains it adds the bare samples and keeps the gain: 1 + 3 = 4 at gain 0.5,
    // a signal of 2. A silent source drops out, so its sample of 9 must not show and the other
    // source's gain passes unchanged.
    const SumCase cases[] = {
        {"equal unity gains add", 0.25f, 1.0f, 0.5f, 1.0f, 1.0f, 0.75f},
        {"0.5 and 2 are baked in", 1.0f, 0.5f, 3.0f, 2.0f, 1.0f, 0.5f * 1.0f + 2.0f * 3.0f},
        {"equal gains keep theirs", 1.0f, 0.5f, 3.0f, 0.5f, 0.5f, 4.0f},
        {"a silent first source leaves the second", 9.0f, 0.0f, 3.0f, 2.0f, 2.0f, 3.0f},
        {"a silent second source leaves the first", 3.0f, 2.0f, 9.0f, 0.0f, 2.0f, 3.0f},
    };
    for (const SumCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto a = makeSource("a", c.valueA, c.gainA);
        auto b = makeSource("b", c.valueB, c.gainB);
        auto filter = sumInto(a, b);

        Block::cAudioBatchBuffer batch(2);
        pull(filter, "out", batch, 0);
        EXPECT_FLOAT_EQ(batch.fGain, c.expectedGain);
        // The two checks take different channels and opposite ends of the batch, so a sum that
        // covered one channel or stopped early would show.
        EXPECT_FLOAT_EQ(batch.fChannels[0][63], c.expectedValue);
        EXPECT_FLOAT_EQ(batch.fChannels[1][0], c.expectedValue);
    }
}

TEST_F(BlockGraph, SilentSourceSleepsUntilItWakes)
{
    auto loud = makeSource("loud", 1.0f, 1.0f);
    auto quiet = makeSource("quiet", 5.0f, 0.0f);
    auto filter = sumInto(loud, quiet);

    Block::cAudioBatchBuffer batch(2);
    pull(filter, "out", batch, 0);
    // The new stamp forces a fresh pull of the loud source. The quiet one fell asleep at stamp 0
    // and is skipped, so its count stays at 1.
    pull(filter, "out", batch, 64);
    EXPECT_EQ(loud->pulls, 2);
    EXPECT_EQ(quiet->pulls, 1);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 1.0f);

    // Raising the gain alone does not bring the source back, because its sleeping connection is
    // not pulled. The wake call reactivates the connection, and the next pull gives 1 + 5 = 6.
    quiet->gain = 1.0f;
    quiet->wake(1000, 128);
    pull(filter, "out", batch, 128);
    EXPECT_EQ(quiet->pulls, 2);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 6.0f);
}

TEST_F(BlockGraph, TwoConsumersShareOnePull)
{
    for (float gain : {1.0f, 0.0f})
    {
        SCOPED_TRACE(gain);
        auto source = makeSource("s", 0.5f, gain);
        auto first = makeFilter("f1");
        auto second = makeFilter("f2");
        connect(source, "out", first, "in");
        connect(source, "out", second, "in");
        prepare(source);

        Block::cAudioBatchBuffer a(2);
        Block::cAudioBatchBuffer b(2);
        // The mark of -7 shows whether the second pull wrote samples: at gain 1 it must be
        // replaced by 0.5, at gain 0 it must survive.
        fill(b, -7.0f);
        pull(first, "out", a, 64);
        pull(second, "out", b, 64);
        EXPECT_EQ(source->pulls, 1);
        EXPECT_EQ(b.fGain, gain);
        // A silent result is handed on without touching the consumer's samples.
        EXPECT_FLOAT_EQ(b.fChannels[1][0], gain != 0.0f ? 0.5f : -7.0f);
    }
}

TEST_F(BlockGraph, SecondConsumerFiledAfterPrepareGetsItsCacheAtOnce)
{
    auto source = makeSource("s", 0.5f, 1.0f);
    auto first = makeFilter("f1");
    connect(source, "out", first, "in");
    prepare(source);
    prepare(first);

    // The cast reaches the cache and the consumer list, which the test reads directly to see when
    // storage is set up.
    auto* port = static_cast<Block::cPortData*>(portOf(source, "out"));
    EXPECT_EQ(port->getCache().getAllocatedChannels(), 0); // one consumer: nothing to keep

    auto second = makeFilter("f2");
    connect(source, "out", second, "in"); // no prepare follows
    EXPECT_EQ(port->getConsumers().size(), 2u);
    EXPECT_EQ(port->getCache().getAllocatedChannels(), 2);

    Block::cAudioBatchBuffer a(2);
    Block::cAudioBatchBuffer b(2);
    // The first pull has to leave its result in the new cache, since the second one, at the same
    // stamp, must get 0.5 without asking the source again.
    pull(first, "out", a, 0);
    pull(second, "out", b, 0);
    EXPECT_EQ(source->pulls, 1);
    EXPECT_FLOAT_EQ(b.fGain, 1.0f);
    EXPECT_FLOAT_EQ(b.fChannels[0][0], 0.5f);
}

TEST_F(BlockGraph, FeedbackLoopGetsAClearedBatch)
{
    auto source = makeSource("s", 0.25f, 1.0f);
    auto filter = makeFilter("f");
    connect(source, "out", filter, "in");
    connect(filter, "out", filter, "in"); // its own output fed back into its input
    prepare(filter);
    prepare(source);

    Block::cAudioBatchBuffer batch(2);
    // Leftover samples of 9 would show in the result if the looped port passed its batch on
    // without clearing it.
    fill(batch, 9.0f);
    pull(filter, "out", batch, 0);
    // The loop contributes silence that stays awake; the source's signal passes.
    EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.25f);
    const Block::pPortManager ports = filter->getPortManager();
    for (const Block::cConnection& record : ports->getConnections(0))
        EXPECT_TRUE(record.fActive);

    // Pulled on its own, the port being made hands back a cleared unity batch.
    auto loop = makeFilter("loop");
    connect(loop, "out", loop, "in");
    Block::cAudioBatchBuffer alone(2);
    fill(alone, 9.0f);
    pull(loop, "out", alone, 0);
    // These are the values the filter itself saw at its input: unity gain with zero samples. A
    // gain of 0 would count as silence and put the loop's connection to sleep.
    EXPECT_FLOAT_EQ(loop->lastGain, 1.0f);
    EXPECT_FLOAT_EQ(loop->lastFirstSample, 0.0f);
}

namespace
{

/** A MIDI source that hands out the events it holds now at every pull, whatever the stamp, and counts the pulls. */
class cHeldMidiSource final : public Block::abcBlock
{
public:
    explicit cHeldMidiSource(const Block::cCreateArguments& args) : abcBlock(args)
    {
        // Registration receives the address of fOutput, and nothing else in this class sets that
        // pointer. It stays null until a connection fills it, which is why wake tests it first.
        fPortManager->registerPort(&fOutput, "outMidi", Block::kFirstOutputPort, 0);
    }

    void process(int32_t, Block::cAudioBatchBuffer&) noexcept override {}
    void processMidi(int32_t, Block::cMidiBatch& batch) noexcept override
    {
        ++pulls;
        // The batch borrows the vector's storage and copies nothing. Changing events may
        // invalidate a batch handed out earlier, so a test has to finish reading the old batch
        // before it assigns new events.
        batch.fEvents = events.empty() ? nullptr : events.data();
        batch.fCount = static_cast<int32_t>(events.size());
    }
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t timeStamp) noexcept override
    {
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
    }

    std::vector<PlugWrap::cMidiEvent> events;
    int pulls = 0;

private:
    Block::cConnection* fOutput = nullptr;
};

} // namespace

// Time stamps wrap at 2^24 samples, so a port its consumers left asleep for a whole wrap is pulled again at the
// stamp it last made. Its source woke in between: the port must ask it again instead of handing out the old,
// silent batch, which would put the consumer back to sleep behind an awake source for good.
TEST_F(BlockGraph, APortAskedForItsOldStampAfterTheWrapPullsItsWokenSource)
{
    // Both counts are needed because a port with one consumer keeps no cache while a port with two
    // does, so the old result could come back by different ways.
    for (const int consumers : {1, 2})
    {
        SCOPED_TRACE(consumers);
        auto source = makeSource("s", 0.5f, 0.0f);
        std::vector<std::shared_ptr<cPassFilter>> filters;
        for (int i = 0; i < consumers; ++i)
        {
            filters.push_back(makeFilter("f" + std::to_string(i)));
            connect(source, "out", filters.back(), "in");
            prepare(filters.back());
        }
        prepare(source);

        // The same number is used for both rounds and stands in for the wrap: 128 and 128 + 2^24
        // look alike to the port, so the test need not run through the samples between.
        constexpr int32_t kStamp = 128;
        Block::cAudioBatchBuffer batch(2);
        for (const auto& filter : filters)
            pull(filter, "out", batch, kStamp); // silence: every connection on the way sleeps
        EXPECT_EQ(source->pulls, 1);

        // The gain has to be raised before the next pull; a woken source that still gave silence
        // would go straight back to sleep.
        source->gain = 1.0f;
        source->wake(Block::kFirstOutputPort, kStamp); // 2^24 samples later, the same stamp
        for (const auto& filter : filters)
        {
            // The marks make a stale answer visible: had the port handed out its old silent batch,
            // the gain would still be 0 and the samples -7.
            fill(batch, -7.0f);
            batch.fGain = 0.0f;
            pull(filter, "out", batch, kStamp);
            EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
            EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.5f);
        }
        // One pull came from the silent round and one from the round after waking. With two
        // consumers the total is still 2, because the second one is served from the cache.
        EXPECT_EQ(source->pulls, 2) << "one pull for every consumer";
        for (const auto& filter : filters)
            EXPECT_TRUE(filter->outputRecord()->fActive) << "the way to the consumer stays awake";
    }
}

// The same for MIDI: the events of a batch 2^24 samples ago are not played again in place of the new ones (a
// note-off lost there leaves its note sounding).
TEST_F(BlockGraph, AMidiPortAskedForItsOldStampAfterTheWrapMergesItsWokenSource)
{
    auto source = std::make_shared<cHeldMidiSource>(makeArgs("Root/s", "", store));
    auto sink = std::make_shared<cMidiThrough>(makeArgs("Root/t", "", store));
    connect(source, "outMidi", sink, "inMidi");
    prepare(source);
    prepare(sink);

    constexpr int32_t kStamp = 192;
    // The note-on at offset 3 is what a stale merge would repeat; the later note-off at offset 7
    // differs in status and offset, so the two cannot be confused.
    source->events = {midi(3, 0x90, 60, 100)};
    Block::cMidiBatch batch;
    batch.fTimeStamp = kStamp;
    portOf(sink, "inMidi")->processMidi(0, batch);
    ASSERT_EQ(batch.fCount, 1);

    source->events = {midi(7, 0x80, 60, 0)};
    source->wake(Block::kFirstOutputPort, kStamp); // 2^24 samples later, the same stamp
    Block::cMidiBatch later;
    later.fTimeStamp = kStamp;
    // This asks the same input port at the same stamp. The count of 2 below proves that the port
    // went back to the source.
    portOf(sink, "inMidi")->processMidi(0, later);
    ASSERT_EQ(later.fCount, 1);
    EXPECT_EQ(later.fEvents[0].fStatus, 0x80);
    EXPECT_EQ(later.fEvents[0].fSampleOffset, 7);
    EXPECT_EQ(source->pulls, 2);
}

TEST_F(BlockGraph, MidiFromSeveralSourcesMergesInOrder)
{
    auto a = std::make_shared<cMidiSource>(makeArgs("Root/a", "", store),
                                           std::vector<PlugWrap::cMidiEvent>{
                                               midi(5, 0x90, 60, 100), // note-on, loud
                                               midi(5, 0x91, 64, 60),  // note-on, soft
                                               midi(5, 0xB0, 7, 1),    // first controller at 5
                                               midi(9, 0x90, 62, 60),
                                           });
    auto b = std::make_shared<cMidiSource>(makeArgs("Root/b", "", store),
                                           std::vector<PlugWrap::cMidiEvent>{
                                               midi(5, 0x80, 60, 0),  // note-off
                                               midi(5, 0xB1, 7, 2),   // second controller at 5
                                               midi(2, 0xE0, 0, 64),  // earlier pitch bend
                                               midi(9, 0x90, 61, 60), // same velocity, lower note
                                               midi(5, 0xE1, 0, 70),  // pitch bend at 5: with the controllers
                                               midi(5, 0xC1, 3, 0),   // program change at 5: first of all
                                           });
    auto sink = std::make_shared<cMidiThrough>(makeArgs("Root/t", "", store));
    connect(a, "outMidi", sink, "inMidi");
    connect(b, "outMidi", sink, "inMidi");
    for (const Block::pBlock& block : std::vector<Block::pBlock>{a, b, sink})
        prepare(block);

    Block::cMidiBatch batch;
    batch.fTimeStamp = 0;
    portOf(sink, "inMidi")->processMidi(0, batch);
    // Events are sorted by offset first. At offset 5 the program change leads, then controllers
    // and pitch bends in order of arrival (source a before b), then the note-off, then the
    // note-ons from soft to loud: velocity 60 before 100. At offset 9 the velocities are equal and
    // the lower key, 61, goes first. The pitch bend at offset 2 comes third from its source but
    // opens the merge.
    const std::vector<PlugWrap::cMidiEvent> expected = {
        midi(2, 0xE0, 0, 64),  midi(5, 0xC1, 3, 0),    midi(5, 0xB0, 7, 1),   midi(5, 0xB1, 7, 2),
        midi(5, 0xE1, 0, 70),  midi(5, 0x80, 60, 0),   midi(5, 0x91, 64, 60), midi(5, 0x90, 60, 100),
        midi(9, 0x90, 61, 60), midi(9, 0x90, 62, 60),
    };
    ASSERT_EQ(batch.fCount, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.fEvents[i].fSampleOffset, expected[i].fSampleOffset);
        EXPECT_EQ(batch.fEvents[i].fStatus, expected[i].fStatus);
        EXPECT_EQ(batch.fEvents[i].fData1, expected[i].fData1);
        EXPECT_EQ(batch.fEvents[i].fData2, expected[i].fData2);
    }

    // Both sources sleep after the pull; a second pull of the same batch hands out the same merge.
    Block::cMidiBatch again;
    again.fTimeStamp = 0;
    portOf(sink, "inMidi")->processMidi(0, again);
    EXPECT_EQ(again.fCount, batch.fCount);
    EXPECT_EQ(a->runs, 1);
    for (const Block::cConnection& record : sink->getPortManager()->getConnections(0))
        EXPECT_FALSE(record.fActive);
}

// A note of zero length (its note-on and note-off at one offset from one source) still ends when the port merges
// it with another source: its note-off stays after its note-on. A note-off that ends an earlier note, or another
// source's note, still comes before the note-ons of its offset.
TEST_F(BlockGraph, AZeroLengthNoteStillEndsWhenMerged)
{
    struct Case
    {
        const char* name;
        std::vector<PlugWrap::cMidiEvent> first, second;
        std::vector<PlugWrap::cMidiEvent> expected;
    };
    // In each case a note-off has to stay behind the note-on it ends. In the second one a plain
    // sort by kind would put the note-off of key 60 ahead of its note-on at offset 5, and the note
    // would sound on; the expected order is controller, note-on, note-off.
    const Case cases[] = {
        {"the other source sends nothing",
         {midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)},
         {},
         {midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)}},
        {"the other source sends a controller at the same offset",
         {midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)},
         {midi(5, 0xB0, 7, 1)},
         {midi(5, 0xB0, 7, 1), midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)}},
        {"a velocity-0 note-on ends it, beside other notes",
         {midi(5, 0x91, 62, 90), midi(5, 0x91, 62, 0), midi(9, 0xB0, 7, 3)},
         {midi(2, 0x90, 61, 80), midi(5, 0x80, 61, 0)},
         {midi(2, 0x90, 61, 80), midi(5, 0x80, 61, 0), midi(5, 0x91, 62, 90), midi(5, 0x91, 62, 0),
          midi(9, 0xB0, 7, 3)}},
        {"a key struck again: the earlier note ends first, the new one after",
         {midi(0, 0x90, 60, 100), midi(5, 0x80, 60, 0), midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)},
         {midi(1, 0xB0, 7, 1)},
         {midi(0, 0x90, 60, 100), midi(1, 0xB0, 7, 1), midi(5, 0x80, 60, 0), midi(5, 0x90, 60, 100),
          midi(5, 0x80, 60, 0)}},
        {"the other source's note-off of that key still goes first",
         {midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)},
         {midi(0, 0x90, 60, 70), midi(5, 0x80, 60, 0)},
         {midi(0, 0x90, 60, 70), midi(5, 0x80, 60, 0), midi(5, 0x90, 60, 100), midi(5, 0x80, 60, 0)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto a = std::make_shared<cMidiSource>(makeArgs("Root/a", "", store), c.first);
        auto b = std::make_shared<cMidiSource>(makeArgs("Root/b", "", store), c.second);
        auto sink = std::make_shared<cMidiThrough>(makeArgs("Root/t", "", store));
        connect(a, "outMidi", sink, "inMidi");
        connect(b, "outMidi", sink, "inMidi");
        for (const Block::pBlock& block : std::vector<Block::pBlock>{a, b, sink})
            prepare(block);

        Block::cMidiBatch batch;
        batch.fTimeStamp = 0;
        portOf(sink, "inMidi")->processMidi(0, batch);
        // The checker plays the receiver: it follows the note pairs through the batch, and finish
        // gives an empty text when no note is left sounding. This holds apart from the exact
        // order, which the loop below compares.
        NotePairs::cNotePairChecker receiver;
        receiver.feedBatch(0, batch.events());
        EXPECT_EQ(receiver.finish(), "") << "a note hangs";
        ASSERT_EQ(batch.fCount, static_cast<int32_t>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(batch.fEvents[i].fSampleOffset, c.expected[i].fSampleOffset);
            EXPECT_EQ(batch.fEvents[i].fStatus, c.expected[i].fStatus);
            EXPECT_EQ(batch.fEvents[i].fData1, c.expected[i].fData1);
            EXPECT_EQ(batch.fEvents[i].fData2, c.expected[i].fData2);
        }
    }
}

TEST_F(BlockGraph, ASingleSourceKeepsItsOrder)
{
    auto a = std::make_shared<cMidiSource>(
        makeArgs("Root/a", "", store),
        std::vector<PlugWrap::cMidiEvent>{midi(9, 0x90, 60, 100), midi(1, 0xB0, 7, 1)});
    auto sink = std::make_shared<cMidiThrough>(makeArgs("Root/t", "", store));
    connect(a, "outMidi", sink, "inMidi");
    prepare(a);
    prepare(sink);
    Block::cMidiBatch batch;
    batch.fTimeStamp = 0;
    portOf(sink, "inMidi")->processMidi(0, batch);
    ASSERT_EQ(batch.fCount, 2);
    EXPECT_EQ(batch.fEvents[0].fSampleOffset, 9);
}

TEST_F(BlockGraph, FilingAndRemovingTheOwnInputLeavesItUnconnectedAndActive)
{
    auto filter = makeFilter("f");
    auto* input = static_cast<Block::cPortData*>(portOf(filter, "in"));
    // A new filter's input record already draws from the filter's own port data, which makes the
    // record that port's single consumer. This is the link the test removes.
    ASSERT_EQ(filter->inputRecord().fFrom, input);
    ASSERT_EQ(input->getConsumers().size(), 1u);

    const Block::cConnection own = filter->inputRecord();
    filter->getPortManager()->removeConnection(own);
    EXPECT_EQ(filter->inputRecord().fFrom, nullptr);
    EXPECT_EQ(filter->inputRecord().fFromPort, -1);
    EXPECT_EQ(filter->inputRecord().fTo, nullptr);
    EXPECT_EQ(filter->inputRecord().fToPort, -1);
    // The record has to stay active even without a source. The process call below then finds a
    // null source and must answer with gain 0.
    EXPECT_TRUE(filter->inputRecord().fActive);
    EXPECT_TRUE(input->getConsumers().empty());

    Block::cAudioBatchBuffer batch(2);
    batch.fTimeStamp = 0;
    filter->process(1000, batch);
    EXPECT_EQ(batch.fGain, 0.0f);
}

TEST_F(BlockGraph, DirectRecordBetweenBlocksSkipsThePortData)
{
    // The shape a relay-free graph has: the filter's input record pulls the
    // source block itself, and the source's output slot points at that record.
    auto source = makeSource("s", 0.5f, 1.0f);
    auto filter = makeFilter("f");
    // The link to the filter's own port data has to go first, so that the input record is free to
    // take the direct connection to the source.
    filter->getPortManager()->removeConnection(filter->inputRecord());
    filter->getPortManager()->addConnection(Block::cConnection(source.get(), 1000, filter.get(), 0));
    EXPECT_EQ(filter->inputRecord().fFrom, source.get());
    EXPECT_EQ(source->outputRecord(), &filter->inputRecord());

    Block::cAudioBatchBuffer batch(2);
    pull(filter, "out", batch, 0);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.5f);

    // A silent pull at stamp 64 puts the record to sleep. The source can wake it because its
    // output slot points at that very record, with no port data between them.
    source->gain = 0.0f;
    pull(filter, "out", batch, 64);
    EXPECT_FALSE(filter->inputRecord().fActive);
    source->gain = 1.0f;
    source->wake(1000, 128);
    EXPECT_TRUE(filter->inputRecord().fActive);

    filter->getPortManager()->removeConnection(filter->inputRecord());
    // Removal also has to clear the source's slot; otherwise a later wake would reach through a
    // pointer to a record that is no longer connected.
    EXPECT_EQ(source->outputRecord(), nullptr);
}

TEST_F(BlockGraph, RemovingAConnectionUnlinksBothEnds)
{
    auto a = makeSource("a", 1.0f, 1.0f);
    auto b = makeSource("b", 2.0f, 1.0f);
    auto filter = sumInto(a, b);
    const Block::pPortManager ports = filter->getPortManager();

    // This record names an output as its target, a connection that was never filed. Removing it
    // must change nothing, so the input still has its two records.
    const Block::cConnection never(a, "out", filter, "out", true);
    ports->removeConnection(never);
    EXPECT_EQ(ports->getConnections(0).size(), 2u);

    ports->removeConnection(Block::cConnection(a, "out", filter, "in", true));
    ASSERT_EQ(ports->getConnections(0).size(), 1u);
    EXPECT_TRUE(a->getPortManager()->getConsumers(1000).empty());
    ASSERT_EQ(b->getPortManager()->getConsumers(1000).size(), 1u);
    // The consumer list holds pointers to the records themselves. Source b was filed second and is
    // now at index 0, so its pointer has to lead to the record's present place.
    EXPECT_EQ(b->getPortManager()->getConsumers(1000)[0], &ports->getConnections(0)[0]);

    Block::cAudioBatchBuffer batch(2);
    pull(filter, "out", batch, 0);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 2.0f);
    // The removed source must not even be asked: a result of 2 alone could also come from pulling
    // it and leaving its signal out.
    EXPECT_EQ(a->pulls, 0);
}

TEST_F(BlockGraph, ConnectionResolvesPortsByName)
{
    auto source = makeSource("s", 1.0f, 1.0f);
    auto filter = makeFilter("f");
    const Block::cConnection record(source, "out", filter, "in", true);
    EXPECT_EQ(record.fFrom, portOf(source, "out"));
    EXPECT_EQ(record.fFromPort, 1000);
    EXPECT_EQ(record.fTo, portOf(filter, "in"));
    EXPECT_EQ(record.fToPort, 0);
    EXPECT_TRUE(record.fActive);

    try
    {
        const Block::cConnection bad(source, "out", filter, "nope", true);
        FAIL() << "no exception";
    }
    catch (const Block::cConnectException& error)
    {
        EXPECT_STREQ(error.what(), "Unknown port: Root/f.nope");
    }

    // An empty port name leaves that end open, with a null target and port number -1, and does not
    // throw as an unknown name does. The other end is still resolved.
    const Block::cConnection open(source, "out", filter, "", false);
    EXPECT_EQ(open.fTo, nullptr);
    EXPECT_EQ(open.fToPort, -1);
    EXPECT_EQ(open.fFrom, portOf(source, "out"));
}

TEST_F(BlockGraph, UnregisteredPortNumbersReadNothing)
{
    auto filter = makeFilter("f");
    const Block::pPortManager ports = filter->getPortManager();
    // A lookup by name reports failure as -1, while reads by number give empty or null results, so
    // callers can probe a port without checking first that it exists.
    EXPECT_EQ(ports->findPort("nope"), -1);
    EXPECT_EQ(ports->getPortName(77, false), "");
    EXPECT_EQ(ports->getPortChannels(77), 0);
    EXPECT_TRUE(ports->getConnections(77).empty());
    EXPECT_TRUE(ports->getConsumers(77).empty());
    EXPECT_EQ(ports->getPortData(77), nullptr);
}

namespace
{

/** A MIDI block that passes its input on and tells how much room its output has. */
class cRoomyMidiThrough : public cMidiThrough
{
public:
    using cMidiThrough::cMidiThrough;
    // Both methods read members inherited from the base class, which the tests could not reach
    // from outside: the room is the event limit, the capacity is the storage actually reserved.
    size_t outputRoom() const { return fEventRoom.room(); }
    size_t outputCapacity() const { return fEvents.capacity(); }
};

class PortDataMidiRoomTest : public TraceFixture
{
protected:
    /** Sources a and b (count events each) into t's "inMidi", all prepared under context (none when null). */
    void build(int count, const Block::cPrepareContext* context)
    {
        std::vector<PlugWrap::cMidiEvent> events;
        for (int i = 0; i < count; ++i)
            events.push_back(midi(i % Block::kBatchSize, 0x90, static_cast<uint8_t>(i % 128), 100));
        // Both sources get the same list, so the sink's input is offered twice the count: 600
        // gives 1200 events.
        a = std::make_shared<cMidiSource>(makeArgs("Root/a", "", store), events);
        b = std::make_shared<cMidiSource>(makeArgs("Root/b", "", store), events);
        sink = std::make_shared<cRoomyMidiThrough>(makeArgs("Root/t", "", store));
        audio = std::make_shared<cPassFilter>(makeArgs("Root/f", "", store));
        connect(a, "outMidi", sink, "inMidi");
        connect(b, "outMidi", sink, "inMidi");
        // The optional keeps the context in force until build returns, across the prepare calls
        // below. Inside the if statement a plain local scope would end before the first block was
        // prepared.
        std::optional<Block::cScopedPrepareContext> scope;
        if (context)
            scope.emplace(*context);
        for (const Block::pBlock& block : std::vector<Block::pBlock>{a, b, sink, audio})
        {
            block->prepare(48000.0f);
            const Block::pPortManager ports = block->getPortManager();
            for (int32_t port : ports->getPorts())
                ports->getPortData(port)->prepare(48000.0f);
        }
    }
    Block::cPortData& port(const Block::pBlock& block, const char* name)
    {
        return *static_cast<Block::cPortData*>(portOf(block, name));
    }
    int32_t pullCount()
    {
        // The stamp is fixed at 0, so this is good for one pull per build: at the same stamp a
        // port may hand out what it has already merged.
        Block::cMidiBatch batch;
        batch.fTimeStamp = 0;
        port(sink, "inMidi").processMidi(0, batch);
        return batch.fCount;
    }

    Model::pStore store = Model::createStore(64);
    std::shared_ptr<cMidiSource> a, b;
    std::shared_ptr<cRoomyMidiThrough> sink;
    std::shared_ptr<cPassFilter> audio;
};

} // namespace

TEST_F(PortDataMidiRoomTest, RoomComesFromThePrepareContext)
{
    build(10, nullptr);
    EXPECT_EQ(port(sink, "inMidi").getMidiRoom(), Block::kMidiEventCapacity) << "no context: the defaults";
    EXPECT_EQ(sink->outputRoom(), Block::kMidiEventCapacity);

    const Block::cPrepareContext context{Block::midiEventRoomFor(2048), nullptr};
    build(10, &context);
    // The room is tested as a lower bound, since a port may reserve more than the context asks
    // for.
    EXPECT_GE(port(sink, "inMidi").getMidiRoom(), 2048u);
    EXPECT_GE(sink->outputRoom(), 2048u) << "a MIDI block can pass a merged batch on without allocating";
    EXPECT_LT(port(audio, "in").getMidiRoom(), 2048u) << "audio ports keep their small room";
    EXPECT_EQ(&Block::getPrepareContext() == &context, false) << "the scope ended with build";

    // A host's largest block may be anything: past a bound the room stops growing with it.
    const std::pair<int32_t, size_t> rooms[] = {{-1, 256},       {0, 256},       {64, 256},
                                                {256, 256},      {257, 257},     {4096, 4096},
                                                {16384, 16384},  {1 << 20, Block::kMaxMidiEventRoom},
                                                {INT32_MAX, Block::kMaxMidiEventRoom}};
    // Sizes up to 256, even negative ones, give 256. Above that the room follows the block size
    // exactly (257 gives 257) until the upper bound takes over.
    for (const auto& [maxBlock, room] : rooms)
        EXPECT_EQ(Block::midiEventRoomFor(maxBlock), room) << maxBlock;
}

TEST_F(PortDataMidiRoomTest, EventsBeyondTheRoomAreDroppedCountedAndNotedNeverWritten)
{
    auto failures = std::make_shared<cAudioThreadFailures>();
    const Block::cPrepareContext context{1000, failures};
    build(600, &context);
    const size_t room = port(sink, "inMidi").getMidiRoom();
    ASSERT_GE(room, 1000u);
    // The upper limit makes sure that something is dropped. If the room held all 1200 events, the
    // checks below would have no overflow to look at.
    ASSERT_LT(room, 1200u);
    capture.clear();

    EXPECT_EQ(pullCount(), static_cast<int32_t>(room));
    EXPECT_EQ(port(sink, "inMidi").getDroppedMidiEvents(), static_cast<int64_t>(1200 - room));
    // One report covers the whole batch, however many events were lost; the number of lost events
    // is kept by the port's own counter.
    EXPECT_EQ(failures->getCount(), 1);
    // The streamed text is evaluated when the check fails, which means that there is a line;
    // front() is therefore not called on an empty list.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    const std::optional<cAudioThreadFailure> failure = failures->takeNew();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text, "MIDI events dropped on port Root/t.inMidi: more than " + std::to_string(room) +
                                 " in one batch");

    // Without a sink the ports only count; every port on the way keeps its own room (the sources' outputs too).
    build(600, nullptr);
    capture.clear();
    EXPECT_EQ(pullCount(), static_cast<int32_t>(Block::kMidiEventCapacity));
    // An event can be lost at a source's output or at the sink's input, but in one place only. The
    // sum over the three ports therefore has to equal 1200 minus what arrived.
    const int64_t dropped = port(a, "outMidi").getDroppedMidiEvents() + port(b, "outMidi").getDroppedMidiEvents() +
                            port(sink, "inMidi").getDroppedMidiEvents();
    EXPECT_EQ(dropped, static_cast<int64_t>(1200 - Block::kMidiEventCapacity));
    EXPECT_TRUE(capture.lines().empty());
}

// A note storm larger than the room: a panic after every key of every channel was struck, note-ons beyond the
// room before their note-offs, one key ended thousands of times. Whatever the room, every note the receiver
// heard begin ends in the storm's batch, every dropped event is counted, nothing grows.
TEST_F(PortDataMidiRoomTest, AFullBatchStillEndsEveryNoteItLetThrough)
{
    auto noteOff = [](int32_t offset, int channel, int key) {
        return midi(offset, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0);
    };
    // A host's panic: a note-off for every key of every channel, then all-notes-off on every channel.
    std::vector<PlugWrap::cMidiEvent> panic;
    for (int channel = 0; channel < 16; ++channel)
        for (int key = 0; key < 128; ++key)
            panic.push_back(noteOff(0, channel, key));
    for (int channel = 0; channel < 16; ++channel)
        panic.push_back(midi(1, static_cast<uint8_t>(0xB0 | channel), 123, 0));
    std::vector<PlugWrap::cMidiEvent> storm; // 600 note-ons on channel 1, then their note-offs twice over
    // Keys repeat after 128, so 600 strikes hit keys 0 to 87 five times and keys 88 to 127 four
    // times. The offsets run from 0 to 59, ahead of the two rounds of note-offs at 60 and 61.
    for (int i = 0; i < 600; ++i)
        storm.push_back(midi(i % 60, 0x90, static_cast<uint8_t>(i % 128), 100));
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int i = 0; i < 600; ++i)
            storm.push_back(noteOff(60 + repeat, 0, i % 128));
    std::vector<PlugWrap::cMidiEvent> oneKey; // a key struck, then 9,000 note-offs of it from a stuck controller
    oneKey.push_back(midi(0, 0x91, 40, 90));
    for (int i = 0; i < 9000; ++i)
        oneKey.push_back(noteOff(i % 64, 1, 40));

    struct Case
    {
        const char* name;
        int32_t hostBlock;
        std::vector<PlugWrap::cMidiEvent> first, second;
        bool struckBefore;     // every key of every channel sounds when the batch begins
        size_t expectedEndings; // note endings that reach the receiver in the batch (0: at least one)
    };
    const std::vector<PlugWrap::cMidiEvent> none;
    // The cut at 1024 events falls after channel 7, since each channel has 128 keys. The second
    // half holds channels 8 to 15 and the 16 controller events.
    std::vector<PlugWrap::cMidiEvent> panicFirstHalf(panic.begin(), panic.begin() + 1024);
    std::vector<PlugWrap::cMidiEvent> panicSecondHalf(panic.begin() + 1024, panic.end());
    const Case cases[] = {
        {"panic at 512-sample blocks", 512, panic, none, true, 2048 + 16},
        {"panic at 64-sample blocks", 64, panic, none, true, 2048 + 16},
        {"panic from two sources, 64", 64, panicFirstHalf, panicSecondHalf, true, 2048 + 16},
        {"storm of note-ons before their note-offs, 64", 64, storm, none, false, 1200},
        {"storm beside a panic, 512", 512, storm, panic, true, 1200 + 2048 + 16},
        {"9,000 endings of one key, 64", 64, oneKey, none, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        a = std::make_shared<cMidiSource>(makeArgs("Root/a", "", store), c.first);
        b = std::make_shared<cMidiSource>(makeArgs("Root/b", "", store), c.second);
        sink = std::make_shared<cRoomyMidiThrough>(makeArgs("Root/t", "", store));
        connect(a, "outMidi", sink, "inMidi");
        connect(b, "outMidi", sink, "inMidi");
        const Block::cPrepareContext context{Block::midiEventRoomFor(c.hostBlock), nullptr};
        {
            // The scope covers just the prepare calls, because that is when ports and blocks take
            // their room from the context. The pull happens after it has ended.
            const Block::cScopedPrepareContext scope(context);
            for (const Block::pBlock& block : std::vector<Block::pBlock>{a, b, sink})
            {
                block->prepare(48000.0f);
                const Block::pPortManager ports = block->getPortManager();
                for (int32_t port : ports->getPorts())
                    ports->getPortData(port)->prepare(48000.0f);
            }
        }
        // Read after prepare and before the pull: if passing the batch on made the event vector
        // grow, the capacity compared below would differ.
        const size_t capacity = sink->outputCapacity();
        // What the receiver heard before: every key of every channel struck.
        NotePairs::cNotePairChecker receiver;
        // The strikes use velocity 1, because a note-on of velocity 0 counts as a note-off. They
        // are fed as batch -1, ahead of the batch 0 under test.
        for (int channel = 0; c.struckBefore && channel < 16; ++channel)
            for (int key = 0; key < 128; ++key)
                receiver.feed(-1, midi(0, static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), 1));

        Block::cMidiBatch batch;
        batch.fTimeStamp = 0;
        // The pull starts at the sink's output, so the events cross the sources' output ports, the
        // merge at the input and the sink's own event vector.
        sink->processMidi(Block::kFirstOutputPort, batch);
        EXPECT_EQ(sink->outputCapacity(), capacity) << "no allocation";
        receiver.feedBatch(0, batch.events());

        size_t endings = 0;
        // Controller 123 counts as an ending as well as the note-offs, which is where the extra 16
        // comes from: storm and panic together give 1200 + 2048 + 16 = 3264.
        for (const PlugWrap::cMidiEvent& e : batch.events())
            endings += Block::endsNotes(e) ? 1 : 0;
        if (c.expectedEndings > 0)
            EXPECT_EQ(endings, c.expectedEndings);
        else
            EXPECT_GE(endings, 1u);
        EXPECT_EQ(receiver.finish(), "") << "a note hangs";
        const int64_t total = static_cast<int64_t>(c.first.size() + c.second.size());
        const int64_t dropped = port(sink, "inMidi").getDroppedMidiEvents() +
                                port(a, "outMidi").getDroppedMidiEvents() + port(b, "outMidi").getDroppedMidiEvents();
        // Together with the next check this forces dropped plus delivered to equal the total. The
        // case of one key is looser: its 9000 note-offs may fold into fewer events, so that many
        // may be missing from the sum.
        EXPECT_LE(dropped + batch.fCount, total) << "every dropped event is counted (repeats fold into one)";
        EXPECT_GE(dropped + batch.fCount + (c.expectedEndings == 0 ? 9000 : 0), total);
    }
}

// A repeated ending folded into the one kept takes the later offset, so a note-on between the two still ends.
TEST_F(PortDataMidiRoomTest, AFoldedEndingStillEndsTheNoteStruckBetween)
{
    std::vector<PlugWrap::cMidiEvent> first, second;
    for (int i = 0; i < 256; ++i)
        first.push_back(midi(0, 0xC0, static_cast<uint8_t>(i % 128), 0)); // the room, full of programs
    // Fill the reserve with repeats of key 1 until only the guaranteed places remain, then key 1 ends at 5 and
    // at 30 around a note of the other source at 10 (which came first and so is in the room).
    std::vector<PlugWrap::cMidiEvent> strike = {midi(10, 0x90, 1, 100)};
    // The note-on goes to the front, so it gets its place before the programs fill the room.
    // Removing the last program keeps the list at 256 events.
    first.insert(first.begin(), strike.begin(), strike.end());
    first.pop_back();
    // The repeats all end key 1 at offset 5, before the note at 10 begins. If the kept ending
    // stayed at 5 when the one at 30 was folded into it, the note would sound on; moved to 30, it
    // ends the note.
    for (int i = 0; i < 3000; ++i)
        second.push_back(midi(5, 0x80, 1, 0));
    second.push_back(midi(30, 0x80, 1, 0));
    a = std::make_shared<cMidiSource>(makeArgs("Root/a", "", store), first);
    b = std::make_shared<cMidiSource>(makeArgs("Root/b", "", store), second);
    sink = std::make_shared<cRoomyMidiThrough>(makeArgs("Root/t", "", store));
    connect(a, "outMidi", sink, "inMidi");
    connect(b, "outMidi", sink, "inMidi");
    for (const Block::pBlock& block : std::vector<Block::pBlock>{a, b, sink})
    {
        block->prepare(48000.0f);
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t port : ports->getPorts())
            ports->getPortData(port)->prepare(48000.0f);
    }
    Block::cMidiBatch batch;
    batch.fTimeStamp = 0;
    sink->processMidi(Block::kFirstOutputPort, batch);
    NotePairs::cNotePairChecker receiver;
    receiver.feedBatch(0, batch.events());
    EXPECT_EQ(receiver.finish(), "");
    // Without this count the test would also pass if the note-on had been dropped, since a note
    // that never began cannot hang.
    EXPECT_EQ(receiver.noteOns(), 1);
}
