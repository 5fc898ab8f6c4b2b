// The MIDI tool block: pass-through defaults, key range, transpose with paired
// note-offs, pedal and controller 120/121/123 handling, key switches, the
// followed controller and its guarded "ParamRef", channel map with key
// feedback, and the momentary reset.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiToolBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

using ToolEvents = std::vector<PlugWrap::cMidiEvent>;

class MidiToolBlockTest : public testing::Test
{
protected:
    /** Makes the block under test with the argument text; its parameters are under "T_". */
    void make(const std::string& argument = "")
    {
        block = std::make_shared<Block::cMidiToolBlock>(makeArgs(store, "T", argument));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    /** Sends events in the next batch and returns what leaves. */
    ToolEvents send(const ToolEvents& events = {})
    {
        source->at(collector->nextStamp, events);
        ToolEvents out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    /** Sets a parameter of the block (delivered at its next batch). */
    void param(const std::string& name, float value) { set(store, "T_" + name, value); }

    static void expectEvents(const ToolEvents& got, const ToolEvents& expected)
    {
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].fSampleOffset, expected[i].fSampleOffset);
            EXPECT_EQ(got[i].fStatus, expected[i].fStatus);
            EXPECT_EQ(got[i].fData1, expected[i].fData1);
            EXPECT_EQ(got[i].fData2, expected[i].fData2);
        }
    }

    // Key feedback makes 2048 objects with twins beside the parameters and their metadata.
    Model::pStore store = makeHostStore(12000);
    std::shared_ptr<Block::cMidiToolBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiToolBlockTest, ParametersAreMadeWithTheirDefaults)
{
    make();
    const struct
    {
        const char* name;
        float value;
    } expected[] = {{"BlockAll", 0},        {"BlockNotes", 0},       {"BlockOutsideNNRangeBegin", 0},
                    {"BlockOutsideNNRangeEnd", 127}, {"Reset", 0},   {"FixNoteOnNoteOff", 1},
                    {"Transpose", 0},       {"ChannelBlockMask", 0}, {"CCNumberToParam", -1},
                    {"ParamOutput", 0},     {"ParamRef", -1},        {"KeySwitchMode", 0},
                    {"ChannelMatrix01", 1}, {"ChannelMatrix10", 10}, {"ChannelMatrix16", 16}};
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.name);
        ASSERT_GE(store->find((std::string("T_") + e.name).c_str()), 0);
        EXPECT_EQ(e.value, get(store, std::string("T_") + e.name));
    }
    EXPECT_LT(store->find("T_KeyFeedback060c09"), 0) << "no feedback objects without the argument";
}

TEST_F(MidiToolBlockTest, DefaultsPassEverythingButVelocityZeroNoteOnsLeaveAsNoteOffs)
{
    make();
    PlugWrap::cMidiEvent tagged = midi(5, 0xB3, 7, 90);
    tagged.fReserved = 77;
    const ToolEvents out = send({midi(0, 0x90, 60, 100), midi(1, 0x91, 60, 0), midi(2, 0x80, 60, 10), tagged,
                             midi(6, 0xE0, 0, 64), midi(7, 0xC2, 5, 0), midi(8, 0xD0, 30, 0)});
    expectEvents(out, {midi(0, 0x90, 60, 100), midi(1, 0x81, 60, 0), midi(2, 0x80, 60, 10), midi(5, 0xB3, 7, 90),
                       midi(6, 0xE0, 0, 64), midi(7, 0xC2, 5, 0), midi(8, 0xD0, 30, 0)});
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(77, out[3].fReserved) << "the fourth byte is carried through";
}

TEST_F(MidiToolBlockTest, KeyRangeDropsNotesOutsideItAndAWrappedRangeDropsTheGap)
{
    make();
    const struct
    {
        float begin, end;
        uint8_t note;
        bool passes;
    } cases[] = {{36, 51, 35, false}, {36, 51, 36, true},  {36, 51, 51, true},  {36, 51, 52, false},
                 {60, 48, 48, true},  {60, 48, 49, false}, {60, 48, 59, false}, {60, 48, 60, true},
                 {60, 48, 10, true},  {60, 48, 127, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.begin << " … " << c.end << " note " << int(c.note));
        param("BlockOutsideNNRangeBegin", c.begin);
        param("BlockOutsideNNRangeEnd", c.end);
        send();
        const ToolEvents on = send({midi(3, 0x90, c.note, 100), midi(4, 0xB0, 1, 5)});
        const ToolEvents off = send({midi(3, 0x80, c.note, 0)});
        EXPECT_EQ(c.passes ? 2u : 1u, on.size()) << "controllers pass whatever the range";
        EXPECT_EQ(c.passes ? 1u : 0u, off.size());
    }
}

TEST_F(MidiToolBlockTest, TransposeKeepsNoteOffsPairedAndAChangeEndsHeldNotesFirst)
{
    make();
    param("Transpose", 12.7f); // truncated to 12
    send();
    expectEvents(send({midi(2, 0x90, 120, 100)}), {midi(2, 0x90, 127, 100)});
    expectEvents(send({midi(3, 0x80, 120, 0)}), {midi(3, 0x80, 127, 0)});

    expectEvents(send({midi(2, 0x90, 60, 90)}), {midi(2, 0x90, 72, 90)});
    param("Transpose", -3.0f);
    // The held note ends with the number it was sent with, before anything of the new batch.
    expectEvents(send({midi(5, 0x90, 60, 80)}), {midi(0, 0x80, 72, 64), midi(5, 0x90, 57, 80)});
    param("Transpose", -3.5f); // the same truncated value: nothing is ended
    expectEvents(send(), {});
}

TEST_F(MidiToolBlockTest, UnderThePedalANoteOffPassesAndAnotherFollowsAtPedalUp)
{
    make();
    expectEvents(send({midi(1, 0xB0, 64, 127), midi(2, 0x90, 60, 100), midi(3, 0x80, 60, 0)}),
                 {midi(1, 0xB0, 64, 127), midi(2, 0x90, 60, 100), midi(3, 0x80, 60, 0)});
    expectEvents(send({midi(20, 0xB0, 64, 10)}), {midi(20, 0x80, 60, 64), midi(20, 0xB0, 64, 10)});
    SCOPED_TRACE("nothing is left to end");
    expectEvents(send({midi(4, 0xB0, 64, 0)}), {midi(4, 0xB0, 64, 0)});
}

TEST_F(MidiToolBlockTest, AllOffControllersEndTheChannelsNotesAndPass)
{
    make();
    send({midi(0, 0x90, 60, 100), midi(0, 0x90, 64, 100), midi(0, 0x91, 62, 100)});
    expectEvents(send({midi(30, 0xB0, 123, 0)}), {midi(30, 0x80, 60, 64), midi(30, 0x80, 64, 64), midi(30, 0xB0, 123, 0)});
    expectEvents(send({midi(30, 0xB1, 120, 0)}), {midi(30, 0x81, 62, 64), midi(30, 0xB1, 120, 0)});

    // Under the pedal too: a stop ends the notes at once; the pedal up then finds nothing left.
    send({midi(0, 0xB0, 64, 127), midi(1, 0x90, 50, 100)});
    expectEvents(send({midi(2, 0xB0, 123, 0)}), {midi(2, 0x80, 50, 64), midi(2, 0xB0, 123, 0)});
    expectEvents(send({midi(9, 0xB0, 64, 0)}), {midi(9, 0xB0, 64, 0)});

    // Whatever blocks the channel, its all-off controllers still pass (on the channel the map gives).
    param("ChannelBlockMask", 1.0f);
    param("ChannelMatrix01", 4.0f);
    send();
    expectEvents(send({midi(3, 0xB0, 123, 0), midi(4, 0xB0, 7, 1)}), {midi(3, 0xB3, 123, 0)});
    param("BlockAll", 1.0f);
    send();
    expectEvents(send({midi(5, 0xB0, 120, 0), midi(6, 0x90, 40, 1)}), {midi(5, 0xB3, 120, 0)});
}

TEST_F(MidiToolBlockTest, ResetAllControllersLiftsThePedalAndEndsReleasedNotes)
{
    make();
    send({midi(0, 0xB0, 64, 127), midi(1, 0x90, 50, 100), midi(2, 0x90, 52, 100), midi(3, 0x80, 50, 0)});
    // 50 was released under the pedal, 52 is still held.
    expectEvents(send({midi(7, 0xB0, 121, 0)}), {midi(0, 0x80, 50, 64), midi(7, 0xB0, 121, 0)});
    SCOPED_TRACE("the pedal is up now");
    expectEvents(send({midi(8, 0x80, 52, 0)}), {midi(8, 0x80, 52, 0)});
}

TEST_F(MidiToolBlockTest, KeySwitchModeTurnsKeysIntoControllerMessages)
{
    make();
    param("KeySwitchMode", 1.0f);
    param("CCNumberToParam", 32.0f);
    param("BlockOutsideNNRangeBegin", 24.0f);
    send();
    expectEvents(send({midi(6, 0x92, 27, 100)}), {midi(6, 0xB2, 32, 3)});
    SCOPED_TRACE("everything but note-ons is dropped");
    expectEvents(send({midi(7, 0x82, 27, 0), midi(8, 0xB0, 7, 1)}), {});
}

TEST_F(MidiToolBlockTest, FollowedControllerWritesParamRefAndParamOutput)
{
    make();
    const int target = store->create("Target", Model::kTypeFloat);
    store->setFloat(target, 0.9f);
    param("CCNumberToParam", 1.0f);
    param("ParamRef", static_cast<float>(target));
    send();
    EXPECT_EQ(1u, send({midi(0, 0xB0, 1, 64)}).size()) << "the controller itself leaves";
    EXPECT_FLOAT_EQ(64.0f / 127.0f, store->getFloat(target));
    EXPECT_FLOAT_EQ(64.0f / 127.0f, get(store, "T_ParamOutput"));
    send({midi(0, 0xB0, 2, 100)});
    EXPECT_FLOAT_EQ(64.0f / 127.0f, store->getFloat(target)) << "another controller is not followed";
    send({midi(0, 0xB3, 121, 0)});
    EXPECT_EQ(0.0f, store->getFloat(target)) << "reset all controllers puts modulation back to 0";
    EXPECT_EQ(0.0f, get(store, "T_ParamOutput"));
}

TEST_F(MidiToolBlockTest, ResetAllControllersGivesEachFollowedControllerItsRestValue)
{
    make();
    const int target = store->create("Target", Model::kTypeFloat);
    param("ParamRef", static_cast<float>(target));
    const struct
    {
        float controller;
        float expected; // -1: no match, the target keeps 0.5
    } cases[] = {{98, 1.0f}, {101, 1.0f}, {1, 0.0f}, {11, 0.0f}, {64, 0.0f}, {67, 0.0f}, {128, 0.0f}, {7, -1.0f},
                 {121, 0.0f}}; // following 121 itself: the message's own value, 0
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.controller);
        param("CCNumberToParam", c.controller);
        store->setFloat(target, 0.5f);
        send();
        send({midi(0, 0xB0, 121, 0)});
        EXPECT_EQ(c.expected < 0 ? 0.5f : c.expected, store->getFloat(target));
    }
}

TEST_F(MidiToolBlockTest, PitchBendIsFollowedAsFourteenBits)
{
    make();
    const int target = store->create("Target", Model::kTypeFloat);
    param("CCNumberToParam", 128.0f);
    param("ParamRef", static_cast<float>(target));
    send();
    send({midi(0, 0xE0, 0, 64)});
    EXPECT_EQ(0.5f, store->getFloat(target));
    send({midi(0, 0xE0, 127, 127)});
    EXPECT_FLOAT_EQ(16383.0f / 16384.0f, store->getFloat(target));
    EXPECT_EQ(0.0f, get(store, "T_ParamOutput")) << "the pitch bend writes only the target";
}

// "ParamRef" is a saved number: a preset naming a text object or an id past
// the store must not overwrite anything or bring the audio thread down.
TEST_F(MidiToolBlockTest, ParamRefThatNamesNoFloatObjectWritesNothing)
{
    make();
    const int text = store->create("SomeText", Model::kTypeString);
    store->setString(text, "keep me", -1);
    param("CCNumberToParam", 1.0f);
    for (const float ref : {static_cast<float>(text), 999999.0f, -7.0f, 1e30f})
    {
        SCOPED_TRACE(ref);
        param("ParamRef", ref);
        send();
        std::vector<float> before;
        for (int id = 0; id < store->getObjectCount(); ++id)
            before.push_back(store->getType(id) == Model::kTypeFloat ? store->getFloat(id) : 0.0f);
        const int outputId = store->find("T_ParamOutput");
        send({midi(0, 0xB0, 1, 127)});
        EXPECT_EQ(1.0f, get(store, "T_ParamOutput")) << "ParamOutput still follows";
        for (int id = 0; id < store->getObjectCount(); ++id)
            if (id != outputId && store->getType(id) == Model::kTypeFloat)
            {
                EXPECT_EQ(before[static_cast<size_t>(id)], store->getFloat(id)) << store->getName(id);
            }
        std::string kept;
        store->getString(text, kept);
        EXPECT_EQ("keep me", kept);
        EXPECT_EQ(Model::kTypeString, store->getType(text));
        send({midi(0, 0xB0, 1, 0)});
    }
}

TEST_F(MidiToolBlockTest, ChannelMaskDropsTheMarkedChannels)
{
    make();
    param("ChannelBlockMask", 2.0f + 8.0f); // channels 1 and 3 (zero-based)
    send();
    const ToolEvents out = send({midi(0, 0x90, 60, 1), midi(1, 0x91, 60, 1), midi(2, 0xB2, 7, 1), midi(3, 0xB3, 7, 1)});
    expectEvents(out, {midi(0, 0x90, 60, 1), midi(2, 0xB2, 7, 1)});
}

// A setting that stops a channel's pedal-up from passing, changed while the pedal is down, lifts the pedal that went
// out: the receiver's pedal does not stay down for ever. A key still held sounds on until its own note-off.
TEST_F(MidiToolBlockTest, BlockingAChannelWhileItsPedalIsDownLiftsThePedal)
{
    const struct
    {
        const char* name;
        float value;
    } cases[] = {{"ChannelBlockMask", 1.0f}, {"KeySwitchMode", 1.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto& other : cases)
            param(other.name, 0.0f); // a new block takes the stored values
        make();
        NotePairs::cNotePairChecker heard({.timesInOrder = false});
        std::array<int, 16> pedal{};
        auto listen = [&](const ToolEvents& out) {
            heard.feedAll(out);
            for (const auto& e : out)
                if ((e.fStatus & 0xF0) == 0xB0 && e.fData1 == 64)
                    pedal[e.fStatus & 0x0F] = e.fData2;
        };
        // Channel 2's pedal is untouched by the mask.
        listen(send({midi(0, 0xB0, 64, 127), midi(0, 0xB1, 64, 127), midi(1, 0x90, 60, 100), midi(2, 0x90, 62, 100),
                     midi(3, 0x80, 60, 0)}));
        ASSERT_EQ(pedal[0], 127);
        param(c.name, c.value);
        const ToolEvents atChange = send();
        listen(atChange);
        EXPECT_EQ(pedal[0], 0) << "lifted when the setting changes";
        EXPECT_EQ(heard.sounding(), 1) << "the note the pedal held ends, the key still down sounds on";
        listen(send({midi(4, 0x80, 62, 0), midi(5, 0xB0, 64, 0)}));
        EXPECT_EQ(pedal[0], 0);
        EXPECT_EQ(heard.finish(), "");
        EXPECT_EQ(pedal[1], c.name == std::string("ChannelBlockMask") ? 127 : 0)
            << "a channel the setting does not stop keeps its pedal";
        if (c.name == std::string("ChannelBlockMask"))
        {
            listen(send({midi(6, 0xB1, 64, 0)}));
            EXPECT_EQ(pedal[1], 0);
        }
    }
}

TEST_F(MidiToolBlockTest, ChannelMatrixMovesChannelsAndKeyFeedbackUsesTheNewChannel)
{
    make("hasKeyFeedback");
    ASSERT_GE(store->find("T_KeyFeedback060c09"), 0);
    ASSERT_GE(store->find("T_KeyFeedback127c15.AudioToGui"), 0);
    EXPECT_LT(store->find("T_LastStatus"), 0) << "only full feedback has the last message";
    param("ChannelMatrix01", 10.0f);
    send();
    expectEvents(send({midi(4, 0x90, 60, 100), midi(5, 0xB0, 7, 3), midi(6, 0x91, 61, 90)}),
                 {midi(4, 0x99, 60, 100), midi(5, 0xB9, 7, 3), midi(6, 0x91, 61, 90)});
    EXPECT_EQ(100.0f, get(store, "T_KeyFeedback060c09"));
    EXPECT_EQ(90.0f, get(store, "T_KeyFeedback061c01"));
    EXPECT_EQ(0.0f, get(store, "T_KeyFeedback060c00"));
    send({midi(4, 0x80, 60, 30)});
    EXPECT_EQ(0.0f, get(store, "T_KeyFeedback060c09"));

    // A new map first ends what sounds, each note on the channel it was sent on.
    send({midi(4, 0x90, 62, 100)});
    param("ChannelMatrix01", 3.0f);
    expectEvents(send(), {midi(0, 0x89, 62, 64), midi(0, 0x81, 61, 64)});
    expectEvents(send({midi(1, 0x90, 62, 100), midi(2, 0x80, 62, 0)}), {midi(1, 0x92, 62, 100), midi(2, 0x82, 62, 0)});
}

TEST_F(MidiToolBlockTest, FullFeedbackReportsTheLastOtherMessage)
{
    make("hasFullFeedback");
    ASSERT_GE(store->find("T_KeyFeedback000c00"), 0);
    send({midi(0, 0xB4, 10, 20), midi(1, 0x90, 60, 100), midi(2, 0xE4, 3, 70), midi(3, 0x80, 60, 0)});
    EXPECT_EQ(float(0xE4), get(store, "T_LastStatus"));
    EXPECT_EQ(3.0f, get(store, "T_LastData1"));
    EXPECT_EQ(70.0f, get(store, "T_LastData2"));
    EXPECT_EQ(1.0f, get(store, "T_LastStatus.AudioToGui"));
}

TEST_F(MidiToolBlockTest, ResetEndsSoundingNotesAndReturnsToZero)
{
    make();
    send({midi(0, 0x90, 60, 100), midi(0, 0x92, 40, 100), midi(0, 0xB2, 64, 127)});
    param("Reset", 1.0f);
    expectEvents(send(), {midi(0, 0x80, 60, 64), midi(0, 0x82, 40, 64), midi(0, 0xB2, 64, 0)});
    EXPECT_EQ(0.0f, get(store, "T_Reset"));
    SCOPED_TRACE("the note is no longer tracked");
    expectEvents(send({midi(1, 0x80, 60, 0)}), {midi(1, 0x80, 60, 0)});
}

TEST_F(MidiToolBlockTest, BlockingNotesEndsHeldNotesAndBlockAllDropsEverything)
{
    make();
    send({midi(0, 0x90, 60, 100)});
    param("BlockNotes", 1.0f);
    expectEvents(send({midi(1, 0x90, 61, 100), midi(2, 0xB0, 7, 1)}), {midi(0, 0x80, 60, 64), midi(2, 0xB0, 7, 1)});
    param("BlockNotes", 0.0f);
    send({midi(0, 0x90, 62, 100)});
    param("BlockAll", 1.0f);
    expectEvents(send({midi(1, 0x90, 61, 100), midi(2, 0xB0, 7, 1)}), {midi(0, 0x80, 62, 64)});
    expectEvents(send({midi(1, 0x90, 61, 100)}), {});
}

TEST_F(MidiToolBlockTest, WithoutNoteTrackingNotesPassUntransposed)
{
    make();
    param("FixNoteOnNoteOff", 0.0f);
    param("Transpose", 5.0f);
    send();
    // The all-notes-off passes after the note-off of the note that sounds.
    expectEvents(send({midi(0, 0x90, 60, 100), midi(1, 0xB0, 123, 0)}),
                 {midi(0, 0x90, 60, 100), midi(1, 0x80, 60, 64), midi(1, 0xB0, 123, 0)});
}

TEST_F(MidiToolBlockTest, SecondBlockOnTheSamePrefixTakesTheStoredValues)
{
    param("Transpose", 7.0f);
    make();
    expectEvents(send({midi(0, 0x90, 60, 100)}), {midi(0, 0x90, 67, 100)});
}

// Audio thread: a busy batch (notes, pedal, flushes from a parameter change,
// the followed controller, channel map and full feedback) allocates nothing.
TEST_F(MidiToolBlockTest, ProcessingAllocatesNothing)
{
    make("hasFullFeedback");
    const int target = store->create("Target", Model::kTypeFloat);
    param("CCNumberToParam", 1.0f);
    param("ParamRef", static_cast<float>(target));
    param("ChannelMatrix02", 5.0f);
    send();
    ToolEvents busy;
    for (uint8_t note = 20; note < 100; ++note)
        busy.push_back(midi(note % 64, static_cast<uint8_t>(0x90 | (note % 3)), note, 100));
    busy.push_back(midi(10, 0xB0, 64, 127));
    busy.push_back(midi(11, 0xB1, 1, 64));
    busy.push_back(midi(12, 0x80, 21, 0));
    busy.push_back(midi(13, 0xB0, 64, 0));
    busy.push_back(midi(14, 0xB2, 123, 0));
    source->at(collector->nextStamp, busy);
    param("Transpose", 2.0f); // its flush lands in the same batch
    Block::cMidiBatch batch;
    batch.fTimeStamp = collector->nextStamp;
    long allocated = 0;
    {
        cAllocationCountScope allocations;
        source->announce(batch.fTimeStamp);
        block->processMidi(Block::kFirstOutputPort, batch);
        allocated = allocations.count();
    }
    EXPECT_GT(batch.fCount, 80);
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocated);
    }
}

// A key struck twice on the note it still sounds: the receiver hears two note-ons, so a setting that ends the
// held notes sends two note-offs; left alone, each release passes as before.
TEST_F(MidiToolBlockTest, AKeyStruckTwiceIsOwedTwoEndingsWhenASettingEndsItsNotes)
{
    const struct
    {
        const char* name;
        float value;
        int endings; // note-offs of the held note the change sends
    } cases[] = {{"", 0.0f, 0},
                 {"Transpose", 5.0f, 2},
                 {"ChannelMatrix01", 3.0f, 2},
                 {"Reset", 1.0f, 2},
                 {"BlockNotes", 1.0f, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        make();
        NotePairs::cNotePairChecker heard({.timesInOrder = false});
        ToolEvents out = send({midi(1, 0x90, 60, 100), midi(2, 0x90, 60, 90)});
        heard.feedAll(out);
        expectEvents(out, {midi(1, 0x90, 60, 100), midi(2, 0x90, 60, 90)});
        if (*c.name != 0)
            param(c.name, c.value);
        out = send();
        heard.feedAll(out);
        EXPECT_EQ(static_cast<int>(out.size()), c.endings);
        EXPECT_EQ(heard.sounding(), 2 - c.endings);
        heard.feedAll(send({midi(3, 0x80, 60, 0), midi(4, 0x80, 60, 0)}));
        EXPECT_EQ(heard.finish(), "");
        // The next block on the prefix starts from the defaults.
        if (*c.name != 0)
            param(c.name, std::string(c.name) == "ChannelMatrix01" ? 1.0f : 0.0f);
    }
}

// Under the pedal a key struck twice on one note: the release of one strike leaves the other held by its key, so the
// pedal's lift does not end it; its own release does, and no note-off goes out beyond the note-ons.
TEST_F(MidiToolBlockTest, UnderThePedalAKeyStillDownAfterItsEarlierStrikeEndsSoundsOnPastThePedal)
{
    make();
    NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = true, .timesInOrder = false});
    auto listen = [&](const ToolEvents& out) {
        heard.feedAll(out);
        return out;
    };
    expectEvents(listen(send({midi(0, 0xB0, 64, 127), midi(1, 0x90, 60, 100), midi(2, 0x90, 60, 90),
                              midi(3, 0x80, 60, 0)})),
                 {midi(0, 0xB0, 64, 127), midi(1, 0x90, 60, 100), midi(2, 0x90, 60, 90), midi(3, 0x80, 60, 0)});
    expectEvents(listen(send({midi(4, 0xB0, 64, 0)})), {midi(4, 0xB0, 64, 0)});
    EXPECT_EQ(heard.sounding(), 1) << "the key still down sounds on";
    expectEvents(listen(send({midi(5, 0x80, 60, 0)})), {midi(5, 0x80, 60, 0)});
    EXPECT_EQ(heard.finish(), "");
}
