// The product chain as Brindle's own "AudioBoot.lua" wires it, run through the
// audio engine: Auto -> MaShaper -> Crossover -> LoShaper/HiShaper -> LoGain ->
// OutGain -> Limiter -> outAudio.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;


/** A synthetic kick: a decaying 60 Hz sine burst every quarter second, at a modest level. */
std::vector<float> makeKicks(size_t length, float sampleRate)
{
    std::vector<float> samples(length, 0.0f);
    const auto period = static_cast<size_t>(sampleRate / 4.0f);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i % period) / sampleRate;
        samples[i] = static_cast<float>(0.25 * std::exp(-t * 18.0) * std::sin(2.0 * M_PI * 60.0 * t));
    }
    return samples;
}

/** Ratio of the peak in the first 10 ms of each hit to the mean level 60..160 ms after it. */
double transientToBodyRatio(const std::vector<float>& signal, size_t offset, float sampleRate)
{
    const auto period = static_cast<size_t>(sampleRate / 4.0f);
    const auto attack = static_cast<size_t>(0.010f * sampleRate);
    const auto bodyStart = static_cast<size_t>(0.060f * sampleRate);
    const auto bodyEnd = static_cast<size_t>(0.160f * sampleRate);
    double peaks = 0.0;
    double bodies = 0.0;
    // Skip the first hit: the detectors settle on it.
    for (size_t hit = period; hit + period + offset <= signal.size(); hit += period)
    {
        double peak = 0.0;
        for (size_t i = 0; i < attack; ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(signal[hit + offset + i])));
        double body = 0.0;
        for (size_t i = bodyStart; i < bodyEnd; ++i)
            body += std::fabs(signal[hit + offset + i]);
        peaks += peak;
        bodies += body / static_cast<double>(bodyEnd - bodyStart);
    }
    return peaks / bodies;
}

class ProductChainEngineTest : public EngineFixture
{
protected:
    void bootChain(float sampleRate)
    {
        for (const char* key : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
            set(key, 1.0f);
        boot(readBrindleProductFile("AudioBoot.lua").c_str());
        engine->prepare(2, 2, sampleRate, 512, false);
    }
};

TEST_F(ProductChainEngineTest, BypassDelaysTheInputBitForBitByBothShapersAndOneBatch)
{
    set("sfx_Bypass", 1.0f);
    bootChain(44100.0f);
    const std::vector<float> left = makeNoise(44100, 1);
    const std::vector<float> right = makeNoise(44100, 2);
    const auto output = run({left, right}, 2, 512);
    // Main shaper 176 + band shaper 176 + the engine's one batch of 64.
    EXPECT_EQ(countDelayMismatches(left, output[0], 416), 0u);
    EXPECT_EQ(countDelayMismatches(right, output[1], 416), 0u);
}

TEST_F(ProductChainEngineTest, KickModeWithFullAttackRaisesTheTransients)
{
    const float sampleRate = 44100.0f;
    const std::vector<float> kicks = makeKicks(static_cast<size_t>(sampleRate * 3), sampleRate);

    set("sfx_Bypass", 1.0f);
    bootChain(sampleRate);
    const auto neutral = run({kicks, kicks}, 2, 256);
    const double neutralRatio = transientToBodyRatio(neutral[0], 416, sampleRate);

    engine.reset();
    store = Model::createStore(500);
    observerHandle = store->createObserverHandle(nullptr, false, -1);
    paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
    driveManager = std::make_shared<Block::cDriveManager>();
    set("sfx_Mode", 0.0f);
    set("sfx_Attack", 1.0f);
    bootChain(sampleRate);
    const auto shaped = run({kicks, kicks}, 2, 256);
    const double shapedRatio = transientToBodyRatio(shaped[0], 416, sampleRate);

    EXPECT_GT(shapedRatio, neutralRatio * 1.2) << "neutral " << neutralRatio << " shaped " << shapedRatio;
}

} // namespace
