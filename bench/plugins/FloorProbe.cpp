// The least a plug-in built on JUCE can cost a host: a stereo processor that leaves every block as it
// came, built in the same format and loaded the same way as Brindle. The plug-in benchmark times it
// beside Brindle, so that the wrapper's own share of Brindle's figures (bypass above all) can be read
// against the floor JUCE's client wrapper sets.

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

class cFloorProbeProcessor final : public juce::AudioProcessor
{
public:
    cFloorProbeProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "FloorProbe"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new cFloorProbeProcessor();
}
