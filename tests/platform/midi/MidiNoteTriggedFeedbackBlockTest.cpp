// The note feedback block: one object per key counts the hits 1 … 1000 in its
// integer part and carries the velocity in its fraction; the batch passes
// uncopied.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/MidiNoteTriggedFeedbackBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

// The constructor builds the whole chain, since the block needs no argument that varies by test:
// the source feeds the block and the collector pulls from it. Each test gets its own store, so
// counts start at 0.
class MidiNoteTriggedFeedbackBlockTest : public testing::Test
{
protected:
    MidiNoteTriggedFeedbackBlockTest()
    {
        block = std::make_shared<Block::cMidiNoteTriggedFeedbackBlock>(makeArgs(store, "Fb"));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    std::vector<BlockTest::cReceivedMidi> send(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        // Scheduling comes first, because run(1) pulls the batch at exactly this stamp.
        source->at(collector->nextStamp, events);
        return collector->run(1);
    }

    Model::pStore store = makeHostStore(1000);
    std::shared_ptr<Block::cMidiNoteTriggedFeedbackBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiNoteTriggedFeedbackBlockTest, EachHitCountsAndCarriesItsVelocity)
{
    EXPECT_GE(store->find("Fb_Note_0.AudioToGui"), 0);
    EXPECT_GE(store->find("Fb_Note_127"), 0);
    const auto passed = send({midi(3, 0x92, 38, 127), midi(4, 0xB0, 38, 5)});
    ASSERT_EQ(passed.size(), 2u) << "everything passes";
    // 1 + 127 / 127 * 0.999: the factor keeps even the highest velocity below the next whole
    // number, so it cannot read as another hit. The control change numbered 38 adds nothing.
    EXPECT_NEAR(get(store, "Fb_Note_38"), 1.999f, 1e-5f);
    send({midi(3, 0x90, 38, 0)});
    EXPECT_FLOAT_EQ(get(store, "Fb_Note_38"), 2.0f) << "a note-on with velocity 0 counts too";

    // Control changes, pitch bend and note-offs change nothing.
    send({midi(1, 0xB0, 38, 100), midi(2, 0xE0, 38, 100), midi(3, 0x80, 38, 100)});
    EXPECT_FLOAT_EQ(get(store, "Fb_Note_38"), 2.0f);
    EXPECT_FLOAT_EQ(get(store, "Fb_Note_39"), 0.0f);
}

TEST_F(MidiNoteTriggedFeedbackBlockTest, CounterRunsToAThousandAndStartsAgain)
{
    set(store, "Fb_Note_60", 999.25f); // continues from what the object holds
    // The old fraction is dropped: 999.25 counts as 999, and the hit gives 1000 + 0.503.
    send({midi(0, 0x90, 60, 64)});
    // Floats near 1000 lie about 0.00006 apart, so the tolerance is wider than the 1e-5 used for
    // small counts.
    EXPECT_NEAR(get(store, "Fb_Note_60"), 1000.0f + 64.0f / 127.0f * 0.999f, 1e-3f);
    // The count restarts at 1, not 0, so a struck key never looks like one that was not hit.
    send({midi(0, 0x90, 60, 64)});
    EXPECT_NEAR(get(store, "Fb_Note_60"), 1.0f + 64.0f / 127.0f * 0.999f, 1e-5f);
}
