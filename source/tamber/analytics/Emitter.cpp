#include "tamber/analytics/Emitter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "tamber/analytics/CurlHandlePool.h"
#include "tamber/analytics/TrackerProtocol.h"
#include "utilities/Trace.h"

namespace
{

/** Emitters alive in the process: a withdrawal asks the others at once, and the last one to go empties the handle
    pool. An emitter leaves the set in its destructor, before any of its members goes. */
std::mutex gEmittersMutex;
std::set<cEmitter*> gEmitters;

int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

cEmitter::cEmitter(cEmitterSettings settingsIn)
    : settings(std::move(settingsIn)),
      url("https", settings.collector,
          settings.method == eHttpMethod::kPost ? kCollectorPostPath : kCollectorGetPath),
      store(settings.eventStorePath, settings.storeLimits), transport(settings.transport)
{
    transport.cancel = &cancel;
    sender = std::thread([this] { run(); });
    std::lock_guard<std::mutex> lock(gEmittersMutex);
    gEmitters.insert(this);
}

cEmitter::~cEmitter()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_all();
        // After a failed round the collector is most likely still away (a firewall that drops every packet holds
        // each request for its whole time-out): the host does not wait for it, a retry under way ends now, and
        // what is pending stays stored for the next session.
        if (failing)
            cancel.cancel();
        if (!done.wait_for(lock, std::chrono::milliseconds(std::max(0, settings.flushWaitMs)),
                           [this] { return finished; }))
            cancel.cancel(); // ends the running request at once; its events stay stored
    }
    sender.join();

    std::lock_guard<std::mutex> lock(gEmittersMutex);
    gEmitters.erase(this);
    if (gEmitters.empty())
        cCurlHandlePool::instance().emptyIfIdle();
}

void cEmitter::add(const nlohmann::ordered_json& event)
{
    if (!consentGiven() || !store.add(dumpJson(event)))
        return;
    // The consent may have gone between the question and the write, and its clear may have run before the write:
    // the flag is set before that clear, and both go through the store's lock, so one of the two clears removes
    // the event.
    if (withdrawn.load())
    {
        store.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    pending = true;
    wake.notify_all();
}

int64_t cEmitter::storedEvents()
{
    return store.count();
}

int64_t cEmitter::droppedEvents()
{
    return store.droppedCount();
}

bool cEmitter::consentGiven()
{
    if (askConsent())
        return true;
    // Another instance's emitter (of the same store, say) would go on with its request in flight for as long as
    // the collector takes: each other one asks its own consent now, and stops as this one did when it is gone for
    // it too. Under the set's lock, so every call that finds the consent gone returns after the others were asked.
    std::lock_guard<std::mutex> lock(gEmittersMutex);
    if (!withdrawalTold)
    {
        withdrawalTold = true;
        for (cEmitter* other : gEmitters)
            if (other != this)
                other->askConsent();
    }
    return false;
}

bool cEmitter::askConsent()
{
    if (withdrawn.load())
        return false;
    if (!settings.consent || settings.consent())
        return true;
    if (withdrawn.exchange(true))
        return false;
    cancel.cancel(); // a request in flight ends at once
    store.clear();
    trace("%s", "Usage data: the user withdrew consent: nothing more is sent and the stored events are deleted");
    std::lock_guard<std::mutex> lock(mutex);
    wake.notify_all();
    return false;
}

void cEmitter::run()
{
    int32_t pauseMs = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        if (pauseMs > 0)
            wake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return stopping || withdrawn.load(); });
        else
            wake.wait(lock, [this] { return pending || stopping || withdrawn.load(); });
        if (withdrawn.load())
            break;
        // A last round at the end only for events added since the last one, and only while the collector
        // answered: after a failure it is most likely still away, and the host is waiting.
        if (stopping && (!pending || failing))
            break;
        pending = false;
        lock.unlock();
        const bool sent = sendPending();
        lock.lock();
        failing = !sent;
        // Events added while the round ran (the session's last ones, say) still get their last round.
        if (stopping && (!sent || !pending))
            break;
        if (sent)
            pauseMs = 0;
        else
            pauseMs = pauseMs == 0 ? std::max(1, settings.retryMinMs)
                                   : static_cast<int32_t>(std::min<int64_t>(std::max(1, settings.retryMaxMs),
                                                                            int64_t(pauseMs) * 2));
    }
    finished = true;
    done.notify_all();
}

bool cEmitter::sendPending()
{
    const size_t limit = std::max<size_t>(1, settings.sendLimit);
    for (;;)
    {
        if (cancel.isCancelled() || !consentGiven())
            return false;
        const std::vector<cStoredEvent> rows = store.claim(limit);
        if (rows.empty())
            return true;
        if (!sendRound(rows))
            return false;
        if (rows.size() < limit)
            return true;
    }
}

bool cEmitter::sendRound(const std::vector<cStoredEvent>& rows)
{
    std::list<int> unsent;
    for (const cStoredEvent& row : rows)
        unsent.push_back(row.id);
    try
    {
        const int64_t sentMs = nowMilliseconds();
        cCollectorBatches batches = settings.method == eHttpMethod::kPost
                                        ? makePostRequests(rows, settings.postByteLimit, sentMs)
                                        : makeGetRequests(rows, settings.getByteLimit, sentMs);
        std::list<int> unreadable(batches.unreadableRows.begin(), batches.unreadableRows.end());
        for (int id : unreadable)
            trace("Event store %s: dropped row %d, which holds no event", store.getPath().c_str(), id);
        store.remove(unreadable);
        for (int id : unreadable)
            unsent.remove(id);

        bool allSent = true;
        for (cCollectorRequest& request : batches.requests)
        {
            if (!consentGiven())
                return false;
            const HttpRequestResult result =
                settings.method == eHttpMethod::kPost
                    ? http_post(url, request.content, request.rowIds, request.oversize, transport)
                    : http_get(url, request.content, request.rowIds, request.oversize, transport);
            if (!result.isSuccess())
            {
                allSent = false;
                break; // the rest waits with this one for the collector to come back
            }
            store.remove(result.getRowIds());
            for (int id : result.getRowIds())
                unsent.remove(id);
        }
        store.release(unsent);
        return allSent;
    }
    catch (const std::exception& error)
    {
        trace("Usage data: sending failed: %s", error.what());
        store.release(unsent);
        return false;
    }
}
