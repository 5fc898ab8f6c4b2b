/*
 * Measures the limiter block inside a small block graph: a loud source is connected to its input,
 * and the benchmark pulls batches from its output port. Both blocks share one store and one
 * observer handle, through which queued notifications are delivered, once before timing and then
 * once per iteration. Connections and prepare come before the first pull.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "platform/audio/BlockSystemBlock.h"
#include "platform/audio/BlockSystemPorts.h"
#include "platform/audio/LimiterBlock.h"
#include "platform/common/Model.h"

namespace
{

// A stereo source driving the clipper hard, always with signal.
class cBenchLoud : public Block::abcBlock
{
public:
    explicit cBenchLoud(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    // Ignores the time stamp, so every batch carries the same stretch of sine, peaking at up to
    // 1.6. The second channel runs 64 samples ahead, a phase of 1.28 radians, so the two sides
    // differ.
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = 1.6f * std::sin(0.02f * static_cast<float>(i + 64 * c));
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};

} // namespace

// The limiter block over one second of stereo 44.1 kHz audio pulled through its "out" port, the
// meter written every 16th batch (window open).
static void BM_LimiterBlockStereoSecond(benchmark::State& state)
{
    const auto store = Model::createStore(64);
    const auto handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path, const char* type) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = type, .fStore = store, .fObserverHandle = handle,
                                       .fParamObserverHandle = handle, .fPrefix = "Limiter_"};
    };
    auto source = std::make_shared<cBenchLoud>(args("Root/Source", "cBenchLoud"));
    const Block::pBlock limiter = Block::createLimiterBlock(args("Root/Limiter", "cLimiter"));
    limiter->getPortManager()->addConnection(Block::cConnection(source, "out", limiter, "in", true));
    store->setFloat(store->find("GuiWindowIsOpen"), 1.0f);
    store->deliverQueued(handle);
    limiter->prepare(44100.0f);

    const Block::pPortManager ports = limiter->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    // The division rounds down and the extra batch covers the rest. With 64-sample batches, for
    // example, 44100 / 64 gives 689, so 690 batches are pulled.
    const int batches = 44100 / Block::kBatchSize + 1;
    // Carries on across iterations, so a new pass does not start again from the first stamp.
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        store->deliverQueued(handle); // the meter's own notifications
    }
    // Counts sample frames, not the samples of both channels.
    state.SetItemsProcessed(state.iterations() * batches * Block::kBatchSize);
}
BENCHMARK(BM_LimiterBlockStereoSecond)->Unit(benchmark::kMicrosecond);
