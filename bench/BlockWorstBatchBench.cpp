// The worst batch of every effect, dynamics and plug-chain block type and of every plug, at 96 kHz in
// batches of 64 samples: each batch timed on its own over three seconds of a stereo signal (the shortest
// of five runs for each batch), reported as the worst and the 99.9th-percentile batch against the batch's
// duration (666.7 µs), with the mean. A
// block that does a frame's or a rebuild's worth of work in one batch shows here, where a mean hides it.
// Each one should stay under 25 % of the batch.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "BenchStereoWave.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dynamics/DynamicsBlocks.h"
#include "platform/effects/EffectBlocks.h"
#include "platform/model/Model.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/PlugChainBlock.h"
#include "utilities/OrboThreads.h"

namespace
{

constexpr float kRate = 96000.0f;
constexpr double kBatchSeconds = Block::kBatchSize / static_cast<double>(kRate);
constexpr int kWarmBatches = static_cast<int>(0.5 * kRate / Block::kBatchSize);
constexpr int kTimedBatches = static_cast<int>(3.0 * kRate / Block::kBatchSize);
// Fresh instances rendering the same batches: each batch counts with its shortest time, so a batch the
// machine took away from the block (another process, an interrupt) does not pass for the block's own work,
// while work a block really does in some batch shows in every run.
constexpr int kRuns = 5;

// Seconds fn takes.
template <typename tFn>
double timed(tFn fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times kRuns renders, each by a fresh instance from makeRun (whose result, called with b, makes batch b
// and returns its seconds), and reports the worst, 99.9th-percentile and mean batch of the per-batch
// shortest times as shares of the batch duration.
template <typename tMakeRun>
void timeBatches(benchmark::State& state, tMakeRun makeRun)
{
    std::vector<double> shortest(kTimedBatches, 1e9);
    for (auto _ : state)
        for (int r = 0; r < kRuns; ++r)
        {
            auto run = makeRun();
            for (int b = 0; b < kWarmBatches + kTimedBatches; ++b)
            {
                const double elapsed = run(b);
                if (b >= kWarmBatches)
                    shortest[b - kWarmBatches] = std::min(shortest[b - kWarmBatches], elapsed);
            }
        }
    double sum = 0.0;
    for (const double s : shortest)
        sum += s;
    std::sort(shortest.begin(), shortest.end());
    const auto at = static_cast<size_t>(0.999 * static_cast<double>(shortest.size() - 1));
    state.counters["worst"] = shortest.back() / kBatchSeconds;
    state.counters["p99.9"] = shortest[at] / kBatchSeconds;
    state.counters["mean"] = sum / static_cast<double>(shortest.size()) / kBatchSeconds;
}

// One block of type create under prefix "Bx_", switched on, fed a stereo wave, pulled through "out" (the
// crossover: its low band).
struct cBlockRun
{
    explicit cBlockRun(Block::tCreateBlockFunction create)
    {
        const auto args = [&](const char* path, const char* prefix) {
            return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                           .fObserverHandle = handle, .fParamObserverHandle = handle,
                                           .fPrefix = prefix};
        };
        for (const char* key : {"Bx_Enable", "Bx_HiddenEnable"})
            store->setFloat(store->create(key, Model::kTypeFloat), 1.0f);
        source = std::make_shared<BenchSignals::cStereoWave>(args("Root/Source", ""));
        block = create(args("Root/Block", "Bx_"));
        const Block::pPortManager ports = block->getPortManager();
        const char* input = ports->findPort("in") >= 0 ? "in" : "inMono";
        if (ports->findPort(input) >= 0)
            ports->addConnection(Block::cConnection(source, "out", block, input, true));
        store->deliverQueued(handle);
        block->prepare(kRate);
        const int32_t port = ports->findPort("out") >= 0 ? ports->findPort("out") : ports->findPort("lo");
        out = port >= 0 ? ports->getPortData(port) : nullptr;
    }
    ~cBlockRun()
    {
        block.reset();
        handle.reset();
    }
    cBlockRun(const cBlockRun&) = delete;
    cBlockRun& operator=(const cBlockRun&) = delete;

    double operator()(int)
    {
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        store->deliverQueued(handle);
        const double elapsed = timed([&] { out->process(Block::kFirstOutputPort, batch); });
        benchmark::DoNotOptimize(batch.fChannels[0][0]);
        return elapsed;
    }

    Model::pStore store = Model::createStore(2048);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    std::shared_ptr<BenchSignals::cStereoWave> source;
    Block::pBlock block;
    Block::iProcessor* out = nullptr;
    Block::cAudioBatchBuffer batch{2};
    int32_t stamp = 0;
};

void timeBlock(benchmark::State& state, Block::tCreateBlockFunction create)
{
    cScopedDenormalsOff denormals;
    if (cBlockRun(create).out == nullptr)
    {
        state.SkipWithError("no output port");
        return;
    }
    timeBatches(state, [&] {
        auto rig = std::make_shared<cBlockRun>(create);
        return [rig](int b) { return (*rig)(b); };
    });
}

// One plug of the registry, prepared for stereo 64-sample blocks, processing the same wave in place.
void timePlug(benchmark::State& state, const std::string& name)
{
    cScopedDenormalsOff denormals;
    timeBatches(state, [&] {
        const pAEPlug plug = createAEPlug(name);
        const bool stereo = plug->supportsStereo();
        plug->prepare(Block::kBatchSize, stereo, kRate);
        return [plug, stereo, n = int64_t{0}](int) mutable {
            float left[Block::kBatchSize];
            float right[Block::kBatchSize];
            for (int32_t i = 0; i < Block::kBatchSize; ++i, ++n)
            {
                const auto t = static_cast<float>(n & 0xffff);
                left[i] = 0.6f * std::sin(0.031f * t) + 0.3f * std::sin(0.7f * t);
                right[i] = 0.6f * std::sin(0.031f * t + 1.0f) + 0.3f * std::sin(0.7f * t);
            }
            bool silent = false;
            const double elapsed =
                timed([&] { plug->process(Block::kBatchSize, false, silent, left, stereo ? right : nullptr); });
            benchmark::DoNotOptimize(left[0]);
            return elapsed;
        };
    });
}

const bool kRegistered = [] {
    for (const Block::tBlockTypes& types :
         {Block::effectBlockTypes(), Block::dynamicsBlockTypes(), Block::plugChainBlockTypes()})
        for (const Block::cBlockType& type : types)
            benchmark::RegisterBenchmark((std::string("BM_BlockWorstBatch96k/") + type.fName).c_str(), timeBlock,
                                         type.fCreate)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    for (const char* name : {"gain", "rzgain", "satLimit", "panWidth", "lp6", "hp6", "lp12", "bp12", "hp12",
                             "notch12", "bpPeak", "lpShelf", "hpShelf", "ambienceVerb", "roomVerb", "hallVerb",
                             "plateVerb", "magicDistort", "distort", "delay", "modernSoftComp", "tapeSat"})
        benchmark::RegisterBenchmark((std::string("BM_PlugWorstBatch96k/") + name).c_str(), timePlug,
                                     std::string(name))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
