// The drum sampler block for a second of stereo 44.1 kHz audio: sixteen
// kit-piece slots, two voices each (32 sounding), every voice playing its mono
// layer and one stereo layer. Once on the engine's built-in noise supplier,
// once on resident samples (the raw supplier a scanned WAV stack holds).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/model/Model.h"
#include "tamber/samples/AERawSample.h"
#include "tamber/sampler/KTSamplerBlock.h"

#include "BenchStereoWave.h"

namespace
{

constexpr int32_t kSlots = 16;
constexpr int32_t kVoicesPerSlot = 2;

/** Sixteen slots "S01".."S16" on one stereo port; note 36 + s plays slot s. */
std::string configuration()
{
    std::string text = "OutPortName\nMain\t2\tL\tR\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n";
    char row[64];
    for (int32_t s = 1; s <= kSlots; ++s)
    {
        std::snprintf(row, sizeof(row), "S%02d\tG%02d\tL\tL\tR\n", static_cast<int>(s), static_cast<int>(s));
        text += row;
    }
    text += "---\nNote\tSlot\tStroke\n";
    for (int32_t s = 1; s <= kSlots; ++s)
    {
        std::snprintf(row, sizeof(row), "%d\tS%02d\tA\n", static_cast<int>(35 + s), static_cast<int>(s));
        text += row;
    }
    return text;
}

/** Two seconds of resident stereo noise at 44.1 kHz, each sample its own. */
std::unique_ptr<cAERawSample> residentSample(uint32_t seed)
{
    auto left = std::make_shared<std::vector<float>>();
    auto right = std::make_shared<std::vector<float>>();
    uint32_t state = seed;
    for (int32_t k = 0; k < 88200; ++k)
    {
        state = state * 1664525u + 1013904223u;
        left->push_back(static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f);
        right->push_back(static_cast<float>((state * 7u) >> 8) / static_cast<float>(1 << 24) - 0.5f);
    }
    return std::make_unique<cAERawSample>(left, right, 44100.0f);
}

/**
 * Runs the block for one second per iteration: every voice silenced (untimed), 32 voices started, then the
 * port pulled batch by batch. resident: one raw sample per slot; else the engine's noise supplier.
 */
void runKTSampler(benchmark::State& state, bool resident)
{
    Model::pStore store = Model::createStore(16384);
    store->setFloat(store->create("SampleRate", Model::kTypeFloat), 44100.0f);
    // Room for all 32 voices without stealing.
    for (const char* key : {"KT_TotalVoiceCount", "KT_MaxActiveVoiceCount", "KT_MinActiveVoiceCount"})
        store->setFloat(store->create(key, Model::kTypeFloat), 64.0f);
    const Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, 20000);
    const Block::cCreateArguments args{.fPath = "Root/KT", .fTypeName = "cKTSampler", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = "KT_", .fArgument = configuration()};
    auto block = std::make_shared<Block::cKTSamplerBlock>(args);
    block->prepare(44100.0f);
    Block::cRZAudioEngine& engine = block->engine();

    std::vector<std::unique_ptr<cAERawSample>> samples;
    std::vector<tAESampleSlot> slots(kSlots, tAESampleSlot(9, nullptr));
    for (int32_t s = 0; s < kSlots; ++s)
    {
        iAESampleDataSupplier* supplier = &engine.fTestSupplier;
        if (resident)
        {
            samples.push_back(residentSample(12345u + static_cast<uint32_t>(s)));
            supplier = samples.back().get();
        }
        // The mono mix and the close pair's two players.
        for (size_t place : {size_t{0}, size_t{1}, size_t{2}})
            slots[static_cast<size_t>(s)][place] = supplier;
    }
    const std::vector<float> gains(9, 1.0f);

    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    int32_t sounding = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (const auto& voice : engine.voicePool().fVoices)
            voice->Prepare(44100.0f);
        state.ResumeTiming();
        for (int32_t s = 0; s < kSlots; ++s)
            for (int32_t k = 0; k < kVoicesPerSlot; ++k)
                engine.TriggerLayer(1.0f, 1.0f, 1.0, engine.configuration().fKeymapTable[36 + s][0],
                                    *engine.slotParams()[static_cast<size_t>(s)], slots[static_cast<size_t>(s)],
                                    gains, 0, nullptr, 0, Block::cAELayerRef{});
        for (int b = 0; b < BenchSignals::kBatchesPerSecond44k; ++b)
        {
            if (b == BenchSignals::kBatchesPerSecond44k - 1)
            {
                // The noise supplier holds exactly one second: its voices end within the last batch.
                state.PauseTiming();
                sounding = 0;
                for (const auto& voice : engine.voicePool().fVoices)
                    sounding += engine.IsVoiceActive(*voice) ? 1 : 0;
                state.ResumeTiming();
            }
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            block->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.counters["voices_in_last_batch"] = static_cast<double>(sounding);
    block.reset();
}

void BM_KTSamplerBlock_TestSupplier(benchmark::State& state)
{
    runKTSampler(state, false);
}

void BM_KTSamplerBlock_ResidentWavStacks(benchmark::State& state)
{
    runKTSampler(state, true);
}

} // namespace

BENCHMARK(BM_KTSamplerBlock_TestSupplier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KTSamplerBlock_ResidentWavStacks)->Unit(benchmark::kMillisecond);
