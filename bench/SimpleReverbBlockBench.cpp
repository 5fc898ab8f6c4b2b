/*
 * Times the simple reverb on a steady stereo wave, which the block pulls from a connected source
 * while the benchmark pulls the block's output port. Room size is set and delivered before
 * prepare, so it is settled when timing starts. Each iteration renders one second and continues
 * from the state the last one left.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/SimpleReverbBlock.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

// The simple reverb block over one second of stereo 44.1 kHz audio, pulled through "out" every
// batch. Argument: "RoomSize" times 100.
static void BM_SimpleReverbBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Rv_"};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source"));
    Block::pBlock block = Block::createSimpleReverbBlock(args("Root/Reverb"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    // The parameter is looked up after the block is created under the same "Rv_" prefix. Benchmark
    // arguments are integers, hence the division: 10 becomes 0.1 and 90 becomes 0.9.
    store->setFloat(store->find("Rv_RoomSize"), static_cast<float>(state.range(0)) / 100.0f);
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    // A raw pointer, usable only as long as the port manager held in ports keeps the port.
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            // Each batch needs a new stamp, which is how a pull for new audio differs from a
            // repeated one.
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
BENCHMARK(BM_SimpleReverbBlockStereoSecond)->Arg(10)->Arg(90)->Unit(benchmark::kMicrosecond);
