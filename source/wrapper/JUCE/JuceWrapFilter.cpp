#include "wrapper/JUCE/JuceWrapFilter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/PlugWrap/HostParameters.h"
#include "platform/PlugWrap/Idlers.h"
#include "platform/PlugWrap/PlugStateBlob.h"
#include "tamber/instance/TamberAppFolder.h"
#include "tamber/engine/TamberAudioEngineEnvironment.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/instance/TamberInstanceFactory.h"
#include "wrapper/JUCE/JuceConfigurationPicker.h"
#include "wrapper/JUCE/JuceWrapEditorComponent.h"
#include "wrapper/JUCE/JuceWrapFailureEditor.h"
#include "wrapper/JUCE/JuceShellAlerts.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

// Opens a verbose-only trace scope named by the enclosing function's signature.
#define WRAP_TRACE_SCOPE()                                                                         \
    cTraceScope wrapTraceScope_(gTraceFlag);                                                       \
    wrapTraceScope_.enter("%s", __PRETTY_FUNCTION__)

// Catches what a host callback must not let through to the host and logs it.
#define WRAP_CATCH_AND_LOG(where)                                                                  \
    catch (const std::exception& e) { trace("%s exception: %s", where, e.what()); }                \
    catch (...) { trace("%s unknown exception", where); }

namespace
{

// The process-wide idle timer on JUCE's message thread. Created once and never
// destroyed: wrappers torn down late at exit may still unregister.
class cJuceIdleTimer : public iIdleTimer, private juce::Timer
{
public:
    void start(double periodMs) override { startTimer(std::max(1, juce::roundToInt(periodMs))); }
    void stop() override { stopTimer(); }

private:
    void timerCallback() override { cIdleHandler::idleAll(); }
};

void installIdleTimer()
{
    static cJuceIdleTimer* const timer = [] {
        auto* made = new cJuceIdleTimer;
        cIdleHandler::setTimer(made);
        return made;
    }();
    (void)timer;
}

// What the processor offers when the product's layouts cannot be read: a
// stereo output fed from a stereo or a mono input.
pBusLayoutList builtInLayouts()
{
    cBusLayout layout;
    layout.inputs.push_back({"Input", true, false, true, true});
    layout.outputs.push_back({"Output", true, false, true, false});
    layout.inputChannels = 2;
    layout.outputChannels = 2;
    return std::make_shared<const cBusLayoutList>(cBusLayoutList{layout});
}

} // namespace

juce::AudioProcessor::BusesProperties JuceWrapFilter::toJuce(const cBusesProperties& buses)
{
    auto channelSet = [](int32_t channels) {
        return channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
    };
    juce::AudioProcessor::BusesProperties properties;
    for (const cBusProperties& bus : buses.inputs)
        properties = properties.withInput(bus.name, channelSet(bus.channels), bus.activeByDefault);
    for (const cBusProperties& bus : buses.outputs)
        properties = properties.withOutput(bus.name, channelSet(bus.channels), bus.activeByDefault);
    return properties;
}

namespace
{

// The plug parameter a host change is being forwarded for on this thread (-1: none). A plug
// that answered such a change by moving the same parameter would start an endless round trip
// through the host; that echo is dropped.
thread_local int32_t tHostWriteIndex = -1;
// The host parameter being given the plug's own value on this thread (-1: none); the change
// notice it sends must not reach the plug again.
thread_local int32_t tShownPlugValueIndex = -1;

class cHostWriteScope
{
public:
    explicit cHostWriteScope(int32_t index) noexcept : previous(tHostWriteIndex) { tHostWriteIndex = index; }
    ~cHostWriteScope() { tHostWriteIndex = previous; }

    cHostWriteScope(const cHostWriteScope&) = delete;
    cHostWriteScope& operator=(const cHostWriteScope&) = delete;

private:
    int32_t previous;
};

// One plug parameter as it is published, gathered before anything is added to the processor: the identifier
// hosts save sessions and automation under, and the name they show.
struct cParameterDescription
{
    std::string id;
    std::string name;
    float defaultValue = 0.0f;
    int32_t steps = 0;
    juce::StringArray choices;
};

// The name JUCE's VST3 client gives the bypass parameter it adds when the processor has none.
const std::string kBypassName = "Bypass";

// JUCE's choice parameter needs two choices at least; a parameter with fewer is published as a float. A choice
// reaches every format as a stepped parameter with its choices' texts (LV2: an integer property whose scale
// points carry them, see JuceLv2Turtle.h).
bool publishAsChoice(int32_t steps)
{
    return steps >= 2 && PlugWrap::isChoiceParameter(steps);
}

/** Whether value, set on parameter, would show the host anything new: for a stepped parameter another step. */
bool changesParameter(const juce::AudioProcessorParameter& parameter, float value)
{
    const float current = parameter.getValue();
    const int steps = parameter.getNumSteps();
    if (steps > 1 && steps < juce::AudioProcessor::getDefaultNumParameterSteps())
    {
        const auto last = static_cast<float>(steps - 1);
        return juce::roundToInt(value * last) != juce::roundToInt(current * last);
    }
    return value != current;
}

// How finely typed text is matched against a readout: finer than any readout the product shows (its
// percentages and tenths of a dB are 1/200 and 1/240 of the range).
constexpr int kTextSweepSteps = 10000;

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first number in text ("20%", "+20", "-3.5 dB", "<50"), read in the C locale as readouts print; false when
// the text holds none.
bool readFirstNumber(std::string_view text, double& number)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (!digit(text[i]) && !(text[i] == '.' && i + 1 < text.size() && digit(text[i + 1])))
            continue;
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (error != std::errc() || !std::isfinite(value))
            return false;
        number = i > 0 && text[i - 1] == '-' ? -value : value;
        return true;
    }
    return false;
}

// The first run of neighbouring sweep steps that hold the best match so far.
struct cSweepRun
{
    int first = -1;
    int last = -1;

    void start(int step) noexcept { first = last = step; }
    void extend(int step) noexcept
    {
        if (first < 0)
            start(step);
        else if (last == step - 1)
            last = step;
    }
    bool found() const noexcept { return first >= 0; }
    // A run that reaches an end of the range stands for that end ("-100%" is 0, not a step above it); any other
    // for its middle, the value its readout rounds from.
    float value(float current) const noexcept
    {
        if (first == 0 && last == kTextSweepSteps)
            return current;
        if (first == 0)
            return 0.0f;
        if (last == kTextSweepSteps)
            return 1.0f;
        return static_cast<float>(0.5 * (first + last) / kTextSweepSteps);
    }
};

} // namespace

struct JuceWrapFilter::cLayouts
{
    pBusLayoutList list;
    cBusesProperties buses;
    std::exception_ptr failure;

    static cLayouts load(const cWrapFilterSetup& setup)
    {
        cLayouts loaded;
        try
        {
            if (setup.readLayouts)
                loaded.list = setup.readLayouts();
            if (loaded.list != nullptr)
                loaded.buses = buildBusesProperties(*loaded.list);
        }
        catch (...)
        {
            loaded.failure = std::current_exception();
            loaded.list = nullptr;
        }
        if (loaded.list == nullptr)
        {
            loaded.list = builtInLayouts();
            loaded.buses = buildBusesProperties(*loaded.list);
        }
        return loaded;
    }
};

cWrapFilterSetup JuceWrapFilter::productSetup()
{
    cWrapFilterSetup setup;
    setup.factory = createTamberInstance;
    // The scan cache outlives the services object: a full reboot empties it too, so the disk is read again.
    setup.resetServices = resetTamberGlobalsAndScanCache;
    setup.readLayouts = [] { return readBusLayouts(makeGlobalsBusLayoutReader(getTamberGlobals())); };
    setup.describeDataSearch = [] { return "The product's data was looked for in " + describeAppFolderCandidates() + "."; };
    return setup;
}

JuceWrapFilter::JuceWrapFilter(const cWrapFilterSetup& setup) : JuceWrapFilter(setup, cLayouts::load(setup)) {}

JuceWrapFilter::JuceWrapFilter(const cWrapFilterSetup& setup, cLayouts loaded)
    : juce::AudioProcessor(toJuce(loaded.buses)), layouts(std::move(loaded.list))
{
    cTraceScope scope(gTraceFlag);
    scope.enter("JuceWrapFilter::JuceWrapFilter()");
    // Without its layouts the product cannot run; the processor stays a pass-through.
    if (!setup.failure.empty())
        showFailure(setup, setup.failure);
    else if (loaded.failure)
        showFailure(setup, creationFailureText(loaded.failure));
    else if (setup.factory)
        attachPlug(setup);
}

std::string JuceWrapFilter::failureParameterName(const std::string& text)
{
    const std::string product = getPluginName();
    if (text.find(kBusLayoutsMissingMessage) != std::string::npos)
        return product + ": data not found";
    return product + ": failed to start";
}

void JuceWrapFilter::showFailure(const cWrapFilterSetup& setup, std::string text)
{
    try
    {
        if (setup.describeDataSearch)
            text += "\n\n" + setup.describeDataSearch();
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::showFailure")
    failureText = text;
    // A plug-in shows the alert in its editor, which the host embeds: a desktop window of the plug-in's own, opened
    // from its message thread, can bring the host down under X. The standalone program opens the window.
    if (wrapperType == wrapperType_Standalone || wrapperType == wrapperType_Undefined)
        showAlert(failureText);
    else
        trace("%s", failureText.c_str());
    const std::string name = failureParameterName(failureText);
    // A meter to JUCE's clients: read-only in VST3, not automatable in VST2. Its readout says where to look, in
    // few enough characters that every host shows it whole (JUCE's VST2 client hands a host 24 at most).
    auto* parameter = new juce::AudioParameterFloat(
        juce::ParameterID("failure", 1), name, juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f,
        juce::AudioParameterFloatAttributes()
            .withAutomatable(false)
            .withCategory(juce::AudioProcessorParameter::otherMeter)
            .withStringFromValueFunction([](float, int) { return juce::String(kFailureReadout); }));
    addParameter(parameter);
}

void JuceWrapFilter::attachPlug(const cWrapFilterSetup& setup)
{
    // Everything the host will see is gathered first: a failure part way leaves no plug and
    // no parameter behind, rather than a processor whose parameters belong to no instance.
    std::unique_ptr<PlugWrap::iPlug> made;
    int32_t latency = 0;
    float idleRate = 0.0f;
    bool legacyIds = false;
    std::vector<cParameterDescription> descriptions;
    try
    {
        made.reset(createPlugWrapRebootProxy(this, setup.factory, setup.resetServices));
        latency = made->getLatencySamples(44100.0f);
        legacyIds = made->isUsingLegacyAutomationParamIds();
        idleRate = made->getIdleRate();
        for (int32_t i = 0; i < made->getParamCount(); ++i)
        {
            cParameterDescription d;
            const char* id = made->getParamName(i);
            d.id = id != nullptr ? id : "";
            const char* name = made->getParamDisplayName(i);
            d.name = name != nullptr && *name != '\0' ? name : d.id;
            d.defaultValue = made->getParamDefault(i);
            d.steps = made->getParamStepCount(i);
            if (publishAsChoice(d.steps))
                for (int32_t j = 0; j < d.steps; ++j)
                    d.choices.add(juce::String(made->getParamAsText(i, PlugWrap::choiceValue(j, d.steps))));
            descriptions.push_back(std::move(d));
        }
    }
    catch (...)
    {
        made.reset();
        showFailure(setup, creationFailureText(std::current_exception()));
        return;
    }

    plug = std::move(made);
    usingLegacyParamIds = legacyIds;
    setLatencySamples(latency);
    installIdleTimer();
    registerIdler(this, 1000.0 / static_cast<double>(idleRate));
    idlerRegistered = true;

    for (size_t i = 0; i < descriptions.size(); ++i)
    {
        const cParameterDescription& d = descriptions[i];
        const int32_t index = static_cast<int32_t>(i);
        juce::AudioProcessorParameter* parameter = nullptr;
        if (publishAsChoice(d.steps))
        {
            parameter = new juce::AudioParameterChoice(juce::ParameterID(d.id, 1), d.name, d.choices,
                                                       PlugWrap::choiceDefaultIndex(d.defaultValue, d.steps));
        }
        else
        {
            auto text = [this, index](float value, int maximumLength) {
                juce::String readout;
                try
                {
                    if (plug != nullptr)
                        readout = juce::String(plug->getParamAsText(index, value));
                }
                WRAP_CATCH_AND_LOG("JuceWrapFilter parameter text")
                return maximumLength > 0 ? readout.substring(0, maximumLength) : readout;
            };
            auto value = [this, index](const juce::String& typed) { return valueFromText(index, typed); };
            parameter = new juce::AudioParameterFloat(
                juce::ParameterID(PlugWrap::floatParameterId(d.id), 1), d.name,
                juce::NormalisableRange<float>(0.0f, 1.0f, 0.0f, 1.0f, false), d.defaultValue,
                juce::AudioParameterFloatAttributes()
                    .withStringFromValueFunction(std::move(text))
                    .withValueFromStringFunction(std::move(value)));
        }
        addParameter(parameter);
        parameter->addListener(this);
        hostParameters.push_back(parameter);
        if (d.steps == 2 && d.name == kBypassName && plugBypass == nullptr)
            plugBypass = parameter;
    }
    gestures = std::make_unique<std::atomic<eGesture>[]>(hostParameters.size());
}

// A host hands typed text back to the parameter (VST3's and VST2's text entry): the readout the plug shows
// ("20%", "3.0 dB"), or a bare number. The plug's readout is the one law between the two, whatever its shape
// (linear, logarithmic, falling, with words), so a sweep of the range inverts it: first the values whose readout
// is the text itself, else those whose readout's number is nearest the number typed. Text holding no number
// keeps the value the host has.
float JuceWrapFilter::valueFromText(int32_t index, const juce::String& text) const
{
    const juce::AudioProcessorParameter* parameter = findHostParameter(index);
    const float current = parameter != nullptr ? parameter->getValue() : 0.0f;
    try
    {
        if (plug == nullptr)
            return current;
        const std::string typedText = text.toStdString();
        const std::string_view typed = trimmed(typedText);
        double typedNumber = 0.0;
        const bool hasNumber = readFirstNumber(typed, typedNumber);
        cSweepRun exact;
        cSweepRun nearest;
        double nearestDistance = std::numeric_limits<double>::infinity();
        for (int step = 0; step <= kTextSweepSteps; ++step)
        {
            const float value = static_cast<float>(static_cast<double>(step) / kTextSweepSteps);
            const std::string readout = plug->getParamAsText(index, value);
            if (trimmed(readout) == typed)
                exact.extend(step);
            if (exact.found() && exact.last != step)
                break; // the first run of the text has ended
            double shownNumber = 0.0;
            if (exact.found() || !hasNumber || !readFirstNumber(readout, shownNumber))
                continue;
            const double distance = std::abs(shownNumber - typedNumber);
            if (distance < nearestDistance)
            {
                nearestDistance = distance;
                nearest.start(step);
            }
            else if (distance == nearestDistance)
                nearest.extend(step);
        }
        if (exact.found())
            return exact.value(current);
        if (nearest.found())
            return nearest.value(current);
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter parameter value from text")
    return current;
}

JuceWrapFilter::~JuceWrapFilter()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual JuceWrapFilter::~JuceWrapFilter()");
    if (idlerRegistered)
        unregisterIdler(this);
    // A host that destroys the processor before its editors: each lets go of its window (the proxy chain) now, so
    // its own destruction later reaches neither the freed plug nor this processor.
    editorAnchor->processorGone();
    // The member is null before the proxy (and its instances) go.
    plug.reset();
    delete offeredBypassLines.exchange(nullptr);
    freeRetiredBypassLines();
}

namespace
{
thread_local int tLastMadeAudioChannels = 0;
thread_local JuceWrapFilter* tLastMadeFilter = nullptr;

juce::AudioProcessor* noteMade(JuceWrapFilter* made) noexcept
{
    if (made != nullptr)
        tLastMadeAudioChannels = made->getTotalNumInputChannels() + made->getTotalNumOutputChannels();
    tLastMadeFilter = made;
    return made;
}
} // namespace

int lastMadeProcessorAudioChannels() noexcept
{
    return tLastMadeAudioChannels;
}

JuceWrapFilter* takeLastMadeFilter() noexcept
{
    return std::exchange(tLastMadeFilter, nullptr);
}

juce::AudioProcessor* createWrapFilter(const cWrapFilterSetup& setup)
{
    try
    {
        return noteMade(new JuceWrapFilter(setup));
    }
    catch (...)
    {
        showAlert(JuceWrapFilter::creationFailureText(std::current_exception()));
    }
    // Client wrappers crash on a missing processor: a pass-through one is the least harm.
    try
    {
        return noteMade(new JuceWrapFilter(cWrapFilterSetup{}));
    }
    WRAP_CATCH_AND_LOG("createWrapFilter")
    return nullptr;
}

std::string JuceWrapFilter::creationFailureText(std::exception_ptr failure)
{
    try
    {
        if (failure)
            std::rethrow_exception(failure);
    }
    catch (const std::bad_alloc& e)
    {
        return getFatalErrorMessage(true) + "createPluginFilter exception: " + e.what();
    }
    catch (const std::exception& e)
    {
        return getFatalErrorMessage(false) + "createPluginFilter exception: " + e.what();
    }
    catch (...)
    {
    }
    return getFatalErrorMessage(false) + "createPluginFilterunknown exception";
}

const juce::String JuceWrapFilter::getName() const
{
    WRAP_TRACE_SCOPE();
    return "Brindle";
}

void JuceWrapFilter::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    WRAP_TRACE_SCOPE();
    if (plug == nullptr)
        return;
    try
    {
        // No block runs meanwhile: lines a reboot offered (they delay by what the host was told) are taken here.
        if (PlugWrap::cBypassDelayLines* offered = offeredBypassLines.exchange(nullptr))
        {
            bypassLines.swap(*offered);
            delete offered;
        }
        freeRetiredBypassLines();
        const double oldSampleRate = sampleRate;
        sampleRate = newSampleRate;
        preparedBlockSize = std::max(1, maximumExpectedSamplesPerBlock);
        const int numInputs = getTotalNumInputChannels();
        plug->prepare(numInputs, getTotalNumOutputChannels(), static_cast<float>(newSampleRate),
                      maximumExpectedSamplesPerBlock, isNonRealtime());
        const int latency = plug->getLatencySamples(static_cast<float>(newSampleRate));
        // At an unchanged rate the host keeps the latency it was told before.
        const bool rateChanged = newSampleRate != oldSampleRate;
        if (rateChanged)
            setLatencySamples(latency);
        bypassLines.prepare(numInputs, latency, rateChanged);
        midiConverter.resetRunningStatus();
        // About 10 ms: no click at a switch, and the output follows it at once.
        bypassFadeLength = std::isfinite(newSampleRate) && newSampleRate > 0.0
                               ? std::clamp(static_cast<int>(std::lround(newSampleRate * 0.01)), 1, 1 << 20)
                               : 1;
        bypassFadePosition = bypassFadeLength;
        playedSincePrepare = false;
        bypassScratch.setSize(std::min(kMaxPieceChannels, std::max(numInputs, getTotalNumOutputChannels())),
                              preparedBlockSize);
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::prepareToPlay")
}

void JuceWrapFilter::releaseResources()
{
    WRAP_TRACE_SCOPE();
    if (plug == nullptr)
        return;
    try
    {
        plug->stopTransport();
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::releaseResources")
}

void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    // No plug: the block stays exactly as the host gave it.
    if (plug == nullptr)
        return;
    takeOfferedBypassLines();
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    sendTransport(numSamples);
    convertMidi(midi, numSamples);

    const int numInputs = getTotalNumInputChannels();
    const int numOutputs = std::min(numChannels, getTotalNumOutputChannels());
    float* const* channels = buffer.getArrayOfWritePointers();
    if (!std::exchange(playedSincePrepare, true))
        bypassFadePosition = bypassFadeLength;
    if (bypassFadePosition != bypassFadeLength && fitsBypassScratch(numChannels, numSamples))
    {
        // Bypass has just ended: the plug's output fades in over the delayed input.
        playAcrossBypass(channels, numChannels, numSamples, std::min(numInputs, numChannels), numOutputs, false);
    }
    else
    {
        bypassFadePosition = bypassFadeLength;
        if (numInputs > 0 && numSamples > 0)
            bypassLines.feed(
                std::span<float* const>(channels, static_cast<size_t>(std::min(numInputs, numChannels))),
                numSamples);
        if (numSamples <= preparedBlockSize)
            plug->process(numSamples, channels, numInputs, numOutputs, midiConverter.getCount(),
                          midiConverter.getEvents());
        else
            processInPieces(channels, numChannels, numSamples, numInputs, numOutputs);
    }
    for (int c = numOutputs; c < numChannels; ++c)
        buffer.clear(c, 0, numSamples);
}

// A host may run a block longer than it prepared for (one that promised no bound at all):
// the plug gets it in pieces no longer than its prepare, each with the MIDI that falls in it.
void JuceWrapFilter::processInPieces(float* const* channels, int numChannels, int numSamples, int numInputs,
                                     int numOutputs) noexcept
{
    std::array<float*, kMaxPieceChannels> pieceChannels{};
    const int channelCount = std::min(numChannels, kMaxPieceChannels);
    for (int start = 0; start < numSamples; start += preparedBlockSize)
    {
        const int length = std::min(preparedBlockSize, numSamples - start);
        for (int c = 0; c < channelCount; ++c)
            pieceChannels[static_cast<size_t>(c)] = channels[c] + start;
        const auto events = midiConverter.takePiece(start, length);
        plug->process(length, pieceChannels.data(), std::min(numInputs, channelCount),
                      std::min(numOutputs, channelCount), static_cast<int32_t>(events.size()), events.data());
    }
}

bool JuceWrapFilter::fitsBypassScratch(int numChannels, int numSamples) const noexcept
{
    return numChannels <= bypassScratch.getNumChannels() &&
           std::min(numSamples, preparedBlockSize) <= bypassScratch.getNumSamples();
}

// The plug plays the host's buffer and the bypass lines a copy of it, or (bypassing) the other way round, so that
// the host's buffer ends as what is heard. While bypass is steady it is the delayed input bit for bit; at a
// switch the output moves sample by sample between the two, both aligned by the latency, so neither the jump
// from the shaped sound to the dry one nor the plug's return is heard as a click. A switch during a fade turns
// the fade back from where it stands.
void JuceWrapFilter::playAcrossBypass(float* const* channels, int numChannels, int numSamples, int numInputs,
                                      int numOutputs, bool bypassing) noexcept
{
    std::array<float*, kMaxPieceChannels> pieceChannels{};
    std::array<float*, kMaxPieceChannels> copyChannels{};
    const int step = bypassing ? -1 : 1;
    const int settled = bypassing ? 0 : bypassFadeLength;
    const int pieceSize = std::min(preparedBlockSize, bypassScratch.getNumSamples());
    const auto fadeLength = static_cast<float>(bypassFadeLength);
    for (int start = 0; start < numSamples; start += pieceSize)
    {
        const int length = std::min(pieceSize, numSamples - start);
        for (int c = 0; c < numChannels; ++c)
        {
            pieceChannels[static_cast<size_t>(c)] = channels[c] + start;
            copyChannels[static_cast<size_t>(c)] = bypassScratch.getWritePointer(c);
            juce::FloatVectorOperations::copy(copyChannels[static_cast<size_t>(c)], channels[c] + start, length);
        }
        float* const* played = bypassing ? copyChannels.data() : pieceChannels.data();
        float* const* delayed = bypassing ? pieceChannels.data() : copyChannels.data();
        const auto events = midiConverter.takePiece(start, length);
        plug->process(length, played, numInputs, numOutputs, static_cast<int32_t>(events.size()), events.data());
        bypassLines.playBypassed(std::span<float* const>(delayed, static_cast<size_t>(numChannels)), numOutputs,
                                 length);

        const int from = bypassFadePosition;
        if (from == settled)
            continue;
        for (int c = 0; c < numOutputs; ++c)
        {
            float* out = pieceChannels[static_cast<size_t>(c)];
            const float* wet = played[c];
            const float* dry = delayed[c];
            int position = from;
            for (int s = 0; s < length; ++s)
            {
                position = std::clamp(position + step, 0, bypassFadeLength);
                if (position == 0)
                    out[s] = dry[s];
                else if (position == bypassFadeLength)
                    out[s] = wet[s];
                else
                {
                    const float share = static_cast<float>(position) / fadeLength;
                    out[s] = share * wet[s] + (1.0f - share) * dry[s];
                }
            }
        }
        bypassFadePosition = std::clamp(from + step * length, 0, bypassFadeLength);
    }
}

void JuceWrapFilter::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (plug == nullptr)
    {
        juce::AudioProcessor::processBlockBypassed(buffer, midi);
        return;
    }
    takeOfferedBypassLines();
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    if (!std::exchange(playedSincePrepare, true))
        bypassFadePosition = 0; // a stream that begins bypassed is the delayed input from its first sample
    if (!fitsBypassScratch(numChannels, numSamples))
    {
        // A block beyond what was prepared (or none prepared yet): the delayed input alone.
        bypassFadePosition = 0;
        bypassLines.playBypassed(
            std::span<float* const>(buffer.getArrayOfWritePointers(), static_cast<size_t>(numChannels)),
            getTotalNumOutputChannels(), numSamples);
        return;
    }
    // The plug hears the host's transport and MIDI as when it is heard, so nothing of it is stale afterwards.
    sendTransport(numSamples);
    convertMidi(midi, numSamples);
    const int numOutputs = std::min(numChannels, getTotalNumOutputChannels());
    playAcrossBypass(buffer.getArrayOfWritePointers(), numChannels, numSamples,
                     std::min(getTotalNumInputChannels(), numChannels), numOutputs, true);
}

void JuceWrapFilter::takeOfferedBypassLines() noexcept
{
    // One slot for lines handed back: a later offer waits until the idle freed the last ones.
    if (retiredBypassLines.load(std::memory_order_acquire) != nullptr)
        return;
    PlugWrap::cBypassDelayLines* const offered = offeredBypassLines.exchange(nullptr, std::memory_order_acq_rel);
    if (offered == nullptr)
        return;
    bypassLines.swap(*offered);
    retiredBypassLines.store(offered, std::memory_order_release);
}

void JuceWrapFilter::freeRetiredBypassLines() noexcept
{
    delete retiredBypassLines.exchange(nullptr, std::memory_order_acq_rel);
}

void JuceWrapFilter::sendTransport(int numSamples) noexcept
{
    juce::AudioPlayHead* const head = getPlayHead();
    const auto position = head != nullptr ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    if (!position.hasValue())
    {
        transport.reset();
        return;
    }
    PlugWrap::cTransportUpdate update;
    if (transport.next(toHostPosition(*position), numSamples, sampleRate, update))
        plug->updateTransport(update.tempo, update.timeSigNumerator, update.timeSigDenominator, update.playing,
                              update.positionQuarterNotes, update.jumped);
}

void JuceWrapFilter::convertMidi(const juce::MidiBuffer& midi, int numSamples) noexcept
{
    midiConverter.beginBlock(numSamples);
    for (const auto message : midi)
    {
        if (message.numBytes < 1)
            continue;
        midiConverter.add(std::span<const uint8_t>(message.data, static_cast<size_t>(message.numBytes)),
                          message.samplePosition);
    }
}

PlugWrap::cHostPosition JuceWrapFilter::toHostPosition(const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    PlugWrap::cHostPosition p;
    if (const auto signature = position.getTimeSignature())
    {
        p.timeSigNumerator = signature->numerator;
        p.timeSigDenominator = signature->denominator;
    }
    if (const auto loop = position.getLoopPoints())
    {
        p.ppqLoopStart = loop->ppqStart;
        p.ppqLoopEnd = loop->ppqEnd;
    }
    if (const auto frameRate = position.getFrameRate())
    {
        p.frameRate = frameRate->getEffectiveRate();
        p.frameRateDrop = frameRate->isDrop();
    }
    if (const auto seconds = position.getTimeInSeconds())
        p.timeInSeconds = *seconds;
    if (const auto lastBarStart = position.getPpqPositionOfLastBarStart())
        p.ppqPositionOfLastBarStart = *lastBarStart;
    if (const auto ppq = position.getPpqPosition())
        p.ppqPosition = *ppq;
    if (const auto origin = position.getEditOriginTime())
        p.editOriginTime = *origin;
    if (const auto bpm = position.getBpm())
        p.bpm = *bpm;
    if (const auto samples = position.getTimeInSamples())
        p.timeInSamples = *samples;
    p.isPlaying = position.getIsPlaying();
    p.isRecording = position.getIsRecording();
    p.isLooping = position.getIsLooping();
    return p;
}

double JuceWrapFilter::getTailLengthSeconds() const
{
    return 30.0;
}

bool JuceWrapFilter::acceptsMidi() const
{
    WRAP_TRACE_SCOPE();
    return true;
}

bool JuceWrapFilter::producesMidi() const
{
    WRAP_TRACE_SCOPE();
    return true;
}

juce::AudioProcessorParameter* JuceWrapFilter::getBypassParameter() const
{
    return wrapperType == wrapperType_VST3 ? plugBypass : nullptr;
}

// Client wrappers take hasEditor() == true as a promise that createEditor() gives a component.
bool JuceWrapFilter::hasEditor() const
{
    return plug != nullptr ? plug->hasEditor() : !failureText.empty();
}

juce::AudioProcessorEditor* JuceWrapFilter::createEditor()
{
    WRAP_TRACE_SCOPE();
    if (!hasEditor())
        return nullptr;
    try
    {
        if (plug == nullptr)
            return new JuceWrapFailureEditor(*this, failureParameterName(failureText), failureText, editorAnchor);
        return new JuceWrapEditorComponent(*this, *plug, editorAnchor);
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::createEditor")
    return nullptr;
}

int JuceWrapFilter::getNumPrograms()
{
    return 0;
}

int JuceWrapFilter::getCurrentProgram()
{
    return 0;
}

void JuceWrapFilter::setCurrentProgram(int) {}

const juce::String JuceWrapFilter::getProgramName(int)
{
    return {};
}

void JuceWrapFilter::changeProgramName(int, const juce::String&) {}

void JuceWrapFilter::getStateInformation(juce::MemoryBlock& destination)
{
    WRAP_TRACE_SCOPE();
    try
    {
        if (plug == nullptr)
        {
            // The project's settings stay in the session for when the product can start again.
            const std::lock_guard<std::mutex> lock(heldStateLock);
            destination.append(heldState.data(), heldState.size());
            return;
        }
        std::vector<uint8_t> blob;
        PlugWrap::saveStateBlob(plug.get(), blob);
        destination.append(blob.data(), blob.size());
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::getStateInformation")
}

void JuceWrapFilter::setStateInformation(const void* data, int sizeInBytes)
{
    WRAP_TRACE_SCOPE();
    try
    {
        if (plug == nullptr)
        {
            const auto* bytes = static_cast<const uint8_t*>(data);
            const std::lock_guard<std::mutex> lock(heldStateLock);
            if (bytes != nullptr && sizeInBytes > 0)
                heldState.assign(bytes, bytes + sizeInBytes);
            return;
        }
        PlugWrap::restoreStateBlob(plug.get(), data, sizeInBytes);
        showPlugValuesToHost();
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::setStateInformation")
}

// After a state is applied the plug's values are the truth, and the host must show them: else
// the next value the host writes back undoes the restored sound. VST3 hosts read them through
// the edit controller, which JUCE fills from these parameters once a state is set; VST2 hosts
// read them again on the display update; LV2 hosts learn them from the patch messages JUCE
// sends with the next block for every parameter announced changed.
void JuceWrapFilter::showPlugValuesToHost()
{
    if (plug == nullptr)
        return;
    bool changed = false;
    for (size_t i = 0; i < hostParameters.size(); ++i)
    {
        const int32_t index = static_cast<int32_t>(i);
        const float value = plug->getParam(index);
        juce::AudioProcessorParameter* parameter = hostParameters[i];
        if (!std::isfinite(value) || parameter->getValue() == value)
            continue;
        parameter->setValue(juce::jlimit(0.0f, 1.0f, value));
        changed = true;
        if (wrapperType == wrapperType_LV2)
        {
            tShownPlugValueIndex = index;
            parameter->sendValueChangedMessageToListeners(parameter->getValue());
            tShownPlugValueIndex = -1;
        }
    }
    if (changed)
        updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withParameterInfoChanged(true));
}

void JuceWrapFilter::announceValuesToHost()
{
    for (size_t i = 0; i < hostParameters.size(); ++i)
    {
        tShownPlugValueIndex = static_cast<int32_t>(i);
        hostParameters[i]->sendValueChangedMessageToListeners(hostParameters[i]->getValue());
        tShownPlugValueIndex = -1;
    }
}

bool JuceWrapFilter::isBusesLayoutSupported(const BusesLayout& proposed) const
{
    cBusesLayoutProposal proposal;
    for (const auto& bus : proposed.inputBuses)
        proposal.inputs.push_back(bus.size());
    for (const auto& bus : proposed.outputBuses)
        proposal.outputs.push_back(bus.size());
    return ::isBusesLayoutSupported(*layouts, proposal);
}

// ---- PlugWrap::iHost ----------------------------------------------------------------------

juce::AudioProcessorParameter* JuceWrapFilter::findHostParameter(int32_t index) const noexcept
{
    if (plug == nullptr || index < 0 || static_cast<size_t>(index) >= hostParameters.size())
        return nullptr;
    return hostParameters[static_cast<size_t>(index)];
}

// A plug gesture reaches the host only once it changes something: the host hears the begin just before the first
// new value, and an end only after such a begin. A press without a move, or a double-click that resets a control
// to the value it has, records nothing in the host's automation.
bool JuceWrapFilter::beginEditParam(int32_t index)
{
    WRAP_TRACE_SCOPE();
    if (findHostParameter(index) != nullptr)
    {
        eGesture expected = eGesture::none;
        gestures[static_cast<size_t>(index)].compare_exchange_strong(expected, eGesture::begun);
    }
    return true;
}

void JuceWrapFilter::setEditParam(int32_t index, float normalisedValue)
{
    WRAP_TRACE_SCOPE();
    if (index == tHostWriteIndex)
        return;
    auto* parameter = findHostParameter(index);
    if (parameter == nullptr)
        return;
    std::atomic<eGesture>& gesture = gestures[static_cast<size_t>(index)];
    switch (gesture.load())
    {
    case eGesture::none:
        showPlugValueToHost(index, normalisedValue);
        return;
    case eGesture::begun:
        if (!std::isfinite(normalisedValue) ||
            !changesParameter(*parameter, juce::jlimit(0.0f, 1.0f, normalisedValue)))
            return;
        gesture.store(eGesture::told);
        parameter->beginChangeGesture();
        // The host records what it is handed: a normalised value, whatever a script wrote.
        parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, normalisedValue));
        return;
    case eGesture::told:
        if (std::isfinite(normalisedValue))
            parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, normalisedValue));
        return;
    }
}

void JuceWrapFilter::endEditParam(int32_t index)
{
    WRAP_TRACE_SCOPE();
    if (auto* parameter = findHostParameter(index))
        if (gestures[static_cast<size_t>(index)].exchange(eGesture::none) == eGesture::told)
            parameter->endChangeGesture();
}

// VST2 hosts read the values again on the display update the idle sends; LV2 hosts learn them
// from the patch messages JUCE sends with the next block; a VST3 host gets them as output
// parameter changes of the next block (or, on the message thread, from the edit controller).
void JuceWrapFilter::showPlugValueToHost(int32_t index, float value)
{
    juce::AudioProcessorParameter* parameter = findHostParameter(index);
    if (parameter == nullptr || !std::isfinite(value))
        return;
    value = juce::jlimit(0.0f, 1.0f, value);
    if (parameter->getValue() == value)
        return;
    parameter->setValue(value);
    if (wrapperType == wrapperType_LV2 || wrapperType == wrapperType_VST3)
    {
        tShownPlugValueIndex = index;
        parameter->sendValueChangedMessageToListeners(value);
        tShownPlugValueIndex = -1;
    }
    else
        shownValuesPending.store(true);
}

std::string JuceWrapFilter::wrapperTypeName(WrapperType type)
{
    switch (type)
    {
    case wrapperType_Undefined:
        return "Undefined";
    case wrapperType_VST:
        return "VST";
    case wrapperType_VST3:
        return "VST3";
    case wrapperType_AudioUnit:
        return "AU";
    case wrapperType_AAX:
        return "AAX";
    case wrapperType_Standalone:
        return "Standalone";
    case wrapperType_LV2:
        return "LV2";
    default:
        return "Error no getWrapperType!";
    }
}

std::string JuceWrapFilter::getWrapperType()
{
    return wrapperTypeName(wrapperType);
}

std::string JuceWrapFilter::getHostName()
{
    return juce::PluginHostType().getHostDescription();
}

std::string JuceWrapFilter::getCommandLine()
{
    if (wrapperType != wrapperType_Standalone)
        return {};
    return juce::JUCEApplicationBase::getCommandLineParameters().toStdString();
}

void JuceWrapFilter::requestReboot(int32_t) {}

PlugWrap::iHost* JuceWrapFilter::getHost()
{
    return this;
}

// A reboot's new instance may delay the audio by another amount (one whose boot failed not at all): the host must
// align the track by what is played, and a bypass switch must keep the input where the plug's output stands. At an
// unchanged latency the host hears nothing, as at a prepare of an unchanged rate.
void JuceWrapFilter::latencyChanged()
{
    WRAP_TRACE_SCOPE();
    if (plug == nullptr)
        return;
    try
    {
        const int latency = plug->getLatencySamples(static_cast<float>(sampleRate));
        if (latency == getLatencySamples())
            return;
        auto lines = std::make_unique<PlugWrap::cBypassDelayLines>();
        lines->prepare(getTotalNumInputChannels(), latency, true);
        delete offeredBypassLines.exchange(lines.release(), std::memory_order_acq_rel);
        setLatencySamples(latency);
    }
    WRAP_CATCH_AND_LOG("JuceWrapFilter::latencyChanged")
}

// ---- juce::AudioProcessorParameter::Listener and iIdler -----------------------------------

void JuceWrapFilter::parameterValueChanged(int parameterIndex, float newValue)
{
    WRAP_TRACE_SCOPE();
    if (plug == nullptr || parameterIndex == tShownPlugValueIndex)
        return;
    // The plug gets what the host shows: a stepped parameter's own value is already snapped to
    // its step, where a host ramp may pass any value in between.
    juce::AudioProcessorParameter* parameter = findHostParameter(parameterIndex);
    if (!std::isfinite(newValue))
    {
        // No value at all (a host script's 0/0): JUCE's parameter took it as NaN, or as a choice's first step
        // or a side of the range, none of which the host meant. The plug keeps what it plays, and the parameter
        // shows that again.
        try
        {
            const float kept = parameter != nullptr ? plug->getParam(parameterIndex) : 0.0f;
            if (parameter != nullptr && std::isfinite(kept))
                parameter->setValue(juce::jlimit(0.0f, 1.0f, kept));
        }
        catch (...)
        {
        }
        return;
    }
    cHostWriteScope hostWrite(parameterIndex);
    plug->setParam(parameterIndex, parameter != nullptr ? parameter->getValue() : newValue);
}

void JuceWrapFilter::parameterGestureChanged(int, bool)
{
    WRAP_TRACE_SCOPE();
}

void JuceWrapFilter::idle()
{
    freeRetiredBypassLines();
    if (shownValuesPending.exchange(false))
        updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withParameterInfoChanged(true));
    // A failure (a reboot that could not build its instance) reaches the idle handler, which logs it.
    if (plug != nullptr)
        plug->idle();
}

// The first function of the program's own code that a client wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    setAlertFunction(showAlert);
    JuceShellAlerts::install();
    JuceShellAlerts::installKeyState();
    JuceShellAlerts::installMessageLoopStop();
    installEditorDisplayQuery();
    installConfigurationChooser(); // before the first domain resolution, which may ask for it
    // Held until construction has ended, so the layouts and the first instance share one services object.
    pTamberGlobals services;
    try
    {
        // Before any domain is resolved: the data this binary carries, else the installed data.
        useCarriedAppFolder();
        services = getTamberGlobals();
    }
    catch (...)
    {
        cWrapFilterSetup failed;
        failed.failure = JuceWrapFilter::creationFailureText(std::current_exception());
        failed.describeDataSearch = JuceWrapFilter::productSetup().describeDataSearch;
        return createWrapFilter(failed);
    }
    return createWrapFilter(JuceWrapFilter::productSetup());
}
