#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dynamics/CrossoverBlock.h"
#include "platform/dynamics/GainBlock.h"
#include "platform/dynamics/LimiterBlock.h"
#include "platform/model/Model.h"

namespace
{

// A stereo source of a low and a high partial scaled by level, always with signal.
class cBenchWave : public Block::abcBlock
{
public:
    cBenchWave(const Block::cCreateArguments& args, float level) : abcBlock(args), level(level)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                batch.fChannels[c][i] = level * (0.6f * std::sin(0.031f * t + c) + 0.4f * std::sin(0.7f * t));
            }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    float level;
    Block::cConnection* fOutput = nullptr;
};

// A store with one queued handle and a block of one type fed by a cBenchWave.
struct cBenchRig
{
    Model::pStore store = Model::createStore(64);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    std::shared_ptr<cBenchWave> source;
    Block::pBlock block;

    cBenchRig(Block::pBlock (*create)(const Block::cCreateArguments&), const char* prefix, float level)
    {
        source = std::make_shared<cBenchWave>(args("Root/Source", ""), level);
        block = create(args("Root/Block", prefix));
        block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    }
    ~cBenchRig() { handle.reset(); }

    Block::cCreateArguments args(const char* path, const char* prefix) const
    {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle, .fPrefix = prefix};
    }
    void set(const char* name, float value) const { store->setFloat(store->find(name), value); }
    Block::iProcessor* port(const char* name) const
    {
        const Block::pPortManager ports = block->getPortManager();
        return ports->getPortData(ports->findPort(name));
    }
};

constexpr int kBatchesPerSecond = 44100 / Block::kBatchSize + 1;

} // namespace

// The crossover block over one second of stereo 44.1 kHz audio: both bands pulled through
// their ports every batch. Argument: "Steepness" times 100 (0 one stage, 75 four, 100 the section).
static void BM_CrossoverBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createCrossoverBlock, "Crossover_", 1.0f);
    rig.set("Crossover_Enable", 1.0f);
    rig.set("Crossover_Steepness", static_cast<float>(state.range(0)) / 100.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::iProcessor* lo = rig.port("lo");
    Block::iProcessor* hi = rig.port("hi");
    Block::cAudioBatchBuffer loBatch(2), hiBatch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            loBatch.fTimeStamp = hiBatch.fTimeStamp = stamp;
            lo->process(Block::kFirstOutputPort, loBatch);
            hi->process(Block::kFirstOutputPort, hiBatch);
            benchmark::DoNotOptimize(loBatch.fChannels[0][0]);
            benchmark::DoNotOptimize(hiBatch.fChannels[1][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_CrossoverBlockStereoSecond)->Arg(0)->Arg(75)->Arg(100)->Unit(benchmark::kMicrosecond);

// The limiter block over one second of stereo 44.1 kHz audio driven into the clipper, pulled
// through its "out" port, the meter written every 16th batch (window open).
static void BM_LimiterBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createLimiterBlock, "Limiter_", 1.6f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::iProcessor* out = rig.port("out");
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        rig.store->deliverQueued(rig.handle); // the meter's own notifications
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_LimiterBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The gain block over one second of stereo 44.1 kHz audio at a steady gain other than 1 (the
// product's low-band gain), pulled through its "out" port. Argument 1: the gain moves every batch.
// (As in the benchmarks above, the source's sines are part of the figure.)
static void BM_GainBlockStereoSecond(benchmark::State& state)
{
    // The rig's blocks get no argument: this one names its key.
    cBenchRig gain(
        +[](const Block::cCreateArguments& args) {
            Block::cCreateArguments named = args;
            named.fArgument = "LoShaperGain";
            return Block::createGainBlock(named);
        },
        "", 1.0f);
    gain.store->setFloat(gain.store->find("LoShaperGain"), 0.85f);
    gain.store->deliverQueued(gain.handle);
    gain.block->prepare(44100.0f);
    Block::iProcessor* out = gain.port("out");
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    float value = 0.85f;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            if (state.range(0) != 0)
            {
                value = value == 0.85f ? 0.9f : 0.85f;
                gain.store->setFloat(gain.store->find("LoShaperGain"), value);
                gain.store->deliverQueued(gain.handle);
            }
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_GainBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
