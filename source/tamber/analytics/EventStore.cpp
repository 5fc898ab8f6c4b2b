/*
 * Keeps events in an SQLite table from the moment they are reported until a sender is done with
 * them. Text enters through add, is handed out by claim, and leaves through remove or becomes
 * claimable again through release. Row changes run through one transaction helper, and triggers
 * adjust a totals row in the same transaction, so the numbers the caps are checked against commit
 * or roll back together with the rows. After construction one mutex guards the connection, its
 * prepared statements and the counters. SQLite errors in the public operations end in a return
 * value or a log line.
 */
#include "tamber/analytics/EventStore.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <random>

#include "utilities/Trace.h"

namespace
{

constexpr const char* kInMemory = ":memory:";

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds 32 hexadecimal digits of 4 random bits each, 128 bits in all, so that stores in different
// processes sharing a file do not take each other's claims for their own.
std::string randomClaimant()
{
    std::random_device device;
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i)
        text += kDigits[device() & 15u];
    return text;
}

/** Runs work inside one write transaction; rolls back and rethrows when it throws. */
template <typename tWork>
void inWriteTransaction(SQLite::Database& database, tWork&& work)
{
    // IMMEDIATE takes the write lock here, so waiting for another connection happens before work
    // has read or changed anything. SQLite does not nest transactions, so work must not call this
    // function again.
    database.exec("BEGIN IMMEDIATE");
    try
    {
        work();
        // The commit stands inside the try because it can fail as well, and the transaction must
        // then be rolled back before the connection is used again.
        database.exec("COMMIT");
    }
    catch (...)
    {
        // SQLite may already have rolled back by itself, for example on a full disk, and ROLLBACK
        // then fails. That second error is swallowed so that the caller sees the one that started
        // it.
        try
        {
            database.exec("ROLLBACK");
        }
        catch (const std::exception&)
        {
        }
        throw;
    }
}

} // namespace

// Caps below 1 are raised to 1: with maxEvents 0 the store still holds one row, and each new event
// pushes out the one before it.
cEventStore::cEventStore(const std::string& pathIn, cEventStoreLimits limitsIn)
    : limits{std::max<int64_t>(1, limitsIn.maxEvents), std::max<int64_t>(1, limitsIn.maxBytes)},
      claimant(randomClaimant())
{
    const std::string file = pathIn.empty() ? std::string(kInMemory) : pathIn;
    try
    {
        open(file);
    }
    catch (const std::exception& error)
    {
        trace("Event store %s cannot be used (%s); events are kept in memory", file.c_str(), error.what());
        // A second failure here is not caught and leaves the constructor as an exception.
        open(kInMemory);
    }
}

cEventStore::~cEventStore()
{
    // Only a run of failures still going on is reported here, since add sets the count back to
    // zero once a write succeeds. The drops below cover the store's whole life.
    if (lost > 0)
        trace("Event store %s lost %lld events it could not write", path.c_str(), static_cast<long long>(lost));
    if (drops > 0)
        trace("Event store %s dropped %lld events for its caps", path.c_str(), static_cast<long long>(drops));
}

void cEventStore::open(const std::string& file)
{
    if (file != kInMemory)
    {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        // A folder that cannot be made is not reported here; opening the database in it then fails
        // and brings the constructor to its fallback.
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::create_directories(folder, ignored);
    }
    // Prepared statements belong to their connection and must be finalized before it closes. This
    // matters on the second call, when a first attempt failed after the database was already open.
    insertStatement.reset();
    totalsStatement.reset();
    dropStatement.reset();
    database.reset();
    database = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                  kEventStoreBusyTimeoutMs);
    if (file != kInMemory)
    {
        // Readers never hold a writer up, and a commit needs no flush to disk: usage events are worth less than a
        // host that stalls on them.
        database->exec("PRAGMA journal_mode=WAL");
        database->exec("PRAGMA synchronous=NORMAL");
        // Once folded into the file, the log is cut back to a megabyte.
        database->exec("PRAGMA journal_size_limit=1048576");
    }
    // What is deleted is overwritten, so that a cleared store keeps no event's bytes in its free pages.
    database->exec("PRAGMA secure_delete=ON");
    // One transaction makes the schema appear whole or not at all to another process opening the
    // same file at that moment. Every statement in it does nothing when its object already exists,
    // so reopening a file changes no data.
    inWriteTransaction(*database,
                       [&]
                       {
                           // AUTOINCREMENT never hands out an id again, even after its row is
                           // deleted, so a late remove or release cannot hit a newer event that
                           // inherited the number. It also makes id order the order of insertion.
                           database->exec("CREATE TABLE IF NOT EXISTS events ("
                                          "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                          "event TEXT NOT NULL, "
                                          "claimed_by TEXT, "
                                          "claim_id INTEGER NOT NULL DEFAULT 0, "
                                          "claimed_until INTEGER NOT NULL DEFAULT 0)");
                           // The totals the caps are checked against, counted once for a file made before them.
                           database->exec("CREATE TABLE IF NOT EXISTS event_totals ("
                                          "id INTEGER PRIMARY KEY CHECK (id = 0), "
                                          "rows INTEGER NOT NULL, "
                                          "bytes INTEGER NOT NULL)");
                           // The fixed id 0 lets this insert work once only; later openings ignore
                           // it and keep the running totals. The cast to BLOB makes LENGTH count
                           // bytes, not characters: a UTF-8 "é" adds 2, not 1. SUM over an empty
                           // table is NULL, which COALESCE turns into 0.
                           database->exec("INSERT OR IGNORE INTO event_totals SELECT 0, COUNT(*), "
                                          "COALESCE(SUM(LENGTH(CAST(event AS BLOB))), 0) FROM events");
                           database->exec("CREATE TRIGGER IF NOT EXISTS event_added AFTER INSERT ON events BEGIN "
                                          "UPDATE event_totals SET rows = rows + 1, "
                                          "bytes = bytes + LENGTH(CAST(NEW.event AS BLOB)) WHERE id = 0; END");
                           database->exec("CREATE TRIGGER IF NOT EXISTS event_removed AFTER DELETE ON events BEGIN "
                                          "UPDATE event_totals SET rows = rows - 1, "
                                          "bytes = bytes - LENGTH(CAST(OLD.event AS BLOB)) WHERE id = 0; END");
                       });
    // Prepared once: an insert compiles its trigger, and every event costs one of each.
    insertStatement = std::make_unique<SQLite::Statement>(*database, "INSERT INTO events (event) VALUES (?)");
    totalsStatement = std::make_unique<SQLite::Statement>(*database, "SELECT rows, bytes FROM event_totals WHERE id = 0");
    dropStatement = std::make_unique<SQLite::Statement>(
        *database, "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id LIMIT ?)");
    // Set last, so that path names a store that opened completely; after a failed attempt the
    // in-memory fallback puts its own name here.
    path = file;
}

bool cEventStore::add(const std::string& eventText)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Checked before anything is written: such a text could only fit by pushing out every row and
    // finally itself.
    if (static_cast<int64_t>(eventText.size()) > limits.maxBytes)
    {
        trace("Event store %s: an event of %zu bytes is larger than the store's cap of %lld bytes and was dropped",
              path.c_str(), eventText.size(), static_cast<long long>(limits.maxBytes));
        countDrops(1);
        return false;
    }
    try
    {
        // Every write takes the write lock first: a statement that read before it wrote could meet another
        // connection's commit and fail at once, without waiting out the busy time-out.
        int64_t dropped = 0;
        // While writes fail (another process holds the store, the disk is full) an event waits for no lock: the
        // window's thread that reports it would stall for the whole busy time-out per event.
        if (lost > 0)
            database->setBusyTimeout(0);
        inWriteTransaction(*database,
                           [&]
                           {
                               SQLite::Statement& insert = *insertStatement;
                               // A failed execution leaves its error in the statement, and a plain
                               // reset would throw it again. tryReset returns it instead, so one
                               // lost event does not make the next one fail too.
                               insert.tryReset();
                               insert.bind(1, eventText);
                               insert.exec();
                               dropped = 0;
                               // Runs in the same transaction as the insert, so other connections
                               // never see the store above its caps through this write, and a
                               // failed drop takes the new event back as well.
                               dropOldestBeyondCaps(dropped);
                           });
        // Counted after the commit only, because a rollback would have brought the dropped rows
        // back.
        countDrops(dropped);
        if (lost > 0)
        {
            database->setBusyTimeout(kEventStoreBusyTimeoutMs);
            trace("Event store %s takes events again; %lld were lost while it failed", path.c_str(),
                  static_cast<long long>(lost));
            lost = 0;
        }
        return true;
    }
    catch (const std::exception& error)
    {
        // One line for a run of failures, not one per event; the run's count is logged when it ends.
        if (lost++ == 0)
            trace("Event store %s: an event was lost: %s; further losses are counted", path.c_str(), error.what());
        // The zero time-out is meant for add alone; claim, remove, release and clear share this
        // connection and should wait for a lock as usual.
        restoreBusyTimeout();
        return false;
    }
}

void cEventStore::restoreBusyTimeout() noexcept
{
    try
    {
        database->setBusyTimeout(kEventStoreBusyTimeoutMs);
    }
    catch (const std::exception&)
    {
    }
}

std::vector<cStoredEvent> cEventStore::claim(size_t count)
{
    std::vector<cStoredEvent> rows;
    // Returns before a claim number is used up or the write lock is taken.
    if (count == 0)
        return rows;
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        // The number tells this call's rows from those of earlier claims by the same store that
        // are still out. It starts at 1, as 0 marks an unclaimed row.
        const int64_t claimId = static_cast<int64_t>(++claims);
        const int64_t now = nowSeconds();
        inWriteTransaction(*database,
                           [&]
                           {
                               // Takes free rows and rows whose claim has lapsed. Claimed at
                               // second 1000, a row is held until 1300; at 1300 the comparison is
                               // still false, and from 1301 on another claim may take it.
                               SQLite::Statement take(*database,
                                                      "UPDATE events SET claimed_by = ?1, claim_id = ?2, "
                                                      "claimed_until = ?3 WHERE id IN (SELECT id FROM events "
                                                      "WHERE claimed_by IS NULL OR claimed_until < ?4 "
                                                      "ORDER BY id LIMIT ?5)");
                               take.bind(1, claimant);
                               take.bind(2, claimId);
                               take.bind(3, now + kEventClaimSeconds);
                               take.bind(4, now);
                               take.bind(5, static_cast<int64_t>(count));
                               take.exec();
                               // Reads back exactly the rows just marked, by claimant and claim
                               // number, since the UPDATE itself reports only how many it changed.
                               SQLite::Statement read(*database, "SELECT id, event FROM events WHERE claimed_by = ?1 "
                                                                 "AND claim_id = ?2 ORDER BY id");
                               read.bind(1, claimant);
                               read.bind(2, claimId);
                               while (read.executeStep())
                                   rows.push_back(cStoredEvent{read.getColumn(0).getInt(),
                                                               read.getColumn(1).getString()});
                           });
    }
    catch (const std::exception& error)
    {
        if (gTraceFlag)
            trace("Event store %s: no rows claimed: %s", path.c_str(), error.what());
        // Rows may already have been read when the commit fails. The rollback has undone their
        // claim, so returning them would let another sender send them too.
        rows.clear();
    }
    return rows;
}

// The caller must hold the mutex. The ids stand or fall together: an error at one of them undoes
// the changes made for those before it.
void cEventStore::runForRows(const char* sql, const std::list<int>& rowIds)
{
    inWriteTransaction(*database,
                       [&]
                       {
                           SQLite::Statement statement(*database, sql);
                           // The DELETE of remove has one parameter and the UPDATE of release has
                           // two; binding an index the statement lacks would throw.
                           const bool namesClaimant = statement.getBindParameterCount() > 1;
                           for (int id : rowIds)
                           {
                               statement.bind(1, id);
                               if (namesClaimant)
                                   statement.bind(2, claimant);
                               statement.exec();
                               // A statement that has run must be reset before it accepts new
                               // bindings for the next id.
                               statement.reset();
                           }
                       });
}

void cEventStore::remove(const std::list<int>& rowIds)
{
    if (rowIds.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        runForRows("DELETE FROM events WHERE id = ?1", rowIds);
    }
    catch (const std::exception& error)
    {
        // The rows stay claimed until the claim lapses, and may then be sent again.
        trace("Event store %s: sent rows not removed: %s", path.c_str(), error.what());
    }
}

void cEventStore::release(const std::list<int>& rowIds)
{
    if (rowIds.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        // The claimant condition leaves a row alone when this store's claim lapsed and another
        // store has claimed it since; clearing that claim would offer the row to a third sender
        // while it is being sent.
        runForRows("UPDATE events SET claimed_by = NULL, claim_id = 0, claimed_until = 0 "
                   "WHERE id = ?1 AND claimed_by = ?2",
                   rowIds);
    }
    catch (const std::exception& error)
    {
        // The claim lapses on its own; the rows are tried again then.
        if (gTraceFlag)
            trace("Event store %s: rows not released: %s", path.c_str(), error.what());
    }
}

// Each pass reads the totals, deletes from the oldest end and reads again, as the trigger has
// updated them meanwhile. The loop ends because add admits no text above the byte cap, so the
// newest row alone always fits.
void cEventStore::dropOldestBeyondCaps(int64_t& dropped)
{
    for (;;)
    {
        SQLite::Statement& totals = *totalsStatement;
        totals.tryReset();
        if (!totals.executeStep())
            return;
        const int64_t rows = totals.getColumn(0).getInt64();
        const int64_t textBytes = totals.getColumn(1).getInt64();
        // Ends the read once both numbers are copied out; the columns are not valid after the
        // reset.
        totals.tryReset();
        if (rows <= limits.maxEvents && textBytes <= limits.maxBytes)
            return;
        SQLite::Statement& drop = *dropStatement;
        drop.tryReset();
        // With 5003 rows and a cap of 5000 this deletes 3 at once. When only the bytes are over,
        // say 4000 rows, the difference is negative and one row goes per pass, since row sizes are
        // not known here.
        drop.bind(1, std::max<int64_t>(1, rows - limits.maxEvents));
        const int removed = drop.exec();
        if (removed <= 0)
            return;
        dropped += removed;
    }
}

void cEventStore::countDrops(int64_t dropped)
{
    // add calls this after every stored event, mostly with 0, which must not set off the log line
    // for a full store.
    if (dropped <= 0)
        return;
    if (drops == 0)
        trace("Event store %s is full (%lld events, %lld bytes at most): the oldest events are dropped", path.c_str(),
              static_cast<long long>(limits.maxEvents), static_cast<long long>(limits.maxBytes));
    drops += dropped;
}

bool cEventStore::clear(bool logFailure)
{
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        // The delete trigger runs for each row, so the totals return to zero in the same
        // transaction. The checkpoint has to follow the commit, as SQLite refuses one inside a
        // write transaction.
        inWriteTransaction(*database, [&] { database->exec("DELETE FROM events"); });
        // The log still holds the pages as they were before: fold it into the file and cut it to nothing.
        SQLite::Statement checkpoint(*database, "PRAGMA wal_checkpoint(TRUNCATE)");
        // The first column is the busy flag: 1 means that another connection kept the checkpoint
        // from finishing. The rows are deleted even so, and the result stays true.
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0)
            trace("Event store %s: the log is still read by another process and was not emptied", path.c_str());
        return true;
    }
    catch (const std::exception& error)
    {
        if (logFailure)
            trace("Event store %s could not be cleared: %s", path.c_str(), error.what());
        return false;
    }
}

int64_t cEventStore::bytes()
{
    return queryNumber("SELECT bytes FROM event_totals WHERE id = 0");
}

int64_t cEventStore::droppedCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return drops;
}

int64_t cEventStore::count()
{
    return queryNumber("SELECT COUNT(*) FROM events");
}

int64_t cEventStore::queryNumber(const char* sql)
{
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        return database->execAndGet(sql).getInt64();
    }
    catch (const std::exception&)
    {
        // No count or byte total can be negative, so callers can tell a failed query from an empty
        // store, which gives 0.
        return -1;
    }
}
