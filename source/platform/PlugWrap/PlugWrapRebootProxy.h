#pragma once
// The plug the host wrapper holds. It forwards every iPlug call to the current
// instance and every iHost call of the instance to the wrapper, so it can
// replace ("reboot") the instance at run time while the host keeps its
// processor, parameters and editor.
//
// Threads: construction, createGUI, idle and the reboots run on the message
// thread; process and updateTransport on the audio thread; setParam and
// getParamAsText on whatever thread the host uses; prepare where the host
// prepares; setState where the host restores (its own thread, in some formats). The current instance is published by an atomic pointer exchange;
// the instance and windows the latest reboot replaced are freed at an idle only
// once a host block has ended since the exchange AND no forwarded call (an
// editor's window call included) is still running, so no thread can be inside
// them. What earlier reboots replaced goes at the first idle at which no
// forwarded call runs, block or not: a host that processes nothing (a
// suspended track) holds one spare instance and one spare window per open
// editor, however often scripts reboot.
// A new instance is told the last transport the host sent before
// its first block, and is prepared as the host last prepared, also when the
// host prepares while the reboot runs. Every open editor (a host may open
// several for one instance) is given a window of the new instance, so none
// keeps a window onto the one that goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlugWrap/GUIProxy.h"
#include "platform/PlugWrap/PlugInterfaces.h"

namespace PlugWrap
{
/** Builds and boots one instance talking to the given host face; throws when it cannot. */
using tPlugFactory = std::function<iPlug*(iHost* host)>;
} // namespace PlugWrap

class cPlugWrapRebootProxy : public PlugWrap::iPlug, public PlugWrap::iHost, public iGUIProxyCallbacks
{
public:
    /** Reboot modes carried by requestReboot; any other value re-creates the instance keeping its state. */
    enum eRebootMode : int32_t
    {
        kRebootFresh = 1,         ///< new instance with its boot state
        kRebootWindowOnly = 2,    ///< same instance, new window
        kRebootKeepState = 3,     ///< new instance with the old one's state
        kRebootResetServices = 4, ///< as kRebootKeepState, after resetting the process-wide services
        kRebootFreshToo = 5,      ///< as kRebootFresh
    };

    /** Boots the first instance through factory; resetServices is run by mode 4 reboots (may be empty). */
    cPlugWrapRebootProxy(PlugWrap::iHost* host, PlugWrap::tPlugFactory factory,
                         std::function<void()> resetServices);
    /** Detaches the forwarders editors still hold, then frees the retired and the current instances. */
    ~cPlugWrapRebootProxy() override;

    // PlugWrap::iPlug: forwarded to the current instance.
    /** Forwards. */
    bool hasEditor() override;
    /** Opens the current instance's window behind a replaceable forwarder; the caller owns the forwarder. */
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI* hostGUI) override;
    /** Forwards. */
    int32_t getWidth() override;
    /** Forwards. */
    int32_t getHeight() override;
    /** Forwards. */
    float getZoom() override;
    /** Forwards. */
    float getIdleRate() override;
    /** Forwards. */
    int32_t getParamCount() override;
    /** Forwards. */
    const char* getParamName(int32_t index) override;
    /** Forwards. */
    const char* getParamDisplayName(int32_t index) override;
    /** Forwards. */
    float getParamDefault(int32_t index) override;
    /** Forwards. */
    int32_t getParamStepCount(int32_t index) override;
    /** Forwards. */
    int32_t getLatencySamples(float sampleRate) override;
    /** Forwards. */
    bool isUsingLegacyAutomationParamIds() override;
    /** Forwards. */
    float getParam(int32_t index) override;
    /** Forwards. */
    std::string getParamAsText(int32_t index, float normalisedValue) override;
    /** Forwards. */
    void setParam(int32_t index, float normalisedValue) noexcept override;
    /** Remembers the arguments for later reboots, then forwards (serialised with a reboot's exchange). */
    void prepare(int32_t numInputs, int32_t numOutputs, float sampleRate, int32_t maxBlockSize,
                 bool offline) override;
    /** Remembers the arguments for later instances, then forwards (jumped to an instance told nothing yet). */
    void updateTransport(float tempo, int32_t timeSigNumerator, int32_t timeSigDenominator, bool playing,
                         double positionQuarterNotes, bool jumped) noexcept override;
    /** Forwards. */
    void stopTransport() override;
    /** Tells an instance not told yet the last transport, forwards, then counts the processed block. */
    void process(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                 int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept override;
    /** Forwards. */
    void getState(PlugWrap::tPlugState& state) override;
    /** Forwards (serialised with a reboot's exchange: a restore the old instance took during a reboot reaches the new one). */
    void setState(const PlugWrap::tPlugState& state) override;
    /** The instance's idle, then a pending reboot, then frees retired objects once that is safe (the reboot and the
        freeing run also when the instance's idle throws; its failure is thrown on afterwards). */
    void idle() override;

    // PlugWrap::iHost: forwarded to the wrapper.
    /** The wrapper's answer, or "cPlugWrapRebootProxy" without a wrapper. */
    std::string getWrapperType() override;
    /** An editor closed its forwarder: forget it (the others still alive follow reboots). */
    void guiProxyDestroyed() override;
    /** Forwards; false without a wrapper. */
    bool beginEditParam(int32_t index) override;
    /** Forwards. */
    void setEditParam(int32_t index, float normalisedValue) override;
    /** Forwards. */
    void endEditParam(int32_t index) override;
    /** Forwards; "Unknown" without a wrapper. */
    std::string getHostName() override;
    /** Forwards; empty without a wrapper. */
    std::string getCommandLine() override;
    /** Remembers the request; the reboot runs at the next idle (a later request replaces the mode). */
    void requestReboot(int32_t mode) override;
    /** The wrapper's outermost host face (null without a wrapper). */
    PlugWrap::iHost* getHost() override;
    /** Forwards; nothing without a wrapper. */
    void latencyChanged() override;

    /** Retired instances still held, waiting until nobody can be using them (at most the latest reboot's while
        no forwarded call runs at the idles). */
    size_t getRetiredPlugCount() const noexcept { return retiredPlugs.size(); }
    /** Reboot proxies alive in this process (each hosts one instance). */
    static int32_t getLiveProxyCount() noexcept;

    cPlugWrapRebootProxy(const cPlugWrapRebootProxy&) = delete;
    cPlugWrapRebootProxy& operator=(const cPlugWrapRebootProxy&) = delete;

private:
    class cForwardedCall;
    class cEditorFace;
    // One editor's forwarder and the editor it was opened for.
    struct cLiveEditor
    {
        cGUIProxy* face; // a cEditorFace
        PlugWrap::iHostGUI* hostGUI;
    };

    // A window opened for one editor, not shown yet.
    struct cEditorWindow
    {
        cGUIProxy* face;
        PlugWrap::iHostGUI* hostGUI;
        std::shared_ptr<PlugWrap::iGUI> window; // null where the instance gave none
    };

    void reboot(int32_t mode);
    // A new window of the current instance for each open editor that shows one; returns how many windows it retired.
    size_t rebootWindow();
    // A window of plug for each open editor that shows one, oldest editor first; throws before anything is replaced.
    std::vector<cEditorWindow> openWindowsFor(PlugWrap::iPlug* plug);
    // Puts each window into its editor (one still open), retiring what it showed; returns how many it retired.
    size_t showWindows(const std::vector<cEditorWindow>& windows, int32_t width, int32_t height);
    void releaseRetiredWhenSafe();
    // Audio thread: true the first time plug, current at generation, is asked about; it counts as told from then.
    bool isFirstTransportCall(PlugWrap::iPlug* plug, uint32_t generation) noexcept;

    std::atomic<PlugWrap::iPlug*> currentPlug{nullptr};
    std::shared_ptr<PlugWrap::iPlug> currentOwner;
    // Every instance and window replaced since the last time it was safe to free them, oldest first.
    std::vector<std::shared_ptr<PlugWrap::iPlug>> retiredPlugs;
    std::vector<std::shared_ptr<PlugWrap::iGUI>> retiredWindows;
    // How many of the newest entries above the latest reboot retired (0 or 1 instance, a window per open editor):
    // only they wait for a block.
    size_t plugsRetiredByLatest = 0;
    size_t windowsRetiredByLatest = 0;
    std::atomic<int32_t> processedBlocks{0};
    // Forwarded calls and window calls now running (any thread).
    std::atomic<int32_t> callsInFlight{0};
    PlugWrap::iHost* host;
    // Every forwarder handed out and still alive, oldest first; each one showing a window follows reboots. A
    // forwarder outliving this proxy is detached by the destructor so it never calls back into freed memory.
    std::vector<cLiveEditor> liveGuiProxies;
    // A request may come from any thread the instance's scripts run on; idle takes it on the message thread.
    std::atomic<bool> rebootPending{false};
    std::atomic<int32_t> rebootMode{kRebootFresh};
    // Raised after each exchange: tells the audio thread a new instance is current even if it
    // sits at the address of one freed meanwhile.
    std::atomic<uint32_t> instanceGeneration{0};
    // The audio thread's own: the last transport the host sent, and the instance last told.
    struct cTransportArgs
    {
        float tempo;
        int32_t timeSigNumerator;
        int32_t timeSigDenominator;
        bool playing;
        double positionQuarterNotes;
    } lastTransport{};
    bool transportSent = false;
    PlugWrap::iPlug* transportTold = nullptr;
    uint32_t transportToldGeneration = 0;
    // Guards the saved prepare below and the exchange: a host prepare either reaches the old
    // instance before a reboot's last look at the saved arguments, or reaches the new one.
    std::mutex prepareMutex;
    int64_t prepareCount = 0;
    int32_t savedNumInputs = 0;
    int32_t savedNumOutputs = 0;
    float savedSampleRate = 44100.0f;
    int32_t savedMaxBlockSize = 64;
    bool savedOffline = false;
    // Held by a host restore while it runs and by a reboot over its exchange: a restore either reaches the old
    // instance before the reboot's last look at the count, which then carries it over, or the new one. The reboot
    // never calls into the instances or the host while it holds it.
    std::mutex restoreMutex;
    uint64_t restoreCount = 0;
    PlugWrap::tPlugFactory factory;
    std::function<void()> resetServices;
};

/** The plug factory of the host wrapper: a reboot proxy whose instances come from factory. */
PlugWrap::iPlug* createPlugWrapRebootProxy(PlugWrap::iHost* host, PlugWrap::tPlugFactory factory,
                                           std::function<void()> resetServices = {});
