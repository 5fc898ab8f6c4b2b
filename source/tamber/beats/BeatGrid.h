#pragma once
// The beat grid: the note-ons of one bar placed on a grid of steps per drum
// class (getDrumTypeFromNote), and the features the beat search compares -
// swing, complexity, intensity, the hi-hat and snare kinds - with 16-step hit
// patterns. Steps divisible by the on-beat divisor are on-beats, the others
// off-beats. Times are player ticks (1920 per quarter note); a step is
// 7680 / steps ticks, so 16 steps are one 4/4 bar of sixteenth notes.

#include <array>
#include <cstdint>

#include "tamber/beats/MidiFile.h"

/** One grid cell: whether a note-on fell on the step, and how far from it (player ticks; negative when early). */
struct cBeatGridCell
{
    bool hit = false;
    int32_t offset = 0;
};

/** Counts of the notes on one kind of step (on-beats or off-beats). */
struct cBeatGridStats
{
    int64_t count = 0;
    int64_t velocitySum = 0;
    /** Sum of the notes' offsets from their steps, player ticks. */
    int64_t offsetSum = 0;
    /** Notes 60..63 (rides). */
    int64_t ride = 0;
    /** Notes 54..59 (open hi-hats). */
    int64_t open = 0;
    /** Notes 48..53 (closed hi-hats). */
    int64_t closed = 0;
    /** Notes 37..44 other than 42 (snares). */
    int64_t snare = 0;
    /** Note 42 (side stick). */
    int64_t sideStick = 0;
};

class cBeatGrid
{
public:
    /** Most steps a grid holds. */
    static constexpr int32_t kMaxSteps = 24;
    /** Drum classes 0..5. */
    static constexpr int32_t kClasses = 6;
    /** Hi-hat kinds. */
    static constexpr int32_t kClosedHiHat = 0, kOpenHiHat = 1, kRide = 2;
    /** Snare kinds. */
    static constexpr int32_t kSnare = 0, kSideStick = 1;

    using tCells = std::array<cBeatGridCell, kMaxSteps>;

    /** Places file's note-ons and derives the features; std::invalid_argument for steps outside 1..24 or a
        divisor below 1. A file without events leaves the grid not valid. */
    cBeatGrid(const cMidiFile& file, int32_t steps, int32_t onBeatDivisor);

    /** The 24-bit pattern of cells 0..15: step k sets bit 23 - k - floor((k + 1) / 2). */
    static uint32_t getPattern16(const tCells& cells);

    /** Set once the grid was built from a non-empty event list. */
    bool valid = false;
    cBeatGridStats onBeatStats;
    cBeatGridStats offBeatStats;
    /** Per drum class and step. */
    std::array<tCells, kClasses> cells{};
    /** 0.5 for off-beats on their steps; later off-beats give more. */
    float swing = 0.0f;
    /** Share of the notes on off-beats against the busier kind of step, 0..1. */
    float complexity = 0.0f;
    /** Note count (up to 20) and mean velocity, 0..1. */
    float intensity = 0.0f;
    int32_t hiHatType = kClosedHiHat;
    int32_t snareType = kSnare;
};
