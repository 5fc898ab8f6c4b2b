#pragma once
// An audio engine's world for programs that build a graph from a boot script
// alone (fuzz targets, benchmarks): the script (or none), one stereo bus
// layout, no waiting for sample data and no process-wide services. Needs no
// test framework.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tamber/engine/TamberAudioEngineEnvironment.h"

class cBootScriptEnvironment final : public iAudioEngineEnvironment
{
public:
    /** An environment whose boot script is script, under the app's "AudioBoot.lua" name. */
    explicit cBootScriptEnvironment(std::string script)
        : fBootScript(cAudioBootScript{std::move(script), "/app/AudioBoot.lua"})
    {
    }
    /** An environment with the given boot script, or none. */
    explicit cBootScriptEnvironment(std::optional<cAudioBootScript> bootScript = std::nullopt)
        : fBootScript(std::move(bootScript))
    {
    }

    /** The boot script given. */
    std::optional<cAudioBootScript> readBootScript() override { return fBootScript; }
    /** Two inputs, two outputs. */
    pBusLayoutList getBusLayouts() override
    {
        cBusLayout layout;
        layout.inputChannels = 2;
        layout.outputChannels = 2;
        return std::make_shared<const cBusLayoutList>(cBusLayoutList{layout});
    }
    /** Never waits. */
    bool shouldWaitForLoadingData() override { return false; }
    /** None. */
    pTamberGlobals getGlobals() override { return {}; }

private:
    std::optional<cAudioBootScript> fBootScript;
};
