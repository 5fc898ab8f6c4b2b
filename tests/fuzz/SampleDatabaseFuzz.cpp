// Fuzz target for the sample map: the bytes become rows of an in-memory SQLite
// table (repeated and NULL names, categories, hashes and domains; coordinates
// NULL, infinite, huge, equal or any float), which is loaded, filtered and
// searched. After each step the map's invariants are checked against the
// table itself: row counts, the name index, the filter flags, and a similarity
// list as long as the reachable distinct hashes allow, nearest first.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "FuzzByteReader.h"
#include "tamber/samples/SampleDatabase.h"

namespace
{
struct cTableRow
{
    std::optional<std::string> name;
    std::optional<std::string> category;
    std::optional<std::string> hash;
    std::optional<std::string> domain;
    std::optional<double> coordinates[4];
};

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::optional<std::string> textOf(uint8_t selector, const char* prefix, int kinds)
{
    if (selector % 8 == 7)
        return std::nullopt;
    if (selector % 8 == 6)
        return std::string();
    return prefix + std::to_string(selector % kinds);
}

std::optional<double> coordinateOf(cFuzzByteReader& in)
{
    switch (in.byte() % 8)
    {
    case 0: return std::nullopt;
    case 1: return HUGE_VAL;
    case 2: return -HUGE_VAL;
    case 3: return 1e300;
    case 4: return -1e300;
    case 5: return 0.0;
    case 6: return 1.0;
    default: return static_cast<double>(in.anyFloat()); // a NaN is stored as NULL
    }
}

/** What the map should hold for a stored value: NULL (and NaN) read as 0, then narrowed to float. */
float floatOf(const std::optional<double>& value)
{
    if (!value || std::isnan(*value))
        return 0.0f;
    return static_cast<float>(*value);
}

bool sameFloat(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

float pairedDistance(const glm::vec4& a, const glm::vec4& b)
{
    const glm::vec4 d = a - b;
    return (d.x * d.x + d.y * d.y) + (d.z * d.z + d.w * d.w);
}

float searchDistance(const glm::vec4& a, const glm::vec4& b)
{
    float sum = 0.0f;
    for (int axis = 0; axis < 4; ++axis)
        sum += (a[axis] - b[axis]) * (a[axis] - b[axis]);
    return sum;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    cFuzzByteReader in{data, size};
    const uint8_t wanted = in.byte();
    const uint8_t filterModulus = in.byte() % 4 + 1;
    const float maxDistance = in.anyFloat();
    const glm::vec4 query(in.anyFloat(), in.anyFloat(), in.anyFloat(), in.anyFloat());

    SQLite::Database connection(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    connection.exec("CREATE TABLE s(name, category, hash, domain, x, y, z, w); CREATE TABLE f(name)");
    std::vector<cTableRow> table;
    std::vector<std::string> picks;
    SQLite::Statement insert(connection, "INSERT INTO s VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    while (!in.empty() && table.size() < 300)
    {
        cTableRow row;
        const uint8_t name = in.byte();
        row.name = name < 64 ? textOf(name, "dup", 4) : "s" + std::to_string(table.size());
        row.category = textOf(in.byte(), "c", 3);
        row.hash = textOf(in.byte(), "h", 5);
        row.domain = textOf(in.byte(), "d", 2);
        for (auto& coordinate : row.coordinates)
            coordinate = coordinateOf(in);
        insert.reset();
        const std::optional<std::string>* texts[] = {&row.name, &row.category, &row.hash, &row.domain};
        for (int i = 0; i < 4; ++i)
            *texts[i] ? insert.bind(i + 1, **texts[i]) : insert.bind(i + 1);
        for (int i = 0; i < 4; ++i)
            row.coordinates[i] ? insert.bind(i + 5, *row.coordinates[i]) : insert.bind(i + 5);
        insert.exec();
        if (in.byte() % 3 == 0)
            picks.push_back(row.name.value_or("") + (table.size() % 5 == 0 ? "?" : ""));
        table.push_back(row);
    }
    for (const std::string& name : picks)
    {
        SQLite::Statement pick(connection, "INSERT INTO f VALUES(?)");
        pick.bind(1, name);
        pick.exec();
    }

    // A row whose coordinates do not all narrow to finite floats is left out of the map (and counted).
    std::vector<cTableRow> kept;
    for (const cTableRow& row : table)
    {
        bool finite = true;
        for (const auto& coordinate : row.coordinates)
            finite = finite && std::isfinite(floatOf(coordinate));
        if (finite)
            kept.push_back(row);
    }

    cSampleDatabase database;
    database.setColumns("name", "category", "hash", "domain", {"x", "y", "z", "w"});
    database.setFactoryDomain("d0");
    database.setCategoryColor("c1", 0x11223344u);
    database.load(connection, "SELECT name, category, hash, domain, x, y, z, w FROM s");

    // Rows, flags and the index.
    const uint32_t count = database.fSampleCount;
    require(count == kept.size() && database.fSkippedCount == table.size() - kept.size());
    std::map<std::string, uint32_t> lastRow;
    std::vector<uint32_t> hashIds;
    std::map<std::string, uint32_t> hashIdOf;
    {
        const auto names = database.getNames();
        const auto colours = database.getColors();
        const auto coordinates = database.getCoordinates();
        const auto factory = database.getFactorySamples();
        const auto filtered = database.getFilteredSamples();
        require(names->size() == count && colours->size() == count && coordinates->size() == count);
        require(factory->size() == count && filtered->size() == count);
        for (uint32_t row = 0; row < count; ++row)
        {
            const cTableRow& source = kept[row];
            require((*names)[row] == source.name.value_or(""));
            require((*colours)[row] == (source.category == std::string("c1") ? 0x11223344u : 0xFFFFFFFFu));
            require((*factory)[row] == (source.domain == std::string("d0")));
            require(!(*filtered)[row]);
            for (int axis = 0; axis < 4; ++axis)
                require(sameFloat((*coordinates)[row][axis], floatOf(source.coordinates[axis])));
            lastRow[(*names)[row]] = row;
            hashIds.push_back(hashIdOf.emplace(source.hash.value_or(""), hashIdOf.size()).first->second);
        }
    }
    std::vector<glm::vec4> positions(count);
    for (uint32_t row = 0; row < count; ++row)
        for (int axis = 0; axis < 4; ++axis)
            positions[row][axis] = floatOf(kept[row].coordinates[axis]);
    for (const auto& [name, row] : lastRow)
    {
        const std::optional<glm::vec4> found = database.findCoordinates(name);
        require(found.has_value());
        for (int axis = 0; axis < 4; ++axis)
            require(sameFloat((*found)[axis], positions[row][axis]));
    }

    // The filter marks the last row of each picked name and counts every pick.
    database.setFilter(connection, "SELECT name FROM f");
    require(database.fFilterCount == picks.size());
    {
        const auto filtered = database.getFilteredSamples();
        require(filtered->size() == count);
        std::set<uint32_t> marked;
        for (const std::string& name : picks)
            if (lastRow.count(name) != 0)
                marked.insert(lastRow[name]);
        for (uint32_t row = 0; row < count; ++row)
            require((*filtered)[row] == (marked.count(row) != 0));
    }

    // Similarity: as many results as distinct reachable hashes allow, each reachable, nearest first, no hash twice.
    const kdTree::tRowFilter filter = [filterModulus](uint32_t row) { return row % filterModulus == 0; };
    const float maxSquared = maxDistance * maxDistance;
    const std::vector<cSampleDatabase::tSimilar> similar = database.getSimilar(wanted, filter, query, maxDistance);
    std::set<uint32_t> reachableHashes;
    for (uint32_t row = 0; row < count; ++row)
        if (searchDistance(positions[row], query) < maxSquared && filter(row))
            reachableHashes.insert(hashIds[row]);
    require(similar.size() == std::min<size_t>(wanted, reachableHashes.size()));
    std::set<uint32_t> seenHashes;
    float previous = -1.0f;
    for (const auto& [name, distance] : similar)
    {
        // The rows this result may stand for: its name, its distance, reachable and accepted.
        std::vector<uint32_t> candidates;
        for (uint32_t row = 0; row < count; ++row)
            if (kept[row].name.value_or("") == name && filter(row) && pairedDistance(positions[row], query) == distance
                && searchDistance(positions[row], query) < maxSquared)
                candidates.push_back(row);
        require(!candidates.empty());
        if (candidates.size() == 1)
        {
            require(seenHashes.insert(hashIds[candidates[0]]).second);
            const float searched = searchDistance(positions[candidates[0]], query);
            require(searched >= previous);
            previous = searched;
        }
    }

    // A query without a configured column changes nothing; an empty result empties the map.
    try
    {
        database.load(connection, "SELECT name, category, hash, domain, x, y, z FROM s");
        require(false);
    }
    catch (const std::runtime_error&)
    {
    }
    require(database.fSampleCount == count && database.getNames()->size() == count);
    database.load(connection, "SELECT name, category, hash, domain, x, y, z, w FROM s WHERE 0");
    require(database.fSampleCount == 0 && database.getFilteredSamples()->empty());
    require(database.getSimilar(wanted, filter, query, maxDistance).empty());
    return 0;
}
