// The model sync on the audio thread's budget: an idle pass, a pass that
// evaluates a chain of queued relations, and parsing a spec text.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/model/Model.h"
#include "tamber/lua/LuaWithModelSync.h"

namespace
{

// A store and a model sync working from one spec text. The text is put in the store before the
// sync is hooked to its object. sync is declared after store and is therefore destroyed before the
// fixture lets go of the store.
struct cSyncFixture
{
    explicit cSyncFixture(const std::string& spec)
    {
        store = Model::createStore(1000);
        // Starts at the current count because a new store may already hold objects. Filling up to
        // 200 takes it well past 0x2F (47), the highest id the specs name.
        for (int i = store->getObjectCount(); i < 200; ++i)
            store->create((std::string("p") += std::to_string(i)).c_str(), Model::kTypeFloat);
        specId = store->create("spec", Model::kTypeString);
        store->setString(specId, spec.c_str(), -1);
        sync = std::make_unique<cModelSync>();
        sync->init(store);
        sync->hookRelationSpecParam(specId);
    }

    Model::pStore store;
    std::unique_ptr<cModelSync> sync;
    int specId = -1;
};

// Sixteen relations of mixed codes reading 0x10 … 0x1F and writing 0x20 ….
std::string mixedSpec()
{
    static const char* const kCodes[] = {"c", "k", "l", "s", "t", "S", "U", "m"};
    std::string spec;
    for (int i = 0; i < 16; ++i)
    {
        char relation[64];
        // The numbers are written in hexadecimal, with a trailing space to part the relations. i =
        // 0 gives "c 10 20 " and i = 15 gives "m 1F 20 2F ", so the last relation also names 0x20,
        // the id that the first one writes.
        if (i % 8 == 7)
            std::snprintf(relation, sizeof relation, "m %X %X %X ", 0x10 + i, 0x11 + i, 0x20 + i);
        else
            std::snprintf(relation, sizeof relation, "%s %X %X ", kCodes[i % 8], 0x10 + i, 0x20 + i);
        spec += relation;
    }
    return spec;
}

void BM_IdlePassWithNoise(benchmark::State& state)
{
    cSyncFixture f("N 20 1 2 3 4 FFFFFFFFFFFF0000 O 21 1 2 3 4 FFFFFFFFFFFF0000 " + mixedSpec());
    // The loop writes nothing to the store itself, so a pass has only the work it finds on its
    // own.
    for (auto _ : state)
        f.sync->doSync(true, 750.0f);
}
BENCHMARK(BM_IdlePassWithNoise);

void BM_PassEvaluatingSixteenRelations(benchmark::State& state)
{
    cSyncFixture f(mixedSpec());
    float x = 0.0f;
    for (auto _ : state)
    {
        // Climbs by 0.01 to about 0.9 and then drops to 0.05. Two passes in a row never get the
        // same value, so all sixteen inputs change before each pass.
        x = x < 0.9f ? x + 0.01f : 0.05f;
        for (int id = 0x10; id < 0x20; ++id)
            f.store->setFloat(id, x);
        f.sync->doSync(false, 0.0f);
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PassEvaluatingSixteenRelations);

void BM_ParseSpec(benchmark::State& state)
{
    const std::string spec = mixedSpec();
    cSyncFixture f(spec);
    // Calls the sync's notification method directly, which keeps the cost of writing the string to
    // the store out of the parse figure.
    for (auto _ : state)
        f.sync->objectChanged(f.specId, 0);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(spec.size()));
}
BENCHMARK(BM_ParseSpec);

} // namespace
