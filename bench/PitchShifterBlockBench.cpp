// Cost of the pitch shifter per second of stereo 44.1 kHz audio, for both shifting methods, and the
// engine's pitch after twenty minutes of a steady tone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/effects/PitchShifterBlock.h"
#include "platform/effects/STFTPitchShifter.h"
#include "platform/model/Model.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;
using BenchSignals::kBatchesPerSecond44k;

// state.range(0): 1 runs the frequency-tracking method, 0 the phase-offset one; the pitch is a fifth down.
static void BM_PitchShifterBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(1024);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    auto args = [&](const char* path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "Ps_"};
    };
    auto source = std::make_shared<cStereoWave>(args("Root/Source"));
    Block::pBlock block = Block::createPitchShifterBlock(args("Root/Effect"));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    store->setFloat(store->find("Ps_Pitch"), 0.75f);
    store->setFloat(store->find("Ps_Type"), static_cast<float>(state.range(0)));
    store->deliverQueued(handle);
    block->prepare(44100.0f);
    const Block::pPortManager ports = block->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond44k; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond44k * Block::kBatchSize);
    block.reset();
    handle.reset();
}
BENCHMARK(BM_PitchShifterBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Frequency of a clean sine from its upward zero crossings, each placed between two samples by a straight line.
static double zeroCrossingFrequency(const std::vector<float>& x, double rate)
{
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (size_t n = 1; n < x.size(); ++n)
        if (x[n - 1] < 0.0f && x[n] >= 0.0f)
        {
            const double at = static_cast<double>(n - 1) + x[n - 1] / (static_cast<double>(x[n - 1]) - x[n]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    return crossings > 1 ? static_cast<double>(crossings - 1) * rate / (last - first) : 0.0;
}

// Twenty minutes of a steady 5 kHz sine through the engine at ratio 1 (state.range(0): 1 tracked, 0
// phase-offset): counters give the output's pitch in cents against the input over its first and last
// seconds, so a drift of the summed phases shows as their difference.
static void BM_STFTPitchShifterTwentyMinuteDrift(benchmark::State& state)
{
    const double rate = 44100.0;
    const double hz = 5000.0;
    const bool tracked = state.range(0) == 1;
    auto engine = std::make_unique<cSTFTPitchShifter>();
    std::vector<float> in(Block::kBatchSize), out(Block::kBatchSize), early, late;
    double startCents = 0.0, endCents = 0.0;
    for (auto _ : state)
    {
        engine->reset();
        int32_t latency = 0;
        engine->prepare(static_cast<float>(rate), 1024, 8, latency);
        const auto total = static_cast<int64_t>(20.0 * 60.0 * rate);
        const auto window = static_cast<int64_t>(rate);
        early.clear();
        late.clear();
        double phase = 0.0;
        const double step = 2.0 * 3.141592653589793 * hz / rate;
        for (int64_t at = 0; at < total; at += Block::kBatchSize)
        {
            for (float& x : in)
            {
                x = static_cast<float>(0.5 * std::sin(phase));
                phase = std::remainder(phase + step, 2.0 * 3.141592653589793);
            }
            if (tracked)
                engine->shiftTracked(1.0f, Block::kBatchSize, in.data(), out.data());
            else
                engine->shiftPhaseOffset(1.0f, 0.0f, Block::kBatchSize, in.data(), out.data());
            if (at >= 4 * 1024 && static_cast<int64_t>(early.size()) < window)
                early.insert(early.end(), out.begin(), out.end());
            if (at >= total - window)
                late.insert(late.end(), out.begin(), out.end());
        }
        startCents = 1200.0 * std::log2(zeroCrossingFrequency(early, rate) / hz);
        endCents = 1200.0 * std::log2(zeroCrossingFrequency(late, rate) / hz);
    }
    state.counters["cents_first_second"] = startCents;
    state.counters["cents_last_second"] = endCents;
}
BENCHMARK(BM_STFTPitchShifterTwentyMinuteDrift)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
