// The sustain block: note-offs held while a channel's pedal is down, released
// at pedal up on every channel of the key, all-off controllers that end what
// is held, and a count of held note-offs that no roll outgrows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiSustainBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

class MidiSustainBlockTest : public testing::Test
{
protected:
    MidiSustainBlockTest()
    {
        block = std::make_shared<Block::cMidiSustainBlock>(makeArgs(store, "Sus"));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    /** Sends events in the next batch and returns what leaves. */
    std::vector<PlugWrap::cMidiEvent> send(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        source->at(collector->nextStamp, events);
        std::vector<PlugWrap::cMidiEvent> out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    static void expectEvents(const std::vector<PlugWrap::cMidiEvent>& got,
                             const std::vector<PlugWrap::cMidiEvent>& expected)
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

    Model::pStore store = makeHostStore();
    std::shared_ptr<Block::cMidiSustainBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiSustainBlockTest, NoteOffWaitsForPedalUpAndNoPedalMessageLeaves)
{
    const auto out = send({midi(1, 0xB0, 64, 127), midi(2, 0x90, 60, 100), midi(3, 0x80, 60, 0),
                           midi(9, 0xB0, 64, 0), midi(10, 0xB0, 7, 90)});
    expectEvents(out, {midi(2, 0x90, 60, 100), midi(9, 0x80, 60, 0), midi(10, 0xB0, 7, 90)});
}

TEST_F(MidiSustainBlockTest, KeyStruckAgainUnderThePedalIsReleasedAtItsNextNoteOff)
{
    expectEvents(send({midi(1, 0xB0, 64, 100), midi(2, 0x90, 60, 100), midi(3, 0x90, 60, 0), midi(4, 0x90, 60, 90),
                       midi(5, 0xB0, 64, 10)}),
                 {midi(2, 0x90, 60, 100), midi(4, 0x90, 60, 90)});
    // The key was down again at pedal up: its held note-off leaves before the new one.
    expectEvents(send({midi(7, 0x80, 60, 0)}), {midi(7, 0x90, 60, 0), midi(7, 0x80, 60, 0)});
}

TEST_F(MidiSustainBlockTest, AllOffControllersPassAtOnceAfterTheHeldNoteOffs)
{
    // A player stops with these while the pattern's pedal may still be down: nothing may stay held.
    for (const uint8_t controller : {uint8_t{123}, uint8_t{120}})
    {
        SCOPED_TRACE(int{controller});
        const auto out = send({midi(0, 0xB3, 64, 64), midi(1, 0x93, 50, 1), midi(2, 0x83, 50, 0),
                               midi(3, 0xB3, controller, 0), midi(4, 0xB3, controller, 0)});
        expectEvents(out, {midi(1, 0x93, 50, 1), midi(3, 0x83, 50, 0), midi(3, 0xB3, controller, 0),
                           midi(4, 0xB3, controller, 0)});
        EXPECT_TRUE(send({midi(20, 0xB3, 64, 63)}).empty()) << "the pedal up finds nothing left";
    }
}

TEST_F(MidiSustainBlockTest, PedalCountsDownFrom64AndUpBelowIt)
{
    struct Case
    {
        uint8_t first;
        uint8_t second;
        bool held;
    };
    // After the first value, a note-on and note-off of key 40; the note-off is held while the pedal is down.
    for (const Case c : {Case{63, 64, true}, Case{64, 63, false}, Case{100, 70, true}, Case{10, 20, false}})
    {
        SCOPED_TRACE(testing::Message() << int{c.first} << " -> " << int{c.second});
        // A fresh pair each round: the source's connection must never outlive the block it feeds.
        collector.reset();
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        block = std::make_shared<Block::cMidiSustainBlock>(makeArgs(store, "Sus"));
        BlockTest::prepareWithPorts(block, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
        collector->nextStamp = 64 * 100 * (c.first + 1);
        const auto out = send({midi(0, 0xB0, 64, c.first), midi(1, 0xB0, 64, c.second), midi(2, 0x90, 40, 1),
                               midi(3, 0x80, 40, 0)});
        EXPECT_EQ(out.size(), c.held ? 1u : 2u);
    }
}

TEST_F(MidiSustainBlockTest, ReleaseOnOneChannelReleasesTheKeyOnTheOthers)
{
    send({midi(0, 0xB1, 64, 127), midi(0, 0xB2, 64, 127), midi(1, 0x91, 60, 80), midi(1, 0x92, 60, 70),
          midi(2, 0x81, 60, 0), midi(3, 0x82, 60, 0)});
    expectEvents(send({midi(8, 0xB1, 64, 0)}), {midi(8, 0x81, 60, 0), midi(8, 0x82, 60, 0)});
    EXPECT_TRUE(send({midi(8, 0xB2, 64, 0)}).empty()) << "channel 2's pedal up finds nothing left";
}

TEST_F(MidiSustainBlockTest, RollUnderThePedalGetsEveryNoteOffWhenItLifts)
{
    for (const int strikes : {20, 1000})
    {
        SCOPED_TRACE(strikes);
        std::vector<PlugWrap::cMidiEvent> roll = {midi(0, 0xB0, 64, 127)};
        for (int i = 0; i < strikes; ++i)
        {
            roll.push_back(midi(1 + i % 40, 0x90, 38, static_cast<uint8_t>(100 + i % 20)));
            roll.push_back(midi(1 + i % 40, 0x80, 38, static_cast<uint8_t>(i % 20)));
        }
        // Rolls longer than a batch's room arrive over several batches.
        size_t during = 0;
        for (size_t first = 0; first < roll.size(); first += 200)
            during += send(std::vector<PlugWrap::cMidiEvent>(roll.begin() + static_cast<std::ptrdiff_t>(first),
                                                             roll.begin() + static_cast<std::ptrdiff_t>(
                                                                                std::min(first + 200, roll.size()))))
                          .size();
        EXPECT_EQ(during, static_cast<size_t>(strikes)) << "the note-ons pass";
        const auto after = send({midi(45, 0xB0, 64, 0)});
        ASSERT_EQ(after.size(), static_cast<size_t>(strikes)) << "one note-off per strike";
        for (const PlugWrap::cMidiEvent& event : after)
        {
            EXPECT_EQ(event.fStatus, 0x80);
            EXPECT_EQ(event.fData1, 38);
            EXPECT_EQ(event.fSampleOffset, 45);
        }
        EXPECT_EQ(send({midi(1, 0x80, 38, 0)}).size(), 1u) << "nothing is left held: a later note-off just passes";
    }
}

TEST_F(MidiSustainBlockTest, NoteOffWithoutNoteOnPassesWhateverThePedal)
{
    expectEvents(send({midi(0, 0xB0, 64, 127), midi(1, 0x80, 61, 0)}), {midi(1, 0x80, 61, 0)});
}

// Reset all controllers puts the pedal up: a note-off it held leaves with it, one after it passes at once, and the
// reset itself passes on for the consumer's other controllers. A pedal pressed after it holds again.
TEST_F(MidiSustainBlockTest, ResetAllControllersLiftsThePedal)
{
    expectEvents(send({midi(1, 0xB0, 64, 127), midi(2, 0xB0, 121, 0), midi(3, 0x90, 60, 100), midi(4, 0x80, 60, 0)}),
                 {midi(2, 0xB0, 121, 0), midi(3, 0x90, 60, 100), midi(4, 0x80, 60, 0)});
    expectEvents(send({midi(1, 0xB2, 64, 127), midi(2, 0x92, 61, 90), midi(3, 0x82, 61, 0), midi(5, 0xB2, 121, 0)}),
                 {midi(2, 0x92, 61, 90), midi(5, 0x82, 61, 0), midi(5, 0xB2, 121, 0)});
    // The reset on one channel leaves the others' pedals down.
    expectEvents(send({midi(1, 0xB3, 64, 127), midi(1, 0xB4, 64, 127), midi(2, 0x93, 62, 90), midi(2, 0x94, 63, 90),
                       midi(3, 0x83, 62, 0), midi(3, 0x84, 63, 0), midi(4, 0xB3, 121, 0)}),
                 {midi(2, 0x93, 62, 90), midi(2, 0x94, 63, 90), midi(4, 0x83, 62, 0), midi(4, 0xB3, 121, 0)});
    expectEvents(send({midi(6, 0xB4, 64, 0)}), {midi(6, 0x84, 63, 0)});
    // Pressed again after the reset, the pedal holds; every note played ends.
    NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = true, .timesInOrder = false});
    heard.feedAll(send({midi(1, 0xB0, 64, 127), midi(2, 0x90, 64, 100), midi(3, 0x80, 64, 0)}));
    EXPECT_EQ(heard.sounding(), 1) << "held again";
    heard.feedAll(send({midi(7, 0xB0, 121, 0)}));
    EXPECT_EQ(heard.noteOns(), 1);
    EXPECT_EQ(heard.finish(), "");
}
