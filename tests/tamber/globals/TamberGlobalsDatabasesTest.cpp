/*
 * Exercises named and pooled connections of the global services on real SQLite files in a
 * temporary user domain. Named connections are registered by create or connect, handed out as
 * shared pointers and forgotten on disconnect. Pooled ones are lent per file and go back when the
 * loan is reset or destroyed, and releasing the pools waits for loans held by other threads.
 * Outcomes are judged by return values, files on disk, row counts and trace text, which is why the
 * fixture turns tracing on.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "TamberGlobalsFixture.h"
#include "utilities/Trace.h"

namespace
{

class TamberGlobalsDatabasesTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setTraceFlag(true);
        // Created only after the base fixture has installed the temporary domain roots, so that
        // paths resolve inside the temporary tree.
        services = globals();
    }
    void TearDown() override
    {
        // Drops the test's own reference first; otherwise the services object would outlive the
        // base fixture's reset of the process-wide state.
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    // Plain concatenation works because folderOf ends in a slash.
    std::string pathOf(const std::string& relative) const { return folderOf("user") + relative; }
    bool exists(const std::string& relative) const { return std::filesystem::exists(pathOf(relative)); }
    // Makes a database file with a table t(v) outside the services.
    void makeDatabase(const std::string& relative) const
    {
        std::filesystem::create_directories(std::filesystem::path(pathOf(relative)).parent_path());
        // The connection is a temporary that closes at the end of this statement, so the services
        // find a finished file that nothing else holds open.
        SQLite::Database(pathOf(relative), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t(v)");
    }
    static int count(SQLite::Database& database)
    {
        return database.execAndGet("SELECT count(*) FROM t").getInt();
    }

    std::shared_ptr<cTamberGlobals> services;
};

} // namespace

TEST_F(TamberGlobalsDatabasesTest, CreateRefusesAnExistingFileAndLeavesItsBytes)
{
    // The content is deliberately not a SQLite file: the refusal must come from the file's
    // existence and must leave its bytes alone.
    write("user", "Data/old.db", "not a database");
    EXPECT_FALSE(services->createDatabase("user", "Data/old.db", "old", "CREATE TABLE t(v)"));
    std::ifstream in(pathOf("Data/old.db"), std::ios::binary);
    EXPECT_EQ("not a database", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_EQ(nullptr, services->getDatabase("old"));
    EXPECT_EQ(1u, countLines("Attempt to create database at location: " + pathOf("Data/old.db")
                             + ". File already exists"));
}

// What a crash or a kill during a first creation leaves on disk: an empty file, or one whose pages reached the disk
// before the commit beside the journal that undoes them. Neither holds the script's tables, and a later create must
// not refuse it for good: the script runs in it, and nothing of the cut creation remains.
TEST_F(TamberGlobalsDatabasesTest, CreateRunsItsScriptInAFileThatACutShortCreationLeftEmpty)
{
    const auto cutShortEmpty = [this](const std::string& file) { write("user", file, ""); };
    // Imitates a process killed in the middle of a transaction by copying the database and its
    // journal while the transaction is open, then putting the copies back once the connection has
    // closed. Returns void because the ASSERT inside needs that.
    const auto cutShortAfterPagesReachedTheFile = [this](const std::string& file)
    {
        const std::string path = pathOf(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        {
            SQLite::Database creating(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            // The 200 rows of 2000 random bytes below come to about 400 KB, while ten pages of
            // SQLite's default 4096 bytes hold about 40 KB, so uncommitted pages have to reach the
            // file.
            creating.exec("PRAGMA cache_size=10"); // pages spill to the file long before the commit
            creating.exec("BEGIN");
            creating.exec("CREATE TABLE half(v)");
            for (int i = 0; i < 200; ++i)
                creating.exec("INSERT INTO half VALUES (randomblob(2000))");
            // The disk as the process left it when it died here.
            std::filesystem::copy_file(path, path + ".left");
            // The journal is needed as well as the database: from it the next connection undoes
            // the uncommitted pages.
            std::filesystem::copy_file(path + "-journal", path + "-journal.left");
        } // this connection rolls back and removes its journal: put the dead process's files back
        std::filesystem::rename(path + ".left", path);
        std::filesystem::rename(path + "-journal.left", path + "-journal");
        // Proves that pages really were written; with a size of zero this case would only repeat
        // the empty-file one.
        ASSERT_GT(std::filesystem::file_size(path), 0u);
    };
    const struct Case
    {
        const char* what;
        std::function<void(const std::string&)> leave;
    } cases[] = {{"an empty file", cutShortEmpty}, {"pages and their journal", cutShortAfterPagesReachedTheFile}};
    int n = 0;
    for (const Case& c : cases)
    {
        // Each case gets its own file, and the path doubles as the connection name, so the second
        // case cannot be handed the first one's connection.
        const std::string file = "Data/cut" + std::to_string(++n) + ".db";
        c.leave(file);
        ASSERT_TRUE(exists(file)) << c.what;
        ASSERT_TRUE(services->createDatabase("user", file.c_str(), file, "CREATE TABLE t(v); INSERT INTO t VALUES (7);"))
            << c.what;
        std::shared_ptr<SQLite::Database> made = services->getDatabase(file);
        ASSERT_NE(nullptr, made) << c.what;
        // One row means the script ran exactly once, and the missing table "half" means the cut
        // transaction was rolled back rather than kept.
        EXPECT_EQ(1, count(*made)) << c.what;
        EXPECT_FALSE(made->tableExists("half")) << c.what;
        EXPECT_TRUE(capture.anyContains("Database file " + pathOf(file) + " holds nothing")) << c.what;
        // Made now, the file is an existing database like any other.
        EXPECT_FALSE(services->createDatabase("user", file.c_str(), "again", "CREATE TABLE u(w)")) << c.what;
    }
}

TEST_F(TamberGlobalsDatabasesTest, CreateRemovesTheNewFileWhenItsScriptFails)
{
    // The first statement is valid and only the second is misspelt, so the failure comes after the
    // script has already begun to work on the new file.
    EXPECT_FALSE(services->createDatabase("user", "Data/bad.db", "bad", "CREATE TABLE t(v); CREATE TABEL u(w);"));
    EXPECT_FALSE(exists("Data/bad.db"));
    EXPECT_EQ(nullptr, services->getDatabase("bad"));
    EXPECT_TRUE(capture.anyContains("Database creation at location " + pathOf("Data/bad.db")
                                    + " failed with the following error: "));
    EXPECT_FALSE(capture.anyContains("Could not delete newly created database file"));
}

TEST_F(TamberGlobalsDatabasesTest, CreateRunsItsScriptAndASecondCreateUnderTheNameKeepsTheNewConnection)
{
    ASSERT_TRUE(services->createDatabase("user", "Data/a.db", "db", "CREATE TABLE t(v); INSERT INTO t VALUES (7);"));
    std::shared_ptr<SQLite::Database> first = services->getDatabase("db");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(7, first->execAndGet("SELECT v FROM t").getInt());

    // Reusing the name replaces the registered connection, unlike connectDatabase, which keeps the
    // old one. The first file stays on disk.
    ASSERT_TRUE(services->createDatabase("user", "Data/b.db", "db", "CREATE TABLE u(w);"));
    std::shared_ptr<SQLite::Database> second = services->getDatabase("db");
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->tableExists("u"));
    EXPECT_FALSE(second->tableExists("t"));
    EXPECT_TRUE(exists("Data/a.db"));
}

TEST_F(TamberGlobalsDatabasesTest, ConnectKeepsAConnectionUnderANameInUseAndRefusesAMissingFile)
{
    makeDatabase("Data/one.db");
    // Connecting must not create the file, which SQLite would do if it were opened with the create
    // flag.
    EXPECT_FALSE(services->connectDatabase("user", "Data/none.db", "none"));
    EXPECT_FALSE(exists("Data/none.db"));
    EXPECT_EQ(nullptr, services->getDatabase("none"));
    EXPECT_EQ(1u, countLines("Attempting to connect to database none with path " + pathOf("Data/none.db")
                             + " failed. File doesn't seem to exist."));

    ASSERT_TRUE(services->connectDatabase("user", "Data/one.db", "one"));
    std::shared_ptr<SQLite::Database> one = services->getDatabase("one");
    ASSERT_NE(nullptr, one);
    // The name is taken: nothing is opened, not even for another (missing) path.
    EXPECT_TRUE(services->connectDatabase("user", "Data/other.db", "one"));
    // Compares addresses: the very same connection object is still registered, not a second one to
    // the same file.
    EXPECT_EQ(one, services->getDatabase("one"));
    EXPECT_FALSE(exists("Data/other.db"));
    EXPECT_EQ(1u, countLines("Attempting to connect to database one. A connection with the same name already exists. "
                             "Not creating a new connection."));
}

TEST_F(TamberGlobalsDatabasesTest, AConnectionTakenBeforeDisconnectKeepsWorking)
{
    EXPECT_EQ(nullptr, services->getDatabase("unknown"));
    // Disconnecting a name that was never registered must pass without an exception.
    services->disconnectDatabase("unknown");

    ASSERT_TRUE(services->createDatabase("user", "Data/kept.db", "kept", "CREATE TABLE t(v);"));
    std::shared_ptr<SQLite::Database> held = services->getDatabase("kept");
    services->disconnectDatabase("kept");
    EXPECT_EQ(nullptr, services->getDatabase("kept"));
    // Disconnecting only removes the name; the shared pointer held here keeps the connection open.
    held->exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(1, count(*held));
}

TEST_F(TamberGlobalsDatabasesTest, APathOutsideItsDomainIsRefused)
{
    EXPECT_THROW(services->createDatabase("user", "../escape.db", "x", "CREATE TABLE t(v)"), std::exception);
    EXPECT_THROW(services->acquirePooledDatabase("user", "../escape.db"), std::exception);
    // Because folderOf ends in a slash, the first parent_path only strips it and the second goes
    // up one folder: /r/user/ becomes /r/user, then /r, which is where ../escape.db would land.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folderOf("user")).parent_path().parent_path()
                                         / "escape.db"));
}

TEST_F(TamberGlobalsDatabasesTest, PoolLendsTheLowestFreeConnection)
{
    makeDatabase("Data/pool.db");
    tPooledDatabase first = services->acquirePooledDatabase("user", "Data/pool.db");
    tPooledDatabase second = services->acquirePooledDatabase("user", "Data/pool.db");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first.get(), second.get());
    // The raw address is kept for comparison only; after the reset the connection belongs to the
    // pool again.
    SQLite::Database* firstConnection = first.get();
    first.reset();
    tPooledDatabase third = services->acquirePooledDatabase("user", "Data/pool.db");
    EXPECT_EQ(firstConnection, third.get());
    // The insert is its own transaction and commits at once, so the other connection to the same
    // file sees the row.
    third->exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(1, count(*second));
}

TEST_F(TamberGlobalsDatabasesTest, PoolNeverCreatesAFile)
{
    EXPECT_THROW(services->acquirePooledDatabase("user", "Data/later.db"), SQLite::Exception);
    EXPECT_FALSE(exists("Data/later.db"));
    // The failed attempt must not stick: once the file exists, the same path can be borrowed.
    makeDatabase("Data/later.db");
    tPooledDatabase loan = services->acquirePooledDatabase("user", "Data/later.db");
    ASSERT_NE(nullptr, loan);
    EXPECT_EQ(0, count(*loan));
}

// A connection given back inside an open transaction would hand the transaction to its next borrower, whose writes
// would never be committed, and would keep the file locked for every other connection.
TEST_F(TamberGlobalsDatabasesTest, AConnectionReturnedInsideATransactionIsRolledBack)
{
    makeDatabase("Data/tx.db");
    tPooledDatabase loan = services->acquirePooledDatabase("user", "Data/tx.db");
    loan->exec("BEGIN");
    loan->exec("INSERT INTO t VALUES ('abandoned')");
    // Remembered before the loan ends, to prove below that the next borrower gets this same
    // connection and not a fresh one that never had a transaction.
    SQLite::Database* connection = loan.get();
    loan.reset();
    EXPECT_TRUE(capture.anyContains("came back inside a transaction; rolling it back"));

    tPooledDatabase next = services->acquirePooledDatabase("user", "Data/tx.db");
    ASSERT_EQ(connection, next.get());
    next->exec("INSERT INTO t VALUES ('kept')");

    // The previous loan is still held, so the pool has to hand out a different connection, which
    // would run into any lock left on the file.
    tPooledDatabase other = services->acquirePooledDatabase("user", "Data/tx.db");
    ASSERT_NE(connection, other.get());
    other->exec("INSERT INTO t VALUES ('other')"); // within its busy time-out: the file is not locked
    // The two rows are 'kept' and 'other'; the abandoned insert is gone.
    EXPECT_EQ(2, count(*other));
    EXPECT_EQ(0, other->execAndGet("SELECT count(*) FROM t WHERE v = 'abandoned'").getInt());
}

TEST_F(TamberGlobalsDatabasesTest, ConcurrentReleaseWaitsForConnectionsLentToOtherThreads)
{
    makeDatabase("Data/release.db");
    std::promise<void> lent;
    std::promise<void> giveBack;
    std::shared_future<void> giveBackSignal = giveBack.get_future().share();
    // The borrower reports its loan, waits for the signal, and writes only then, so its insert
    // happens while the release is already waiting.
    std::thread borrower([&] {
        tPooledDatabase loan = services->acquirePooledDatabase("user", "Data/release.db");
        lent.set_value();
        giveBackSignal.wait();
        loan->exec("INSERT INTO t VALUES (1)");
    });
    // Without this wait the release could run before the loan exists and return at once.
    lent.get_future().wait();

    std::future<void> released = std::async(std::launch::async, [&] { services->releaseDatabasePools(); });
    // A time-out is the expected result here: the release is still blocked by the borrower's loan.
    EXPECT_EQ(std::future_status::timeout, released.wait_for(std::chrono::milliseconds(200)));
    giveBack.set_value();
    // The 60 seconds are only an upper limit that turns a hang into a failure.
    ASSERT_EQ(std::future_status::ready, released.wait_for(std::chrono::seconds(60)));
    borrower.join();

    // A new pool opens the file again.
    tPooledDatabase loan = services->acquirePooledDatabase("user", "Data/release.db");
    // The borrower's row is there, so its connection stayed usable until it was returned.
    EXPECT_EQ(1, count(*loan));
}

// The releasing thread's own loan can never come back while it waits: it is reported and not waited for, and it
// stays usable until it is given back.
TEST_F(TamberGlobalsDatabasesTest, ConcurrentReleaseByAThreadHoldingALoanDoesNotWaitForIt)
{
    makeDatabase("Data/own.db");
    tPooledDatabase own = services->acquirePooledDatabase("user", "Data/own.db");
    tPooledDatabase spare = services->acquirePooledDatabase("user", "Data/own.db");
    // Leaves one free connection for the worker thread to borrow, while "own" stays lent to this
    // thread.
    spare.reset();

    std::future<void> released = std::async(std::launch::async, [&] {
        // The same situation on the releasing thread: it holds a loan of its own.
        tPooledDatabase mine = services->acquirePooledDatabase("user", "Data/own.db");
        // Two loans are out at this point. The call waits for "own", which belongs to the test's
        // thread, but not for "mine", which its own thread holds.
        services->releaseDatabasePools();
        mine->exec("INSERT INTO t VALUES (2)");
    });
    EXPECT_EQ(std::future_status::timeout, released.wait_for(std::chrono::milliseconds(200)));
    own.reset();
    ASSERT_EQ(std::future_status::ready, released.wait_for(std::chrono::seconds(60)));
    // Rethrows anything thrown on the worker thread, such as a failed insert through "mine" after
    // the release.
    released.get();
    EXPECT_TRUE(capture.anyContains("cObjectPool: destroyed by a thread that still holds 1 of its objects"));

    tPooledDatabase after = services->acquirePooledDatabase("user", "Data/own.db");
    EXPECT_EQ(1, count(*after));
}
