#pragma once
// Timed profiler scopes for native code and scripts: enter (group, name),
// leave and flip (end of a frame). Profiling is off until something switches
// it on; while it is off the calls only trace in verbose mode. Our own small
// kit stands in for a full profiler: a registry of (group, name) tokens,
// per-thread stacks of open scopes timed with the steady clock, per-token
// figures for the current frame and since start, and a text report. It has
// no network listener, web page or capture file.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

/** The profiling switch: set by scripts or the window's marker file, never cleared. Read on any thread. */
extern std::atomic<bool> gMicroprofileEnabled;
/** Scopes this thread entered while profiling was on and has not left yet. */
extern thread_local int64_t gMicroprofileDepth;

namespace VantorMicroprofile
{
/** Opens the scope (group, name) on this thread when profiling is on; traces the call in verbose mode. */
void enter(const char* group, const char* name);
/** Closes this thread's innermost counted scope (nothing when there is none); traces in verbose mode. */
void leave();
/** Ends the current frame when profiling is on: its figures become the last frame's. */
void flip();

/** enter on construction, leave on destruction, also when an exception passes. */
class cScope
{
public:
    cScope(const char* group, const char* name) { enter(group, name); }
    ~cScope() { leave(); }

    cScope(const cScope&) = delete;
    cScope& operator=(const cScope&) = delete;
};

/** Figures of one (group, name) token. Times are in microseconds. */
struct cTokenFigures
{
    std::string group;
    std::string name;
    int64_t frameCalls = 0; ///< scopes closed in the current frame
    double frameTotal = 0.0;
    double frameLongest = 0.0;
    int64_t lastFrameCalls = 0; ///< scopes closed in the frame the last flip ended
    double lastFrameTotal = 0.0;
    int64_t calls = 0; ///< since start
    double total = 0.0;
    double longest = 0.0;
};

/** The figures of (group, name); all zero (and nothing registered) when the token does not exist. */
cTokenFigures getFigures(const char* group, const char* name);
/** Number of tokens registered so far. */
int32_t getTokenCount();
/** Frames ended by flip so far. */
int64_t getFrameCount();
/** The figures of every token, in registration order. */
std::vector<cTokenFigures> getAllFigures();
/** One line per token, "group/name: calls N total T us longest L us frame F calls" in registration order. */
std::string report();
/** In verbose mode, when profiling is on, writes one trace line per token: "VantorMicroprofile: " + its report
    line. Called when a window closes, and on request. */
void traceReport();
} // namespace VantorMicroprofile
