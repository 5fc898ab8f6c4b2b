#pragma once
// Named lock on one resource, shared between processes of the machine and
// between lock objects of one process: whoever takes a name first holds it
// until its last pointer is released; others wait up to their time-out.
// Built on flock() of one file per name in a private lock folder.

#include <cstdint>
#include <memory>
#include <string>

/** Inter-process lock on one resource name; held while the object lives and was taken. */
class cResourceLock
{
public:
    /**
     * Tries to take the lock name (UTF-8) for up to timeoutMs milliseconds
     * (0 = no wait, negative = wait forever). The lock file lies in lockFolder,
     * or in getDefaultLockFolder() when it is empty; the folder is created with
     * mode 0700 when missing. A busy name or an unusable folder leaves the lock
     * not taken; nothing is thrown for them. A name the calling thread
     * already holds through another lock object is not waited for (the wait
     * could never end): the lock is left not taken at once.
     */
    cResourceLock(const char* name, int32_t timeoutMs, const std::string& lockFolder = std::string());
    /** Releases the lock when it was taken. */
    ~cResourceLock();

    /** True when the lock was taken. */
    bool isTaken() const noexcept { return taken; }
    /** The lock's name. */
    const std::string& getName() const noexcept { return name; }

    /**
     * The folder used when none is given: "tamber-locks" in $XDG_RUNTIME_DIR,
     * else "/tmp/tamber-locks-<uid>", owned by the user with mode 0700.
     */
    static std::string getDefaultLockFolder();
    /** Creates folder with mode 0700 when missing; true when it is then a folder of this user that others cannot enter. */
    static bool ensurePrivateFolder(const std::string& folder);
    /** The lock file's name for a lock name: bytes outside [A-Za-z0-9-+_.()] as %xx, then ".lock" (long names end in a hash). */
    static std::string getLockFileName(const std::string& name);

    cResourceLock(const cResourceLock&) = delete;
    cResourceLock& operator=(const cResourceLock&) = delete;

private:
    std::string name;
    std::string lockPath;
    int fd = -1;
    bool taken = false;
};

/** Shared pointer to a resource lock; the lock is released with the last copy. */
using pResourceLock = std::shared_ptr<cResourceLock>;
