#pragma once
// The local store of events waiting to be sent: an SQLite file that every
// emitter of the process, and of other processes, may share (":memory:" for
// an empty path: held by this store alone, gone with it). A sender claims
// the rows it sends in one transaction, so no row goes out twice; a claim
// lapses after kEventClaimSeconds, so rows claimed by a process that died
// are sent by another later. Rows are deleted once sent and released after
// a failure, for a later try.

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
}

/** How long a claim keeps other senders off its rows, in seconds: well beyond the longest request. */
constexpr int64_t kEventClaimSeconds = 300;
/** How long a statement waits for another connection's lock, in milliseconds. */
constexpr int32_t kEventStoreBusyTimeoutMs = 2000;

class cEventStore
{
public:
    /** Opens (creating it and its folder) the store at path, or one in memory for an empty path or ":memory:". A
        file that cannot be opened is logged and replaced by a store in memory, so the session's events still go
        out. */
    explicit cEventStore(const std::string& path);
    ~cEventStore();

    /** The path the store was opened at (":memory:" for one in memory). */
    const std::string& getPath() const { return path; }
    /** Stores one event's text; false (logged) when the store refused it. */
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

    cEventStore(const cEventStore&) = delete;
    cEventStore& operator=(const cEventStore&) = delete;

private:
    void open(const std::string& file);
    /** Runs sql once per row id (?1), with this store's claimant as ?2 when sql has it, in one write transaction;
        throws what SQLite throws. */
    void runForRows(const char* sql, const std::list<int>& rowIds);

    std::string path;
    std::mutex mutex;
    std::unique_ptr<SQLite::Database> database;
    /** Tells this store's claims from every other store's. */
    std::string claimant;
    uint64_t claims = 0;
};
