// The VST3 binary's entry point: JUCE's own factory (its GetPluginFactory renamed at build time, see CMakeLists.txt)
// behind a factory of ours that puts an edit controller of ours in front of each of JUCE's, so that the plug-in calls
// the host's component handler on the host's user-interface thread only.
//
// On Linux JUCE runs a message thread of its own while no view is open (an attached view hands the message thread to
// the host's run loop, and JUCE takes it back when the last view goes), and its controller calls the component handler
// from whichever thread is the message thread: a latency change at setActive reaches the host's restartComponent from
// JUCE's thread, as may an edit the plug-in makes from its idle. A VST3 host takes those calls on its user-interface
// thread only. JUCE's controller is therefore given a component handler of ours, once, as it is made: a call it makes
// on the host's thread goes to the host's handler at once (after every call held before it); one made on another
// thread is held in order (cVst3HostCallQueue) and sent on the host's thread at the end of the host's next call into
// the controller, or sooner through the host's run loop when the host's context offers one (a descriptor the run loop
// watches is signalled). The host's thread is the one that initialises the controller, gives it the host's handler
// and makes its views. Every other call passes straight through to JUCE's controller; the component is JUCE's own,
// and so are its views (which call the host's frame on the message thread, the host's own while a view is attached).

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstchannelcontextinfo.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstcontextmenu.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "wrapper/JUCE/JuceVst3HostCallQueue.h"

using namespace Steinberg;

// JUCE's entry, renamed in its client's translation unit.
extern "C" IPluginFactory* PLUGIN_API brindleJuceGetPluginFactory();

namespace
{

bool sameId(const TUID a, const TUID b) noexcept
{
    return FUnknownPrivate::iidEqual(a, b);
}

/** Hands out face as object when asked is id, with a reference. */
template <typename tFace>
bool answer(tFace* face, const TUID asked, const TUID id, void** object)
{
    if (!sameId(asked, id))
        return false;
    face->addRef();
    *object = face;
    return true;
}

/** The component handler JUCE's controller calls: the host's own on the host's thread, calls from JUCE's thread held
    for it. Also the run loop's event handler that sends what was held. */
class cHostCallRelay final : public Vst::IComponentHandler,
                             public Vst::IComponentHandler2,
                             public Vst::IComponentHandler3,
                             public Linux::IEventHandler,
                             private iVst3HostCallSink
{
public:
    cHostCallRelay() { hostThread.store(std::this_thread::get_id()); }
    ~cHostCallRelay() { detach(); }
    cHostCallRelay(const cHostCallRelay&) = delete;
    cHostCallRelay& operator=(const cHostCallRelay&) = delete;

    /** The calling thread is the host's user-interface thread. */
    void setHostThread() noexcept { hostThread.store(std::this_thread::get_id()); }
    bool onHostThread() const noexcept { return hostThread.load() == std::this_thread::get_id(); }

    /** Sends what was held, when called on the host's thread. */
    void deliverHeld()
    {
        if (onHostThread())
            queue.deliver(*this);
    }

    /** The host's handler from now on (null for none): what was held goes to the one before. Host's thread. */
    void setHostHandler(Vst::IComponentHandler* handler)
    {
        deliverHeld();
        if (handler != nullptr)
            handler->addRef();
        Vst::IComponentHandler2* handler2 = nullptr;
        Vst::IComponentHandler3* handler3 = nullptr;
        if (handler != nullptr)
        {
            handler->queryInterface(Vst::IComponentHandler2::iid, reinterpret_cast<void**>(&handler2));
            handler->queryInterface(Vst::IComponentHandler3::iid, reinterpret_cast<void**>(&handler3));
        }
        releaseHostHandler();
        host = handler;
        host2 = handler2;
        host3 = handler3;
        hostHasMenus.store(handler3 != nullptr);
    }

    /** Takes calls for the host again (an initialise after a terminate), and watches a descriptor with the run loop
        the host's context offers, if it offers one. Host's thread. */
    void attach(FUnknown* context)
    {
        detached.store(false);
        if (context == nullptr || runLoop != nullptr)
            return;
        Linux::IRunLoop* offered = nullptr;
        if (context->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&offered)) != kResultOk ||
            offered == nullptr)
            return;
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0 || offered->registerEventHandler(this, fd) != kResultOk)
        {
            if (fd >= 0)
                close(fd);
            offered->release();
            return;
        }
        runLoop = offered;
        const std::lock_guard<std::mutex> lock(wakeLock);
        wakeFd = fd;
    }

    /** Sends what was held and lets go of the host: later calls reach nobody. Host's thread. */
    void detach()
    {
        deliverHeld();
        detached.store(true);
        queue.clear();
        if (runLoop != nullptr)
        {
            runLoop->unregisterEventHandler(this);
            runLoop->release();
            runLoop = nullptr;
        }
        {
            const std::lock_guard<std::mutex> lock(wakeLock);
            if (wakeFd >= 0)
                close(wakeFd);
            wakeFd = -1;
        }
        releaseHostHandler();
    }

    // Vst::IComponentHandler
    tresult PLUGIN_API beginEdit(Vst::ParamID id) override { return relay({eVst3HostCall::beginEdit, id}); }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override
    {
        return relay({eVst3HostCall::performEdit, id, value});
    }
    tresult PLUGIN_API endEdit(Vst::ParamID id) override { return relay({eVst3HostCall::endEdit, id}); }
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        return relay({eVst3HostCall::restartComponent, 0, 0.0, flags});
    }

    // Vst::IComponentHandler2: JUCE asks for the dirty state; the rest only on the host's thread.
    tresult PLUGIN_API setDirty(TBool state) override
    {
        return relay({eVst3HostCall::setDirty, 0, 0.0, state != 0 ? 1 : 0});
    }
    tresult PLUGIN_API requestOpenEditor(FIDString name) override
    {
        if (!onHostThread() || detached.load() || host2 == nullptr)
            return kResultFalse;
        deliverHeld();
        return host2->requestOpenEditor(name);
    }
    tresult PLUGIN_API startGroupEdit() override
    {
        if (!onHostThread() || detached.load() || host2 == nullptr)
            return kResultFalse;
        deliverHeld();
        return host2->startGroupEdit();
    }
    tresult PLUGIN_API finishGroupEdit() override
    {
        if (!onHostThread() || detached.load() || host2 == nullptr)
            return kResultFalse;
        deliverHeld();
        return host2->finishGroupEdit();
    }

    // Vst::IComponentHandler3: a menu the editor shows at once, on the host's thread only.
    Vst::IContextMenu* PLUGIN_API createContextMenu(IPlugView* view, const Vst::ParamID* paramId) override
    {
        if (!onHostThread() || detached.load() || host3 == nullptr)
            return nullptr;
        deliverHeld();
        return host3->createContextMenu(view, paramId);
    }

    // Linux::IEventHandler: the host's run loop, on the host's thread.
    void PLUGIN_API onFDIsSet(Linux::FileDescriptor fd) override
    {
        uint64_t signalled = 0;
        [[maybe_unused]] const ssize_t got = read(fd, &signalled, sizeof signalled);
        queue.deliver(*this);
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* handler = static_cast<Vst::IComponentHandler*>(this);
        if (answer(handler, iid, FUnknown::iid, object) || answer(handler, iid, Vst::IComponentHandler::iid, object) ||
            answer(static_cast<Vst::IComponentHandler2*>(this), iid, Vst::IComponentHandler2::iid, object) ||
            answer(static_cast<Linux::IEventHandler*>(this), iid, Linux::IEventHandler::iid, object))
            return kResultOk;
        // Offered as the host offers it: the editor asks for menus only of a host that makes them.
        if (hostHasMenus.load() &&
            answer(static_cast<Vst::IComponentHandler3*>(this), iid, Vst::IComponentHandler3::iid, object))
            return kResultOk;
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override
    {
        const uint32 left = --references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    tresult relay(const cVst3HostCall& call)
    {
        if (detached.load())
            return kResultFalse;
        const bool hostThreadCalls = onHostThread();
        if (const auto answered = queue.send(call, hostThreadCalls, *this))
            return *answered;
        if (!hostThreadCalls)
            wake();
        return kResultOk;
    }

    // The host's run loop, if it watches us, learns that calls wait. Any thread.
    void wake()
    {
        const std::lock_guard<std::mutex> lock(wakeLock);
        if (wakeFd < 0)
            return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // iVst3HostCallSink: the host's thread.
    int32_t send(const cVst3HostCall& call) noexcept override
    {
        if (host == nullptr)
            return kResultFalse;
        switch (call.kind)
        {
        case eVst3HostCall::beginEdit:
            return host->beginEdit(call.id);
        case eVst3HostCall::performEdit:
            return host->performEdit(call.id, call.value);
        case eVst3HostCall::endEdit:
            return host->endEdit(call.id);
        case eVst3HostCall::restartComponent:
            return host->restartComponent(call.flags);
        case eVst3HostCall::setDirty:
            return host2 != nullptr ? host2->setDirty(call.flags != 0) : kNotImplemented;
        }
        return kResultFalse;
    }

    void releaseHostHandler()
    {
        hostHasMenus.store(false);
        for (FUnknown* held : {static_cast<FUnknown*>(host3), static_cast<FUnknown*>(host2),
                               static_cast<FUnknown*>(host)})
            if (held != nullptr)
                held->release();
        host = nullptr;
        host2 = nullptr;
        host3 = nullptr;
    }

    std::atomic<uint32> references{1};
    std::atomic<std::thread::id> hostThread;
    std::atomic<bool> detached{false};
    cVst3HostCallQueue queue;
    // The host's handler and its extensions: used on the host's thread only.
    Vst::IComponentHandler* host = nullptr;
    Vst::IComponentHandler2* host2 = nullptr;
    Vst::IComponentHandler3* host3 = nullptr;
    std::atomic<bool> hostHasMenus{false};
    Linux::IRunLoop* runLoop = nullptr;
    // The descriptor the host's run loop watches (-1 without one); JUCE's thread signals it.
    std::mutex wakeLock;
    int wakeFd = -1;
};

/** Holds a reference to one interface of JUCE's controller (null when it has none) and lets go of it. */
template <typename tInterface>
class cJuceFace
{
public:
    cJuceFace(FUnknown* juce, const TUID iid)
    {
        if (juce->queryInterface(iid, reinterpret_cast<void**>(&face)) != kResultOk)
            face = nullptr;
    }
    ~cJuceFace()
    {
        if (face != nullptr)
            face->release();
    }
    cJuceFace(const cJuceFace&) = delete;
    cJuceFace& operator=(const cJuceFace&) = delete;
    tInterface* operator->() const noexcept { return face; }
    explicit operator bool() const noexcept { return face != nullptr; }

private:
    tInterface* face = nullptr;
};

/** The edit controller the host holds: JUCE's, with our handler in front of the host's. */
class cController final : public Vst::IEditController,
                          public Vst::IEditController2,
                          public Vst::IConnectionPoint,
                          public Vst::IMidiMapping,
                          public Vst::IUnitInfo,
                          public Vst::ChannelContext::IInfoListener
{
public:
    /** Takes over juce's reference. */
    explicit cController(Vst::IEditController* juce)
        : juce(juce), juce2(juce, Vst::IEditController2::iid), point(juce, Vst::IConnectionPoint::iid),
          midi(juce, Vst::IMidiMapping::iid), units(juce, Vst::IUnitInfo::iid),
          channel(juce, Vst::ChannelContext::IInfoListener::iid)
    {
        // JUCE's controller keeps this handler for good: what the host gives later only changes where calls go.
        juce->setComponentHandler(relay);
    }
    ~cController()
    {
        relay->detach();
        relay->release();
        juce->release();
    }
    cController(const cController&) = delete;
    cController& operator=(const cController&) = delete;

    // IPluginBase
    tresult PLUGIN_API initialize(FUnknown* context) override
    {
        relay->setHostThread();
        const tresult result = juce->initialize(context);
        relay->attach(context);
        return result;
    }
    tresult PLUGIN_API terminate() override
    {
        relay->deliverHeld();
        const tresult result = juce->terminate();
        relay->detach();
        return result;
    }

    // Vst::IEditController
    tresult PLUGIN_API setComponentState(IBStream* state) override
    {
        return forward([&] { return juce->setComponentState(state); });
    }
    tresult PLUGIN_API setState(IBStream* state) override { return forward([&] { return juce->setState(state); }); }
    tresult PLUGIN_API getState(IBStream* state) override { return forward([&] { return juce->getState(state); }); }
    int32 PLUGIN_API getParameterCount() override { return forward([&] { return juce->getParameterCount(); }); }
    tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo& info) override
    {
        return forward([&] { return juce->getParameterInfo(index, info); });
    }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID id, Vst::ParamValue value, Vst::String128 text) override
    {
        return forward([&] { return juce->getParamStringByValue(id, value, text); });
    }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID id, Vst::TChar* text, Vst::ParamValue& value) override
    {
        return forward([&] { return juce->getParamValueByString(id, text, value); });
    }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue value) override
    {
        return forward([&] { return juce->normalizedParamToPlain(id, value); });
    }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plain) override
    {
        return forward([&] { return juce->plainParamToNormalized(id, plain); });
    }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override
    {
        return forward([&] { return juce->getParamNormalized(id); });
    }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue value) override
    {
        return forward([&] { return juce->setParamNormalized(id, value); });
    }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* handler) override
    {
        relay->setHostThread();
        relay->setHostHandler(handler);
        return kResultTrue;
    }
    IPlugView* PLUGIN_API createView(FIDString name) override
    {
        relay->setHostThread();
        return forward([&] { return juce->createView(name); });
    }

    // Vst::IEditController2
    tresult PLUGIN_API setKnobMode(Vst::KnobMode mode) override
    {
        return forward([&] { return juce2->setKnobMode(mode); });
    }
    tresult PLUGIN_API openHelp(TBool onlyCheck) override { return forward([&] { return juce2->openHelp(onlyCheck); }); }
    tresult PLUGIN_API openAboutBox(TBool onlyCheck) override
    {
        return forward([&] { return juce2->openAboutBox(onlyCheck); });
    }

    // Vst::IConnectionPoint
    tresult PLUGIN_API connect(Vst::IConnectionPoint* other) override
    {
        return forward([&] { return point->connect(other); });
    }
    tresult PLUGIN_API disconnect(Vst::IConnectionPoint* other) override
    {
        return forward([&] { return point->disconnect(other); });
    }
    tresult PLUGIN_API notify(Vst::IMessage* message) override { return forward([&] { return point->notify(message); }); }

    // Vst::IMidiMapping
    tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 midiChannel, Vst::CtrlNumber controller,
                                                   Vst::ParamID& id) override
    {
        return forward([&] { return midi->getMidiControllerAssignment(bus, midiChannel, controller, id); });
    }

    // Vst::IUnitInfo
    int32 PLUGIN_API getUnitCount() override { return forward([&] { return units->getUnitCount(); }); }
    tresult PLUGIN_API getUnitInfo(int32 index, Vst::UnitInfo& info) override
    {
        return forward([&] { return units->getUnitInfo(index, info); });
    }
    int32 PLUGIN_API getProgramListCount() override { return forward([&] { return units->getProgramListCount(); }); }
    tresult PLUGIN_API getProgramListInfo(int32 index, Vst::ProgramListInfo& info) override
    {
        return forward([&] { return units->getProgramListInfo(index, info); });
    }
    tresult PLUGIN_API getProgramName(Vst::ProgramListID list, int32 program, Vst::String128 name) override
    {
        return forward([&] { return units->getProgramName(list, program, name); });
    }
    tresult PLUGIN_API getProgramInfo(Vst::ProgramListID list, int32 program, Vst::CString attribute,
                                      Vst::String128 value) override
    {
        return forward([&] { return units->getProgramInfo(list, program, attribute, value); });
    }
    tresult PLUGIN_API hasProgramPitchNames(Vst::ProgramListID list, int32 program) override
    {
        return forward([&] { return units->hasProgramPitchNames(list, program); });
    }
    tresult PLUGIN_API getProgramPitchName(Vst::ProgramListID list, int32 program, int16 pitch,
                                           Vst::String128 name) override
    {
        return forward([&] { return units->getProgramPitchName(list, program, pitch, name); });
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return forward([&] { return units->getSelectedUnit(); }); }
    tresult PLUGIN_API selectUnit(Vst::UnitID unit) override { return forward([&] { return units->selectUnit(unit); }); }
    tresult PLUGIN_API getUnitByBus(Vst::MediaType type, Vst::BusDirection direction, int32 bus, int32 busChannel,
                                    Vst::UnitID& unit) override
    {
        return forward([&] { return units->getUnitByBus(type, direction, bus, busChannel, unit); });
    }
    tresult PLUGIN_API setUnitProgramData(int32 listOrUnit, int32 program, IBStream* data) override
    {
        return forward([&] { return units->setUnitProgramData(listOrUnit, program, data); });
    }

    // Vst::ChannelContext::IInfoListener
    tresult PLUGIN_API setChannelContextInfos(Vst::IAttributeList* list) override
    {
        return forward([&] { return channel->setChannelContextInfos(list); });
    }

    // FUnknown: the host's interfaces are ours (one identity); JUCE's own ones (its component finds JUCE's controller
    // through them) are JUCE's.
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* controller = static_cast<Vst::IEditController*>(this);
        if (answer(controller, iid, FUnknown::iid, object) || answer(controller, iid, IPluginBase::iid, object) ||
            answer(controller, iid, Vst::IEditController::iid, object) ||
            (juce2 && answer(static_cast<Vst::IEditController2*>(this), iid, Vst::IEditController2::iid, object)) ||
            (point && answer(static_cast<Vst::IConnectionPoint*>(this), iid, Vst::IConnectionPoint::iid, object)) ||
            (midi && answer(static_cast<Vst::IMidiMapping*>(this), iid, Vst::IMidiMapping::iid, object)) ||
            (units && answer(static_cast<Vst::IUnitInfo*>(this), iid, Vst::IUnitInfo::iid, object)) ||
            (channel && answer(static_cast<Vst::ChannelContext::IInfoListener*>(this), iid,
                               Vst::ChannelContext::IInfoListener::iid, object)))
            return kResultOk;
        for (const FUID* refused : {&Vst::IEditController2::iid, &Vst::IConnectionPoint::iid, &Vst::IMidiMapping::iid,
                                    &Vst::IUnitInfo::iid, &Vst::ChannelContext::IInfoListener::iid})
            if (sameId(iid, *refused))
            {
                *object = nullptr;
                return kNoInterface;
            }
        return juce->queryInterface(iid, object);
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override
    {
        const uint32 left = --references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Runs one call of the host's into JUCE's controller, then sends what was held (on the host's thread).
    template <typename tCall>
    std::invoke_result_t<tCall> forward(tCall&& call)
    {
        auto result = call();
        relay->deliverHeld();
        return result;
    }

    std::atomic<uint32> references{1};
    Vst::IEditController* const juce;
    cJuceFace<Vst::IEditController2> juce2;
    cJuceFace<Vst::IConnectionPoint> point;
    cJuceFace<Vst::IMidiMapping> midi;
    cJuceFace<Vst::IUnitInfo> units;
    cJuceFace<Vst::ChannelContext::IInfoListener> channel;
    cHostCallRelay* const relay = new cHostCallRelay();
};

/** The binary's factory: JUCE's, making our controller in front of each of JUCE's. One while a host holds it. */
class cFactory final : public IPluginFactory3
{
public:
    /** Takes over juce's reference. */
    explicit cFactory(IPluginFactory* juce)
        : juce(juce), juce2(juce, IPluginFactory2::iid), juce3(juce, IPluginFactory3::iid)
    {
        for (int32 i = 0; i < juce->countClasses(); ++i)
        {
            PClassInfo info;
            if (juce->getClassInfo(i, &info) == kResultOk &&
                std::strcmp(info.category, kVstComponentControllerClass) == 0)
            {
                controllerClasses.emplace_back();
                std::memcpy(controllerClasses.back().data(), info.cid, sizeof(TUID));
            }
        }
    }
    ~cFactory() { juce->release(); }
    cFactory(const cFactory&) = delete;
    cFactory& operator=(const cFactory&) = delete;

    /** The binary's factory with a reference for the caller; null when JUCE made none. */
    static IPluginFactory* get()
    {
        const std::lock_guard<std::mutex> lock(made);
        if (current != nullptr)
        {
            current->addRef();
            return current;
        }
        IPluginFactory* juceFactory = brindleJuceGetPluginFactory();
        if (juceFactory == nullptr)
            return nullptr;
        current = new cFactory(juceFactory);
        return current;
    }

    // IPluginFactory
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override { return juce->getFactoryInfo(info); }
    int32 PLUGIN_API countClasses() override { return juce->countClasses(); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return juce->getClassInfo(index, info); }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** object) override
    {
        if (cid == nullptr || iid == nullptr || object == nullptr || !isControllerClass(cid))
            return juce->createInstance(cid, iid, object);
        *object = nullptr;
        Vst::IEditController* juceController = nullptr;
        const tresult made =
            juce->createInstance(cid, Vst::IEditController::iid, reinterpret_cast<void**>(&juceController));
        if (made != kResultOk || juceController == nullptr)
            return made != kResultOk ? made : kNoInterface;
        auto* controller = new cController(juceController);
        const tresult asked = controller->queryInterface(iid, object);
        controller->release();
        return asked;
    }

    // IPluginFactory2, IPluginFactory3
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        return juce2 ? juce2->getClassInfo2(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override
    {
        return juce3 ? juce3->getClassInfoUnicode(index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override
    {
        return juce3 ? juce3->setHostContext(context) : kNotImplemented;
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        auto* factory = static_cast<IPluginFactory3*>(this);
        if (answer(factory, iid, FUnknown::iid, object) || answer(factory, iid, IPluginFactory::iid, object) ||
            (juce2 && answer(factory, iid, IPluginFactory2::iid, object)) ||
            (juce3 && answer(factory, iid, IPluginFactory3::iid, object)))
            return kResultOk;
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    // The last release lets go of JUCE's factory (and the host's context it keeps); the next get() makes a new one.
    uint32 PLUGIN_API release() override
    {
        const std::lock_guard<std::mutex> lock(made);
        const uint32 left = --references;
        if (left == 0)
        {
            if (current == this)
                current = nullptr;
            delete this;
        }
        return left;
    }

private:
    bool isControllerClass(FIDString cid) const
    {
        for (const auto& id : controllerClasses)
            if (std::memcmp(id.data(), cid, sizeof(TUID)) == 0)
                return true;
        return false;
    }

    static inline std::mutex made;
    static inline cFactory* current = nullptr;

    std::atomic<uint32> references{1};
    IPluginFactory* const juce;
    cJuceFace<IPluginFactory2> juce2;
    cJuceFace<IPluginFactory3> juce3;
    std::vector<std::array<char, sizeof(TUID)>> controllerClasses;
};

} // namespace

extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return cFactory::get();
}
