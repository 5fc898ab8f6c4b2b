// The render host as users run it, in a process of its own on the built binaries: states saved
// elsewhere (by the standalone program, by any format) restored and checked, and number options
// read strictly.

#include "../utilities/CommaLocale.h"
#include "BuiltPlugins.h"
#include "DrumMeasures.h"
#include "PluginHost.h"
#include "SignalFiles.h"
#include "StateEnvelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using BuiltPlugins::binaryPath;
using BuiltPlugins::runRenderHost;
using RenderHost::eFormat;

// Macros away from their defaults, each of them audible on kicks: the name the host shows, the key the state holds
// it under, the value.
struct cSetting
{
    std::string name;
    std::string key;
    float value;
};
const std::vector<cSetting> kSettings = {
    {"Attack", "sfx_Attack", 0.9f}, {"Sustain", "sfx_Sustain", 0.2f}, {"Out Level", "sfx_OutLevel", 0.3f}};

std::string quoted(const juce::File& file)
{
    return "'" + file.getFullPathName().toStdString() + "'";
}

// A short render of kicks through the binary of a format.
std::string renderArguments(eFormat format)
{
    return "--plugin '" + binaryPath(format) + "' --format " + RenderHost::formatName(format) +
           " --signal kicks --seconds 0.25";
}

std::string settingArguments()
{
    std::string arguments;
    for (const auto& [name, key, value] : kSettings)
        arguments += " --param '" + name + "=" + std::to_string(value) + "'";
    return arguments;
}

juce::AudioBuffer<float> readRender(const juce::File& file)
{
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    std::string error;
    EXPECT_TRUE(RenderHost::readWav(file.getFullPathName().toStdString(), audio, rate, error)) << error;
    return audio;
}

class RenderHostTest : public ::testing::TestWithParam<eFormat>
{
protected:
    // The states every test restores: the standalone program's and the one each format saves, all with kSettings.
    static void SetUpTestSuite()
    {
        host = std::make_unique<RenderHost::cPluginHost>();
        folder = std::make_unique<juce::TemporaryFile>();
        ASSERT_TRUE(folder->getFile().createDirectory());
        standaloneBlob = standaloneState();
        ASSERT_TRUE(RenderHost::stateEnvelopeOf(standaloneBlob) == RenderHost::eStateEnvelope::PlugBlob);
        ASSERT_TRUE(stateFile("Standalone").replaceWithData(standaloneBlob.getData(), standaloneBlob.getSize()));
        for (const eFormat format : {eFormat::VST3, eFormat::LV2, eFormat::VST2})
        {
            std::string report;
            ASSERT_EQ(runRenderHost(renderArguments(format) + settingArguments() + " --save-state " +
                                        quoted(stateFile(RenderHost::formatName(format))),
                                    report),
                      0)
                << report;
        }
    }
    static void TearDownTestSuite()
    {
        folder->getFile().deleteRecursively();
        folder.reset();
        host.reset();
    }

    static juce::File stateFile(const std::string& savedBy) { return folder->getFile().getChildFile(savedBy + ".state"); }
    static juce::File scratch(const char* name) { return folder->getFile().getChildFile(name); }
    static juce::MemoryBlock savedState(eFormat savedBy)
    {
        juce::MemoryBlock saved;
        EXPECT_TRUE(stateFile(RenderHost::formatName(savedBy)).loadFileAsData(saved));
        return saved;
    }
    // A host's state holding blob in place of its own, as bytes.
    static std::string envelopeAround(const juce::MemoryBlock& hostState, const std::string& blob)
    {
        const juce::MemoryBlock wrapped = RenderHost::withInnerStateBlob(hostState, blob);
        return std::string(static_cast<const char*>(wrapped.getData()), wrapped.getSize());
    }

    static std::unique_ptr<juce::AudioPluginInstance> load(eFormat format)
    {
        std::string error;
        auto plugin = host->load(binaryPath(format), format, 44100.0, 512, error);
        EXPECT_NE(plugin, nullptr) << error;
        return plugin;
    }

    // What the standalone program saves with kSettings: its processor's state, which the VST2 client hands
    // out unchanged as the chunk of its bank (both call the same getStateInformation).
    static juce::MemoryBlock standaloneState()
    {
        auto plugin = load(eFormat::VST2);
        if (plugin == nullptr)
            return {};
        for (const auto& [name, key, value] : kSettings)
            EXPECT_TRUE(RenderHost::setParameter(*plugin, name, value)) << name;
        juce::AudioBuffer<float> silence(2, 64);
        silence.clear();
        RenderHost::prepare(*plugin, 44100.0, 64);
        RenderHost::render(*plugin, silence, 64, 0);
        plugin->releaseResources();
        juce::MemoryBlock chunk;
        EXPECT_TRUE(juce::VSTPluginFormat::getChunkData(plugin.get(), chunk, false));
        return chunk;
    }

    static inline std::unique_ptr<RenderHost::cPluginHost> host;
    static inline std::unique_ptr<juce::TemporaryFile> folder;
    static inline juce::MemoryBlock standaloneBlob;
};

// A state saved by the standalone program or by any format restores in each format: the render host says
// which values it applied, and the render is the one the same settings give, not the default one.
TEST_P(RenderHostTest, StatesSavedAnywhereRestoreTheirSettingsInEveryFormat)
{
    std::string report;
    ASSERT_EQ(runRenderHost(renderArguments(GetParam()) + " --out " + quoted(scratch("default.wav")), report), 0)
        << report;
    report.clear();
    ASSERT_EQ(runRenderHost(renderArguments(GetParam()) + settingArguments() + " --out " + quoted(scratch("set.wav")),
                            report),
              0)
        << report;
    const auto defaults = readRender(scratch("default.wav"));
    const auto set = readRender(scratch("set.wav"));
    ASSERT_GT(DrumMeasures::differingSamples(set, defaults), 1000) << "the settings do not change the sound";

    for (const char* savedBy : {"Standalone", "VST3", "LV2", "VST2"})
    {
        SCOPED_TRACE(std::string("saved by ") + savedBy);
        report.clear();
        const juce::File out = scratch("restored.wav");
        ASSERT_EQ(runRenderHost(renderArguments(GetParam()) + " --load-state " + quoted(stateFile(savedBy)) +
                                    " --out " + quoted(out),
                                report),
                  0)
            << report;
        EXPECT_NE(report.find("state restored from"), std::string::npos) << report;
        for (const auto& [name, key, value] : kSettings)
        {
            const size_t at = report.find("state value: " + key + " = ");
            ASSERT_NE(at, std::string::npos) << key << " not reported:\n" << report;
            const float reported = juce::String(report.substr(at + key.size() + 16)).getFloatValue();
            EXPECT_NEAR(reported, value, 1e-6f) << key;
            // The host's name of it and its readout go with it.
            EXPECT_EQ(report.compare(report.find('(', at), name.size() + 3, "(" + name + ": "), 0) << report;
        }
        const auto restored = readRender(out);
        EXPECT_EQ(DrumMeasures::differingSamples(restored, set), 0);
        EXPECT_GT(DrumMeasures::differingSamples(restored, defaults), 1000);
    }
}

// A state the plug-in cannot take stops the run with the reason, before any audio is rendered.
TEST_P(RenderHostTest, AStateThatCannotApplyFailsTheRunWithTheReason)
{
    const std::string blob(static_cast<const char*>(standaloneBlob.getData()), standaloneBlob.getSize());
    std::string cut = blob.substr(0, blob.size() / 2);
    while (!cut.empty() && cut.back() == '\0')
        cut.pop_back();
    const std::string otherProduct = std::string("TAMB") + "Colour" + '\0' + "0.5" + '\0';
    const struct
    {
        const char* what;
        std::string content;
        const char* reason;
    } cases[] = {
        {"a state cut short", cut, "is damaged"},
        {"a state cut short inside a host's envelope", envelopeAround(savedState(GetParam()), cut), "is damaged"},
        {"no state at all", "a text file\n", "no state of this plug-in found"},
        {"another product's state", otherProduct, "none of the plug-in's parameters"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.content.empty());
        const juce::File file = scratch("bad.state");
        ASSERT_TRUE(file.replaceWithData(c.content.data(), c.content.size()));
        std::string report;
        EXPECT_EQ(runRenderHost(renderArguments(GetParam()) + " --load-state " + quoted(file), report), 2) << report;
        EXPECT_NE(report.find("did not apply"), std::string::npos) << report;
        EXPECT_NE(report.find(c.reason), std::string::npos) << report;
        EXPECT_EQ(report.find("state restored"), std::string::npos) << report;
        EXPECT_EQ(report.find("out:"), std::string::npos) << "rendered anyway:\n" << report;
    }
}

// The fault the check exists for: each format's host ignores a state outside its envelope without a word
// (the standalone program's blob handed over as it is), and the check says so, naming each setting;
// rewrapped, the same state applies, also under a host's comma locale.
TEST_P(RenderHostTest, TheCheckFindsAStateTheHostIgnoredAndPassesItRewrapped)
{
    const std::string blob(static_cast<const char*>(standaloneBlob.getData()), standaloneBlob.getSize());
    {
        auto plugin = load(GetParam());
        ASSERT_NE(plugin, nullptr);
        RenderHost::restoreState(*plugin, standaloneBlob);
        const auto unapplied = RenderHost::unappliedStateValues(*plugin, blob);
        EXPECT_EQ(unapplied.size(), kSettings.size());
        for (const cSetting& setting : kSettings)
        {
            const std::string prefix = setting.key + ": state ";
            EXPECT_EQ(std::count_if(unapplied.begin(), unapplied.end(),
                                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }),
                      1)
                << setting.key;
        }
    }
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    auto plugin = load(GetParam());
    ASSERT_NE(plugin, nullptr);
    const auto restore = RenderHost::restoreStateChecked(*plugin, standaloneBlob);
    EXPECT_TRUE(restore.applied) << restore.problem;
    EXPECT_TRUE(RenderHost::unappliedStateValues(*plugin, blob).empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderHostTest, ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         [](const auto& info) { return std::string(RenderHost::formatName(info.param)); });

// A number option that is malformed or out of range stops the run with exit code 2 and says which;
// numbers are read in the C locale whatever the process's locale.
TEST(RenderHostOptionsTest, RefusesMalformedOrOutOfRangeNumbers)
{
    const std::string plugin = "--plugin '" + binaryPath(eFormat::VST2) + "' --format vst2 --signal impulse";
    const struct
    {
        const char* option;
        const char* value;
    } cases[] = {
        {"--rate", "44k"},      {"--rate", "0"},         {"--rate", "1e9"},       {"--rate", "44100,0"},
        {"--seconds", "x"},     {"--seconds", "-1"},     {"--seconds", "nan"},    {"--seconds", "0,5"},
        {"--seconds", ""},      {"--block", "-5"},       {"--block", "2.5"},      {"--block", "99999999999"},
        {"--block", "64x"},     {"--channels", "3"},     {"--tail", "ten"},       {"--tail", "-1"},
        {"--param", "Attack=abc"}, {"--param", "Attack=1.5"}, {"--param", "Attack=inf"},
        {"--param", "Attack="},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        std::string report;
        EXPECT_EQ(runRenderHost(plugin + " " + c.option + " '" + c.value + "'", report), 2) << report;
        const std::string named = std::string(c.option) == "--param" ? "--param Attack" : c.option;
        EXPECT_NE(report.find("renderhost: " + named), std::string::npos) << report;
        EXPECT_EQ(report.find("plug-in:"), std::string::npos) << "ran anyway:\n" << report;
    }

    // Well-formed numbers of each option.
    std::string report;
    ASSERT_EQ(runRenderHost("--rate 48000.0 --seconds 0.05 --block 64 --channels 1 --tail 0 --param 'Out Level=0.25' " +
                                plugin,
                            report),
              0)
        << report;
    EXPECT_NE(report.find("sample rate 48000 Hz, block 64"), std::string::npos) << report;
    EXPECT_NE(report.find("param set: Out Level = 0.25"), std::string::npos) << report;
}

} // namespace
