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
// when it is closed. The records of one read are pushed together, so the two
// halves of a rename reach the notifier side by side.
//
// Losses the watcher must resync after (queue overflow, the per-user watch
// limit, a root deleted, moved or unmounted) go to the watcher's onError with
// needs-resync set, called with no lock of the source held.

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
    /** The text given to onError for every loss that needs a resync. */
    static constexpr const char* kResyncMessage = "kFSEventStream error flag active or empty change path";

    explicit LinuxDirectoryWatcher(cDirectoryWatcher& owner);
    /** Ends the thread and closes the descriptors. */
    ~LinuxDirectoryWatcher() override;

    void start(const std::set<boost::filesystem::path>& roots) override;
    void stop() override;
    void addPaths(const std::set<boost::filesystem::path>& roots) override;
    void removePaths(const std::set<boost::filesystem::path>& roots) override;

    /** Number of folders watched now (for tests). */
    size_t getWatchCount();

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
    void report(const tErrors& errors);

    cDirectoryWatcher& owner;
    std::mutex mutex; // guards everything below
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;
    bool running = false;
    std::set<std::string> roots;
    std::unordered_map<int, std::string> watchFolders;
};

} // namespace FileSystem
} // namespace Vantor
