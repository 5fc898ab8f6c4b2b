#pragma once
// The directory watcher: a database of every file and folder below a set of
// watched root folders, fed two ways. Online, an event source pushes raw
// file-system events into a ring that the notifier thread drains, matching
// each to a root, pairing the halves of renames and turning them into finished
// notifications for the owner. Offline, the owner asks for full scans that
// compare the disk (or the owner's own list) with the database.
//
// Database keys are the full paths as wide texts, one character per code
// point; bytes that are no valid UTF-8 get a code of their own each, so two
// different file names never share a key.
//
// Locks: bufferMutex (the ring) and dbMutex (the database, recursive) are
// never held together; notificationsMutex is taken last, for appends and the
// take, and released before an overflow is reported; watchMutex orders the
// calls into the event source and guards watchedPaths, and is never taken
// while another watcher lock is held.

#include <sys/types.h>

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Vantor
{
namespace FileSystem
{

/** What happened to a watched file or folder. */
enum eAction : int32_t
{
    kNone = 0,        ///< no change; in the database during a scan: seen
    kAdded = 1,       ///< created, copied or moved in
    kRemoved = 2,     ///< removed
    kModified = 3,    ///< content or metadata changed
    kRenamedOld = 4,  ///< old name of a rename (the path is gone)
    kRenamedNew = 5   ///< new name of a rename (the path exists)
};

/** One watched file or folder and what happened to it. */
class cFileAttribute
{
public:
    cFileAttribute() = default;
    /** Stores the values; each path loses one trailing '/'. */
    cFileAttribute(std::string basePath, std::string relativePath, int64_t timestamp, uint64_t size,
                   bool isDirectory, eAction action);

    std::string basePath;     ///< the watched root, no trailing '/'; empty while a raw event is unmatched
    std::string relativePath; ///< the path below basePath; while unmatched, the absolute event path
    int64_t timestamp = 0;    ///< modification time, whole seconds since the epoch
    uint64_t size = 0;        ///< bytes; 0 for folders
    bool isDirectory = false;
    eAction action = kNone;
};

/** The database: full path as a wide key → record. */
using tFileDatabase = std::unordered_map<std::wstring, cFileAttribute>;

/** What getFileInfo reports of an item (links followed). */
struct cFileInfo
{
    uint64_t size = 0; ///< 0 for a folder
    bool isDirectory = false;
    int64_t timestamp = 0;
    dev_t device = 0; ///< with inode, tells a folder reached twice through links
    ino_t inode = 0;
};

class cDirectoryWatcher;

/** A platform source of raw file-system events; it pushes them with cDirectoryWatcher::pushRawNotification. */
class iDirectoryEventSource
{
public:
    /** Starts delivering events below roots. */
    virtual void start(const std::set<boost::filesystem::path>& roots) = 0;
    /** Stops delivering; returns only when the source's own thread (if any) has ended. */
    virtual void stop() = 0;
    /** Roots newly watched; while started they are watched at once. */
    virtual void addPaths(const std::set<boost::filesystem::path>& roots) = 0;
    /** Roots no longer watched. */
    virtual void removePaths(const std::set<boost::filesystem::path>& roots) = 0;
    virtual ~iDirectoryEventSource() = default;
};

/** Makes the event source of a watcher (called last in its constructor). */
using tDirectoryEventSourceFactory = std::function<std::unique_ptr<iDirectoryEventSource>(cDirectoryWatcher&)>;

/** A source that delivers nothing: raw records come only from pushRawNotification calls of its owner's users. */
std::unique_ptr<iDirectoryEventSource> createSilentDirectoryEventSource(cDirectoryWatcher& owner);
/** The platform's event source (inotify on Linux). */
std::unique_ptr<iDirectoryEventSource> createPlatformDirectoryEventSource(cDirectoryWatcher& owner);

class cDirectoryWatcher
{
public:
    using tProgress = std::function<void(float)>;
    using tOfflineProgress = std::function<void(float, int, int, boost::filesystem::path)>;

    /** Capacity of the ring of raw records. */
    static constexpr size_t kRingCapacity = 65535;
    /**
     * Caps of the finished notifications waiting to be taken: records, and bytes as notificationBytes counts them.
     * A script takes the whole list as one text and builds a table per record, all inside its memory limit
     * (64 MiB); past either cap the list is dropped and "Notification list overflow" reported, needing a resync.
     */
    static constexpr size_t kMaxNotifications = 32768;
    static constexpr size_t kMaxNotificationBytes = size_t{8} << 20;
    /** What a record costs against kMaxNotificationBytes: its path and the fields around it in the script's text. */
    static size_t notificationBytes(const cFileAttribute& record) { return 96 + record.relativePath.size(); }

    /**
     * Keeps a copy of the initial database, the callbacks and the accepted extensions (".wav"; a first ".*"
     * accepts every file); opens the trace file when trace is set; makes the event source last (the platform's
     * when no factory is given).
     *
     * onNotification and onError run on the notifier thread, the event source's thread or the thread of a scan,
     * often with the watcher's locks held: they may only record that something happened and must never call
     * back into the watcher.
     */
    cDirectoryWatcher(const tFileDatabase& initialDb, std::function<void()> onNotification,
                      std::function<void(bool, std::string)> onError, std::vector<std::string> extensions,
                      bool trace, const tDirectoryEventSourceFactory& sourceFactory = {});
    /** Ends the notifier thread and the event source (shutdown). */
    ~cDirectoryWatcher();
    /** Ends the notifier thread and destroys the event source, for good; an owner whose callbacks use members of
        its own calls it before those members go. */
    void shutdown();

    cDirectoryWatcher(const cDirectoryWatcher&) = delete;
    cDirectoryWatcher& operator=(const cDirectoryWatcher&) = delete;

    // Records, database and filters.

    /** True when the entry is to be ignored ("._" names, files whose extension is not accepted). */
    bool isFilteredOut(const boost::filesystem::path& path, bool isDirectory) const;
    /** The database key of a record: basePath + "/" + relativePath (just basePath when that is empty). */
    static std::wstring getFullPath(const cFileAttribute& record);
    /** Stores the record and makes sure its direct parent folder has an entry. Caller holds dbMutex. */
    void addToInternalCache(const cFileAttribute& record);
    /** Moves the finished notifications out, oldest first. */
    std::vector<cFileAttribute> takeNotifications();
    /** Appends records to the finished notifications, then calls onNotification (also for none). */
    void pushNotifications(const std::vector<cFileAttribute>& records);
    /** Makes the watched roots equal to wanted (each without a trailing '/'). */
    void updateWatchedPaths(const std::set<boost::filesystem::path>& wanted);
    /** Writes the record's line to the trace file when tracing; offline lines start with "OFFLINE:\t". */
    void writeTraceRecord(const cFileAttribute& record, bool offline = false);
    /** Size, folder flag and time of path (links followed); throws "Get file information failed: …". */
    static cFileInfo getFileInfo(const boost::filesystem::path& path);

    // Offline scans; each holds dbMutex from start to end.

    /** The entries of path when it is basePath itself, else path alone. */
    static std::vector<boost::filesystem::path> listInitialPaths(const boost::filesystem::path& path,
                                                                 const boost::filesystem::path& basePath);
    /** Records (kAdded) of path and everything below it, each stored in the database. */
    std::vector<cFileAttribute> addAllInPath(const boost::filesystem::path& path,
                                             const boost::filesystem::path& basePath, const tProgress& progress);
    /** Records of what is new or changed below path against database (marks seen entries kNone). */
    std::vector<cFileAttribute> scanChangesInPath(tFileDatabase& database, const boost::filesystem::path& path,
                                                  const boost::filesystem::path& basePath,
                                                  const tProgress& progress);
    /** Every added, modified and removed record of all watched roots; brings the database up to date. */
    std::vector<cFileAttribute> getOfflineNotifications(const tOfflineProgress& progress);
    /** Makes the database an exact copy of database. */
    void resyncInternalDb(const tFileDatabase& database);
    /** The records by which the database differs from database (which is consumed). */
    std::vector<cFileAttribute> resyncExternalDb(tFileDatabase& database);

    // Online road.

    /** Pushes one raw record into the ring; on a full ring reports "Notification buffer overflow" and drops it. */
    bool pushRawNotification(const cFileAttribute& record);
    /**
     * Pushes records together, so the notifier sees the two halves of a rename that arrived together side by
     * side; what finds no room is dropped and reported once. Returns the number pushed.
     */
    size_t pushRawNotifications(const std::vector<cFileAttribute>& records);
    /** Runs the notifier and the event source: 2 when started, else the state unchanged. */
    int32_t start();
    /** Ends both and drops waiting records: 0 when stopped, else the state unchanged. */
    int32_t stop();
    /** Watches the folders (each without one trailing '/'); ones already watched change nothing. */
    void addWatchedPaths(const std::set<boost::filesystem::path>& folders);
    /** Forgets database entries whose basePath + "/" equals a given text, then stops watching the folders. */
    void removeWatchedPaths(const std::set<boost::filesystem::path>& folders);
    /** True when path lies strictly inside root. */
    static bool isInside(const boost::filesystem::path& root, const boost::filesystem::path& path);

    /** 0 stopped, 1 starting, 2 running, 3 stopping. */
    int32_t getState() const { return state.load(); }
    /** A copy of the watched roots. */
    std::set<boost::filesystem::path> getWatchedPaths();
    /** A copy of the database. */
    tFileDatabase getDatabase();
    /** Calls onError when set (the event source's road to the owner). */
    void reportError(bool needsResync, const std::string& message);
    /** How many times the finished notifications were dropped for their caps. */
    uint64_t getDroppedNotificationLists() const { return droppedNotificationLists.load(); }

private:
    struct cVisitKey
    {
        dev_t device;
        ino_t inode;
        bool operator<(const cVisitKey& other) const
        {
            return device != other.device ? device < other.device : inode < other.inode;
        }
    };
    using tVisited = std::set<cVisitKey>;

    std::vector<cFileAttribute> addAllInPathVisiting(const boost::filesystem::path& path,
                                                     const boost::filesystem::path& basePath,
                                                     const tProgress& progress, tVisited& visited);
    static void rememberFolder(const boost::filesystem::path& folder, tVisited& visited);
    static void appendEntries(const boost::filesystem::path& folder, std::vector<boost::filesystem::path>& list);
    void processNotifications();
    void processRawRecord(cFileAttribute record, cFileAttribute& held);
    void moveFolderContents(const cFileAttribute& from, const cFileAttribute& to);
    void handleNotification(cFileAttribute record);
    void handleSafely(const cFileAttribute& record);
    void appendNotification(const cFileAttribute& record);
    void appendNotifications(std::vector<cFileAttribute>&& records);
    // Caller holds notificationsMutex. True when count more records of bytes fit; else drops the list and counts
    // it, and the caller reports the overflow once the lock is released.
    bool admitNotifications(size_t count, size_t bytes);
    void requestNotifierEnd();

    std::mutex watchMutex;
    std::set<boost::filesystem::path> watchedPaths;
    std::mutex notificationsMutex;
    std::vector<cFileAttribute> notifications;
    size_t notificationsSize = 0; // notificationBytes over the list
    std::atomic<uint64_t> droppedNotificationLists{0};
    std::mutex bufferMutex;
    std::condition_variable bufferCondition;
    boost::circular_buffer<cFileAttribute> notificationBuffer;
    std::vector<std::thread> threads;
    std::atomic<bool> stopRequested{false};
    std::atomic<int32_t> state{0};
    std::recursive_mutex dbMutex;
    tFileDatabase internalDb;
    std::vector<std::string> extensionFilters;
    std::unique_ptr<iDirectoryEventSource> platformWatcher;
    std::function<void()> onNotification;
    std::function<void(bool, std::string)> onError;
    std::ofstream traceFile; // written only under dbMutex
    bool traceEnabled;
};

/** The database key of a UTF-8 (or arbitrary byte) path text. */
std::wstring directoryWatcherKey(const std::string& path);
/** The text of path below base ("" for base itself), bytes kept; path must lie at or below base. */
std::string directoryWatcherRelative(const std::string& path, const std::string& base);

} // namespace FileSystem
} // namespace Vantor
