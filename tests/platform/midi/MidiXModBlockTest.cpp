// The cross-modulation block: the velocity curve and its range controller,
// the XMod sources and learning, pedals in both directions, the held-key count
// and the store values it publishes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/MidiBlocks.h"
#include "platform/midi/MidiXModBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

using XModEvents = std::vector<PlugWrap::cMidiEvent>;

/** The curve as written for the window's help text: x = (v - 1) / 126, y = r x / ((2r - 1) x + 1 - r). */
int referenceVelocity(int v, double r, double lo, double hi)
{
    // Maps velocities 1 to 127 onto 0 to 1.
    const double x = (v - 1) / 126.0;
    // At r = 0.5 the denominator is 0.5 and y = x, the neutral curve. At r = 0.8 and x = 0.5 it is
    // 0.4 / (0.3 + 0.2) = 0.8.
    const double y = r * x / ((2.0 * r - 1.0) * x + 1.0 - r);
    const double w = lo + (hi - lo) * y;
    // The small addend keeps a product that should be whole, but comes out a hair below it in
    // floating point, from losing a step to floor. Velocity 64 on the neutral curve gives 63 + 1.
    return static_cast<int>(std::floor(w * 126.0 + 1e-6)) + 1;
}

class MidiXModBlockTest : public testing::Test
{
protected:
    MidiXModBlockTest() { make(); }
    void make()
    {
        // The old collector goes first because it was given the old source as a bare pointer, and
        // that source is replaced further down. The old block is let go before a new one is made
        // on the same store and handles.
        collector.reset();
        block.reset();
        Block::cCreateArguments args = makeArgs(store, "XM");
        args.fObserverHandle = handle;
        args.fParamObserverHandle = paramHandle;
        block = std::make_shared<Block::cMidiXModBlock>(args);
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
        // A rebuilt collector goes on from the batch where the last one stopped. On the first call
        // stamp is still 0.
        collector->nextStamp = stamp;
    }
    /** Delivers the engine's handles, then sends events in the next batch and returns what leaves. */
    XModEvents send(const XModEvents& events)
    {
        // Both handles given to the block are delivered before the batch, so values a test has
        // just set apply to the events sent with it.
        store->deliverQueued(handle);
        store->deliverQueued(paramHandle);
        source->at(collector->nextStamp, events);
        XModEvents out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        stamp = collector->nextStamp;
        return out;
    }
    /** The velocity a note-on of velocity v leaves with. */
    int shaped(int v)
    {
        // The note-off keeps keys from staying held between calls. If nothing leaves, the result
        // is -1, which no expected velocity equals.
        const auto out = send({midi(0, 0x90, 60, static_cast<uint8_t>(v)), midi(1, 0x80, 60, 0)});
        return out.empty() ? -1 : out[0].fData2;
    }

    Model::pStore store = makeHostStore(1000);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, -1);
    int32_t stamp = 0;
    std::shared_ptr<Block::cMidiXModBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiXModBlockTest, ObjectsWithoutPrefixAndFactoryRegistration)
{
    // Each row gives the object's starting value and whether a second object with the suffix
    // .AudioToGui exists beside it. The names carry no "XM" in front, although the block was
    // created under that name.
    const struct
    {
        const char* name;
        float value;
        bool twin;
    } objects[] = {{"XMod", 0, true},
                   {"XModMidiModulationEnable", 1, false},
                   {"XModMidiCCNumber", 0, false},
                   {"PitchBend", 0.5f, true},
                   {"SostenutoPedalDown", 0, true},
                   {"MidiLastNoteOn", 0, true},
                   {"GlobalVelocityResponse", 0.5f, false},
                   {"GlobalVelocityResponseMax", 1, false},
                   {"VelocityRangeByMidiCCNumber", 17, false},
                   {"VolumeByMidiCCNumber", 7, false},
                   {"VolumeByMidiCCNumberValue", 1, false},
                   {"NoteOnCount", 0, false}};
    for (const auto& o : objects)
    {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(get(store, o.name), o.value);
        EXPECT_EQ(store->find((std::string(o.name) + ".AudioToGui").c_str()) >= 0, o.twin);
    }
    Block::cBlockFactory factory;
    factory.registerTypes(Block::midiBlockTypes());
    Block::cCreateArguments args = makeArgs(store, "Made");
    args.fTypeName = "cMidiXMod";
    // The cast gives null when the factory makes nothing or a block of another class for this type
    // name.
    EXPECT_NE(dynamic_cast<Block::cMidiXModBlock*>(factory.createBlock(args).get()), nullptr);
}

TEST_F(MidiXModBlockTest, EveryEventPassesAndTheNeutralCurveKeepsVelocities)
{
    // One event of each sort: note-on, controller, note-off, pitch bend and a timing clock, which
    // has no channel. Order, offsets and all bytes have to survive.
    const XModEvents in = {midi(0, 0x92, 40, 1), midi(3, 0xB5, 7, 90), midi(4, 0x82, 40, 0), midi(5, 0xE0, 0, 64),
                       midi(6, 0xF8, 0, 0)};
    const XModEvents out = send(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        EXPECT_EQ(out[i].fSampleOffset, in[i].fSampleOffset);
        EXPECT_EQ(out[i].fStatus, in[i].fStatus);
        EXPECT_EQ(out[i].fData1, in[i].fData1);
        EXPECT_EQ(out[i].fData2, in[i].fData2);
    }
    // All 127 values are tried because rounding down could lose a step at single velocities only.
    for (int v = 1; v <= 127; ++v)
        EXPECT_EQ(shaped(v), v) << v;
}

TEST_F(MidiXModBlockTest, CurveShapeAndLimits)
{
    struct Case
    {
        float r;
        float lo;
        float hi;
    };
    // The cases bend the curve up, take it close to r = 1, squeeze it into a part of the range,
    // and go below the smallest r. With 0.2 and limits 0.25 and 0.75, velocity 64 gives y = 0.2, w
    // = 0.35 and so 44 + 1 = 45.
    for (const Case c : {Case{0.8f, 0, 1}, Case{0.999f, 0, 1}, Case{0.2f, 0.25f, 0.75f}, Case{-3.0f, 0, 1}})
    {
        SCOPED_TRACE(c.r);
        set(store, "GlobalVelocityResponse", c.r);
        set(store, "GlobalVelocityResponseMin", c.lo);
        set(store, "GlobalVelocityResponseMax", c.hi);
        // The block limits r to 0.001 from below, so the reference has to do the same. With r = -3
        // itself, x = 0.5 would give y = -3.
        const double r = c.r < 0.001f ? 0.001 : c.r;
        for (const int v : {1, 2, 10, 64, 100, 127})
            EXPECT_EQ(shaped(v), referenceVelocity(v, r, c.lo, c.hi)) << v;
    }
    // Outside 0 … 1 the byte would wrap: the velocity stays in 1 … 127.
    set(store, "GlobalVelocityResponse", 0.5f);
    set(store, "GlobalVelocityResponseMin", -0.5f);
    set(store, "GlobalVelocityResponseMax", 2.0f);
    // Here w = -0.5, which would come to -63 + 1 = -62; at velocity 127 w = 2 would come to 253.
    // Both are limited.
    EXPECT_EQ(shaped(1), 1);
    EXPECT_EQ(shaped(64), 95) << "-0.5 + 2.5 x 0.5 = 0.75";
    EXPECT_EQ(shaped(127), 127);
    for (int v = 1; v <= 127; ++v)
    {
        const int out = shaped(v);
        EXPECT_GE(out, 1);
        EXPECT_LE(out, 127);
    }
}

TEST_F(MidiXModBlockTest, RangeControllerStretchesVelocities)
{
    set(store, "VelocityRangeByMidiCCNumberEnable", 1.0f);
    // At 127 the controller pushes every velocity to the top, and at 0 to the bottom, whatever was
    // played.
    send({midi(0, 0xB0, 17, 127)});
    for (const int v : {1, 30, 127})
        EXPECT_EQ(shaped(v), 127);
    send({midi(0, 0xB0, 17, 0)});
    for (const int v : {1, 30, 127})
        EXPECT_EQ(shaped(v), 1);
    set(store, "VelocityRangeByMidiCCNumber", 20.0f);
    // Controller 17 comes first with 127 to show that it no longer counts: a block still following
    // it would give 127 below.
    send({midi(0, 0xB0, 17, 127), midi(1, 0xB0, 20, 96)}); // q = 96/127 > 0.5: w = 1 - 2(1 - q)(1 - w)
    const double q = 96.0 / 127.0;
    // 1 - q is 31/127, so w = 0.756, which is 95.2 steps and leaves as 96.
    EXPECT_EQ(shaped(64), static_cast<int>(std::floor((1.0 - 2.0 * (1.0 - q) * 0.5) * 126.0)) + 1);
}

TEST_F(MidiXModBlockTest, RestoredCurveShapesTheFirstNote)
{
    set(store, "GlobalVelocityResponse", 0.8f);
    set(store, "VelocityRangeByMidiCCNumberEnable", 1.0f);
    set(store, "VolumeByMidiCCNumberValue", 0.25f);
    // Builds a new block on a store whose values already differ from the defaults, as after a
    // restore. No range controller has reached this block yet, so the enabled range leaves the
    // curve's result as it is: 0.8 * 126 = 100.8 gives 101.
    make();
    EXPECT_EQ(shaped(64), 101) << "r = 0.8 at x = 0.5: y = 0.8";
    EXPECT_EQ(get(store, "VolumeByMidiCCNumberValue"), 0.25f) << "a restored volume is kept";
}

TEST_F(MidiXModBlockTest, ModulationWheelAftertouchAndChosenController)
{
    // With no fine value received so far, the wheel is scaled by 127.
    send({midi(0, 0xB0, 1, 64)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), 64.0f / 127.0f);
    // Controller 33 is the fine half of controller 1. Once it has been seen, both halves form a
    // 14-bit value: (64 * 128 + 10) / 16383 = 0.5006.
    send({midi(0, 0xB0, 33, 10), midi(1, 0xB0, 1, 64)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), (64.0f * 128.0f + 10.0f) / 16383.0f);

    set(store, "XModMidiAftertouchEnable", 1.0f);
    send({midi(0, 0xB0, 1, 127), midi(1, 0xD0, 64, 0)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), 1.0f) << "1.0 + 0.5 is limited to 1";
    // Moving the coarse wheel to 0 does not clear the fine value 10 from the earlier batch, so a
    // small rest of 0.0006 is added to the aftertouch.
    send({midi(0, 0xB0, 1, 0), midi(1, 0xD0, 32, 0)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), 10.0f / 16383.0f + 32.0f / 127.0f) << "the sources add; the fine value stays";

    set(store, "XModMidiModulationEnable", 0.0f);
    send({midi(0, 0xB0, 1, 127)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), 32.0f / 127.0f) << "a switched-off wheel does not feed";

    set(store, "XModMidiCCNumber", 11.0f);
    set(store, "XModMidiCCNumberEnable", 1.0f);
    // Controller 43 is the fine half of 11. The aftertouch of 32 was sent two batches ago and
    // still counts, because each source keeps its last value.
    send({midi(0, 0xB0, 43, 5), midi(1, 0xB0, 11, 3)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), (32.0f / 127.0f) + (3.0f * 128.0f + 5.0f) / 16383.0f);
}

TEST_F(MidiXModBlockTest, LearningTakesTheFirstControllerOutsideTheFineRange)
{
    set(store, "XModMidiCCNumberLearn", 1.0f);
    set(store, "XModMidiCCNumberEnable", 1.0f);
    // 40 lies in the fine range 32 to 63 and is passed over, 74 is taken, and 75 comes too late:
    // learning has to end within the batch, not after it.
    send({midi(0, 0xB0, 40, 9), midi(1, 0xB0, 74, 20), midi(2, 0xB0, 75, 20)});
    EXPECT_EQ(get(store, "XModMidiCCNumber"), 74.0f);
    EXPECT_EQ(get(store, "XModMidiCCNumberLearn"), 0.0f);
    send({midi(0, 0xB0, 74, 64)});
    EXPECT_FLOAT_EQ(get(store, "XMod"), 64.0f / 127.0f) << "the learned controller feeds XMod";
}

TEST_F(MidiXModBlockTest, PedalSetInTheStoreLeavesAsAControllerOnChannelOne)
{
    // Runs an empty batch first, so that the pedal changes on a block that is already running.
    send({});
    set(store, "SustainPedalDown", 1.0f);
    const XModEvents out = send({});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fSampleOffset, 0);
    EXPECT_EQ(out[0].fStatus, 0xB0);
    EXPECT_EQ(out[0].fData1, 64);
    EXPECT_EQ(out[0].fData2, 127);
    // A pedal change is sent once, not again in each batch.
    EXPECT_TRUE(send({}).empty());
    set(store, "SoftPedalDown", 1.0f);
    set(store, "SustainPedalDown", 0.0f);
    // The soft pedal was set first, yet 64 leaves before 67: the order follows the pedals and not
    // the order of the store changes.
    const XModEvents both = send({});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].fData1, 64);
    EXPECT_EQ(both[0].fData2, 0);
    EXPECT_EQ(both[1].fData1, 67);
    EXPECT_EQ(both[1].fData2, 127);
    // A pedal controller from MIDI sets the object; nothing is echoed.
    send({midi(0, 0xB3, 66, 100)});
    // The controller came on channel 4 with value 100; the object still gets a plain 1.
    EXPECT_EQ(get(store, "SostenutoPedalDown"), 1.0f);
    // The block itself wrote this object, and that write must not return as a change to be sent,
    // or MIDI input would be doubled at the output.
    EXPECT_TRUE(send({}).empty());
}

TEST_F(MidiXModBlockTest, HeldKeyCountFollowsNotesAndTheSustainPedal)
{
    std::vector<float> counts;
    for (const auto& e : {midi(0, 0x90, 60, 100), midi(0, 0x90, 60, 90), midi(0, 0x80, 60, 0)})
    {
        send({e});
        counts.push_back(get(store, "NoteOnCount"));
    }
    // A second strike of a held key does not count again, so one note-off is enough to reach 0.
    EXPECT_EQ(counts, (std::vector<float>{1, 1, 0}));
    EXPECT_EQ(get(store, "MidiLastNoteOn"), 60.0f);

    // Key 50 is let go by a note-off and 52 by a note-on with velocity 0, which means the same.
    // With the pedal down both stay counted.
    send({midi(0, 0xB0, 64, 127), midi(1, 0x90, 50, 100), midi(2, 0x90, 52, 100), midi(3, 0x80, 50, 0),
          midi(4, 0x90, 52, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 2.0f) << "released under the pedal";
    EXPECT_EQ(get(store, "MidiLastNoteOn"), 52.0f);
    // The count rises to 3 with key 55, then the pedal takes away the two keys already released.
    // 55 is still down and stays.
    send({midi(0, 0x90, 55, 100), midi(1, 0xB0, 64, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 1.0f) << "pedal up releases 50 and 52";
    // Controller 120 clears the count although 55 is still down, so the note-off that follows
    // finds nothing left to take away.
    send({midi(0, 0xB0, 120, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 0.0f);
    send({midi(0, 0x80, 55, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 0.0f) << "never below 0";

    // Resetting the controllers lifts the pedal too: the key released under it is let go at once, and a later
    // pedal down and up (which sees no pedal to lift first) is not needed for it.
    send({midi(0, 0xB0, 64, 127), midi(1, 0x90, 48, 100), midi(2, 0x80, 48, 0), midi(3, 0x90, 47, 100)});
    EXPECT_EQ(get(store, "NoteOnCount"), 2.0f);
    send({midi(0, 0xB0, 121, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 1.0f) << "only the key still down stays counted";
    send({midi(0, 0x80, 47, 0)});
    EXPECT_EQ(get(store, "NoteOnCount"), 0.0f);
}

TEST_F(MidiXModBlockTest, PitchBendVolumeLedAndResetAllControllers)
{
    send({midi(0, 0xE0, 0x7F, 0x7F)});
    EXPECT_EQ(get(store, "PitchBend"), 1.0f);
    send({midi(0, 0xE0, 0, 0x40)});
    // The middle position is 8192, and 8192 / 16383 would be 0.50003. The exact comparison demands
    // that the centre give 0.5 itself.
    EXPECT_EQ(get(store, "PitchBend"), 0.5f);
    EXPECT_EQ(get(store, "MidiEventLed"), 2.0f);

    set(store, "VolumeByMidiCCNumberEnable", 1.0f);
    send({midi(0, 0xB0, 7, 64)});
    // The volume follows the square of the controller: 64 gives 0.504 * 0.504, about 0.254.
    EXPECT_FLOAT_EQ(get(store, "VolumeByMidiCCNumberValue"), (64.0f / 127.0f) * (64.0f / 127.0f));
    set(store, "VolumeByMidiCCNumberEnable", 0.0f);
    // An empty batch is enough: the switch alone brings the volume back, without a further
    // controller event.
    send({});
    EXPECT_EQ(get(store, "VolumeByMidiCCNumberValue"), 1.0f) << "switched off: full volume";

    // Moves wheel, soft pedal and pitch bend away from rest, so that the reset has something to
    // undo in each. Pitch bend returns to its centre and not to 0.
    send({midi(0, 0xB0, 1, 100), midi(1, 0xB0, 67, 127), midi(2, 0xE0, 0, 0)});
    send({midi(0, 0xB0, 121, 0)});
    EXPECT_EQ(get(store, "XMod"), 0.0f);
    EXPECT_EQ(get(store, "PitchBend"), 0.5f);
    EXPECT_EQ(get(store, "SoftPedalDown"), 0.0f);
}

TEST_F(MidiXModBlockTest, ObjectOutsideItsListenersThrows)
{
    // XMod is an object the block writes but does not listen to, so a change reported for it is an
    // error in the caller.
    const int other = store->find("XMod");
    try
    {
        block->objectChanged(other, 1);
        // FAIL leaves the test by returning, so it does not end up in the catch below.
        FAIL() << "no exception";
    }
    catch (const std::logic_error& error)
    {
        EXPECT_STREQ(error.what(), "cMidiXModBlock objectChanged unexpected change!");
    }
}

TEST_F(MidiXModBlockTest, DestructorRemovesItsListeners)
{
    // The collector was given the same shared block and may hold it too, so both are let go before
    // the store is changed.
    block.reset();
    collector.reset();
    set(store, "GlobalVelocityResponse", 0.3f);
    set(store, "SustainPedalDown", 1.0f);
    // The handle outlives the block, so a listener left behind would have queued one of the two
    // changes here.
    EXPECT_EQ(store->countQueued(handle), 0);
}
