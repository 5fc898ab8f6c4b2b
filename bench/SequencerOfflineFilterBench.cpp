/*
 * Times the offline filter on a pattern and a set of settings that are both built once, before the
 * loop. Each iteration filters its own copy of the pattern, because the pass edits the event list
 * in place. The number of events left by the last pass is reported as a counter, which shows when
 * a change alters the result and not just the speed.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tamber/beats/SequencerOfflineFilter.h"

// BM_SequencerOfflineFilter: the offline pattern pass over a four-bar 4/4 pattern (kick, snare, hi-hats and a ride on
// sixteenth steps, 160 events) with every stage on; the rate is patterns per second.
namespace
{

std::vector<PlugWrap::cMidiEvent> fourBarPattern()
{
    std::vector<PlugWrap::cMidiEvent> events;
    auto add = [&](int32_t time, uint8_t status, uint8_t note, uint8_t value) {
        PlugWrap::cMidiEvent e;
        e.fSampleOffset = time;
        e.fStatus = status;
        e.fData1 = note;
        e.fData2 = value;
        events.push_back(e);
    };
    for (int32_t step = 0; step < 64; ++step)
    {
        // A step is 480 ticks long, so 16 steps make a bar of 7680 and the 64 steps fill 30720,
        // the length given to the filter.
        const int32_t t = step * 480;
        const uint8_t note = step % 4 == 0 ? 36 : step % 8 == 4 ? 38 : step % 2 == 0 ? 42 : 46;
        // step % 3 moves the note-on 0 to 2 ticks behind the grid, which gives the quantize stage
        // something to correct. Status 0x99 is a MIDI note-on on channel 10. The velocity climbs
        // from 60 to 119 and starts again at 60 on step 60.
        add(t + step % 3, 0x99, note, static_cast<uint8_t>(60 + step % 60));
        if (step % 4 == 1)
            add(t, 0x99, 51, 70);
        // The note-off (0x89) comes half a step after the grid position, without the offset of the
        // note-on.
        add(t + 240, 0x89, note, 64);
        if (step % 4 == 1)
            add(t + 240, 0x89, 51, 64);
    }
    return events;
}

tSequencerFilterValues everyStageOn()
{
    // Settings not named below keep their defaults.
    tSequencerFilterValues s = defaultSequencerFilterValues();
    // The lookup result is used as an index without a check, so each name must be one that
    // findSequencerFilterSetting knows.
    auto set = [&](const char* name, float value) { s[static_cast<size_t>(findSequencerFilterSetting(name))] = value; };
    for (const char* name : {"Enable", "Velocity_Enable", "Humanize_Vel_Enable", "Humanize_Pos_Enable", "Quantize_Enable",
                             "Swing_Enable", "FilterByVel_Enable", "Accentuate_Enable", "TimeWrap_Enable", "Mixer_Enable",
                             "GridClear_Ri"})
        set(name, 1.0f);
    set("Velocity_Min", 0.2f);
    set("Velocity_Max", 0.9f);
    set("Velocity_Intensity", 0.6f);
    set("Humanize_Vel", 0.4f);
    set("Humanize_Vel_Seed", 3.0f);
    set("Humanize_Pos", 0.5f);
    set("Humanize_Pos_Seed", 7.0f);
    set("Quantize_Amount", 0.8f);
    set("Swing_Amount", 0.9f);
    set("FilterByVel_Low", 0.1f);
    set("Accentuate_Small", 0.7f);
    set("Accentuate_Medium", 0.3f);
    set("Speed", 0.75f);
    set("TimeWrap", 0.55f);
    set("TimeWrap_Fine", 0.6f);
    set("Bar_Count", 0.25f);
    set("Mixer_HiAmt", 0.7f);
    set("Mixer_HiTrans", 1.0f);
    set("Mixer_SnTrans", 2.0f);
    set("Mixer_KiTrans", 1.0f);
    set("GridInsert_OpenHH", 0x4444);
    return s;
}

void BM_SequencerOfflineFilter(benchmark::State& state)
{
    const std::vector<PlugWrap::cMidiEvent> pattern = fourBarPattern();
    const tSequencerFilterValues settings = everyStageOn();
    size_t eventsOut = 0;
    for (auto _ : state)
    {
        // Copying is part of the measured time. Pattern and length are both set afresh so that no
        // pass starts from the output of the one before.
        std::vector<PlugWrap::cMidiEvent> events = pattern;
        float length = 4 * 7680;
        FilterAndUpdate(length, events, settings, 4, 4);
        eventsOut = events.size();
        benchmark::DoNotOptimize(events.data());
    }
    state.counters["events_out"] = static_cast<double>(eventsOut);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_SequencerOfflineFilter)->Unit(benchmark::kMicrosecond);
