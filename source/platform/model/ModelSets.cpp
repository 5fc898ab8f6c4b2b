/*
 * Builds attributes, sets and parameters out of plain named store objects. Creation goes through
 * findOrMakeObject, which tells one caller that it made the object; that caller alone writes the
 * first value, so existing values survive repeated calls. Set changes go through editSetMembers,
 * which repeats read, edit and compare-and-set until no other writer has interfered. Registration
 * joins the two: it adds a parameter's id to its sets, then creates the metadata. The parameter
 * object must exist before it is added to a set, because the lookup throws otherwise.
 */
#include "platform/model/ModelSets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/model/ModelParamMeta.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

namespace Model
{

namespace
{

std::string attributeName(const char* name, const char* attribute)
{
    // A null part counts as empty text, so a null name with "meta" gives ".meta".
    return std::string(name ? name : "") + "." + (attribute ? attribute : "");
}

} // namespace

int getIdOrThrow(const pStore& store, const char* name)
{
    const int id = store->find(name);
    if (id < 0)
        TRACED_THROW(std::runtime_error(std::string("No such model param: ") + (name ? name : "NULL")));
    return id;
}

std::string& getValueAsString(const pStore& store, int id, std::string& out, int maxLength)
{
    if (store->getType(id) == kTypeFloat)
    {
        // "%g" keeps six significant digits: 0.123456789 becomes "0.123457", so this text does not
        // always read back as the same float.
        out = formatDoubleC("%g", static_cast<double>(store->getFloat(id)));
    }
    else
        store->getString(id, out);
    // The cut counts bytes, and it applies to formatted floats as well as to strings.
    if (maxLength >= 0 && out.size() > static_cast<size_t>(maxLength))
        out.resize(static_cast<size_t>(maxLength));
    return out;
}

int findOrMakeObject(const pStore& store, const char* name, int type, bool* made)
{
    // Cleared first, so both early returns report an object that was already there.
    if (made != nullptr)
        *made = false;
    int id = store->find(name);
    if (id >= 0)
        return id;
    // Only the making is behind the lock: the caller's first value is written after it, so no listener of the new
    // object ever runs while the lock is held.
    static std::mutex making;
    // The mutex is static, so it serves all stores and names; creation is serialised across them,
    // while finding an existing object takes no mutex here.
    const std::lock_guard<std::mutex> hold(making);
    // Another caller may have made the object between the first look and getting the mutex, so the
    // name is looked up again before create.
    id = store->find(name);
    if (id >= 0)
        return id;
    id = store->create(name, type);
    if (made != nullptr)
        *made = true;
    return id;
}

int createFloatAttribute(const pStore& store, const char* name, const char* attribute, float value)
{
    const std::string full = attributeName(name, attribute);
    bool made = false;
    const int id = findOrMakeObject(store, full.c_str(), kTypeFloat, &made);
    if (made)
        store->setFloat(id, value);
    return id;
}

int createStringAttribute(const pStore& store, const char* name, const char* attribute, const char* text)
{
    const std::string full = attributeName(name, attribute);
    bool made = false;
    const int id = findOrMakeObject(store, full.c_str(), kTypeString, &made);
    if (made)
        store->setString(id, text ? text : "", -1);
    return id;
}

int findOrCreateAttribute(const pStore& store, int id, const char* attribute, bool create, int type)
{
    std::string name;
    store->getName(id, name);
    const std::string full = attributeName(name.c_str(), attribute);
    // Without create this is a plain lookup, and type is ignored.
    if (!create)
        return store->find(full.c_str());
    return findOrMakeObject(store, full.c_str(), type, nullptr);
}

std::vector<int32_t> readSetMembers(const pStore& store, int setId)
{
    std::vector<int32_t> members(static_cast<size_t>(store->getStringSize(setId)) / 4);
    // Reads the size again until it matches the buffer, since the set can change while the vector
    // is resized. Division by 4 drops an incomplete trailing id.
    for (size_t count; (count = static_cast<size_t>(store->getStringSize(setId)) / 4) != members.size();)
        members.resize(count);
    if (members.empty())
        return members;
    // A writer may still shrink the set between the size and the copy: keep what was copied.
    const int copied =
        store->copyString(setId, reinterpret_cast<char*>(members.data()), static_cast<int>(members.size() * 4));
    // Converts the copied byte count back to ids; a negative result counts as nothing copied.
    members.resize(static_cast<size_t>(std::max(copied, 0)) / 4);
    return members;
}

// edit may run several times, each time on a freshly read list, so it must work from the members
// passed in and carry nothing over from an earlier run.
void editSetMembers(iStore& store, int setId, const std::function<bool(std::vector<int32_t>& members)>& edit)
{
    std::vector<char> held;
    std::vector<int32_t> members;
    for (;;)
    {
        const int size = store.getStringSize(setId);
        // The spare byte reveals growth: with size 8 the buffer holds 9 bytes, and a copied count
        // of 9 means the set is now longer than measured.
        held.resize(static_cast<size_t>(size) + 1);
        const int copied = store.copyString(setId, held.data(), size + 1);
        if (copied > size)
            continue; // grew between the size and the copy
        members.resize(static_cast<size_t>(copied) / sizeof(int32_t));
        // held stays untouched by edit because the compare below needs the exact bytes that were
        // read; the ids are edited in a separate copy.
        if (!members.empty())
            std::memcpy(members.data(), held.data(), members.size() * sizeof(int32_t));
        if (!edit(members))
            return;
        const auto* data = reinterpret_cast<const char*>(members.data());
        const int length = static_cast<int>(members.size() * sizeof(int32_t));
        if (store.getType(setId) != kTypeString)
        {
            // A float holds no members to keep: the list simply replaces it.
            store.setString(setId, data, length);
            return;
        }
        // Written only over the very bytes the members came from; another writer's change means reading again.
        const eCompareAndSet result = store.compareAndSetString(setId, held.data(), copied, data, length);
        if (result == eCompareAndSet::kSet)
            return;
        // After a busy result the thread yields before reading again, giving the other one a
        // chance to finish.
        if (result == eCompareAndSet::kBusy)
            std::this_thread::yield();
    }
}

// With unique, members {3, 5} and ids {5, 7, 7} give {3, 5, 7}, because the search also sees ids
// just appended. When nothing is added the edit returns false and the set is not written.
void appendToSet(const pStore& store, int setId, const std::vector<int>& ids, bool unique)
{
    if (ids.empty())
        return;
    editSetMembers(*store, setId, [&](std::vector<int32_t>& members) {
        const size_t before = members.size();
        for (int id : ids)
            if (!unique || std::find(members.begin(), members.end(), id) == members.end())
                members.push_back(id);
        return members.size() != before;
    });
}

int findOrCreateSet(const pStore& store, const std::string& setObject)
{
    // create empties a string object that exists already: a second caller that also found no set would wipe
    // the members the first one added meanwhile.
    return findOrMakeObject(store, setObject.c_str(), kTypeString, nullptr);
}

void addToSet(const pStore& store, const std::string& setName, const std::string& paramName)
{
    const int setId = findOrCreateSet(store, kSetPrefix + setName);
    const int paramId = getIdOrThrow(store, paramName.c_str());
    appendToSet(store, setId, {paramId}, true);
}

namespace
{

// addToSets rules over addToState: when it is false the parameter joins no set, not even "State".
// Passing "State" as setName too adds no duplicate, since addToSet skips present members.
void registerInSets(const pStore& store, bool addToSets, const std::string& setName, const std::string& paramName,
                    bool addToState)
{
    if (!addToSets)
        return;
    if (addToState)
        addToSet(store, "State", paramName);
    addToSet(store, setName, paramName);
}

} // namespace

void registerParam(const pStore& store, bool addToSets, const std::string& setName, const std::string& paramName,
                   bool addToState, float defaultValue)
{
    registerInSets(store, addToSets, setName, paramName, addToState);
    // kNoMetaValue as default means that no metadata is created. Otherwise the text is only a
    // first value: a "meta" attribute that already exists keeps its own.
    if (defaultValue != kNoMetaValue)
        createStringAttribute(store, paramName.c_str(), "meta",
                              makeFloatMeta(kScaleIdentity, "%f", defaultValue, 0.0f, 1.0f, 0.5f).c_str());
}

void registerStringParam(const pStore& store, bool addToSets, const std::string& setName,
                         const std::string& paramName, const char* defaultText, bool addToState)
{
    registerInSets(store, addToSets, setName, paramName, addToState);
    // Unlike registerParam, this creates the metadata whatever the default is.
    createStringAttribute(store, paramName.c_str(), "meta", makeStringMeta(defaultText).c_str());
}

} // namespace Model

int findOrCreateFloat(const Model::pStore& store, const char* name, float value)
{
    bool made = false;
    const int id = Model::findOrMakeObject(store, name, Model::kTypeFloat, &made);
    if (made)
        store->setFloat(id, value);
    return id;
}

// The "AudioToGui" attribute is also added to a float that existed before the call. Passing false
// leaves an attribute made earlier in place.
int findOrCreateParam(const Model::pStore& store, const char* name, float defaultValue, bool audioToGui)
{
    const int id = findOrCreateFloat(store, name, defaultValue);
    if (audioToGui)
        Model::createFloatAttribute(store, name, "AudioToGui", 1.0f);
    return id;
}
