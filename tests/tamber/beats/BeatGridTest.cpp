/*
 * Builds one-track MIDI files in memory and checks what cBeatGrid measures in their first bar:
 * swing, complexity, intensity, instrument kinds, and the cells behind the step patterns. onSteps
 * places notes on 16th steps, operator+ merges such lists, and barOf turns the ticks into the
 * deltas a track stores. The grid is then built with a number of steps per bar and a divisor that
 * tells which steps are on-beats. The last test covers refused arguments and files without notes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tamber/beats/BeatGrid.h"

namespace
{

using Note = std::tuple<uint32_t, int, int>; // absolute tick, note, velocity

/** One track at 1920 ticks per quarter note (file ticks are player ticks), one 4/4 bar long or more. */
cMidiFile barOf(std::vector<Note> notes, uint32_t length = 7680)
{
    // Deltas are unsigned, so the ticks must ascend before they are subtracted. Shifted or merged
    // notes may arrive out of order.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& x, const Note& y) { return std::get<0>(x) < std::get<0>(y); });
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 1920;
    file.tracks.emplace_back();
    uint32_t previous = 0;
    for (const auto& [tick, note, velocity] : notes)
    {
        file.tracks[0].events.push_back(makeMidiFileEvent(tick - previous, 0x99, static_cast<uint8_t>(note),
                                                          static_cast<uint8_t>(velocity)));
        previous = tick;
    }
    // length must not be less than the last tick, or the unsigned difference wraps to a huge
    // padding.
    file.tracks[0].endPadding = length - previous;
    return file;
}

/** Notes of one kind on the given 16th steps (480 ticks each), shifted by offset ticks. */
std::vector<Note> onSteps(std::initializer_list<int> steps, int note, int velocity = 100, int offset = 0)
{
    // Step 1 with offset -120 gives tick 360. The sum must not be negative, so step 0 cannot be
    // shifted early.
    std::vector<Note> notes;
    for (const int step : steps)
        notes.emplace_back(static_cast<uint32_t>(step * 480 + offset), note, velocity);
    return notes;
}

std::vector<Note> operator+(std::vector<Note> a, const std::vector<Note>& b)
{
    // For notes on the same tick, those of a stay ahead of those of b, because b is appended and
    // the sort is stable.
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const Note& x, const Note& y) { return std::get<0>(x) < std::get<0>(y); });
    return a;
}

} // namespace

TEST(BeatGridTest, SwingComplexityAndIntensity)
{
    struct Case
    {
        const char* what;
        std::vector<Note> notes;
        float swing, complexity, intensity;
    };
    const float mean64 = (0.5f + 64.0f / 127.0f) * 0.5f;
    // Swing is 0.5 plus the mean off-beat offset over 480: 40, 40, 80 and 80 average 60 and give
    // 0.625, and -120 gives 0.25. Complexity is off-beats over on-beats, and 1 without on-beats.
    // In the intensity the note count stops counting at 20, so 25 notes at 127 give exactly 1.
    const std::vector<Case> cases = {
        {"off-beats only, on their steps", onSteps({1, 3, 5, 7}, 36, 127), 0.5f, 1.0f, (4.0f / 20.0f + 1.0f) * 0.5f},
        {"off-beats 60 ticks late on average", onSteps({0, 2, 4, 6}, 36, 127) + onSteps({1, 5}, 38, 127, 40) +
                                                   onSteps({3, 7}, 38, 127, 80),
         60.0f / 480.0f + 0.5f, 1.0f, (8.0f / 20.0f + 1.0f) * 0.5f},
        {"off-beats early", onSteps({0, 2}, 36, 127) + onSteps({1, 3}, 38, 127, -120), 0.25f, 1.0f, 0.6f},
        {"on-beats only", onSteps({0, 4, 8, 12}, 36, 127), 0.5f, 0.0f, 0.6f},
        {"twice as many on-beats", onSteps({0, 2, 4, 6}, 36, 127) + onSteps({1, 3}, 42, 127), 0.5f, 0.5f, 0.65f},
        {"25 notes at 127",
         onSteps({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 42, 127) +
             onSteps({0, 1, 2, 3, 4, 5, 6, 7, 8}, 36, 127),
         0.5f, 12.0f / 13.0f, 1.0f},
        {"10 notes at 64", onSteps({0, 2, 4, 6, 8, 10, 12, 14, 1, 3}, 36, 64), 0.5f, 0.25f, mean64},
    };
    for (const Case& c : cases)
    {
        const cBeatGrid grid(barOf(c.notes), 16, 2);
        ASSERT_TRUE(grid.valid) << c.what;
        EXPECT_NEAR(c.swing, grid.swing, 1e-6f) << c.what;
        EXPECT_NEAR(c.complexity, grid.complexity, 1e-6f) << c.what;
        EXPECT_NEAR(c.intensity, grid.intensity, 1e-6f) << c.what;
    }
    EXPECT_NEAR(0.501969f, mean64, 1e-6f);
}

TEST(BeatGridTest, HiHatAndSnareKinds)
{
    struct Case
    {
        const char* what;
        std::vector<Note> notes;
        int32_t hiHat, snare;
    };
    // Ties matter: equal open and closed hi-hats give 0, but equal snares and side sticks give 1.
    // That is why the cases with neither expect 1. Rides must outnumber both hi-hat kinds: two
    // rides beat one open but not three closed, so the type stays 0.
    const std::vector<Case> cases = {
        {"equal open and closed hi-hats", onSteps({0, 2}, 54) + onSteps({1, 3}, 48), 0, 1},
        {"more open hi-hats", onSteps({0, 2, 4}, 57) + onSteps({1, 3}, 50), 1, 1},
        {"more rides than either", onSteps({0, 2, 4}, 61) + onSteps({1}, 55) + onSteps({3}, 49), 2, 1},
        {"rides only ahead of open ones", onSteps({0, 2}, 60) + onSteps({1}, 59) + onSteps({3, 5, 7}, 53), 0, 1},
        {"snares outnumber side sticks", onSteps({4, 12}, 38) + onSteps({2}, 42) + onSteps({0}, 36), 0, 0},
        {"side sticks as many as snares", onSteps({4}, 40) + onSteps({12}, 42), 0, 1},
        {"notes 37 and 44 are snares", onSteps({4}, 37) + onSteps({12}, 44), 0, 0},
    };
    for (const Case& c : cases)
    {
        const cBeatGrid grid(barOf(c.notes), 16, 2);
        EXPECT_EQ(c.hiHat, grid.hiHatType) << c.what;
        EXPECT_EQ(c.snare, grid.snareType) << c.what;
    }
}

TEST(BeatGridTest, CellsAndStepPatterns)
{
    // The bit of each step, as the stored patterns lay them out.
    const uint32_t bitOfStep[16] = {23, 21, 20, 18, 17, 15, 14, 12, 11, 9, 8, 6, 5, 3, 2, 0};
    for (int k = 0; k < 16; ++k)
    {
        cBeatGrid::tCells cells{};
        cells[static_cast<size_t>(k)].hit = true;
        EXPECT_EQ(1u << bitOfStep[k], cBeatGrid::getPattern16(cells)) << k;
    }
    // A grid may have up to 24 steps while the pattern holds 16; hits from step 16 on must not
    // spill into its bits.
    cBeatGrid::tCells beyond{};
    for (size_t k = 16; k < beyond.size(); ++k)
        beyond[k].hit = true;
    EXPECT_EQ(0u, cBeatGrid::getPattern16(beyond));

    // Kick on steps 0, 4, 8, 12; a note of the next bar (step 16) is no part of the grid.
    const cBeatGrid grid(barOf(onSteps({0, 4, 8, 12}, 36, 100, 30) + onSteps({16}, 36) + onSteps({15}, 38, 90, -200),
                               7680 * 2),
                         16, 2);
    ASSERT_TRUE(grid.valid);
    // Steps 0, 4, 8 and 12 own bits 23, 17, 11 and 5, which make 0x820820. Row 5 holds the kicks
    // and row 4 the snares.
    EXPECT_EQ(0x820820u, cBeatGrid::getPattern16(grid.cells[5]));
    EXPECT_EQ(4, grid.onBeatStats.count);
    EXPECT_EQ(400, grid.onBeatStats.velocitySum);
    // Four kicks, each 30 ticks late, add up to 120; the kick on step 16 would raise the sum if it
    // were counted.
    EXPECT_EQ(120, grid.onBeatStats.offsetSum);
    EXPECT_EQ(1, grid.offBeatStats.count);
    EXPECT_EQ(-200, grid.offBeatStats.offsetSum);
    EXPECT_TRUE(grid.cells[4][15].hit);
    EXPECT_EQ(-200, grid.cells[4][15].offset);
    EXPECT_EQ(30, grid.cells[5][4].offset);
    // A note more than half a step early lands on the step before.
    const cBeatGrid early(barOf(onSteps({2}, 36, 100, -241)), 16, 2);
    EXPECT_TRUE(early.cells[5][1].hit);
    // Tick 960 - 241 = 719 is nearer to 480 than to 960, so the note counts as 719 - 480 = 239
    // ticks late on step 1.
    EXPECT_EQ(239, early.cells[5][1].offset);

    // Other grids: 8 steps of 960 ticks, every step an on-beat; a later note in a cell replaces its offset.
    const cBeatGrid eighths(barOf(onSteps({2}, 36) + std::vector<Note>{{1400, 36, 100}}), 8, 1);
    EXPECT_TRUE(eighths.cells[5][1].hit);
    // Tick 960 falls exactly on step 1 and tick 1400 lies 440 past it, still under half a step.
    // The cell keeps the later offset, while the statistics count both notes.
    EXPECT_EQ(440, eighths.cells[5][1].offset);
    EXPECT_EQ(2, eighths.onBeatStats.count);
    EXPECT_EQ(0, eighths.offBeatStats.count);
}

TEST(BeatGridTest, RefusesImpossibleGridsAndEmptyFiles)
{
    // Steps must lie in 1 to 24 and the divisor must not be zero. The file has no notes here, so
    // the arguments are checked whatever it contains.
    for (const auto& [steps, divisor] : std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {25, 2}, {-1, 2}, {16, 0}})
        EXPECT_THROW(cBeatGrid(barOf({}), steps, divisor), std::invalid_argument) << steps << " " << divisor;
    EXPECT_NO_THROW(cBeatGrid(barOf({}), 24, 1));

    // A file without tracks leaves swing at 0, not at the neutral 0.5 of a bar with on-beats only,
    // so valid has to be read first.
    const cBeatGrid empty(cMidiFile(), 16, 2);
    EXPECT_FALSE(empty.valid);
    EXPECT_EQ(0.0f, empty.swing);
    const cBeatGrid noNotes(barOf({}), 16, 2);
    EXPECT_FALSE(noNotes.valid);
}
