#pragma once
// The process-wide diagnostic channel: one formatted line per call, stamped
// with thread and local time, indented by the open trace scopes, sent to
// standard error, an optional callback and the log file (or the start-up
// buffer until the log path is known).

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

/** Verbose tracing switch; call sites on any thread test it before verbose-only lines. */
extern std::atomic<bool> gTraceFlag;

/** Writes one trace line (printf-style). Never throws for formatting problems. */
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

/** While one is alive, the calling thread's trace lines (stack traces included) are dropped. It marks the audio
    thread's calls into scripts: writing a line takes the log's lock and a file write, so failures there are counted
    and reported from the idle instead. Scopes nest. */
class cQuietThreadScope
{
public:
    cQuietThreadScope() noexcept;
    ~cQuietThreadScope();

    cQuietThreadScope(const cQuietThreadScope&) = delete;
    cQuietThreadScope& operator=(const cQuietThreadScope&) = delete;
};

/** True while the calling thread is inside a cQuietThreadScope. */
bool isThreadQuiet() noexcept;

/** Brackets a piece of work: title, "{" and "}" lines in verbose mode; indents while open. */
class cTraceScope
{
public:
    /** Stores whether the scope takes part; pass true or the current gTraceFlag. */
    explicit cTraceScope(bool active);
    /** Closes the scope: outdents and writes "}" in verbose mode. */
    ~cTraceScope();
    /** Opens the scope: title and "{" in verbose mode, one more indent level always. */
    void enter(const char* format, ...) __attribute__((format(printf, 2, 3)));

    cTraceScope(const cTraceScope&) = delete;
    cTraceScope& operator=(const cTraceScope&) = delete;

private:
    bool active;
    bool entered = false; // a scope that was never entered leaves the indent depth alone
};

/** Sets the log file path; the next line opens (and truncates) it. */
void setLogPath(const std::string& path);
/** The current log file path (empty before it is set). */
std::string getLogPath();
/** The log path with " " + suffix inserted before " Log.txt"; unchanged for an empty suffix. */
std::string getSuffixedLogPath(const std::string& suffix);
/** Sets the header line written before the next line. */
void setLogHeader(const std::string& header);
/** Replaces the built-in fatal error texts when not empty. */
void setFatalErrorMessage(const std::string& text);
/** The fatal error text shown by boundaries that caught an exception. */
std::string getFatalErrorMessage(bool outOfMemory);
/** Sets the product's support web address named in the serious-error text. */
void setSupportAddress(const std::string& address);

/** Receives every finished line (CR LF included). */
using tTraceCallback = void (*)(const char* line, void* context);
/** Installs (or with nullptr removes) the line callback. */
void setTraceCallback(tTraceCallback callback, void* context);
/** Flag 0 is gTraceFlag; other numbers are ignored. */
void setTraceFlag(bool value, int flagNumber = 0);

/** vsnprintf into buffer; the number of characters written, or -1 when cut. */
int safeSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

/** Formats and writes one line (the body of trace). */
void writeTraceLine(const char* format, va_list args);
/** Writes text to the log file, opening it on first use; a failed open raises one alert, shown once the trace mutex is free.
    A file holds at most 64 MiB: the text that would pass that is left out, after one closing line. */
void writeToLogFile(const char* text);
/** Crash handler body: writes "crashLogging" and the stack trace. */
void crashLogging();

/** Number of open active trace scopes, all threads together. */
int32_t getTraceIndentDepth();
