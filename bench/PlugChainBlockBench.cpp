/*
 * Times a chain of two plugs, described by a tab-separated text, on one second of stereo audio per
 * iteration. The text goes to the block as its creation argument, and the parameters it names are
 * then found in the store and set. The changes are delivered before the block is prepared, after
 * which the loop pulls batches from the block's output with a wave source feeding its input.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/PlugChainBlock.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

namespace
{

// A high-pass with a switch, then a limiter with a global threshold and a meter.
constexpr const char* kChain = "stereo,plug\tparam\tvalue\tmin\tmax\tcurve\n"
                               "hp12\tfreq\tLowCut\t20\t2000\tlog\n"
                               "-\tq\t0.707\n"
                               "-\t[enabled]\tLowCutOn\n"
                               "satLimit\tthreshold\t^MasterThreshold\n"
                               "-\t<0\tLimitMeter\n";

} // namespace

// The plug-chain block running the chain above over one second of stereo 44.1 kHz audio,
// pulled through "out" every batch, with the high-pass on and the meters published.
static void BM_PlugChainBlockStereoSecond(benchmark::State& state)
{
    // Tries both plugs by name first. Without them the figure would describe some other chain, so
    // the run ends with an error instead of a misleading time.
    if (!createAEPlug("hp12") || !createAEPlug("satLimit"))
    {
        state.SkipWithError("the chain's plugs are not registered");
        return;
    }
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path, const char* argument) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Chain1_", .fArgument = argument};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source", ""));
    Block::pBlock block = Block::createPlugChainBlock(args("Root/Chain", kChain));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    // The chain text says just LowCut; the key in the store carries the block's prefix, Chain1_,
    // in front of it.
    store->setFloat(store->find("Chain1_LowCut"), 0.3f);
    store->setFloat(store->find("Chain1_LowCutOn"), 1.0f);
    // Written with a caret in the chain text, so the key has no prefix and is not tied to this one
    // chain.
    store->setFloat(store->find("MasterThreshold"), 0.5f);
    // Another key without the prefix. It is set so that the limiter's meter is published and its
    // cost included.
    store->setFloat(store->find("GuiWindowIsOpen"), 1.0f);
    // Has to follow the four writes above, which are queued for the block, and come before
    // prepare, so that the chain starts with these values.
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    // Nothing is delivered inside this loop, so the timing covers the audio processing and not the
    // handling of notifications.
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            // Every batch gets a stamp of its own, and the sequence carries on across iterations.
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    // Lets go of the block first and then of the handle it was created with; the out pointer is
    // not valid after this.
    block.reset();
    handle.reset();
}
BENCHMARK(BM_PlugChainBlockStereoSecond)->Unit(benchmark::kMicrosecond);
