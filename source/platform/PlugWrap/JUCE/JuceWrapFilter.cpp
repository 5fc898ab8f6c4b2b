/*
 * Adapts JUCE's processor callbacks to the plug interface. prepareToPlay passes the stream's
 * format to the plug and sets up the bypass lines with the latency the plug reports. Each
 * processBlock then sends transport news, converts MIDI, feeds the input to the bypass lines and
 * lets the plug work on the host's buffer, while processBlockBypassed uses the same lines instead
 * of the plug. Callbacks that need the plug return early, or fall back to JUCE, while it is null.
 * createPluginFilter builds the processor for the client wrapper.
 */
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>

#include "tamber/TamberAppFolder.h"
#include "utilities/Trace.h"

// Opens a verbose-only trace scope named by the enclosing function's signature.
#define WRAP_TRACE_SCOPE()                                                                         \
    cTraceScope wrapTraceScope_(gTraceFlag);                                                       \
    wrapTraceScope_.enter("%s", __PRETTY_FUNCTION__)

// The bus description is built before any member exists, so buildBusesProperties must not depend
// on the object's state.
JuceWrapFilter::JuceWrapFilter() : juce::AudioProcessor(buildBusesProperties())
{
    cTraceScope scope(gTraceFlag);
    scope.enter("JuceWrapFilter::JuceWrapFilter()");
}

JuceWrapFilter::~JuceWrapFilter()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("virtual JuceWrapFilter::~JuceWrapFilter()");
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
        // Read before the member is overwritten, since the comparison below needs the rate of the
        // previous call.
        const double oldSampleRate = sampleRate;
        sampleRate = newSampleRate;
        const int numInputs = getTotalNumInputChannels();
        plug->prepare(numInputs, getTotalNumOutputChannels(), static_cast<float>(newSampleRate),
                      maximumExpectedSamplesPerBlock, isNonRealtime());
        const int latency = plug->getLatencySamples(static_cast<float>(newSampleRate));
        // At an unchanged rate the host keeps the latency it was told before.
        const bool rateChanged = newSampleRate != oldSampleRate;
        if (rateChanged)
            setLatencySamples(latency);
        bypassLines.prepare(numInputs, latency, rateChanged);
        // Data bytes at the start of a new stream must not be read under a status left from the
        // old one.
        midiConverter.resetRunningStatus();
    }
    catch (const std::exception& e)
    {
        trace("JuceWrapFilter::prepareToPlay exception: %s", e.what());
    }
    catch (...)
    {
        trace("JuceWrapFilter::prepareToPlay unknown exception");
    }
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
    catch (const std::exception& e)
    {
        trace("JuceWrapFilter::releaseResources exception: %s", e.what());
    }
    catch (...)
    {
        trace("JuceWrapFilter::releaseResources unknown exception");
    }
}

// Nothing called from here may let an exception out: the function is noexcept, so one would end
// the process.
void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    // No plug: the block stays exactly as the host gave it.
    if (plug == nullptr)
        return;
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    // Both calls come before plug->process, so the plug has this block's transport and events when
    // it renders.
    sendTransport(numSamples);
    convertMidi(midi, numSamples);

    const int numInputs = getTotalNumInputChannels();
    const int numOutputs = std::min(numChannels, getTotalNumOutputChannels());
    float* const* channels = buffer.getArrayOfWritePointers();
    // Fed before the plug runs, because the plug gets the same channels for its output and may
    // overwrite the input.
    if (numInputs > 0 && numSamples > 0)
        bypassLines.feed(std::span<float* const>(channels, static_cast<size_t>(std::min(numInputs, numChannels))),
                         numSamples);
    plug->process(numSamples, channels, numInputs, numOutputs, midiConverter.getCount(),
                  midiConverter.getEvents());
    // With 4 buffer channels and 2 outputs, channels 2 and 3 are cleared, so leftover input is not
    // heard as output.
    for (int c = numOutputs; c < numChannels; ++c)
        buffer.clear(c, 0, numSamples);
}

void JuceWrapFilter::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (plug == nullptr)
    {
        // Latency is reported only with a plug, so JUCE's own undelayed bypass fits here.
        juce::AudioProcessor::processBlockBypassed(buffer, midi);
        return;
    }
    // The plug is not run for a bypassed block, so it gets neither transport news nor MIDI.
    bypassLines.playBypassed(
        std::span<float* const>(buffer.getArrayOfWritePointers(), static_cast<size_t>(buffer.getNumChannels())),
        getTotalNumOutputChannels(), buffer.getNumSamples());
}

// Uses the plug unchecked, so the caller must have made sure it is not null.
void JuceWrapFilter::sendTransport(int numSamples) noexcept
{
    juce::AudioPlayHead* const head = getPlayHead();
    const auto position = head != nullptr ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    // A missing play head and one without a position count the same. After the reset, the next
    // record that is playing is reported as a jump, because the remembered one is stopped.
    if (!position.hasValue())
    {
        transport.reset();
        return;
    }
    PlugWrap::cTransportUpdate update;
    // The rate must be the one the host really runs at, since it predicts the next position: 480
    // samples at 120 bpm and 48000 Hz advance it by 120 / 60 x 480 / 48000 = 0.02 quarter notes.
    // While playing on, a record more than 1/64 away from the prediction is a jump.
    if (transport.next(toHostPosition(*position), numSamples, sampleRate, update))
        plug->updateTransport(update.tempo, update.timeSigNumerator, update.timeSigDenominator, update.playing,
                              update.positionQuarterNotes, update.jumped);
}

void JuceWrapFilter::convertMidi(const juce::MidiBuffer& midi, int numSamples) noexcept
{
    // Has to precede the first add, or the last block's events would be sent again.
    midiConverter.beginBlock(numSamples);
    for (const auto message : midi)
    {
        // An empty message has nothing to convert, and a negative length would turn into a huge
        // size_t below.
        if (message.numBytes < 1)
            continue;
        midiConverter.add(std::span<const uint8_t>(message.data, static_cast<size_t>(message.numBytes)),
                          message.samplePosition);
    }
}

// A field the host never gives keeps the same default in every record, so its absence cannot look
// like a transport change.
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
        // The effective rate includes pull-down: a base of 30 with pull-down gives 30 / 1.001,
        // about 29.97. Drop-frame counting is a separate flag.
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

// Must agree with createEditor, which returns null as long as this is false.
bool JuceWrapFilter::hasEditor() const
{
    return false;
}

juce::AudioProcessorEditor* JuceWrapFilter::createEditor()
{
    WRAP_TRACE_SCOPE();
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

void JuceWrapFilter::setCurrentProgram(int index) {}

const juce::String JuceWrapFilter::getProgramName(int index)
{
    return {};
}

void JuceWrapFilter::changeProgramName(int index, const juce::String& newName) {}

void JuceWrapFilter::getStateInformation(juce::MemoryBlock& destination)
{
    WRAP_TRACE_SCOPE();
}

void JuceWrapFilter::setStateInformation(const void* data, int sizeInBytes)
{
    WRAP_TRACE_SCOPE();
}

// Until the product's layout list is read, the processor offers what the
// product ships: a stereo output fed from a stereo or a mono input.
juce::AudioProcessor::BusesProperties JuceWrapFilter::buildBusesProperties()
{
    return BusesProperties()
        .withInput("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

bool JuceWrapFilter::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    // Mono input is taken only with stereo output; mono to mono and a disabled input are refused.
    return out == juce::AudioChannelSet::stereo()
           && (in == juce::AudioChannelSet::stereo() || in == juce::AudioChannelSet::mono());
}

// The first function of the program's own code that a client wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    try
    {
        // Inside the try, so a failure here or in the constructor ends in the null return and not
        // in the caller. On success the caller owns the processor.
        useCarriedAppFolder();
        return new JuceWrapFilter();
    }
    catch (const std::exception& e)
    {
        trace("createPluginFilter exception: %s", e.what());
    }
    catch (...)
    {
        trace("createPluginFilterunknown exception");
    }
    return nullptr;
}
