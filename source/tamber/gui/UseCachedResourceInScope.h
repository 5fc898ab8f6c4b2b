#pragma once
// Keeps a cached GUI bitmap or font in memory for the holder's scope. The
// resource cache may unload an entry at any time (its purge runs on whichever
// thread loads); a reader that draws or measures holds the entry and the
// decoded object, so the object stays alive until the holder goes, whatever
// the cache does meanwhile.

#include <memory>

#include "tamber/globals/TamberGlobalsUserResources.h"

template <typename T>
class cUseCachedResourceInScope
{
public:
    /** Holds nothing. */
    cUseCachedResourceInScope() = default;
    /** Holds entry and, when it is not empty, the object it acquires (decoding it when needed). */
    cUseCachedResourceInScope(const std::shared_ptr<iSharedUserResource>& entry, bool reload) { reset(entry, reload); }

    /**
     * Re-points the holder: the entry is replaced by a copy of entry; when entry is not empty the object is
     * replaced by what it acquires, else the previous object stays. An object of another type holds null.
     */
    void reset(const std::shared_ptr<iSharedUserResource>& entry, bool reload)
    {
        fEntry = entry;
        if (fEntry)
            fObject = std::dynamic_pointer_cast<T>(fEntry->acquire(reload));
    }

    /** Holds an object the window owns itself (a bitmap buffer), keeping the entry as it is. */
    void hold(const std::shared_ptr<T>& object) { fObject = object; }

    /** The held object; null when none. */
    T* get() const noexcept { return fObject.get(); }
    T* operator->() const noexcept { return fObject.get(); }
    explicit operator bool() const noexcept { return fObject != nullptr; }
    /** The held cache entry; empty when none. */
    const std::shared_ptr<iSharedUserResource>& getEntry() const noexcept { return fEntry; }

private:
    std::shared_ptr<iSharedUserResource> fEntry;
    std::shared_ptr<T> fObject;
};
