/*
 * Measures one resonator block fed by a synthetic stereo source, with both joined through their
 * ports and sharing one parameter store. Values are set and delivered before the block is
 * prepared, and then its output is pulled batch by batch under an advancing time stamp. A first
 * second runs outside the timing, and the timed batches carry on from its last stamp.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/Reso1Block.h"
#include "platform/model/Model.h"

namespace
{

// A stereo source of two partials, always with signal.
class cReso1BenchWave : public Block::abcBlock
{
public:
    explicit cReso1BenchWave(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    // The wave is computed from the time stamp alone, so the source keeps no state and a given
    // stamp gives the same batch again.
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                // Masking keeps t below 65536, where a float still holds whole numbers exactly;
                // the wave jumps once at each wrap.
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                // The channel number shifts the first partial by one radian, so left and right
                // differ; the peak stays within 0.6 + 0.3 = 0.9.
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

// The extra batch covers the remainder of the division: with batches of 64 frames, 44100 / 64
// gives 689, and 690 batches cover 44,160 frames.
constexpr int kReso1BatchesPerSecond = 44100 / Block::kBatchSize + 1;

} // namespace

// The single resonator block over one second of stereo 44.1 kHz audio, pulled through "out"
// every batch. Argument: "Decay" times 100.
static void BM_Reso1BlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(256);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "R1_"};
    };
    auto source = std::make_shared<cReso1BenchWave>(args("Root/Source"));
    Block::pBlock block = Block::createReso1Block(args("Root/Reso"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    store->setFloat(store->find("R1_Enable"), 1.0f);
    // The benchmark argument is an integer, so 80 stands for a decay of 0.8.
    store->setFloat(store->find("R1_Decay"), static_cast<float>(state.range(0)) / 100.0f);
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    // Past the switch-on ramp, so the measured seconds are steady running.
    for (int b = 0; b < kReso1BatchesPerSecond; ++b)
    {
        // The stamp moves on before each pull, so that no two pulls ask for the same batch.
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        out->process(Block::kFirstOutputPort, batch);
    }
    for (auto _ : state)
    {
        for (int b = 0; b < kReso1BatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kReso1BatchesPerSecond * Block::kBatchSize);
    // The block was created with this handle, so its reference is let go first.
    block.reset();
    handle.reset();
}
BENCHMARK(BM_Reso1BlockStereoSecond)->Arg(80)->Arg(100)->Unit(benchmark::kMicrosecond);
