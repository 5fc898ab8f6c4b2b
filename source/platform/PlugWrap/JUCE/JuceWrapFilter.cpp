#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"

#include <exception>
#include <string>

#include "utilities/Trace.h"

// Opens a verbose-only trace scope named by the enclosing function's signature.
#define WRAP_TRACE_SCOPE()                                                                         \
    cTraceScope wrapTraceScope_(gTraceFlag);                                                       \
    wrapTraceScope_.enter("%s", __PRETTY_FUNCTION__)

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
    sampleRate = newSampleRate;
}

void JuceWrapFilter::releaseResources()
{
    WRAP_TRACE_SCOPE();
}

void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    // No plug yet: the block stays exactly as the host gave it.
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
    return out == juce::AudioChannelSet::stereo()
           && (in == juce::AudioChannelSet::stereo() || in == juce::AudioChannelSet::mono());
}

// The first function of the program's own code that a client wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    try
    {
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
