/*
 * Ties resource domains to the folders a directory watcher follows, and turns the watcher's file
 * records into notifications that name a domain instead of a folder. The registering methods
 * resolve each domain to its folder and keep the pair in folderDomains; convert goes the other way
 * for the records that come back. The watcher's two handlers only publish to the store, a counter
 * for changes and a text for errors, while the records themselves are fetched through
 * getNotifications. domainsLock guards folderDomains and stays held across the watcher calls that
 * go with it; the handlers don't take it.
 */
#include "tamber/globals/ResourceMonitor.h"

#include <stdexcept>

#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

using Vantor::FileSystem::cFileAttribute;
using Vantor::FileSystem::tFileDatabase;

namespace
{

// Takes off one slash at most: "/data/kits/" gives "/data/kits", and "/" gives an empty text.
std::string withoutTrailingSlash(std::string text)
{
    // The empty test comes first because back() on an empty string is undefined.
    if (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

const std::string kFinished = "Finished";

} // namespace

// Writes the error as a Lua table with the fields needsResync and message; the message passes
// through quoteLuaString because it is free text inside Lua source.
std::string makeResourceMonitorErrorText(bool needsResync, const std::string& message)
{
    return std::string("{ needsResync = ") + (needsResync ? "true" : "false") + ", message = " +
           quoteLuaString(message) + " }";
}

cResourceMonitor::cResourceMonitor(const std::shared_ptr<iIOResourceInstance>& resources,
                                   const Model::pStore& store, const std::string& prefix,
                                   std::vector<std::string> extensions, bool trace,
                                   const Vantor::FileSystem::tDirectoryEventSourceFactory& sourceFactory)
    : watcher(tFileDatabase(), [this] { onNotify(); },
              [this](bool needsResync, std::string message) { onError(needsResync, message); },
              std::move(extensions), trace, sourceFactory),
      resources(resources),
      store(store),
      prefix(prefix)
{
    // A property that already exists under this prefix keeps its value, so the counter goes on
    // from where it stood; only a newly created one gets a starting value.
    lastErrorId = store->find((prefix + "LastError").c_str());
    if (lastErrorId == -1)
    {
        lastErrorId = store->create((prefix + "LastError").c_str(), Model::kTypeString);
        store->setString(lastErrorId, "", -1);
    }
    notifyCountId = store->find((prefix + "NotifyCount").c_str());
    if (notifyCountId == -1)
    {
        notifyCountId = store->create((prefix + "NotifyCount").c_str(), Model::kTypeFloat);
        store->setFloat(notifyCountId, 0.0f);
    }
}

cResourceMonitor::~cResourceMonitor()
{
    // The handlers use the store, which goes before the watcher (the first member): end the watcher's threads
    // first.
    watcher.shutdown();
    resources.reset();
    folderDomains.clear();
}

// Raises the change counter, which carries no detail about what changed.
void cResourceMonitor::onNotify()
{
    const int32_t count = static_cast<int32_t>(store->getFloat(notifyCountId));
    // The counter is stored as a float, which holds whole numbers exactly only up to 2^24. The
    // mask wraps 16777215 to 0; without it, 16777216 + 1 would round back to 16777216 and further
    // changes would leave the value as it was.
    store->setFloatAllInstances(notifyCountId, static_cast<float>((count + 1) & 0xFFFFFF));
}

void cResourceMonitor::onError(bool needsResync, const std::string& message)
{
    if (gTraceFlag)
        trace("ResourceMonitor error: [%s] %s", needsResync ? "online" : "offline", message.c_str());
    const std::string text = makeResourceMonitorErrorText(needsResync, message);
    if (gTraceFlag)
        trace("%s", text.c_str());
    // Emptied first, so an error with the same text as the one before still changes the property.
    store->setStringAllInstances(lastErrorId, "");
    store->setStringAllInstances(lastErrorId, text.c_str());
}

// The returned text is the key of folderDomains. It has to end in a slash, because convert appends
// one to a record's base path before looking it up.
std::wstring cResourceMonitor::resolve(const std::string& domain)
{
    return resources->getResourcePath(domain.c_str(), "");
}

void cResourceMonitor::addWatchedResources(const std::set<std::string>& domains)
{
    std::lock_guard<std::mutex> lock(domainsLock);
    std::set<boost::filesystem::path> folders;
    for (const std::string& domain : domains)
    {
        const std::wstring folder = resolve(domain);
        folders.insert(wStringToNativePath(folder));
        // If two domains resolve to the same folder, the later one in the set takes the entry.
        folderDomains[folder] = domain;
    }
    watcher.addWatchedPaths(folders);
}

void cResourceMonitor::removeWatchedResources(const std::set<std::string>& domains)
{
    std::lock_guard<std::mutex> lock(domainsLock);
    std::set<boost::filesystem::path> folders;
    for (const std::string& domain : domains)
    {
        // The folder is resolved afresh, so the entry is found only if the domain still resolves
        // to the text it was registered with.
        const std::wstring folder = resolve(domain);
        folderDomains.erase(folder);
        folders.insert(wStringToNativePath(folder));
    }
    watcher.removeWatchedPaths(folders);
}

// Makes domains the whole registered set: going from {a, b} to {b, c} drops a, writes b again and
// adds c.
void cResourceMonitor::updateWatchedResources(const std::set<std::string>& domains)
{
    std::lock_guard<std::mutex> lock(domainsLock);
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    for (auto it = folderDomains.begin(); it != folderDomains.end();)
        it = domains.count(it->second) == 0 ? folderDomains.erase(it) : std::next(it);
    std::set<boost::filesystem::path> folders;
    for (const std::string& domain : domains)
    {
        const std::wstring folder = resolve(domain);
        folders.insert(wStringToNativePath(folder));
        folderDomains[folder] = domain;
    }
    watcher.updateWatchedPaths(folders);
}

// Throws unless the watcher reports 2, the same state isOnline tests for.
void cResourceMonitor::startMonitoring()
{
    if (watcher.start() != 2)
        TRACED_THROW(std::runtime_error("Could not start dir monitor!"));
}

void cResourceMonitor::stopMonitoring()
{
    if (watcher.stop() != 0)
        TRACED_THROW(std::runtime_error("Could not stop dir monitor!"));
}

bool cResourceMonitor::isOnline()
{
    return watcher.getState() == 2;
}

// Without lastDb, hands over the records the watcher has gathered. With it, the caller's entries
// are rebuilt as a file database and compared: online through the running watcher, or offline when
// monitoring is stopped or the online attempt fails.
std::vector<cResourceMonitorNotification> cResourceMonitor::getNotifications(
    const std::unique_ptr<std::vector<cResourceMonitorNotification>>& lastDb, Model::cProgressHandler& progress)
{
    std::lock_guard<std::mutex> lock(domainsLock);
    std::vector<cFileAttribute> records;
    if (!lastDb)
    {
        records = watcher.takeNotifications();
        progress.setProgress(0, 1, kFinished, 0, 1, std::string(), 1.0f);
        return convert(records);
    }

    tFileDatabase database;
    for (const cResourceMonitorNotification& entry : *lastDb)
    {
        const std::wstring folderKey = resolve(entry.domain);
        // An entry of a domain that is not registered is refused before the watcher's database is touched.
        if (folderDomains.count(folderKey) == 0)
            throw std::out_of_range("unordered_map::at: key not found");
        // The map key keeps its slash while the record's base path loses it: "/data/kits/" finds
        // the domain, "/data/kits" goes into the record.
        const cFileAttribute record(withoutTrailingSlash(wStringToNativePath(folderKey)), withoutTrailingSlash(entry.name),
                                    entry.time, entry.size, entry.isDir,
                                    static_cast<Vantor::FileSystem::eAction>(entry.action));
        database[Vantor::FileSystem::cDirectoryWatcher::getFullPath(record)] = record;
    }

    bool answered = false;
    if (isOnline())
    {
        try
        {
            // The resync works on a copy, so the offline comparison below still has the caller's
            // entries intact if this throws midway.
            tFileDatabase copy = database;
            records = watcher.resyncExternalDb(copy);
            progress.setProgress(0, 1, kFinished, 0, 1, std::string(), 1.0f);
            answered = true;
        }
        catch (const std::exception& error)
        {
            if (gTraceFlag)
                trace("Resyncing external db failed, stopping online ResourceMonitor. Error: %s", error.what());
            // After a standard exception monitoring ends and control falls through to the offline
            // comparison; an unknown one also ends monitoring but is passed on. stopMonitoring
            // takes no domainsLock, so it can be called while this method holds it.
            stopMonitoring();
        }
        catch (...)
        {
            if (gTraceFlag)
                trace("Resyncing external db failed with unknown exception, stopping online ResourceMonitor...");
            stopMonitoring();
            throw;
        }
    }
    if (!answered)
    {
        watcher.resyncInternalDb(database);
        records = watcher.getOfflineNotifications(
            [this, &progress](float fraction, int index, int count, boost::filesystem::path folder) {
                // An empty folder marks the end of the scan; otherwise the slash is added to match
                // the map's key form.
                const std::string text =
                    folder.empty() ? kFinished : folderDomains[nativePathToWString((folder.string() + "/").c_str())];
                progress.setProgress(index, count, text, 0, 1, std::string(), fraction);
            });
    }
    return convert(records);
}

// Registers the domains and scans their folders at once, giving the found records both to the
// watcher and, converted, to the caller. Unlike addWatchedResources, it doesn't add the folders to
// the watched paths.
std::vector<cResourceMonitorNotification> cResourceMonitor::addMonitoredResources(std::vector<std::string> domains,
                                                                                  Model::cProgressHandler& progress)
{
    std::lock_guard<std::mutex> lock(domainsLock);
    const int32_t count = static_cast<int32_t>(domains.size());
    std::vector<cFileAttribute> records;
    for (int32_t i = 0; i < count; ++i)
    {
        const std::wstring folderKey = resolve(domains[i]);
        folderDomains[folderKey] = domains[i];
        const std::string folder = withoutTrailingSlash(wStringToNativePath(folderKey));
        const std::string& domain = domains[i];
        const std::vector<cFileAttribute> found =
            watcher.addAllInPath(folder, folder, [&progress, i, count, &domain](float fraction) {
                // The fraction counts within one domain, so with three domains the second reports
                // index 1 of 3 and runs up to 1 by itself.
                progress.setProgress(i, count, fraction >= 1.0f ? kFinished : domain, 0, 1, std::string(), fraction);
            });
        records.insert(records.end(), found.begin(), found.end());
    }
    watcher.pushNotifications(records);
    return convert(records);
}

// Reads folderDomains without locking, so the caller must hold domainsLock. The result keeps the
// order of the records but can be shorter.
std::vector<cResourceMonitorNotification> cResourceMonitor::convert(const std::vector<cFileAttribute>& records)
{
    std::vector<cResourceMonitorNotification> result;
    result.reserve(records.size());
    for (const cFileAttribute& record : records)
    {
        auto found = folderDomains.find(nativePathToWString((record.basePath + "/").c_str()));
        if (found == folderDomains.end())
        {
            // A folder unregistered since the change was recorded: its records go, the others are delivered.
            if (gTraceFlag)
                trace("ResourceMonitor: skipping a change in a folder no longer monitored: %s/%s",
                      record.basePath.c_str(), record.relativePath.c_str());
            continue;
        }
        cResourceMonitorNotification notification;
        notification.domain = found->second;
        notification.name = record.relativePath;
        notification.time = record.timestamp;
        notification.size = record.size;
        notification.isDir = record.isDirectory;
        // Stored as a plain number; getNotifications casts it back when such an entry returns in
        // lastDb.
        notification.action = static_cast<int32_t>(record.action);
        result.push_back(std::move(notification));
    }
    return result;
}
