// The directory watcher on temporary folders: filters, the database, the
// offline scans, and the notifier driven by raw records pushed while it runs.
#include "tamber/globals/DirectoryWatcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"

using namespace Vantor::FileSystem;
namespace fs = std::filesystem;

namespace
{

// Records what a watcher reports, from any thread.
class cWatcherEvents
{
public:
    void notified()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++notifications;
    }
    void error(bool resync, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(resync, message);
    }
    std::vector<std::pair<bool, std::string>> getErrors()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    int getNotifications()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notifications;
    }

private:
    // Guards both the counter and the list. The getters return copies made under the lock, so a
    // test can examine a result while the notifier thread goes on reporting.
    std::mutex mutex;
    int notifications = 0;
    std::vector<std::pair<bool, std::string>> errors;
};

// An event source that only records the calls made into it; its stop can push a late raw record.
class cRecordingSource : public iDirectoryEventSource
{
public:
    explicit cRecordingSource(cDirectoryWatcher& owner) : owner(owner) {}
    void start(const std::set<boost::filesystem::path>& roots) override { calls.push_back("start " + join(roots)); }
    // The call is recorded before the late record is pushed, and the push happens while the
    // watcher is still inside its own stop. That imitates an event source that delivers once more
    // while it is being shut down.
    void stop() override
    {
        calls.push_back("stop");
        if (pushOnStop)
            owner.pushRawNotification(cFileAttribute("", "/late/event.wav", 0, 0, false, kAdded));
    }
    void addPaths(const std::set<boost::filesystem::path>& roots) override { calls.push_back("add " + join(roots)); }
    void removePaths(const std::set<boost::filesystem::path>& roots) override
    {
        calls.push_back("remove " + join(roots));
    }

    static std::string join(const std::set<boost::filesystem::path>& roots)
    {
        // A std::set iterates in sorted order, so the text does not depend on the order a test
        // names its paths in: {"/x/z", "/x/y"} gives "/x/y,/x/z".
        std::string text;
        for (const auto& root : roots)
            text += (text.empty() ? "" : ",") + root.string();
        return text;
    }

    cDirectoryWatcher& owner;
    // Has no lock, unlike the lists in cWatcherEvents. The tests read it between their own calls
    // into the watcher.
    std::vector<std::string> calls;
    bool pushOnStop = false;
};

// Makes the missing parent folders, writes the text and then sets the file's time. With the
// default time, two versions of a file differ in size but not in time stamp, which is what the
// scan tests rely on.
void writeFile(const std::string& path, const std::string& text, int64_t mtime = 1600000000)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the data is written out before
    // utimes runs. A stream still open could flush later and replace the chosen time with the
    // present one.
    std::ofstream(path, std::ios::binary) << text;
    const timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimes(path.c_str(), times);
}

// Call this after the folder's content is in place, because creating or removing an entry changes
// the folder's own modification time.
void setFolderTime(const std::string& path, int64_t mtime)
{
    const timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimes(path.c_str(), times);
}

// Builds a record as an event source pushes it: the full path stands in relativePath, the base
// path is empty, and time, size and folder flag are not filled in. The watcher has to find the
// root and the rest by itself.
cFileAttribute raw(const std::string& path, eAction action)
{
    return cFileAttribute("", path, 0, 0, false, action);
}

// (relative path, action) of each record, in order.
std::vector<std::pair<std::string, int>> summary(const std::vector<cFileAttribute>& records)
{
    // Leaves out base path, time and size, so tests that care about those compare them separately
    // on the full records.
    std::vector<std::pair<std::string, int>> result;
    for (const auto& record : records)
        result.emplace_back(record.relativePath, static_cast<int>(record.action));
    return result;
}

// The entries of folder in the order the file system lists them.
std::vector<std::string> listingOrder(const std::string& folder)
{
    std::vector<std::string> names;
    // Directory iteration has no defined order, so an expected order cannot be written down as a
    // constant. It has to be read from the same folder while that folder stays unchanged.
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Gives a test a watcher whose event source is a recorder, so the test plays the part of the file
// system's notifications: it changes the disk, pushes the matching raw records and reads what the
// notifier makes of them. The watchers are locals of the test bodies and thus end before the
// fixture's events object, to which their callbacks hold a pointer.
class DirectoryWatcherTest : public TraceFixture
{
public:
    // Makes a watcher with an empty database, no trace file and callbacks into events. Each call
    // yields an independent watcher, and source then refers to the recorder made for the latest
    // one.
    std::unique_ptr<cDirectoryWatcher> makeWatcher(std::vector<std::string> extensions = {".wav"})
    {
        return std::make_unique<cDirectoryWatcher>(
            tFileDatabase(), [this] { events.notified(); },
            [this](bool resync, std::string message) { events.error(resync, message); }, std::move(extensions),
            false, [this](cDirectoryWatcher& owner) {
                // The watcher owns the recorder; source only keeps a plain pointer to it for the
                // test. That pointer must not be used once the watcher is gone.
                auto made = std::make_unique<cRecordingSource>(owner);
                source = made.get();
                return made;
            });
    }

    /** Registers and watches the root folder, then starts the watcher. */
    void startOnRoot(cDirectoryWatcher& watcher)
    {
        // The order matters: entries are registered before the start, so the notifier compares
        // incoming records with a filled database. A failed assertion here returns from this
        // helper only, not from the calling test.
        fs::create_directories(root());
        watcher.addAllInPath(root(), root(), {});
        watcher.addWatchedPaths({root()});
        ASSERT_EQ(2, watcher.start());
    }

    /** Pushes a create event for a new file and returns every notification that came before it. */
    std::vector<cFileAttribute> drain(cDirectoryWatcher& watcher)
    {
        // Relies on records being handled in the order they were pushed: once the sentinel comes
        // out, what was pushed before it has been handled. Follow-up work that the notifier queues
        // for itself can come later, which is why the moved-folder test uses collect first. The
        // sentinel stays on disk and in the database, so a count of database entries taken
        // afterwards includes it.
        const std::string name = "zz-sentinel-" + std::to_string(++sentinels) + ".wav";
        // The file must really exist and end in .wav, since a create event for a path that is
        // gone, or for a filtered name, gives no notification and the wait would run into its
        // deadline.
        writeFile(root() + "/" + name, "s");
        watcher.pushRawNotification(raw(root() + "/" + name, kAdded));
        std::vector<cFileAttribute> collected;
        // The deadline only bounds a failing run; a passing one leaves as soon as the sentinel is
        // seen. The steady clock keeps it unaffected by changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            for (auto& record : watcher.takeNotifications())
            {
                if (record.relativePath == name)
                    return collected;
                collected.push_back(record);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the notifier did not reach the sentinel";
        return collected;
    }

    /** Waits for count notifications, leaving sentinels out. */
    std::vector<cFileAttribute> collect(cDirectoryWatcher& watcher, size_t count)
    {
        // Takes whole batches, so the result can hold more than count records, and after the
        // deadline it can hold fewer without a failure being raised here. The caller has to check
        // the size.
        std::vector<cFileAttribute> collected;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (collected.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            for (auto& record : watcher.takeNotifications())
                if (record.relativePath.rfind("zz-sentinel-", 0) != 0)
                    collected.push_back(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return collected;
    }

    std::string root() const { return temp.path() + "/root"; }
    std::string at(const std::string& relative) const { return root() + "/" + relative; }
    bool known(cDirectoryWatcher& watcher, const std::string& relative)
    {
        // The database is keyed by the full path, not by the relative name in the record, so the
        // name is joined to the root before the key is made.
        return watcher.getDatabase().count(directoryWatcherKey(at(relative))) != 0;
    }

    cTempFolder temp;
    cWatcherEvents events;
    cRecordingSource* source = nullptr;
    // Counts on across the watchers of one test, so a sentinel from an earlier table case cannot
    // be mistaken for the present one.
    int sentinels = 0;
};

TEST_F(DirectoryWatcherTest, FilterRulesTable)
{
    struct Case
    {
        std::vector<std::string> extensions;
        std::string name;
        bool isDirectory;
        bool filtered;
    };
    // The rows fix these rules. A name starting with "._" is filtered, file or folder, while other
    // folders pass whatever the list says. The extension of the name is compared in lower case but
    // the list entry is taken as written, so ".wav" lets KICK.WAV through and ".WAV" does not.
    // ".*" admits everything only as the first entry. An empty entry admits names without
    // extension, and an empty list admits no file. Only the last extension counts: pack.tar.gz is
    // matched by ".gz", not by ".tar.gz".
    const Case cases[] = {
        {{".wav"}, "._kick.wav", false, true},
        {{".wav"}, "._Drums", true, true},
        {{".wav"}, "Loops.old", true, false},
        {{}, "Loops.old", true, false},
        {{".wav"}, "KICK.WAV", false, false},
        {{".WAV"}, "KICK.WAV", false, true},
        {{".*"}, "take.abc", false, false},
        {{".*", ".wav"}, "noext", false, false},
        {{".wav", ".*"}, "take.abc", false, true},
        {{".wav", ".*"}, "take.wav", false, false},
        {{".wav"}, "noext", false, true},
        {{".wav", ""}, "noext", false, false},
        {{""}, "take.wav", false, true},
        {{}, "take.wav", false, true},
        {{}, "noext", false, true},
        {{}, "Folder", true, false},
        {{".gz"}, "pack.tar.gz", false, false},
        {{".tar.gz"}, "pack.tar.gz", false, true},
    };
    for (const Case& c : cases)
    {
        auto watcher = makeWatcher(c.extensions);
        // The folder flag is handed in, so the made-up path need not exist on disk.
        EXPECT_EQ(c.filtered, watcher->isFilteredOut(boost::filesystem::path("/some/where") / c.name, c.isDirectory))
            << c.name << " with " << c.extensions.size() << " entries";
    }
}

TEST_F(DirectoryWatcherTest, RecordConstructorDropsOneTrailingSeparator)
{
    // Only one separator goes from the end of each part: "/a/b//" keeps one of its two, and "c/d/"
    // loses its single one.
    const cFileAttribute record("/a/b//", "c/d/", 7, 9, false, kAdded);
    EXPECT_EQ("/a/b/", record.basePath);
    EXPECT_EQ("c/d", record.relativePath);
    // Joining adds a separator of its own, so the one left in the base path shows up as a double
    // slash. With an empty relative path, as in the next check, nothing is added and the result is
    // the base path alone.
    EXPECT_EQ(L"/a/b/" L"/c/d", cDirectoryWatcher::getFullPath(record));
    EXPECT_EQ(L"/a/b", cDirectoryWatcher::getFullPath(cFileAttribute("/a/b/", "", 0, 0, true, kNone)));
}

TEST_F(DirectoryWatcherTest, KeysKeepEveryByteApart)
{
    // Two names that are no valid UTF-8 must not share a key, and valid text decodes as usual.
    EXPECT_NE(directoryWatcherKey("/r/\xff.wav"), directoryWatcherKey("/r/\xfe.wav"));
    // The literal is split before the "e" because a hex escape takes in as many hex digits as
    // follow; "\x9fe" would be read as one escape.
    EXPECT_EQ(L"/r/Gr\u00fc\u00dfe \u2713", directoryWatcherKey("/r/Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"));
    // The four bytes must become a single wide character: 0x1F << 12, 0x25 << 6 and 0x01 add up to
    // 0x1F941.
    EXPECT_EQ(L"/r/\U0001F941", directoryWatcherKey("/r/\xf0\x9f\xa5\x81"));
    // An overlong form and a surrogate are not decoded.
    EXPECT_EQ(std::wstring(L"/") + wchar_t(0xDCC0) + wchar_t(0xDCAF), directoryWatcherKey("/\xc0\xaf"));
    // Read as UTF-8 these bytes would give the surrogate U+D800. They are kept one by one instead,
    // which makes three characters. In the check above, likewise, each undecodable byte is added
    // to 0xDC00, so 0xC0 becomes 0xDCC0.
    EXPECT_EQ(3u, directoryWatcherKey("\xed\xa0\x80").size());
}

TEST_F(DirectoryWatcherTest, TraceFileLinesQuotePathsAndJoinRenamePairs)
{
    // The path has to be set before the watcher is made. The trace file lies beside the log and
    // takes its name, with "DirectoryWatcher" put before "Log.txt".
    setLogPath(temp / "Brindle Plugin Log.txt");
    auto watcher = std::make_unique<cDirectoryWatcher>(tFileDatabase(), nullptr, nullptr,
                                                       std::vector<std::string>{".wav"}, true,
                                                       createSilentDirectoryEventSource);
    // Inside the quotes "&" is written twice and a quote gets an "&" in front. A record with the
    // old name of a rename ends in a tab instead of a line break, so the new name that follows
    // lands on the same line. The number at the end of each entry is its action.
    watcher->writeTraceRecord(cFileAttribute("/r \"q\"", "a&b.wav", 12, 1, false, kRenamedOld));
    watcher->writeTraceRecord(cFileAttribute("/r", "c.wav", 13, 1, false, kRenamedNew));
    watcher->writeTraceRecord(cFileAttribute("/r", "d.wav", -5, 1, false, kAdded), true);
    // Ending the watcher first makes sure that the lines have reached the file before it is read.
    watcher.reset();
    std::ifstream in(temp / "Brindle Plugin DirectoryWatcher Log.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("12 [\"/r &\"q&\"\"] \"a&&b.wav\" 4\t13 [\"/r\"] \"c.wav\" 5\n"
              "OFFLINE:\t-5 [\"/r\"] \"d.wav\" 1\n",
              text);

    // Without tracing no file is made.
    setLogPath(temp / "Other Plugin Log.txt");
    makeWatcher();
    EXPECT_FALSE(fs::exists(temp / "Other Plugin DirectoryWatcher Log.txt"));
}

TEST_F(DirectoryWatcherTest, AddToInternalCacheAddsTheDirectParentOnly)
{
    writeFile(at("A/B/c.wav"), "abc");
    // Set after the file is written, because creating c.wav inside the folder has just changed the
    // folder's time.
    setFolderTime(at("A/B"), 1500000000);
    auto watcher = makeWatcher();
    // Only the file is given. The record for its folder A/B is made by the call itself with time
    // and kind read from disk, size 0 and action kNone. The folder A above it gets no entry, which
    // leaves two entries in all.
    watcher->addToInternalCache(cFileAttribute(root(), "A/B/c.wav", 1600000000, 3, false, kAdded));

    const tFileDatabase db = watcher->getDatabase();
    ASSERT_EQ(2u, db.size());
    const cFileAttribute& file = db.at(directoryWatcherKey(at("A/B/c.wav")));
    EXPECT_EQ(kAdded, file.action);
    EXPECT_EQ(3u, file.size);
    const cFileAttribute& parent = db.at(directoryWatcherKey(at("A/B")));
    EXPECT_EQ(root(), parent.basePath);
    EXPECT_EQ("A/B", parent.relativePath);
    EXPECT_EQ(0u, parent.size);
    EXPECT_TRUE(parent.isDirectory);
    EXPECT_EQ(kNone, parent.action);
    EXPECT_EQ(1500000000, parent.timestamp);
    EXPECT_EQ(0u, db.count(directoryWatcherKey(at("A"))));

    // For a file lying directly in the root the parent is the root itself, and that is not stored,
    // so a single entry results.
    auto top = makeWatcher();
    writeFile(at("top.wav"), "t");
    top->addToInternalCache(cFileAttribute(root(), "top.wav", 1, 1, false, kAdded));
    EXPECT_EQ(1u, top->getDatabase().size());
    EXPECT_TRUE(events.getErrors().empty());
}

TEST_F(DirectoryWatcherTest, AddToInternalCacheReportsAParentItCannotExamineAndKeepsTheRecord)
{
    fs::create_directories(root());
    auto watcher = makeWatcher();
    // The folder "Missing" does not exist, so reading its details fails. That is reported without
    // asking for a resync, and the file's own record is stored all the same.
    watcher->addToInternalCache(cFileAttribute(root(), "Missing/x.wav", 1, 1, false, kAdded));
    const auto errors = events.getErrors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_FALSE(errors[0].first);
    EXPECT_EQ("Error in addToInternalCache: Get file information failed: No such file or directory: " +
                  at("Missing"),
              errors[0].second);
    const tFileDatabase db = watcher->getDatabase();
    EXPECT_EQ(1u, db.size());
    EXPECT_EQ(1u, db.count(directoryWatcherKey(at("Missing/x.wav"))));
}

TEST_F(DirectoryWatcherTest, PushingNoRecordsStillNotifies)
{
    auto watcher = makeWatcher();
    // The callback fires even for an empty list, so a receiver has to cope with being notified and
    // then finding nothing to take.
    watcher->pushNotifications({});
    EXPECT_EQ(1, events.getNotifications());
    EXPECT_TRUE(watcher->takeNotifications().empty());

    const cFileAttribute record(root(), "a.wav", 1, 2, false, kAdded);
    // Equal records are not merged: the same one pushed twice comes out twice. Taking empties the
    // list, so the second take returns nothing.
    watcher->pushNotifications({record, record});
    EXPECT_EQ(2u, watcher->takeNotifications().size());
    EXPECT_TRUE(watcher->takeNotifications().empty());
}

TEST_F(DirectoryWatcherTest, WatchedPathsIgnoreOneTrailingSeparator)
{
    auto watcher = makeWatcher();
    // The path is stored without its trailing separator. The next two calls therefore change
    // nothing, and the source hears of one addition instead of three.
    watcher->addWatchedPaths({"/x/y/"});
    watcher->updateWatchedPaths({"/x/y/"});
    watcher->addWatchedPaths({"/x/y"});
    EXPECT_EQ(std::vector<std::string>{"add /x/y"}, source->calls);
    EXPECT_EQ(std::set<boost::filesystem::path>{"/x/y"}, watcher->getWatchedPaths());

    // An update passes only the difference to the source. Going from {y} to {y, z} adds z, and
    // going on to {z} removes y.
    watcher->updateWatchedPaths({"/x/z", "/x/y"});
    watcher->updateWatchedPaths({"/x/z/"});
    EXPECT_EQ((std::vector<std::string>{"add /x/y", "add /x/z", "remove /x/y"}), source->calls);
    EXPECT_EQ(std::set<boost::filesystem::path>{"/x/z"}, watcher->getWatchedPaths());
}

TEST_F(DirectoryWatcherTest, RemovingWithASeparatorForgetsTheRootsEntries)
{
    writeFile(at("a.wav"), "a");
    writeFile(temp / "other/b.wav", "b");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    watcher->addAllInPath(temp / "other", temp / "other", {});
    watcher->addWatchedPaths({root(), temp / "other"});

    // The trailing separator carries meaning here. Without it a root is no longer watched but its
    // entries stay in the database; with it, as in the second call, the entries under that root go
    // too.
    watcher->removeWatchedPaths({temp / "other"});
    EXPECT_EQ(2u, watcher->getDatabase().size()) << "no separator: entries kept";
    watcher->removeWatchedPaths({root() + "/"});
    const tFileDatabase db = watcher->getDatabase();
    ASSERT_EQ(1u, db.size());
    EXPECT_EQ(temp / "other", db.begin()->second.basePath);
    EXPECT_TRUE(watcher->getWatchedPaths().empty());
}

TEST_F(DirectoryWatcherTest, GetFileInfoOfAFolderAndOfAMissingPath)
{
    writeFile(at("Sub/x.wav"), "12345");
    // Comes after x.wav is written, since that write made the folder's time the present one.
    setFolderTime(at("Sub"), 1234567890);
    const cFileInfo folder = cDirectoryWatcher::getFileInfo(at("Sub"));
    EXPECT_TRUE(folder.isDirectory);
    // A folder's size is reported as 0, whatever the file system says about it, so sizes of
    // folders cannot look like changes.
    EXPECT_EQ(0u, folder.size);
    EXPECT_EQ(1234567890, folder.timestamp);
    const cFileInfo file = cDirectoryWatcher::getFileInfo(at("Sub/x.wav"));
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(5u, file.size);
    EXPECT_EQ(1600000000, file.timestamp);

    // The exception is caught by hand because its text is compared too. ADD_FAILURE records a
    // failure without throwing, so it does not end up in the handler.
    try
    {
        cDirectoryWatcher::getFileInfo(at("nothing"));
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ("Get file information failed: No such file or directory: " + at("nothing"),
                  std::string(error.what()));
    }
}

TEST_F(DirectoryWatcherTest, RegisteringListsBreadthFirstInListingOrder)
{
    writeFile(at("b.wav"), "bb");
    writeFile(at("a.wav"), "a");
    writeFile(at("Sub/c.wav"), "ccc");
    writeFile(at("skip.txt"), "t");
    auto watcher = makeWatcher();
    std::vector<float> fractions;
    const auto records = watcher->addAllInPath(root(), root(), [&](float f) { fractions.push_back(f); });

    std::vector<std::pair<std::string, int>> expected;
    // Breadth first means that the root's own entries come first, in listing order, and the
    // content of Sub follows after them. With one file in Sub, its place is simply the end of the
    // list.
    for (const std::string& name : listingOrder(root()))
        if (name != "skip.txt")
            expected.emplace_back(name, kAdded);
    expected.emplace_back("Sub/c.wav", kAdded);
    EXPECT_EQ(expected, summary(records));
    for (const auto& record : records)
    {
        EXPECT_EQ(root(), record.basePath);
        EXPECT_EQ(record.relativePath == "Sub", record.isDirectory);
        EXPECT_EQ(record.relativePath == "Sub" ? 0u : record.relativePath == "Sub/c.wav" ? 3u
                                                : record.relativePath == "b.wav"     ? 2u
                                                                                     : 1u,
                  record.size);
    }
    // The four are a.wav, b.wav, Sub and Sub/c.wav. The root itself gets no entry, and neither
    // does the filtered skip.txt.
    EXPECT_EQ(4u, watcher->getDatabase().size());
    ASSERT_FALSE(fractions.empty());
    // Progress is reported from exactly 0 to exactly 1, so a caller can use the two values as
    // start and end.
    EXPECT_EQ(0.0f, fractions.front());
    EXPECT_EQ(1.0f, fractions.back());
}

TEST_F(DirectoryWatcherTest, UnchangedTreeGivesNothingAndMarksEveryEntrySeen)
{
    writeFile(at("a.wav"), "a");
    writeFile(at("Sub/c.wav"), "c");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    watcher->addWatchedPaths({root()});
    EXPECT_TRUE(watcher->getOfflineNotifications({}).empty());
    const tFileDatabase db = watcher->getDatabase();
    EXPECT_EQ(3u, db.size());
    // Registration left the entries at kAdded. The scan found each of them unchanged on disk and
    // set it to kNone, which tells seen entries from those that have vanished.
    for (const auto& entry : db)
        EXPECT_EQ(kNone, entry.second.action) << entry.second.relativePath;
}

TEST_F(DirectoryWatcherTest, SizeOnlyChangeIsFoundByAScanButNotByTheExternalResync)
{
    writeFile(at("a.wav"), "a");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    watcher->addWatchedPaths({root()});

    tFileDatabase external = watcher->getDatabase();
    // The external comparison looks at the time stamp alone, so a wrong size of 999 is not taken
    // as a change. The tree holds one file, so begin() is that file.
    external.begin()->second.size = 999;
    EXPECT_TRUE(watcher->resyncExternalDb(external).empty());

    // The text grows from 1 to 6 bytes while the time stays the same, so only a comparison of
    // sizes can find this change.
    writeFile(at("a.wav"), "longer", 1600000000);
    const auto records = watcher->getOfflineNotifications({});
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("a.wav", records[0].relativePath);
    EXPECT_EQ(kModified, records[0].action);
    EXPECT_EQ(6u, records[0].size);
    EXPECT_EQ(6u, watcher->getDatabase().at(directoryWatcherKey(at("a.wav"))).size);

    // The opposite case: the size stays at 6 bytes and only the time moves, which must count as a
    // modification as well.
    writeFile(at("a.wav"), "longer", 1700000000);
    const auto touched = watcher->getOfflineNotifications({});
    ASSERT_EQ(1u, touched.size());
    EXPECT_EQ(1700000000, touched[0].timestamp);
}

TEST_F(DirectoryWatcherTest, OfflineScanReportsNewFilesAndRemovedOnes)
{
    writeFile(at("a.wav"), "a");
    writeFile(at("Old/x.wav"), "x");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    watcher->addWatchedPaths({root()});
    fs::remove_all(at("Old"));
    writeFile(at("New/y.wav"), "y");

    auto records = summary(watcher->getOfflineNotifications({}));
    // Additions come before removals, but the order within each group is not part of the contract.
    // The two halves are therefore sorted separately, which still shows a removal placed among the
    // additions.
    std::sort(records.begin(), records.begin() + 2);
    const std::vector<std::pair<std::string, int>> expectedHead{{"New", kAdded}, {"New/y.wav", kAdded}};
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(expectedHead, (std::vector<std::pair<std::string, int>>(records.begin(), records.begin() + 2)));
    std::sort(records.begin() + 2, records.end());
    EXPECT_EQ((std::pair<std::string, int>{"Old", kRemoved}), records[2]);
    EXPECT_EQ((std::pair<std::string, int>{"Old/x.wav", kRemoved}), records[3]);
    EXPECT_FALSE(known(*watcher, "Old/x.wav"));
    EXPECT_TRUE(known(*watcher, "New/y.wav"));
}

TEST_F(DirectoryWatcherTest, DeletedRootIsReportedRemovedAndNotCounted)
{
    const std::string first = temp / "a-root";
    const std::string second = temp / "b-root";
    writeFile(first + "/one.wav", "1");
    writeFile(first + "/Sub/two.wav", "2");
    writeFile(second + "/three.wav", "3");
    auto watcher = makeWatcher();
    watcher->addAllInPath(first, first, {});
    watcher->addAllInPath(second, second, {});
    watcher->addWatchedPaths({first, second});
    fs::remove_all(first);

    std::vector<std::tuple<int, int, std::string>> calls;
    // The callback gets the fraction, the index of the root being scanned, the number of roots and
    // the folder at hand.
    const auto records = watcher->getOfflineNotifications(
        [&](float, int index, int count, boost::filesystem::path folder) {
            calls.emplace_back(index, count, folder.string());
        });
    // The three are one.wav, Sub and Sub/two.wav. Everything known below the deleted root is
    // reported, not just the root's direct entries.
    ASSERT_EQ(3u, records.size());
    for (const auto& record : records)
    {
        EXPECT_EQ(first, record.basePath);
        EXPECT_EQ(kRemoved, record.action);
    }
    const tFileDatabase db = watcher->getDatabase();
    ASSERT_EQ(1u, db.size());
    EXPECT_EQ(second, db.begin()->second.basePath);
    ASSERT_FALSE(calls.empty());
    // The total stays at 2, the number of watched roots, while the index skips the missing one:
    // the second root is scanned as index 0. The closing call has index 1 and an empty folder.
    EXPECT_EQ((std::make_tuple(0, 2, second)), calls.front()) << "the missing root takes no index";
    EXPECT_EQ((std::make_tuple(1, 2, std::string())), calls.back());
}

TEST_F(DirectoryWatcherTest, NoWatchedRootRemovesEverything)
{
    writeFile(at("a.wav"), "a");
    writeFile(at("Sub/b.wav"), "b");
    auto watcher = makeWatcher();
    // The entries are registered but no root is watched. They belong to no scanned root, so the
    // scan counts a.wav, Sub and Sub/b.wav as removed although they are still on disk.
    watcher->addAllInPath(root(), root(), {});
    std::vector<std::tuple<float, int, int, std::string>> calls;
    const auto records = watcher->getOfflineNotifications(
        [&](float f, int index, int count, boost::filesystem::path folder) {
            calls.emplace_back(f, index, count, folder.string());
        });
    EXPECT_EQ(3u, records.size());
    for (const auto& record : records)
        EXPECT_EQ(kRemoved, record.action);
    EXPECT_TRUE(watcher->getDatabase().empty());
    ASSERT_EQ(1u, calls.size());
    // Without a root to scan there is a single call: fraction 1, index -1, count 0 and an empty
    // folder. A progress display must not use that index or divide by that count.
    EXPECT_EQ((std::make_tuple(1.0f, -1, 0, std::string())), calls[0]);
}

TEST_F(DirectoryWatcherTest, DotUnderscoreFolderIsNotEnteredAndItsOldEntriesAreRemoved)
{
    writeFile(at("._Old/x.wav"), "x");
    writeFile(at("._Old/y.wav"), "y");
    writeFile(at("a.wav"), "a");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    // Registration does not go into a folder whose name starts with "._", so its files are not
    // known even though they end in .wav.
    EXPECT_FALSE(known(*watcher, "._Old/y.wav"));
    // Plants an entry such as an older database could hold. The call also adds the parent folder,
    // which makes two stale entries.
    watcher->addToInternalCache(cFileAttribute(root(), "._Old/x.wav", 1600000000, 1, false, kNone));
    watcher->addWatchedPaths({root()});

    // Both entries go although the folder and its files are still on disk, because the scan does
    // not reach them. y.wav was not in the database and so is not reported.
    auto records = summary(watcher->getOfflineNotifications({}));
    std::sort(records.begin(), records.end());
    const std::vector<std::pair<std::string, int>> expected{{"._Old", kRemoved}, {"._Old/x.wav", kRemoved}};
    EXPECT_EQ(expected, records);
    EXPECT_EQ(1u, watcher->getDatabase().size());
}

TEST_F(DirectoryWatcherTest, ExternalResyncComparesWithTheGivenList)
{
    writeFile(at("both.wav"), "b");
    writeFile(at("internal.wav"), "i");
    writeFile(at("touched.wav"), "t");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});

    tFileDatabase external;
    // The time matches the file and only the size is wrong, so this one must give no record. The
    // touched file differs in time, the gone one exists in this list alone, and internal.wav is
    // missing from it.
    const cFileAttribute both(root(), "both.wav", 1600000000, 77, false, kNone);
    const cFileAttribute touched(root(), "touched.wav", 1500000000, 1, false, kNone);
    const cFileAttribute gone(root(), "gone.wav", 1400000000, 5, false, kNone);
    for (const auto& record : {both, touched, gone})
        external[cDirectoryWatcher::getFullPath(record)] = record;
    const tFileDatabase before = watcher->getDatabase();

    const auto records = watcher->resyncExternalDb(external);
    ASSERT_EQ(3u, records.size());
    // The addition and the modification may come in either order, so these two are sorted. The
    // removal has a fixed place after them.
    auto head = summary({records[0], records[1]});
    std::sort(head.begin(), head.end());
    const std::vector<std::pair<std::string, int>> expectedHead{{"internal.wav", kAdded},
                                                                {"touched.wav", kModified}};
    EXPECT_EQ(expectedHead, head);
    EXPECT_EQ("gone.wav", records[2].relativePath);
    EXPECT_EQ(root(), records[2].basePath);
    EXPECT_EQ(kRemoved, records[2].action);
    // The file is not on disk, so time and size of a removal come from the given list's own entry.
    EXPECT_EQ(1400000000, records[2].timestamp);
    EXPECT_EQ(5u, records[2].size);

    // The call alters the list it is given: afterwards a single entry with an empty relative path
    // is left. A caller who needs the list again has to keep a copy.
    ASSERT_EQ(1u, external.size());
    EXPECT_TRUE(external.begin()->second.relativePath.empty());
    // The watcher's own database only serves for comparison. Its entry count stays the same, and
    // the actions are still kAdded, not the kNone that an offline scan would leave.
    EXPECT_EQ(before.size(), watcher->getDatabase().size());
    for (const auto& entry : watcher->getDatabase())
        EXPECT_EQ(kAdded, entry.second.action);
}

TEST_F(DirectoryWatcherTest, InternalResyncCopiesTheGivenList)
{
    auto watcher = makeWatcher();
    tFileDatabase given;
    const cFileAttribute record(root(), "x.wav", 3, 4, false, kModified);
    given[cDirectoryWatcher::getFullPath(record)] = record;
    given.max_load_factor(0.5f);
    // Copies the entries as they are, without looking at the disk: x.wav does not exist here and
    // still keeps its action kModified. The load factor set above belongs to the given table and
    // must not affect the content.
    watcher->resyncInternalDb(given);
    const tFileDatabase db = watcher->getDatabase();
    ASSERT_EQ(1u, db.size());
    EXPECT_EQ(kModified, db.begin()->second.action);
}

TEST_F(DirectoryWatcherTest, LinkBackToAnAncestorListsEachFolderOnce)
{
    writeFile(at("a.wav"), "a");
    writeFile(at("Sub/b.wav"), "b");
    // Followed blindly, this link would lead through Sub/up/Sub/up and so on without end. The link
    // is listed as an entry, but the folder it leads to has been visited and is not entered again.
    fs::create_directory_symlink(root(), at("Sub/up"));
    auto watcher = makeWatcher();
    const auto records = summary(watcher->addAllInPath(root(), root(), {}));
    for (const auto& record : records)
        EXPECT_EQ(std::string::npos, record.first.find("up/")) << record.first;
    EXPECT_EQ(4u, records.size()) << "a.wav, Sub, Sub/b.wav and the link itself";
    watcher->addWatchedPaths({root()});

    // A second link made after registration is found by the scan, which must end too.
    fs::create_directory_symlink(at("Sub"), at("Sub/again"));
    // The new link points to the folder that contains it. One record for the link is expected, and
    // none for b.wav seen through it.
    const auto changes = summary(watcher->getOfflineNotifications({}));
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ((std::pair<std::string, int>{"Sub/again", kAdded}), changes[0]);
}

TEST_F(DirectoryWatcherTest, StopRequestFromProgressEndsTheScanAndFreesTheDatabase)
{
    // Derives from std::runtime_error, the type that failed file lookups throw as well. The scan
    // reports those and goes on, so the test shows that an exception coming from the progress
    // callback is told apart and passed to the caller.
    struct xStopRequested : std::runtime_error
    {
        xStopRequested() : std::runtime_error("stop requested") {}
    };
    writeFile(at("a.wav"), "a");
    writeFile(at("Sub/b.wav"), "b");
    auto watcher = makeWatcher();
    watcher->addAllInPath(root(), root(), {});
    watcher->addWatchedPaths({root()});
    writeFile(at("new.wav"), "n");
    int calls = 0;
    EXPECT_THROW(watcher->getOfflineNotifications([&](float, int, int, boost::filesystem::path) {
        // Throwing at the second call makes sure that the scan is under way and not just starting
        // when it is ended.
        if (++calls == 2)
            throw xStopRequested();
    }),
                 xStopRequested);
    EXPECT_TRUE(events.getErrors().empty()) << "a stop is no scan error";

    // The database is asked from another thread, because a lock left behind by the aborted scan
    // would make that thread wait. The timed wait turns such a hang into a failed assertion.
    auto other = std::async(std::launch::async, [&] { return watcher->getDatabase().size(); });
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30)));
}

TEST_F(DirectoryWatcherTest, ScanErrorsOfOneItemAreReportedAndTheScanGoesOn)
{
    writeFile(at("a.wav"), "a");
    // The link's target does not exist, so the listing shows the name but reading its details
    // fails. The item is left out and reported once, while a.wav is still registered.
    fs::create_symlink(at("nowhere.wav"), at("dangling.wav"));
    auto watcher = makeWatcher();
    const auto records = summary(watcher->addAllInPath(root(), root(), {}));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a.wav", kAdded}}), records);
    const auto errors = events.getErrors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("Error in addAllInPath: Get file information failed: No such file or directory: " + at("dangling.wav"),
              errors[0].second);
}

TEST_F(DirectoryWatcherTest, IsInsideComparesElements)
{
    struct Case
    {
        const char* root;
        const char* path;
        bool inside;
    };
    // Paths are compared element by element and not as text: "/a/bc/d" begins with the characters
    // of "/a/b" but lies outside it. A path is not inside itself, and doubled or trailing
    // separators make no difference.
    const Case cases[] = {
        {"/a/b", "/a/b/c", true},       {"/a/b", "/a/b/c/d", true}, {"/a/b", "/a/b", false},
        {"/a/b", "/a/bc/d", false},     {"/a/b/", "/a/b/c", true},  {"/a/b", "/a//b/c", true},
        {"/a/Kick", "/a/Kicks/x", false}, {"/a/b", "/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, cDirectoryWatcher::isInside(c.root, c.path)) << c.root << " " << c.path;
}

TEST_F(DirectoryWatcherTest, RingOverflowIsReportedAndTheRecordDropped)
{
    auto watcher = makeWatcher();
    // The watcher has not been started, so nothing takes records out and the ring fills to its
    // exact capacity without an error.
    for (size_t i = 0; i < cDirectoryWatcher::kRingCapacity; ++i)
        ASSERT_TRUE(watcher->pushRawNotification(raw("/r/" + std::to_string(i), kAdded)));
    EXPECT_TRUE(events.getErrors().empty());
    // One record too many is refused with false, and the error asks for a resync because a change
    // on disk has now been lost.
    EXPECT_FALSE(watcher->pushRawNotification(raw("/r/last", kAdded)));
    EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, "Notification buffer overflow"}}),
              events.getErrors());
}

// Finished notifications nobody takes cannot grow past what a script can take as one text: past the record cap or
// the byte cap the list goes, once reported as needing a resync, and the next records are kept again.
TEST_F(DirectoryWatcherTest, NotificationListOverflowIsReportedAndTheListDropped)
{
    struct Case
    {
        const char* name;
        size_t nameLength;
    };
    // Names of 8 characters aim at the cap on the number of records, names of 4000 at the cap on
    // their total bytes.
    for (const Case& c : {Case{"many short names", 8}, Case{"long names", 4000}})
    {
        SCOPED_TRACE(c.name);
        // The errors of both cases gather in the same object, so each case looks only at those
        // added after this point.
        const size_t before = events.getErrors().size();
        const auto newErrors = [&] {
            const auto all = events.getErrors();
            return std::vector<std::pair<bool, std::string>>(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                             all.end());
        };
        auto watcher = makeWatcher();
        size_t kept = 0;
        std::string path(c.nameLength, 'n');
        // The bound allows one push more than kMaxNotifications, which is just enough to go over
        // the record cap. If no cap works, the loop still ends and the check on the errors fails.
        while (newErrors().empty() && kept <= cDirectoryWatcher::kMaxNotifications)
        {
            // The number has eight digits for any count reached here, so it replaces eight
            // characters and the length stays the same. With kept at 12 the name starts with
            // 10000012.
            path.replace(0, 8, std::to_string(10000000 + kept)); // each name its own
            watcher->pushNotifications({cFileAttribute("/root", path, 0, 1, false, kAdded)});
            ++kept;
        }
        --kept; // the one that overflowed
        EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, "Notification list overflow"}}), newErrors());
        EXPECT_LE(kept, cDirectoryWatcher::kMaxNotifications);
        // Counts the relative names alone, so it is a lower bound of what the list held and must
        // fit under the cap.
        EXPECT_LE(kept * c.nameLength, cDirectoryWatcher::kMaxNotificationBytes);
        EXPECT_GT(kept, 1000u) << "a list of ordinary size is kept";
        EXPECT_EQ(1u, watcher->getDroppedNotificationLists());
        EXPECT_TRUE(watcher->takeNotifications().empty());

        // The overflow leaves no lasting state: the next record is kept, and the closing check
        // shows that the error was not reported a second time.
        watcher->pushNotifications({cFileAttribute("/root", "after.wav", 0, 1, false, kAdded)});
        EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"after.wav", kAdded}}),
                  summary(watcher->takeNotifications()));
        EXPECT_EQ(1u, newErrors().size());
    }
}

// The live road is capped too: a folder copied in whose entries do not fit drops the list.
TEST_F(DirectoryWatcherTest, ConcurrentFolderCopiedIntoAFullListOverflowsIt)
{
    writeFile(at("Library/a.wav"), "a");
    writeFile(at("Library/b.wav"), "b");
    auto watcher = makeWatcher();
    fs::create_directories(root());
    watcher->addWatchedPaths({root()});
    ASSERT_EQ(2, watcher->start());
    std::vector<cFileAttribute> waiting;
    // Stops one record short of the cap. The folder Library and its two files need three places,
    // so they cannot fit.
    for (size_t i = 0; i + 1 < cDirectoryWatcher::kMaxNotifications; ++i)
        waiting.emplace_back(root(), "old/" + std::to_string(i) + ".wav", 0, 1, false, kAdded);
    watcher->pushNotifications(waiting);
    ASSERT_TRUE(events.getErrors().empty());

    // Library was not registered, so the notifier treats it as new and lists its content itself.
    // One raw record thus leads to several notifications.
    watcher->pushRawNotification(raw(at("Library"), kAdded));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The overflow happens on the notifier's thread, so the test has to wait for it instead of
    // checking at once.
    while (events.getErrors().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, "Notification list overflow"}}), events.getErrors());
    EXPECT_TRUE(watcher->takeNotifications().empty());
    EXPECT_TRUE(known(*watcher, "Library/b.wav")) << "the database follows the disk all the same";
    EXPECT_EQ(0, watcher->stop());
}

TEST_F(DirectoryWatcherTest, StartAndStopAnswerTheirState)
{
    auto watcher = makeWatcher();
    // Stopping a watcher that does not run is allowed, answers 0 and makes no call into the
    // source.
    EXPECT_EQ(0, watcher->stop());
    watcher->addWatchedPaths({"/w"});
    EXPECT_EQ(2, watcher->start());
    EXPECT_EQ(2, watcher->start());
    // Both starts answer 2, but only the first reaches the source, which receives the paths
    // watched so far. The same goes for the two stops below: the source is stopped once.
    EXPECT_EQ((std::vector<std::string>{"add /w", "start /w"}), source->calls);
    EXPECT_EQ(0, watcher->stop());
    EXPECT_EQ(0, watcher->stop());
    EXPECT_EQ((std::vector<std::string>{"add /w", "start /w", "stop"}), source->calls);
}

TEST_F(DirectoryWatcherTest, ConcurrentStopDropsWaitingRecordsAndKeepsTheDatabase)
{
    writeFile(at("a.wav"), "a");
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    const tFileDatabase before = watcher->getDatabase();
    // Stop has to empty the ring after the source has ended. If the late record stayed behind, the
    // loop at the end would find one place taken and its last push would fail.
    source->pushOnStop = true; // a raw record that arrives after the notifier ended
    // This finished notification has not been taken when stop is called, and it is dropped. Its
    // time stamp of 1 must not turn up in the database either, which the comparison of time stamps
    // below would show.
    watcher->pushNotifications({cFileAttribute(root(), "a.wav", 1, 1, false, kModified)});
    EXPECT_EQ(0, watcher->stop());
    EXPECT_TRUE(watcher->takeNotifications().empty());
    const tFileDatabase after = watcher->getDatabase();
    EXPECT_EQ(before.size(), after.size());
    for (const auto& entry : before)
        EXPECT_EQ(entry.second.timestamp, after.at(entry.first).timestamp);
    // The ring is empty again: it takes its whole capacity.
    for (size_t i = 0; i < cDirectoryWatcher::kRingCapacity; ++i)
        ASSERT_TRUE(watcher->pushRawNotification(raw("/r/" + std::to_string(i), kAdded)));
}

TEST_F(DirectoryWatcherTest, ConcurrentRenameInsideARootGivesTheOldThenTheNewName)
{
    writeFile(at("a.wav"), "abc", 1500000000);
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    // Rewritten after registration and without an event, so disk and database disagree: 10 bytes
    // against 3. The expected 3 bytes and the older time show that the pair is filled from the
    // database.
    writeFile(at("a.wav"), "abcdefghij", 1700000000); // the pair carries what the database knew
    fs::rename(at("a.wav"), at("b.wav"));
    // Both halves go in with one call, so they stand next to each other in the ring.
    watcher->pushRawNotifications({raw(at("a.wav"), kRenamedOld), raw(at("b.wav"), kRenamedNew)});

    const auto records = drain(*watcher);
    ASSERT_EQ((std::vector<std::pair<std::string, int>>{{"a.wav", kRenamedOld}, {"b.wav", kRenamedNew}}),
              summary(records));
    for (const auto& record : records)
    {
        EXPECT_EQ(root(), record.basePath);
        EXPECT_EQ(1500000000, record.timestamp);
        EXPECT_EQ(3u, record.size);
    }
    EXPECT_FALSE(known(*watcher, "a.wav"));
    EXPECT_TRUE(known(*watcher, "b.wav"));
    EXPECT_EQ(0, watcher->stop());
}

// On a busy machine the kernel's two halves of a rename can come in two reads: the second a moment after the
// notifier ran out of records. They still make one rename, not a removal and an addition.
TEST_F(DirectoryWatcherTest, ConcurrentRenameHalvesInTwoPushesAMomentApartStillPair)
{
    writeFile(at("a.wav"), "abc", 1500000000);
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    fs::rename(at("a.wav"), at("b.wav"));
    watcher->pushRawNotifications({raw(at("a.wav"), kRenamedOld)});
    // The pause gives the notifier time to take the old name and find the ring empty. It has to
    // hold that name for a moment instead of reporting a removal straight away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    watcher->pushRawNotifications({raw(at("b.wav"), kRenamedNew)});
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a.wav", kRenamedOld}, {"b.wav", kRenamedNew}}),
              summary(drain(*watcher)));
    EXPECT_FALSE(known(*watcher, "a.wav"));
    EXPECT_TRUE(known(*watcher, "b.wav"));
    // An old name whose new one never comes is still a removal.
    fs::rename(at("b.wav"), temp / "b.wav");
    // The file has left the watched root, so no new name follows. What comes next is the sentinel
    // from drain, which must not be taken for the other half.
    watcher->pushRawNotifications({raw(at("b.wav"), kRenamedOld)});
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"b.wav", kRemoved}}), summary(drain(*watcher)));
    EXPECT_EQ(0, watcher->stop());
}

TEST_F(DirectoryWatcherTest, ConcurrentSingleEventsTable)
{
    struct Case
    {
        const char* name;
        std::function<void(DirectoryWatcherTest&)> onDisk;
        std::vector<std::pair<std::string, eAction>> pushed; // relative to the root; "" is the root itself
        std::vector<std::pair<std::string, int>> expected;
    };
    // Some rows turn the pushed action into another one, because the notifier goes by what it
    // knows and what is on disk. Creating a known file is a modification, modifying an unknown one
    // gives nothing, and half a rename becomes a removal or an addition. A new name that the
    // filter rejects counts as if the file had left.
    const Case cases[] = {
        {"moved out of every root", [](DirectoryWatcherTest& t) { fs::rename(t.at("a.wav"), t.temp / "a.wav"); },
         {{"a.wav", kRenamedOld}},
         {{"a.wav", kRemoved}}},
        {"moved in", [](DirectoryWatcherTest& t) { writeFile(t.at("n.wav"), "n"); },
         {{"n.wav", kRenamedNew}},
         {{"n.wav", kAdded}}},
        {"renamed to a filtered name", [](DirectoryWatcherTest& t) { fs::rename(t.at("a.wav"), t.at("a.txt")); },
         {{"a.wav", kRenamedOld}, {"a.txt", kRenamedNew}},
         {{"a.wav", kRemoved}}},
        {"create event of a known file", [](DirectoryWatcherTest&) {}, {{"a.wav", kAdded}}, {{"a.wav", kModified}}},
        {"modify event of an unknown file", [](DirectoryWatcherTest& t) { writeFile(t.at("u.wav"), "u"); },
         {{"u.wav", kModified}},
         {}},
        {"create event of a path that is gone", [](DirectoryWatcherTest&) {}, {{"gone.wav", kAdded}}, {}},
        {"removal of an unknown file", [](DirectoryWatcherTest&) {}, {{"gone.wav", kRemoved}}, {}},
        {"event of the root itself", [](DirectoryWatcherTest&) {}, {{"", kModified}}, {}},
        {"held old name then an unrelated record",
         [](DirectoryWatcherTest& t) {
             // The held name a.wav meets a record that is not its other half. It must come out as
             // a removal, and before the record for b.wav, so that the order of events is kept.
             fs::remove(t.at("a.wav"));
             writeFile(t.at("b.wav"), "changed", 1700000000);
         },
         {{"a.wav", kRenamedOld}, {"b.wav", kModified}},
         {{"a.wav", kRemoved}, {"b.wav", kModified}}},
        {"new file in a new folder", [](DirectoryWatcherTest& t) { writeFile(t.at("N/x.wav"), "x"); },
         {{"N", kAdded}},
         {{"N", kAdded}, {"N/x.wav", kAdded}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh tree and a fresh watcher, since earlier cases have moved
        // files and left sentinels behind.
        fs::remove_all(root());
        writeFile(at("a.wav"), "a");
        writeFile(at("b.wav"), "b");
        auto watcher = makeWatcher();
        startOnRoot(*watcher);
        // The disk changes before the record is pushed, because the notifier looks at the path
        // when it handles the record; a path that is not there yet would be ignored.
        c.onDisk(*this);
        std::vector<cFileAttribute> pushed;
        for (const auto& [relative, action] : c.pushed)
            pushed.push_back(raw(relative.empty() ? root() : at(relative), action));
        watcher->pushRawNotifications(pushed);
        EXPECT_EQ(c.expected, summary(drain(*watcher)));
        EXPECT_EQ(0, watcher->stop());
    }
    // Events for unknown or vanished paths are ordinary and must not be reported as errors in any
    // of the cases.
    EXPECT_TRUE(events.getErrors().empty());
}

TEST_F(DirectoryWatcherTest, ConcurrentMovedFolderGivesItsPairThenAPairPerEntry)
{
    writeFile(at("D/x.wav"), "x");
    writeFile(at("D/y.wav"), "yy");
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    fs::rename(at("D"), at("E"));
    watcher->pushRawNotifications({raw(at("D"), kRenamedOld), raw(at("E"), kRenamedNew)});

    // The entries' pairs queue behind what waits in the ring.
    const auto records = summary(collect(*watcher, 6));
    // Drain comes after collect, since a sentinel pushed earlier could overtake the entries'
    // pairs. Six records are expected: the folder's pair and one pair for each of the two files.
    // An empty result here shows that nothing further follows.
    EXPECT_TRUE(drain(*watcher).empty());
    ASSERT_EQ(6u, records.size());
    EXPECT_EQ((std::pair<std::string, int>{"D", kRenamedOld}), records[0]);
    EXPECT_EQ((std::pair<std::string, int>{"E", kRenamedNew}), records[1]);
    std::vector<std::pair<std::string, int>> pairs;
    // Steps from pair to pair: the old name stands at i and the new one at i + 1. Cutting off the
    // first letter leaves the part both share, so "D/x.wav" must be followed by "E/x.wav".
    for (size_t i = 2; i < 6; i += 2)
    {
        EXPECT_EQ(kRenamedOld, records[i].second);
        EXPECT_EQ(kRenamedNew, records[i + 1].second);
        EXPECT_EQ("D" + records[i].first.substr(1), records[i].first);
        EXPECT_EQ("E" + records[i].first.substr(1), records[i + 1].first);
        pairs.push_back(records[i]);
    }
    // The order in which the entries are moved is not fixed, only the order within a pair, so the
    // old names are sorted before they are compared.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ("D/x.wav", pairs[0].first);
    EXPECT_EQ("D/y.wav", pairs[1].first);
    for (const char* gone : {"D", "D/x.wav", "D/y.wav"})
        EXPECT_FALSE(known(*watcher, gone)) << gone;
    for (const char* there : {"E", "E/x.wav", "E/y.wav"})
        EXPECT_TRUE(known(*watcher, there)) << there;
    EXPECT_EQ(2u, watcher->getDatabase().at(directoryWatcherKey(at("E/y.wav"))).size);
    EXPECT_EQ(0, watcher->stop());
}

TEST_F(DirectoryWatcherTest, ConcurrentRemovedFolderReportsItsEntriesFirstAndSparesItsNeighbour)
{
    writeFile(at("Kick/1.wav"), "1");
    writeFile(at("Kick/2.wav"), "2");
    writeFile(at("Kick/3.wav"), "3");
    writeFile(at("Kicks/k.wav"), "k");
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    fs::remove_all(at("Kick"));
    // Only the folder's removal is pushed. The files below it are gone from disk, so the notifier
    // has to find them in its database.
    watcher->pushRawNotification(raw(at("Kick"), kRemoved));

    const auto records = drain(*watcher);
    ASSERT_EQ(4u, records.size());
    std::vector<std::string> files;
    // The entries come before their folder, so a receiver can clear a folder's content before the
    // folder itself. Their time and size are 0 and not the values last known.
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(kRemoved, records[i].action);
        EXPECT_EQ(0, records[i].timestamp);
        EXPECT_EQ(0u, records[i].size);
        files.push_back(records[i].relativePath);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"Kick/1.wav", "Kick/2.wav", "Kick/3.wav"}), files);
    EXPECT_EQ("Kick", records[3].relativePath);
    EXPECT_EQ(kRemoved, records[3].action);
    // The raw record had this flag at false and the folder no longer exists, so the kind has to
    // come from what was registered.
    EXPECT_TRUE(records[3].isDirectory);
    // "Kicks" begins with the text "Kick". It stays known only if entries are matched by path
    // element and not by text prefix.
    EXPECT_TRUE(known(*watcher, "Kicks"));
    EXPECT_TRUE(known(*watcher, "Kicks/k.wav"));
    EXPECT_EQ(0, watcher->stop());
}

TEST_F(DirectoryWatcherTest, ConcurrentInvalidRecordIsReported)
{
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    // The first record has no path and the second no action. Each is reported by itself with a
    // request to resync, since the change it stood for is unknown, and the notifier goes on to the
    // sentinel.
    watcher->pushRawNotifications({raw("", kAdded), raw(at("a.wav"), kNone)});
    EXPECT_TRUE(drain(*watcher).empty());
    EXPECT_EQ((std::vector<std::pair<bool, std::string>>{{true, "Invalid notification path or action type"},
                                                         {true, "Invalid notification path or action type"}}),
              events.getErrors());
    EXPECT_EQ(0, watcher->stop());
}

// True when built with a sanitizer, whose runtime opens files on first use of a check.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // The feature test stands in a nested condition because a preprocessor without __has_feature
    // could not parse the call, even beside a defined check in the same line.
    true;
#else
    false;
#endif
#else
    false;
#endif

TEST_F(DirectoryWatcherTest, ConcurrentUnlistableNewFolderDoesNotEndTheNotifier)
{
    auto watcher = makeWatcher();
    startOnRoot(*watcher);
    // Written after the start and without an event, so the folder is unknown to the watcher until
    // its record is pushed below.
    writeFile(at("Locked/x.wav"), "x");
    drain(*watcher); // the notifier is up and has run through a scan once

    // The new folder cannot be listed: without read permission, or, for a user who reads every folder, while
    // no file descriptor is left (the limit set to the lowest free descriptor number, which a new one would take).
    const bool root = ::geteuid() == 0;
    if (root && kSanitized)
        GTEST_SKIP() << "needs a folder it cannot read, or no sanitizer runtime";
    // Read on both roads, because the limit is put back further down whether it was lowered or
    // not.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    if (root)
    {
        // dup returns the lowest free descriptor number, and closing it makes that number free
        // again. If it is 7, then 0 to 6 are in use; a limit of 7 allows just those numbers, so
        // the next open fails while the open ones keep working.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    }
    else
    {
        fs::permissions(at("Locked"), fs::perms::none);
    }
    watcher->pushRawNotification(raw(at("Locked"), kAdded));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This failure is looked for in the captured trace output and not in the error callback. The
    // loop ends with the first match or at the deadline.
    while (!capture.anyContains("Error handling notification") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Has to come before drain, which writes a sentinel file and so needs a free descriptor. The
    // permissions are put back next, so that the folder can be listed and removed again.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    fs::permissions(at("Locked"), fs::perms::owner_all);
    EXPECT_TRUE(capture.anyContains("Error handling notification " + at("Locked")));
    // The sentinel shows that the notifier's thread survived the failed listing. The result is
    // empty, so nothing is reported for the locked folder itself.
    EXPECT_TRUE(drain(*watcher).empty()) << "the sentinel still arrives";
    EXPECT_EQ(0, watcher->stop());
}

} // namespace
