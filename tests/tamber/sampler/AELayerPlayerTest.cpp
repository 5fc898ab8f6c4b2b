// The drum sampler's layer players: reading through the Catmull-Rom table,
// refills over short and failing reads, the stream's end, the drive, the EQ's
// gain updates, the tone stage and the stereo layers' matrix and locking.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "tamber/sampler/AELayerPlayer.h"
#include "tamber/sampler/AEVoiceFilter.h"
#include "tamber/sampler/RZAudioEngine.h"
#include "SamplePlayerTestSupport.h"
#include "../../utilities/AllocationCounter.h"

using namespace Block;
using PlayerTest::cVectorSupplier;
using PlayerTest::sourceValue;

namespace
{

// Long enough for its largest use, the amplitude, which has one value for two samples (32 for a
// batch of 64). As pitch or EQ envelope, the first 8 values are read, one for each 8 samples.
const float kOnes[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

/** Catmull-Rom weights of frames n-1 .. n+2 at fraction t, in double. */
void catmullRom(double t, double w[4])
{
    // The four weights sum to 1 for any t, so a constant signal passes unchanged. At t = 0 they
    // are 0, 1, 0, 0, which gives the source frame itself; at t = 0.5 they are -0.0625, 0.5625,
    // 0.5625, -0.0625.
    w[0] = -0.5 * t * (1 - t) * (1 - t);
    w[1] = 1 - 2.5 * t * t + 1.5 * t * t * t;
    w[2] = 0.5 * t + 2 * t * t - 1.5 * t * t * t;
    w[3] = -0.5 * t * t * (1 - t);
}

/** The source value of frame k of a vector supplier, 0 outside. */
double frameOf(const cVectorSupplier& s, int64_t k, int channel)
{
    // The range test comes before the cast to size_t, because a negative frame would turn into a
    // huge index. The left channel's length bounds both channels, so right must be at least as
    // long.
    if (k < 0 || k >= int64_t(s.left.size()))
        return 0.0;
    return channel == 0 ? s.left[size_t(k)] : s.right[size_t(k)];
}

/**
 * The reader written out: per group of four the step is min(pitch x ratio, 16) frames, the positions in 1/256
 * frame are frac + 256 step k, the table row is the position's low 8 bits (no interpolation between rows).
 */
struct ReferenceReader
{
    // The read position carried from batch to batch: a whole frame, which may be negative before
    // the sample starts, and below it a fraction in 1/256 frame, from 0 up to but not including
    // 256.
    int64_t frame = 0;
    float frac = 0.0f;

    // Writes one channel of 64 samples. For two channels at the same positions, call it with
    // advance false first and true last; advancing on both calls would make the second channel
    // read the following batch.
    void read(const cVectorSupplier& s, double ratio, const float pitch[8], int channel, double* out, bool advance)
    {
        float f = frac;
        for (int group = 0; group < 16; ++group)
        {
            // The product and the cap are taken in double and rounded to float once, since the
            // tests compare the resulting fraction exactly. One pitch value covers two groups,
            // that is 8 samples.
            const float step = float(std::min(double(pitch[group / 2]) * ratio, 16.0));
            for (int k = 0; k < 4; ++k)
            {
                // With f = 100 and a step of 1.5 frames, k = 1 gives 100 + 384 = 484: one whole
                // frame on (484 >> 8) and table row 228 (484 & 255). The cast truncates, which
                // equals rounding down because positions within the batch are not negative.
                const int32_t at = int32_t(f + step * 256.0f * float(k));
                const int64_t n = frame + (at >> 8);
                double w[4];
                catmullRom(double(at & 255) / 256.0, w);
                double v = 0.0;
                for (int tap = 0; tap < 4; ++tap)
                    v += w[tap] * frameOf(s, n - 1 + tap, channel);
                out[group * 4 + k] = v;
            }
            // Four samples at 256 units a frame make 1024 units for each frame of step.
            f += step * 1024.0f;
        }
        if (advance)
        {
            // Moves the whole frames into frame and keeps the rest. From f = 100, a batch at step
            // 1.5 covers 96 frames and ends at 24676; 24676 >> 8 is 96, which leaves the fraction
            // at 100 again.
            const int32_t whole = int32_t(f) >> 8;
            frame += whole;
            frac = f - float(whole) * 256.0f;
        }
    }
};

// Sets the position after the supplier is taken; frac is in 1/256 frame. The player counts as a
// user of the supplier until it is given another one or null, or releases it itself at the end of
// the stream.
void attach(cAELayerPlayer& player, cVectorSupplier& supplier, int32_t frame = 0, float frac = 0.0f)
{
    player.TakeSupplier(&supplier);
    player.fFrame = frame;
    player.fFrac = frac;
}

cAELayerRenderArgs plainArgs(const float* pitch, double rate = 1.0)
{
    // fAmpIsOne has to agree with fAmp, so a test that puts in its own amplitudes clears the flag
    // too. The pitch array is referenced, not copied, and must outlive the arguments. Fields not
    // set here keep their defaults, which include the tone stage's bypass.
    cAELayerRenderArgs args;
    args.fRate = rate;
    args.fPitch = pitch;
    args.fAmp = kOnes;
    args.fAmpIsOne = true;
    args.fEqEnv = kOnes;
    return args;
}

} // namespace

TEST(AELayerPlayerTest, TableRowZeroAndAUnitStepReproduceTheSource)
{
    // Row 0 has to be exactly 0, 1, 0, 0. The sample comparisons below use exact equality, and the
    // slightest weight on a neighbouring frame would break them.
    const cCubicRow* table = cubicInterpolationTable();
    EXPECT_EQ(table[0].fWeights[0], 0.0f);
    EXPECT_EQ(table[0].fWeights[1], 1.0f);
    EXPECT_EQ(table[0].fWeights[2], 0.0f);
    EXPECT_EQ(table[0].fWeights[3], 0.0f);

    cVectorSupplier supplier("s", 5000, 44100.0f);
    cAELayerPlayer player;
    attach(player, supplier);
    float l[64], r[64];
    for (int batch = 0; batch < 40; ++batch)
    {
        player.ReadChannels(1.0, kOnes, l, r);
        for (int n = 0; n < 64; ++n)
        {
            ASSERT_EQ(l[n], supplier.left[size_t(batch * 64 + n)]) << batch << " " << n;
            ASSERT_EQ(r[n], supplier.right[size_t(batch * 64 + n)]);
        }
    }
    // At step 1 each sample moves 256 units, so the fraction never leaves 0 and 40 batches end at
    // frame 2560, well inside the 5000 frames.
    EXPECT_EQ(player.fFrame, 40 * 64);
    EXPECT_EQ(player.fFrac, 0.0f);
    player.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, VariableRatesFollowTheCatmullRomReference)
{
    struct Case
    {
        float supplierRate;
        double rate;
        // One pitch factor for each 8 samples of the batch, multiplied onto the rate.
        float pitch[8];
        int32_t startFrame;
        // In 1/256 frame, so 255 is the last table row before the next frame. It need not be
        // whole: 12.5 reads row 12 at first, but the half still counts in later positions.
        float startFrac;
    };
    // The 0.01 row moves about 0.022 frames a sample, so neighbouring samples use nearby table
    // rows. The 40.0 row covers 12 x 1024 = 12288 frames at the cap, still within the 30000
    // supplied.
    const Case cases[] = {
        {44100.0f, 0.73, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0.0f},
        {48000.0f, 1.31, {1.0f, 1.05f, 1.1f, 1.2f, 1.3f, 1.2f, 0.9f, 0.5f}, 17, 100.0f},
        {22050.0f, 2.5, {2, 2, 2, 2, 2, 2, 2, 2}, 3, 255.0f},
        {96000.0f, 0.01, {1, 1, 1, 1, 1, 1, 1, 1}, 2000, 12.5f},
        {44100.0f, 40.0, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0.0f}, // capped at 16 frames per sample
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        cVectorSupplier supplier("s", 30000, c.supplierRate);
        cAELayerPlayer player;
        attach(player, supplier, c.startFrame, c.startFrac);
        ReferenceReader ref{c.startFrame, c.startFrac};
        // The reciprocal of 44100 is rounded to float before it is widened. The positions are
        // compared exactly below, so the reference needs this rounding too; a reciprocal taken in
        // double could end on a different fraction.
        const double ratio = double(c.supplierRate) * double(1.0f / 44100.0f) * c.rate;
        float l[64], r[64];
        double el[64], er[64];
        for (int batch = 0; batch < 12; ++batch)
        {
            player.ReadChannels(c.rate, c.pitch, l, r);
            // The left channel is read without moving the reference, then the right one moves it,
            // so both come from the positions of the player's single call.
            ref.read(supplier, ratio, c.pitch, 0, el, false);
            ref.read(supplier, ratio, c.pitch, 1, er, true);
            for (int n = 0; n < 64; ++n)
            {
                ASSERT_NEAR(l[n], el[n], 1e-5) << batch << " " << n;
                ASSERT_NEAR(r[n], er[n], 1e-5) << batch << " " << n;
            }
            // Positions are compared exactly although the samples have a tolerance: a position
            // error would be carried into the following batches and grow.
            ASSERT_EQ(player.fFrame, ref.frame);
            ASSERT_EQ(player.fFrac, ref.frac);
        }
        player.TakeSupplier(nullptr);
    }
    // The cap: 16 frames per output sample, a whole batch 1024 frames, fraction 0 (exact source frames).
    cVectorSupplier supplier("s", 5000, 44100.0f);
    cAELayerPlayer player;
    attach(player, supplier);
    float l[64], r[64];
    // A rate of 1000 is far over the cap, so the batch advances 64 x 16 frames whatever the exact
    // rate.
    player.ReadChannels(1000.0, kOnes, l, r);
    EXPECT_EQ(player.fFrame, 1024);
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(l[n], supplier.left[size_t(16 * n)]);
    player.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, NegativeStartReadsZerosThenTheSampleExactly)
{
    cVectorSupplier supplier("s", 1000, 44100.0f);
    supplier.grid = 256; // aligned starts lie before negative positions too
    cAELayerPlayer player;
    // Outputs 0 to 9 fall on frames -10 to -1 and output 10 on frame 0. With the fraction at 0 the
    // neighbouring frames have weight 0, so nothing of frame 0 leaks into output 9.
    attach(player, supplier, -10);
    float l[64], r[64];
    player.ReadChannels(1.0, kOnes, l, r);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(l[n], 0.0f) << n;
    for (int n = 10; n < 64; ++n)
        EXPECT_EQ(l[n], supplier.left[size_t(n - 10)]) << n;
    player.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, ShortReadsGiveTheSameOutputAsWholeReads)
{
    cVectorSupplier raw("raw", 20000, 48000.0f);
    cVectorSupplier compressed("compressed", 20000, 48000.0f);
    // The same content as the raw supplier, but a refill now needs several reads. Differences in
    // the output can then come only from how the player joins the pieces.
    compressed.chunk = 300; // a read stops at each cluster's end
    compressed.grid = 300;
    cAELayerPlayer a, b;
    attach(a, raw, -5, 30.0f);
    attach(b, compressed, -5, 30.0f);
    const float pitch[8] = {1.0f, 1.2f, 1.4f, 1.6f, 1.8f, 2.0f, 2.2f, 2.4f};
    float la[64], ra[64], lb[64], rb[64];
    // The mean step is 1.7 x 1.7 x 48000 / 44100, about 3.15 frames, so 60 batches cover some
    // 12000 of the 20000 frames. They cross about 40 chunk borders without reaching the end.
    for (int batch = 0; batch < 60; ++batch)
    {
        a.ReadChannels(1.7, pitch, la, ra);
        b.ReadChannels(1.7, pitch, lb, rb);
        for (int n = 0; n < 64; ++n)
        {
            ASSERT_EQ(la[n], lb[n]) << batch << " " << n;
            ASSERT_EQ(ra[n], rb[n]) << batch << " " << n;
        }
    }
    // Every refill asks for the next 32768 frames at priority 1 from its aligned start.
    ASSERT_FALSE(compressed.requests.empty());
    for (const auto& request : compressed.requests)
    {
        EXPECT_EQ(request.priority, 1);
        EXPECT_EQ(request.count, 32768);
        // In C++ the remainder keeps the sign of the offset. Adding 300 brings it into 0 to 299,
        // so an offset of -300 counts as aligned and one of -5 gives 295.
        EXPECT_EQ(((request.offset % 300) + 300) % 300, 0);
    }
    a.TakeSupplier(nullptr);
    b.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, AFailingSupplierGivesZerosWithoutHanging)
{
    cVectorSupplier supplier("s", 20000, 44100.0f);
    // The read position still has to advance while no data comes. A player that waited for the
    // missing frames, or repeated the read until it succeeded, would not finish this loop in time.
    supplier.failReads = true;
    supplier.grid = 128;
    cAELayerPlayer player;
    attach(player, supplier, 50);
    const auto start = std::chrono::steady_clock::now();
    float l[64], r[64];
    for (int batch = 0; batch < 100; ++batch)
    {
        player.ReadChannels(3.3, kOnes, l, r);
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(l[n], 0.0f);
    }
    // The limit is wide enough for a slow machine. The read count below is the finer check: 100
    // batches of 16 groups allow at most one read for each group of four samples.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // One read per refill at most: the player never asks again for frames that did not come.
    EXPECT_LE(supplier.reads, 100 * 16);
    player.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, MonoLayerDeliversTheLastBatchAndReleasesAtTheEnd)
{
    cVectorSupplier supplier("s", 100, 44100.0f);
    cAEMonoLayer layer;
    // The coefficient has no effect here: gain and balance start at the targets passed to Render,
    // so the output can be compared with the source exactly.
    layer.fRampCoef = 0.0056828f;
    layer.fPlayer.fGain = 1.0f;
    layer.fPlayer.fBalance = 0.0f;
    attach(layer.fPlayer, supplier);
    EXPECT_EQ(supplier.useCount, 1);
    const cAELayerRenderArgs args = plainArgs(kOnes);
    float out[64] = {};
    ASSERT_TRUE(layer.Render(args, 1.0f, 0.0f, out));
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(out[n], supplier.left[size_t(n)]);
    // The position is now 64 of 100 frames, so the layer still holds the supplier.
    EXPECT_EQ(supplier.useCount, 1);
    float second[64] = {};
    // This batch runs from frame 64 to 128 and passes the end at 100. It must still return true,
    // or the caller would drop the last 36 frames.
    ASSERT_TRUE(layer.Render(args, 1.0f, 0.0f, second));
    for (int n = 0; n < 36; ++n)
        EXPECT_EQ(second[n], supplier.left[size_t(64 + n)]);
    for (int n = 37; n < 64; ++n)
        EXPECT_EQ(second[n], 0.0f) << "past the end the supplier's zeros";
    EXPECT_EQ(supplier.useCount, 0) << "released at the batch's end";
    EXPECT_EQ(layer.fPlayer.fSupplier, nullptr);
    float third[64] = {};
    // With no supplier and nothing ringing in the tone stage the layer reports that it is
    // finished.
    EXPECT_FALSE(layer.Render(args, 1.0f, 0.0f, third));

    // A voice that is no longer alive releases at once and writes nothing.
    cVectorSupplier other("o", 1000, 44100.0f);
    attach(layer.fPlayer, other);
    cAELayerRenderArgs dead = args;
    // The supplier is fresh and has data left, so only this flag can cause the release.
    dead.fAlive = false;
    EXPECT_FALSE(layer.Render(dead, 1.0f, 0.0f, third));
    EXPECT_EQ(other.useCount, 0);
}

TEST(AELayerPlayerTest, MonoBalanceAndGainRamp)
{
    cVectorSupplier supplier("s", 5000, 44100.0f);
    struct Case
    {
        float balance;
        // Expected channel weights, 1 - balance for the left and balance for the right: 0.25 gives
        // 0.75 and 0.25. The two sum to 1, so the middle position halves each channel.
        double wl, wr;
    };
    for (const Case& c : {Case{0.5f, 0.5, 0.5}, Case{0.0f, 1.0, 0.0}, Case{1.0f, 0.0, 1.0}, Case{0.25f, 0.75, 0.25}})
    {
        cAELayerPlayer player;
        attach(player, supplier);
        // Gain and balance start at their targets, which keeps the ramp out of the weight check.
        player.fGain = 0.8f;
        player.fBalance = c.balance;
        float out[64];
        player.ReadMixed(1.0, kOnes, 0.8f, c.balance, 0.01f, out);
        for (int n = 0; n < 64; ++n)
            ASSERT_NEAR(out[n], 0.8 * (c.wl * supplier.left[size_t(n)] + c.wr * supplier.right[size_t(n)]), 1e-6);
        player.TakeSupplier(nullptr);
    }
    // Ramp: per group of four delta = (target - current) c, sample k at current + delta k / 4.
    cAELayerPlayer player;
    attach(player, supplier);
    player.fGain = 0.0f;
    player.fBalance = 0.0f;
    const float c = 0.05f;
    float out[64];
    // The gain starts at 0 with target 1. The first group has delta 0.05 and uses 0, 0.0125, 0.025
    // and 0.0375; the second starts at 0.05 with delta 0.0475. After 16 groups the gain is 1 -
    // 0.95^16, about 0.56.
    player.ReadMixed(1.0, kOnes, 1.0f, 0.0f, c, out);
    double gain = 0.0;
    for (int group = 0; group < 16; ++group)
    {
        const double delta = (1.0 - gain) * c;
        for (int k = 0; k < 4; ++k)
        {
            const int n = group * 4 + k;
            ASSERT_NEAR(out[n], (gain + delta * k / 4.0) * supplier.left[size_t(n)], 1e-6) << n;
        }
        // The group's full delta is added after its four samples, so the next group starts one
        // step above the last sample and the ramp has no jump.
        gain += delta;
    }
    EXPECT_NEAR(player.fGain, gain, 1e-6);
    // Within 0.0001 of the target the gain snaps to it at the batch's start.
    player.fGain = 0.99995f;
    // The distance of 0.00005 is under the limit. Without the snap the gain would close only a
    // twentieth of it with each group and would not be exactly 1 here.
    player.ReadMixed(1.0, kOnes, 1.0f, 0.0f, c, out);
    EXPECT_EQ(player.fGain, 1.0f);
    player.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, DriveCurve)
{
    // The start values are ones the function must overwrite, so a missing write shows up as -1.
    float k = -1.0f, m = -1.0f;
    driveTerms(0.0f, k, m);
    EXPECT_EQ(k, 0.0f);
    float signal[64];
    for (int n = 0; n < 64; ++n)
        signal[n] = std::sin(0.2f * n) * 3.0f;
    float copy[64];
    std::copy(signal, signal + 64, copy);
    applyDrive(0.0f, signal);
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(signal[n], copy[n]);

    driveTerms(0.5f, k, m);
    EXPECT_NEAR(k, 5.0, 1e-5);
    EXPECT_NEAR(m, 0.3625, 1e-6);
    std::fill(signal, signal + 64, 0.5f);
    applyDrive(0.5f, signal);
    // The curve is (k + 1) x / (k |x| + 1), then the makeup: 3 / 3.5 x 0.3625 = 0.3107.
    EXPECT_NEAR(signal[0], 6.0 * 0.5 / (0.5 * 5.0 + 1.0) * 0.3625, 1e-6);
    EXPECT_NEAR(signal[0], 0.3107, 1e-4);

    // Full drive, in single precision as the law is written: k about 883000, makeup 0.15.
    driveTerms(1.0f, k, m);
    // The subtraction from 1 leaves about 1.13e-6, only some 19 steps of a float just below 1. One
    // rounding step more or less moves k by about 5 percent, so the expected value has to be
    // computed in float and in this order.
    const float d1 = 0.99999f;
    const float expectedK = 1.0f / (1.0f - 0.9f * d1 / (0.79999995f * d1 + 1.0f - 0.9f));
    EXPECT_NEAR(k, expectedK, expectedK * 1e-3);
    EXPECT_NEAR(k, 883000.0, 2000.0);
    EXPECT_GT(k, 5e5);
    EXPECT_NEAR(m, 0.15, 1e-6);
    // The inputs run from -9.6 to 9.3. With k this large any non-zero input lands almost at full
    // scale, so the output is bounded by the makeup of 0.15, with a little room for rounding.
    for (int n = 0; n < 64; ++n)
        signal[n] = (n - 32) * 0.3f;
    applyDrive(1.0f, signal);
    for (int n = 0; n < 64; ++n)
        EXPECT_LE(std::fabs(signal[n]), 0.1501f) << n;
}

TEST(AELayerPlayerTest, ToneStageBypassAndRun)
{
    cVectorSupplier supplier("s", 5000, 44100.0f);
    float amp[32];
    // A falling amplitude with one value for two samples: samples 0 and 1 get 1, samples 62 and 63
    // get 1 - 31/64. An index slipped by one would show in the output.
    for (int i = 0; i < 32; ++i)
        amp[i] = 1.0f - i / 64.0f;
    for (bool bypass : {true, false})
    {
        SCOPED_TRACE(bypass);
        cAEMonoLayer layer;
        layer.fRampCoef = 0.01f;
        layer.fPlayer.fBalance = 0.0f;
        attach(layer.fPlayer, supplier);
        // The states start away from 0, so the bypass has to clear them and the running stage has
        // to continue from them.
        layer.fToneLow = 0.3f;
        layer.fToneHigh = 0.2f;
        cAELayerRenderArgs args = plainArgs(kOnes);
        args.fAmp = amp;
        args.fAmpIsOne = false;
        args.fToneA = bypass ? 1.0f : 0.3f;
        args.fToneB = bypass ? 0.0f : 0.01f;
        float out[64] = {};
        ASSERT_TRUE(layer.Render(args, 1.0f, 0.0f, out));
        // The expected stage is a low-pass minus a second, slower low-pass of the first one's
        // output. That removes the highs by the first and the lows by the second.
        double low = 0.3, high = 0.2;
        for (int n = 0; n < 64; ++n)
        {
            double x = supplier.left[size_t(n)] * double(amp[n / 2]);
            if (bypass)
            {
                ASSERT_NEAR(out[n], x, 1e-7);
                continue;
            }
            // The offset is added on the first sample of each group of four, after the amplitude
            // and before the low-pass.
            if (n % 4 == 0)
                x += 1e-9;
            low += 0.3 * (x - low);
            high += 0.01 * (low - high);
            ASSERT_NEAR(out[n], low - high, 1e-6) << n;
        }
        if (bypass)
        {
            // Cleared states mean that switching the stage on again later starts from silence and
            // not from an old signal.
            EXPECT_EQ(layer.fToneLow, 0.0f);
            EXPECT_EQ(layer.fToneHigh, 0.0f);
        }
        else
            EXPECT_NEAR(layer.fToneHigh, high, 1e-6);
        layer.fPlayer.TakeSupplier(nullptr);
    }
    // Silence alone still runs the stage: the offset reaches its states.
    cAEMonoLayer silent;
    // No supplier is attached, so this state alone decides whether the layer goes on. It is judged
    // as the batch begins: with b at 0.5, 64 samples leave next to nothing of the 0.5.
    silent.fToneHigh = 0.5f;
    cAELayerRenderArgs args = plainArgs(kOnes);
    args.fToneA = 0.5f;
    args.fToneB = 0.5f;
    float out[64] = {};
    EXPECT_TRUE(silent.Render(args, 1.0f, 0.0f, out)) << "a ringing tone stage keeps the layer on";
    // Small enough to count as silence. The state is then set to 0, so no tiny rest remains for
    // later batches.
    silent.fToneHigh = 0.0000005f;
    EXPECT_FALSE(silent.Render(args, 1.0f, 0.0f, out));
    EXPECT_EQ(silent.fToneHigh, 0.0f);
}

TEST(AELayerPlayerTest, EqBandsUpdateOnlyWhenTheirGainChanges)
{
    cAEEqBank bank;
    bank.fBandOn[2] = true;
    bank.fBandOn[7] = true;
    biquadDesign(bank.fBands[2], kBiquadPeakingDb, 0.05f, 0.7f, 6.0f);
    biquadDesign(bank.fBands[7], kBiquadPeakingDb, 0.2f, 1.5f, 3.0f);
    bank.fBandGain[2] = 6.0f;
    bank.fBandGain[7] = 3.0f;
    // The render's gain is -gain x envelope: with the envelope at 1, band 2 set to -6 dB is current.
    bank.fBandGainApplied[2] = -6.0f;
    // The coefficients band 2 has once it stands at -6 dB, kept aside so that they can be restored
    // after the check with the marked b1.
    cBiquadCoeffs minusSix = bank.fBands[2];
    biquadUpdate(minusSix, kBiquadPeakingDb, -6.0f);
    bank.fBands[2] = minusSix;
    bank.fBands[2].b1 = 12345.0f; // a recompute would overwrite this
    // A gain the render will not ask for, so band 7 must be recomputed. With the envelope at 1 it
    // goes to -3.
    bank.fBandGainApplied[7] = 99.0f;

    float env[8] = {1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f};
    cAEEqState states[4];
    float data[4][64] = {};
    float* signals[4] = {data[0], data[1], data[2], data[3]};
    // Stop the sentinel from blowing up: a zero signal.
    runEqBank(bank, states, signals, 4, kOnes, false);
    EXPECT_EQ(bank.fBands[2].b1, 12345.0f) << "same G: not recomputed";
    cBiquadCoeffs expected7 = bank.fBands[7];
    biquadUpdate(expected7, kBiquadPeakingDb, -3.0f);
    EXPECT_EQ(bank.fBands[7].b0, expected7.b0);
    EXPECT_EQ(bank.fBandGainApplied[7], -3.0f);

    bank.fBands[2] = minusSix;
    // The envelope falls from 1 to 0.5 at sample 32. Band 2 first matches its applied -6 and is
    // then recomputed for -3, which is the value left in the bank afterwards.
    runEqBank(bank, states, signals, 4, env, false);
    cBiquadCoeffs minusThree = minusSix;
    biquadUpdate(minusThree, kBiquadPeakingDb, -3.0f);
    EXPECT_EQ(bank.fBands[2].b0, minusThree.b0);
    EXPECT_EQ(bank.fBandGainApplied[2], -3.0f);

    // The filtering itself: bands in series, each y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
    cAEEqState state;
    float x[64];
    // The added impulse at sample 0 excites all frequencies, so wrong coefficients show beyond the
    // sine's own frequency.
    for (int n = 0; n < 64; ++n)
        x[n] = std::sin(0.37 * n) + (n == 0 ? 1.0f : 0.0f);
    double ref[64];
    for (int n = 0; n < 64; ++n)
        ref[n] = x[n];
    // The second band filters the first one's output, in rising band order. Both were left at half
    // gain by the run before, and the envelope below stays at 0.5, so the coefficients are
    // constant over the batch.
    for (int band : {2, 7})
    {
        const cBiquadCoeffs& c = bank.fBands[band];
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (int n = 0; n < 64; ++n)
        {
            const double y = c.b0 * ref[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
            // The older values are moved before the newer ones are overwritten; the comma operator
            // guarantees this order.
            x2 = x1, x1 = ref[n], y2 = y1, y1 = y;
            ref[n] = y;
        }
    }
    float* one[1] = {x};
    const float same[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    runEqBank(bank, &state, one, 1, same, true);
    for (int n = 0; n < 64; ++n)
        EXPECT_NEAR(x[n], ref[n], 1e-4) << n;
}

TEST(AELayerPlayerTest, StereoLayerWithoutSecondSupplierFeedsOnlyTheFirstOutputs)
{
    cVectorSupplier supplier("a", 5000, 44100.0f);
    cAEStereoLayer layer;
    attach(layer.fPlayerA, supplier);
    // Of the four gains, the first two mix A's left and right into output 0 and the last two mix
    // them into output 1. All four differ, so swapped entries would be noticed.
    const float ta[4] = {0.5f, 0.25f, 0.125f, 1.0f};
    const float tb[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // Current gains at their targets (order: A1 o0, A2 o0, B1 o2, B2 o2, A1 o1, A2 o1, B1 o3, B2 o3).
    const float current[8] = {ta[0], ta[1], tb[0], tb[1], ta[2], ta[3], tb[2], tb[3]};
    std::copy(current, current + 8, layer.fGains);
    for (int s = 0; s < 4; ++s)
        layer.fToneLow[s] = layer.fToneHigh[s] = 0.25f;
    float o[4][64] = {};
    float* const out[4] = {o[0], o[1], o[2], o[3]};
    // B has no supplier although its gains are 1. Outputs 2 and 3 are fed by B alone and must stay
    // exactly 0.
    ASSERT_TRUE(layer.Render(plainArgs(kOnes), ta, tb, 0.5f, out));
    for (int s = 0; s < 4; ++s)
    {
        EXPECT_EQ(layer.fToneLow[s], 0.0f) << "a = 1 and b = 0 bypass the tone stage and zero its states";
        EXPECT_EQ(layer.fToneHigh[s], 0.0f);
    }
    for (int n = 0; n < 64; ++n)
    {
        const double a1 = supplier.left[size_t(n)], a2 = supplier.right[size_t(n)];
        ASSERT_NEAR(o[0][n], 0.5 * a1 + 0.25 * a2, 1e-6) << n;
        ASSERT_NEAR(o[1][n], 0.125 * a1 + 1.0 * a2, 1e-6) << n;
        ASSERT_EQ(o[2][n], 0.0f);
        ASSERT_EQ(o[3][n], 0.0f);
    }
    layer.fPlayerA.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, StereoGainsRampPerGroupAndSnap)
{
    cAEStereoLayer layer;
    float data[4][64];
    // Signal s is the constant s + 1, so each output shows directly which signals were mixed in
    // and with what gain.
    for (int s = 0; s < 4; ++s)
        for (int n = 0; n < 64; ++n)
            data[s][n] = float(s + 1);
    const float* const signals[4] = {data[0], data[1], data[2], data[3]};
    const float targets[8] = {1, 0, 0, 2, 0, 1, 1, 0};
    float o[4][64] = {};
    float* const out[4] = {o[0], o[1], o[2], o[3]};
    const float c = 0.1f;
    layer.MixRamped(signals, targets, c, out);
    double g[8] = {};
    for (int group = 0; group < 16; ++group)
    {
        for (int j = 0; j < 8; ++j)
            g[j] = g[j] * (1 - c) + c * targets[j];
        // The last sample of a group already has the group's full new gain, unlike the mono ramp,
        // whose last sample is at three quarters of the step. In the first group output 0 reaches
        // 0.1 x 1 and output 2 reaches 0.2 x 4 = 0.8.
        const int n = group * 4 + 3;
        EXPECT_NEAR(o[0][n], g[0] * 1 + g[1] * 2, 1e-5);
        EXPECT_NEAR(o[2][n], g[2] * 3 + g[3] * 4, 1e-5);
        EXPECT_NEAR(o[1][n], g[4] * 1 + g[5] * 2, 1e-5);
        EXPECT_NEAR(o[3][n], g[6] * 3 + g[7] * 4, 1e-5);
    }
    layer.fGains[0] = 0.99995f;
    // With a coefficient of 0 the ramp itself cannot move the gain, so only the snap can bring it
    // to 1.
    layer.MixRamped(signals, targets, 0.0f, out);
    EXPECT_EQ(layer.fGains[0], 1.0f);
}

TEST(AELayerPlayerTest, PlayerBFollowsPlayerA)
{
    cVectorSupplier a("a", 5000, 44100.0f);
    // B has half of A's sample rate. If B used its own rate it would advance at half the speed,
    // which the position checks below would catch.
    cVectorSupplier b("b", 5000, 22050.0f);
    b.chunk = 77;
    b.grid = 77;
    // Scaling by -2 makes B's left channel unlike A's, so exchanged signals cannot pass.
    for (float& v : b.left)
        v *= -2.0f;
    cAEStereoLayer layer;
    attach(layer.fPlayerA, a, 3, 64.0f);
    attach(layer.fPlayerB, b, 900, 0.0f); // B's own position is not used
    const float pitch[8] = {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};
    ReferenceReader ref{3, 64.0f};
    const double ratio = 44100.0 * double(1.0f / 44100.0f) * 0.9;
    float s[4][64];
    float* const signals[4] = {s[0], s[1], s[2], s[3]};
    for (int batch = 0; batch < 10; ++batch)
    {
        layer.ReadLocked(0.9, pitch, signals);
        double ea[64], eb[64];
        // A copy reads A's signal and is then dropped, while ref reads B from the same start and
        // moves on. The position thus advances once for each batch.
        ReferenceReader at = ref;
        at.read(a, ratio, pitch, 0, ea, false);
        ref.read(b, ratio, pitch, 0, eb, true);
        for (int n = 0; n < 64; ++n)
        {
            ASSERT_NEAR(s[0][n], ea[n], 1e-5);
            ASSERT_NEAR(s[2][n], eb[n], 1e-5) << "B reads at A's positions and rate";
        }
        ASSERT_EQ(layer.fPlayerA.fFrame, ref.frame);
        // B started at frame 900, so equality shows that its position is replaced by A's in the
        // first batch.
        ASSERT_EQ(layer.fPlayerB.fFrame, ref.frame);
        ASSERT_EQ(layer.fPlayerB.fFrac, ref.frac);
    }
    layer.fPlayerA.TakeSupplier(nullptr);
    layer.fPlayerB.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, StereoToneStageAndRelease)
{
    cVectorSupplier a("a", 40, 44100.0f);
    cAEStereoLayer layer;
    attach(layer.fPlayerA, a);
    const float ta[4] = {1, 0, 0, 1};
    const float tb[4] = {1, 0, 0, 1};
    // Entries 0 and 5 take A's left to output 0 and A's right to output 1. They start at their
    // targets; the remaining gains from A are 0 in both, so no ramp of A's signals affects the
    // comparison.
    for (int j : {0, 5})
        layer.fGains[j] = 1.0f;
    cAELayerRenderArgs args = plainArgs(kOnes);
    args.fToneA = 0.4f;
    args.fToneB = 0.02f;
    float o[4][64] = {};
    float* const out[4] = {o[0], o[1], o[2], o[3]};
    ASSERT_TRUE(layer.Render(args, ta, tb, 0.5f, out));
    EXPECT_EQ(a.useCount, 0) << "the stream ended inside the batch";
    double low = 0, high = 0;
    for (int n = 0; n < 64; ++n)
    {
        // The 40 frames end inside the batch and zeros follow, through which the tone stage keeps
        // running.
        double x = n < 40 ? a.left[size_t(n)] : 0.0;
        if (n % 4 == 0)
            x += 1e-9;
        low += 0.4 * (x - low);
        high += 0.02 * (low - high);
        ASSERT_NEAR(o[0][n], low - high, 1e-6) << n;
    }
    // Nothing left to read: the tone stage still rings, then the layer stops.
    int batches = 0;
    // Each batch leaves about 0.98^64 = 0.27 of the slower state, so a moderate number of batches
    // is enough. The limit ends the loop if the layer never stops, and the check below then fails.
    while (layer.Render(args, ta, tb, 0.5f, out) && batches < 100000)
        ++batches;
    EXPECT_GT(batches, 0);
    EXPECT_LT(batches, 100000);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(layer.fToneHigh[s], 0.0f);
}

TEST(AELayerPlayerTest, RendersAllocateNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "no allocation count in this build";
    cVectorSupplier mono("m", 100000, 48000.0f);
    cVectorSupplier stereo("s", 100000, 44100.0f);
    // At these rates 200 batches cover some 18000 mono and 16600 stereo frames. With chunks of
    // 4096 the refill path therefore runs repeatedly inside the measured loop.
    mono.chunk = stereo.chunk = 4096;
    mono.grid = stereo.grid = 4096;
    // The supplier records the requests in a vector. Without the reserved space its growth would
    // be counted against the renders.
    mono.requests.reserve(10000);
    stereo.requests.reserve(10000);
    auto voice = std::make_unique<cAEVoice>(nullptr);
    voice->Prepare(44100.0f);
    attach(voice->fMonoLayer.fPlayer, mono);
    attach(voice->fStereoLayers[0].fPlayerA, stereo);
    attach(voice->fStereoLayers[0].fPlayerB, stereo);
    cAEEnvelopeShape shape;
    cAEFilterInputs in;
    in.fType = 1.0f;
    in.fEnvShape = &shape;
    voice->fEqBanks[0].fBandOn[0] = true;
    voice->fEqBanks[0].fBandGain[0] = 3.0f;
    biquadDesign(voice->fEqBanks[0].fBands[0], kBiquadPeakingDb, 0.1f, 1.0f, 3.0f);
    cAELayerRenderArgs args = plainArgs(kOnes, 1.3);
    args.fFilterOn = true;
    // This type and the interval below match the filter steps computed in the loop, where type and
    // interval are passed separately.
    args.fFilterType = 1;
    args.fVoice = voice.get();
    args.fInterval = 4;
    args.fEqOn = true;
    args.fEqBank = &voice->fEqBanks[0];
    args.fToneA = 0.5f;
    args.fToneB = 0.01f;
    args.fDrive = 0.3f;
    const float ta[4] = {1, 0, 0, 1};
    float o[5][64] = {};
    float* const out[4] = {o[1], o[2], o[3], o[4]};
    // Counting starts here, after the setup that allocates, such as the voice and the reserved
    // vectors.
    cAllocationCountScope scope;
    for (int batch = 0; batch < 200; ++batch)
    {
        // The steps are computed before the two renders that use them, in each batch. They are
        // part of the measured work and must not allocate either.
        updateFilterSteps(*voice, in, 0.0f, 4);
        voice->fMonoLayer.Render(args, 1.0f, 0.5f, o[0]);
        voice->fStereoLayers[0].Render(args, ta, ta, 0.1f, out);
    }
    EXPECT_EQ(scope.count(), 0);
}

TEST(AELayerPlayerTest, RendersRunEqThenDriveThenFilterOnWhatWasRead)
{
    // The chain of each layer, checked against the stages run one by one on the read signal.
    cVectorSupplier supplier("s", 5000, 44100.0f);
    auto voice = std::make_unique<cAEVoice>(nullptr);
    voice->Prepare(44100.0f);
    cAEEnvelopeShape shape;
    cAEFilterInputs in;
    in.fType = 30.0f;
    in.fEnvShape = &shape;
    // An interval of 64 gives one filter step for the whole batch, so the expected filter below
    // has one constant pole. The interval in the arguments has to be the same.
    updateFilterSteps(*voice, in, 0.0f, 64);
    cAEEqBank bank;
    bank.fBandOn[0] = true;
    bank.fBandGain[0] = -4.0f;
    biquadDesign(bank.fBands[0], kBiquadPeakingDb, 0.05f, 1.0f, -4.0f);
    // Copied before the render, because rendering recomputes the coefficients: the band is
    // designed at -4 dB, but the render asks for +4. The reference run must make the same update
    // from the same start.
    cAEEqBank bankCopy = bank;

    cAELayerRenderArgs args = plainArgs(kOnes);
    args.fFilterOn = true;
    args.fFilterType = 30;
    args.fVoice = voice.get();
    args.fInterval = 64;
    args.fDrive = 0.5f;
    args.fEqOn = true;
    args.fEqBank = &bank;

    // Mono: read mixed (balance 0: the first channel), EQ with the flush, drive, one-pole low-pass.
    cAEMonoLayer mono;
    mono.fRampCoef = 0.01f;
    mono.fPlayer.fBalance = 0.0f;
    attach(mono.fPlayer, supplier);
    float out[64] = {};
    ASSERT_TRUE(mono.Render(args, 1.0f, 0.0f, out));
    {
        const double e = voice->fOnePoleSteps[0].fPole;
        float x[64];
        for (int n = 0; n < 64; ++n)
            x[n] = supplier.left[size_t(n)];
        cAEEqState eq;
        float* one[1] = {x};
        runEqBank(bankCopy, &eq, one, 1, kOnes, true);
        double y = 0.0;
        for (int n = 0; n < 64; ++n)
        {
            // The drive of 0.5 written out, with k = 5 and makeup 0.3625. It works on the
            // equalised signal and feeds the filter; as it is not linear, another order of the
            // stages would give other values.
            const double driven = 6.0 * x[n] / (std::fabs(x[n]) * 5.0 + 1.0) * 0.3625;
            y = (1.0 - e) * driven + e * y;
            ASSERT_NEAR(out[n], y, 1e-5) << n;
        }
    }
    mono.fPlayer.TakeSupplier(nullptr);

    // Stereo with player A only: the drive reaches A's signals; B's silent signals stay silent through the
    // filter, so o2 and o3 stay 0.
    bank = bankCopy;
    cAEStereoLayer stereo;
    attach(stereo.fPlayerA, supplier);
    const float ta[4] = {1, 0, 0, 1};
    const float tb[4] = {1, 0, 0, 1};
    // The gains start at their targets in the layer's own order, not that of ta and tb. A's left
    // then goes to output 0 alone and its right to output 1 alone, so each output can be compared
    // with one channel.
    const float current[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    std::copy(current, current + 8, stereo.fGains);
    float o[4][64] = {};
    float* const outs[4] = {o[0], o[1], o[2], o[3]};
    ASSERT_TRUE(stereo.Render(args, ta, tb, 0.5f, outs));
    {
        const double e = voice->fOnePoleSteps[0].fPole;
        float x[2][64];
        for (int n = 0; n < 64; ++n)
        {
            x[0][n] = supplier.left[size_t(n)];
            x[1][n] = supplier.right[size_t(n)];
        }
        cAEEqState eq[2];
        float* two[2] = {x[0], x[1]};
        runEqBank(bankCopy, eq, two, 2, kOnes, false);
        for (int c = 0; c < 2; ++c)
        {
            // The filter memory starts at 0 for each channel, so neither the other channel nor the
            // earlier mono render may leave anything in it.
            double y = 0.0;
            for (int n = 0; n < 64; ++n)
            {
                const double driven = 6.0 * x[c][n] / (std::fabs(x[c][n]) * 5.0 + 1.0) * 0.3625;
                y = (1.0 - e) * driven + e * y;
                ASSERT_NEAR(o[c][n], y, 1e-5) << c << " " << n;
            }
        }
        for (int n = 0; n < 64; ++n)
        {
            ASSERT_EQ(o[2][n], 0.0f);
            ASSERT_EQ(o[3][n], 0.0f);
        }
    }
    stereo.fPlayerA.TakeSupplier(nullptr);
}

TEST(AELayerPlayerTest, EqOnFourSignalsEqualsOneByOne)
{
    cAEEqBank bank;
    // Bands that are not adjacent, with gains of 2, 5 and 13 dB and different frequencies, so
    // mixing up two bands changes the result.
    for (int b : {0, 3, 11})
    {
        bank.fBandOn[b] = true;
        bank.fBandGain[b] = 2.0f + b;
        biquadDesign(bank.fBands[b], kBiquadPeakingDb, 0.01f + 0.03f * b, 0.8f, 2.0f + b);
    }
    // Taken before the first run, since that run leaves the bank at the envelope's last gains.
    cAEEqBank single = bank;
    // The envelope changes within the batch, so coefficients are recomputed between blocks of 8
    // samples. All four signals must get each update at the same sample.
    const float env[8] = {1.0f, 0.9f, 0.8f, 0.8f, 0.5f, 0.2f, 0.1f, 0.0f};
    float four[4][64], one[4][64];
    for (int s = 0; s < 4; ++s)
        for (int n = 0; n < 64; ++n)
            four[s][n] = one[s][n] = std::sin(0.11f * (s + 1) * n) + (n == s ? 1.0f : 0.0f);
    cAEEqState fourStates[4], oneStates[4];
    float* const signals[4] = {four[0], four[1], four[2], four[3]};
    runEqBank(bank, fourStates, signals, 4, env, false);
    for (int s = 0; s < 4; ++s)
    {
        float* sig[1] = {one[s]};
        cAEEqBank copy = single; // the same gain updates for each signal alone
        runEqBank(copy, &oneStates[s], sig, 1, env, false);
    }
    // Exact equality is required: a signal may not depend, even in rounding, on how many signals
    // are filtered along with it.
    for (int s = 0; s < 4; ++s)
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(four[s][n], one[s][n]) << s << " " << n;
}

TEST(AELayerPlayerTest, ReadUnitsLargerThanTheBufferStillRead)
{
    // An aligned start more than a buffer before the needed frames cannot be used: the read starts at the
    // needed frame instead, and the output is the source's.
    cVectorSupplier supplier("s", 30000, 44100.0f);
    supplier.grid = 8192;
    cAELayerPlayer player;
    // Frame 3000 lies in the first unit of 8192, whose aligned start is frame 0. The 200 batches
    // run to frame 15800, so the read also crosses into the second unit.
    attach(player, supplier, 3000);
    float l[64], r[64];
    for (int batch = 0; batch < 200; ++batch)
    {
        player.ReadChannels(1.0, kOnes, l, r);
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(l[n], supplier.left[size_t(3000 + batch * 64 + n)]) << batch << " " << n;
    }
    player.TakeSupplier(nullptr);
}
