// Cost of the pitch shifter per second of stereo 44.1 kHz audio, for both shifting methods.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/PitchShifterBlock.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

// state.range(0): 1 runs the frequency-tracking method, 0 the phase-offset one; the pitch is a fifth down.
static void BM_PitchShifterBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Ps_"};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source"));
    Block::pBlock block = Block::createPitchShifterBlock(args("Root/Effect"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    store->setFloat(store->find("Ps_Pitch"), 0.75f);
    store->setFloat(store->find("Ps_Type"), static_cast<float>(state.range(0)));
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
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}
BENCHMARK(BM_PitchShifterBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
