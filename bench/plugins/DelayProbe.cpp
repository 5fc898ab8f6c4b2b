// The floor of a plug-in with Brindle's latency: FloorProbe plus what any plug-in reporting that
// latency must do even while it is bypassed — delay its stereo input by the latency it reports,
// so that the host's compensation keeps the track in time. The delay is a plain ring per channel
// run sample by sample, the way a simple JUCE plug-in writes one; nothing else is done. The
// latency is Brindle's own at the same rate (two 4 ms look-ahead stages and its 64-sample batch);
// the plug-in benchmark checks that both report the same before it compares them.

#include "ProbeProcessor.h"

#include <algorithm>

namespace
{

int brindleLatencySamples(double sampleRate)
{
    const int lookAhead = static_cast<int>(0.004f * static_cast<float>(sampleRate) + 0.5f);
    return 2 * lookAhead + 64;
}

class cDelayProbeProcessor final : public cProbeProcessorBase
{
public:
    cDelayProbeProcessor()
    {
        setLatencySamples(brindleLatencySamples(44100.0));
    }

    const juce::String getName() const override { return "DelayProbe"; }
    void prepareToPlay(double sampleRate, int) override
    {
        const int latency = brindleLatencySamples(sampleRate);
        setLatencySamples(latency);
        ring.setSize(2, latency);
        ring.clear();
        position = 0;
    }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int length = ring.getNumSamples();
        const int channels = std::min(buffer.getNumChannels(), ring.getNumChannels());
        if (length == 0)
            return;
        int end = position;
        for (int c = 0; c < channels; ++c)
        {
            float* samples = buffer.getWritePointer(c);
            float* line = ring.getWritePointer(c);
            int at = position;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const float delayed = line[at];
                line[at] = samples[i];
                samples[i] = delayed;
                if (++at == length)
                    at = 0;
            }
            end = at;
        }
        position = end;
    }

private:
    juce::AudioBuffer<float> ring;
    int position = 0;
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new cDelayProbeProcessor();
}
