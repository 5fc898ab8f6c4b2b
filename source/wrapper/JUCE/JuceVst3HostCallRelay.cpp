/*
 * Passes edits, restarts and dirty states on to the host's component handler, whichever thread
 * they start on. Such a call becomes a cVst3HostCall and goes through relay() to the queue, which
 * either hands it straight back to send() or holds it; a held one comes back through send() once
 * the host's thread delivers. The opener, group and menu requests skip the queue and are refused
 * off the host's thread. The host pointers carry no lock and rely on that thread alone, while
 * wakeLock guards the descriptor and gRelaysLock the list. A relay has to be attached and given a
 * handler before the host hears anything, and retired at the end.
 */
#include "wrapper/JUCE/JuceVst3HostCallRelay.h"

#include <juce_events/juce_events.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Steinberg;

namespace
{
// The relays made and not yet retired, each with a reference of the list's.
std::mutex gRelaysLock;
std::vector<cHostCallRelay*> gRelays;
} // namespace

cHostCallRelay::cHostCallRelay()
{
    hostThread.store(std::this_thread::get_id());
    addRef();
    const std::lock_guard<std::mutex> lock(gRelaysLock);
    gRelays.push_back(this);
}

cHostCallRelay::~cHostCallRelay()
{
    detach();
}

void cHostCallRelay::setHostThread() noexcept
{
    hostThread.store(std::this_thread::get_id());
}

bool cHostCallRelay::onHostThread() const noexcept
{
    return hostThread.load() == std::this_thread::get_id();
}

void cHostCallRelay::deliverHeld()
{
    if (onHostThread())
        queue.deliver(*this);
}

void cHostCallRelay::sendHeldOnThisThread()
{
    std::vector<cHostCallRelay*> relays;
    {
        // The lock covers only the copying. Sending calls into the host, which may come back and
        // make or retire a relay, and that takes this same non-recursive lock. The added reference
        // keeps a relay alive if it is retired meanwhile.
        const std::lock_guard<std::mutex> lock(gRelaysLock);
        for (cHostCallRelay* relay : gRelays)
            if (relay->onHostThread())
            {
                relay->addRef();
                relays.push_back(relay);
            }
    }
    for (cHostCallRelay* relay : relays)
    {
        relay->deliverHeld();
        relay->release();
    }
}

void cHostCallRelay::setHostHandler(Vst::IComponentHandler* handler)
{
    // Comes before the swap, so calls made under the previous handler still reach it.
    deliverHeld();
    // The new handler is referenced before the old one is let go: when the host gives the same
    // handler again, its count cannot fall to zero in between.
    if (handler != nullptr)
        handler->addRef();
    Vst::IComponentHandler2* handler2 = nullptr;
    Vst::IComponentHandler3* handler3 = nullptr;
    if (handler != nullptr)
    {
        if (handler->queryInterface(Vst::IComponentHandler2::iid, reinterpret_cast<void**>(&handler2)) != kResultOk)
            handler2 = nullptr;
        if (handler->queryInterface(Vst::IComponentHandler3::iid, reinterpret_cast<void**>(&handler3)) != kResultOk)
            handler3 = nullptr;
    }
    releaseHostHandler();
    host = handler;
    host2 = handler2;
    host3 = handler3;
    hostHasMenus.store(handler3 != nullptr);
}

void cHostCallRelay::attach(FUnknown* context)
{
    // Cleared before the early return, so a relay attached again takes calls even without a
    // context or with its run loop already in place.
    detached.store(false);
    if (context == nullptr || runLoop != nullptr)
        return;
    Linux::IRunLoop* offered = nullptr;
    if (context->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&offered)) != kResultOk ||
        offered == nullptr)
        return;
    // Non-blocking, so a read with nothing signalled returns at once instead of stalling the
    // host's thread.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0 || offered->registerEventHandler(this, fd) != kResultOk)
    {
        if (fd >= 0)
            close(fd);
        offered->release();
        return;
    }
    // Keeps the reference queryInterface gave; detach() releases it.
    runLoop = offered;
    const std::lock_guard<std::mutex> lock(wakeLock);
    wakeFd = fd;
}

void cHostCallRelay::detach()
{
    // Must precede the detached flag and the clearing: what is held goes out while the host's
    // handler is still here. Off the host's thread nothing is sent and the queue is just emptied.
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
        // Under the lock, so wake() cannot write to a descriptor number that was closed and
        // perhaps reused. The run loop has stopped watching it by now.
        const std::lock_guard<std::mutex> lock(wakeLock);
        if (wakeFd >= 0)
            close(wakeFd);
        wakeFd = -1;
    }
    releaseHostHandler();
}

void cHostCallRelay::retire()
{
    detach();
    bool listed = false;
    {
        const std::lock_guard<std::mutex> lock(gRelaysLock);
        auto it = std::find(gRelays.begin(), gRelays.end(), this);
        listed = it != gRelays.end();
        if (listed)
            gRelays.erase(it);
    }
    // Outside the lock and last, as it may delete this relay. A repeated retire() finds no list
    // entry and so drops no second reference.
    if (listed)
        release();
}

tresult PLUGIN_API cHostCallRelay::beginEdit(Vst::ParamID id)
{
    return relay({eVst3HostCall::beginEdit, id});
}

tresult PLUGIN_API cHostCallRelay::performEdit(Vst::ParamID id, Vst::ParamValue value)
{
    return relay({eVst3HostCall::performEdit, id, value});
}

tresult PLUGIN_API cHostCallRelay::endEdit(Vst::ParamID id)
{
    return relay({eVst3HostCall::endEdit, id});
}

tresult PLUGIN_API cHostCallRelay::restartComponent(int32 flags)
{
    return relay({eVst3HostCall::restartComponent, 0, 0.0, flags});
}

tresult PLUGIN_API cHostCallRelay::setDirty(TBool state)
{
    return relay({eVst3HostCall::setDirty, 0, 0.0, state != 0 ? 1 : 0});
}

tresult PLUGIN_API cHostCallRelay::requestOpenEditor(FIDString name)
{
    // The thread test stands first, so host2 is read on the host's thread only.
    if (!onHostThread() || detached.load() || host2 == nullptr)
        return kResultFalse;
    deliverHeld();
    return host2->requestOpenEditor(name);
}

tresult PLUGIN_API cHostCallRelay::startGroupEdit()
{
    if (!onHostThread() || detached.load() || host2 == nullptr)
        return kResultFalse;
    deliverHeld();
    return host2->startGroupEdit();
}

tresult PLUGIN_API cHostCallRelay::finishGroupEdit()
{
    if (!onHostThread() || detached.load() || host2 == nullptr)
        return kResultFalse;
    // Edits still held reach the host before the group closes, and so count as part of it.
    deliverHeld();
    return host2->finishGroupEdit();
}

Vst::IContextMenu* PLUGIN_API cHostCallRelay::createContextMenu(IPlugView* view, const Vst::ParamID* paramId)
{
    if (!onHostThread() || detached.load() || host3 == nullptr)
        return nullptr;
    deliverHeld();
    return host3->createContextMenu(view, paramId);
}

void PLUGIN_API cHostCallRelay::onFDIsSet(Linux::FileDescriptor fd)
{
    uint64_t signalled = 0;
    // Reading resets the counter, so three wakes before it cost one delivery. It comes before
    // delivering: a call held later signals afresh, whereas reading afterwards could swallow that
    // signal and leave the call waiting.
    [[maybe_unused]] const ssize_t got = read(fd, &signalled, sizeof signalled);
    queue.deliver(*this);
}

tresult PLUGIN_API cHostCallRelay::queryInterface(const TUID iid, void** object)
{
    // FUnknown is inherited through several bases; answering it through this one each time gives
    // the relay a single identity.
    auto* handler = static_cast<Vst::IComponentHandler*>(this);
    if (answerQuery(handler, iid, FUnknown::iid, object) ||
        answerQuery(handler, iid, Vst::IComponentHandler::iid, object) ||
        answerQuery(static_cast<Vst::IComponentHandler2*>(this), iid, Vst::IComponentHandler2::iid, object) ||
        answerQuery(static_cast<Linux::IEventHandler*>(this), iid, Linux::IEventHandler::iid, object))
        return kResultOk;
    // Offered as the host offers it: the editor asks for menus only of a host that makes them.
    if (hostHasMenus.load() &&
        answerQuery(static_cast<Vst::IComponentHandler3*>(this), iid, Vst::IComponentHandler3::iid, object))
        return kResultOk;
    *object = nullptr;
    return kNoInterface;
}

uint32 PLUGIN_API cHostCallRelay::addRef()
{
    return references.add();
}

uint32 PLUGIN_API cHostCallRelay::release()
{
    return references.drop(this);
}

tresult cHostCallRelay::relay(const cVst3HostCall& call)
{
    if (detached.load())
        return kResultFalse;
    const bool hostThreadCalls = onHostThread();
    // An empty answer means the call was not sent now. For example, performEdit(5, 0.3) on JUCE's
    // thread is held, the run loop is woken and the caller gets kResultOk; the host's own answer
    // comes later and reaches nobody.
    if (const auto answered = queue.send(call, hostThreadCalls, *this))
        return *answered;
    // A call left unsent on the host's thread was made from inside a running delivery, which goes
    // on to send it, so no wake is needed.
    if (!hostThreadCalls)
        wake();
    return kResultOk;
}

void cHostCallRelay::wake()
{
    const std::lock_guard<std::mutex> lock(wakeLock);
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

int32_t cHostCallRelay::send(const cVst3HostCall& call) noexcept
{
    // Without a handler the call is used up, not kept for a later one.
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

void cHostCallRelay::releaseHostHandler()
{
    // Withdrawn first, since queryInterface() reads this flag on any thread to decide whether to
    // offer menus.
    hostHasMenus.store(false);
    // Each non-null pointer holds its own reference, even where all three lead to one host object.
    // Nulling them afterwards makes a second call harmless.
    for (FUnknown* held : {static_cast<FUnknown*>(host3), static_cast<FUnknown*>(host2), static_cast<FUnknown*>(host)})
        if (held != nullptr)
            held->release();
    host = nullptr;
    host2 = nullptr;
    host3 = nullptr;
}

void letPostedMessagesArrive()
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    // Waiting on the message thread would block the very thread that has to signal, until the time
    // ran out.
    if (messages == nullptr || messages->isThisTheMessageThread())
        return;
    // The message queue runs in order: once this one is handled, so is everything posted before it.
    auto handled = std::make_shared<juce::WaitableEvent>();
    // The callback shares ownership of the event, because it may run after the wait has timed out
    // and this function has returned.
    if (juce::MessageManager::callAsync([handled] { handled->signal(); }))
        handled->wait(kVst3PostedMessagesWaitMs);
}
