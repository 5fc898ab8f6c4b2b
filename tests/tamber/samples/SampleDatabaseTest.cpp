#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"
#include "tamber/samples/SampleDatabase.h"

namespace
{
constexpr uint32_t kUnset = 0xFFFFFFFFu;
const char* const kAllRows = "SELECT name, category, hash, domain, x, y, z, w FROM samples ORDER BY id";

struct cRow
{
    const char* name;
    const char* category; // nullptr writes NULL, for every text column
    const char* hash;
    const char* domain;
    double x, y, z, w;
    bool nullCoordinates = false;
};

class SampleDatabaseTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        connection = std::make_unique<SQLite::Database>(folder / "map.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        connection->exec("CREATE TABLE samples(id INTEGER PRIMARY KEY, name TEXT, category TEXT, hash TEXT, "
                         "domain TEXT, x REAL, y REAL, z REAL, w REAL)");
        connection->exec("CREATE TABLE picks(id INTEGER PRIMARY KEY, name TEXT)");
        configure(database);
    }

    static void configure(cSampleDatabase& target)
    {
        target.setColumns("name", "category", "hash", "domain", {"x", "y", "z", "w"});
        target.setFactoryDomain("factory");
    }

    void insert(const std::vector<cRow>& rows, const char* table = "samples")
    {
        SQLite::Statement statement(*connection, std::string("INSERT INTO ") + table
                                                     + "(name, category, hash, domain, x, y, z, w) "
                                                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        for (const cRow& row : rows)
        {
            statement.reset();
            const char* texts[] = {row.name, row.category, row.hash, row.domain};
            for (int i = 0; i < 4; ++i)
                texts[i] ? statement.bind(i + 1, texts[i]) : statement.bind(i + 1);
            const double coordinates[] = {row.x, row.y, row.z, row.w};
            for (int i = 0; i < 4; ++i)
                row.nullCoordinates ? statement.bind(i + 5) : statement.bind(i + 5, coordinates[i]);
            statement.exec();
        }
    }

    void pick(const std::vector<const char*>& names)
    {
        for (const char* name : names)
        {
            SQLite::Statement statement(*connection, "INSERT INTO picks(name) VALUES(?)");
            statement.bind(1, name);
            statement.exec();
        }
    }

    int rowsIn(const char* table) const
    {
        return connection->execAndGet(std::string("SELECT count(*) FROM ") + table).getInt();
    }

    template <typename tCall>
    static std::string errorOf(tCall call)
    {
        try
        {
            call();
        }
        catch (const std::exception& error)
        {
            return error.what();
        }
        return "";
    }

    std::vector<bool> filtered() { return *database.getFilteredSamples(); }
    std::vector<std::string> names() { return *database.getNames(); }

    cTempFolder folder;
    std::unique_ptr<SQLite::Database> connection;
    cSampleDatabase database;
};

const kdTree::tRowFilter kAll = [](uint32_t) { return true; };
} // namespace

TEST_F(SampleDatabaseTest, LoadReadsEveryRowWithColoursFlagsAndTheLastRowOfARepeatedName)
{
    insert({{"kick", "kicks", "h1", "factory", 0.5, 1, 2, 3},
            {"snare", "snares", "h2", "user", 1, 0, 0, 0},
            {"kick", "kicks", "h3", nullptr, 2, 0, 0, 0},
            {"hat", nullptr, nullptr, "factory", 0, 0, 0, 0, true}});
    database.setCategoryColor("kicks", 0xFF0000FFu);
    database.load(*connection, kAllRows);

    EXPECT_EQ(4u, database.fSampleCount);
    EXPECT_EQ(0u, database.fFilterCount);
    EXPECT_EQ((std::vector<std::string>{"kick", "snare", "kick", "hat"}), names());
    EXPECT_EQ((std::vector<uint32_t>{0xFF0000FFu, kUnset, 0xFF0000FFu, kUnset}), *database.getColors());
    EXPECT_EQ((std::vector<bool>{true, false, false, true}), *database.getFactorySamples());
    EXPECT_EQ(std::vector<bool>(4, false), filtered());
    const std::vector<glm::vec4> coordinates = *database.getCoordinates();
    EXPECT_EQ(glm::vec4(0.5f, 1.0f, 2.0f, 3.0f), coordinates[0]);
    EXPECT_EQ(glm::vec4(0.0f), coordinates[3]) << "NULL coordinates read as 0";

    EXPECT_EQ(glm::vec4(2.0f, 0.0f, 0.0f, 0.0f), database.findCoordinates("kick").value()) << "the later row";
    EXPECT_FALSE(database.findCoordinates("tom").has_value());

    // A colour set after the load shows from the next load on.
    database.setCategoryColor("snares", 0x00FF00FFu);
    EXPECT_EQ(kUnset, database.getColors()->at(1));
    database.load(*connection, kAllRows);
    EXPECT_EQ(0x00FF00FFu, database.getColors()->at(1));

    // Huge doubles become infinite floats, which no map can place: such rows are left out and counted, and the map
    // of the others loads and searches.
    insert({{"far", "kicks", "h9", "user", 1e300, 0, 0, 0}, {"near", "kicks", "h8", "user", 0, 0, 0, 1e39}});
    capture.clear();
    database.load(*connection, kAllRows);
    EXPECT_FALSE(database.findCoordinates("far").has_value());
    EXPECT_FALSE(database.findCoordinates("near").has_value());
    EXPECT_EQ(4u, database.fSampleCount);
    EXPECT_EQ(2u, database.fSkippedCount);
    EXPECT_TRUE(capture.anyContains("2 rows with a coordinate that is not a finite number were left out"));
    EXPECT_EQ(4u, database.getSimilar(10, kAll, glm::vec4(0.0f), 100.0f).size());
}

TEST_F(SampleDatabaseTest, AMissingColumnFailsBeforeAnythingChanges)
{
    insert({{"kick", "kicks", "h1", "factory", 1, 2, 3, 4}});
    database.load(*connection, kAllRows);
    struct cCase
    {
        const char* query;
        const char* error;
    };
    const cCase cases[] = {
        {"SELECT category, hash, domain, x, y, z, w FROM samples", "Key column not found in query"},
        {"SELECT name, hash, domain, x, y, z, w FROM samples", "Category column not found in query"},
        {"SELECT name, category, domain, x, y, z, w FROM samples", "hash column not found in query"},
        {"SELECT name, category, hash, x, y, z, w FROM samples", "domain column not found in query"},
        {"SELECT name, category, hash, domain, y, z, w FROM samples", "coord_x column not found in query"},
        {"SELECT name, category, hash, domain, x, z, w FROM samples", "coord_y column not found in query"},
        {"SELECT name, category, hash, domain, x, y, w FROM samples", "coord_z column not found in query"},
        {"SELECT name, category, hash, domain, x, y, z FROM samples", "coord_w column not found in query"},
        {"SELECT name, category, hash, domain, x, y FROM samples", "coord_z column not found in query"},
    };
    for (const cCase& c : cases)
    {
        EXPECT_EQ(c.error, errorOf([&] { database.load(*connection, c.query); })) << c.query;
        EXPECT_EQ(1u, database.fSampleCount) << c.query;
        EXPECT_EQ(glm::vec4(1, 2, 3, 4), database.findCoordinates("kick").value()) << c.query;
    }

    // One name for key and category: the column is the key's, so the category is missing.
    cSampleDatabase sameName;
    sameName.setColumns("name", "name", "hash", "domain", {"x", "y", "z", "w"});
    EXPECT_EQ("Category column not found in query", errorOf([&] { sameName.load(*connection, kAllRows); }));
    // Before any configuration every column is missing, the key first.
    cSampleDatabase unconfigured;
    EXPECT_EQ("Key column not found in query", errorOf([&] { unconfigured.load(*connection, kAllRows); }));
    EXPECT_NE("", errorOf([&] { sameName.setColumns("a", "b", "c", "d", {"x", "y", "z"}); }));
}

TEST_F(SampleDatabaseTest, NoRowsLoadAnEmptyMap)
{
    insert({{"kick", "kicks", "h1", "factory", 1, 2, 3, 4}});
    database.load(*connection, kAllRows);
    database.load(*connection, "SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE 0");
    EXPECT_EQ(0u, database.fSampleCount);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(filtered().empty());
    EXPECT_FALSE(database.findCoordinates("kick").has_value());
    EXPECT_TRUE(database.getSimilar(5, kAll, glm::vec4(1, 2, 3, 4), 10.0f).empty());
}

TEST_F(SampleDatabaseTest, FilterMarksTheRowsItNamesAndCountsEveryRow)
{
    insert({{"kick", "kicks", "h1", "factory", 0, 0, 0, 0},
            {"snare", "snares", "h2", "user", 1, 0, 0, 0},
            {"kick", "kicks", "h3", "user", 2, 0, 0, 0},
            {"hat", "hats", "h4", "user", 3, 0, 0, 0}});
    database.load(*connection, kAllRows);
    pick({"nope", "kick", "other", "snare", "none"});

    database.setFilter(*connection, "SELECT name FROM picks ORDER BY id");
    EXPECT_EQ(5u, database.fFilterCount);
    EXPECT_EQ((std::vector<bool>{false, true, true, false}), filtered()) << "the later kick only";

    // Unknown names mark nothing and leave the index alone.
    database.setFilter(*connection, "SELECT name FROM picks WHERE name IN ('nope', 'other')");
    EXPECT_EQ(2u, database.fFilterCount);
    EXPECT_EQ(std::vector<bool>(4, false), filtered());
    EXPECT_EQ(glm::vec4(2, 0, 0, 0), database.findCoordinates("kick").value());
    EXPECT_FALSE(database.findCoordinates("nope").has_value());

    // A failing filter leaves flags and count as they were.
    database.setFilter(*connection, "SELECT name FROM picks WHERE name = 'snare'");
    EXPECT_EQ("Key column not found in query",
              errorOf([&] { database.setFilter(*connection, "SELECT name AS other FROM picks"); }));
    connection->exec("INSERT INTO picks(name) VALUES(-9223372036854775808)");
    EXPECT_THROW(database.setFilter(*connection, "SELECT name, abs(CAST(name AS INTEGER)) FROM picks ORDER BY id"), SQLite::Exception);
    EXPECT_EQ(1u, database.fFilterCount);
    EXPECT_EQ((std::vector<bool>{false, true, false, false}), filtered());

    // A load clears the filter.
    database.load(*connection, kAllRows);
    EXPECT_EQ(0u, database.fFilterCount);
    EXPECT_EQ(std::vector<bool>(4, false), filtered());
}

TEST_F(SampleDatabaseTest, SimilarIsNearestFirstWithSquaredDistancesAndOneRowPerHash)
{
    const double tiny = std::ldexp(1.0, -12); // its square is half a float step above 1
    insert({{"pair", "c", "h1", "user", 1, 0, tiny, tiny},
            {"three", "c", "h2", "user", 3, 0, 0, 0},
            {"copyNear", "c", "same", "user", 0.5, 0, 0, 0},
            {"copyFar", "c", "same", "user", 2, 0, 0, 0},
            {"blankA", "c", "", "user", 0, 4, 0, 0},
            {"blankB", "c", nullptr, "user", 0, 5, 0, 0}});
    database.load(*connection, kAllRows);

    // Pairs summed apart: (1 + 0) + (2^-24 + 2^-24) is one float step above 1 (summed in turn it would be 1);
    // distances are not square-rooted.
    const std::vector<cSampleDatabase::tSimilar> all = database.getSimilar(10, kAll, glm::vec4(0.0f), 100.0f);
    ASSERT_EQ(4u, all.size()) << "one row of the 'same' hash, one of the empty ones";
    EXPECT_EQ("copyNear", all[0].first);
    EXPECT_EQ(0.25f, all[0].second);
    EXPECT_EQ("pair", all[1].first);
    EXPECT_EQ(std::nextafter(1.0f, 2.0f), all[1].second);
    EXPECT_EQ("three", all[2].first);
    EXPECT_EQ(9.0f, all[2].second);
    EXPECT_TRUE(all[3].first == "blankA" || all[3].first == "blankB") << all[3].first;

    // The filter decides per row; the maximum distance is a distance, compared squared.
    const kdTree::tRowFilter notCopies = [](uint32_t row) { return row != 2 && row != 3; };
    const std::vector<cSampleDatabase::tSimilar> near = database.getSimilar(10, notCopies, glm::vec4(0.0f), 3.0f);
    ASSERT_EQ(1u, near.size());
    EXPECT_EQ("pair", near[0].first);

    // Count 0 asks nothing; a count of 2^31 - 1 reserves by the rows, 2^31 is refused.
    int asked = 0;
    const kdTree::tRowFilter counting = [&asked](uint32_t) { ++asked; return true; };
    EXPECT_TRUE(database.getSimilar(0, counting, glm::vec4(0.0f), 100.0f).empty());
    EXPECT_EQ(0, asked);
    EXPECT_EQ(4u, database.getSimilar(0x7FFFFFFFu, kAll, glm::vec4(0.0f), 100.0f).size());
    EXPECT_THROW(database.getSimilar(0x80000000u, kAll, glm::vec4(0.0f), 100.0f), std::length_error);
}

TEST_F(SampleDatabaseTest, AFailureWhileSteppingEmptiesTheMapAndKeepsItsSettings)
{
    insert({{"kick", "kicks", "h1", "factory", 1, 0, 0, 0},
            {"snare", "snares", "h2", "user", 2, 0, 0, 0},
            {"-9223372036854775808", "kicks", "h3", "user", 3, 0, 0, 0},
            {"hat", "hats", "h4", "user", 4, 0, 0, 0}});
    database.setCategoryColor("kicks", 0x12345678u);
    database.load(*connection, kAllRows);
    pick({"kick"});
    database.setFilter(*connection, "SELECT name FROM picks");

    // abs() of the smallest integer is an SQL error, raised at the third row.
    EXPECT_THROW(database.load(*connection, "SELECT name, category, hash, domain, x, y, z, w, abs(CAST(name AS "
                                            "INTEGER)) AS a FROM samples ORDER BY id"),
                 SQLite::Exception);
    EXPECT_EQ(0u, database.fSampleCount);
    EXPECT_EQ(0u, database.fFilterCount);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(filtered().empty());
    EXPECT_TRUE(database.getColors()->empty());
    EXPECT_TRUE(database.getCoordinates()->empty());
    EXPECT_TRUE(database.getFactorySamples()->empty());
    EXPECT_FALSE(database.findCoordinates("kick").has_value());
    EXPECT_TRUE(database.getSimilar(5, kAll, glm::vec4(0.0f), 100.0f).empty());

    // Columns, factory domain and colours were kept: the next load needs no new settings.
    database.load(*connection, kAllRows);
    EXPECT_EQ(4u, database.fSampleCount);
    EXPECT_EQ(0x12345678u, database.getColors()->at(0));
    EXPECT_TRUE(database.getFactorySamples()->at(0));
}

TEST_F(SampleDatabaseTest, AScriptQueryMustBeOneStatementThatOnlyReads)
{
    insert({{"kick", "kicks", "h1", "factory", 1, 0, 0, 0}});
    database.load(*connection, kAllRows);
    pick({"kick"});
    const std::string writing[] = {
        std::string(kAllRows) + "; DELETE FROM samples",
        std::string(kAllRows) + ";; DELETE FROM samples",
        "INSERT INTO samples(name, category, hash, domain, x, y, z, w) VALUES('new', 'c', 'h', 'd', 0, 0, 0, 0) "
        "RETURNING name, category, hash, domain, x, y, z, w",
        "DELETE FROM samples RETURNING name, category, hash, domain, x, y, z, w",
    };
    for (const std::string& query : writing)
    {
        EXPECT_NE("", errorOf([&] { database.load(*connection, query); })) << query;
        EXPECT_NE("", errorOf([&] { database.setFilter(*connection, query); })) << query;
    }
    EXPECT_NE("", errorOf([&] { database.setFilter(*connection, "SELECT name FROM picks; DROP TABLE picks"); }));
    EXPECT_EQ(1, rowsIn("samples"));
    EXPECT_EQ(1, rowsIn("picks"));
    EXPECT_EQ(1u, database.fSampleCount);

    // Blanks, comments and a final ';' are no second statement.
    database.load(*connection, std::string(kAllRows) + " ; -- the map\n");
    database.setFilter(*connection, "SELECT name FROM picks;");
    EXPECT_EQ((std::vector<bool>{true}), filtered());
}

TEST_F(SampleDatabaseTest, ConcurrentSearchUnderTwoViewsWhileALoadWaits)
{
    insert({{"kick", "kicks", "h1", "factory", 1, 0, 0, 0}, {"snare", "snares", "h2", "user", 2, 0, 0, 0}});
    database.load(*connection, kAllRows);
    insert({{"hat", "hats", "h3", "user", 3, 0, 0, 0}});
    setTraceFlag(true);

    SQLite::Database loaderConnection(folder / "map.db", SQLite::OPEN_READONLY);
    std::atomic<bool> viewsHeld{false};
    size_t seenUnderViews = 0;
    size_t similarUnderViews = 0;
    std::thread reader([&] {
        const auto held = database.getNames();
        const auto colours = database.getColors();
        viewsHeld = true;
        // Once the loader has failed to lock, it keeps trying; a nested shared lock must still get through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!capture.anyContains("Failed to acquire unique lock, trying again")
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        similarUnderViews = database.getSimilar(5, kAll, glm::vec4(0.0f), 100.0f).size();
        seenUnderViews = held->size();
    });
    while (!viewsHeld)
        std::this_thread::yield();
    std::thread loader([&] { database.load(loaderConnection, kAllRows); });
    reader.join();
    loader.join();

    EXPECT_TRUE(capture.anyContains("Failed to acquire unique lock, trying again"));
    EXPECT_EQ(2u, seenUnderViews) << "no load while the views were held";
    EXPECT_EQ(2u, similarUnderViews);
    EXPECT_EQ(3u, database.fSampleCount);
}

namespace
{
// An SQL function that holds a filter's row loop until the test lets it go.
std::atomic<bool> gFilterInLoop{false};
std::atomic<bool> gFilterMayGo{false};
void holdFilter(sqlite3_context* context, int, sqlite3_value**)
{
    gFilterInLoop = true;
    while (!gFilterMayGo)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    sqlite3_result_int(context, 1);
}
} // namespace

TEST_F(SampleDatabaseTest, ConcurrentFilterAndLoadKeepFlagsOfTheRowCount)
{
    insert({{"a", "c", "h1", "user", 1, 0, 0, 0}, {"b", "c", "h2", "user", 2, 0, 0, 0}});
    insert({{"x", "c", "h3", "user", 3, 0, 0, 0}, {"b", "c", "h4", "user", 4, 0, 0, 0},
            {"y", "c", "h5", "user", 5, 0, 0, 0}, {"a", "c", "h6", "user", 6, 0, 0, 0},
            {"z", "c", "h7", "user", 7, 0, 0, 0}},
           "samples");
    pick({"a", "b", "q"});
    const std::string firstTwo = std::string(kAllRows) + " LIMIT 2";
    // A load that replaces the rows while the filter waits to hand its flags over: the flags must match the rows
    // the filter ends on (seven here), whoever wins the race. A view held by this thread keeps both writers
    // trying until it goes; then either may win, so several rounds see both orders.
    for (int round = 0; round < 8; ++round)
    {
        database.load(*connection, firstTwo);
        gFilterInLoop = false;
        gFilterMayGo = false;
        SQLite::Database filterConnection(folder / "map.db", SQLite::OPEN_READONLY);
        ASSERT_EQ(SQLITE_OK, sqlite3_create_function_v2(filterConnection.getHandle(), "hold_filter", 0, SQLITE_UTF8,
                                                        nullptr, holdFilter, nullptr, nullptr, nullptr));
        SQLite::Database loadConnection(folder / "map.db", SQLite::OPEN_READONLY);
        auto view = database.getNames();
        std::thread filter([&] { database.setFilter(filterConnection, "SELECT name FROM picks WHERE hold_filter()"); });
        while (!gFilterInLoop)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::thread loader([&] { database.load(loadConnection, kAllRows); });
        std::this_thread::sleep_for(std::chrono::milliseconds(12)); // the loader is trying by now
        gFilterMayGo = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(12)); // and so is the filter
        view.reset();
        filter.join();
        loader.join();

        EXPECT_EQ(7u, database.fSampleCount);
        const std::vector<bool> flags = filtered();
        ASSERT_EQ(7u, flags.size()) << "round " << round;
        // Filter last: a and b marked in the new rows (the later a and b); load last: nothing marked.
        const std::vector<bool> marked{false, false, false, true, false, true, false};
        EXPECT_TRUE(flags == marked || flags == std::vector<bool>(7, false)) << "round " << round;
        EXPECT_EQ(flags == marked ? 3u : 0u, database.fFilterCount);
    }
}

namespace
{
// A query that runs for ever without a row, and one that yields rows for ever.
const char* const kEndlessWithoutRows =
    "SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
    "SELECT n + 1 FROM c) SELECT count(*) FROM c) > 0";
const char* const kEndlessRows =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT 'row' || n AS name, 'c' AS category, "
    "n AS hash, 'user' AS domain, n AS x, 0 AS y, 0 AS z, 0 AS w FROM c";
} // namespace

// A load that would never end ends at its bound (time, rows, or a stop), with a text saying which, while a reader
// thread's lookups and searches keep answering from the rows loaded before, without waiting on the load. The
// failed load then leaves the map empty.
TEST_F(SampleDatabaseTest, ConcurrentEndlessLoadsEndAtTheirBoundWhileReadersAnswer)
{
    std::vector<cRow> rows;
    for (int i = 0; i < 200; ++i)
        rows.push_back({"", "c", "", "user", double(i), 0, 0, 0});
    std::vector<std::string> texts(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
    {
        texts[i] = "s" + std::to_string(i);
        rows[i].name = texts[i].c_str();
        rows[i].hash = texts[i].c_str();
    }
    insert(rows);

    struct Case
    {
        const char* name;
        const char* query;
        int64_t maxRows;
        int64_t timeLimitMs;
        int stopAfterMs; // < 0: never asked to stop
        const char* error;
        // Well past the bound that ends the load, and short of any other: the 20000 rows are work (half a second
        // under ThreadSanitizer alone, ten on a machine twenty times as busy), the time limit and the stop are not.
        int endsWithinMs;
    };
    const Case cases[] = {
        {"no row ever", kEndlessWithoutRows, kSampleMapMaxRows, 300, -1, "took longer than its limit of 300 ms", 5000},
        {"rows for ever", kEndlessRows, 20000, 60000, -1, "returns more than 20000 rows", 30000},
        {"stopped", kEndlessWithoutRows, kSampleMapMaxRows, 60000, 200, "The sample-map load was stopped", 5000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        database.load(*connection, kAllRows);
        ASSERT_EQ(200u, database.fSampleCount);

        std::atomic<bool> loading{true};
        std::atomic<long long> slowestNs{0};
        std::atomic<int> answers{0};
        // When the reader first saw other rows than the 200: only the failed load's clearing may show them.
        std::atomic<long long> changedAtNs{-1};
        // Any answer that was neither the 200 rows nor the cleared map: rows of the load showing while it ran.
        std::atomic<bool> sawPartialRows{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] {
            while (loading)
            {
                const auto asked = std::chrono::steady_clock::now();
                const size_t seen = database.getNames()->size();
                const bool found = database.findCoordinates("s17").has_value();
                const size_t similar = database.getSimilar(3, kAll, glm::vec4(50, 0, 0, 0), 10.0f).size();
                const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count();
                if ((seen != 200 && seen != 0) || (similar != 3 && similar != 0))
                    sawPartialRows = true;
                if ((seen != 200 || !found || similar != 3) && changedAtNs < 0)
                    changedAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                slowestNs = std::max(slowestNs.load(), ns);
                ++answers;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        cSampleDatabase::cLoadBounds bounds;
        bounds.maxRows = c.maxRows;
        bounds.timeLimitMs = c.timeLimitMs;
        // The reader must answer while the load runs, however busy the machine: the load's first check waits (two
        // seconds at most) for ten answers, which a reader held by the load cannot give. A count over the load's
        // whole run said more about the scheduler than about the load.
        bool waited = false;
        int answersDuringLoad = 0;
        // When the load last checked its bounds: it does so at every row and inside its steps, so its reading ends
        // right after the last check, and its clearing comes after that.
        long long lastCheckNs = -1;
        bounds.shouldStop = [&] {
            if (!waited)
            {
                waited = true;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (answers < 10 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                answersDuringLoad = answers;
            }
            const auto now = std::chrono::steady_clock::now();
            lastCheckNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
            return c.stopAfterMs >= 0 && now - start > std::chrono::milliseconds(c.stopAfterMs);
        };
        const std::string error = errorOf([&] { database.load(*connection, c.query, bounds); });
        const auto took = std::chrono::steady_clock::now() - start;
        loading = false;
        reader.join();

        EXPECT_TRUE(error.find(c.error) != std::string::npos) << error;
        EXPECT_LT(took, std::chrono::milliseconds(c.endsWithinMs));
        const long long tookNs = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        EXPECT_FALSE(sawPartialRows.load()) << "a reader saw the load's rows while it ran";
        // Only the failed load's clearing may show, once its reading is over. Against the load's end as this thread
        // sees it (a window of its last tenth), the unwinding after the clearing (the read rows freed, the error
        // text) took 50 ms of 337 under AddressSanitizer on a busy machine.
        if (changedAtNs >= 0)
        {
            EXPECT_GE(changedAtNs.load(), lastCheckNs) << "a reader saw the map change while the load ran";
        }
        EXPECT_TRUE(waited) << "the load never checked its bounds";
        EXPECT_GE(answersDuringLoad, 10) << "the reader did not answer while the load ran";
        std::printf("[ figure ] %s: ended after %lld ms; %d reader answers, slowest %.3f ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    answers.load(), double(slowestNs.load()) / 1e6);
        // A reader held by the load waits for most of it; on a loaded machine one answer alone can take
        // tens of milliseconds when its thread is not scheduled.
        EXPECT_LT(slowestNs.load(), tookNs / 2) << "a reader waited on the load";
        EXPECT_EQ(0u, database.fSampleCount);
        EXPECT_TRUE(names().empty());
    }
}

// A filter query a script gives may never end, with rows or without: the window's filter ends at the row bound
// the load has, and one with its own bounds at its time, rows or stop, with a text saying which. The flags and the
// count stay those of the filter before, and the next filter works.
TEST_F(SampleDatabaseTest, AFilterThatWouldNeverEndStopsAtItsBoundAndKeepsTheFlags)
{
    insert({{"row1", "c", "h1", "user", 0, 0, 0, 0}, {"row2", "c", "h2", "user", 1, 0, 0, 0},
            {"row3", "c", "h3", "user", 2, 0, 0, 0}});
    database.load(*connection, kAllRows);
    const std::vector<bool> before{false, true, false};
    const char* const kPickRow2 = "SELECT 'row2' AS name";
    const char* const kFilterRowsForEver =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT 'row' || n AS name FROM c";
    const char* const kFilterWithoutRowsForEver =
        "SELECT name FROM samples WHERE (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
        "SELECT count(*) FROM c) > 0";

    database.setFilter(*connection, kPickRow2);
    ASSERT_EQ(before, filtered());
    EXPECT_EQ("The sample-map query returns more than " + std::to_string(kSampleMapMaxRows) +
                  " rows; the filter was stopped",
              errorOf([&] { database.setFilter(*connection, kFilterRowsForEver); }));
    EXPECT_EQ(before, filtered());
    EXPECT_EQ(1u, database.fFilterCount);

    struct Case
    {
        const char* name;
        const char* query;
        int64_t maxRows;
        int64_t timeLimitMs;
        bool stop;
        const char* error;
    };
    const Case cases[] = {
        {"no row ever", kFilterWithoutRowsForEver, kSampleMapMaxRows, 200, false,
         "The sample-map filter took longer than its limit of 200 ms and was stopped"},
        {"rows for ever", kFilterRowsForEver, 1000, 600000, false,
         "The sample-map query returns more than 1000 rows; the filter was stopped"},
        {"stopped", kFilterWithoutRowsForEver, kSampleMapMaxRows, 600000, true, "The sample-map filter was stopped"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cSampleDatabase::cLoadBounds bounds;
        bounds.maxRows = c.maxRows;
        bounds.timeLimitMs = c.timeLimitMs;
        int asked = 0;
        bounds.shouldStop = [&] { return c.stop && ++asked > 3; };
        EXPECT_EQ(c.error, errorOf([&] { database.setFilter(*connection, c.query, bounds); }));
        EXPECT_EQ(before, filtered());
        EXPECT_EQ(1u, database.fFilterCount);
    }

    // Within its bounds a filter of many rows marks what it names, and counts every row it read.
    cSampleDatabase::cLoadBounds bounds;
    bounds.maxRows = 3;
    database.setFilter(*connection, "SELECT name FROM samples WHERE name <> 'row2' UNION ALL SELECT 'none'", bounds);
    EXPECT_EQ((std::vector<bool>{true, false, true}), filtered());
    EXPECT_EQ(3u, database.fFilterCount);
}

// Two loads overlap, the earlier one held in its first bound check until the later one has ended: the later one's
// rows stay, whether the earlier one then ends with its rows or fails.
TEST_F(SampleDatabaseTest, ConcurrentLoadsKeepTheRowsOfTheLoadStartedLast)
{
    insert({{"kick", "kicks", "h1", "user", 1, 0, 0, 0},
            {"snare", "snares", "h2", "user", 2, 0, 0, 0},
            {"hat", "hats", "h3", "user", 3, 0, 0, 0}});
    const struct
    {
        const char* name;
        bool earlierFails;
    } cases[] = {{"the earlier load ends last with its rows", false}, {"the earlier load fails last", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        database.load(*connection, std::string(kAllRows) + " LIMIT 2");
        ASSERT_EQ(2u, database.fSampleCount);

        SQLite::Database earlierConnection(folder / "map.db", SQLite::OPEN_READONLY);
        std::atomic<bool> earlierWaits{false};
        std::atomic<bool> laterDone{false};
        cSampleDatabase::cLoadBounds bounds;
        bounds.shouldStop = [&] {
            earlierWaits = true;
            while (!laterDone)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return c.earlierFails;
        };
        std::string earlierError;
        std::thread earlier([&] { earlierError = errorOf([&] { database.load(earlierConnection, kAllRows, bounds); }); });
        while (!earlierWaits)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        database.load(*connection, "SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE name = 'hat'");
        laterDone = true;
        earlier.join();

        EXPECT_EQ(c.earlierFails, earlierError.find("The sample-map load was stopped") != std::string::npos)
            << earlierError;
        EXPECT_EQ(std::vector<std::string>{"hat"}, names());
        EXPECT_EQ(1u, database.fSampleCount);
        EXPECT_EQ(std::vector<bool>{false}, filtered());
        EXPECT_TRUE(database.findCoordinates("hat").has_value());
        EXPECT_FALSE(database.findCoordinates("kick").has_value());
        EXPECT_EQ(1u, database.getSimilar(5, kAll, glm::vec4(0.0f), 100.0f).size());
    }
}
