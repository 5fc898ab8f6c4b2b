// The sample player over suppliers held in memory (raw samples, a vector
// supplier that reads short or keeps a read grid) and over a compressed
// sample: both roads, the ratio, loop, end, seek, names and use counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../samples/SampleSupplierTestSupport.h"
#include "SamplePlayerTestSupport.h"
#include "tamber/sampler/AESamplePlayer.h"
#include "tamber/samples/AERawSample.h"

namespace
{
using PlayerTest::cNamedSampleManager;
using PlayerTest::cVectorSupplier;
using PlayerTest::resampleReference;
using PlayerTest::sourceValue;

// Fills each channel with sourceValue(k, channel), so a test can work out the expected output from
// the frame index alone. The caller owns the sample and hands the player a bare pointer. It must
// therefore outlive the player, whose destructor still gives back the use count; declaring the
// sample first in the test ensures that.
std::unique_ptr<cAERawSample> rawSample(int32_t length, float rate)
{
    auto left = std::make_shared<std::vector<float>>();
    auto right = std::make_shared<std::vector<float>>();
    for (int32_t k = 0; k < length; ++k)
    {
        left->push_back(sourceValue(k, 0));
        right->push_back(sourceValue(k, 1));
    }
    return std::make_unique<cAERawSample>(left, right, rate);
}

// Equal, or one unit in the last place apart.
::testing::AssertionResult withinOneUlp(float expected, float actual)
{
    // nextafter moves expected by one representable float towards actual, so it lands on actual
    // only if the two are neighbours. A NaN on either side fails both comparisons and is reported
    // as a failure.
    if (expected == actual || std::nextafter(expected, actual) == actual)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is more than one unit from " << expected;
}

// The result of one render call: both channel buffers at their full requested size, and the frame
// count the player returned, which can be smaller than the buffers.
struct cOutput
{
    std::vector<float> left, right;
    int produced = 0;
};

// Makes exactly one render call, so the player's position moves on by one batch and consecutive
// calls return consecutive stretches of output.
cOutput renderFrames(cAESamplePlayer& player, int frames)
{
    cOutput out;
    // The 99 marks frames the player did not write. Without it, a test that expects silence could
    // not tell a cleared frame from an untouched one.
    out.left.assign(size_t(frames), 99.0f);
    out.right.assign(size_t(frames), 99.0f);
    out.produced = player.render(frames, out.left.data(), out.right.data());
    return out;
}

} // namespace

// Equal rates and a batch of 64 frames let the player copy straight from the supplier, so values
// are compared for exact equality and not within one unit.
TEST(AESamplePlayerTest, DirectRoadCopiesSixtyFourFramesAndLeavesTheRings)
{
    const auto sample = rawSample(300, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(sample.get()));
    player.setOutputSampleRate(44100.0);
    // The second call starts at source frame 64. This shows that the position advances even though
    // the rings are bypassed.
    for (int call = 0; call < 2; ++call)
    {
        const cOutput out = renderFrames(player, 64);
        ASSERT_EQ(64, out.produced);
        for (int k = 0; k < 64; ++k)
        {
            ASSERT_EQ(sourceValue(call * 64 + k, 0), out.left[size_t(k)]) << "call " << call << " frame " << k;
            ASSERT_EQ(sourceValue(call * 64 + k, 1), out.right[size_t(k)]) << "call " << call << " frame " << k;
        }
    }
    // Rings that still hold zeros in both channels are the evidence that the copy did not pass
    // through them. A change that routed 64-frame calls through the rings would fail here even
    // with correct output.
    for (int slot = 0; slot < cAESamplePlayer::kRingFrames; ++slot)
        ASSERT_TRUE(player.getRingValue(0, slot) == 0.0f && player.getRingValue(1, slot) == 0.0f) << slot;
    EXPECT_EQ(128u, player.getPlayed());
}

// The rates are equal as in the direct case, but 40 frames is not the batch size that is copied
// directly, so these calls are interpolated from the rings. No output rate is set, so the
// frame-for-frame comparison relies on the player's default matching 44100 Hz.
TEST(AESamplePlayerTest, FortyFramesAtEqualRatesGoThroughTheRingsWithinOneUnit)
{
    const auto sample = rawSample(300, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(sample.get()));
    for (int call = 0; call < 3; ++call)
    {
        const cOutput out = renderFrames(player, 40);
        ASSERT_EQ(40, out.produced);
        for (int k = 0; k < 40; ++k)
        {
            ASSERT_TRUE(withinOneUlp(sourceValue(call * 40 + k, 0), out.left[size_t(k)])) << call << "/" << k;
            ASSERT_TRUE(withinOneUlp(sourceValue(call * 40 + k, 1), out.right[size_t(k)])) << call << "/" << k;
        }
    }
    EXPECT_NE(0.0f, player.getRingValue(0, 10)) << "the rings were used";
}

TEST(AESamplePlayerTest, TheFrameBeforeTheStartReadsAsSilenceAfterARewind)
{
    cVectorSupplier supplier("s", 1000, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(&supplier));
    player.setOutputSampleRate(48000.0);
    // 192 output frames at a step of 0.91875 use about 176 source frames, enough to fill slot 127.
    // That slot is the one read as the frame before frame 0 after a rewind.
    for (int call = 0; call < 3; ++call)
        renderFrames(player, 64);
    ASSERT_EQ(supplier.left[127], player.getRingValue(0, 127)) << "slot 127 held frame 127 before the rewind";

    player.rewind();
    // Two frames are needed. The first lies exactly on source frame 0, where the preceding frame
    // has weight 0. At f = 0.91875 that weight is -f(f-1)(f-2)/6 taken with its sign, about
    // -0.0135 in size and direction, so a leftover value would show.
    const cOutput out = renderFrames(player, 2);
    const std::vector<float> expected = resampleReference(supplier.left, 0.0, player.getStep(), 2);
    EXPECT_NEAR(expected[1], out.left[1], 1e-6) << "y-1 = 0 at the second frame (i = 0, f = 0.91875)";
    // Computes what the second frame would be if slot 127 still held frame 127. With a weight of
    // about 0.0135, that sample must exceed roughly 0.075 in magnitude for the difference to pass
    // 1e-3, so changing the fixture's values can break this check.
    const double stale = PlayerTest::lagrange(supplier.left[127], supplier.left[0], supplier.left[1], supplier.left[2],
                                              player.getStep());
    EXPECT_GT(std::fabs(stale - out.left[1]), 1e-3) << "the fixture tells the cleared slot from the stale one";
}

// The length scales by output rate over source rate, and the step is the inverse, source frames
// per output frame: 44100 * 48000 / 44100 = 48000 frames and 44100 / 48000 = 0.91875. Each query
// follows a rate change directly, with no render between, so the ratio has to be renewed on the
// query itself.
TEST(AESamplePlayerTest, RatioOfA44100HzSampleAt48000Hz)
{
    const auto sample = rawSample(44100, 44100.0f);
    cAESamplePlayer player(nullptr);
    EXPECT_EQ(0, player.getLengthInOutputFrames()) << "no supplier";
    ASSERT_TRUE(player.setSupplier(sample.get()));
    player.setOutputSampleRate(48000.0);
    EXPECT_EQ(48000, player.getLengthInOutputFrames());
    EXPECT_DOUBLE_EQ(0.91875, player.getStep());
    player.setOutputSampleRate(44100.0);
    EXPECT_EQ(44100, player.getLengthInOutputFrames()) << "a new output rate makes the ratio stale";
    EXPECT_DOUBLE_EQ(1.0, player.getStep());
    player.setOutputSampleRate(96000.0);
    EXPECT_EQ(96000, player.getLengthInOutputFrames());
}

// The resampling road against the Lagrange interpolation in its expanded form,
// over several batches, for steps below and above 1 and across ring wraps.
TEST(AESamplePlayerTest, ResamplesWithFourPointLagrangeInterpolation)
{
    // The steps range from about 0.46 (22050 to 48000) to about 2.18 (96000 to 44100). The 44100
    // to 44100 case has step 1 but uses 33 frames per call, which keeps it off the direct copy.
    struct cCase
    {
        float sourceRate;
        double outputRate;
        int framesPerCall;
    };
    for (const cCase& c : {cCase{44100.0f, 48000.0, 64}, cCase{48000.0f, 44100.0, 64}, cCase{22050.0f, 48000.0, 64},
                           cCase{96000.0f, 44100.0, 64}, cCase{44100.0f, 44100.0, 33}, cCase{32000.0f, 44100.0, 17}})
    {
        cVectorSupplier supplier("s", 3000, c.sourceRate);
        cAESamplePlayer player(nullptr);
        ASSERT_TRUE(player.setSupplier(&supplier));
        player.setOutputSampleRate(c.outputRate);
        // The longest run through the source is 1280 output frames at step 2.177, about 2786
        // source frames. That stays inside the supplier's 3000; a higher ratio or more calls would
        // need a longer supplier.
        const int total = c.framesPerCall * 20;
        std::vector<float> left, right;
        for (int done = 0; done < total; done += c.framesPerCall)
        {
            const cOutput out = renderFrames(player, c.framesPerCall);
            ASSERT_EQ(c.framesPerCall, out.produced);
            // The batches are joined and compared with one uninterrupted reference run, so a
            // fraction lost or a frame repeated between two calls shows up as an error from that
            // point on.
            left.insert(left.end(), out.left.begin(), out.left.end());
            right.insert(right.end(), out.right.begin(), out.right.end());
        }
        const double step = double(c.sourceRate) / c.outputRate;
        const std::vector<float> expectedLeft = resampleReference(supplier.left, 0.0, step, total);
        const std::vector<float> expectedRight = resampleReference(supplier.right, 0.0, step, total);
        for (int j = 0; j < total; ++j)
        {
            ASSERT_NEAR(expectedLeft[size_t(j)], left[size_t(j)], 2e-6) << c.sourceRate << " -> " << c.outputRate
                                                                        << " frame " << j;
            ASSERT_NEAR(expectedRight[size_t(j)], right[size_t(j)], 2e-6) << c.sourceRate << " -> " << c.outputRate
                                                                          << " frame " << j;
        }
    }
}

TEST(AESamplePlayerTest, LoopStartsAgainAfterTheCallThatReachesTheEnd)
{
    const auto sample = rawSample(100, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(sample.get()));
    player.setLoop(true);
    renderFrames(player, 64);
    // Source frames 64 to 99 fill the first 36 output frames and the other 28 are silence. The
    // wrap waits for the end of the call, so the start of the sample is not mixed into this batch.
    const cOutput second = renderFrames(player, 64);
    ASSERT_EQ(64, second.produced);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(64 + k < 100 ? sourceValue(64 + k, 0) : 0.0f, second.left[size_t(k)]) << k;
    EXPECT_EQ(0u, player.getPlayed()) << "rewound at the end of the call";
    const cOutput third = renderFrames(player, 64);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(sourceValue(k, 0), third.left[size_t(k)]) << k;
}

// A looping player sought late in its sample wraps when the sample ends, not
// after a further stretch of silence as long as the part skipped.
TEST(AESamplePlayerTest, LoopAfterALateSeekWrapsAtTheSampleEnd)
{
    const auto sample = rawSample(100, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(sample.get()));
    player.setLoop(true);
    // The played count starts at 90 here, so one call of 64 brings it to 154, past the length of
    // 100. Had the seek left it at 0, it would reach only 64 and the loop would wait for another
    // call.
    ASSERT_TRUE(player.seek(90));
    const cOutput first = renderFrames(player, 64);
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(sourceValue(90 + k, 0), first.left[size_t(k)]) << k;
    EXPECT_EQ(0u, player.getPlayed()) << "rewound at the end of the call";
    const cOutput second = renderFrames(player, 64);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(sourceValue(k, 0), second.left[size_t(k)]) << k;

    // Repeats the late seek with looping off, where passing the end is reported and the position
    // is not rewound.
    player.setLoop(false);
    ASSERT_TRUE(player.seek(90));
    renderFrames(player, 64);
    EXPECT_TRUE(player.isAtEnd()) << "the end is reached from the sought position";
}

TEST(AESamplePlayerTest, WithoutLoopTheEndIsReportedAndRenderingGoesOn)
{
    const auto sample = rawSample(100, 44100.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(sample.get()));
    renderFrames(player, 64);
    EXPECT_FALSE(player.isAtEnd());
    renderFrames(player, 64);
    EXPECT_TRUE(player.isAtEnd()) << "played 128 >= 100";
    for (int call = 0; call < 3; ++call)
    {
        // Past the end, a held supplier still yields full batches of zeros. A caller must use
        // isAtEnd to detect the end, because the produced count stays at 64.
        const cOutput out = renderFrames(player, 64);
        EXPECT_EQ(64, out.produced);
        for (float v : out.left)
            ASSERT_EQ(0.0f, v);
        EXPECT_TRUE(player.isAtEnd());
    }
}

// A seek continues at the new position on the direct and the resampling road,
// for raw, grid-keeping and compressed suppliers; the rings are re-based, so a
// seek backwards after playing plays no stale frames.
TEST(AESamplePlayerTest, SeekContinuesAtTheNewPositionOnBothRoads)
{
    const auto raw = rawSample(4096, 48000.0f);
    cVectorSupplier gridded("g", 4096, 48000.0f);
    gridded.grid = 64;
    gridded.chunk = 2048;
    SupplierTest::cOBACFixture compressed(2);
    compressed.takeAndLoadAll();
    std::vector<float> compressedValues;
    for (int k = 0; k < 4096; ++k)
        compressedValues.push_back(SupplierTest::fixtureValue(k));

    struct cCase
    {
        const char* name;
        iAESampleDataSupplier* supplier;
        const std::vector<float>* values; // left channel
    };
    std::vector<float> rawValues;
    for (int k = 0; k < 4096; ++k)
        rawValues.push_back(sourceValue(k, 0));
    for (const cCase& c : {cCase{"raw", raw.get(), &rawValues}, cCase{"gridded", &gridded, &gridded.left},
                           cCase{"compressed", compressed.sample.get(), &compressedValues}})
    {
        // At equal rates, 64 frames takes the direct copy and 40 goes through the rings, so each
        // supplier and target is tried on both roads.
        for (int frames : {64, 40})
        {
            // The eight calls before the seek play 512 or 320 frames, so 100, 128 and 7 lie behind
            // the position and 3000 ahead of it. Only 128 is a multiple of the grid of 64; the
            // others start inside a grid step.
            for (int target : {100, 128, 3000, 7})
            {
                SCOPED_TRACE(std::string(c.name) + " frames " + std::to_string(frames) + " target " +
                             std::to_string(target));
                cAESamplePlayer player(nullptr);
                ASSERT_TRUE(player.setSupplier(c.supplier));
                player.setOutputSampleRate(48000.0);
                // Valid positions run from 0 to length - 1, so 4096 is refused and 4095 is
                // accepted. The rewind afterwards undoes that accepted seek before playing starts.
                EXPECT_FALSE(player.seek(4096)) << "the output length";
                EXPECT_TRUE(player.seek(4095));
                player.rewind();
                for (int call = 0; call < 8; ++call)
                    renderFrames(player, frames);
                ASSERT_TRUE(player.seek(target));
                EXPECT_EQ(uint32_t(target), player.getPlayed()) << "a seek moves the played count with it";
                // The second batch checks that playing carries on from target + frames, not just
                // that the first batch after the seek is right.
                for (int call = 0; call < 2; ++call)
                {
                    const cOutput out = renderFrames(player, frames);
                    ASSERT_EQ(frames, out.produced);
                    for (int k = 0; k < frames; ++k)
                        ASSERT_TRUE(withinOneUlp((*c.values)[size_t(target + call * frames + k)], out.left[size_t(k)]))
                            << "call " << call << " frame " << k;
                }
            }
        }
    }
}

// One player serves the whole list of targets, so each seek starts with rings filled around the
// previous one. Targets 1 and 0 also bring the frame before the start of the sample into the
// interpolation.
TEST(AESamplePlayerTest, SeekOnTheResamplingRoadReadsTheRingsAnew)
{
    cVectorSupplier supplier("s", 20000, 44100.0f);
    supplier.grid = 64;
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(&supplier));
    player.setOutputSampleRate(48000.0);
    const int length = player.getLengthInOutputFrames();
    for (int target : {5000, 1000, 1, 0, 17000})
    {
        for (int call = 0; call < 5; ++call)
            renderFrames(player, 64);
        ASSERT_TRUE(player.seek(target));
        // A seek maps through the whole-number output length, not through the step. The exact
        // length would be 20000 * 48000 / 44100 = 21768.7, so for target 17000 this start differs
        // by a fraction of a frame from 17000 * 0.91875 = 15618.75. Using target * step as the
        // reference would miss the tolerance.
        const double start = double(target) * 20000.0 / double(length);
        const std::vector<float> expected = resampleReference(supplier.left, start, player.getStep(), 128);
        for (int call = 0; call < 2; ++call)
        {
            const cOutput out = renderFrames(player, 64);
            for (int k = 0; k < 64; ++k)
                ASSERT_NEAR(expected[size_t(call * 64 + k)], out.left[size_t(k)], 2e-6)
                    << "target " << target << " frame " << call * 64 + k;
        }
    }
    EXPECT_FALSE(cAESamplePlayer(nullptr).seek(0)) << "no supplier";
}

// Follows one player through selecting a name, selecting it again, clearing it and failing to find
// another. The supplier's use count and request list show what each step did to it.
TEST(AESamplePlayerTest, SampleNamesSelectRewindAndRelease)
{
    cVectorSupplier kick("kick", 500, 44100.0f);
    auto manager = std::make_shared<cNamedSampleManager>();
    manager->samples["kick"] = &kick;
    cAESamplePlayer player(manager);

    ASSERT_TRUE(player.setSampleName("kick"));
    EXPECT_EQ(&kick, player.getSupplier());
    EXPECT_EQ(1, kick.useCount.load());
    ASSERT_EQ(1u, kick.requests.size());
    EXPECT_EQ(1, kick.requests[0].priority);
    EXPECT_EQ(0, kick.requests[0].offset);
    EXPECT_EQ(-1, kick.requests[0].count);

    // Moves the played count off 0, so that the 0 expected after selecting the same name proves a
    // rewind.
    renderFrames(player, 64);
    ASSERT_TRUE(player.setSampleName("kick"));
    EXPECT_EQ(0u, player.getPlayed()) << "the same name only rewinds";
    EXPECT_EQ(1, kick.takes);
    EXPECT_EQ(1u, kick.requests.size()) << "no second load request";
    EXPECT_EQ(sourceValue(0, 0), renderFrames(player, 64).left[0]);

    EXPECT_TRUE(player.setSampleName(""));
    EXPECT_EQ(nullptr, player.getSupplier());
    EXPECT_EQ(0, kick.useCount.load());
    EXPECT_EQ(0, renderFrames(player, 64).produced);

    ASSERT_TRUE(player.setSampleName("kick"));
    // A name the manager does not know fails and also drops the supplier held before. After a
    // failed change the player is therefore empty; it does not go on with the old sample.
    EXPECT_FALSE(player.setSampleName("snare"));
    EXPECT_EQ(nullptr, player.getSupplier());
    EXPECT_EQ(0, kick.useCount.load()) << "the old supplier was given back";
    EXPECT_FALSE(player.isReady());

    cAESamplePlayer withoutManager(nullptr);
    EXPECT_FALSE(withoutManager.setSampleName("kick"));
    EXPECT_TRUE(withoutManager.setSampleName(""));
}

TEST(AESamplePlayerTest, RefusesASupplierWithoutAUsableRate)
{
    // Tries a NaN, an infinite and a negative rate through both ways of setting a supplier. The
    // refusal comes before the use count is taken, hence takes stays at 0 and there is nothing to
    // give back.
    for (float rate : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -44100.0f})
    {
        cVectorSupplier bad("bad", 500, rate);
        auto manager = std::make_shared<cNamedSampleManager>();
        manager->samples["bad"] = &bad;
        cAESamplePlayer player(manager);
        EXPECT_FALSE(player.setSupplier(&bad)) << rate;
        EXPECT_FALSE(player.setSampleName("bad")) << rate;
        EXPECT_EQ(nullptr, player.getSupplier());
        EXPECT_EQ(0, bad.takes) << rate;
        EXPECT_EQ(0, player.getLengthInOutputFrames());
        EXPECT_EQ(0, renderFrames(player, 64).produced);
    }
}

// A rate of 0 is what a compressed supplier reports until its file is open: the
// supplier is held and loaded, and the stream stays empty until the rate is known.
TEST(AESamplePlayerTest, ARateOfZeroWaitsForTheRate)
{
    cVectorSupplier late("late", 500, 0.0f);
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(&late));
    EXPECT_EQ(1, late.useCount.load());
    EXPECT_EQ(1u, late.requests.size());
    EXPECT_EQ(0, player.getLengthInOutputFrames());
    // With the length still 0 there is no valid position, so even a seek to 0 is refused.
    EXPECT_FALSE(player.seek(0));
    // Nothing is produced, yet the buffer filled with 99 comes back as zeros: the player clears
    // the output itself. The played count also stays at 0, so the wait does not skip the start of
    // the sample.
    const cOutput silent = renderFrames(player, 64);
    EXPECT_EQ(0, silent.produced);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(0.0f, silent.left[size_t(k)]);
    EXPECT_EQ(0u, player.getPlayed());

    // The rate changes in the supplier without any call to the player. The next length query has
    // to read it again, so a ratio worked out from a rate of 0 must not be kept.
    late.rate = 44100.0f;
    EXPECT_EQ(500, player.getLengthInOutputFrames());
    EXPECT_EQ(sourceValue(0, 0), renderFrames(player, 64).left[0]);
}

TEST(AESamplePlayerTest, MonoCallsWriteOnlyLeft)
{
    const auto sample = rawSample(500, 44100.0f);
    for (int frames : {64, 40})
    {
        // Three ways to ask for mono: no right argument, a null one, and the left buffer passed
        // twice. In the last form, writing the right channel would overwrite the left one, which
        // the comparison with channel 0 detects.
        for (int form = 0; form < 3; ++form)
        {
            cAESamplePlayer player(nullptr);
            ASSERT_TRUE(player.setSupplier(sample.get()));
            std::vector<float> left(size_t(frames), 9.0f), right(size_t(frames), 9.0f);
            const int produced = form == 0   ? player.render(frames, left.data())
                                 : form == 1 ? player.render(frames, left.data(), nullptr)
                                             : player.render(frames, left.data(), left.data());
            ASSERT_EQ(frames, produced);
            for (int k = 0; k < frames; ++k)
            {
                ASSERT_TRUE(withinOneUlp(sourceValue(k, 0), left[size_t(k)])) << frames << "/" << form << "/" << k;
                ASSERT_EQ(9.0f, right[size_t(k)]);
            }
        }
    }
}

TEST(AESamplePlayerTest, EachUseCountIsGivenBackExactlyOnce)
{
    cVectorSupplier a("a", 100, 44100.0f), b("b", 100, 44100.0f);
    {
        // The inner scope destroys the player before the counts are checked, so the release made
        // by the destructor is included. Supplier a is taken twice and given back once on
        // replacement and once on destruction.
        cAESamplePlayer player(nullptr);
        ASSERT_TRUE(player.setSupplier(&a));
        EXPECT_EQ(1, a.useCount.load());
        ASSERT_TRUE(player.setSupplier(&b)); // replace
        EXPECT_EQ(0, a.useCount.load());
        EXPECT_EQ(1, b.useCount.load());
        player.releaseSupplier(); // release
        // Releasing again with no supplier held must change nothing; a second decrement would take
        // b's count to -1.
        player.releaseSupplier();
        EXPECT_EQ(0, b.useCount.load());
        EXPECT_FALSE(player.setSupplier(nullptr));
        ASSERT_TRUE(player.setSupplier(&a));
    } // destruction
    EXPECT_EQ(0, a.useCount.load());
    EXPECT_EQ(2, a.takes);
    EXPECT_EQ(2, a.releases);
    EXPECT_EQ(1, b.takes);
    EXPECT_EQ(1, b.releases);
}

TEST(AESamplePlayerTest, ShortReadsGoOnAndAReadOfNothingEndsTheCall)
{
    cVectorSupplier supplier("s", 1000, 44100.0f);
    // Supplier reads come back short at 24 frames, so a call for 64 or 40 has to read repeatedly
    // to fill its batch.
    supplier.chunk = 24;
    cAESamplePlayer player(nullptr);
    ASSERT_TRUE(player.setSupplier(&supplier));
    // The sizes change from the direct copy to the rings and back on one player. The batches start
    // at frames 0, 64 and 104, so both roads must share one position.
    for (int frames : {64, 40, 64})
    {
        const uint32_t from = player.getPlayed();
        const cOutput out = renderFrames(player, frames);
        ASSERT_EQ(frames, out.produced);
        for (int k = 0; k < frames; ++k)
            ASSERT_TRUE(withinOneUlp(sourceValue(from + k, 0), out.left[size_t(k)])) << frames << "/" << k;
    }

    // From here reads deliver nothing. A call may still return frames that were read earlier, so
    // the produced count is only bounded from above, and the remainder must be silence.
    supplier.failReads = true;
    for (int frames : {64, 40})
    {
        // Reset for each size so that the limit of two reads applies to a single call.
        supplier.reads = 0;
        const cOutput out = renderFrames(player, frames);
        EXPECT_LE(out.produced, frames);
        EXPECT_LE(supplier.reads, 2) << "no loop on a read of nothing";
        for (int k = out.produced; k < frames; ++k)
            ASSERT_TRUE(out.left[size_t(k)] == 0.0f && out.right[size_t(k)] == 0.0f) << k;
    }
    // After a rewind, frames read earlier no longer count as available. With reads still failing,
    // the call produces exactly 0 frames.
    player.rewind();
    const cOutput out = renderFrames(player, 40);
    EXPECT_EQ(0, out.produced);
}
