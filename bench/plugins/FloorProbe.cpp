// The least a plug-in built on JUCE can cost a host: a stereo processor that leaves every block as it
// came, built in the same format and loaded the same way as Brindle. The plug-in benchmark times it
// beside Brindle, so that the wrapper's own share of Brindle's figures (bypass above all) can be read
// against the floor JUCE's client wrapper sets.

#include "ProbeProcessor.h"

namespace
{

class cFloorProbeProcessor final : public cProbeProcessorBase
{
public:
    const juce::String getName() const override { return "FloorProbe"; }
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new cFloorProbeProcessor();
}
