#pragma once
// The host-facing audio processor: what every plug-in format's client wrapper
// (VST3, LV2, VST2, standalone) sees of Brindle.
//
// The plug behind it (the reboot proxy and the instance it boots) is attached
// later. Until then the processor has no plug and behaves as it does whenever
// it has none: every block passes through unchanged, there is no editor and
// the state is empty.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "platform/PlugWrap/BypassDelayLines.h"
#include "platform/PlugWrap/HostMidiConverter.h"
#include "platform/PlugWrap/HostTransport.h"
#include "platform/PlugWrap/PlugInterfaces.h"

class JuceWrapFilter : public juce::AudioProcessor
{
public:
    /** Builds the processor with its bus description. */
    JuceWrapFilter();
    /** Releases the processor. */
    ~JuceWrapFilter() override;

    /** The product name, "Brindle". */
    const juce::String getName() const override;
    /** Takes the host's sample rate and largest block. */
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    /** The host stops processing. */
    void releaseResources() override;
    /** Processes one host block in place; without a plug the block stays as the host gave it. */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept override;
    /** The host bypasses the plug-in: the input delayed by the plug's latency; without a plug, the input. */
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The longest ring-out after the input stops, in seconds. */
    double getTailLengthSeconds() const override;
    /** True: the plug may take MIDI. */
    bool acceptsMidi() const override;
    /** True: the plug may send MIDI. */
    bool producesMidi() const override;

    /** Whether the plug has a window; false without a plug. */
    bool hasEditor() const override;
    /** The window's component; null without a plug. */
    juce::AudioProcessorEditor* createEditor() override;

    /** No programs: 0. */
    int getNumPrograms() override;
    /** No programs: 0. */
    int getCurrentProgram() override;
    /** No programs: does nothing. */
    void setCurrentProgram(int index) override;
    /** No programs: empty text. */
    const juce::String getProgramName(int index) override;
    /** No programs: does nothing. */
    void changeProgramName(int index, const juce::String& newName) override;

    /** Writes the plug's state; nothing without a plug. */
    void getStateInformation(juce::MemoryBlock& destination) override;
    /** Hands a saved state to the plug; ignored without a plug. */
    void setStateInformation(const void* data, int sizeInBytes) override;

    /** Whether the host's proposed channel layout is one the product offers. */
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** The bus description the processor is constructed with. */
    static BusesProperties buildBusesProperties();
    /** The play head's record in the form the transport rules take (fields the host leaves out keep their defaults). */
    static PlugWrap::cHostPosition toHostPosition(const juce::AudioPlayHead::PositionInfo& position) noexcept;

private:
    // Reads the play head and tells the plug when the transport changed.
    void sendTransport(int numSamples) noexcept;
    // Converts the host's MIDI of this block into the event array.
    void convertMidi(const juce::MidiBuffer& midi, int numSamples) noexcept;

    // The plug (the reboot proxy in front of the instance); null until the instance is attached.
    std::unique_ptr<PlugWrap::iPlug> plug;
    double sampleRate = 44100.0;
    // Audio-road state: owned by processBlock and prepareToPlay, never locked.
    PlugWrap::cHostTransport transport;
    PlugWrap::cHostMidiConverter midiConverter;
    PlugWrap::cBypassDelayLines bypassLines;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceWrapFilter)
};
