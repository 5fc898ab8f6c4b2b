#include "platform/blocks/BlockDriveManager.h"

#include <algorithm>
#include <thread>

namespace Block
{

namespace
{

// Set while this thread ticks a drive list, so a processor removed from
// inside a tick does not wait for the tick it runs in.
thread_local bool tInsideDrive = false;

} // namespace

bool cDriveManager::add(int32_t key, iProcessor* processor, bool enabled)
{
    OrboThreads::MutexLock lock(fMutex);
    return fRegistrations.try_emplace(key, cDriveEntry{enabled, -1, processor}).second;
}

int32_t cDriveManager::addNext(int32_t base, iProcessor* processor, bool enabled)
{
    const int32_t key = base + takeNumber();
    return add(key, processor, enabled) ? key : -1;
}

void cDriveManager::remove(int32_t key) noexcept
{
    {
        OrboThreads::MutexLock lock(fMutex);
        const auto it = fRegistrations.find(key);
        if (it == fRegistrations.end())
            return;
        const int32_t index = it->second.fListIndex;
        fRegistrations.erase(it);
        if (index < 0 || static_cast<size_t>(index) >= fDriveList.size())
            return;
        // The list keeps its shape (indexes stay valid); the entry is only emptied.
        cListEntry& entry = fDriveList[static_cast<size_t>(index)];
        entry.fEnabled.store(false);
        entry.fProcessor.store(nullptr);
    }
    if (tInsideDrive)
        return;
    // A tick that read the processor before it was emptied may still be
    // calling it; wait for that tick (and only that one) to end.
    const uint32_t generation = fTickGeneration.load();
    if ((generation & 1u) == 0)
        return;
    while (fTickGeneration.load() == generation)
        std::this_thread::yield();
}

const cDriveManager::cListEntry* cDriveManager::findListEntry(int32_t key) const noexcept
{
    const auto it = std::lower_bound(fDriveList.begin(), fDriveList.end(), key,
                                     [](const cListEntry& entry, int32_t wanted) { return entry.fKey > wanted; });
    return it != fDriveList.end() && it->fKey == key ? &*it : nullptr;
}

void cDriveManager::setEnabled(int32_t key, bool enabled) noexcept
{
    if (const cListEntry* entry = findListEntry(key))
        const_cast<cListEntry*>(entry)->fEnabled.store(enabled);
}

bool cDriveManager::isEnabled(int32_t key) const noexcept
{
    const cListEntry* entry = findListEntry(key);
    return entry && entry->fEnabled.load();
}

std::optional<cDriveEntry> cDriveManager::findEntry(int32_t key) const
{
    OrboThreads::MutexLock lock(fMutex);
    const auto it = fRegistrations.find(key);
    if (it == fRegistrations.end())
        return std::nullopt;
    return it->second;
}

size_t cDriveManager::getRegistrationCount() const
{
    OrboThreads::MutexLock lock(fMutex);
    return fRegistrations.size();
}

void cDriveManager::rebuild()
{
    OrboThreads::MutexLock lock(fMutex);
    // A block's last switch outlives the rebuild: a placed entry gives its
    // flag back to its registration first.
    for (auto& [key, registration] : fRegistrations)
        if (const cListEntry* entry = findListEntry(key); entry && entry->fProcessor.load() == registration.fProcessor)
            registration.fEnabled = entry->fEnabled.load();

    std::vector<cListEntry> list;
    list.reserve(fRegistrations.size());
    int32_t position = 0;
    for (auto it = fRegistrations.rbegin(); it != fRegistrations.rend(); ++it, ++position)
    {
        it->second.fListIndex = position;
        list.emplace_back(it->first, it->second.fEnabled, it->second.fProcessor);
    }
    fDriveList.swap(list);
}

void cDriveManager::drive(int32_t timeStamp) noexcept
{
    fTickGeneration.fetch_add(1); // odd: a tick runs
    tInsideDrive = true;
    for (cListEntry& entry : fDriveList)
    {
        if (!entry.fEnabled.load(std::memory_order_relaxed))
            continue;
        if (iProcessor* processor = entry.fProcessor.load())
            processor->drive(timeStamp);
    }
    tInsideDrive = false;
    fTickGeneration.fetch_add(1);
}

std::vector<int32_t> cDriveManager::getDriveOrder() const
{
    OrboThreads::MutexLock lock(fMutex);
    std::vector<int32_t> keys;
    keys.reserve(fDriveList.size());
    for (const cListEntry& entry : fDriveList)
        keys.push_back(entry.fKey);
    return keys;
}

} // namespace Block
