/*
 * Runs drum patterns through FilterAndUpdate, which rewrites an event list and its length in place
 * according to a table of float settings. Patterns are written as tuples and most results are
 * compared as tuples, so a failure prints plain times and bytes. Hand-computed cases pin single
 * transforms, a second implementation of the hash pins the humanising, and extreme settings and
 * 20,000 random patterns check what must hold whatever the settings. Those last checks rest on
 * NotePairs::check, which returns an empty string for a list without faults. Times are ticks, with
 * 7680 to a 4/4 bar.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../../platform/PlugWrap/NotePairChecker.h"
#include "PlayerEventTestData.h"
#include "tamber/beats/SequencerOfflineFilter.h"

namespace
{

using FilterEv = std::tuple<int32_t, int, int, int>; // time, status, data1, data2
using FilterSettings = std::vector<std::pair<const char*, float>>;

// Keeps the order given and sorts nothing, so a pattern has to be listed the way the filter is to
// receive it.
std::vector<PlugWrap::cMidiEvent> playerEvents(const std::vector<FilterEv>& events)
{
    std::vector<PlugWrap::cMidiEvent> out;
    for (const FilterEv& e : events)
        out.push_back(playerEvent(std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e)));
    return out;
}

// Leaves out the spare byte, for which the tuples have no place; a test that cares about it looks
// at fReserved itself.
std::vector<FilterEv> tuples(const std::vector<PlugWrap::cMidiEvent>& events)
{
    std::vector<FilterEv> out;
    for (const PlugWrap::cMidiEvent& e : events)
        out.emplace_back(e.fSampleOffset, e.fStatus, e.fData1, e.fData2);
    return out;
}

// Starts from the defaults with the filter switched on, then applies the named changes in order,
// so a later change of the same name wins and a change of Enable replaces the 1. An unknown name
// fails the test instead of writing at index -1.
tSequencerFilterValues settingsOf(const FilterSettings& changes)
{
    tSequencerFilterValues values = defaultSequencerFilterValues();
    values[0] = 1.0f; // Enable
    for (const auto& [name, value] : changes)
    {
        const int32_t index = findSequencerFilterSetting(name);
        EXPECT_GE(index, 0) << name;
        if (index >= 0)
            values[static_cast<size_t>(index)] = value;
    }
    return values;
}

// One run of the filter: the pattern and settings that go in, and the exact events and length that
// must come out. The settings hold just the differences from the defaults; settingsOf switches the
// filter on.
struct cFilterCase
{
    const char* what;
    std::vector<FilterEv> pattern;
    float length;
    FilterSettings settings;
    std::vector<FilterEv> expected;
    float expectedLength;
};

// Reference hash, written apart from the code under test: 64-bit arithmetic reduced after every step.
uint32_t referenceHash(uint64_t a)
{
    // The mask keeps a below 2^32 before each multiplication. The largest factor is 16896, less
    // than 2^15, so a product stays below 2^47 and the 64-bit arithmetic cannot overflow before it
    // is reduced.
    const uint64_t m = 0xFFFFFFFFull;
    a = (a * 4097 + 0x7ed55d16) & m;
    a = (a ^ 0xc761c23c ^ (a >> 19)) & m;
    // 16896 is 33 * 512, so apart from the constants the right half is the left half shifted up by
    // nine bits. Both halves are reduced before the xor.
    a = (((a * 33 + 0xe9f8cc1d) & m) ^ ((a * 16896 + 0xaccf6200) & m)) & m;
    a = (a * 9 + 0xfd7046c5) & m;
    a = (a ^ 0xb55a4f09 ^ (a >> 16)) & m;
    return static_cast<uint32_t>(a);
}

// Maps the low 29 bits of a hash onto -1 up to just under 1: 0 gives -1, 2^28 gives 0, and 2^29 -
// 1 gives 1 - 2^-28. Higher bits have no effect, as 536870912 is 2^29.
double referenceUnit(uint32_t h)
{
    return static_cast<double>(h % 536870912u) / 268435456.0 - 1.0;
}

} // namespace

TEST(SequencerOfflineFilterTest, SettingsTableHasFiftyUniqueNamesWithTheirDefaults)
{
    // These indices pin the order of the table, on which code that uses a bare index, such as
    // settings[0] in the tests below, depends.
    EXPECT_EQ(findSequencerFilterSetting("Enable"), 0);
    EXPECT_EQ(findSequencerFilterSetting("Bar_Count"), 26);
    EXPECT_EQ(findSequencerFilterSetting("GridInsert_Ride"), 49);
    EXPECT_EQ(findSequencerFilterSetting("Swing"), -1);
    const tSequencerFilterValues defaults = defaultSequencerFilterValues();
    EXPECT_EQ(defaults[1], 16.0f);  // BaseTime
    EXPECT_EQ(defaults[22], 0.5f);  // Speed
    EXPECT_EQ(defaults[33], 0.5f);  // Mixer_KiAmt
    // Looking up a name must lead back to its own index. Two entries sharing a name would both get
    // one index, so at least one of them fails here.
    for (size_t i = 0; i < kSequencerFilterSettings.size(); ++i)
        EXPECT_EQ(findSequencerFilterSetting(kSequencerFilterSettings[i].name), static_cast<int32_t>(i));
}

// Each case runs one pattern through the filter with a few settings changed and compares the whole
// event list and the length exactly. Order counts as well: at one tick the events must stand in
// the order in which the case lists them.
TEST(SequencerOfflineFilterTest, PatternsComeOutAsComputedByHand)
{
    // The grid step is 7680 / 16 = 480 ticks with the default BaseTime of 16. Quantising takes 470
    // to 480 and 1000 to 960. The note-off at 950 is nearest to 960 and lands a tick before it, at
    // 959. A note-off that would come too close to its note-on is held 60 ticks behind it: 475
    // becomes 480 + 60 = 540.
    const std::vector<cFilterCase> cases = {
        {"only Enable: velocity-0 note-ons become note-offs of 64",
         {{0, 0x99, 36, 100}, {240, 0x99, 36, 0}, {480, 0x90, 38, 90}, {720, 0x80, 38, 0}}, 7680, {},
         {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {480, 0x90, 38, 90}, {720, 0x80, 38, 0}}, 7680},
        {"Speed 1 doubles times and length",
         {{0, 0x99, 36, 100}, {481, 0x89, 36, 64}, {960, 0x99, 38, 90}, {1200, 0x89, 38, 64}}, 7680, {{"Speed", 1.0f}},
         {{0, 0x99, 36, 100}, {962, 0x89, 36, 64}, {1920, 0x99, 38, 90}, {2400, 0x89, 38, 64}}, 15360},
        {"Speed 0 halves them, rounding",
         {{0, 0x99, 36, 100}, {481, 0x89, 36, 64}, {960, 0x99, 38, 90}, {1200, 0x89, 38, 64}}, 7680, {{"Speed", 0.0f}},
         {{0, 0x99, 36, 100}, {241, 0x89, 36, 64}, {480, 0x99, 38, 90}, {600, 0x89, 38, 64}}, 3840},
        {"quantise 1: note-ons on the grid, moved note-offs a tick before it",
         {{470, 0x99, 36, 100}, {950, 0x89, 36, 64}, {1000, 0x99, 38, 90}, {1440, 0x89, 38, 64}}, 7680,
         {{"Quantize_Enable", 1.0f}},
         {{480, 0x99, 36, 100}, {959, 0x89, 36, 64}, {960, 0x99, 38, 90}, {1440, 0x89, 38, 64}}, 7680},
        {"quantise 1 on a short note: the note keeps 60 ticks after its note-on",
         {{470, 0x99, 36, 100}, {475, 0x89, 36, 64}, {1430, 0x99, 38, 90}, {1460, 0x89, 38, 64}}, 7680,
         {{"Quantize_Enable", 1.0f}},
         {{480, 0x99, 36, 100}, {540, 0x89, 36, 64}, {1440, 0x99, 38, 90}, {1500, 0x89, 38, 64}}, 7680},
        {"swing 0.75 moves the off-beat to 600", {{480, 0x99, 36, 100}, {960, 0x89, 36, 64}}, 7680,
         {{"Swing_Enable", 1.0f}, {"Swing_Amount", 0.75f}}, {{600, 0x99, 36, 100}, {960, 0x89, 36, 64}}, 7680},
        {"swing 1 moves it onto the next beat", {{480, 0x99, 36, 100}, {960, 0x89, 36, 64}}, 7680,
         {{"Swing_Enable", 1.0f}, {"Swing_Amount", 1.0f}}, {{960, 0x99, 36, 100}, {1020, 0x89, 36, 64}}, 7680},
        // Notes no note-off ended end at the length; note-ons of one tick sort by velocity.
        {"velocity range 0.2..0.8", {{0, 0x99, 36, 100}, {0, 0x99, 38, 1}, {0, 0x99, 42, 127}, {240, 0x89, 36, 64}},
         7680, {{"Velocity_Enable", 1.0f}, {"Velocity_Min", 0.2f}, {"Velocity_Max", 0.8f}},
         {{0, 0x99, 38, 26}, {0, 0x99, 36, 86}, {0, 0x99, 42, 102}, {240, 0x89, 36, 64}, {7680, 0x89, 38, 64},
          {7680, 0x89, 42, 64}},
         7680},
        {"intensity 0.75 raises 64 to 96, without Velocity_Enable", {{0, 0x99, 36, 64}}, 7680,
         {{"Velocity_Intensity", 0.75f}}, {{0, 0x99, 36, 96}, {7680, 0x89, 36, 64}}, 7680},
        {"intensity 0.25 lowers 64 to 33", {{0, 0x99, 36, 64}}, 7680, {{"Velocity_Intensity", 0.25f}},
         {{0, 0x99, 36, 33}, {7680, 0x89, 36, 64}}, 7680},
        {"velocity filter from 64 drops the soft note with its note-off",
         {{0, 0x99, 36, 50}, {0, 0x99, 38, 100}, {240, 0x89, 36, 64}, {240, 0x89, 38, 64}}, 7680,
         {{"FilterByVel_Enable", 1.0f}, {"FilterByVel_Low", 0.5f}}, {{0, 0x99, 38, 100}, {240, 0x89, 38, 64}}, 7680},
        // The step at the length would start a note where the pattern ends: it goes with its note-off.
        {"kick grid insert on the first step of each bar", {{960, 0x99, 42, 80}, {1200, 0x89, 42, 64}}, 7680,
         {{"GridInsert_Kick", 1.0f}},
         {{0, 0x9F, 36, 60}, {476, 0x8F, 36, 60}, {960, 0x99, 42, 80}, {1200, 0x89, 42, 64}}, 7680},
        {"grid clear of the snare", {{0, 0x99, 36, 100}, {0, 0x99, 38, 90}, {240, 0x89, 38, 64}, {240, 0x89, 36, 64}},
         7680, {{"GridClear_Sn", 1.0f}}, {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}}, 7680},
        {"kick amount 0 removes every kick note-on and note-off",
         {{0, 0x99, 36, 100}, {0, 0x99, 38, 90}, {240, 0x89, 36, 64}, {240, 0x89, 38, 64}, {480, 0x99, 36, 80},
          {720, 0x89, 36, 64}},
         7680, {{"Mixer_Enable", 1.0f}, {"Mixer_KiAmt", 0.0f}}, {{0, 0x99, 38, 90}, {240, 0x89, 38, 64}}, 7680},
        {"snare substitution moves note-on and note-off alike", {{0, 0x99, 38, 90}, {240, 0x89, 38, 64}}, 7680,
         {{"Mixer_Enable", 1.0f}, {"Mixer_SnTrans", 2.0f}}, {{0, 0x99, 37, 90}, {240, 0x89, 37, 64}}, 7680},
        {"kick doubled by a low tom, pairs and all", {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}}, 7680,
         {{"Mixer_Enable", 1.0f}, {"Mixer_KiTrans", 1.0f}},
         {{0, 0x99, 36, 100}, {0, 0x99, 65, 100}, {240, 0x89, 36, 64}, {240, 0x89, 65, 64}}, 7680},
        {"time shift of one grid step wraps the end to the start",
         {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {7200, 0x99, 38, 90}, {7440, 0x89, 38, 64}}, 7680,
         {{"TimeWrap_Enable", 1.0f}, {"TimeWrap", 0.53125f}},
         {{0, 0x99, 38, 90}, {240, 0x89, 38, 64}, {480, 0x99, 36, 100}, {720, 0x89, 36, 64}}, 7680},
        {"four bars from one, each copy of the hanging hi-hat ended at the new length",
         {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {3840, 0x99, 42, 80}}, 7680, {{"Bar_Count", 0.125f}},
         {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {3840, 0x99, 42, 80}, {7680, 0x99, 36, 100}, {7920, 0x89, 36, 64},
          {11520, 0x99, 42, 80}, {15360, 0x99, 36, 100}, {15600, 0x89, 36, 64}, {19200, 0x99, 42, 80},
          {23040, 0x99, 36, 100}, {23280, 0x89, 36, 64}, {26880, 0x99, 42, 80}, {30720, 0x89, 42, 64},
          {30720, 0x89, 42, 64}, {30720, 0x89, 42, 64}, {30720, 0x89, 42, 64}},
         30720},
        {"a beat repeated to fill one bar", {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}}, 1920, {{"Bar_Count", 0.03125f}},
         {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {1920, 0x99, 36, 100}, {2160, 0x89, 36, 64}, {3840, 0x99, 36, 100},
          {4080, 0x89, 36, 64}, {5760, 0x99, 36, 100}, {6000, 0x89, 36, 64}},
         7680},
    };
    // The expected velocities treat 1..127 as a span of 126. A range of 0.2 to 0.8 runs from 26.2
    // to 101.8, so 100 becomes 26.2 + 99 / 126 * 75.6 = 85.6, rounded to 86. Intensity 0.75 goes
    // halfway from 64 to 127, which is 95.5, rounded to 96.
    for (const cFilterCase& c : cases)
    {
        // The filter changes both the list and the length in place, so they are built afresh from
        // the case, which stays constant.
        std::vector<PlugWrap::cMidiEvent> events = playerEvents(c.pattern);
        float length = c.length;
        // Bar_Count 0.125 stands for four bars and 0.03125 for one, a factor of 32 in both.
        // TimeWrap 0.53125 lies 1/32 above 0.5 and moves events by one step of 480, so the note at
        // 7200 reaches 7680, the length, and wraps to 0.
        FilterAndUpdate(length, events, settingsOf(c.settings), 4, 4);
        EXPECT_EQ(tuples(events), c.expected) << c.what;
        EXPECT_EQ(length, c.expectedLength) << c.what;
        // The spare byte must be 0 in the events the filter adds as well, such as inserted kicks
        // and doubled toms.
        for (const PlugWrap::cMidiEvent& e : events)
            EXPECT_EQ(e.fReserved, 0) << c.what;
    }
}

// The kick's second note sounds exactly as long as the kick it doubles; a muted kick goes with its note-off and
// leaves no second note behind, whatever the substitution.
TEST(SequencerOfflineFilterTest, AKicksSecondNoteEndsWithItsKickAndAMutedKickLeavesNothing)
{
    using Note = std::tuple<int, int32_t, int32_t>; // key, start, end (-1: nothing ends it)
    // Each note-on paired with the first later note-off of its channel and key, as a receiver ends it.
    auto notesOf = [](const std::vector<PlugWrap::cMidiEvent>& events) {
        std::vector<Note> notes;
        // Each note-off may end one note. Without this record, two strikes of one key would both
        // be matched to the first note-off.
        std::vector<bool> used(events.size(), false);
        for (size_t i = 0; i < events.size(); ++i)
        {
            const PlugWrap::cMidiEvent& on = events[i];
            // A note-on with velocity 0 ends a note by the MIDI convention, so it starts none
            // here.
            if ((on.fStatus & 0xF0) != 0x90 || on.fData2 == 0)
                continue;
            int32_t end = -1;
            // Starts behind the note-on, so a note-off standing before it in the list, even at the
            // same tick, cannot end it.
            for (size_t j = i + 1; j < events.size() && end < 0; ++j)
            {
                const PlugWrap::cMidiEvent& off = events[j];
                const bool ends = (off.fStatus & 0xF0) == 0x80 || ((off.fStatus & 0xF0) == 0x90 && off.fData2 == 0);
                if (!used[j] && ends && (off.fStatus & 0x0F) == (on.fStatus & 0x0F) && off.fData1 == on.fData1)
                {
                    used[j] = true;
                    end = off.fSampleOffset;
                }
            }
            notes.emplace_back(on.fData1, on.fSampleOffset, end);
        }
        // The kick and its second note start at the same tick and their order is not under test
        // here, so both lists are sorted before they are compared.
        std::sort(notes.begin(), notes.end());
        return notes;
    };
    const std::vector<FilterEv> pattern = {{0, 0x99, 36, 100},    {240, 0x89, 36, 64},  {960, 0x99, 38, 90},
                                           {1200, 0x89, 38, 64},  {1920, 0x99, 36, 100}, {2160, 0x89, 36, 64}};
    for (const float trans : {1.0f, 2.0f})
        for (const float amount : {0.0f, 0.5f, 0.75f})
        {
            SCOPED_TRACE("Mixer_KiTrans " + std::to_string(trans) + ", Mixer_KiAmt " + std::to_string(amount));
            // Substitution 1 doubles the kick on key 65, substitution 2 on key 47.
            const int second = trans == 1.0f ? 65 : 47;
            std::vector<Note> expected = {{38, 960, 1200}};
            // Amount 0 mutes: the kicks and their doubles must be gone and the snare alone stays.
            // The other amounts are compared by key and times, since a Note holds no velocity.
            if (amount != 0.0f)
                expected.insert(expected.end(),
                                {{36, 0, 240}, {36, 1920, 2160}, {second, 0, 240}, {second, 1920, 2160}});
            std::sort(expected.begin(), expected.end());
            std::vector<PlugWrap::cMidiEvent> events = playerEvents(pattern);
            float length = 7680.0f;
            FilterAndUpdate(length, events,
                            settingsOf({{"Mixer_Enable", 1.0f}, {"Mixer_KiTrans", trans}, {"Mixer_KiAmt", amount}}), 4, 4);
            EXPECT_EQ(expected, notesOf(events));
            // notesOf passes over a note-off that ends nothing, such as one left behind by a muted
            // kick. Counting stray note-offs as faults catches it here.
            EXPECT_EQ("", NotePairs::check(events, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = 7680}));
        }
}

TEST(SequencerOfflineFilterTest, NothingChangesWhenDisabledOrEmpty)
{
    // Both events would change if the filter ran: the velocity-0 note-on would become a note-off,
    // and Speed 1 would move 480 to 960. The length has a fraction, so rounding would show too.
    const std::vector<PlugWrap::cMidiEvent> pattern = playerEvents({{0, 0x99, 36, 0}, {480, 0x99, 38, 90}});
    std::vector<PlugWrap::cMidiEvent> events = pattern;
    float length = 1234.5f;
    tSequencerFilterValues settings = settingsOf({{"Speed", 1.0f}});
    settings[0] = 0.0f;
    FilterAndUpdate(length, events, settings, 4, 4);
    EXPECT_EQ(tuples(events), tuples(pattern));
    EXPECT_EQ(length, 1234.5f);

    events.clear();
    // Switched on and with Speed still 1, the filter must leave the length unscaled when the list
    // is empty.
    settings[0] = 1.0f;
    FilterAndUpdate(length, events, settings, 4, 4);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(length, 1234.5f);
}

TEST(SequencerOfflineFilterTest, HashMatchesAnIndependentImplementation)
{
    // The inputs include 0, both sides of the sign bit and the largest value, where signed
    // arithmetic or a lost wrap would show.
    for (uint32_t a : {0u, 1u, 5u, 723463u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 123456789u})
    {
        EXPECT_EQ(sequencerHash(a), referenceHash(a)) << a;
        EXPECT_NEAR(sequencerHashUnit(sequencerHash(a)), referenceUnit(referenceHash(a)), 1e-6) << a;
    }
    // The two offsets of the position humanising fold into the hash's first step as constants.
    const uint64_t a = 987654321u;
    // (a + 723463) * 4097 + c equals a * 4097 + (723463 * 4097 + c), and modulo 2^32 the bracket
    // is 0x2f80d71d. The same sum with 178237 gives 0xaa5be553, so adding the offset before the
    // hash and folding it into the constant give one result.
    EXPECT_EQ(((a + 723463) * 4097 + 0x7ed55d16) & 0xFFFFFFFFu, (a * 4097 + 0x2f80d71d) & 0xFFFFFFFFu);
    EXPECT_EQ(((a + 178237) * 4097 + 0x7ed55d16) & 0xFFFFFFFFu, (a * 4097 + 0xaa5be553) & 0xFFFFFFFFu);
    EXPECT_EQ(sequencerHashUnit(0), -1.0f);
    EXPECT_EQ(sequencerHashUnit(0x10000000u), 0.0f);
}

TEST(SequencerOfflineFilterTest, HumanisingFollowsTheSeededHash)
{
    // The shift is at most 480 ticks either way, so the first note ends by 1680 and the second
    // begins no sooner than 2400, both well inside the 7680 ticks. The notes can neither swap nor
    // wrap, which lets the results be compared index by index.
    const std::vector<PlugWrap::cMidiEvent> pattern =
        playerEvents({{960, 0x99, 36, 64}, {1200, 0x89, 36, 64}, {2880, 0x99, 38, 64}, {3120, 0x89, 38, 64}});
    // Copies the pattern for each call, as the filter changes its list in place. Equal seeds must
    // give equal results, and a change of either seed must show.
    auto humanised = [&](float velSeed, float posSeed) {
        std::vector<PlugWrap::cMidiEvent> events = pattern;
        float length = 7680;
        FilterAndUpdate(length, events,
                        settingsOf({{"Humanize_Vel_Enable", 1.0f}, {"Humanize_Vel", 1.0f}, {"Humanize_Vel_Seed", velSeed},
                                    {"Humanize_Pos_Enable", 1.0f}, {"Humanize_Pos", 1.0f}, {"Humanize_Pos_Seed", posSeed}}),
                        4, 4);
        return tuples(events);
    };
    const std::vector<FilterEv> first = humanised(5, 11);
    EXPECT_EQ(humanised(5, 11), first);
    EXPECT_NE(humanised(6, 11), first);
    EXPECT_NE(humanised(5, 12), first);

    // Reference: velocity by J(t + seed), then the note-on and its note-off moved by one shift of three hashes.
    std::vector<FilterEv> expected;
    for (size_t n = 0; n < pattern.size(); n += 2)
    {
        const int32_t on = pattern[n].fSampleOffset;
        const int32_t off = pattern[n + 1].fSampleOffset;
        // The unit value times 126 is cut towards zero, which gives -126 to 125. The clamp then
        // keeps the sum from reaching velocity 0, which would turn the note-on into a note-off.
        const int velocityShift = static_cast<int>(referenceUnit(referenceHash(uint32_t(on) + 5u)) * 126.0);
        const int velocity = std::clamp(64 + velocityShift, 1, 127);
        const uint32_t a0 = uint32_t(on) + 11u;
        const uint32_t h1 = referenceHash(a0);
        // The unsigned sum wraps modulo 2^32. The other two hashes start from this sum plus an
        // offset of their own, so the three factors of the product differ.
        const uint32_t a = a0 + h1;
        const double product =
            referenceUnit(referenceHash(a + 178237u)) * referenceUnit(h1) * referenceUnit(referenceHash(a + 723463u));
        // Each factor is at most 1 in size, so the product is too, and the shift stays within 480
        // ticks. Using one shift for both events keeps the note's length.
        const int shift = static_cast<int>(product * 480.0);
        expected.emplace_back(on + shift, pattern[n].fStatus, pattern[n].fData1, velocity);
        expected.emplace_back(off + shift, pattern[n + 1].fStatus, pattern[n + 1].fData1, 64);
    }
    const std::vector<FilterEv> got = first;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
        // Float against double: a shift may differ by one tick where the product sits on a whole number.
        EXPECT_NEAR(std::get<0>(got[i]), std::get<0>(expected[i]), 1) << i;
        EXPECT_EQ(std::get<2>(got[i]), std::get<2>(expected[i])) << i;
        EXPECT_NEAR(std::get<3>(got[i]), std::get<3>(expected[i]), 1) << i;
    }
}

TEST(SequencerOfflineFilterTest, OutOfRangeSettingsGiveBoundedValidPatterns)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Holds a velocity-0 note-on that ends nothing and a note at 7000 that nothing ends, so the
    // pairing check below passes only if the filter itself mends the pattern.
    const std::vector<FilterEv> pattern = {{0, 0x99, 36, 100}, {240, 0x89, 36, 64}, {470, 0x99, 42, 80},
                                           {700, 0x89, 42, 64}, {3840, 0x99, 38, 0}, {7000, 0x99, 60, 127}};
    struct cRangeCase
    {
        const char* what;
        float length;
        FilterSettings settings;
        int32_t numerator, denominator;
    };
    // Includes Enable, entry 0 of the table, so this case also replaces the 1 that settingsOf
    // wrote there.
    FilterSettings allNan;
    for (const cSequencerFilterSetting& s : kSequencerFilterSettings)
        allNan.emplace_back(s.name, nan);
    const std::vector<cRangeCase> cases = {
        {"BaseTime 0", 7680, {{"BaseTime", 0.0f}, {"Quantize_Enable", 1}, {"Swing_Enable", 1}, {"Swing_Amount", 1}}, 4, 4},
        {"BaseTime huge", 7680, {{"BaseTime", 1e9f}, {"Quantize_Enable", 1}, {"Swing_Enable", 1}, {"Accentuate_Enable", 1},
                                 {"Accentuate_Small", 1}, {"TimeWrap_Enable", 1}, {"TimeWrap", 1}}, 4, 4},
        {"Bar_Count 1e9", 7680, {{"Bar_Count", 1e9f}}, 4, 4},
        {"Bar_Count 1e9, huge bar", 7680, {{"Bar_Count", 1e9f}}, 255, 1},
        {"Bar_Count negative and NaN length", nan, {{"Bar_Count", -3}}, 4, 4},
        {"every setting NaN", 7680, allNan, 4, 4},
        {"infinite amounts", 7680, {{"Velocity_Enable", 1}, {"Velocity_Max", inf}, {"Velocity_Intensity", -inf},
                                    {"Mixer_Enable", 1}, {"Mixer_KiAmt", 1e9f}, {"Mixer_HiTrans", 1e9f},
                                    {"Humanize_Vel_Enable", 1}, {"Humanize_Vel", 1e9f}, {"Humanize_Pos_Enable", 1},
                                    {"Humanize_Pos", inf}, {"Speed", 1e9f}}, 4, 4},
        {"length 0 with a time shift", 0, {{"TimeWrap_Enable", 1}, {"TimeWrap", 1}, {"Bar_Count", 0.125f}}, 4, 4},
        {"time signature 0/0", 7680, {{"Bar_Count", 0.125f}, {"GridInsert_Kick", 65535}}, 0, 0},
        {"grid insert on a huge length", 2e9f, {{"GridInsert_Ride", 65535}, {"GridInsert_Kick", -1}}, 4, 4},
    };
    for (const cRangeCase& c : cases)
    {
        std::vector<PlugWrap::cMidiEvent> events = playerEvents(pattern);
        float length = c.length;
        FilterAndUpdate(length, events, settingsOf(c.settings), c.numerator, c.denominator);
        // A bar count of 1e9 or a grid insert over 2e9 ticks would multiply six events almost
        // without end; this bound makes sure the filter stops.
        EXPECT_LE(events.size(), 20000u) << c.what;
        EXPECT_FALSE(std::isnan(length)) << c.what;
        // 2147483648 is 2^31. The largest int32 value has no exact float and rounds up to it, so a
        // length limited to INT32_MAX must be allowed to equal it.
        EXPECT_LE(length, 2147483648.0f) << c.what;
        // Whatever the settings, the notes pair inside the pattern.
        const NotePairs::cRules pairs{.strayNoteOffIsFault = true, .allOffEndsChannel = false, .timesInOrder = true,
                                      .minTime = 0, .maxTime = static_cast<int64_t>(std::max(length, 0.0f))};
        EXPECT_EQ(NotePairs::check(events, pairs), "") << c.what;
        for (const PlugWrap::cMidiEvent& e : events)
        {
            ASSERT_LE(e.fData1, 127) << c.what;
            ASSERT_LE(e.fData2, 127) << c.what;
            // Velocity 0 must not be left on a note-on, since a receiver would take it as a
            // note-off.
            if ((e.fStatus & 0xF0) == 0x90)
            {
                ASSERT_GE(e.fData2, 1) << c.what;
            }
        }
    }
    // The bar count stops at 256 bars of the time signature.
    std::vector<PlugWrap::cMidiEvent> events = playerEvents(pattern);
    float length = 7680;
    FilterAndUpdate(length, events, settingsOf({{"Bar_Count", 1e9f}}), 4, 4);
    // 256 * 7680 = 1966080, which a float holds exactly, so the two can be compared without a
    // tolerance.
    EXPECT_EQ(length, 256.0f * 7680.0f);
}

// 20,000 random drum patterns (one to four bars; notes of every length down to a tick, overlapping strokes of one
// key, velocity-0 note-offs, controllers and program changes) each through a random set of the transforms with
// settings in range. Whatever they do to the times, every note-on of the result is followed by its note-off on
// its channel and key, nothing is left open, no note-off ends a note that does not sound, the list is in time
// order and every event lies inside the new length (a note-on before it).
TEST(SequencerOfflineFilterTest, EveryTransformKeepsEachNoteInPairsAndInsideThePattern)
{
    // A fixed seed makes a failing pattern number come up again in the next run with the same
    // standard library.
    std::mt19937 random(149);
    auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
    auto integer = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // One kind of edit. set draws its values from the shared generator, so running a transform
    // also moves the random sequence on for whatever follows.
    struct cTransform
    {
        const char* name;
        std::function<void(tSequencerFilterValues&)> set;
    };
    // The index goes unchecked into the array, so a name used below must exist in the settings
    // table.
    auto put = [](tSequencerFilterValues& v, const char* name, float value) {
        v[static_cast<size_t>(findSequencerFilterSetting(name))] = value;
    };
    const std::vector<cTransform> transforms = {
        {"swing", [&](auto& v) { put(v, "Swing_Enable", 1), put(v, "Swing_Amount", uniform(0, 1)); }},
        {"shift", [&](auto& v) {
             put(v, "TimeWrap_Enable", 1), put(v, "TimeWrap", uniform(0, 1)), put(v, "TimeWrap_Fine", uniform(0, 1));
         }},
        {"quantise", [&](auto& v) { put(v, "Quantize_Enable", 1), put(v, "Quantize_Amount", uniform(0, 1)); }},
        {"humanise", [&](auto& v) {
             // Position and velocity are humanised together; the position seed varies from 0 to
             // 1000 while the velocity seed keeps its default.
             put(v, "Humanize_Pos_Enable", 1), put(v, "Humanize_Pos", uniform(0, 1));
             put(v, "Humanize_Pos_Seed", static_cast<float>(integer(0, 1000)));
             put(v, "Humanize_Vel_Enable", 1), put(v, "Humanize_Vel", uniform(0, 1));
         }},
        {"speed", [&](auto& v) { put(v, "Speed", uniform(0, 1)); }},
        {"bar count", [&](auto& v) { put(v, "Bar_Count", uniform(0.01f, 0.25f)); }},
        {"mixer", [&](auto& v) {
             // One amount in six is set to exactly 0, which removes that instrument with its
             // note-offs; a uniform draw would hardly ever hit 0. The substitution numbers are
             // drawn as whole numbers.
             put(v, "Mixer_Enable", 1);
             for (const char* amount : {"Mixer_CyAmt", "Mixer_RiAmt", "Mixer_ToAmt", "Mixer_HiAmt", "Mixer_SnAmt",
                                        "Mixer_KiAmt"})
                 put(v, amount, integer(0, 5) == 0 ? 0.0f : uniform(0, 1));
             put(v, "Mixer_RiTrans", static_cast<float>(integer(0, 12)));
             put(v, "Mixer_ToTrans", static_cast<float>(integer(0, 2)));
             put(v, "Mixer_HiTrans", static_cast<float>(integer(0, 19)));
             put(v, "Mixer_SnTrans", static_cast<float>(integer(0, 6)));
             put(v, "Mixer_KiTrans", static_cast<float>(integer(0, 2)));
         }},
        {"grid edits", [&](auto& v) {
             for (const char* clear : {"GridClear_Ki", "GridClear_Sn", "GridClear_Ri", "GridClear_Hi"})
                 put(v, clear, static_cast<float>(integer(0, 1)));
             // An insert is a mask of 16 bits, where bit 0 put a kick on the first step in the
             // hand-computed case. Two draws in three leave it 0, so inserted notes do not swamp
             // the pattern's own.
             for (const char* insert : {"GridInsert_Kick", "GridInsert_Snare", "GridInsert_SideStick",
                                        "GridInsert_ClosedHH", "GridInsert_OpenHH", "GridInsert_Ride"})
                 put(v, insert, integer(0, 2) == 0 ? static_cast<float>(integer(0, 65535)) : 0.0f);
         }},
        {"velocity", [&](auto& v) {
             put(v, "Velocity_Enable", 1), put(v, "Velocity_Min", uniform(0, 0.5f)), put(v, "Velocity_Max", uniform(0.5f, 1));
             put(v, "Velocity_Intensity", uniform(0, 1));
             // Low and high are drawn apart, so low may lie above high; the pairs must hold for
             // such a range too.
             put(v, "FilterByVel_Enable", 1), put(v, "FilterByVel_Low", uniform(0, 1)), put(v, "FilterByVel_High", uniform(0, 1));
             put(v, "Accentuate_Enable", 1), put(v, "Accentuate_Small", uniform(0, 1)), put(v, "Accentuate_Medium", uniform(0, 1));
         }},
    };
    const NotePairs::cRules pairs{.strayNoteOffIsFault = true, .allOffEndsChannel = false};
    std::vector<int> used(transforms.size(), 0);
    int faults = 0;
    // Stops after five faults, as one broken rule tends to fail a great many patterns and would
    // flood the report.
    for (int n = 0; n < 20000 && faults < 5; ++n)
    {
        const float bars = static_cast<float>(integer(1, 4));
        float length = bars * 7680.0f;
        std::vector<PlugWrap::cMidiEvent> events;
        const int notes = integer(1, 24);
        for (int i = 0; i < notes; ++i)
        {
            // A note starts at least one tick before the end and lasts at least one, so even after
            // its note-off is cut back to the length, that note-off comes later than the note-on.
            const int32_t on = integer(0, static_cast<int>(length) - 1);
            // One note in four lasts 1 to 30 ticks, less than the 60 ticks that quantising keeps
            // after a moved note-on.
            const int32_t duration = integer(0, 3) == 0 ? integer(1, 30) : integer(31, 960);
            const auto channel = static_cast<uint8_t>(integer(0, 3) == 0 ? integer(0, 15) : 9);
            // Four keys in five come from 35..72 and three channels in four are channel 9, so
            // strokes of one key overlap often.
            const auto key = static_cast<uint8_t>(integer(0, 4) == 0 ? integer(0, 127) : integer(35, 72));
            events.push_back(playerEvent(on, 0x90 | channel, key, integer(1, 127)));
            const int32_t off = std::min(on + duration, static_cast<int32_t>(length));
            events.push_back(integer(0, 5) == 0 ? playerEvent(off, 0x90 | channel, key, 0)
                                                : playerEvent(off, 0x80 | channel, key, 64));
            if (integer(0, 6) == 0)
                events.push_back(playerEvent(on, integer(0, 1) ? 0xB0 | channel : 0xC0 | channel, integer(0, 127), 0));
        }
        // Stable, so events of one tick stay in the order they were drawn. An unstable sort would
        // leave that order open, and the same pattern number could mean different input with
        // another library.
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
            return a.fSampleOffset < b.fSampleOffset;
        });
        tSequencerFilterValues settings = defaultSequencerFilterValues();
        settings[0] = 1.0f;
        put(settings, "BaseTime", static_cast<float>(std::vector<int>{8, 16, 32}[static_cast<size_t>(integer(0, 2))]));
        std::string applied;
        // Each transform runs with a chance of one half, and n modulo 9 forces one of the nine in
        // turn, so no pattern goes through without any. integer stands first in the condition and
        // draws either way, so the forcing itself costs no random number.
        for (size_t t = 0; t < transforms.size(); ++t)
            if (integer(0, 1) == 1 || n % static_cast<int>(transforms.size()) == static_cast<int>(t))
            {
                transforms[t].set(settings);
                ++used[t];
                applied += std::string(transforms[t].name) + " ";
            }
        const std::vector<PlugWrap::cMidiEvent> pattern = events;
        FilterAndUpdate(length, events, settings, 4, 4);
        NotePairs::cRules inside = pairs;
        inside.minTime = 0;
        // Speed and Bar_Count change the length, so the limit comes from the value the filter gave
        // back.
        inside.maxTime = static_cast<int64_t>(length);
        std::string fault = NotePairs::check(events, inside);
        // The checker allows events on the end itself, where note-offs may stand. A note-on there
        // would sound outside the pattern, so it needs this stricter test.
        for (const PlugWrap::cMidiEvent& e : events)
            if ((e.fStatus & 0xF0) == 0x90 && e.fData2 > 0 && e.fSampleOffset >= static_cast<int32_t>(length))
                fault += "a note-on at " + std::to_string(e.fSampleOffset) + " starts at or past the end\n";
        if (!fault.empty())
        {
            ++faults;
            ADD_FAILURE() << "pattern " << n << " through " << applied << "(length " << length << "):\n" << fault;
        }
    }
    // The expected count is 20000 * (1/2 + 1/2 * 1/9), about 11111, so 9000 leaves ample room for
    // chance.
    for (size_t t = 0; t < transforms.size(); ++t)
        EXPECT_GT(used[t], 9000) << transforms[t].name << " ran on about half the patterns";
}
