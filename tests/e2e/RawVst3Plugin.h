#pragma once
// The built VST3 binary made by hand through its factory, as a host makes it: the component and the edit controller,
// each initialised with the host's context and connected to each other, and the editor's view attached to a window
// of the host's with the host's frame and run loop. Each step is a call of its own, so a test can take them down in
// any order a host might (JUCE's hosting always removes the view first). Message thread only: the run loop runs the
// plug-in's event handlers and timers when the test runs it.

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace RawVst3
{
using namespace Steinberg;

/** A host object's answer to queryInterface: itself for its own interface and for FUnknown, nothing else. The host's
    objects live as long as the test's plug-in, so their reference counts are not kept. */
inline tresult answerQuery(FUnknown* self, const TUID asked, const TUID own, void** object)
{
    const bool mine = FUnknownPrivate::iidEqual(asked, own) || FUnknownPrivate::iidEqual(asked, FUnknown::iid);
    *object = mine ? self : nullptr;
    return mine ? kResultOk : kNoInterface;
}

/** The host's context: a name, and no objects of its own to make. */
class cHostApplication final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const char* text = "Brindle lifetime tests";
        size_t i = 0;
        for (; text[i] != 0 && i < 127; ++i)
            name[i] = static_cast<Vst::TChar>(text[i]);
        name[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** object) override
    {
        *object = nullptr;
        return kNotImplemented;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        return answerQuery(this, iid, Vst::IHostApplication::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

/** The host's side of the controller's parameter edits: taken and forgotten. */
class cComponentHandler final : public Vst::IComponentHandler
{
public:
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        return answerQuery(this, iid, Vst::IComponentHandler::iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

/** The host's run loop (what Linux hosts give a view's frame): the plug-in's file descriptors and timers, served
    when the test runs it. */
class cRunLoop final : public Linux::IRunLoop
{
public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        handlers.push_back({handler, fd});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                      [handler](const cHandler& h) { return h.handler == handler; }),
                       handlers.end());
        return kResultOk;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        timers.push_back({handler, std::max<Linux::TimerInterval>(1, milliseconds), now()});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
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
    std::vector<cHandler> handlers;
    std::vector<cTimer> timers;
};

/** The frame a view lives in: resizes are granted; the run loop is the host's. */
class cPlugFrame final : public IPlugFrame
{
public:
    explicit cPlugFrame(cRunLoop& loop) : loop(loop) {}
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override
    {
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
    cRunLoop& loop;
};

/** The plug-in's objects, each made and taken down by a call of its own. */
class cPlugin
{
public:
    /** Loads binary, makes its audio-effect component and its controller, initialises and connects them; ok() says
        whether all of that worked. */
    explicit cPlugin(const char* binary)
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

    bool ok() const { return made; }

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
    void* library = nullptr;
    bool entered = false;
    bool made = false;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    IPlugView* view = nullptr;
    cHostApplication host;
    cComponentHandler handler;
    cRunLoop loop;
    cPlugFrame frame{loop};
};

} // namespace RawVst3
