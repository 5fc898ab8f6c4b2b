#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/analysismodels/DrumSoundSynth.h"
#include "tamber/samples/DrumFactorEstimator.h"
#include "tamber/samples/NetworkModel.h"

// The drum-factor features plus the druminess estimate of 0.5 s sounds, in cost per minute
// of 44.1 kHz audio (one iteration measures 120 sounds, one at a time, as the analyser does),
// and one map-network prediction from a 512-value spectrogram.

namespace
{

/** 120 synthetic sounds of the ten kinds, made once. */
const std::vector<drumsynth::sSound>& minuteOfSounds()
{
    static const std::vector<drumsynth::sSound> sounds = drumsynth::makeSounds(5, 12);
    return sounds;
}

void BM_DrumFactorFeaturesAndEstimatePerMinute(benchmark::State& state)
{
    cDrumFactorEstimator estimator(
        cDrumFactorNetwork(5, {16, 16}, {eDrumFactorActivation::relu, eDrumFactorActivation::sigmoid}, 2,
                           eDrumFactorActivation::softmax)
            .toText());
    const std::vector<drumsynth::sSound>& sounds = minuteOfSounds();
    float total = 0.0f;
    for (auto _ : state)
    {
        for (const drumsynth::sSound& sound : sounds)
        {
            cDrumFactorFeatures features;
            computeDrumFactorFeatures(features, estimator, sound.samples.data(),
                                      static_cast<int32_t>(sound.samples.size()), static_cast<float>(drumsynth::kRate));
            float druminess = 0.0f;
            estimator.estimate(&features, 1, false, &druminess, nullptr);
            total += druminess;
        }
    }
    benchmark::DoNotOptimize(total);
    state.counters["sounds"] = static_cast<double>(sounds.size());
}
BENCHMARK(BM_DrumFactorFeaturesAndEstimatePerMinute)->Unit(benchmark::kMillisecond);

/** A map network of 513 inputs (512 spectrogram values and the druminess), 64 and 2 outputs. */
std::vector<uint8_t> mapModelBlob()
{
    std::vector<uint8_t> blob;
    auto word = [&blob](uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t sizes[] = {513, 64, 2};
    word(sizes[0]);
    word(2);
    word(sizes[1]);
    word(1);
    word(sizes[2]);
    word(0);
    drumsynth::cDraw draw(9);
    for (int k = 0; k < 2; ++k)
        for (uint32_t i = 0; i < sizes[k] * sizes[k + 1] + sizes[k + 1]; ++i)
        {
            const float value = static_cast<float>(draw(-0.1, 0.1));
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            word(bits);
        }
    return blob;
}

void BM_NetworkModelPredict(benchmark::State& state)
{
    const std::vector<uint8_t> blob = mapModelBlob();
    cNetworkModel model;
    if (!model.load(blob.data(), blob.size()))
    {
        state.SkipWithError("model blob refused");
        return;
    }
    std::vector<float> spectrogram(512);
    drumsynth::cDraw draw(3);
    for (float& v : spectrogram)
        v = static_cast<float>(draw(0.0, 1.0));
    for (auto _ : state)
        benchmark::DoNotOptimize(model.predict(spectrogram, 0.7f));
}
BENCHMARK(BM_NetworkModelPredict);

} // namespace
