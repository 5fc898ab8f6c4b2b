#pragma once
// Folder change events for Linux, over inotify: the event source of a
// directory watcher. One inotify descriptor and one thread that polls it
// together with an eventfd that asks it to stop; a watch on every folder below
// every watched root, kept as a map from watch descriptor to folder text (the
// root's text as given, joined with the names below it, so a root given
// through a symbolic link still matches the watcher's roots; names are bytes
// and pass unchanged).
//
// Raw actions: IN_CREATE 1 (added), IN_CLOSE_WRITE and IN_ATTRIB 3 (modified),
// IN_DELETE 2 (removed), IN_MOVED_FROM 4 and IN_MOVED_TO 5 (the halves of a
// rename, paired by the watcher's notifier). IN_MODIFY is not used: it fires
// for every write of a copy, so a file written in many pieces gives one change
// when it is closed. A new regular file gives one record, "added", when it is
// first closed after writing (it is complete then); until then its writes and
// attribute changes give none. The records of one read are pushed together,
// so the two halves of a rename reach the notifier side by side.
//
// A watched root that is deleted, moved away or unmounted loses its watches;
// the source then watches the nearest folder above it that exists and arms
// the root again as soon as a folder of its name is back (re-created or moved
// back), also when addPaths names it again.
//
// Losses the watcher must resync after (queue overflow, the per-user watch
// limit, a root lost or back) go to the watcher's onError with needs-resync
// set and a message that names the root to resync, called with no lock of the
// source held.

#include <boost/filesystem/path.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamber/globals/DirectoryWatcher.h"

namespace Vantor
{
namespace FileSystem
{

class LinuxDirectoryWatcher : public iDirectoryEventSource
{
public:
    /** The start of every message given to onError for a loss that needs a resync. */
    static constexpr const char* kResyncPrefix = "inotify: ";

    explicit LinuxDirectoryWatcher(cDirectoryWatcher& owner);
    /** Ends the thread and closes the descriptors. */
    ~LinuxDirectoryWatcher() override;

    void start(const std::set<boost::filesystem::path>& roots) override;
    void stop() override;
    void addPaths(const std::set<boost::filesystem::path>& roots) override;
    void removePaths(const std::set<boost::filesystem::path>& roots) override;

    /** Number of folders watched now (for tests). */
    size_t getWatchCount();
    /** Number of roots lost and waiting to come back (for tests). */
    size_t getLostRootCount();

    LinuxDirectoryWatcher(const LinuxDirectoryWatcher&) = delete;
    LinuxDirectoryWatcher& operator=(const LinuxDirectoryWatcher&) = delete;

private:
    using tErrors = std::vector<std::string>; // verbose causes of resync errors to report

    void runMonitorThread();
    void readEvents(std::vector<char>& buffer);
    void handleEvents(const char* data, size_t length, std::vector<cFileAttribute>& records, tErrors& errors);
    void addTree(const std::string& folder, tErrors& errors);
    void removeTree(const std::string& folder);
    void renameTree(const std::string& from, const std::string& to);
    void forgetPending(const std::string& folder);
    void loseRoot(const std::string& root, const char* how, tErrors& errors);
    void rearmLostRoots(tErrors& errors);
    void report(const tErrors& errors);

    cDirectoryWatcher& owner;
    std::mutex mutex; // guards everything below
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;
    bool running = false;
    std::set<std::string> roots;
    std::unordered_map<int, std::string> watchFolders;
    std::set<std::string> lostRoots;                // roots whose folder is gone, waiting to come back
    std::unordered_map<int, std::string> anchors;   // folders above lost roots, watched for the roots' return
    std::set<std::string> incompleteFiles;          // created and not yet closed after writing
};

} // namespace FileSystem
} // namespace Vantor
