#include "tamber/samples/SampleDatabase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <boost/chrono/duration.hpp>
#include <sqlite3.h>

#include "tamber/globals/SQLStatementChecks.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{
constexpr uint32_t kUnsetColour = 0xFFFFFFFFu;
constexpr int kCoordinateAxes = 4;
// The result list is sized as a signed 32-bit number.
constexpr uint32_t kLargestSimilarCount = 0x7FFFFFFFu;
// How often a running step of a load asks whether it must end, in SQLite's virtual machine instructions.
constexpr int kWatchInstructions = 1000;
// How long the swap of a load only tries the lock, one try per millisecond, before it waits as other writers do.
constexpr int kBriefLockTries = 200;

/** Refuses a script's query text unless it is one statement that only reads; runs nothing. */
void checkQuery(SQLite::Database& connection, const std::string& query)
{
    checkSingleStatement(connection, query.c_str(), "A sample-map query must be a single statement");
    checkReadOnlyStatement(connection, query.c_str(), "A sample-map query must only read from the database");
}
} // namespace

struct cSampleDatabase::cColumnIndices
{
    int key = -1;
    int category = -1;
    int hash = -1;
    int domain = -1;
    int coordinates[kCoordinateAxes] = {-1, -1, -1, -1};
};

struct cSampleDatabase::cSettings
{
    std::string keyColumn;
    std::string categoryColumn;
    std::string hashColumn;
    std::string domainColumn;
    std::vector<std::string> coordinateColumns;
    std::string factoryDomain;
    std::unordered_map<std::string, uint32_t> categoryColours;
};

/** A load's rows as they are read, before they are swapped in. */
struct cSampleDatabase::cRows
{
    std::vector<std::string> names;
    std::vector<uint32_t> colours;
    std::vector<glm::vec4> coordinates;
    std::vector<bool> factory;
    std::unordered_map<std::string, uint32_t> nameIndex;
    std::vector<kdNode> kdNodes;
    uint32_t skipped = 0;
};

/** Ends a load or a filter past its time or when it is stopped: asked at every row and, through SQLite's progress
    handler, inside the steps; past the row bound it ends the query too. what names the query in the texts. */
class cSampleDatabase::cQueryWatch
{
public:
    cQueryWatch(SQLite::Database& connectionIn, const cLoadBounds& boundsIn, const char* whatIn)
        : connection(connectionIn.getHandle()), bounds(boundsIn), what(whatIn),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, bounds.timeLimitMs)))
    {
        sqlite3_progress_handler(connection, kWatchInstructions, &cQueryWatch::onProgress, this);
    }
    ~cQueryWatch() { sqlite3_progress_handler(connection, 0, nullptr, nullptr); }
    cQueryWatch(const cQueryWatch&) = delete;
    cQueryWatch& operator=(const cQueryWatch&) = delete;

    /** Throws why the load must end now, if it must. */
    void checkTime()
    {
        if (mustEnd())
            throwReason();
    }
    /** Throws when rows rows read pass the row bound. */
    void checkRowCount(int64_t rows) const
    {
        if (rows > std::max<int64_t>(0, bounds.maxRows))
            TRACED_THROW(std::length_error("The sample-map query returns more than " + std::to_string(bounds.maxRows) +
                                           " rows; the " + what + " was stopped"));
    }
    /** What a step that SQLite interrupted for the watch becomes; other errors pass unchanged. */
    [[noreturn]] void rethrow(const SQLite::Exception& error)
    {
        if (reason != eReason::kNone && error.getErrorCode() == SQLITE_INTERRUPT)
            throwReason();
        throw;
    }
    /** Steps to the row after the read ones within the bounds: false at the end, throws why it must end. */
    bool nextRow(SQLite::Statement& statement, int64_t read)
    {
        checkTime();
        try
        {
            if (!statement.executeStep())
                return false;
        }
        catch (const SQLite::Exception& error)
        {
            rethrow(error);
        }
        checkRowCount(read + 1);
        return true;
    }

private:
    enum class eReason
    {
        kNone,
        kTime,
        kStopped,
    };

    bool mustEnd() noexcept
    {
        if (std::chrono::steady_clock::now() > deadline)
            reason = eReason::kTime;
        else
        {
            try
            {
                if (bounds.shouldStop && bounds.shouldStop())
                    reason = eReason::kStopped;
            }
            catch (...)
            {
                reason = eReason::kStopped;
            }
        }
        return reason != eReason::kNone;
    }
    [[noreturn]] void throwReason() const
    {
        if (reason == eReason::kStopped)
            TRACED_THROW(std::runtime_error(std::string("The sample-map ") + what + " was stopped"));
        TRACED_THROW(std::runtime_error(std::string("The sample-map ") + what + " took longer than its limit of " +
                                        std::to_string(bounds.timeLimitMs) + " ms and was stopped"));
    }
    static int onProgress(void* self) noexcept { return static_cast<cQueryWatch*>(self)->mustEnd() ? 1 : 0; }

    sqlite3* connection;
    const cLoadBounds& bounds;
    const char* what;
    const std::chrono::steady_clock::time_point deadline;
    eReason reason = eReason::kNone;
};

namespace
{
/** Where the configured columns stand in the query's result; throws for the first one missing. */
template <typename tIndices, typename tSettings>
tIndices findColumns(const SQLite::Statement& statement, const tSettings& settings)
{
    tIndices indices;
    const int count = statement.getColumnCount();
    for (int column = 0; column < count; ++column)
    {
        const std::string name = statement.getColumnName(column);
        if (name == settings.keyColumn)
            indices.key = column;
        else if (name == settings.categoryColumn)
            indices.category = column;
        else if (name == settings.hashColumn)
            indices.hash = column;
        else if (name == settings.domainColumn)
            indices.domain = column;
        else
            for (int axis = 0; axis < kCoordinateAxes; ++axis)
                if (name == settings.coordinateColumns[static_cast<size_t>(axis)])
                {
                    indices.coordinates[axis] = column;
                    break;
                }
    }
    if (indices.key < 0)
        TRACED_THROW(std::runtime_error("Key column not found in query"));
    if (indices.category < 0)
        TRACED_THROW(std::runtime_error("Category column not found in query"));
    if (indices.hash < 0)
        TRACED_THROW(std::runtime_error("hash column not found in query"));
    if (indices.domain < 0)
        TRACED_THROW(std::runtime_error("domain column not found in query"));
    if (indices.coordinates[0] < 0)
        TRACED_THROW(std::runtime_error("coord_x column not found in query"));
    if (indices.coordinates[1] < 0)
        TRACED_THROW(std::runtime_error("coord_y column not found in query"));
    if (indices.coordinates[2] < 0)
        TRACED_THROW(std::runtime_error("coord_z column not found in query"));
    if (indices.coordinates[3] < 0)
        TRACED_THROW(std::runtime_error("coord_w column not found in query"));
    return indices;
}
} // namespace

void cSampleDatabase::cSharedLockRelease::operator()(const void* /*view*/) const
{
    database->lock.unlock_shared();
}

boost::unique_lock<boost::shared_mutex> cSampleDatabase::lockUnique()
{
    boost::unique_lock<boost::shared_mutex> held(lock, boost::try_to_lock);
    while (!held.owns_lock())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (gTraceFlag)
            trace("Failed to acquire unique lock, trying again");
        // Bounded: while this writer waits, new shared lockers wait too, and one of them may be a thread that
        // already holds a shared lock.
        held.try_lock_for(boost::chrono::milliseconds(10));
    }
    return held;
}

boost::unique_lock<boost::shared_mutex> cSampleDatabase::lockUniqueBriefly()
{
    for (int attempt = 0; attempt < kBriefLockTries; ++attempt)
    {
        boost::unique_lock<boost::shared_mutex> held(lock, boost::try_to_lock);
        if (held.owns_lock())
            return held;
        if (gTraceFlag)
            trace("Failed to acquire unique lock, trying again");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lockUnique();
}

cSampleDatabase::cSettings cSampleDatabase::readSettings()
{
    boost::shared_lock<boost::shared_mutex> shared(lock);
    return cSettings{keyColumn,           categoryColumn, hashColumn,     domainColumn,
                     coordinateColumns,   factoryDomain,  categoryColours};
}

void cSampleDatabase::setColumns(const std::string& key, const std::string& category, const std::string& hash,
                                 const std::string& domain, const std::vector<std::string>& coordinates)
{
    if (coordinates.size() != kCoordinateAxes)
        TRACED_THROW(std::invalid_argument("Four coordinate columns are needed (x, y, z, w)"));
    auto unique = lockUnique();
    keyColumn = key;
    categoryColumn = category;
    hashColumn = hash;
    domainColumn = domain;
    coordinateColumns = coordinates;
}

void cSampleDatabase::setFactoryDomain(const std::string& domain)
{
    auto unique = lockUnique();
    factoryDomain = domain;
}

void cSampleDatabase::setCategoryColor(const std::string& category, uint32_t colour)
{
    auto unique = lockUnique();
    categoryColours[category] = colour;
}

void cSampleDatabase::clearRows()
{
    fSampleCount = 0;
    fFilterCount = 0;
    fSkippedCount = 0;
    names.clear();
    nameIndex.clear();
    colours.clear();
    coordinates.clear();
    factory.clear();
    filtered.clear();
    kdNodes.clear();
}

void cSampleDatabase::load(SQLite::Database& connection, const std::string& query)
{
    load(connection, query, cLoadBounds{});
}

void cSampleDatabase::load(SQLite::Database& connection, const std::string& query, const cLoadBounds& bounds)
{
    const cSettings settings = readSettings();
    checkQuery(connection, query);
    SQLite::Statement statement(connection, query);
    const auto columns = findColumns<cColumnIndices>(statement, settings);

    // Loads may overlap (scripts run them in jobs): the one started last owns the map, whichever finishes last.
    // A query refused above changed nothing, so it claims nothing either.
    const uint64_t ticket = ++loadsStarted;
    cRows rows;
    try
    {
        cQueryWatch watch(connection, bounds, "load");
        readRows(statement, columns, settings, watch, rows);
    }
    catch (...)
    {
        auto unique = lockUniqueBriefly();
        if (ticket == loadsStarted)
        {
            ++loadGeneration;
            clearRows();
        }
        throw;
    }
    if (rows.skipped > 0)
        trace("Sample map: %u rows with a coordinate that is not a finite number were left out",
              static_cast<unsigned>(rows.skipped));

    const auto count = static_cast<uint32_t>(rows.names.size());
    std::vector<bool> noneFiltered(count, false);
    auto unique = lockUniqueBriefly();
    if (ticket != loadsStarted)
    {
        // A later load owns the map; these rows go with rows, after the lock.
        unique.unlock();
        return;
    }
    ++loadGeneration;
    names.swap(rows.names);
    colours.swap(rows.colours);
    coordinates.swap(rows.coordinates);
    factory.swap(rows.factory);
    nameIndex.swap(rows.nameIndex);
    kdNodes.swap(rows.kdNodes);
    filtered.swap(noneFiltered);
    fFilterCount = 0;
    fSkippedCount = rows.skipped;
    fSampleCount = count;
    // The old rows go with rows, after the lock.
    unique.unlock();
}

void cSampleDatabase::readRows(SQLite::Statement& statement, const cColumnIndices& columns, const cSettings& settings,
                               cQueryWatch& watch, cRows& rows)
{
    std::unordered_map<std::string, uint32_t> hashIds;
    uint32_t lastHashId = 0;
    std::vector<kdPoint> points;
    for (int64_t read = 0; watch.nextRow(statement, read); ++read)
    {
        glm::vec4 position;
        bool finite = true;
        for (int axis = 0; axis < kCoordinateAxes; ++axis) // NULL reads as 0.0
        {
            position[axis] = static_cast<float>(statement.getColumn(columns.coordinates[axis]).getDouble());
            finite = finite && std::isfinite(position[axis]);
        }
        if (!finite)
        {
            ++rows.skipped;
            continue;
        }
        const auto row = static_cast<uint32_t>(rows.names.size());
        rows.names.push_back(statement.getColumn(columns.key).getString());
        const auto colour = settings.categoryColours.find(statement.getColumn(columns.category).getString());
        rows.colours.push_back(colour == settings.categoryColours.end() ? kUnsetColour : colour->second);
        rows.coordinates.push_back(position);

        // Every empty (or NULL) hash shares one id, like every other repeated text.
        const auto hash = hashIds.try_emplace(statement.getColumn(columns.hash).getString(), lastHashId + 1);
        if (hash.second)
            ++lastHashId;
        points.push_back(kdPoint{row, hash.first->second, {position.x, position.y, position.z, position.w}});

        rows.factory.push_back(statement.getColumn(columns.domain).getString() == settings.factoryDomain);
    }

    if (rows.names.size() > static_cast<size_t>(INT32_MAX))
        TRACED_THROW(std::length_error("Too many rows for the sample map"));
    const auto count = static_cast<uint32_t>(rows.names.size());
    if (rows.colours.size() != count)
        TRACED_THROW(std::logic_error("fSampleCount var doesn't match categories.size()"));

    // Of repeated names the last row stays.
    for (uint32_t row = 0; row < count; ++row)
        rows.nameIndex[rows.names[row]] = row;

    rows.kdNodes.assign(count, kdNode{});
    uint32_t nodeCounter = 0;
    kdTree::build(rows.kdNodes, 0, points, 0, static_cast<int32_t>(count) - 1, nodeCounter);
}

void cSampleDatabase::setFilter(SQLite::Database& connection, const std::string& query)
{
    setFilter(connection, query, cLoadBounds{});
}

void cSampleDatabase::setFilter(SQLite::Database& connection, const std::string& query, const cLoadBounds& bounds)
{
    const std::string key = readSettings().keyColumn;
    checkQuery(connection, query);
    SQLite::Statement statement(connection, query);
    int keyIndex = -1;
    for (int column = 0; column < statement.getColumnCount() && keyIndex < 0; ++column)
        if (key == statement.getColumnName(column))
            keyIndex = column;
    if (keyIndex < 0)
        TRACED_THROW(std::runtime_error("Key column not found in query"));

    const std::lock_guard<std::mutex> serial(filterMutex);
    // The names are kept so that they can be matched again should a load replace the rows before the exchange.
    std::vector<std::string> queried;
    uint64_t generation = 0;
    {
        // A script's query may run for ever, with or without rows: the filter ends at the bounds a load has, and
        // the flags and count stay as they were.
        cQueryWatch watch(connection, bounds, "filter");
        boost::shared_lock<boost::shared_mutex> shared(lock);
        generation = loadGeneration;
        filterScratch.assign(names.size(), false);
        for (int64_t read = 0; watch.nextRow(statement, read); ++read)
        {
            std::string name = statement.getColumn(keyIndex).getString();
            const auto row = nameIndex.find(name);
            if (row != nameIndex.end())
                filterScratch[row->second] = true;
            queried.push_back(std::move(name));
        }
    }

    auto unique = lockUnique();
    if (generation != loadGeneration)
    {
        filterScratch.assign(names.size(), false);
        for (const std::string& name : queried)
        {
            const auto row = nameIndex.find(name);
            if (row != nameIndex.end())
                filterScratch[row->second] = true;
        }
    }
    filterScratch.swap(filtered);
    fFilterCount = static_cast<uint32_t>(std::min<size_t>(queried.size(), UINT32_MAX));
}

std::optional<glm::vec4> cSampleDatabase::findCoordinates(const std::string& name)
{
    boost::shared_lock<boost::shared_mutex> shared(lock);
    const auto row = nameIndex.find(name);
    if (row == nameIndex.end())
        return std::nullopt;
    return coordinates[row->second];
}

std::vector<cSampleDatabase::tSimilar> cSampleDatabase::getSimilar(uint32_t count, const kdTree::tRowFilter& filter,
                                                                   const glm::vec4& query, float maxDistance)
{
    boost::shared_lock<boost::shared_mutex> shared(lock);
    std::vector<tSimilar> similar;
    if (count == 0 || kdNodes.empty())
        return similar;
    if (count > kLargestSimilarCount)
        TRACED_THROW(std::length_error("getSimilar count must be below 2^31"));

    // Never more than one result per row: a huge count reserves no more than the rows.
    std::vector<kdPoint> found;
    found.reserve(std::min<size_t>(count, kdNodes.size()));
    const kdPoint target{0, 0, {query.x, query.y, query.z, query.w}};
    kdTree::findNearest(kdNodes, 0, target, count, 0, found, filter, maxDistance * maxDistance);

    similar.reserve(found.size());
    for (const kdPoint& point : found)
    {
        const float dx = point.coordinates[0] - query.x;
        const float dy = point.coordinates[1] - query.y;
        const float dz = point.coordinates[2] - query.z;
        const float dw = point.coordinates[3] - query.w;
        similar.emplace_back(names[point.row], (dx * dx + dy * dy) + (dz * dz + dw * dw));
    }
    return similar;
}

template <typename tVector>
cSampleDatabase::tLockedView<tVector> cSampleDatabase::viewOf(const tVector& vector)
{
    lock.lock_shared();
    return tLockedView<tVector>(&vector, cSharedLockRelease{this});
}

cSampleDatabase::tLockedView<std::vector<std::string>> cSampleDatabase::getNames()
{
    return viewOf(names);
}

cSampleDatabase::tLockedView<std::vector<glm::vec4>> cSampleDatabase::getCoordinates()
{
    return viewOf(coordinates);
}

cSampleDatabase::tLockedView<std::vector<uint32_t>> cSampleDatabase::getColors()
{
    return viewOf(colours);
}

cSampleDatabase::tLockedView<std::vector<bool>> cSampleDatabase::getFilteredSamples()
{
    return viewOf(filtered);
}

cSampleDatabase::tLockedView<std::vector<bool>> cSampleDatabase::getFactorySamples()
{
    return viewOf(factory);
}
