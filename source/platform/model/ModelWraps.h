#pragma once
// Views of one store object bound once by id: cFloatWrap caches a float and
// re-reads it once after each change notification (or on every read when it
// has no observer handle), giving its last finite value (at first its
// fallback, the parameter's default) while the store holds NaN or infinity; cWatchedFloat does the same with a direct listener,
// so a write from any thread is seen by the next read; cStringWrap reads a
// text fresh on every call. Each is used by one owning thread.

#include <atomic>
#include <string>

#include "platform/model/Model.h"
#include "utilities/FiniteValue.h"

namespace Model
{

class cFloatWrap : public iObserver
{
public:
    /** An unbound wrapper (reads 0). */
    cFloatWrap() = default;
    /** Removes its listener. */
    ~cFloatWrap() override;

    /** Binds to object id; with a handle it listens for changes and caches the value. fallback stands in for
        a value that is no finite number until a finite one was read. */
    void init(const pStore& store, int id, const ObserverHandle& handle, float fallback = 0.0f);
    /** The value (the cache when it is still current); never NaN or infinite. */
    float get() noexcept { return valid ? cached : read(); }
    /** Writes the value to the store and caches it. */
    cFloatWrap& operator=(float value);
    /** Marks the cache stale. */
    void objectChanged(int id, int userId) override;

    /** True when the value differs from the one this returned true for last (always the first time and
        after forgetApplied()): what a block derives from the value is recomputed only then. */
    bool changed() noexcept
    {
        const float value = get();
        if (appliedKnown && value == applied)
            return false;
        applied = value;
        appliedKnown = true;
        return true;
    }
    /** Makes the next changed() true (a prepare that drops what was derived). */
    void forgetApplied() noexcept { appliedKnown = false; }

    /** The bound id, -1 when unbound. */
    int getId() const noexcept { return id; }

    cFloatWrap(const cFloatWrap&) = delete;
    cFloatWrap& operator=(const cFloatWrap&) = delete;

private:
    /** Reads the store (0 when unbound) and caches the value while a handle keeps it current. */
    float read() noexcept;

    ObserverHandle handle;
    pStore store;
    int id = -1;
    bool valid = false;
    float cached = 0.0f;
    cLastFinite lastFinite;
    bool appliedKnown = false;
    float applied = 0.0f;
};

/** A float the owning thread reads often and others seldom write (the host transport keys the engine
    reads every block): while nothing was written since the last read it gives the value read then,
    without touching the store. The writer's thread marks it stale through a direct listener, before
    its write call returns, so a read after a write always sees that write. */
class cWatchedFloat : public iObserver
{
public:
    cWatchedFloat() = default;
    /** Removes its listener. */
    ~cWatchedFloat() override;

    /** Binds to object id, listening directly through handle (any handle of the store). */
    void init(const pStore& store, int id, const ObserverHandle& handle);
    /** The value; read from the store when stale or when readFresh (a monitor counting reads sees each). */
    float get(bool readFresh) noexcept
    {
        return !readFresh && fresh.load(std::memory_order_acquire) ? cached : read();
    }
    /** Marks the value stale (the writer's thread). */
    void objectChanged(int id, int userId) override;

    cWatchedFloat(const cWatchedFloat&) = delete;
    cWatchedFloat& operator=(const cWatchedFloat&) = delete;

private:
    /** Reads the store, marking the value fresh first: a write racing the read marks it stale again. */
    float read() noexcept;

    ObserverHandle handle;
    pStore store;
    int id = -1;
    std::atomic<bool> fresh{false};
    float cached = 0.0f;
};

struct cStringWrap
{
    pStore store;
    int id = -1;
    std::string cached;

    /** Binds to object name (-1 when it does not exist). */
    void initByName(const pStore& store, const char* name);
    /** Binds to object id. */
    void initById(const pStore& store, int id);
    /** Writes text (terminator included); nothing when unbound. */
    void set(const char* text);
    /** The current text, read fresh into the cache (empty when unbound). */
    std::string& get();
    /** The current text's characters, read fresh. */
    const char* c_str();
};

} // namespace Model
