#pragma once
// The instance's window object as the instance drives it. The window runtime
// implements it; an instance without one (a failed boot, or a build without
// the window runtime) answers every window question itself.

#include <cstdint>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/model/Model.h"

class iTamberInstance;

/** The GUI owner of one instance: its Lua GUI window from boot to destruction. */
class iGGUI
{
public:
    virtual ~iGGUI() = default;
    /** Flushes the window and delivers its queued notifications; returns how many there were. */
    virtual int32_t flush() = 0;
    /** Makes the Lua GUI window (runs its boot script) with the instance's store, handles and drive manager. */
    virtual void createWindow(const Model::pStore& store, const Model::ObserverHandle& firstHandle,
                              const Model::ObserverHandle& secondHandle, const Block::pDriveManager& driveManager,
                              iTamberInstance* instance) = 0;
    /** The window's message-thread idle. */
    virtual void idle() = 0;
    /** Opens the window for an editor; the caller owns the result. */
    virtual PlugWrap::iGUI* openWindow(PlugWrap::iHost* host, PlugWrap::iHostGUI* hostGUI) = 0;
};
