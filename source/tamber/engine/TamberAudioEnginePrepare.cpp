// The engine's prepare: host configuration, the audio-root hand-over, batch
// sizes and the offline wait for sample data.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"

namespace
{

/** The channel count of root's port name, 0 when it has none. */
int32_t rootPortChannels(const Block::pBlock& root, const char* name)
{
    const Block::pPortManager manager = root->getPortManager();
    const int32_t port = manager->findPort(name);
    return port == -1 ? 0 : manager->getPortChannels(port);
}

/** Gives batch channels channels, all cleared; storage only grows. */
void sizeBatch(Block::cAudioBatchBuffer& batch, int32_t channels)
{
    batch.setNumChannels(std::max(channels, 0));
    batch.clear();
    batch.fGain = 0.0f;
}

} // namespace

void cTamberAudioEngine::prepare(int32_t numIn, int32_t numOut, float sampleRate, int32_t maxBlockSize, bool offline)
{
    cTraceScope scope(true);
    scope.enter("virtual void cTamberAudioEngine::prepare(int32_t, int32_t, float, int32_t, bool)");
    numIn = std::max(numIn, 0);
    numOut = std::max(numOut, 0);

    float rate = sampleRate;
    if (!(sampleRate >= 500.0f && sampleRate <= 500000.0f))
    {
        if (gTraceFlag)
            trace("Warning! Ignoring bogus sample rate info received from host!");
        rate = fSampleRate != 0.0f ? fSampleRate : 44100.0f;
    }

    // A free-running engine keeps its partial batch across a prepare that changes nothing; a graph waiting to
    // be adopted, or a block larger than the MIDI room the graph was prepared with, is a change.
    const size_t midiRoom = Block::midiEventRoomFor(maxBlockSize);
    const std::optional<uint64_t> published = fHandOver->readPublishedToken();
    const bool rootWaiting = published && *published != fAdoptedToken && fHandOver->getPendingCount() != 0;
    if (getKey(fFreeRunningModeId) != 0.0f && rate == fSampleRate &&
        getKey(fNumInChannelsId) == static_cast<float>(numIn) &&
        getKey(fNumOutChannelsId) == static_cast<float>(numOut) && (getKey(fIsOfflineId) != 0.0f) == offline &&
        !rootWaiting && midiRoom <= fPreparedMidiRoom)
    {
        if (gTraceFlag)
            trace("No config changes, skipping prepare in free running mode");
        return;
    }

    if (rate != fSampleRate)
    {
        fSampleRate = rate;
        setKey(fSampleRateId, rate);
    }
    if (gTraceFlag)
        trace("Sample rate: %f", fSampleRate);
    setKey(fNumInChannelsId, static_cast<float>(numIn));
    setKey(fNumOutChannelsId, static_cast<float>(numOut));
    if (gTraceFlag)
    {
        trace("Channel config: %d In -> %d Out", numIn, numOut);
        trace("Render mode: %s", offline ? "offline" : "online");
    }

    updateAudioRoot();
    setKey(fIsOfflineId, offline ? 1.0f : 0.0f);
    prepareGraph(numIn, numOut, midiRoom);

    // The scripts' hooks hear of the new configuration here; one that builds or rewires blocks (a new sample
    // rate may call for another graph) must not leave them to play unprepared. No audio time passes here, so
    // the noise relations take no step (a rate of 0): they step once per host block played, at its rate.
    const uint32_t graphEdits = fGraphEdits;
    if (fLua)
        fLua->sendNotifications(fModelSyncDriveEnable.get() == 1.0f, 0.0f);

    const int syncId = fStore->find("DoSyncEveryBatch");
    fSyncEveryBatch = syncId != -1 && fStore->getType(syncId) == Model::kTypeFloat && getKey(syncId) != 0.0f;

    fPushedMidiEvents.clear();

    if (offline && fEnvironment->shouldWaitForLoadingData())
        waitForLoadingData();
    if (fGraphEdits != graphEdits)
        prepareGraph(numIn, numOut, midiRoom);
}

void cTamberAudioEngine::prepareGraph(int32_t numIn, int32_t numOut, size_t midiRoom)
{
    // A graph the boot script (or a later script) built may have made "inAudio" since the last prepare.
    linkAudioInToRoot();
    // Likewise "outAudio": a root whose graph was built after init is pulled from its output now.
    fOutputConnection = Block::cConnection(fRoot, "outAudio", fRoot, "", false);

    fRootOutChannels = rootPortChannels(fRoot, "outAudio");
    sizeBatch(fOutputBatch, std::max(fRootOutChannels, numOut));
    fRootInChannels = rootPortChannels(fRoot, "inAudio");
    sizeBatch(fInputBatch, std::max(fRootInChannels, numIn));
    fInputFill = 0;

    {
        const Block::cPrepareContext context{midiRoom, fGraphFailures};
        const Block::cScopedPrepareContext scopedContext(context);
        fRoot->prepare(fSampleRate);
        fAudioIn->prepare(fSampleRate);
        const Block::pPortManager audioInPorts = fAudioIn->getPortManager();
        for (int32_t port : audioInPorts->getPorts())
            if (Block::iProcessor* data = audioInPorts->getPortData(port))
                data->prepare(fSampleRate);
        fPreparedMidiRoom = midiRoom;
    }

    if (fDriveManager)
        fDriveManager->rebuild();
    if (fAdoptedRoot && fAdoptedRoot->fDriveManager)
        fAdoptedRoot->fDriveManager->rebuild();
    prepareRest();
}

void cTamberAudioEngine::updateAudioRoot()
{
    const std::optional<uint64_t> token = fHandOver->readPublishedToken();
    if (!token || *token == fAdoptedToken)
        return;
    uint64_t taken = 0;
    Block::pAudioRoot candidate = fHandOver->take(*token, &taken);
    if (!candidate)
    {
        // Not a root this engine was given (a script or a restored state wrote the value): keep the graph.
        if (gTraceFlag)
            trace("Ignoring unknown audio root token");
        return;
    }
    fAdoptedToken = taken;
    if (candidate->fRoot == fRoot)
        return;

    // Nothing of the old graph may stay reachable from the audio-in block or the monitor.
    unlinkAudioIn();
    fMonitorConnection = Block::cConnection();
    // The engine's own root dies here unless somebody holds it (nothing delivers its handles during a prepare);
    // a root taken from the hand-over goes back to it with its services, to die on the publisher's thread.
    fRoot = candidate->fRoot;
    fHandOver->retire(std::exchange(fAdoptedRoot, std::move(candidate)));
    linkAudioInToRoot();
    resolveMonitorConnection();
    setKey(fAudioRootPtrCountId, getKey(fAudioRootPtrCountId) + 1.0f);
}

void cTamberAudioEngine::waitForLoadingData()
{
    const int idleTickId = fStore->find("IdleTimerTick");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fLoadingDataWaitLimitMs);
    for (;;)
    {
        deliverQueuedNotifications();
        if (idleTickId != -1)
        {
            const auto tick = static_cast<int64_t>(getKey(idleTickId));
            setKey(idleTickId, static_cast<float>((tick + 4096) % Block::kTimeStampWrap));
        }
        // Nor while the render waits: however long the data take, the noise starts where the first block finds it.
        if (fLua)
            fLua->sendNotifications(fModelSyncDriveEnable.get() == 1.0f, 0.0f);
        if (getKey(fLoadingDataId) == 0.0f)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            trace("Gave up waiting for LoadingData after %d ms", fLoadingDataWaitLimitMs);
            return;
        }
        if (gTraceFlag)
            trace("Waiting for LoadingData");
        OrboThreads::sleep(10);
    }
}
