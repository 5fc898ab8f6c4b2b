/*
 * Checks the object that claims a log file and points tracing at it, from the choice of name to
 * the clean-up. The cases get it from getTamberLogInitializer, which hands out one shared object
 * while somebody holds it; dropping the last pointer deletes a log without lines. That object, the
 * trace state, the alerts and the domain roots are process-wide, so SetUp and TearDown reset them
 * around a case. Results are read back from the log files or from the two globals that the logger
 * hook fills.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../../utilities/AlertsTestHooks.h"
#include "../../utilities/TraceTestHooks.h"
#include "../resources/DomainRootsFixture.h"
#include "TamberLogInitializerTestHooks.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{

JuceLogger* gAttachedLogger = nullptr;
int gHookCalls = 0;

// Called with a logger when one is attached and with null when it is taken away, so one full life
// of an initialiser counts as two calls.
void recordLogger(JuceLogger* logger)
{
    gAttachedLogger = logger;
    ++gHookCalls;
}

class TamberLogInitializerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetTraceForTesting();
        resetAlertsForTesting();
        resetTamberLogInitializerForTesting();
        // Must come before the first getTamberLogInitializer of a case, because the log folder is
        // derived from these roots.
        setDefaultDomainRoots(f.roots);
        gAttachedLogger = nullptr;
        gHookCalls = 0;
    }
    void TearDown() override
    {
        resetTamberLogInitializerForTesting();
        resetDefaultDomainRoots();
        resetTraceForTesting();
        resetAlertsForTesting();
    }

    std::string logsFolder() const { return f / "home/.local/state/Brindle Logs/"; }
    // The iterator throws if the folder does not exist, so call this after an initialiser has been
    // built.
    std::set<std::string> logFiles() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(logsFolder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    cDomainRootsFixture f;
};

} // namespace

TEST_F(TamberLogInitializerTest, NamesAFreshLogFileInTheLogsDomain)
{
    // Traced while there is no file yet; the line has to be kept and turn up in the log ahead of
    // later ones.
    trace("line before the log path is known");
    pTamberLogInitializer log = getTamberLogInitializer();
    EXPECT_EQ(log, getTamberLogInitializer());
    EXPECT_TRUE(std::regex_match(log->getTimeStamp(), std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d)")));
    EXPECT_EQ(log->getTimeStamp() + " Plugin Log.txt", log->getLogFileName());
    EXPECT_EQ(logsFolder() + log->getLogFileName(), getLogPath());
    EXPECT_TRUE(log->hasLogLock());
    EXPECT_TRUE(log->getResourceInstance()->isFileLocked("logs", log->getLogFileName().c_str()));
    EXPECT_EQ("Brindle", getAppName());

    trace("line after");
    std::ifstream in(getLogPath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A lost first line gives npos, the largest value, so the comparison fails for that as well as
    // for a wrong order.
    EXPECT_LT(text.find("line before the log path is known"), text.find("line after"));
    EXPECT_EQ(std::string::npos, text.find("VERBOSE TRACING IS ON DUE do_trace.txt"));
    EXPECT_FALSE(gTraceFlag);
}

// A load that logs nothing leaves no empty log behind; one that logs keeps its file.
TEST_F(TamberLogInitializerTest, OnlyLogsWithLinesOutliveTheirInitialiser)
{
    pTamberLogInitializer quiet = getTamberLogInitializer();
    EXPECT_EQ(1u, logFiles().size()) << "the name is claimed while the initialiser lives";
    // This is the last holder, so the initialiser ends here and takes its empty file with it.
    quiet.reset();
    EXPECT_TRUE(logFiles().empty());

    pTamberLogInitializer talking = getTamberLogInitializer();
    trace("something worth keeping");
    talking.reset();
    EXPECT_EQ(1u, logFiles().size());
}

TEST_F(TamberLogInitializerTest, NeverSharesOrTruncatesALogFile)
{
    pTamberLogInitializer first = getTamberLogInitializer();
    trace("first initialiser's line");
    const std::string firstPath = getLogPath();

    // A second initialiser in the same second (here: while the first lives) takes the next name.
    resetTamberLogInitializerForTesting();
    // The first initialiser was forgotten but is still held, so this builds another one while the
    // first file is locked.
    pTamberLogInitializer second = getTamberLogInitializer();
    EXPECT_NE(first, second);
    EXPECT_NE(first->getLogFileName(), second->getLogFileName());
    // The clock may pass into the next second between the two constructions; the numbered name is
    // expected just when both stamps are equal.
    if (first->getTimeStamp() == second->getTimeStamp())
    {
        EXPECT_EQ(second->getTimeStamp() + " Plugin (2) Log.txt", second->getLogFileName());
    }
    EXPECT_TRUE(second->hasLogLock());

    // With the lock released but the file kept, a third one still leaves it alone.
    first.reset();
    // The second log got no line and goes away, while the first has one and stays on disk,
    // unlocked.
    second.reset();
    pTamberLogInitializer third = getTamberLogInitializer();
    EXPECT_NE(firstPath, getLogPath());
    trace("third initialiser's line");
    std::ifstream in(firstPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("first initialiser's line"));
}

TEST_F(TamberLogInitializerTest, ProcessesStartedTogetherWriteSeparateFiles)
{
    // Several processes at once mostly share one second; every one must get a file of its own.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // The parent has built no initialiser before the fork, so each child builds its own
            // and competes for a name.
            pTamberLogInitializer log = getTamberLogInitializer();
            trace("child %d", i);
            usleep(200 * 1000); // stay alive while the others start
            // _exit skips destructors and the test framework's clean-up, so a child neither
            // removes its log nor tears down the folders it shares with the parent. The exit
            // status carries the lock result back.
            _exit(log->hasLogLock() ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // A child killed by a signal fails the first half, so a crash is not mistaken for status
        // 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::set<std::string> files = logFiles();
    ASSERT_EQ(4u, files.size());
    std::set<std::string> lines;
    for (const auto& name : files)
    {
        std::ifstream in(logsFolder() + name);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The match holds iterators into text, so text has to stay alive and unchanged for as long
        // as found is used.
        const std::smatch found = [&] {
            std::smatch m;
            std::regex_search(text, m, std::regex("child \\d"));
            return m;
        }();
        ASSERT_FALSE(found.empty()) << name;
        lines.insert(found.str());
        // Starting 5 characters on, the length of "child", steps past the match just found; any
        // further hit is a second process's line.
        EXPECT_EQ(std::string::npos, text.find("child", found.position() + 5)) << name << " holds two processes";
    }
    // Four files with one child apiece and four different numbers: no child is missing and none
    // wrote twice.
    EXPECT_EQ(4u, lines.size());
}

TEST_F(TamberLogInitializerTest, DoTraceMarkerSwitchesVerboseTracingOn)
{
    // The marker is empty, since its presence is what counts, and it has to exist before the
    // initialiser is built.
    f.write("home/.local/share/Brindle/-1/Settings/do_trace.txt", "");
    setHostLoggerHook(recordLogger);
    pTamberLogInitializer log = getTamberLogInitializer();
    EXPECT_TRUE(gTraceFlag);
    ASSERT_NE(nullptr, gAttachedLogger);
    gAttachedLogger->logMessage("message from the host framework");
    std::ifstream in(getLogPath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("VERBOSE TRACING IS ON DUE do_trace.txt"));
    EXPECT_NE(std::string::npos, text.find("message from the host framework"));
    // Dropping the last holder calls the hook with null, the second call after the one that
    // attached the logger.
    log.reset();
    EXPECT_EQ(nullptr, gAttachedLogger);
    EXPECT_EQ(2, gHookCalls);
}

// The logger is attached even without the marker file; the difference is that its messages do not
// reach the log.
TEST_F(TamberLogInitializerTest, HostMessagesAreDroppedWithoutVerboseTracing)
{
    setHostLoggerHook(recordLogger);
    pTamberLogInitializer log = getTamberLogInitializer();
    ASSERT_NE(nullptr, gAttachedLogger);
    gAttachedLogger->logMessage("dropped host message");
    trace("flush");
    std::ifstream in(getLogPath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, text.find("dropped host message"));
}

TEST_F(TamberLogInitializerTest, FailedConstructionLeavesNoInitialiserOrLogger)
{
    cDomainRoots broken = f.roots;
    // The state folder lies beneath "blocked", which the next line creates as a plain file, so the
    // log folder cannot be made.
    broken.stateHome = f.wide("blocked/state/");
    f.write("blocked", "a file where the folder should be");
    setDefaultDomainRoots(broken);
    setHostLoggerHook(recordLogger);
    EXPECT_THROW(getTamberLogInitializer(), std::runtime_error);
    EXPECT_EQ(nullptr, gAttachedLogger);
    setDefaultDomainRoots(f.roots);
    // A failed attempt must not be remembered: with working roots the next call builds an
    // initialiser.
    EXPECT_NE(nullptr, getTamberLogInitializer());
}

TEST_F(TamberLogInitializerTest, ConcurrentCallersShareOneInitialiser)
{
    // Sized beforehand so that each thread writes a slot of its own without a lock. The slots also
    // keep the object alive; otherwise an early thread could drop the last pointer and a later one
    // would build a second initialiser.
    std::vector<pTamberLogInitializer> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { seen[t] = getTamberLogInitializer(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& log : seen)
        EXPECT_EQ(seen[0], log);
    EXPECT_EQ(1u, logFiles().size());
}
