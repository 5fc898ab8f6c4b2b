#include "platform/effects/HostTempoFollower.h"

#include <gtest/gtest.h>

#include <cmath>

#include "EffectBlockTestSupport.h"

namespace
{

// A store with the engine's transport keys.
struct cTransport
{
    EffectTest::cEffectBench bench;

    void position(float beat, float fraction) const
    {
        bench.set("HostPositionBeat", beat);
        bench.set("HostPositionFrac", fraction);
    }
    void tempo(float bpm) const { bench.set("HostTempo", bpm); }
};

} // namespace

TEST(HostTempoFollowerTest, AdvancesAtTheTempoAndReturnsThePositionBeforeEachAdvance)
{
    cTransport transport;
    transport.tempo(120.0f);
    cHostTempoFollower follower(transport.bench.store);
    follower.secondsPerFrame = 1.0 / 48000.0;
    EXPECT_EQ(follower.rate, 2.0);

    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR(follower.advance(64), k * 64.0 / 48000.0 * 0.5, 1e-12) << "advance " << k;
    EXPECT_NEAR(follower.getRunningPosition(), 8 * 64.0 / 48000.0 * 0.5, 1e-12);
    EXPECT_NEAR(follower.getRunningPosition(), 0.005333, 1e-6);
    EXPECT_DOUBLE_EQ(follower.rate, 120.0 / 240.0);
}

TEST(HostTempoFollowerTest, RunsAt44100BeforeTheOwnerPrepares)
{
    cTransport transport;
    transport.tempo(90.0f);
    cHostTempoFollower follower(transport.bench.store);
    EXPECT_EQ(follower.advance(64), 0.0);
    EXPECT_NEAR(follower.advance(64), 64.0 / 44100.0 * 90.0 / 240.0, 1e-12);
}

// A crawling tempo all but stops the clock, so the distance to the host is what the test sets.
TEST(HostTempoFollowerTest, JumpsOnlyWhenAMovingHostIsAQuarterOfAHundredthBarAway)
{
    struct cCase
    {
        float fraction; // quarter notes past beat 0
        bool jumps;
    };
    for (const cCase c : {cCase{0.08f, false}, cCase{0.1f, true}, cCase{0.4f, true}})
    {
        cTransport transport;
        transport.tempo(1e-6f);
        cHostTempoFollower follower(transport.bench.store);
        EXPECT_EQ(follower.advance(64), 0.0);
        transport.position(0.0f, c.fraction);
        const double hostBars = static_cast<double>(c.fraction) * 0.25;
        EXPECT_NEAR(follower.advance(64), c.jumps ? hostBars : 0.0, 1e-9) << c.fraction;
    }
}

TEST(HostTempoFollowerTest, AStandingHostNeverPullsTheClockBack)
{
    cTransport transport;
    transport.tempo(120.0f);
    transport.position(3.0f, 0.0f);
    cHostTempoFollower follower(transport.bench.store);
    EXPECT_EQ(follower.advance(64), 0.75); // the first sight of the host is a move: the clock jumps
    double previous = 0.75;
    for (int k = 0; k < 5000; ++k)
    {
        const double position = follower.advance(64);
        EXPECT_GT(position, previous);
        previous = position;
    }
    EXPECT_GT(previous - 0.75, 1.0) << "the clock drifted far from the standing host and kept running";
}

TEST(HostTempoFollowerTest, AStoreWithoutTransportKeysReadsZero)
{
    const Model::pStore store = Model::createStore(16);
    cHostTempoFollower follower(store);
    EXPECT_EQ(follower.advance(64), 0.0);
    EXPECT_EQ(follower.rate, 0.0);
    EXPECT_EQ(follower.advance(64), 0.0);
}

// A tempo that is no number or not above 0, and a position that is no number, are passed over: the clock runs
// on at the last real tempo, stays finite, and follows the host again once real values return.
TEST(HostTempoFollowerTest, BadTransportValuesArePassedOverAndTheClockResyncs)
{
    const double perBatch = 64.0 / 44100.0 * 120.0 / 240.0;
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY, 0.0f, -120.0f})
    {
        SCOPED_TRACE(bad);
        cTransport transport;
        transport.tempo(120.0f);
        cHostTempoFollower follower(transport.bench.store);
        follower.advance(64);
        transport.tempo(bad);
        if (!std::isfinite(bad))
            transport.position(bad, 0.0f);
        double previous = follower.advance(64);
        for (int k = 0; k < 4; ++k)
        {
            const double position = follower.advance(64);
            ASSERT_TRUE(std::isfinite(position));
            EXPECT_NEAR(position - previous, perBatch, 1e-12) << "the clock runs on at 120 bpm";
            previous = position;
        }
        EXPECT_DOUBLE_EQ(follower.rate, 0.5);

        // Real values again: the host, two bars on, pulls the clock to itself.
        transport.tempo(60.0f);
        transport.position(8.0f, 0.0f);
        EXPECT_EQ(follower.advance(64), 2.0);
        EXPECT_NEAR(follower.advance(64), 2.0 + 64.0 / 44100.0 * 60.0 / 240.0, 1e-12);
    }
}
