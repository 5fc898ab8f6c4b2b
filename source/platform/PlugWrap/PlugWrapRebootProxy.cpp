#include "platform/PlugWrap/PlugWrapRebootProxy.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{
// Resetting the process-wide services pulls them from under every other
// instance, so that reboot mode is honoured only while one proxy lives.
std::atomic<int32_t> gLiveProxies{0};

std::shared_ptr<PlugWrap::iPlug> createOwnedPlug(const PlugWrap::tPlugFactory& factory, PlugWrap::iHost* face)
{
    if (!factory)
        TRACED_THROW(xRZException("cPlugWrapRebootProxy: no plug factory"));
    std::shared_ptr<PlugWrap::iPlug> plug(factory(face));
    if (plug == nullptr)
        TRACED_THROW(xRZException("cPlugWrapRebootProxy: the plug factory made no plug"));
    return plug;
}
} // namespace

// Counts a call that may run on another thread than the message thread for as
// long as it can be inside an instance. It is counted BEFORE the current plug
// is read: once idle has exchanged the pointer and then sees no call counted,
// every later call reads the new instance.
class cPlugWrapRebootProxy::cForwardedCall
{
public:
    explicit cForwardedCall(cPlugWrapRebootProxy& proxy) noexcept : counter(proxy.callsInFlight)
    {
        counter.fetch_add(1, std::memory_order_seq_cst);
        plug = proxy.currentPlug.load(std::memory_order_seq_cst);
    }
    ~cForwardedCall() { counter.fetch_sub(1, std::memory_order_seq_cst); }
    PlugWrap::iPlug* operator->() const noexcept { return plug; }
    PlugWrap::iPlug* get() const noexcept { return plug; }

    cForwardedCall(const cForwardedCall&) = delete;
    cForwardedCall& operator=(const cForwardedCall&) = delete;

private:
    std::atomic<int32_t>& counter;
    PlugWrap::iPlug* plug;
};

cPlugWrapRebootProxy::cPlugWrapRebootProxy(PlugWrap::iHost* host, PlugWrap::tPlugFactory factory,
                                           std::function<void()> resetServices)
    : host(host), factory(std::move(factory)), resetServices(std::move(resetServices))
{
    gLiveProxies.fetch_add(1);
    try
    {
        currentOwner = createOwnedPlug(this->factory, this);
    }
    catch (...)
    {
        gLiveProxies.fetch_sub(1);
        throw;
    }
    currentPlug.exchange(currentOwner.get());
    // The first instance hears the host's transport as the host sends it.
    transportTold = currentOwner.get();
}

cPlugWrapRebootProxy::~cPlugWrapRebootProxy()
{
    for (cGUIProxy* proxy : liveGuiProxies)
        proxy->detachOwner();
    liveGuiProxies.clear();
    guiProxy = nullptr;
    retiredWindows.clear();
    retiredPlugs.clear();
    currentPlug.exchange(nullptr);
    currentOwner.reset();
    gLiveProxies.fetch_sub(1);
}

int32_t cPlugWrapRebootProxy::getLiveProxyCount() noexcept
{
    return gLiveProxies.load();
}

// ---- PlugWrap::iPlug ----------------------------------------------------------------------

bool cPlugWrapRebootProxy::hasEditor()
{
    return cForwardedCall(*this)->hasEditor();
}

PlugWrap::iGUI* cPlugWrapRebootProxy::createGUI(PlugWrap::iHostGUI* newHostGUI)
{
    hostGUI = newHostGUI;
    // The window first: a failure then leaves no forwarder whose destruction would
    // make this proxy forget the editor's current one.
    std::shared_ptr<PlugWrap::iGUI> window(cForwardedCall(*this)->createGUI(newHostGUI));
    auto* forwarder = new cGUIProxy(this);
    forwarder->setWindow(std::move(window));
    liveGuiProxies.push_back(forwarder);
    guiProxy = forwarder;
    return forwarder;
}

int32_t cPlugWrapRebootProxy::getWidth()
{
    return cForwardedCall(*this)->getWidth();
}

int32_t cPlugWrapRebootProxy::getHeight()
{
    return cForwardedCall(*this)->getHeight();
}

float cPlugWrapRebootProxy::getZoom()
{
    return cForwardedCall(*this)->getZoom();
}

float cPlugWrapRebootProxy::getIdleRate()
{
    return cForwardedCall(*this)->getIdleRate();
}

int32_t cPlugWrapRebootProxy::getParamCount()
{
    return cForwardedCall(*this)->getParamCount();
}

const char* cPlugWrapRebootProxy::getParamName(int32_t index)
{
    return cForwardedCall(*this)->getParamName(index);
}

const char* cPlugWrapRebootProxy::getParamDisplayName(int32_t index)
{
    return cForwardedCall(*this)->getParamDisplayName(index);
}

float cPlugWrapRebootProxy::getParamDefault(int32_t index)
{
    return cForwardedCall(*this)->getParamDefault(index);
}

int32_t cPlugWrapRebootProxy::getParamStepCount(int32_t index)
{
    return cForwardedCall(*this)->getParamStepCount(index);
}

int32_t cPlugWrapRebootProxy::getLatencySamples(float sampleRate)
{
    return cForwardedCall(*this)->getLatencySamples(sampleRate);
}

bool cPlugWrapRebootProxy::isUsingLegacyAutomationParamIds()
{
    return cForwardedCall(*this)->isUsingLegacyAutomationParamIds();
}

float cPlugWrapRebootProxy::getParam(int32_t index)
{
    return cForwardedCall(*this)->getParam(index);
}

std::string cPlugWrapRebootProxy::getParamAsText(int32_t index, float normalisedValue)
{
    return cForwardedCall(*this)->getParamAsText(index, normalisedValue);
}

void cPlugWrapRebootProxy::setParam(int32_t index, float normalisedValue) noexcept
{
    cForwardedCall(*this)->setParam(index, normalisedValue);
}

void cPlugWrapRebootProxy::prepare(int32_t numInputs, int32_t numOutputs, float sampleRate, int32_t maxBlockSize,
                                   bool offline)
{
    // Never an audio-thread call: the lock only waits for a reboot's exchange.
    const std::lock_guard<std::mutex> lock(prepareMutex);
    savedNumInputs = numInputs;
    savedNumOutputs = numOutputs;
    savedSampleRate = sampleRate;
    savedMaxBlockSize = maxBlockSize;
    savedOffline = offline;
    ++prepareCount;
    cForwardedCall(*this)->prepare(numInputs, numOutputs, sampleRate, maxBlockSize, offline);
}

bool cPlugWrapRebootProxy::isFirstTransportCall(PlugWrap::iPlug* plug, uint32_t generation) noexcept
{
    if (plug == transportTold && generation == transportToldGeneration)
        return false;
    transportTold = plug;
    transportToldGeneration = generation;
    return true;
}

void cPlugWrapRebootProxy::updateTransport(float tempo, int32_t timeSigNumerator, int32_t timeSigDenominator,
                                           bool playing, double positionQuarterNotes, bool jumped) noexcept
{
    // Read before the instance: a generation raised by a reboot is seen with its instance or before it.
    const uint32_t generation = instanceGeneration.load(std::memory_order_seq_cst);
    cForwardedCall call(*this);
    lastTransport = {tempo, timeSigNumerator, timeSigDenominator, playing, positionQuarterNotes};
    transportSent = true;
    // A new instance stands at its own default position: for it this record is a jump.
    const bool firstCall = isFirstTransportCall(call.get(), generation);
    call->updateTransport(tempo, timeSigNumerator, timeSigDenominator, playing, positionQuarterNotes,
                          jumped || firstCall);
}

void cPlugWrapRebootProxy::stopTransport()
{
    cForwardedCall(*this)->stopTransport();
}

void cPlugWrapRebootProxy::process(int32_t numSamples, float* const* channels, int32_t numIns, int32_t numOuts,
                                   int32_t numMidiEvents, const PlugWrap::cMidiEvent* midiEvents) noexcept
{
    const uint32_t generation = instanceGeneration.load(std::memory_order_seq_cst);
    {
        cForwardedCall call(*this);
        // The host sends its transport only when it changes (a stopped host once): an instance
        // that came after the last record would otherwise play at its default tempo until then.
        if (isFirstTransportCall(call.get(), generation) && transportSent)
            call->updateTransport(lastTransport.tempo, lastTransport.timeSigNumerator,
                                  lastTransport.timeSigDenominator, lastTransport.playing,
                                  lastTransport.positionQuarterNotes, true);
        call->process(numSamples, channels, numIns, numOuts, numMidiEvents, midiEvents);
    }
    // Counted only after the instance returned: a count after a reboot proves the
    // block that might have held the old instance has ended.
    processedBlocks.fetch_add(1, std::memory_order_seq_cst);
}

void cPlugWrapRebootProxy::getState(PlugWrap::tPlugState& state)
{
    cForwardedCall(*this)->getState(state);
}

void cPlugWrapRebootProxy::setState(const PlugWrap::tPlugState& state)
{
    const std::lock_guard<std::mutex> lock(restoreMutex);
    ++restoreCount;
    cForwardedCall(*this)->setState(state);
}

void cPlugWrapRebootProxy::idle()
{
    cForwardedCall(*this)->idle();
    if (rebootPending.exchange(false))
        reboot(rebootMode.load());
    releaseRetiredWhenSafe();
}

// ---- Reboots (message thread) -------------------------------------------------------------

void cPlugWrapRebootProxy::reboot(int32_t mode)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("cPlugWrapRebootProxy::reboot(%d)", mode);
    if (mode == kRebootWindowOnly)
    {
        const size_t windowsBefore = retiredWindows.size();
        rebootWindow();
        // From here the block count starts anew, so what earlier reboots retired no longer waits for it.
        plugsRetiredByLatest = 0;
        windowsRetiredByLatest = retiredWindows.size() - windowsBefore;
        processedBlocks.store(0, std::memory_order_seq_cst);
        return;
    }

    PlugWrap::iPlug* const old = currentOwner.get();
    PlugWrap::tPlugState state;
    const bool keepsState = mode != kRebootFresh && mode != kRebootFreshToo;
    // Restores the old instance took before this point are in the state it gives (or, fresh, are what is dropped).
    uint64_t restoresCarried = 0;
    {
        const std::lock_guard<std::mutex> lock(restoreMutex);
        restoresCarried = restoreCount;
    }
    // The host parameters as the state holds them: what the host writes to the old instance while
    // the new one boots is carried over at the exchange.
    std::vector<float> paramsInState;
    if (keepsState)
    {
        old->getState(state);
        const int32_t paramCount = old->getParamCount();
        for (int32_t index = 0; index < paramCount; ++index)
            paramsInState.push_back(old->getParam(index));
    }

    if (mode == kRebootResetServices)
    {
        if (gLiveProxies.load() == 1)
        {
            if (resetServices)
                resetServices();
        }
        else
            trace("cPlugWrapRebootProxy: other instances are alive, reboot keeps the process-wide services");
    }

    // Everything that can fail happens before anything is replaced: a failure
    // leaves the current instance and the editor's window as they were.
    std::shared_ptr<PlugWrap::iPlug> fresh = createOwnedPlug(factory, this);
    int64_t preparesSeen = 0;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    float sampleRate = 0.0f;
    int32_t maxBlockSize = 0;
    bool offline = false;
    {
        const std::lock_guard<std::mutex> lock(prepareMutex);
        preparesSeen = prepareCount;
        numInputs = savedNumInputs;
        numOutputs = savedNumOutputs;
        sampleRate = savedSampleRate;
        maxBlockSize = savedMaxBlockSize;
        offline = savedOffline;
    }
    if (preparesSeen > 0)
        fresh->prepare(numInputs, numOutputs, sampleRate, maxBlockSize, offline);
    // The state restore and the window may call into the host, which may hold its own lock while
    // it prepares on another thread: the lock is not held over them.
    if (!state.empty())
        fresh->setState(state);
    std::shared_ptr<PlugWrap::iGUI> freshWindow;
    int32_t width = 0;
    int32_t height = 0;
    if (guiProxy != nullptr && guiProxy->getWindow() != nullptr)
    {
        freshWindow.reset(fresh->createGUI(hostGUI));
        width = fresh->getWidth();
        height = fresh->getHeight();
    }

    const auto freshParamCount = static_cast<size_t>(std::max(fresh->getParamCount(), 0));
    for (size_t index = 0; index < paramsInState.size() && index < freshParamCount; ++index)
    {
        const float value = old->getParam(static_cast<int32_t>(index));
        if (value != paramsInState[index])
            fresh->setParam(static_cast<int32_t>(index), value);
    }

    // From here to the exchange a host prepare waits, and one made meanwhile (it reached the old
    // instance) is repeated on the new one before it plays. A host restore waits likewise; one the old
    // instance took meanwhile is newer than what the new one holds, so the old one's state is carried
    // over again (outside the locks, as the restore above) until none came in between.
    std::unique_lock<std::mutex> prepareLock(prepareMutex, std::defer_lock);
    std::unique_lock<std::mutex> restoreLock(restoreMutex, std::defer_lock);
    for (;;)
    {
        prepareLock.lock();
        restoreLock.lock();
        if (restoreCount == restoresCarried)
            break;
        restoresCarried = restoreCount;
        restoreLock.unlock();
        prepareLock.unlock();
        PlugWrap::tPlugState restored;
        old->getState(restored);
        fresh->setState(restored);
    }
    if (prepareCount != preparesSeen)
        fresh->prepare(savedNumInputs, savedNumOutputs, savedSampleRate, savedMaxBlockSize, savedOffline);

    if (freshWindow != nullptr)
    {
        retiredWindows.push_back(guiProxy->getWindow());
        guiProxy->setWindow(freshWindow);
        freshWindow->setWindowSize(width, height);
        if (hostGUI != nullptr)
            hostGUI->invalidateRect(0, 0, width, height);
    }

    retiredPlugs.push_back(std::move(currentOwner));
    plugsRetiredByLatest = 1;
    windowsRetiredByLatest = freshWindow != nullptr ? 1 : 0;
    currentOwner = std::move(fresh);
    currentPlug.exchange(currentOwner.get(), std::memory_order_seq_cst);
    instanceGeneration.fetch_add(1, std::memory_order_seq_cst);
    processedBlocks.store(0, std::memory_order_seq_cst);
    restoreLock.unlock();
    prepareLock.unlock();

    // The new instance may delay the audio by another amount than the old one (one whose boot failed passes it
    // undelayed): the host learns its latency now, or it would keep aligning the track by the old one.
    latencyChanged();

    // The host still shows what the old instance played (a fresh one plays its boot values): it is shown
    // each value that differs, or its next write-back would undo them. The old instance lives until a
    // later idle.
    PlugWrap::iPlug* const now = currentOwner.get();
    const int32_t shownCount = std::min(std::max(old->getParamCount(), 0), static_cast<int32_t>(freshParamCount));
    for (int32_t index = 0; index < shownCount; ++index)
    {
        const float value = now->getParam(index);
        if (value != old->getParam(index))
            setEditParam(index, value);
    }
}

void cPlugWrapRebootProxy::rebootWindow()
{
    if (guiProxy == nullptr || guiProxy->getWindow() == nullptr)
        return;
    PlugWrap::iPlug* const plug = currentOwner.get();
    std::shared_ptr<PlugWrap::iGUI> freshWindow(plug->createGUI(hostGUI));
    const int32_t width = plug->getWidth();
    const int32_t height = plug->getHeight();
    retiredWindows.push_back(guiProxy->getWindow());
    guiProxy->setWindow(freshWindow);
    if (freshWindow != nullptr)
        freshWindow->setWindowSize(width, height);
    if (hostGUI != nullptr)
        hostGUI->invalidateRect(0, 0, width, height);
}

void cPlugWrapRebootProxy::releaseRetiredWhenSafe()
{
    if (retiredPlugs.empty() && retiredWindows.empty())
        return;
    // No forwarded call from any thread may be running now (a setParam or text request on a host thread, or a block,
    // may hold an old pointer). A call counted after this load reads the instance current at the latest exchange.
    if (callsInFlight.load(std::memory_order_seq_cst) != 0)
        return;
    if (processedBlocks.load(std::memory_order_seq_cst) >= 1)
    {
        retiredWindows.clear();
        retiredPlugs.clear();
        plugsRetiredByLatest = 0;
        windowsRetiredByLatest = 0;
        return;
    }
    // No block yet: what the latest reboot retired waits for one, as ever. What earlier reboots retired was replaced
    // before that exchange, and with no call running no thread holds it: it goes now, or a host that stopped
    // processing would keep a whole instance for every reboot a script asks for.
    const auto dropOlder = [](auto& retired, size_t kept) {
        retired.erase(retired.begin(), retired.end() - static_cast<std::ptrdiff_t>(std::min(kept, retired.size())));
    };
    dropOlder(retiredWindows, windowsRetiredByLatest);
    dropOlder(retiredPlugs, plugsRetiredByLatest);
}

// ---- PlugWrap::iHost ----------------------------------------------------------------------

std::string cPlugWrapRebootProxy::getWrapperType()
{
    return host != nullptr ? host->getWrapperType() : std::string("cPlugWrapRebootProxy");
}

void cPlugWrapRebootProxy::guiProxyDestroyed()
{
    // The forwarder being destroyed has already let go of its owner; every other live one still names this proxy.
    const auto gone = std::find_if(liveGuiProxies.begin(), liveGuiProxies.end(),
                                   [](const cGUIProxy* proxy) { return proxy->getOwner() == nullptr; });
    if (gone != liveGuiProxies.end())
        liveGuiProxies.erase(gone);
    guiProxy = liveGuiProxies.empty() ? nullptr : liveGuiProxies.back();
}

bool cPlugWrapRebootProxy::beginEditParam(int32_t index)
{
    return host != nullptr && host->beginEditParam(index);
}

void cPlugWrapRebootProxy::setEditParam(int32_t index, float normalisedValue)
{
    if (host != nullptr)
        host->setEditParam(index, normalisedValue);
}

void cPlugWrapRebootProxy::endEditParam(int32_t index)
{
    if (host != nullptr)
        host->endEditParam(index);
}

std::string cPlugWrapRebootProxy::getHostName()
{
    return host != nullptr ? host->getHostName() : std::string("Unknown");
}

std::string cPlugWrapRebootProxy::getCommandLine()
{
    return host != nullptr ? host->getCommandLine() : std::string();
}

void cPlugWrapRebootProxy::requestReboot(int32_t mode)
{
    rebootMode.store(mode);
    rebootPending.store(true);
}

PlugWrap::iHost* cPlugWrapRebootProxy::getHost()
{
    return host != nullptr ? host->getHost() : nullptr;
}

void cPlugWrapRebootProxy::latencyChanged()
{
    if (host != nullptr)
        host->latencyChanged();
}

PlugWrap::iPlug* createPlugWrapRebootProxy(PlugWrap::iHost* host, PlugWrap::tPlugFactory factory,
                                           std::function<void()> resetServices)
{
    return new cPlugWrapRebootProxy(host, std::move(factory), std::move(resetServices));
}
