#pragma once
// The process-wide sample manager, implementing the services' interface
// iAESampleManager (tamber/globals/AESampleManagerInterface.h): it registers
// the sample files a scan offers as named suppliers (WAV files decoded whole
// at once, OBAC files left unloaded), owns them and the views made of them,
// and runs the loader thread that makes compressed data resident.
//
// Suppliers reach the loader through two lock-free rings of 65536 slots,
// allocated once: load jobs (PushJobs) and unload requests (PushUnload). The
// loader keeps the jobs in one ordered map per priority and performs them a
// bounded step at a time, always on the most urgent priority that has work,
// sweeping each map in key order (by file locality first).
//
// A file's way to a voice. Samples are ".wav" or ".obac" files in a resource
// domain's folder or in a Brik pack inside it. The instance's boot installs the
// production scanners (installSampleSetScanners) and, at its end, starts the
// scan of the sets the product ships (cTamberGlobals::startSampleSetScan({"app"}):
// scanSampleSets on the services' own thread, joined by their destructor; a
// script may scan other domains first with scanAndManageSamples). Under the
// services' resource lock the scan makes this manager, walks each domain for
// "kpinfo" files (kit-piece ids), then, when there are kit pieces, with this
// manager's scan action and the stack scanner. onResourceFound registers each
// sample under its name without extension (CreateSample); a file that cannot
// be read is traced, listed in GetScanErrors and left out, and the scan goes
// on. Tuning files follow, then Start freezes the name map and starts the
// loader. When a drum sampler selects a kit piece, its engine's idle tick
// (runKitPieceIdleTick → cAEKPSlotParams::FollowSelections →
// UpdateStacksPointer) takes the stacks, raises their use counts and calls
// RequestRange, heads first; an OBAC supplier turns that into a load job
// (PushJobs), which the loader (run: serveUnloads, takeJobs, performJobs)
// performs through the supplier's ExecuteLoadJob. On the audio thread
// cKTSamplerBlock::renderBatch → cRZAudioEngine::HandleMidiEvent → HandleNote →
// TriggerLayer (a head not yet resident is requested again and no voice
// starts) → AllocateAndStartVoice, and Render refills each voice's layer
// players from ReadStereo, which decodes only resident clusters. A block that
// plays one named sample uses cAESamplePlayer::setSampleName (FindSample, then
// RequestRange of the whole sample).
//
// Threads: the scan (onResourceFound, the makers, Start) runs on the thread
// of the services' sample-set scan; once the loader runs, the name map is only
// read, without a lock (players look samples up on the audio thread), so the
// scan action and the makers refuse to change it after Start. PushJobs,
// PushUnload and RequestYield are safe from any thread and never wait on the
// audio thread; the job maps and the current job belong to the loader thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/model/ModelLockFreeRing.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/samples/AEOBACSample.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "utilities/OrboThreads.h"
#include "utilities/OrboWakeEvent.h"

class scAESampleManager : public OrboThreads::Thread, public iAESampleManager, public iScanForResourcesAction
{
public:
    /** Slots of each ring. */
    static constexpr int32_t kRingCapacity = 65536;
    /** Jobs the loader takes from the ring at a time. */
    static constexpr int32_t kIntakeBatch = 256;
    /** Longest wait of an idle loader for work, in milliseconds. */
    static constexpr int32_t kIdleWaitMs = 250;

    /** Rings allocated, maps empty, loader not started. Made with std::make_shared. */
    scAESampleManager();
    /** Stops the loader if it runs, then deletes every supplier. */
    ~scAESampleManager() override;
    scAESampleManager(const scAESampleManager&) = delete;
    scAESampleManager& operator=(const scAESampleManager&) = delete;

    // iAESampleManager
    iScanForResourcesAction* GetScanAction() override { return this; }
    iAESampleDataSupplier* FindSample(const std::string& name) override;
    /** The view for exactly these sources and frames, made on the first request. Throws after Start for a new one. */
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* first, int32_t spliceOut,
                                            iAESampleDataSupplier* second, int32_t spliceIn) override;
    /** The loop over exactly this range, made on the first request. Throws after Start for a new one. */
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* source, int32_t loopStart, int32_t loopEnd) override;
    /**
     * Queues jobs; while the loader runs, waits (yielding, the loader woken
     * after every attempt) until all fit. On the audio thread (isAudioThread)
     * it never waits, and while the loader does not run (before Start, after
     * Stop) nothing can make room: there what fits is queued and the rest
     * dropped and counted (GetDroppedJobCount; after Stop nothing is queued
     * or counted).
     */
    void PushJobs(int32_t count, const cAESampleLoadJob* jobs) override;
    /** Jobs PushJobs dropped because the ring was full and it could not wait. */
    int64_t GetDroppedJobCount() const noexcept { return fDroppedJobs.load(std::memory_order_relaxed); }
    /** Takes a ticket, writes it (atomically), then queues (supplier, ticket); false after Stop or when the ring is full. */
    bool PushUnload(iAESampleDataSupplier* supplier, int32_t* ticket) override;
    void RequestYield() override { fYieldFlag.store(true, std::memory_order_relaxed); }
    /** Freezes the name map and starts the loader thread (once; later calls do nothing). */
    void Start() override;
    /** While the loader runs: discards both rings, sets the stop flag and joins the thread. */
    void Stop() override;
    /** False while the loader performs jobs; else true exactly when the load ring is empty. */
    bool IsIdle() override;
    /** "<folder>/<file>: <reason>" for every file the scans left out, in scan order. Scan thread only. */
    std::vector<std::string> GetScanErrors() override;

    // iScanForResourcesAction
    /**
     * Registers a ".wav" or ".obac" file (any case) under its name cut at the
     * last "."; the first file of a name wins. A file that cannot be read is
     * traced, listed in GetScanErrors and left out. Throws after Start.
     */
    void onResourceFound(const std::string& folder, const std::string& fileName,
                         const cResourceFileHandle& handle) override;

    /** A new supplier for the record: an unloaded cAEOBACSample for ".obac", else the WAV file decoded whole. */
    iAESampleDataSupplier* CreateSample(const cAESampleRegistration& record);

    /** The loader thread. */
    void run() override;

private:
    // The tests' access to the load ring (tests/tamber/samples/AESampleManagerTestAccess.h).
    friend struct cAESampleManagerTestAccess;

    struct cNameLess
    {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    struct cUnloadRequest
    {
        iAESampleDataSupplier* supplier = nullptr;
        int32_t ticket = 0;
    };
    using tJobMap = std::map<cAESampleLoadJob, int32_t>;

    /** Throws when the map may no longer change (the loader reads it without a lock). */
    void checkMayChangeMap(const char* what) const;
    /** Takes ownership of supplier and lists it under its name unless the name is taken; returns it. */
    iAESampleDataSupplier* adopt(std::unique_ptr<iAESampleDataSupplier> supplier);
    /** Loader steps: unload requests first, unless jobs wait and the unload ring is at most half full. */
    void serveUnloads();
    /** Loader steps: moves up to kIntakeBatch jobs from the ring into their maps. */
    void takeJobs(cAESampleLoadJob* batch);
    /** Loader steps: sweeps the map from the current job until it is empty or something arrives. */
    void performJobs(tJobMap& jobs);
    /** Discards what waits in both rings. */
    void discardRings();

    std::map<std::string, iAESampleDataSupplier*, cNameLess> fNames;
    std::vector<std::unique_ptr<iAESampleDataSupplier>> fOwned;
    std::map<std::tuple<iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*, int32_t>, iAESampleDataSupplier*>
        fSpliced;
    std::map<std::tuple<iAESampleDataSupplier*, int32_t, int32_t>, iAESampleDataSupplier*> fLooped;
    Model::cLockFreeRingOf<cAESampleLoadJob> fLoadRing{kRingCapacity};
    Model::cLockFreeRingOf<cUnloadRequest> fUnloadRing{kRingCapacity};
    tJobMap fJobs[4];
    cAESampleLoadJob fCurrentJob{0, 0, nullptr, 0, 0};
    std::atomic<bool> fStopFlag{false};
    /** Between Start and Stop: pushes may wait for the loader to make room. */
    std::atomic<bool> fLoaderRunning{false};
    /** Set by Start: the name map is frozen. */
    std::atomic<bool> fStarted{false};
    // Signalled from the audio thread: the event takes no lock there.
    OrboThreads::WakeEvent fWake;
    std::atomic<int32_t> fTicketCounter{0};
    std::atomic<bool> fYieldFlag{false};
    std::atomic<bool> fBusy{false};
    std::atomic<int64_t> fDroppedJobs{0};
    std::vector<std::string> fScanErrors;
};
