// The directory watcher's offline road: registering folders, scanning them
// for changes against the database, and comparing the database with the
// owner's own list. Scans follow symbolic links but enter every folder (by
// device and inode) at most once, so a link back up the tree ends.
#include <boost/filesystem.hpp>

#include "tamber/globals/DirectoryWatcher.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace Vantor
{
namespace FileSystem
{

namespace
{

// What a scan needs of item: a runtime error is reported and the item skipped
// (false); anything else is traced and passed on.
bool readScanItem(cDirectoryWatcher& watcher, const boost::filesystem::path& item, const char* scan, cFileInfo& info)
{
    try
    {
        info = cDirectoryWatcher::getFileInfo(item);
        return true;
    }
    catch (const std::runtime_error& error)
    {
        // A filesystem_error derives from std::runtime_error, so a file that vanished between its
        // listing and this look costs one item and not the scan.
        watcher.reportError(false, std::string("Error in ") + scan + ": " + error.what());
        return false;
    }
    catch (const std::exception&)
    {
        if (gTraceFlag)
            trace("[DirectoryWatcher] Offline scan error in %s: %s", scan, item.c_str());
        throw;
    }
}

} // namespace

// Gives the loop its first work. If path is the base folder itself, its entries are the items,
// since the base has no record of its own; otherwise path is the only item. With base /a holding x
// and y, path /a gives /a/x and /a/y, while path /a/x gives just /a/x. The comparison looks at the
// text of the paths, so another spelling of the same folder counts as different.
std::vector<boost::filesystem::path> cDirectoryWatcher::listInitialPaths(const boost::filesystem::path& path,
                                                                         const boost::filesystem::path& basePath)
{
    std::vector<boost::filesystem::path> list;
    if (path.compare(basePath) == 0)
        appendEntries(path, list);
    else
        list.push_back(path);
    return list;
}

// Appends to the end of list, which the scans use as a work queue while they walk it by index. A
// folder that cannot be listed throws a filesystem_error, which neither scan catches. The append
// may reallocate, so a caller must not hold references or iterators into list across this call.
void cDirectoryWatcher::appendEntries(const boost::filesystem::path& folder,
                                      std::vector<boost::filesystem::path>& list)
{
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
        list.push_back(it->path());
}

// Seeds visited with the starting folder, so a link inside the tree that leads back to it is
// recorded as an item but not entered.
void cDirectoryWatcher::rememberFolder(const boost::filesystem::path& folder, tVisited& visited)
{
    // A root that cannot be examined fails its listing right after; here it is only not remembered.
    try
    {
        const cFileInfo info = getFileInfo(folder);
        visited.insert({info.device, info.inode});
    }
    catch (const std::runtime_error&)
    {
    }
}

// Starts with an empty visited set, so the rule of entering a folder once holds within one call
// and nothing is carried to the next.
std::vector<cFileAttribute> cDirectoryWatcher::addAllInPath(const boost::filesystem::path& path,
                                                            const boost::filesystem::path& basePath,
                                                            const tProgress& progress)
{
    tVisited visited;
    return addAllInPathVisiting(path, basePath, progress, visited);
}

// Walks breadth first: each folder's entries go to the end of list and are reached after
// everything already queued. The visited set comes from the caller, so scanChangesInPath can hand
// over a new subtree without entering folders it has already been through.
std::vector<cFileAttribute> cDirectoryWatcher::addAllInPathVisiting(const boost::filesystem::path& path,
                                                                    const boost::filesystem::path& basePath,
                                                                    const tProgress& progress, tVisited& visited)
{
    // The mutex must be recursive: scanChangesInPath already holds it when it calls this method.
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    std::vector<cFileAttribute> result;
    // Only the base is remembered up front. If path is an item of its own, marking it here would
    // make the insert at the end of the loop fail, and its contents would never be listed.
    if (path.compare(basePath) == 0)
        rememberFolder(path, visited);
    std::vector<boost::filesystem::path> list = listInitialPaths(path, basePath);
    const std::string base = basePath.string();
    for (size_t i = 0; i < list.size(); ++i)
    {
        // The list grows during the walk, so the fraction can fall: item 1 of 2 reports 0.5, and
        // if that item is a folder with eight entries the next call reports 2 of 10, or 0.2.
        if (progress)
            progress(static_cast<float>(i) / static_cast<float>(list.size()));
        // A copy, because appendEntries below may reallocate list while item is still in use.
        const boost::filesystem::path item = list[i];
        cFileInfo info;
        if (!readScanItem(*this, item, "addAllInPath", info))
            continue;
        // Skipping happens before the entries are queued, so a filtered folder takes its whole
        // subtree with it.
        if (isFilteredOut(item, info.isDirectory))
            continue;
        const std::string relative = directoryWatcherRelative(item.string(), base);
        if (!relative.empty())
        {
            cFileAttribute record(base, relative, info.timestamp, info.size, info.isDirectory, kAdded);
            result.push_back(record);
            addToInternalCache(record);
            writeTraceRecord(record, true);
        }
        // A folder met a second time still gets its record above; only its contents are not listed
        // again.
        if (info.isDirectory && visited.insert({info.device, info.inode}).second)
            appendEntries(item, list);
    }
    if (progress)
        progress(1.0f);
    return result;
}

// Compares what is on disk with database and returns the additions and modifications. It finds no
// removals itself: it overwrites the action of the entries it meets, so a caller that marked them
// all kRemoved beforehand can tell the missing ones by the mark that is left.
std::vector<cFileAttribute> cDirectoryWatcher::scanChangesInPath(tFileDatabase& database,
                                                                 const boost::filesystem::path& path,
                                                                 const boost::filesystem::path& basePath,
                                                                 const tProgress& progress)
{
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    std::vector<cFileAttribute> result;
    tVisited visited;
    if (path.compare(basePath) == 0)
        rememberFolder(path, visited);
    std::vector<boost::filesystem::path> list = listInitialPaths(path, basePath);
    const std::string base = basePath.string();
    for (uint32_t i = 0; i < list.size(); ++i)
    {
        if (progress)
            progress(static_cast<float>(i) / static_cast<float>(list.size()));
        const boost::filesystem::path item = list[i];
        cFileInfo info;
        if (!readScanItem(*this, item, "scanChangesInPath", info))
            continue;
        if (isFilteredOut(item, info.isDirectory))
            continue;
        const std::string itemText = item.string();
        auto found = database.find(directoryWatcherKey(itemText));
        if (found == database.end())
        {
            // The new item's own progress is squeezed into its slot of this scan. For item 2 of 4,
            // a sub-fraction of 0.5 becomes 2.5 / 4 = 0.625. The count is taken now and stays
            // fixed for that slot.
            const size_t count = list.size();
            const tProgress subProgress = [&progress, i, count](float fraction) {
                if (progress)
                    progress((static_cast<float>(i) + fraction) / static_cast<float>(count));
            };
            // Here item differs from basePath, so it becomes the first record, followed by its
            // contents if it is a folder. The iterator found is not used after this call, which
            // may change internalDb, the very map that getOfflineNotifications passes as database.
            std::vector<cFileAttribute> added = addAllInPathVisiting(item, basePath, subProgress, visited);
            result.insert(result.end(), added.begin(), added.end());
            continue;
        }
        if (info.isDirectory)
        {
            // A known folder is never reported as modified, whatever its timestamp; its entries
            // are queued and judged one by one.
            if (visited.insert({info.device, info.inode}).second)
                appendEntries(item, list);
            found->second.action = kNone;
        }
        else if (info.timestamp == found->second.timestamp && info.size == found->second.size)
        {
            // Both timestamp and size must match. A file that keeps its 10 bytes but has a new
            // timestamp goes to the branch below.
            found->second.action = kNone;
        }
        else
        {
            const std::string relative = directoryWatcherRelative(itemText, base);
            if (relative.empty())
                continue;
            cFileAttribute record(base, relative, info.timestamp, boost::filesystem::file_size(item), false,
                                  kModified);
            result.push_back(record);
            // Storing the record brings the database up to date and also replaces a kRemoved mark
            // with kModified, so the sweep in getOfflineNotifications leaves the entry alone.
            found->second = record;
            writeTraceRecord(record, true);
        }
    }
    if (progress)
        progress(1.0f);
    return result;
}

// Works by mark and sweep: every entry of internalDb is marked kRemoved, the scan of each root
// overwrites the mark on what it finds, and whatever still carries it at the end is reported and
// erased. The marking must come before the first scan and the sweep after the last, since all
// roots share one database.
std::vector<cFileAttribute> cDirectoryWatcher::getOfflineNotifications(const tOfflineProgress& progress)
{
    if (gTraceFlag)
        trace("[DirectoryWatcher.getOfflineNotifications]");
    const std::set<boost::filesystem::path> roots = getWatchedPaths();
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    for (auto& entry : internalDb)
        entry.second.action = kRemoved;
    const int total = static_cast<int>(roots.size());
    int index = 0;
    std::vector<cFileAttribute> result;
    for (const boost::filesystem::path& root : roots)
    {
        // A root that is gone or is no longer a folder is not scanned, so its entries keep the
        // mark and come out as removals.
        const boost::filesystem::file_status status = boost::filesystem::status(root);
        if (!boost::filesystem::exists(status) || !boost::filesystem::is_directory(status))
            continue;
        try
        {
            const std::vector<cFileAttribute> found =
                scanChangesInPath(internalDb, root, root, [&progress, index, total, &root](float fraction) {
                    if (progress)
                        progress(fraction, index, total, root);
                });
            result.insert(result.end(), found.begin(), found.end());
            ++index;
        }
        catch (const boost::filesystem::filesystem_error& error)
        {
            // Only a folder that cannot be listed (or a file that cannot be read again) ends this root's scan;
            // anything else, a stop request from the progress sink included, ends the whole operation.
            reportError(false, std::string("Unhandled error in scanChangesInPath: ") + error.what());
            ++index;
        }
        catch (const std::exception&)
        {
            if (gTraceFlag)
                trace("[DirectoryWatcher] Offline scan error: %s", root.c_str());
            throw;
        }
    }
    for (auto it = internalDb.begin(); it != internalDb.end();)
    {
        if (it->second.action != kRemoved)
        {
            ++it;
            continue;
        }
        // The record is copied into result before the erase destroys it; erase then returns the
        // next valid position, which keeps the loop going.
        result.push_back(it->second);
        writeTraceRecord(it->second, true);
        it = internalDb.erase(it);
    }
    // No root is being scanned any more, hence the empty path. The index counts from zero, so with
    // three roots the last one is 2.
    if (progress)
        progress(1.0f, total - 1, total, boost::filesystem::path());
    return result;
}

// Replaces the watcher's database with a copy of the given one; entries that were only in the old
// one are dropped without a notification.
void cDirectoryWatcher::resyncInternalDb(const tFileDatabase& database)
{
    if (gTraceFlag)
        trace("[DirectoryWatcher.resyncInternalDb]");
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    if (&database == &internalDb)
        return;
    internalDb.max_load_factor(database.max_load_factor());
    internalDb = database;
}

// Returns what would bring database to the state of internalDb, and uses database up on the way.
// If internalDb holds a and b, and database holds b and c, then a is added, b is modified or left
// out, and c is removed. Afterwards database holds just the unmatched entries with their paths
// emptied, so the caller must not go on using it as a list.
std::vector<cFileAttribute> cDirectoryWatcher::resyncExternalDb(tFileDatabase& database)
{
    if (gTraceFlag)
        trace("[DirectoryWatcher.resyncExternalDb]");
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    for (auto& entry : database)
        entry.second.action = kRemoved;
    std::vector<cFileAttribute> result;
    for (const auto& entry : internalDb)
    {
        auto found = database.find(entry.first);
        if (found == database.end())
        {
            result.push_back(entry.second);
            result.back().action = kAdded;
            continue;
        }
        // Folders match by key alone, and files by timestamp; the size plays no part here.
        const bool same = entry.second.isDirectory || entry.second.timestamp == found->second.timestamp;
        if (!same && traceEnabled)
            trace("[DirectoryWatcher.resyncExternalDb] Different timestamps %s %ld %ld:",
                  wStringToUtf8(entry.first).c_str(), static_cast<long>(found->second.timestamp),
                  static_cast<long>(entry.second.timestamp));
        // Every matched entry leaves database, changed or not, so what remains after the loop
        // exists only on the owner's side.
        database.erase(found);
        if (!same)
        {
            result.push_back(entry.second);
            result.back().action = kModified;
        }
    }
    for (auto& entry : database)
    {
        cFileAttribute& left = entry.second;
        result.emplace_back();
        cFileAttribute& removed = result.back();
        removed.basePath = std::move(left.basePath);
        removed.relativePath = std::move(left.relativePath);
        removed.timestamp = left.timestamp;
        removed.size = left.size;
        removed.isDirectory = left.isDirectory;
        removed.action = kRemoved;
        // A moved-from string has an unspecified value; clearing gives it a definite one.
        left.basePath.clear();
        left.relativePath.clear();
    }
    return result;
}

} // namespace FileSystem
} // namespace Vantor
