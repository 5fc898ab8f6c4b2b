// Brindle as a host sees it: each built binary (VST3, LV2, VST2) is loaded
// through JUCE's plug-in hosting classes and driven like a host drives it.

#include "PluginHost.h"
#include "SignalFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace
{
using RenderHost::eFormat;

// One host per process: JUCE's message system lives as long as the tests.
RenderHost::cPluginHost* gHost = nullptr;

class cHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gHost = new RenderHost::cPluginHost(); }
    void TearDown() override
    {
        delete gHost;
        gHost = nullptr;
    }
};

// The binary a host is pointed at: the .vst3 or .lv2 bundle, or the VST2 library.
std::string binaryPath(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3:
        // <bundle>/Contents/<arch>-linux/Brindle.so
        return juce::File(BRINDLE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory()
            .getFullPathName().toStdString();
    case eFormat::LV2:
        return juce::File(BRINDLE_LV2_BINARY).getParentDirectory().getFullPathName().toStdString();
    case eFormat::VST2:
        return BRINDLE_VST2_BINARY;
    }
    return {};
}

// The product's bypass macro; while set, the output is the input delayed by the latency.
constexpr const char* kBypassParameter = "sfx_Bypass";

class BrindlePluginTest : public ::testing::TestWithParam<eFormat>
{
protected:
    std::unique_ptr<juce::AudioPluginInstance> load(double sampleRate = 44100.0, int blockSize = 512)
    {
        std::string error;
        auto plugin = gHost->load(binaryPath(GetParam()), GetParam(), sampleRate, blockSize, error);
        EXPECT_NE(plugin, nullptr) << error;
        return plugin;
    }

    // Asks for the bypass macro when the plug-in has it, so that what comes out is the
    // input delayed by the reported latency.
    static void selectBypass(juce::AudioPluginInstance& plugin)
    {
        RenderHost::setParameter(plugin, kBypassParameter, 1.0f);
    }
};

TEST_P(BrindlePluginTest, LoadsAndReportsItsName)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName().toStdString(), BRINDLE_PRODUCT_NAME);
    EXPECT_EQ(plugin->getMainBusNumOutputChannels(), 2);
    EXPECT_GE(plugin->getLatencySamples(), 0);
}

// Block sizes from one sample up to a typical host block, at both common rates: the output
// stays finite and, in bypass, is the input delayed by the reported latency, bit for bit,
// whatever the block size.
TEST_P(BrindlePluginTest, BypassGivesTheInputDelayedByTheLatencyAtEveryBlockSizeAndRate)
{
    for (const double rate : {44100.0, 48000.0})
        for (const int block : {1, 64, 512})
        {
            SCOPED_TRACE(testing::Message() << "rate " << rate << ", block " << block);
            auto plugin = load(rate, block);
            ASSERT_NE(plugin, nullptr);
            ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
            selectBypass(*plugin);
            RenderHost::prepare(*plugin, rate, block);
            const int latency = plugin->getLatencySamples();
            ASSERT_GE(latency, 0);

            juce::AudioBuffer<float> input;
            ASSERT_TRUE(RenderHost::makeSignal("noise", 2, int(rate / 4), rate, input));
            const auto output = RenderHost::render(*plugin, input, block, latency);
            plugin->releaseResources();

            ASSERT_EQ(output.getNumChannels(), 2);
            ASSERT_EQ(output.getNumSamples(), input.getNumSamples() + latency);
            int mismatches = 0;
            for (int c = 0; c < 2; ++c)
            {
                for (int i = 0; i < latency; ++i)
                    mismatches += output.getSample(c, i) != 0.0f;
                for (int i = 0; i < input.getNumSamples(); ++i)
                    mismatches += output.getSample(c, i + latency) != input.getSample(c, i);
            }
            EXPECT_EQ(mismatches, 0);
        }
}

// State saved from one instance, restored into a new one, reads back the same.
TEST_P(BrindlePluginTest, StateSavedFromOneInstanceRestoresInAnother)
{
    auto first = load();
    ASSERT_NE(first, nullptr);
    RenderHost::prepare(*first, 44100.0, 512);
    const auto state = RenderHost::saveState(*first);

    auto second = load();
    ASSERT_NE(second, nullptr);
    RenderHost::prepare(*second, 44100.0, 512);
    RenderHost::restoreState(*second, state);
    EXPECT_EQ(RenderHost::saveState(*second), state);
}

// The host sees the plug's parameters and nothing of the plug-in framework's own: no MIDI-controller
// stand-ins (which a VST3 client would otherwise add by the thousand), no two parameters of one name.
// A "Bypass" parameter may be the host's own.
TEST_P(BrindlePluginTest, HostSeesOnlyThePlugsParameters)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    std::set<std::string> seen;
    for (const std::string& name : RenderHost::parameterNames(*plugin))
    {
        EXPECT_FALSE(name.rfind("MIDI CC", 0) == 0) << name;
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    }
    EXPECT_LT(seen.size(), 1000u);
}

// Hosts prepare for one largest block and then hand smaller and uneven ones, mono or stereo, at any
// rate, and re-prepare at a new rate without reloading: the output stays finite and complete, and
// the latency is reported whenever the plug-in is prepared. (An LV2 bundle's ports are fixed, so
// its host keeps the default layout.)
TEST_P(BrindlePluginTest, ProcessesAnyBlockSizeAtAnyRateAndLayout)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    for (const int inputs : {2, 1})
    {
        if (!RenderHost::setMainLayout(*plugin, inputs))
        {
            EXPECT_EQ(GetParam(), eFormat::LV2) << inputs << " inputs refused";
            continue;
        }
        for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0})
            for (const int block : {1, 17, 333, 512})
            {
                SCOPED_TRACE(testing::Message() << inputs << " in, rate " << rate << ", block " << block);
                RenderHost::prepare(*plugin, rate, 512);
                EXPECT_GE(plugin->getLatencySamples(), 0);
                juce::AudioBuffer<float> input;
                ASSERT_TRUE(RenderHost::makeSignal("noise", inputs, int(rate / 20), rate, input));
                const auto output = RenderHost::render(*plugin, input, block, 64);
                plugin->releaseResources();
                ASSERT_EQ(output.getNumChannels(), 2);
                ASSERT_EQ(output.getNumSamples(), input.getNumSamples() + 64);
                int notFinite = 0;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < output.getNumSamples(); ++i)
                        notFinite += !std::isfinite(output.getSample(c, i));
                EXPECT_EQ(notFinite, 0);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BrindlePluginTest,
                         ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         [](const auto& info) { return std::string(RenderHost::formatName(info.param)); });

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cHostEnvironment());
    return RUN_ALL_TESTS();
}
