#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"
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
