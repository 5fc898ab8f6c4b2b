/*
 * Measures two recording blocks by pulling audio batches through their "out" port while a
 * synthetic stereo wave feeds their "in" port. Each benchmark builds its own store, connects
 * source and block, prepares the block, and delivers the queued parameter values before the first
 * pull. Every batch then carries a new time stamp, and queued store messages are delivered once
 * per iteration, inside the timing. Reported items are sample frames.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"
#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"
#include "tamber/sampler/AudioRecorderBlock.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

namespace
{

/** A store, one handle for both roles, and create arguments on them. */
struct cBenchGraph
{
    // Declared before the handle, whose initialiser calls into the store; members are built in
    // declaration order.
    Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);

    Block::cCreateArguments args(const char* path, const char* prefix, const char* argument) const
    {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix, .fArgument = argument};
    }
    // Only writes to the store; the benchmarks call deliverQueued afterwards to hand the change
    // on.
    void set(const char* name, float value) const { store->setFloat(store->create(name, Model::kTypeFloat), value); }
    ~cBenchGraph() { handle.reset(); }
};

} // namespace

// The audio recorder recording one second of stereo 44.1 kHz audio through "out" (a take that
// fills up starts again from frame 0, outside the timing).
static void BM_AudioRecorderRecordingStereoSecond(benchmark::State& state)
{
    // Declared first, so the store and handle outlive the source and the block that were created
    // on them.
    cBenchGraph graph;
    auto source = std::make_shared<cStereoWave>(graph.args("Root/Source", "", ""));
    Block::pBlock block = Block::createAudioRecorderBlock(graph.args("Root/Rec", "Rec_", ""));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    block->prepare(44100.0f);
    graph.set("Rec_Recording", 1.0f);
    // Delivers the recording switch before the first pull, so that the first timed batch does not
    // run ahead of it.
    graph.store->deliverQueued(graph.handle);
    // The cast is unchecked and relies on the factory making this type; it is needed for the frame
    // count and capacity read in the loop.
    auto& recorder = static_cast<Block::cAudioRecorderBlock&>(*block);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        // One iteration pulls 690 batches of 64 frames, 44160 in all, so the take needs that much
        // room left before it starts. With exactly 44160 frames free the iteration still runs
        // without a restart.
        if (recorder.getNumFrames() + 44160 > recorder.getCapacityFrames())
        {
            state.PauseTiming();
            block->prepare(44100.0f);
            state.ResumeTiming();
        }
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            // The stamp carries on across iterations instead of starting over, so no two
            // successive pulls share one; a block may treat a repeated stamp as the batch it has
            // already made.
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        graph.store->deliverQueued(graph.handle);
    }
    // Counts the 44160 frames really pulled, slightly more than the 44100 of an exact second,
    // because the batch count is rounded up.
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
}
BENCHMARK(BM_AudioRecorderRecordingStereoSecond)->Unit(benchmark::kMicrosecond);

// The recorder with playback over one second of stereo 44.1 kHz audio, driven and pulled every
// batch. Argument 0: recording (automatic mode, the input has signal); 1: playing back.
static void BM_AudioRecorderAndPlaybackStereoSecond(benchmark::State& state)
{
    cBenchGraph graph;
    auto source = std::make_shared<cStereoWave>(graph.args("Root/Source", "", ""));
    Block::pBlock block = Block::createAudioRecorderAndPlaybackBlock(
        graph.args("Root/Pb", "Pb_", "size,2000,delay,0,enablewaveexport,1"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    graph.set("Pb_PlayLengthMs", 1.0e9f); // a playback that runs for the whole measurement
    block->prepare(44100.0f);
    // With argument 0 the playing parameter is left untouched, so the two runs differ in this one
    // value.
    if (state.range(0) == 1)
        graph.set("Pb_Playing", 1.0f);
    graph.store->deliverQueued(graph.handle);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            // The block is driven first and then pulled with the same stamp, so both calls belong
            // to one batch; the cost of both is in the timing.
            block->drive(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        graph.store->deliverQueued(graph.handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
}
BENCHMARK(BM_AudioRecorderAndPlaybackStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
