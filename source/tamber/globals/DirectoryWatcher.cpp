// The directory watcher's records, database, filters, trace file and its
// start, stop and watched-root operations.
#include "tamber/globals/DirectoryWatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace Vantor
{
namespace FileSystem
{

namespace
{

// Drops one separator only: "/a/b/" gives "/a/b" and "/a//" gives "/a/". Records and watched roots
// both pass through here, so their texts compare equal whichever way the caller wrote them.
std::string withoutTrailingSeparator(std::string text)
{
    if (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// Quotes a path for the trace file: double quotes around it, '&' before every '"' and '&' inside.
std::string quoteForTrace(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        // Escaping the escape character as well keeps the text reversible: a"b&c is written as
        // "a&"b&&c".
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// A source that never delivers anything by itself.
class cSilentEventSource : public iDirectoryEventSource
{
public:
    void start(const std::set<boost::filesystem::path>&) override {}
    void stop() override {}
    void addPaths(const std::set<boost::filesystem::path>&) override {}
    void removePaths(const std::set<boost::filesystem::path>&) override {}
};

} // namespace

std::unique_ptr<iDirectoryEventSource> createSilentDirectoryEventSource(cDirectoryWatcher&)
{
    return std::make_unique<cSilentEventSource>();
}

std::wstring directoryWatcherKey(const std::string& path)
{
    // Strict UTF-8 decoding; every byte of an invalid sequence gets a code of its own (0xDC00 + byte, a range
    // that valid UTF-8 never decodes to), so the key stays one-to-one with the bytes.
    std::wstring key;
    key.reserve(path.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
    const size_t length = path.size();
    size_t i = 0;
    while (i < length)
    {
        const unsigned char lead = bytes[i];
        size_t count = 0;
        uint32_t code = 0;
        uint32_t minimum = 0;
        if (lead < 0x80)
        {
            key += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // Stray continuation bytes, C0, C1 and F5 to FF match no range, keep count at 0 and end up
        // in the invalid branch. minimum is the smallest code that needs a sequence of this
        // length.
        if (lead >= 0xC2 && lead <= 0xDF)
            count = 1, code = lead & 0x1F, minimum = 0x80;
        else if (lead >= 0xE0 && lead <= 0xEF)
            count = 2, code = lead & 0x0F, minimum = 0x800;
        else if (lead >= 0xF0 && lead <= 0xF4)
            count = 3, code = lead & 0x07, minimum = 0x10000;
        bool valid = count > 0;
        // Each continuation byte adds six bits: E2 82 AC starts with code 0x2, goes to 0x82 and
        // ends at 0x20AC. A sequence cut off by the end of the text is invalid.
        for (size_t k = 1; valid && k <= count; ++k)
        {
            if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms such as E0 80 80 fall below minimum. Surrogates must be refused to keep
        // keys distinct: ED B3 BF would decode to 0xDCFF, the very code that a stray byte FF gets.
        if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (!valid)
        {
            // Only the lead byte is consumed, so decoding resumes right after it: E2 41 gives
            // 0xDCE2 and then 'A'.
            key += static_cast<wchar_t>(0xDC00 + lead);
            ++i;
            continue;
        }
        key += static_cast<wchar_t>(code);
        i += count + 1;
    }
    return key;
}

// Path "/a/b/c/d" with base "/a/b" gives "c/d". A path equal to base, or one that does not start
// with it, gives an empty text.
std::string directoryWatcherRelative(const std::string& path, const std::string& base)
{
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0)
        return std::string();
    size_t start = base.size();
    while (start < path.size() && path[start] == '/')
        ++start;
    return path.substr(start);
}

cFileAttribute::cFileAttribute(std::string basePath, std::string relativePath, int64_t timestamp, uint64_t size,
                               bool isDirectory, eAction action)
    : basePath(withoutTrailingSeparator(std::move(basePath))),
      relativePath(withoutTrailingSeparator(std::move(relativePath))),
      timestamp(timestamp),
      size(size),
      isDirectory(isDirectory),
      action(action)
{
}

cDirectoryWatcher::cDirectoryWatcher(const tFileDatabase& initialDb, std::function<void()> onNotification,
                                     std::function<void(bool, std::string)> onError,
                                     std::vector<std::string> extensions, bool trace,
                                     const tDirectoryEventSourceFactory& sourceFactory)
    : notificationBuffer(kRingCapacity),
      internalDb(initialDb),
      extensionFilters(std::move(extensions)),
      onNotification(std::move(onNotification)),
      onError(std::move(onError)),
      traceEnabled(trace)
{
    if (traceEnabled)
    {
        try
        {
            traceFile.open(getSuffixedLogPath("DirectoryWatcher"), std::ios::out | std::ios::trunc | std::ios::binary);
        }
        catch (const std::out_of_range&)
        {
            // No log file (yet): the trace file stays closed and tracing writes nothing.
        }
    }
    // The source is made last because its factory receives this watcher, whose ring, database,
    // callbacks and trace file are set up by then.
    platformWatcher = sourceFactory ? sourceFactory(*this) : createPlatformDirectoryEventSource(*this);
}

cDirectoryWatcher::~cDirectoryWatcher()
{
    shutdown();
}

// Unlike stop this is final. A second call finds no threads and no source left, so an explicit
// call before the destructor does no harm. Neither this nor stop may run on the notifier thread,
// which would then join itself.
void cDirectoryWatcher::shutdown()
{
    requestNotifierEnd();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    threads.clear();
    // The source's thread uses the ring and the callbacks: it ends before any of them goes.
    std::lock_guard<std::mutex> lock(watchMutex);
    platformWatcher.reset();
    state = 3; // neither start nor stop acts any more
}

bool cDirectoryWatcher::isFilteredOut(const boost::filesystem::path& path, bool isDirectory) const
{
    const std::string name = path.filename().string();
    // This test comes before the directory test, so a folder whose name starts with "._" is left
    // out too.
    if (name.compare(0, 2, "._") == 0)
        return true;
    if (isDirectory)
        return false;
    std::string extension;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name != "." && name != "..")
        extension = name.substr(dot);
    // The extension keeps its dot and is lowered while the filters are compared as given, so they
    // must be lower case with a dot: "Kick.WAV" matches ".wav". A name without a dot has an empty
    // extension.
    const std::locale locale;
    for (char& c : extension)
        c = std::tolower(c, locale);
    // The wildcard counts only as the first entry. With an empty filter list the search below
    // finds nothing, and every file is left out.
    if (!extensionFilters.empty() && extensionFilters.front() == ".*")
        return false;
    return std::find(extensionFilters.begin(), extensionFilters.end(), extension) == extensionFilters.end();
}

// Builds the same key that addToInternalCache stores a record under, so the result can be used to
// look up the database. A record of the root itself has no relative part and is keyed by its base
// path alone.
std::wstring cDirectoryWatcher::getFullPath(const cFileAttribute& record)
{
    if (record.relativePath.empty())
        return directoryWatcherKey(record.basePath);
    return directoryWatcherKey(record.basePath + "/" + record.relativePath);
}

void cDirectoryWatcher::addToInternalCache(const cFileAttribute& record)
{
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    const std::string full = record.relativePath.empty() ? record.basePath : record.basePath + "/" + record.relativePath;
    // A record already stored for this path is replaced.
    internalDb[directoryWatcherKey(full)] = record;
    if (traceEnabled)
        trace("[DirectoryWatcher] Adding notification to internal cache, %d %s size/timestamp %d / %ld",
              static_cast<int>(record.action), full.c_str(), static_cast<int>(record.size),
              static_cast<long>(record.timestamp));

    const std::string parent = boost::filesystem::path(full).parent_path().string();
    const std::wstring parentKey = directoryWatcherKey(parent);
    // Adds the direct parent folder when the database lacks it, but only below the root: with base
    // "/s", "/s/a/b.wav" brings in "/s/a", while the parent of "/s/b.wav" is the root itself and
    // is skipped.
    if (parentKey.size() <= directoryWatcherKey(record.basePath).size() || internalDb.count(parentKey) != 0)
        return;
    const std::string relative = directoryWatcherRelative(parent, record.basePath);
    try
    {
        const cFileInfo info = getFileInfo(boost::filesystem::path(record.basePath) / relative);
        internalDb[parentKey] = cFileAttribute(record.basePath, relative, info.timestamp, 0, true, kNone);
    }
    catch (const std::runtime_error& error)
    {
        // The folder may have vanished since the event, which makes getFileInfo throw. The record
        // stored above stays, and no resync is asked for. The error callback runs here with
        // dbMutex held.
        reportError(false, std::string("Error in addToInternalCache: ") + error.what());
    }
    catch (const std::exception&)
    {
        if (gTraceFlag)
            trace("[DirectoryWatcher] Offline scan error in addToInternalCache: %s", parent.c_str());
        throw;
    }
}

std::vector<cFileAttribute> cDirectoryWatcher::takeNotifications()
{
    std::lock_guard<std::mutex> lock(notificationsMutex);
    std::vector<cFileAttribute> taken;
    // Swapping with an empty list keeps the lock short. notificationsSize describes the same list,
    // so both change under one lock.
    taken.swap(notifications);
    notificationsSize = 0;
    return taken;
}

void cDirectoryWatcher::pushNotifications(const std::vector<cFileAttribute>& records)
{
    appendNotifications(std::vector<cFileAttribute>(records));
    // The callback runs after the append and on the calling thread, with no lock taken here, so it
    // may call takeNotifications itself.
    if (onNotification)
        onNotification();
}

// Changes only what differs: with "/a" and "/b" watched and "/b/" and "/c" wanted, "/a" is
// removed, "/c" is added and "/b" is left running. The helpers lock watchMutex themselves, so the
// caller must not hold it.
void cDirectoryWatcher::updateWatchedPaths(const std::set<boost::filesystem::path>& wanted)
{
    std::set<boost::filesystem::path> stripped;
    for (const boost::filesystem::path& folder : wanted)
        stripped.insert(withoutTrailingSeparator(folder.string()));
    const std::set<boost::filesystem::path> current = getWatchedPaths();
    std::set<boost::filesystem::path> unwanted;
    std::set<boost::filesystem::path> missing;
    // set_difference needs both ranges in the same sorted order, which the sets provide.
    std::set_difference(current.begin(), current.end(), stripped.begin(), stripped.end(),
                        std::inserter(unwanted, unwanted.end()));
    std::set_difference(stripped.begin(), stripped.end(), current.begin(), current.end(),
                        std::inserter(missing, missing.end()));
    if (!unwanted.empty())
        removeWatchedPaths(unwanted);
    if (!missing.empty())
        addWatchedPaths(missing);
}

void cDirectoryWatcher::writeTraceRecord(const cFileAttribute& record, bool offline)
{
    if (!traceEnabled || !traceFile.is_open())
        return;
    // The database lock also keeps the lines of different threads from mixing in the trace file.
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    if (offline)
        traceFile << "OFFLINE:\t";
    traceFile << std::to_string(record.timestamp) << " [" << quoteForTrace(record.basePath) << "] "
              << quoteForTrace(record.relativePath) << " " << std::to_string(static_cast<int>(record.action));
    // The old name of a rename ends in a tab instead of a line break, so the next record written,
    // meant to be the new name, lands on the same line.
    if (record.action == kRenamedOld)
        traceFile << '\t';
    else
        traceFile << '\n' << std::flush;
}

// Follows symbolic links, as stat does, and so describes the target. The time stamp has whole
// seconds, and a folder reports size 0.
cFileInfo cDirectoryWatcher::getFileInfo(const boost::filesystem::path& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
    {
        // errno is saved at once because building the message may change it.
        const int error = errno;
        throw std::runtime_error("Get file information failed: " + std::system_category().message(error) + ": " +
                                 path.string());
    }
    cFileInfo info;
    info.isDirectory = S_ISDIR(status.st_mode);
    info.size = info.isDirectory ? 0 : static_cast<uint64_t>(status.st_size);
    info.timestamp = static_cast<int64_t>(status.st_mtime);
    info.device = status.st_dev;
    info.inode = status.st_ino;
    return info;
}

bool cDirectoryWatcher::pushRawNotification(const cFileAttribute& record)
{
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        if (!notificationBuffer.full())
        {
            notificationBuffer.push_back(record);
            bufferCondition.notify_one();
            return true;
        }
    }
    // Reported after the inner scope has released bufferMutex, so the callback may push again
    // without blocking on it. The new record is lost, hence the resync flag.
    reportError(true, "Notification buffer overflow");
    return false;
}

size_t cDirectoryWatcher::pushRawNotifications(const std::vector<cFileAttribute>& records)
{
    size_t pushed = 0;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        // Takes records in order until the ring is full: with 10 records and 4 free places the
        // first 4 go in, 4 is returned and a single overflow is reported.
        for (; pushed < records.size() && !notificationBuffer.full(); ++pushed)
            notificationBuffer.push_back(records[pushed]);
        if (pushed > 0)
            bufferCondition.notify_one();
    }
    if (pushed < records.size())
        reportError(true, "Notification buffer overflow");
    return pushed;
}

void cDirectoryWatcher::requestNotifierEnd()
{
    std::lock_guard<std::mutex> lock(bufferMutex);
    // Set under bufferMutex so that a notifier testing the flag under the same lock cannot miss
    // the wake-up between its test and its wait.
    stopRequested = true;
    bufferCondition.notify_all();
}

// state runs from 0 (stopped) through 1 (starting) to 2 (running); 3 means stopping or shut down.
// Only a stopped watcher starts. Otherwise the failed exchange writes the current state into
// expected, and that is returned.
int32_t cDirectoryWatcher::start()
{
    int32_t expected = 0;
    if (!state.compare_exchange_strong(expected, 1))
        return expected;
    // The notifier starts before the source, so the ring has a reader when the first events
    // arrive.
    threads.emplace_back(&cDirectoryWatcher::processNotifications, this);
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        if (platformWatcher)
            platformWatcher->start(watchedPaths);
    }
    state = 2;
    return 2;
}

// Acts only on a running watcher and returns 0 once it has stopped; in any other state it returns
// that state unchanged. A stopped watcher can be started again, with its watched roots kept.
int32_t cDirectoryWatcher::stop()
{
    int32_t expected = 2;
    if (!state.compare_exchange_strong(expected, 3))
        return expected;
    requestNotifierEnd();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    threads.clear();
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        if (platformWatcher)
            platformWatcher->stop();
    }
    {
        // The ring is cleared only after the source has stopped, since the source may push until
        // then. Records left here would be delivered after the next start.
        std::lock_guard<std::mutex> lock(bufferMutex);
        notificationBuffer.clear();
    }
    {
        std::lock_guard<std::mutex> lock(notificationsMutex);
        notifications.clear();
        notificationsSize = 0;
    }
    // Reset before state returns to 0: a start that got in earlier would create a notifier that
    // already sees the request to end.
    stopRequested = false;
    state = 0;
    return 0;
}

void cDirectoryWatcher::addWatchedPaths(const std::set<boost::filesystem::path>& folders)
{
    std::lock_guard<std::mutex> lock(watchMutex);
    std::set<boost::filesystem::path> added;
    for (const boost::filesystem::path& folder : folders)
    {
        const boost::filesystem::path root = withoutTrailingSeparator(folder.string());
        // insert reports whether the root is new, so "/a" and "/a/" together reach the source
        // once.
        if (watchedPaths.insert(root).second)
            added.insert(root);
    }
    if (!added.empty() && platformWatcher)
        platformWatcher->addPaths(added);
}

void cDirectoryWatcher::removeWatchedPaths(const std::set<boost::filesystem::path>& folders)
{
    {
        std::set<std::string> texts;
        for (const boost::filesystem::path& folder : folders)
            texts.insert(folder.string());
        std::lock_guard<std::recursive_mutex> lock(dbMutex);
        for (auto it = internalDb.begin(); it != internalDb.end();)
            it = texts.count(it->second.basePath + "/") != 0 ? internalDb.erase(it) : std::next(it);
    }
    // dbMutex was released with the scope above, so this method does not hold both locks together.
    std::lock_guard<std::mutex> lock(watchMutex);
    std::set<boost::filesystem::path> removed;
    for (const boost::filesystem::path& folder : folders)
    {
        const boost::filesystem::path root = withoutTrailingSeparator(folder.string());
        // Folders that were not watched are ignored, and the source hears only of roots really
        // removed.
        if (watchedPaths.erase(root) != 0)
            removed.insert(root);
    }
    if (!removed.empty() && platformWatcher)
        platformWatcher->removePaths(removed);
}

std::set<boost::filesystem::path> cDirectoryWatcher::getWatchedPaths()
{
    std::lock_guard<std::mutex> lock(watchMutex);
    return watchedPaths;
}

tFileDatabase cDirectoryWatcher::getDatabase()
{
    std::lock_guard<std::recursive_mutex> lock(dbMutex);
    // Returns a copy of the whole map, which the caller can walk without a lock while new records
    // arrive.
    return internalDb;
}

// Runs the callback on the thread that met the error. As addToInternalCache calls this with
// dbMutex held, the callback must not wait for another thread that needs the database.
void cDirectoryWatcher::reportError(bool needsResync, const std::string& message)
{
    if (onError)
        onError(needsResync, message);
}

} // namespace FileSystem
} // namespace Vantor
