// The directory watcher's online road: the notifier thread drains the ring of
// raw records, matches each to a watched root, pairs the halves of renames,
// re-keys a moved folder's contents in the database (under its lock, however
// many they are: the ring has no room for a big folder's renames) and turns
// each record into finished notifications.
//
// A record is handled with bufferMutex released: only this thread removes
// records, so the front one stays put, and the event source keeps pushing
// while a big new folder is scanned.
#include <sys/stat.h>

#include <chrono>
#include <iterator>
#include <vector>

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

// How long the old name of a rename waits for its new name when the records run out.
constexpr std::chrono::milliseconds kRenameHalfWait{100};

std::string fullPathText(const cFileAttribute& record)
{
    return record.relativePath.empty() ? record.basePath : record.basePath + "/" + record.relativePath;
}

} // namespace

bool cDirectoryWatcher::isInside(const boost::filesystem::path& root, const boost::filesystem::path& path)
{
    boost::filesystem::path rootPath = root;
    if (!rootPath.empty() && rootPath.filename() == ".")
        rootPath = rootPath.parent_path();
    const boost::filesystem::path parent = path.empty() ? path : path.parent_path();
    auto rootIt = rootPath.begin();
    auto parentIt = parent.begin();
    for (; rootIt != rootPath.end(); ++rootIt, ++parentIt)
        if (parentIt == parent.end() || *rootIt != *parentIt)
            return false;
    return true;
}

void cDirectoryWatcher::processNotifications()
{
    if (gTraceFlag)
        trace("[DirectoryWatcher] Starting notifier thread...");
    cFileAttribute held;
    std::unique_lock<std::mutex> lock(bufferMutex);
    while (!stopRequested)
    {
        bufferCondition.wait(lock, [this] { return !notificationBuffer.empty() || stopRequested; });
        while (!notificationBuffer.empty())
        {
            cFileAttribute front = notificationBuffer.front();
            lock.unlock();
            try
            {
                processRawRecord(std::move(front), held);
            }
            catch (const std::exception& error)
            {
                trace("[DirectoryWatcher] notifier error: %s", error.what());
            }
            catch (...)
            {
                trace("[DirectoryWatcher] notifier error: unknown exception");
            }
            lock.lock();
            notificationBuffer.pop_front();
        }
        // The two halves of a rename can come in two reads of the kernel's queue (a read between them on a busy
        // machine): a moment is given for the new name before the old one counts as removed.
        if (!held.relativePath.empty())
        {
            bufferCondition.wait_for(lock, kRenameHalfWait,
                                     [this] { return !notificationBuffer.empty() || stopRequested; });
            if (!notificationBuffer.empty())
                continue;
        }
        if (!held.relativePath.empty())
        {
            held.action = kRemoved;
            lock.unlock();
            handleSafely(held);
            lock.lock();
            held = cFileAttribute();
        }
    }
    if (gTraceFlag)
        trace("[DirectoryWatcher] Stopping notifier thread...");
}

void cDirectoryWatcher::processRawRecord(cFileAttribute record, cFileAttribute& held)
{
    if (record.relativePath.empty() || record.action == kNone)
    {
        reportError(true, "Invalid notification path or action type");
        return;
    }
    if (traceEnabled)
        trace("[DirectoryWatcher.processNotifications] notificationBuffer.front(): %s %d",
              record.relativePath.c_str(), static_cast<int>(record.action));

    if (record.basePath.empty())
    {
        const boost::filesystem::path eventPath(record.relativePath);
        for (const boost::filesystem::path& root : getWatchedPaths())
        {
            if (!isInside(root, eventPath))
                continue;
            std::string relative = directoryWatcherRelative(record.relativePath, root.string());
            if (relative.empty())
            {
                // The texts differ although the elements match (doubled separators): cut by characters.
                const std::wstring wide = utf8ToWString(record.relativePath.c_str());
                relative = wStringToUtf8(wide.substr(std::min(wide.size(), utf8ToWString(root.c_str()).size() + 1)));
            }
            record.basePath = root.string();
            record.relativePath = relative;
            break;
        }
    }
    if (record.basePath.empty() || record.relativePath == ".")
        return;

    bool paired = false;
    bool skipped = false;
    cFileAttribute movedFolder; // the old name of a folder whose contents follow it to record's name
    if (!held.relativePath.empty())
    {
        if (record.action == kRenamedNew)
        {
            record.timestamp = held.timestamp;
            record.size = held.size;
            record.isDirectory = held.isDirectory;
            if (isFilteredOut(fullPathText(record), held.isDirectory))
            {
                held.action = kRemoved;
                skipped = true;
            }
            else
            {
                paired = true;
                if (held.isDirectory)
                    movedFolder = held;
            }
        }
        else
        {
            held.action = kRemoved;
        }
        handleSafely(held);
        held = cFileAttribute();
    }

    if (!skipped)
    {
        if (!paired && record.action == kRenamedNew)
            record.action = kAdded;
        if (record.action == kAdded)
        {
            struct stat status{};
            if (::stat(fullPathText(record).c_str(), &status) != 0)
            {
                skipped = true;
            }
            else
            {
                std::lock_guard<std::recursive_mutex> lock(dbMutex);
                if (internalDb.count(getFullPath(record)) != 0)
                    record.action = kModified;
            }
        }
        else if (!paired)
        {
            std::lock_guard<std::recursive_mutex> lock(dbMutex);
            auto found = internalDb.find(getFullPath(record));
            if (found == internalDb.end())
            {
                skipped = true;
            }
            else
            {
                record.isDirectory = found->second.isDirectory;
                if (record.action == kRenamedOld)
                {
                    record.timestamp = found->second.timestamp;
                    record.size = found->second.size;
                }
            }
        }
    }

    if (skipped)
    {
        if (traceEnabled)
            trace("[DirectoryWatcher] filtering out: %s", fullPathText(record).c_str());
        return;
    }
    if (record.action == kRenamedOld)
        held = std::move(record);
    else
        handleSafely(record);
    if (!movedFolder.relativePath.empty())
        moveFolderContents(movedFolder, record);
}

void cDirectoryWatcher::moveFolderContents(const cFileAttribute& from, const cFileAttribute& to)
{
    // One pass under the database's lock: every entry below the old folder moves to its key below the new one and
    // gives a rename pair, so the database matches the disk after a move of any size.
    try
    {
        std::lock_guard<std::recursive_mutex> lock(dbMutex);
        const std::wstring oldKey = getFullPath(from);
        const std::string oldFull = fullPathText(from);
        std::vector<cFileAttribute> moved;
        for (auto it = internalDb.begin(); it != internalDb.end();)
        {
            const std::wstring& key = it->first;
            if (key.size() <= oldKey.size() || key.compare(0, oldKey.size(), oldKey) != 0 || key[oldKey.size()] != L'/')
            {
                ++it;
                continue;
            }
            moved.push_back(std::move(it->second));
            it = internalDb.erase(it);
        }
        if (moved.empty())
            return;
        std::vector<cFileAttribute> pairs;
        pairs.reserve(moved.size() * 2);
        for (cFileAttribute& e : moved)
        {
            // Keys match byte for byte, so the entry's full text begins with the old folder's.
            const std::string below = fullPathText(e).substr(oldFull.size());
            cFileAttribute renamed(to.basePath, to.relativePath + below, e.timestamp, e.size, e.isDirectory,
                                   kRenamedNew);
            internalDb[getFullPath(renamed)] = renamed;
            e.action = kRenamedOld;
            writeTraceRecord(e);
            writeTraceRecord(renamed);
            pairs.push_back(std::move(e));
            pairs.push_back(std::move(renamed));
        }
        appendNotifications(std::move(pairs));
        if (onNotification)
            onNotification();
    }
    catch (const std::exception& error)
    {
        trace("[DirectoryWatcher] moving the entries of %s failed: %s", fullPathText(from).c_str(), error.what());
        reportError(true, "The entries of a moved folder could not follow it: " + fullPathText(from));
    }
}

void cDirectoryWatcher::handleSafely(const cFileAttribute& record)
{
    // A new folder that cannot be listed (or a callback that throws) must not end the notifier.
    try
    {
        handleNotification(record);
    }
    catch (const std::exception& error)
    {
        trace("[DirectoryWatcher] Error handling notification %s: %s", fullPathText(record).c_str(), error.what());
    }
    catch (...)
    {
        trace("[DirectoryWatcher] Error handling notification %s", fullPathText(record).c_str());
    }
}

bool cDirectoryWatcher::admitNotifications(size_t count, size_t bytes)
{
    if (notifications.size() + count <= kMaxNotifications && notificationsSize + bytes <= kMaxNotificationBytes)
    {
        notificationsSize += bytes;
        return true;
    }
    // Nobody took the list for long (a large library copied in, say): it goes whole, memory and all, and the
    // owner's scripts learn from the resync they are asked for what it held.
    std::vector<cFileAttribute>().swap(notifications);
    notificationsSize = 0;
    ++droppedNotificationLists;
    return false;
}

void cDirectoryWatcher::appendNotification(const cFileAttribute& record)
{
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(notificationsMutex);
        admitted = admitNotifications(1, notificationBytes(record));
        if (admitted)
            notifications.push_back(record);
    }
    if (!admitted)
        reportError(true, "Notification list overflow");
}

void cDirectoryWatcher::appendNotifications(std::vector<cFileAttribute>&& records)
{
    size_t bytes = 0;
    for (const cFileAttribute& record : records)
        bytes += notificationBytes(record);
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(notificationsMutex);
        // A batch goes in whole or not at all: the halves of a rename stay together.
        admitted = admitNotifications(records.size(), bytes);
        if (admitted)
            notifications.insert(notifications.end(), std::make_move_iterator(records.begin()),
                                 std::make_move_iterator(records.end()));
    }
    if (!admitted)
        reportError(true, "Notification list overflow");
}

void cDirectoryWatcher::handleNotification(cFileAttribute record)
{
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    const std::string full = fullPathText(record);
    cFileAttribute last = record;
    switch (record.action)
    {
    case kAdded:
    {
        std::vector<cFileAttribute> added = addAllInPath(full, record.basePath, {});
        if (added.empty())
            return;
        last = added.back();
        appendNotifications(std::move(added));
        break;
    }
    case kRemoved:
    case kRenamedOld:
    {
        const std::wstring key = getFullPath(record);
        internalDb.erase(key);
        if (record.action == kRemoved && record.isDirectory)
        {
            for (auto it = internalDb.begin(); it != internalDb.end();)
            {
                if (it->first.size() > key.size() && it->first.compare(0, key.size(), key) == 0 &&
                    it->first[key.size()] == L'/')
                {
                    appendNotification(cFileAttribute(it->second.basePath, it->second.relativePath, 0, 0,
                                                      it->second.isDirectory, kRemoved));
                    it = internalDb.erase(it);
                }
                else
                {
                    ++it;
                }
            }
        }
        appendNotification(record);
        break;
    }
    case kModified:
    {
        try
        {
            const cFileInfo info = getFileInfo(full);
            record.timestamp = info.timestamp;
            record.size = info.size;
            record.isDirectory = info.isDirectory;
            addToInternalCache(record);
        }
        catch (const std::exception&)
        {
            if (gTraceFlag)
                trace("[DirectoryWatcher] Error reading stats of: %s", full.c_str());
        }
        appendNotification(record);
        last = record;
        break;
    }
    case kRenamedNew:
        addToInternalCache(record);
        appendNotification(record);
        break;
    default:
        appendNotification(record);
        break;
    }
    writeTraceRecord(last);
    if (onNotification)
        onNotification();
}

} // namespace FileSystem
} // namespace Vantor
