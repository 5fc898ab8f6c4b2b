#include "platform/PlugWrap/PlugWrapRebootProxy.h"

#include <algorithm>
#include <cstddef>
#include <exception>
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

// The forwarder an editor holds. A window call counts as a call in flight while it runs: the instance behind the
// window it reached must outlive it, also when the handler runs a modal loop inside which idles reboot and free.
// Counted before the window is read, as cForwardedCall; a face the proxy detached (it went first) counts nowhere.
class cPlugWrapRebootProxy::cEditorFace final : public cGUIProxy
{
public:
    explicit cEditorFace(cPlugWrapRebootProxy& proxy) : cGUIProxy(&proxy) {}

    void mouseMove(float x, float y) override
    {
        const cWindowCall call(*this);
        cGUIProxy::mouseMove(x, y);
    }
    void mouseDown(float x, float y, PlugWrap::eButton button) override
    {
        const cWindowCall call(*this);
        cGUIProxy::mouseDown(x, y, button);
    }
    void mouseUp(float x, float y, PlugWrap::eButton button) override
    {
        const cWindowCall call(*this);
        cGUIProxy::mouseUp(x, y, button);
    }
    void mouseWheelMove(float x, float y, float deltaX, float deltaY, bool reversed) override
    {
        const cWindowCall call(*this);
        cGUIProxy::mouseWheelMove(x, y, deltaX, deltaY, reversed);
    }
    bool keyEvent(PlugWrap::eKeyEventType type, const std::string& keyName) override
    {
        const cWindowCall call(*this);
        return cGUIProxy::keyEvent(type, keyName);
    }
    void draw(int32_t x, int32_t y, int32_t width, int32_t height, std::vector<cDirtyRect>& dirtyRects,
              float pixelScale, bool& retina) override
    {
        const cWindowCall call(*this);
        cGUIProxy::draw(x, y, width, height, dirtyRects, pixelScale, retina);
    }
    void filesDropped(float x, float y, const std::vector<std::wstring>& paths) override
    {
        const cWindowCall call(*this);
        cGUIProxy::filesDropped(x, y, paths);
    }
    void setTextEditResult(const std::wstring& text, bool finished) override
    {
        const cWindowCall call(*this);
        cGUIProxy::setTextEditResult(text, finished);
    }
    void setWindowSize(int32_t width, int32_t height) override
    {
        const cWindowCall call(*this);
        cGUIProxy::setWindowSize(width, height);
    }
    void setOpenGLEnabled(bool enabled) override
    {
        const cWindowCall call(*this);
        cGUIProxy::setOpenGLEnabled(enabled);
    }

private:
    class cWindowCall
    {
    public:
        explicit cWindowCall(const cEditorFace& face) noexcept : counter(counterOf(face))
        {
            if (counter != nullptr)
                counter->fetch_add(1, std::memory_order_seq_cst);
        }
        ~cWindowCall()
        {
            if (counter != nullptr)
                counter->fetch_sub(1, std::memory_order_seq_cst);
        }
        cWindowCall(const cWindowCall&) = delete;
        cWindowCall& operator=(const cWindowCall&) = delete;

    private:
        static std::atomic<int32_t>* counterOf(const cEditorFace& face) noexcept
        {
            // Only a reboot proxy makes these faces, each owned by the proxy that made it.
            iGUIProxyCallbacks* const owner = face.getOwner();
            return owner != nullptr ? &static_cast<cPlugWrapRebootProxy*>(owner)->callsInFlight : nullptr;
        }

        std::atomic<int32_t>* const counter;
    };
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
    for (const cLiveEditor& editor : liveGuiProxies)
        editor.face->detachOwner();
    liveGuiProxies.clear();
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
    // The window first: a failure then leaves no forwarder whose destruction would
    // make this proxy forget another editor's.
    std::shared_ptr<PlugWrap::iGUI> window(cForwardedCall(*this)->createGUI(newHostGUI));
    auto face = std::make_unique<cEditorFace>(*this);
    face->setWindow(std::move(window));
    liveGuiProxies.push_back(cLiveEditor{face.get(), newHostGUI});
    return face.release();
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
    // An instance whose idle fails (maybe at every idle) must not hold up the reboot that may mend it, nor the
    // freeing of what earlier reboots retired: its failure goes on once they ran.
    std::exception_ptr failure;
    try
    {
        cForwardedCall(*this)->idle();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (rebootPending.exchange(false))
    {
        try
        {
            reboot(rebootMode.load());
        }
        catch (...)
        {
            // The reboot's failure says what the script asked for and did not get; the idle's is only logged.
            if (failure != nullptr)
                trace("cPlugWrapRebootProxy: the instance's idle failed before a reboot that failed too");
            failure = std::current_exception();
        }
    }
    releaseRetiredWhenSafe();
    if (failure != nullptr)
        std::rethrow_exception(failure);
}

// ---- Reboots (message thread) -------------------------------------------------------------

void cPlugWrapRebootProxy::reboot(int32_t mode)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("cPlugWrapRebootProxy::reboot(%d)", mode);
    if (mode == kRebootWindowOnly)
    {
        const size_t windowsRetired = rebootWindow();
        // From here the block count starts anew, so what earlier reboots retired no longer waits for it.
        plugsRetiredByLatest = 0;
        windowsRetiredByLatest = windowsRetired;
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
    // Each open editor's window onto the old instance would outlive it: every one gets a window of the new one.
    const std::vector<cEditorWindow> freshWindows = openWindowsFor(fresh.get());
    int32_t width = 0;
    int32_t height = 0;
    if (!freshWindows.empty())
    {
        width = fresh->getWidth();
        height = fresh->getHeight();
    }

    const auto freshParamCount = static_cast<size_t>(std::max(fresh->getParamCount(), 0));
    const size_t carriedCount = std::min(paramsInState.size(), freshParamCount);
    // What the new instance holds after the carry-over: a value it no longer holds at the exchange was written to it.
    std::vector<float> freshParams(carriedCount);
    for (size_t index = 0; index < carriedCount; ++index)
    {
        const auto param = static_cast<int32_t>(index);
        const float value = old->getParam(param);
        if (value != paramsInState[index])
        {
            fresh->setParam(param, value);
            paramsInState[index] = value;
        }
        freshParams[index] = fresh->getParam(param);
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

    const size_t windowsRetired = showWindows(freshWindows, width, height);

    retiredPlugs.push_back(std::move(currentOwner));
    plugsRetiredByLatest = 1;
    windowsRetiredByLatest = windowsRetired;
    currentOwner = std::move(fresh);
    currentPlug.exchange(currentOwner.get(), std::memory_order_seq_cst);
    instanceGeneration.fetch_add(1, std::memory_order_seq_cst);
    processedBlocks.store(0, std::memory_order_seq_cst);
    restoreLock.unlock();
    prepareLock.unlock();

    // A host write that reached the old instance after the carry-over above (the host holds no lock the reboot waits
    // for) is the host's latest value, unless the host has written the new instance since the exchange.
    PlugWrap::iPlug* const now = currentOwner.get();
    for (size_t index = 0; index < carriedCount; ++index)
    {
        const auto param = static_cast<int32_t>(index);
        const float value = old->getParam(param);
        if (value != paramsInState[index] && now->getParam(param) == freshParams[index])
            now->setParam(param, value);
    }

    // The new instance may delay the audio by another amount than the old one (one whose boot failed passes it
    // undelayed): the host learns its latency now, or it would keep aligning the track by the old one.
    latencyChanged();

    // The host still shows what the old instance played (a fresh one plays its boot values): it is shown
    // each value that differs, or its next write-back would undo them. The old instance lives until a
    // later idle.
    const int32_t shownCount = std::min(std::max(old->getParamCount(), 0), static_cast<int32_t>(freshParamCount));
    for (int32_t index = 0; index < shownCount; ++index)
    {
        const float value = now->getParam(index);
        if (value != old->getParam(index))
            setEditParam(index, value);
    }
}

size_t cPlugWrapRebootProxy::rebootWindow()
{
    PlugWrap::iPlug* const plug = currentOwner.get();
    const std::vector<cEditorWindow> freshWindows = openWindowsFor(plug);
    if (freshWindows.empty())
        return 0;
    return showWindows(freshWindows, plug->getWidth(), plug->getHeight());
}

std::vector<cPlugWrapRebootProxy::cEditorWindow> cPlugWrapRebootProxy::openWindowsFor(PlugWrap::iPlug* plug)
{
    std::vector<cEditorWindow> windows;
    for (const cLiveEditor& editor : liveGuiProxies)
        if (editor.face->getWindow() != nullptr)
            windows.push_back(cEditorWindow{editor.face, editor.hostGUI,
                                            std::shared_ptr<PlugWrap::iGUI>(plug->createGUI(editor.hostGUI))});
    return windows;
}

size_t cPlugWrapRebootProxy::showWindows(const std::vector<cEditorWindow>& windows, int32_t width, int32_t height)
{
    size_t retired = 0;
    for (const cEditorWindow& opened : windows)
    {
        // An editor that closed since its window was opened shows nothing: the window goes with the vector.
        const bool stillOpen = std::any_of(liveGuiProxies.begin(), liveGuiProxies.end(),
                                           [&](const cLiveEditor& editor) { return editor.face == opened.face; });
        if (!stillOpen)
            continue;
        // The old window is retired even when the instance gave no new one: it must not outlive its instance.
        retiredWindows.push_back(opened.face->getWindow());
        ++retired;
        opened.face->setWindow(opened.window);
        if (opened.window != nullptr)
            opened.window->setWindowSize(width, height);
        if (opened.hostGUI != nullptr)
            opened.hostGUI->invalidateRect(0, 0, width, height);
    }
    return retired;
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
                                   [](const cLiveEditor& editor) { return editor.face->getOwner() == nullptr; });
    if (gone != liveGuiProxies.end())
        liveGuiProxies.erase(gone);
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
