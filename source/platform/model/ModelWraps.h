#pragma once
// Views of one store object bound once by id: cFloatWrap caches a float and
// re-reads it once after each change notification (or on every read when it
// has no observer handle); cStringWrap reads a text fresh on every call.
// Each is used by one owning thread.

#include <string>

#include "platform/model/Model.h"

namespace Model
{

class cFloatWrap : public iObserver
{
public:
    /** An unbound wrapper (reads 0). */
    cFloatWrap() = default;
    /** Removes its listener. */
    ~cFloatWrap() override;

    /** Binds to object id; with a handle it listens for changes and caches the value. */
    void init(const pStore& store, int id, const ObserverHandle& handle);
    /** The value (the cache when it is still current). */
    float get() noexcept { return valid ? cached : read(); }
    /** Writes the value to the store and caches it. */
    cFloatWrap& operator=(float value);
    /** Marks the cache stale. */
    void objectChanged(int id, int userId) override;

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
