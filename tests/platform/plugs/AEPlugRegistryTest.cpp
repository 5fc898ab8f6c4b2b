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

} // namespace
