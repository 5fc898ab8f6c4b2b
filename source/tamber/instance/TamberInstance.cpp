#include "tamber/instance/TamberInstance.h"
#include "tamber/instance/TamberBroadcasts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/samples/AEStackScanner.h"
#include "tamber/samples/TamberSampleData.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "tamber/instance/TamberHostParams.h"
#include "tamber/instance/TamberInstanceDebug.h"
#include "tamber/instance/TamberInstanceFactory.h"
#include "tamber/instance/TamberInstanceInfo.h"
#include "tamber/instance/TamberInstanceState.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Listener user ids of the instance's switch objects; host-exposed objects use their host index.
constexpr int kUserIdDoTrace = -100;
constexpr int kUserIdReboot = -101;
constexpr int kUserIdMeasurePerformance = -102;
constexpr int kUserIdModelTraceMonitor = -103;

// Listener capacity of the second handle given to the engine and the window: every block parameter binds to it.
constexpr int kParamHandleListeners = 20000;
constexpr int kMeasurementHistoryLength = 128;

/** Id of string name, created with text when absent (an existing one keeps its text). */
int findOrCreateString(const Model::pStore& store, const char* name, const std::string& text)
{
    bool made = false;
    const int id = Model::findOrMakeObject(store, name, Model::kTypeString, &made);
    if (made)
        store->setString(id, text.c_str(), static_cast<int>(text.size()) + 1);
    return id;
}

/** The whole text of a resource, empty when it does not exist. */
std::string readTextIfExists(iTamberGlobals& globals, const char* domain, const char* path, bool flat)
{
    std::string text;
    if (globals.resourceExists(domain, path, flat))
        globals.getTextResource(domain, path, flat, text, false);
    return text;
}

// The steps of the boot that touch only the services and the store, in boot order.

/** Whether the user's trace marker exists; without it, an app "dont_trace.txt" seeds the user's copy once. */
bool readTraceSwitch(iTamberGlobals& globals)
{
    const bool doTrace = globals.resourceExists("user", "Settings/do_trace.txt", false);
    if (!doTrace && !globals.resourceExists("user", "Settings/dont_trace.txt", false) &&
        globals.resourceExists("app", "dont_trace.txt", true))
    {
        std::string text;
        globals.getTextResource("app", "dont_trace.txt", true, text, false);
        globals.saveTextResource("user", "Settings/dont_trace.txt", false, text, false);
    }
    return doTrace;
}

/** The store's capacity: "MaxModelObjects.txt" when it parses, else the default. */
int32_t storeCapacity(iTamberGlobals& globals)
{
    int32_t capacity = kDefaultMaxModelObjects;
    if (globals.resourceExists("app", "MaxModelObjects.txt", true))
    {
        std::string text;
        globals.getTextResource("app", "MaxModelObjects.txt", true, text, false);
        capacity = parseMaxModelObjects(text);
    }
    return capacity;
}

/** The information strings and the log header; answers the instance's UUID. */
std::string publishInformation(iTamberGlobals& globals, const Model::pStore& store, PlugWrap::iHost* host)
{
    const std::string instanceUuid = makeInstanceUuid();
    const bool idleRate30 = globals.resourceExists("user", "Settings/idlerate30.txt", false);
    const cInstanceInfo info = collectInstanceInfo(globals, host, instanceUuid, idleRate30);
    const std::string header = publishInstanceInfo(store, info);
    findOrCreateString(store, "Platform", getPlatformName());
    setLogHeader(header);
    return instanceUuid;
}

/** The model monitor string from the user's file, applied when the file has text. */
void startModelMonitor(iTamberGlobals& globals, const Model::pStore& store)
{
    const std::string monitorText = readTextIfExists(globals, "user", "Settings/model_trace_monitor.txt", false);
    findOrCreateString(store, "model_trace_monitor", monitorText);
    if (!monitorText.empty())
        applyModelTraceMonitor(store, globals, false);
}

/** The big-debug switch (set by the user's file when there is one), the trace texts and the trace sink. */
void setUpBigDebug(iTamberGlobals& globals, const Model::pStore& store)
{
    const int bigDebugId = findOrCreateFloat(store, "BigDebug_Enable", 0.0f);
    if (globals.resourceExists("user", "Settings/big_debug.txt", false))
    {
        const std::string text = readTextIfExists(globals, "user", "Settings/big_debug.txt", false);
        store->setFloat(bigDebugId, !text.empty() && text[0] == '1' ? 1.0f : 0.0f);
    }
    for (int i = 1; i <= 9; ++i)
    {
        const std::string name = "traceText" + std::to_string(i);
        findOrCreateString(store, name.c_str(), name);
    }
    if (store->getFloat(bigDebugId) == 1.0f)
        setTraceCallback(&bigDebugTraceSink, nullptr);
}

/** The state's identity objects (instance UUID, product name) and their metadata; answers the id of "BinaryType". */
int publishStateIdentity(const Model::pStore& store, const std::string& instanceUuid)
{
    Model::addToSet(store, "State", "StateInstanceUUID");
    Model::createStringAttribute(store, "StateInstanceUUID", "meta", Model::makeStringMeta(instanceUuid.c_str()).c_str());
    findOrCreateString(store, "StateProductName", getPluginName());
    Model::addToSet(store, "State", "StateProductName");
    Model::createStringAttribute(store, "StateProductName", "meta", Model::makeStringMeta(getPluginName()).c_str());
    findOrCreateFloat(store, "SetStateCounter", 0.0f);
    return findOrCreateString(store, "BinaryType", "");
}

/** Runs the app's "Boot.lua" on the connection, when there is one. */
void runBootScript(iTamberGlobals& globals, iLuaWithModel& lua)
{
    if (!globals.resourceExists("app", "Boot.lua", true))
        return;
    std::string script;
    globals.getTextResource("app", "Boot.lua", true, script, false);
    lua.doString(script, "", "luaErrorFunc");
}

/** The account of the installer's user file, as "UserId" and "UserForumNameCached". */
void publishUserAccount(iTamberGlobals& globals, const Model::pStore& store)
{
    cUserAccount account;
    const std::string installerUser = std::string(getOnlineInstallerName()) + "/user";
    if (globals.resourceExists(installerUser.c_str(), "user.csv", false))
    {
        std::string text;
        globals.getTextResource(installerUser.c_str(), "user.csv", false, text, false);
        account = parseUserAccount(text);
    }
    findOrCreateFloat(store, "UserId", static_cast<float>(account.id));
    findOrCreateString(store, "UserForumNameCached", account.forumName);
}

} // namespace

PlugWrap::iPlug* createTamberInstance(PlugWrap::iHost* host)
{
    return new cTamberInstance(host);
}

cTamberInstance::cTamberInstance(PlugWrap::iHost* host)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "cTamberInstance::cTamberInstance(PlugWrap::iHost *)");
    doBoot(host);
    // The thread starts whether or not the boot succeeded: it only renders on request.
    start();
}

cTamberInstance::~cTamberInstance()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual cTamberInstance::~cTamberInstance()");

    // Stop handshake: whoever holds a block hands back the return word, now 4. A holder may
    // have read the old return word just before it became 4, so keep taking the word
    // whenever it rests at idle or requested until it reads stop.
    fReturnWord.store(kInstanceStop);
    for (;;)
    {
        int32_t state = fStateWord.load();
        if (state >= kInstanceStop)
            break;
        if ((state == kInstanceIdle || state == kInstanceOfflineRequested) &&
            fStateWord.compare_exchange_strong(state, kInstanceStop))
        {
            fStateWord.notify_all();
            break;
        }
        OrboThreads::sleep(1);
    }
    join();
    if (fScriptFailures.getCount() > fScriptFailures.getReportedCount())
        trace("cTamberInstance: %d Lua calls failed on the audio roads in all", fScriptFailures.getCount());

    // Reverse boot order; the broadcast callback (first member) goes last by itself.
    fZoom.init(nullptr, -1, nullptr);
    fHostParams.reset();
    fWindow.reset();
    fEngine.reset();
    fLua.reset();
    fQueuedHandle.reset();
    fDirectHandle.reset();
    fProcessTimeHistory = cModelArray{};
    fStore.reset();
    fGlobals.reset();
}

void cTamberInstance::doBoot(PlugWrap::iHost* host)
{
    try
    {
        bootSteps(host);
        fBooted = true;
    }
    catch (...)
    {
        showCaughtException("cTamberInstance::doBoot() FAILED!");
    }
    // Booted or not, what runs on this connection from now on runs on an audio road, one block at a time.
    if (fLua)
        fLua->getLuaState()->setInstructionLimit(kAudioCallInstructionLimit);
}

void cTamberInstance::showCaughtException(const char* where)
{
    try
    {
        throw;
    }
    catch (const std::bad_alloc& e)
    {
        showAlert(getFatalErrorMessage(true) + where + " exception: " + e.what());
    }
    catch (const std::exception& e)
    {
        showAlert(getFatalErrorMessage(false) + where + " exception: " + e.what());
    }
    catch (...)
    {
        showAlert(getFatalErrorMessage(false) + where + "unknown exception");
    }
}

void cTamberInstance::bootSteps(PlugWrap::iHost* host)
{
    // 1, 2: host face and services.
    fHost = host;
    // The cache's GUI and sample loaders come before the first services object, which fills its tables from them.
    registerGUIResourceLoaders();
    registerSampleResourceLoader();
    installSampleSetScanners();
    fGlobals = getTamberGlobals();
    if (!fGlobals)
        TRACED_THROW(std::runtime_error("no process-wide services"));
    iTamberGlobals& globals = *fGlobals;

    const bool doTrace = readTraceSwitch(globals);                     // 3
    fClearDebugRegistersInIdle = runBootDebugRegisterSwitches(globals); // 4
    fStore = globals.createStore(storeCapacity(globals));             // 5
    const Model::pStore& store = fStore;

    // 6: measurement objects.
    fResetMeasurementsId = findOrCreateFloat(store, "ResetMeasurements", 0.0f);
    fStartTimedMeasurementsId = findOrCreateFloat(store, "StartTimedMeasurements", 0.0f);
    fTimeStampId = findOrCreateFloat(store, "TimeStamp", 0.0f);
    fSampleRateId = findOrCreateFloat(store, "SampleRate", 0.0f);

    const std::string instanceUuid = publishInformation(globals, store, host); // 7, 8
    startModelMonitor(globals, store);                                        // 9
    setUpBigDebug(globals, store);                                            // 10
    fBinaryTypeId = publishStateIdentity(store, instanceUuid);                // 11
    createSwitchObjects(doTrace);                                             // 12, 13

    // 14: process-time history and zoom.
    createModelArray(fProcessTimeHistory, store, "MeasuredProcessTimeHistory", kMeasurementHistoryLength, false,
                     0.0f);
    fZoom.init(store, findOrCreateFloat(store, "TamberZoom", 1.0f), nullptr);

    // 15, 16: the instance's Lua connection and "Boot.lua".
    fLua = createLuaWithModelConnection(store, fGlobals, this, {}, true);
    // Product data may run away: a limit ends it like any failing script, so the host's load never hangs.
    fLua->getLuaState()->setMemoryLimit(kScriptMemoryLimit);
    fLua->getLuaState()->setInstructionLimit(kBootScriptInstructionLimit);
    runBootScript(globals, *fLua);

    publishUserAccount(globals, store); // 17
    createEngineAndWindow();            // 18, 19, 20

    // 21, 22: host parameters and automation switches.
    fHostParams = std::make_unique<cTamberHostParams>(store, host);
    fHostParams->build(fDirectHandle);
    fHostParams->bindAutomationSwitches();

    // 23: settle.
    settle();

    // The sample sets the product ships: scanned once per services object, on a thread of its own after the
    // boot, so that its flat lookups never wait for the scan. Blocks built before it ends take its results later.
    globals.startSampleSetScan({"app"});

    // 24.
    if (gTraceFlag)
    {
        trace("Creating cTamberInstance");
        trace("Testing Vantor_TRACE: %s %d, %f", "testing", 1, 2.0);
    }
}

void cTamberInstance::createSwitchObjects(bool doTrace)
{
    const Model::pStore& store = fStore;
    fDirectHandle = store->createObserverHandle(this, true, -1);
    fQueuedHandle = store->createObserverHandle(this, false, -1);
    store->addListener(fDirectHandle, findOrCreateFloat(store, "do_trace", doTrace ? 1.0f : 0.0f), kUserIdDoTrace,
                       nullptr, false);
    store->addListener(fDirectHandle, findOrCreateFloat(store, "reboot", 0.0f), kUserIdReboot, nullptr, false);
    store->addListener(fDirectHandle, Model::getIdOrThrow(store, "model_trace_monitor"), kUserIdModelTraceMonitor,
                       nullptr, false);
    fMeasurePerformanceId = findOrCreateFloat(store, "MeasurePerformance", 0.0f);
    store->addListener(fQueuedHandle, fMeasurePerformanceId, kUserIdMeasurePerformance, nullptr, false);
}

void cTamberInstance::createEngineAndWindow()
{
    const Model::pStore& store = fStore;
    const Model::ObserverHandle firstHandle = store->createObserverHandle(this, false, -1);
    const Model::ObserverHandle secondHandle = store->createObserverHandle(this, false, kParamHandleListeners);
    const Block::pDriveManager driveManager = std::make_shared<Block::cDriveManager>();
    // Kept only once its init returns: an engine whose init threw half-way (no bus layouts, a full store) has no
    // hand-over or keys, and the host's prepare and transport calls, which check only for the engine, would reach it.
    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance();
    engine->init(store, firstHandle, secondHandle, driveManager);
    fEngine = std::move(engine);
    // The window from boot on, before any editor: its store objects, Lua state and "GUIBoot.lua".
    fWindow = GGUI_createInstance();
    fWindow->createWindow(store, firstHandle, secondHandle, driveManager, this);
}

void cTamberInstance::settle()
{
    for (fSettlePasses = 1;; ++fSettlePasses)
    {
        int32_t work = fEngine ? fEngine->idle() : 0;
        if (fLua)
            work += fLua->sendNotifications(true, 0.0f);
        if (fWindow)
            work += fWindow->flush();
        work += fStore->deliverQueued(fQueuedHandle);
        if (work == 0)
            return;
        if (fSettlePasses >= kMaxSettlePasses)
        {
            // Scripts that keep changing each other would hold the boot forever.
            trace("cTamberInstance: boot did not settle after %d passes (%d notifications in the last); going on",
                  fSettlePasses, work);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Switches and procedures

void cTamberInstance::objectChanged(int id, int userId)
{
    if (userId >= 0)
    {
        if (fHostParams)
            fHostParams->hostExposedObjectChanged(userId);
        return;
    }
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "virtual void cTamberInstance::objectChanged(int32_t, int32_t)");
    switch (userId)
    {
    case kUserIdDoTrace:
        setTraceFlag(fStore->getFloat(id) != 0.0f, 0);
        break;
    case kUserIdReboot:
    {
        const float mode = fStore->getFloat(id);
        // A value that is no number names no mode; one beyond the integers is clamped before the conversion, which
        // would be undefined, and the host takes it as any mode number it does not know.
        if (std::isfinite(mode) && mode != 0.0f && fHost)
        {
            // -2^31 is an int32_t; 2^31, the float just above the greatest, is not.
            constexpr float kLowest = -2147483648.0f;
            constexpr float kTooHigh = 2147483648.0f;
            fHost->requestReboot(mode >= kTooHigh ? std::numeric_limits<int32_t>::max()
                                                  : static_cast<int32_t>(std::max(mode, kLowest)));
        }
        fStore->setFloat(id, 0.0f);
        break;
    }
    case kUserIdMeasurePerformance:
        fMeasuring = fStore->getFloat(id) != 0.0f;
        fMeasureDepth = 0;
        fStartStamp = 0;
        break;
    case kUserIdModelTraceMonitor:
        if (fGlobals)
            applyModelTraceMonitor(fStore, *fGlobals, true);
        break;
    default:
        break;
    }
}

void cTamberInstance::proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    if (name == "restartAsAdmin")
    {
        // Relaunching with raised privileges would hand script text to a privileged launcher.
        trace("restartAsAdmin: not supported on this platform; request refused");
        return;
    }
    if (name == "getDomainPath")
    {
        if (args.size() < 2 || args[1].type() != LuaBind::LuaValue("").type() || args[1].asString().empty())
            TRACED_THROW(std::runtime_error("getDomainPath: needs a domain name"));
        if (!fGlobals || !fGlobals->getIOResourceInstance())
            TRACED_THROW(std::runtime_error("getDomainPath: no resource layer"));
        const std::string& domain = args[1].asString();
        results.emplace_back(wStringToNativePath(fGlobals->getIOResourceInstance()->getResourcePath(domain.c_str(), nullptr)));
        return;
    }
    TRACED_THROW(std::runtime_error("No such proc (in instance): " + name));
}

// ---------------------------------------------------------------------------------------------
// Host parameters and state

int32_t cTamberInstance::getParamCount()
{
    return fHostParams ? fHostParams->getParamCount() : 0;
}

const char* cTamberInstance::getParamName(int32_t index)
{
    return fHostParams ? fHostParams->getParamName(index) : "";
}

const char* cTamberInstance::getParamDisplayName(int32_t index)
{
    return fHostParams ? fHostParams->getParamDisplayName(index) : "";
}

float cTamberInstance::getParamDefault(int32_t index)
{
    return fHostParams ? fHostParams->getParamDefault(index) : 0.0f;
}

int32_t cTamberInstance::getParamStepCount(int32_t index)
{
    return fHostParams ? fHostParams->getParamStepCount(index) : 0;
}

bool cTamberInstance::isUsingLegacyAutomationParamIds()
{
    return fHostParams && fHostParams->isUsingLegacyAutomationParamIds();
}

float cTamberInstance::getParam(int32_t index)
{
    return fHostParams ? fHostParams->getParam(index) : 0.0f;
}

std::string cTamberInstance::getParamAsText(int32_t index, float normalisedValue)
{
    return fHostParams ? fHostParams->getParamAsText(index, normalisedValue) : std::string();
}

void cTamberInstance::setParam(int32_t index, float normalisedValue) noexcept
{
    if (fHostParams)
        fHostParams->setParam(index, normalisedValue);
}

void cTamberInstance::getState(PlugWrap::tPlugState& state)
{
    if (!fBooted)
    {
        const std::lock_guard<std::mutex> lock(fHeldHostStateMutex);
        if (fHoldsHostState)
        {
            for (const auto& [name, text] : fHeldHostState)
                state[name] = text;
            return;
        }
    }
    if (fStore)
        getInstanceState(fStore, fStateGuard, fHostParams.get(), state);
}

void cTamberInstance::setState(const PlugWrap::tPlugState& state)
{
    if (!fBooted)
    {
        // Kept before the apply, which may throw on a store the boot left half made.
        const std::lock_guard<std::mutex> lock(fHeldHostStateMutex);
        fHeldHostState = state;
        fHoldsHostState = true;
    }
    if (fStore)
        setInstanceState(fStore, fStateGuard, fGlobals, fHostParams.get(), state);
}

void cTamberInstance::beginEditAutomationParam(int32_t id)
{
    if (fHostParams)
        fHostParams->beginEditAutomationParam(id);
}

void cTamberInstance::setEditAutomationParam(int32_t id, float value)
{
    if (fHostParams)
        fHostParams->setEditAutomationParam(id, value);
}

void cTamberInstance::endEditAutomationParam(int32_t id)
{
    if (fHostParams)
        fHostParams->endEditAutomationParam(id);
}

void cTamberInstance::pushAutomationToHost()
{
    if (fHostParams)
        fHostParams->pushAutomationToHost();
}

cPlugStateResult cTamberInstance::applyScriptState(const std::map<std::string, std::string>& state,
                                                   ePlugStateRule rule)
{
    if (!fStore)
        return {};
    return applyInstanceState(fStore, fStateGuard, fGlobals, fHostParams.get(), state, rule);
}

PlugWrap::iHost* cTamberInstance::getHost()
{
    return fHost ? fHost->getHost() : nullptr;
}

std::string cTamberInstance::getWrapperType()
{
    return fHost ? fHost->getWrapperType() : std::string();
}

void cTamberInstance::broadcastMessage(const std::string& text)
{
    // Within this process: every instance loaded in the host hears it.
    sendTamberBroadcast(text);
}

Block::pBlockFactory cTamberInstance::getBlockFactory()
{
    return fEngine ? fEngine->getBlockFactory() : Block::pBlockFactory();
}

std::shared_ptr<Block::cAudioRootHandOver> cTamberInstance::getAudioRootHandOver()
{
    return fEngine ? fEngine->getAudioRootHandOver() : nullptr;
}
