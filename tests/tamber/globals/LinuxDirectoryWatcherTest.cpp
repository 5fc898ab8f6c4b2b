// The inotify event source on its own and under a watcher: losses that need
// a resync, a full ring, and the watches that follow folders as they change.
#include "tamber/globals/LinuxDirectoryWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"

using namespace Vantor::FileSystem;
namespace fs = std::filesystem;

namespace
{

class LinuxDirectoryWatcherTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        fs::create_directories(root());
        owner = std::make_unique<cDirectoryWatcher>(
            tFileDatabase(), nullptr,
            [this](bool resync, std::string message) {
                std::lock_guard<std::mutex> lock(mutex);
                errors.emplace_back(resync, message);
            },
            std::vector<std::string>{".wav"}, false, createSilentDirectoryEventSource);
    }

    std::string root() const { return temp / "root"; }
    std::vector<std::pair<bool, std::string>> getErrors()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    /** Waits up to a generous bound (`seconds`) for pred. */
    static bool waitFor(const std::function<bool()>& pred, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    /** A watcher over the platform's source whose errors land in errors, with root scanned, watched and started. */
    std::unique_ptr<cDirectoryWatcher> startPlatformWatcher()
    {
        auto watcher = std::make_unique<cDirectoryWatcher>(
            tFileDatabase(), nullptr,
            [this](bool resync, std::string message) {
                std::lock_guard<std::mutex> lock(mutex);
                errors.emplace_back(resync, message);
            },
            std::vector<std::string>{".wav"}, false);
        watcher->addAllInPath(root(), root(), {});
        watcher->addWatchedPaths({root()});
        EXPECT_EQ(2, watcher->start());
        return watcher;
    }
    bool hasError(const std::string& message)
    {
        return waitFor([&] {
            const auto seen = getErrors();
            return std::find(seen.begin(), seen.end(), std::make_pair(true, message)) != seen.end();
        });
    }
    /** Writes a sentinel file and returns, as (relative path, action), every record that came before it. */
    std::vector<std::pair<std::string, int>> recordsUntilSentinel(cDirectoryWatcher& watcher)
    {
        const std::string name = "zz-sentinel-" + std::to_string(++sentinels) + ".wav";
        std::ofstream(root() + "/" + name) << "s";
        std::vector<std::pair<std::string, int>> seen;
        bool reached = false;
        EXPECT_TRUE(waitFor([&] {
            for (const cFileAttribute& record : watcher.takeNotifications())
            {
                if (record.relativePath == name)
                    reached = true;
                else if (!reached)
                    seen.emplace_back(record.relativePath, record.action);
            }
            return reached;
        })) << "the sentinel was not reported";
        return seen;
    }
    /** The database's paths below root, and the disk's (the watcher's filter applied: folders and ".wav" files). */
    static std::set<std::string> databasePaths(cDirectoryWatcher& watcher)
    {
        std::set<std::string> paths;
        for (const auto& entry : watcher.getDatabase())
            paths.insert(entry.second.relativePath);
        return paths;
    }
    std::set<std::string> diskPaths()
    {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            if (entry.is_directory() || entry.path().extension() == ".wav")
                paths.insert(fs::relative(entry.path(), root()).string());
        return paths;
    }

    cTempFolder temp;
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> errors;
    std::unique_ptr<cDirectoryWatcher> owner;
    int sentinels = 0;
};

TEST_F(LinuxDirectoryWatcherTest, ConcurrentDeletedRootAsksForAResync)
{
    std::ofstream(root() + "/a.wav") << "a";
    LinuxDirectoryWatcher source(*owner);
    source.start({root()});
    fs::remove_all(root());
    EXPECT_TRUE(hasError("inotify: the watched folder " + root() + " was deleted; resync " + root()));
    EXPECT_TRUE(waitFor([&] { return source.getLostRootCount() == 1; }));
    EXPECT_EQ(0u, source.getWatchCount()) << "no watch is left on the lost tree";
    source.stop();
}

// A root deleted and made again is watched again without a restart: its loss and its return each ask for a
// resync of that root, and changes in the new folder are reported.
TEST_F(LinuxDirectoryWatcherTest, ConcurrentRootDeletedAndRecreatedIsWatchedAgain)
{
    std::ofstream(root() + "/a.wav") << "a";
    auto watcher = startPlatformWatcher();
    fs::remove_all(root());
    ASSERT_TRUE(hasError("inotify: the watched folder " + root() + " was deleted; resync " + root()));
    fs::create_directories(root());
    ASSERT_TRUE(hasError("inotify: the watched folder " + root() + " is back; resync " + root()));
    std::ofstream(root() + "/b.wav") << "b";
    const auto records = recordsUntilSentinel(*watcher);
    EXPECT_NE(records.end(), std::find(records.begin(), records.end(), std::make_pair(std::string("a.wav"), int(kRemoved))));
    EXPECT_NE(records.end(), std::find(records.begin(), records.end(), std::make_pair(std::string("b.wav"), int(kAdded))));
    EXPECT_EQ(diskPaths(), databasePaths(*watcher));
    EXPECT_EQ(0, watcher->stop());
}

// A root moved away stops reporting (its changes are not reported under its old path); moved back, it is watched
// again. Both steps ask for a resync of the root, after which the database matches the disk.
TEST_F(LinuxDirectoryWatcherTest, ConcurrentRootMovedAwayAndBackIsWatchedAgain)
{
    fs::create_directories(root() + "/Kit");
    std::ofstream(root() + "/Kit/a.wav") << "a";
    auto watcher = startPlatformWatcher();
    const std::string away = temp / "away";
    fs::rename(root(), away);
    ASSERT_TRUE(hasError("inotify: the watched folder " + root() + " was moved away; resync " + root()));
    std::ofstream(away + "/Kit/while-away.wav") << "w";
    fs::remove(away + "/Kit/a.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::rename(away, root());
    ASSERT_TRUE(hasError("inotify: the watched folder " + root() + " is back; resync " + root()));
    std::ofstream(root() + "/Kit/c.wav") << "c";
    const auto records = recordsUntilSentinel(*watcher);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"Kit/c.wav", kAdded}}), records)
        << "nothing of the time away is reported under the old path";
    watcher->getOfflineNotifications({}); // the resync the owner runs on the message
    EXPECT_EQ(diskPaths(), databasePaths(*watcher));
    EXPECT_EQ(0, watcher->stop());
}

// A new file gives one record, "added", however many pieces it is written in; a later write of the complete file
// is a modification.
TEST_F(LinuxDirectoryWatcherTest, ConcurrentOneNewFileGivesOneAddedRecord)
{
    auto watcher = startPlatformWatcher();
    {
        std::ofstream file(root() + "/new.wav", std::ios::binary);
        for (int piece = 0; piece < 5; ++piece)
        {
            file << std::string(1000, 'x');
            file.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fs::permissions(root() + "/new.wav", fs::perms::owner_read | fs::perms::owner_write); // attributes too
    }
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"new.wav", kAdded}}), recordsUntilSentinel(*watcher));
    EXPECT_EQ(5000u, watcher->getDatabase().at(directoryWatcherKey(root() + "/new.wav")).size);

    std::ofstream(root() + "/new.wav", std::ios::app) << "more";
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"new.wav", kModified}}), recordsUntilSentinel(*watcher));
    EXPECT_EQ(5004u, watcher->getDatabase().at(directoryWatcherKey(root() + "/new.wav")).size);
    EXPECT_EQ(0, watcher->stop());
}

// A folder with more entries than the ring holds is renamed: the database follows it whole, and later changes in
// the renamed folder are reported under its new name. Its rename pairs are more than a script could take as one
// list: they give way to one request for a resync, which reads the database.
TEST_F(LinuxDirectoryWatcherTest, FolderOfAHundredThousandFilesRenamedIsReKeyedWhole)
{
    constexpr int kFiles = 100000;
    static_assert(kFiles > int(cDirectoryWatcher::kRingCapacity), "more rename pairs than the ring holds");
    const std::string big = root() + "/big";
    fs::create_directories(big);
    for (int i = 0; i < kFiles; ++i)
    {
        const int fd = ::open((big + "/" + std::to_string(i) + ".wav").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto watcher = startPlatformWatcher();
    fs::rename(big, root() + "/big2");
    static_assert(2 * kFiles > int(cDirectoryWatcher::kMaxNotifications), "more rename records than a list holds");
    // A hundred thousand records take seconds under a sanitizer on a busy machine.
    ASSERT_TRUE(waitFor([&] { return !getErrors().empty(); }, 120));
    EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, "Notification list overflow"}}), getErrors());
    EXPECT_LE(watcher->takeNotifications().size(), cDirectoryWatcher::kMaxNotifications);
    const tFileDatabase database = watcher->getDatabase();
    size_t underOld = 0;
    size_t underNew = 0;
    for (const auto& entry : database)
    {
        underOld += entry.second.relativePath.rfind("big/", 0) == 0 ? 1 : 0;
        underNew += entry.second.relativePath.rfind("big2/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(0u, underOld);
    EXPECT_EQ(size_t(kFiles), underNew);
    EXPECT_EQ(1u, database.count(directoryWatcherKey(root() + "/big2")));
    EXPECT_EQ(0u, database.count(directoryWatcherKey(root() + "/big")));

    std::ofstream(root() + "/big2/later.wav") << "l";
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"big2/later.wav", kAdded}}), recordsUntilSentinel(*watcher));
    EXPECT_EQ(1u, getErrors().size()) << getErrors().back().second;
    EXPECT_EQ(0, watcher->stop());
}

TEST_F(LinuxDirectoryWatcherTest, ConcurrentEventIntoAFullRingIsReported)
{
    for (size_t i = 0; i < cDirectoryWatcher::kRingCapacity; ++i)
        ASSERT_TRUE(owner->pushRawNotification(cFileAttribute("", "/r/" + std::to_string(i), 0, 0, false, kAdded)));
    LinuxDirectoryWatcher source(*owner);
    source.start({root()});
    std::ofstream(root() + "/a.wav") << "a";
    EXPECT_TRUE(waitFor([&] { return !getErrors().empty(); }));
    source.stop();
    EXPECT_EQ((std::pair<bool, std::string>{true, "Notification buffer overflow"}), getErrors().front());
}

TEST_F(LinuxDirectoryWatcherTest, ConcurrentWatchesFollowFoldersAndRoots)
{
    fs::create_directories(root() + "/A/B");
    fs::create_directories(temp / "other/O");
    fs::create_directories(temp / "away");
    LinuxDirectoryWatcher source(*owner);
    source.start({root()});
    EXPECT_EQ(3u, source.getWatchCount()); // root, A, A/B

    source.addPaths({temp / "other"});
    EXPECT_EQ(5u, source.getWatchCount()) << "a root added while running is watched at once";

    fs::create_directories(root() + "/C/D");
    EXPECT_TRUE(waitFor([&] { return source.getWatchCount() == 7; })) << source.getWatchCount();

    fs::rename(root() + "/A", temp / "away/A"); // moved out: A and A/B are no longer watched
    EXPECT_TRUE(waitFor([&] { return source.getWatchCount() == 5; })) << source.getWatchCount();
    fs::rename(root() + "/C", root() + "/E"); // moved within: still watched, under the new name
    std::ofstream(root() + "/E/D/x.wav") << "x";
    std::ofstream(temp / "away/A/B/y.wav") << "y";

    source.removePaths({temp / "other"});
    EXPECT_TRUE(waitFor([&] { return source.getWatchCount() == 3; })) << source.getWatchCount();
    source.stop();
    EXPECT_EQ(0u, source.getWatchCount());
    EXPECT_TRUE(getErrors().empty());
}

TEST_F(LinuxDirectoryWatcherTest, ConcurrentLinkBackUpTheTreeIsWatchedOnceUnderItsOwnText)
{
    fs::create_directories(root() + "/Sub");
    fs::create_directory_symlink(root(), root() + "/Sub/up");
    LinuxDirectoryWatcher source(*owner);
    source.start({root()});
    EXPECT_EQ(2u, source.getWatchCount()); // root and Sub; the link leads back to the root
    source.stop();

    cDirectoryWatcher watcher(tFileDatabase(), nullptr, nullptr, {".wav"}, false);
    watcher.addAllInPath(root(), root(), {});
    watcher.addWatchedPaths({root()});
    ASSERT_EQ(2, watcher.start());
    std::vector<cFileAttribute> records;
    const auto takeUntil = [&](const std::string& name) {
        return waitFor([&] {
            for (auto& record : watcher.takeNotifications())
                records.push_back(record);
            return std::any_of(records.begin(), records.end(),
                               [&](const cFileAttribute& r) { return r.relativePath == name; });
        });
    };
    // A folder moved in later with a link inside it back to the root: the root keeps its own text.
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(root(), temp / "outside/again");
    fs::rename(temp / "outside", root() + "/Moved");
    EXPECT_TRUE(takeUntil("Moved"));
    std::ofstream(root() + "/x.wav") << "x";
    EXPECT_TRUE(takeUntil("x.wav")) << "not reported under the link's path";
    EXPECT_EQ(0, watcher.stop());
}

TEST_F(LinuxDirectoryWatcherTest, ConcurrentRootGivenThroughALinkKeepsItsText)
{
    fs::create_directory_symlink(root(), temp / "link");
    cDirectoryWatcher watcher(tFileDatabase(), nullptr, nullptr, {".wav"}, false);
    watcher.addAllInPath(temp / "link", temp / "link", {});
    watcher.addWatchedPaths({temp / "link"});
    ASSERT_EQ(2, watcher.start());
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e \xff.wav"; // names are bytes, valid UTF-8 or not
    std::ofstream(root() + "/" + name) << "x";
    std::vector<cFileAttribute> records;
    EXPECT_TRUE(waitFor([&] {
        for (auto& record : watcher.takeNotifications())
            records.push_back(record);
        return !records.empty();
    }));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(temp / "link", records[0].basePath);
    EXPECT_EQ(name, records[0].relativePath);
    EXPECT_EQ(kAdded, records[0].action);
    EXPECT_EQ(0, watcher.stop());
}

TEST_F(LinuxDirectoryWatcherTest, ConcurrentFolderMovedWithinReportsUnderItsNewName)
{
    fs::create_directories(root() + "/Old/Deep");
    cDirectoryWatcher watcher(tFileDatabase(), nullptr, nullptr, {".wav"}, false);
    watcher.addAllInPath(root(), root(), {});
    watcher.addWatchedPaths({root()});
    ASSERT_EQ(2, watcher.start());
    fs::rename(root() + "/Old", root() + "/New");
    std::vector<cFileAttribute> records;
    const auto take = [&] {
        for (auto& record : watcher.takeNotifications())
            records.push_back(record);
    };
    ASSERT_TRUE(waitFor([&] {
        take();
        return records.size() >= 4; // the folder's pair, then its sub-folder's
    }));
    records.clear();
    std::ofstream(root() + "/New/Deep/x.wav") << "x";
    ASSERT_TRUE(waitFor([&] {
        take();
        return !records.empty();
    }));
    EXPECT_EQ("New/Deep/x.wav", records[0].relativePath);
    EXPECT_EQ(kAdded, records[0].action);
    EXPECT_EQ(0, watcher.stop());
}

} // namespace
