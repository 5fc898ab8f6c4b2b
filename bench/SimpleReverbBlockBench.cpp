#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/SimpleReverbBlock.h"
#include "platform/model/Model.h"

namespace
{

// A stereo source of two partials, always with signal.
class cReverbBenchWave : public Block::abcBlock
{
public:
    explicit cReverbBenchWave(const Block::cCreateArguments& args) : abcBlock(args)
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

constexpr int kReverbBatchesPerSecond = 44100 / Block::kBatchSize + 1;

} // namespace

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
    auto source = std::make_shared<cReverbBenchWave>(args("Root/Source"));
    Block::pBlock block = Block::createSimpleReverbBlock(args("Root/Reverb"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    store->setFloat(store->find("Rv_RoomSize"), static_cast<float>(state.range(0)) / 100.0f);
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kReverbBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kReverbBatchesPerSecond * Block::kBatchSize);
    block.reset();
    handle.reset();
}
BENCHMARK(BM_SimpleReverbBlockStereoSecond)->Arg(10)->Arg(90)->Unit(benchmark::kMicrosecond);
