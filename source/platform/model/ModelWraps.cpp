#include "platform/model/ModelWraps.h"

#include <cmath>

namespace Model
{

cFloatWrap::~cFloatWrap()
{
    if (handle && store && id >= 0)
        store->removeListener(handle, id, -1, this);
}

void cFloatWrap::init(const pStore& newStore, int newId, const ObserverHandle& newHandle, float fallback)
{
    if (handle && store && id >= 0)
        store->removeListener(handle, id, -1, this);
    store = newStore;
    id = store ? newId : -1;
    handle = newHandle;
    valid = false;
    lastFinite.reset(fallback);
    if (handle && id >= 0)
        store->addListener(handle, id, -1, this, false);
}

float cFloatWrap::read() noexcept
{
    if (id < 0)
        return 0.0f;
    // Scripts and saved states can hold NaN or infinity; every block derives its state from these values,
    // so such a value stands for the last real one and nothing downstream has to guard against it.
    cached = lastFinite.take(store->getFloat(id));
    valid = static_cast<bool>(handle);
    return cached;
}

cFloatWrap& cFloatWrap::operator=(float value)
{
    if (id < 0)
        return *this;
    store->setFloat(id, value);
    cached = lastFinite.take(value);
    valid = static_cast<bool>(handle);
    return *this;
}

void cFloatWrap::objectChanged(int, int)
{
    valid = false;
}

cWatchedFloat::~cWatchedFloat()
{
    if (handle && store && id >= 0)
        store->removeListener(handle, id, -1, this);
}

void cWatchedFloat::init(const pStore& newStore, int newId, const ObserverHandle& newHandle)
{
    if (handle && store && id >= 0)
        store->removeListener(handle, id, -1, this);
    store = newStore;
    id = store ? newId : -1;
    handle = newHandle;
    fresh.store(false);
    if (handle && id >= 0)
        store->addListener(handle, id, -1, this, true);
}

float cWatchedFloat::read() noexcept
{
    if (id < 0)
        return 0.0f;
    // Without a listener nothing would mark it stale: it stays stale and every read goes to the store.
    // With one, "fresh" is set before the read (a full barrier): a writer that publishes after the read
    // clears it after that, and one that cleared it before had published before the read.
    if (handle)
        fresh.store(true);
    cached = store->getFloat(id);
    return cached;
}

void cWatchedFloat::objectChanged(int, int)
{
    fresh.store(false);
}

void cStringWrap::initByName(const pStore& newStore, const char* name)
{
    store = newStore;
    id = store && name ? store->find(name) : -1;
}

void cStringWrap::initById(const pStore& newStore, int newId)
{
    store = newStore;
    id = store ? newId : -1;
}

void cStringWrap::set(const char* text)
{
    if (id >= 0)
        store->setString(id, text ? text : "", -1);
}

std::string& cStringWrap::get()
{
    if (id >= 0)
        store->getString(id, cached);
    else
        cached.clear();
    return cached;
}

const char* cStringWrap::c_str()
{
    return get().c_str();
}

} // namespace Model
