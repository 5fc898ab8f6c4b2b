/*
 * Times two ways of filling a beat database, from MIDI files on disk and from CSV text, with the
 * beats of both coming from one deterministic generator. Files, services, Lua connection and CSV
 * text are made before the timed loops. Each iteration fills a new, empty database, so its
 * construction and destruction count in the time as well.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "tamber/beats/BeatDBBuilder.h"
#include "tamber/beats/BeatsDBCsv.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Unicode.h"

// BM_BuildBeatDB: the MIDI scan over 1000 generated one-bar beats in 20 folders of the "user" domain; the rate is
// files per second (its inverse the cost per file: listing, loading, grid, MD5, duplicate test).
// BM_ParseBeatCsv: reading the text of a 10,000-beat CSV file into a database; the rate is beats per second.
namespace
{

/** A one-bar drum beat varied by seed: kick, snare and hi-hat notes on sixteenth steps. */
cMidiFile generatedBeat(int seed)
{
    cMidiFile file;
    // At 480 ticks per quarter a sixteenth step is 120 ticks and the 4/4 bar 1920.
    file.deltaTicksPerQuarterNote = 480;
    file.tracks.emplace_back();
    // Tick of the last event written; events store the distance from the one before, not an
    // absolute time.
    uint32_t previous = 0;
    for (uint32_t step = 0; step < 16; ++step)
    {
        const uint32_t tick = step * 120;
        const uint8_t note = step % 4 == 0 ? 36 : (step % 4 == 2 ? 38 : 42);
        // Steps 0, 4, 8 and 12 always sound; another step sounds if its seed bit is set, and steps
        // 12 to 15 reuse bits 0 to 3. Seed 5 (binary 101) gives steps 0, 2, 4, 8, 12 and 14.
        if ((static_cast<uint32_t>(seed) >> (step % 12)) & 1u || step % 4 == 0)
        {
            // A note lasts 60 ticks, half a step, so previous never passes the next tick and the
            // unsigned difference cannot wrap. With seed 5, step 2 starts at 240 after an end at
            // 60, a delta of 180.
            file.tracks[0].events.push_back(
                makeMidiFileEvent(tick - previous, 0x99, note, static_cast<uint8_t>(60 + (seed + step) % 60)));
            file.tracks[0].events.push_back(makeMidiFileEvent(60, 0x89, note, 0));
            previous = tick + 60;
        }
    }
    // Fills the bar up to 1920 ticks; the last possible note ends at 1860, so at least 60 remain.
    file.tracks[0].endPadding = 1920 - previous;
    return file;
}

// Owns the environment of the scan: folders on disk, redirected default roots, and the services,
// store and Lua connection on top. It changes global state, which the destructor resets.
struct cBeatFolders
{
    cBeatFolders()
    {
        setDefaultDomainRoots(f.roots);
        resetTamberGlobals();
        // The pack name is appended directly below, so this path has to end in a separator.
        const std::string folder = wStringToUtf8(createIOResourceInstance(f.roots)->getResourcePath("user", ""));
        for (int i = 0; i < 1000; ++i)
        {
            std::vector<uint8_t> bytes;
            cMidiParserWriteStreamMem out(bytes);
            generatedBeat(i).write(&out, 0, nullptr);
            // Spreads the files evenly, 50 to a folder; beat 45 becomes "Pack 5/Beat
            // 45_V_A_C_Rock.mid".
            const std::filesystem::path path =
                folder + "Pack " + std::to_string(i % 20) + "/Beat " + std::to_string(i) + "_V_A_C_Rock.mid";
            std::filesystem::create_directories(path.parent_path());
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before any scan reads it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        services = getTamberGlobals();
        store = services->createStore(2000);
        lua = createLuaWithModelConnection(store, services, nullptr, {}, true);
    }
    // Releases in reverse order of creation: the Lua connection was built on the store and
    // services, and these references go before the globals are reset.
    ~cBeatFolders()
    {
        lua.reset();
        store.reset();
        services.reset();
        resetTamberGlobals();
        resetDefaultDomainRoots();
    }

    // Declared first, so it is destroyed last, after the destructor body has reset the default
    // roots.
    cDomainRootsFixture f;
    pTamberGlobals services;
    Model::pStore store;
    std::shared_ptr<cLuaWithModelConnection> lua;
};

void BM_BuildBeatDB(benchmark::State& state)
{
    cBeatFolders folders;
    size_t records = 0;
    for (auto _ : state)
    {
        cBeatsDB db;
        buildBeatDB(folders.store, *folders.lua, "", db, "user", false);
        records = db.entries.size();
        benchmark::DoNotOptimize(db.entries.data());
    }
    // Checks the last iteration's count, so a scan that misses files reports an error instead of a
    // flattering time.
    if (records != 1000)
        state.SkipWithError("the scan did not find every beat");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_BuildBeatDB)->Unit(benchmark::kMillisecond);

void BM_ParseBeatCsv(benchmark::State& state)
{
    cBeatsDB source;
    for (int i = 0; i < 10000; ++i)
    {
        cBeatsDBEntry e;
        e.FileName = "Beat " + std::to_string(i) + ".mid";
        // Four consecutive beats share a group: beats 4 to 7 are variants 0 to 3 of "Beat 1",
        // which makes 2,500 groups.
        e.Group = "Beat " + std::to_string(i / 4);
        e.Variant = std::to_string(i % 4);
        e.Library = "Library";
        e.ProductId = "KTMP07";
        e.Category = "Rock";
        e.TimeSign = "4/4";
        e.Tempo = 120.0f;
        e.IsBeat = true;
        e.Swing = 0.5f;
        e.MidiData = generatedBeat(i);
        e.MidiMD5 = "0123456789abcdef0123456789abcdef";
        source.addEntry(e);
    }
    const std::string text = formatBeatCsv(source, true);
    for (auto _ : state)
    {
        cBeatsDB db;
        // Set before the parse, so the rows are added with this option already on.
        db.indexGroups = true;
        parseBeatCsvText(db, text);
        benchmark::DoNotOptimize(db.entries.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBeatCsv)->Unit(benchmark::kMillisecond);

} // namespace
