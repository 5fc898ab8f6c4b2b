#include "tamber/analytics/EventStore.h"

#include <SQLiteCpp/SQLiteCpp.h>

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
    database.exec("BEGIN IMMEDIATE");
    try
    {
        work();
        database.exec("COMMIT");
    }
    catch (...)
    {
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

cEventStore::cEventStore(const std::string& pathIn) : claimant(randomClaimant())
{
    const std::string file = pathIn.empty() ? std::string(kInMemory) : pathIn;
    try
    {
        open(file);
    }
    catch (const std::exception& error)
    {
        trace("Event store %s cannot be used (%s); events are kept in memory", file.c_str(), error.what());
        open(kInMemory);
    }
}

cEventStore::~cEventStore() = default;

void cEventStore::open(const std::string& file)
{
    if (file != kInMemory)
    {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::create_directories(folder, ignored);
    }
    database.reset();
    database = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                  kEventStoreBusyTimeoutMs);
    if (file != kInMemory)
    {
        // Readers never hold a writer up, and a commit needs no flush to disk: usage events are worth less than a
        // host that stalls on them.
        database->exec("PRAGMA journal_mode=WAL");
        database->exec("PRAGMA synchronous=NORMAL");
    }
    database->exec("CREATE TABLE IF NOT EXISTS events ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "event TEXT NOT NULL, "
                   "claimed_by TEXT, "
                   "claim_id INTEGER NOT NULL DEFAULT 0, "
                   "claimed_until INTEGER NOT NULL DEFAULT 0)");
    path = file;
}

bool cEventStore::add(const std::string& eventText)
{
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        // Every write takes the write lock first: a statement that read before it wrote could meet another
        // connection's commit and fail at once, without waiting out the busy time-out.
        inWriteTransaction(*database,
                           [&]
                           {
                               SQLite::Statement insert(*database, "INSERT INTO events (event) VALUES (?)");
                               insert.bind(1, eventText);
                               insert.exec();
                           });
        return true;
    }
    catch (const std::exception& error)
    {
        trace("Event store %s: an event was lost: %s", path.c_str(), error.what());
        return false;
    }
}

std::vector<cStoredEvent> cEventStore::claim(size_t count)
{
    std::vector<cStoredEvent> rows;
    if (count == 0)
        return rows;
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        const int64_t claimId = static_cast<int64_t>(++claims);
        const int64_t now = nowSeconds();
        inWriteTransaction(*database,
                           [&]
                           {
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
        rows.clear();
    }
    return rows;
}

void cEventStore::runForRows(const char* sql, const std::list<int>& rowIds)
{
    inWriteTransaction(*database,
                       [&]
                       {
                           SQLite::Statement statement(*database, sql);
                           const bool namesClaimant = statement.getBindParameterCount() > 1;
                           for (int id : rowIds)
                           {
                               statement.bind(1, id);
                               if (namesClaimant)
                                   statement.bind(2, claimant);
                               statement.exec();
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

int64_t cEventStore::count()
{
    std::lock_guard<std::mutex> lock(mutex);
    try
    {
        return database->execAndGet("SELECT COUNT(*) FROM events").getInt64();
    }
    catch (const std::exception&)
    {
        return -1;
    }
}
