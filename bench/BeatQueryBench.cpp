/*
 * Measures repeated beat queries against a database held by a bench window. The database is filled
 * once with beats computed from their index, then the query's settings are written to the window's
 * store as named objects under the prefix "Q.". The timed loop changes nothing, so every iteration
 * repeats the same query on the same data.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "GUIBenchWindow.h"
#include "tamber/beats/BeatsDB.h"

// BM_BeatsDBQuery/<grid>: one doBeatsDBQuery of a window over 10,000 generated beats in 2,500 groups, every filter
// open and intensity, complexity and feel on; with grid 1 also the three pattern terms and the type filters. The
// time is the cost of one query: reading the query objects, filtering, sorting the hits and writing the list.
namespace
{
// Fields cycle with different periods, so that the filters and the sort meet many combinations;
// the data is the same in every run.
void fillBeats(cBeatsDB& db)
{
    for (int i = 0; i < 10000; ++i)
    {
        cBeatsDBEntry e;
        e.FileName = "Beat " + std::to_string(i) + ".mid";
        e.Group = "Groove " + std::to_string(i / 4);
        // The first beat of each group of four has an empty variant, the others "Var 1" to "Var
        // 3".
        e.Variant = i % 4 == 0 ? std::string() : "Var " + std::to_string(i % 4);
        e.Library = "Library " + std::to_string(i % 5);
        e.Category = i % 3 == 0 ? "Rock" : "Funk";
        e.TimeSign = "4/4";
        e.Tempo = 80.0f + static_cast<float>(i % 90);
        e.IsBeat = true;
        e.Swing = 0.5f + 0.01f * static_cast<float>(i % 12);
        e.Complexity = 0.01f * static_cast<float>(i % 100);
        // 7 shares no factor with 100, so all hundred values occur, in another order than
        // complexity: beat 1 has 0.01 there and 0.07 here.
        e.Intensity = 0.01f * static_cast<float>((i * 7) % 100);
        e.HH_Type = i % 3;
        // Multiplying unsigned makes the overflow wrap, where signed overflow would be undefined.
        // The mask keeps the low 24 bits, so the cast back is never negative; beat 1 gives
        // 0x3779B1.
        e.HH_Vel = static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u) & 0xFFFFFFu);
        e.SN_Vel = static_cast<int32_t>((static_cast<uint32_t>(i) * 40503u) & 0xFFFFFFu);
        e.KK_Vel = static_cast<int32_t>((static_cast<uint32_t>(i) * 69069u) & 0xFFFFFFu);
        db.addEntry(e);
    }
}

// The store takes a float, which holds integers up to 2^24 exactly, so the packed 24-bit grid
// values passed below lose no bits.
void set(const Model::pStore& store, const std::string& name, float value)
{
    store->setFloat(store->create(name.c_str(), Model::kTypeFloat), value);
}

void setText(const Model::pStore& store, const std::string& name, const char* value)
{
    store->setString(store->create(name.c_str(), Model::kTypeString), value, -1);
}

void BM_BeatsDBQuery(benchmark::State& state)
{
    GUIBench::cBenchWindow bench("");
    fillBeats(bench.window->getBeatsDB());
    const Model::pStore& store = bench.store;
    setText(store, "Q.Wanted_Library", "All");
    setText(store, "Q.Wanted_Category", "All");
    setText(store, "Q.Wanted_TimeSign", "All");
    setText(store, "Q.Wanted_Swing", "Straight");
    set(store, "HostTempo", 120.0f);
    set(store, "Q.Wanted_NearHostTempo", 40.0f);
    set(store, "Q.Wanted_Beats", 1.0f);
    set(store, "Q.Wanted_IntensityEnable", 1.0f);
    set(store, "Q.Wanted_ComplexityEnable", 1.0f);
    // Both runs write the same grid settings and differ only in this master switch.
    const bool grid = state.range(0) != 0;
    set(store, "Q.Wanted_GridEnable", grid ? 1.0f : 0.0f);
    set(store, "Q.Wanted_GridHHEnable", 1.0f);
    set(store, "Q.Wanted_GridSNEnable", 1.0f);
    set(store, "Q.Wanted_GridKKEnable", 1.0f);
    setText(store, "Q.Wanted_GridHHType", "HH");
    setText(store, "Q.Wanted_GridSNType", "NoData");
    set(store, "Q.Wanted_GridHHVel", static_cast<float>(0x8A8A8A));
    set(store, "Q.Wanted_GridSNVel", static_cast<float>(0x208020));
    set(store, "Q.Wanted_GridKKVel", static_cast<float>(0x800800));
    for (auto _ : state)
    {
        // The prefix has to match the one used for the settings above.
        bench.window->doBeatsDBQuery("Q.");
        benchmark::DoNotOptimize(bench.window->getBeatsDB().results.data());
    }
    // Hit count of the last query, read outside the timing; it shows how much sorting and list
    // writing the time includes.
    state.counters["hits"] = static_cast<double>(bench.window->getBeatsDB().results.size());
}
BENCHMARK(BM_BeatsDBQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}
