#pragma once
// The sample map in memory: one row per analysed sample, loaded from the rows
// of an SQL query that a GUI script supplies, with each sample's name, colour
// (from its category), four map coordinates, factory and filtered flags, an
// index from name to row and a kd-tree for similarity search.
//
// Every member sits behind one reader-writer lock. A thread may hold several
// shared locks at once (views and a search), so writers never wait without a
// bound: they try, sleep 1 ms and try again for at most 10 ms, over and over.
// Query texts come from scripts: each must be one statement that only reads.
//
// A load reads its rows and builds index and tree without the lock, into a
// map of its own, then swaps it in: readers (the hover hit test among them)
// see the old rows until then, and the swap first only tries the lock, so
// they never queue behind it. A load ends at a row bound and a time bound, or
// when its stop check says so, also inside a step that yields no row; rows
// whose coordinates are not finite numbers are left out and counted. A filter
// query ends at the same kind of bounds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <glm/vec4.hpp>

#include "tamber/samples/kdTree.h"

namespace SQLite
{
class Database;
class Statement;
} // namespace SQLite

/** Most rows a sample-map load or filter reads. */
constexpr int64_t kSampleMapMaxRows = 500000;
/** Longest a sample-map load or filter may take, in milliseconds. */
constexpr int64_t kSampleMapLoadTimeLimitMs = 30000;

class cSampleDatabase
{
public:
    /** What ends a load early. */
    struct cLoadBounds
    {
        int64_t maxRows = kSampleMapMaxRows;
        int64_t timeLimitMs = kSampleMapLoadTimeLimitMs;
        /** Asked now and then, also while a step runs; true ends the load (may be empty). */
        std::function<bool()> shouldStop;
    };

    /** Releases the shared lock a view holds; keeps nothing but the database. */
    struct cSharedLockRelease
    {
        cSampleDatabase* database = nullptr;
        void operator()(const void* view) const;
    };
    /** A vector of the database read under the shared lock, held until the handle goes. */
    template <typename tVector>
    using tLockedView = std::unique_ptr<const tVector, cSharedLockRelease>;
    /** One similarity result: the sample's name and its squared distance to the query. */
    using tSimilar = std::pair<std::string, float>;

    cSampleDatabase() = default;
    cSampleDatabase(const cSampleDatabase&) = delete;
    cSampleDatabase& operator=(const cSampleDatabase&) = delete;

    /** Sets the result columns the next load reads; coordinateColumns must be four names (x, y, z, w). */
    void setColumns(const std::string& keyColumn, const std::string& categoryColumn, const std::string& hashColumn,
                    const std::string& domainColumn, const std::vector<std::string>& coordinateColumns);
    /** Sets the domain text that marks a factory sample from the next load on. */
    void setFactoryDomain(const std::string& domain);
    /** Sets a category's colour for the next load (rows already loaded keep theirs). */
    void setCategoryColor(const std::string& category, uint32_t colour);

    /** Replaces every row with the rows of query on connection (rows with a coordinate that is not a finite number
        left out), rebuilds index and tree, clears the filter. Past a bound, when stopped and on any failure it
        throws, leaving the map empty. Of overlapping loads the one started last decides: an earlier one, done or
        failed, leaves the map to it. */
    void load(SQLite::Database& connection, const std::string& query, const cLoadBounds& bounds);
    /** The same within the default bounds. */
    void load(SQLite::Database& connection, const std::string& query);
    /** Marks the rows whose names query's key column returns; the filter count becomes its row count. Past a bound
        of the load's kind, when stopped and on any failure it throws, leaving the flags and the count as they were. */
    void setFilter(SQLite::Database& connection, const std::string& query, const cLoadBounds& bounds);
    /** The same within the default bounds. */
    void setFilter(SQLite::Database& connection, const std::string& query);

    /** The coordinates of the row a name indexes (the last row of a repeated name); none for an unknown name. */
    std::optional<glm::vec4> findCoordinates(const std::string& name);
    /** Up to count (name, squared distance) of rows nearest query, below maxDistance, accepted by filter and of
        distinct content hashes, nearest first. Throws std::length_error for a count of 2^31 or more. */
    std::vector<tSimilar> getSimilar(uint32_t count, const kdTree::tRowFilter& filter, const glm::vec4& query,
                                     float maxDistance);

    /** The rows' names, under the shared lock while the handle lives. */
    tLockedView<std::vector<std::string>> getNames();
    /** The rows' coordinates, under the shared lock while the handle lives. */
    tLockedView<std::vector<glm::vec4>> getCoordinates();
    /** The rows' colours, under the shared lock while the handle lives. */
    tLockedView<std::vector<uint32_t>> getColors();
    /** The rows' filtered flags, under the shared lock while the handle lives. */
    tLockedView<std::vector<bool>> getFilteredSamples();
    /** The rows' factory flags, under the shared lock while the handle lives. */
    tLockedView<std::vector<bool>> getFactorySamples();

    /** Rows of the last load (0 while a load runs or after one failed). */
    std::atomic<uint32_t> fSampleCount{0};
    /** Rows the last filter query returned, matched or not. */
    std::atomic<uint32_t> fFilterCount{0};
    /** Rows the last load left out for coordinates that are not finite numbers. */
    std::atomic<uint32_t> fSkippedCount{0};

private:
    struct cColumnIndices;
    struct cSettings;
    struct cRows;
    class cQueryWatch;

    /** The unique lock, taken by trying, then sleeping 1 ms and trying for 10 ms until it is held. */
    boost::unique_lock<boost::shared_mutex> lockUnique();
    /** The unique lock for a moment's work: only tried (readers never queue behind it) for a while, then as
        lockUnique takes it. */
    boost::unique_lock<boost::shared_mutex> lockUniqueBriefly();
    /** A copy of the column settings, the factory domain and the category colours. */
    cSettings readSettings();
    /** Reads the rows of a prepared, checked query into rows, with its index and tree; no lock held. */
    static void readRows(SQLite::Statement& statement, const cColumnIndices& columns, const cSettings& settings,
                         cQueryWatch& watch, cRows& rows);
    /** Empties every per-row member, the index and the tree (the settings and colours stay). */
    void clearRows();
    template <typename tVector>
    tLockedView<tVector> viewOf(const tVector& vector);

    std::vector<std::string> names;
    std::vector<uint32_t> colours; // "categories" in the load's checks
    std::vector<glm::vec4> coordinates;
    std::unordered_map<std::string, uint32_t> nameIndex;
    std::unordered_map<std::string, uint32_t> categoryColours;
    boost::shared_mutex lock;
    std::mutex filterMutex;
    std::vector<bool> filterScratch;
    std::vector<bool> filtered;
    std::vector<bool> factory;
    std::vector<kdNode> kdNodes;
    std::string keyColumn;
    std::string categoryColumn;
    std::string hashColumn;
    std::string domainColumn;
    std::vector<std::string> coordinateColumns{"", "", "", ""};
    std::string factoryDomain;
    uint64_t loadGeneration = 0; // counts loads, so a filter can tell that its rows were replaced
    std::atomic<uint64_t> loadsStarted{0}; // tickets of the loads that read rows; the highest owns the map
};
