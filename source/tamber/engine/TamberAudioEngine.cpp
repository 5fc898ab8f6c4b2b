#include "tamber/engine/TamberAudioEngine.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "tamber/engine/TamberAudioEngineRoot.h"
#include "tamber/engine/TamberAudioInBlock.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

/** Id of text key name, created with text when absent. */
int findOrCreateText(const Model::pStore& store, const char* name, const char* text)
{
    bool made = false;
    const int id = Model::findOrMakeObject(store, name, Model::kTypeString, &made);
    if (made)
        store->setString(id, text, -1);
    return id;
}

/** Takes id out of the set "Set_State" when it is a member, so it is never saved or restored. */
void keepOutOfStateSet(const Model::pStore& store, int id)
{
    const int setId = store->find("Set_State");
    if (setId == -1 || store->getType(setId) != Model::kTypeString)
        return;
    Model::editSetMembers(*store, setId, [id](std::vector<int32_t>& members) {
        const auto end = std::remove(members.begin(), members.end(), id);
        if (end == members.end())
            return false;
        members.erase(end, members.end());
        return true;
    });
}

} // namespace

std::unique_ptr<iAudioEngine> AudioEngine_createInstance()
{
    return AudioEngine_createInstance(nullptr);
}

std::unique_ptr<iAudioEngine> AudioEngine_createInstance(const pAudioEngineEnvironment& environment)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("std::unique_ptr<iAudioEngine> AudioEngine_createInstance()");
    return std::make_unique<cTamberAudioEngine>(environment);
}

cTamberAudioEngine::cTamberAudioEngine(pAudioEngineEnvironment environment)
    : fEnvironment(std::move(environment)), fBlockFactory(Block::createStandardBlockFactory())
{
    fPushedMidiEvents.reserve(kPushedMidiEventCap);
}

cTamberAudioEngine::~cTamberAudioEngine()
{
    // Failures the idle took no new report for (a failure that kept repeating) still get a total.
    if (fScriptFailures.getCount() > fScriptFailures.getReportedCount())
        trace("cTamberAudioEngine: %d Lua calls failed on the audio thread in all", fScriptFailures.getCount());
    if (fGraphFailures->getCount() > fGraphFailures->getReportedCount())
        trace("cTamberAudioEngine: %d batches dropped MIDI events in all", fGraphFailures->getCount());
    if (fRetireFailures.getCount() > fRetireFailures.getReportedCount())
        trace("cTamberAudioEngine: %d blocks were freed on the audio thread in all", fRetireFailures.getCount());
    // Before the engine's own services go: the blocks the idle did not free yet.
    fRetiredBlocks.release();
    if (fListening)
        fStore->removeListener(fObserverHandle, fAudioDebugMonitorPortId, -1, static_cast<Model::iObserver*>(this));
    // The root may outlive the engine (a publisher may hold it): nothing in it may point at the audio-in block.
    unlinkAudioIn();
}

void cTamberAudioEngine::init(const Model::pStore& store, const Model::ObserverHandle& observerHandle,
                              const Model::ObserverHandle& paramObserverHandle,
                              const Block::pDriveManager& driveManager)
{
    cTraceScope scope(true);
    scope.enter("void cTamberAudioEngine::init(const Model::pStore &, const Model::ObserverHandle &, const "
                "Model::ObserverHandle &, const Block::pDriveManager &)");
    if (!store)
        TRACED_THROW(std::invalid_argument("cTamberAudioEngine::init: no store"));
    fStore = store;
    fObserverHandle = observerHandle;
    fParamObserverHandle = paramObserverHandle;
    fDriveManager = driveManager;

    // Read every batch: cached, and told of writes from elsewhere through the queue delivered each batch.
    fMonitorSetCountMax.init(fStore, findOrCreateFloat(fStore, "MonitorSetCountMax", 0.0f), fParamObserverHandle);
    fMonitorGetCountMax.init(fStore, findOrCreateFloat(fStore, "MonitorGetCountMax", 0.0f), fParamObserverHandle);
    fProcessDriveMul.init(fStore, findOrCreateFloat(fStore, "ProcessDriveMul", 1.0f), fParamObserverHandle, 1.0f);
    fModelSyncDriveEnable.init(fStore, findOrCreateFloat(fStore, "ModelSyncDriveEnable", 1.0f),
                               fParamObserverHandle);
    fSkipRestingGraph.init(fStore, findOrCreateFloat(fStore, "SkipRestingGraph", 0.0f), fParamObserverHandle);
    fLatencySamples.init(fStore, findOrCreateFloat(fStore, "PluginLatencySamples", 0.0f), fParamObserverHandle);
    fTimeStampId = findOrCreateFloat(fStore, "TimeStamp", 0.0f);
    fSampleRateId = findOrCreateFloat(fStore, "SampleRate", 44100.0f);
    fHostTempoId = findOrCreateFloat(fStore, "HostTempo", 120.0f);
    fHostTimeSignId = findOrCreateText(fStore, "HostTimeSign", "4/4");
    fHostTimeSignRatioId = findOrCreateFloat(fStore, "HostTimeSignRatio", 1.0f);
    fHostIsPlayingId = findOrCreateFloat(fStore, "HostIsPlaying", 0.0f);
    fHostPositionId = findOrCreateFloat(fStore, "HostPosition", 0.0f);
    fHostResyncPositionId = findOrCreateFloat(fStore, "HostResyncPosition", 0.0f);
    fHostResyncBeatPositionId = findOrCreateFloat(fStore, "HostResyncBeatPosition", 0.0f);
    fHostResyncTimeStampId = findOrCreateFloat(fStore, "HostResyncTimeStamp", 0.0f);
    fHostPositionBeatId = findOrCreateFloat(fStore, "HostPositionBeat", 0.0f);
    fHostPositionFracId = findOrCreateFloat(fStore, "HostPositionFrac", 0.0f);
    fHostMarkFirstBeatId = findOrCreateFloat(fStore, "HostMarkFirstBeat", 0.0f);
    fHostFirstBeatOffsetId = findOrCreateFloat(fStore, "HostFirstBeatOffset", 0.0f);
    fFreeRunningModeId = findOrCreateFloat(fStore, "FreeRunningMode", 0.0f);
    fForceResyncId = findOrCreateFloat(fStore, "ForceResync", 0.0f);
    fOverrideHostTransportId = findOrCreateFloat(fStore, "OverrideHostTransport", 0.0f);
    fHostPosition = getKey(fHostPositionId);
    fPublishedHostPosition = getKey(fHostPositionId);
    fLastOverride = -1.0f;

    if (!fEnvironment)
        fEnvironment = createGlobalsAudioEngineEnvironment();
    const pBusLayoutList layouts = fEnvironment->getBusLayouts();
    if (!layouts)
        TRACED_THROW(std::runtime_error(kBusLayoutsEmptyMessage));
    const cBusChannelCounts largest = getLargestBusChannels(*layouts);
    fNumInChannelsId = findOrCreateFloat(fStore, "NumInChannels", static_cast<float>(largest.fInputs));
    fNumOutChannelsId = findOrCreateFloat(fStore, "NumOutChannels", static_cast<float>(largest.fOutputs));
    fWatchedNumIn.init(fStore, fNumInChannelsId, fObserverHandle);
    fWatchedNumOut.init(fStore, fNumOutChannelsId, fObserverHandle);
    fWatchedHostPosition.init(fStore, fHostPositionId, fObserverHandle);
    fWatchedHostIsPlaying.init(fStore, fHostIsPlayingId, fObserverHandle);
    fWatchedOverride.init(fStore, fOverrideHostTransportId, fObserverHandle);
    fWatchedHostTempo.init(fStore, fHostTempoId, fObserverHandle);
    fWatchedForceResync.init(fStore, fForceResyncId, fObserverHandle);

    // The hand-over makes "AudioRootPtr"; it carries a token only and is never part of the saved state.
    fHandOver = std::make_shared<Block::cAudioRootHandOver>(fStore);
    keepOutOfStateSet(fStore, fStore->find("AudioRootPtr"));
    fAudioRootPtrCountId = findOrCreateFloat(fStore, "AudioRootPtrCount", 0.0f);
    fIsOfflineId = findOrCreateFloat(fStore, "IsOffline", 0.0f);
    fLoadingDataId = findOrCreateFloat(fStore, "LoadingData", 0.0f);
    fAudioDebugMonitorPortId = findOrCreateText(fStore, "AudioDebugMonitorPort", "");
    fStore->addListener(fObserverHandle, fAudioDebugMonitorPortId, -1, static_cast<Model::iObserver*>(this), false);
    fListening = true;
    fVerboseTraceAudioId = findOrCreateFloat(fStore, "VerboseTraceAudio", 0.0f);

    fGlobals = fEnvironment->getGlobals();
    fRoot = createRootBlock(fBlockFactory, fStore, *layouts);

    if (const std::optional<cAudioBootScript> script = fEnvironment->readBootScript())
    {
        fLua = createLuaWithModelConnection(fStore, fGlobals, this, {}, true);
        runBootScript(*script);
    }

    const Block::cCreateArguments audioInArguments{.fPath = "AudioIn",
                                                   .fTypeName = "cAudioIn",
                                                   .fStore = fStore,
                                                   .fAddToStateSet = true,
                                                   .fAddToPrefixSet = true};
    fAudioIn = Block::createAudioInBlock(audioInArguments, fInputBatch);
    fOutputConnection = Block::cConnection(fRoot, "outAudio", fRoot, "", false);
    // The boot script built the graph inside the root: host input must reach it.
    linkAudioInToRoot();

    // The engine's own root is the first published one; adopting it again at prepare changes nothing.
    fHandOver->publish(fRoot);
    fHandOver->take(*fHandOver->readPublishedToken(), &fAdoptedToken);
    findOrCreateText(fStore, "BlockReflectionCSV", "");
}

void cTamberAudioEngine::runBootScript(const cAudioBootScript& script)
{
    // Product data may run away: a limit ends it like any failing script, so the host's load never hangs.
    LuaBind::LuaState& state = *fLua->getLuaState();
    state.setMemoryLimit(kScriptMemoryLimit);
    state.setInstructionLimit(kBootScriptInstructionLimit);
    try
    {
        fLua->doString(script.fText, script.fChunkName, "luaErrorFunc");
    }
    catch (const std::bad_alloc& error)
    {
        showAlert(getFatalErrorMessage(true) + "cTamberAudioEngine::init() AudioBoot.txt exception: exception: " +
                  error.what());
    }
    catch (const std::exception& error)
    {
        showAlert(getFatalErrorMessage(false) +
                  "cTamberAudioEngine::init() AudioBoot.txt exception: exception: " + error.what());
    }
    catch (...)
    {
        showAlert(getFatalErrorMessage(false) + "cTamberAudioEngine::init() AudioBoot.txt exception:unknown exception");
    }
    // What a script that ran out of memory left behind in locals is garbage now: free it for what follows.
    lua_gc(state.getState(), LUA_GCCOLLECT, 0);
    const LuaBind::LuaValueList results = fLua->doString("return process ~= nil", "", "luaErrorFunc");
    fHasProcess = !results.empty() && results.front().asBoolean();
    // From here on the connection runs `process` and change hooks on the audio thread, one batch at a time.
    state.setInstructionLimit(kAudioCallInstructionLimit);
}

void cTamberAudioEngine::linkAudioInToRoot()
{
    if (!fRoot || !fAudioIn)
        return;
    const Block::cConnection link(fAudioIn, "out", fRoot, "inAudio", false);
    if (!link.fFrom || !link.fTo)
        return; // a root without "inAudio" takes no host input
    Block::iPortManager* manager = Block::managerOf(link.fTo);
    if (!manager)
        return;
    for (const Block::cConnection& source : manager->getConnections(link.fToPort))
    {
        if (source.sameEnds(link))
        {
            fInputLink = link;
            return;
        }
    }
    manager->addConnection(link);
    fInputLink = link;
}

void cTamberAudioEngine::unlinkAudioIn() noexcept
{
    if (!fInputLink.fTo)
        return;
    if (Block::iPortManager* manager = Block::managerOf(fInputLink.fTo))
    {
        try
        {
            manager->removeConnection(fInputLink);
        }
        catch (...)
        {
            // Removal only shrinks vectors; nothing here is expected to throw.
        }
    }
    fInputLink = Block::cConnection();
}

int32_t cTamberAudioEngine::idle()
{
    fRetiredBlocks.release();
    while (const std::optional<cAudioThreadFailure> failure = fRetireFailures.takeNew())
        trace("cTamberAudioEngine: %s (%d blocks so far)", failure->text.c_str(), failure->count);
    while (const std::optional<cAudioThreadFailure> failure = fScriptFailures.takeNew())
        trace("cTamberAudioEngine: Lua failed on the audio thread (%d failed calls so far): %s", failure->count,
              failure->text.c_str());
    while (const std::optional<cAudioThreadFailure> failure = fGraphFailures->takeNew())
        trace("cTamberAudioEngine: %s (%d batches so far)", failure->text.c_str(), failure->count);
    return 0;
}
