// Costs of the store's audio-thread operations: float reads and writes and
// queued delivery of notifications.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/model/Model.h"

namespace
{
// Adds one per notification and does nothing else, so the timings show the store's work and not
// the listener's.
class cCountingObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override { ++calls; }
    long calls = 0;
};

void BM_StoreGetFloat(benchmark::State& state)
{
    auto store = Model::createStore(100);
    const int id = store->create("gain", Model::kTypeFloat);
    store->setFloat(id, 0.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(store->getFloat(id));
}
BENCHMARK(BM_StoreGetFloat);

void BM_StoreSetFloatUnchanged(benchmark::State& state)
{
    auto store = Model::createStore(100);
    const int id = store->create("gain", Model::kTypeFloat);
    // Stores the value the loop writes again, so the timed writes leave the float as it is.
    store->setFloat(id, 0.5f);
    for (auto _ : state)
        store->setFloat(id, 0.5f);
}
BENCHMARK(BM_StoreSetFloatUnchanged);

// A changing write with `state.range(0)` queued listeners on the object.
void BM_StoreSetFloatChanged(benchmark::State& state)
{
    auto store = Model::createStore(100);
    const int id = store->create("gain", Model::kTypeFloat);
    cCountingObserver observer;
    auto handle = store->createObserverHandle(&observer, false, 64);
    // The same object is registered i times over, with i telling the registrations apart. An
    // argument of 0 adds none and gives the bare cost of the write.
    for (int i = 0; i < state.range(0); ++i)
        store->addListener(handle, id, i, nullptr, false);
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        store->setFloat(id, value);
    }
    // Drained after the timed loop, so delivery stays out of the figure and only the writes, with
    // the queuing they cause, are measured.
    store->deliverQueued(handle);
}
BENCHMARK(BM_StoreSetFloatChanged)->Arg(0)->Arg(1)->Arg(8);

// `state.range(0)` objects each changed once, then one drain.
void BM_StoreQueuedDelivery(benchmark::State& state)
{
    const int objects = static_cast<int>(state.range(0));
    auto store = Model::createStore(objects + 10);
    cCountingObserver observer;
    auto handle = store->createObserverHandle(&observer, false, objects);
    std::vector<int> ids;
    for (int i = 0; i < objects; ++i)
    {
        // Gives each object its own name: p0, p1, p2 and so on.
        ids.push_back(store->create(std::string(1, 'p').append(std::to_string(i)).c_str(), Model::kTypeFloat));
        store->addListener(handle, ids.back(), i, nullptr, false);
    }
    float value = 0.0f;
    for (auto _ : state)
    {
        value += 1.0f;
        for (int id : ids)
            store->setFloat(id, value);
        // The drain is inside the timed loop, so a round covers the writes and their delivery, and
        // the next round's writes follow a drained queue.
        benchmark::DoNotOptimize(store->deliverQueued(handle));
    }
    // Counts changed objects, not rounds: with 1024 objects one iteration is 1024 items, which
    // makes the rates for 1, 64 and 1024 comparable.
    state.SetItemsProcessed(state.iterations() * objects);
}
BENCHMARK(BM_StoreQueuedDelivery)->Arg(1)->Arg(64)->Arg(1024);
} // namespace
