/*
 * Keeps the process's stores in one locked list and reads or writes the same-named object across
 * them. An id counts only within its own store, so each operation first turns it into a name and
 * then looks that name up store by store. The list's read lock is held during the whole walk, so
 * no store can register or unregister until it ends.
 */
#include "platform/model/ModelMultiInstance.h"

#include <algorithm>
#include <string>

#include "platform/model/ModelStore.h"

namespace Model
{

cStoreList& cStoreList::instance()
{
    // Never destroyed: stores held by static objects may die after it would.
    static cStoreList* list = new cStoreList;
    return *list;
}

void cStoreList::registerStore(cStore& store)
{
    cScopedWriteLock hold(lock);
    const int instanceId = store.create("InstanceId", kTypeFloat);
    // fetch_add returns the value before the increment, so the first store gets 0 and the second
    // 1.
    store.setFloat(instanceId, static_cast<float>(instanceCounter.fetch_add(1)));
    stores.push_back(&store);
    live.fetch_add(1);
}

void cStoreList::unregisterStore(cStore& store)
{
    cScopedWriteLock hold(lock);
    const auto it = std::find(stores.begin(), stores.end(), &store);
    // An unlisted store must not lower the live count.
    if (it == stores.end())
        return;
    stores.erase(it);
    live.fetch_sub(1);
}

int cStore::getInstanceCount()
{
    return cStoreList::instance().liveCount();
}

void cStore::getFloatAllInstances(int id, std::vector<float>& out)
{
    std::string name;
    getName(id, name);
    out.clear();
    cStoreList::instance().forEach([&](cStore& store) {
        const int other = store.find(name.c_str());
        // A store lacking the object still adds 0, keeping results aligned with construction
        // order.
        out.push_back(other >= 0 ? store.getFloat(other) : 0.0f);
    });
}

void cStore::getStringAllInstances(int id, std::vector<std::string>& out)
{
    std::string name;
    getName(id, name);
    out.clear();
    cStoreList::instance().forEach([&](cStore& store) {
        // Added before the lookup, so a store lacking the object leaves an empty string in its
        // place.
        out.emplace_back();
        const int other = store.find(name.c_str());
        if (other >= 0)
            store.getString(other, out.back());
    });
}

void cStore::setFloatAllInstances(int id, float value)
{
    std::string name;
    getName(id, name);
    cStoreList::instance().forEach([&](cStore& store) {
        const int other = store.find(name.c_str());
        if (other >= 0)
            store.setFloat(other, value);
    });
}

void cStore::setStringAllInstances(int id, const char* text)
{
    std::string name;
    getName(id, name);
    cStoreList::instance().forEach([&](cStore& store) {
        const int other = store.find(name.c_str());
        if (other >= 0)
            store.setString(other, text, -1);
    });
}

} // namespace Model
