#pragma once
// The component handler JUCE's VST3 controller is given in place of the host's (JuceVst3Entry.cpp): a call JUCE makes
// on the host's user-interface thread goes to the host's handler at once, after every call held before it; one JUCE
// makes on another thread (its own message thread, which runs while no view is open) is held in order
// (cVst3HostCallQueue) and sent on the host's thread: at the end of the host's next call into the plug-in, or sooner
// through the host's run loop when the host's context offers one (a descriptor the loop watches is signalled). The
// host's thread is the one that initialises the controller, gives it the host's handler and makes its views.
//
// What JUCE posts to its message thread during a host's call that prepares or restores the processor (a latency
// change at setActive, new values at setState) is sent before that call returns: the host's thread waits, for a
// bounded time, until JUCE's thread has handled what was posted before (letPostedMessagesArrive), and then sends what
// was held.

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstcontextmenu.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "wrapper/JUCE/JuceVst3Com.h"
#include "wrapper/JUCE/JuceVst3HostCallQueue.h"

/** The longest the host's thread waits for JUCE's message thread at the end of a call into the component. */
constexpr int kVst3PostedMessagesWaitMs = 100;

/** The relay between JUCE's controller and the host's component handler; also the event handler of the host's run
    loop. Reference counted; made with one reference, and listed (for sendHeldOnThisThread) until retire(). */
class cHostCallRelay final : public Steinberg::Vst::IComponentHandler,
                             public Steinberg::Vst::IComponentHandler2,
                             public Steinberg::Vst::IComponentHandler3,
                             public Steinberg::Linux::IEventHandler,
                             private iVst3HostCallSink
{
public:
    /** A relay whose host's thread is the calling thread. */
    cHostCallRelay();
    cHostCallRelay(const cHostCallRelay&) = delete;
    cHostCallRelay& operator=(const cHostCallRelay&) = delete;

    /** The calling thread is the host's user-interface thread. */
    void setHostThread() noexcept;
    bool onHostThread() const noexcept;
    /** Sends what was held, when called on the host's thread. */
    void deliverHeld();
    /** The host's handler from now on (null for none); what was held goes to the one before. Host's thread. */
    void setHostHandler(Steinberg::Vst::IComponentHandler* handler);
    /** Takes calls for the host (again, after a detach), and watches a descriptor with the run loop the host's
        context offers, if it offers one. Host's thread. */
    void attach(Steinberg::FUnknown* context);
    /** Sends what was held and lets go of the host: later calls reach nobody. Host's thread. */
    void detach();
    /** Detaches, leaves the list and drops the reference it was made with. Host's thread. */
    void retire();

    /** Sends the held calls of every relay whose host's thread is the calling thread. */
    static void sendHeldOnThisThread();

    // Steinberg::Vst::IComponentHandler
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;
    // Steinberg::Vst::IComponentHandler2: the dirty state is relayed; the rest is the host's thread's only.
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;
    // Steinberg::Vst::IComponentHandler3: a menu the editor shows at once, on the host's thread only.
    Steinberg::Vst::IContextMenu* PLUGIN_API createContextMenu(Steinberg::IPlugView* view,
                                                               const Steinberg::Vst::ParamID* paramId) override;
    // Steinberg::Linux::IEventHandler: the host's run loop, on the host's thread.
    void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    friend class cComReferences<cHostCallRelay>;
    ~cHostCallRelay();
    Steinberg::tresult relay(const cVst3HostCall& call);
    // Tells the host's run loop, if it watches us, that calls wait. Any thread.
    void wake();
    // iVst3HostCallSink: the host's thread.
    int32_t send(const cVst3HostCall& call) noexcept override;
    void releaseHostHandler();

    cComReferences<cHostCallRelay> references;
    std::atomic<std::thread::id> hostThread;
    std::atomic<bool> detached{false};
    cVst3HostCallQueue queue;
    // The host's handler and its extensions: used on the host's thread only.
    Steinberg::Vst::IComponentHandler* host = nullptr;
    Steinberg::Vst::IComponentHandler2* host2 = nullptr;
    Steinberg::Vst::IComponentHandler3* host3 = nullptr;
    std::atomic<bool> hostHasMenus{false};
    Steinberg::Linux::IRunLoop* runLoop = nullptr;
    // The descriptor the host's run loop watches (-1 without one); JUCE's thread signals it.
    std::mutex wakeLock;
    int wakeFd = -1;
};

/** Waits, at most kVst3PostedMessagesWaitMs, until JUCE's message thread has handled every message posted before
    this call; returns at once on the message thread itself. */
void letPostedMessagesArrive();
