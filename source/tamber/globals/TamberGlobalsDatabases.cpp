// Named SQLite connections that scripts create, connect, use and drop, and
// pools of reusable connections per database file.
//
// Scripts hand whole SQL scripts to createDatabase: running them is the
// operation. Nothing here builds SQL from outside text. Files are named by
// (domain, path) and resolved by the resource instance, which keeps relative
// paths inside their domain's folder.

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include "tamber/globals/TamberGlobalsServices.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

constexpr int kDatabaseBusyTimeoutMs = 2000;

// A pooled connection that comes back inside a transaction is rolled back, so the next borrower's writes do not
// join a transaction nobody commits and the file is not left locked for other connections.
void rollBackOpenTransaction(SQLite::Database& database)
{
    if (sqlite3_get_autocommit(database.getHandle()) != 0)
        return;
    trace("acquirePooledDatabase: a connection to %s came back inside a transaction; rolling it back",
          database.getFilename().c_str());
    try
    {
        database.exec("ROLLBACK");
    }
    catch (const std::exception& e)
    {
        trace("acquirePooledDatabase: rollback failed: %s", e.what());
    }
}

// Whether the database file at path holds no page: what a first creation cut short by a crash or a kill leaves
// behind once SQLite has rolled its journal back (opening read-write lets it do so). Anything SQLite cannot read is
// no such file: it is left as it is.
bool holdsNoPage(const std::string& path)
{
    try
    {
        SQLite::Database database(path, SQLite::OPEN_READWRITE, kDatabaseBusyTimeoutMs, std::string());
        return database.execAndGet("PRAGMA page_count").getInt64() == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

bool cTamberGlobals::createDatabase(const char* domain, const char* path, const std::string& name,
                                    const std::string& sql)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    const std::string fullPath = wStringToNativePath(resourceInstance->getResourcePath(domain, path));
    // A file that holds no page has no schema: a creation that never finished (its script's tables would otherwise
    // be missing for good, as every later create refused the file) is made again in it. It is not removed after a
    // failure: another process may be creating it right now.
    const bool existed = resourceInstance->fileExists(domain, path);
    if (existed && !holdsNoPage(fullPath))
    {
        if (gTraceFlag)
            trace("Attempt to create database at location: %s. File already exists", fullPath.c_str());
        return false;
    }
    if (existed)
        trace("Database file %s holds nothing (its creation was cut short): creating it again", fullPath.c_str());
    resourceInstance->createFolder(domain, path, true);
    try
    {
        auto database = std::make_shared<SQLite::Database>(fullPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                           kDatabaseBusyTimeoutMs, std::string());
        {
            SQLite::Transaction transaction(*database);
            database->exec(sql);
            transaction.commit();
        }
        namedConnections[name] = std::move(database);
        return true;
    }
    catch (const std::exception& e)
    {
        // The uncommitted transaction has rolled back and the connection has closed by now.
        if (gTraceFlag)
            trace("Database creation at location %s failed with the following error: %s", fullPath.c_str(),
                  e.what());
    }
    if (existed)
        return false;
    resourceInstance->moveRenameFile(domain, path, nullptr, nullptr, true);
    if (resourceInstance->fileExists(domain, path) && gTraceFlag)
        trace("Could not delete newly created database file at location %s. Something is wrong.", fullPath.c_str());
    return false;
}

bool cTamberGlobals::connectDatabase(const char* domain, const char* path, const std::string& name)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (namedConnections.count(name) != 0)
    {
        if (gTraceFlag)
            trace("Attempting to connect to database %s. A connection with the same name already exists. Not "
                  "creating a new connection.",
                  name.c_str());
        return true;
    }
    const std::string fullPath = wStringToNativePath(resourceInstance->getResourcePath(domain, path));
    if (!resourceInstance->fileExists(domain, path))
    {
        if (gTraceFlag)
            trace("Attempting to connect to database %s with path %s failed. File doesn't seem to exist.",
                  name.c_str(), fullPath.c_str());
        return false;
    }
    namedConnections[name] = std::make_shared<SQLite::Database>(fullPath, SQLite::OPEN_READWRITE,
                                                                kDatabaseBusyTimeoutMs, std::string());
    return true;
}

void cTamberGlobals::disconnectDatabase(const std::string& name)
{
    std::shared_ptr<SQLite::Database> closing;
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        const auto found = namedConnections.find(name);
        if (found == namedConnections.end())
            return;
        closing = std::move(found->second);
        namedConnections.erase(found);
    }
    // A last holder closes the connection here, outside the connection mutex.
}

std::shared_ptr<SQLite::Database> cTamberGlobals::getDatabase(const std::string& name)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    const auto found = namedConnections.find(name);
    return found != namedConnections.end() ? found->second : nullptr;
}

tPooledDatabase cTamberGlobals::acquirePooledDatabase(const char* domain, const char* path)
{
    const std::string fullPath = wStringToNativePath(resourceInstance->getResourcePath(domain, path));
    std::lock_guard<std::mutex> lock(poolTableMutex);
    std::unique_ptr<cObjectPool<SQLite::Database>>& pool = databasePools[fullPath];
    if (!pool)
        pool = std::make_unique<cObjectPool<SQLite::Database>>(&rollBackOpenTransaction);
    // Opening a connection is brief and never waits for another connection, so the table's mutex may be held.
    return pool->acquireOrCreate(fullPath, SQLite::OPEN_READWRITE, kDatabaseBusyTimeoutMs, std::string());
}

void cTamberGlobals::releaseDatabasePools()
{
    std::map<std::string, std::unique_ptr<cObjectPool<SQLite::Database>>> releasing;
    {
        std::lock_guard<std::mutex> lock(poolTableMutex);
        releasing.swap(databasePools);
    }
    // Each pool waits here, outside the table's mutex, for its connections lent to other threads.
    releasing.clear();
}
