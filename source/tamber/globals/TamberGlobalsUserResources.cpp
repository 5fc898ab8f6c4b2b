#include "tamber/globals/TamberGlobalsUserResources.h"

#include <mutex>
#include <stdexcept>

#include "tamber/globals/TamberGlobals.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

std::mutex gHandlerMutex;
tUserResourceLoader gProvidedLoaders[kUserResourceLoaderCount] = {};
tUserResourcePostProcessor gProvidedPostProcessor = nullptr;
std::vector<tUserResourceLoader> gLoaders;
std::vector<tUserResourcePostProcessor> gPostProcessors;

// Constant-initialised, so the limit holds before any static object of another file asks for it.
constinit cUserResourceCounters gCounters;

[[noreturn]] void throwNotAvailable(const char* kind)
{
    const std::string message = std::string("user resource loader not available: ") + kind;
    TRACED_THROW(std::runtime_error(message));
}

void missingBitmapLoader(std::shared_ptr<iUserResourceBase>&, pResourceInputStream, const char*, const std::string&,
                         int32_t&)
{
    throwNotAvailable("GUI bitmap");
}

void missingFontLoader(std::shared_ptr<iUserResourceBase>&, pResourceInputStream, const char*, const std::string&,
                       int32_t&)
{
    throwNotAvailable("GUI font");
}

void missingSampleLoader(std::shared_ptr<iUserResourceBase>&, pResourceInputStream, const char*, const std::string&,
                         int32_t&)
{
    throwNotAvailable("sample");
}

void missingPostProcessor(std::shared_ptr<iUserResourceBase>&, const std::string&, int32_t, int32_t&)
{
    throwNotAvailable("bitmap processing");
}

constexpr tUserResourceLoader kMissingLoaders[kUserResourceLoaderCount] = {missingBitmapLoader, missingFontLoader,
                                                                           missingSampleLoader};

[[noreturn]] void throwBadKey(const std::string& key)
{
    const std::string message = "invalid user resource key: " + key;
    TRACED_THROW(std::invalid_argument(message));
}

tUserResourceLoader processLoader(int32_t index)
{
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    return index >= 0 && index < static_cast<int32_t>(gLoaders.size()) ? gLoaders[index] : nullptr;
}

tUserResourcePostProcessor processPostProcessor(int32_t index)
{
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    return index >= 0 && index < static_cast<int32_t>(gPostProcessors.size()) ? gPostProcessors[index] : nullptr;
}

} // namespace

void setUserResourceLoader(int32_t type, tUserResourceLoader loader)
{
    if (type < 0 || type >= kUserResourceLoaderCount)
        TRACED_THROW(std::out_of_range("setUserResourceLoader: no loader type " + std::to_string(type)));
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    gProvidedLoaders[type] = loader;
}

void setUserResourcePostProcessor(tUserResourcePostProcessor processor)
{
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    gProvidedPostProcessor = processor;
}

void initUserResourceHandlers(std::vector<tUserResourceLoader>& loaders,
                              std::vector<tUserResourcePostProcessor>& postProcessors)
{
    loaders.resize(kUserResourceLoaderCount);
    postProcessors.resize(kUserResourcePostProcessorCount);
    for (int32_t i = 0; i < kUserResourceLoaderCount; ++i)
        loaders[i] = gProvidedLoaders[i] != nullptr ? gProvidedLoaders[i] : kMissingLoaders[i];
    for (auto& processor : postProcessors)
        processor = gProvidedPostProcessor != nullptr ? gProvidedPostProcessor : missingPostProcessor;
}

void initProcessUserResourceHandlers()
{
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    initUserResourceHandlers(gLoaders, gPostProcessors);
}

cUserResourceCounters& getUserResourceCounters()
{
    return gCounters;
}

int32_t readCounter(volatile int32_t& counter)
{
    return OrboThreads::atomicAdd(&counter, 0);
}

cUserResourceKeyParts findUserResourceKeyParts(const std::string& key)
{
    cUserResourceKeyParts parts;
    if (key.size() < 3)
        return parts;
    for (size_t at = key.size() - 3;; --at)
    {
        if (key.compare(at, 3, "@@@") == 0)
            parts.separator = at;
        if (key.compare(at, 3, "|||") == 0)
        {
            parts.marker = at;
            return parts;
        }
        if (at == 0)
            break;
    }
    parts.separator = std::string::npos;
    return parts;
}

cTamberGlobalsCachedUserResource::cTamberGlobalsCachedUserResource(const std::string& key) : key(key) {}

cTamberGlobalsCachedUserResource::~cTamberGlobalsCachedUserResource()
{
    if (gTraceFlag && getAccessCount() == 0)
        trace("Unaccessed resource %s", key.c_str());
    // The object goes with the entry, and its bytes with it: the total is the process's, the sum over the entries
    // of every services object still alive (an instance may hold an older one after a reset).
    OrboThreads::atomicAdd(&gCounters.total, -OrboThreads::atomicExchange(&size, 0));
}

std::shared_ptr<iUserResourceBase> cTamberGlobalsCachedUserResource::acquire(bool reload)
{
    OrboThreads::atomicIncrement(&accessCount);
    setLastAccessTick(readCounter(gCounters.tick));
    if (reload)
        unload();

    pTamberGlobals globals;
    for (;;)
    {
        uint64_t loadingGeneration = 0;
        {
            OrboThreads::MutexLock lock(objectMutex);
            if (object)
                return object;
            loadingGeneration = generation;
        }

        if (!globals)
            globals = getTamberGlobals();
        if (readCounter(gCounters.total) >= readCounter(gCounters.limit))
            globals->purgeResourceCache(10);

        std::shared_ptr<iUserResourceBase> loaded;
        int32_t loadedSize = 0;
        load(loaded, loadedSize);

        {
            OrboThreads::MutexLock lock(objectMutex);
            // Unloaded while this load ran (the file written or removed, or a reload asked for): what it read may
            // be the old contents, so it is not kept; the next round keeps what another thread loaded since, or
            // reads the file again.
            if (generation != loadingGeneration)
                continue;
            // Another thread may have loaded the entry meanwhile: keep that one, so the total counts it once.
            if (object)
                return object;
            object = loaded;
            OrboThreads::atomicSet(&size, loadedSize);
            OrboThreads::atomicAdd(&gCounters.total, loadedSize);
        }
        // The limit holds for the total with this one in: the least recently used others go first (this one was
        // used last).
        if (readCounter(gCounters.total) > readCounter(gCounters.limit))
            globals->purgeResourceCache(10);
        return loaded;
    }
}

void cTamberGlobalsCachedUserResource::load(std::shared_ptr<iUserResourceBase>& loaded, int32_t& loadedSize)
{
    const cUserResourceKeyParts parts = findUserResourceKeyParts(key);
    if (parts.marker == std::string::npos || parts.marker + 3 >= key.size())
        throwBadKey(key);
    const char kind = key[parts.marker + 3];
    if (kind >= 'a' && kind < 'a' + kUserResourcePostProcessorCount)
    {
        const int32_t index = kind - 'a';
        tUserResourcePostProcessor processor = processPostProcessor(index);
        if (processor == nullptr)
            throwNotAvailable("bitmap processing");
        processor(loaded, key, index, loadedSize);
        return;
    }
    if (kind < 'A' || kind >= 'A' + kUserResourceLoaderCount || parts.separator == std::string::npos)
        throwBadKey(key);
    tUserResourceLoader loader = processLoader(kind - 'A');
    if (loader == nullptr)
        throwBadKey(key);

    const std::string extra = key.substr(parts.marker + 4, parts.separator - (parts.marker + 4));
    const size_t domainStart = parts.separator + 4; // after "@@@" and the flat flag
    const size_t colon = key.find(':', domainStart);
    if (domainStart > key.size() || colon == std::string::npos)
        throwBadKey(key);
    const std::string domain = key.substr(domainStart, colon - domainStart);
    const std::string path = key.substr(colon + 1);
    // Always a flat lookup, whatever the key's flag says.
    pResourceInputStream stream = getTamberGlobals()->openResource(domain.c_str(), path.c_str(), true);
    loader(loaded, stream, path.c_str(), extra, loadedSize);
}

void cTamberGlobalsCachedUserResource::unload()
{
    std::shared_ptr<iUserResourceBase> dropped;
    {
        OrboThreads::MutexLock lock(objectMutex);
        ++generation;
        OrboThreads::atomicAdd(&gCounters.total, -OrboThreads::atomicExchange(&size, 0));
        dropped.swap(object);
    }
    // The object is destroyed here, outside the entry's lock.
}

const char* cTamberGlobalsCachedUserResource::getKey()
{
    return key.c_str();
}
