/*
 * Times six effect blocks, each processing one second of stereo audio per iteration. A shared
 * runner builds a store, a wave source and the block under test, connects the two and then pulls
 * batches from the block's output. Each benchmark supplies only the factory, the key prefix, a
 * creation argument and a setup function that writes settings. The order in the runner matters:
 * the block is created before the setup looks up its keys, and the queued changes are delivered
 * before the block is prepared.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/BitColorBlock.h"
#include "platform/effects/ChorusBlock.h"
#include "platform/effects/PhaserBlock.h"
#include "platform/effects/SampleDegraderBlock.h"
#include "platform/effects/TremoloBlock.h"
#include "platform/effects/WobblerBlock.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

namespace
{

using tFactory = Block::pBlock (*)(const Block::cCreateArguments&);

// One second of stereo 44.1 kHz audio through a block of the given factory, pulled through
// "out" every batch, after setup wrote its keys.
template <typename Setup>
void runStereoSecond(benchmark::State& state, tFactory create, const char* prefix, const char* argument, Setup setup)
{
    // A new store for every run, so settings written for one effect cannot reach the next.
    const Model::pStore store = Model::createStore(1024);
    // There is no observer object behind this handle. The source and the effect both get it, as
    // general and as parameter handle, so one deliverQueued call serves them both.
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path, const char* arg) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix, .fArgument = arg};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source", ""));
    Block::pBlock block = create(args("Root/Effect", argument));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    setup(store);
    // The setup's writes wait in the queue until this call. Delivering them here lets the block be
    // prepared with the benchmark's settings instead of its defaults.
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    // Looked up once, ahead of the loop, so that finding the port by name is not part of the
    // timing.
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    // Lives outside the timed loop so the stamps run on from one iteration to the next. Starting
    // again at 0 would repeat stamps the blocks have already seen.
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            // Only the effect is called here. The source is reached through the connection made
            // above, so its cost is part of the figure.
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        // Once per second of audio, inside the timing, so that notifications raised while
        // processing do not pile up over a long run.
        store->deliverQueued(handle);
    }
    // Items are stereo frames: a left and right pair counts once.
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    // The block is let go before the handle it was created with. The out pointer came from this
    // block's ports and must not be used from here on.
    block.reset();
    handle.reset();
}

} // namespace

// Eight voices spread across the field, both wet-path filters on.
static void BM_ChorusBlockStereoSecond(benchmark::State& state)
{
    runStereoSecond(state, &Block::createChorusBlock, "Ch_", "", [](const Model::pStore& store) {
        store->setFloat(store->find("Ch_Enable"), 1.0f);
        store->setFloat(store->find("Ch_Voices"), 8.0f);
        store->setFloat(store->find("Ch_StereoWidth"), 1.0f);
        store->setFloat(store->find("Ch_FilterLo"), 0.2f);
        store->setFloat(store->find("Ch_FilterHi"), 0.8f);
    });
}
// One iteration is one second of audio, so the time reads as a share of real time: 10000
// microseconds would be 1 percent of one core.
BENCHMARK(BM_ChorusBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Both sweeps and the noise offset on, with its histories fed.
static void BM_WobblerBlockStereoSecond(benchmark::State& state)
{
    // The one effect here that is given a creation argument; the others pass an empty string.
    runStereoSecond(state, &Block::createWobblerBlock, "Wo_", "size,100", [](const Model::pStore& store) {
        store->setFloat(store->find("Wo_Enable"), 1.0f);
        store->setFloat(store->find("Wo_LfoNoise"), 0.3f);
        store->setFloat(store->find("Wo_LfoNoiseScaler"), 0.5f);
        store->setFloat(store->find("Wo_StereoPhase"), 0.5f);
        store->setFloat(store->find("Wo_Mix"), 0.5f);
    });
}
BENCHMARK(BM_WobblerBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Defaults (20 stages), and the longest chain.
static void BM_PhaserBlockStereoSecond(benchmark::State& state)
{
    const float stages = static_cast<float>(state.range(0));
    // stages is captured by value and written as a float, since the setting goes through setFloat
    // like the rest.
    runStereoSecond(state, &Block::createPhaserBlock, "Ph_", "", [stages](const Model::pStore& store) {
        store->setFloat(store->find("Ph_Enable"), 1.0f);
        store->setFloat(store->find("Ph_Stages"), stages);
    });
}
// The two lengths allow a cost per stage to be worked out: the difference between the times
// divided by 84.
BENCHMARK(BM_PhaserBlockStereoSecond)->Arg(20)->Arg(104)->Unit(benchmark::kMicrosecond);

// Tremolo with the filter and the panner on.
static void BM_TremoloBlockStereoSecond(benchmark::State& state)
{
    runStereoSecond(state, &Block::createTremoloBlock, "Tr_", "", [](const Model::pStore& store) {
        store->setFloat(store->find("Tr_Enable"), 1.0f);
        store->setFloat(store->find("Tr_FilterEnable"), 1.0f);
        store->setFloat(store->find("Tr_PannerDepth"), 0.7f);
    });
}
BENCHMARK(BM_TremoloBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Both reductions with the oscillator and the transient detector on.
static void BM_SampleDegraderBlockStereoSecond(benchmark::State& state)
{
    runStereoSecond(state, &Block::createSampleDegraderBlock, "Sd_", "", [](const Model::pStore& store) {
        // No enable key is written here, unlike in the other five benchmarks; only the three
        // depths are set.
        store->setFloat(store->find("Sd_LfoDepth"), 0.5f);
        store->setFloat(store->find("Sd_AttackDepth"), 0.8f);
        store->setFloat(store->find("Sd_DecayDepth"), 0.3f);
    });
}
BENCHMARK(BM_SampleDegraderBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Focused mode: two filter stages per side, rate modulation and both smoothing filters.
static void BM_BitColorBlockStereoSecond(benchmark::State& state)
{
    runStereoSecond(state, &Block::createBitColorBlock, "Bc_", "", [](const Model::pStore& store) {
        store->setFloat(store->find("Bc_Enable"), 1.0f);
        store->setFloat(store->find("Bc_Focus"), 0.0f);
        store->setFloat(store->find("Bc_BitDepth"), 0.2f);
        store->setFloat(store->find("Bc_AliasSmoothing"), 0.5f);
    });
}
BENCHMARK(BM_BitColorBlockStereoSecond)->Unit(benchmark::kMicrosecond);
