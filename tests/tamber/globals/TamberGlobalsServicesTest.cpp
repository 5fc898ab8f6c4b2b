#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "TamberGlobalsFixture.h"
#include "TamberLogInitializerTestHooks.h"
#include "tamber/resources/ResourceLock.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

class TamberGlobalsServicesTest : public TamberGlobalsFixture
{
protected:
    std::string lockFolder() const { return f / "locks/"; }
};

} // namespace

TEST_F(TamberGlobalsServicesTest, ConcurrentFirstUseBuildsOneObjectThatDiesWithItsLastHolder)
{
    setTraceFlag(true);
    pTamberGlobals first;
    pTamberGlobals second;
    std::thread a([&] { first = getTamberGlobals(); });
    std::thread b([&] { second = getTamberGlobals(); });
    a.join();
    b.join();

    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, countLines("Took cInterProcessInstallScopedLock 0"));
    EXPECT_EQ(first, getTamberGlobals());

    std::weak_ptr<iTamberGlobals> watch = first;
    first.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(cResourceLock("Vantor_Process/00", 0, lockFolder()).isTaken());
    second.reset();
    EXPECT_TRUE(watch.expired());
    // The slot is free again and the next use builds a new object.
    EXPECT_TRUE(cResourceLock("Vantor_Process/00", 0, lockFolder()).isTaken());
    EXPECT_EQ(1u, countLines("virtual cTamberGlobals::~cTamberGlobals()"));
}

TEST_F(TamberGlobalsServicesTest, SlotsAreTakenInOrderAndResetBuildsASecondObject)
{
    auto busy = std::make_unique<cResourceLock>("Vantor_Process/00", 0, lockFolder());
    ASSERT_TRUE(busy->isTaken());
    write("app", "here.txt", "x");

    auto old = globals();
    EXPECT_EQ(1, old->getProcessSlot());
    resetTamberGlobals();
    busy.reset();
    auto fresh = globals();
    EXPECT_NE(old, fresh);
    EXPECT_EQ(0, fresh->getProcessSlot());
    // The old object keeps working for its holders.
    EXPECT_TRUE(old->resourceExists("app", "here.txt", true));
    EXPECT_EQ(fresh, globals());
}

TEST_F(TamberGlobalsServicesTest, ListsLuaInitScriptsOfAppAndLuaSystemByBareName)
{
    write("app", "a.luaInit", "");
    write("app", "sub/deep/boot.LUAINIT", "");
    write("app", "sub/other.lua", "");
    writePack("app", "scripts.brik", L"packed.luaInit", "--");
    write("luasystem", "lib.luaInit", "");
    write("user", "mine.luaInit", "");

    const tLuaInitLists expected = {{"app", {"a.luaInit", "packed.luaInit", "boot.LUAINIT"}},
                                    {"luasystem", {"lib.luaInit"}}};
    auto services = globals();
    EXPECT_EQ(expected, services->getLuaInitFiles());
    // The user domain is registered for flat lookups but lists nothing.
    EXPECT_TRUE(services->resourceExists("user", "mine.luaInit", true));
}

TEST_F(TamberGlobalsServicesTest, MissingDomainFoldersGiveEmptyLists)
{
    const tLuaInitLists expected = {{"app", {}}, {"luasystem", {}}};
    EXPECT_EQ(expected, globals()->getLuaInitFiles());
}

TEST_F(TamberGlobalsServicesTest, CrashHookOnlyWithDoTraceInTheUserDomain)
{
    globals();
    EXPECT_EQ(nullptr, getCrashHandler());
    resetTamberGlobals();
    resetTamberLogInitializerForTesting();

    write("user", "Settings/do_trace.txt", "");
    globals();
    EXPECT_EQ(&crashLogging, getCrashHandler());
}

TEST_F(TamberGlobalsServicesTest, SharesTheLogInitializersInstanceAndDate)
{
    auto services = globals();
    pTamberLogInitializer log = getTamberLogInitializer();
    EXPECT_EQ(log->getResourceInstance().get(), services->getIOResourceInstance());
    EXPECT_EQ(log->getTimeStamp(), services->getStartDate());
}

TEST_F(TamberGlobalsServicesTest, GetResourceByKeySplitsSourceAndArguments)
{
    auto services = globals();
    const std::string base = services->makeResourceKey(0, "app", "knob.png", true, "x y");
    struct Case
    {
        std::string key;
        bool hasSource;
        std::vector<std::string> words;
    } cases[] = {
        {base, false, {"x", "y"}},
        {services->makeDerivedResourceKey(4, "a b", base), true, {"a", "b"}},
        {services->makeDerivedResourceKey(0, "", base), true, {""}},
        {services->makeDerivedResourceKey(1, "2  3", base), true, {"2", "", "3"}},
    };
    for (const Case& c : cases)
    {
        std::shared_ptr<iSharedUserResource> source;
        std::vector<std::string> words;
        getResourceByKey(c.key, source, &words);
        EXPECT_EQ(c.words, words) << c.key;
        if (c.hasSource)
            EXPECT_EQ(services->getSharedUserResource(base), source) << c.key;
        else
            EXPECT_EQ(nullptr, source) << c.key;
    }
    std::shared_ptr<iSharedUserResource> source;
    EXPECT_EQ("getResourceByKey: not a user resource key: plain",
              errorOf([&] { getResourceByKey("plain", source, nullptr); }));
}

TEST_F(TamberGlobalsServicesTest, ConcurrentNamedMutexesAreRecursivePerNameAndOutliveTheServices)
{
    setTraceFlag(true);
    pTamberGlobals services = getTamberGlobals();
    std::shared_ptr<OrboThreads::MutexLock> held = services->lockMutex("a", false);
    ASSERT_NE(nullptr, held);
    EXPECT_NE(nullptr, services->lockMutex("a", true)); // the holder enters again at once
    EXPECT_EQ(2u, countLines("locking global mutex a"));
    EXPECT_EQ(2u, countLines("virtual const std::shared_ptr<OrboThreads::MutexLock> "
                             "cTamberGlobals::lockMutex(const std::string &, bool)"));

    bool otherTookA = true;
    bool otherTookB = false;
    std::thread other([&] {
        otherTookA = services->lockMutex("a", true) != nullptr;
        otherTookB = services->lockMutex("b", true) != nullptr;
    });
    other.join();
    EXPECT_FALSE(otherTookA);
    EXPECT_TRUE(otherTookB);

    // A lock keeps its mutex alive after the services object is gone (released cleanly afterwards).
    held.reset();
    std::weak_ptr<iTamberGlobals> watch = services;
    std::shared_ptr<OrboThreads::MutexLock> outliving = services->lockMutex("c", false);
    services.reset();
    EXPECT_TRUE(watch.expired());
    outliving.reset();
}

// A successful try holds the mutex from the try on: while its lock lives no other thread gets the name, neither by
// a try nor by waiting, and the holder's tries never fail. Names are independent of each other.
TEST_F(TamberGlobalsServicesTest, ConcurrentTriesNeverOverlapAndNamesNeverWaitForEachOther)
{
    pTamberGlobals services = getTamberGlobals();
    std::shared_ptr<OrboThreads::MutexLock> tried = services->lockMutex("a", true);
    ASSERT_NE(nullptr, tried);
    bool otherTriedA = true;
    std::thread([&] { otherTriedA = services->lockMutex("a", true) != nullptr; }).join();
    EXPECT_FALSE(otherTriedA);

    // A thread that holds "b" while "a" is held elsewhere finishes at once.
    auto otherDone = std::make_shared<std::promise<void>>();
    std::future<void> done = otherDone->get_future();
    std::thread other([&services, otherDone] {
        auto b = services->lockMutex("b", false);
        otherDone->set_value();
    });
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
    other.join();
    tried.reset();

    // Two threads taking "a" by tries and by waiting locks are never inside together.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto enterAndLeave = [&] {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    std::thread waiter([&] {
        for (int i = 0; i < 2000; ++i)
        {
            auto lock = services->lockMutex("a", false);
            enterAndLeave();
        }
    });
    for (int i = 0; i < 2000; ++i)
    {
        if (auto lock = services->lockMutex("a", true))
            enterAndLeave();
    }
    waiter.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_NE(nullptr, services->lockMutex("a", true));
}

// The services object scans "user" while holding the accessor lock: a walk that never ended there hung every
// instance of the process. Links to the user folder itself are walked once, within a generous time bound.
TEST_F(TamberGlobalsServicesTest, AUserFolderWithLinkLoopsStillBuildsTheServices)
{
    write("user", "Settings/prefs.txt", "p");
    for (const char* link : {"loop1", "loop2", "loop3"})
        std::filesystem::create_directory_symlink(".", folderOf("user") + link);

    auto built = std::make_shared<std::promise<void>>();
    std::future<void> done = built->get_future();
    std::thread([built] {
        getTamberGlobals();
        built->set_value();
    }).detach();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60))) << "the services were never built";
    std::vector<std::string> paths;
    getTamberGlobals()->getFlatFileList("user", nullptr, false, false, false, paths);
    EXPECT_EQ(std::vector<std::string>{"Settings/prefs.txt"}, paths);
}

// A full reboot forgets the services object and the scan cache: files added and removed meanwhile are seen by the
// next services object; forgetting the object alone keeps the old scan (what scripts ask for with clearCache).
TEST_F(TamberGlobalsServicesTest, AFullResetRescansWhatChangedOnDisk)
{
    write("app", "old.lua", "old");
    ASSERT_TRUE(getTamberGlobals()->resourceExists("app", "old.lua", true));
    write("app", "Added/new.lua", "new");
    std::filesystem::remove(folderOf("app") + "old.lua");

    resetTamberGlobals();
    EXPECT_FALSE(getTamberGlobals()->resourceExists("app", "new.lua", true));

    resetTamberGlobalsAndScanCache();
    const pTamberGlobals services = getTamberGlobals();
    EXPECT_TRUE(services->resourceExists("app", "new.lua", true));
    std::vector<std::string> paths;
    services->getFlatFileList("app", "lua", false, false, false, paths);
    EXPECT_EQ(std::vector<std::string>{"Added/new.lua"}, paths);
}
