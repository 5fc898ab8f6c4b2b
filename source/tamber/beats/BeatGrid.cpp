/*
 * Turns the note-ons of a MIDI file's first bar into grid cells and per-note counts, then reduces
 * those counts to the features beats are compared by. The constructor does all the work in one
 * pass over the player events, and each accepted note updates both its cell and one of two
 * statistics, on-beat or off-beat. The features are computed from the statistics alone, while the
 * hit patterns read only the cells.
 */
#include "tamber/beats/BeatGrid.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tamber/beats/TamberMIDIUtils.h"

namespace
{

// The side stick test must precede the snare range, which contains 42. Notes outside the ranges
// still count in the totals.
void countNote(cBeatGridStats& stats, int32_t note, int32_t velocity, int32_t offset)
{
    ++stats.count;
    stats.velocitySum += velocity;
    stats.offsetSum += offset;
    if (note >= 60 && note <= 63)
        ++stats.ride;
    else if (note >= 54 && note <= 59)
        ++stats.open;
    else if (note >= 48 && note <= 53)
        ++stats.closed;
    else if (note == 42)
        ++stats.sideStick;
    else if (note >= 37 && note <= 44)
        ++stats.snare;
}

} // namespace

cBeatGrid::cBeatGrid(const cMidiFile& file, int32_t steps, int32_t onBeatDivisor)
{
    if (steps < 1 || steps > kMaxSteps)
        throw std::invalid_argument("cBeatGrid: steps must lie in 1.." + std::to_string(kMaxSteps) + ", not " +
                                    std::to_string(steps));
    if (onBeatDivisor < 1)
        throw std::invalid_argument("cBeatGrid: the on-beat divisor must be at least 1, not " +
                                    std::to_string(onBeatDivisor));
    const int32_t ticksPerStep = 7680 / steps;

    cMidiPlayerData data;
    MidiFileToMidiPlayerData(file, data);
    if (data.eventCount <= 0)
        return;

    for (int32_t i = 0; i < data.eventCount; ++i)
    {
        const PlugWrap::cMidiEvent& e = data.events[static_cast<size_t>(i)];
        if ((e.fStatus & 0xF0) != 0x90)
            continue;
        const int32_t time = e.fSampleOffset;
        // Adding 0.5 before truncating picks the nearest step: with 480 ticks per step, time 700
        // gives step 1 with offset 220, and 720 gives step 2 with offset -240. Time 7440 already
        // rounds to step 16 and is dropped.
        const float position = static_cast<float>(time) / static_cast<float>(ticksPerStep) + 0.5f;
        // Notes of a later bar are not part of the pattern (nor, should a time be negative, of an earlier one).
        if (!(position >= 0.0f && position < static_cast<float>(steps)))
            continue;
        const auto step = static_cast<int32_t>(position);
        const int32_t offset = static_cast<int32_t>(static_cast<int64_t>(time) - int64_t{step} * ticksPerStep);
        cBeatGridCell& cell = cells[static_cast<size_t>(getDrumTypeFromNote(e.fData1))][static_cast<size_t>(step)];
        cell.hit = true;
        // A later note on the same cell replaces the offset, though the statistics count both.
        cell.offset = offset;
        countNote(step % onBeatDivisor == 0 ? onBeatStats : offBeatStats, e.fData1, e.fData2, offset);
    }

    const cBeatGridStats& on = onBeatStats;
    // Off-beats averaging 120 ticks late on 480-tick steps give 0.75.
    const cBeatGridStats& off = offBeatStats;
    swing = off.count > 0 ? static_cast<float>(off.offsetSum) / static_cast<float>(off.count) /
                                    static_cast<float>(ticksPerStep) +
                                0.5f
                          : 0.5f;
    complexity = off.count > 0 ? static_cast<float>(off.count) / static_cast<float>(std::max(on.count, off.count))
                               : 0.0f;
    const int64_t total = on.count + off.count;
    const float meanVelocity =
        total > 0 ? static_cast<float>(on.velocitySum + off.velocitySum) / static_cast<float>(total) / 127.0f : 0.0f;
    intensity = (static_cast<float>(std::min<int64_t>(total, 20)) / 20.0f + meanVelocity) * 0.5f;

    const int64_t ride = on.ride + off.ride, open = on.open + off.open, closed = on.closed + off.closed;
    // Ties between open and closed go to closed, and a ride must outnumber both.
    if (ride > open)
        hiHatType = ride > closed ? kRide : kClosedHiHat;
    else
        hiHatType = open > closed ? kOpenHiHat : kClosedHiHat;
    // A tie gives side stick, even when neither was played.
    snareType = on.sideStick + off.sideStick >= on.snare + off.snare ? kSideStick : kSnare;
    valid = true;
}

// Each pair of steps takes three bits, the middle one staying clear: steps 0, 1, 2, 3 set bits 23,
// 21, 20, 18, and step 15 sets bit 0.
uint32_t cBeatGrid::getPattern16(const tCells& cells)
{
    uint32_t pattern = 0;
    for (uint32_t k = 0; k < 16; ++k)
        if (cells[k].hit)
            pattern |= 1u << (23 - k - (k + 1) / 2);
    return pattern;
}
