#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TamberGlobalsFixture.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

// A loaded test object: what its loader was given.
class cTestResource : public iUserResourceBase
{
public:
    std::string text;
    std::string path;
    std::string extra;
    bool hadStream = false;
};

std::atomic<int> gLoads{0};

// Holds the first two loads after they read their stream until a case lets each go; later loads pass. Lets a case
// put a write or a reload between a load's read and its end.
class cLoadGate
{
public:
    void afterRead()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const int call = calls++;
        if (call >= 2)
            return;
        reached[call] = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go[call]; });
    }
    /** Waits (bounded) until load number call (0 or 1) has read its stream. */
    bool waitReached(int call)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached[call]; });
    }
    void letGo(int call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        go[call] = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool reached[2] = {false, false};
    bool go[2] = {false, false};
};

std::atomic<cLoadGate*> gLoadGate{nullptr};

// Loads the stream's text; the size is the extra text read as a number, else the text's length.
void testLoader(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                const std::string& extra, int32_t& size)
{
    ++gLoads;
    auto object = std::make_shared<cTestResource>();
    object->hadStream = stream != nullptr;
    if (stream)
        object->text = readStreamToString(*stream);
    if (cLoadGate* gate = gLoadGate.load())
        gate->afterRead();
    object->path = path;
    object->extra = extra;
    size = extra.empty() ? static_cast<int32_t>(object->text.size()) : std::stoi(extra);
    out = object;
}

void failingLoader(std::shared_ptr<iUserResourceBase>&, pResourceInputStream, const char*, const std::string&,
                   int32_t&)
{
    throw std::runtime_error("decoder failed");
}

// Processes a derived key: the base object's text followed by the index and the argument words.
void testProcessor(std::shared_ptr<iUserResourceBase>& out, const std::string& key, int32_t index, int32_t& size)
{
    std::shared_ptr<iSharedUserResource> source;
    std::vector<std::string> words;
    getResourceByKey(key, source, &words);
    auto object = std::make_shared<cTestResource>();
    object->text = std::static_pointer_cast<cTestResource>(source->acquire(false))->text + "/" +
                   std::to_string(index);
    for (const std::string& word : words)
        object->text += "/" + word;
    size = 7;
    out = object;
}

std::string textOf(const std::shared_ptr<iUserResourceBase>& object)
{
    return std::static_pointer_cast<cTestResource>(object)->text;
}

class TamberGlobalsUserResourcesTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        gLoads = 0;
        gLoadGate = nullptr;
        setUserResourceLoader(kUserResourceGUIBitmap, testLoader);
        setUserResourceLoader(kUserResourceSample, testLoader);
        setUserResourcePostProcessor(testProcessor);
    }
    // The cache entry of a sample key whose size is given as the extra text.
    std::shared_ptr<cTamberGlobalsCachedUserResource> entry(const std::string& name, int32_t size)
    {
        return std::static_pointer_cast<cTamberGlobalsCachedUserResource>(
            globals()->getUserResource(kUserResourceSample, "app", name.c_str(), true, std::to_string(size).c_str()));
    }
    // Acquires e with the tick advanced to at least tick.
    void acquireAt(const std::shared_ptr<cTamberGlobalsCachedUserResource>& e, int32_t tick)
    {
        while (globals()->nextResourceTick() < tick)
        {
        }
        e->acquire(false);
    }
};

} // namespace

TEST_F(TamberGlobalsUserResourcesTest, KeysHaveTheExactTexts)
{
    auto services = globals();
    EXPECT_EQ("|||A@@@Fapp:Params.csv", services->makeResourceKey(0, "app", "Params.csv", true, ""));
    const std::string font = services->makeResourceKey(1, "app", "Params.csv", false, "2");
    EXPECT_EQ("|||B2@@@_app:Params.csv", font);
    EXPECT_EQ("|||B2@@@_app:Params.csv|||e", services->makeDerivedResourceKey(4, "", font));
    EXPECT_EQ("|||C@@@Fsound:a:b@@@c.wav|||fx y", services->makeDerivedResourceKey(
                                                      5, "x y", services->makeResourceKey(2, "sound", "a:b@@@c.wav", true, nullptr)));
    EXPECT_EQ(services->getSharedUserResource(font), services->getUserResource(1, "app", "Params.csv", false, "2"));
    EXPECT_STREQ(font.c_str(), services->getSharedUserResource(font)->getKey());
}

TEST_F(TamberGlobalsUserResourcesTest, AcquireLoadsOnceAndReloadCountsTheObjectOnce)
{
    write("app", "pics/knob.png", "pixels");
    auto services = globals();
    // The key says "not flat", the lookup is flat all the same.
    auto knob = services->getUserResource(kUserResourceGUIBitmap, "app", "knob.png", false, "");
    auto first = knob->acquire(false);
    EXPECT_EQ(first, knob->acquire(false));
    EXPECT_EQ(1, gLoads);
    EXPECT_EQ("pixels", textOf(first));
    EXPECT_EQ("knob.png", std::static_pointer_cast<cTestResource>(first)->path);
    EXPECT_EQ("", std::static_pointer_cast<cTestResource>(first)->extra);
    EXPECT_EQ(6, services->getResourceCacheSize());

    auto second = knob->acquire(true);
    EXPECT_NE(first, second);
    EXPECT_EQ(2, gLoads);
    EXPECT_EQ(6, services->getResourceCacheSize());
    knob->unload();
    EXPECT_EQ(0, services->getResourceCacheSize());
}

TEST_F(TamberGlobalsUserResourcesTest, LoadersHearMissingResourcesAndTheirErrorsPassThrough)
{
    auto services = globals();
    auto missing = services->getUserResource(kUserResourceGUIBitmap, "app", "gone.png", true, "");
    EXPECT_FALSE(std::static_pointer_cast<cTestResource>(missing->acquire(false))->hadStream);

    auto font = services->getUserResource(kUserResourceGUIFont, "app", "f.ttf", true, "");
    EXPECT_EQ("user resource loader not available: GUI font", errorOf([&] { font->acquire(false); }));

    setUserResourceLoader(kUserResourceSample, failingLoader);
    resetTamberGlobals(); // a new object refills the tables
    auto fresh = globals();
    auto sample = std::static_pointer_cast<cTamberGlobalsCachedUserResource>(
        fresh->getUserResource(kUserResourceSample, "app", "s.wav", true, ""));
    EXPECT_EQ("decoder failed", errorOf([&] { sample->acquire(false); }));
    EXPECT_EQ(1, sample->getAccessCount());
    EXPECT_EQ(0, sample->getSize());
    EXPECT_EQ("invalid user resource key: |||Z@@@Fapp:x",
              errorOf([&] { fresh->getSharedUserResource("|||Z@@@Fapp:x")->acquire(false); }));
}

TEST_F(TamberGlobalsUserResourcesTest, DerivedKeysRunThePostProcessorOverTheBase)
{
    write("app", "knob.png", "base");
    auto services = globals();
    const std::string base = services->makeResourceKey(kUserResourceGUIBitmap, "app", "knob.png", true, "");
    auto derived = services->getSharedUserResource(services->makeDerivedResourceKey(4, "a b", base));
    EXPECT_EQ("base/4/a/b", textOf(derived->acquire(false)));
    EXPECT_EQ(4 + 7, services->getResourceCacheSize());
}

TEST_F(TamberGlobalsUserResourcesTest, PurgeUnloadsLeastRecentlyUsedUntilBelowTheThreshold)
{
    auto services = globals();
    services->setResourceCacheLimit(1000);
    const int32_t start = services->nextResourceTick();
    auto a = entry("a", 100), b = entry("b", 100), c = entry("c", 100), big = entry("big", 650);
    acquireAt(b, start + 3);
    acquireAt(a, start + 5);
    acquireAt(c, start + 9);
    acquireAt(big, start + 10);
    ASSERT_EQ(950, services->getResourceCacheSize());

    services->purgeResourceCache(10); // threshold 900
    EXPECT_EQ(850, services->getResourceCacheSize());
    EXPECT_EQ(0, b->getSize());
    EXPECT_EQ(INT32_MAX, b->getLastAccessTick());
    EXPECT_EQ(100, a->getSize());

    services->purgeResourceCache(100); // threshold 0: everything goes
    EXPECT_EQ(0, services->getResourceCacheSize());
    for (const auto& e : {a, b, c, big})
        EXPECT_EQ(0, e->getSize());
}

TEST_F(TamberGlobalsUserResourcesTest, AcquireAtTheLimitPurgesFirst)
{
    auto services = globals();
    services->setResourceCacheLimit(100);
    auto old = entry("old", 100), next = entry("next", 30);
    old->acquire(false);
    next->acquire(false);
    EXPECT_EQ(0, old->getSize());
    EXPECT_EQ(30, services->getResourceCacheSize());
}

// The total is the process's: the entries an older services object still holds count in it until they go.
TEST_F(TamberGlobalsUserResourcesTest, AnOldObjectDyingLeavesTheNewTotalAlone)
{
    auto old = globals();
    old->getUserResource(kUserResourceSample, "app", "old.wav", true, "100")->acquire(false);
    EXPECT_EQ(100, old->getResourceCacheSize());
    resetTamberGlobals();
    auto fresh = globals();
    EXPECT_EQ(100, fresh->getResourceCacheSize());
    auto kept = fresh->getUserResource(kUserResourceSample, "app", "new.wav", true, "30")->acquire(false);
    old.reset();
    EXPECT_EQ(30, fresh->getResourceCacheSize());
}

// An instance may go on with the services object it holds after a reset built a new one: the entries it unloads
// later take off only what they put in, and the user's limit stays.
TEST_F(TamberGlobalsUserResourcesTest, AResetKeepsTheLimitAndCountsTheOldObjectsEntriesOnce)
{
    auto old = globals();
    old->setResourceCacheLimit(1000);
    auto oldEntry = old->getUserResource(kUserResourceSample, "app", "old.wav", true, "100");
    oldEntry->acquire(false);
    resetTamberGlobals();
    auto fresh = globals();
    EXPECT_EQ(1000, readCounter(getUserResourceCounters().limit));
    EXPECT_EQ(100, fresh->getResourceCacheSize());
    auto newEntry = entry("new.wav", 30);
    newEntry->acquire(false);
    EXPECT_EQ(130, fresh->getResourceCacheSize());
    oldEntry->unload();
    EXPECT_EQ(30, fresh->getResourceCacheSize());
    newEntry->unload();
    EXPECT_EQ(0, fresh->getResourceCacheSize());
}

TEST_F(TamberGlobalsUserResourcesTest, VerboseTracingReportsEntriesNeverAcquired)
{
    setTraceFlag(true);
    {
        auto services = globals();
        services->getSharedUserResource("|||A@@@Fapp:unused.png");
        services->getSharedUserResource("|||A@@@Fapp:used.png")->acquire(false);
    }
    EXPECT_EQ(1u, countLines("Unaccessed resource |||A@@@Fapp:unused.png"));
    EXPECT_EQ(0u, countLines("Unaccessed resource |||A@@@Fapp:used.png"));
}

TEST_F(TamberGlobalsUserResourcesTest, ConcurrentAcquireAndPurgeKeepTheTotalExact)
{
    auto services = globals();
    services->setResourceCacheLimit(500);
    std::vector<std::shared_ptr<cTamberGlobalsCachedUserResource>> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back(entry("e" + std::to_string(i), 100));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
            {
                services->nextResourceTick();
                entries[(t * 3 + round) % entries.size()]->acquire(round % 7 == 0);
                if (round % 5 == t)
                    services->purgeResourceCache(50);
            }
        });
    for (auto& thread : threads)
        thread.join();
    int32_t loaded = 0;
    for (const auto& e : entries)
        loaded += e->getSize();
    EXPECT_EQ(loaded, services->getResourceCacheSize());
    services->purgeResourceCache(100);
    EXPECT_EQ(0, services->getResourceCacheSize());
}

// Every write, copy or removal of a file makes the next acquire of each entry that loads it read the file again,
// whichever flag its key carries and whatever is derived from it; a holder keeps what it acquired, and entries of
// other files keep their objects.
TEST_F(TamberGlobalsUserResourcesTest, AFileWrittenAgainIsLoadedAgainByItsEntries)
{
    write("user", "Settings/take.wav", "old");
    write("user", "keep.wav", "keep");
    write("app", "take.wav", "app");
    write("app", "source.wav", "copied");
    auto services = globals(); // the scan registers take.wav in Settings
    const std::string bitmap = services->makeResourceKey(kUserResourceGUIBitmap, "user", "take.wav", true, "");
    const std::shared_ptr<iSharedUserResource> reading[] = {
        services->getUserResource(kUserResourceSample, "user", "take.wav", true, ""),
        services->getUserResource(kUserResourceSample, "user", "take.wav", false, ""),
        services->getUserResource(kUserResourceSample, "user", "Settings/take.wav", false, ""),
    };
    auto derived = services->getSharedUserResource(services->makeDerivedResourceKey(4, "a", bitmap));
    const std::shared_ptr<iSharedUserResource> others[] = {
        services->getUserResource(kUserResourceSample, "user", "keep.wav", true, ""),
        services->getUserResource(kUserResourceSample, "app", "take.wav", true, ""),
    };

    struct Case
    {
        const char* name;
        std::function<void(cTamberGlobals&)> change;
        const char* text; // what the entries read afterwards
    };
    const Case cases[] = {
        {"raw, flat", [](cTamberGlobals& g) { g.saveRawResource("user", "take.wav", true, "raw", 3); }, "raw"},
        {"text by path", [](cTamberGlobals& g) { g.saveTextResource("user", "Settings/take.wav", false, "txt", false); },
         "txt"},
        {"text appended", [](cTamberGlobals& g) { g.saveTextResource("user", "take.wav", true, "+", true); }, "txt+"},
        {"copy", [](cTamberGlobals& g) { g.copyResource("user", "take.wav", "app", "source.wav", false, true); },
         "copied"},
        {"removal", [](cTamberGlobals& g) { g.removeResource("user", "Settings/take.wav", false); }, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<iUserResourceBase>> held;
        for (const auto& e : reading)
            held.push_back(e->acquire(false));
        const std::string before = textOf(held.front());
        const auto derivedBefore = derived->acquire(false);
        std::vector<std::shared_ptr<iUserResourceBase>> othersBefore;
        for (const auto& e : others)
            othersBefore.push_back(e->acquire(false));

        c.change(*services);
        for (const auto& e : reading)
            EXPECT_EQ(c.text, textOf(e->acquire(false))) << e->getKey();
        EXPECT_EQ(std::string(c.text) + "/4/a", textOf(derived->acquire(false)));
        EXPECT_EQ(before, textOf(held.front())) << "a holder's object never changes";
        for (size_t i = 0; i < std::size(others); ++i)
            EXPECT_EQ(othersBefore[i], others[i]->acquire(false)) << others[i]->getKey();
    }
}

// A load that read the file before it changed ends after the change: the entry is left with the new contents, both
// when the change is a write through the services and when another thread's reload read the new file meanwhile.
TEST_F(TamberGlobalsUserResourcesTest, ConcurrentLoadAcrossAChangeLeavesTheNewContentsCached)
{
    struct Case
    {
        const char* name;
        // Runs while the first load waits after reading "old"; given the entry and the gate.
        std::function<std::future<void>(cTamberGlobals&, const std::shared_ptr<iSharedUserResource>&, cLoadGate&)>
            change;
    };
    const Case cases[] = {
        {"a write", [](cTamberGlobals& g, const std::shared_ptr<iSharedUserResource>&, cLoadGate& gate) {
             g.saveTextResource("user", "take.wav", true, "new", false);
             gate.letGo(1);
             return std::future<void>();
         }},
        {"a reload that ends last", [this](cTamberGlobals&, const std::shared_ptr<iSharedUserResource>& e,
                                           cLoadGate& gate) {
             write("user", "take.wav", "new"); // behind the services' back: only the reload reads it
             auto reload = std::async(std::launch::async, [e] { e->acquire(true); });
             EXPECT_TRUE(gate.waitReached(1));
             return reload;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        write("user", "take.wav", "old");
        resetTamberGlobals();
        auto services = globals();
        auto e = services->getUserResource(kUserResourceSample, "user", "take.wav", true, "");
        cLoadGate gate;
        gLoadGate = &gate;
        auto first = std::async(std::launch::async, [e] { e->acquire(false); });
        ASSERT_TRUE(gate.waitReached(0));
        std::future<void> other = c.change(*services, e, gate);
        gate.letGo(0);
        first.get();
        gate.letGo(1);
        if (other.valid())
            other.get();
        gLoadGate = nullptr;
        EXPECT_EQ("new", textOf(e->acquire(false)));
        EXPECT_EQ(3, services->getResourceCacheSize()) << "one object counted";
    }
}
