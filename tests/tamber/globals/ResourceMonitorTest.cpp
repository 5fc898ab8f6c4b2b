// The resource monitor on a temporary domain tree: registration and offline
// comparison, the store objects it writes, the services' table of monitors,
// and live changes seen through inotify.
#include "tamber/globals/ResourceMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <lua.hpp>
#include <thread>

#include "TamberGlobalsFixture.h"
#include "platform/model/ModelProgress.h"
#include "tamber/globals/LinuxDirectoryWatcher.h"

using namespace Vantor::FileSystem;
namespace fs = std::filesystem;

namespace
{

using tSummary = std::vector<std::tuple<std::string, std::string, int>>; // domain, name, action

// Keeps the order of the notifications and drops time, size and isDir, so a test can compare
// against literal tuples. Callers that don't rely on order sort the result first.
tSummary summary(const std::vector<cResourceMonitorNotification>& notifications)
{
    tSummary result;
    for (const auto& n : notifications)
        result.emplace_back(n.domain, n.name, n.action);
    return result;
}

// Keeps every value a string object takes, in order.
class cStringRecorder : public Model::iObserver
{
public:
    // The id is looked up once, here, so the named object must already be in the store when the
    // recorder is made; find gives -1 for an unknown name. Tests therefore build the recorder
    // after the monitor, the progress handler or the test itself has created the string.
    cStringRecorder(const Model::pStore& store, const char* name) : store(store), id(store->find(name))
    {
        handle = store->createObserverHandle(this, true, -1);
        store->addListener(handle, id, 0, nullptr, true);
    }
    // Releases the handle while mutex and values still exist. Members are destroyed in reverse
    // order of declaration, so without this reset those two would be gone before the handle.
    ~cStringRecorder() override { handle.reset(); }
    void objectChanged(int changed, int) override
    {
        // Reads the text before taking the lock, so the recorder's mutex is never held during a
        // call into the store.
        std::string text;
        store->getString(changed, text);
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(text);
    }
    std::vector<std::string> get()
    {
        // Hands out a copy under the lock, as objectChanged may be appending on another thread
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }

private:
    Model::pStore store;
    int id;
    Model::ObserverHandle handle;
    std::mutex mutex;
    std::vector<std::string> values;
};

// A source whose start waits until the test lets it go.
class cHeldSource : public iDirectoryEventSource
{
public:
    // The release future is shared and held by value, but entered is kept by reference: the
    // promise has to outlive the source.
    explicit cHeldSource(std::shared_future<void> release, std::promise<void>& entered)
        : release(std::move(release)), entered(entered)
    {
    }
    void start(const std::set<boost::filesystem::path>&) override
    {
        // Signals first and blocks afterwards, so whoever waits on entered knows that start is in
        // progress and not yet done. A promise can be set once; a second start with the same
        // promise would throw std::future_error.
        entered.set_value();
        release.wait();
    }
    void stop() override {}
    void addPaths(const std::set<boost::filesystem::path>&) override {}
    void removePaths(const std::set<boost::filesystem::path>&) override {}

private:
    std::shared_future<void> release;
    std::promise<void>& entered;
};

// Runs a monitor against a "user" domain folder and an "outside" folder that is never registered.
// The prefixes given in SetUp and make() decide the store names: "RM" leads to RMNotifyCount and
// RMLastError, "P" to PItemDescription. Live tests call goOnline(), change files and then compare
// what drain() returns; offline tests call the monitor directly.
class ResourceMonitorTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        services = globals(); // the table of monitors lives with the services object
        setLogPath(f / "Brindle Plugin Log.txt");
        store = Model::createStore(256);
        progress = std::make_unique<Model::cProgressHandler>(store, "P");
        fs::create_directories(user());
        fs::create_directories(outside());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the monitor and the progress handler work on the store, so they
        // are let go before it, and the services object outlives the monitor it made.
        monitor.reset();
        progress.reset();
        store.reset();
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    // A second call with the same name gives back the same monitor while one is alive. Files with
    // other extensions are not reported, which is why the tests write .wav and .txt files.
    std::shared_ptr<iResourceMonitor> make(const std::string& name = "test")
    {
        return services->createResourceMonitor(name, store, "RM", {".wav", ".txt"});
    }
    // Needs a monitor to be set. The cast is to a reference, so a different implementation throws
    // std::bad_cast instead of yielding a null pointer.
    cResourceMonitor& concrete() { return dynamic_cast<cResourceMonitor&>(*monitor); }

    std::string user() const
    {
        std::string folder = folderOf("user");
        // Drops the closing separator, so that user() + "/a.wav" has a single slash and the folder
        // itself is named without one.
        folder.pop_back();
        return folder;
    }
    std::string outside() const { return f / "outside"; }
    void writeUser(const std::string& name, const std::string& text) const { write("user", name, text); }

    float count(const Model::pStore& in) const { return in->getFloat(in->find("RMNotifyCount")); }
    std::string lastError(const Model::pStore& in) const
    {
        std::string text;
        in->getString(in->find("RMLastError"), text);
        return text;
    }

    /** Takes notifications (without a list) until pred holds for all taken so far, waiting on NotifyCount. */
    tSummary collectUntil(const std::function<bool(const tSummary&)>& pred)
    {
        tSummary all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true)
        {
            // Read before the notifications are taken. A change that arrives between the take and
            // the wait below then already differs from seen and ends the wait at once; read
            // afterwards, it would go unnoticed until the next change or the deadline.
            const float seen = count(store);
            for (const auto& item : summary(monitor->getNotifications(nullptr, *progress)))
                all.push_back(item);
            // Tested before the deadline, so records that complete the set in the last round still
            // count as success.
            if (pred(all))
                return all;
            if (std::chrono::steady_clock::now() > deadline)
            {
                // Records the failure without leaving the test, and the caller gets what has come
                // so far for its own comparison.
                ADD_FAILURE() << "timed out; got " << all.size() << " records";
                return all;
            }
            // Leaves on a new count or at the deadline. In the second case the outer loop takes
            // notifications once more before it reports the timeout.
            while (count(store) == seen && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    /** Records taken until the given (name, action) has come, the sentinel's own records left out. */
    tSummary collectUntilSeen(const std::string& name, int action)
    {
        // The whole tuple must match, so a Modified record of the same file does not end the wait.
        // The result includes the matching record, which callers may read.
        tSummary all = collectUntil([&](const tSummary& s) {
            return std::find(s.begin(), s.end(), std::make_tuple(std::string("user"), name, action)) != s.end();
        });
        return all;
    }
    /** Everything that comes before a new sentinel file shows up. */
    tSummary drain()
    {
        // The counter gives each call a fresh file name, so an Added record can't be mistaken for
        // that of an earlier sentinel. The .txt ending is one that make() lets through. Written
        // last, the sentinel marks the end: once its Added record is there, the changes made
        // before it have been taken too.
        const std::string name = "zz-sentinel-" + std::to_string(++sentinels) + ".txt";
        writeUser(name, "s");
        tSummary all = collectUntilSeen(name, kAdded);
        tSummary before;
        for (const auto& item : all)
            if (std::get<1>(item).rfind("zz-sentinel-", 0) != 0)
                before.push_back(item);
        return before;
    }
    static tSummary only(const tSummary& all, const std::string& prefix)
    {
        tSummary kept;
        for (const auto& item : all)
            if (std::get<1>(item).rfind(prefix, 0) == 0)
                kept.push_back(item);
        return kept;
    }
    void goOnline()
    {
        // Registration comes first so that files already there are known, and overwriting one
        // later gives Modified, not Added. Registering also queues an Added record per entry; the
        // getNotifications call takes these away so that the test sees just its own changes.
        monitor = make();
        monitor->addMonitoredResources({"user"}, *progress);
        monitor->getNotifications(nullptr, *progress);
        monitor->addWatchedResources({"user"});
        monitor->startMonitoring();
        ASSERT_TRUE(monitor->isOnline());
    }

    std::shared_ptr<cTamberGlobals> services;
    Model::pStore store;
    std::unique_ptr<Model::cProgressHandler> progress;
    std::shared_ptr<iResourceMonitor> monitor;
    int sentinels = 0;
};

using U = std::tuple<std::string, std::string, int>;

// The numbers in the expected records are action codes: 1 added, 2 removed, 3 modified, 4 renamed
// from, 5 renamed to.
TEST_F(ResourceMonitorTest, ConcurrentLiveFileChanges)
{
    goOnline();
    writeUser("a.wav", "abc");
    EXPECT_EQ((tSummary{U{"user", "a.wav", 1}}), drain()) << "a new file is one record, not added then modified";

    fs::remove(user() + "/a.wav");
    EXPECT_EQ((tSummary{U{"user", "a.wav", 2}}), drain());

    writeUser("b.wav", "b");
    // Takes the Added record of b.wav away, leaving the rename pair alone in the next comparison.
    drain();
    fs::rename(user() + "/b.wav", user() + "/c.wav");
    EXPECT_EQ((tSummary{U{"user", "b.wav", 4}, U{"user", "c.wav", 5}}), drain());

    // The file is written outside and then moved in. With the move's other half outside the
    // watched tree, it has to arrive as a plain Added; the move out below is likewise a plain
    // Removed.
    std::ofstream(outside() + "/in.wav") << "in";
    fs::rename(outside() + "/in.wav", user() + "/in.wav");
    EXPECT_EQ((tSummary{U{"user", "in.wav", 1}}), drain());

    fs::rename(user() + "/in.wav", outside() + "/out.wav");
    EXPECT_EQ((tSummary{U{"user", "in.wav", 2}}), drain());
}

TEST_F(ResourceMonitorTest, ConcurrentNewFolderWithFilesAndFolderRemoval)
{
    goOnline();
    fs::create_directory(user() + "/D");
    for (const char* name : {"1.wav", "2.wav", "3.wav"})
        std::ofstream(user() + "/D/" + name) << name;
    const tSummary added = collectUntil([](const tSummary& s) {
        int firsts = 0;
        for (const auto& item : s)
            firsts += std::get<2>(item) == 1 ? 1 : 0;
        // Four Added records are due: the folder and its three files. The count ignores names, so
        // a duplicate would end the wait early and then leave the set of names below short.
        return firsts >= 4;
    });
    std::set<std::string> addedNames;
    for (const auto& [domain, name, action] : added)
    {
        // A file can be noticed between its creation and the write that follows, so a Modified
        // record beside the Added one is accepted.
        EXPECT_TRUE(action == 1 || action == 3) << name << " " << action;
        if (action == 1)
            addedNames.insert(name);
    }
    EXPECT_EQ((std::set<std::string>{"D", "D/1.wav", "D/2.wav", "D/3.wav"}), addedNames);
    // Clears late Modified records, which would otherwise mix with the removals checked next.
    drain();

    fs::remove_all(user() + "/D");
    const tSummary removed = drain();
    ASSERT_EQ(4u, removed.size());
    std::set<std::string> files;
    // A folder can be deleted only once it is empty, so its record must come last, at index 3. The
    // order among the three files is left open.
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(2, std::get<2>(removed[i]));
        files.insert(std::get<1>(removed[i]));
    }
    EXPECT_EQ((std::set<std::string>{"D/1.wav", "D/2.wav", "D/3.wav"}), files);
    EXPECT_EQ((U{"user", "D", 2}), removed[3]);
}

TEST_F(ResourceMonitorTest, ConcurrentNamesComeBackByteIdenticalAndManyWritesGiveOneChange)
{
    writeUser("big.wav", "old");
    goOnline();
    // The literal is split because a hex escape takes in as many hex digits as follow: joined, the
    // letter e would become part of \x9f.
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93.wav";
    writeUser(name, "x");
    const tSummary created = collectUntilSeen(name, 1);
    EXPECT_EQ((U{"user", name, 1}), created.front());
    drain();

    {
        // The inner scope closes the stream before drain() writes its sentinel, so the end of the
        // writing comes ahead of it. The file existed before goOnline(), hence one Modified record
        // for a hundred flushed writes.
        std::ofstream out(user() + "/big.wav", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 100; ++i)
        {
            out << "chunk" << i;
            out.flush();
        }
    }
    EXPECT_EQ((tSummary{U{"user", "big.wav", 3}}), drain());
}

TEST_F(ResourceMonitorTest, ConcurrentSubFolderMovedOutIsForgotten)
{
    writeUser("S/x.wav", "x");
    goOnline();
    fs::rename(user() + "/S", outside() + "/S");
    const tSummary gone = drain();
    ASSERT_EQ(2u, gone.size());
    EXPECT_EQ((U{"user", "S/x.wav", 2}), gone[0]);
    EXPECT_EQ((U{"user", "S", 2}), gone[1]);

    // An inotify watch belongs to the directory itself, not to its path, and stays with it through
    // a move. A watch left on S would still report these two writes under the old name.
    std::ofstream(outside() + "/S/later.wav") << "later";
    std::ofstream(outside() + "/S/x.wav", std::ios::app) << "more";
    EXPECT_TRUE(drain().empty());
}

TEST_F(ResourceMonitorTest, ConcurrentOverflowSetsLastErrorInEveryInstance)
{
    monitor = make();
    Model::pStore second = Model::createStore(64);
    // This store is never passed to the monitor. It just holds an object called RMLastError, and
    // the error is expected to reach it all the same.
    second->setString(second->create("RMLastError", Model::kTypeString), "", -1);
    // An earlier error's text, so that the empty text written first is a change too.
    store->setString(store->find("RMLastError"), "earlier", -1);
    second->setString(second->find("RMLastError"), "earlier", -1);
    cStringRecorder firstValues(store, "RMLastError");
    cStringRecorder secondValues(second, "RMLastError");
    cDirectoryWatcher& watcher = concrete().getWatcher();
    // Fills the ring to its capacity while the monitor is not started, so that the next event
    // finds no room.
    for (size_t i = 0; i < cDirectoryWatcher::kRingCapacity; ++i)
        watcher.pushRawNotification(cFileAttribute("", "/nowhere/" + std::to_string(i), 0, 0, false, kAdded));

    // The real event the source cannot push.
    LinuxDirectoryWatcher source(watcher);
    source.start({user()});
    writeUser("one.wav", "1");
    const std::string expected = "{ needsResync = true, message = \"Notification buffer overflow\" }";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lastError(second) != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    source.stop();
    const std::vector<std::string> twoChanges{"", expected};
    const auto firstSeen = firstValues.get();
    // Only the first two changes are fixed: the text is emptied, then set. Writing one file can
    // raise several events, so more changes may follow.
    ASSERT_GE(firstSeen.size(), 2u);
    EXPECT_EQ(twoChanges, std::vector<std::string>(firstSeen.begin(), firstSeen.begin() + 2));
    const auto secondSeen = secondValues.get();
    ASSERT_GE(secondSeen.size(), 2u);
    EXPECT_EQ(twoChanges, std::vector<std::string>(secondSeen.begin(), secondSeen.begin() + 2));
}

TEST_F(ResourceMonitorTest, ErrorTextReadsBackThroughLua)
{
    // The last message puts a digit right after a zero byte. Lua 5.1 reads up to three digits
    // after a backslash, so a zero written as \0 before the 2 would come back as byte 2. It is
    // joined from pieces because a C string literal would end at the zero.
    for (const std::string& message : {std::string("Notification buffer overflow"),
                                      std::string("a \"quoted\" C:\\path\nwith a line end\r\tand\x01 bytes 7"),
                                      std::string("\n1") + std::string(1, '\0') + "2"})
    {
        const std::string text = makeResourceMonitorErrorText(false, message);
        lua_State* L = luaL_newstate();
        ASSERT_EQ(0, luaL_loadstring(L, ("return " + text).c_str())) << text;
        ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
        lua_getfield(L, -1, "message");
        size_t length = 0;
        const char* read = lua_tolstring(L, -1, &length);
        EXPECT_EQ(message, std::string(read, length));
        // The message string is still on top of the stack, so the table is now at -2.
        lua_getfield(L, -2, "needsResync");
        // The type is checked too, because a missing field is nil and would also convert to 0.
        EXPECT_TRUE(lua_isboolean(L, -1) && lua_toboolean(L, -1) == 0);
        lua_close(L);
    }
    EXPECT_EQ("{ needsResync = true, message = \"say \\\"hi\\\" \\\\\" }",
              makeResourceMonitorErrorText(true, "say \"hi\" \\"));
}

TEST_F(ResourceMonitorTest, StoreObjectsAreMadeOnceAndTheCountWraps)
{
    monitor = make();
    EXPECT_EQ("", lastError(store));
    EXPECT_EQ(0.0f, count(store));
    // Even an empty registration raises the count by one.
    EXPECT_TRUE(monitor->addMonitoredResources({}, *progress).empty());
    EXPECT_EQ(1.0f, count(store));

    // 16777215 is 2^24 - 1. A float can't hold 2^24 + 1, so a count that went on rising would get
    // stuck; the next step goes back to 0 instead.
    store->setFloat(store->find("RMNotifyCount"), 16777215.0f);
    monitor->addMonitoredResources({}, *progress);
    EXPECT_EQ(0.0f, count(store));

    Model::pStore other = Model::createStore(64);
    other->setString(other->create("XLastError", Model::kTypeString), "kept", -1);
    other->setFloat(other->create("XNotifyCount", Model::kTypeFloat), 42.0f);
    // Both objects exist already under the prefix "X", and constructing a monitor must leave their
    // values alone.
    cResourceMonitor keeps(createIOResourceInstance(f.roots), other, "X", {".wav"}, false);
    std::string text;
    other->getString(other->find("XLastError"), text);
    EXPECT_EQ("kept", text);
    EXPECT_EQ(42.0f, other->getFloat(other->find("XNotifyCount")));
}

TEST_F(ResourceMonitorTest, OfflineRegistrationAndComparisonWithTheCallersList)
{
    writeUser("a.wav", "a");
    writeUser("Sub/b.wav", "bb");
    writeUser("skip.doc", "d");
    monitor = make();
    const auto registered = monitor->addMonitoredResources({"user"}, *progress);
    tSummary sorted = summary(registered);
    std::sort(sorted.begin(), sorted.end());
    // Sorted by byte value, capitals come before small letters, so Sub precedes a.wav. The file
    // skip.doc is absent because its extension is not in the monitor's list.
    EXPECT_EQ((tSummary{U{"user", "Sub", 1}, U{"user", "Sub/b.wav", 1}, U{"user", "a.wav", 1}}), sorted);
    for (const auto& n : registered)
        EXPECT_EQ(n.name == "Sub/b.wav" ? 2u : n.name == "a.wav" ? 1u : 0u, n.size);

    // Without a list, offline: what the registration queued, then nothing.
    EXPECT_EQ(summary(registered), summary(monitor->getNotifications(nullptr, *progress)));
    EXPECT_TRUE(monitor->getNotifications(nullptr, *progress).empty());

    fs::remove(user() + "/Sub/b.wav");
    // A list is passed through a unique_ptr, with nullptr meaning no list. This one still names
    // Sub/b.wav, deleted just above, so the comparison should yield that single removal.
    auto list = std::make_unique<std::vector<cResourceMonitorNotification>>(registered);
    monitor->addWatchedResources({"user"});
    const auto changes = monitor->getNotifications(list, *progress);
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ("user", changes[0].domain);
    EXPECT_EQ("Sub/b.wav", changes[0].name);
    EXPECT_EQ(2, changes[0].action);
    // The file is gone, so the size of 2 has to come from what was recorded earlier.
    EXPECT_EQ(2u, changes[0].size);
}

TEST_F(ResourceMonitorTest, ConcurrentOnlineComparisonUsesTheWatchersDatabase)
{
    writeUser("same.wav", "s");
    writeUser("touched.wav", "t");
    writeUser("unlisted.wav", "u");
    goOnline();
    const tFileDatabase known = concrete().getWatcher().getDatabase();
    auto list = std::make_unique<std::vector<cResourceMonitorNotification>>();
    for (const auto& entry : known)
    {
        const cFileAttribute& record = entry.second;
        if (record.relativePath == "unlisted.wav")
            continue;
        // The bool counts as 1 for touched.wav, making its listed time one unit older than the
        // watcher's, and as 0 for the others. Sizes are all off by 5, yet same.wav must not be
        // reported: a differing size alone is no change.
        list->push_back({"user", record.relativePath, record.timestamp - (record.relativePath == "touched.wav"),
                         record.size + 5, record.isDirectory, 0});
    }
    list->push_back({"user", "gone.wav", 1, 1, false, 0});
    tSummary changes = summary(monitor->getNotifications(list, *progress));
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ((tSummary{U{"user", "gone.wav", 2}, U{"user", "touched.wav", 3}, U{"user", "unlisted.wav", 1}}),
              changes);
    EXPECT_TRUE(monitor->isOnline());
    EXPECT_EQ(known.size(), concrete().getWatcher().getDatabase().size()) << "the watcher's database stays";
}

TEST_F(ResourceMonitorTest, ProgressNamesTheDomainWhileScanningAndEndsFinished)
{
    writeUser("a.wav", "a");
    writeUser("Sub/b.wav", "b");
    monitor = make();
    cStringRecorder texts(store, "PItemDescription");
    const auto registered = monitor->addMonitoredResources({"user"}, *progress);
    std::vector<std::string> seen = texts.get();
    ASSERT_FALSE(seen.empty());
    // The recorder was attached before the registration, so the first text seen is the domain
    // being scanned and the last is the closing one.
    EXPECT_EQ("user", seen.front());
    EXPECT_EQ("Finished", seen.back());
    EXPECT_EQ(1.0f, store->getFloat(store->find("PItemProgress")));

    monitor->addWatchedResources({"user"});
    store->setString(store->find("PItemDescription"), "", -1);
    auto list = std::make_unique<std::vector<cResourceMonitorNotification>>(registered);
    monitor->getNotifications(list, *progress);
    seen = texts.get();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "user"), seen.end()) << "the offline scan names its domain";
    EXPECT_EQ("Finished", seen.back());
    EXPECT_EQ(0.0f, store->getFloat(store->find("PPassProgress")));
}

TEST_F(ResourceMonitorTest, ListEntryOfAnUnregisteredDomainIsRefusedBeforeAnythingChanges)
{
    writeUser("a.wav", "a");
    monitor = make();
    const auto registered = monitor->addMonitoredResources({"user"}, *progress);
    monitor->addWatchedResources({"user"});
    const size_t known = concrete().getWatcher().getDatabase().size();

    auto bad = std::make_unique<std::vector<cResourceMonitorNotification>>(registered);
    // The unregistered entry stands last, after valid ones. Handling entries one by one would have
    // processed those before failing, which the database size below and the later call with a good
    // list would help to show.
    bad->push_back({"cache", "other.wav", 1, 1, false, 0});
    try
    {
        monitor->getNotifications(bad, *progress);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        EXPECT_EQ("unordered_map::at: key not found", std::string(error.what()));
    }
    EXPECT_EQ(known, concrete().getWatcher().getDatabase().size());

    auto good = std::make_unique<std::vector<cResourceMonitorNotification>>(registered);
    EXPECT_TRUE(monitor->getNotifications(good, *progress).empty());
}

TEST_F(ResourceMonitorTest, ChangesOfADomainRemovedMeanwhileAreSkippedAndTheOthersArrive)
{
    writeUser("a.wav", "a");
    write("cache", "c.wav", "c");
    monitor = make();
    monitor->addMonitoredResources({"user", "cache"}, *progress);
    // The records of both domains are still queued at this point, so taking them must pass over
    // those of cache without throwing.
    monitor->removeWatchedResources({"cache"});
    EXPECT_EQ((tSummary{U{"user", "a.wav", 1}}), summary(monitor->getNotifications(nullptr, *progress)));
}

TEST_F(ResourceMonitorTest, RemovingForgetsEntriesAndUpdatingKeepsThem)
{
    writeUser("a.wav", "a");
    write("cache", "c.wav", "c");
    monitor = make();
    monitor->addMonitoredResources({"user", "cache"}, *progress);
    monitor->addWatchedResources({"user", "cache"});
    cDirectoryWatcher& watcher = concrete().getWatcher();
    EXPECT_EQ(2u, watcher.getWatchedPaths().size());
    EXPECT_EQ(2u, watcher.getDatabase().size());

    // Updating replaces the set of watched paths, so user drops out of it, while the database
    // keeps both files. Removing, further down, also deletes the domain's entries.
    monitor->updateWatchedResources({"cache"});
    EXPECT_EQ(std::set<boost::filesystem::path>{folderOf("cache").substr(0, folderOf("cache").size() - 1)},
              watcher.getWatchedPaths());
    EXPECT_EQ(2u, watcher.getDatabase().size());

    monitor->removeWatchedResources({"cache"});
    EXPECT_TRUE(watcher.getWatchedPaths().empty());
    const tFileDatabase left = watcher.getDatabase();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ("a.wav", left.begin()->second.relativePath);
}

TEST_F(ResourceMonitorTest, ConcurrentStartAndStopStates)
{
    monitor = make();
    monitor->startMonitoring();
    // Repeating a start or a stop in a settled state is accepted; the exceptions below belong to a
    // start that is still running.
    monitor->startMonitoring();
    EXPECT_TRUE(monitor->isOnline());
    monitor->stopMonitoring();
    monitor->stopMonitoring();
    EXPECT_FALSE(monitor->isOnline());

    std::promise<void> release;
    std::promise<void> entered;
    std::shared_future<void> released = release.get_future().share();
    // The promises are declared before this monitor and so outlive the source that refers to them.
    cResourceMonitor held(createIOResourceInstance(f.roots), store, "RM", {".wav"}, false,
                          [&](cDirectoryWatcher&) { return std::make_unique<cHeldSource>(released, entered); });
    auto starting = std::async(std::launch::async, [&] { held.startMonitoring(); });
    // Waits until the other thread is inside the source's start. Without this, stopMonitoring
    // could run before the start had begun and would not throw.
    entered.get_future().wait();
    try
    {
        held.stopMonitoring();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ("Could not stop dir monitor!", std::string(error.what()));
    }
    try
    {
        held.startMonitoring();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ("Could not start dir monitor!", std::string(error.what()));
    }
    // Must come before starting.get(), which would otherwise wait forever on the blocked start.
    release.set_value();
    starting.get();
    EXPECT_TRUE(held.isOnline());
    held.stopMonitoring();
}

TEST_F(ResourceMonitorTest, ConcurrentServicesShareOneMonitorPerName)
{
    monitor = make("shared");
    Model::pStore second = Model::createStore(64);
    second->setFloat(second->create("RMNotifyCount", Model::kTypeFloat), 0.0f);
    std::shared_ptr<iResourceMonitor> again =
        services->createResourceMonitor("shared", second, "Other", {".txt"});
    EXPECT_EQ(monitor.get(), again.get());
    // The name was already taken, so the second call's prefix is not used and no object is made
    // for it.
    EXPECT_EQ(-1, second->find("OtherNotifyCount"));
    EXPECT_NE(monitor.get(), make("different").get());

    monitor->addWatchedResources({"user"});
    monitor->startMonitoring();
    writeUser("new.wav", "n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both stores have an RMNotifyCount, and a single file change is expected to raise the two of
    // them.
    while ((count(store) == 0.0f || count(second) == 0.0f) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(count(store), 0.0f);
    EXPECT_GT(count(second), 0.0f);
    monitor->stopMonitoring();

    iResourceMonitor* old = monitor.get();
    std::weak_ptr<iResourceMonitor> watch = monitor;
    monitor.reset();
    again.reset();
    // The services' table must not own its monitors: with the last two pointers gone the monitor
    // is destroyed, and the same name can be used to make another.
    EXPECT_TRUE(watch.expired());
    monitor = make("shared");
    EXPECT_TRUE(monitor != nullptr);
    (void)old;
}

TEST_F(ResourceMonitorTest, TraceSwitchFileTurnsOnTheWatchersTraceFile)
{
    // The switch file lies inside the user domain and is written before the monitor is made.
    writeUser("Settings/trace_resource_monitor.txt", "");
    writeUser("a.wav", "a");
    monitor = make();
    monitor->addMonitoredResources({"user"}, *progress);
    // Reads the trace while the monitor is still alive, so its lines must have reached the file by
    // the time the registration returns. The 1 after the name is the Added code.
    std::ifstream in(getSuffixedLogPath("DirectoryWatcher"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("OFFLINE:\t")) << text;
    EXPECT_NE(std::string::npos, text.find("\"a.wav\" 1\n")) << text;
}

} // namespace
