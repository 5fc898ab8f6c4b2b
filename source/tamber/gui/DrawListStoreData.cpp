/*
 * Range-checks an object id before its float is read.
 */
#include "tamber/gui/DrawListStoreData.h"

bool storeHasObject(Model::iStore* store, int32_t id)
{
    // Null goes first: the count is called through store.
    return store && id >= 0 && id < store->getObjectCount();
}

float readStoreFloat(Model::iStore* store, int32_t id)
{
    return storeHasObject(store, id) ? store->getFloat(id) : 0.0f;
}
