// Brindle as a host sees it: each built binary (VST3, LV2, VST2) is loaded
// through JUCE's plug-in hosting classes and driven like a host drives it.

#include "../utilities/CommaLocale.h"
#include "BuiltPlugins.h"
#include "DrumMeasures.h"
#include "E2EHost.h"
#include "PluginHost.h"
#include "SignalFiles.h"
#include "StateEnvelope.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
using RenderHost::eFormat;

using E2EHost::gHost;

using BuiltPlugins::binaryPath;
using BuiltPlugins::runRenderHost;

// The product's ten macros: the host parameters under the names the editor shows, in the order the host sees
// them.
const std::vector<std::string> kMacros = {"Algorithm",  "Mode",         "Attack",    "Sustain", "Kick Tightness",
                                          "Snare Body", "Bus Presence", "Out Level", "Limiter", "Bypass"};

// What the plug-in reports: two 4 ms halves of lookahead plus one 64-sample batch.
int expectedLatency(double sampleRate)
{
    return sampleRate == 48000.0 ? 448 : 416;
}

using tSettings = std::vector<std::pair<std::string, float>>;

// The samples of both channels where output is not input delayed by latency.
int countDelayedMismatches(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int latency)
{
    int mismatches = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            mismatches += output.getSample(c, i + latency) != input.getSample(c, i);
    return mismatches;
}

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

    // Sets each named host parameter (normalised); a missing one fails the test.
    static void apply(juce::AudioPluginInstance& plugin, const tSettings& settings)
    {
        for (const auto& [name, value] : settings)
            EXPECT_TRUE(RenderHost::setParameter(plugin, name, value)) << "no host parameter " << name;
    }

    // Renders input through a new instance with these settings at 44.1 kHz in 512-frame blocks;
    // the reported latency goes to latency, the output keeps a tail that long.
    juce::AudioBuffer<float> renderWith(const tSettings& settings, const juce::AudioBuffer<float>& input,
                                        int& latency, const juce::MemoryBlock* state = nullptr,
                                        juce::MemoryBlock* savedState = nullptr)
    {
        auto plugin = load();
        if (plugin == nullptr)
            return {};
        EXPECT_TRUE(RenderHost::setMainLayout(*plugin, 2));
        if (state != nullptr)
            RenderHost::restoreState(*plugin, *state);
        apply(*plugin, settings);
        RenderHost::prepare(*plugin, 44100.0, 512);
        latency = plugin->getLatencySamples();
        auto output = RenderHost::render(*plugin, input, 512, latency);
        plugin->releaseResources();
        if (savedState != nullptr)
            *savedState = RenderHost::saveState(*plugin);
        return output;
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

// The plug-in carries web views, but GTK and WebKit come into a process only when a view is made: a host
// built on another GTK (or none) must be able to load it and render.
TEST_P(BrindlePluginTest, LoadingBringsNoGtkOrWebKitIntoTheHost)
{
    const auto mappedToolkits = [] {
        std::vector<std::string> found;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("libgtk-") != std::string::npos || line.find("libgdk-") != std::string::npos
                || line.find("libwebkit2gtk") != std::string::npos)
                found.push_back(line.substr(line.find_last_of(' ') + 1));
        return found;
    };
    ASSERT_TRUE(mappedToolkits().empty()) << "the test process itself maps " << mappedToolkits().front();
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    RenderHost::prepare(*plugin, 44100.0, 512);
    const std::vector<std::string> mapped = mappedToolkits();
    EXPECT_TRUE(mapped.empty()) << mapped.size() << " toolkit libraries mapped, e.g. " << mapped.front();
    plugin->releaseResources();
}

// Block sizes from one sample up to a typical host block, at both common rates: with the bypass
// macro on, the output is the input delayed by the reported latency, bit for bit, whatever the
// block size, and the latency is the product's.
TEST_P(BrindlePluginTest, BypassGivesTheInputDelayedByTheLatencyAtEveryBlockSizeAndRate)
{
    for (const double rate : {44100.0, 48000.0})
        for (const int block : {1, 64, 512})
        {
            SCOPED_TRACE(testing::Message() << "rate " << rate << ", block " << block);
            auto plugin = load(rate, block);
            ASSERT_NE(plugin, nullptr);
            ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
            ASSERT_TRUE(RenderHost::setParameter(*plugin, "Bypass", 1.0f));
            RenderHost::prepare(*plugin, rate, block);
            const int latency = plugin->getLatencySamples();
            ASSERT_EQ(latency, expectedLatency(rate));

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

// Sound that follows digital silence, at every place of the engine's 64-sample batches: 64 single-sample
// clicks each one sample later in its batch than the one before, 64 two-sample clicks the same way (some
// straddling two batches), and a -100 dBFS noise burst starting off the batch grid. In bypass and at the
// neutral settings the output is the input delayed by the reported latency, sample for sample; only the
// neutral chain's band split, summed again, may round a continuous signal (by far less than a millionth
// of the burst's level), while a lost sample would miss by the burst's level itself.
TEST_P(BrindlePluginTest, ClicksAndAQuietBurstAfterSilencePassWholeInBypassAndAtNeutral)
{
    constexpr int kSpacing = 16 * 64 + 1; // a click one batch phase later than the one before
    constexpr int kLead = 1000;
    const int length = kLead + 64 * kSpacing + 2048;
    auto makeClicks = [&](int width) {
        juce::AudioBuffer<float> clicks(2, length);
        clicks.clear();
        for (int k = 0; k < 64; ++k)
            for (int w = 0; w < width; ++w)
            {
                const int at = kLead + k * kSpacing + w;
                clicks.setSample(0, at, 0.5f);
                clicks.setSample(1, at, -0.25f * static_cast<float>(w + 1));
            }
        return clicks;
    };
    juce::AudioBuffer<float> burst(2, 44100 + 22050);
    burst.clear();
    juce::Random random(121);
    for (int c = 0; c < 2; ++c)
        for (int i = 44100 + 37; i < burst.getNumSamples(); ++i)
            burst.setSample(c, i, 1e-5f * (2.0f * random.nextFloat() - 1.0f));

    const std::pair<const char*, juce::AudioBuffer<float>> signals[] = {
        {"single-sample clicks", makeClicks(1)}, {"two-sample clicks", makeClicks(2)}, {"-100 dBFS burst", burst}};
    const std::pair<const char*, tSettings> settings[] = {{"bypass", {{"Bypass", 1.0f}}}, {"neutral", {}}};
    for (const auto& [signalName, input] : signals)
        for (const auto& [settingName, setting] : settings)
        {
            const bool rounds = &input == &signals[2].second && std::string(settingName) == "neutral";
            const float tolerance = rounds ? 1e-5f * 1e-6f : 0.0f;
            SCOPED_TRACE(testing::Message() << signalName << ", " << settingName);
            int latency = 0;
            const auto output = renderWith(setting, input, latency);
            ASSERT_EQ(latency, expectedLatency(44100.0));
            ASSERT_EQ(output.getNumChannels(), 2);
            ASSERT_EQ(output.getNumSamples(), input.getNumSamples() + latency);
            int mismatches = 0;
            int first = -1;
            float largest = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < output.getNumSamples(); ++i)
                {
                    const float expected = i < latency ? 0.0f : input.getSample(c, i - latency);
                    const float difference = std::abs(output.getSample(c, i) - expected);
                    largest = std::max(largest, difference);
                    if (!(difference <= tolerance))
                    {
                        ++mismatches;
                        if (first < 0)
                            first = i - latency;
                    }
                }
            EXPECT_EQ(mismatches, 0) << "first at input sample " << first << " (batch phase " << first % 64
                                     << "), largest difference " << largest;
        }
}

/** A kick as a 24-bit file holds it: a body falling from 150 to 50 Hz under a click of noise, decaying from 0.9 to
    -140 dBFS in 0.8 s, so that its tail ends in lone least significant bits of 2^-23 between runs of exact zeros;
    then digital silence, and a second kick after one second. */
juce::AudioBuffer<float> makeKickTails(double rate)
{
    juce::AudioBuffer<float> kicks(2, int(rate * 2.0));
    kicks.clear();
    juce::Random random(7);
    const double decay = 0.8 / std::log(0.9 / 1e-7); // seconds per neper
    const int period = int(rate);
    for (int i = 0; i < kicks.getNumSamples(); ++i)
    {
        const double t = double(i % period) / rate;
        if (t > 0.85)
            continue;
        const double phase = 50.0 * t + 100.0 / 30.0 * (1.0 - std::exp(-30.0 * t));
        const double click = 0.3 * std::exp(-t * 400.0) * (2.0 * random.nextDouble() - 1.0);
        const double v = 0.9 * std::exp(-t / decay) * std::sin(2.0 * juce::MathConstants<double>::pi * phase) + click;
        for (int c = 0; c < 2; ++c)
            kicks.setSample(c, i, float(std::round(v * 8388608.0) / 8388608.0));
    }
    return kicks;
}

// Neutral is the delayed input down to the last bit of a kick's tail, in every format as hosts run it: at 44.1,
// 48 and 96 kHz, in host blocks of 64 and 512, each output sample is its input sample delayed by the reported
// latency within float rounding (1e-7), and no sample that was not 0 comes out as 0, however quiet. Through the
// limiter, where it stays below its threshold (the tail under -60 dBFS), the same holds with its small-signal gain
// (+0.95 dB, measured on the tail between -80 and -60 dBFS). (At 96 kHz neutral once turned the last 131 samples
// of a tail into 0, and the limiter hundreds more at 48 and 96 kHz.)
TEST_P(BrindlePluginTest, NeutralAndTheQuietLimiterPassEveryQuietSampleOfAKickTail)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        const juce::AudioBuffer<float> kicks = makeKickTails(rate);
        for (const int block : {64, 512})
            for (const bool limiter : {false, true})
            {
                SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << block << (limiter ? ", limiter on" : ""));
                auto plugin = load(rate, block);
                ASSERT_NE(plugin, nullptr);
                ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
                apply(*plugin, {{"Limiter", limiter ? 1.0f : 0.0f}});
                RenderHost::prepare(*plugin, rate, block);
                const int latency = plugin->getLatencySamples();
                EXPECT_EQ(latency, 2 * int(std::lround(0.004 * rate)) + 64);
                const auto out = RenderHost::render(*plugin, kicks, block, latency);
                ASSERT_EQ(out.getNumSamples(), kicks.getNumSamples() + latency);
                double gain = 1.0;
                if (limiter)
                {
                    double inOut = 0.0, inIn = 0.0;
                    for (int c = 0; c < 2; ++c)
                        for (int i = 0; i < kicks.getNumSamples(); ++i)
                        {
                            const double x = kicks.getSample(c, i);
                            if (std::abs(x) > 1e-4 && std::abs(x) < 1e-3)
                            {
                                inOut += x * out.getSample(c, i + latency);
                                inIn += x * x;
                            }
                        }
                    ASSERT_GT(inIn, 0.0);
                    gain = inOut / inIn;
                    EXPECT_NEAR(20.0 * std::log10(gain), 0.95, 0.01);
                }
                int zeroed = 0, compared = 0;
                double worst = 0.0;
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < out.getNumSamples(); ++i)
                    {
                        const float x = i < latency ? 0.0f : kicks.getSample(c, i - latency);
                        if (x != 0.0f && out.getSample(c, i) == 0.0f)
                            ++zeroed;
                        if (limiter && !(std::abs(x) < 1e-3f))
                            continue;
                        worst = std::max(worst, std::abs(double(out.getSample(c, i)) - gain * x));
                        ++compared;
                    }
                EXPECT_EQ(zeroed, 0);
                EXPECT_LE(worst, 1e-7);
                EXPECT_GT(compared, int(rate));
            }
    }
}

// A host that prepared for one largest block and then hands shorter or longer ones (a one-sample block, an uneven
// one, one twice or sixteen times the prepared length): at the neutral settings the output is the input delayed by
// the reported latency within float rounding (1e-7), in every format, with nothing lost, doubled or shifted where
// a long block is split; and the notes each block brings (at its first and last samples and one between) pass
// through to the host at the places they came at, as the plug-in passes any MIDI through. (The VST3 binary once
// copied a long block into buffers of the prepared length: its output came out misaligned and the host's heap was
// overrun.)
TEST_P(BrindlePluginTest, BlocksShorterOrLongerThanPreparedPassTheDelayedInputAndTheirNotesAtNeutral)
{
    const juce::AudioBuffer<float> kicks = makeKickTails(44100.0);
    juce::AudioBuffer<float> input(2, 22050);
    for (int c = 0; c < 2; ++c)
        input.copyFrom(c, 0, kicks, c, 0, input.getNumSamples());
    for (const int prepared : {64, 512})
        for (const int block : {1, 333, 1024})
        {
            SCOPED_TRACE(testing::Message() << "prepared for " << prepared << ", blocks of " << block);
            auto plugin = load(44100.0, prepared);
            ASSERT_NE(plugin, nullptr);
            ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
            RenderHost::prepare(*plugin, 44100.0, prepared);
            const int latency = plugin->getLatencySamples();
            ASSERT_EQ(latency, expectedLatency(44100.0));

            // Note number and place in the block of each note sent and each that came back, block by block.
            using tNotes = std::vector<std::pair<int, int>>;
            tNotes sent, back;
            const int total = input.getNumSamples() + latency;
            juce::AudioBuffer<float> output(2, total);
            juce::AudioBuffer<float> buffer(
                std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), block);
            for (int start = 0; start < total; start += block)
            {
                const int frames = std::min(block, total - start);
                buffer.setSize(buffer.getNumChannels(), frames, false, false, true);
                buffer.clear();
                const int fromInput = std::max(0, std::min(frames, input.getNumSamples() - start));
                for (int c = 0; c < plugin->getTotalNumInputChannels() && fromInput > 0; ++c)
                    buffer.copyFrom(c, 0, input, std::min(c, 1), start, fromInput);
                juce::MidiBuffer midi;
                for (const int at : std::set<int>{0, frames / 2, frames - 1})
                {
                    const int note = 36 + int(sent.size() % 64);
                    midi.addEvent(juce::MidiMessage::noteOn(1, note, 0.5f), at);
                    sent.emplace_back(note, at);
                }
                plugin->processBlock(buffer, midi);
                for (const auto event : midi)
                    back.emplace_back(event.getMessage().getNoteNumber(), event.samplePosition);
                for (int c = 0; c < 2; ++c)
                    output.copyFrom(c, start, buffer, c, 0, frames);
            }
            plugin->releaseResources();

            int mismatches = 0;
            int first = -1;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < total; ++i)
                {
                    const float expected = i < latency ? 0.0f : input.getSample(c, i - latency);
                    if (!(std::abs(output.getSample(c, i) - expected) <= 1e-7f))
                    {
                        ++mismatches;
                        if (first < 0 || i < first)
                            first = i;
                    }
                }
            EXPECT_EQ(mismatches, 0) << "first at output sample " << first;
            EXPECT_EQ(back, sent);
        }
}

// The host lists the ten macros under the names the editor shows, each with its readout, and steps through the
// four stepped ones: in the plug-in's order where the format keeps it (an LV2 host orders parameters by their URIs,
// which keep the store names), nothing of the host's own beside them (VST3's bypass is the Bypass macro). A
// stepped macro reads as a choice with its step count and its choices' texts (LV2: an integer property whose
// scale points carry them); a continuous one as no choice. LV2 carries texts only for choices; a VST2 host learns
// the steps from the parameter properties (JuceVst2EntryTest), which JUCE's VST2 hosting does not ask.
TEST_P(BrindlePluginTest, ReportsTheTenMacrosByTheEditorsNamesWithTheirStepsAndReadouts)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    auto names = RenderHost::parameterNames(*plugin);
    auto expected = kMacros;
    if (GetParam() == eFormat::LV2)
    {
        // JUCE's LV2 hosting adds a bypass of its own for the "enabled" port.
        names.erase(std::find(names.begin(), names.end(), "Bypass"));
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(names, expected);

    const struct
    {
        const char* name;
        juce::StringArray choices; // empty: continuous
    } macros[] = {
        {"Algorithm", {"Plain", "Natural", "Natural Slow"}},
        {"Mode", {"Kick", "Snare", "Bus"}},
        {"Limiter", {"Off", "On"}},
        {"Bypass", {"Off", "On"}},
        {"Attack", {}},
        {"Out Level", {}},
    };
    const bool stepsSeen = GetParam() != eFormat::VST2;
    for (const auto& m : macros)
    {
        SCOPED_TRACE(m.name);
        auto* parameter = RenderHost::findParameter(*plugin, m.name);
        ASSERT_NE(parameter, nullptr);
        if (!stepsSeen)
            continue;
        if (m.choices.isEmpty())
        {
            EXPECT_FALSE(parameter->isDiscrete());
            continue;
        }
        EXPECT_TRUE(parameter->isDiscrete());
        EXPECT_EQ(parameter->getNumSteps(), m.choices.size());
        for (int i = 0; i < m.choices.size(); ++i)
            EXPECT_EQ(parameter->getText(float(i) / float(m.choices.size() - 1), 1024), m.choices[i]) << i;
    }

    const struct
    {
        const char* name;
        float value;
        const char* text;
        bool choice;
    } cases[] = {
        {"Mode", 0.0f, "Kick", true},          {"Mode", 0.5f, "Snare", true},
        {"Mode", 1.0f, "Bus", true},           {"Algorithm", 0.0f, "Plain", true},
        {"Algorithm", 1.0f, "Natural Slow", true},  {"Limiter", 1.0f, "On", true},
        {"Bypass", 0.0f, "Off", true},         {"Out Level", 0.0f, "-12.0 dB", false},
        {"Out Level", 1.0f, "12.0 dB", false},  {"Attack", 0.0f, "-100%", false},
        {"Sustain", 0.75f, "50%", false},      {"Kick Tightness", 0.5f, "0%", false},
    };
    for (const auto& c : cases)
    {
        if (!c.choice && GetParam() == eFormat::LV2)
            continue;
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.value);
        ASSERT_TRUE(RenderHost::setParameter(*plugin, c.name, c.value));
        EXPECT_EQ(RenderHost::findParameter(*plugin, c.name)->getCurrentValueAsText().toStdString(), c.text);
    }
}

// Kick mode: full attack sharpens the kick's transients against the input, no attack dulls
// them (crest factor over the first 200 ms of each hit, output aligned by the latency).
TEST_P(BrindlePluginTest, KickModeAttackRaisesOrLowersTheKickCrestFactor)
{
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 3 * 44100, 44100.0, kicks));
    const double dry = DrumMeasures::kickCrestFactor(kicks, 0, 44100.0, 0.2);

    int latency = 0;
    const auto sharp = renderWith({{"Mode", 0.0f}, {"Attack", 1.0f}}, kicks, latency);
    ASSERT_EQ(sharp.getNumChannels(), 2);
    const double sharpCrest = DrumMeasures::kickCrestFactor(sharp, latency, 44100.0, 0.2);
    const auto dull = renderWith({{"Mode", 0.0f}, {"Attack", 0.0f}}, kicks, latency);
    ASSERT_EQ(dull.getNumChannels(), 2);
    const double dullCrest = DrumMeasures::kickCrestFactor(dull, latency, 44100.0, 0.2);

    EXPECT_GT(sharpCrest, dry * 1.5) << "dry " << dry << ", attack 1 " << sharpCrest;
    EXPECT_LT(dullCrest, dry * 0.92) << "dry " << dry << ", attack 0 " << dullCrest;
}

// With the limiter off, the output level macro at 0 and 1 is -12 dB and +12 dB against its
// middle: 20 log10 of the RMS ratio over the settled part of a drum loop.
TEST_P(BrindlePluginTest, OutputLevelSpansTwelveDecibelsEachWayWithTheLimiterOff)
{
    juce::AudioBuffer<float> loop;
    ASSERT_TRUE(RenderHost::makeSignal("drumloop", 2, 2 * 44100, 44100.0, loop));
    auto rmsAfterSettling = [&](float outLevel) {
        int latency = 0;
        const auto output = renderWith({{"Limiter", 0.0f}, {"Out Level", outLevel}}, loop, latency);
        double squares = 0.0;
        int count = 0;
        for (int c = 0; c < output.getNumChannels(); ++c)
            for (int i = 4410; i < output.getNumSamples(); ++i, ++count)
                squares += double(output.getSample(c, i)) * output.getSample(c, i);
        return count > 0 ? std::sqrt(squares / count) : 0.0;
    };
    const double middle = rmsAfterSettling(0.5f);
    ASSERT_GT(middle, 0.0);
    EXPECT_NEAR(20.0 * std::log10(rmsAfterSettling(0.0f) / middle), -12.0, 0.01);
    EXPECT_NEAR(20.0 * std::log10(rmsAfterSettling(1.0f) / middle), 12.0, 0.01);
}

// State saved from one instance restores its macro values in a new one: the new instance
// sounds the same bit for bit (where a fresh one does not) and saves the same state back.
TEST_P(BrindlePluginTest, StateSavedFromOneInstanceRestoresTheMacrosInAnother)
{
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 44100, 44100.0, kicks));
    const tSettings settings = {{"Mode", 0.0f},    {"Attack", 1.0f}, {"Sustain", 0.3f},
                                {"Out Level", 0.25f}, {"Limiter", 0.0f}};
    int latency = 0;
    juce::MemoryBlock state;
    const auto original = renderWith(settings, kicks, latency, nullptr, &state);
    ASSERT_GT(state.getSize(), 0u);

    juce::MemoryBlock restoredState;
    const auto restored = renderWith({}, kicks, latency, &state, &restoredState);
    const auto fresh = renderWith({}, kicks, latency);
    ASSERT_EQ(restored.getNumSamples(), original.getNumSamples());
    ASSERT_EQ(fresh.getNumSamples(), original.getNumSamples());
    int restoredDiffers = 0, freshDiffers = 0;
    for (int c = 0; c < original.getNumChannels(); ++c)
        for (int i = 0; i < original.getNumSamples(); ++i)
        {
            restoredDiffers += restored.getSample(c, i) != original.getSample(c, i);
            freshDiffers += fresh.getSample(c, i) != original.getSample(c, i);
        }
    EXPECT_EQ(restoredDiffers, 0);
    EXPECT_GT(freshDiffers, original.getNumSamples() / 2);
    EXPECT_EQ(restoredState, state);
}

// The host sees the plug's parameters and nothing of the plug-in framework's own: no MIDI-controller
// stand-ins (which a VST3 client would otherwise add by the thousand), no two parameters of one name (in VST3 the
// Bypass macro is the plug-in's bypass, so JUCE's client adds no second "Bypass"). JUCE's LV2 hosting adds a
// bypass of its own for the plug-in's "enabled" port, which is the host's, not the plug-in's.
TEST_P(BrindlePluginTest, HostSeesOnlyThePlugsParameters)
{
    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    std::set<std::string> seen;
    for (auto* parameter : plugin->getParameters())
    {
        if (GetParam() == eFormat::LV2 && parameter == plugin->getBypassParameter())
            continue;
        const std::string name = parameter->getName(1024).toStdString();
        EXPECT_FALSE(name.rfind("MIDI CC", 0) == 0) << name;
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    }
    EXPECT_LT(seen.size(), 1000u);
    if (GetParam() == eFormat::VST3)
    {
        ASSERT_NE(plugin->getBypassParameter(), nullptr);
        EXPECT_EQ(plugin->getBypassParameter()->getName(1024), "Bypass");
    }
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

// A project saved where the decimal point is '.' opens for a user whose host runs under a comma
// locale: the restored instance plays the same, the host shows the restored macros, and the state
// it saves there is the same blob.
TEST_P(BrindlePluginTest, StateSavedInCRestoresUnderACommaLocale)
{
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 44100, 44100.0, kicks));
    int latency = 0;
    juce::MemoryBlock state;
    const auto original =
        renderWith({{"Mode", 0.0f}, {"Attack", 0.8f}, {"Out Level", 0.3f}}, kicks, latency, nullptr, &state);

    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    juce::MemoryBlock savedAgain;
    const auto restored = renderWith({}, kicks, latency, &state, &savedAgain);
    ASSERT_EQ(restored.getNumSamples(), original.getNumSamples());
    int differs = 0;
    for (int c = 0; c < original.getNumChannels(); ++c)
        for (int i = 0; i < original.getNumSamples(); ++i)
            differs += restored.getSample(c, i) != original.getSample(c, i);
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(savedAgain, state);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
    RenderHost::restoreState(*plugin, state);
    // An LV2 host learns the values from the messages of the next block it runs.
    RenderHost::prepare(*plugin, 44100.0, 512);
    RenderHost::render(*plugin, kicks, 512, 0);
    plugin->releaseResources();
    auto* attack = RenderHost::findParameter(*plugin, "Attack");
    ASSERT_NE(attack, nullptr);
    EXPECT_NEAR(attack->getValue(), 0.8f, 1e-6f) << "the host shows the restored macro";
}

// A host's terminal is the host's: loading, preparing and rendering write none of the plug-in's
// own start-up or trace lines to its standard error.
TEST_P(BrindlePluginTest, WritesNothingOfItsOwnToTheHostsStandardError)
{
    testing::internal::CaptureStderr();
    int latency = 0;
    juce::AudioBuffer<float> input;
    const bool made = RenderHost::makeSignal("noise", 2, 4410, 44100.0, input);
    const auto output = renderWith({{"Attack", 0.8f}}, input, latency);
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    EXPECT_EQ(output.getNumSamples(), input.getNumSamples() + latency);
    for (const char* ours : {"Built on", "app folder", "BootInstance", "\t"})
        EXPECT_EQ(written.find(ours), std::string::npos) << "\"" << ours << "\" in:\n" << written;
}

// Hosts that embed a Lua of their own export its C functions under the names ours has, without
// symbol versions. Loaded globally before the plug-in, such a Lua must not capture the plug-in's
// calls: none reaches it, and the instance boots its scripts, reports its latency and passes the
// bypassed input through unchanged.
TEST_P(BrindlePluginTest, RendersInAHostThatExportsAnotherLua)
{
    void* hostLua = dlopen(BRINDLE_FOREIGN_LUA, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(hostLua, nullptr) << dlerror();
    const auto* calls = static_cast<const int*>(dlsym(hostLua, "gForeignLuaCalls"));
    ASSERT_NE(calls, nullptr);

    int latency = 0;
    juce::AudioBuffer<float> input;
    ASSERT_TRUE(RenderHost::makeSignal("noise", 2, 22050, 44100.0, input));
    const auto output = renderWith({{"Bypass", 1.0f}}, input, latency);
    EXPECT_EQ(*calls, 0) << "the plug-in called the host's Lua";
    ASSERT_EQ(latency, expectedLatency(44100.0));
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples() + latency);
    EXPECT_EQ(countDelayedMismatches(input, output, latency), 0);
}

// The shared object a host loads keeps its Lua to itself: it asks the host for no Lua function
// (the host's would be bound instead of ours) and offers none (a host or another plug-in would
// bind to ours).
TEST_P(BrindlePluginTest, BinaryNeitherImportsNorExportsLua)
{
    const std::string binary = GetParam() == eFormat::VST3 ? BRINDLE_VST3_BINARY
                               : GetParam() == eFormat::LV2 ? BRINDLE_LV2_BINARY
                                                            : BRINDLE_VST2_BINARY;
    FILE* pipe = popen(("nm -D '" + binary + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> luaSymbols;
    int symbols = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
    {
        ++symbols;
        std::string text(line);
        const size_t name = text.find_last_of(' ');
        text = text.substr(name + 1);
        if (text.rfind("lua_", 0) == 0 || text.rfind("luaL_", 0) == 0 || text.rfind("luaopen_", 0) == 0)
            luaSymbols.push_back(text);
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_GT(symbols, 0) << "nm listed nothing for " << binary;
    EXPECT_TRUE(luaSymbols.empty()) << luaSymbols.size() << " Lua symbols in the dynamic table, e.g. "
                                    << luaSymbols.front();
}

// A copy of the built binary with the data it carries, in a folder of its own, so a test can
// break one of the product's files without touching the build.
class cBinaryCopy
{
public:
    explicit cBinaryCopy(eFormat format)
        : folder(juce::File::createTempFile("brindle-copy"))
    {
        folder.createDirectory();
        const juce::File original(binaryPath(format));
        if (format == eFormat::VST2)
        {
            // The library and the data folder beside it.
            original.copyFileTo(folder.getChildFile(original.getFileName()));
            const juce::File data = original.getParentDirectory().getChildFile("BrindleData");
            data.copyDirectoryTo(folder.getChildFile("BrindleData"));
            loadPath = folder.getChildFile(original.getFileName());
            dataFolder = folder.getChildFile("BrindleData");
        }
        else
        {
            original.copyDirectoryTo(folder.getChildFile(original.getFileName()));
            loadPath = folder.getChildFile(original.getFileName());
            dataFolder = format == eFormat::VST3 ? loadPath.getChildFile("Contents/Resources") : loadPath;
        }
    }
    ~cBinaryCopy() { folder.deleteRecursively(); }

    bool replace(const char* dataFile, const char* text) const
    {
        const juce::File file = dataFolder.getChildFile(dataFile);
        return file.existsAsFile() && file.replaceWithText(text);
    }
    std::string path() const { return loadPath.getFullPathName().toStdString(); }
    juce::File scratch(const char* name) const { return folder.getChildFile(name); }
    juce::File data(const char* name) const { return dataFolder.getChildFile(name); }

private:
    juce::File folder;
    juce::File loadPath;
    juce::File dataFolder;
};

// The window's art and font, drawn at build time, travel in every bundle with the font's licence.
TEST_P(BrindlePluginTest, CarriesItsWindowArtAndFontWithTheFontsLicence)
{
    const cBinaryCopy copy(GetParam());
    for (const char* name : {"knob__fc64", "switch__fc2", "brindle_panel", "gen_font9"})
        for (const char* suffix : {".png", "_2x.png"})
        {
            const juce::File file = copy.data((std::string(name) + suffix).c_str());
            EXPECT_TRUE(file.existsAsFile()) << file.getFullPathName();
            EXPECT_GT(file.getSize(), 100) << file.getFullPathName();
        }
    const juce::File licence = copy.data("gen_font9_copyright.txt");
    ASSERT_TRUE(licence.existsAsFile());
    EXPECT_EQ(licence.loadFileAsString(), juce::File(BRINDLE_FONT_LICENCE).loadFileAsString());
}

// A product whose "Boot.lua" fails still loads (the failure is alerted), and passes its input
// through: the latency it reports must be the delay it gives, or the host shifts the track.
TEST_P(BrindlePluginTest, AFailedBootReportsTheDelayOfTheAudioItPasses)
{
    const cBinaryCopy copy(GetParam());
    ASSERT_TRUE(copy.replace("Boot.lua", "error(\"broken on purpose\")\n"));
    const juce::File output = copy.scratch("out.wav");
    for (const double rate : {44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        std::string report;
        const std::string arguments = "--plugin '" + copy.path() + "' --format " + RenderHost::formatName(GetParam()) +
                                      " --signal impulse --seconds 0.2 --rate " + std::to_string(static_cast<int>(rate)) +
                                      " --out '" + output.getFullPathName().toStdString() + "'";
        ASSERT_EQ(runRenderHost(arguments, report), 0) << report;
        const size_t at = report.find("latency ");
        ASSERT_NE(at, std::string::npos) << report;
        const int reported = std::atoi(report.c_str() + at + 8);

        juce::AudioBuffer<float> rendered;
        double fileRate = 0.0;
        std::string error;
        ASSERT_TRUE(RenderHost::readWav(output.getFullPathName().toStdString(), rendered, fileRate, error)) << error;
        int delay = -1;
        for (int i = 0; i < rendered.getNumSamples() && delay < 0; ++i)
            if (std::abs(rendered.getSample(0, i)) > 0.5f)
                delay = i;
        EXPECT_EQ(reported, delay) << report;
    }
}

// A project opened while the product cannot start (here its parameter table outgrows the store it asks for, so
// no store is made) and saved then keeps its settings: the save holds the state the host restored, and the
// product, once it starts again, plays it. The copy is loaded into this process: an LV2 host here would take the
// copy's URI for the built bundle's.
TEST_P(BrindlePluginTest, AProjectSavedWhileTheProductCannotStartKeepsItsSettings)
{
    if (GetParam() == eFormat::LV2)
        GTEST_SKIP() << "a copy of the LV2 bundle cannot be loaded beside the built one";
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 4410, 44100.0, kicks));
    int latency = 0;
    juce::MemoryBlock project;
    renderWith({{"Attack", 0.9f}, {"Sustain", 0.2f}}, kicks, latency, nullptr, &project);
    const std::string blob = RenderHost::innerStateBlob(project);
    ASSERT_GT(blob.size(), 100u);

    const cBinaryCopy copy(GetParam());
    std::string table = copy.data("Params.csv").loadFileAsString().toStdString();
    ASSERT_FALSE(table.empty());
    for (int i = 0; i < 5000; ++i)
        table += "Filler" + std::to_string(i) + ",0,float,,,,\r\n";
    ASSERT_TRUE(copy.replace("Params.csv", table.c_str()));
    juce::MemoryBlock saved;
    {
        std::string error;
        auto failed = gHost->load(copy.path(), GetParam(), 44100.0, 512, error);
        ASSERT_NE(failed, nullptr) << error;
        EXPECT_EQ(RenderHost::findParameter(*failed, "Attack"), nullptr) << "the copy booted";
        RenderHost::restoreState(*failed, project);
        saved = RenderHost::saveState(*failed);
    }
    EXPECT_EQ(RenderHost::innerStateBlob(saved), blob);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    RenderHost::restoreState(*plugin, saved);
    ASSERT_NE(RenderHost::findParameter(*plugin, "Attack"), nullptr);
    EXPECT_NEAR(RenderHost::findParameter(*plugin, "Attack")->getValue(), 0.9f, 1e-6f);
    EXPECT_NEAR(RenderHost::findParameter(*plugin, "Sustain")->getValue(), 0.2f, 1e-6f);
}

// Points HOME and the XDG folders of this process at a new empty tree while it lives: a plug-in loaded then
// finds no installed data and writes its log there.
class cEmptyHome
{
public:
    cEmptyHome() : root(juce::File::createTempFile("brindle-home"))
    {
        root.createDirectory();
        for (const auto& [name, sub] : kVariables)
        {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, root.getChildFile(sub).getFullPathName().toRawUTF8(), 1);
        }
    }
    ~cEmptyHome()
    {
        for (const auto& [name, value] : saved)
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
        root.deleteRecursively();
    }
    cEmptyHome(const cEmptyHome&) = delete;
    cEmptyHome& operator=(const cEmptyHome&) = delete;

    /** Everything the plug-in logged under the state folder. */
    std::string logs() const
    {
        std::string text;
        for (const auto& file : root.getChildFile("state").findChildFiles(juce::File::findFiles, true, "*Log.txt"))
            text += file.loadFileAsString().toStdString();
        return text;
    }

private:
    static constexpr std::pair<const char*, const char*> kVariables[] = {
        {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_DATA_DIRS", "machine"}, {"XDG_STATE_HOME", "state"},
        {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}};
    juce::File root;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

// A binary whose data folder is gone, with no installed data either, still loads and passes its input with the
// latency it reports (none), and says why: its log names every folder it looked in and holds the alert, and where
// the format lets a plug-in change its parameters when it loads (VST3, VST2; an LV2 bundle's are written in its
// turtle files) the host lists one read-only parameter naming the failure. (Run in a render host of its own: a
// process that loaded the built LV2 bundle would take the copy's URI for the built one.)
TEST_P(BrindlePluginTest, WithoutItsDataThePlugInPassesAudioAndSaysWhy)
{
    const cBinaryCopy copy(GetParam());
    if (GetParam() == eFormat::LV2)
    {
        // The bundle folder is the data folder: everything but the binary and its turtle files goes.
        for (const auto& file : copy.data("").findChildFiles(juce::File::findFiles, false))
            if (!file.hasFileExtension("ttl;so"))
                ASSERT_TRUE(file.deleteFile()) << file.getFullPathName();
    }
    else
        ASSERT_TRUE(copy.data("").deleteRecursively());
    const cEmptyHome home;
    const juce::File in = copy.scratch("in.wav"), out = copy.scratch("out.wav");
    std::string report;
    const std::string arguments = "--plugin '" + copy.path() + "' --format " + RenderHost::formatName(GetParam()) +
                                  " --signal noise --seconds 0.1 --list-params --write-in '" +
                                  in.getFullPathName().toStdString() + "' --out '" +
                                  out.getFullPathName().toStdString() + "'";
    ASSERT_EQ(runRenderHost(arguments, report), 0) << report;
    const size_t at = report.find("latency ");
    ASSERT_NE(at, std::string::npos) << report;
    const int latency = std::atoi(report.c_str() + at + 8);
    EXPECT_EQ(latency, 0) << report;
    juce::AudioBuffer<float> input, output;
    double rate = 0.0;
    std::string error;
    ASSERT_TRUE(RenderHost::readWav(in.getFullPathName().toStdString(), input, rate, error)) << error;
    ASSERT_TRUE(RenderHost::readWav(out.getFullPathName().toStdString(), output, rate, error)) << error;
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples() + latency);
    EXPECT_EQ(countDelayedMismatches(input, output, latency), 0);
    std::vector<std::string> names;
    for (size_t line = report.find("param: "); line != std::string::npos; line = report.find("param: ", line + 1))
        names.push_back(report.substr(line + 7, report.find(" = ", line) - line - 7));
    names.erase(std::remove(names.begin(), names.end(), "Bypass"), names.end()); // a VST3 host's own
    if (GetParam() != eFormat::LV2)
        EXPECT_EQ(names, std::vector<std::string>{std::string(BRINDLE_PRODUCT_NAME) + ": data not found"}) << report;

    const std::string logs = home.logs();
    const std::string carried = copy.data("").getFullPathName().toStdString();
    EXPECT_NE(logs.find("the folders looked in: "), std::string::npos) << logs;
    EXPECT_NE(logs.find(carried), std::string::npos) << "the carried data folder is not named:\n" << logs;
    EXPECT_NE(logs.find("Vantor Audio/" BRINDLE_PRODUCT_NAME "/App/"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Could not find the bus layouts file \"BusesLayout.lua\"!\n\nThe product's data was looked for in"),
              std::string::npos)
        << "no alert with the folders:\n" << logs;
}

// Runs one silent block: an LV2 plug-in takes parameter changes from the messages of the block
// that follows them.
void runOneBlock(juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> silence(2, 64);
    silence.clear();
    RenderHost::prepare(plugin, 44100.0, 64);
    RenderHost::render(plugin, silence, 64, 0);
    plugin.releaseResources();
}

// The host shows the values the plug-in plays once it is made and after every restore, defaults
// included: the defaults restored over other values (JUCE's LV2 hosting replays the restore into a new
// instance when it prepares, and a new instance's values are its defaults) leave every macro reading
// its default in the host.
TEST_P(BrindlePluginTest, HostShowsEveryMacroOnceMadeAndAfterARestoreToTheDefaults)
{
    const std::vector<std::pair<std::string, float>> defaults = {
        {"Algorithm", 0.5f},          {"Mode", 1.0f},      {"Attack", 0.5f},      {"Sustain", 0.5f},
        {"Kick Tightness", 0.5f}, {"Snare Body", 0.5f}, {"Bus Presence", 0.5f}, {"Out Level", 0.5f},
        {"Limiter", 0.0f},       {"Bypass", 0.0f}};
    const tSettings others = {{"Algorithm", 0.0f},          {"Mode", 0.0f},      {"Attack", 0.9f},
                              {"Sustain", 0.2f},       {"Kick Tightness", 0.1f}, {"Snare Body", 0.8f},
                              {"Bus Presence", 0.3f},   {"Out Level", 0.7f},  {"Limiter", 1.0f},
                              {"Bypass", 1.0f}};
    auto expectShown = [](juce::AudioPluginInstance& plugin, const std::vector<std::pair<std::string, float>>& values) {
        for (const auto& [name, value] : values)
        {
            auto* parameter = RenderHost::findParameter(plugin, name);
            ASSERT_NE(parameter, nullptr) << name;
            EXPECT_NEAR(parameter->getValue(), value, 1e-6f) << name;
        }
    };

    auto fresh = load();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(RenderHost::setMainLayout(*fresh, 2));
    runOneBlock(*fresh);
    {
        SCOPED_TRACE("once made");
        expectShown(*fresh, defaults);
    }
    const juce::MemoryBlock defaultState = RenderHost::saveState(*fresh);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
    apply(*plugin, others);
    runOneBlock(*plugin);
    const juce::MemoryBlock otherState = RenderHost::saveState(*plugin);
    RenderHost::restoreState(*plugin, defaultState);
    runOneBlock(*plugin);
    {
        SCOPED_TRACE("after the defaults were restored over other values");
        expectShown(*plugin, defaults);
    }
    RenderHost::restoreState(*plugin, otherState);
    runOneBlock(*plugin);
    {
        SCOPED_TRACE("after the other values were restored again");
        std::vector<std::pair<std::string, float>> expected(others.begin(), others.end());
        expectShown(*plugin, expected);
    }
}

// The texts of a blob as (key, value) pairs, and a blob made of such pairs.
std::vector<std::pair<std::string, std::string>> blobPairs(const std::string& blob)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t at = 4;
    while (at < blob.size())
    {
        const size_t keyEnd = blob.find('\0', at);
        const size_t valueEnd = keyEnd == std::string::npos ? std::string::npos : blob.find('\0', keyEnd + 1);
        if (valueEnd == std::string::npos)
            break;
        pairs.emplace_back(blob.substr(at, keyEnd - at), blob.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        at = valueEnd + 1;
    }
    return pairs;
}

std::string makeBlob(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string blob = "TAMB";
    for (const auto& [key, value] : pairs)
        blob += key + '\0' + value + '\0';
    return blob;
}

// A host ramp across a stepped macro passes values between its steps: the plug-in plays the step
// the host shows, and every other macro keeps acting, as if the host had set the step itself. (An LV2
// host sends the integer property whole steps only; JUCE's LV2 hosting sends the step below a value
// between two, and the plug-in plays the step it was sent.)
TEST_P(BrindlePluginTest, AHostRampAcrossASteppedMacroPlaysTheStepTheHostShows)
{
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 22050, 44100.0, kicks));
    int latency = 0;
    juce::MemoryBlock rampedState;
    const auto ramped = renderWith({{"Mode", 0.0f}, {"Mode", 0.15f}, {"Mode", 0.3f}, {"Attack", 1.0f}},
                                   kicks, latency, nullptr, &rampedState);
    const float step = GetParam() == eFormat::LV2 ? 0.0f : 0.5f;
    const auto stepped = renderWith({{"Mode", step}, {"Attack", 1.0f}}, kicks, latency);
    const auto neutral = renderWith({{"Mode", step}}, kicks, latency);
    ASSERT_EQ(ramped.getNumSamples(), stepped.getNumSamples());
    int differs = 0;
    int differsFromNeutral = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < ramped.getNumSamples(); ++i)
        {
            differs += ramped.getSample(c, i) != stepped.getSample(c, i);
            differsFromNeutral += ramped.getSample(c, i) != neutral.getSample(c, i);
        }
    EXPECT_EQ(differs, 0);
    EXPECT_GT(differsFromNeutral, 1000) << "the attack macro stopped acting (it acts around each kick)";
    const auto pairs = blobPairs(RenderHost::innerStateBlob(rampedState));
    const auto mode = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "sfx_Mode"; });
    ASSERT_NE(mode, pairs.end());
    EXPECT_EQ(mode->second, GetParam() == eFormat::LV2 ? "0" : "0.5");
}

// A project from outside may carry any text for a macro: the instance restores a finite value inside
// the macro's range (non-finite texts keep the current value), plays finite, audible audio, and the
// host shows what it plays.
TEST_P(BrindlePluginTest, HostileMacroValuesInAStateAreLimitedOrKept)
{
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 22050, 44100.0, kicks));
    int latency = 0;
    juce::MemoryBlock saved;
    renderWith({{"Attack", 0.8f}}, kicks, latency, nullptr, &saved);
    const auto pairs = blobPairs(RenderHost::innerStateBlob(saved));
    ASSERT_GT(pairs.size(), 5u) << "no state blob found in the host's state";

    struct Case
    {
        const char* text;
        float shown; // the host value after the restore; the instance held 0.3 before it
    };
    for (const Case& c : {Case{"nan", 0.3f}, Case{"inf", 0.3f}, Case{"-inf", 0.3f}, Case{"1e30", 1.0f},
                          Case{"-7", 0.0f}, Case{"0.6", 0.6f}})
    {
        SCOPED_TRACE(c.text);
        auto edited = pairs;
        for (auto& [key, value] : edited)
            if (key == "sfx_Attack")
                value = c.text;
        auto plugin = load();
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
        apply(*plugin, {{"Attack", 0.3f}});
        runOneBlock(*plugin);
        RenderHost::restoreState(*plugin, RenderHost::withInnerStateBlob(saved, makeBlob(edited)));
        RenderHost::prepare(*plugin, 44100.0, 512);
        const auto output = RenderHost::render(*plugin, kicks, 512, plugin->getLatencySamples());
        plugin->releaseResources();
        int notFinite = 0;
        float peak = 0.0f;
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            for (int i = 0; i < output.getNumSamples(); ++i)
            {
                notFinite += !std::isfinite(output.getSample(ch, i));
                peak = std::max(peak, std::abs(output.getSample(ch, i)));
            }
        EXPECT_EQ(notFinite, 0);
        EXPECT_GT(peak, 0.01f) << "silence";
        auto* attack = RenderHost::findParameter(*plugin, "Attack");
        ASSERT_NE(attack, nullptr);
        EXPECT_NEAR(attack->getValue(), c.shown, 1e-6f);
    }
}

// A project whose state was cut short (a damaged file, a host that truncated it) is refused as a
// whole, wherever the cut falls, also right after one of its entries: the instance keeps the settings
// it has, instead of taking a few members and resetting the rest to their defaults.
TEST_P(BrindlePluginTest, AStateCutShortIsRefusedAndTheCurrentSettingsStay)
{
    int latency = 0;
    juce::AudioBuffer<float> kicks;
    ASSERT_TRUE(RenderHost::makeSignal("kicks", 2, 4410, 44100.0, kicks));
    juce::MemoryBlock saved;
    renderWith({{"Attack", 0.9f}, {"Sustain", 0.2f}}, kicks, latency, nullptr, &saved);
    const std::string blob = RenderHost::innerStateBlob(saved);
    ASSERT_GT(blob.size(), 100u);

    auto plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(RenderHost::setMainLayout(*plugin, 2));
    apply(*plugin, {{"Attack", 0.3f}, {"Sustain", 0.7f}, {"Out Level", 0.6f}});
    runOneBlock(*plugin);
    const std::string before = RenderHost::innerStateBlob(RenderHost::saveState(*plugin));
    int betweenEntries = 0;
    for (size_t length = 1; length < blob.size(); ++length)
    {
        SCOPED_TRACE(length);
        betweenEntries += blob[length - 1] == '\0' && std::count(blob.begin(), blob.begin() + static_cast<long>(length), '\0') % 2 == 0;
        RenderHost::restoreState(*plugin, RenderHost::withInnerStateBlob(saved, blob.substr(0, length)));
        // A few cuts also play: a refused state must not come back when the host prepares and runs.
        if (length % 64 == 7 || length == blob.size() - 1)
        {
            RenderHost::prepare(*plugin, 44100.0, 512);
            RenderHost::render(*plugin, kicks, 512, 0);
            plugin->releaseResources();
        }
        ASSERT_NEAR(RenderHost::findParameter(*plugin, "Attack")->getValue(), 0.3f, 1e-6f);
        ASSERT_NEAR(RenderHost::findParameter(*plugin, "Sustain")->getValue(), 0.7f, 1e-6f);
        ASSERT_NEAR(RenderHost::findParameter(*plugin, "Out Level")->getValue(), 0.6f, 1e-6f);
        ASSERT_EQ(RenderHost::innerStateBlob(RenderHost::saveState(*plugin)), before);
    }
    EXPECT_GT(betweenEntries, 8) << "the cuts right after an entry are among those refused";
}

// A host that hands the plug-in a sample that is no number (NaN, +inf, -inf; at the first, a middle and the
// last place of an engine batch, on one side or the other) loses that batch of output and nothing more, in
// every format: the batch comes out as zeros, every output sample is finite, two batches on the output plays
// at the clean render's level (within 3 dB: shaping, the detectors answer the gap's edges as the transients
// they are, also over their lookahead before it), and half a second on it is the clean render again (to a
// millionth), at neutral and shaping. (One such sample used to mute the chain until the input next fell
// digitally silent.)
TEST_P(BrindlePluginTest, ANonFiniteHostSampleCostsOnlyItsBatch)
{
    constexpr double kRate = 44100.0;
    juce::AudioBuffer<float> loop;
    ASSERT_TRUE(RenderHost::makeSignal("drumloop", 2, int(3 * kRate), kRate, loop));
    struct cHit
    {
        float value;
        int batch;
        int place;
        int side;
    };
    const cHit hits[] = {{std::numeric_limits<float>::quiet_NaN(), int(0.5 * kRate) / 64, 0, 0},
                         {std::numeric_limits<float>::infinity(), int(1.2 * kRate) / 64, 31, 1},
                         {-std::numeric_limits<float>::infinity(), int(1.9 * kRate) / 64, 63, 0}};
    juce::AudioBuffer<float> poisoned(loop);
    for (const cHit& hit : hits)
        poisoned.setSample(hit.side, hit.batch * 64 + hit.place, hit.value);
    const int settle = int(0.5 * kRate);
    const int lookahead = expectedLatency(kRate) - 64; // both shapers' lookahead: they see the gap coming
    const std::pair<const char*, tSettings> settings[] = {{"neutral", {}}, {"attack 0.7", {{"Attack", 0.7f}}}};
    for (const auto& [settingName, setting] : settings)
    {
        SCOPED_TRACE(settingName);
        int latency = 0;
        const auto clean = renderWith(setting, loop, latency);
        const auto output = renderWith(setting, poisoned, latency);
        ASSERT_EQ(latency, expectedLatency(kRate));
        ASSERT_EQ(output.getNumChannels(), 2);
        ASSERT_EQ(output.getNumSamples(), clean.getNumSamples());
        for (int c = 0; c < 2; ++c)
        {
            SCOPED_TRACE(testing::Message() << "output side " << c);
            const float* out = output.getReadPointer(c);
            const float* ref = clean.getReadPointer(c);
            const int length = output.getNumSamples();
            const auto firstBad = std::find_if(out, out + length, [](float x) { return !std::isfinite(x); });
            EXPECT_EQ(firstBad, out + length) << "at " << (firstBad - out);
            // Where the output must be the clean render's: before the lookahead of the first lost batch and from
            // half a second after each lost batch up to the lookahead of the next.
            int largeDifferences = 0;
            for (int i = 0; i < length; ++i)
            {
                bool compared = true;
                for (const cHit& hit : hits)
                {
                    const int lost = hit.batch * 64 + latency;
                    if (i >= lost - lookahead && i < lost + settle)
                        compared = false;
                }
                largeDifferences += compared && !(std::abs(out[i] - ref[i]) <= 1e-6f);
            }
            EXPECT_EQ(largeDifferences, 0);
            for (const cHit& hit : hits)
            {
                SCOPED_TRACE(testing::Message() << hit.value << " at place " << hit.place << " of its batch");
                const int lost = hit.batch * 64 + latency;
                EXPECT_EQ(*std::max_element(out + lost, out + lost + 64, [](float a, float b) {
                    return std::abs(a) < std::abs(b);
                }), 0.0f) << "the lost batch comes out as zeros";
                double squares = 0.0, cleanSquares = 0.0;
                for (int i = lost + 128; i < lost + 128 + int(0.02 * kRate); ++i)
                {
                    squares += double(out[i]) * out[i];
                    cleanSquares += double(ref[i]) * ref[i];
                }
                ASSERT_GT(cleanSquares, 0.0);
                EXPECT_NEAR(10.0 * std::log10(squares / cleanSquares), 0.0, 3.0) << "two batches on";
            }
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
    ::testing::AddGlobalTestEnvironment(new E2EHost::cHostEnvironment());
    return RUN_ALL_TESTS();
}
