#pragma once
// One plug-in instance: the object behind the iPlug face that the reboot
// proxy drives. Its constructor boots a product in a fixed order (services,
// store, information strings, switches, Lua connection and "Boot.lua", user
// account, audio engine, window object, host parameters, settle loop) and
// then starts the instance thread, which renders offline on request. A failed
// boot is shown in an alert and leaves the instance alive with what was
// built; every later operation checks for the members a failed boot left
// missing.
//
// The state word keeps host blocks, offline blocks and shut-down apart:
// 0 idle, 1 a host block, 2 an offline render requested, 3 an offline block
// running, 4 stop. Whoever holds a block (1 or 3) hands the word back as the
// return word when the block ends: 0 normally, 2 while offline rendering is
// on, 4 once shut-down began. The return word, once 4, is never lowered.
//
// Threads: construction, boot, destruction, idle, the editor queries and the
// scripts' procedures on the message thread; process and updateTransport on
// the host's audio thread (no lock, no allocation of the instance's own);
// run on the instance thread; prepare, stopTransport and getLatencySamples
// where the host prepares and releases. prepare never overlaps the offline
// thread's processing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/PlugWrap/HostTransport.h"
#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/Model.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelPlugState.h"
#include "platform/model/ModelWraps.h"
#include "tamber/gui/TamberInstanceInterface.h"
#include "tamber/gui/GGUI.h"
#include "tamber/lua/LuaWithModel.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "tamber/instance/TamberBroadcasts.h"
#include "tamber/instance/TamberInstanceState.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/AudioThreadFailures.h"
#include "utilities/OrboThreads.h"

class cTamberHostParams;

/** States of the instance's state word. */
enum eInstanceState : int32_t
{
    kInstanceIdle = 0,
    kInstanceHostBlock = 1,
    kInstanceOfflineRequested = 2,
    kInstanceOfflineRunning = 3,
    kInstanceStop = 4,
};

class cTamberInstance final : public iTamberInstance,
                              public PlugWrap::iPlug,
                              public Model::iObserver,
                              public iHardCodedLuaListener,
                              private OrboThreads::Thread
{
public:
    /** Boots for host (may be null) and starts the instance thread; a failed boot is shown, never thrown. */
    explicit cTamberInstance(PlugWrap::iHost* host);
    /** Stops the thread (state word 4), then releases everything in reverse boot order. */
    ~cTamberInstance() override;

    cTamberInstance(const cTamberInstance&) = delete;
    cTamberInstance& operator=(const cTamberInstance&) = delete;

    // PlugWrap::iPlug
    /** True unless "HasEditor" exists and is 0. */
    bool hasEditor() override;
    /** The window's editor face; null while there is no window object. */
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI* hostGUI) override;
    /** "PlugWidth" (widened by the big-debug extras when "BigDebug_Enable" is set). */
    int32_t getWidth() override;
    /** "PlugHeight" (heightened by the big-debug extras when "BigDebug_Enable" is set). */
    int32_t getHeight() override;
    /** "TamberZoom" (1 without a store). */
    float getZoom() override;
    /** "TamberIdleRate" (60 without a store or a usable value). */
    float getIdleRate() override;
    /** Number of host parameters. */
    int32_t getParamCount() override;
    /** Identifier of a host parameter (its store name). */
    const char* getParamName(int32_t index) override;
    /** Name hosts show for a host parameter. */
    const char* getParamDisplayName(int32_t index) override;
    /** The host parameter's current value. */
    float getParamDefault(int32_t index) override;
    /** Steps of a host parameter. */
    int32_t getParamStepCount(int32_t index) override;
    /** Latency: "PluginLatency" .. "PluginLatency9" converted at sampleRate plus the engine's 64 samples. */
    int32_t getLatencySamples(float sampleRate) override;
    /** True when "UseLegacyAutomationParamIds" is 1. */
    bool isUsingLegacyAutomationParamIds() override;
    /** A host parameter's value. */
    float getParam(int32_t index) override;
    /** Readout of a host parameter at a value. */
    std::string getParamAsText(int32_t index, float normalisedValue) override;
    /** Host automation of a host parameter. */
    void setParam(int32_t index, float normalisedValue) noexcept override;
    /** Remembers the channel counts and prepares the engine (waits for a running offline block). */
    void prepare(int32_t numInputs, int32_t numOutputs, float sampleRate, int32_t maxBlockSize,
                 bool offline) override;
    /** Hands the host transport to the engine (at the next host block while offline rendering). */
    void updateTransport(float tempo, int32_t timeSigNumerator, int32_t timeSigDenominator, bool playing,
                         double positionQuarterNotes, bool jumped) noexcept override;
    /** Marks the engine's transport stopped. */
    void stopTransport() override;
    /** One host block through the engine; left untouched while offline rendering or stopping. */
    void process(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                 int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept override;
    /** Adds the members of "Set_State" to state; after a failed boot, the state the host restored last, when it
        restored one. */
    void getState(PlugWrap::tPlugState& state) override;
    /** Applies a state map; after a failed boot it is also kept whole for the host's next save. */
    void setState(const PlugWrap::tPlugState& state) override;
    /** Message-thread idle: shows audio-side failures (each failing script text once), lets the engine report what
        its audio thread counted, runs the debug-register switches, then the window's idle. */
    void idle() override;

    // iTamberInstance
    bool requestOfflineRender(bool on) override;
    Block::pBlockFactory getBlockFactory() override;
    std::shared_ptr<Block::cAudioRootHandOver> getAudioRootHandOver() override;
    void beginEditAutomationParam(int32_t id) override;
    void setEditAutomationParam(int32_t id, float value) override;
    void endEditAutomationParam(int32_t id) override;
    void pushAutomationToHost() override;
    cPlugStateResult applyScriptState(const std::map<std::string, std::string>& state, ePlugStateRule rule) override;
    PlugWrap::iHost* getHost() override;
    std::string getWrapperType() override;
    void broadcastMessage(const std::string& text) override;
    /** The texts broadcast to this instance that its window has not taken yet. */
    cCommandLineQueue* getCommandLineQueue() override { return &fBroadcastCallback.queue(); }

    /** Switch objects (negative user ids) and host-exposed objects (their host index). */
    void objectChanged(int id, int userId) override;
    /** The scripts' procedures: "restartAsAdmin" (refused here) and "getDomainPath". */
    void proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) override;

    /** True when every boot step ran. */
    bool isBooted() const noexcept { return fBooted; }
    /** The store (empty when the boot failed before making it). */
    const Model::pStore& getStore() const noexcept { return fStore; }
    /** The current state word. */
    int32_t getStateWord() const noexcept { return fStateWord.load(); }
    /** Passes the settle loop ran at boot. */
    int32_t getSettlePasses() const noexcept { return fSettlePasses; }
    /** Failed calls of the instance's scripts on the audio roads (change hooks, unsettled relation passes). */
    int32_t getScriptFailureCount() const noexcept { return fScriptFailures.getCount(); }
    /** The audio engine (null when the boot failed before making it). */
    iAudioEngine* getEngine() const noexcept { return fEngine.get(); }

    /** Most passes the boot's settle loop runs before it gives up waiting for quiet. */
    static constexpr int32_t kMaxSettlePasses = 1000;
    /** Frames of one offline-render block. */
    static constexpr int32_t kOfflineBlockFrames = 64;

private:
    /** The boot, once, from the constructor; catches and shows every failure. */
    void doBoot(PlugWrap::iHost* host);
    /** The boot's steps; throws at the first failure. */
    void bootSteps(PlugWrap::iHost* host);
    /** The instance's observer handles and its switch objects ("do_trace" from doTrace) with their listeners. */
    void createSwitchObjects(bool doTrace);
    /** The audio engine and the window, sharing two queued handles and a drive manager. */
    void createEngineAndWindow();
    /** Repeats engine idle, Lua notifications, window flush and queued delivery until a pass does no work. */
    void settle();
    /** The offline-render loop of the instance thread. */
    void run() override;
    /** One block of either audio road; catches everything. */
    void processI(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                  int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept;
    /** Gives the engine the host transport that waits, if any (the state word is held). */
    void applyPendingTransport() noexcept;
    /** Hands the state word back from a block that held it. */
    void handBack() noexcept;
    /** Notes an audio-side failure (null what: not a standard exception) for the next idle; no alert, log or allocation. */
    void noteAudioFailure(bool outOfMemory, const char* what) noexcept;
    /** Shows a noted audio-side failure (message thread). */
    void showPendingAudioFailure();
    /** Measurement start of processI. */
    void beginMeasurement() noexcept;
    /** Measurement end of processI. */
    void endMeasurement() noexcept;
    /** Shows the exception being handled: fatal-error preamble, where, " exception: " and its text (or "unknown exception"). */
    static void showCaughtException(const char* where);
    /** Editor width or height: the plug's value, widened by the big-debug minimum and extra when that is on. */
    int32_t editorExtent(const char* plugKey, const char* minimumKey, const char* extraKey);
    /** A float object's value, fallback when absent or without a store. */
    float readFloat(const char* name, float fallback);

    cTamberBroadcastCallback fBroadcastCallback;
    pTamberGlobals fGlobals;
    Model::pStore fStore;
    Model::ObserverHandle fDirectHandle;
    Model::ObserverHandle fQueuedHandle;
    std::shared_ptr<iLuaWithModel> fLua;
    std::unique_ptr<iAudioEngine> fEngine;
    std::unique_ptr<iGGUI> fWindow;
    std::unique_ptr<cTamberHostParams> fHostParams;
    // What a host's save reads while a state is being applied.
    cInstanceStateGuard fStateGuard;
    // After a failed boot the store holds only some of the state's members (or none, or no product name), so a
    // save from it would lose the project's settings: the host's last restore is given back instead, as it came.
    std::mutex fHeldHostStateMutex;
    PlugWrap::tPlugState fHeldHostState;
    bool fHoldsHostState = false;

    int32_t fResetMeasurementsId = -1;
    int32_t fStartTimedMeasurementsId = -1;
    int32_t fTimeStampId = -1;
    int32_t fSampleRateId = -1;
    int32_t fMeasurePerformanceId = -1;
    cModelArray fProcessTimeHistory;
    int32_t fBinaryTypeId = -1;
    Model::cFloatWrap fZoom;
    PlugWrap::iHost* fHost = nullptr;

    std::atomic<int32_t> fStateWord{kInstanceIdle};
    std::atomic<int32_t> fReturnWord{kInstanceIdle};
    bool fClearDebugRegistersInIdle = false;
    bool fBooted = false;
    int32_t fSettlePasses = 0;

    // Channel counts of the last prepare; the offline thread reads them under fPrepareMutex.
    int32_t fNumInputs = 0;
    int32_t fNumOutputs = 0;
    // Serialises prepare with the offline thread's blocks (the host never prepares during its own blocks).
    std::mutex fPrepareMutex;

    // The host's latest transport, written and applied on the host's audio thread only.
    PlugWrap::cTransportUpdate fPendingTransport;
    bool fTransportPending = false;

    // Measurement, touched only by whichever audio road holds the state word.
    bool fMeasuring = false;
    int32_t fMeasureDepth = 0;
    int32_t fMeasuredBlocks = 0;
    int64_t fStartStamp = 0;
    int64_t fMeasuredTotal = 0;
    int64_t fMeasuredMax = 0;

    // One audio-side failure text waiting for the message thread: 0 free, 1 being written, 2 ready.
    static constexpr size_t kAudioFailureTextSize = 512;
    std::atomic<int32_t> fAudioFailureState{0};
    char fAudioFailureText[kAudioFailureTextSize] = {};
    bool fAudioFailureOutOfMemory = false;
    std::atomic<int32_t> fAudioFailuresDropped{0};
    // Script failures of the instance's own connection on the audio roads, counted there, shown by idle.
    cAudioThreadFailures fScriptFailures;
};
