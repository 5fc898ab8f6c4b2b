#pragma once
// A per-owner cache of float parameters by id: the first request for an id
// binds a cFloatParam through the owner's observer handle, later requests
// return the same one. Used by one owning thread.

#include <memory>
#include <unordered_map>

#include "platform/model/Model.h"
#include "platform/model/ModelFloatParam.h"

namespace Model
{

class iCache
{
public:
    /** The parameter bound to id, made on first use; null for an id below 0. */
    virtual cFloatParam* getParam(int id) = 0;
    /** getParam of the object name; null when it does not exist. */
    virtual cFloatParam* getParamByName(const char* name) = 0;
    virtual ~iCache() = default;
};

class cCache : public iCache, public iObserver
{
public:
    /** A cache binding its parameters to store through handle. */
    cCache(const pStore& store, const ObserverHandle& handle, bool fullParse);

    cFloatParam* getParam(int id) override;
    cFloatParam* getParamByName(const char* name) override;
    /** Does nothing: the parameters listen for themselves. */
    void objectChanged(int id, int userId) override;

private:
    pStore store;
    std::unordered_map<int, std::shared_ptr<cFloatParam>> params;
    ObserverHandle handle;
    bool fullParse;
};

/** A new cache over store whose parameters listen through handle. */
std::shared_ptr<iCache> createCache(const pStore& store, const ObserverHandle& handle, bool fullParse);

} // namespace Model
