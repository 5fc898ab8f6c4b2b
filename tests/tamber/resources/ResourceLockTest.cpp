/*
 * Checks that a named lock excludes other holders within a thread, between threads and between
 * processes, using lock files in a folder. Most tests use a temporary folder, so names from
 * parallel runs cannot meet; one uses the default folder. Child processes made with fork report
 * back through exit codes or pipes. Timing checks use a steady clock with wide margins, since a
 * loaded machine may be slow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../../utilities/TempFolder.h"
#include "tamber/resources/ResourceLock.h"

namespace
{

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs body in a child process; returns its exit code (or -1 when it did not exit).
template <typename Body>
int inChild(Body body)
{
    // The child leaves through _exit, so it never returns into the test runner and runs none of
    // the parent's exit handlers.
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(ResourceLockTest, LockFileNamesAreSafeAndDistinct)
{
    // The percent sign is escaped as well as the slash: a literal %2f becomes %252f and cannot
    // collide with the name that has a real slash there.
    EXPECT_EQ("Vantor%2fuser__Settings%252fa.txt.lock", cResourceLock::getLockFileName("Vantor/user__Settings%2fa.txt"));
    // With the suffix added, ".." is an ordinary file name and no longer means the parent folder.
    EXPECT_EQ("...lock", cResourceLock::getLockFileName(".."));
    EXPECT_EQ("a%20b%c3%a9.lock", cResourceLock::getLockFileName("a b\xc3\xa9"));
    // Both names exceed the usual 255-byte limit for a file name and differ only in their last
    // character, so plain cutting would give them one lock file.
    const std::string longA(400, 'a'), longB = longA + "b";
    const std::string fileA = cResourceLock::getLockFileName(longA), fileB = cResourceLock::getLockFileName(longB);
    EXPECT_LE(fileA.size(), 255u);
    EXPECT_NE(fileA, fileB);
    EXPECT_EQ(std::string::npos, fileA.find('/'));
}

TEST(ResourceLockTest, SecondObjectOfOneNameWaitsForTheFirst)
{
    cTempFolder temp;
    auto first = std::make_shared<cResourceLock>("Vantor/user__a", 0, temp.path());
    ASSERT_TRUE(first->isTaken());
    EXPECT_EQ("Vantor/user__a", first->getName());

    EXPECT_FALSE(cResourceLock("Vantor/user__a", 0, temp.path()).isTaken());
    // Another thread waits out its time-out.
    std::thread([&] {
        // The timed wait needs a second thread, because the thread that already holds the name is
        // refused at once, whatever its time-out.
        const auto start = Clock::now();
        EXPECT_FALSE(cResourceLock("Vantor/user__a", 100, temp.path()).isTaken());
        EXPECT_GE(millisecondsSince(start), 100);
    }).join();

    // Another name, or the same name in another lock folder, is independent.
    EXPECT_TRUE(cResourceLock("Vantor/user__b", 0, temp.path()).isTaken());
    cTempFolder other;
    EXPECT_TRUE(cResourceLock("Vantor/user__a", 0, other.path()).isTaken());

    // Dropping the only reference destroys the lock object, which frees the name.
    first.reset();
    EXPECT_TRUE(cResourceLock("Vantor/user__a", 0, temp.path()).isTaken());
}

// Every window of a host runs on its one message thread: a window waiting for a
// name another window holds would wait on its own thread for ever.
TEST(ResourceLockTest, TheThreadHoldingANameDoesNotWaitForItAgain)
{
    cTempFolder temp;
    cResourceLock first("held", 0, temp.path());
    ASSERT_TRUE(first.isTaken());
    // The time-outs lie far beyond the bound, so that a loaded machine (a sanitizer, many tests at once) that takes
    // tens of milliseconds over the folder and the lock file cannot pass for a wait.
    for (int32_t timeoutMs : {-1, 20000, 60000})
    {
        const auto start = Clock::now();
        EXPECT_FALSE(cResourceLock("held", timeoutMs, temp.path()).isTaken()) << timeoutMs;
        EXPECT_LT(millisecondsSince(start), 5000) << timeoutMs;
    }
    // A lock another thread took and holds is still waited for.
    std::atomic<bool> started{false}, taken{false}, release{false};
    std::thread other([&] {
        cResourceLock lock("other", 0, temp.path());
        // The result is stored before started is set, so the main thread reads a finished value
        // once it leaves its waiting loop.
        taken = lock.isTaken();
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(taken);
    // The main thread is about to block without a time-out, so a separate thread has to end the
    // hold.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_TRUE(cResourceLock("other", -1, temp.path()).isTaken());
    other.join();
    releaser.join();
}

TEST(ResourceLockTest, ConcurrentObjectsOfOneNameExcludeEachOther)
{
    cTempFolder temp;
    std::atomic<int> holders{0}, maximum{0}, entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
            {
                // Half wait forever, half with a generous time-out.
                cResourceLock lock("shared", t % 2 ? -1 : 10000, temp.path());
                if (!lock.isTaken())
                    continue;
                const int now = ++holders;
                int seen = maximum.load();
                // Raises the maximum without losing another thread's update: a failed exchange
                // reloads seen, and the loop ends once the stored value is at least now.
                while (now > seen && !maximum.compare_exchange_weak(seen, now))
                {
                }
                // Staying inside for a moment gives a second holder, if the lock let one in, time
                // to show up in the count.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --holders;
                ++entries;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, maximum.load());
    // 6 threads times 20 rounds; a round whose lock was not taken is skipped and would leave the
    // sum short.
    EXPECT_EQ(120, entries.load());
}

TEST(ResourceLockTest, ChildProcessHoldingLockBlocksParentUntilItExits)
{
    cTempFolder temp;
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(ready[0]);
        cResourceLock lock("Vantor/user__log.txt", 0, temp.path());
        const char taken = lock.isTaken() ? 1 : 0;
        // The byte is sent only after the lock attempt, so the parent's blocking read ends when
        // the child's hold is already decided.
        if (write(ready[1], &taken, 1) != 1)
            _exit(2);
        usleep(300 * 1000);
        _exit(0); // the lock goes with the process
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(1, read(ready[0], &taken, 1));
    close(ready[0]);
    ASSERT_EQ(1, taken);

    const auto start = Clock::now();
    EXPECT_FALSE(cResourceLock("Vantor/user__log.txt", 0, temp.path()).isTaken());
    cResourceLock lock("Vantor/user__log.txt", 10000, temp.path());
    const long long waited = millisecondsSince(start);
    EXPECT_TRUE(lock.isTaken());
    // The child holds for 300 ms, but the clock starts only after its byte has arrived, so part of
    // that time may already be gone; hence the lower bound of 200.
    EXPECT_GE(waited, 200);
    EXPECT_LT(waited, 5000);
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ResourceLockTest, ReleaseLetsAnotherProcessTakeTheNameAtOnce)
{
    cTempFolder temp;
    // Exit code 0 means the child took the name and 1 that it was refused; -1 from the helper
    // would match neither.
    const auto tryInChild = [&] { return inChild([&] { return cResourceLock("n", 0, temp.path()).isTaken() ? 0 : 1; }); };
    auto held = std::make_shared<cResourceLock>("n", 0, temp.path());
    ASSERT_TRUE(held->isTaken());
    EXPECT_EQ(1, tryInChild());
    held.reset();
    EXPECT_EQ(0, tryInChild());
}

TEST(ResourceLockTest, ReleaseIsNotKeptByAForkedChild)
{
    cTempFolder temp;
    auto held = std::make_shared<cResourceLock>("n", 0, temp.path());
    ASSERT_TRUE(held->isTaken());
    int done[2];
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork(); // inherits the open lock file
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child must close its copy of the write end, or its read below would never see the
        // end of the pipe when the parent closes its own.
        close(done[1]);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(done[0]);
    // The child is still alive with its inherited descriptor here, so the release must work
    // without waiting for that copy to be closed.
    held.reset();
    EXPECT_TRUE(cResourceLock("n", 0, temp.path()).isTaken());
    // Closing the last write end makes the child's read return, so the child exits and can be
    // reaped.
    close(done[1]);
    waitpid(child, nullptr, 0);
}

TEST(ResourceLockTest, DefaultFolderIsPrivateAndUnusableFolderIsNotTaken)
{
    // The default folder is shared between runs, so the process id keeps this name apart from that
    // of a test running at the same time.
    const std::string name = "ResourceLockTest." + std::to_string(getpid());
    {
        cResourceLock lock(name.c_str(), 0);
        EXPECT_TRUE(lock.isTaken());
        struct stat st;
        const std::string folder = cResourceLock::getDefaultLockFolder();
        ASSERT_EQ(0, lstat(folder.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 0777);
        unlink((folder + "/" + cResourceLock::getLockFileName(name)).c_str());
    }

    cTempFolder temp;
    // A plain file where the lock folder should be makes the lock fail quietly, while a missing
    // nested folder is created. Only a null name throws.
    std::ofstream(temp / "file") << "in the way";
    EXPECT_FALSE(cResourceLock("x", 0, temp / "file").isTaken());
    EXPECT_TRUE(cResourceLock("x", 0, temp / "new/nested").isTaken());
    EXPECT_THROW(cResourceLock(nullptr, 0, temp.path()), std::invalid_argument);
}
