#pragma once
// The built VST3 binary made by hand through its factory, as a host makes it: the component and the edit controller,
// each initialised with the host's context and connected to each other, the component set up, activated and played,
// and the editor's view attached to a window of the host's with the host's frame and run loop. Each step is a call of
// its own, so a test can take them down in any order a host might (JUCE's hosting always removes the view first).
// Every call the plug-in makes into the host's objects is heard with the thread it came on. The thread that made the
// plug-in is the host's user-interface thread: every call but process() belongs there, and the run loop runs the
// plug-in's event handlers and timers when the test runs it.

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "HeardCalls.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace RawVst3
{
using namespace Steinberg;
using HeardCalls::cHeardCall;
using HeardCalls::cHeardCalls;

/** A host object's answer to queryInterface: itself for its own interface and for FUnknown, nothing else. The host's
    objects live as long as the test's plug-in, so their reference counts are not kept. */
inline tresult answerQuery(FUnknown* self, const TUID asked, const TUID own, void** object)
{
    const bool mine = FUnknownPrivate::iidEqual(asked, own) || FUnknownPrivate::iidEqual(asked, FUnknown::iid);
    *object = mine ? self : nullptr;
    return mine ? kResultOk : kNoInterface;
}

/** The host's context: a name, no objects of its own to make, and (when asked to) the host's run loop, which some
    Linux hosts offer here besides on a view's frame. */
class cHostApplication final : public Vst::IHostApplication
{
public:
    cHostApplication(cHeardCalls& heard, Linux::IRunLoop* runLoop) : heard(heard), runLoop(runLoop) {}
    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        heard.add("getName");
        const char* text = "Brindle lifetime tests";
        size_t i = 0;
        for (; text[i] != 0 && i < 127; ++i)
            name[i] = static_cast<Vst::TChar>(text[i]);
        name[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** object) override
    {
        heard.add("createInstance");
        *object = nullptr;
        return kNotImplemented;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        if (runLoop != nullptr && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
            return runLoop->queryInterface(iid, object);
        return answerQuery(this, iid, Vst::IHostApplication::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    cHeardCalls& heard;
    Linux::IRunLoop* runLoop;
};

/** The host's side of the controller's parameter edits and restarts: heard, and taken. */
class cComponentHandler final : public Vst::IComponentHandler, public Vst::IComponentHandler2
{
public:
    explicit cComponentHandler(cHeardCalls& heard) : heard(heard) {}
    tresult PLUGIN_API beginEdit(Vst::ParamID id) override { return hear("beginEdit", id); }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override
    {
        return hear("performEdit", id, value);
    }
    tresult PLUGIN_API endEdit(Vst::ParamID id) override { return hear("endEdit", id); }
    tresult PLUGIN_API restartComponent(int32 flags) override { return hear("restartComponent", flags); }
    tresult PLUGIN_API setDirty(TBool state) override { return hear("setDirty", state); }
    tresult PLUGIN_API requestOpenEditor(FIDString) override { return hear("requestOpenEditor"); }
    tresult PLUGIN_API startGroupEdit() override { return hear("startGroupEdit"); }
    tresult PLUGIN_API finishGroupEdit() override { return hear("finishGroupEdit"); }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler2::iid))
        {
            *object = static_cast<Vst::IComponentHandler2*>(this);
            return kResultOk;
        }
        return answerQuery(static_cast<Vst::IComponentHandler*>(this), iid, Vst::IComponentHandler::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    tresult hear(const char* method, int64 argument = 0, double value = 0.0)
    {
        heard.add(method, argument, value);
        return kResultOk;
    }
    cHeardCalls& heard;
};

/** The host's run loop (what Linux hosts give a view's frame): the plug-in's file descriptors and timers, served
    when the test runs it. */
class cRunLoop final : public Linux::IRunLoop
{
public:
    explicit cRunLoop(cHeardCalls& heard) : heard(heard) {}
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        heard.add("registerEventHandler", fd);
        handlers.push_back({handler, fd});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        heard.add("unregisterEventHandler");
        handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                      [handler](const cHandler& h) { return h.handler == handler; }),
                       handlers.end());
        return kResultOk;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        heard.add("registerTimer", static_cast<int64>(milliseconds));
        timers.push_back({handler, std::max<Linux::TimerInterval>(1, milliseconds), now()});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        heard.add("unregisterTimer");
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [handler](const cTimer& t) { return t.handler == handler; }),
                     timers.end());
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        return answerQuery(this, iid, Linux::IRunLoop::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    /** Serves ready descriptors and due timers for about ms milliseconds. */
    void run(int ms)
    {
        const int64_t end = now() + ms;
        while (now() < end)
        {
            std::vector<pollfd> fds;
            for (const cHandler& h : handlers)
                fds.push_back({h.fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 5);
            // A handler may unregister itself or others: each is looked up again before it is called.
            for (const pollfd& ready : fds)
                if ((ready.revents & POLLIN) != 0)
                    for (const cHandler& h : std::vector<cHandler>(handlers))
                        if (h.fd == ready.fd)
                            h.handler->onFDIsSet(h.fd);
            for (const cTimer& t : std::vector<cTimer>(timers))
            {
                auto it = std::find_if(timers.begin(), timers.end(),
                                       [&t](const cTimer& live) { return live.handler == t.handler; });
                if (it == timers.end() || now() - it->last < static_cast<int64_t>(it->interval))
                    continue;
                it->last = now();
                t.handler->onTimer();
            }
        }
    }

private:
    struct cHandler
    {
        Linux::IEventHandler* handler;
        Linux::FileDescriptor fd;
    };
    struct cTimer
    {
        Linux::ITimerHandler* handler;
        Linux::TimerInterval interval;
        int64_t last;
    };
    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    cHeardCalls& heard;
    std::vector<cHandler> handlers;
    std::vector<cTimer> timers;
};

/** The frame a view lives in: resizes are granted; the run loop is the host's. */
class cPlugFrame final : public IPlugFrame
{
public:
    cPlugFrame(cHeardCalls& heard, cRunLoop& loop) : heard(heard), loop(loop) {}
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override
    {
        heard.add("resizeView");
        return view != nullptr && newSize != nullptr ? view->onSize(newSize) : kInvalidArgument;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
            return loop.queryInterface(iid, object);
        return answerQuery(this, iid, IPlugFrame::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    cHeardCalls& heard;
    cRunLoop& loop;
};

/** Whether the host's context offers the host's run loop (as some Linux hosts do), or only a view's frame does. */
enum class eContextRunLoop
{
    none,
    offered
};

/** The plug-in's objects, each made and taken down by a call of its own. */
class cPlugin
{
public:
    /** Loads binary, makes its audio-effect component and its controller, initialises and connects them; ok() says
        whether all of that worked. */
    explicit cPlugin(const char* binary, eContextRunLoop contextRunLoop = eContextRunLoop::none)
        : host(heardCalls, contextRunLoop == eContextRunLoop::offered ? &loop : nullptr)
    {
        library = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        using tEntry = bool (*)(void*);
        using tFactory = IPluginFactory* (*)();
        if (auto* entry = reinterpret_cast<tEntry>(dlsym(library, "ModuleEntry")); entry == nullptr || !entry(library))
            return;
        entered = true;
        auto* getFactory = reinterpret_cast<tFactory>(dlsym(library, "GetPluginFactory"));
        factory = getFactory != nullptr ? getFactory() : nullptr;
        if (factory == nullptr)
            return;
        for (int32 i = 0; i < factory->countClasses() && component == nullptr; ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, kVstAudioEffectClass) == 0)
                factory->createInstance(info.cid, Vst::IComponent::iid, reinterpret_cast<void**>(&component));
        }
        if (component == nullptr || component->initialize(&host) != kResultOk)
            return;
        component->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor));
        TUID controllerId;
        if (component->getControllerClassId(controllerId) != kResultOk ||
            factory->createInstance(controllerId, Vst::IEditController::iid, reinterpret_cast<void**>(&controller)) !=
                kResultOk ||
            controller == nullptr || controller->initialize(&host) != kResultOk)
            return;
        controller->setComponentHandler(&handler);
        component->queryInterface(Vst::IConnectionPoint::iid, reinterpret_cast<void**>(&componentPoint));
        controller->queryInterface(Vst::IConnectionPoint::iid, reinterpret_cast<void**>(&controllerPoint));
        if (componentPoint == nullptr || controllerPoint == nullptr)
            return;
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
        made = true;
    }
    /** Takes down what is left, in the order hosts should use: the view, then the component and controller. */
    ~cPlugin()
    {
        closeView();
        terminate();
        if (factory != nullptr)
            factory->release();
        using tExit = bool (*)();
        if (entered)
            if (auto* exit = reinterpret_cast<tExit>(dlsym(library, "ModuleExit")))
                exit();
        // The binary stays loaded (it is linked nodelete); the handle is only released.
        if (library != nullptr)
            dlclose(library);
    }
    cPlugin(const cPlugin&) = delete;
    cPlugin& operator=(const cPlugin&) = delete;

    bool ok() const { return made && processor != nullptr; }
    /** What the plug-in called on the host's objects so far. */
    const cHeardCalls& heard() const { return heardCalls; }

    /** Sets the component up for rate and blocks of 512, with every bus on and buffers for each, and activates it and
        its processing, as a host starts to play; false when the component refused. */
    bool activate(double rate)
    {
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, kBlock, rate};
        if (processor->setupProcessing(setup) != kResultOk)
            return false;
        channels.clear();
        const Vst::BusDirection directions[2] = {Vst::kInput, Vst::kOutput};
        std::vector<int32> channelCounts[2];
        for (int d = 0; d < 2; ++d)
            for (int32 bus = 0; bus < component->getBusCount(Vst::kAudio, directions[d]); ++bus)
            {
                component->activateBus(Vst::kAudio, directions[d], bus, true);
                Vst::BusInfo info{};
                component->getBusInfo(Vst::kAudio, directions[d], bus, info);
                channelCounts[d].push_back(info.channelCount);
                for (int32 c = 0; c < info.channelCount; ++c)
                    channels.emplace_back(kBlock, 0.0f);
            }
        // The pointers are taken once every channel is in place.
        channelPointers.clear();
        for (auto& channel : channels)
            channelPointers.push_back(channel.data());
        size_t next = 0;
        for (int d = 0; d < 2; ++d)
        {
            buses[d].clear();
            for (const int32 count : channelCounts[d])
            {
                Vst::AudioBusBuffers buffers{};
                buffers.numChannels = count;
                buffers.channelBuffers32 = channelPointers.data() + next;
                next += static_cast<size_t>(count);
                buses[d].push_back(buffers);
            }
        }
        if (component->setActive(true) != kResultOk)
            return false;
        processor->setProcessing(true);
        return true;
    }
    /** Stops processing and deactivates the component, as a host stops before it changes the rate. */
    void deactivate()
    {
        processor->setProcessing(false);
        component->setActive(false);
    }
    /** One block of silence through every bus (the host's audio thread, between activate() and deactivate()). */
    void process()
    {
        for (auto& channel : channels)
            std::fill(channel.begin(), channel.end(), 0.0f);
        Vst::ProcessData data{};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = kBlock;
        data.numInputs = static_cast<int32>(buses[0].size());
        data.numOutputs = static_cast<int32>(buses[1].size());
        data.inputs = buses[0].data();
        data.outputs = buses[1].data();
        processor->process(data);
    }
    /** The latency the component reports. */
    uint32 latency() { return processor->getLatencySamples(); }
    /** Reads the first parameter's value from the controller, as a host refreshes its display now and then. */
    void pollController()
    {
        Vst::ParameterInfo info{};
        if (controller->getParameterCount() > 0 && controller->getParameterInfo(0, info) == kResultOk)
            controller->getParamNormalized(info.id);
    }

    /** Makes the editor's view and attaches it to the host's X window; false when the plug-in refused. */
    bool openView(unsigned long parentWindow)
    {
        if (controller == nullptr)
            return false;
        view = controller->createView(Vst::ViewType::kEditor);
        if (view == nullptr)
            return false;
        view->setFrame(&frame);
        return view->attached(reinterpret_cast<void*>(parentWindow), kPlatformTypeX11EmbedWindowID) == kResultOk;
    }
    /** Runs the host's run loop (the plug-in's events and timers) for about ms milliseconds. */
    void run(int ms) { loop.run(ms); }
    /** Removes the view from its window and releases it. */
    void closeView()
    {
        if (view == nullptr)
            return;
        view->removed();
        view->setFrame(nullptr);
        view->release();
        view = nullptr;
    }
    /** Disconnects, terminates and releases the component and the controller (the view may still be there). */
    void terminate()
    {
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        for (FUnknown* point : {static_cast<FUnknown*>(componentPoint), static_cast<FUnknown*>(controllerPoint)})
            if (point != nullptr)
                point->release();
        componentPoint = nullptr;
        controllerPoint = nullptr;
        if (processor != nullptr)
            processor->release();
        processor = nullptr;
        if (component != nullptr)
        {
            component->terminate();
            component->release();
            component = nullptr;
        }
        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
            controller = nullptr;
        }
    }

private:
    static constexpr int32 kBlock = 512;
    void* library = nullptr;
    bool entered = false;
    bool made = false;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    IPlugView* view = nullptr;
    std::vector<std::vector<float>> channels;
    std::vector<float*> channelPointers;
    std::vector<Vst::AudioBusBuffers> buses[2];
    cHeardCalls heardCalls;
    cRunLoop loop{heardCalls};
    cHostApplication host;
    cComponentHandler handler{heardCalls};
    cPlugFrame frame{heardCalls, loop};
};

} // namespace RawVst3
