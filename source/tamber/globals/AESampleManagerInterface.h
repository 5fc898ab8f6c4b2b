#pragma once
// The interface of the process-wide sample manager: the owner of every sample
// supplier and the home of the loader thread that makes compressed sample
// data resident. It hears the files of a sample-set scan and, once the scan is
// done, starts its loader thread.
//
// The services object (TamberGlobals.h) makes the manager through the
// installed sample-set factory and hands it out, so the interface sits here,
// below both the services and the sample-data layer; that layer implements it
// (scAESampleManager, tamber/samples/AESampleManager.h) together with the
// suppliers and load jobs named below (tamber/samples/AESampleDataSupplier.h),
// which this layer passes on by pointer only.

#include <cstdint>
#include <string>
#include <vector>

class iScanForResourcesAction;
class iAESampleDataSupplier;
class cAESampleLoadJob;

/** The sample manager: registers scanned sample files as suppliers and loads them on its own thread. */
class iAESampleManager
{
public:
    virtual ~iAESampleManager() = default;
    /** The manager's scan callback; every file offered to it is examined by name. Valid while the manager lives. */
    virtual iScanForResourcesAction* GetScanAction() = 0;
    /** The supplier registered under name (letters A to Z compared without regard to case), or null. */
    virtual iAESampleDataSupplier* FindSample(const std::string& name) = 0;
    /** The shared view that plays first up to frame spliceOut, then second from frame spliceIn. */
    virtual iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* first, int32_t spliceOut,
                                                    iAESampleDataSupplier* second, int32_t spliceIn) = 0;
    /** The shared endless loop over loopStart .. loopEnd of source. */
    virtual iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* source, int32_t loopStart,
                                                   int32_t loopEnd) = 0;
    /** Queues count jobs for the loader; waits (yielding) while the ring is full, except on the audio thread,
        which never waits: there what does not fit is dropped and counted (requests are hints, asked again). */
    virtual void PushJobs(int32_t count, const cAESampleLoadJob* jobs) = 0;
    /** Queues an unload request; on success writes its ticket and returns true. The ticket is written with
        OrboThreads::atomicSet before the loader can take the request: the supplier's Unload reads it from there. */
    virtual bool PushUnload(iAESampleDataSupplier* supplier, int32_t* ticket) = 0;
    /** Asks the loader to yield the processor once before its next piece of work. */
    virtual void RequestYield() = 0;
    /** Starts the loader thread (priority 0, stop flag cleared). */
    virtual void Start() = 0;
    /** Discards queued work and ends the loader thread. */
    virtual void Stop() = 0;
    /** True when the loader performs no job and none waits in the ring. */
    virtual bool IsIdle() = 0;
    /** One text per sample file the scans could not read and left out, naming the file and the reason. */
    virtual std::vector<std::string> GetScanErrors() { return {}; }
};
