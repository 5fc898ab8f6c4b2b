#include "tamber/instance/TamberBroadcasts.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "utilities/Trace.h"

namespace
{

// In-process registry of live callbacks: the host framework's own broadcast
// is no transport between instances on every platform, so instances of one
// process reach each other through this list.
struct cBroadcastRegistry
{
    std::mutex mutex;
    std::vector<cTamberBroadcastCallback*> listeners;
};

struct cBroadcastQueue
{
    std::mutex mutex;
    std::deque<std::string> texts;
};

cBroadcastRegistry& registry()
{
    static cBroadcastRegistry instance;
    return instance;
}

cBroadcastQueue& queue()
{
    static cBroadcastQueue instance;
    return instance;
}

} // namespace

cTamberBroadcastCallback::cTamberBroadcastCallback()
{
    cBroadcastRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listeners.push_back(this);
}

cTamberBroadcastCallback::~cTamberBroadcastCallback()
{
    cBroadcastRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listeners.erase(std::remove(r.listeners.begin(), r.listeners.end(), this), r.listeners.end());
}

void cTamberBroadcastCallback::actionListenerCallback(const std::string& message)
{
    if (gTraceFlag)
        trace("cTamberBroadcastCallback: %s", message.c_str());
    cBroadcastQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.texts.size() >= kBroadcastQueueLimit)
    {
        q.texts.pop_front();
        if (gTraceFlag)
            trace("cTamberBroadcastCallback: queue full, oldest text dropped");
    }
    q.texts.push_back(message);
}

size_t sendTamberBroadcast(const std::string& text)
{
    cBroadcastRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Callbacks only queue the text, so calling them under the registry lock is safe,
    // and it keeps a callback that is being destroyed on another thread from being called.
    for (cTamberBroadcastCallback* listener : r.listeners)
        listener->actionListenerCallback(text);
    return r.listeners.size();
}

size_t getBroadcastListenerCount()
{
    cBroadcastRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.listeners.size();
}

size_t getBroadcastQueueLength()
{
    cBroadcastQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.texts.size();
}

std::optional<std::string> takeBroadcastText()
{
    cBroadcastQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.texts.empty())
        return std::nullopt;
    std::string front = std::move(q.texts.front());
    q.texts.pop_front();
    return front;
}

void clearBroadcastQueue()
{
    cBroadcastQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.texts.clear();
}
