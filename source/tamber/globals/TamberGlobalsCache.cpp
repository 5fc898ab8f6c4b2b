// The user-resource cache of the services object: its map, keys, limit and purge.

#include <algorithm>
#include <climits>
#include <map>

#include "tamber/globals/TamberGlobalsServices.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

constexpr int32_t kMiB = 1048576;


} // namespace

std::shared_ptr<iSharedUserResource> cTamberGlobals::getSharedUserResource(const std::string& key)
{
    OrboThreads::MutexLock lock(cacheMutex);
    auto& entry = userResources[key];
    if (!entry)
        entry = std::make_shared<cTamberGlobalsCachedUserResource>(key);
    return entry;
}

std::shared_ptr<iSharedUserResource> cTamberGlobals::getUserResource(int32_t type, const char* domain,
                                                                     const char* name, bool flat, const char* extra)
{
    return getSharedUserResource(makeResourceKey(type, domain, name, flat, extra));
}

std::string cTamberGlobals::makeResourceKey(int32_t type, const char* domain, const char* name, bool flat,
                                            const char* extra)
{
    return "|||" + std::string(1, static_cast<char>('A' + type)) + textOrEmpty(extra) + "@@@" + (flat ? "F" : "_") +
           textOrEmpty(domain) + ":" + textOrEmpty(name);
}

std::string cTamberGlobals::makeDerivedResourceKey(int32_t type, const std::string& arguments,
                                                   const std::string& baseKey)
{
    return baseKey + "|||" + std::string(1, static_cast<char>('a' + type)) + arguments;
}

void cTamberGlobals::setResourceCacheLimit(int32_t bytes)
{
    OrboThreads::atomicSet(&getUserResourceCounters().limit, bytes);
}

int32_t cTamberGlobals::getResourceCacheSize()
{
    return readCounter(getUserResourceCounters().total);
}

int32_t cTamberGlobals::nextResourceTick()
{
    return OrboThreads::atomicIncrement(&getUserResourceCounters().tick);
}

void cTamberGlobals::purgeResourceCache(int32_t percent)
{
    cUserResourceCounters& counters = getUserResourceCounters();
    const int32_t limit = readCounter(counters.limit);
    if (gTraceFlag)
        trace("resource purge start %d (max:%d) ", readCounter(counters.total) / kMiB, limit / kMiB);

    OrboThreads::MutexLock lock(cacheMutex);
    // Least recently used first; equal ticks keep the order of their keys.
    std::multimap<int32_t, cTamberGlobalsCachedUserResource*> byTick;
    for (const auto& [key, entry] : userResources)
        byTick.emplace(entry->getLastAccessTick(), entry.get());

    const double fraction = (100.0 - percent) * limit / 100.0;
    const auto threshold = static_cast<int32_t>(std::clamp(fraction, double(INT32_MIN), double(INT32_MAX)));
    for (const auto& [tick, entry] : byTick)
    {
        const int32_t size = entry->getSize();
        if (size == 0)
            continue;
        if (readCounter(counters.total) < threshold)
        {
            if (gTraceFlag)
                trace("resource purge complete %d (max:%d) ", readCounter(counters.total) / kMiB, limit / kMiB);
            return;
        }
        if (gTraceFlag)
            trace("  resource purge %s  %d kb, tickdiff: %d", entry->getKey(), size / 1024,
                  static_cast<int32_t>(static_cast<uint32_t>(readCounter(counters.tick)) - static_cast<uint32_t>(tick)));
        entry->setLastAccessTick(INT32_MAX);
        entry->unload();
    }
    if (gTraceFlag)
        trace("resource purge complete2 %d (max:%d) ", readCounter(counters.total) / kMiB, limit / kMiB);
}
