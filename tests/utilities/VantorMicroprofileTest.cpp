/*
 * Tests a profiler in which enter and leave bracket a span that is added to the figures of its
 * group and name, and flip ends a frame. Figures and the on/off switch are shared by the whole
 * process, whereas the depth of open scopes belongs to each thread. Tests therefore switch
 * profiling on themselves, run balanced or deliberately unbalanced calls, and read the results
 * through getFigures, report or the trace lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "TraceCapture.h"
#include "VantorMicroprofileTestHooks.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
class VantorMicroprofileTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        // The base comes first here and last in TearDown, so the profiler is reset while the trace
        // fixture is set up.
        TraceFixture::SetUp();
        VantorMicroprofile::resetForTesting();
    }
    void TearDown() override
    {
        // The tests switch profiling on and never off; this reset keeps it from leaking into the
        // next test.
        VantorMicroprofile::resetForTesting();
        setTraceFlag(false);
        TraceFixture::TearDown();
    }
    /** How many trace lines read text once their indentation is taken off. */
    size_t countLines(const std::string& text)
    {
        size_t count = 0;
        // For a blank line find_first_not_of returns npos; the min turns that into the line's
        // size, so substr gives an empty string and does not throw.
        for (const std::string& line : capture.texts())
            count += line.substr(std::min(line.find_first_not_of(' '), line.size())) == text ? 1 : 0;
        return count;
    }
};

TEST_F(VantorMicroprofileTest, OffCountsNothingAndTracesOnlyWhenVerbose)
{
    VantorMicroprofile::enter("GUI", "draw");
    EXPECT_EQ(gMicroprofileDepth, 0);
    VantorMicroprofile::leave();
    // Frames are not counted either while profiling is off.
    VantorMicroprofile::flip();
    EXPECT_EQ(gMicroprofileDepth, 0);
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 0);
    EXPECT_EQ(VantorMicroprofile::getFrameCount(), 0);
    EXPECT_FALSE(capture.anyContains("VantorMicroprofile"));

    setTraceFlag(true);
    // Verbose tracing works independently of profiling: the calls are written as lines, but still
    // no token is made.
    VantorMicroprofile::enter("GUI", "draw");
    VantorMicroprofile::leave();
    EXPECT_EQ(countLines("VantorMicroprofile::enter: GUI - draw"), 1u);
    EXPECT_EQ(countLines("VantorMicroprofile::leave"), 1u);
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 0);
}

TEST_F(VantorMicroprofileTest, ExtraLeavesAreIgnored)
{
    gMicroprofileEnabled = true;
    for (int i = 0; i < 3; ++i)
        VantorMicroprofile::enter("GUI", "idle");
    EXPECT_EQ(gMicroprofileDepth, 3);
    // One leave more than there were enters: the fourth finds depth 0 and must not take it to -1.
    for (int i = 0; i < 4; ++i)
        VantorMicroprofile::leave();
    EXPECT_EQ(gMicroprofileDepth, 0);
    // Equal group and name share one token, so three enters make one token with three calls.
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 1);
    EXPECT_EQ(VantorMicroprofile::getFigures("GUI", "idle").calls, 3);
    EXPECT_NE(VantorMicroprofile::report().find("GUI/idle: calls 3 "), std::string::npos)
        << VantorMicroprofile::report();
}

TEST_F(VantorMicroprofileTest, EnterWhileOffIsNotLeftAfterSwitchingOn)
{
    VantorMicroprofile::enter("GUI", "outer"); // not counted
    gMicroprofileEnabled = true;
    VantorMicroprofile::enter("GUI", "inner");
    VantorMicroprofile::leave(); // closes inner
    VantorMicroprofile::leave(); // the uncounted outer: nothing
    EXPECT_EQ(gMicroprofileDepth, 0);
    EXPECT_EQ(VantorMicroprofile::getFigures("GUI", "inner").calls, 1);
    // Asking for a scope that was never counted gives zero figures and not an error.
    EXPECT_EQ(VantorMicroprofile::getFigures("GUI", "outer").calls, 0);
}

TEST_F(VantorMicroprofileTest, NestedScopesTimeTheirOwnSpans)
{
    gMicroprofileEnabled = true;
    VantorMicroprofile::enter("GUI", "outer");
    VantorMicroprofile::enter("GUI", "inner");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    VantorMicroprofile::leave();
    VantorMicroprofile::leave();
    const auto outer = VantorMicroprofile::getFigures("GUI", "outer");
    const auto inner = VantorMicroprofile::getFigures("GUI", "inner");
    // The sleep lasts at least 2 ms, and the figures are in microseconds, hence 2000.
    EXPECT_GE(inner.total, 2000.0);
    EXPECT_GE(outer.total, inner.total); // the outer scope closed last, so it holds the inner one
    // With a single call the longest span is the total.
    EXPECT_DOUBLE_EQ(inner.longest, inner.total);
}

TEST_F(VantorMicroprofileTest, FlipClosesTheFrame)
{
    gMicroprofileEnabled = true;
    for (int i = 0; i < 2; ++i)
    {
        VantorMicroprofile::enter("Editor", "paint");
        VantorMicroprofile::leave();
    }
    VantorMicroprofile::flip();
    VantorMicroprofile::enter("Editor", "paint");
    VantorMicroprofile::leave();
    const auto f = VantorMicroprofile::getFigures("Editor", "paint");
    // flip moves the two calls made so far into lastFrameCalls and starts frameCalls again, so the
    // later call makes it 1, while calls keeps the sum, 2 + 1 = 3.
    EXPECT_EQ(f.lastFrameCalls, 2);
    EXPECT_EQ(f.frameCalls, 1);
    EXPECT_EQ(f.calls, 3);
    EXPECT_EQ(VantorMicroprofile::getFrameCount(), 1);
}

TEST_F(VantorMicroprofileTest, TraceReportWritesOneVerboseLinePerScope)
{
    // Called with no tokens and profiling off, where it must do nothing.
    VantorMicroprofile::traceReport();
    gMicroprofileEnabled = true;
    VantorMicroprofile::enter("GUI", "idle");
    VantorMicroprofile::leave();
    VantorMicroprofile::enter("paint", "fill");
    VantorMicroprofile::leave();
    VantorMicroprofile::traceReport(); // not verbose: nothing
    EXPECT_FALSE(capture.anyContains("VantorMicroprofile: "));
    // Switched on only after the scopes have closed, so that just the report is written verbosely.
    setTraceFlag(true);
    VantorMicroprofile::traceReport();
    size_t lines = 0;
    // The single colon and space pick out report lines; the lines of traced calls read
    // "VantorMicroprofile::enter" and do not match.
    for (const std::string& line : capture.texts())
        lines += line.find("VantorMicroprofile: ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(capture.anyContains("VantorMicroprofile: GUI/idle: calls 1 total "));
    EXPECT_TRUE(capture.anyContains("VantorMicroprofile: paint/fill: calls 1 total "));
}

TEST_F(VantorMicroprofileTest, ScopeLeavesOnTheExceptionalPath)
{
    gMicroprofileEnabled = true;
    try
    {
        // The scope's destructor runs while the exception unwinds the block, so the depth is back
        // at 0 and the call is counted by the time the handler is done.
        VantorMicroprofile::cScope scope("GUI", "flush");
        EXPECT_EQ(gMicroprofileDepth, 1);
        throw std::runtime_error("stop");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ(gMicroprofileDepth, 0);
    EXPECT_EQ(VantorMicroprofile::getFigures("GUI", "flush").calls, 1);
}

TEST_F(VantorMicroprofileTest, ConcurrentThreadsKeepSeparateDepths)
{
    gMicroprofileEnabled = true;
    // These two stay open throughout, so that a leave on the other thread that reached them would
    // show up in this thread's depth.
    VantorMicroprofile::enter("main", "a");
    VantorMicroprofile::enter("main", "a");
    int64_t otherDepthInside = -1;
    int64_t otherDepthAfter = -1;
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i)
            VantorMicroprofile::enter("drawer", "batch");
        // Read inside the thread, because gMicroprofileDepth has a separate value there; the test
        // looks at the copies only after the join.
        otherDepthInside = gMicroprofileDepth;
        // The one leave too many must be ignored and not close a scope of the main thread.
        for (int i = 0; i < 1001; ++i)
            VantorMicroprofile::leave();
        otherDepthAfter = gMicroprofileDepth;
    });
    for (int i = 0; i < 1000; ++i)
    {
        VantorMicroprofile::enter("main", "b");
        VantorMicroprofile::leave();
    }
    other.join();
    EXPECT_EQ(otherDepthInside, 1000);
    EXPECT_EQ(otherDepthAfter, 0);
    // Still the two "a" scopes: neither the other thread nor the balanced "b" pairs changed this
    // depth.
    EXPECT_EQ(gMicroprofileDepth, 2);
    VantorMicroprofile::leave();
    VantorMicroprofile::leave();
    // Figures, unlike depths, are shared: the main thread can read what the other one counted.
    EXPECT_EQ(VantorMicroprofile::getFigures("drawer", "batch").calls, 1000);
    EXPECT_EQ(VantorMicroprofile::getFigures("main", "b").calls, 1000);
    EXPECT_EQ(VantorMicroprofile::getFigures("main", "a").calls, 2);
}
} // namespace
