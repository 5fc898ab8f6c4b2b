#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"
#include "AnalyticsTestServer.h"
#include "tamber/analytics/EventStore.h"

namespace
{

std::vector<int> idsOf(const std::vector<cStoredEvent>& rows)
{
    std::vector<int> ids;
    for (const cStoredEvent& row : rows)
        ids.push_back(row.id);
    return ids;
}

std::list<int> listOf(const std::vector<cStoredEvent>& rows)
{
    const std::vector<int> ids = idsOf(rows);
    return std::list<int>(ids.begin(), ids.end());
}

class EventStoreTest : public TraceFixture
{
protected:
    cTempFolder temp;
};

} // namespace

TEST_F(EventStoreTest, TwoStoresOnOneFileNeverClaimTheSameRow)
{
    const std::string path = temp / "Data/events.db"; // the folder is made with the file
    cEventStore first(path);
    cEventStore second(path);
    EXPECT_EQ(path, first.getPath());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE((i % 2 == 0 ? first : second).add("{\"n\":\"" + std::to_string(i) + "\"}"));
    EXPECT_EQ(5, second.count());

    const std::vector<cStoredEvent> a = first.claim(2);
    EXPECT_EQ((std::vector<int>{1, 2}), idsOf(a));
    EXPECT_EQ("{\"n\":\"0\"}", a[0].text);
    const std::vector<cStoredEvent> b = second.claim(10);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), idsOf(b));
    EXPECT_TRUE(first.claim(10).empty());

    // Another store cannot release what it did not claim; a released row is claimable again, a removed one gone.
    second.release({1, 2});
    EXPECT_TRUE(second.claim(10).empty());
    first.release({1});
    first.remove({2});
    second.remove(listOf(b));
    EXPECT_EQ((std::vector<int>{1}), idsOf(second.claim(10)));
    EXPECT_EQ(1, first.count());
}

TEST_F(EventStoreTest, ClaimsOfAStoreThatWentAwayLapse)
{
    const std::string path = temp / "events.db";
    {
        cEventStore crashed(path);
        crashed.add("{\"n\":\"1\"}");
        ASSERT_EQ(1u, crashed.claim(10).size());
    } // gone without releasing, as a process that died would
    cEventStore later(path);
    EXPECT_TRUE(later.claim(10).empty());
    // Move the claim's end into the past, as time would.
    SQLite::Database(path, SQLite::OPEN_READWRITE).exec("UPDATE events SET claimed_until = claimed_until - " +
                                                        std::to_string(kEventClaimSeconds + 1));
    EXPECT_EQ(1u, later.claim(10).size());
}

TEST_F(EventStoreTest, AnEmptyPathKeepsEventsInMemoryAndWritesNoFile)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(temp.path());
    {
        cEventStore store("");
        EXPECT_EQ(":memory:", store.getPath());
        EXPECT_TRUE(store.add("{\"n\":\"1\"}"));
        EXPECT_EQ(1, store.count());
        cEventStore other("");
        EXPECT_EQ(0, other.count()); // each memory store is its own
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(EventStoreTest, AFileThatCannotBeAStoreIsLeftAloneAndEventsStayInMemory)
{
    const std::string notADatabase = temp / "events.db";
    std::ofstream(notADatabase, std::ios::binary) << std::string(4096, 'x');
    const struct Case
    {
        const char* name;
        std::string path;
    } cases[] = {{"a folder", temp.path()}, {"a file of other bytes", notADatabase}};
    for (const Case& c : cases)
    {
        capture.clear();
        cEventStore store(c.path);
        EXPECT_EQ(":memory:", store.getPath()) << c.name;
        EXPECT_TRUE(store.add("{\"n\":\"1\"}")) << c.name;
        EXPECT_EQ(1u, store.claim(5).size()) << c.name;
        EXPECT_TRUE(capture.anyContains("cannot be used")) << c.name;
    }
    EXPECT_EQ(4096u, std::filesystem::file_size(notADatabase));
}

// Past either cap the oldest rows go, each counted; an event larger than the byte cap is refused and counted; the
// totals the caps are checked against are those of the file, also one written before the caps existed.
TEST_F(EventStoreTest, CapsByRowsAndBytesDropTheOldestAndCountIt)
{
    const std::string path = temp / "events.db";
    {
        cEventStore store(path, cEventStoreLimits{10, 1000});
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(store.add("{\"n\":\"" + std::to_string(100 + i) + "\"}")); // 11 bytes each
        EXPECT_EQ(10, store.count());
        EXPECT_EQ(110, store.bytes());
        EXPECT_EQ(15, store.droppedCount());
        EXPECT_EQ((std::vector<int>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25}), idsOf(store.claim(100)));
        EXPECT_TRUE(capture.anyContains("is full"));

        // By bytes: three of 300 fit beside the small ones' remainder, a fourth pushes out the oldest.
        const std::string big = "{\"pad\":\"" + std::string(290, 'p') + "\"}";
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(store.add(big));
        EXPECT_LE(store.bytes(), 1000);
        EXPECT_GE(store.bytes(), 900);
        EXPECT_FALSE(store.add(std::string(1001, 'x')));
        EXPECT_LE(store.bytes(), 1000);
        EXPECT_EQ(25 + 4 - store.count(), store.droppedCount() - 1);
    }

    // A file of the first layout: rows, no totals. The store counts them once, then caps from there.
    const std::string old = temp / "old.db";
    {
        SQLite::Database database(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        database.exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event TEXT NOT NULL, "
                      "claimed_by TEXT, claim_id INTEGER NOT NULL DEFAULT 0, claimed_until INTEGER NOT NULL DEFAULT 0)");
        for (int i = 0; i < 30; ++i)
            database.exec("INSERT INTO events (event) VALUES ('{\"old\":\"" + std::to_string(10 + i) + "\"}')");
    }
    cEventStore store(old, cEventStoreLimits{20, 100000});
    EXPECT_EQ(30, store.count());
    ASSERT_TRUE(store.add("{\"n\":\"new\"}"));
    EXPECT_EQ(20, store.count());
    EXPECT_EQ(11, store.droppedCount());
    const std::vector<cStoredEvent> rows = store.claim(100);
    ASSERT_EQ(20u, rows.size());
    EXPECT_EQ(12, rows.front().id);
    EXPECT_EQ("{\"n\":\"new\"}", rows.back().text);
}

// Cleared, the store holds no row, claimed or not, and neither the file nor its log keeps an event's bytes.
TEST_F(EventStoreTest, ClearLeavesNoEventBytesInTheFileOrItsLog)
{
    const std::string path = temp / "events.db";
    cEventStore store(path);
    cEventStore other(path);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(store.add("{\"uid\":\"user-4242-secret\",\"n\":\"" + std::to_string(i) + "\"}"));
    ASSERT_EQ(50u, other.claim(50).size());
    ASSERT_NE(std::string::npos, storeFileBytes(path).find("user-4242-secret"));

    EXPECT_TRUE(store.clear());
    EXPECT_EQ(0, store.count());
    EXPECT_EQ(0, other.count());
    EXPECT_EQ(0, store.bytes());
    EXPECT_EQ(std::string::npos, storeFileBytes(path).find("user-4242-secret"));
    EXPECT_TRUE(store.add("{\"n\":\"after\"}")); // still a working store
    EXPECT_EQ(1, other.count());
}

// Another connection holds the store's write lock (a process hung mid-write): the first event waits out the busy
// time-out and is lost; the events after it are lost at once instead of stalling their caller for that time-out
// each, and the run costs one log line, with its count logged once the store takes events again.
TEST_F(EventStoreTest, ConcurrentWritesFailingWhileAnotherConnectionHoldsTheStoreAreQuickAndLoggedOnce)
{
    const std::string path = temp / "events.db";
    cEventStore store(path);
    ASSERT_TRUE(store.add("{\"n\":\"0\"}"));
    SQLite::Database holder(path, SQLite::OPEN_READWRITE, 10000);
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(store.add("{\"n\":\"1\"}"));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 2; i < 12; ++i)
        EXPECT_FALSE(store.add("{\"n\":\"" + std::to_string(i) + "\"}"));
    // A bound, not a speed: ten events each waiting out the time-out would take ten times this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kEventStoreBusyTimeoutMs))
        << "each event waited for the lock";
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& text)
                               { return text.find("an event was lost") != std::string::npos; }));

    holder.exec("COMMIT");
    EXPECT_TRUE(store.add("{\"n\":\"12\"}"));
    EXPECT_TRUE(capture.anyContains("11 were lost while it failed"));
    EXPECT_EQ(2, store.count());

    // Back to the whole busy time-out: a lock held for a moment is waited for, not a loss.
    holder.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.exec("COMMIT");
    });
    EXPECT_TRUE(store.add("{\"n\":\"13\"}"));
    release.join();
    EXPECT_EQ(3, store.count());
}
