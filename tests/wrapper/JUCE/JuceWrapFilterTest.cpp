// The host-facing processor driven as a client wrapper drives it, with fake
// instances behind the reboot proxy.

#include "wrapper/JUCE/JuceWrapFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "platform/PlugWrap/Idlers.h"
#include "tamber/instance/TamberHostParams.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"
#include "wrapper/JUCE/JuceWrapFailureEditor.h"

namespace
{

constexpr int32_t kContinuous = INT_MAX;

struct cFakeParameter
{
    std::string name;
    float defaultValue;
    int32_t steps;
    std::string shown = {}; // the name hosts show; empty: the name
    std::string style = {}; // the product's readout style ("+-%", "idb"); empty: "p<index>=<value x 1000>"
};

// What every fake instance of one test shares, so the test can see instances the proxy made.
struct cFakeWorld
{
    std::vector<cFakeParameter> parameters{{"Gain", 0.25f, kContinuous}};
    int32_t latencyPerKilohertz = 1; // latency in samples = rate / 1000 x this
    bool echoHostChanges = false;    // a faulty plug that answers setParam by moving the parameter itself
    PlugWrap::tPlugState bootState{{"Gain", "boot"}};
    std::atomic<int32_t> created{0};
    std::atomic<int32_t> alive{0};
    bool hasEditor = true; // the product's "HasEditor"
    // A shaper-like plug: each output is twice its input, delayed by the latency it reports.
    bool doublesDelayedInput = false;
    // Instances made from now on failed to boot: they leave each block as the host gave it and report no latency.
    bool bootFails = false;
};

// An instance: its number shows in the audio it writes; what the wrapper calls is recorded.
class cFakePlug : public PlugWrap::iPlug
{
public:
    cFakePlug(cFakeWorld& world, PlugWrap::iHost* host)
        : world(world), host(host), id(++world.created), failedBoot(world.bootFails), state(world.bootState)
    {
        ++world.alive;
    }
    ~cFakePlug() override
    {
        alive = 0;
        --world.alive;
    }

    bool hasEditor() override { return world.hasEditor; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override { return nullptr; }
    int32_t getWidth() override { return 400; }
    int32_t getHeight() override { return 300; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return 30.0f; }
    int32_t getParamCount() override { return static_cast<int32_t>(world.parameters.size()); }
    const char* getParamName(int32_t i) override { return world.parameters[static_cast<size_t>(i)].name.c_str(); }
    const char* getParamDisplayName(int32_t i) override
    {
        const cFakeParameter& p = world.parameters[static_cast<size_t>(i)];
        return (p.shown.empty() ? p.name : p.shown).c_str();
    }
    float getParamDefault(int32_t i) override { return world.parameters[static_cast<size_t>(i)].defaultValue; }
    int32_t getParamStepCount(int32_t i) override { return world.parameters[static_cast<size_t>(i)].steps; }
    int32_t getLatencySamples(float rate) override
    {
        return failedBoot ? 0 : static_cast<int32_t>(rate / 1000.0f) * world.latencyPerKilohertz;
    }
    bool isUsingLegacyAutomationParamIds() override { return true; }
    // The value its state holds under the parameter's name (as the instance's store would), else 0.
    float getParam(int32_t i) override
    {
        const auto it = state.find(world.parameters[static_cast<size_t>(i)].name);
        float value = 0.0f;
        if (it != state.end())
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
        return value;
    }
    std::string getParamAsText(int32_t i, float value) override
    {
        if (const std::string& style = world.parameters[static_cast<size_t>(i)].style; !style.empty())
            return formatHostTextStyle(style, value);
        return "p" + std::to_string(i) + "=" + std::to_string(static_cast<int>(value * 1000.0f + 0.5f));
    }
    void setParam(int32_t index, float value) noexcept override
    {
        if (hostChanges.size() < 64) // automation threads may send without end
            hostChanges.push_back({index, value});
        if (world.echoHostChanges)
            host->setEditParam(index, value);
    }
    void prepare(int32_t ins, int32_t outs, float rate, int32_t, bool) override
    {
        preparedChannels = {ins, outs};
        preparedRate = rate;
        lines.assign(static_cast<size_t>(std::max(ins, 0)),
                     std::vector<float>(static_cast<size_t>(std::max(getLatencySamples(rate), 1)), 0.0f));
        linePosition = 0;
    }
    void updateTransport(float tempo, int32_t num, int32_t den, bool playing, double ppq, bool jumped) noexcept override
    {
        transports.push_back({tempo, num, den, playing, ppq, jumped});
    }
    void stopTransport() override { ++stops; }
    void process(int32_t n, float* const* channels, int32_t ins, int32_t outs, int32_t numEvents,
                 const PlugWrap::cMidiEvent* events) noexcept override
    {
        midi.assign(events, events + numEvents);
        if (lengths.size() < 64)
        {
            lengths.push_back(n);
            std::vector<int32_t> offsets;
            for (int32_t e = 0; e < numEvents; ++e)
                offsets.push_back(events[e].fSampleOffset);
            midiOffsets.push_back(std::move(offsets));
        }
        if (failedBoot)
            return;
        if (world.doublesDelayedInput)
        {
            doubleDelayed(n, channels, ins, outs);
            return;
        }
        // Reads the instance's own memory: a freed instance shows under the sanitizers.
        for (int32_t c = 0; c < outs; ++c)
            for (int32_t s = 0; s < n; ++s)
                channels[c][s] = static_cast<float>(id * alive);
    }
    // Output c is twice input c (modulo the inputs) as it came in one latency earlier; silence without inputs.
    void doubleDelayed(int32_t n, float* const* channels, int32_t ins, int32_t outs) noexcept
    {
        const int32_t lineCount = std::min(ins, static_cast<int32_t>(lines.size()));
        const int32_t latency = getLatencySamples(preparedRate);
        for (int32_t s = 0; s < n; ++s)
        {
            std::array<float, 8> delayed{};
            for (int32_t c = 0; c < lineCount && c < 8; ++c)
            {
                std::vector<float>& line = lines[static_cast<size_t>(c)];
                delayed[static_cast<size_t>(c)] = latency > 0 ? line[linePosition] : channels[c][s];
                line[linePosition] = channels[c][s];
            }
            if (latency > 0)
                linePosition = (linePosition + 1) % static_cast<size_t>(latency);
            for (int32_t c = 0; c < outs; ++c)
                channels[c][s] = lineCount > 0 ? 2.0f * delayed[static_cast<size_t>(c % lineCount)] : 0.0f;
        }
    }
    void getState(PlugWrap::tPlugState& out) override { out = state; }
    void setState(const PlugWrap::tPlugState& in) override
    {
        state = in;
        ++statesSet;
    }
    void idle() override { ++idles; }

    struct cChange
    {
        int32_t index;
        float value;
    };

    cFakeWorld& world;
    PlugWrap::iHost* host;
    const int32_t id;
    const bool failedBoot;
    int32_t alive = 1;
    PlugWrap::tPlugState state;
    std::vector<cChange> hostChanges;
    std::vector<int32_t> preparedChannels;
    float preparedRate = 0.0f;
    std::vector<PlugWrap::cTransportUpdate> transports;
    std::vector<PlugWrap::cMidiEvent> midi;
    // Per process call (the first 64): its length and its events' offsets.
    std::vector<int32_t> lengths;
    std::vector<std::vector<int32_t>> midiOffsets;
    int32_t stops = 0;
    int32_t statesSet = 0;
    int32_t idles = 0;
    // The delay lines of doubleDelayed, one per input, made by prepare.
    std::vector<std::vector<float>> lines;
    size_t linePosition = 0;
};

// A play head whose record the test sets block by block.
class cFakePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

// Records what a client wrapper would pass on to the host.
class cHostSide : public juce::AudioProcessorListener
{
public:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        changes.push_back({index, value});
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        parameterInfoUpdates += details.parameterInfoChanged ? 1 : 0;
        latencyUpdates += details.latencyChanged ? 1 : 0;
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        gestures.push_back("begin " + std::to_string(index));
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        gestures.push_back("end " + std::to_string(index));
    }
    std::vector<cFakePlug::cChange> changes;
    std::vector<std::string> gestures;
    int parameterInfoUpdates = 0;
    int latencyUpdates = 0;
};

// Mono or stereo in, stereo out; stereo in and out; no input, stereo out.
constexpr const char* kLayouts = R"(return {
    { ["in"] = { { "Input", "mono", true, false } }, out = { { "Output", "stereo", true, false } } },
    { ["in"] = { { "Input", "stereo", true, false } }, out = { { "Output", "stereo", true, false } } },
    { ["in"] = { }, out = { { "Output", "stereo", true, false } } } })";

class JuceWrapFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetAlertsForTesting();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            alerts.push_back(message);
            return true;
        });
    }
    void TearDown() override { resetAlertsForTesting(); }

    cWrapFilterSetup setupWith(PlugWrap::tPlugFactory factory)
    {
        cWrapFilterSetup setup;
        setup.factory = std::move(factory);
        setup.resetServices = [] {};
        setup.readLayouts = [] { return std::make_shared<const cBusLayoutList>(parseBusLayouts(kLayouts, "test")); };
        return setup;
    }

    cWrapFilterSetup fakeSetup()
    {
        return setupWith([this](PlugWrap::iHost* host) -> PlugWrap::iPlug* {
            auto* plug = new cFakePlug(world, host);
            plugs.push_back(plug);
            return plug;
        });
    }

    std::unique_ptr<JuceWrapFilter> makeFilter() { return std::make_unique<JuceWrapFilter>(fakeSetup()); }

    static juce::AudioProcessor::BusesLayout layoutOf(int inputs, int outputs)
    {
        juce::AudioProcessor::BusesLayout layout;
        if (inputs > 0)
            layout.inputBuses.add(juce::AudioChannelSet::canonicalChannelSet(inputs));
        else
            layout.inputBuses.add(juce::AudioChannelSet::disabled());
        layout.outputBuses.add(juce::AudioChannelSet::canonicalChannelSet(outputs));
        return layout;
    }

    cFakeWorld world;
    std::vector<cFakePlug*> plugs; // every instance made, in order (not owned)
    std::vector<std::string> alerts;
};

} // namespace

// One host parameter per plug parameter, in plug order: continuous ones as floats with the plug's
// readouts, stepped ones as choices whose default is the nearest choice; only float parameters
// take the legacy identifiers, and degenerate single-step parameters stay floats.
TEST_F(JuceWrapFilterTest, PublishesOneHostParameterPerPlugParameter)
{
    world.parameters = {{"Gain", 0.25f, kContinuous},
                        {"Mode", 0.5f, 4},
                        {"S7 FLEX1 Cut Hi", 0.1f, kContinuous},
                        {"S7 FLEX1 Cut Lo", 0.3f, 3},
                        {"Single", 0.0f, 1}};
    auto filter = makeFilter();
    ASSERT_TRUE(filter->hasPlug());
    EXPECT_TRUE(alerts.empty());
    const auto& parameters = filter->getParameters();
    ASSERT_EQ(parameters.size(), 5);

    auto* gain = dynamic_cast<juce::AudioParameterFloat*>(parameters[0]);
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->getParameterID(), "Gain");
    EXPECT_EQ(gain->getName(100), "Gain");
    EXPECT_FLOAT_EQ(parameters[0]->getDefaultValue(), 0.25f);
    EXPECT_EQ(parameters[0]->getText(0.5f, 0), "p0=500");
    EXPECT_EQ(parameters[0]->getText(0.5f, 3), "p0=") << "cut to the host's maximum length";

    auto* mode = dynamic_cast<juce::AudioParameterChoice*>(parameters[1]);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->getParameterID(), "Mode");
    EXPECT_EQ(mode->choices, juce::StringArray({"p1=0", "p1=333", "p1=667", "p1=1000"}));
    EXPECT_EQ(mode->getIndex(), 2) << "round(0.5 x 3)";
    EXPECT_FLOAT_EQ(parameters[1]->getDefaultValue(), 2.0f / 3.0f);

    auto* legacy = dynamic_cast<juce::AudioParameterFloat*>(parameters[2]);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->getParameterID(), "S7 KICK1 Cut Hi");
    EXPECT_EQ(legacy->getName(100), "S7 FLEX1 Cut Hi");

    auto* stepped = dynamic_cast<juce::AudioParameterChoice*>(parameters[3]);
    ASSERT_NE(stepped, nullptr);
    EXPECT_EQ(stepped->getParameterID(), "S7 FLEX1 Cut Lo");
    EXPECT_EQ(stepped->getIndex(), 1) << "round(0.3 x 2)";

    ASSERT_NE(dynamic_cast<juce::AudioParameterFloat*>(parameters[4]), nullptr);
    EXPECT_FLOAT_EQ(parameters[4]->getValue(), 0.0f);

    EXPECT_TRUE(filter->isUsingLegacyParamIds());
}

// Hosts see each parameter under the name the plug shows and keep its identifier (what sessions and automation
// are saved under) whatever that name: a float, a choice, one with a legacy identifier. In VST3 the plug's own
// two-step "Bypass" is the processor's bypass parameter, so JUCE's client adds no second one of that name; no
// other format gets one (JUCE's LV2 client would set it from the "enabled" port in every block).
TEST_F(JuceWrapFilterTest, PublishesTheShownNamesUnderUnchangedIdentifiers)
{
    world.parameters = {{"sfx_KickTightness", 0.5f, kContinuous, "Kick Tightness"},
                        {"sfx_Mode", 1.0f, 3, "Mode"},
                        {"S7 FLEX1 Cut Hi", 0.1f, kContinuous, "Flex Cut Hi"},
                        {"sfx_Bypass", 0.0f, 2, "Bypass"}};
    using AP = juce::AudioProcessor;
    for (const AP::WrapperType type : {AP::wrapperType_VST3, AP::wrapperType_LV2, AP::wrapperType_VST})
    {
        SCOPED_TRACE(JuceWrapFilter::wrapperTypeName(type));
        AP::setTypeOfNextNewPlugin(type);
        auto filter = makeFilter();
        AP::setTypeOfNextNewPlugin(AP::wrapperType_Undefined);
        ASSERT_TRUE(filter->hasPlug());
        const auto& parameters = filter->getParameters();
        ASSERT_EQ(parameters.size(), 4);
        const struct
        {
            const char* id;
            const char* name;
        } expected[] = {{"sfx_KickTightness", "Kick Tightness"},
                        {"sfx_Mode", "Mode"},
                        {"S7 KICK1 Cut Hi", "Flex Cut Hi"},
                        {"sfx_Bypass", "Bypass"}};
        for (int i = 0; i < 4; ++i)
        {
            auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameters[i]);
            ASSERT_NE(withId, nullptr);
            EXPECT_EQ(withId->getParameterID(), expected[i].id);
            EXPECT_EQ(parameters[i]->getName(100), expected[i].name);
        }
        EXPECT_EQ(filter->getBypassParameter(), type == AP::wrapperType_VST3 ? parameters[3] : nullptr);
    }
}

// Host automation reaches the plug; the plug's gestures reach the host (and the value comes back to
// the plug once, through setParam); a plug that echoes host changes does not start a round trip.
TEST_F(JuceWrapFilterTest, ParameterChangesTravelBothWaysWithoutRoundTrips)
{
    world.parameters = {{"Gain", 0.25f, kContinuous}, {"Mode", 0.0f, 3}};
    auto filter = makeFilter();
    cHostSide hostSide;
    filter->addListener(&hostSide);
    cFakePlug& plug = *plugs[0];
    juce::AudioProcessorParameter* gain = filter->getParameters()[0];

    gain->setValueNotifyingHost(0.75f);
    ASSERT_EQ(plug.hostChanges.size(), 1u);
    EXPECT_EQ(plug.hostChanges[0].index, 0);
    EXPECT_FLOAT_EQ(plug.hostChanges[0].value, 0.75f);

    plug.hostChanges.clear();
    hostSide.changes.clear();
    PlugWrap::iHost& face = *plug.host; // the proxy
    EXPECT_TRUE(face.beginEditParam(1));
    face.setEditParam(1, 0.5f);
    face.endEditParam(1);
    EXPECT_EQ(hostSide.gestures, (std::vector<std::string>{"begin 1", "end 1"}));
    ASSERT_EQ(hostSide.changes.size(), 1u);
    EXPECT_EQ(hostSide.changes[0].index, 1);
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(filter->getParameters()[1])->getIndex(), 1);
    ASSERT_EQ(plug.hostChanges.size(), 1u) << "the host's value comes back to the plug once";
    EXPECT_FLOAT_EQ(plug.hostChanges[0].value, 0.5f);

    // Indices outside the list are ignored; begin still answers true.
    EXPECT_TRUE(face.beginEditParam(7));
    face.setEditParam(-1, 0.5f);
    face.endEditParam(2);
    EXPECT_EQ(hostSide.changes.size(), 1u);

    // A host ramp across a stepped parameter passes values in between: the plug gets the step the
    // host shows.
    plug.hostChanges.clear();
    juce::AudioProcessorParameter* mode = filter->getParameters()[1];
    mode->setValueNotifyingHost(0.3f);
    ASSERT_EQ(plug.hostChanges.size(), 1u);
    EXPECT_FLOAT_EQ(plug.hostChanges[0].value, 0.5f);
    EXPECT_EQ(mode->getCurrentValueAsText(), "p1=500");

    world.echoHostChanges = true;
    plug.hostChanges.clear();
    hostSide.changes.clear();
    gain->setValueNotifyingHost(0.125f);
    EXPECT_EQ(plug.hostChanges.size(), 1u);
    EXPECT_EQ(hostSide.changes.size(), 1u);
    filter->removeListener(&hostSide);
}

// A host value that is no finite number (a host script's 0/0 or 1/0) is no value: the plug keeps what it plays, and
// the host parameter, which JUCE leaves at NaN (a float) or at its first step (a choice), shows the plug's value
// again. Finite values outside 0..1 still reach the plug limited, as JUCE limits them.
TEST_F(JuceWrapFilterTest, AHostValueThatIsNoFiniteNumberKeepsWhatThePlugPlays)
{
    world.parameters = {{"Gain", 0.25f, kContinuous}, {"Mode", 0.0f, 3}};
    world.bootState = {{"Gain", "0.75"}, {"Mode", "1"}};
    auto filter = makeFilter();
    cFakePlug& plug = *plugs[0];
    const float played[] = {0.75f, 1.0f};
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()})
        for (int index = 0; index < 2; ++index)
        {
            SCOPED_TRACE(testing::Message() << "parameter " << index << " given " << bad);
            juce::AudioProcessorParameter* parameter = filter->getParameters()[index];
            parameter->setValue(played[index]);
            plug.hostChanges.clear();
            parameter->setValueNotifyingHost(bad);
            EXPECT_TRUE(plug.hostChanges.empty()) << "the plug was given " << plug.hostChanges[0].value;
            EXPECT_EQ(parameter->getValue(), played[index]);
        }
    juce::AudioProcessorParameter* gain = filter->getParameters()[0];
    plug.hostChanges.clear();
    gain->setValueNotifyingHost(7.0f);
    ASSERT_EQ(plug.hostChanges.size(), 1u);
    EXPECT_EQ(plug.hostChanges[0].value, 1.0f);
}

// The host latency is the plug's at 44100 Hz from construction; re-preparing at the same rate
// keeps it, a new rate sets it again.
TEST_F(JuceWrapFilterTest, LatencyIsSetAtConstructionAndOnRateChanges)
{
    auto filter = makeFilter();
    EXPECT_EQ(filter->getLatencySamples(), 44);
    world.latencyPerKilohertz = 2;
    filter->prepareToPlay(44100.0, 512);
    EXPECT_EQ(filter->getLatencySamples(), 44);
    filter->prepareToPlay(48000.0, 512);
    EXPECT_EQ(filter->getLatencySamples(), 96);
    EXPECT_EQ(plugs[0]->preparedChannels, (std::vector<int32_t>{1, 2})) << "the first layout: mono in, stereo out";
    EXPECT_FLOAT_EQ(plugs[0]->preparedRate, 48000.0f);
    filter->releaseResources();
    EXPECT_EQ(plugs[0]->stops, 1);
}

// A reboot whose instance delays the audio by another amount, or (its boot failed) not at all, leaves the host
// told the delay that is played: an impulse comes out of the plug, and out of the host's bypass, exactly the
// latency the host is told after the reboot. A reboot at an unchanged latency tells the host nothing.
TEST_F(JuceWrapFilterTest, ARebootTellsTheHostTheLatencyItsInstancePlays)
{
    world.doublesDelayedInput = true;
    constexpr double kRate = 8000.0; // 8 samples of latency at first
    constexpr int kBlock = 64;
    struct cCase
    {
        const char* what;
        bool bootFails;
        int32_t latencyPerKilohertz;
        int expectedLatency;
        int expectedNotices;
    };
    const cCase cases[] = {
        {"the new instance's boot fails", true, 1, 0, 1},
        {"the new instance's latency is twice the old one's", false, 2, 16, 1},
        {"the new instance's latency is the old one's", false, 1, 8, 0},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        world.bootFails = false;
        world.latencyPerKilohertz = 1;
        plugs.clear();
        auto filter = makeFilter();
        ASSERT_TRUE(filter->setBusesLayout(layoutOf(1, 2)));
        filter->prepareToPlay(kRate, kBlock);
        ASSERT_EQ(filter->getLatencySamples(), 8);
        cHostSide hostSide;
        filter->addListener(&hostSide);

        // Blocks of silence (long past any bypass fade), then an impulse: where it comes out on each output,
        // counted from where it went in (-1: nowhere within four blocks).
        juce::MidiBuffer midi;
        const auto measure = [&](bool bypassed) {
            std::array<int, 2> delays{-1, -1};
            for (int b = 0; b < 8; ++b)
            {
                juce::AudioBuffer<float> buffer(2, kBlock);
                buffer.clear();
                if (b == 4)
                    buffer.setSample(0, 0, 1.0f);
                if (bypassed)
                    filter->processBlockBypassed(buffer, midi);
                else
                    filter->processBlock(buffer, midi);
                for (int ch = 0; ch < 2; ++ch)
                    for (int s = 0; s < kBlock; ++s)
                        if (b >= 4 && delays[static_cast<size_t>(ch)] < 0 && std::abs(buffer.getSample(ch, s)) > 0.5f)
                            delays[static_cast<size_t>(ch)] = (b - 4) * kBlock + s;
            }
            return delays;
        };
        EXPECT_EQ(measure(false)[0], 8) << "before the reboot";

        world.bootFails = c.bootFails;
        world.latencyPerKilohertz = c.latencyPerKilohertz;
        plugs.back()->host->requestReboot(3);
        filter->idle();
        ASSERT_EQ(plugs.size(), 2u);
        EXPECT_EQ(filter->getLatencySamples(), c.expectedLatency);
        EXPECT_EQ(hostSide.latencyUpdates, c.expectedNotices);

        const int told = filter->getLatencySamples();
        EXPECT_EQ(measure(false)[0], told) << "the plug's output";
        EXPECT_EQ(measure(true), (std::array<int, 2>{told, told})) << "the bypassed output";
        filter->idle(); // frees the bypass lines the audio road handed back
        EXPECT_EQ(measure(false)[0], told) << "the plug's output after bypass";
        EXPECT_EQ(hostSide.latencyUpdates, c.expectedNotices) << "playing tells the host nothing more";
        filter->removeListener(&hostSide);
    }
}

// In bypass, a mono input reaches both outputs delayed by the latency, continuing the stream the
// processed blocks fed: blended with the plug's output while the switch's fade runs (at most 20 ms),
// then exactly; without inputs the bypassed output is silent.
TEST_F(JuceWrapFilterTest, BypassKeepsMonoInStereoOutAlignedWithTheLatency)
{
    auto filter = makeFilter();
    ASSERT_TRUE(filter->setBusesLayout(layoutOf(1, 2)));
    filter->prepareToPlay(8000.0, 64); // 8 samples of latency
    const int latency = filter->getLatencySamples();
    ASSERT_EQ(latency, 8);

    auto input = [](int t) { return static_cast<float>(t + 1); };
    juce::MidiBuffer midi;
    int t = 0;
    for (int block : {5, 3})
    {
        juce::AudioBuffer<float> buffer(2, block);
        for (int s = 0; s < block; ++s)
            buffer.setSample(0, s, input(t + s));
        filter->processBlock(buffer, midi);
        EXPECT_EQ(buffer.getSample(1, 0), 1.0f) << "processed by instance 1";
        t += block;
    }
    const int bypassBegan = t;
    const int fadeBound = 160; // 20 ms
    for (int block : {4, 9, 200})
    {
        juce::AudioBuffer<float> buffer(2, block);
        for (int s = 0; s < block; ++s)
        {
            buffer.setSample(0, s, input(t + s));
            buffer.setSample(1, s, -7.0f);
        }
        filter->processBlockBypassed(buffer, midi);
        for (int s = 0; s < block; ++s)
        {
            const float expected = t + s >= latency ? input(t + s - latency) : 0.0f;
            ASSERT_EQ(buffer.getSample(1, s), buffer.getSample(0, s)) << "t " << t + s;
            if (t + s - bypassBegan >= fadeBound)
            {
                ASSERT_EQ(buffer.getSample(0, s), expected) << "t " << t + s;
                continue;
            }
            const float plugOutput = 1.0f; // instance 1
            ASSERT_GE(buffer.getSample(0, s), std::min(plugOutput, expected)) << "t " << t + s;
            ASSERT_LE(buffer.getSample(0, s), std::max(plugOutput, expected)) << "t " << t + s;
        }
        t += block;
    }

    ASSERT_TRUE(filter->setBusesLayout(layoutOf(0, 2)));
    filter->prepareToPlay(16000.0, 64);
    juce::AudioBuffer<float> buffer(2, 32);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 32; ++s)
            buffer.setSample(c, s, 0.5f);
    filter->processBlockBypassed(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 32), 0.0f);
}

// Host bypass (VST2's, and LV2's "enabled" port: both land in processBlockBypassed) on a plug that doubles its
// input one latency late, heard on both outputs of a mono input. The plug hears the input all through bypass, so
// once bypass ends it plays the current input, never what it held when bypass began; at each switch the output
// blends the plug's output with the delayed input (both aligned by the latency) without a click; steady bypass
// is the delayed input bit for bit. Switches land at various samples of a block, in blocks played in pieces,
// and back again before a fade has ended.
TEST_F(JuceWrapFilterTest, BypassSwitchesFadeWithoutClicksOrOldAudio)
{
    world.doublesDelayedInput = true;
    constexpr double kRate = 8000.0; // 8 samples of latency
    constexpr int kPrepared = 64;
    constexpr int kSettled = 160; // 20 ms after a switch any fade has ended
    struct cRun
    {
        int count;
        int length;
        bool bypassed;
    };
    struct cCase
    {
        const char* what;
        std::vector<cRun> runs;
    };
    const cCase cases[] = {
        {"blocks of 64, bypassed for ten", {{3, 64, false}, {10, 64, true}, {6, 64, false}}},
        {"odd blocks: each switch at another sample",
         {{1, 37, false}, {1, 53, false}, {1, 11, false}, {2, 64, false}, {1, 45, true}, {1, 17, true},
          {3, 64, true}, {1, 33, true}, {1, 23, false}, {1, 61, false}, {1, 7, false}, {4, 64, false},
          {1, 50, true}, {4, 29, true}, {1, 41, false}, {4, 64, false}}},
        {"blocks longer than prepared, played in pieces", {{2, 200, false}, {2, 300, true}, {3, 300, false}}},
        {"bypassed for one short block, twice in a row",
         {{4, 64, false}, {1, 20, true}, {1, 30, false}, {1, 10, true}, {6, 64, false}}},
        {"switched back within a fade, in pieces", {{3, 64, false}, {1, 100, true}, {1, 150, false},
                                                   {4, 64, true}, {1, 5, false}, {6, 64, false}}},
        {"bypassed from the first block after the prepare", {{5, 64, true}, {6, 64, false}}},
    };
    const auto input = [](int t) {
        return 0.5f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 190.0 * t / kRate + 0.3));
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        plugs.clear();
        auto filter = makeFilter();
        ASSERT_TRUE(filter->setBusesLayout(layoutOf(1, 2)));
        filter->prepareToPlay(kRate, kPrepared);
        const int latency = filter->getLatencySamples();
        ASSERT_EQ(latency, 8);

        // What a listener hears, and how long before each sample the bypass last switched.
        std::vector<float> heard;
        std::vector<bool> bypassed;
        std::vector<int> sinceSwitch;
        int lastSwitch = -kSettled;
        bool wasBypassed = c.runs.front().bypassed; // the stream's start is no switch
        juce::MidiBuffer midi;
        for (const cRun& run : c.runs)
            for (int b = 0; b < run.count; ++b)
            {
                const int t0 = static_cast<int>(heard.size());
                if (run.bypassed != wasBypassed)
                    lastSwitch = t0;
                wasBypassed = run.bypassed;
                juce::AudioBuffer<float> buffer(2, run.length);
                for (int s = 0; s < run.length; ++s)
                {
                    buffer.setSample(0, s, input(t0 + s));
                    buffer.setSample(1, s, -7.0f); // what the host leaves in an output-only channel
                }
                if (run.bypassed)
                    filter->processBlockBypassed(buffer, midi);
                else
                    filter->processBlock(buffer, midi);
                for (int s = 0; s < run.length; ++s)
                {
                    ASSERT_EQ(buffer.getSample(1, s), buffer.getSample(0, s)) << "t " << t0 + s;
                    heard.push_back(buffer.getSample(0, s));
                    bypassed.push_back(run.bypassed);
                    sinceSwitch.push_back(t0 + s - lastSwitch);
                }
            }

        float steadyStep = 0.0f;
        float switchStep = 0.0f;
        for (size_t t = 0; t < heard.size(); ++t)
        {
            const int now = static_cast<int>(t);
            const float dry = now >= latency ? input(now - latency) : 0.0f;
            const float shaped = 2.0f * dry;
            // Only ever a blend of the current input's two forms: no audio from before bypass.
            const float tolerance = 1e-6f;
            ASSERT_GE(heard[t], std::min(dry, shaped) - tolerance) << "t " << t;
            ASSERT_LE(heard[t], std::max(dry, shaped) + tolerance) << "t " << t;
            if (sinceSwitch[t] >= kSettled)
                ASSERT_EQ(heard[t], bypassed[t] ? dry : shaped) << "t " << t << " settled";
            if (t == 0)
                continue;
            const float step = std::abs(heard[t] - heard[t - 1]);
            if (sinceSwitch[t - 1] >= kSettled && sinceSwitch[t] >= kSettled)
                steadyStep = std::max(steadyStep, step);
            else
                switchStep = std::max(switchStep, step);
        }
        ASSERT_GT(steadyStep, 0.1f) << "the steady output swings";
        EXPECT_LE(switchStep, 1.1f * steadyStep) << "a click at a switch";
    }
}

// Text typed into the host (VST3's and VST2's text entry) sets the value whose readout it names, for each kind of
// readout the product's continuous parameters have: its own readouts read back within one step of the readout,
// showing the same text; a number without its unit or beyond the range gives the nearest readout's value; text
// holding no number keeps the value.
TEST_F(JuceWrapFilterTest, TypedTextSetsTheValueItsReadoutNames)
{
    world.parameters = {{"sfx_Attack", 0.5f, kContinuous, "Attack", "+-%"},
                        {"sfx_OutLevel", 0.5f, kContinuous, "Out Level", "idb"}};
    auto filter = makeFilter();
    const auto& parameters = filter->getParameters();
    ASSERT_EQ(parameters.size(), 2);

    // One readout step in normalised terms: percent is 200 (v - 0.5) in whole numbers, dB 24 (v - 0.5) in tenths.
    const float resolutions[] = {1.0f / 200.0f, 1.0f / 240.0f};
    for (int p = 0; p < 2; ++p)
        for (const float v : {0.0f, 0.0012f, 0.1f, 0.25f, 0.4987f, 0.5f, 0.6f, 0.777f, 0.9f, 0.999f, 1.0f})
        {
            const juce::String text = parameters[p]->getText(v, 0);
            SCOPED_TRACE(text.toStdString());
            const float back = parameters[p]->getValueForText(text);
            EXPECT_NEAR(back, v, resolutions[p]);
            EXPECT_EQ(parameters[p]->getText(back, 0), text);
        }

    struct cTyped
    {
        int parameter;
        const char* text;
        float value; // from the readout's law: percent / 200 + 0.5, dB / 24 + 0.5, held to the range
    };
    const cTyped typed[] = {
        {0, "20%", 0.6f},    {0, "20", 0.6f},       {0, " +20 % ", 0.6f},     {0, "-50%", 0.25f},
        {0, "0", 0.5f},      {0, "-100%", 0.0f},    {0, "150%", 1.0f},        {0, "-250", 0.0f},
        {1, "3.0 dB", 0.625f}, {1, "3", 0.625f},    {1, "3dB", 0.625f},       {1, "-6.5 dB", 0.5f - 6.5f / 24.0f},
        {1, "0.26", 0.5f + 0.3f / 24.0f},           {1, "+12", 1.0f},         {1, "-12.0 dB", 0.0f},
    };
    for (const cTyped& t : typed)
    {
        SCOPED_TRACE(t.text);
        EXPECT_NEAR(parameters[t.parameter]->getValueForText(t.text), t.value, 2e-4f);
    }

    parameters[1]->setValueNotifyingHost(0.3f);
    for (const char* text : {"loud", "", "dB"})
        EXPECT_EQ(parameters[1]->getValueForText(text), 0.3f) << '"' << text << '"';
}

// The wrapper's own layout rules come from the product's list.
TEST_F(JuceWrapFilterTest, OffersTheLayoutsOfTheList)
{
    auto filter = makeFilter();
    EXPECT_TRUE(filter->checkBusesLayoutSupported(layoutOf(1, 2)));
    EXPECT_TRUE(filter->checkBusesLayoutSupported(layoutOf(2, 2)));
    EXPECT_TRUE(filter->checkBusesLayoutSupported(layoutOf(0, 2)));
    EXPECT_FALSE(filter->checkBusesLayoutSupported(layoutOf(2, 1)));
}

// The host's MIDI and play head reach the plug in its own terms.
TEST_F(JuceWrapFilterTest, ProcessBlockHandsMidiAndTransportToThePlug)
{
    auto filter = makeFilter();
    cFakePlayHead head;
    filter->setPlayHead(&head);
    filter->prepareToPlay(44100.0, 512);
    cFakePlug& plug = *plugs[0];

    juce::AudioPlayHead::PositionInfo position;
    position.setBpm(90.0);
    position.setTimeSignature(juce::AudioPlayHead::TimeSignature{3, 4});
    position.setIsPlaying(true);
    position.setPpqPosition(8.0);
    head.position = position;

    juce::MidiBuffer midi;
    const juce::uint8 noteOn[] = {0x90, 0x3C, 0x64};
    const juce::uint8 noteOnZero[] = {0x90, 0x3E, 0x00};
    midi.addEvent(noteOn, 3, -5);
    midi.addEvent(noteOnZero, 3, 600);
    juce::AudioBuffer<float> buffer(2, 512);
    filter->processBlock(buffer, midi);

    ASSERT_EQ(plug.transports.size(), 1u);
    EXPECT_EQ(plug.transports[0], (PlugWrap::cTransportUpdate{90.0f, 3, 4, true, 8.0, true}));
    ASSERT_EQ(plug.midi.size(), 2u);
    EXPECT_EQ(plug.midi[0].fSampleOffset, 0);
    EXPECT_EQ(plug.midi[0].fStatus, 0x90);
    EXPECT_EQ(plug.midi[1].fSampleOffset, 511);
    EXPECT_EQ(plug.midi[1].fStatus, 0x80) << "velocity 0 note-on is a note-off";
    EXPECT_EQ(plug.midi[1].fData1, 0x3E);

    // The next block lands where the last one predicted: no jump.
    position.setPpqPosition(8.0 + 90.0 / 60.0 * 512.0 / 44100.0);
    position.setTimeInSamples(512);
    head.position = position;
    midi.clear();
    filter->processBlock(buffer, midi);
    ASSERT_EQ(plug.transports.size(), 2u);
    EXPECT_FALSE(plug.transports[1].jumped);
    EXPECT_TRUE(plug.midi.empty());
    filter->setPlayHead(nullptr);
}

// A host that runs a block longer than it prepared for: the plug gets it in pieces no longer than
// the prepared size, covering every sample, each piece with its own MIDI at offsets within it.
TEST_F(JuceWrapFilterTest, ABlockLongerThanPreparedReachesThePlugInPieces)
{
    auto filter = makeFilter();
    filter->prepareToPlay(44100.0, 512);
    cFakePlug& plug = *plugs[0];

    juce::MidiBuffer midi;
    const juce::uint8 noteOn[] = {0x90, 0x3C, 0x64};
    for (const int position : {10, 511, 512, 1299})
        midi.addEvent(noteOn, 3, position);
    juce::AudioBuffer<float> buffer(2, 1300);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), -1.0f, 1300);
    filter->processBlock(buffer, midi);

    EXPECT_EQ(plug.lengths, (std::vector<int32_t>{512, 512, 276}));
    EXPECT_EQ(plug.midiOffsets, (std::vector<std::vector<int32_t>>{{10, 511}, {0}, {275}}));
    int unwritten = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1300; ++i)
            unwritten += buffer.getSample(c, i) != static_cast<float>(plug.id);
    EXPECT_EQ(unwritten, 0);

    // A block within the prepared size is handed over whole.
    juce::AudioBuffer<float> shorter(2, 512);
    filter->processBlock(shorter, midi);
    EXPECT_EQ(plug.lengths.back(), 512);
    EXPECT_EQ(plug.lengths.size(), 4u);
}

namespace
{
// A processor without a plug says why: its editor shows the alert, and its one parameter, read-only to the host
// (a meter, not automatable), is named after the failure.
void expectFailureShown(juce::AudioProcessor& processor, const std::string& alert, const std::string& name)
{
    EXPECT_EQ(dynamic_cast<JuceWrapFilter&>(processor).getFailureText(), alert);
    ASSERT_EQ(processor.getParameters().size(), 1);
    const juce::AudioProcessorParameter& parameter = *processor.getParameters()[0];
    EXPECT_EQ(parameter.getName(100).toStdString(), name);
    EXPECT_FALSE(parameter.isAutomatable());
    EXPECT_EQ(parameter.getCategory(), juce::AudioProcessorParameter::otherMeter);
    ASSERT_TRUE(processor.hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    auto* failureEditor = dynamic_cast<JuceWrapFailureEditor*>(editor.get());
    ASSERT_NE(failureEditor, nullptr);
    std::string lines = alert; // a text editor keeps line ends as "\n"
    lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
    EXPECT_EQ(failureEditor->getText(), lines);
    EXPECT_EQ(failureEditor->getTitle(), name);
    editor.reset();
}
} // namespace

// A factory that throws leaves a processor that passes audio through, after the creation alert; it says why
// in its editor and in the one read-only parameter hosts list.
TEST_F(JuceWrapFilterTest, FailedCreationGivesAPassThroughProcessorThatSaysWhy)
{
    struct Case
    {
        std::function<PlugWrap::iPlug*(PlugWrap::iHost*)> factory;
        std::string alertEnd;
    };
    const Case cases[] = {
        {[](PlugWrap::iHost*) -> PlugWrap::iPlug* { throw std::runtime_error("no instance available"); },
         "createPluginFilter exception: no instance available"},
        {[](PlugWrap::iHost*) -> PlugWrap::iPlug* { throw 42; }, "createPluginFilterunknown exception"},
    };
    for (const Case& c : cases)
    {
        alerts.clear();
        std::unique_ptr<juce::AudioProcessor> processor(createWrapFilter(setupWith(c.factory)));
        ASSERT_NE(processor, nullptr);
        ASSERT_TRUE(processor->setBusesLayout(layoutOf(2, 2)));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0], getFatalErrorMessage(false) + c.alertEnd);

        auto& filter = dynamic_cast<JuceWrapFilter&>(*processor);
        EXPECT_FALSE(filter.hasPlug());
        expectFailureShown(*processor, alerts[0], std::string(getPluginName()) + ": failed to start");
        EXPECT_EQ(processor->getLatencySamples(), 0);
        processor->prepareToPlay(48000.0, 64);
        juce::AudioBuffer<float> buffer(2, 64);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < 64; ++s)
                buffer.setSample(ch, s, static_cast<float>(ch * 100 + s));
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        processor->processBlockBypassed(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < 64; ++s)
                ASSERT_EQ(buffer.getSample(ch, s), static_cast<float>(ch * 100 + s));
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        EXPECT_EQ(state.getSize(), 0u);
        processor->setStateInformation("TAMBk\0v\0", 8);
    }
}

// A processor that could not start (its data was missing this time) still holds the project's settings: the state the
// host restored is what it saves, so a session saved meanwhile (an autosave) loses nothing for when the product
// starts again. The newest restore is the one kept; a session that never restored one saves none.
TEST_F(JuceWrapFilterTest, AProcessorThatCouldNotStartSavesTheStateItWasGiven)
{
    cWrapFilterSetup setup = fakeSetup();
    setup.failure = "the product's data was not found";
    std::unique_ptr<juce::AudioProcessor> processor(createWrapFilter(setup));
    ASSERT_NE(processor, nullptr);
    ASSERT_FALSE(dynamic_cast<JuceWrapFilter&>(*processor).hasPlug());
    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    EXPECT_EQ(saved.getSize(), 0u);

    const std::string older("TAMB#EntryCount\0" "1\0" "Gain\0" "0.25\0", 28);
    const std::string project("TAMB#EntryCount\0" "1\0" "Gain\0" "0.75\0", 28);
    processor->setStateInformation(older.data(), static_cast<int>(older.size()));
    processor->setStateInformation(project.data(), static_cast<int>(project.size()));
    for (int save = 0; save < 2; ++save)
    {
        saved.reset();
        processor->getStateInformation(saved);
        EXPECT_EQ(std::string(static_cast<const char*>(saved.getData()), saved.getSize()), project) << "save " << save;
    }
}

// Layouts that cannot be read (the product's data was not found) leave the built-in stereo layout and no
// plug; the alert names the folders the data was looked for in, and the editor and the host see it.
TEST_F(JuceWrapFilterTest, UnreadableLayoutsGiveAPassThroughProcessorThatSaysWhy)
{
    cWrapFilterSetup setup = fakeSetup();
    setup.readLayouts = []() -> pBusLayoutList { throw std::runtime_error("Could not find the bus layouts file \"BusesLayout.lua\"!"); };
    setup.describeDataSearch = [] { return std::string("looked in \"/a/\", \"/b/\""); };
    std::unique_ptr<juce::AudioProcessor> processor(createWrapFilter(setup));
    ASSERT_NE(processor, nullptr);
    EXPECT_FALSE(dynamic_cast<JuceWrapFilter&>(*processor).hasPlug());
    EXPECT_TRUE(plugs.empty()) << "no instance is booted without the product's layouts";
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], getFatalErrorMessage(false) +
                             "createPluginFilter exception: Could not find the bus layouts file \"BusesLayout.lua\"!\n\n"
                             "looked in \"/a/\", \"/b/\"");
    expectFailureShown(*processor, alerts[0], std::string(getPluginName()) + ": data not found");
    EXPECT_EQ(processor->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE(processor->checkBusesLayoutSupported(layoutOf(1, 2)));
}

// The state blob goes through the processor: written from the plug's map, read back into
// another instance; a refused blob leaves the plug's state alone.
TEST_F(JuceWrapFilterTest, StateBlobRoundTripsThroughTheProcessor)
{
    world.bootState = {{"A", "1"}, {"Gain", "0.5"}};
    auto first = makeFilter();
    juce::MemoryBlock blob;
    first->getStateInformation(blob);
    const std::string expected("TAMB#EntryCount\0" "2\0" "A\0" "1\0" "Gain\0" "0.5\0", 31);
    EXPECT_EQ(std::string(static_cast<const char*>(blob.getData()), blob.getSize()), expected);

    world.bootState = {{"Gain", "boot"}};
    auto second = makeFilter();
    second->setStateInformation("tamb\0\0", 6);
    EXPECT_EQ(plugs[1]->statesSet, 0);
    second->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    EXPECT_EQ(plugs[1]->state, (PlugWrap::tPlugState{{"A", "1"}, {"Gain", "0.5"}}));
}

// A restored state's values are what the host then shows, continuous and stepped alike, so the
// host's next write-back keeps the restored sound; nothing is sent back to the plug, and the
// host is told to read its parameters again.
TEST_F(JuceWrapFilterTest, RestoredStateIsWhatTheHostShows)
{
    world.parameters = {{"Gain", 0.25f, kContinuous}, {"Mode", 0.0f, 3}};
    world.bootState = {{"Gain", "0.25"}, {"Mode", "0"}};
    auto filter = makeFilter();
    cHostSide host;
    filter->addListener(&host);
    const auto& parameters = filter->getParameters();
    ASSERT_EQ(parameters.size(), 2);
    EXPECT_FLOAT_EQ(parameters[0]->getValue(), 0.25f);

    const char blob[] = "TAMBGain\0" "0.75\0Mode\0" "0.5\0";
    filter->setStateInformation(blob, static_cast<int>(sizeof blob - 1));
    EXPECT_FLOAT_EQ(parameters[0]->getValue(), 0.75f);
    EXPECT_FLOAT_EQ(parameters[1]->getValue(), 0.5f);
    EXPECT_EQ(parameters[1]->getCurrentValueAsText(), "p1=500");
    EXPECT_TRUE(plugs[0]->hostChanges.empty()) << "the plug was written " << plugs[0]->hostChanges.size() << " times";
    EXPECT_EQ(host.parameterInfoUpdates, 1);

    // The same state again changes nothing the host sees.
    filter->setStateInformation(blob, static_cast<int>(sizeof blob - 1));
    EXPECT_EQ(host.parameterInfoUpdates, 1);
    filter->removeListener(&host);
}

// A plug gesture that changes nothing (a press without a move, a double-click resetting a control to the value it
// has, a move within one step of a stepped parameter) reaches the host not at all; one that does change something
// is one begin before its first change and one end.
TEST_F(JuceWrapFilterTest, AGestureReachesTheHostOnlyWhenItChangesSomething)
{
    world.parameters = {{"Gain", 0.25f, kContinuous}, {"Mode", 0.0f, 3}};
    auto filter = makeFilter();
    cHostSide host;
    filter->addListener(&host);
    cFakePlug& plug = *plugs[0];
    PlugWrap::iHost& face = *plug.host;

    struct cCase
    {
        const char* what;
        int32_t index;
        std::vector<float> values;
    };
    const cCase quiet[] = {
        {"press and release", 0, {}},
        {"set to the value it has", 0, {0.25f}},
        {"set twice to the value it has (a double-click)", 0, {0.25f, 0.25f}},
        {"within the step it shows", 1, {0.1f, 0.2f}},
        {"not a number", 0, {std::nanf("")}},
    };
    for (const cCase& c : quiet)
    {
        SCOPED_TRACE(c.what);
        face.beginEditParam(c.index);
        for (const float v : c.values)
            face.setEditParam(c.index, v);
        face.endEditParam(c.index);
        EXPECT_TRUE(host.gestures.empty());
        EXPECT_TRUE(host.changes.empty());
    }

    face.beginEditParam(0);
    face.setEditParam(0, 0.25f);
    EXPECT_TRUE(host.gestures.empty()) << "nothing changed yet";
    face.setEditParam(0, 0.5f);
    face.setEditParam(0, std::numeric_limits<float>::quiet_NaN()); // not a value: the host keeps 0.5
    face.setEditParam(0, 0.25f); // back where it started: still one gesture with its changes
    face.endEditParam(0);
    face.endEditParam(0); // a second end has nothing to end
    EXPECT_EQ(host.gestures, (std::vector<std::string>{"begin 0", "end 0"}));
    ASSERT_EQ(host.changes.size(), 2u);
    EXPECT_FLOAT_EQ(filter->getParameters()[0]->getValue(), 0.25f);

    // Values a script writes beyond the range reach the host as the normalised values they stand for: a host
    // records what it is handed.
    host.changes.clear();
    face.beginEditParam(0);
    face.setEditParam(0, 1.5f);
    face.setEditParam(0, -2.0f);
    face.endEditParam(0);
    ASSERT_EQ(host.changes.size(), 2u);
    EXPECT_FLOAT_EQ(host.changes[0].value, 1.0f);
    EXPECT_FLOAT_EQ(host.changes[1].value, 0.0f);
    filter->removeListener(&host);
}

// A value the plug changes on its own (a script, a linked control) outside any gesture reaches the
// host as a display update: the host shows it, but records no edit of the user's, and nothing
// comes back to the plug.
TEST_F(JuceWrapFilterTest, AValueThePlugChangesOutsideAGestureIsShownNotEdited)
{
    world.parameters = {{"Gain", 0.25f, kContinuous}, {"Mode", 0.0f, 3}};
    auto filter = makeFilter();
    cHostSide host;
    filter->addListener(&host);
    cFakePlug& plug = *plugs[0];
    PlugWrap::iHost& face = *plug.host;
    juce::AudioProcessorParameter* gain = filter->getParameters()[0];

    face.setEditParam(0, 0.6f);
    EXPECT_FLOAT_EQ(gain->getValue(), 0.6f);
    EXPECT_TRUE(host.changes.empty()) << "no automation edit";
    EXPECT_TRUE(host.gestures.empty());
    EXPECT_TRUE(plug.hostChanges.empty()) << "no echo to the plug";
    EXPECT_EQ(host.parameterInfoUpdates, 0) << "the display update waits for the idle";
    cIdleHandler::idleAll();
    EXPECT_EQ(host.parameterInfoUpdates, 1);
    cIdleHandler::idleAll();
    EXPECT_EQ(host.parameterInfoUpdates, 1) << "one update per batch of shown values";

    // Inside a gesture the same call is the plug's edit, as before.
    face.beginEditParam(0);
    face.setEditParam(0, 0.7f);
    face.endEditParam(0);
    ASSERT_EQ(host.changes.size(), 1u);
    EXPECT_FLOAT_EQ(gain->getValue(), 0.7f);
    plug.hostChanges.clear();
    face.setEditParam(0, 0.2f);
    EXPECT_EQ(host.changes.size(), 1u) << "the gesture ended";
    EXPECT_FLOAT_EQ(gain->getValue(), 0.2f);
    EXPECT_TRUE(plug.hostChanges.empty());
    filter->removeListener(&host);
}

TEST_F(JuceWrapFilterTest, HostFacesNameTheWrapperAndReachTheProcessor)
{
    using AP = juce::AudioProcessor;
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_VST3), "VST3");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_LV2), "LV2");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_VST), "VST");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_Standalone), "Standalone");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_AudioUnit), "AU");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_Undefined), "Undefined");
    EXPECT_EQ(JuceWrapFilter::wrapperTypeName(AP::wrapperType_AudioUnitv3), "Error no getWrapperType!");

    auto filter = makeFilter();
    PlugWrap::iHost& face = *plugs[0]->host;
    EXPECT_EQ(face.getWrapperType(), "Undefined");
    EXPECT_EQ(face.getHost(), static_cast<PlugWrap::iHost*>(filter.get()));
    EXPECT_EQ(face.getHostName(), "Unknown");
    EXPECT_EQ(face.getCommandLine(), "");
}

// The process-wide idle tick reaches the plug while the processor lives, and a reboot asked for
// by the instance happens there; the destroyed processor leaves the idle list.
TEST_F(JuceWrapFilterTest, IdleTicksDriveThePlugAndItsReboots)
{
    world.bootState = {{"Gain", "edited"}};
    auto filter = makeFilter();
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 1u);
    cIdleHandler::idleAll();
    EXPECT_EQ(plugs[0]->idles, 1);

    world.bootState = {{"Gain", "boot"}};
    plugs[0]->host->requestReboot(3);
    cIdleHandler::idleAll();
    ASSERT_EQ(plugs.size(), 2u);
    EXPECT_EQ(plugs[1]->state, (PlugWrap::tPlugState{{"Gain", "edited"}})) << "mode 3 carries the state";
    EXPECT_EQ(filter->getParameters().size(), 1) << "the host keeps its parameters";

    juce::AudioBuffer<float> buffer(2, 16);
    juce::MidiBuffer midi;
    filter->processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(0, 0), 2.0f);
    cIdleHandler::idleAll();
    EXPECT_EQ(world.alive, 1) << "the retired instance went after a processed block";

    filter.reset();
    EXPECT_EQ(cIdleHandler::getIdlerCount(), 0u);
    EXPECT_EQ(world.alive, 0);
}

// The audio thread processes host blocks through the processor without pause and a host thread
// automates a parameter, while the message thread reboots the instance again and again: every
// block and every change reaches a live instance, and every retired one is freed in the end.
TEST_F(JuceWrapFilterTest, ConcurrentRebootsWhileTheHostProcessesAndAutomates)
{
    auto filter = makeFilter();
    filter->prepareToPlay(44100.0, 64);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> blocks{0};
    std::atomic<int32_t> deadBlocks{0};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 64);
        juce::MidiBuffer midi;
        while (!stop)
        {
            filter->processBlock(buffer, midi);
            deadBlocks += buffer.getSample(1, 63) <= 0.0f ? 1 : 0;
            ++blocks;
        }
    });
    std::thread automation([&] {
        juce::AudioProcessorParameter* gain = filter->getParameters()[0];
        for (int i = 0; !stop; ++i)
            gain->setValueNotifyingHost(static_cast<float>(i % 100) / 100.0f);
    });

    for (int reboot = 0; reboot < 100; ++reboot)
    {
        plugs.back()->host->requestReboot(reboot % 2 == 0 ? 1 : 3);
        cIdleHandler::idleAll();
        std::this_thread::yield();
    }
    for (const int32_t before = blocks; blocks < before + 2;)
        std::this_thread::yield();
    stop = true;
    audio.join();
    automation.join();
    cIdleHandler::idleAll();
    EXPECT_EQ(deadBlocks, 0);
    EXPECT_EQ(world.created, 101);
    EXPECT_EQ(world.alive, 1);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The processor's idle timer and parameters live on JUCE's message system.
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}

// The processor offers an editor exactly when its plug has a window; without one the host gets none.
TEST_F(JuceWrapFilterTest, TheEditorFollowsThePlugsHasEditor)
{
    for (const bool has : {true, false})
    {
        world.hasEditor = has;
        auto filter = makeFilter();
        EXPECT_EQ(has, filter->hasEditor());
        if (!has)
        {
            EXPECT_EQ(nullptr, filter->createEditor());
        }
    }
}
