#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SampleSupplierTestSupport.h"
#include "tamber/samples/AERawSample.h"
#include "tamber/samples/AESplicedSample.h"

using namespace SupplierTest;
using cRange = cProbeSupplier::cRange;

namespace
{
/** A resident sample whose frame f is 1000 + f on the left and -(1000 + f) on the right. */
std::unique_ptr<cAERawSample> countingRaw(int32_t frames)
{
    auto left = std::make_shared<std::vector<float>>();
    auto right = std::make_shared<std::vector<float>>();
    for (int32_t i = 0; i < frames; ++i)
    {
        left->push_back(1000.0f + float(i));
        right->push_back(-1000.0f - float(i));
    }
    return std::make_unique<cAERawSample>(left, right, 44100.0f);
}
} // namespace

TEST(AESplicedSampleTest, TheReadAtTheSpliceStartsOnTheSecondsGridAndDropsTheFramesBeforeSpliceIn)
{
    auto first = countingRaw(1000);
    cOBACFixture second(4);
    second.takeAndLoadAll();
    cAESplicedSample view(first.get(), 500, second.sample.get(), 100);

    std::vector<float> left(64, -99.0f), right(64, -99.0f);
    // Up to the splice: first's frames; what first wrote past it is not counted.
    EXPECT_EQ(10, view.ReadStereo(490, 64, left.data(), right.data()));
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(1490.0f + float(i), left[static_cast<size_t>(i)]);
        EXPECT_EQ(-1490.0f - float(i), right[static_cast<size_t>(i)]);
    }
    // At the splice: second reads from frame 64 (its grid), 36 frames are dropped, 28 remain from frame 100.
    std::fill(left.begin(), left.end(), -99.0f);
    EXPECT_EQ(28, view.ReadStereo(500, 64, left.data(), right.data()));
    for (int i = 0; i < 28; ++i)
    {
        EXPECT_EQ(fixtureValue(100 + i), left[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(fixtureValue(100 + i), right[static_cast<size_t>(i)]) << i;
    }
    // The caller goes on at 528, frame 128 of second.
    EXPECT_EQ(64, view.ReadStereo(528, 64, left.data(), right.data()));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(fixtureValue(128 + i), left[static_cast<size_t>(i)]) << i;

    // A compressed second answers its empty part with true only while in use and open.
    EXPECT_TRUE(view.IsRangeReady(0, 10));
    second.sample->ChangeUseCount(-1);
    EXPECT_FALSE(view.IsRangeReady(0, 10));
}

TEST(AESplicedSampleTest, LengthRateMonoAndNameComeFromTheParts)
{
    auto first = countingRaw(1000);
    auto second = countingRaw(800);
    cAESplicedSample view(first.get(), 500, second.get(), 300);
    EXPECT_EQ(1000, view.GetLength());
    EXPECT_EQ(first->GetName() + "->" + second->GetName(), view.GetName());
    EXPECT_EQ(44100.0f, view.GetSampleRate());

    cProbeSupplier a("a", 1000), b("b", 800);
    b.rate = 22050.0f;
    cAESplicedSample probes(&a, 500, &b, 300);
    EXPECT_EQ("a->b", probes.GetName());
    EXPECT_EQ(44100.0f, probes.GetSampleRate()) << "first's rate";
    struct Case
    {
        bool firstMono, secondMono, mono;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}})
    {
        a.mono = c.firstMono;
        b.mono = c.secondMono;
        EXPECT_EQ(c.mono, probes.IsMono()) << c.firstMono << c.secondMono;
    }

    probes.ChangeUseCount(+1);
    EXPECT_EQ(1, a.useCount);
    EXPECT_EQ(1, b.useCount);
    probes.ChangeUseCount(-1);
    EXPECT_EQ(0, a.useCount);
    EXPECT_EQ(0, b.useCount);
    EXPECT_EQ(9, probes.ExecuteLoadJob({2, 0, &probes, 0, 9}, 0));
}

TEST(AESplicedSampleTest, RangesSplitIntoBothPartsAndBothAreAsked)
{
    cProbeSupplier first("first", 1000), second("second", 800);
    cAESplicedSample view(&first, 500, &second, 300);
    struct Case
    {
        int32_t offset, count;
        cRange inFirst, inSecond;
    };
    const Case cases[] = {
        {0, 10, {0, 10}, {300, 0}},
        {490, 20, {490, 10}, {300, 10}},
        {500, 64, {500, 0}, {300, 64}},
        {600, 50, {500, 0}, {400, 50}},
        {-20, 30, {0, 10}, {300, 0}},
    };
    for (const Case& c : cases)
    {
        first.readyAsked.clear();
        second.readyAsked.clear();
        first.ready = false; // second is asked all the same
        EXPECT_FALSE(view.IsRangeReady(c.offset, c.count));
        ASSERT_EQ(1u, first.readyAsked.size());
        ASSERT_EQ(1u, second.readyAsked.size());
        EXPECT_TRUE(c.inFirst == first.readyAsked[0]) << c.offset << " first " << first.readyAsked[0].offset << ","
                                                      << first.readyAsked[0].count;
        EXPECT_TRUE(c.inSecond == second.readyAsked[0]) << c.offset << " second " << second.readyAsked[0].offset
                                                        << "," << second.readyAsked[0].count;

        first.requested.clear();
        second.requested.clear();
        view.RequestRange(2, c.offset, c.count);
        ASSERT_EQ(1u, first.requested.size());
        ASSERT_EQ(1u, second.requested.size());
        EXPECT_TRUE(c.inFirst == first.requested[0]) << c.offset;
        EXPECT_TRUE(c.inSecond == second.requested[0]) << c.offset;
    }
    first.ready = true;
    EXPECT_TRUE(view.IsRangeReady(0, 10));
    second.ready = false;
    EXPECT_FALSE(view.IsRangeReady(0, 10));

    // To the end: first up to the splice, second from the mapped offset to its end.
    struct ToEnd
    {
        int32_t offset;
        cRange inFirst, inSecond;
    };
    for (const ToEnd& c : {ToEnd{100, {100, 400}, {300, -1}}, ToEnd{700, {500, 0}, {500, -1}}})
    {
        first.requested.clear();
        second.requested.clear();
        view.RequestRange(1, c.offset, -1);
        ASSERT_EQ(1u, first.requested.size());
        ASSERT_EQ(1u, second.requested.size());
        EXPECT_TRUE(c.inFirst == first.requested[0]) << c.offset;
        EXPECT_TRUE(c.inSecond == second.requested[0]) << c.offset;
        EXPECT_EQ(1, second.lastPriority);
    }
}

TEST(AESplicedSampleTest, AlignmentPeaksAndReadsMapIntoThePartThatHoldsTheFrame)
{
    cProbeSupplier first("first", 1000, 64), second("second", 800, 64);
    cAESplicedSample view(&first, 500, &second, 300);
    struct Align
    {
        int32_t position, aligned;
    };
    // Second's grid lies at 256, 320, ...: frame 300 of second is view frame 500.
    for (const Align& a : {Align{130, 128}, Align{499, 448}, Align{500, 500}, Align{519, 500}, Align{520, 520}, Align{564, 520},
                           Align{600, 584}})
        EXPECT_EQ(a.aligned, view.AlignReadLength(a.position)) << a.position;

    first.peakAsked.clear();
    second.peakAsked.clear();
    view.GetPeakAt(499);
    view.GetPeakAt(500);
    EXPECT_EQ(std::vector<int32_t>{499}, first.peakAsked);
    EXPECT_EQ(std::vector<int32_t>{300}, second.peakAsked);

    // The louder part's peak, in the view's frames; a tie goes to second.
    first.peakPosition = 40;
    second.peakPosition = 350;
    first.peakLevel = 0.8f;
    second.peakLevel = 0.5f;
    EXPECT_EQ(40, view.GetPeakPosition());
    first.peakLevel = 0.5f;
    EXPECT_EQ(550, view.GetPeakPosition());
    second.peakLevel = 0.9f;
    EXPECT_EQ(550, view.GetPeakPosition());

    // Past the splice a read passes to second at the mapped frame, count unchanged.
    std::vector<float> left(64), right(64);
    EXPECT_EQ(64, view.ReadStereo(600, 64, left.data(), right.data()));
    ASSERT_FALSE(second.reads.empty());
    EXPECT_TRUE((cRange{400, 64} == second.reads.back()));
    // At the splice on a grid that holds spliceIn exactly nothing is dropped.
    cProbeSupplier onGrid("g", 800, 100);
    cAESplicedSample exact(&first, 500, &onGrid, 300);
    EXPECT_EQ(64, exact.ReadStereo(500, 64, left.data(), right.data()));
    EXPECT_EQ(300.0f, left[0]);
}
