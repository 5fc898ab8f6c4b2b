#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "PlayerEventTestData.h"
#include "tamber/beats/GUISequencerData.h"

namespace
{

using SeqEv = std::tuple<int32_t, int, int, int>; // time, status, data1, data2

cRZGUISequencerData sequence(std::initializer_list<SeqEv> events)
{
    cRZGUISequencerData data;
    for (const SeqEv& e : events)
    {
        PlugWrap::cMidiEvent m = playerEvent(std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e));
        m.fReserved = 7; // edits must keep other events' bytes as they were
        data.events.push_back(m);
    }
    return data;
}

std::vector<SeqEv> contents(const cRZGUISequencerData& data)
{
    std::vector<SeqEv> out;
    for (const PlugWrap::cMidiEvent& e : data.events)
        out.emplace_back(e.fSampleOffset, e.fStatus, e.fData1, e.fData2);
    return out;
}

} // namespace

TEST(RZGUISequencerDataTest, InsertGoesAfterEqualTimesAndBeforeALaterFirstEvent)
{
    cRZGUISequencerData data = sequence({{100, 0x90, 36, 90}, {100, 0x90, 38, 90}, {200, 0x80, 36, 0}});
    EXPECT_EQ(data.InsertEvent(100, 0x99, 42, 70), 2);
    EXPECT_EQ(data.InsertEvent(50, 0xB0, 7, 1), 0);
    EXPECT_EQ(data.InsertEvent(900, 0x80, 38, 0), 5);
    EXPECT_EQ(contents(data), (std::vector<SeqEv>{{50, 0xB0, 7, 1}, {100, 0x90, 36, 90}, {100, 0x90, 38, 90},
                                                  {100, 0x99, 42, 70}, {200, 0x80, 36, 0}, {900, 0x80, 38, 0}}));
    EXPECT_EQ(data.events[0].fReserved, 0);
    EXPECT_EQ(data.events[3].fReserved, 0);
    EXPECT_EQ(data.events[1].fReserved, 7);
    EXPECT_EQ(data.eventCount(), 6);

    cRZGUISequencerData empty;
    EXPECT_EQ(empty.InsertEvent(-5, 0x90, 1, 2), 0);
    EXPECT_EQ(empty.eventCount(), 1);
}

TEST(RZGUISequencerDataTest, DeletingANoteOnTakesItsOwnNoteOffOnly)
{
    // An earlier note-off of the same note, a note-off of another channel and one of another note come first;
    // the note's own note-off is the velocity-0 note-on after them, followed by a later note's note-off.
    const auto pattern = [] {
        return sequence({{0, 0x80, 36, 64}, {10, 0x90, 36, 100}, {20, 0x81, 36, 64}, {30, 0x80, 38, 64},
                         {40, 0x90, 36, 0}, {50, 0x80, 36, 64}});
    };
    cRZGUISequencerData data = pattern();
    data.DeleteEvent(1);
    EXPECT_EQ(contents(data),
              (std::vector<SeqEv>{{0, 0x80, 36, 64}, {20, 0x81, 36, 64}, {30, 0x80, 38, 64}, {50, 0x80, 36, 64}}));

    data = pattern();
    data.DeleteEvent(2); // a note-off goes alone
    EXPECT_EQ(data.eventCount(), 5);
    EXPECT_EQ(contents(data)[2], SeqEv(30, 0x80, 38, 64));

    data = pattern();
    data.DeleteEvent(4); // a velocity-0 note-on is a note-off: it goes alone too
    EXPECT_EQ(data.eventCount(), 5);
    EXPECT_EQ(contents(data)[4], SeqEv(50, 0x80, 36, 64));

    for (int32_t outside : {-1, 6, 1000})
    {
        data = pattern();
        data.DeleteEvent(outside);
        EXPECT_EQ(contents(data), contents(pattern())) << outside;
    }
}

TEST(RZGUISequencerDataTest, DoublesMergeKeepingTheLouderValueAndOneNoteOff)
{
    cRZGUISequencerData data = sequence({{0, 0x90, 36, 90},   {0, 0x90, 38, 70},  {0, 0x90, 36, 100}, {0, 0xB0, 7, 10},
                                         {0, 0xB0, 7, 30},    {0, 0x91, 36, 120}, {480, 0x80, 36, 64}, {480, 0x80, 36, 64},
                                         {480, 0x80, 38, 64}, {480, 0x81, 36, 64}, {960, 0x90, 36, 50}, {1440, 0x80, 36, 64}});
    data.DeleteDoubles();
    // Other notes, channels and times at the same tick are stepped over, not merged.
    EXPECT_EQ(contents(data), (std::vector<SeqEv>{{0, 0x90, 36, 100}, {0, 0x90, 38, 70}, {0, 0xB0, 7, 30},
                                                  {0, 0x91, 36, 120}, {480, 0x80, 36, 64}, {480, 0x80, 38, 64},
                                                  {480, 0x81, 36, 64}, {960, 0x90, 36, 50}, {1440, 0x80, 36, 64}}));
}
