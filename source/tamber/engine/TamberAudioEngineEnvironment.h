#pragma once
// What the audio engine reads from outside its store: the product's audio boot
// script, its bus layouts, the user's marker that makes offline renders wait
// for sample data, and the process-wide services it hands to blocks and to its
// Lua connection. The plug-in takes all of them from the services object;
// tests and tools give their own.

#include <memory>
#include <optional>
#include <string>

#include "platform/PlugWrap/BusesLayout.h"
#include "tamber/globals/TamberGlobals.h"

/** Name of the app resource that builds the audio graph. */
inline constexpr const char* kAudioBootResourceName = "AudioBoot.lua";
/** Name of the user resource whose presence makes offline renders wait for sample data. */
inline constexpr const char* kWaitForLoadingDataMarker = "Settings/wait_for_loadingdata.txt";

/** A script text and the chunk name it runs under (the resource's full path). */
struct cAudioBootScript
{
    std::string fText;
    std::string fChunkName;
};

/** The engine's view of the world outside its store. */
class iAudioEngineEnvironment
{
public:
    /** The boot script, empty when the product ships none. May throw. */
    virtual std::optional<cAudioBootScript> readBootScript() = 0;
    /** The product's bus layouts (at least one); throws when there are none. */
    virtual pBusLayoutList getBusLayouts() = 0;
    /** True when offline renders should wait for sample data to finish loading. */
    virtual bool shouldWaitForLoadingData() = 0;
    /** The process-wide services handed to blocks and scripts; may be empty. */
    virtual pTamberGlobals getGlobals() = 0;
    virtual ~iAudioEngineEnvironment() = default;
};

/** Shared engine environment. */
using pAudioEngineEnvironment = std::shared_ptr<iAudioEngineEnvironment>;

/** The plug-in's environment: every answer from the services object (the live one when globals is empty). */
pAudioEngineEnvironment createGlobalsAudioEngineEnvironment(const pTamberGlobals& globals = {});

/** Reads "BusesLayout.lua" of the app domain through globals (flat lookup); empty when it does not exist. */
tBusLayoutReader makeGlobalsBusLayoutReader(const pTamberGlobals& globals);
