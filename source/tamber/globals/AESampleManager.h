#pragma once
// The process-wide sample manager as the services object sees it: it hears
// the files of a sample-set scan and, once the scan is done, starts its
// loader thread. The sample-data layer implements it; it is declared here
// because the services object makes and hands out the manager.

class iScanForResourcesAction;

/** The sample manager: registers scanned sample files as suppliers and loads them on its own thread. */
class iAESampleManager
{
public:
    virtual ~iAESampleManager() = default;
    /** The manager's scan callback; every file offered to it is examined by name. Valid while the manager lives. */
    virtual iScanForResourcesAction* GetScanAction() = 0;
    /** Starts the loader thread (priority 0, stop flag cleared). */
    virtual void Start() = 0;
};
