#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/model/Model.h"

namespace
{

// A stereo source of two partials, always with signal.
class cFlutterBenchWave : public Block::abcBlock
{
public:
    explicit cFlutterBenchWave(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                batch.fChannels[c][i] = 0.6f * std::sin(0.031f * t + c) + 0.3f * std::sin(0.7f * t);
            }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};

constexpr int kFlutterBatchesPerSecond = 44100 / Block::kBatchSize + 1;

} // namespace

// The flutter block over one second of stereo 44.1 kHz audio, pulled through "out" every batch,
// with its two histories fed. Argument 0: flutter and wear (defaults); 1: stereo wear and
// drop-outs as well.
static void BM_FlutterBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path, const char* argument) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Fl_", .fArgument = argument};
    };
    auto source = std::make_shared<cFlutterBenchWave>(args("Root/Source", ""));
    Block::pBlock block = Block::createFlutterBlock(args("Root/Flutter", "size,100"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    if (state.range(0) == 1)
    {
        store->setFloat(store->find("Fl_WearPanEnable"), 1.0f);
        store->setFloat(store->find("Fl_WearPan"), 0.3f);
        store->setFloat(store->find("Fl_DropOutsAmount"), 1.0f);
        store->setFloat(store->find("Fl_DropOutSteerSig"), 0.6f);
    }
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kFlutterBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        store->deliverQueued(handle);
    }
    state.SetItemsProcessed(state.iterations() * kFlutterBatchesPerSecond * Block::kBatchSize);
    block.reset();
    handle.reset();
}
BENCHMARK(BM_FlutterBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
