#include "utilities/Trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"

#ifndef TAMBER_PLATFORM_NAME
#define TAMBER_PLATFORM_NAME "Linux"
#endif

std::atomic<bool> gTraceFlag{false};

namespace
{
constexpr size_t kLineBufferSize = 8192;
constexpr uint32_t kStartupBufferSize = 1048576;
// A log file takes at most this many bytes: a script tracing in a loop, or verbose tracing left on for days,
// would otherwise fill the disk. What comes after the limit is left out, after one closing line.
constexpr uint64_t kDefaultLogFileLimit = 64ull * 1024 * 1024;
constexpr const char* kLogFileFullMarker = "\r\nLog file full: later lines are left out\r\n";
constexpr char kBufferFullMarker[] = "\r\nTrace buffer full!!\r\n";

const char kOutOfMemoryText[] =
    "Sorry! You seem to have run out of memory! Make sure you are running in 64 bit, and that you have enough "
    "RAM\r\n\r\nError information:\r\n\r\n";
const char kSeriousErrorHead[] =
    "Sorry! A serious error occurred.\r\nPlease run the Vantor Online Installer and install any available updates "
    "or repairs to the software.\r\nIf the problem persists, please contact Vantor Audio Support at ";
const char kSeriousErrorTail[] = "\r\n\r\n\u2014\u2014\u2014\u2014\u2014\r\n\r\nError information:\r\n\r\n";

// Everything the trace mutex guards. Built on first use and never destroyed, so
// static initialisers and destructors of other files may trace at any time.
struct TraceState
{
    OrboThreads::Mutex mutex;
    std::string logPath;
    FILE* logFile = nullptr;
    bool logOpenFailed = false;
    uint64_t logFileLimit = kDefaultLogFileLimit;
    uint64_t logBytes = 0; // written to the open log file
    bool logFull = false;  // the open log file reached its limit
    std::string header;
    bool headerWritten = false;
    std::string fatalErrorText;
    std::string supportAddress;
    tTraceCallback callback = nullptr;
    void* callbackContext = nullptr;
    uint32_t startupFill = 0;
    char startupBuffer[kStartupBufferSize] = {};
    // An alert raised while the mutex is held is shown after it is released:
    // a presenter that waits on another thread which traces must not deadlock.
    std::string pendingAlert;
};

TraceState& state()
{
    static TraceState* const instance = new TraceState;
    return *instance;
}

std::atomic<int32_t> gIndentDepth{0};

// How deep the calling thread is inside trace calls; pending alerts are shown
// only by the outermost one, once the mutex is free.
thread_local int tTraceNesting = 0;

// Open cQuietThreadScopes of the calling thread.
thread_local int tQuietDepth = 0;

void showPendingAlert()
{
    if (tTraceNesting != 0)
        return;
    TraceState& s = state();
    std::string text;
    {
        OrboThreads::MutexLock lock(s.mutex);
        text.swap(s.pendingAlert);
    }
    if (!text.empty())
        showAlert(text);
}

// Runs writeTraceLine as one outermost-aware step.
void writeLine(const char* format, va_list args)
{
    ++tTraceNesting;
    writeTraceLine(format, args);
    --tTraceNesting;
    showPendingAlert();
}

void writeLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLinef(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

std::string defaultHeader()
{
    return std::string("Built on ") + __DATE__ + "\r\n" TAMBER_PLATFORM_NAME "\r\n";
}

size_t formatPrefix(char* line)
{
    int length = snprintf(line, kLineBufferSize, "%p\t", OrboThreads::getCurrentThreadId());
    if (length < 0)
        length = 0;

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    length += static_cast<int>(strftime(line + length, kLineBufferSize - length, "%H:%M:%S.", &local));
    length += snprintf(line + length, kLineBufferSize - length, "%03lld\t", millis);

    const int levels = gIndentDepth.load() & 0xFF;
    for (int i = 0; i < levels; ++i)
    {
        line[length++] = ' ';
        line[length++] = ' ';
    }
    line[length] = 0;
    return static_cast<size_t>(length);
}

void appendToStartupBuffer(TraceState& s, const char* line, size_t length)
{
    if (s.startupFill >= kStartupBufferSize)
        return;
    const size_t room = kStartupBufferSize - 1 - s.startupFill;
    const size_t copied = length < room ? length : room;
    memcpy(s.startupBuffer + s.startupFill, line, copied);
    s.startupBuffer[s.startupFill + copied] = 0;
    s.startupFill += static_cast<uint32_t>(length);
    if (s.startupFill >= kStartupBufferSize)
        memcpy(s.startupBuffer + kStartupBufferSize - sizeof kBufferFullMarker, kBufferFullMarker,
               sizeof kBufferFullMarker);
}
} // namespace

cQuietThreadScope::cQuietThreadScope() noexcept
{
    ++tQuietDepth;
}

cQuietThreadScope::~cQuietThreadScope()
{
    --tQuietDepth;
}

bool isThreadQuiet() noexcept
{
    return tQuietDepth > 0;
}

void trace(const char* format, ...)
{
    if (tQuietDepth > 0)
        return;
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

#ifdef NDEBUG
constexpr bool kEchoEveryLine = false;
#else
constexpr bool kEchoEveryLine = true;
#endif

void writeTraceLine(const char* format, va_list args)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);

    if (!s.headerWritten)
    {
        s.headerWritten = true;
        const std::string header = s.header.empty() ? defaultHeader() : s.header;
        writeLinef("%s", header.c_str());
    }

    char line[kLineBufferSize];
    const size_t prefixLength = formatPrefix(line);
    const size_t textRoom = kLineBufferSize - 3 - prefixLength; // room for the text and its terminator
    const int wanted = vsnprintf(line + prefixLength, textRoom, format, args);
    size_t length = prefixLength;
    if (wanted > 0)
        length += static_cast<size_t>(wanted) < textRoom ? static_cast<size_t>(wanted) : textRoom - 1;
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = 0;

    // A plug-in runs inside a host's process: a release build keeps the host's
    // terminal clean and echoes lines only while verbose tracing is on. The
    // log file and the line callback get every line either way.
    if (kEchoEveryLine || gTraceFlag)
        fwrite(line, 1, length, stderr);

    if (s.callback)
        s.callback(line, s.callbackContext);

    if (!s.logPath.empty())
    {
        if (s.startupFill != 0)
        {
            writeToLogFile(s.startupBuffer);
            s.startupFill = 0;
        }
        writeToLogFile(line);
    }
    else
    {
        appendToStartupBuffer(s, line, length);
    }
}

void writeToLogFile(const char* text)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);

    if (!s.logFile)
    {
        if (s.logOpenFailed || s.logPath.empty())
            return;

        int folderResult = 0;
        const size_t slash = s.logPath.rfind('/');
        if (slash != std::string::npos && slash > 0)
        {
            const std::string folder = s.logPath.substr(0, slash);
            folderResult = mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
        }

        s.logFile = fopen(s.logPath.c_str(), "wb");
        s.logBytes = 0;
        s.logFull = false;
        if (!s.logFile)
        {
            const int openError = errno;
            s.logOpenFailed = true;
            std::string message = "Failed to create log file: " + std::to_string(openError) + "\nPath: " +
                                  s.logPath + "Create log file dir: " + std::to_string(folderResult) + "\n";
            if (message.size() > 1023)
                message.resize(1023);
            s.pendingAlert = message;
            return;
        }
    }

    if (s.logFull)
        return;
    const size_t length = std::strlen(text);
    const size_t markerLength = std::strlen(kLogFileFullMarker);
    // The marker always fits: a line that would leave it no room is the first one left out.
    if (s.logBytes + length + markerLength > s.logFileLimit)
    {
        s.logFull = true;
        fputs(kLogFileFullMarker, s.logFile);
        fflush(s.logFile);
        s.logBytes += markerLength;
        return;
    }
    fputs(text, s.logFile);
    fflush(s.logFile);
    s.logBytes += length;
}

cTraceScope::cTraceScope(bool active) : active(active) {}

cTraceScope::~cTraceScope()
{
    if (!active || !entered)
        return;
    gIndentDepth.fetch_sub(1);
    // A quiet thread (the audio thread delivering changes) writes no scope lines either: each takes the trace
    // lock and writes the log.
    if (gTraceFlag && tQuietDepth == 0)
        writeLinef("%s", "}");
}

void cTraceScope::enter(const char* format, ...)
{
    if (!active || entered)
        return;
    if (gTraceFlag && tQuietDepth == 0)
    {
        va_list args;
        va_start(args, format);
        writeLine(format, args);
        va_end(args);
        writeLinef("%s", "{");
    }
    entered = true;
    gIndentDepth.fetch_add(1);
}

void setLogPath(const std::string& path)
{
    TraceState& s = state();
    {
        OrboThreads::MutexLock lock(s.mutex);
        s.logPath.clear();
        if (s.logFile)
        {
            fclose(s.logFile);
            s.logFile = nullptr;
        }
    }
    {
        OrboThreads::MutexLock lock(s.mutex);
        s.logPath = path;
    }
    if (gTraceFlag)
    {
        trace("setLogPath %s", path.c_str());
        cTraceScope scope(true);
        scope.enter("%s", "test trace scope directly %s");
        trace("%s", "test trace directly %s");
    }
}

std::string getLogPath()
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    return s.logPath;
}

std::string getSuffixedLogPath(const std::string& suffix)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    std::string path = s.logPath;
    if (suffix.empty())
        return path;
    // A path without " Log.txt" makes insert throw std::out_of_range; the lock is released on the way out.
    return path.insert(path.find(" Log.txt"), " " + suffix);
}

void setLogHeader(const std::string& header)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.header = header;
    s.headerWritten = false;
}

void setFatalErrorMessage(const std::string& text)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.fatalErrorText = text;
}

std::string getFatalErrorMessage(bool outOfMemory)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    if (!s.fatalErrorText.empty())
        return s.fatalErrorText;
    if (outOfMemory)
        return kOutOfMemoryText;
    return kSeriousErrorHead + s.supportAddress + kSeriousErrorTail;
}

void setSupportAddress(const std::string& address)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.supportAddress = address;
}

void setTraceCallback(tTraceCallback callback, void* context)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.callback = callback;
    s.callbackContext = callback ? context : nullptr;
}

void setTraceFlag(bool value, int flagNumber)
{
    if (flagNumber == 0)
        gTraceFlag = value;
}

int safeSnprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int wanted = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (wanted < 0 || static_cast<size_t>(wanted) >= size)
        return -1;
    return wanted;
}

void crashLogging()
{
    trace("crashLogging");
    traceStack();
}

int32_t getTraceIndentDepth()
{
    return gIndentDepth.load();
}

// For the tests only, which declare it (tests/utilities/TraceTestHooks.h).
void setLogFileLimitForTesting(uint64_t bytes)
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.logFileLimit = bytes;
}

// For the tests only, which declare it (tests/utilities/TraceTestHooks.h).
void resetTraceForTesting()
{
    TraceState& s = state();
    OrboThreads::MutexLock lock(s.mutex);
    s.logPath.clear();
    if (s.logFile)
    {
        fclose(s.logFile);
        s.logFile = nullptr;
    }
    s.logOpenFailed = false;
    s.logFileLimit = kDefaultLogFileLimit;
    s.logBytes = 0;
    s.logFull = false;
    s.header.clear();
    s.headerWritten = false;
    s.fatalErrorText.clear();
    s.supportAddress.clear();
    s.callback = nullptr;
    s.callbackContext = nullptr;
    s.startupFill = 0;
    s.startupBuffer[0] = 0;
    s.pendingAlert.clear();
    gIndentDepth.store(0);
    gTraceFlag = false;
}
