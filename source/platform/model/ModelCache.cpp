/*
 * Binds float parameters on demand and keeps them in a map, so requests by id and by name that
 * lead to the same object share one parameter and its cached values.
 */
#include "platform/model/ModelCache.h"

#include "platform/model/ModelParamMeta.h"

namespace Model
{

cCache::cCache(const pStore& store, const ObserverHandle& handle, bool fullParse)
    : store(store), handle(handle), fullParse(fullParse)
{
}

cFloatParam* cCache::getParam(int id)
{
    if (id < 0)
        return nullptr;
    auto found = params.find(id);
    if (found != params.end())
        return found->second.get();
    auto param = std::make_shared<cFloatParam>();
    // An existing meta attribute of the object wins over this identity text.
    param->init(store, nullptr, id, handle, makeFloatMeta(kScaleIdentity, "%f", 0.0f, 0.0f, 1.0f, 0.5f), fullParse,
                false);
    // Stored only after init has returned, so a throwing init leaves no half-bound entry and the
    // next request tries again.
    return params.emplace(id, std::move(param)).first->second.get();
}

cFloatParam* cCache::getParamByName(const char* name)
{
    return name ? getParam(store->find(name)) : nullptr;
}

void cCache::objectChanged(int, int) {}

std::shared_ptr<iCache> createCache(const pStore& store, const ObserverHandle& handle, bool fullParse)
{
    return std::make_shared<cCache>(store, handle, fullParse);
}

} // namespace Model
