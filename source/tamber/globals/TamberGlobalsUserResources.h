#pragma once
// The process-wide cache of user resources: GUI bitmaps, GUI fonts and samples
// loaded once and shared by every window and instance, unloaded again when the
// cache grows past its limit (least recently used first), also right after the
// load that took it there.
//
// Key grammar (keys are built by the services object):
//   base key:    "|||" + kind letter 'A' + loader + extra text + "@@@" + ("F" or "_") + domain + ":" + path
//   derived key: base key + "|||" + kind letter 'a' + post-processor + argument words
// Only a key's own markers contain "|||"; the extra text holds no "@@@"; the
// domain holds no ":"; the path may hold both ":" and "@@@".
//
// Loaders and post-processors sit in two process-wide tables (three loaders:
// bitmap, font, sample; six post-processors, all bitmap processing). The
// subsystems that own those object types provide them through
// setUserResourceLoader / setUserResourcePostProcessor; a slot nobody provided
// throws "user resource loader not available: <kind>" when used.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamber/resources/TamberResourceStream.h"
#include "utilities/OrboThreads.h"

/** Base of every loaded user resource (GUI bitmap, GUI font, sample). */
class iUserResourceBase
{
public:
    virtual ~iUserResourceBase() = default;
};

/** One entry of the user-resource cache. */
class iSharedUserResource
{
public:
    /** The loaded object, loading it first when it is not loaded or when reload is true. */
    virtual std::shared_ptr<iUserResourceBase> acquire(bool reload) = 0;
    /** Drops the loaded object and takes its size off the cache total. */
    virtual void unload() = 0;
    /** The entry's key. */
    virtual const char* getKey() = 0;
    virtual ~iSharedUserResource() = default;
};

/** Loader types (the kind letter is 'A' plus the type). */
enum eUserResourceType : int32_t
{
    kUserResourceGUIBitmap = 0,
    kUserResourceGUIFont = 1,
    kUserResourceSample = 2,
};
/** Number of loader slots. */
constexpr int32_t kUserResourceLoaderCount = 3;
/** Number of post-processing slots (kind letters 'a' to 'f'). */
constexpr int32_t kUserResourcePostProcessorCount = 6;

/** Builds an object from a resource stream (null when the resource is missing); reports its size in bytes. */
using tUserResourceLoader = void (*)(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream,
                                     const char* path, const std::string& extra, int32_t& size);
/** Builds a processed object for a derived key; index is the kind letter minus 'a'; reports its size. */
using tUserResourcePostProcessor = void (*)(std::shared_ptr<iUserResourceBase>& out, const std::string& key,
                                            int32_t index, int32_t& size);

/** Provides the loader of type (0 to 2) to every table filled from now on; nullptr withdraws it. */
void setUserResourceLoader(int32_t type, tUserResourceLoader loader);
/** Provides the bitmap post-processor that fills all six post-processing slots; nullptr withdraws it. */
void setUserResourcePostProcessor(tUserResourcePostProcessor processor);

/** Sizes the tables to three loaders and six post-processors and fills them with the provided functions. */
void initUserResourceHandlers(std::vector<tUserResourceLoader>& loaders,
                              std::vector<tUserResourcePostProcessor>& postProcessors);
/** Refills the process-wide tables (the services object does it every time it is built). */
void initProcessUserResourceHandlers();

/** The cache's size limit until someone sets one, in bytes. */
constexpr int32_t kInitialUserResourceCacheLimit = 129000000;

/** The process-wide counters of the cache, changed only atomically; they outlive every services object, which
    leaves them alone when it is built: entries of an older one may still be loaded, and the limit is the user's. */
struct cUserResourceCounters
{
    /** Access tick, advanced by nextResourceTick. */
    volatile int32_t tick = 0;
    /** Bytes held by loaded entries, of every services object alive. */
    volatile int32_t total = 0;
    /** Size limit in bytes. */
    volatile int32_t limit = kInitialUserResourceCacheLimit;
};
/** The process's cache counters. */
cUserResourceCounters& getUserResourceCounters();
/** Reads a counter atomically. */
int32_t readCounter(volatile int32_t& counter);

/** A cache entry: a key, loaded on demand through the loader tables, unloaded by the purge. */
class cTamberGlobalsCachedUserResource : public iSharedUserResource
{
public:
    /** An unloaded entry for key. */
    explicit cTamberGlobalsCachedUserResource(const std::string& key);
    /** In verbose tracing writes "Unaccessed resource <key>" for an entry never acquired. */
    ~cTamberGlobalsCachedUserResource() override;

    std::shared_ptr<iUserResourceBase> acquire(bool reload) override;
    void unload() override;
    const char* getKey() override;

    /** The access tick of the last acquire (or the purge's mark). */
    int32_t getLastAccessTick() { return readCounter(lastAccessTick); }
    /** Marks the entry with tick (the purge marks what it unloads). */
    void setLastAccessTick(int32_t tick) { OrboThreads::atomicSet(&lastAccessTick, tick); }
    /** Bytes the loaded object accounts for; 0 when not loaded. */
    int32_t getSize() { return readCounter(size); }
    /** Number of acquire calls. */
    int32_t getAccessCount() { return readCounter(accessCount); }

    cTamberGlobalsCachedUserResource(const cTamberGlobalsCachedUserResource&) = delete;
    cTamberGlobalsCachedUserResource& operator=(const cTamberGlobalsCachedUserResource&) = delete;

private:
    // Runs the loader or post-processor the key names.
    void load(std::shared_ptr<iUserResourceBase>& object, int32_t& size);

    volatile int32_t lastAccessTick = 0;
    volatile int32_t size = 0;
    const std::string key;
    std::shared_ptr<iUserResourceBase> object;
    volatile int32_t accessCount = 0;
    // Guards object and generation against a purge on another thread; never held while loading or purging.
    OrboThreads::Mutex objectMutex;
    // Advanced by every unload: a load that began before one keeps nothing of what it read.
    uint64_t generation = 0;
};

/** Where a key's last "|||" marker stands and what follows it. */
struct cUserResourceKeyParts
{
    /** Offset of the last "|||" (std::string::npos when there is none). */
    size_t marker = std::string::npos;
    /** Offset of the first "@@@" after it (npos when there is none). */
    size_t separator = std::string::npos;
};
/** Finds the key's last "|||" and the first "@@@" after it. */
cUserResourceKeyParts findUserResourceKeyParts(const std::string& key);
