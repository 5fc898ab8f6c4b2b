/*
 * Links indexed members and plain float arrays to float objects in the store. Setup finds or
 * creates each object, listens to it under a user id and calls objectChanged directly, so the
 * first load takes the same path as later changes. User ids below the member count go through
 * accessSyncedParam, and higher ones look up a bound float. Later changes arrive when the owner
 * calls deliverSyncedParams.
 */
#include "platform/midi/ModelSyncedParameters.h"

#include <cstdio>

#include "platform/model/ModelSets.h"

abcModelSyncedParameters::abcModelSyncedParameters(const Model::pStore& store, const std::string& prefix,
                                                   int32_t count)
    : fSyncedStore(store), fSyncedPrefix(prefix), fSyncedCount(count)
{
}

abcModelSyncedParameters::~abcModelSyncedParameters()
{
    // The handle goes before the store reference: a handle must not outlive its store.
    fSyncedHandle.reset();
}

std::string abcModelSyncedParameters::getSyncedSetName() const
{
    // The last character is taken to be a separator, whatever it is: a prefix "Abc." gives "Abc".
    return fSyncedPrefix.empty() ? std::string() : fSyncedPrefix.substr(0, fSyncedPrefix.size() - 1);
}

void abcModelSyncedParameters::onSyncedParamChanged(int32_t, int32_t, int32_t) {}

int abcModelSyncedParameters::deliverSyncedParams()
{
    return fSyncedHandle ? fSyncedStore->deliverQueued(fSyncedHandle) : 0;
}

void abcModelSyncedParameters::objectChanged(int id, int userId)
{
    if (userId < 0)
        return;
    if (userId >= fSyncedCount)
    {
        const auto binding = fBindings.find(userId);
        if (binding == fBindings.end())
            return; // only the base registers on its handle, so this never arises
        *binding->second = fSyncedStore->getFloat(id);
        onSyncedParamChanged(userId, 0, id);
        return;
    }
    int32_t type = -1;
    // The type is asked for first because the write passes an untyped pointer, which must point to
    // a bool for type 1 and a float for type 0. An index without a type stays at -1: nothing is
    // copied, but the hook still runs.
    accessSyncedParam(userId, nullptr, nullptr, nullptr, &type, nullptr);
    if (type == 1)
    {
        // Any value but ±0 is true, a NaN included.
        const bool value = fSyncedStore->getFloat(id) != 0.0f;
        accessSyncedParam(userId, nullptr, nullptr, &value, nullptr, nullptr);
    }
    else if (type == 0)
    {
        const float value = fSyncedStore->getFloat(id);
        accessSyncedParam(userId, nullptr, nullptr, &value, nullptr, nullptr);
    }
    onSyncedParamChanged(userId, type, id);
}

void abcModelSyncedParameters::initSyncedParams(bool addToPrefixSet, bool addToStateSet)
{
    fSyncedHandle = fSyncedStore->createObserverHandle(this, false, -1);
    const std::string setName = getSyncedSetName();
    for (int32_t i = 0; i < fSyncedCount; ++i)
    {
        const char* name = "";
        accessSyncedParam(i, &name, nullptr, nullptr, nullptr, nullptr);
        const std::string key = fSyncedPrefix + (name ? name : "");
        // Stays -1 if the derived class supplies no default for this index.
        float defaultValue = -1.0f;
        accessSyncedParam(i, nullptr, nullptr, nullptr, nullptr, &defaultValue);
        int id = fSyncedStore->find(key.c_str());
        if (id < 0)
        {
            id = fSyncedStore->create(key.c_str(), Model::kTypeFloat);
            fSyncedStore->setFloat(id, defaultValue);
        }
        fSyncedIds.push_back(id);
        fSyncedStore->addListener(fSyncedHandle, id, i, nullptr, false);
        // Loads the member at once and runs the hook, so the derived object must be ready for both
        // before setup starts.
        objectChanged(id, i);
        defaultValue = -1.0f;
        accessSyncedParam(i, nullptr, nullptr, nullptr, nullptr, &defaultValue);
        Model::registerParam(fSyncedStore, addToPrefixSet, setName, key, addToStateSet, defaultValue);
    }
}

int32_t abcModelSyncedParameters::addSyncedFloatArray(bool addToPrefixSet, bool addToStateSet, float* targets,
                                                      const char* format, int32_t n, float defaultValue)
{
    // Bound ids continue after the members and earlier arrays: with 5 members, a first array of 3
    // gets 5 … 7 and the next starts at 8.
    const int32_t first = fSyncedCount + static_cast<int32_t>(fBindings.size());
    const std::string setName = getSyncedSetName();
    for (int32_t i = 0; i < n; ++i)
    {
        char name[1024];
        // The format is the block's own constant text; elements are numbered from 1 with one %d.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        std::snprintf(name, sizeof(name), format, i + 1, i);
#pragma GCC diagnostic pop
        const std::string key = fSyncedPrefix + name;
        int id = fSyncedStore->find(key.c_str());
        if (id < 0)
        {
            id = fSyncedStore->create(key.c_str(), Model::kTypeFloat);
            fSyncedStore->setFloat(id, defaultValue);
        }
        fSyncedIds.push_back(id);
        const int32_t userId = fSyncedCount + static_cast<int32_t>(fBindings.size());
        fSyncedStore->addListener(fSyncedHandle, id, userId, nullptr, false);
        // The binding must exist before objectChanged runs, which otherwise finds no target and
        // returns without loading it. Only the address is kept, so the array must stay in place
        // while changes can be delivered.
        fBindings[userId] = &targets[i];
        objectChanged(id, userId);
        Model::registerParam(fSyncedStore, addToPrefixSet, setName, key, addToStateSet, defaultValue);
    }
    return first;
}
