/*
 * Wires a sine source into the crossover block and times pulling its "lo" and "hi" outputs. Both
 * blocks are built on one store and one observer handle, then connected, given their settings and
 * only then prepared at 44100 Hz. In the timed loop each batch gets a new time stamp and both
 * outputs are processed under it. The source derives its samples from the stamp it receives, so it
 * keeps no phase of its own.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/audio/BlockSystemBlock.h"
#include "platform/audio/BlockSystemPorts.h"
#include "platform/audio/CrossoverBlock.h"
#include "platform/common/Model.h"

namespace
{

// A stereo source of a low and a high partial, always with signal.
class cBenchWave : public Block::abcBlock
{
public:
    explicit cBenchWave(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                // The mask keeps the sample count within 0 to 65535, which a float holds exactly,
                // so the sines stay precise however long the run. The phase jumps where the count
                // wraps. Adding c shifts the second channel's low partial by one radian, so the
                // two channels differ.
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                batch.fChannels[c][i] = 0.5f * std::sin(0.031f * t + c) + 0.3f * std::sin(0.7f * t);
            }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};

} // namespace

// The crossover block over one second of stereo 44.1 kHz audio: both bands pulled through
// their ports every batch. Argument: "Steepness" times 100 (0 one stage, 75 four, 100 the section).
static void BM_CrossoverBlockStereoSecond(benchmark::State& state)
{
    const auto store = Model::createStore(64);
    const auto handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path, const char* type) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = type, .fStore = store, .fObserverHandle = handle,
                                       .fParamObserverHandle = handle, .fPrefix = "Crossover_"};
    };
    auto source = std::make_shared<cBenchWave>(args("Root/Source", "cBenchWave"));
    const Block::pBlock crossover = Block::createCrossoverBlock(args("Root/Crossover", "cCrossover"));
    crossover->getPortManager()->addConnection(Block::cConnection(source, "out", crossover, "in", true));
    store->setFloat(store->find("Crossover_Enable"), 1.0f);
    store->setFloat(store->find("Crossover_Steepness"), static_cast<float>(state.range(0)) / 100.0f);
    // The settings above are delivered before prepare, so that the block is set up with them and
    // not with its defaults.
    store->deliverQueued(handle);
    crossover->prepare(44100.0f);

    const Block::pPortManager ports = crossover->getPortManager();
    Block::iProcessor* lo = ports->getPortData(ports->findPort("lo"));
    Block::iProcessor* hi = ports->getPortData(ports->findPort("hi"));
    Block::cAudioBatchBuffer loBatch(2), hiBatch(2);
    // The division drops its remainder, so one more batch is added to cover the whole second.
    const int batches = 44100 / Block::kBatchSize + 1;
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            // The stamp advances once per batch, not once per band, so both pulls ask for the same
            // stretch of audio. It also runs on across iterations instead of starting again.
            stamp = Block::nextTimeStamp(stamp);
            loBatch.fTimeStamp = hiBatch.fTimeStamp = stamp;
            lo->process(Block::kFirstOutputPort, loBatch);
            hi->process(Block::kFirstOutputPort, hiBatch);
            benchmark::DoNotOptimize(loBatch.fChannels[0][0]);
            benchmark::DoNotOptimize(hiBatch.fChannels[1][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * batches * Block::kBatchSize);
}
BENCHMARK(BM_CrossoverBlockStereoSecond)->Arg(0)->Arg(75)->Arg(100)->Unit(benchmark::kMicrosecond);
