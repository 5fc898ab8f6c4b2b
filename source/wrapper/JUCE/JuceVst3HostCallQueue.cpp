/*
 * Passes plug-in calls to the host through a sink on the host's thread and holds back calls made
 * elsewhere, or made while a send is already running. Held calls go out oldest first, on the next
 * send from the host's thread or on deliver. While they wait, calls are merged or dropped by kind,
 * so a stalled host costs little memory. The mutex guards the shared state but is released around
 * each sink call, so the sink may call back in.
 */
#include "wrapper/JUCE/JuceVst3HostCallQueue.h"

#include <algorithm>

#include "utilities/Trace.h"

namespace
{
bool isGestureOrEdit(eVst3HostCall kind) noexcept
{
    return kind == eVst3HostCall::beginEdit || kind == eVst3HostCall::performEdit || kind == eVst3HostCall::endEdit;
}

void traceFirstDrop()
{
    trace("VST3: more than %d host calls waiting for the host's thread; later edits are dropped",
          static_cast<int>(kMaxHeldVst3HostCalls));
}
} // namespace

// Returns the host's answer only for a call sent at once; nullopt means it was held, merged or
// dropped.
std::optional<int32_t> cVst3HostCallQueue::send(const cVst3HostCall& call, bool onHostThread, iVst3HostCallSink& sink)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!onHostThread || sending)
        {
            const bool firstDrop = holdLocked(call);
            lock.unlock();
            if (firstDrop)
                traceFirstDrop();
            return std::nullopt;
        }
        sending = true;
    }
    cVst3HostCall next;
    // Older calls go first to keep the order. Passing false leaves sending set, so a nested call
    // cannot overtake this one.
    while (takeNext(next, false))
        sink.send(next);
    const int32_t answer = sink.send(call);
    while (takeNext(next, true))
        sink.send(next);
    return answer;
}

// Does not check the thread itself: the caller must be on the host's thread.
void cVst3HostCallQueue::deliver(iVst3HostCallSink& sink)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (sending || held.empty())
            return;
        sending = true;
    }
    cVst3HostCall next;
    while (takeNext(next, true))
        sink.send(next);
}

// Leaves sending alone, as a running drain resets it on finding the queue empty.
void cVst3HostCallQueue::clear()
{
    const std::lock_guard<std::mutex> lock(mutex);
    held.clear();
    droppedGestures.clear();
}

bool cVst3HostCallQueue::hasHeld() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return !held.empty();
}

size_t cVst3HostCallQueue::droppedCalls() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return droppedCount;
}

bool cVst3HostCallQueue::takeNext(cVst3HostCall& next, bool finish)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (held.empty())
    {
        // Reset under the same lock that saw the queue empty, so no call can slip in between the
        // two.
        if (finish)
            sending = false;
        return false;
    }
    next = held.front();
    held.pop_front();
    return true;
}

std::deque<cVst3HostCall>::iterator cVst3HostCallQueue::newestOf(uint32_t id)
{
    for (auto it = held.end(); it != held.begin();)
    {
        --it;
        if (isGestureOrEdit(it->kind) && it->id == id)
            return it;
    }
    return held.end();
}

// Needs the mutex held by the caller. Returns true only for the first drop ever counted, so the
// trace appears once.
bool cVst3HostCallQueue::holdLocked(const cVst3HostCall& call)
{
    auto drop = [this] { return droppedCount++ == 0; };
    const bool full = held.size() >= kMaxHeldVst3HostCalls;
    switch (call.kind)
    {
    case eVst3HostCall::restartComponent:
    case eVst3HostCall::setDirty:
    {
        auto waiting =
            std::find_if(held.begin(), held.end(), [&call](const cVst3HostCall& c) { return c.kind == call.kind; });
        if (waiting == held.end())
            held.push_back(call);
        else if (call.kind == eVst3HostCall::restartComponent)
            waiting->flags |= call.flags;
        else
            waiting->flags = call.flags;
        return false;
    }
    case eVst3HostCall::performEdit:
    {
        if (std::find(droppedGestures.begin(), droppedGestures.end(), call.id) != droppedGestures.end())
            return drop();
        auto newest = newestOf(call.id);
        if (newest != held.end() && newest->kind == eVst3HostCall::performEdit)
        {
            // Overwrites in place, even when full: edits 0.2 then 0.5 reach the host as 0.5 alone.
            newest->value = call.value;
            return false;
        }
        if (full)
            return drop();
        held.push_back(call);
        return false;
    }
    case eVst3HostCall::beginEdit:
    {
        auto newest = newestOf(call.id);
        if (newest != held.end() && newest->kind == eVst3HostCall::endEdit)
        {
            held.erase(newest); // the gesture that waits to end goes on
            return false;
        }
        // A gesture starts only with room for its first edit too.
        if (held.size() + 2 > kMaxHeldVst3HostCalls)
        {
            // Remembering the id makes the gesture's later edits and its end drop too, so the host
            // gets none without their begin.
            if (std::find(droppedGestures.begin(), droppedGestures.end(), call.id) == droppedGestures.end())
                droppedGestures.push_back(call.id);
            return drop();
        }
        held.push_back(call);
        return false;
    }
    case eVst3HostCall::endEdit:
    {
        auto dropped = std::find(droppedGestures.begin(), droppedGestures.end(), call.id);
        if (dropped != droppedGestures.end())
        {
            droppedGestures.erase(dropped);
            return drop();
        }
        // An end right behind the same parameter's end ends no gesture: dropped, so that ends never pile up.
        auto newest = newestOf(call.id);
        if (newest != held.end() && newest->kind == eVst3HostCall::endEdit)
            return drop();
        // Held even past the cap: its begin waits here or has reached the host.
        held.push_back(call);
        return false;
    }
    }
    return false;
}
