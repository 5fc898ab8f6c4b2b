#pragma once
// Observer handles and their notification items. A handle belongs to one
// listening party and owns a fixed pool of items, one per listener it may
// register; an item sits in an object's direct or queued listener list and,
// while a queued notification is pending, in the handle's ring. Everything is
// sized when the handle is made, so notifying and delivering never allocate.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/model/Model.h"
#include "platform/model/ModelLockFreeRing.h"

namespace Model
{

class cStore;
class cInternalDataPerObserver;

/** Values of cNotificationItem::pending. */
enum : int32_t
{
    kItemIdle = 0,    // not in the ring
    kItemPending = 1, // in the ring, waiting for delivery
    kItemRemoved = 2, // removed while in the ring: the drain that pops it frees it
};

/** One registered listener. */
struct cNotificationItem
{
    std::atomic<int32_t> enabled{1};
    std::atomic<int32_t> pending{kItemIdle};
    std::atomic<int32_t> id{-1};
    std::atomic<int32_t> userId{0};
    std::atomic<iObserver*> observer{nullptr};
    std::atomic<cInternalDataPerObserver*> handle{nullptr};
    /** Tag of the thread delivering this item right now, 0 when none. */
    std::atomic<uintptr_t> deliveringThread{0};

    /** Back to the initial state (free). */
    void reset() noexcept;
};

/** The one observer-handle implementation. */
class cInternalDataPerObserver : public iObserverHandle
{
public:
    cInternalDataPerObserver(cStore* store, iObserver* observer, bool queued, int maxListeners);
    /** Removes every listener still registered through this handle. */
    ~cInternalDataPerObserver() override;

    /** The store that made the handle (not kept alive by it). */
    cStore* getStore() const noexcept { return store; }
    /** The observer used when a listener names none. */
    iObserver* getObserver() const noexcept { return observer; }
    /** True for a queued handle. */
    bool isQueued() const noexcept { return queued; }
    /** Number of items. */
    int getMaxListeners() const noexcept { return maxListeners; }

    /** Takes a free item; null when all are in use. */
    cNotificationItem* takeFreeItem() noexcept;
    /** Resets an item and returns it to the free pool. */
    void returnItem(cNotificationItem* item) noexcept;
    /** Puts an item that just became pending into the ring. */
    void enqueue(cNotificationItem* item) noexcept;
    /** Delivers pending notifications in the calling thread; returns the number of calls. */
    int deliver();
    /** Notifications waiting in the ring (a drain running on another thread may be taking them). */
    int countPending() const noexcept { return ring.count(); }
    int countQueued() const noexcept override { return countPending(); }
    int countListeners() const noexcept override;
    /** Counts listeners registered (+1) or removed (-1) through this handle. */
    void noteRegistered(int change) noexcept { registered.fetch_add(change); }

    cInternalDataPerObserver(const cInternalDataPerObserver&) = delete;
    cInternalDataPerObserver& operator=(const cInternalDataPerObserver&) = delete;

private:
    cStore* store;
    iObserver* observer;
    bool queued;
    int maxListeners;
    std::vector<cNotificationItem> items;
    // Free items as a lock-free ring, so a drain on the audio thread that
    // recycles a removed item never waits for a thread registering listeners.
    cLockFreeRing fNotificationItemsFree;
    cLockFreeRing ring;
    std::vector<uint64_t> drainBuffer; // item pointers as ring words
    std::atomic<bool> draining{false};
    // Listeners registered now; an item removed while pending is in nobody's list though not yet free.
    std::atomic<int> registered{0};
};

/** Tag of the calling thread (nonzero, unique among live threads). */
uintptr_t currentThreadTag() noexcept;

} // namespace Model
