/*
 * Builds, shares and tears down the services object that the whole process uses. getTamberGlobals
 * hands out one live object and remembers it only weakly, so it lasts as long as some caller holds
 * it. Construction takes a process slot, starts curl and then scans the domains, which fills the
 * flat-name registry and the start-up script lists; destruction waits for the background scan
 * before curl is shut down. The object also serves named mutexes, and getResourceByKey finds
 * shared user resources through it.
 */
#include "tamber/globals/TamberGlobalsServices.h"

#include <cstdio>
#include <stdexcept>

#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/CrashHandler.h"
#include "utilities/CurlGlobal.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Slots run from 00 to 99, which the two-digit format of the lock name just fits.
constexpr int32_t kProcessSlotCount = 100;

// Guards gLiveGlobals and is held during construction too, so two threads cannot each build an
// object.
OrboThreads::Mutex gAccessorMutex;
std::weak_ptr<cTamberGlobals> gLiveGlobals;

// The lock folder of the process's resource locks, so slot locks and resource locks live side by side.
std::string lockFolderOf(const std::shared_ptr<iIOResourceInstance>& instance)
{
    if (auto* concrete = dynamic_cast<cIOResourceInstance*>(instance.get()))
        return wStringToNativePath(concrete->getRoots().lockFolder);
    return std::string();
}

} // namespace

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock(const std::string& lockFolder)
{
    // The first free slot is kept: with 00 and 01 held elsewhere, slot becomes 2. If all are
    // taken, lock ends up null and construction still succeeds.
    for (int32_t n = 0; n < kProcessSlotCount; ++n)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "Vantor_Process/%02d", static_cast<int>(n));
        lock = std::make_unique<cResourceLock>(name, 0, lockFolder);
        if (lock->isTaken())
        {
            slot = n;
            if (gTraceFlag)
                trace("Took cInterProcessInstallScopedLock %d", static_cast<int>(n));
            return;
        }
    }
    lock.reset();
}

cTamberGlobals::cTamberGlobals(const pTamberLogInitializer& logInitializer)
    : logInitializer(logInitializer), resourceInstance(logInitializer->getResourceInstance())
{
    slotLock = std::make_unique<cInterProcessInstallScopedLock>(lockFolderOf(resourceInstance));
    cTraceScope scope(true);
    scope.enter("cTamberGlobals::cTamberGlobals(const pTamberLogInitializer &)");
    curlGlobalInit();
    // The destructor does not run for an object whose constructor threw, so the curl start has to
    // be undone here.
    try
    {
        scanDomain("app", false, false, true);
        scanDomain("luasystem", false, false, true);
        // The user domain is writable by the user: it is registered for flat lookups, but its "luaInit"
        // files are never listed, so nothing placed there runs at start-up.
        scanDomain("user", false, false, false);

        // Only the presence of the file counts; its contents are not read here.
        if (resourceExists("user", "Settings/do_trace.txt", false))
            setCrashHandler(crashLogging);
        initProcessUserResourceHandlers();
    }
    catch (...)
    {
        curlGlobalCleanup();
        throw;
    }
}

cTamberGlobals::~cTamberGlobals()
{
    cTraceScope scope(true);
    scope.enter("virtual cTamberGlobals::~cTamberGlobals()");
    {
        // Members are destroyed after this body, so the join must happen here, while the tables
        // the scan writes still exist.
        std::lock_guard<std::mutex> lock(backgroundScanMutex);
        if (backgroundScan.joinable())
            backgroundScan.join();
    }
    curlGlobalCleanup();
}

// One pass over the domain feeds both actions. The list is stored only after the scan has
// returned, so a scan that throws adds none; each call with initList set appends another entry, in
// call order.
void cTamberGlobals::scanDomain(const char* domain, bool forceRescan, bool dontCache, bool initList)
{
    cRegistryAction registry(*this, domain);
    std::vector<std::string> initNames;
    cFileScanner initScanner(&initNames, true);
    std::shared_ptr<iScanForResources> scanner = createScanForResources();
    scanner->addAction(&registry, nullptr);
    if (initList)
        scanner->addAction(&initScanner, "luaInit");
    scanner->scan(getIOResourceInstance(), domain, forceRescan, dontCache);
    if (initList)
        luaInitLists.emplace_back(domain, std::move(initNames));
}

const tLuaInitLists& cTamberGlobals::getLuaInitFiles()
{
    return luaInitLists;
}

// The pointer is borrowed: it is valid only while this object lives.
iIOResourceInstance* cTamberGlobals::getIOResourceInstance()
{
    return resourceInstance.get();
}

const std::string& cTamberGlobals::getStartDate()
{
    return logInitializer->getTimeStamp();
}

const std::shared_ptr<OrboThreads::MutexLock> cTamberGlobals::lockMutex(const std::string& name, bool tryOnly)
{
    cTraceScope scope(true);
    scope.enter("virtual const std::shared_ptr<OrboThreads::MutexLock> cTamberGlobals::lockMutex(const std::string &, "
                "bool)");
    if (gTraceFlag)
        trace("locking global mutex %s", name.c_str());
    std::shared_ptr<OrboThreads::Mutex> mutex;
    {
        OrboThreads::MutexLock registry(namedMutexesMutex);
        std::shared_ptr<OrboThreads::Mutex>& slot = namedMutexes[name];
        if (!slot)
            slot = std::make_shared<OrboThreads::Mutex>();
        mutex = slot;
        if (tryOnly)
        {
            char thread[32];
            std::snprintf(thread, sizeof(thread), "%p", OrboThreads::getCurrentThreadId());
            // The mutex is recursive, so a try by the thread that already holds it succeeds.
            if (!mutex->tryLock())
            {
                if (gTraceFlag)
                    trace("lock: try fail, thread %s", thread);
                return nullptr;
            }
            if (gTraceFlag)
                trace("lock: try success, thread %s", thread);
        }
    }
    // The wait happens outside the registry lock, so waiting for one name never blocks other names. The lock
    // keeps its mutex alive (the holder base outlives the MutexLock base), so it may outlive this object.
    struct cMutexHolder
    {
        std::shared_ptr<OrboThreads::Mutex> held;
    };
    struct cOwningLock : cMutexHolder, OrboThreads::MutexLock
    {
        explicit cOwningLock(const std::shared_ptr<OrboThreads::Mutex>& mutex)
            : cMutexHolder{mutex}, MutexLock(*mutex)
        {
        }
    };
    if (!tryOnly)
        return std::make_shared<cOwningLock>(mutex);
    // A successful try keeps its hold until the returned lock has entered the (recursive) mutex, so no other
    // thread can take the mutex in between and a try never waits.
    std::shared_ptr<OrboThreads::MutexLock> lock;
    try
    {
        lock = std::make_shared<cOwningLock>(mutex);
    }
    catch (...)
    {
        mutex->unlock();
        throw;
    }
    // The try counted one hold and the returned lock a second; this drops the first, so the mutex
    // is free once that lock is destroyed.
    mutex->unlock();
    return lock;
}

pTamberGlobals getTamberGlobals()
{
    OrboThreads::MutexLock lock(gAccessorMutex);
    if (std::shared_ptr<cTamberGlobals> live = gLiveGlobals.lock())
        return live;
    pTamberLogInitializer logInitializer = getTamberLogInitializer();
    // gLiveGlobals is set only after the constructor returns, so nothing run by the constructor
    // may call getTamberGlobals: it would find no live object and start building another.
    auto globals = std::make_shared<cTamberGlobals>(logInitializer);
    gLiveGlobals = globals;
    return globals;
}

// Callers that still hold the old object keep it alive; the next getTamberGlobals builds a new one
// beside it.
void resetTamberGlobals()
{
    OrboThreads::MutexLock lock(gAccessorMutex);
    gLiveGlobals.reset();
}

void resetTamberGlobalsAndScanCache()
{
    resetTamberGlobals();
    // The constructor's scans accept cached listings, so without this a new object could be filled
    // from old ones.
    clearResourceScanCache();
}

void getResourceByKey(const std::string& key, std::shared_ptr<iSharedUserResource>& resource,
                      std::vector<std::string>* arguments)
{
    const cUserResourceKeyParts parts = findUserResourceKeyParts(key);
    if (parts.marker == std::string::npos)
    {
        const std::string message = "getResourceByKey: not a user resource key: " + key;
        TRACED_THROW(std::invalid_argument(message));
    }
    if (arguments != nullptr)
    {
        // Arguments start four characters after the marker and end at the separator or the key's
        // end: marker 3 and separator 12 give five characters from 7. The clamp keeps substr from
        // throwing when the key ends early, and an end before the start gives an empty text.
        const size_t start = std::min(parts.marker + 4, key.size());
        const size_t end = parts.separator != std::string::npos ? parts.separator : key.size();
        splitString(*arguments, key.substr(start, end > start ? end - start : 0), " ");
    }
    // A marker at 0 leaves no name in front of it, so the caller's pointer is cleared instead of
    // looked up.
    if (parts.marker == 0)
        resource.reset();
    else
        resource = getTamberGlobals()->getSharedUserResource(key.substr(0, parts.marker));
}
