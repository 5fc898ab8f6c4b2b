#include "platform/PlugWrap/HostTransport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using PlugWrap::cHostPosition;
using PlugWrap::cHostTransport;
using PlugWrap::cTransportUpdate;

namespace
{
constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 480; // 10 ms: at 120 bpm one block is 0.02 quarter notes

cHostPosition playingAt(double ppq, double bpm = 120.0)
{
    cHostPosition p;
    p.bpm = bpm;
    p.isPlaying = true;
    p.ppqPosition = ppq;
    const double samples = ppq * 60.0 / bpm * kRate;
    // A position that is no number, or beyond the sample counter's range (a huge tempo's), has no sample time.
    p.timeInSamples = std::isfinite(samples) && std::fabs(samples) < 9.0e18 ? static_cast<int64_t>(samples) : 0;
    p.timeInSeconds = ppq * 60.0 / bpm;
    return p;
}
} // namespace

// A host playing at a steady tempo with contiguous blocks: only the first block jumps; blocks
// landing within 1/64 of a quarter note of the prediction continue, one further away jumps.
TEST(cHostTransportTest, PlayingJumpsOnlyWhenAwayFromThePrediction)
{
    cHostTransport transport;
    cTransportUpdate update;
    const double step = 120.0 / 60.0 * kBlock / kRate; // 0.02 quarter notes per block

    ASSERT_TRUE(transport.next(playingAt(4.0), kBlock, kRate, update));
    EXPECT_EQ(update, (cTransportUpdate{120.0f, 4, 4, true, 4.0, true}));
    EXPECT_DOUBLE_EQ(transport.getRemembered().ppqPosition, 4.0 + step);

    for (int block = 1; block < 5; ++block)
    {
        ASSERT_TRUE(transport.next(playingAt(4.0 + block * step), kBlock, kRate, update));
        EXPECT_FALSE(update.jumped) << "block " << block;
        EXPECT_TRUE(update.playing);
    }

    struct Case
    {
        double offsetFromPrediction;
        bool jumped;
    };
    for (const Case c : {Case{0.015, false}, Case{-0.0156, false}, Case{0.02, true}, Case{-0.5, true}})
    {
        const double predicted = transport.getRemembered().ppqPosition;
        ASSERT_TRUE(transport.next(playingAt(predicted + c.offsetFromPrediction), kBlock, kRate, update));
        EXPECT_EQ(update.jumped, c.jumped) << "offset " << c.offsetFromPrediction;
        EXPECT_DOUBLE_EQ(update.positionQuarterNotes, predicted + c.offsetFromPrediction);
    }
}

TEST(cHostTransportTest, StartingToPlayJumpsAndNaNPositionsCountAsContinuous)
{
    cHostTransport transport;
    cTransportUpdate update;
    cHostPosition stopped;
    stopped.ppqPosition = 8.0;
    ASSERT_TRUE(transport.next(stopped, kBlock, kRate, update));

    // The transport starts at the very position it stood at: still a jump, it was not playing.
    ASSERT_TRUE(transport.next(playingAt(8.0), kBlock, kRate, update));
    EXPECT_TRUE(update.jumped);

    ASSERT_TRUE(transport.next(playingAt(std::numeric_limits<double>::quiet_NaN()), kBlock, kRate, update));
    EXPECT_FALSE(update.jumped);
}

// While stopped only real changes reach the plug: the time in seconds and the last bar start
// alone send nothing; a moved position is a jump; a tempo change alone is not.
TEST(cHostTransportTest, StoppedSendsOnlyRealChanges)
{
    cHostTransport transport;
    cTransportUpdate update;
    cHostPosition p;
    p.ppqPosition = 2.0;
    p.bpm = 90.0;
    p.timeSigNumerator = 7;
    p.timeSigDenominator = 8;
    ASSERT_TRUE(transport.next(p, kBlock, kRate, update));
    EXPECT_EQ(update, (cTransportUpdate{90.0f, 7, 8, false, 2.0, true}));
    EXPECT_FALSE(transport.next(p, kBlock, kRate, update)) << "same record";

    p.timeInSeconds = 12.5;
    p.ppqPositionOfLastBarStart = 1.75;
    EXPECT_FALSE(transport.next(p, kBlock, kRate, update)) << "seconds and bar start alone";

    p.bpm = 100.0;
    ASSERT_TRUE(transport.next(p, kBlock, kRate, update));
    EXPECT_FALSE(update.jumped);
    EXPECT_FLOAT_EQ(update.tempo, 100.0f);
    EXPECT_DOUBLE_EQ(transport.getRemembered().ppqPosition, 2.0) << "no prediction while stopped";

    p.ppqPosition = 3.0;
    ASSERT_TRUE(transport.next(p, kBlock, kRate, update));
    EXPECT_EQ(update, (cTransportUpdate{100.0f, 7, 8, false, 3.0, true}));
}

// Without a play head the record goes back to 120 bpm, 4/4, stopped at 0, so a host
// that reports that very record afterwards sends nothing.
TEST(cHostTransportTest, ResetForgetsTheRecord)
{
    cHostTransport transport;
    cTransportUpdate update;
    ASSERT_TRUE(transport.next(playingAt(16.0, 140.0), kBlock, kRate, update));
    transport.reset();
    EXPECT_EQ(transport.getRemembered(), cHostPosition());
    EXPECT_EQ(transport.getRemembered().bpm, 120.0);
    EXPECT_EQ(transport.getRemembered().timeSigNumerator, 4);
    EXPECT_EQ(transport.getRemembered().timeSigDenominator, 4);
    EXPECT_FALSE(transport.next(cHostPosition(), kBlock, kRate, update));
}

// A host reports a tempo that is no number, endless, zero, backwards or huge for two blocks; its
// position moves on as the tempo it reports says, at its real 120 bpm where that is no finite
// number. Playing straight on is continuous throughout, and a loop from there back to quarter 16
// is a jump, while the tempo is still bad or just after it came back.
TEST(cHostTransportTest, BadTempoNeitherHidesNorMakesJumps)
{
    const double step = 120.0 / 60.0 * kBlock / kRate;
    const double badTempos[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 0.0, -120.0, 1.0e300};
    constexpr int kBadFrom = 3; // blocks 3 and 4 carry the bad tempo
    constexpr int kBlocks = 9;
    for (const double bad : badTempos)
        for (const int loopAt : {0, 4, 5, 6}) // 0: no loop, the host plays straight on
        {
            SCOPED_TRACE(::testing::Message() << "tempo " << bad << ", loop at block " << loopAt);
            cHostTransport transport;
            cTransportUpdate update;
            double ppq = 20.0;
            double lastStep = step;
            ASSERT_TRUE(transport.next(playingAt(ppq), kBlock, kRate, update));
            for (int block = 1; block < kBlocks; ++block)
            {
                ppq = block == loopAt ? 16.0 : ppq + lastStep;
                cHostPosition position = playingAt(ppq);
                position.timeInSamples = int64_t{block} * kBlock; // the host's clock runs on whatever its tempo
                if (block == kBadFrom || block == kBadFrom + 1)
                    position.bpm = bad;
                lastStep = std::isfinite(position.bpm) ? position.bpm / 60.0 * kBlock / kRate : step;
                ASSERT_TRUE(transport.next(position, kBlock, kRate, update));
                EXPECT_EQ(update.jumped, block == loopAt) << "block " << block;
                EXPECT_DOUBLE_EQ(update.positionQuarterNotes, ppq) << "block " << block;
            }
        }
}

// A block whose position is no number is taken as continuous play, but the next real position
// cannot be measured against it: the plug is placed anew.
TEST(cHostTransportTest, PositionAfterANaNPositionJumps)
{
    cHostTransport transport;
    cTransportUpdate update;
    const double step = 120.0 / 60.0 * kBlock / kRate;
    ASSERT_TRUE(transport.next(playingAt(4.0), kBlock, kRate, update));
    ASSERT_TRUE(transport.next(playingAt(std::numeric_limits<double>::quiet_NaN()), kBlock, kRate, update));
    EXPECT_FALSE(update.jumped);
    ASSERT_TRUE(transport.next(playingAt(16.0), kBlock, kRate, update));
    EXPECT_TRUE(update.jumped) << "a loop back to 16 after the NaN block";
    ASSERT_TRUE(transport.next(playingAt(16.0 + step), kBlock, kRate, update));
    EXPECT_FALSE(update.jumped) << "then playing on";
}
