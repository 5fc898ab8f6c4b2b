#pragma once
// What the instance offers its window and the window's procedures besides the
// iPlug face. The instance implements it; the window only holds a pointer.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/gui/GUICommandLines.h"
#include "tamber/engine/TamberAudioEngineHandOver.h"

/** What the instance offers its window's procedures besides the iPlug face. */
class iTamberInstance
{
public:
    virtual ~iTamberInstance() = default;
    /** Switches offline rendering on or off; true when the state word moved at once. */
    virtual bool requestOfflineRender(bool on) = 0;
    /** The audio engine's block factory (empty without an engine). */
    virtual Block::pBlockFactory getBlockFactory() = 0;
    /** The registry through which the window hands the engine new audio roots (empty without an engine). */
    virtual std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() = 0;
    /** A script starts a host gesture on the parameter behind store id. */
    virtual void beginEditAutomationParam(int32_t id) = 0;
    /** A script moves the parameter behind store id inside its gesture. */
    virtual void setEditAutomationParam(int32_t id, float value) = 0;
    /** A script ends its gesture on the parameter behind store id. */
    virtual void endEditAutomationParam(int32_t id) = 0;
    /** Gives every host parameter its automation backup and reports it to the host. */
    virtual void pushAutomationToHost() = 0;
    /** Applies a state a script gives (a preset) to "Set_State" under rule as a host's restore is applied: under
        the instance's state lock, host values held to what the host shows, the automation backup refilled. */
    virtual cPlugStateResult applyScriptState(const std::map<std::string, std::string>& state,
                                              ePlugStateRule rule) = 0;
    /** The outermost host object (null without a host). */
    virtual PlugWrap::iHost* getHost() = 0;
    /** The host wrapper's type ("VST", "AU", ...; empty without a host). */
    virtual std::string getWrapperType() = 0;
    /** Sends text to every instance of the process, which takes it as a command line at its window's idle. */
    virtual void broadcastMessage(const std::string& text) = 0;
    /** The texts waiting for this instance's window to take as command lines (null: none ever come). */
    virtual cCommandLineQueue* getCommandLineQueue() = 0;
};
