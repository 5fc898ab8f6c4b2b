#pragma once
// The services object behind iTamberGlobals. Its operations are spread over
// files by concern: building, the accessor and the slot lock here
// (TamberGlobalsServices.cpp); the resource API and the file registry
// (TamberGlobalsResources.cpp); the user-resource cache's map and purge
// (TamberGlobalsCache.cpp); stores and the parameter table
// (TamberGlobalsParams.cpp); named connections and pools
// (TamberGlobalsDatabases.cpp); the sample-set scan and the model dump
// (TamberGlobalsSampleSets.cpp); the table of resource monitors
// (TamberGlobalsMonitors.cpp).
//
// Lock order: the accessor mutex, then the sample-set scan's mutex, then the
// resource mutex, then the resource scanner's own mutex. The cache mutex, the
// connection mutex and the pool table's mutex are taken alone and never held
// while waiting. The registry is filled only by scans; each scan carries its
// own domain, so scans of different domains may run on different threads at
// once.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tamber/globals/ObjectPool.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "utilities/OrboThreads.h"

/** This process's numbered slot among running processes: the first free "Vantor_Process/%02d" lock of 00 to 99. */
class cInterProcessInstallScopedLock
{
public:
    /** Takes the first free slot (time-out 0 ms each) with its lock file in lockFolder; none when all 100 are taken. */
    explicit cInterProcessInstallScopedLock(const std::string& lockFolder);
    /** The slot held (0 to 99), or -1. */
    int32_t getSlot() const noexcept { return slot; }

private:
    std::unique_ptr<cResourceLock> lock;
    int32_t slot = -1;
};

/** The process-wide services object. Build it through getTamberGlobals. */
class cTamberGlobals : public iTamberGlobals
{
public:
    /** Takes the slot lock, initialises libcurl, scans "app", "luasystem" and "user", fills the loader tables. */
    explicit cTamberGlobals(const pTamberLogInitializer& logInitializer);
    /** Cleans up libcurl and releases the slot lock. */
    ~cTamberGlobals() override;

    Model::pStore createStore(int32_t maxObjects) override;
    void setModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float value) override;
    void setModelString(const Model::pStore& store, int32_t id, const char* attribute, const char* text) override;
    float getModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float defaultValue) override;
    std::string& getModelString(const Model::pStore& store, int32_t id, const char* attribute, std::string& out,
                                const char* defaultValue) override;

    std::shared_ptr<iSharedUserResource> getSharedUserResource(const std::string& key) override;
    std::shared_ptr<iSharedUserResource> getUserResource(int32_t type, const char* domain, const char* name,
                                                         bool flat, const char* extra) override;
    std::string makeResourceKey(int32_t type, const char* domain, const char* name, bool flat,
                                const char* extra) override;
    std::string makeDerivedResourceKey(int32_t type, const std::string& arguments, const std::string& baseKey) override;
    void setResourceCacheLimit(int32_t bytes) override;
    void purgeResourceCache(int32_t percent) override;
    int32_t getResourceCacheSize() override;
    int32_t nextResourceTick() override;

    std::vector<uint8_t>& getRawResource(const char* domain, const char* path, bool flat, std::vector<uint8_t>& out,
                                         bool unused) override;
    std::string& getTextResource(const char* domain, const char* path, bool flat, std::string& out,
                                 bool unused) override;
    bool resourceExists(const char* domain, const char* path, bool flat) override;
    pResourceLock lockResource(const char* domain, const char* path, bool flat, int timeoutMs) override;
    bool isResourceLocked(const char* domain, const char* path, bool flat) override;
    void saveTextResource(const char* domain, const char* path, bool flat, const std::string& text,
                          bool append) override;
    void saveRawResource(const char* domain, const char* path, bool flat, const char* data, uint32_t length) override;
    std::string getFullPath(const char* domain, const char* path, bool flat) override;
    void removeResource(const char* domain, const char* path, bool flat) override;
    void setPermissionsRecursive(const char* domain, const char* path, bool flat) override;
    int64_t getResourceSize(const char* domain, const char* path, bool flat) override;
    std::string getResourceModifiedTime(const char* domain, const char* path, bool flat) override;
    std::string getResourceHash(const char* domain, const char* path, bool flat) override;
    void copyResource(const char* destinationDomain, const char* destinationPath, const char* sourceDomain,
                      const char* sourcePath, bool keepExisting, bool flat) override;
    bool execute(const char* type, const char* domain, const char* path, bool flat, const char* parameters,
                 bool unused) override;
    pResourceInputStream openResource(const char* domain, const char* path, bool flat) override;
    void startResourceScan(const char* domain, bool forceRescan, bool dontCache) override;
    void getFlatFileList(const char* domain, const char* extensions, bool flat, bool forceRescan, bool dontCache,
                         std::vector<std::string>& out) override;

    const tLuaInitLists& getLuaInitFiles() override;
    iIOResourceInstance* getIOResourceInstance() override;
    const std::string& getStartDate() override;
    const std::shared_ptr<OrboThreads::MutexLock> lockMutex(const std::string& name, bool tryOnly) override;

    bool createDatabase(const char* domain, const char* path, const std::string& name,
                        const std::string& sql) override;
    bool connectDatabase(const char* domain, const char* path, const std::string& name) override;
    void disconnectDatabase(const std::string& name) override;
    std::shared_ptr<SQLite::Database> getDatabase(const std::string& name) override;
    tPooledDatabase acquirePooledDatabase(const char* domain, const char* path) override;
    std::shared_ptr<iResourceMonitor> createResourceMonitor(const std::string& name, const Model::pStore& store,
                                                            const std::string& prefix,
                                                            std::vector<std::string> extensions) override;
    /** Removes every pool; each waits for its connections lent to other threads (not for the caller's own). */
    void releaseDatabasePools();

    void scanSampleSets(const std::vector<std::string>& domains) override;
    void startSampleSetScan(const std::vector<std::string>& domains) override;
    std::shared_ptr<iAESampleManager> getSampleManager() override;
    bool isSampleSetScanComplete() override;
    std::shared_ptr<iMultiSample> getStackData(int32_t kitPieceId, int32_t strokeIndex) override;
    int32_t strokeTypeNameToId(const std::string& name) override;
    void modelDebug(const Model::pStore& store, bool force, std::vector<int32_t>* ids) override;

    /** Registers one scanned entry of domain: files by bare name, pack entries also by handle; skips catalogs and packs. */
    void registerFoundResource(const std::string& domain, const std::string& folder, const std::string& name,
                               const cResourceFileHandle& handle);
    /** The stream of a registered pack entry, else of the file at the resolved path, else empty. */
    pResourceInputStream getResourceSpec(const char* domain, const char* path, bool flat);
    /** Reads the whole resource named by spec ("F" or "_", domain, ":", path) into out; throws "no such file". */
    void loadResourceByKey(const std::string& spec, std::vector<char>& out);
    /** The process slot held by this object (0 to 99), or -1. */
    int32_t getProcessSlot() const noexcept { return slotLock ? slotLock->getSlot() : -1; }

    cTamberGlobals(const cTamberGlobals&) = delete;
    cTamberGlobals& operator=(const cTamberGlobals&) = delete;

private:
    // Hands every entry of a scan to the registry under that scan's own domain.
    class cRegistryAction : public iScanForResourcesAction
    {
    public:
        cRegistryAction(cTamberGlobals& globals, std::string domain) : globals(globals), domain(std::move(domain)) {}
        void onResourceFound(const std::string& folder, const std::string& name,
                             const cResourceFileHandle& handle) override
        {
            globals.registerFoundResource(domain, folder, name, handle);
        }

    private:
        cTamberGlobals& globals;
        std::string domain;
    };

    // Scans domain into the registry; with initList also collects its "luaInit" names into a new Lua init list.
    void scanDomain(const char* domain, bool forceRescan, bool dontCache, bool initList);
    // The registered folder of a flat lookup key followed by path, or path.
    std::string resolvePath(const char* domain, const char* path, bool flat);
    // Unloads the cache entries of domain that read the file just written or removed at written (the resolved form
    // of path): entries keep their decoded object until a purge, so the next acquire would serve the old contents.
    void forgetCachedUserResources(const char* domain, const char* path, const std::string& written);

    OrboThreads::Mutex resourceMutex;
    std::map<std::string, cResourceFileHandle> catalogEntries;
    std::map<std::string, std::string> flatFileIndex;
    OrboThreads::Mutex cacheMutex;
    std::map<std::string, std::shared_ptr<cTamberGlobalsCachedUserResource>> userResources;
    tLuaInitLists luaInitLists;
    pTamberLogInitializer logInitializer;
    std::shared_ptr<iIOResourceInstance> resourceInstance;
    std::unique_ptr<cInterProcessInstallScopedLock> slotLock;
    bool curlInitialised = false;
    OrboThreads::Mutex namedMutexesMutex;
    std::map<std::string, std::shared_ptr<OrboThreads::Mutex>> namedMutexes;

    OrboThreads::Mutex monitorMutex;
    std::unordered_map<std::string, std::weak_ptr<iResourceMonitor>> resourceMonitors;

    std::mutex connectionMutex;
    std::unordered_map<std::string, std::shared_ptr<SQLite::Database>> namedConnections;
    std::mutex poolTableMutex;
    std::map<std::string, std::unique_ptr<cObjectPool<SQLite::Database>>> databasePools;

    // The sample-set tables are written only by the scan, on the scanning thread; the scan state tells readers on
    // other threads when they are complete (release on the scanning side, acquire on the reading side).
    enum eSampleSetScanState : int32_t
    {
        kSampleSetScanNotStarted,
        kSampleSetScanRunning,
        kSampleSetScanComplete
    };
    // True when the calling thread may read the sample-set tables.
    bool mayReadSampleSetTables() const;
    void applyTuningFiles();

    tKitPieceIds kitPieceIds;
    tStackTable stackTable;
    tStrokeTypes strokeTypes;
    std::mutex sampleManagerMutex;
    std::shared_ptr<iAESampleManager> sampleManager;
    std::atomic<int32_t> sampleSetScanState{kSampleSetScanNotStarted};
    std::atomic<std::thread::id> sampleSetScanThread{};
    // Held by scanSampleSets from its run-once check to its end, so concurrent calls scan once.
    OrboThreads::Mutex sampleSetScanMutex;
    // The scan startSampleSetScan runs; joined by the destructor before any member goes.
    std::mutex backgroundScanMutex;
    std::thread backgroundScan;
};

/** The lookup key of a resource call: "F" (flat) or "_", domain, ":" and path. */
std::string makeResourceLookupKey(const char* domain, const char* path, bool flat);
