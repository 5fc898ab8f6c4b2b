#pragma once
// The local store of events waiting to be sent: an SQLite file that every
// emitter of the process, and of other processes, may share (":memory:" for
// an empty path: held by this store alone, gone with it). A sender claims
// the rows it sends in one transaction, so no row goes out twice; a claim
// lapses after kEventClaimSeconds, so rows claimed by a process that died
// are sent by another later. Rows are deleted once sent and released after
// a failure, for a later try.
//
// The store is capped by rows and by bytes of event text, whoever writes it:
// a new event beyond either drops the oldest rows, claimed or not, and each
// drop is counted (the first one of a store is logged). Triggers keep the
// totals in the file itself, so a cap costs no scan. clear() deletes every
// row with its bytes overwritten, for a user who withdrew consent.
//
// A run of failed writes (another process holding the store beyond the busy
// time-out, a full disk) is logged at its first event and counted; while it
// lasts a new event waits for no lock, so whoever reports events is not held
// up for the busy time-out per event.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamber/analytics/TrackerProtocol.h"

namespace SQLite
{
class Database;
class Statement;
} // namespace SQLite

/** How long a claim keeps other senders off its rows, in seconds: well beyond the longest request. */
constexpr int64_t kEventClaimSeconds = 300;
/** How long a statement waits for another connection's lock, in milliseconds. */
constexpr int32_t kEventStoreBusyTimeoutMs = 2000;
/** Most rows a store keeps: days of a busy session's events. */
constexpr int64_t kEventStoreMaxEvents = 5000;
/** Most bytes of event text a store keeps. */
constexpr int64_t kEventStoreMaxBytes = int64_t{4} << 20;

/** The caps of a store. */
struct cEventStoreLimits
{
    int64_t maxEvents = kEventStoreMaxEvents;
    int64_t maxBytes = kEventStoreMaxBytes;
};

class cEventStore
{
public:
    /** Opens (creating it and its folder) the store at path, or one in memory for an empty path or ":memory:". A
        file that cannot be opened is logged and replaced by a store in memory, so the session's events still go
        out. */
    explicit cEventStore(const std::string& path, cEventStoreLimits limits = {});
    ~cEventStore();

    /** The path the store was opened at (":memory:" for one in memory). */
    const std::string& getPath() const { return path; }
    /** Stores one event's text, dropping the oldest rows beyond the caps; false when the store refused it (the
        first of a run of failures logged, each counted), also for a text longer than the byte cap (counted as a
        drop). */
    bool add(const std::string& eventText);
    /** Claims up to count unclaimed rows, oldest first, in one transaction; empty when there are none or the store
        is busy. */
    std::vector<cStoredEvent> claim(size_t count);
    /** Deletes rows (sent, or dropped as unreadable or too large). */
    void remove(const std::list<int>& rowIds);
    /** Gives claimed rows back for a later try. */
    void release(const std::list<int>& rowIds);
    /** Rows in the store, claimed or not. */
    int64_t count();
    /** Bytes of event text in the store. */
    int64_t bytes();
    /** Events this store dropped for the caps so far. */
    int64_t droppedCount();
    /** Deletes every row, claimed or not, their bytes overwritten in the file, and empties the write-ahead log;
        false when the store could not (logged unless logFailure is false: a retry of a failed clear). */
    bool clear(bool logFailure = true);

    cEventStore(const cEventStore&) = delete;
    cEventStore& operator=(const cEventStore&) = delete;

private:
    void open(const std::string& file);
    /** Runs sql once per row id (?1), with this store's claimant as ?2 when sql has it, in one write transaction;
        throws what SQLite throws. */
    void runForRows(const char* sql, const std::list<int>& rowIds);
    /** Drops the oldest rows until the store is within its caps, adding their number to dropped; inside the
        caller's write transaction. */
    void dropOldestBeyondCaps(int64_t& dropped);
    /** Counts dropped more drops; logs the first. */
    void countDrops(int64_t dropped);
    /** The number sql's first row holds; -1 when the store cannot answer. */
    int64_t queryNumber(const char* sql);
    /** Gives every later statement the whole busy time-out again. */
    void restoreBusyTimeout() noexcept;

    const cEventStoreLimits limits;
    std::string path;
    std::mutex mutex;
    std::unique_ptr<SQLite::Database> database;
    std::unique_ptr<SQLite::Statement> insertStatement;
    std::unique_ptr<SQLite::Statement> totalsStatement;
    std::unique_ptr<SQLite::Statement> dropStatement;
    /** Tells this store's claims from every other store's. */
    std::string claimant;
    uint64_t claims = 0;
    int64_t drops = 0;
    /** Events lost to failed writes since the last write that succeeded. */
    int64_t lost = 0;
};
