#pragma once
// The process-wide services object that every plug-in instance, its engine,
// its window and every script connection share: the resource API by
// (domain, path, flat), the registry of scanned files behind flat names, the
// cache of loaded user resources (bitmaps, fonts, samples), the parameter
// table that fills each new store and the lists of "luaInit" scripts.
//
// One object lives at a time (getTamberGlobals); it is built on first use,
// after the log initialiser, and dies with its last holder.
//
// Resource names: every resource operation takes (domain, path, flat). A
// non-flat path is relative to the domain's folder. A flat path is a bare file
// name, looked up among the files that scans registered for that domain (any
// sub-folder or Brik pack); "app", "luasystem" and "user" are scanned when the
// object is built, other domains by startResourceScan. Registry and lookup
// keys are "F" (flat) or "_" (not flat), the domain, ":" and the name.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "platform/model/Model.h"
#include "tamber/globals/SampleSetScanners.h"
#include "tamber/resources/ResourceLock.h"
#include "tamber/resources/TamberResourceStream.h"
#include "utilities/OrboThreads.h"

class iIOResourceInstance;
class iSharedUserResource;
class iResourceMonitor;

/** The "luaInit" script lists: (domain, bare file names in scan order), one entry per listed domain. */
using tLuaInitLists = std::vector<std::pair<std::string, std::vector<std::string>>>;

/** A connection lent from a pool; destroying it gives the connection back. */
using tPooledDatabase = std::unique_ptr<SQLite::Database, std::function<void(SQLite::Database*)>>;

/** The interface of the process-wide services object. Domains and paths are UTF-8. */
class iTamberGlobals
{
public:
    // Stores and the parameter table.

    /** A new store of maxObjects capacity filled from the app's "Params.csv" (or the built-in table). */
    virtual Model::pStore createStore(int32_t maxObjects) = 0;
    /** Finds or creates the float attribute of object id and sets it to value. */
    virtual void setModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float value) = 0;
    /** Finds or creates the string attribute of object id and sets it to text (not null). */
    virtual void setModelString(const Model::pStore& store, int32_t id, const char* attribute, const char* text) = 0;
    /** The float attribute's value, or defaultValue when it does not exist (nothing is created). */
    virtual float getModelFloat(const Model::pStore& store, int32_t id, const char* attribute, float defaultValue) = 0;
    /** The string attribute's text into out, else defaultValue (null: empty); nothing is created. Returns out. */
    virtual std::string& getModelString(const Model::pStore& store, int32_t id, const char* attribute,
                                        std::string& out, const char* defaultValue) = 0;

    // The user-resource cache.

    /** The cache entry for key, created (not loaded) on first request. */
    virtual std::shared_ptr<iSharedUserResource> getSharedUserResource(const std::string& key) = 0;
    /** The cache entry of makeResourceKey(type, domain, name, flat, extra). */
    virtual std::shared_ptr<iSharedUserResource> getUserResource(int32_t type, const char* domain, const char* name,
                                                                 bool flat, const char* extra) = 0;
    /** The base key "|||" + ('A' + type) + extra + "@@@" + ("F" or "_") + domain + ":" + name. */
    virtual std::string makeResourceKey(int32_t type, const char* domain, const char* name, bool flat,
                                        const char* extra) = 0;
    /** The derived key baseKey + "|||" + ('a' + type) + arguments. */
    virtual std::string makeDerivedResourceKey(int32_t type, const std::string& arguments,
                                               const std::string& baseKey) = 0;
    /** Sets the cache's size limit in bytes. */
    virtual void setResourceCacheLimit(int32_t bytes) = 0;
    /** Unloads least recently used entries until the total is below (100 - percent) % of the limit. */
    virtual void purgeResourceCache(int32_t percent) = 0;
    /** Bytes held by loaded entries. */
    virtual int32_t getResourceCacheSize() = 0;
    /** Advances the access tick by one and returns it. */
    virtual int32_t nextResourceTick() = 0;

    // The resource API.

    /** The whole resource into out; throws "no such file <domain>,<path> (note CASE SENSITIVE!)" when missing. */
    virtual std::vector<uint8_t>& getRawResource(const char* domain, const char* path, bool flat,
                                                 std::vector<uint8_t>& out, bool unused) = 0;
    /** The whole resource as text (embedded 0 bytes kept); the same error as getRawResource. */
    virtual std::string& getTextResource(const char* domain, const char* path, bool flat, std::string& out,
                                         bool unused) = 0;
    /** True when the resource exists (a registered pack entry that opens, else a file or folder). */
    virtual bool resourceExists(const char* domain, const char* path, bool flat) = 0;
    /** Takes the resource's inter-process lock within timeoutMs; empty when not taken. */
    virtual pResourceLock lockResource(const char* domain, const char* path, bool flat, int timeoutMs) = 0;
    /** True when another holder has the resource's lock. */
    virtual bool isResourceLocked(const char* domain, const char* path, bool flat) = 0;
    /** Replaces (or appends to) the file with text. */
    virtual void saveTextResource(const char* domain, const char* path, bool flat, const std::string& text,
                                  bool append) = 0;
    /** Replaces the file with length bytes of data. */
    virtual void saveRawResource(const char* domain, const char* path, bool flat, const char* data,
                                 uint32_t length) = 0;
    /** The absolute path (UTF-8) of the resource; a pack entry's runs through the pack's name. */
    virtual std::string getFullPath(const char* domain, const char* path, bool flat) = 0;
    /** Deletes the file, or the folder with its contents. */
    virtual void removeResource(const char* domain, const char* path, bool flat) = 0;
    /** Resolves the resource and sets its permissions (see iIOResourceInstance). */
    virtual void setPermissionsRecursive(const char* domain, const char* path, bool flat) = 0;
    /** The file's size in bytes (the path as given). */
    virtual int64_t getResourceSize(const char* domain, const char* path, bool flat) = 0;
    /** The file's modification time "%Y-%m-%d - %H-%M-%S" (the path as given). */
    virtual std::string getResourceModifiedTime(const char* domain, const char* path, bool flat) = 0;
    /** The MD5 digest of the resource's bytes as 32 lower-case hex digits; a missing resource throws "no such file". */
    virtual std::string getResourceHash(const char* domain, const char* path, bool flat) = 0;
    /** Copies a resource (read through the lookup) to a file; keepExisting leaves an existing destination alone. */
    virtual void copyResource(const char* destinationDomain, const char* destinationPath, const char* sourceDomain,
                              const char* sourcePath, bool keepExisting, bool flat) = 0;
    /**
     * Opens or runs the resource through the resource instance's execute (type "showfile", "web", "file", "exe",
     * "exe_bg"); a flat path runs from the folder its scan registered. The last argument is not used.
     */
    virtual bool execute(const char* type, const char* domain, const char* path, bool flat, const char* parameters,
                         bool unused) = 0;
    /** A stream over the resource (pack entry or file), or empty when it is missing. */
    virtual pResourceInputStream openResource(const char* domain, const char* path, bool flat) = 0;
    /** Scans domain and adds its files to the registry behind flat names. */
    virtual void startResourceScan(const char* domain, bool forceRescan, bool dontCache) = 0;
    /** Appends the files of domain matching extensions (';'-separated, null: all) to out: bare names when flat, else folder + name. */
    virtual void getFlatFileList(const char* domain, const char* extensions, bool flat, bool forceRescan,
                                 bool dontCache, std::vector<std::string>& out) = 0;

    // Small services.

    /** The "luaInit" script lists of "app" and "luasystem", complete once the object is built. */
    virtual const tLuaInitLists& getLuaInitFiles() = 0;
    /** The process's resource instance; valid while this object lives. */
    virtual iIOResourceInstance* getIOResourceInstance() = 0;
    /** The log initialiser's time stamp "%Y-%m-%d - %H-%M-%S" (the process's start date). */
    virtual const std::string& getStartDate() = 0;

    // Named locks.

    /**
     * A lock on the process-wide recursive mutex of that name, held until the last copy of the pointer is released
     * (on the thread that took it); with tryOnly, an empty pointer when another thread holds the mutex.
     */
    virtual const std::shared_ptr<OrboThreads::MutexLock> lockMutex(const std::string& name, bool tryOnly) = 0;

    // SQLite databases: named connections and per-file pools. (domain, path) are never flat.

    /**
     * Creates the database file of (domain, path), runs sql in it in one transaction and keeps the connection
     * under name (replacing one of that name). False, traced in verbose mode, for an existing file (left as it
     * is) and for a failure (the new file removed again). An existing file that holds no page (left by a creation
     * that a crash cut short) counts as missing: sql runs in it, and a failure leaves it in place.
     */
    virtual bool createDatabase(const char* domain, const char* path, const std::string& name,
                                const std::string& sql) = 0;
    /**
     * Opens the existing database file of (domain, path) read-write under name. True without opening anything
     * when name is taken; false when the file is missing; SQLite's errors pass on.
     */
    virtual bool connectDatabase(const char* domain, const char* path, const std::string& name) = 0;
    /** Forgets the connection kept under name; it closes when its last holder lets go. */
    virtual void disconnectDatabase(const std::string& name) = 0;
    /** The connection kept under name, or empty. */
    virtual std::shared_ptr<SQLite::Database> getDatabase(const std::string& name) = 0;
    /**
     * A read-write connection to the existing database file of (domain, path) from that file's pool (SQLite's
     * exception when it cannot be opened). A connection that comes back inside a transaction is rolled back.
     */
    virtual tPooledDatabase acquirePooledDatabase(const char* domain, const char* path) = 0;

    // Resource monitors.

    /**
     * The live monitor of that name, or a new one over the store's objects prefix + "LastError" and
     * prefix + "NotifyCount" (the other arguments are ignored for a live one). The services keep monitors only
     * weakly: a name whose monitor died gets a new one.
     */
    virtual std::shared_ptr<iResourceMonitor> createResourceMonitor(const std::string& name,
                                                                    const Model::pStore& store,
                                                                    const std::string& prefix,
                                                                    std::vector<std::string> extensions) = 0;

    // Sample sets and the model dump.

    /**
     * Scans the domains for kit pieces, samples and stacks, applies the "%d_mods.txt" tunings and starts the
     * sample manager. Runs once per services object; later calls do nothing.
     */
    virtual void scanSampleSets(const std::vector<std::string>& domains) = 0;
    /**
     * Runs scanSampleSets(domains) on a thread of its own and returns at once; only the first call (of a services
     * object that has not scanned yet) starts one. The services wait for it when they end.
     */
    virtual void startSampleSetScan(const std::vector<std::string>& domains) = 0;
    /** The sample manager, empty before the first scan. */
    virtual std::shared_ptr<iAESampleManager> getSampleManager() = 0;
    /** True once scanSampleSets has ended (also by an exception); until then other threads see no stacks. */
    virtual bool isSampleSetScanComplete() = 0;
    /** The stack of (kit piece, stroke), or empty (also while another thread's scan runs). */
    virtual std::shared_ptr<iMultiSample> getStackData(int32_t kitPieceId, int32_t strokeIndex) = 0;
    /** The stroke index of a three-character stroke code, or -1 (also while another thread's scan runs). */
    virtual int32_t strokeTypeNameToId(const std::string& name) = 0;
    /**
     * Writes "name,value" lines of every store object in id order to "Settings/model_debug.txt" in the user
     * domain (nothing for an empty store unless force); appends the ids to ids when given. A write failure is
     * shown in an alert.
     */
    virtual void modelDebug(const Model::pStore& store, bool force, std::vector<int32_t>* ids) = 0;

    virtual ~iTamberGlobals() = default;
};

/** Shared pointer to the services object. */
using pTamberGlobals = std::shared_ptr<iTamberGlobals>;

/** The live services object, built (after the log initialiser) when there is none. */
pTamberGlobals getTamberGlobals();
/** Forgets the live services object: the next getTamberGlobals builds a new one; holders keep the old one. */
void resetTamberGlobals();
/** A full reboot's reset: forgets the live services object, then empties the process-wide scan cache, so the next
 *  services object reads every domain from disk again (files added or removed meanwhile included). */
void resetTamberGlobalsAndScanCache();

/**
 * Splits a user-resource key at its last "|||": resource becomes the cache entry of the text before it (empty
 * when the key starts there, a base key), arguments (when given) the space-separated words after the kind letter
 * (up to a following "@@@"). Throws std::invalid_argument for a text without "|||".
 */
void getResourceByKey(const std::string& key, std::shared_ptr<iSharedUserResource>& resource,
                      std::vector<std::string>* arguments);
