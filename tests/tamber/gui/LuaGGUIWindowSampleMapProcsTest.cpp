// The window's sample-map procedures as a GUI script calls them, over a real
// SQLite file in a temporary domain: columns, loads, filters that refill the
// dot grid, similarity search, coordinates, the space rectangle, the Splice
// folder search, and the dots drawn by the window's draw lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "../../utilities/TempFolder.h"
#include "LuaGGUIWindowFixture.h"
#include "imaging/Bitmap.h"
#include "tamber/globals/SpliceFolders.h"
#include "tamber/gui/StatePointGrid.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

const char* const kDatabase = "Data/map.db";
const char* const kAllRows = "SELECT name, category, hash, domain, x, y, z, w FROM samples ORDER BY id";
const char* const kPicks = "SELECT name FROM picks";

struct cSample
{
    const char* name;
    const char* domain;
    double x, y, z, w;
};
// Far enough apart that each dot has its own cell and pixels on a 100 × 100 map.
const cSample kSamples[] = {{"kick", "factory", 0.1, 0.1, 0, 0},   {"snare", "factory", 0.5, 0.2, 0, 0},
                            {"hat", "user", 0.8, 0.8, 0, 0},       {"tom", "factory", 0.3, 0.7, 0, 0},
                            {"clap", "user", 0.15, 0.12, 0, 0}};

class LuaGGUIWindowSampleMapProcsTest : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        std::filesystem::create_directories(folderOf("user") + "Data");
        SQLite::Database db(folderOf("user") + kDatabase, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE samples(id INTEGER PRIMARY KEY, name TEXT, category TEXT, hash TEXT, domain TEXT, "
                "x REAL, y REAL, z REAL, w REAL)");
        db.exec("CREATE TABLE picks(name TEXT)");
        SQLite::Statement insert(db, "INSERT INTO samples(name, category, hash, domain, x, y, z, w) "
                                     "VALUES(?, 'drums', ?, ?, ?, ?, ?, ?)");
        for (const cSample& s : kSamples)
        {
            insert.reset();
            insert.bind(1, s.name);
            insert.bind(2, std::string("hash-") + s.name);
            insert.bind(3, s.domain);
            insert.bind(4, s.x);
            insert.bind(5, s.y);
            insert.bind(6, s.z);
            insert.bind(7, s.w);
            insert.exec();
        }
        db.exec("INSERT INTO picks VALUES('kick'), ('hat'), ('nowhere')");
        window = makeWindow(kDrawScript).get();
        store = stores.back();
        setColumns("z");
    }

    /** Calls procedure name with args as a script does; its results. */
    LuaValueList call(const std::string& name, LuaValueList args = {})
    {
        return callProc(*window, name, std::move(args));
    }
    /** The error text of a call that must fail. */
    std::string callError(const std::string& name, LuaValueList args = {})
    {
        try
        {
            call(name, std::move(args));
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        ADD_FAILURE() << name << " did not fail";
        return {};
    }
    void setColumns(const char* zColumn)
    {
        call("setSampleDatabaseColumns", {"name", "category", "hash", "domain", "factory", "x", "y", zColumn, "w"});
    }
    LuaValueList load(const char* query = kAllRows) { return call("loadSampleDatabase", {"user", kDatabase, query}); }
    LuaValueList filter(const char* query = kPicks)
    {
        return call("setSampleDatabaseFilter", {"user", kDatabase, query});
    }
    /** {sampleCount, filterCount} of a load or filter result. */
    static std::pair<double, double> counts(const LuaValueList& results)
    {
        EXPECT_EQ(results.size(), 1u);
        return {results.at(0)["sampleCount"].asNumber(), results.at(0)["filterCount"].asNumber()};
    }
    cStatePointGrid grid() { return cLuaGGUIWindowTestAccess::statePointGrid(*window); }
    /** The dots by id: their opacity. */
    std::map<uint32_t, float> opacities()
    {
        std::map<uint32_t, float> out;
        const cStatePointGrid copy = grid();
        for (const cStatePointGrid::StatePoint& p : copy.getPoints())
            out[p.id] = p.value;
        return out;
    }

    // Draws the sample map over a black window, by either road.
    static constexpr const char* kDrawScript = R"(
function draw()
  local f = {1002, 0, 0, 100, 100, 0x000000, 1, 0, 0, 1025, 0, 0, 100, 100, 2, 100, 100, 0}
  GUIPrimitives = f; GUIPrimitivesN = #f; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0
  for i = 1, #f do pushFloatC(f[i]) end
  endDrawBatchC()
end
)";

    cLuaGGUIWindow* window = nullptr; // owned by the fixture's window list
    Model::pStore store;
};
} // namespace

TEST_F(LuaGGUIWindowSampleMapProcsTest, ArgumentCountsAreCheckedBeforeAnythingChanges)
{
    struct Case
    {
        const char* name;
        LuaValueList args;
        const char* error;
    };
    const Case cases[] = {
        {"setCategoryColor", {"drums"}, "wrong argument count when calling setCategoryColor"},
        {"setGridSettings", {8}, "wrong argument count when calling setGridSettings"},
        {"setSampleDatabaseColumns", {"n", "c", "h", "d", "f", "x", "y", "z"},
         "wrong argument count to setSampleDatabaseColumns"},
        {"setSampleDatabaseColumns", {"n", "c", "h", "d", "f", "x", "y", "z", "w", "v"},
         "wrong argument count to setSampleDatabaseColumns"},
        {"loadSampleDatabase", {"user", kDatabase}, "not enough arguments to loadSampleDatabase"},
        {"setSampleDatabaseFilter", {"user", kDatabase}, "wrong argument count when calling setSampleDatabaseFilter"},
        {"setSampleDatabaseFilter", {"user", kDatabase, kPicks, 1},
         "wrong argument count when calling setSampleDatabaseFilter"},
        {"getSampleSimilarityList", {1, 1, false, false, 0, 0, 0},
         "wrong argument count when calling getSampleSimilarityList"},
        {"setSpaceRect", {1, 2, 3}, "wrong argument count when calling setSpaceRect"},
        {"setSpaceRect", {1, 2, 3, 4, 5}, "wrong argument count when calling setSpaceRect"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(callError(c.name, c.args), c.error) << c.name;
    // A bad type with the right count changes nothing either.
    EXPECT_FALSE(callError("setSpaceRect", {1, 2, "wide", 4}).empty());
    EXPECT_FALSE(callError("setGridSettings", {"many", 4}).empty());

    const cStatePointGrid after = grid();
    EXPECT_FALSE(after.getSpaceRect());
    EXPECT_EQ(after.getGridSteps(), 0u);
    EXPECT_TRUE(after.getPoints().empty());
    // The columns set before the failed calls still load.
    EXPECT_EQ(counts(load()), std::make_pair(5.0, 0.0));
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, LoadsCountRowsAndLeaveTheDotsUntilTheNextFilter)
{
    EXPECT_EQ(counts(load()), std::make_pair(5.0, 0.0));
    EXPECT_TRUE(grid().getPoints().empty());
    EXPECT_EQ(counts(filter()), std::make_pair(5.0, 3.0));
    EXPECT_EQ(grid().getPoints().size(), 5u);

    // A smaller load: the map keeps its five dots until a filter refills it.
    EXPECT_EQ(counts(load("SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE id <= 2")),
              std::make_pair(2.0, 0.0));
    EXPECT_EQ(grid().getPoints().size(), 5u);
    EXPECT_EQ(counts(filter()), std::make_pair(2.0, 3.0));
    EXPECT_EQ(grid().getPoints().size(), 2u);

    // Without the z column the load fails and the rows loaded before stay.
    setColumns("depth");
    EXPECT_NE(callError("loadSampleDatabase", {"user", kDatabase, kAllRows}).find("coord_z column not found in query"),
              std::string::npos);
    EXPECT_EQ(call("getSampleCoordinates", {"snare"}).size(), 4u);
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, FilterRefillsOneDotPerSampleOpaqueWhenNamed)
{
    call("setCategoryColor", {"drums", 4294967040.0}); // 0xFFFFFF00: above 2^31, kept whole
    call("setGridSettings", {10, 5});
    load();
    EXPECT_EQ(counts(filter()), std::make_pair(5.0, 3.0));
    const std::map<uint32_t, float> expected = {{0, 1.0f}, {1, 0.1f}, {2, 1.0f}, {3, 0.1f}, {4, 0.1f}};
    EXPECT_EQ(opacities(), expected);
    const cStatePointGrid refilled = grid();
    for (const cStatePointGrid::StatePoint& p : refilled.getPoints())
    {
        EXPECT_EQ(p.colour, 0xFFFFFF00u);
        EXPECT_FLOAT_EQ(p.x, float(kSamples[p.id].x));
        EXPECT_FLOAT_EQ(p.y, float(kSamples[p.id].y));
    }
    // Another filter replaces the flags and the dots.
    filter("SELECT 'tom' AS name");
    EXPECT_EQ(opacities(), (std::map<uint32_t, float>{{0, 0.1f}, {1, 0.1f}, {2, 0.1f}, {3, 1.0f}, {4, 0.1f}}));
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, SimilarityListsNearestFirstFromKeyOne)
{
    load();
    const auto similar = [&](double count, bool onlyFiltered, bool onlyFactory) {
        const LuaValueList results = call("getSampleSimilarityList", {count, 10, onlyFiltered, onlyFactory, 0.1, 0.1,
                                                                      0, 0});
        EXPECT_EQ(results.size(), 1u);
        std::vector<std::string> names;
        for (double k = 1; results.at(0)[LuaValue(k)].type() == LUA_TTABLE; ++k)
            names.push_back(results.at(0)[LuaValue(k)]["name"].asString());
        EXPECT_EQ(names.size(), results.at(0).asTable().size());
        return names;
    };
    EXPECT_TRUE(similar(5, true, false).empty()) << "no filter since the load";
    EXPECT_EQ(similar(3, false, false), (std::vector<std::string>{"kick", "clap", "snare"}));
    EXPECT_EQ(similar(3, false, true), (std::vector<std::string>{"kick", "snare", "tom"}));
    filter();
    EXPECT_EQ(similar(5, true, false), (std::vector<std::string>{"kick", "hat"}));
    EXPECT_EQ(similar(5, true, true), (std::vector<std::string>{"kick"}));
    const LuaValueList one = call("getSampleSimilarityList", {1, 10, false, false, 0.5, 0.25, 0, 0});
    EXPECT_FLOAT_EQ(float(one.at(0)[LuaValue(1.0)]["distance"].asNumber()), 0.05f * 0.05f);

    for (const double count : {2147483648.0, 1e12, -1.0})
        EXPECT_EQ(callError("getSampleSimilarityList", {count, 10, false, false, 0, 0, 0, 0}),
                  "getSimilar count must be below 2^31")
            << count;
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, CoordinatesOfKnownNamesOnly)
{
    load();
    const LuaValueList tom = call("getSampleCoordinates", {"tom"});
    ASSERT_EQ(tom.size(), 4u);
    EXPECT_FLOAT_EQ(float(tom[0].asNumber()), 0.3f);
    EXPECT_FLOAT_EQ(float(tom[1].asNumber()), 0.7f);
    EXPECT_TRUE(call("getSampleCoordinates", {"nobody"}).empty());
    EXPECT_TRUE(call("getSampleCoordinates").empty());
    EXPECT_TRUE(call("getSampleCoordinates", {12}).empty());
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, SpaceRectTruncatesAndSaturates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        LuaValueList args;
        std::array<int32_t, 4> expected;
    };
    const Case cases[] = {
        {{10.9, -0.5, 100, 50}, {10, 0, 100, 50}},
        {{nan, 1e300, -1e300, -7.9}, {0, INT32_MAX, INT32_MIN, -7}},
        {{3e9, -3e9, 2147483647.0, 16777217.0}, {INT32_MAX, INT32_MIN, INT32_MAX, 16777216}},
    };
    for (const Case& c : cases)
    {
        call("setSpaceRect", c.args);
        const cStatePointGrid after = grid();
        ASSERT_TRUE(after.getSpaceRect());
        EXPECT_EQ(*after.getSpaceRect(), c.expected);
    }
    // A negative grid setting counts as none.
    call("setGridSettings", {-5, -1});
    EXPECT_EQ(grid().getGridSteps(), 0u);
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, SpliceFoldersComeAsAListTable)
{
    cTempFolder home;
    const char* old = std::getenv("HOME");
    const std::string oldHome = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    const std::filesystem::path users =
        std::filesystem::path(home.path()) / "Library/Application Support/com.splice.Splice/users";
    for (const char* user : {"one", "two"})
    {
        std::filesystem::create_directories(users / user);
        std::ofstream(users / user / "settings.json") << "{\"splice_folder\": \"/samples/" << user << "\"}";
    }
    const std::vector<std::string> expected = findSpliceFolders();
    const LuaValueList results = call("findSpliceFolders");
    if (old)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].asTable().size(), 2u);
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(results[0][LuaValue(double(k + 1))].asString(), expected[k]);
    EXPECT_TRUE(call("findSpliceFolders").at(0).asTable().empty()) << "HOME put back";
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, FailingQueriesGiveTheConnectionBackAndWriteNothing)
{
    SQLite::Database* lent = nullptr;
    {
        tPooledDatabase first = services->acquirePooledDatabase("user", kDatabase);
        lent = first.get();
    }
    load();
    for (const char* query : {"SELECT nothing FROM nowhere", "DELETE FROM samples",
                              "SELECT name FROM samples; DELETE FROM samples"})
    {
        EXPECT_FALSE(callError("loadSampleDatabase", {"user", kDatabase, query}).empty()) << query;
        EXPECT_FALSE(callError("setSampleDatabaseFilter", {"user", kDatabase, query}).empty()) << query;
        // The loan went back: the pool lends its lowest free connection, the same one again.
        const tPooledDatabase again = services->acquirePooledDatabase("user", kDatabase);
        EXPECT_EQ(again.get(), lent) << query;
        EXPECT_EQ(again->execAndGet("SELECT count(*) FROM samples").getInt(), 5) << query;
    }
    EXPECT_FALSE(callError("loadSampleDatabase", {"user", "Data/missing.db", kAllRows}).empty());
    EXPECT_FALSE(std::filesystem::exists(folderOf("user") + "Data/missing.db"));
}

TEST_F(LuaGGUIWindowSampleMapProcsTest, DrawListsDrawTheGridsDotsByBothRoads)
{
    for (const float async : {0.0f, 1.0f})
    {
        SCOPED_TRACE(async);
        // A window of its own per road, so one road's pixels cannot stand in for the other's.
        windows.clear();
        window = makeWindow(kDrawScript).get();
        store = stores.back();
        setColumns("z");
        call("setGridSettings", {4, 10});
        call("setSpaceRect", {0, 0, 100, 100});
        load();
        filter();
        // The grid drawn directly, as the reference.
        cStatePointGrid reference = grid();
        sdBitmap direct;
        direct.create(100, 100, 0, nullptr, -1, 0);
        reference.drawPoints(direct, 0, 0, 100, 100, 0, 0, 100, 100, 2, 100, 100);

        setNumber(store, "TamberRetinaOverride", 0.0f);
        setNumber(store, "UseAsyncDrawer", async);
        window->setWindowSize(100, 100);
        paint(*window, {0, 0, 100, 100});
        window->idle();
        EXPECT_TRUE(alertTexts().empty()) << ::testing::PrintToString(alertTexts());
        const sdBitmap& back = window->getBackBuffer();
        ASSERT_EQ(back.getWidth(), 100);
        for (const cSample& s : kSamples)
        {
            const size_t at = size_t(s.y * 100) * 100 + size_t(s.x * 100);
            EXPECT_NE(direct.getPixels()[at] & 0xFFFFFFu, 0u) << s.name;
            EXPECT_EQ(back.getPixels()[at] & 0xFFFFFFu, direct.getPixels()[at] & 0xFFFFFFu) << s.name;
        }
        EXPECT_EQ(back.getPixels()[size_t(50) * 100 + 95] & 0xFFFFFFu, 0u);
        // The draw counted the dots, so the hit test finds them.
        EXPECT_EQ(grid().findNearest(0.79f, 0.8f, 0.5f), 2);
    }
}

// Hovering the map: the name of the sample whose drawn dot is under the pointer, above the minimum opacity; "" before
// any draw, where no dot is under it or none opaque enough, and for a dot of an older load whose row the names lost.
TEST_F(LuaGGUIWindowSampleMapProcsTest, TheNearestDrawnDotNamesItsSample)
{
    const auto nearest = [this](double x, double y, double minimum) {
        const LuaValueList results = call("getNearestStatePoint", {x, y, minimum});
        EXPECT_EQ(results.size(), 1u);
        return results.at(0).asString();
    };
    EXPECT_EQ(nearest(0.5, 0.5, 0.0), "") << "an empty grid";
    call("setGridSettings", {4, 10});
    call("setSpaceRect", {0, 0, 100, 100});
    load();
    filter(); // kick and hat opaque, the others dim
    EXPECT_EQ(nearest(0.1, 0.1, 0.0), "") << "no dot is drawn yet";
    setNumber(store, "TamberRetinaOverride", 0.0f);
    window->setWindowSize(100, 100);
    paint(*window, {0, 0, 100, 100});
    window->idle();

    EXPECT_EQ(nearest(0.11, 0.105, 0.0), "kick");
    EXPECT_EQ(nearest(0.145, 0.12, 0.05), "clap") << "the dim clap is nearer";
    EXPECT_EQ(nearest(0.145, 0.12, 0.5), "") << "only samples in the filter: no opaque dot under the pointer";
    EXPECT_EQ(nearest(0.115, 0.11, 0.5), "kick") << "the pointer on the kick's dot, 1.8 pixels from its centre";
    EXPECT_EQ(nearest(0.145, 0.12, 1.0), "") << "no dot is above full opacity";
    EXPECT_EQ(nearest(0.79, 0.8, 0.5), "hat");
    EXPECT_EQ(nearest(std::nan(""), 0.8, 0.5), "");

    // A smaller load leaves the dots until the next filter: the hat's row is gone, so its dot names nothing.
    load("SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE id <= 2");
    EXPECT_EQ(nearest(0.79, 0.8, 0.5), "");
    EXPECT_EQ(nearest(0.11, 0.105, 0.0), "kick");
}

// A load of the same samples in another order leaves the dots of the old one until the next filter: a dot names
// its sample while its row still holds it, nothing once another sample has that row, and after the filter redraws
// the dots each names its own sample again.
TEST_F(LuaGGUIWindowSampleMapProcsTest, ADotOfAnOlderLoadNeverNamesAnotherSample)
{
    const auto nearest = [this](double x, double y, double minimum) {
        const LuaValueList results = call("getNearestStatePoint", {x, y, minimum});
        EXPECT_EQ(results.size(), 1u);
        return results.at(0).asString();
    };
    const auto draw = [this] {
        setNumber(store, "TamberRetinaOverride", 0.0f);
        window->setWindowSize(100, 100);
        paint(*window, {0, 0, 100, 100});
        window->idle();
    };
    call("setGridSettings", {4, 10});
    call("setSpaceRect", {0, 0, 100, 100});
    load();
    filter();
    draw();
    EXPECT_EQ(nearest(0.11, 0.105, 0.0), "kick");
    EXPECT_EQ(nearest(0.79, 0.8, 0.5), "hat");

    // Reversed: clap, tom, hat, snare, kick. The kick's dot (row 0) is still drawn, row 0 is now the clap's.
    load("SELECT name, category, hash, domain, x, y, z, w FROM samples ORDER BY id DESC");
    EXPECT_EQ(nearest(0.11, 0.105, 0.0), "") << "the kick's old dot names nothing, never the clap";
    EXPECT_EQ(nearest(0.51, 0.2, 0.0), "") << "nor does the snare's name the tom";
    EXPECT_EQ(nearest(0.79, 0.8, 0.5), "hat") << "the hat kept its row";

    filter();
    draw();
    EXPECT_EQ(nearest(0.11, 0.105, 0.0), "kick");
    EXPECT_EQ(nearest(0.145, 0.12, 0.05), "clap");
    EXPECT_EQ(nearest(0.51, 0.2, 0.0), "snare");
}

// A search on a job's thread while the message thread filters and draws: the window's lock is taken before the
// database's, and the database's writers only try, so none of them waits for ever.
TEST_F(LuaGGUIWindowSampleMapProcsTest, ConcurrentSimilaritySearchOnAJobThreadWhileFilteringAndDrawing)
{
    call("setGridSettings", {4, 10});
    call("setSpaceRect", {0, 0, 100, 100});
    load();
    window->setWindowSize(100, 100);
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::exception_ptr failure;
    std::thread job([&] {
        try
        {
            while (!stop)
            {
                LuaValueList results;
                window->proc("getSampleSimilarityList",
                             {"getSampleSimilarityList", 3, 10, true, false, 0.2, 0.2, 0, 0}, results);
                ++searches;
            }
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    });
    for (int k = 0; k < 30; ++k)
    {
        filter(k % 2 ? kPicks : "SELECT 'tom' AS name");
        paint(*window, {0, 0, 100, 100});
    }
    while (searches < 5 && !failure)
        std::this_thread::yield();
    stop = true;
    job.join();
    if (failure)
        std::rethrow_exception(failure);
    EXPECT_EQ(grid().getPoints().size(), 5u);
}

// A load run as a job whose query never ends: while it runs, hover hit tests on the message thread answer at once
// from the rows loaded before; "stop" ends it within its wait as a stopped job; with the window's time bound a
// load ends by itself. A failed load leaves the map empty.
TEST_F(LuaGGUIWindowSampleMapProcsTest, ConcurrentEndlessLoadJobIsStoppedWhileHitTestsAnswer)
{
    call("setGridSettings", {4, 10});
    call("setSpaceRect", {0, 0, 100, 100});
    load();
    filter();
    setNumber(store, "TamberRetinaOverride", 0.0f);
    window->setWindowSize(100, 100);
    paint(*window, {0, 0, 100, 100});
    window->idle();
    const auto nearest = [this] { return call("getNearestStatePoint", {0.11, 0.105, 0.0}).at(0).asString(); };
    ASSERT_EQ("kick", nearest());

    const std::string endless = "SELECT name, category, hash, domain, x, y, z, w FROM samples WHERE (WITH RECURSIVE "
                                "c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c) > 0";
    window->getLua()->getLuaState()->setGlobal("endless", LuaValue(endless));
    const auto startJob = [this](const char* prefix) {
        lua(*window, std::string("job = cpp:proc({proc = 'loadSampleDatabase', async = true, modelPrefix = '") + prefix +
                         "'}, 'user', '" + kDatabase + "', endless)");
        const std::string status = std::string(prefix) + "Status";
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             number(store, status.c_str()) != 0.5f && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(0.5f, number(store, status.c_str())) << "the load never started";
    };
    startJob("L_");
    long long slowestNs = 0;
    for (int i = 0; i < 200; ++i)
    {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ("kick", nearest());
        slowestNs = std::max<long long>(
            slowestNs,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("[ figure ] 200 hit tests during an endless load job: slowest %.3f ms\n", double(slowestNs) / 1e6);
    // A hit test held by the load would wait for the whole of it, which never ends here; one that answers takes well
    // under a millisecond, but a busy machine under a sanitizer left one of them unscheduled for 25 ms.
    EXPECT_LT(slowestNs, 1'000'000'000LL);

    const auto stopAsked = std::chrono::steady_clock::now();
    lua(*window, R"(
        stopped = cpp:proc("runProcHandle", job, "stop", 5000)
        status = { cpp:proc("runProcHandle", job, "status") }
    )");
    const auto stopTook = std::chrono::steady_clock::now() - stopAsked;
    std::printf("[ figure ] the endless load stopped after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
    EXPECT_TRUE(lua(*window, "return stopped").asBoolean());
    EXPECT_LT(stopTook, std::chrono::seconds(1));
    EXPECT_EQ(-1, lua(*window, "return status[1]").asNumber());
    EXPECT_EQ("Stopped", lua(*window, "return status[2]").asString());
    EXPECT_EQ("", nearest()) << "the failed load left no rows to name";

    load();
    cLuaGGUIWindowTestAccess::setSampleMapLoadTimeLimit(*window, 200);
    startJob("T_");
    lua(*window, R"(ok, timedOut = pcall(function() return cpp:proc("runProcHandle", job, "get") end))");
    EXPECT_FALSE(lua(*window, "return ok").asBoolean());
    const std::string timedOut = lua(*window, "return timedOut").asString();
    EXPECT_NE(std::string::npos, timedOut.find("took longer than its limit of 200 ms")) << timedOut;
}
