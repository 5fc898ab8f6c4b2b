// The built VST2 binary driven through its dispatcher the way hosts drive it,
// in the orders hosts set the sample rate: the instance must play at the rate
// the host gives, whenever it gives it.

#include "RawVst2Effect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace
{
using namespace Vst2;

// The rate the test host answers when the plug-in asks for it.
float gHostSampleRate = 44100.0f;

VstIntPtr hostCallback(AEffect*, int opcode, int, VstIntPtr, void*, float)
{
    switch (opcode)
    {
    case audioMasterVersion:
        return 2400;
    case audioMasterGetSampleRate:
        return static_cast<VstIntPtr>(gHostSampleRate);
    default:
        return 0;
    }
}

// How a host brings an effect to the point of processing at `rate` with `block`-sample blocks.
struct cHostOrder
{
    const char* name;
    void (*drive)(cRawVst2Effect&, float rate, int block);
};

const cHostOrder kOrders[] = {
    // Audacity 3.2: a new instance is powered on at 44.1 kHz with 8192-sample blocks right
    // after it is opened; processing sets the project's rate and block size while it stays on.
    {"Audacity",
     [](cRawVst2Effect& e, float rate, int block) {
         e.dispatch(effOpen);
         e.dispatch(effSetSampleRate, 0, 0, nullptr, 44100.0f);
         e.dispatch(effSetBlockSize, 0, 8192);
         e.dispatch(effMainsChanged, 0, 1);
         e.dispatch(effStartProcess);
         e.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
         e.dispatch(effSetBlockSize, 0, block);
     }},
    // The usual order: rate and block size while suspended, then resume.
    {"SetWhileSuspended",
     [](cRawVst2Effect& e, float rate, int block) {
         e.dispatch(effOpen);
         e.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
         e.dispatch(effSetBlockSize, 0, block);
         e.dispatch(effMainsChanged, 0, 1);
     }},
    {"RateBeforeOpen",
     [](cRawVst2Effect& e, float rate, int block) {
         e.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
         e.dispatch(effOpen);
         e.dispatch(effSetBlockSize, 0, block);
         e.dispatch(effMainsChanged, 0, 1);
     }},
    // Resumed first, then only the rate changes while resumed.
    {"RateWhileResumed",
     [](cRawVst2Effect& e, float rate, int block) {
         e.dispatch(effOpen);
         e.dispatch(effSetBlockSize, 0, block);
         e.dispatch(effMainsChanged, 0, 1);
         e.dispatch(effSetSampleRate, 0, 0, nullptr, rate);
     }},
    // No rate at all: the plug-in asks the host for it.
    {"NoRateGiven",
     [](cRawVst2Effect& e, float, int block) {
         e.dispatch(effOpen);
         e.dispatch(effSetBlockSize, 0, block);
         e.dispatch(effMainsChanged, 0, 1);
     }},
};

// Two 4 ms halves of lookahead plus one 64-sample batch, at the given rate.
int expectedLatency(float rate)
{
    return 2 * static_cast<int>(std::lround(0.004 * rate)) + 64;
}

// The first sample whose magnitude passes half of the impulse's; -1 when none does.
int firstLoudSample(const std::vector<float>& signal)
{
    for (size_t i = 0; i < signal.size(); ++i)
        if (std::abs(signal[i]) > 0.5f)
            return static_cast<int>(i);
    return -1;
}

// What a VST2 host asks a parameter's properties with (opcode 56), and the record it passes, laid out as hosts
// declare it.
constexpr int kGetParameterProperties = 56;
struct cParameterProperties
{
    float stepFloat, smallStepFloat, largeStepFloat;
    char label[64];
    int32_t flags, minInteger, maxInteger, stepInteger, largeStepInteger;
    char shortLabel[8];
    int16_t displayIndex, category, numParametersInCategory, reserved;
    char categoryLabel[24];
    char future[16];
};
constexpr int32_t kIsSwitch = 1, kUsesIntegerMinMax = 2, kUsesFloatStep = 4, kUsesIntStep = 8;

class JuceVst2EntryTest : public ::testing::Test
{
protected:
    void TearDown() override { gHostSampleRate = 44100.0f; }
};

// Hosts find the binary by its entry "VSTPluginMain" or by the legacy "main": both are the one
// that puts the rate-following dispatcher in front.
TEST_F(JuceVst2EntryTest, BothEntryPointsAreTheFollowingOne)
{
    void* library = dlopen(BRINDLE_VST2_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    void* entry = dlsym(library, "VSTPluginMain");
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(dlsym(library, "main"), entry);
    dlclose(library);
}

// A VST2 host lists the macros under the names the editor shows, reads each one's text, and learns from the
// parameter properties which ones step: a choice moves in steps of one choice on the normalised scale (a switch
// when it has two), the rest are continuous; no integer range is claimed, which hosts would write back unscaled.
TEST_F(JuceVst2EntryTest, HostsLearnTheEditorsNamesAndWhichMacrosStep)
{
    cRawVst2Effect effect(hostCallback);
    ASSERT_NE(effect.get(), nullptr);
    const struct
    {
        const char* name;
        int steps; // 0: continuous
        float value;
        const char* text;
    } macros[] = {
        {"Algorithm", 3, 1.0f, "Natural Slow"}, {"Mode", 3, 0.5f, "Snare"},    {"Attack", 0, 0.0f, "-100%"},
        {"Sustain", 0, 0.75f, "50%"},           {"Kick Tightness", 0, 0.5f, "0%"}, {"Snare Body", 0, 1.0f, "100%"},
        {"Bus Presence", 0, 0.25f, "-50%"},     {"Out Level", 0, 1.0f, "12.0 dB"}, {"Limiter", 2, 1.0f, "On"},
        {"Bypass", 2, 0.0f, "Off"},
    };
    ASSERT_EQ(effect.get()->numParams, int(std::size(macros)));
    for (int i = 0; i < effect.get()->numParams; ++i)
    {
        const auto& m = macros[i];
        SCOPED_TRACE(m.name);
        char name[256] = {};
        effect.dispatch(effGetParamName, i, 0, name);
        EXPECT_STREQ(name, m.name);
        cParameterProperties properties{};
        ASSERT_EQ(effect.dispatch(kGetParameterProperties, i, 0, &properties), 1);
        EXPECT_STREQ(properties.label, m.name);
        EXPECT_EQ(std::string(properties.shortLabel), std::string(m.name).substr(0, 7));
        EXPECT_EQ(properties.flags & (kUsesIntegerMinMax | kUsesIntStep), 0);
        if (m.steps == 0)
        {
            EXPECT_EQ(properties.flags, 0);
        }
        else
        {
            EXPECT_EQ(properties.flags, kUsesFloatStep | (m.steps == 2 ? kIsSwitch : 0));
            EXPECT_FLOAT_EQ(properties.stepFloat, 1.0f / float(m.steps - 1));
            EXPECT_FLOAT_EQ(properties.largeStepFloat, properties.stepFloat);
        }
        effect.get()->setParameter(effect.get(), i, m.value);
        char text[256] = {};
        effect.dispatch(effGetParamDisplay, i, 0, text);
        EXPECT_STREQ(text, m.text);
    }
    cParameterProperties none{};
    EXPECT_EQ(effect.dispatch(kGetParameterProperties, effect.get()->numParams, 0, &none), 0);
    EXPECT_EQ(effect.dispatch(kGetParameterProperties, -1, 0, &none), 0);
}

// The value a state chunk holds for member key ("" when it holds none): the chunk is "TAMB" and then pairs of
// NUL-ended texts.
std::string chunkValue(cRawVst2Effect& effect, const std::string& key)
{
    void* data = nullptr;
    const auto size = static_cast<size_t>(effect.dispatch(effGetChunk, 0, 0, &data));
    if (data == nullptr || size < 4)
        return {};
    const std::string chunk(static_cast<const char*>(data) + 4, size - 4);
    std::vector<std::string> texts;
    for (size_t at = 0; at < chunk.size();)
    {
        const size_t end = chunk.find('\0', at);
        texts.push_back(chunk.substr(at, end - at));
        at = end == std::string::npos ? chunk.size() : end + 1;
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
        if (texts[i] == key)
            return texts[i + 1];
    return {};
}

// A host value that is no finite number (a host script's 0/0 or 1/0) changes no macro: the value the host reads
// back, its readout and what the instance saves (and plays) stay as they were, for the continuous macros and the
// choices alike (whose first choice JUCE's parameter would otherwise take).
TEST_F(JuceVst2EntryTest, AHostValueThatIsNoFiniteNumberKeepsEveryMacro)
{
    cRawVst2Effect effect(hostCallback);
    ASSERT_NE(effect.get(), nullptr);
    AEffect* const e = effect.get();
    for (int i = 0; i < e->numParams; ++i)
    {
        char name[256] = {};
        effect.dispatch(effGetParamName, i, 0, name);
        SCOPED_TRACE(name);
        e->setParameter(e, i, 1.0f); // no macro's default, and no choice's first
        const float before = e->getParameter(e, i);
        char shown[256] = {};
        effect.dispatch(effGetParamDisplay, i, 0, shown);
        const std::string saved = chunkValue(effect, "sfx_Limiter");
        for (const float bad : {std::nanf(""), INFINITY, -INFINITY})
        {
            e->setParameter(e, i, bad);
            EXPECT_EQ(e->getParameter(e, i), before) << bad;
            char text[256] = {};
            effect.dispatch(effGetParamDisplay, i, 0, text);
            EXPECT_STREQ(text, shown) << bad;
        }
        if (std::string(name) == "Limiter")
        {
            EXPECT_EQ(saved, "1");
            EXPECT_EQ(chunkValue(effect, "sfx_Limiter"), "1") << "the instance plays the limiter still";
        }
    }
}

// With the bypass macro on, an impulse comes out exactly as late as the latency the instance
// reports, and both are the latency of the host's rate, in every order hosts set it.
TEST_F(JuceVst2EntryTest, BypassDelayFollowsTheHostRateInEveryOrder)
{
    for (const cHostOrder& order : kOrders)
        for (const float rate : {48000.0f, 96000.0f})
        {
            SCOPED_TRACE(testing::Message() << order.name << " at " << rate);
            gHostSampleRate = rate;
            cRawVst2Effect effect(hostCallback);
            ASSERT_NE(effect.get(), nullptr) << dlerror();
            ASSERT_EQ(effect.get()->numInputs, 2);
            order.drive(effect, rate, 512);
            ASSERT_TRUE(effect.setParameter("Bypass", 1.0f));

            std::vector<float> impulse(static_cast<size_t>(rate / 10), 0.0f);
            impulse[100] = 1.0f;
            const auto output = effect.process(impulse, 512);
            EXPECT_EQ(effect.latency(), expectedLatency(rate));
            EXPECT_EQ(firstLoudSample(output) - 100, expectedLatency(rate));
        }
}

// The plug-in's own magnitude response at f for a crossover at fc Hz whose low band has the
// gain g (the high band is the input minus the low band's one-pole low-pass).
double crossoverResponse(double f, double fc, double g, double rate)
{
    const double a = std::exp(-2.0 * std::numbers::pi * fc / rate);
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const std::complex<double> low = (1.0 - a) / (1.0 - a * z);
    return std::abs(1.0 + (g - 1.0) * low);
}

// The amplitude of a steady sine of frequency f in the last half of a signal.
double sineAmplitude(const std::vector<float>& signal, double f, double rate)
{
    const size_t start = signal.size() / 2;
    const size_t periods = static_cast<size_t>(static_cast<double>(signal.size() - start) * f / rate);
    const size_t length = static_cast<size_t>(static_cast<double>(periods) * rate / f);
    double re = 0.0, im = 0.0;
    for (size_t i = start; i < start + length; ++i)
    {
        const double phase = 2.0 * std::numbers::pi * f * static_cast<double>(i) / rate;
        re += signal[i] * std::cos(phase);
        im += signal[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(length);
}

// In snare mode with no body the crossover's low band is raised; steady sines through the
// instance show where the bands split. The split found from the response must be the
// crossover's frequency in hertz at the host's rate, not at the rate of an earlier resume.
TEST_F(JuceVst2EntryTest, CrossoverSplitsAtItsFrequencyAtTheHostRate)
{
    // "Crossover_Freq" 0.68 in snare mode: 20 Hz times 1000 to the power 0.68.
    const double expectedHz = 20.0 * std::pow(1000.0, 0.68);
    for (const float rate : {48000.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        auto respond = [&](double f) {
            cRawVst2Effect effect(hostCallback);
            EXPECT_NE(effect.get(), nullptr);
            if (effect.get() == nullptr)
                return 0.0;
            kOrders[0].drive(effect, rate, 512);
            EXPECT_TRUE(effect.setParameter("Mode", 0.5f));
            EXPECT_TRUE(effect.setParameter("Snare Body", 0.0f));
            EXPECT_TRUE(effect.setParameter("Limiter", 0.0f));
            std::vector<float> sine(static_cast<size_t>(rate));
            for (size_t i = 0; i < sine.size(); ++i)
                sine[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate));
            return sineAmplitude(effect.process(sine, 512), f, rate) / 0.25;
        };
        // Far below the split the low band's gain shows alone.
        const double lowGain = respond(25.0);
        ASSERT_GT(lowGain, 1.1);

        // The split frequency whose response at a probe near it matches the measured one.
        const double probe = 2000.0;
        const double measured = respond(probe);
        double lo = 100.0, hi = 20000.0;
        for (int i = 0; i < 60; ++i)
        {
            const double mid = std::sqrt(lo * hi);
            (crossoverResponse(probe, mid, lowGain, rate) < measured ? lo : hi) = mid;
        }
        const double split = std::sqrt(lo * hi);
        EXPECT_NEAR(split / expectedHz, 1.0, 0.03) << "split at " << split << " Hz, low gain " << lowGain;
        // The same split explains the response an octave above and below the probe.
        for (const double f : {probe / 2.0, probe * 2.0})
            EXPECT_NEAR(respond(f), crossoverResponse(f, split, lowGain, rate), 0.005) << f << " Hz";
    }
}

} // namespace
