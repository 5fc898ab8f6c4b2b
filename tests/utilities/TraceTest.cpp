/*
 * Drives the trace library through its public calls and checks what comes out at the line
 * callback, in the log file and on standard error. Most tests trace something and then read the
 * capture: lines() gives raw lines with thread id and time, texts() only the text after them.
 * Flag, header, log path and callback are process-wide, so tests about start-up behaviour first
 * call resetTraceForTesting, and those that read the capture afterwards must install it again.
 * Indentation and quietness belong to a thread, which the tests with several threads rely on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include "TraceTestHooks.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "TraceCapture.h"

namespace
{
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search in the test and not as an exception.
std::string traceReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A fresh folder per test, removed afterwards.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tamber-trace-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

// Sends standard error to /dev/null while it lives (for tests that write megabytes of lines).
class QuietStandardError
{
public:
    QuietStandardError()
    {
        // Text still buffered would otherwise come out after the switch and be lost in /dev/null.
        fflush(stderr);
        // Keeps a second descriptor for the real standard error, because dup2 closes what
        // descriptor 2 stood for.
        saved = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // Descriptor 2 now refers to the same open file, so this one is no longer needed.
        close(null);
    }
    ~QuietStandardError()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }

private:
    int saved;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

class TraceTest : public TraceFixture
{
};

// A release build runs inside a host's process: its lines reach standard error only while
// verbose tracing is on (a debug build echoes every line); the line callback gets them all.
TEST_F(TraceTest, ReleaseBuildEchoesToStandardErrorOnlyWhenVerbose)
{
#ifdef NDEBUG
    // The expectation follows this file's own NDEBUG, so the tests and the trace library need the
    // same build setting.
    const bool quietLinesEchoed = false;
#else
    const bool quietLinesEchoed = true;
#endif
    for (const bool verbose : {false, true})
    {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        setTraceFlag(verbose);
        testing::internal::CaptureStderr();
        // The digit differs between the rounds because the capture is not cleared: the first
        // round's line cannot satisfy the second round's check.
        trace("echo check %d", verbose ? 1 : 0);
        const std::string echoed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(verbose || quietLinesEchoed, echoed.find(verbose ? "echo check 1" : "echo check 0") != std::string::npos)
            << echoed;
        EXPECT_TRUE(capture.anyContains(verbose ? "echo check 1" : "echo check 0"));
    }
    setTraceFlag(false);
}

// The switch is flipped from a script's thread while audio and message threads test it.
TEST_F(TraceTest, ConcurrentFlagChangesWhileOtherThreadsTestIt)
{
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load())
                seen += gTraceFlag ? 1 : 0;
        });
    // Odd i switches the flag on, so the last round (i = 1999) leaves it on; the explicit reset
    // after the joins is what makes the final check hold.
    for (int i = 0; i < 2000; ++i)
        setTraceFlag((i & 1) != 0);
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    setTraceFlag(false);
    EXPECT_FALSE(gTraceFlag);
}

TEST_F(TraceTest, LineCarriesThreadIdLocalTimeAndText)
{
    trace("value %d and %s", 42, "text");

    const auto lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    char threadId[32];
    // Taken on the thread that traced the line, and printed with %p as the line's first field is.
    snprintf(threadId, sizeof threadId, "%p", OrboThreads::getCurrentThreadId());
    // The id is plain hexadecimal, so it can stand in the pattern unescaped. The seconds may start
    // with 6 to let a leap second (60) through.
    const std::regex format(std::string(threadId) + "\t[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}\tvalue 42 and text\r\n");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
}

TEST_F(TraceTest, HeaderPrecedesFirstLineAndEachLineAfterSetLogHeader)
{
    // After the reset the next trace counts as the first line again and brings the header with it.
    // The reset also drops the callback, so the capture is installed after it, not before.
    resetTraceForTesting();
    capture.install();

    trace("first");
    trace("second");
    setLogHeader("Custom header");
    trace("third");
    trace("fourth");

    // The build date is the trace library's own, which need not be this file's (a build across midnight).
    std::vector<std::string> texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    // The day's first character may be a space, as the compiler's date pads single digits: "Jan  5
    // 2024".
    EXPECT_TRUE(std::regex_match(texts[0], std::regex("Built on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}\r\nLinux\r\n")))
        << texts[0];
    texts.erase(texts.begin());
    // The new header shows up once, as a line of its own before "third"; "fourth" follows without
    // it.
    const std::vector<std::string> expected = {"first", "second", "Custom header", "third", "fourth"};
    EXPECT_EQ(expected, texts);
}

TEST_F(TraceTest, QuietActiveScopeOnlyIndents)
{
    {
        // With the flag off an active scope writes no title and no braces, but still counts one
        // level, which is two spaces per line.
        cTraceScope scope(true);
        scope.enter("%s", "void quiet()");
        EXPECT_EQ(1, getTraceIndentDepth());
        trace("inside");
        {
            // An inactive scope must ignore enter altogether: otherwise the next line would carry
            // four spaces and the depth would be 2.
            cTraceScope inactive(false);
            inactive.enter("%s", "not counted");
            trace("still one level");
        }
    }
    trace("outside");

    const std::vector<std::string> expected = {"  inside", "  still one level", "outside"};
    EXPECT_EQ(expected, capture.texts());
    EXPECT_EQ(0, getTraceIndentDepth());
}

TEST_F(TraceTest, VerboseScopesWriteTitleAndBracesAtOuterIndentation)
{
    setTraceFlag(true);
    {
        cTraceScope outer(gTraceFlag);
        outer.enter("%s", "void outer()");
        {
            cTraceScope inner(true);
            inner.enter("inner %d", 2);
            trace("work");
        }
    }

    // A scope's title and braces stand at the depth outside it. The inner one opens at depth 1 and
    // gets two spaces, "work" at depth 2 gets four, and the closing braces come from the
    // destructors, innermost first.
    const std::vector<std::string> expected = {"void outer()", "{",   "  inner 2", "  {",
                                               "    work",     "  }", "}"};
    EXPECT_EQ(expected, capture.texts());

    // On a quiet thread verbose scopes write nothing (no title, no braces), yet still indent.
    capture.clear();
    {
        // Declared before the scope so that it is destroyed after it: the scope's closing then
        // still falls in the quiet time and writes no brace.
        const cQuietThreadScope quiet;
        cTraceScope scope(true);
        scope.enter("%s", "void onTheAudioThread()");
        EXPECT_EQ(1, getTraceIndentDepth());
    }
    EXPECT_EQ(0, getTraceIndentDepth());
    EXPECT_TRUE(capture.texts().empty()) << ::testing::PrintToString(capture.texts());
}

TEST_F(TraceTest, ScopeNeverEnteredLeavesIndentAlone)
{
    {
        // The destructor must take back only a level that enter added; otherwise the depth would
        // end at -1 here.
        cTraceScope scope(true);
    }
    EXPECT_EQ(0, getTraceIndentDepth());
    trace("flush left");
    EXPECT_EQ(std::vector<std::string>{"flush left"}, capture.texts());
}

TEST_F(TraceTest, LongTextIsCutToOneLineOfAtMost8190Characters)
{
    const std::string longText(20000, 'x');
    trace("%s", longText.c_str());

    const auto lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    // The limit covers the whole line: id and time prefix, text and closing "\r\n". The cut
    // therefore falls in the text, and the line end survives.
    EXPECT_EQ(8190u, lines[0].size());
    EXPECT_EQ("\r\n", lines[0].substr(lines[0].size() - 2));
    const std::string text = TraceCapture::textOf(lines[0]);
    // How many x's remain depends on the length of the thread id, so the text is compared with a
    // run of its own length.
    EXPECT_EQ(std::string(text.size(), 'x'), text);
}

TEST_F(TraceTest, LinesBeforeLogPathReachTheFileFirstInOrder)
{
    TempFolder folder;
    // Without a log path the lines are held in memory; the reset makes sure that no path is set
    // and nothing older is waiting.
    resetTraceForTesting();
    trace("early one");
    trace("early two");

    // The "logs" folder does not exist yet, so the library has to create it before it can open the
    // file.
    const fs::path logPath = folder.path / "logs" / "Product Plugin Log.txt";
    setLogPath(logPath.string());
    EXPECT_EQ(logPath.string(), getLogPath());
    trace("after path");

    const std::string content = traceReadFile(logPath);
    const size_t header = content.find("Built on ");
    const size_t one = content.find("early one\r\n");
    const size_t two = content.find("early two\r\n");
    const size_t after = content.find("after path\r\n");
    ASSERT_NE(std::string::npos, header);
    EXPECT_LT(header, one);
    EXPECT_LT(one, two);
    EXPECT_LT(two, after);
    // npos is the largest size_t, so header < one would hold for a missing line as well; this
    // check rules that out.
    EXPECT_NE(std::string::npos, one);

    // A new path truncates: the next file starts afresh without the old lines.
    const fs::path secondPath = folder.path / "logs" / "Second Log.txt";
    setLogPath(secondPath.string());
    trace("second file");
    const std::string second = traceReadFile(secondPath);
    EXPECT_EQ(std::string::npos, second.find("early one"));
    EXPECT_NE(std::string::npos, second.find("second file\r\n"));
}

TEST_F(TraceTest, StartupBufferFullKeepsMarkerAndStopsBuffering)
{
    TempFolder folder;
    resetTraceForTesting();
    capture.install();
    // With prefix and line end such a line stays below the 8190 limit and is not cut, so 140 of
    // them give at least 1,120,000 bytes, more than the buffer's 1,048,576.
    const std::string chunk(8000, 'b');
    {
        QuietStandardError quiet;
        for (int i = 0; i < 140; ++i) // about 1.1 MB
            trace("%s", chunk.c_str());
        // Comes when the buffer is already full: it must reach the callback but never the file.
        trace("not buffered");
    }
    EXPECT_EQ("not buffered", capture.texts().back()) << "lines still reach the callback";

    const fs::path logPath = folder.path / "Full Log.txt";
    setLogPath(logPath.string());
    trace("after path");

    const std::string content = traceReadFile(logPath);
    const std::string marker = "\r\nTrace buffer full!!\r\n";
    const size_t markerAt = content.find(marker);
    ASSERT_NE(std::string::npos, markerAt);
    // The marker starts at 1048576 - 24 = 1048552. Its 23 characters end one byte short of the
    // buffer's size.
    EXPECT_EQ(1048576u - 24u, markerAt) << "the marker takes the buffer's last 24 bytes";
    EXPECT_EQ(std::string::npos, content.find("not buffered"));
    const std::string rest = content.substr(markerAt + marker.size());
    EXPECT_EQ("after path", TraceCapture::textOf(rest)) << "the next line follows the marker";
    // A single line end after the marker means that only "after path" follows it.
    EXPECT_EQ(1, countOf(rest, "\r\n"));
}

// A script tracing in a loop must not fill the disk: the file ends at its limit with one closing line, the
// lines still reach the callback, and a new log file starts empty again.
TEST_F(TraceTest, LogFileStopsAtItsLimitWithOneClosingLine)
{
    TempFolder folder;
    resetTraceForTesting();
    capture.install();
    constexpr uint64_t kLimit = 20000;
    // Has to follow the reset, which would put the normal limit back.
    setLogFileLimitForTesting(kLimit);
    const std::string marker = "\r\nLog file full: later lines are left out\r\n";
    // The limit stays in force for the second file, while the count of written bytes must begin
    // again; otherwise that file would hold no lines.
    for (const char* name : {"First Log.txt", "Second Log.txt"})
    {
        SCOPED_TRACE(name);
        const fs::path logPath = folder.path / name;
        setLogPath(logPath.string());
        const std::string chunk(300, 'c');
        for (int i = 0; i < 200; ++i) // about 60 KB of lines, three times the limit
            trace("%d %s", i, chunk.c_str());
        trace("the last line");
        EXPECT_EQ("the last line", capture.texts().back()) << "lines still reach the callback";

        const std::string content = traceReadFile(logPath);
        // The closing line counts towards the limit too, so room for it has to be kept while
        // ordinary lines are written.
        EXPECT_LE(content.size(), kLimit);
        // A line takes about 334 bytes: some 28 of prefix, up to 304 of text and 2 of line end. A
        // file closed at the first line that does not fit is thus less than 400 bytes short of the
        // limit, above 19600.
        EXPECT_GT(content.size(), kLimit - 400) << "the file is filled up to the line that no longer fits";
        EXPECT_EQ(1, countOf(content, marker));
        // An ASSERT, because the subtraction below would wrap round for a shorter file and substr
        // would throw.
        ASSERT_GE(content.size(), marker.size());
        EXPECT_EQ(marker, content.substr(content.size() - marker.size())) << "nothing follows the closing line";
        EXPECT_EQ(std::string::npos, content.find("the last line"));
        // Every line before the marker is whole.
        const std::string lines = content.substr(0, content.size() - marker.size());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ("\r\n", lines.substr(lines.size() - 2));
    }
}

TEST_F(TraceTest, UnopenableLogFileGivesExactlyOneAlert)
{
    TempFolder folder;
    const fs::path notAFolder = folder.path / "plain-file";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // log path is set.
    std::ofstream(notAFolder) << "x";
    const std::string logPath = (notAFolder / "sub" / "App Log.txt").string();

    std::vector<std::string> alerts;
    setAlertPresenter([&](const std::string&, const std::string& message) {
        alerts.push_back(message);
        return true;
    });
    // The path needs a folder inside a plain file, which fails whatever rights the test runs with.
    setLogPath(logPath);
    for (int i = 0; i < 5; ++i)
        trace("line %d", i);

    // The failure has to be remembered: setting the path and tracing five lines give one alert
    // together, not one per attempt.
    ASSERT_EQ(1u, alerts.size());
    // Both the folder creation and the open fail with ENOTDIR (20): the parent is a plain file.
    EXPECT_EQ("Failed to create log file: 20\nPath: " + logPath + "Create log file dir: 20\n", alerts[0]);
    EXPECT_EQ("line 4", capture.texts().back()) << "lines still reach the callback";
    EXPECT_FALSE(isAlertShowing());
}

TEST_F(TraceTest, SuffixedLogPath)
{
    setLogPath("/logs/2024-01-02 - 03-04-05 Plugin Log.txt");
    // The suffix goes in front of " Log.txt" with a space of its own: "Plugin Log.txt" becomes
    // "Plugin A Log.txt". An empty suffix leaves the path as it is, with no doubled space.
    EXPECT_EQ("/logs/2024-01-02 - 03-04-05 Plugin Log.txt", getSuffixedLogPath(""));
    EXPECT_EQ("/logs/2024-01-02 - 03-04-05 Plugin A Log.txt", getSuffixedLogPath("A"));
    EXPECT_EQ("/logs/2024-01-02 - 03-04-05 Plugin curl Log.txt", getSuffixedLogPath("curl"));

    setLogPath("/logs/no marker.txt");
    // A path without " Log.txt" offers no place for the suffix, which is reported by an exception.
    EXPECT_THROW(getSuffixedLogPath("A"), std::out_of_range);
    // The trace mutex was released on the way out: another thread can still trace.
    std::thread other([] { trace("from another thread"); });
    // Were the mutex still held, the other thread would block and this join would never return.
    other.join();
    EXPECT_EQ("from another thread", capture.texts().back());
}

TEST_F(TraceTest, FatalErrorMessages)
{
    const std::string outOfMemory = getFatalErrorMessage(true);
    // Fixes the exact length in bytes, so any change to the wording has to be made here as well.
    EXPECT_EQ(134u, outOfMemory.size());
    EXPECT_EQ(0u, outOfMemory.find("Sorry! You seem to have run out of memory!"));

    setSupportAddress("https://support.example");
    const std::string serious = getFatalErrorMessage(false);
    EXPECT_EQ(0u, serious.find("Sorry! A serious error occurred.\r\n"));
    const std::string tail = "https://support.example\r\n\r\n\u2014\u2014\u2014\u2014\u2014\r\n\r\n"
                             "Error information:\r\n\r\n";
    // Finding the tail at size minus its own length means that the message ends with it, ready for
    // details to be appended, and that it does not occur earlier.
    EXPECT_EQ(serious.size() - tail.size(), serious.find(tail));

    setFatalErrorMessage("Replaced");
    // A replacement text takes the place of both messages, whichever the argument selects.
    EXPECT_EQ("Replaced", getFatalErrorMessage(true));
    EXPECT_EQ("Replaced", getFatalErrorMessage(false));
}

TEST_F(TraceTest, SafeSnprintfReportsCutText)
{
    char buffer[8];
    EXPECT_EQ(3, safeSnprintf(buffer, sizeof buffer, "%d", 123));
    EXPECT_STREQ("123", buffer);
    // Seven characters and the terminating null fill the eight bytes exactly, which still counts
    // as complete.
    EXPECT_EQ(7, safeSnprintf(buffer, sizeof buffer, "%s", "1234567"));
    // Eight characters would need nine bytes. Plain snprintf would return 8 here; this one returns
    // -1, yet leaves the first seven characters, terminated, in the buffer.
    EXPECT_EQ(-1, safeSnprintf(buffer, sizeof buffer, "%s", "12345678"));
    EXPECT_STREQ("1234567", buffer);
}

TEST_F(TraceTest, VerboseSetLogPathWritesSelfTest)
{
    TempFolder folder;
    const std::string logPath = (folder.path / "Verbose Log.txt").string();
    // Must be on before the path is set, because setLogPath itself writes the lines checked here.
    setTraceFlag(true);
    setLogPath(logPath);

    // The %s is meant literally: these texts are logged as they stand, without being read as a
    // format.
    const std::vector<std::string> expected = {"setLogPath " + logPath, "test trace scope directly %s", "{",
                                               "  test trace directly %s", "}"};
    EXPECT_EQ(expected, capture.texts());
}

TEST_F(TraceTest, CallbackCanBeRemoved)
{
    setTraceCallback(nullptr, nullptr);
    trace("unseen");
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(TraceTest, QuietThreadScopeDropsOnlyThatThreadsLinesWhileItLives)
{
    {
        const cQuietThreadScope outer;
        {
            // Ending the inner scope must not end the outer one's quiet, so the state has to count
            // levels or restore the earlier value.
            const cQuietThreadScope inner;
            trace("inner");
        }
        EXPECT_TRUE(isThreadQuiet()) << "scopes nest";
        trace("outer");
        // The stack trace is held back as well: the expected list at the end has no entry for it.
        traceStack();
        // Another thread is not quiet: its lines are written meanwhile.
        std::thread other([] {
            EXPECT_FALSE(isThreadQuiet());
            trace("other thread");
        });
        // Joined while the outer scope still lives, which shows that the other thread writes
        // during this one's quiet and fixes the order of the two expected lines.
        other.join();
    }
    EXPECT_FALSE(isThreadQuiet());
    trace("after");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"other thread", "after"}));
}

TEST_F(TraceTest, CrashLoggingWritesMarkerAndStack)
{
    crashLogging();
    const auto texts = capture.texts();
    // The stack is a single entry with line breaks inside it, so two texts arrive however deep the
    // stack is.
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("crashLogging", texts[0]);
    EXPECT_EQ(0u, texts[1].find("traceStack\r\n"));
}

TEST_F(TraceTest, ConcurrentLinesNeverInterleave)
{
    TempFolder folder;
    const fs::path logPath = folder.path / "Concurrent Log.txt";
    setLogPath(logPath.string());

    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
            {
                // Indentation is counted per thread; a shared counter would be raced here and
                // might not return to 0.
                cTraceScope scope(true);
                scope.enter("%s", "scope");
                // Each thread repeats its own letter, so thread 3 writes 100 times 'd'.
                trace("thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
            }
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(0, getTraceIndentDepth());
    // One letter and 99 repeats of the same one make up the 100: a line holding a piece of another
    // thread's text fails to match.
    const std::regex format("0x[0-9a-f]+\t[0-9:.]{12}\t *thread ([0-7]) line [0-9]+ ([a-h])\\2{99}\r\n");
    const auto lines = capture.lines();
    // 8 threads with 200 lines each give 1600; the scopes add none, as verbose tracing is off.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    for (const auto& line : lines)
        ASSERT_TRUE(std::regex_match(line, format)) << line;

    // The file holds the same lines, each whole.
    std::istringstream file(traceReadFile(logPath));
    std::string fileLine;
    int matching = 0;
    // getline removes the "\n" but leaves the "\r", so the "\n" is put back for the pattern.
    // Header lines do not match and are not counted.
    while (std::getline(file, fileLine))
        if (std::regex_match(fileLine + "\n", format))
            ++matching;
    EXPECT_EQ(kThreads * kLines, matching);
}
