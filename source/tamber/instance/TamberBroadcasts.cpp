#include "tamber/instance/TamberBroadcasts.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tamber/gui/GUICommandLines.h"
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

cBroadcastRegistry& registry()
{
    static cBroadcastRegistry instance;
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
    const size_t dropped = fQueue.push(message);
    if (dropped > 0 && gTraceFlag)
        trace("cTamberBroadcastCallback: queue full, %d text(s) dropped", static_cast<int>(dropped));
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
