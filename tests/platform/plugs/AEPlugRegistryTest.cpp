#include <gtest/gtest.h>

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

} // namespace
