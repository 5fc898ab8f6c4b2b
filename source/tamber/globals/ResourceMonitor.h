#pragma once
// The resource monitor: tells scripts which files changed in the folders of
// named resource domains. It owns one directory watcher and speaks in domain
// terms. Online, the watcher runs and collects changes from live events;
// offline, on request, it compares the disk with the caller's last list.
//
// Two store objects tell scripts that something happened: prefix + "LastError"
// (string; the last error as a Lua table text, written to every instance first
// as the empty text and then as the text) and prefix + "NotifyCount" (float;
// raised by one, modulo 2^24, in every instance at each delivery).
//
// The calls that read or change the watched domains (add, remove, update,
// the two notification calls) take turns: a script's GUI thread and a
// background job may call one monitor at once. The two handlers run on
// the watcher's threads and touch only the store's all-instances setters.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/model/Model.h"
#include "platform/model/ModelProgress.h"
#include "tamber/globals/DirectoryWatcher.h"

class iIOResourceInstance;

/** One file or folder of a domain and what happened to it; also an entry of the caller's known list. */
struct cResourceMonitorNotification
{
    std::string domain; ///< the domain whose folder holds the file
    std::string name;   ///< path below the domain's folder, no leading or trailing '/'
    int64_t time = 0;   ///< modification time, whole seconds since the epoch
    uint64_t size = 0;  ///< bytes (0 for folders)
    bool isDir = false;
    int32_t action = 0; ///< 0 none, 1 added, 2 removed, 3 modified, 4 old and 5 new name of a rename
};

class iResourceMonitor
{
public:
    /** Watches the domains' folders (at once while online). */
    virtual void addWatchedResources(const std::set<std::string>& domains) = 0;
    /** Stops watching the domains' folders and forgets the entries known below them. */
    virtual void removeWatchedResources(const std::set<std::string>& domains) = 0;
    /** Makes the watched domains equal to the set (entries of dropped folders are kept). */
    virtual void updateWatchedResources(const std::set<std::string>& domains) = 0;
    /** Goes online; throws "Could not start dir monitor!" unless the watcher runs afterwards. */
    virtual void startMonitoring() = 0;
    /** Goes offline; throws "Could not stop dir monitor!" unless the watcher is stopped afterwards. */
    virtual void stopMonitoring() = 0;
    /** True while the watcher runs. */
    virtual bool isOnline() = 0;
    /**
     * Without a list, what the watcher collected since the last call; with one, the differences between it and
     * the watcher's database (online) or the disk (offline). A list entry of an unregistered domain throws
     * std::out_of_range before anything is changed.
     */
    virtual std::vector<cResourceMonitorNotification> getNotifications(
        const std::unique_ptr<std::vector<cResourceMonitorNotification>>& lastDb, Model::cProgressHandler& progress) = 0;
    /** Registers the domains' files (action 1) without watching them; they are also queued as notifications. */
    virtual std::vector<cResourceMonitorNotification> addMonitoredResources(std::vector<std::string> domains,
                                                                            Model::cProgressHandler& progress) = 0;
    virtual ~iResourceMonitor() = default;
};

class cResourceMonitor : public iResourceMonitor
{
public:
    /**
     * Makes the watcher (its event source from sourceFactory, the platform's when empty) and finds or creates
     * prefix + "LastError" ("") and prefix + "NotifyCount" (0) in store; existing values stay.
     */
    cResourceMonitor(const std::shared_ptr<iIOResourceInstance>& resources, const Model::pStore& store,
                     const std::string& prefix, std::vector<std::string> extensions, bool trace,
                     const Vantor::FileSystem::tDirectoryEventSourceFactory& sourceFactory = {});
    /** Ends the watcher's threads; the store objects stay. */
    ~cResourceMonitor() override;

    void addWatchedResources(const std::set<std::string>& domains) override;
    void removeWatchedResources(const std::set<std::string>& domains) override;
    void updateWatchedResources(const std::set<std::string>& domains) override;
    void startMonitoring() override;
    void stopMonitoring() override;
    bool isOnline() override;
    std::vector<cResourceMonitorNotification> getNotifications(
        const std::unique_ptr<std::vector<cResourceMonitorNotification>>& lastDb,
        Model::cProgressHandler& progress) override;
    std::vector<cResourceMonitorNotification> addMonitoredResources(std::vector<std::string> domains,
                                                                    Model::cProgressHandler& progress) override;

    /** The watcher (for tests and diagnostics). */
    Vantor::FileSystem::cDirectoryWatcher& getWatcher() { return watcher; }

    cResourceMonitor(const cResourceMonitor&) = delete;
    cResourceMonitor& operator=(const cResourceMonitor&) = delete;

private:
    void onNotify();
    void onError(bool needsResync, const std::string& message);
    // The domain's folder as the wide key (ending in '/').
    std::wstring resolve(const std::string& domain);
    std::vector<cResourceMonitorNotification> convert(const std::vector<Vantor::FileSystem::cFileAttribute>& records);

    Vantor::FileSystem::cDirectoryWatcher watcher;
    // Held by the calls that use folderDomains; never by the handlers.
    std::mutex domainsLock;
    std::unordered_map<std::wstring, std::string> folderDomains;
    std::shared_ptr<iIOResourceInstance> resources;
    Model::pStore store;
    std::string prefix;
    int32_t lastErrorId = -1;
    int32_t notifyCountId = -1;
};

/** The LastError text of an error: "{ needsResync = true|false, message = <message as a Lua string> }". */
std::string makeResourceMonitorErrorText(bool needsResync, const std::string& message);
