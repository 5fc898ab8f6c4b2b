// The user-resource cache of the services object: its map, keys, limit and purge.

#include <algorithm>
#include <climits>
#include <map>
#include <utility>
#include <vector>

#include "tamber/globals/TamberGlobalsServices.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

constexpr int32_t kMiB = 1048576;

/** The domain and path a base or derived key names; false for a text that is not a key. */
bool namedResourceOf(const std::string& key, std::string& domain, std::string& path)
{
    // "|||" kind extra "@@@" flag domain ":" path, then for a derived key "|||" and its processing.
    if (key.compare(0, 3, "|||") != 0)
        return false;
    const size_t separator = key.find("@@@", 4);
    if (separator == std::string::npos || separator + 4 > key.size())
        return false;
    const size_t domainStart = separator + 4;
    const size_t colon = key.find(':', domainStart);
    if (colon == std::string::npos)
        return false;
    const size_t end = key.find("|||", colon + 1);
    domain = key.substr(domainStart, colon - domainStart);
    path = key.substr(colon + 1, end == std::string::npos ? std::string::npos : end - (colon + 1));
    return true;
}

/** The last component of path. */
std::string bareNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}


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

void cTamberGlobals::forgetCachedUserResources(const char* domain, const char* path, const std::string& written)
{
    const std::string wantedDomain = textOrEmpty(domain);
    const std::string given = textOrEmpty(path);
    const std::string bareName = bareNameOf(written);
    // Gathered under the cache mutex, matched and unloaded after it: matching takes the resource mutex, and the
    // cache mutex is taken alone.
    std::vector<std::pair<std::string, std::shared_ptr<cTamberGlobalsCachedUserResource>>> named;
    {
        OrboThreads::MutexLock lock(cacheMutex);
        for (const auto& [key, entry] : userResources)
        {
            std::string entryDomain;
            std::string entryPath;
            if (namedResourceOf(key, entryDomain, entryPath) && entryDomain == wantedDomain)
                named.emplace_back(std::move(entryPath), entry);
        }
    }
    // Whatever the key's flag, an entry loads through a flat lookup of its path: it reads the written file when
    // that lookup lands on it. The path as given, the written one and its bare name (the name the next scan
    // registers it by) go as well; one unloaded needlessly only decodes again.
    for (const auto& [entryPath, entry] : named)
    {
        if (entryPath == given || entryPath == written || entryPath == bareName ||
            resolvePath(domain, entryPath.c_str(), true) == written)
            entry->unload();
    }
}
