#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugs/AEPlugRegistry.h"

namespace
{

TEST(AEPlugRegistryTest, NamesAreExactAndEveryCallMakesAFreshPlug)
{
    for (const char* name : {"Gain", "", "nope", "gain ", "RZGAIN"})
        EXPECT_EQ(createAEPlug(name), nullptr) << name;
    const pAEPlug first = createAEPlug("gain");
    const pAEPlug second = createAEPlug("gain");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
}

TEST(AEPlugRegistryTest, PlugsAnswerTheirStereoSupport)
{
    struct cCase
    {
        const char* name;
        bool stereo;
        int32_t params;
    };
    for (const auto& c : std::vector<cCase>{{"gain", true, 3}, {"rzgain", true, 3}, {"satLimit", true, 2}, {"panWidth", true, 5}, {"lp6", false, 1}, {"hp6", false, 1}, {"lp12", true, 3}, {"bp12", true, 3}, {"hp12", true, 3}, {"notch12", true, 3}, {"bpPeak", true, 3}, {"lpShelf", true, 3}, {"hpShelf", true, 3}})
    {
        const pAEPlug plug = createAEPlug(c.name);
        ASSERT_NE(plug, nullptr) << c.name;
        EXPECT_EQ(plug->supportsStereo(), c.stereo) << c.name;
        EXPECT_EQ(plug->getNumParams(), c.params) << c.name;
    }
}

TEST(AEPlugRegistryTest, ConcurrentFirstLookupsShareOneTable)
{
    std::vector<pAEPlug> made(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < made.size(); ++i)
        threads.emplace_back([&made, i] { made[i] = createAEPlug(i % 2 ? "gain" : "rzgain"); });
    for (auto& thread : threads)
        thread.join();
    for (const pAEPlug& plug : made)
        EXPECT_NE(plug, nullptr);
}

// A plug used on its own, outside a chain, keeps its state finite whatever float its parameters are given
// (NaN, ±infinity, −1, 1e9, written while a sine plays), and plays again once a value in range comes back.
TEST(AEPlugRegistryTest, EveryPlugStaysFiniteForAnyParameterValue)
{
    const char* names[] = {"gain",    "rzgain",  "satLimit",     "panWidth",     "lp6",      "hp6",
                           "lp12",    "bp12",    "hp12",         "notch12",      "bpPeak",   "lpShelf",
                           "hpShelf", "ambienceVerb", "roomVerb", "hallVerb",    "plateVerb", "magicDistort",
                           "distort", "delay",   "modernSoftComp", "tapeSat"};
    const float strays[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -1.0f, 1e9f};
    for (const char* name : names)
    {
        const pAEPlug probe = createAEPlug(name);
        ASSERT_NE(probe, nullptr) << name;
        for (int32_t index = 0; index < probe->getNumParams(); ++index)
            for (const float stray : strays)
            {
                const pAEPlug plug = createAEPlug(name);
                const bool stereo = plug->supportsStereo();
                plug->prepare(64, stereo, 44100.0f);
                float low = 0.0f;
                float high = 1.0f;
                plug->getParamRange(index, low, high);
                int64_t n = 0;
                bool finite = true;
                const auto play = [&](int32_t blocks) {
                    for (int32_t b = 0; b < blocks; ++b)
                    {
                        float left[64];
                        float right[64];
                        for (int32_t i = 0; i < 64; ++i, ++n)
                            left[i] = right[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * n / 44100.0));
                        bool silent = false;
                        plug->process(64, false, silent, left, stereo ? right : nullptr);
                        for (int32_t i = 0; i < 64; ++i)
                            finite = finite && std::isfinite(left[i]) && (!stereo || std::isfinite(right[i]));
                        for (int32_t m = 0; m < plug->getNumMeters(); ++m)
                            finite = finite && std::isfinite(plug->getMeter(m));
                    }
                };
                play(20);
                plug->setParam(index, stray);
                play(20);
                EXPECT_TRUE(finite) << name << " parameter " << index << " at " << stray;
                finite = true;
                plug->setParam(index, 0.5f * (low + high));
                play(200);
                EXPECT_TRUE(finite) << name << " parameter " << index << " after " << stray;
            }
    }
}

// Finite values far outside a parameter's range (0, negative, denormal, huge) as a chain may hand over: once a
// value in range comes back, the plug plays as one that never saw them, at the same level and with no number
// that is not finite left in its filters long after.
TEST(AEPlugRegistryTest, EveryPlugPlaysAsAFreshOneAfterFiniteValuesOutOfRange)
{
    const char* names[] = {"gain",    "rzgain",  "satLimit",     "panWidth",     "lp6",      "hp6",
                           "lp12",    "bp12",    "hp12",         "notch12",      "bpPeak",   "lpShelf",
                           "hpShelf", "ambienceVerb", "roomVerb", "hallVerb",    "plateVerb", "magicDistort",
                           "distort", "delay",   "modernSoftComp", "tapeSat"};
    const float strays[] = {0.0f, -5.0f, 1e-40f, -1e9f, 1e30f};
    constexpr int32_t kBefore = 20;
    constexpr int32_t kStray = 100;
    constexpr int32_t kAfter = 3000;
    constexpr int32_t kMeasured = 200;
    for (const char* name : names)
    {
        const pAEPlug probe = createAEPlug(name);
        ASSERT_NE(probe, nullptr) << name;
        for (int32_t index = 0; index < probe->getNumParams(); ++index)
        {
            float low = 0.0f;
            float high = 1.0f;
            probe->getParamRange(index, low, high);
            // The middle of the range as a control shows it: geometric for a range of positive values, so
            // that a q comes back as 10 and not as 5000, whose resonance would ring with what came before.
            const float restored = low > 0.0f ? std::sqrt(low * high) : 0.5f * (low + high);
            // Plays a 220 Hz sine with stray (or no stray at all) written after kBefore blocks and restored
            // kStray blocks later; returns the level of the last kMeasured blocks, or NaN when any output
            // was no finite number after the restore.
            const auto render = [&](const float* stray) {
                const pAEPlug plug = createAEPlug(name);
                const bool stereo = plug->supportsStereo();
                plug->prepare(64, stereo, 44100.0f);
                int64_t n = 0;
                double sum = 0.0;
                bool finite = true;
                for (int32_t b = 0; b < kBefore + kStray + kAfter; ++b)
                {
                    if (b == kBefore && stray != nullptr)
                        plug->setParam(index, *stray);
                    if (b == kBefore + kStray)
                        plug->setParam(index, restored);
                    float left[64];
                    float right[64];
                    for (int32_t i = 0; i < 64; ++i, ++n)
                        left[i] = right[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * n / 44100.0));
                    bool silent = false;
                    plug->process(64, false, silent, left, stereo ? right : nullptr);
                    if (b < kBefore + kStray)
                        continue;
                    for (int32_t i = 0; i < 64; ++i)
                    {
                        finite = finite && std::isfinite(left[i]) && (!stereo || std::isfinite(right[i]));
                        if (b >= kBefore + kStray + kAfter - kMeasured)
                            sum += static_cast<double>(left[i]) * left[i] +
                                   (stereo ? static_cast<double>(right[i]) * right[i] : 0.0);
                    }
                }
                return finite ? std::sqrt(sum / (kMeasured * 64)) : std::nan("");
            };
            const double fresh = render(nullptr);
            ASSERT_TRUE(std::isfinite(fresh)) << name << " parameter " << index;
            for (const float stray : strays)
            {
                const double level = render(&stray);
                EXPECT_TRUE(std::isfinite(level)) << name << " parameter " << index << " after " << stray;
                // Within 0.1 dB: the distortion's stages leak what they integrated with a half-life of a
                // second, so a band that was closed a while ago still tells a little.
                if (std::isfinite(level))
                    EXPECT_NEAR(level, fresh, 0.0116 * fresh + 1e-6)
                        << name << " parameter " << index << " after " << stray;
            }
        }
    }
}

} // namespace
