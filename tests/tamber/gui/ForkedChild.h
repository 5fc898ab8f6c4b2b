#pragma once
// A child process forked from a test, standing in for another process of the
// user: it runs a body, reports the one byte the body answers, and stays alive
// (holding whatever the body took) until the test lets it go.

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/ResourceLock.h"
#include "tamber/resources/TamberResourcesFiles.h"

class cForkedChild
{
public:
    /** Forks and runs body in the child; an exception there answers 'e'. With exitAfterMs 0 or more the child exits
        that long after answering, without waiting to be let go. */
    explicit cForkedChild(const std::function<char()>& body, int exitAfterMs = -1)
    {
        if (pipe(toParent) != 0 || pipe(toChild) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            close(toParent[0]);
            close(toChild[1]);
            char reply = 'e';
            try
            {
                reply = body();
            }
            catch (...)
            {
            }
            [[maybe_unused]] const ssize_t sent = write(toParent[1], &reply, 1);
            if (exitAfterMs >= 0)
                usleep(static_cast<useconds_t>(exitAfterMs) * 1000);
            else
            {
                char go = 0;
                [[maybe_unused]] const ssize_t got = read(toChild[0], &go, 1); // ends when the test closes its end
            }
            _exit(0);
        }
        close(toParent[1]);
        close(toChild[0]);
    }
    ~cForkedChild() { finish(); }
    cForkedChild(const cForkedChild&) = delete;
    cForkedChild& operator=(const cForkedChild&) = delete;

    /** The byte the body answered, once it has ('?' when the child could not be started or died first). */
    char answer()
    {
        if (!answered && pid > 0)
        {
            answered = true;
            if (read(toParent[0], &reply, 1) != 1)
                reply = '?';
        }
        return reply;
    }
    /** Lets the child exit and waits until it has; what it held is free then. */
    void finish()
    {
        if (pid <= 0)
            return;
        answer();
        close(toChild[1]);
        close(toParent[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    int toParent[2] = {-1, -1};
    int toChild[2] = {-1, -1};
    pid_t pid = -1;
    bool answered = false;
    char reply = '?';
};

/**
 * Whether another process of the user gets the resource lock of (domain, name) at once, the locks kept in
 * lockFolder. The child locks the lock file itself: the fork's copy of this process's own bookkeeping would answer
 * for the kernel's lock.
 */
inline bool isResourceFreeForAnotherProcess(std::string lockFolder, const std::string& domain, const std::string& name)
{
    while (lockFolder.size() > 1 && lockFolder.back() == '/')
        lockFolder.pop_back();
    const std::string path =
        lockFolder + "/" + cResourceLock::getLockFileName("Vantor/" + domain + "__" + escapeFileName(name));
    cForkedChild child([&] {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    });
    return child.answer() == '1';
}

/** For a child's body: takes the resource lock of (domain, name) through the services, waiting as long as needed,
    and keeps it until the child exits; '1' when taken. */
inline char holdResourceLockInChild(const char* domain, const std::string& name)
{
    static pResourceLock held; // the child ends with _exit: nothing releases it before
    held = getTamberGlobals()->lockResource(domain, name.c_str(), false, -1);
    return held ? '1' : '0';
}
