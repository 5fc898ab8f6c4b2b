/*
 * Drives a granular sampler block directly, with no engine around it. Parameters go into a small
 * store under the block's prefix, the block is built on that store, and a generated sample reaches
 * it as a token list written to one of the store's strings. After prepare, untimed batches bring
 * the grains up to the full count, which is checked before timing starts.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/Model.h"
#include "tamber/sampler/GranularSamplerBlock.h"
#include "tamber/sampler/SampleSourceHandOver.h"

#include "BenchStereoWave.h"

using BenchSignals::kBatchesPerSecond44k;

// The granular sampler in interval mode (a grain every half millisecond, 80 ms each, so all
// 50 grains stay busy) on a stereo sample, over one second of stereo 44.1 kHz audio.
static void BM_GranularSamplerAllGrainsSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const auto set = [&](const char* name, float value) {
        store->setFloat(store->create(name, Model::kTypeFloat), value);
    };
    set("Gr_PlayMode", 2.0f);
    set("Gr_PlayPos", 0.5f);
    set("Gr_EmitInterval", 0.5f);
    set("Gr_GrainLength", 1.0f);
    set("Gr_GrainPlayRate", 1.1f);
    set("Gr_GrainPlayRateJitter", 0.1f);
    auto block = std::make_shared<Block::cGranularSamplerBlock>(Block::cCreateArguments{
        .fPath = "Root/Granular", .fTypeName = "cGranularSampler", .fStore = store, .fObserverHandle = handle,
        .fParamObserverHandle = handle, .fPrefix = "Gr_"});
    std::vector<float> values(2 * 44100);
    // The remainder runs from 0 to 1999, so values lie between -1.0 and 0.999; i = 1 gives 1919
    // and so 0.919.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 7919) % 2000) / 1000.0f - 1.0f;
    const auto sample = std::make_shared<Vantor::cAudioSample>(values, 2, 44100, false);
    // Nothing here creates this object, so the lookup has to follow the block's construction.
    const int listId = store->find("Gr_SampleSourcePtr");
    const Block::cSampleSourceToken token = Block::cSampleSourceHandOver::instance().publish(sample, store.get(), listId);
    const std::string bytes = Block::cSampleSourceHandOver::instance().makeList(token);
    store->setString(listId, bytes.data(), static_cast<int>(bytes.size()));
    block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    auto runBatch = [&] {
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        block->process(Block::kFirstOutputPort, batch);
        benchmark::DoNotOptimize(batch.fChannels[0][0]);
    };
    // At one grain every 0.5 ms, 50 grains start within 25 ms, while the first, 80 ms long, is
    // still sounding.
    for (int b = 0; b < 100; ++b)
        runBatch();
    // With fewer grains the loop would time a lighter load under the same name.
    if (block->getEngine().getBusyGrains() != Block::cGranularEngine::kGrains)
        state.SkipWithError("not every grain is busy");
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
            runBatch();
        // Delivers what is queued for the handle, so that notifications do not gather from pass to
        // pass.
        store->deliverQueued(handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    // The block goes before the token of the sample it plays is released, and the handle it was
    // built with goes last.
    block.reset();
    Block::cSampleSourceHandOver::instance().release(token);
    handle.reset();
}
BENCHMARK(BM_GranularSamplerAllGrainsSecond)->Unit(benchmark::kMicrosecond);
