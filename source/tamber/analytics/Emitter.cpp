#include "tamber/analytics/Emitter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamber/analytics/CurlHandlePool.h"
#include "tamber/analytics/TrackerProtocol.h"
#include "utilities/Trace.h"

namespace
{

/** Emitters alive in the process: a withdrawal asks the others at once, and the last one to go empties the handle
    pool. An emitter leaves the set in its destructor, before any of its members goes. */
std::mutex gEmittersMutex;
std::set<cEmitter*> gEmitters;

/** Store files that a withdrawal could not clear (a full disk, another process holding the store): until one is
    cleared, whoever opens it clears it before sending anything, so events the user withdrew never go out. Its own
    lock, never taken before gEmittersMutex: a withdrawal is found under that one. */
std::mutex gOwedClearsMutex;
std::set<std::string> gOwedClears;

constexpr const char* kInMemoryStore = ":memory:";

/** How often a failed round's waiting events have the consent asked again, in milliseconds. */
constexpr int32_t kConsentRecheckMs = 1000;
/** How often a clear a withdrawal could not do is tried again, in milliseconds. */
constexpr int32_t kOwedClearRetryMs = 1000;

int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isOwed(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gOwedClearsMutex);
    return gOwedClears.count(path) != 0;
}

/** Clears store; a file is owed from before the clear (which may wait out the busy time-out) until one succeeds, so
    a sending thread that sees the withdrawal at once knows not to send. True when cleared. */
bool clearOwing(cEventStore& store, bool logFailure)
{
    const bool owable = store.getPath() != kInMemoryStore;
    if (owable)
    {
        std::lock_guard<std::mutex> lock(gOwedClearsMutex);
        gOwedClears.insert(store.getPath());
    }
    const bool cleared = store.clear(logFailure);
    if (owable && cleared)
    {
        std::lock_guard<std::mutex> lock(gOwedClearsMutex);
        gOwedClears.erase(store.getPath());
    }
    return cleared;
}

/** Tries the owed clears again, every second, on a thread of its own that ends once none is left: the events a user
    withdrew go from the file moments after it frees up, also when their emitter went at the withdrawal, not at the
    next initialisation. Only the first failure of a store is logged; the thread is joined when the process (or the
    library) ends. */
class cOwedClearRetries
{
public:
    static cOwedClearRetries& instance()
    {
        static cOwedClearRetries retries;
        return retries;
    }

    /** Tries store's clear again every second until it succeeds or the store is no longer owed. */
    void add(std::shared_ptr<cEventStore> store)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        if (std::find(stores.begin(), stores.end(), store) == stores.end())
            stores.push_back(std::move(store));
        if (running)
            return;
        if (worker.joinable())
            worker.join(); // the last one left the loop, under this lock, and only returns now
        running = true;
        worker = std::thread([this] { run(); });
    }

    ~cOwedClearRetries()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (worker.joinable())
            worker.join();
    }

private:
    cOwedClearRetries() = default;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stores.empty())
        {
            if (wake.wait_for(lock, std::chrono::milliseconds(kOwedClearRetryMs), [this] { return stopping; }))
                break;
            const std::vector<std::shared_ptr<cEventStore>> trying = stores;
            lock.unlock();
            std::vector<std::shared_ptr<cEventStore>> settled;
            for (const std::shared_ptr<cEventStore>& store : trying)
            {
                // Cleared meanwhile by another emitter of the file: a later consent's events are not this one's.
                if (!isOwed(store->getPath()))
                    settled.push_back(store);
                else if (clearOwing(*store, false))
                {
                    trace("Event store %s was cleared once it could be", store->getPath().c_str());
                    settled.push_back(store);
                }
            }
            lock.lock();
            for (const std::shared_ptr<cEventStore>& store : settled)
                stores.erase(std::remove(stores.begin(), stores.end(), store), stores.end());
        }
        running = false;
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<cEventStore>> stores;
    bool running = false;
    bool stopping = false;
    std::thread worker;
};

} // namespace

cEmitter::cEmitter(cEmitterSettings settingsIn)
    : settings(std::move(settingsIn)),
      url("https", settings.collector,
          settings.method == eHttpMethod::kPost ? kCollectorPostPath : kCollectorGetPath),
      store(std::make_shared<cEventStore>(settings.eventStorePath, settings.storeLimits)),
      transport(settings.transport)
{
    transport.cancel = &cancel;
    // Before this emitter's first event: a clear owed from a withdrawal deletes only what was withdrawn.
    clearOwedStore();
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
    if (!consentGiven() || !store->add(dumpJson(event)))
        return;
    // The consent may have gone between the question and the write, and its clear may have run before the write:
    // the flag is set before that clear, and both go through the store's lock, so one of the two clears removes
    // the event.
    if (withdrawn.load())
    {
        clearStore();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    pending = true;
    wake.notify_all();
}

int64_t cEmitter::storedEvents()
{
    return store->count();
}

int64_t cEmitter::droppedEvents()
{
    return store->droppedCount();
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
    clearStore();
    trace("%s", "Usage data: the user withdrew consent: nothing more is sent and the stored events are deleted");
    std::lock_guard<std::mutex> lock(mutex);
    wake.notify_all();
    return false;
}

bool cEmitter::clearStore()
{
    // A store in memory goes with this emitter; a file that could not be cleared is tried again without waiting for
    // this emitter, which the window drops at the withdrawal.
    if (clearOwing(*store, true))
        return true;
    if (store->getPath() != kInMemoryStore)
        cOwedClearRetries::instance().add(store);
    return false;
}

bool cEmitter::clearOwedStore()
{
    return !isOwed(store->getPath()) || clearStore();
}

int32_t cEmitter::nextPause(int32_t pauseMs) const
{
    return pauseMs == 0 ? std::max(1, settings.retryMinMs)
                        : static_cast<int32_t>(
                              std::min<int64_t>(std::max(1, settings.retryMaxMs), int64_t(pauseMs) * 2));
}

void cEmitter::pauseAfterFailure(std::unique_lock<std::mutex>& lock, int32_t pauseMs)
{
    // The failed round's events wait in the store meanwhile: the consent is asked again every second, so a
    // withdrawal deletes them then, not only when the pause (of up to minutes) is over.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return;
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(kConsentRecheckMs));
        if (wake.wait_for(lock, slice, [this] { return stopping || withdrawn.load(); }))
            return;
        if (std::chrono::steady_clock::now() >= end)
            return;
        lock.unlock();
        const bool given = consentGiven();
        lock.lock();
        if (!given)
            return;
    }
}

void cEmitter::run()
{
    int32_t pauseMs = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        // A store the withdrawal could not clear is tried again by the owed clears' own thread.
        if (withdrawn.load())
            break;
        if (pauseMs > 0)
            pauseAfterFailure(lock, pauseMs);
        else
            wake.wait(lock, [this] { return pending || stopping || withdrawn.load(); });
        if (withdrawn.load())
            continue;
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
        pauseMs = sent ? 0 : nextPause(pauseMs);
    }
    finished = true;
    done.notify_all();
}

bool cEmitter::sendPending()
{
    const size_t limit = std::max<size_t>(1, settings.sendLimit);
    // What a withdrawal left in a store it could not clear never goes out: nothing is sent until it is cleared.
    if (!clearOwedStore())
        return false;
    for (;;)
    {
        if (cancel.isCancelled() || !consentGiven())
            return false;
        const std::vector<cStoredEvent> rows = store->claim(limit);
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
            trace("Event store %s: dropped row %d, which holds no event", store->getPath().c_str(), id);
        store->remove(unreadable);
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
            store->remove(result.getRowIds());
            for (int id : result.getRowIds())
                unsent.remove(id);
        }
        store->release(unsent);
        return allSent;
    }
    catch (const std::exception& error)
    {
        trace("Usage data: sending failed: %s", error.what());
        store->release(unsent);
        return false;
    }
}
