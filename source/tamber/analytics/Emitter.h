#pragma once
// The emitter: keeps tracked events in the event store and sends them to the
// collector from a thread of its own, batched within its limits, with the
// transport (HttpTransport.h). A batch the collector took is deleted from the
// store; one it did not take stays there and is tried again after a pause
// that grows while the collector keeps failing. Destroying an emitter gives
// its thread a short, bounded time to send what is pending, then stops it
// and leaves every unsent event in the store for the next emitter of that
// store; when its last round failed it sends nothing more and stops at once,
// so closing never waits on a collector known to be away.
//
// The user's consent is asked before every event is stored and before every
// request, and every second while a failed round's events wait for the next
// try. Once it is withdrawn the emitter stops for good: the request in
// flight is cancelled, nothing more is stored or sent, and the store is
// cleared of every event (and with them every identifier they carry). The
// other emitters of the process then ask their own consent at once, so one
// that shares the store does not go on with its request in flight. A store
// that could not be cleared then (a full disk, another process holding it)
// is tried again every second by a thread of the process's own, also after
// its emitter went (the window drops its reporter at the withdrawal), until
// the clear succeeds; and whoever opens it in the process meanwhile clears it
// before sending anything.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamber/analytics/EventStore.h"
#include "tamber/analytics/HttpTransport.h"

/** Where tracked events go: the emitter, or a test's recorder. */
class iEventEmitter
{
public:
    virtual ~iEventEmitter() = default;
    /** Takes one event (an object of string fields) for sending; returns without waiting for it to be sent. */
    virtual void add(const nlohmann::ordered_json& event) = 0;
};

/** How an emitter sends. The collector is always reached over https. */
struct cEmitterSettings
{
    /** The collector's host, with ":port" when it needs one. */
    std::string collector;
    eHttpMethod method = eHttpMethod::kPost;
    /** Most events claimed from the store for one round of requests. */
    size_t sendLimit = 200;
    /** Largest POST body, in bytes. */
    size_t postByteLimit = 50000;
    /** Largest GET query, in bytes. */
    size_t getByteLimit = 1000;
    /** The event store's file; empty keeps the events in memory. */
    std::string eventStorePath;
    /** The event store's caps. */
    cEventStoreLimits storeLimits;
    /** Whether the user agrees to usage reports now; asked at every event and every request (from the sending
        thread too). Empty: always. */
    std::function<bool()> consent;
    /** CA bundle, credentials and time-outs of every request (its cancel is the emitter's own). */
    cHttpTransportOptions transport;
    /** Pause after the first failed round, in milliseconds; it doubles with every further one. */
    int32_t retryMinMs = 2000;
    /** Longest pause between rounds while the collector fails, in milliseconds. */
    int32_t retryMaxMs = 120000;
    /** Longest the destructor waits for pending events to go out, in milliseconds. */
    int32_t flushWaitMs = 1000;
};

class cEmitter : public iEventEmitter
{
public:
    /** Opens the event store and starts the sending thread, which first sends what the store already holds. */
    explicit cEmitter(cEmitterSettings settings);
    /** Sends pending events within flushWaitMs, then stops; unsent events stay in the store. After a failed round
        it sends nothing more: a retry under way is cancelled and the pending events stay in the store. */
    ~cEmitter() override;

    /** Stores the event and wakes the sending thread. */
    void add(const nlohmann::ordered_json& event) override;
    /** Events in the store (this emitter's and others' not yet sent). */
    int64_t storedEvents();
    /** Events the store dropped for its caps. */
    int64_t droppedEvents();
    /** True once the emitter found the consent withdrawn. */
    bool isWithdrawn() const { return withdrawn.load(); }
    /** The address requests go to. */
    const CrackedUrl& getUrl() const { return url; }

    cEmitter(const cEmitter&) = delete;
    cEmitter& operator=(const cEmitter&) = delete;

private:
    void run();
    /** Sends rounds of claimed events until the store has no more or one fails; true when none failed. */
    bool sendPending();
    /** Sends one claimed round; true when every request of it was taken. */
    bool sendRound(const std::vector<cStoredEvent>& rows);
    /** Asks the consent (askConsent); the first time it finds it withdrawn, every other live emitter asks its own.
        True while given. */
    bool consentGiven();
    /** Asks the consent; when it is withdrawn, stops for good and clears the store (once). True while given. */
    bool askConsent();
    /** Clears the store; a file store that could not be cleared stays owed (process-wide), and is tried again every
        second, until one clear of it succeeds. True when cleared. */
    bool clearStore();
    /** Clears the store when a withdrawal left it owed; true when nothing is owed (any more). */
    bool clearOwedStore();
    /** The pause after one more failure, pauseMs the last one (0: none). */
    int32_t nextPause(int32_t pauseMs) const;
    /** Waits pauseMs (lock held) or until stopping or withdrawn, asking the consent again every second. */
    void pauseAfterFailure(std::unique_lock<std::mutex>& lock, int32_t pauseMs);

    const cEmitterSettings settings;
    const CrackedUrl url;
    /** Shared with the retries of a clear the withdrawal could not do, which outlive the emitter. */
    const std::shared_ptr<cEventStore> store;
    cHttpCancel cancel;
    cHttpTransportOptions transport;
    std::atomic<bool> withdrawn{false};
    /** Set once the other emitters were asked after this one's withdrawal; guarded by the emitters' set lock. */
    bool withdrawalTold = false;

    std::mutex mutex;
    std::condition_variable wake;
    bool pending = true; // what the store held before this emitter is sent at once
    bool stopping = false;
    bool failing = false; // the last round that ended failed
    bool finished = false;
    std::condition_variable done;
    std::thread sender;
};
