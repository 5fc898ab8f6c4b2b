#pragma once
// The offline pass over a whole drum pattern: velocity range and curve,
// quantise, swing, a velocity filter, accents, a per-instrument mixer with note
// substitutions, a time shift, speed, clearing and inserting instruments on a
// sixteen-step grid, stretching to a number of bars, and humanising of velocity
// and position from a seeded hash, all under fifty named settings.
//
// Values outside their range are held where the pass needs them to stay
// bounded: a BaseTime outside 1..15360 is clamped into it (beat and grid steps
// of at least one tick), the time shift is skipped for a length of 0, the bar
// count keeps the new length within int32 and the pattern within 256 bars,
// the grid insert visits at most 256 bars of sixteen steps, copies and
// inserts stop at 8192 events (each stop is logged), times computed in
// floats saturate to int32, velocities stay within 1..127 (a NaN keeps the old
// value). A quantised note-off never lands before its note-on, so a short
// note still ends. Settings in range give the pass's plain results otherwise.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

/** Number of settings of the offline pass. */
inline constexpr int32_t kSequencerFilterSettingCount = 50;

/** One setting: its name (the key scripts use) and its value when the caller gives none. */
struct cSequencerFilterSetting
{
    const char* name;
    float defaultValue;
};

/** The settings in the order of the values FilterAndUpdate takes. */
inline constexpr std::array<cSequencerFilterSetting, kSequencerFilterSettingCount> kSequencerFilterSettings{{
    {"Enable", 0.0f},           {"BaseTime", 16.0f},          {"Velocity_Enable", 0.0f},     {"Velocity_Min", 0.0f},
    {"Velocity_Max", 1.0f},     {"Velocity_Intensity", 0.5f}, {"Humanize_Vel_Enable", 0.0f}, {"Humanize_Vel", 0.0f},
    {"Humanize_Vel_Seed", 0.0f}, {"Humanize_Pos_Enable", 0.0f}, {"Humanize_Pos", 0.0f},     {"Humanize_Pos_Seed", 0.0f},
    {"Quantize_Enable", 0.0f},  {"Quantize_Amount", 1.0f},    {"Swing_Enable", 0.0f},        {"Swing_Amount", 0.5f},
    {"FilterByVel_Enable", 0.0f}, {"FilterByVel_Low", 0.0f},  {"FilterByVel_High", 1.0f},    {"Accentuate_Enable", 0.0f},
    {"Accentuate_Small", 0.5f}, {"Accentuate_Medium", 0.5f},  {"Speed", 0.5f},               {"TimeWrap_Enable", 0.0f},
    {"TimeWrap_Fine", 0.5f},    {"TimeWrap", 0.5f},           {"Bar_Count", 0.0f},           {"Mixer_Enable", 0.0f},
    {"Mixer_CyAmt", 0.5f},      {"Mixer_RiAmt", 0.5f},        {"Mixer_ToAmt", 0.5f},         {"Mixer_HiAmt", 0.5f},
    {"Mixer_SnAmt", 0.5f},      {"Mixer_KiAmt", 0.5f},        {"Mixer_CyTrans", 0.0f},       {"Mixer_RiTrans", 0.0f},
    {"Mixer_ToTrans", 0.0f},    {"Mixer_HiTrans", 0.0f},      {"Mixer_SnTrans", 0.0f},       {"Mixer_KiTrans", 0.0f},
    {"GridClear_Ki", 0.0f},     {"GridClear_Sn", 0.0f},       {"GridClear_Ri", 0.0f},        {"GridClear_Hi", 0.0f},
    {"GridInsert_Kick", 0.0f},  {"GridInsert_Snare", 0.0f},   {"GridInsert_SideStick", 0.0f}, {"GridInsert_ClosedHH", 0.0f},
    {"GridInsert_OpenHH", 0.0f}, {"GridInsert_Ride", 0.0f},
}};

/** The settings' values, in the order of kSequencerFilterSettings. */
using tSequencerFilterValues = std::array<float, kSequencerFilterSettingCount>;

/** Every setting at its default. */
tSequencerFilterValues defaultSequencerFilterValues();

/** The position of a setting by name, or -1 for an unknown name. */
int32_t findSequencerFilterSetting(const char* name);

/** Robert Jenkins' 32-bit integer hash, modulo 2^32: the pass's random source. */
uint32_t sequencerHash(uint32_t a) noexcept;

/** A hash value as a number in -1 ... 1: 2 x (h AND 0x1FFFFFFF) / 2^29 - 1. */
float sequencerHashUnit(uint32_t h) noexcept;

/** Rewrites a pattern (times in player ticks, length read and written) under the settings, for a time signature of
    numerator/denominator. Nothing changes when the events are empty or "Enable" is 0. */
void FilterAndUpdate(float& length, std::vector<PlugWrap::cMidiEvent>& events, const tSequencerFilterValues& settings,
                     int32_t numerator, int32_t denominator);
