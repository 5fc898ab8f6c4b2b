// The meter and routing blocks over one second of stereo 44.1 kHz audio each, pulled through
// their "out" ports batch by batch with the queued notifications delivered as the engine does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dynamics/AudioWaveVizBlock.h"
#include "platform/dynamics/MergeBlock.h"
#include "platform/dynamics/MonoToStereoBlock.h"
#include "platform/dynamics/PeakMeasureBlock.h"
#include "platform/dynamics/SelectorBlock.h"
#include "platform/model/Model.h"

namespace
{

// A source of `channels` channels of a partial pair, always with signal, copied from a table made
// beforehand so the blocks' own work is what is measured.
class cRoutingBenchWave : public Block::abcBlock
{
public:
    static constexpr int32_t kTableLength = 4096;

    cRoutingBenchWave(const Block::cCreateArguments& args, int32_t channels, float phase)
        : abcBlock(args), table(static_cast<size_t>(kTableLength) * 2)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, channels);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < kTableLength; ++i)
                table[static_cast<size_t>(c * kTableLength + i)] =
                    0.6f * std::sin(0.031f * float(i) + float(c) + phase) + 0.3f * std::sin(0.7f * float(i));
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        const int32_t start = batch.fTimeStamp & (kTableLength - 1);
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            std::copy_n(table.data() + (c & 1) * kTableLength + start, Block::kBatchSize, batch.fChannels[c]);
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    std::vector<float> table;
    Block::cConnection* fOutput = nullptr;
};

// A store with the engine's two queued handles, one block and its sources.
struct cRoutingRig
{
    Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle first = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle second = store->createObserverHandle(nullptr, false, -1);
    std::vector<std::shared_ptr<cRoutingBenchWave>> sources;
    Block::pBlock block;

    ~cRoutingRig()
    {
        first.reset();
        second.reset();
    }

    Block::cCreateArguments args(const std::string& path, const std::string& argument = "") const
    {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = first, .fParamObserverHandle = second,
                                       .fPrefix = "B_", .fArgument = argument};
    }
    /** Makes the block and feeds each named input from a source of the given channels. */
    void make(Block::pBlock (*create)(const Block::cCreateArguments&), const std::string& argument,
              const std::vector<std::pair<std::string, int32_t>>& inputs)
    {
        block = create(args("Root/Block", argument));
        for (const auto& [port, channels] : inputs)
        {
            sources.push_back(std::make_shared<cRoutingBenchWave>(args("Root/S" + port), channels,
                                                                  static_cast<float>(sources.size())));
            block->getPortManager()->addConnection(Block::cConnection(sources.back(), "out", block, port, true));
        }
        block->prepare(44100.0f);
    }
    void set(const char* name, float value) const { store->setFloat(store->create(name, Model::kTypeFloat), value); }
    void deliver() const
    {
        store->deliverQueued(second);
        store->deliverQueued(first);
    }
    Block::iProcessor* out() const
    {
        const Block::pPortManager ports = block->getPortManager();
        return ports->getPortData(ports->findPort("out"));
    }
};

constexpr int kBatchesPerSecond = 44100 / Block::kBatchSize + 1;

// One second: per batch the queued notifications, then the pull of "out"; perBatch(b) runs first.
template <typename tPerBatch>
void runSecond(benchmark::State& state, cRoutingRig& rig, tPerBatch perBatch)
{
    Block::iProcessor* out = rig.out();
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            perBatch(b);
            rig.deliver();
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
            benchmark::DoNotOptimize(batch.fGain);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}

} // namespace

// The peak meter with the window open: publications about every 27 ms.
static void BM_PeakMeasureBlockStereoSecond(benchmark::State& state)
{
    cRoutingRig rig;
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.make(&Block::createPeakMeasureBlock, "", {{"in", 2}});
    runSecond(state, rig, [](int) {});
}
BENCHMARK(BM_PeakMeasureBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The wave view with its default 300 points of 512 samples.
static void BM_AudioWaveVizBlockStereoSecond(benchmark::State& state)
{
    cRoutingRig rig;
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.make(&Block::createAudioWaveVizBlock, "", {{"in", 2}});
    runSecond(state, rig, [](int) {});
}
BENCHMARK(BM_AudioWaveVizBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// A stereo input with unequal gains read from two keys every batch: both channels scaled.
static void BM_MonoToStereoBlockStereoSecond(benchmark::State& state)
{
    cRoutingRig rig;
    rig.set("PanL", 0.7f);
    rig.set("PanR", 0.4f);
    rig.make(&Block::createMonoToStereoBlock, "#2PanL,PanR", {{"inMono", 2}});
    runSecond(state, rig, [](int) {});
}
BENCHMARK(BM_MonoToStereoBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Two mono inputs side by side.
static void BM_MergeBlockStereoSecond(benchmark::State& state)
{
    cRoutingRig rig;
    rig.make(&Block::createMergeBlock, "1,1", {{"i00", 1}, {"i01", 1}});
    runSecond(state, rig, [](int) {});
}
BENCHMARK(BM_MergeBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// Three stereo inputs, "Switch" moving on every 100 ms.
static void BM_SelectorBlockStereoSecond(benchmark::State& state)
{
    cRoutingRig rig;
    rig.make(&Block::createSelectorBlock, "in,3", {{"i00", 2}, {"i01", 2}, {"i02", 2}});
    const int switchId = rig.store->find("B_Switch");
    constexpr int batchesPer100Ms = 4410 / Block::kBatchSize;
    runSecond(state, rig, [&rig, switchId](int b) {
        if (b % batchesPer100Ms == 0)
            rig.store->setFloat(switchId, static_cast<float>((b / batchesPer100Ms) % 3));
    });
}
BENCHMARK(BM_SelectorBlockStereoSecond)->Unit(benchmark::kMicrosecond);
