/*
 * Records listener registrations so that their owner can drop them together. A grouped handle
 * pairs a store's handle with a group; the helpers at the end wrap a handle and recover the pair
 * from a plain handle pointer. One mutex guards the list of entries.
 */
#include "platform/model/ModelListenerGroup.h"

#include <typeinfo>
#include <utility>

#include "utilities/Trace.h"

namespace Model
{

void cListenerGroup::removeAll() noexcept
{
    std::vector<cEntry> entries;
    {
        std::lock_guard<std::mutex> hold(fMutex);
        // Takes the list out so that the mutex is free during the removals: forget locks the same
        // non-recursive mutex and would deadlock if removeListener led to it.
        entries.swap(fEntries);
    }
    for (const cEntry& entry : entries)
    {
        try
        {
            entry.store->removeListener(entry.handle, entry.id, entry.userId, entry.observer);
        }
        catch (const std::exception& error)
        {
            // Caught per entry, so one failed removal doesn't keep the remaining listeners
            // registered.
            trace("cListenerGroup::removeAll: %s", error.what());
        }
    }
}

int cListenerGroup::count() const
{
    std::lock_guard<std::mutex> hold(fMutex);
    return static_cast<int>(fEntries.size());
}

void cListenerGroup::add(cEntry entry)
{
    std::lock_guard<std::mutex> hold(fMutex);
    fEntries.push_back(std::move(entry));
}

void cListenerGroup::forget(const iObserverHandle* handle, int id, int userId, iObserver* observer) noexcept
{
    std::lock_guard<std::mutex> hold(fMutex);
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it)
        if (it->handle.get() == handle && it->id == id && it->userId == userId &&
            (observer == nullptr || it->observer == observer))
        {
            fEntries.erase(it);
            return;
        }
}

ObserverHandle makeGroupedHandle(const ObserverHandle& target, const std::shared_ptr<cListenerGroup>& group)
{
    if (!target)
        return {};
    const cGroupedObserverHandle* grouped = asGroupedHandle(target);
    // Unwraps a grouped target first, so wrappers never nest and the new handle records into the
    // given group alone.
    return std::make_shared<cGroupedObserverHandle>(grouped ? grouped->getTarget() : target, group);
}

const cGroupedObserverHandle* asGroupedHandle(const ObserverHandle& handle) noexcept
{
    const iObserverHandle* base = handle.get();
    // An exact type match is enough because the class is final, and it makes the static_cast
    // valid.
    return base != nullptr && typeid(*base) == typeid(cGroupedObserverHandle)
               ? static_cast<const cGroupedObserverHandle*>(base)
               : nullptr;
}

std::shared_ptr<cListenerGroup> listenerGroupOf(const ObserverHandle& handle) noexcept
{
    const cGroupedObserverHandle* grouped = asGroupedHandle(handle);
    return grouped ? grouped->getGroup() : nullptr;
}

} // namespace Model
