// The inotify event source on its own and under a watcher: losses that need
// a resync, a full ring, and the watches that follow folders as they change.
#include "tamber/globals/LinuxDirectoryWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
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
    /** Waits up to a generous bound for pred. */
    static bool waitFor(const std::function<bool()>& pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    cTempFolder temp;
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> errors;
    std::unique_ptr<cDirectoryWatcher> owner;
};

TEST_F(LinuxDirectoryWatcherTest, ConcurrentDeletedRootAsksForAResync)
{
    std::ofstream(root() + "/a.wav") << "a";
    LinuxDirectoryWatcher source(*owner);
    source.start({root()});
    fs::remove_all(root());
    const std::pair<bool, std::string> expected{true, "kFSEventStream error flag active or empty change path"};
    EXPECT_TRUE(waitFor([&] {
        const auto seen = getErrors();
        return std::find(seen.begin(), seen.end(), expected) != seen.end();
    }));
    source.stop();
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
    std::mutex seenMutex;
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
