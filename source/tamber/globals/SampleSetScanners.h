#pragma once
// The tables a sample-set scan fills and the factory that makes the sample
// manager and the two scanners of kit pieces and stacks. The sample-data
// layer installs the real factory (tamber/samples/AEStackScanner.h); without
// one a scan builds nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/MultiSample.h"

class iScanForResourcesAction;

/** The ids of every kit-piece information file found so far. */
using tKitPieceIds = std::set<int32_t>;
/** Stacks by kit-piece id, then stroke index. */
using tStackTable = std::map<int32_t, std::map<int32_t, std::shared_ptr<iMultiSample>>>;
/** Stroke index by three-character stroke code. */
using tStrokeTypes = std::map<std::string, int32_t>;

/** Makes what a sample-set scan runs. Actions are destroyed through the shared pointer they come in. */
class iSampleSetScannerFactory
{
public:
    virtual ~iSampleSetScannerFactory() = default;
    /** A new sample manager, loader not started. */
    virtual std::shared_ptr<iAESampleManager> createSampleManager() = 0;
    /** An action that adds the id of every kit-piece file it hears to ids (which outlives it). */
    virtual std::shared_ptr<iScanForResourcesAction> createKitPieceScanner(tKitPieceIds& ids) = 0;
    /**
     * An action that records the stacks of the kit pieces in ids into stacks, adding unknown stroke codes to
     * strokeTypes; destroying it completes the stacks of its scan. The tables outlive it.
     */
    virtual std::shared_ptr<iScanForResourcesAction> createStackScanner(tStackTable& stacks,
                                                                        tStrokeTypes& strokeTypes,
                                                                        const std::shared_ptr<iAESampleManager>& manager,
                                                                        const tKitPieceIds& ids) = 0;
    /** Called once a scan that made a manager has ended and released the services' lock (it may show alerts). */
    virtual void scanFinished() {}
};

/** Installs the process's factory (empty: none); scans that start later use it. */
void setSampleSetScannerFactory(std::shared_ptr<iSampleSetScannerFactory> factory);
/** The installed factory, or empty. */
std::shared_ptr<iSampleSetScannerFactory> getSampleSetScannerFactory();
