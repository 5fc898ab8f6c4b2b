#include "tamber/resources/ResourceLock.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <map>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Lock files held or being taken by lock objects of this process, with the
// thread that took each. The kernel lock already excludes them from one
// another; the registry makes waiting within the process a plain condition
// wait (no polling), makes the hand-over visible to thread checkers, and lets
// a thread that already holds a name give up at once instead of waiting on
// itself (every window of a host runs on its one message thread).
struct Registry
{
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::thread::id> held;
};

Registry& registry()
{
    static Registry* instance = new Registry; // outlives every static lock
    return *instance;
}

// Creates folder (and missing parents) with mode 0700.
bool makeFolders(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
    {
        errno = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash)))
        return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// flock() until taken or the deadline passes; the kernel has no timed flock.
bool lockFile(int fd, bool forever, Clock::time_point deadline)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto now = Clock::now();
        if (!forever && now >= deadline)
            return false;
        auto wait = pause;
        if (!forever && deadline - now < wait)
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        std::this_thread::sleep_for(wait);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace

std::string cResourceLock::getDefaultLockFolder()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
    {
        struct stat st;
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            return std::string(runtime) + "/tamber-locks";
    }
    return "/tmp/tamber-locks-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// A folder of our own: created 0700 when missing, and refused when it is a
// link, belongs to another user or others may write into it (a shared /tmp
// must not let another user plant or hold our lock files).
bool cResourceLock::ensurePrivateFolder(const std::string& folder)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    return (st.st_mode & 0077) == 0 || chmod(folder.c_str(), 0700) == 0;
}

std::string cResourceLock::getLockFileName(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-+_.()", c) != nullptr)
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    // File names are limited to 255 bytes: a long name keeps its start and
    // gets a hash of the whole name.
    if (out.size() > 200)
    {
        char tail[24];
        snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out = out.substr(0, 160) + tail;
    }
    return out + ".lock";
}

cResourceLock::cResourceLock(const char* lockName, int32_t timeoutMs, const std::string& lockFolder)
{
    if (lockName == nullptr)
        TRACED_THROW(std::invalid_argument("cResourceLock: no lock name"));
    name = lockName;
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);

    std::string folder = lockFolder;
    bool folderReady;
    if (folder.empty())
    {
        folder = getDefaultLockFolder();
        folderReady = ensurePrivateFolder(folder);
    }
    else
    {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        folderReady = makeFolders(folder);
    }
    lockPath = folder + "/" + getLockFileName(name);

    if (!folderReady)
        trace("cResourceLock: lock folder unusable: %s (%s)", folder.c_str(), strerror(errno));
    else
    {
        Registry& r = registry();
        std::unique_lock<std::mutex> guard(r.mutex);
        const auto self = std::this_thread::get_id();
        const auto free = [&] { return r.held.count(lockPath) == 0; };
        // While this thread waits it cannot release a hold of its own, so
        // such a wait would never end.
        const auto held = r.held.find(lockPath);
        const bool heldBySelf = held != r.held.end() && held->second == self;
        bool entered = !heldBySelf;
        if (heldBySelf)
            trace("cResourceLock: %s is held by this thread already; not waiting", name.c_str());
        else if (forever)
            r.released.wait(guard, free);
        else
            entered = r.released.wait_until(guard, deadline, free);
        if (entered)
        {
            r.held.emplace(lockPath, self);
            guard.unlock();
            fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                trace("cResourceLock: cannot open lock file %s (%s)", lockPath.c_str(), strerror(errno));
            else
                taken = lockFile(fd, forever, deadline);
            if (!taken)
            {
                if (fd >= 0)
                    close(fd);
                fd = -1;
                guard.lock();
                r.held.erase(lockPath);
                guard.unlock();
                r.released.notify_all();
            }
        }
    }

    if (gTraceFlag)
        trace("cResourceLock(%p): %s (%s)", static_cast<void*>(this), name.c_str(), taken ? "taken" : "not taken");
}

cResourceLock::~cResourceLock()
{
    if (gTraceFlag)
        trace("cResourceLock(%p): killed: (%s)", static_cast<void*>(this), taken ? "taken" : "not taken");
    if (!taken)
        return;
    // Unlock explicitly: a child forked meanwhile shares the open file and
    // would otherwise keep the lock after this close.
    flock(fd, LOCK_UN);
    close(fd);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.held.erase(lockPath);
    }
    r.released.notify_all();
}
