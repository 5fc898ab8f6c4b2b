/*
 * Writes a repeatable table of samples to a temporary SQLite file, then measures loading it and
 * finding the 20 nearest rows to a point. The file and a loaded database are built on first use
 * and kept for later benchmarks. The tree search and the plain scan use the same rows and the same
 * query points, so their times can be set side by side.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "../tests/utilities/TempFolder.h"
#include "tamber/samples/SampleDatabase.h"

// The sample map: loading 100,000 rows from an SQLite file (one iteration is one whole load, tree
// included), and a 20-nearest similarity query through the kd-tree beside a brute-force scan of the
// same rows (squared distances of every row, then the 20 smallest), in the same run.

namespace
{
constexpr int kRows = 100000;
// These column names must match the ones given in configure.
const char* const kQuery = "SELECT name, category, hash, domain, x, y, z, w FROM samples";

/** A file of kRows analysed samples with spread coordinates, written once. */
struct cMapFile
{
    // Declared before path, whose initialiser reads it.
    cTempFolder folder;
    std::string path = folder / "map.db";

    cMapFile()
    {
        SQLite::Database database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        database.exec("CREATE TABLE samples(name TEXT, category TEXT, hash TEXT, domain TEXT, "
                      "x REAL, y REAL, z REAL, w REAL)");
        std::mt19937 random(1);
        std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
        // One transaction covers all the inserts; otherwise SQLite would commit each row by
        // itself, which is far slower on disk.
        SQLite::Transaction transaction(database);
        SQLite::Statement insert(database, "INSERT INTO samples VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        for (int row = 0; row < kRows; ++row)
        {
            // A statement that has run must be reset before new values can be bound to it.
            insert.reset();
            insert.bind(1, "Kits/Sample " + std::to_string(row) + ".wav");
            insert.bind(2, "category " + std::to_string(row % 12));
            // The product wraps at 32 bits, so row 2 gives 1,013,904,226. The multiplier is odd,
            // so different rows never share a hash.
            insert.bind(3, std::to_string(row * 2654435761u));
            insert.bind(4, row % 3 == 0 ? "factory" : "user");
            // SQLite numbers its parameters from 1, so the four axes go to places 5 to 8.
            for (int axis = 0; axis < 4; ++axis)
                insert.bind(5 + axis, coordinate(random));
            insert.exec();
        }
        // Without the commit, the transaction's destructor would roll all rows back.
        transaction.commit();
    }
};

// The file is written on the first call, so benchmarks must call this before their timed loop.
cMapFile& mapFile()
{
    static cMapFile file;
    return file;
}

// Category names follow the pattern used when writing the rows, which is row % 12, so both counts
// of 12 have to change together.
void configure(cSampleDatabase& database)
{
    database.setColumns("name", "category", "hash", "domain", {"x", "y", "z", "w"});
    database.setFactoryDomain("factory");
    for (int category = 0; category < 12; ++category)
        database.setCategoryColor("category " + std::to_string(category), 0xFF000000u + category);
}

/** A database loaded from the file, shared by the query benchmarks. */
cSampleDatabase& loadedMap()
{
    static cSampleDatabase database;
    // The static flag makes the load happen once, however often this is called; the connection
    // closes when the lambda returns.
    static const bool loaded = [] {
        configure(database);
        SQLite::Database connection(mapFile().path, SQLite::OPEN_READONLY);
        database.load(connection, kQuery);
        return true;
    }();
    benchmark::DoNotOptimize(loaded);
    return database;
}

// The seed differs from the one used for the rows, so the query points are not simply the first
// rows again.
std::vector<glm::vec4> queries()
{
    std::mt19937 random(2);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<glm::vec4> points(64);
    for (glm::vec4& point : points)
        point = glm::vec4(coordinate(random), coordinate(random), coordinate(random), coordinate(random));
    return points;
}

void BM_SampleDatabaseLoad(benchmark::State& state)
{
    // Opening the connection here also triggers the writing of the file, which keeps both out of
    // the load time.
    SQLite::Database connection(mapFile().path, SQLite::OPEN_READONLY);
    cSampleDatabase database;
    configure(database);
    // The same database object is loaded again in each iteration, so after the first one this
    // measures replacing existing contents.
    for (auto _ : state)
        database.load(connection, kQuery);
    state.counters["rows"] = static_cast<double>(database.fSampleCount);
    state.SetLabel("one iteration = one load of 100,000 rows");
}
BENCHMARK(BM_SampleDatabaseLoad)->Unit(benchmark::kMillisecond);

void BM_SampleDatabaseSimilar20(benchmark::State& state)
{
    cSampleDatabase& database = loadedMap();
    const std::vector<glm::vec4> points = queries();
    const kdTree::tRowFilter all = [](uint32_t) { return true; };
    size_t next = 0;
    for (auto _ : state)
    {
        // The queries cycle through the 64 points, so the result does not hang on one lucky
        // position in the tree.
        auto similar = database.getSimilar(20, all, points[next++ % points.size()], 10.0f);
        benchmark::DoNotOptimize(similar.data());
    }
    state.SetLabel("kd-tree, 20 nearest of 100,000");
}
BENCHMARK(BM_SampleDatabaseSimilar20)->Unit(benchmark::kMicrosecond);

void BM_BruteForceSimilar20(benchmark::State& state)
{
    cSampleDatabase& database = loadedMap();
    const std::vector<glm::vec4> points = queries();
    const auto coordinates = database.getCoordinates();
    const auto names = database.getNames();
    // Allocated once outside the loop, so the scan is not charged for this buffer.
    std::vector<std::pair<float, uint32_t>> distances(coordinates->size());
    size_t next = 0;
    for (auto _ : state)
    {
        const glm::vec4 query = points[next++ % points.size()];
        for (uint32_t row = 0; row < coordinates->size(); ++row)
        {
            const glm::vec4 d = (*coordinates)[row] - query;
            // Squared distances sort in the same order as real ones, so no root is needed; equal
            // distances fall back to the lower row.
            distances[row] = {(d.x * d.x + d.y * d.y) + (d.z * d.z + d.w * d.w), row};
        }
        // Sorts just the 20 smallest to the front and leaves the rest in no set order, which does
        // no harm because the next iteration rewrites each entry.
        std::partial_sort(distances.begin(), distances.begin() + 20, distances.end());
        std::vector<std::pair<std::string, float>> similar;
        for (int i = 0; i < 20; ++i)
            similar.emplace_back((*names)[distances[i].second], distances[i].first);
        benchmark::DoNotOptimize(similar.data());
    }
    state.SetLabel("scan of every row, 20 nearest of 100,000");
}
BENCHMARK(BM_BruteForceSimilar20)->Unit(benchmark::kMicrosecond);
} // namespace
