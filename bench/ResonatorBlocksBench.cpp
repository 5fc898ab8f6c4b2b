/*
 * Measures three resonator effects, each as a single block fed by a shared stereo test wave and
 * pulled one batch at a time. The two plain resonators go through one common runner that takes the
 * factory function, the parameter prefix and a flag for a second switch. The reverb has its own
 * setup, because it chooses between one and two banks and turns denormals off. In both setups the
 * parameters are set and delivered before the block is prepared, and the time stamp advances
 * before each pull.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/Reso12Block.h"
#include "platform/effects/Reso1Block.h"
#include "platform/effects/ResoXBlock.h"
#include "platform/model/Model.h"
#include "utilities/OrboThreads.h"

#include "BenchStereoWave.h"

namespace
{

// One resonator block over one second of stereo 44.1 kHz audio, pulled through "out" every batch,
// switched on (and, where named, its hidden switch too) with "Decay" at the benchmark's argument
// / 100, measured past its switch-on ramp.
void runResonatorSecond(benchmark::State& state, Block::pBlock (*create)(const Block::cCreateArguments&),
                        const std::string& prefix, bool hiddenEnable)
{
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    // Source and effect get the same store, handle and prefix and differ in their path; the
    // captures are references, so the lambda must not outlive this function.
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix};
    };
    auto source = std::make_shared<BenchSignals::cStereoWave>(args("Root/Source"));
    Block::pBlock block = create(args("Root/Reso"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    // The names are looked up after the block has been created, and joined from the prefix: "R12_"
    // and "Enable" give "R12_Enable".
    store->setFloat(store->find((prefix + "Enable").c_str()), 1.0f);
    // The second switch is looked up just for blocks said to have one, so "R1_HiddenEnable" is
    // never asked for.
    if (hiddenEnable)
        store->setFloat(store->find((prefix + "HiddenEnable").c_str()), 1.0f);
    store->setFloat(store->find((prefix + "Decay").c_str()), static_cast<float>(state.range(0)) / 100.0f);
    // Delivery comes before prepare and the first pull, so the block does not start on values
    // still waiting in the queue.
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    // This untimed second takes the block past its switch-on ramp; the timed loop goes on from the
    // same stamp, so the source wave continues without a break.
    for (int b = 0; b < BenchSignals::kBatchesPerSecond44k; ++b)
    {
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        out->process(Block::kFirstOutputPort, batch);
    }
    for (auto _ : state)
    {
        for (int b = 0; b < BenchSignals::kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            // Reading one output sample keeps the result observable to the benchmark.
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    // Items are frames, not single samples: a stereo batch counts its batch size once.
    state.SetItemsProcessed(state.iterations() * BenchSignals::kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}

} // namespace

// Static linkage lets this function share its name with the one in Reso1BlockBench.cpp; this one
// differs by taking its source from the shared wave header.
static void BM_Reso1BlockStereoSecond(benchmark::State& state)
{
    runResonatorSecond(state, &Block::createReso1Block, "R1_", false);
}
BENCHMARK(BM_Reso1BlockStereoSecond)->Arg(80)->Arg(100)->Unit(benchmark::kMicrosecond);

// The true flag also sets "R12_HiddenEnable"; with "R12_Enable" alone this would measure a
// different state of the block.
static void BM_Reso12BlockStereoSecond(benchmark::State& state)
{
    runResonatorSecond(state, &Block::createReso12Block, "R12_", true);
}
BENCHMARK(BM_Reso12BlockStereoSecond)->Arg(80)->Arg(100)->Unit(benchmark::kMicrosecond);

// The resonator reverb over one second of stereo 44.1 kHz audio, defaults with "Enable" on
// (one bank fed by the mono sum, diffused), or with "StereoMode" on (two banks); the comb loops
// rely on flush-to-zero as in the engine.
static void BM_ResoXBlockStereoSecond(benchmark::State& state)
{
    // The guard is a local declared first, so it stays in force through setup, the timed loop and
    // the release of the block.
    cScopedDenormalsOff denormals;
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "RX_"};
    };
    auto source = std::make_shared<BenchSignals::cStereoWave>(args("Root/Source"));
    Block::pBlock block = Block::createResoXBlock(args("Root/ResoX"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    store->setFloat(store->find("RX_Enable"), 1.0f);
    // The argument counts banks while the parameter is a switch: 1 bank gives 0.0 and 2 banks give
    // 1.0.
    store->setFloat(store->find("RX_StereoMode"), static_cast<float>(state.range(0) - 1));
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    // There is no untimed second here, so the first timed batch is also the first one after
    // prepare.
    for (auto _ : state)
    {
        for (int b = 0; b < BenchSignals::kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * BenchSignals::kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}
BENCHMARK(BM_ResoXBlockStereoSecond)->ArgName("banks")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
