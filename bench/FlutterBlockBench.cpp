/*
 * Measures what one second of audio costs in the flutter block, with a synthetic stereo wave
 * feeding its "in" port. Settings go into a model store, reach the block through one queued
 * observer handle, and the timed loop then pulls batches from "out". The source runs inside that
 * pull, so its cost is part of the figure.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

// The flutter block over one second of stereo 44.1 kHz audio, pulled through "out" every batch,
// with its two histories fed. Argument 0: flutter and wear (defaults); 1: stereo wear and
// drop-outs as well.
static void BM_FlutterBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    // Source and block share one store and handle, so a single deliverQueued() serves both.
    auto args = [&](const char* path, const char* argument) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Fl_", .fArgument = argument};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source", ""));
    Block::pBlock block = Block::createFlutterBlock(args("Root/Flutter", "size,100"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    if (state.range(0) == 1)
    {
        store->setFloat(store->find("Fl_WearPanEnable"), 1.0f);
        store->setFloat(store->find("Fl_WearPan"), 0.3f);
        store->setFloat(store->find("Fl_DropOutsAmount"), 1.0f);
        store->setFloat(store->find("Fl_DropOutSteerSig"), 0.6f);
    }
    // Delivered before prepare(), so that the settings queued above are not left for the first
    // timed iteration.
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
            // The stamp runs on across iterations, so each batch continues the stream instead of
            // restarting it.
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        store->deliverQueued(handle);
    }
    // Items are sample frames: a stereo pair counts once.
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}
// An iteration is about a second of audio, so 10000 µs would mean roughly 1% of real time.
BENCHMARK(BM_FlutterBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
