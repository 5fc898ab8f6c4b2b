/*
 * Checks a view that repeats part of a source between loopStart and loopEnd. Reads, range queries
 * and requests on the view are translated to source frames, and the probe records what it was
 * asked for, so the tests compare recorded ranges. Frames below loopEnd pass through unchanged and
 * higher ones wrap into the loop. A read is cut short at loopEnd, while a range that reaches past
 * it grows to the whole loop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "SampleSupplierTestSupport.h"
#include "tamber/samples/AELoopedSample.h"
#include "utilities/Exceptions.h"

using namespace SupplierTest;
using cRange = cProbeSupplier::cRange;

TEST(AELoopedSampleTest, ReadsStopAtTheLoopEndAndWrapFromThere)
{
    cProbeSupplier source("snare", 300);
    cAELoopedSample view(&source, 100, 200);
    struct Case
    {
        int32_t offset, count;
        cRange read; // what the source is asked for, and so the result
    };
    // Wrapping counts from loopStart: offset 450 is 350 past 100, 350 % 100 is 50, so the read
    // starts at frame 150 and has 50 frames left before 200.
    const Case cases[] = {
        {150, 100, {150, 50}},
        {200, 100, {100, 100}},
        {450, 64, {150, 50}},
        {0, 64, {0, 64}},        // the head plays before the loop is reached
        {64, 100, {64, 100}},    // up to loopEnd in one read
        {199, 10, {199, 1}},
        {-30, 20, {-30, 20}},    // before 0: the source's own silence
        {2000000000, 64, {100, 64}},
    };
    for (const Case& c : cases)
    {
        std::vector<float> left(static_cast<size_t>(c.count), -99.0f), right(static_cast<size_t>(c.count), -99.0f);
        EXPECT_EQ(c.read.count, view.ReadStereo(c.offset, c.count, left.data(), right.data())) << c.offset;
        ASSERT_FALSE(source.reads.empty());
        EXPECT_TRUE(c.read == source.reads.back())
            << c.offset << ": asked " << source.reads.back().offset << "," << source.reads.back().count;
        // The probe's first value is expected to be the number of the source frame, which shows
        // that its data reached the caller's buffer.
        EXPECT_EQ(float(c.read.offset), left[0]) << c.offset;
    }
}

TEST(AELoopedSampleTest, RangesWrapIntoTheLoopOrBecomeTheWholeLoop)
{
    cProbeSupplier source("snare", 300);
    cAELoopedSample view(&source, 100, 200);
    struct Case
    {
        int32_t offset, count;
        cRange asked;
    };
    // A range of 20 from 190 plays 190 to 199 and then 100 to 109. One range cannot name both
    // pieces, so the whole loop is asked for.
    const Case cases[] = {
        {190, 20, {100, 100}}, // reaches past loopEnd: the whole loop
        {50, 20, {50, 20}},
        {50, 150, {50, 150}},  // ends at loopEnd exactly
        {200, 10, {100, 100}}, // at loopEnd the range still reaches past it
        {430, 20, {130, 20}},  // above loopEnd: wrapped
        {450, 60, {100, 100}}, // wrapped, then past loopEnd
    };
    for (const Case& c : cases)
    {
        // Cleared for each case, so that the size checks below count the calls of this case alone.
        source.readyAsked.clear();
        source.requested.clear();
        EXPECT_TRUE(view.IsRangeReady(c.offset, c.count));
        view.RequestRange(3, c.offset, c.count);
        ASSERT_EQ(1u, source.readyAsked.size());
        ASSERT_EQ(1u, source.requested.size());
        EXPECT_TRUE(c.asked == source.readyAsked[0])
            << c.offset << ": asked " << source.readyAsked[0].offset << "," << source.readyAsked[0].count;
        EXPECT_TRUE(c.asked == source.requested[0]) << c.offset;
        EXPECT_EQ(3, source.lastPriority);
    }
    source.ready = false;
    EXPECT_FALSE(view.IsRangeReady(0, 10));
}

TEST(AELoopedSampleTest, NameLengthAndPassedOnQueries)
{
    // The third argument is the grid of the source: 130 aligns down to 2 * 64 = 128. Wrapped into
    // the loop first, 130 would be 30 and align to 0.
    cProbeSupplier source("snare", 300, 64);
    source.rate = 96000.0f;
    source.peakPosition = 77;
    cAELoopedSample view(&source, 0, 100);
    EXPECT_EQ("snare|0..100", view.GetName());
    EXPECT_EQ(536870912, view.GetLength());
    cProbeSupplier empty("empty", 0);
    EXPECT_EQ(536870912, cAELoopedSample(&empty, 5, 6).GetLength()) << "whatever the source";
    EXPECT_EQ("empty|5..6", cAELoopedSample(&empty, 5, 6).GetName());

    EXPECT_EQ(96000.0f, view.GetSampleRate());
    EXPECT_EQ(77, view.GetPeakPosition());
    EXPECT_EQ(128, view.AlignReadLength(130)) << "source's grid, position not wrapped";
    source.mono = false;
    EXPECT_FALSE(view.IsMono());
    view.ChangeUseCount(+1);
    EXPECT_EQ(1, source.useCount);
    view.ChangeUseCount(-1);
    EXPECT_EQ(0, source.useCount);

    // Levels above loopEnd are the wrapped frame's; at loopEnd and below the frame's own.
    for (int32_t frame : {50, 100, 250, 1030})
        view.GetPeakAt(frame);
    // With the loop 0 to 100, frame 250 wraps to 50 and 1030 to 30. Frame 100 is passed on as it
    // is, unlike a read at loopEnd, which goes back to loopStart.
    EXPECT_EQ((std::vector<int32_t>{50, 100, 50, 30}), source.peakAsked);
    EXPECT_EQ(4, view.ExecuteLoadJob({2, 0, &view, 0, 4}, 0));
}

TEST(AELoopedSampleTest, ALoopWithoutFramesIsRefused)
{
    cProbeSupplier source("snare", 300);
    EXPECT_THROW((void)cAELoopedSample(&source, 100, 100), xRZException);
    EXPECT_THROW((void)cAELoopedSample(&source, 100, 50), xRZException);
    // One frame is the shortest loop allowed; with an end at or before the start there is no frame
    // to wrap to.
    EXPECT_NO_THROW((void)cAELoopedSample(&source, 100, 101));
}
