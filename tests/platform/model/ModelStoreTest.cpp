/*
 * Pins down the behaviour of the model store: ids and names, float and string values, change
 * notifications, compare-and-set and the lifetime of claimed objects. Names map to small integer
 * ids, and the other operations mostly take the id, so the tests create an object first and then
 * work on its number. A write notifies listeners only when the stored value really changes.
 * Objects made inside a claims scope are freed when their last claims end, unless somebody else
 * took them up, and freed ids are handed out again. The concurrent tests overlap these operations
 * on several threads and check totals after joining.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ModelTestObservers.h"
#include "platform/model/Model.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

using ModelTest::cRecordingObserver;

namespace
{
/** A store with a direct recording listener on demand. */
class StoreTest : public ::testing::Test
{
protected:
    /** Registers the recorder as a direct listener of id (userId = id). */
    void listen(int id) { store->addListener(handle, id, id, nullptr, false); }

    // The order of these three matters. The handle is built from the store and the recorder, so
    // both must be declared before it, and being last it is destroyed first, while the recorder it
    // points to still exists.
    Model::pStore store = Model::createStore(100);
    cRecordingObserver recorder;
    Model::ObserverHandle handle = store->createObserverHandle(&recorder, true, 64);
};

std::string bytesOf(Model::iStore& store, int id)
{
    // The filler is replaced by the copy, and the final resize cuts the result to the bytes really
    // copied. A value that holds no bytes gives an empty string.
    std::string bytes(static_cast<size_t>(store.getStringSize(id)), '?');
    const int copied = store.copyString(id, bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(static_cast<size_t>(copied));
    return bytes;
}
} // namespace

TEST_F(StoreTest, NewStoreStartsWithInstanceObjects)
{
    // The store's own two objects occupy ids 0 and 1, so the first object a test creates gets id
    // 2. Several tests rely on this.
    EXPECT_EQ(2, store->getObjectCount());
    EXPECT_EQ(100, store->getMaxObjects());
    EXPECT_EQ(0, store->find("InstanceId"));
    EXPECT_EQ(1, store->find("InstanceCount"));
    EXPECT_STREQ("InstanceId", store->getName(0));
    EXPECT_STREQ("InstanceCount", store->getName(1));
    EXPECT_EQ(Model::kTypeFloat, store->getType(0));
    EXPECT_EQ(Model::kTypeFloat, store->getType(1));
}

TEST_F(StoreTest, CreateAndFindGiveStableIds)
{
    const int x = store->create("x", Model::kTypeFloat);
    EXPECT_EQ(2, x);
    store->setFloat(x, 3.5f);
    EXPECT_EQ(x, store->create("x", Model::kTypeFloat));
    EXPECT_EQ(3.5f, store->getFloat(x)) << "creating an existing float object leaves its value";
    EXPECT_EQ(3, store->create("X", Model::kTypeFloat)) << "names are case-sensitive";
    EXPECT_EQ(x, store->find("x"));
    EXPECT_EQ(-1, store->find("y"));
    EXPECT_EQ(-1, store->find(nullptr));
    // The pointer itself is kept and compared after 50 more creations, not just the text behind
    // it. Callers may hold a name pointer while the store grows.
    const char* name = store->getName(x);
    for (int i = 0; i < 50; ++i)
        store->create(("filler" + std::to_string(i)).c_str(), Model::kTypeFloat);
    EXPECT_EQ(name, store->getName(x)) << "name texts stay where they are while the index grows";
    EXPECT_STREQ("x", name);
    // A null name is an error when creating, but merely not found when looking up.
    EXPECT_THROW(store->create(nullptr, Model::kTypeFloat), std::invalid_argument);
}

TEST(StoreCapacityTest, CreationBeyondCapacityThrowsAndChangesNothing)
{
    // Two of the three places go to the instance objects, which leaves room for one more.
    auto store = Model::createStore(3);
    EXPECT_EQ(2, store->create("a", Model::kTypeFloat));
    try
    {
        store->create("b", Model::kTypeFloat);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Max nr of model objects exceeded", e.what());
    }
    EXPECT_EQ(3, store->getObjectCount());
    EXPECT_EQ(-1, store->find("b"));
    // The name is looked up before the capacity matters. Asking for another type is no obstacle
    // either, as no new place is needed.
    EXPECT_EQ(2, store->create("a", Model::kTypeString)) << "existing names are still found when full";
}

TEST(StoreCapacityTest, CapacityBelowTheInstanceObjectsIsRejected)
{
    // The temporary store counts itself, so subtracting one gives the number of other live stores.
    // It is gone at the end of the statement, and the later check repeats the same measurement.
    const int before = Model::createStore(2)->getInstanceCount() - 1;
    for (int capacity : {1, 0, -5})
        EXPECT_THROW(Model::createStore(capacity), std::invalid_argument) << capacity;
    EXPECT_EQ(before + 1, Model::createStore(2)->getInstanceCount()) << "a refused store is not left registered";
}

TEST_F(StoreTest, CreateAsStringResetsToEmptyTextAndNotifies)
{
    const int s = store->create("s", Model::kTypeString);
    EXPECT_EQ(Model::kTypeString, store->getType(s));
    EXPECT_EQ(1, store->getStringSize(s));
    store->setString(s, "abc", -1);
    // The recorder starts listening only after abc is stored, so the one notification counted
    // below comes from the reset to empty text.
    listen(s);
    EXPECT_EQ(s, store->create("s", Model::kTypeString));
    EXPECT_EQ(1, store->getStringSize(s));
    EXPECT_EQ(1u, recorder.count());

    // The two types are treated differently on an existing object. Asking for a string converts it
    // and empties it, while asking for a float changes nothing, so creating a float is also a way
    // to get at an object of either type.
    const int f = store->create("f", Model::kTypeFloat);
    store->setFloat(f, 2.0f);
    EXPECT_EQ(f, store->create("f", Model::kTypeString));
    EXPECT_EQ(Model::kTypeString, store->getType(f)) << "type 1 turns a float object into a string object";
    EXPECT_EQ(f, store->create("f", Model::kTypeFloat));
    EXPECT_EQ(Model::kTypeString, store->getType(f)) << "type 0 leaves an existing object as it is";
}

namespace
{
/** Plays another thread that finds a new set by its name while the monitor logs the set's first write, and adds a
    member to it then. */
struct cMemberAdder
{
    Model::pStore store;
    int member = -1;
    bool added = false;

    static void onLine(const char* line, void* context)
    {
        auto& adder = *static_cast<cMemberAdder*>(context);
        if (adder.added || std::strstr(line, "Model Monitor set:  Set_Fresh") == nullptr)
            return;
        // The flag goes up before the append because the append writes the watched set too. If
        // that write is logged, the nested call sees the flag and returns instead of adding
        // without end.
        adder.added = true;
        Model::appendToSet(adder.store, adder.store->find("Set_Fresh"), {adder.member}, true);
    }
};
} // namespace

// A new string object holds its empty text as soon as its name can be found: a member another thread added to a
// new set it found stays in it, whenever in the making it was added.
TEST_F(StoreTest, ANewStringObjectIsFoundHoldingItsEmptyText)
{
    // The member is created before monitoring starts, and added keeps its default of false. The
    // later assertion on it shows that the callback really ran during the creation.
    cMemberAdder adder{store, store->create("Gain", Model::kTypeFloat)};
    const std::vector<std::string> watch{"Set_Fresh"};
    store->setMonitor(true, &watch);
    setTraceCallback(&cMemberAdder::onLine, &adder);
    const int set = store->create("Set_Fresh", Model::kTypeString);
    // The callback holds a pointer to the local adder, so it is removed before that object goes
    // out of scope.
    setTraceCallback(nullptr, nullptr);
    store->setMonitor(false, nullptr);
    ASSERT_TRUE(adder.added);
    // If the empty text were written after the name became findable, it would wipe out the member
    // added in between and the set would read as empty.
    EXPECT_EQ(std::vector<int32_t>{adder.member}, Model::readSetMembers(store, set));
    EXPECT_EQ(Model::kTypeString, store->getType(set));
}

TEST_F(StoreTest, FloatWritesNotifyOnlyRealChanges)
{
    const float nan = std::nanf("");
    struct Case
    {
        float before, after;
        bool notifies;
    } cases[] = {
        {0.5f, 0.5f, false}, {0.0f, -0.0f, false}, {-0.0f, 0.0f, false},
        {0.0f, 1.0f, true},  {nan, nan, true},     {1.0f, nan, true},
        {nan, 1.0f, true},
    };
    const int id = store->create("f", Model::kTypeFloat);
    listen(id);
    for (const Case& c : cases)
    {
        store->setFloat(id, c.before);
        // Setting the starting value may itself notify, so the recorder is emptied before the
        // write under test.
        recorder.clear();
        store->setFloat(id, c.after);
        EXPECT_EQ(c.notifies ? 1u : 0u, recorder.count()) << c.before << " -> " << c.after;
        if (std::isnan(c.after))
        {
            EXPECT_TRUE(std::isnan(store->getFloat(id)));
        }
        else if (c.notifies)
        {
            EXPECT_EQ(c.after, store->getFloat(id));
        }
    }
    // The last case notifies and nothing clears the recorder after it, so exactly one entry is
    // left to compare.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{id, id}}), recorder.received()) << "id and userId are handed back";
}

TEST_F(StoreTest, StringLengthsAndTerminators)
{
    const int s = store->create("s", Model::kTypeString);
    std::string text;

    store->setString(s, "abc", -1);
    EXPECT_EQ(4, store->getStringSize(s)) << "length -1 includes the terminator";
    store->getString(s, text);
    EXPECT_EQ("abc", text);

    // Length 0 stores no bytes at all, whatever the pointer refers to. This differs from the empty
    // text, which is one terminator byte, although getString returns an empty string for both.
    store->setString(s, "ignored", 0);
    EXPECT_EQ(0, store->getStringSize(s));
    store->getString(s, text);
    EXPECT_EQ("", text);

    store->setString(s, "", -1);
    EXPECT_EQ(1, store->getStringSize(s));
    // An explicit length of 1 takes just the leading zero byte, which is the same value as the
    // empty text stored with -1.
    store->setString(s, "\0xyz", 1);
    EXPECT_EQ(1, store->getStringSize(s));

    store->setString(s, "ab\0cd", 5);
    EXPECT_EQ(5, store->getStringSize(s));
    store->getString(s, text);
    EXPECT_EQ("ab", text) << "getString stops at the first NUL";
    EXPECT_EQ(std::string("ab\0cd", 5), bytesOf(*store, s)) << "copyString copies every byte";

    // Two ids as raw bytes, the way sets keep them. The first contains zero bytes, so the 8 must
    // come from the given length and not from a terminator.
    const int32_t members[] = {7, 0x41424344};
    store->setString(s, reinterpret_cast<const char*>(members), 8);
    EXPECT_EQ(8, store->getStringSize(s));
    char copy[8] = {};
    EXPECT_EQ(5, store->copyString(s, copy, 5)) << "copyString stops at the maximum";
    EXPECT_EQ(0, std::memcmp(copy, members, 5));

    char untouched[4] = {'k', 'k', 'k', 'k'};
    // A maximum of zero or less copies nothing and leaves the caller's buffer untouched.
    EXPECT_EQ(0, store->copyString(s, untouched, 0));
    EXPECT_EQ(0, store->copyString(s, untouched, -3));
    EXPECT_EQ('k', untouched[0]);

    store->setString(s, nullptr, -1);
    EXPECT_EQ(1, store->getStringSize(s)) << "a null text with length -1 is the empty text";
    // A null pointer is accepted only where no bytes would be read from it. With length 3 there is
    // nothing to take them from, so the call throws.
    EXPECT_THROW(store->setString(s, nullptr, 3), std::invalid_argument);
}

TEST_F(StoreTest, StringNotificationRules)
{
    const int s = store->create("s", Model::kTypeString);
    listen(s);
    struct Step
    {
        const char* data;
        int length;
        bool notifies;
    } steps[] = {
        {"abc", -1, true},  {"abc", -1, false}, {"abc", 4, false}, {"abc", 3, true},
        {"", 0, true},      {"x", 0, false},    {"", -1, true},    {"\0", 1, false},
        {"", 0, true},      {"abc", -1, true},
    };
    for (const Step& step : steps)
    {
        recorder.clear();
        store->setString(s, step.data, step.length);
        EXPECT_EQ(step.notifies ? 1u : 0u, recorder.count()) << step.data << " / " << step.length;
    }
}

TEST_F(StoreTest, TypeFollowsTheValue)
{
    const int id = store->create("v", Model::kTypeFloat);
    store->setFloat(id, 2.0f);
    listen(id);
    store->setString(id, "2", -1);
    EXPECT_EQ(Model::kTypeString, store->getType(id));
    EXPECT_EQ(0.0f, store->getFloat(id)) << "a string object reads as 0.0";
    // The object already reads as 0.0 through getFloat, yet writing 0.0 still notifies, because
    // the stored string is replaced by a float.
    store->setFloat(id, 0.0f);
    EXPECT_EQ(Model::kTypeFloat, store->getType(id));
    EXPECT_EQ(2u, recorder.count()) << "a float and a string are never equal";
    std::string text = "junk";
    store->getString(id, text);
    EXPECT_EQ("", text);
    // A float object has no bytes: its size is 0, copying yields nothing, and getString clears
    // whatever the caller's string held.
    EXPECT_EQ(0, store->getStringSize(id));
    char buffer[4];
    EXPECT_EQ(0, store->copyString(id, buffer, 4));
}

TEST_F(StoreTest, IdsOutsideTheStoreAreRejected)
{
    const int count = store->getObjectCount();
    cRecordingObserver other;
    std::vector<float> floats;
    std::vector<std::string> strings;
    std::string text;
    char buffer[8];
    // The operations that take an id are listed with their names, so one loop can try each with
    // every bad id and the message says which one failed.
    const std::vector<std::pair<const char*, std::function<void(int)>>> operations = {
        {"getName", [&](int id) { store->getName(id); }},
        {"getType", [&](int id) { store->getType(id); }},
        {"getFloat", [&](int id) { store->getFloat(id); }},
        {"setFloat", [&](int id) { store->setFloat(id, 1.0f); }},
        {"setString", [&](int id) { store->setString(id, "a", -1); }},
        {"getString", [&](int id) { store->getString(id, text); }},
        {"copyString", [&](int id) { store->copyString(id, buffer, 8); }},
        {"getStringSize", [&](int id) { store->getStringSize(id); }},
        {"addListener", [&](int id) { store->addListener(handle, id, 0, &other, false); }},
        {"removeListener", [&](int id) { store->removeListener(handle, id, 0, nullptr); }},
        {"enableListener", [&](int id) { store->enableListener(handle, id, 0, false, nullptr); }},
        {"isMonitored", [&](int id) { store->isMonitored(id); }},
        {"getFloatAllInstances", [&](int id) { store->getFloatAllInstances(id, floats); }},
        {"getStringAllInstances", [&](int id) { store->getStringAllInstances(id, strings); }},
        {"setFloatAllInstances", [&](int id) { store->setFloatAllInstances(id, 1.0f); }},
        {"setStringAllInstances", [&](int id) { store->setStringAllInstances(id, "a"); }},
    };
    // The first invalid id is the current object count, even though the capacity of 100 is far
    // above it. The extreme integers catch a range check that overflows or tests only one end.
    for (const auto& [name, operation] : operations)
        for (int id : {-1, count, store->getMaxObjects(), INT_MAX, INT_MIN})
            EXPECT_THROW(operation(id), std::out_of_range) << name << "(" << id << ")";
    EXPECT_EQ(count, store->getObjectCount());
}

TEST_F(StoreTest, UserPointers)
{
    try
    {
        // An unknown key throws instead of returning null, and the message text is checked
        // exactly. Setting a key a second time replaces the pointer.
        store->getUserPointer("engine");
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ("unordered_map::at: key not found", e.what());
    }
    int a = 0, b = 0;
    store->setUserPointer("engine", &a);
    EXPECT_EQ(&a, store->getUserPointer("engine"));
    store->setUserPointer("engine", &b);
    EXPECT_EQ(&b, store->getUserPointer("engine"));
}

// Writers replace one object's value with texts of many lengths (and now and
// then a float) while readers copy it: every text read must be one that was
// written, whole, and no value may be freed under a reader.
TEST(StoreConcurrentTest, ConcurrentStringWritersAndReadersSeeWholeValues)
{
    auto store = Model::createStore(16);
    const int id = store->create("shared", Model::kTypeString);
    std::vector<std::string> texts;
    // Letter, length and number together make each text distinct, so a mixture of two would not be
    // in the written set. Text 1 is 37 letters b and #1. The longest is text 8 with 296 letters
    // and #8, which fits the 512-byte buffer with its terminator.
    for (int i = 0; i < 24; ++i)
        texts.push_back(std::string(static_cast<size_t>(i * 37 % 300), static_cast<char>('a' + i)) + "#" +
                        std::to_string(i));
    const std::set<std::string> written(texts.begin(), texts.end());
    cRecordingObserver direct;
    auto handle = store->createObserverHandle(&direct, true, 4);
    store->addListener(handle, id, 0, nullptr, false);
    store->setString(id, texts[0].c_str(), -1);

    std::atomic<bool> stop{false};
    std::atomic<int> writing{0};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            writing.fetch_add(1);
            for (int i = 0; !stop.load(); ++i)
            {
                // Every fiftieth write stores a float, so the value keeps switching type under the
                // readers. The other writes step by 7, which shares no factor with 24, so each
                // writer gets round to all the texts.
                if (i % 50 == 49)
                    store->setFloat(id, static_cast<float>(w));
                else
                    store->setString(id, texts[static_cast<size_t>((i * 7 + w) % 24)].c_str(), -1);
            }
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            std::string text;
            char buffer[512];
            // Readers wait until all three writers have started, so that the counted reads overlap
            // with writes.
            while (writing.load() < 3)
                std::this_thread::yield();
            for (int i = 0; i < 20000; ++i)
            {
                store->getString(id, text);
                // An empty result is legitimate here: it is how a float reads as text. The copy
                // below likewise gives 0 bytes in that case.
                if (!text.empty() && written.count(text) == 0)
                    bad.fetch_add(1);
                const int n = store->copyString(id, buffer, sizeof buffer);
                // Each text was stored with its terminator, so a copy that does not end in a zero
                // byte was cut short or mixed. The check also comes before the buffer is read as a
                // C string.
                if (n > 0 && (buffer[n - 1] != '\0' || written.count(std::string(buffer)) == 0))
                    bad.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    // Threads 3 to 6 are the readers, which end by themselves. The writers run until stop is set,
    // so joining them first would wait forever.
    for (size_t i = 3; i < threads.size(); ++i)
        threads[i].join();
    stop.store(true);
    for (int i = 0; i < 3; ++i)
        threads[static_cast<size_t>(i)].join();

    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(80000, reads.load());
    EXPECT_GT(direct.count(), 0u);
}

TEST(StoreConcurrentTest, ConcurrentFloatWritersAndReaders)
{
    auto store = Model::createStore(16);
    const int id = store->create("gain", Model::kTypeFloat);
    const float values[] = {0.25f, -1.5f, 1e6f, 3.0f};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Without this first write a reader could see the 0.0 of a new float object, which is not
    // among the four values and would count as bad.
    store->setFloat(id, values[0]);
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i)
                store->setFloat(id, values[(i + w) % 4]);
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i)
            {
                // The value is read once into a local. Reading it again for each comparison could
                // see several different values and report an error that never happened.
                const float v = store->getFloat(id);
                if (v != values[0] && v != values[1] && v != values[2] && v != values[3])
                    bad.fetch_add(1);
            }
        });
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    stop.store(true);
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(0, bad.load());
}

TEST_F(StoreTest, CompareAndSetReplacesOnlyTheExpectedBytes)
{
    const int s = store->create("s", Model::kTypeString);
    const int f = store->create("f", Model::kTypeFloat);
    listen(s);
    using Model::eCompareAndSet;
    // Steps build on each other, and after is the value left behind, including when the call is
    // refused. Lengths are passed explicitly, so bytes after a zero count in the comparison.
    struct Step
    {
        std::string expected;
        std::string data;
        eCompareAndSet result;
        std::string after;
        bool notifies;
    } steps[] = {
        {std::string(1, '\0'), "ab", eCompareAndSet::kSet, "ab", true}, // the empty text a create makes
        {"a", "xy", eCompareAndSet::kDiffers, "ab", false},             // a prefix is not the value
        {"abc", "xy", eCompareAndSet::kDiffers, "ab", false},
        {"ab", "ab", eCompareAndSet::kSet, "ab", false}, // no change, nobody told
        {"ab", std::string("a\0b", 3), eCompareAndSet::kSet, std::string("a\0b", 3), true},
        {std::string("a\0b", 3), "", eCompareAndSet::kSet, "", true}, // taken: the empty value
        {"", "", eCompareAndSet::kSet, "", false},
        {std::string(1, '\0'), "q", eCompareAndSet::kDiffers, "", false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.after);
        recorder.clear();
        // Success and notification are separate. Replacing ab with ab reports kSet because the
        // expected bytes matched, but nothing changed and the recorder stays empty.
        EXPECT_EQ(step.result,
                  store->compareAndSetString(s, step.expected.data(), static_cast<int>(step.expected.size()),
                                             step.data.data(), static_cast<int>(step.data.size())));
        EXPECT_EQ(step.after, bytesOf(*store, s));
        EXPECT_EQ(step.notifies ? 1u : 0u, recorder.count());
    }
    store->setFloat(f, 1.0f);
    // Expecting zero bytes matches an empty string object but not a float, although the size of
    // both is 0. The float keeps its value.
    EXPECT_EQ(eCompareAndSet::kDiffers, store->compareAndSetString(f, "", 0, "x", 1)) << "a float holds no bytes";
    EXPECT_EQ(1.0f, store->getFloat(f));
    EXPECT_THROW(store->compareAndSetString(store->getObjectCount(), "", 0, "", 0), std::out_of_range);
    // Null with a positive length and any negative length are refused as invalid arguments. This
    // is separate from kDiffers, which reports a valid call that found other bytes.
    EXPECT_THROW(store->compareAndSetString(s, nullptr, 2, "", 0), std::invalid_argument);
    EXPECT_THROW(store->compareAndSetString(s, "", 0, "x", -1), std::invalid_argument);
}

// One thread appends numbered 4-byte records with compare-and-set, one takes the whole value over (copy, then
// compare-and-set to empty) as the key-trigger block does, and readers keep cells pinned: every record is taken
// exactly once and in order, or is still there at the end.
TEST(StoreConcurrentTest, ConcurrentCompareAndSetAppendsAndTakesLoseNothing)
{
    auto store = Model::createStore(16);
    const int id = store->create("queue", Model::kTypeString);
    constexpr int32_t kRecords = 20000;
    std::atomic<bool> done{false};
    std::vector<int32_t> taken;
    std::thread taker([&] {
        std::vector<char> bytes(1 << 20);
        // The taker goes on after done is set until no record is left. A size of 1 is the
        // terminator the queue was created with and 0 is what a take leaves, so neither counts as
        // work.
        while (!done.load() || store->getStringSize(id) > 1)
        {
            const int copied = store->copyString(id, bytes.data(), static_cast<int>(bytes.size()));
            if (copied < 4)
                continue;
            // Succeeds only if the value is still what was copied. If a record was appended in
            // between, nothing is taken and the loop copies again, so the records are decoded only
            // after the take has succeeded and none is counted twice.
            if (store->compareAndSetString(id, bytes.data(), copied, nullptr, 0) != Model::eCompareAndSet::kSet)
                continue;
            for (int i = 0; i + 4 <= copied; i += 4)
            {
                int32_t n = 0;
                // The bytes are copied into an integer because the char buffer need not be read as
                // int32_t directly.
                std::memcpy(&n, bytes.data() + i, 4);
                taken.push_back(n);
            }
        }
    });
    std::thread reader([&] {
        std::string text;
        while (!done.load())
            store->getString(id, text);
    });
    std::vector<char> current;
    std::vector<char> next;
    for (int32_t n = 0; n < kRecords; ++n)
    {
        for (;;)
        {
            const int size = store->getStringSize(id);
            // One byte more than the size is requested on purpose. If the value grew since the
            // size was read, the copy returns more than size and the attempt starts over, instead
            // of accepting a cut-off copy as complete.
            current.resize(static_cast<size_t>(size) + 1);
            if (store->copyString(id, current.data(), size + 1) != size)
                continue;
            // The empty text the create made is no record.
            const size_t whole = static_cast<size_t>(size) / 4 * 4;
            next.assign(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(whole));
            next.insert(next.end(), reinterpret_cast<const char*>(&n), reinterpret_cast<const char*>(&n) + 4);
            if (store->compareAndSetString(id, current.data(), size, next.data(), static_cast<int>(next.size())) ==
                Model::eCompareAndSet::kSet)
                break;
        }
    }
    // Set only after the last append has succeeded, so a taker that sees it and then finds an
    // empty queue has missed nothing.
    done = true;
    taker.join();
    reader.join();
    ASSERT_EQ(static_cast<size_t>(kRecords), taken.size());
    for (int32_t n = 0; n < kRecords; ++n)
        ASSERT_EQ(n, taken[static_cast<size_t>(n)]);
}

// ---------------------------------------------------------------------------
// Object claims: what an owner made for itself goes when it goes

namespace
{
/** A store with objects of other owners made before any claim: a kept key and the state set holding it. */
class StoreClaimsTest : public ::testing::Test
{
protected:
    // Both objects are made outside any claims scope, so ending claims in a test must leave them
    // alone. The value 0.5 is there to show that Kept was not reset.
    void SetUp() override
    {
        kept = store->create("Kept", Model::kTypeFloat);
        store->setFloat(kept, 0.5f);
        stateSet = store->create("Set_State", Model::kTypeString);
        Model::appendToSet(store, stateSet, {kept}, true);
    }

    /** Makes name under claims, as a graph's block makes its key; its id. */
    int makeClaimed(const Model::ObjectClaims& claims, const char* name)
    {
        // The scope ends when the function returns, but the claim lasts as long as the claims
        // object. Creating a name that already exists claims the existing object.
        const Model::cScopedObjectClaims scope(store, claims);
        return store->create(name, Model::kTypeFloat);
    }

    Model::pStore store = Model::createStore(100);
    int kept = -1;
    int stateSet = -1;
};
} // namespace

TEST_F(StoreClaimsTest, WhatClaimsMadeIsFreedWithThemAndItsIdsAreTakenAgain)
{
    // Live objects and handed-out ids are counted separately. Freeing lowers the first count but
    // not the second, because a freed id stays in the range and waits for reuse.
    const int liveBefore = store->getLiveObjectCount();
    Model::ObjectClaims claims = store->createObjectClaims();
    int gain = -1, meta = -1, prefixSet = -1;
    {
        const Model::cScopedObjectClaims scope(store, claims);
        gain = store->create("G_Gain", Model::kTypeFloat);
        meta = Model::createStringAttribute(store, "G_Gain", "meta", "%f");
        EXPECT_GE(meta, 0);
        prefixSet = store->create("Set_G", Model::kTypeString);
        Model::appendToSet(store, prefixSet, {gain}, true);
        // The state set belongs to nobody's claims but gets a claimed member. It must survive the
        // claims and lose just that member.
        Model::appendToSet(store, stateSet, {gain}, true);
        EXPECT_EQ(store->find("Kept"), kept) << "found in the scope, but made before it";
    }
    store->setFloat(gain, 0.25f);
    // The gain, its meta attribute and the new set make three. Finding Kept inside the scope and
    // appending to the state set add no claim.
    EXPECT_EQ(claims->count(), 3);
    EXPECT_EQ(store->getLiveObjectCount(), liveBefore + 3);
    const int idsBefore = store->getObjectCount();

    claims.reset();
    EXPECT_EQ(store->getLiveObjectCount(), liveBefore);
    EXPECT_EQ(store->getObjectCount(), idsBefore) << "ids keep their range";
    for (const char* name : {"G_Gain", "G_Gain.meta", "Set_G"})
        EXPECT_EQ(store->find(name), -1) << name;
    // A freed id still answers reads, with an empty name and 0.0, and does not throw as an id
    // beyond the count would.
    EXPECT_STREQ(store->getName(gain), "");
    EXPECT_EQ(store->getFloat(gain), 0.0f);
    EXPECT_EQ(Model::readSetMembers(store, stateSet), (std::vector<int32_t>{kept})) << "gone from the sets";
    EXPECT_EQ(store->find("Kept"), kept);
    EXPECT_EQ(store->getFloat(kept), 0.5f);

    // A new object takes the oldest freed id and starts clean.
    const int next = store->create("Next", Model::kTypeFloat);
    // The gain was the first object made under the claims, and its id comes back first. Its old
    // 0.25 must not show through in the new object.
    EXPECT_EQ(next, gain);
    EXPECT_EQ(store->getFloat(next), 0.0f);
    EXPECT_STREQ(store->getName(next), "Next");
    EXPECT_EQ(store->getObjectCount(), idsBefore);
    EXPECT_NE(store->create("Next2", Model::kTypeString), -1);
    // Both new objects took freed ids, so two more are live while the number of ids is unchanged.
    EXPECT_EQ(store->getLiveObjectCount(), liveBefore + 2);
}

// Whoever else took an object up keeps it: its maker's claims end without freeing it.
TEST_F(StoreClaimsTest, AnObjectSomebodyElseTookUpOutlivesItsClaims)
{
    cRecordingObserver recorder;
    const Model::ObserverHandle handle = store->createObserverHandle(&recorder, true, 8);
    Model::ObjectClaims other = store->createObjectClaims();
    struct Case
    {
        const char* name;
        std::function<void(int id, const char* name)> takeUp;
    };
    // Four ways to take an object up: creating it again outside claims, keeping it by id,
    // listening to it, and claiming it through a second claims object. The first three keep it for
    // good, the last only as long as those other claims last.
    const Case cases[] = {
        {"AskedFor", [&](int, const char* name) { store->create(name, Model::kTypeFloat); }},
        {"KeptById", [&](int id, const char*) { store->keepObject(id); }},
        {"ListenedTo", [&](int id, const char*) { store->addListener(handle, id, 0, nullptr, false); }},
        {"ClaimedTwice", [&](int, const char* name) { makeClaimed(other, name); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Model::ObjectClaims claims = store->createObjectClaims();
        const int id = makeClaimed(claims, c.name);
        // A value other than zero shows afterwards that the object itself survived, and not that a
        // new one was made under the same name and id.
        store->setFloat(id, 0.75f);
        c.takeUp(id, c.name);
        claims.reset();
        ASSERT_EQ(store->find(c.name), id);
        EXPECT_EQ(store->getFloat(id), 0.75f);
    }
    // A listener taken away later leaves it kept; the other claims' end frees what only they still held.
    store->removeListener(handle, store->find("ListenedTo"), 0, nullptr);
    // Only ClaimedTwice was held by these claims alone, so it goes now. ListenedTo stays although
    // its listener is already gone.
    other.reset();
    EXPECT_NE(store->find("ListenedTo"), -1);
    EXPECT_EQ(store->find("ClaimedTwice"), -1);
}

TEST_F(StoreClaimsTest, TheLastOfTwoClaimsFreesWhatBothClaimed)
{
    Model::ObjectClaims first = store->createObjectClaims();
    Model::ObjectClaims second = store->createObjectClaims();
    const int id = makeClaimed(first, "Shared");
    EXPECT_EQ(makeClaimed(second, "Shared"), id);
    {
        // The object is already claimed here, so looking it up in the scope must not add a second
        // claim. The count stays 1, and one release is enough to free it.
        const Model::cScopedObjectClaims scope(store, second);
        EXPECT_EQ(store->find("Shared"), id) << "finding it claims it once";
    }
    EXPECT_EQ(second->count(), 1);
    // The first claims made the object, but that gives them no special right: it lives until the
    // last holder lets go.
    first.reset();
    EXPECT_EQ(store->find("Shared"), id);
    second.reset();
    EXPECT_EQ(store->find("Shared"), -1);
}

TEST_F(StoreClaimsTest, AFreedIdTakesNoListenerAndWritesToItAreHarmless)
{
    cRecordingObserver recorder;
    const Model::ObserverHandle handle = store->createObserverHandle(&recorder, true, 8);
    Model::ObjectClaims claims = store->createObjectClaims();
    const int id = makeClaimed(claims, "Gone");
    claims.reset();
    // The id is inside the store's range but currently free, and listening to it is refused like
    // an id outside the range. The handle must not be left with a half-registered listener.
    EXPECT_THROW(store->addListener(handle, id, 0, nullptr, false), std::out_of_range);
    EXPECT_EQ(handle->countListeners(), 0);
    // Unlike addListener, a write to a freed id does not throw. Its value must not carry over when
    // the id is given to Fresh.
    store->setFloat(id, 9.0f); // a holder of the old id the store did not know of
    const int next = store->create("Fresh", Model::kTypeFloat);
    ASSERT_EQ(next, id);
    EXPECT_EQ(store->getFloat(next), 0.0f) << "the write to the freed id is not the new object's";
    store->addListener(handle, next, 1, nullptr, false);
    store->setFloat(next, 2.0f);
    // Only the write of 2.0 counts. The earlier write to the freed id came before any listener was
    // registered.
    EXPECT_EQ(recorder.count(), 1u);
    // Claims of another store are refused as a scope.
    const Model::pStore another = Model::createStore(10);
    const Model::ObjectClaims foreign = another->createObjectClaims();
    EXPECT_THROW(Model::cScopedObjectClaims(store, foreign), std::invalid_argument);
}

// Claims made and ended on one thread while another creates, finds, reads and writes other objects by id.
TEST(StoreClaimsConcurrentTest, ConcurrentClaimsEndWhileOtherThreadsUseTheStore)
{
    // The test needs at most 58 objects at once, but the rounds create over 1500 in total.
    // Creation would run out of places if freed ids were not used again.
    const Model::pStore store = Model::createStore(400);
    const int counter = store->create("Counter", Model::kTypeFloat);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread user([&] {
        // Runs until told to stop, but at least 100 times, so all 50 names are created. After each
        // pass done is set to the number of passes finished, which the main loop waits for.
        for (int i = 0; !stop.load() || i < 100; ++i, done.store(i))
        {
            store->setFloat(counter, static_cast<float>(i));
            EXPECT_EQ(store->find("Counter"), counter);
            const int id = store->create(("U" + std::to_string(i % 50)).c_str(), Model::kTypeFloat);
            EXPECT_STREQ(store->getName(id), ("U" + std::to_string(i % 50)).c_str());
        }
    });
    // At least 300 rounds, and longer until the other thread has made its 100 passes. The break
    // below keeps a stuck thread from holding the loop forever.
    for (int round = 0; round < 300 || done.load() < 100; ++round)
    {
        Model::ObjectClaims claims = store->createObjectClaims();
        {
            // A scope affects only the thread that opened it. Objects the other thread creates
            // meanwhile are not claimed, which the final live count confirms by still including
            // all 50.
            const Model::cScopedObjectClaims scope(store, claims);
            for (int k = 0; k < 5; ++k)
                store->setFloat(store->create(("R" + std::to_string(round) + "_" + std::to_string(k)).c_str(),
                                              Model::kTypeFloat),
                                1.0f);
        }
        if (round > 100000)
            break;
    }
    stop.store(true);
    user.join();
    // Two instance objects, Counter and the 50 names U0 to U49. Everything made under claims is
    // gone.
    EXPECT_EQ(store->getLiveObjectCount(), 2 + 1 + 50);
    // One round holds at most five claimed objects, so the range of ids grows by no more than five
    // beyond the lasting ones.
    EXPECT_LE(store->getObjectCount(), 2 + 1 + 50 + 5);
}

// A thread asking for a name while the claims that made it end gets an object of that name: the one it took up
// before they ended, or a new one made after. An id the ending claims freed would go to an unrelated object next.
TEST(StoreClaimsConcurrentTest, AskingForANameWhileItsLastClaimsEndGivesAnObjectOfThatName)
{
    constexpr int kRounds = 8000;
    for (const bool askerHasClaims : {false, true})
    {
        SCOPED_TRACE(askerHasClaims ? "asked for inside the asker's own claims" : "asked for outside any claims");
        // Without claims of its own the asker keeps every name it creates, so the store needs a
        // place for each round.
        const Model::pStore store = Model::createStore(kRounds + 10);
        std::atomic<int> made{-1};
        std::atomic<int> asked{-1};
        int wrong = 0;
        std::thread asker([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                while (made.load() < i)
                    std::this_thread::yield();
                const std::string name = "N" + std::to_string(i);
                const Model::ObjectClaims own = askerHasClaims ? store->createObjectClaims() : nullptr;
                // The claims are null in the first variant, and the names then outlive the round.
                // Being declared after them, the scope closes before the claims end.
                const Model::cScopedObjectClaims scope(store, own);
                const int id = store->create(name.c_str(), Model::kTypeFloat);
                // The name is checked as well as the id: an id freed during the call and given to
                // something else could still look valid as a number.
                if (store->find(name.c_str()) != id || name != store->getName(id))
                    ++wrong;
                asked.store(i);
            }
        });
        for (int i = 0; i < kRounds; ++i)
        {
            {
                Model::ObjectClaims claims = store->createObjectClaims();
                {
                    const Model::cScopedObjectClaims scope(store, claims);
                    store->create(("N" + std::to_string(i)).c_str(), Model::kTypeFloat);
                }
                // Announced while the claims are still held, so the asker's create can fall
                // before, during or after their end at the closing brace below.
                made.store(i);
                // The claims end at varying moments of the asker's call.
                for (volatile int spin = 0; spin < i % 256; spin = spin + 1)
                {
                }
            }
            // The two threads advance together, one name per round. It also keeps the next round
            // from starting while the asker is still checking this one.
            while (asked.load() < i)
                std::this_thread::yield();
        }
        asker.join();
        EXPECT_EQ(wrong, 0) << "of " << kRounds << " names asked for";
    }
}

// One thread adds members to a set while claims whose objects are members of it end on another: the ending claims
// take their members out and the additions stay, whichever write comes first. A set written back from a stale copy
// would lose an addition (a parameter gone from the saved state) or bring a freed id back (a later object in it).
TEST(StoreClaimsConcurrentTest, ConcurrentClaimsEndWhileMembersAreAddedToTheirSet)
{
    constexpr int kAdded = 3000;
    // Only three claimed objects exist at a time beside the lasting ones, so 64 spare places
    // suffice however many rounds run.
    const Model::pStore store = Model::createStore(kAdded + 64);
    const int set = store->create("Set_State", Model::kTypeString);
    std::atomic<bool> adding{true};
    std::vector<int32_t> added;
    added.reserve(kAdded);
    std::thread adder([&] {
        for (int i = 0; i < kAdded; ++i)
        {
            // Created outside any claims, so it lasts. It may receive an id that a finished round
            // just freed, so the removal of the old member must not hit the new one.
            const int id = store->create(("K" + std::to_string(i)).c_str(), Model::kTypeFloat);
            Model::appendToSet(store, set, {id}, true);
            added.push_back(id);
        }
        adding.store(false);
    });
    int rounds = 0;
    for (; adding.load() || rounds < 200; ++rounds)
    {
        Model::ObjectClaims claims = store->createObjectClaims();
        {
            const Model::cScopedObjectClaims scope(store, claims);
            for (int k = 0; k < 3; ++k)
            {
                // The same three names come back in each round. The previous claims have ended by
                // then, so these are new objects and their ids have to be added to the set again.
                const int id = store->create(("R" + std::to_string(k)).c_str(), Model::kTypeFloat);
                Model::appendToSet(store, set, {id}, true);
            }
        }
    }
    adder.join();
    std::vector<int32_t> members = Model::readSetMembers(store, set);
    // set_difference needs both ranges sorted, and the members are not in numeric order because
    // reused ids can be lower than earlier ones.
    std::sort(members.begin(), members.end());
    std::sort(added.begin(), added.end());
    std::vector<int32_t> lost, stale;
    // Lost ids are in added but missing from the set, stale ones the reverse. Repeats are matched
    // one for one, so a member stored twice would also appear among the stale.
    std::set_difference(added.begin(), added.end(), members.begin(), members.end(), std::back_inserter(lost));
    std::set_difference(members.begin(), members.end(), added.begin(), added.end(), std::back_inserter(stale));
    EXPECT_EQ(lost.size(), 0u) << "added members lost while " << rounds << " claims ended";
    EXPECT_EQ(stale.size(), 0u) << "freed ids left in the set";
    EXPECT_EQ(members.size(), added.size()) << "each member once";
}
