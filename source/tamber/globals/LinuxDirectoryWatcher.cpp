// Folder change events for Linux over inotify (see the header).
#include "tamber/globals/LinuxDirectoryWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utilities/Trace.h"

namespace Vantor
{
namespace FileSystem
{

namespace
{

// IN_CLOSE_WRITE stands in for IN_MODIFY, so a long write gives one event when the file is closed
// and not one for each chunk. IN_ONLYDIR makes the call fail if the path has meanwhile become
// something other than a folder.
constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above a lost root: enough to see a folder of its name come back, or the anchor itself go.
constexpr uint32_t kAnchorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// A read must have room for at least one whole event with its name, or inotify refuses it; this is
// far more than that.
constexpr size_t kReadChunk = 64 * 1024;
// Tested before each read, so a batch can exceed it by less than one chunk. Events beyond it stay
// in the kernel's queue, and the next poll returns at once for them.
constexpr size_t kMaxBatch = 4 * 1024 * 1024;

// The character after the prefix must be a slash: /a/b/c is below /a/b, but /a/bc is not, although
// its text starts the same way.
bool isBelowOrSame(const std::string& path, const std::string& folder)
{
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Uses stat and not lstat, so a link to a folder counts as a folder.
bool isFolder(const std::string& path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/** The nearest folder above path that exists ("/" at the last). */
std::string nearestExistingAncestor(const std::string& path)
{
    // The path itself is not tested, only what lies above it: for /a/b/c it tries /a/b, then /a,
    // and then settles for the file system root.
    std::string folder = path;
    for (;;)
    {
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        folder.resize(slash);
        if (isFolder(folder))
            return folder;
    }
}

std::string resyncText(const std::string& what, const std::string& root)
{
    return std::string(LinuxDirectoryWatcher::kResyncPrefix) + what + "; resync " + root;
}

} // namespace

std::unique_ptr<iDirectoryEventSource> createPlatformDirectoryEventSource(cDirectoryWatcher& owner)
{
    return std::make_unique<LinuxDirectoryWatcher>(owner);
}

LinuxDirectoryWatcher::LinuxDirectoryWatcher(cDirectoryWatcher& owner) : owner(owner)
{
    if (gTraceFlag)
        trace("[LinuxDirectoryWatcher] has been constructed");
}

LinuxDirectoryWatcher::~LinuxDirectoryWatcher()
{
    stop();
    if (gTraceFlag)
        trace("[LinuxDirectoryWatcher] has been destructed");
}

// Sets up the descriptors and all watches before the thread exists; events that arrive meanwhile
// wait in the kernel's queue. Problems are gathered in errors and handed to the owner after the
// lock is released, a pattern the other public methods follow, because the mutex is not recursive
// and the owner's code should not run under it.
void LinuxDirectoryWatcher::start(const std::set<boost::filesystem::path>& startRoots)
{
    tErrors errors;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (running)
            return;
        // Non-blocking, because readEvents reads until nothing is left and would otherwise hang on
        // the last read. The eventfd beside it exists to wake the poll when stop is called.
        inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotifyFd < 0 || stopFd < 0)
        {
            // Saved at once, since the trace and the close calls below may overwrite errno.
            const int error = errno;
            if (gTraceFlag)
                trace("[LinuxDirectoryWatcher] Failed to create event stream: %s", strerror(error));
            if (inotifyFd >= 0)
                ::close(inotifyFd);
            if (stopFd >= 0)
                ::close(stopFd);
            inotifyFd = stopFd = -1;
            return;
        }
        // The set is replaced and not extended: roots named before this call count only if
        // startRoots has them too.
        roots.clear();
        lostRoots.clear();
        anchors.clear();
        incompleteFiles.clear();
        for (const boost::filesystem::path& root : startRoots)
        {
            roots.insert(root.string());
            addTree(root.string(), errors);
        }
        running = true;
        // The new thread first takes the mutex, so it does not get past that point until this
        // block is left.
        thread = std::thread(&LinuxDirectoryWatcher::runMonitorThread, this);
    }
    report(errors);
}

// Signals the monitor thread, waits for it, and only then closes the descriptors, so the thread
// never polls or reads a closed one. It must not be called on the monitor thread, which cannot
// join itself.
void LinuxDirectoryWatcher::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running)
            return;
        const uint64_t one = 1;
        // An eventfd takes an eight-byte counter. Nobody reads it back, so it stays readable and
        // the thread sees it however late it returns to poll.
        if (::write(stopFd, &one, sizeof one) < 0 && gTraceFlag)
            trace("[LinuxDirectoryWatcher] could not signal the monitor thread: %s", strerror(errno));
        // Moved out so that the join can happen without the mutex; the monitor thread needs the
        // mutex to finish a batch, and joining under the lock would deadlock.
        ending = std::move(thread);
    }
    if (ending.joinable())
        ending.join();
    if (gTraceFlag)
        trace("[LinuxDirectoryWatcher] Stopping monitor thread...");
    std::lock_guard<std::mutex> lock(mutex);
    ::close(inotifyFd);
    ::close(stopFd);
    // Closing the inotify descriptor removed all its watches in the kernel, so the maps can be
    // cleared without removing them one by one.
    inotifyFd = stopFd = -1;
    watchFolders.clear();
    lostRoots.clear();
    anchors.clear();
    incompleteFiles.clear();
    running = false;
}

void LinuxDirectoryWatcher::addPaths(const std::set<boost::filesystem::path>& added)
{
    tErrors errors;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool lostNamed = false;
        for (const boost::filesystem::path& root : added)
        {
            roots.insert(root.string());
            if (!running)
                continue;
            // The check comes first because a lost root has its own way back: rearmLostRoots also
            // takes it off the list and asks for the resync.
            if (lostRoots.count(root.string()) != 0)
                lostNamed = true; // armed again below, once its folder is back
            else
                addTree(root.string(), errors);
        }
        if (lostNamed)
            rearmLostRoots(errors);
    }
    report(errors);
}

void LinuxDirectoryWatcher::removePaths(const std::set<boost::filesystem::path>& removed)
{
    tErrors errors;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool wasLost = false;
        for (const boost::filesystem::path& root : removed)
        {
            roots.erase(root.string());
            // The erase stands first on purpose: with wasLost in front, the short circuit would
            // skip it for every root after the first lost one.
            wasLost = lostRoots.erase(root.string()) != 0 || wasLost;
            if (!running)
                continue;
            // Folders that another watched root still covers keep their watches.
            bool covered = false;
            // The root has already left roots, so it cannot cover itself. Removing /a/b while /a
            // is still watched finds it covered and leaves its watches in place.
            for (const std::string& other : roots)
                covered = covered || isBelowOrSame(root.string(), other);
            if (!covered)
                removeTree(root.string());
        }
        if (wasLost && running)
            rearmLostRoots(errors); // drops the anchors no lost root needs any more
    }
    report(errors);
}

size_t LinuxDirectoryWatcher::getLostRootCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lostRoots.size();
}

size_t LinuxDirectoryWatcher::getWatchCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return watchFolders.size();
}

// Watches top and all folders below it, using a work list in place of recursion. Calling it again
// on a watched tree is harmless, because inotify returns the descriptor it already has.
void LinuxDirectoryWatcher::addTree(const std::string& top, tErrors& errors)
{
    // Caller holds mutex. Folders are entered once per walk (inotify gives a folder reached twice, through a
    // link, the same watch descriptor), so a link back up the tree ends the walk.
    std::set<int> entered;
    std::vector<std::string> work{top};
    while (!work.empty())
    {
        const std::string folder = std::move(work.back());
        work.pop_back();
        // The watch is set before the folder is read, so a subfolder made in between shows up in
        // the listing, as an event, or as both. If the folder already serves as an anchor, this
        // mask replaces the narrower one, and it contains every event the anchor needs.
        const int wd = inotify_add_watch(inotifyFd, folder.c_str(), kWatchMask);
        if (wd < 0)
        {
            const int error = errno;
            if (error == ENOSPC)
            {
                // The message names a watched root, because that is what the owner can resync. The
                // top of this walk stands in when no known root covers the folder.
                std::string root = top;
                for (const std::string& known : roots)
                    if (isBelowOrSame(folder, known))
                        root = known;
                errors.push_back(resyncText("the per-user watch limit (fs.inotify.max_user_watches) is reached at " +
                                                folder,
                                            root));
            }
            else if (gTraceFlag)
                trace("[LinuxDirectoryWatcher] cannot watch %s: %s", folder.c_str(), strerror(error));
            // One folder that cannot be watched does not end the walk; the others queued are still
            // tried.
            continue;
        }
        if (!entered.insert(wd).second)
            continue;
        // A folder reached again through a link below its known text keeps that text.
        auto known = watchFolders.find(wd);
        // A folder known as /a/x and now reached as /a/y gets the new text, while one reached as
        // /a/x/link keeps /a/x.
        if (known == watchFolders.end() || !isBelowOrSame(folder, known->second))
            watchFolders[wd] = folder;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir))
        {
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            const std::string child = folder + "/" + name;
            // The entry type spares a stat for most file systems. A link has to be followed to
            // learn its target, and some file systems give no type at all, so both cases ask stat.
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            {
                struct stat status{};
                isFolder = ::stat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            if (isFolder)
                work.push_back(child);
        }
        ::closedir(dir);
    }
}

// The entries go from the map at once, while the kernel still queues an IN_IGNORED for each
// removed watch. handleEvents finds no folder for that descriptor later and passes over it.
void LinuxDirectoryWatcher::removeTree(const std::string& folder)
{
    // Caller holds mutex.
    forgetPending(folder);
    for (auto it = watchFolders.begin(); it != watchFolders.end();)
    {
        if (isBelowOrSame(it->second, folder))
        {
            inotify_rm_watch(inotifyFd, it->first);
            it = watchFolders.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// A watch belongs to the folder and not to its name, so it survives a rename and only the stored
// text changes: moving /a/x to /a/y turns /a/x/s into /a/y/s. Files still being written keep their
// pending state under the new path, so their first close is still reported as an addition.
void LinuxDirectoryWatcher::renameTree(const std::string& from, const std::string& to)
{
    // Caller holds mutex.
    for (auto& entry : watchFolders)
        if (isBelowOrSame(entry.second, from))
            entry.second = to + entry.second.substr(from.size());
    std::vector<std::string> moved;
    // The search starts at the name with a slash added because that is where the folder's contents
    // lie together in the order. Starting at /a/x itself could meet /a/x-1, which sorts before
    // /a/x/1, and end the loop too early.
    for (auto it = incompleteFiles.lower_bound(from + "/"); it != incompleteFiles.end() && isBelowOrSame(*it, from);)
    {
        moved.push_back(to + it->substr(from.size()));
        it = incompleteFiles.erase(it);
    }
    incompleteFiles.insert(moved.begin(), moved.end());
}

// Used when a tree is no longer watched: no close event will arrive for these files, so their
// entries would stay for good.
void LinuxDirectoryWatcher::forgetPending(const std::string& folder)
{
    // Caller holds mutex.
    for (auto it = incompleteFiles.lower_bound(folder + "/"); it != incompleteFiles.end() && isBelowOrSame(*it, folder);)
        it = incompleteFiles.erase(it);
}

// The insert also tells whether the root was already lost, so each one is reported once per loss.
// The watches are removed last, after all roots inside are on the list.
void LinuxDirectoryWatcher::loseRoot(const std::string& root, const char* how, tErrors& errors)
{
    // Caller holds mutex. A moved root keeps its watches on the moved folder: they would go on reporting its
    // changes under the old path, so every watch of the tree goes; roots inside it are lost with it.
    for (const std::string& other : roots)
        if (isBelowOrSame(other, root) && lostRoots.insert(other).second)
            errors.push_back(resyncText("the watched folder " + other + " " + how, other));
    removeTree(root);
}

void LinuxDirectoryWatcher::rearmLostRoots(tErrors& errors)
{
    // Caller holds mutex. A root whose folder is back is watched again (its contents may have changed while it was
    // gone, hence the resync); the others are waited for from the nearest folder above them that exists. The
    // check runs again after the anchors are set, so a folder that came back in between is not missed.
    for (int round = 0; round < 3 && !lostRoots.empty(); ++round)
    {
        for (auto it = lostRoots.begin(); it != lostRoots.end();)
        {
            // A copy, because the erase below destroys the string it comes from.
            const std::string root = *it;
            if (!isFolder(root))
            {
                ++it;
                continue;
            }
            it = lostRoots.erase(it);
            addTree(root, errors);
            errors.push_back(resyncText("the watched folder " + root + " is back", root));
        }
        // Several lost roots can share one anchor: for /m/a and /m/b, with /m present, the set
        // holds just /m.
        std::set<std::string> wanted;
        for (const std::string& root : lostRoots)
            wanted.insert(nearestExistingAncestor(root));
        for (auto it = anchors.begin(); it != anchors.end();)
        {
            // The erase does two jobs: a hit shows that this anchor is still needed, and it takes
            // the folder off wanted, so that only folders without an anchor remain for the loop
            // below.
            if (wanted.erase(it->second) != 0)
            {
                ++it;
                continue;
            }
            // An anchor and an ordinary watch on the same folder share one descriptor, so removing
            // it would also blind the tree that uses it.
            if (watchFolders.count(it->first) == 0)
                inotify_rm_watch(inotifyFd, it->first);
            it = anchors.erase(it);
        }
        bool anchored = false;
        for (const std::string& folder : wanted)
        {
            // IN_MASK_ADD in the mask matters here: if the folder is already watched as part of a
            // tree, its fuller mask is kept and not replaced.
            const int wd = inotify_add_watch(inotifyFd, folder.c_str(), kAnchorMask);
            if (wd >= 0)
            {
                anchors[wd] = folder;
                anchored = true;
            }
            else if (gTraceFlag)
                trace("[LinuxDirectoryWatcher] cannot watch %s for a lost root: %s", folder.c_str(), strerror(errno));
        }
        // Without a new anchor there was no gap in which a folder could come back unseen. The
        // limit of three rounds keeps a folder that comes and goes from holding the loop.
        if (!anchored)
            break;
    }
}

// Waits without a time limit on both descriptors. The local copies stay valid for the whole run,
// since stop closes the descriptors only after joining this thread.
void LinuxDirectoryWatcher::runMonitorThread()
{
    if (gTraceFlag)
        trace("[LinuxDirectoryWatcher] Starting monitor thread...");
    int watchFd;
    int endFd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        watchFd = inotifyFd;
        endFd = stopFd;
    }
    std::vector<char> buffer;
    for (;;)
    {
        pollfd fds[2] = {{watchFd, POLLIN, 0}, {endFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            if (gTraceFlag)
                trace("[LinuxDirectoryWatcher] poll failed: %s", strerror(errno));
            return;
        }
        // Tested first, so a stop wins over events that are still waiting.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) != 0)
            readEvents(buffer);
    }
}

// Runs on the monitor thread. The mutex is held while the batch is turned into records and
// released before the owner is called; errors go first, so a resync request reaches the owner
// ahead of the changes from the same batch.
void LinuxDirectoryWatcher::readEvents(std::vector<char>& buffer)
{
    // Everything that can be read now forms one batch, so both halves of a move are seen together.
    buffer.clear();
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fd = inotifyFd;
    }
    while (buffer.size() < kMaxBatch)
    {
        const size_t used = buffer.size();
        buffer.resize(used + kReadChunk);
        const ssize_t got = ::read(fd, buffer.data() + used, kReadChunk);
        if (got <= 0)
        {
            // Takes back the unused chunk before either retrying or leaving, so the buffer holds
            // only bytes that were read. An empty queue ends up here too, as the descriptor does
            // not block.
            buffer.resize(used);
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        buffer.resize(used + static_cast<size_t>(got));
    }
    if (buffer.empty())
        return;
    std::vector<cFileAttribute> records;
    tErrors errors;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handleEvents(buffer.data(), buffer.size(), records, errors);
    }
    report(errors);
    if (!records.empty())
        owner.pushRawNotifications(records);
}

// Turns one batch into records and keeps the watch maps in step, event by event, because a later
// event relies on the folder texts that earlier ones changed. Work that needs the whole batch,
// such as moves without a second half and the return of lost roots, waits until after the loop.
void LinuxDirectoryWatcher::handleEvents(const char* data, size_t length, std::vector<cFileAttribute>& records,
                                         tErrors& errors)
{
    // Caller holds mutex. Folders moved away whose other half did not come in this batch, by cookie.
    std::map<uint32_t, std::string> movedAway;
    bool rootsMayBeBack = false;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length)
    {
        inotify_event event;
        memcpy(&event, data + offset, sizeof event);
        const char* nameStart = data + offset + sizeof(inotify_event);
        // The length counts the zero bytes that pad the name: a name abc may come with len 16, and
        // strnlen cuts it back to three characters. The bounds check stands before the name is
        // read.
        offset += sizeof(inotify_event) + event.len;
        if (offset > length)
            break;
        const std::string name(nameStart, strnlen(nameStart, event.len));

        // An overflow event belongs to no watch and carries descriptor -1, so it is handled before
        // any lookup.
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            errors.push_back(std::string(kResyncPrefix) + "the event queue overflowed; resync every watched folder");
            continue;
        }
        // No continue follows, because the same descriptor may also stand for an ordinary watch,
        // which needs the event as well.
        auto anchor = anchors.find(event.wd);
        if (anchor != anchors.end())
        {
            rootsMayBeBack = true;
            if ((event.mask & IN_IGNORED) != 0)
                anchors.erase(anchor);
        }
        auto watched = watchFolders.find(event.wd);
        if (watched == watchFolders.end())
            continue;
        // A copy, because loseRoot and the erase calls below destroy the map entry.
        const std::string folder = watched->second;
        const bool isRoot = roots.count(folder) != 0;
        if ((event.mask & IN_IGNORED) != 0)
        {
            watchFolders.erase(watched);
            continue;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)
        {
            // For a folder that is not a root, a move is left to the parent's events, which carry
            // both names, and an unmount is followed by IN_IGNORED, which clears the entry.
            if (isRoot)
            {
                loseRoot(folder,
                         (event.mask & IN_UNMOUNT) != 0     ? "was unmounted"
                         : (event.mask & IN_MOVE_SELF) != 0 ? "was moved away"
                                                            : "was deleted",
                         errors);
                rootsMayBeBack = true; // sets the anchors, and catches a folder already back
            }
            else if ((event.mask & IN_DELETE_SELF) != 0)
                watchFolders.erase(watched);
            continue;
        }
        if (name.empty())
            continue; // a change of the watched folder itself; its parent reports it by name
        const std::string path = folder + "/" + name;
        const bool isFolder = (event.mask & IN_ISDIR) != 0;
        eAction action = kNone;
        if ((event.mask & IN_CREATE) != 0)
        {
            action = kAdded;
            if (isFolder)
            {
                // Walks the whole tree, as deeper folders may have been made before this one had a
                // watch.
                addTree(path, errors);
                rootsMayBeBack = rootsMayBeBack || !lostRoots.empty();
            }
            else
            {
                // A regular file being written is reported once, when it is first closed after writing. A hard
                // link (a second name of a file already complete) is reported at once.
                struct stat status{};
                // Links, pipes and other special files fail this test and are reported at once, as
                // is a file that is already gone again.
                if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1)
                {
                    incompleteFiles.insert(path);
                    action = kNone;
                }
            }
        }
        else if ((event.mask & IN_DELETE) != 0)
        {
            action = kRemoved;
            incompleteFiles.erase(path);
        }
        else if ((event.mask & IN_MOVED_FROM) != 0)
        {
            action = kRenamedOld;
            incompleteFiles.erase(path);
            // The kernel gives both halves of a move the same cookie. The entry waits here for its
            // other half and is dropped from the watches if none comes.
            if (isFolder)
                movedAway[event.cookie] = path;
        }
        else if ((event.mask & IN_MOVED_TO) != 0)
        {
            action = kRenamedNew;
            if (isFolder)
            {
                rootsMayBeBack = rootsMayBeBack || !lostRoots.empty();
                auto from = movedAway.find(event.cookie);
                if (from != movedAway.end())
                {
                    renameTree(from->second, path);
                    movedAway.erase(from);
                }
                else
                {
                    // Without a first half in this batch the folder is new to the watches, for
                    // instance moved in from outside, so its tree is walked.
                    addTree(path, errors);
                }
            }
        }
        else if ((event.mask & IN_CLOSE_WRITE) != 0)
        {
            // The first close after creation finds the path pending and gives kAdded; later closes
            // find nothing to erase and give kModified.
            action = incompleteFiles.erase(path) != 0 ? kAdded : kModified;
        }
        else if ((event.mask & IN_ATTRIB) != 0)
        {
            // Attribute changes on a pending file are held back, because its addition has not been
            // reported yet.
            action = incompleteFiles.count(path) != 0 ? kNone : kModified;
        }
        // Only the full path and the action carry information. The base, time and size stay empty,
        // and the folder flag is false even for a folder.
        if (action != kNone)
            records.emplace_back("", path, 0, 0, false, action);
    }
    // Moved out of every root: inotify would go on reporting them under their old paths.
    for (const auto& away : movedAway)
        removeTree(away.second);
    // Done once per batch, when all events are applied, because each pass checks every lost root
    // on disk.
    if (rootsMayBeBack && !lostRoots.empty())
        rearmLostRoots(errors);
}

// Must be called without the mutex, since it runs the owner's code.
void LinuxDirectoryWatcher::report(const tErrors& errors)
{
    for (const std::string& message : errors)
    {
        if (gTraceFlag)
            trace("[LinuxDirectoryWatcher] %s", message.c_str());
        owner.reportError(true, message);
    }
}

} // namespace FileSystem
} // namespace Vantor
