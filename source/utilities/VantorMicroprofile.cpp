/*
 * Times named scopes per thread and gathers the results in one shared registry. Entering looks up
 * or creates the token for a (group, name) pair and pushes it with a start time on the thread's
 * own stack; leaving pops that entry and adds the elapsed time to the token's figures. Ending a
 * frame moves the frame figures aside and zeroes them, while the running totals stay. One mutex
 * guards the registry, and the stacks need none because they are thread-local. Each enter needs
 * its leave on the same thread, innermost first.
 */
#include "utilities/VantorMicroprofile.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "utilities/Trace.h"

std::atomic<bool> gMicroprofileEnabled{false};
thread_local int64_t gMicroprofileDepth = 0;

namespace VantorMicroprofile
{
namespace
{
using tClock = std::chrono::steady_clock;

struct cOpenScope
{
    int32_t token;
    tClock::time_point start;
};

struct cKit
{
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, int32_t> tokens;
    std::vector<cTokenFigures> figures; // indexed by token
    int64_t frames = 0;
    uint64_t generation = 0; // bumped by resetForTesting, so scopes opened before it are dropped
};

cKit& kit()
{
    static cKit* instance = new cKit; // never destroyed: threads may leave scopes during static destruction
    return *instance;
}

// This thread's open counted scopes, innermost last; parallel to gMicroprofileDepth.
thread_local std::vector<cOpenScope> tOpenScopes;
// Registry generation this thread's open scopes belong to; it is refreshed only when the stack is
// empty, so a scope opened before a reset also holds back those nested in it.
thread_local uint64_t tGeneration = 0;

// A null group or name counts as "". The pair is compared part by part, so ("a", "b/c") and
// ("a/b", "c") are two tokens although the report prints both as "a/b/c".
int32_t tokenOf(const char* group, const char* name)
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto key = std::make_pair(std::string(group ? group : ""), std::string(name ? name : ""));
    const auto found = k.tokens.find(key);
    if (found != k.tokens.end())
        return found->second;
    // The size before the push is the new entry's index, so tokens run 0, 1, 2 in registration
    // order.
    const int32_t token = static_cast<int32_t>(k.figures.size());
    cTokenFigures figures;
    figures.group = key.first;
    figures.name = key.second;
    k.figures.push_back(std::move(figures));
    k.tokens.emplace(std::move(key), token);
    return token;
}

void record(int32_t token, double micros)
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    // After a reset an old token could index past the end or hit another scope's figures, so its
    // time is dropped.
    if (tGeneration != k.generation || token < 0 || token >= static_cast<int32_t>(k.figures.size()))
        return;
    cTokenFigures& f = k.figures[static_cast<size_t>(token)];
    ++f.frameCalls;
    f.frameTotal += micros;
    if (micros > f.frameLongest)
        f.frameLongest = micros;
    ++f.calls;
    f.total += micros;
    if (micros > f.longest)
        f.longest = micros;
}
} // namespace

void enter(const char* group, const char* name)
{
    if (gMicroprofileEnabled.load(std::memory_order_relaxed))
    {
        const int32_t token = tokenOf(group, name);
        if (tOpenScopes.empty())
        {
            std::lock_guard<std::mutex> lock(kit().mutex);
            tGeneration = kit().generation;
        }
        tOpenScopes.push_back({token, tClock::now()});
        ++gMicroprofileDepth;
    }
    if (gTraceFlag.load(std::memory_order_relaxed))
        trace("VantorMicroprofile::enter: %s - %s", group ? group : "", name ? name : "");
}

// Does not ask the profiling switch, so scopes opened while it was on still close after it goes
// off.
void leave()
{
    if (gMicroprofileDepth > 0)
    {
        --gMicroprofileDepth;
        if (!tOpenScopes.empty())
        {
            const cOpenScope scope = tOpenScopes.back();
            tOpenScopes.pop_back();
            const double micros =
                std::chrono::duration<double, std::micro>(tClock::now() - scope.start).count();
            record(scope.token, micros);
        }
    }
    if (gTraceFlag.load(std::memory_order_relaxed))
        trace("VantorMicroprofile::leave");
}

// A scope still open here counts in full in the frame where it closes: 300 us begun in the
// previous frame adds 300 to the new one.
void flip()
{
    if (!gMicroprofileEnabled.load(std::memory_order_relaxed))
        return;
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (cTokenFigures& f : k.figures)
    {
        f.lastFrameCalls = f.frameCalls;
        f.lastFrameTotal = f.frameTotal;
        f.frameCalls = 0;
        f.frameTotal = 0.0;
        f.frameLongest = 0.0;
    }
    ++k.frames;
}

cTokenFigures getFigures(const char* group, const char* name)
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    const auto found = k.tokens.find(std::make_pair(std::string(group ? group : ""), std::string(name ? name : "")));
    if (found == k.tokens.end())
        return {};
    return k.figures[static_cast<size_t>(found->second)];
}

int32_t getTokenCount()
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    return static_cast<int32_t>(k.figures.size());
}

int64_t getFrameCount()
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.frames;
}

std::vector<cTokenFigures> getAllFigures()
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.figures;
}

void traceReport()
{
    if (!gTraceFlag || !gMicroprofileEnabled)
        return;
    // The report takes the non-recursive mutex itself, so it must not be held here.
    const std::string text = report();
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        trace("VantorMicroprofile: %s", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

std::string report()
{
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    std::string text;
    // Holds the numbers only: 44 fixed characters plus four integers of at most 20 make 124. Names
    // are appended outside it, so long ones are not cut.
    char line[160];
    for (const cTokenFigures& f : k.figures)
    {
        // Whole microseconds: integer formatting reads the same under every locale.
        std::snprintf(line, sizeof line, ": calls %" PRId64 " total %" PRId64 " us longest %" PRId64
                                         " us frame %" PRId64 " calls\n",
                      f.calls, static_cast<int64_t>(f.total), static_cast<int64_t>(f.longest), f.frameCalls);
        text += f.group;
        text += '/';
        text += f.name;
        text += line;
    }
    return text;
}

// For the tests only, which declare it (tests/utilities/VantorMicroprofileTestHooks.h).
void resetForTesting()
{
    gMicroprofileEnabled = false;
    gMicroprofileDepth = 0;
    // Clears only the calling thread's stack; the new generation takes care of the others.
    tOpenScopes.clear();
    cKit& k = kit();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.tokens.clear();
    k.figures.clear();
    k.frames = 0;
    ++k.generation;
    tGeneration = k.generation;
}
} // namespace VantorMicroprofile
