// Cost of the echo delay and the smooth delay per second of stereo 44.1 kHz audio.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/DelayBlock.h"
#include "platform/effects/SmoothDelayBlock.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

namespace
{

using tFactory = Block::pBlock (*)(const Block::cCreateArguments&);

// One second of stereo 44.1 kHz audio per iteration through a block of the given factory, pulled
// through "out" every batch; perSecond(store, iteration) may change keys before each second.
template <typename PerSecond>
void runStereoSeconds(benchmark::State& state, tFactory create, const char* prefix, PerSecond perSecond)
{
    const Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source"));
    Block::pBlock block = create(args("Root/Effect"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    int64_t iteration = 0;
    perSecond(store, iteration);
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        perSecond(store, ++iteration);
        store->deliverQueued(handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}

} // namespace

// Tempo-synchronised echoes with both feedback filters on.
static void BM_DelayBlockStereoSecond(benchmark::State& state)
{
    runStereoSeconds(state, &Block::createDelayBlock, "Dl_", [](const Model::pStore& store, int64_t iteration) {
        if (iteration != 0)
            return;
        store->setFloat(store->find("Dl_Enable"), 1.0f);
        store->setFloat(store->find("Dl_TempoSync"), 1.0f);
        store->setFloat(store->find("Dl_Time"), 0.1875f);
        store->setFloat(store->find("Dl_Filter_Hi"), 0.7f);
        store->setFloat(store->find("Dl_Filter_Lo"), 0.2f);
    });
}
BENCHMARK(BM_DelayBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The delay time moves by 0.8 s every second: both channels glide for 205 of the second's 689 batches.
static void BM_SmoothDelayBlockStereoSecond(benchmark::State& state)
{
    runStereoSeconds(state, &Block::createSmoothDelayBlock, "Sd_",
                     [](const Model::pStore& store, int64_t iteration) {
                         if (iteration == 0)
                             store->setFloat(store->find("Sd_Enable"), 1.0f);
                         store->setFloat(store->find("Sd_Time"), (iteration & 1) != 0 ? 0.9f : 0.1f);
                     });
}
BENCHMARK(BM_SmoothDelayBlockStereoSecond)->Unit(benchmark::kMicrosecond);
