// The note count block: held keys with the pedal, the activity counter, and
// the drum and stroke-type flashes of a key map.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/MidiNoteCountBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

// Runs the block between a scheduled MIDI source and a collector that pulls its output, with block
// and source on one store. A test calls make first, then send once per batch, and reads the
// results from the store.
class MidiNoteCountBlockTest : public testing::Test
{
protected:
    // argument is the key map as text; an empty one leaves the block without a map. The block is
    // built on the store current at this moment, so a test that replaces store must call make
    // again.
    void make(const std::string& argument)
    {
        block = std::make_shared<Block::cMidiNoteCountBlock>(makeArgs(store, "Count", argument));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    // Plays events as one batch. They are scheduled at the stamp the collector pulls next, so this
    // must come before run(1). An empty list still runs a batch, which shows what the block does
    // without input.
    std::vector<BlockTest::cReceivedMidi> send(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        source->at(collector->nextStamp, events);
        return collector->run(1);
    }

    Model::pStore store = makeHostStore(1000);
    std::shared_ptr<Block::cMidiNoteCountBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    // Declared last so that it is destroyed first, as it was given a raw pointer to source.
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiNoteCountBlockTest, WithoutAMapEventsPassAndTheCountFollowsTheHeldKeys)
{
    make("");
    EXPECT_EQ(store->find("Sampler_KICK_MidiFeedback"), -1);
    EXPECT_EQ(store->find("StrokeType_0_ListFlash"), -1);
    EXPECT_GE(store->find("MidiEventLed.AudioToGui"), 0);
    EXPECT_EQ(store->find("NoteOnCount.AudioToGui"), -1) << "a plain object";

    EXPECT_EQ(send({midi(1, 0x90, 38, 100), midi(2, 0x91, 38, 100), midi(3, 0x90, 40, 1)}).size(), 3u);
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 2.0f) << "keys, whatever the channel";
    // The note-off on channel 0 alone releases key 38, although channel 1 struck it too: 2 becomes
    // 1.
    send({midi(1, 0x80, 38, 0)});
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 1.0f);
    send({midi(1, 0x90, 40, 0)});
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 0.0f) << "velocity 0 is a note-off";
}

TEST_F(MidiNoteCountBlockTest, PedalKeepsReleasedKeysCountedUntilItGoesUp)
{
    make("");
    send({midi(1, 0x90, 36, 100), midi(2, 0xB0, 64, 127), midi(3, 0x80, 36, 0)});
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 1.0f);
    // A batch without events must not free the key: the pedal position carries over from the batch
    // before.
    send({});
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 1.0f);
    send({midi(5, 0xB0, 64, 0)});
    EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 0.0f) << "at the end of the pedal-up batch";
}

// However the pedal moves within one batch, a key released under it is freed where the pedal goes up (by controller
// 64 or by 121, the reset of all controllers), and one released while it is down again stays counted.
TEST_F(MidiNoteCountBlockTest, KeyReleasedUnderThePedalIsFreedWhereThePedalGoesUpInTheBatch)
{
    // Key 36 is already held when each batch starts. In the third row the pedal ends the batch
    // down and yet the count is 0, so its final position alone cannot decide the result. In the
    // fourth the pedal-up at 3 finds the key still held and frees nothing; the release at 5 falls
    // under the second press, which leaves 1.
    const struct
    {
        const char* what;
        std::vector<PlugWrap::cMidiEvent> batch;
        float count;
    } cases[] = {
        {"down, key up, pedal up", {midi(1, 0xB0, 64, 127), midi(3, 0x80, 36, 0), midi(4, 0xB0, 64, 0)}, 0.0f},
        {"down, key up, controller 121", {midi(1, 0xB0, 64, 127), midi(3, 0x80, 36, 0), midi(4, 0xB0, 121, 0)}, 0.0f},
        {"down, key up, up, down again",
         {midi(1, 0xB0, 64, 127), midi(3, 0x80, 36, 0), midi(4, 0xB0, 64, 0), midi(5, 0xB0, 64, 127)},
         0.0f},
        {"down, up, down again, key up",
         {midi(1, 0xB0, 64, 127), midi(3, 0xB0, 64, 0), midi(4, 0xB0, 64, 127), midi(5, 0x80, 36, 0)},
         1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new store and block for each row, so that no held key or pedal position carries over
        // from the row before.
        store = makeHostStore(1000);
        make("");
        send({midi(1, 0x90, 36, 100)});
        send(c.batch);
        EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), c.count);
        // Only the last row still has a key to free here; for the others this shows that a further
        // pedal-up does not take the count below 0.
        send({midi(1, 0xB0, 64, 0)});
        EXPECT_FLOAT_EQ(get(store, "NoteOnCount"), 0.0f) << "nothing held once the pedal is up";
    }
}

TEST_F(MidiNoteCountBlockTest, EventLedAdvancesEveryBatchWhileKeysAreHeld)
{
    make("");
    set(store, "MidiEventLed", 9997.0f);
    send({midi(1, 0x90, 36, 100)});
    EXPECT_FLOAT_EQ(get(store, "MidiEventLed"), 9998.0f);
    send({});
    EXPECT_FLOAT_EQ(get(store, "MidiEventLed"), 0.0f) << "modulo 9999";
    send({});
    EXPECT_FLOAT_EQ(get(store, "MidiEventLed"), 1.0f);
    // Neither the batch with the release nor the empty one after it advances the value.
    send({midi(1, 0x80, 36, 0)});
    send({});
    EXPECT_FLOAT_EQ(get(store, "MidiEventLed"), 1.0f) << "still once no key is held";
}

TEST_F(MidiNoteCountBlockTest, KeyMapFlashesTheDrumAndTheStrokeType)
{
    make("KitPieceSlot,MasterMapNoteNr,InternalId\n"
         "skipped,,\n"
         "KPS_Snare,38,5\n"
         "KPS_Xtra,50,7\n"
         "KPS_Flex1,51,8\n"
         "KPS_None,42,9\n"
         "KPS_Snare,200,10\n"
         "KPS_Unknown,45,11\n"
         "\"KPS_Kick\",36,90\n");
    EXPECT_GE(store->find("Sampler_RID2_MidiFeedback.AudioToGui"), 0);
    EXPECT_GE(store->find("StrokeType_80_ListFlash"), 0);
    EXPECT_EQ(store->find("StrokeType_81_ListFlash"), -1);

    // The drum object gets the hit number plus velocity / 128, here 1 + 64 / 128 = 1.5; the stroke
    // type gets the bare hit number.
    send({midi(0, 0x90, 38, 64)});
    EXPECT_FLOAT_EQ(get(store, "Sampler_SNAR_MidiFeedback"), 1.5f);
    EXPECT_FLOAT_EQ(get(store, "StrokeType_5_ListFlash"), 1.0f);

    // One hit number runs across the keys: 50 takes 2 and 51 takes 3. Both write the same drum
    // object, so the later value is the one left to read. Unlike in the held-key count, a note-on
    // with velocity 0 is a hit here.
    send({midi(0, 0x90, 50, 0), midi(1, 0x90, 51, 128 - 1)});
    EXPECT_FLOAT_EQ(get(store, "Sampler_FLX1_MidiFeedback"), 3.0f + 127.0f / 128.0f) << "Xtra and Flex1 both";
    EXPECT_FLOAT_EQ(get(store, "StrokeType_7_ListFlash"), 2.0f);
    EXPECT_FLOAT_EQ(get(store, "StrokeType_8_ListFlash"), 3.0f);
    send({midi(0, 0x90, 42, 0)});
    EXPECT_FLOAT_EQ(get(store, "Sampler_HHAT_MidiFeedback"), 4.0f) << "None drives the hi-hat";

    // Skipped rows leave their keys on drum 0 and stroke type 0; a stroke type beyond 80 writes none.
    send({midi(0, 0x90, 45, 0)});
    EXPECT_FLOAT_EQ(get(store, "Sampler_KICK_MidiFeedback"), 5.0f);
    EXPECT_FLOAT_EQ(get(store, "StrokeType_0_ListFlash"), 5.0f);
    // Shows that the quoted row was read: its stroke type 90 has no object, so StrokeType_0 stays
    // at 5. Had the row been skipped, key 36 would have fallen back to stroke type 0 and written 6
    // there.
    send({midi(0, 0x90, 36, 0)});
    EXPECT_FLOAT_EQ(get(store, "Sampler_KICK_MidiFeedback"), 6.0f);
    EXPECT_FLOAT_EQ(get(store, "StrokeType_0_ListFlash"), 5.0f);
}

TEST(NoteCountKeyMapTest, ColumnsAreFoundByNameAndBadRowsSkipped)
{
    // KitPieceSlot is the last column here, so its names must be recognised with a carriage return
    // right behind them.
    const Block::cNoteCountKeyMap map = Block::parseNoteCountKeyMap(
        "InternalId,Other,MasterMapNoteNr,KitPieceSlot\r\nx\r\n12,a,60,KPS_Tom2\r\n3,b,-1,KPS_Tom3\r\n"
        "4,c,127,KPS_Cym6\r\n260,d,61,KPS_Ride\r\n");
    EXPECT_EQ(map.drum[60], 5);
    EXPECT_EQ(map.strokeType[60], 12);
    EXPECT_EQ(map.drum[127], 16);
    EXPECT_EQ(map.drum[61], 11);
    EXPECT_EQ(map.strokeType[61], 260 & 0xFF) << "the low 8 bits";
    EXPECT_EQ(Block::parseNoteCountKeyMap("KitPieceSlot,MasterMapNoteNr\nskipped\n").drum[0], 0);
}
