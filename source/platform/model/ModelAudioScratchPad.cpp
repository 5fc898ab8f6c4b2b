/*
 * Shares recorder faces between threads through a store's named pointers, with one process-wide
 * mutex around each lookup, change and use. A reader's callback runs with that mutex held, so
 * publishing, withdrawing or holding a guard on another thread waits until the callback returns.
 */
#include "platform/model/ModelAudioScratchPad.h"

#include <stdexcept>

namespace Model
{

namespace
{

/** The one lock of every store's scratch-pad entries; recursive, so a recorder may publish while it holds a guard. */
std::recursive_mutex& scratchPadMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace

void useAudioScratchPad(iStore& store, const std::string& name, const std::function<void(iAudioScratchPad*)>& use)
{
    std::lock_guard<std::recursive_mutex> hold(scratchPadMutex());
    void* entry = store.getUserPointer(name);
    use(static_cast<iAudioScratchPad*>(entry));
}

void publishAudioScratchPad(iStore& store, const std::string& name, iAudioScratchPad* pad)
{
    std::lock_guard<std::recursive_mutex> hold(scratchPadMutex());
    store.setUserPointer(name, static_cast<void*>(pad));
}

void withdrawAudioScratchPad(iStore& store, const std::string& name, iAudioScratchPad* pad)
{
    std::lock_guard<std::recursive_mutex> hold(scratchPadMutex());
    void* entry = nullptr;
    try
    {
        entry = store.getUserPointer(name);
    }
    catch (const std::out_of_range&)
    {
        return;
    }
    // Compares before clearing: if recorder A was replaced under this name by B, A's late
    // withdrawal finds B's pointer and leaves it registered.
    if (entry == static_cast<void*>(pad))
        store.setUserPointer(name, nullptr);
}

cAudioScratchPadGuard::cAudioScratchPadGuard() : fLock(scratchPadMutex()) {}

cAudioScratchPadGuard::~cAudioScratchPadGuard() = default;

} // namespace Model
