// The e-drum mapping filter: key map onto the master map, velocity range,
// curves and modifiers against hand-computed values, chokes, hi-hat openness
// notes, position controllers, the inverse map, the map-table loader, and the
// pedal window as the filter drives it (chick, re-arming, sample rate, ring).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/RZMidiFilterEdrumming.h"
#include "utilities/CSVParser.h"

namespace
{

using PlugWrap::cMidiEvent;

class RZMidiFilterEdrummingTest : public testing::Test
{
protected:
    // Entries are numbered in the order of the addPad calls, and key map parameters refer to those
    // numbers. Adding a pad before the snare would shift entry 5 and break the tests that map to
    // it.
    RZMidiFilterEdrummingTest()
    {
        // Entries 0 … 5; entry 5 is the snare's centre stroke (internal note 6, pad 1).
        for (int i = 0; i < 5; ++i)
            filter.addPad(20 + i, 0, 0);
        filter.addPad(6, 1, 0);
    }
    /** Maps one event without the post step; returns whether it is kept. */
    bool map(cMidiEvent& e, bool post = false)
    {
        // Preset to true so that a false result shows the filter wrote it.
        bool addNoteOff = true;
        const bool keep = filter.filterEvent(&e, &addNoteOff, post);
        lastAddNoteOff = addNoteOff;
        return keep;
    }
    /** The velocity a note-on of user note 38 (→ entry 5) leaves with. */
    int velocity(int v)
    {
        cMidiEvent e{0, 0x99, 38, static_cast<uint8_t>(v), 0};
        EXPECT_TRUE(map(e));
        return e.fData2;
    }

    // Must stay declared before the filter, whose initializer uses it; members are built in
    // declaration order and destroyed in reverse.
    Model::pStore store = MidiTest::makeHostStore(1000);
    cRZMidiFilterEdrummingandCustomMapping filter{store, "F_"};
    bool lastAddNoteOff = false;
};

TEST_F(RZMidiFilterEdrummingTest, EmptyKeyMapDropsNotesAndUnconfiguredControllersAndPassesProgramChanges)
{
    cMidiEvent note{3, 0x90, 38, 100, 0};
    EXPECT_FALSE(map(note));
    cMidiEvent controller{3, 0xB2, 7, 100, 0};
    EXPECT_FALSE(map(controller));
    cMidiEvent program{3, 0xC4, 12, 0, 9};
    EXPECT_TRUE(map(program));
    // The high nibble keeps the message kind while the channel becomes 16, so 0xC4 turns into
    // 0xCF.
    EXPECT_EQ(program.fStatus, 0xCF);
    EXPECT_EQ(program.fData1, 12);
    EXPECT_EQ(program.fReserved, 9);
}

TEST_F(RZMidiFilterEdrummingTest, MapsNoteOntoInternalNoteOnChannel16AndShowsVelocities)
{
    // Parameters 0 to 127 hold the entry number for each user note, so this sends note 38 to entry
    // 5.
    filter.setParam(38, 5.0f);
    cMidiEvent e{7, 0x99, 38, 100, 0};
    EXPECT_TRUE(map(e));
    EXPECT_FALSE(lastAddNoteOff);
    EXPECT_EQ(e.fStatus, 0x9F);
    EXPECT_EQ(e.fData1, 6);
    EXPECT_EQ(e.fData2, 100);
    // Pads count from 0 but names from 1, so pad 1 reports as KPS02. Both figures are 100/127
    // because range, curve and modifier are still neutral.
    EXPECT_FLOAT_EQ(MidiTest::get(store, "F_MAP_KPS02_PreVel"), 100.0f / 127.0f);
    EXPECT_FLOAT_EQ(MidiTest::get(store, "F_MAP_KPS02_PostVel"), 100.0f / 127.0f);
    // A pad that has not been struck shows -1, which no real velocity can give.
    EXPECT_FLOAT_EQ(MidiTest::get(store, "F_MAP_KPS01_PostVel"), -1.0f);

    // MIDI treats a note-on of velocity 0 as a note-off, so the mapped event leaves with status
    // 0x8F.
    cMidiEvent zero{7, 0x99, 38, 0, 0};
    EXPECT_TRUE(map(zero));
    EXPECT_EQ(zero.fStatus, 0x8F);
    EXPECT_EQ(zero.fData1, 6);
}

TEST_F(RZMidiFilterEdrummingTest, GlobalRangeModifierAndCurveShapeVelocity)
{
    filter.setParam(38, 5.0f);
    // Velocity is scaled from zero, as 0 to 126. The top gives 126 * 0.8 = 100.8, rounded to 101
    // plus 1, or 102; the bottom gives 25.2, so 26; the middle stays at 64.
    filter.setParam(240, 0.2f);
    filter.setParam(241, 0.8f);
    EXPECT_EQ(velocity(127), 102);
    EXPECT_EQ(velocity(1), 26);
    EXPECT_EQ(velocity(64), 64);
    // Restores the full range so that the modifier is measured alone.
    filter.setParam(240, 0.0f);
    filter.setParam(241, 1.0f);

    // Modifiers start at 246, one per entry, with 0.5 neutral. Velocity 64 is 63 from zero, the
    // midpoint; 0.75 moves it to 94.5, which rounds to 95 and gives 96.
    filter.setParam(246 + 5, 0.75f);
    EXPECT_EQ(velocity(64), 96);
    filter.setParam(246 + 5, 0.25f);
    EXPECT_EQ(velocity(64), 33);
    filter.setParam(246 + 5, 0.5f);

    // Snare curve (pad 2): first point (63, 31), second (126, 126).
    filter.setParam(132, 0.5f);
    // Each pad has four curve parameters from 128 on, in the order X1, Y1, X2, Y2, so the second
    // pad starts at 132. Here 0.25 * 126 = 31.5 is cut to 31.
    filter.setParam(133, 0.25f);
    filter.setParam(134, 1.0f);
    filter.setParam(135, 1.0f);
    // Recomputes the expected value independently of the filter. For velocity 100, x is 99 and y
    // is 31 + 95 * 36 / 63 = 85.29, giving 86.
    const auto curve = [](int v)
    {
        const double x = v - 1;
        const double y = x <= 63 ? 31.0 * x / 63.0 : 31.0 + 95.0 * (x - 63.0) / 63.0;
        return 1 + static_cast<int>(y + 0.5);
    };
    // 64 is the last velocity on the first segment and 65 the first on the second, so both sides
    // of the bend are covered.
    for (int v : {1, 2, 40, 64, 65, 100, 127})
        EXPECT_EQ(velocity(v), curve(v)) << v;
}

TEST_F(RZMidiFilterEdrummingTest, HihatStrokesTakeTheirNoteFromTheOpenness)
{
    // At equal openness note 9 lands four above note 8: 58 against 54 at openness 70, and 53
    // against 49 at 15.
    const struct
    {
        int openness;
        int note;
        int expected;
    } cases[] = {{70, 8, 54}, {70, 9, 58}, {70, 7, 54}, {15, 8, 49}, {15, 9, 53}, {127, 8, 57}, {32, 7, 52}};
    for (const auto& c : cases)
    {
        // The openness has to arrive before the stroke, because the note is chosen from the last
        // controller value. These events are already on channel 16 and carry internal notes.
        cMidiEvent openness{0, 0xBF, 4, static_cast<uint8_t>(c.openness), 0};
        map(openness, true);
        cMidiEvent on{0, 0x9F, static_cast<uint8_t>(c.note), 90, 0};
        EXPECT_TRUE(map(on, true));
        EXPECT_EQ(on.fData1, c.expected) << c.openness << " " << c.note;
        // The note-off must resolve to the same note as its note-on, or the sounding note would
        // not be ended.
        cMidiEvent off{0, 0x8F, static_cast<uint8_t>(c.note), 0, 0};
        EXPECT_TRUE(map(off, true));
        EXPECT_EQ(off.fData1, c.expected);
    }
}

TEST_F(RZMidiFilterEdrummingTest, AftertouchChokesOnlyEntriesWithTheChokeFlag)
{
    // Uses its own filter because the choke parameter below refers to entry 34, beyond the six
    // entries of the fixture.
    cRZMidiFilterEdrummingandCustomMapping f{nullptr, "G_"};
    // The third argument is the choke note; entry 34 gets 90 + 34 % 10 = 94.
    for (int i = 0; i < 40; ++i)
        f.addPad(60 + i, 8, 90 + i % 10);
    f.setParam(49, 34.0f);
    cMidiEvent touch{12, 0xA0, 49, 0, 0};
    bool addNoteOff = false;
    // Without the choke flag, aftertouch on a mapped key is dropped.
    EXPECT_FALSE(f.filterEvent(&touch, &addNoteOff, false));

    f.setParam(232, 1.0f); // "MAP_ChokeStyle_Cym1": entry 34
    std::vector<cMidiEvent> events{{12, 0xA0, 49, 0, 3}, {12, 0xC0, 1, 0, 0}, {20, 0xC0, 2, 0, 0}};
    f.processEvents(64, events, false);
    // The touch becomes a note-on plus a note-off, so three events turn into four.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].fStatus, 0x9F);
    EXPECT_EQ(events[0].fData1, 94);
    EXPECT_EQ(events[0].fData2, 1);
    EXPECT_EQ(events[1].fStatus, 0xCF);
    // The note-off comes one sample after the touch, at 13, and is sorted in behind the program
    // change at 12 and ahead of the one at 20. It also keeps the touch's reserved value.
    EXPECT_EQ(events[2].fSampleOffset, 13);
    EXPECT_EQ(events[2].fStatus, 0x8F);
    EXPECT_EQ(events[2].fData1, 94);
    EXPECT_EQ(events[2].fReserved, 3);
    EXPECT_EQ(events[3].fSampleOffset, 20);
}

TEST_F(RZMidiFilterEdrummingTest, OutOfRangeEntriesAndParametersAreIgnored)
{
    filter.setParam(38, 200.0f);
    cMidiEvent e{0, 0x90, 38, 100, 0};
    EXPECT_FALSE(map(e));
    filter.setParam(38, 6.0f); // one past the last entry
    // The event is refilled because filterEvent works on it in place.
    e = {0, 0x90, 38, 100, 0};
    EXPECT_FALSE(map(e));
    // The eight choke styles refer to entries this six-entry map does not have, so setting them
    // must leave every flag at zero.
    for (int index = 232; index <= 239; ++index)
        filter.setParam(index, 1.0f);
    // With six entries the last modifier is at 251, so 252 is the first index past the end.
    filter.setParam(246 + 6, 0.9f);
    filter.setParam(246 + 200, 0.9f);
    filter.setParam(100000, 1.0f);
    filter.setParam(-1, 1.0f);
    for (const cRZMasterMapEntry& entry : filter.getMasterMap())
    {
        EXPECT_EQ(entry.fChokeFlag, 0);
        EXPECT_EQ(entry.fVelocityModifier, 0.5f);
    }
    // Indices 0 to 245 are fixed and each entry adds one modifier, which gives 252 here.
    EXPECT_EQ(filter.getParamCount(), 246 + 6);
}

TEST_F(RZMidiFilterEdrummingTest, ParameterNamesFollowTheIndexMap)
{
    // The cases sit mostly at the edges of the index ranges. For example, 199 is 128 + 17 * 4 + 3,
    // the fourth curve value of the eighteenth pad, and 251 is 246 + 5, the modifier of entry 5.
    const struct
    {
        int index;
        const char* name;
    } cases[] = {{0, "MAP_KeyMap_000"},
                 {127, "MAP_KeyMap_127"},
                 {128, "MAP_KPS01_TransformX1"},
                 {129, "MAP_KPS01_TransformY1"},
                 {130, "MAP_KPS01_TransformX2"},
                 {199, "MAP_KPS18_TransformY2"},
                 {200, "MAP_CCHihat_ReverseInput"},
                 {202, "MAP_CCHihat_PedalControllerNumber2"},
                 {204, "MAP_CCHihat_SplashSensitivity"},
                 {205, "MAP_CCHihat_TransformX1"},
                 {214, "MAP_CCHihat_TransformY5"},
                 {216, "MAP_CCLearnKey"},
                 {218, "MAP_PosSnare_ControllerNumber"},
                 {226, "MAP_PosRide1_VelComp"},
                 {227, "MAP_PosRide2_ReverseInput"},
                 {237, "MAP_ChokeStyle_Cym6"},
                 {239, "MAP_ChokeStyle_Ride2"},
                 {241, "MAP_Global_Vel_Hi"},
                 {244, "MAP_Internal_SampleRate"},
                 {245, "MAP_Internal_BPM"},
                 {251, "MAP_ST005_Vel_Modifier"}};
    for (const auto& c : cases)
    {
        cRZParamInfo info;
        filter.getParamInfo(c.index, info);
        EXPECT_STREQ(info.fName, c.name);
    }
}

TEST_F(RZMidiFilterEdrummingTest, PositionControllersRescaleAndFeedBack)
{
    // Snare position on controller 16, range 0.25 … 0.75, compensation 1 (harder at the rim).
    filter.setParam(219, 0.25f);
    filter.setParam(220, 0.75f);
    filter.setParam(221, 1.0f);
    filter.setParam(38, 5.0f);
    cMidiEvent cc{0, 0xB0, 16, 96, 0};
    EXPECT_TRUE(map(cc, true));
    EXPECT_EQ(cc.fData1, 16);
    // floor((96 - 63.5) / 0.5 + 64) = 129, clamped.
    EXPECT_EQ(cc.fData2, 127);
    // The feedback value is the clamped position over 127, so 127 shows as 1.
    EXPECT_FLOAT_EQ(MidiTest::get(store, "F_MAP_CCSnareFb"), 1.0f);
    cMidiEvent note{0, 0x90, 38, 60, 0};
    map(note, true);
    // The filter remembers the last position. At 127 it lies 63 above the centre of 64, so
    // velocity 60 grows by 63/127 to 89.76 and is cut to 89.
    EXPECT_EQ(note.fData2, static_cast<int>((1.0 + 63.0 / 127.0) * 60));
    cMidiEvent mid{0, 0xB0, 16, 64, 0};
    map(mid, true);
    // (64 - 63.5) / 0.5 + 64 = 65, which lies inside the range and needs no clamping.
    EXPECT_EQ(mid.fData2, 65);

    // Controller 19 is not assigned to a position, so it is dropped like any other unconfigured
    // controller.
    cMidiEvent other{0, 0xB0, 19, 64, 0};
    EXPECT_FALSE(map(other));
}

// A setting may be anything a preset or a script wrote (0/0, 1/0): a stroke still sounds, as a note-on of a velocity
// a receiver can play, while the value is set and the same as before once it is put back. With the post step, as the
// filter-map block runs it: the snare's and the rides' position compensation, the global range, the entry modifier.
TEST_F(RZMidiFilterEdrummingTest, StrokeStaysAStrokeWhateverNumberASettingHolds)
{
    filter.setParam(38, 5.0f); // user 38: the snare's centre stroke (internal 6)
    filter.addPad(4, 11, 0);   // entry 6: the ride's bow (internal 4)
    filter.setParam(51, 6.0f); // user 51 onto it
    struct Setting
    {
        int32_t index;
        float neutral;
        uint8_t key;
    };
    // Each row pairs a setting with its neutral value and a key whose stroke it affects. The ride
    // compensation needs key 51, since the snare key would not exercise it.
    const Setting settings[] = {{221, 0.5f, 38}, {226, 0.5f, 51}, {240, 0.0f, 38}, {241, 1.0f, 38}, {246 + 5, 0.5f, 38}};
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::nanf(""), inf, -inf, 1e9f, -1e9f};
    const auto strike = [this](uint8_t key, uint8_t velocity) {
        cMidiEvent e{0, 0x99, key, velocity, 0};
        EXPECT_TRUE(map(e, true));
        return e;
    };
    for (const Setting& setting : settings)
        for (const float value : bad)
            for (const uint8_t velocity : {uint8_t{1}, uint8_t{60}, uint8_t{127}})
            {
                SCOPED_TRACE(testing::Message() << "setting " << setting.index << " = " << value << ", velocity "
                                                << int{velocity});
                // The reference is struck afresh each round, so the test does not depend on
                // hand-computed velocities.
                const cMidiEvent before = strike(setting.key, velocity);
                filter.setParam(setting.index, value);
                const cMidiEvent during = strike(setting.key, velocity);
                EXPECT_EQ(during.fStatus, 0x9F);
                EXPECT_EQ(during.fData1, before.fData1);
                EXPECT_GE(during.fData2, 1) << "a note-on of velocity 0 would end the note instead";
                EXPECT_LE(during.fData2, 127);
                // Putting the neutral value back keeps one bad number from leaking into the next
                // round, and the strike after it shows that no lasting state was spoiled.
                filter.setParam(setting.index, setting.neutral);
                EXPECT_EQ(strike(setting.key, velocity).fData2, before.fData2) << "put back";
            }
}

TEST_F(RZMidiFilterEdrummingTest, MapNoteEventReturnsToTheUserLayout)
{
    filter.setParam(38, 5.0f);
    filter.setParam(40, 5.0f); // a later user note wins
    filter.setParam(38, 5.0f);
    // Moving 40 to entry 0 leaves 38 as the one user note on entry 5, so the inverse map has to
    // fall back to it.
    filter.setParam(40, 0.0f);
    cMidiEvent e{5, 0x9F, 6, 77, 0};
    EXPECT_TRUE(filter.mapNoteEvent(&e));
    EXPECT_EQ(e.fStatus, 0x90);
    EXPECT_EQ(e.fData1, 38);
    EXPECT_EQ(e.fData2, 77);
    // No user note leads to internal note 7, so there is nothing to map back to and the event is
    // refused.
    cMidiEvent unknown{5, 0x9F, 7, 77, 0};
    EXPECT_FALSE(filter.mapNoteEvent(&unknown));
    // Controller 5 has no way back to the user layout, while pedal controller 4 below keeps its
    // number and value and moves to channel 1.
    cMidiEvent dropped{5, 0xBF, 5, 77, 0};
    EXPECT_FALSE(filter.mapNoteEvent(&dropped));
    cMidiEvent pedal{5, 0xBF, 4, 77, 0};
    EXPECT_TRUE(filter.mapNoteEvent(&pedal));
    EXPECT_EQ(pedal.fStatus, 0xB0);
    EXPECT_EQ(pedal.fData1, 4);
    EXPECT_EQ(pedal.fData2, 77);

    // Passing true runs the block in the inverse direction. Note 9 has no user note and is
    // removed, while the program change survives on channel 1.
    std::vector<cMidiEvent> events{{0, 0x9F, 6, 50, 0}, {1, 0x9F, 9, 50, 0}, {2, 0xCF, 3, 0, 0}};
    filter.processEvents(64, events, true);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].fData1, 38);
    EXPECT_EQ(events[1].fStatus, 0xC0);
}

TEST(RZMidiFilterEdrummingLoadTest, LoadsEntriesByColumnName)
{
    // The row after the header is skipped, so a table with one row below its header loads as empty
    // yet succeeds. An unknown slot name stops the load with false but keeps earlier rows, and a
    // missing slot column fails at once. Notes are cut to eight bits, so 300 becomes 44, and a
    // table without a choke column gives choke note 0.
    const struct
    {
        const char* text;
        bool result;
        std::vector<int> notes;
        std::vector<int> pads;
        std::vector<int> chokes;
    } cases[] = {
        {"ChokeNoteNr,KitPieceSlot,MasterMapNoteNr\n9,9,9\n0,KPS_Kick,36\n50,KPS_Ride1,51\n7,\"KPS_Cym6\",300\n",
         true,
         {36, 51, 300 & 0xFF},
         {0, 11, 16},
         {0, 50, 7}},
        {"MasterMapNoteNr,KitPieceSlot\nx,y\n36,KPS_None\n37,KPS_Flex1\n", true, {36, 37}, {2, 3}, {0, 0}},
        {"MasterMapNoteNr,KitPieceSlot\n36,KPS_Kick\n37,KPS_Kick\n38,KPS_Bongo\n39,KPS_Kick\n",
         false,
         {37},
         {0},
         {0}},
        {"MasterMapNoteNr,KitPieceSlot\n36,KPS_Kick\n", true, {}, {}, {}},
        {"", true, {}, {}, {}},
        {"MasterMapNoteNr\nx\n36\n", false, {}, {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        cRZMidiFilterEdrummingandCustomMapping filter{nullptr, ""};
        const cCSVParser rows(c.text, -1, ',', '"', '\r', '\n');
        EXPECT_EQ(filter.loadMapTable(rows), c.result);
        const auto& map = filter.getMasterMap();
        // Stops the test on a size mismatch, because the loop indexes the expected vectors by the
        // map's size.
        ASSERT_EQ(map.size(), c.notes.size());
        for (size_t i = 0; i < map.size(); ++i)
        {
            EXPECT_EQ(map[i].fInternalNote, c.notes[i]);
            EXPECT_EQ(map[i].fPad, c.pads[i]);
            EXPECT_EQ(map[i].fChokeNote, c.chokes[i]);
            EXPECT_EQ(map[i].fVelocityModifier, 0.5f);
        }
    }
}

class RZMidiFilterPedalTest : public RZMidiFilterEdrummingTest
{
protected:
    RZMidiFilterPedalTest()
    {
        // The rate comes first in every pedal test because the window length is counted in samples
        // and derived from it.
        filter.setParam(244, 48000.0f);
        filter.setParam(203, 0.5f);
    }
    /** One pedal event at offset 10 of a 64-sample block, with the post step. */
    cMidiEvent pedal(int value)
    {
        // The event has to lie between beginBlock and endBlock, as the offset of 10 is relative to
        // the block being processed.
        filter.beginBlock(64);
        cMidiEvent e{10, 0xB0, 4, static_cast<uint8_t>(value), 0};
        kept = map(e, true);
        filter.endBlock();
        return e;
    }
    // Empty blocks let time pass without pedal movement, 64 samples each.
    void rest(int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            filter.beginBlock(64);
            filter.endBlock();
        }
    }
    bool kept = false;
};

TEST_F(RZMidiFilterPedalTest, QuickCloseAfterRestPlaysOneChick)
{
    // The window spans 130 ms: 0.13 * 48000 = 6240 samples.
    EXPECT_EQ(filter.getWindow().getWindow(), 6240);
    pedal(127);
    rest(100); // 6400 samples: longer than the window
    const cMidiEvent chick = pedal(0);
    EXPECT_TRUE(kept);
    // The chick is generated from a controller, so no key release will follow it; the flag asks
    // the caller to add the note-off.
    EXPECT_TRUE(lastAddNoteOff);
    EXPECT_EQ(chick.fStatus, 0x9F);
    EXPECT_EQ(chick.fData1, 48);
    EXPECT_EQ(chick.fData2, 127);

    // A second quick close finds the chick still sent until the pedal opened to 46.
    pedal(40);
    rest(2);
    EXPECT_NE(pedal(0).fData1, 48);
    pedal(45);
    EXPECT_NE(pedal(0).fData1, 48);
    pedal(46);
    const cMidiEvent again = pedal(0);
    EXPECT_EQ(again.fStatus, 0x9F);
    EXPECT_EQ(again.fData1, 48);
}

// A sensitivity a script set to 1/0 (or a number whose square is beyond any float) still plays the quick close's
// chick, as the largest finite sensitivity plays it, instead of a note-on of velocity 0 that ends it at once.
TEST_F(RZMidiFilterPedalTest, InfiniteChickSensitivityPlaysTheChickOfTheLargestFiniteOne)
{
    // Opening to 127 arms the chick again and the rest outlasts the window, so each call starts
    // from the same state and the velocities can be compared.
    const auto quickClose = [this](float sensitivity) {
        filter.setParam(203, sensitivity);
        pedal(127);
        rest(100);
        const cMidiEvent chick = pedal(0);
        EXPECT_TRUE(kept);
        EXPECT_EQ(chick.fStatus, 0x9F);
        EXPECT_EQ(chick.fData1, 48);
        return int{chick.fData2};
    };
    // The square of 1e15 is 1e30, which a float can hold, whereas 1e20 squared is 1e40 and
    // overflows to infinity.
    const int finite = quickClose(1e15f);
    EXPECT_GE(finite, 1);
    for (const float sensitivity : {std::numeric_limits<float>::infinity(), 1e20f})
    {
        SCOPED_TRACE(sensitivity);
        EXPECT_EQ(quickClose(sensitivity), finite);
    }
    EXPECT_EQ(quickClose(0.5f), 127) << "put back";
}

TEST_F(RZMidiFilterPedalTest, SlowCloseGivesNoChick)
{
    pedal(127);
    rest(100);
    // 127 → 0 in steps of 8 every 20 blocks (1280 samples): about 340 ms.
    for (int value = 119; value >= 0; value -= 8)
    {
        // Each step takes 21 blocks, or 1344 samples, so the 6240-sample window holds at most five
        // falls of 8. That is 40 in all, against 127 for the quick close.
        EXPECT_NE(pedal(value).fData1, 48) << value;
        rest(20);
    }
    // The loop ends at 7, so this closes the pedal fully and shows that reaching zero is not
    // enough for a chick.
    EXPECT_NE(pedal(0).fData1, 48);
}

TEST_F(RZMidiFilterPedalTest, UntimedPedalEventAndSampleRateChange)
{
    pedal(127);
    rest(100);
    pedal(100);
    EXPECT_EQ(filter.getWindow().getCount(), 1);
    filter.beginBlock(64);
    // A negative offset has no place in time, so the event is dropped and neither the count nor
    // the fall sum moves.
    cMidiEvent untimed{-1, 0xB0, 4, 0, 0};
    EXPECT_FALSE(map(untimed, true));
    filter.endBlock();
    EXPECT_EQ(filter.getWindow().getCount(), 1);
    // The fall from 127 to 100 is 27.
    EXPECT_EQ(filter.getWindow().getFallSum(), 27);

    filter.setParam(244, 96000.0f);
    // Recorded movements were timed in samples of the old rate, so a new rate empties the window;
    // its length doubles to 12480 and still spans 130 ms.
    EXPECT_EQ(filter.getWindow().getCount(), 0);
    EXPECT_EQ(filter.getWindow().getFallSum(), 0);
    EXPECT_EQ(filter.getWindow().getWindow(), 12480);
    // A rate of zero falls back to 44100, as 0.13 * 44100 = 5733.
    filter.setParam(244, 0.0f);
    EXPECT_EQ(filter.getWindow().getWindow(), 5733);
}

TEST_F(RZMidiFilterPedalTest, ConcurrentReaderPopsMappedEventsInOrder)
{
    // Without this mapping the notes would be dropped and the reader would have nothing to
    // receive.
    filter.setParam(38, 5.0f);
    constexpr int kEvents = 100;
    std::vector<uint8_t> got;
    std::atomic<bool> written{false};
    std::thread reader(
        [&]
        {
            // The deadline keeps a fault from hanging the test run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (got.size() < kEvents && std::chrono::steady_clock::now() < deadline)
            {
                // Read before popping: an empty ring after the writer finished stays empty.
                const bool finished = written.load();
                uint8_t out[16][8];
                const int32_t n = filter.popOutputEvents(out, 16);
                for (int32_t i = 0; i < n; ++i)
                {
                    // In each eight-byte record, bytes 3, 4 and 5 hold status, note and velocity.
                    EXPECT_EQ(out[i][3], 0x9F);
                    EXPECT_EQ(out[i][4], 6);
                    got.push_back(out[i][5]);
                }
                // Dropped records never arrive: once the writer is done, the drained ring ends the read.
                if (n == 0 && finished)
                    break;
                std::this_thread::yield();
            }
        });
    for (int i = 0; i < kEvents;)
    {
        // The velocity doubles as a sequence number from 1 to 100. It starts at 1 because velocity
        // 0 would turn the event into a note-off.
        cMidiEvent e{0, 0x90, 38, static_cast<uint8_t>(i + 1), 0};
        if (map(e))
            ++i;
        // The short pause gives the reader time to drain the ring.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Set after the last event has been mapped, so a reader that sees it and then finds the ring
    // empty knows nothing more will come.
    written = true;
    // Joining first makes it valid to read the vector here, since the reader fills it without a
    // lock.
    reader.join();
    // Records may be dropped while the ring is full, never reordered.
    ASSERT_FALSE(got.empty());
    // Strictly rising velocities rule out both reordering and duplicates, while gaps from dropped
    // records are accepted.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LT(got[i - 1], got[i]);
}

} // namespace
