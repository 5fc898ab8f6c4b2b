#pragma once
// The process-wide list of live stores: stores number themselves from one
// counter that is never decremented ("InstanceId") and keep the number of
// live stores in "InstanceCount"; the all-instances operations reach the
// object of the same name in every live store.

#include <atomic>
#include <cstdint>
#include <list>

#include "platform/model/ModelReadWriteLock.h"

namespace Model
{

class cStore;

class cStoreList
{
public:
    /** The one list of the process (made on first use, never destroyed). */
    static cStoreList& instance();

    /** Appends a new store and gives it its "InstanceId" object. */
    void registerStore(cStore& store);
    /** Removes a store that is being destroyed. */
    void unregisterStore(cStore& store);
    /** Number of live stores (read without the lock). */
    int liveCount() const noexcept { return live.load(); }

    /** Calls f(store) for every live store in construction order, under the list lock (reading). */
    template <typename F> void forEach(F&& f)
    {
        cScopedReadLock hold(lock);
        for (cStore* store : stores)
            f(*store);
    }

private:
    cStoreList() = default;

    cReadWriteLock lock;
    std::list<cStore*> stores;
    std::atomic<int32_t> instanceCounter{0};
    std::atomic<int32_t> live{0};
};

} // namespace Model
