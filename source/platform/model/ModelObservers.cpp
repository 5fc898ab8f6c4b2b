#include "platform/model/ModelObservers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/model/ModelListenerGroup.h"
#include "platform/model/ModelStore.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Model
{
namespace
{
constexpr int kDefaultMaxListeners = 8192;

uint64_t toWord(cNotificationItem* item) noexcept
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item));
}

cNotificationItem* toItem(uint64_t word) noexcept
{
    return reinterpret_cast<cNotificationItem*>(static_cast<uintptr_t>(word));
}

/** Waits until no other thread is inside a delivery of item. */
void waitForDelivery(const cNotificationItem& item) noexcept
{
    const uintptr_t me = currentThreadTag();
    for (int round = 0;; ++round)
    {
        const uintptr_t delivering = item.deliveringThread.load();
        if (delivering == 0 || delivering == me)
            return;
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}
} // namespace

uintptr_t currentThreadTag() noexcept
{
    thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

void cNotificationItem::reset() noexcept
{
    id.store(-1);
    enabled.store(1);
    pending.store(kItemIdle);
    userId.store(0);
    observer.store(nullptr);
    handle.store(nullptr);
    deliveringThread.store(0);
}

// ---- the handle ----

cInternalDataPerObserver::cInternalDataPerObserver(cStore* store, iObserver* observer, bool queued,
                                                   int maxListeners)
    : store(store), observer(observer), queued(queued), maxListeners(maxListeners),
      items(static_cast<size_t>(maxListeners)),
      fNotificationItemsFree(cLockFreeRing::powerOfTwoAbove(maxListeners)),
      ring(queued ? cLockFreeRing::powerOfTwoAbove(maxListeners) : 1),
      drainBuffer(queued ? static_cast<size_t>(maxListeners) : 0)
{
    // Every item starts free. A handle has thousands (8192 by default), so their words go in by the
    // chunk: one reservation each, not one per item.
    std::array<uint64_t, 256> words{};
    size_t filled = 0;
    for (cNotificationItem& item : items)
    {
        words[filled++] = toWord(&item);
        if (filled == words.size())
        {
            fNotificationItemsFree.push(static_cast<int>(filled), words.data());
            filled = 0;
        }
    }
    if (filled > 0)
        fNotificationItemsFree.push(static_cast<int>(filled), words.data());
}

cInternalDataPerObserver::~cInternalDataPerObserver()
{
    for (cNotificationItem& item : items)
    {
        const int id = item.id.load();
        if (id == -1)
            continue;
        try
        {
            store->removeListenerOf(this, id, item.userId.load(), item.observer.load());
        }
        catch (const std::exception& e)
        {
            trace("~cInternalDataPerObserver: removeListener failed: %s", e.what());
        }
    }
}

cNotificationItem* cInternalDataPerObserver::takeFreeItem() noexcept
{
    uint64_t word = 0;
    return fNotificationItemsFree.pop(1, &word) == 1 ? toItem(word) : nullptr;
}

void cInternalDataPerObserver::returnItem(cNotificationItem* item) noexcept
{
    item->reset();
    const uint64_t word = toWord(item);
    fNotificationItemsFree.push(1, &word);
}

int cInternalDataPerObserver::countListeners() const noexcept
{
    return registered.load();
}

void cInternalDataPerObserver::enqueue(cNotificationItem* item) noexcept
{
    // Cannot fail: an item is in the ring at most once and the ring has more
    // slots than the handle has items.
    const uint64_t word = toWord(item);
    ring.push(1, &word);
}

int cInternalDataPerObserver::deliver()
{
    if (ring.count() == 0)
        return 0;
    // One drain at a time: a nested call from a callback (or a second thread)
    // would overwrite the drain buffer under the running drain.
    if (draining.exchange(true))
        return 0;
    struct cDrainGuard
    {
        std::atomic<bool>& flag;
        ~cDrainGuard() { flag.store(false); }
    } guard{draining};

    const int popped = ring.pop(maxListeners, drainBuffer.data());
    const uintptr_t me = currentThreadTag();
    int calls = 0;
    for (int i = 0; i < popped; ++i)
    {
        cNotificationItem* item = toItem(drainBuffer[static_cast<size_t>(i)]);
        item->deliveringThread.store(me);
        if (item->pending.exchange(kItemIdle) == kItemRemoved)
        {
            returnItem(item); // removed while pending
            continue;
        }
        const int id = item->id.load();
        if (id != -1 && item->enabled.load() != 0)
        {
            try
            {
                item->observer.load()->objectChanged(id, item->userId.load());
            }
            catch (...)
            {
                item->deliveringThread.store(0);
                // The items not reached yet are still pending: put them back so
                // the next drain delivers them instead of losing them for good.
                for (int j = i + 1; j < popped; ++j)
                    enqueue(toItem(drainBuffer[static_cast<size_t>(j)]));
                throw;
            }
            ++calls;
        }
        item->deliveringThread.store(0);
    }
    return calls;
}

// ---- store operations ----

ObserverHandle cStore::createObserverHandle(iObserver* observer, bool direct, int maxListeners)
{
    if (maxListeners == -1)
        maxListeners = kDefaultMaxListeners;
    if (maxListeners < 0)
        TRACED_THROW(std::invalid_argument("createObserverHandle: maxListeners must be -1 or at least 0, got " +
                                           std::to_string(maxListeners)));
    return std::make_shared<cInternalDataPerObserver>(this, observer, !direct, maxListeners);
}

namespace
{
// Kept out of line: the handle check runs on the audio thread every batch, the message building never.
[[noreturn, gnu::cold, gnu::noinline]] void throwForeignHandle(bool notMadeByAStore)
{
    if (notMadeByAStore)
        TRACED_THROW(std::invalid_argument("Model observer handle is empty or not made by a store"));
    TRACED_THROW(std::invalid_argument("Model observer handle belongs to another store"));
}
} // namespace

cInternalDataPerObserver* cStore::ownHandle(const ObserverHandle& handle)
{
    // Every handle a store makes is of this exact type: comparing the dynamic type costs far less
    // than the cast's search, and queued delivery asks for it on the audio thread every batch.
    iObserverHandle* base = handle.get();
    auto* own = base != nullptr && typeid(*base) == typeid(cInternalDataPerObserver)
                    ? static_cast<cInternalDataPerObserver*>(base)
                    : dynamic_cast<cInternalDataPerObserver*>(base);
    if (own == nullptr || own->getStore() != this) [[unlikely]]
        throwForeignHandle(own == nullptr);
    return own;
}

cNotificationItem* cStore::findListener(cObjectRecord& r, cInternalDataPerObserver* handle, int id, int userId,
                                        iObserver* observer, std::vector<cNotificationItem*>** list,
                                        size_t* index) noexcept
{
    for (std::vector<cNotificationItem*>* candidates : {&r.queuedListeners, &r.directListeners})
        for (size_t i = 0; i < candidates->size(); ++i)
        {
            cNotificationItem* item = (*candidates)[i];
            if (item != nullptr && item->handle.load() == handle && item->id.load() == id &&
                item->userId.load() == userId && (observer == nullptr || item->observer.load() == observer))
            {
                *list = candidates;
                *index = i;
                return item;
            }
        }
    return nullptr;
}

void cStore::addListener(const ObserverHandle& handle, int id, int userId, iObserver* observer, bool forceDirect)
{
    if (const cGroupedObserverHandle* grouped = asGroupedHandle(handle))
    {
        // Recorded with the observer it resolves to, so the group removes exactly this listener.
        const ObserverHandle& target = grouped->getTarget();
        iObserver* resolved = observer != nullptr ? observer : ownHandle(target)->getObserver();
        addListener(target, id, userId, resolved, forceDirect);
        try
        {
            grouped->getGroup()->add({target, this, id, userId, resolved});
        }
        catch (...)
        {
            removeListener(target, id, userId, resolved);
            throw;
        }
        return;
    }
    cObjectRecord& r = record(id);
    cInternalDataPerObserver* own = ownHandle(handle);
    throwIfFreed(id);
    const bool direct = !own->isQueued() || forceDirect;
    if (observer == nullptr)
        observer = own->getObserver();
    if (observer == nullptr)
        TRACED_THROW(std::invalid_argument("addListener: neither the listener nor its handle has an observer"));
    if (isMonitored(id))
        trace("Model Monitor:  %s   addListener() h = %p  userId = %d (value : %s) %s", getName(id),
              static_cast<void*>(own), userId, monitorValueText(id).c_str(), direct ? "direct" : "queued");

    cNotificationItem* item = own->takeFreeItem();
    if (item == nullptr)
        TRACED_THROW(std::runtime_error(
            "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners for this observer)"));
    item->observer.store(observer);
    item->handle.store(own);
    item->userId.store(userId);
    item->id.store(id);

    {
        cScopedWriteLock hold(r.lock);
        std::vector<cNotificationItem*>& list = direct ? r.directListeners : r.queuedListeners;
        const auto slot = std::find(list.begin(), list.end(), nullptr);
        if (slot != list.end())
            *slot = item;
        else
        {
            try
            {
                list.push_back(item);
            }
            catch (...)
            {
                own->returnItem(item);
                throw;
            }
        }
        r.listenerCount.fetch_add(1);
        own->noteRegistered(1);
    }
    afterAdding(handle, id, userId, observer);
}

void cStore::throwIfFreed(int id)
{
    if (isFreed(id))
        TRACED_THROW(std::out_of_range("Model object id " + std::to_string(id) + " was freed"));
}

void cStore::afterAdding(const ObserverHandle& handle, int id, int userId, iObserver* observer)
{
    // Freed while the listener went in (it was claimed by nobody and had no listener yet): take it out again.
    if (!isFreed(id))
        return;
    removeListener(handle, id, userId, observer);
    throwIfFreed(id);
}

void cStore::removeListener(const ObserverHandle& handle, int id, int userId, iObserver* observer)
{
    if (const cGroupedObserverHandle* grouped = asGroupedHandle(handle))
    {
        removeListener(grouped->getTarget(), id, userId, observer);
        grouped->getGroup()->forget(grouped->getTarget().get(), id, userId, observer);
        return;
    }
    record(id);
    removeListenerOf(ownHandle(handle), id, userId, observer);
}

void cStore::removeListenerOf(cInternalDataPerObserver* handle, int id, int userId, iObserver* observer)
{
    cObjectRecord& r = record(id);
    if (isMonitored(id))
        trace("Model Monitor:  %s   removeListener() h = %p (value : %s)", getName(id), static_cast<void*>(handle),
              monitorValueText(id).c_str());

    cNotificationItem* item;
    int32_t wasPending;
    {
        cScopedWriteLock hold(r.lock);
        std::vector<cNotificationItem*>* list = nullptr;
        size_t index = 0;
        item = findListener(r, handle, id, userId, observer, &list, &index);
        if (item == nullptr)
            return;
        (*list)[index] = nullptr;
        r.listenerCount.fetch_sub(1);
        handle->noteRegistered(-1);
        item->id.store(-1);
        wasPending = item->pending.exchange(kItemRemoved);
    }
    // Outside the object's lock: a delivery still running in another thread
    // may write to this object. After this wait the observer is never called
    // again for this listener, so the caller may destroy it.
    waitForDelivery(*item);
    if (wasPending != kItemPending)
        handle->returnItem(item); // otherwise the drain that pops it frees it
}

void cStore::enableListener(const ObserverHandle& handle, int id, int userId, bool enable, iObserver* observer)
{
    cObjectRecord& r = record(id);
    cInternalDataPerObserver* own = ownHandle(targetOf(handle));
    if (isMonitored(id))
        trace("Model Monitor:  %s   enableListener(%s) h = %p (value : %s)", getName(id), enable ? "true" : "false",
              static_cast<void*>(own), monitorValueText(id).c_str());
    cScopedReadLock hold(r.lock);
    std::vector<cNotificationItem*>* list = nullptr;
    size_t index = 0;
    if (cNotificationItem* item = findListener(r, own, id, userId, observer, &list, &index))
        item->enabled.store(enable ? 1 : 0);
}

int cStore::deliverQueued(const ObserverHandle& handle)
{
    return ownHandle(targetOf(handle))->deliver();
}

int cStore::countQueued(const ObserverHandle& handle)
{
    return ownHandle(targetOf(handle))->countPending();
}

const ObserverHandle& cStore::targetOf(const ObserverHandle& handle) noexcept
{
    const cGroupedObserverHandle* grouped = asGroupedHandle(handle);
    return grouped ? grouped->getTarget() : handle;
}

void cStore::notify(int id, cObjectRecord& r, bool monitored)
{
    // Lengths are read again after every call: a direct listener may add or
    // remove listeners of this object.
    for (size_t i = 0; i < r.directListeners.size(); ++i)
    {
        cNotificationItem* item = r.directListeners[i];
        if (item == nullptr || item->enabled.load() == 0)
            continue;
        iObserver* observer = item->observer.load();
        if (monitored)
        {
            cTraceScope scope(true);
            scope.enter("Model set direct notification nr %d", static_cast<int>(i));
            observer->objectChanged(item->id.load(), item->userId.load());
        }
        else
            observer->objectChanged(item->id.load(), item->userId.load());
    }
    if (gTraceFlag && monitored)
        trace("Model set queued notifications (%d)", static_cast<int>(r.queuedListeners.size()));
    for (size_t i = 0; i < r.queuedListeners.size(); ++i)
    {
        cNotificationItem* item = r.queuedListeners[i];
        if (item == nullptr || item->id.load() == -1 || item->enabled.load() == 0)
            continue;
        if (item->pending.exchange(kItemPending) == kItemIdle)
            item->handle.load()->enqueue(item);
    }
}

} // namespace Model
