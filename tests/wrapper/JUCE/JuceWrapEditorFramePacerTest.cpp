// The editor's frame pacing: repaint requests in, at most one hand-over per frame period out.

#include "wrapper/JUCE/JuceWrapEditorFramePacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct cRequest
{
    double atMs;
    juce::Rectangle<int> area;
    bool dueAtOnce;
    double waitMs; // what msUntilDue answers right after the request
};

/** Plays requests; every request that is due is taken at once, as the editor does. */
std::vector<juce::RectangleList<int>> play(cEditorFramePacer& pacer, const std::vector<cRequest>& requests)
{
    std::vector<juce::RectangleList<int>> handed;
    for (const cRequest& r : requests)
    {
        SCOPED_TRACE(r.atMs);
        const bool due = pacer.request(r.area, r.atMs);
        EXPECT_EQ(due, r.dueAtOnce);
        EXPECT_NEAR(pacer.msUntilDue(r.atMs), r.waitMs, 1e-9);
        if (due)
            handed.push_back(pacer.take(r.atMs));
    }
    return handed;
}

} // namespace

TEST(JuceWrapEditorFramePacerTest, TheFirstRequestGoesAtOnceAndLaterOnesWaitForTheNextFrame)
{
    cEditorFramePacer pacer(16.0);
    const juce::Rectangle<int> a(0, 0, 10, 10), b(20, 20, 5, 5), c(100, 0, 1, 1);
    const auto handed = play(pacer, {
                                        {1000.0, a, true, 0.0},  // after a quiet spell: at once
                                        {1004.0, b, false, 12.0}, // inside the frame: waits
                                        {1010.0, c, false, 6.0},  // gathered with b
                                        {1016.0, {}, true, 0.0},  // the slot came: b and c are due
                                    });
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].getBounds(), a);
    EXPECT_EQ(handed[1].getNumRectangles(), 2);
    EXPECT_TRUE(handed[1].containsRectangle(b));
    EXPECT_TRUE(handed[1].containsRectangle(c));
    EXPECT_FALSE(pacer.hasPending());
}

TEST(JuceWrapEditorFramePacerTest, NothingRequestedIsNothingHanded)
{
    cEditorFramePacer pacer(16.0);
    EXPECT_FALSE(pacer.request({}, 0.0));
    EXPECT_FALSE(pacer.request({5, 5, 0, 3}, 100.0));
    EXPECT_FALSE(pacer.hasPending());
    EXPECT_EQ(pacer.msUntilDue(100.0), 0.0);
    EXPECT_TRUE(pacer.take(100.0).isEmpty());
    // A take starts a period even when it handed nothing.
    EXPECT_FALSE(pacer.request({0, 0, 1, 1}, 101.0));
}

// A window that asks for a repaint at every idle (an animation, a meter) at 1 ms steps for a second gets no more than
// one frame per period; one that asks at 100 ms steps gets every request at once.
TEST(JuceWrapEditorFramePacerTest, ASteadyStreamOfRequestsIsHandedOnAtMostOncePerPeriod)
{
    struct cCase
    {
        double stepMs;
        int expectedFrames;
    };
    for (const cCase c : {cCase{1.0, 60}, cCase{100.0 / 3.0, 30}, cCase{100.0, 10}})
    {
        SCOPED_TRACE(c.stepMs);
        cEditorFramePacer pacer(1000.0 / 60.0);
        int frames = 0;
        for (double now = 0.0; now < 1000.0 - 1e-9; now += c.stepMs)
        {
            // The editor's timer fires when the wait is over; modelled here by asking at every step.
            if (pacer.request({0, 0, 4, 4}, now) || (pacer.hasPending() && pacer.msUntilDue(now) <= 0.0))
            {
                pacer.take(now);
                ++frames;
            }
        }
        EXPECT_LE(frames, c.expectedFrames);
        EXPECT_GE(frames, c.expectedFrames - 1);
    }
}

TEST(JuceWrapEditorFramePacerTest, AClockThatGoesBackWaitsNoLongerThanAPeriod)
{
    cEditorFramePacer pacer(16.0);
    pacer.take(5000.0);
    EXPECT_FALSE(pacer.request({0, 0, 1, 1}, 10.0));
    EXPECT_DOUBLE_EQ(pacer.msUntilDue(10.0), 16.0);
}

TEST(JuceWrapEditorFramePacerTest, APeriodOfZeroHandsEveryRequestOnAtOnce)
{
    cEditorFramePacer pacer(0.0);
    for (double now : {0.0, 0.0, 0.5, 1.0})
    {
        EXPECT_TRUE(pacer.request({0, 0, 2, 2}, now));
        pacer.take(now);
    }
}
