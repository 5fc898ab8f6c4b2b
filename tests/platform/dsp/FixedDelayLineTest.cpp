/*
 * Checks a circular delay line of fixed length, its fractional version with an interpolator, and a
 * version whose elements are constructed objects. The capacity is set first, then a length or
 * delay within it; a tick returns the oldest value, stores the new one in its place and moves on.
 * Changing the length restarts and clears the line, while changing just the fraction must leave
 * contents and position alone, so a running delay can be adjusted. Most tests compare outputs with
 * the input shifted by the length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/dsp/FixedDelayLine.h"

TEST(FixedDelayLineTest, CapacityAndSizeAreClamped)
{
    struct
    {
        // Capacity is at least 1, and the size is held between 1 and the capacity, so there is a
        // slot to read even after a zero or negative request.
        int32_t maxSize, size;
        int32_t capacity, expectedSize;
    } const cases[] = {
        {0, 5, 1, 1}, {-5, 5, 1, 1}, {10, 0, 10, 1}, {10, -3, 10, 1}, {10, 20, 10, 10}, {10, 7, 10, 7},
    };
    for (const auto& c : cases)
    {
        cFixedDelayLineBase<float> line;
        line.setMaxSize(c.maxSize);
        line.setSize(c.size);
        EXPECT_EQ(c.capacity, line.getCapacity()) << c.maxSize;
        EXPECT_EQ(c.expectedSize, line.getSize()) << c.maxSize << " " << c.size;
    }
}

TEST(FixedDelayLineTest, SetSizeRestartsAndZeroesTheNewLength)
{
    cFixedDelayLineBase<int> line;
    line.setMaxSize(8);
    line.setSize(8);
    // Eleven ticks on eight slots leave the position at slot 3, so the return to the start below
    // is a real change.
    for (int i = 1; i <= 11; ++i)
        line.tick(i);
    line.setSize(18); // beyond the capacity: the whole capacity
    EXPECT_EQ(8, line.getSize());
    EXPECT_EQ(line.data(), &line.current());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, line.data()[i]);

    // Eight ticks fill slots 0 to 7 with 1 to 8. The new length of 3 clears just slots 0 to 2,
    // which is why slot 3 still holds 4.
    for (int i = 1; i <= 8; ++i)
        line.tick(i);
    line.setSize(3);
    EXPECT_EQ(line.data(), &line.current());
    EXPECT_EQ(0, line.data()[0]);
    EXPECT_EQ(0, line.data()[2]);
    EXPECT_EQ(4, line.data()[3]); // beyond the length: left as it was
}

TEST(FixedDelayLineTest, ClearZeroesWithoutMovingThePosition)
{
    cFixedDelayLineBase<float> line;
    line.setMaxSize(6);
    line.setSize(6);
    line.tick(1.0f);
    line.tick(2.0f);
    // After two ticks the position is slot 2, so a clear that also went back to the start would be
    // noticed.
    float* position = &line.current();
    line.clear();
    EXPECT_EQ(position, &line.current());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(0.0f, line.data()[i]);
}

TEST(FixedDelayLineTest, TickReadsBackAfterSizeTicks)
{
    cFixedDelayLineBase<float> line;
    line.setMaxSize(16);
    line.setSize(4);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f})
        EXPECT_EQ(0.0f, line.tick(v));
    for (float expected : {1.0f, 2.0f, 3.0f, 4.0f})
        EXPECT_EQ(expected, line.tick(0.0f));
}

TEST(FixedDelayLineTest, DelaysByExactlySizeSamplesAcrossWraps)
{
    // A fixed seed repeats the same input on each run, so a failing sample index can be
    // reproduced.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(5000);
    for (float& x : input)
        x = dist(rng);

    for (int32_t size : {1, 2, 63, 176, 1000})
    {
        cFixedDelayLineBase<float> line;
        line.setMaxSize(1000);
        line.setSize(size);
        for (size_t i = 0; i < input.size(); ++i)
        {
            const float out = line.tick(input[i]);
            // The check on i comes first because i - size is unsigned and would wrap around for
            // the first samples, where the line still returns its initial zeros.
            const float expected = i >= static_cast<size_t>(size) ? input[i - size] : 0.0f;
            ASSERT_EQ(expected, out) << "size " << size << " sample " << i;
        }
    }
}

// Blocks of any length, shorter or longer than the line, delay exactly as many single ticks would,
// and leave the position where the ticks would (a block and a tick may follow each other).
TEST(FixedDelayLineTest, BlocksDelayLikeTicksAcrossWraps)
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(5000);
    for (float& x : input)
        x = dist(rng);

    // The sizes 63, 64 and 65 surround the block of 64, and a block of 300 is longer than every
    // line except that of 1000, so a block may wrap several times or not at all.
    for (int32_t size : {1, 2, 63, 64, 65, 176, 1000})
        for (int32_t block : {1, 7, 64, 300})
        {
            cFixedDelayLineBase<float> line;
            line.setMaxSize(1000);
            line.setSize(size);
            std::vector<float> io = input;
            size_t at = 0;
            while (at < io.size())
            {
                // The last block is cut to what remains of the input, as 5000 is not a multiple of
                // 7, 64 or 300.
                const auto count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), io.size() - at));
                if (at % 3 == 0 && count > 1)
                {
                    io[at] = line.tick(io[at]); // a single tick between blocks
                    line.process(io.data() + at + 1, count - 1);
                }
                else
                    line.process(io.data() + at, count);
                at += static_cast<size_t>(count);
            }
            for (size_t i = 0; i < io.size(); ++i)
            {
                const float expected = i >= static_cast<size_t>(size) ? input[i - static_cast<size_t>(size)] : 0.0f;
                ASSERT_EQ(expected, io[i]) << "size " << size << " block " << block << " sample " << i;
            }

            // Blocks written without reading leave the line as the ticks would: the next ticks
            // read what was written size ticks before them.
            cFixedDelayLineBase<float> written;
            written.setMaxSize(1000);
            written.setSize(size);
            const size_t count = 777;
            // By sample 777 the lines up to 176 have wrapped, while the line of 1000 is still
            // being filled and must go on returning zeros.
            for (size_t at = 0; at < count; at += static_cast<size_t>(block))
                written.write(input.data() + at, static_cast<int32_t>(std::min(static_cast<size_t>(block), count - at)));
            for (size_t i = count; i < count + 50; ++i)
            {
                const float expected = i >= static_cast<size_t>(size) ? input[i - static_cast<size_t>(size)] : 0.0f;
                ASSERT_EQ(expected, written.tick(input[i])) << "written, size " << size << " block " << block;
            }
        }
}

TEST(FixedDelayLineTest, NewCapacityKeepsLengthWhenItFits)
{
    cFixedDelayLineBase<float> line;
    line.setMaxSize(100);
    line.setSize(100);
    // The length of 100 no longer fits, so it shrinks to the new capacity.
    line.setMaxSize(50);
    EXPECT_EQ(50, line.getSize());

    cFixedDelayLineBase<float> other;
    other.setMaxSize(100);
    other.setSize(100);
    // Puts 3 in slot 0 and moves the position to slot 1, so the checks below show that new storage
    // starts cleared and from the beginning, with the length of 100 kept.
    other.tick(3.0f);
    other.setMaxSize(200);
    EXPECT_EQ(100, other.getSize());
    EXPECT_EQ(200, other.getCapacity());
    EXPECT_EQ(other.data(), &other.current());
    EXPECT_EQ(0.0f, other.data()[0]);
}

TEST(FixedDelayLineTest, MoveHandsStorageOver)
{
    std::vector<cFixedDelayLineBase<float>> lines(1);
    lines[0].setMaxSize(4);
    lines[0].setSize(2);
    lines[0].tick(7.0f);
    lines.resize(5); // reallocates: the first line moves
    EXPECT_EQ(4, lines[0].getCapacity());
    EXPECT_EQ(2, lines[0].getSize());
    // The moved line still holds 7 in slot 0 and stands at slot 1. This tick fills slot 1 and
    // wraps, so the next one returns the 7 stored before the move.
    lines[0].tick(8.0f);
    EXPECT_EQ(7.0f, lines[0].tick(0.0f));
    // A line that was never given a size has capacity 0; the minimum of 1 applies once setMaxSize
    // is called.
    EXPECT_EQ(0, lines[4].getCapacity());
}

TEST(FixedDelayLineTest, SetDelayTable)
{
    // The delay is limited to 1 up to capacity - 1, here 999, and NaN counts as 1. In fractional
    // mode a small fraction borrows a whole sample: 100.0 becomes 99 + 1.0, and 5000 becomes 998 +
    // 1.0. The length never drops below 1, so 1.2 keeps length 1 with fraction 1.2. The
    // coefficient is (1 - fraction) / (1 + fraction), for 100.7 thus 0.3 / 1.7. The limit must
    // come before the conversion to an integer, which 3e9 would overflow.
    struct
    {
        float delay;
        bool fractional;
        int32_t size;
        float fraction;
        float coefficient;
    } const cases[] = {
        {100.7f, true, 100, 0.7f, 0.3f / 1.7f},
        {100.0f, true, 99, 1.0f, 0.0f},
        {5000.0f, true, 998, 1.0f, 0.0f},
        {100.7f, false, 100, 0.0f, 1.0f}, // fraction and coefficient as setMaxSize left them
        {0.3f, true, 1, 1.0f, 0.0f},
        {1.2f, true, 1, 1.2f, -0.2f / 2.2f},
        {-4.0f, true, 1, 1.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), true, 1, 1.0f, 0.0f},
        {std::numeric_limits<float>::infinity(), false, 999, 0.0f, 1.0f},
        {3e9f, true, 998, 1.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.delay << (c.fractional ? " fractional" : ""));
        cFixedDelayLine line;
        line.setMaxSize(1000);
        line.setDelay(c.delay, c.fractional);
        EXPECT_EQ(c.size, line.getSize());
        EXPECT_NEAR(c.fraction, line.getFraction(), 1e-5);
        EXPECT_NEAR(c.coefficient, line.getCoefficient(), 1e-5);
    }
}

TEST(FixedDelayLineTest, FractionChangeKeepsContents)
{
    cFixedDelayLine line;
    line.setMaxSize(1000);
    line.setDelay(100.2f, true);
    EXPECT_EQ(99, line.getSize());
    for (int i = 0; i < 30; ++i)
        line.tick(static_cast<float>(i + 1));
    float* position = &line.current();

    // 100.2 and 100.4 both split into 99 plus a fraction, 1.2 and then 1.4. As the length is the
    // same, the 30 stored samples and the position must survive.
    line.setDelay(100.4f, true);
    EXPECT_EQ(99, line.getSize());
    EXPECT_NEAR(1.4f, line.getFraction(), 1e-5);
    EXPECT_NEAR(-0.4f / 2.4f, line.getCoefficient(), 1e-6);
    EXPECT_EQ(position, &line.current());
    EXPECT_EQ(1.0f, line.data()[0]);

    // A request below 1.5 samples repeated: the line has length 1 already and keeps running.
    line.setDelay(1.2f, true);
    line.tick(5.0f);
    line.setDelay(1.2f, true);
    EXPECT_EQ(5.0f, line.current());
}

TEST(FixedDelayLineTest, FractionalDelayMatchesRequestedDelay)
{
    // A slow sine through size + interpolator lags by the requested delay.
    const double w = 2.0 * 3.14159265358979323846 * 0.002;
    for (float delay : {1.5f, 10.25f, 37.7f, 100.0f})
    {
        cFixedDelayLine line;
        line.setMaxSize(200);
        line.setDelay(delay, true);
        double worst = 0.0;
        for (int n = 0; n < 4000; ++n)
        {
            // The slot is read before the new sample overwrites it, and the position moves last.
            // Writing first would return the current input with no delay from the line.
            const float read = line.current();
            const float out = line.interpolate(read);
            line.current() = static_cast<float>(std::sin(w * n));
            line.advance();
            // The first samples are skipped because they hold the initial zeros and the settling
            // of the interpolator. The sine is slow, 500 samples per period, as the interpolator
            // matches its nominal delay closely just at low frequencies.
            if (n > 1000)
                worst = std::max(worst, std::fabs(out - std::sin(w * (n - delay))));
        }
        EXPECT_LT(worst, 2e-4) << delay;
    }
}

TEST(FixedDelayLineTest, FlushedInterpolatorKeepsSignalsAndEndsTailsInExactZero)
{
    cFixedDelayLine plain;
    cFixedDelayLine flushed;
    for (cFixedDelayLine* line : {&plain, &flushed})
    {
        line->setMaxSize(100);
        line->setDelay(20.3f, true);
    }
    // An impulse decaying through both interpolators: the same signal while it is large, then the
    // flushed one reaches exact zero while the plain one decays on (the coefficient is 1.3's −0.13).
    float lastPlain = 0.0f;
    float lastFlushed = 1.0f;
    // Thirty samples shrink the plain tail by about 0.13 each time, to roughly 1e-26. That is
    // still a nonzero float, so the two endings can be told apart.
    for (int n = 0; n < 30; ++n)
    {
        const float x = n == 0 ? 1.0f : 0.0f;
        lastPlain = plain.interpolate(x);
        lastFlushed = flushed.interpolateFlushed(x);
        if (std::fabs(lastPlain) > 1e-3f)
        {
            EXPECT_NEAR(lastFlushed, lastPlain, 1e-6f) << n;
        }
    }
    EXPECT_NE(lastPlain, 0.0f);
    EXPECT_EQ(lastFlushed, 0.0f);
}

TEST(FixedDelayLineTest, SetMaxSizeMakesInterpolatorPassThrough)
{
    cFixedDelayLine line;
    EXPECT_EQ(-1.0f, line.getFraction());
    // Replaces the initial fraction of -1 with 0, for which (1 - 0) / (1 + 0) gives the
    // coefficient 1, and the interpolator then returns its input.
    line.setMaxSize(10);
    EXPECT_EQ(0.0f, line.getFraction());
    EXPECT_EQ(1.0f, line.getCoefficient());
    EXPECT_EQ(0.25f, line.interpolate(0.25f));
}

namespace
{
// Counts default constructions and destructions. A copy would not raise alive but its destruction
// would lower it, so a line that copied its elements would upset the totals. The value 42 shows
// that a constructor has run.
struct CountedElement
{
    static inline int alive = 0;
    static inline int constructed = 0;
    int value = 42;
    CountedElement()
    {
        ++alive;
        ++constructed;
    }
    ~CountedElement() { --alive; }
};
} // namespace

TEST(FixedDelayLineTest, ConstructingLineOwnsItsElements)
{
    // The counters are static and outlast a test run, so they are reset before the line is made.
    CountedElement::alive = 0;
    CountedElement::constructed = 0;
    {
        cConstructingFixedDelayLine<CountedElement> line;
        line.setMaxSize(5);
        EXPECT_EQ(5, CountedElement::alive);
        line.setSize(5);
        line.current().value = 7;
        line.clear(); // elements are not raw bytes: left as they are
        EXPECT_EQ(7, line.current().value);
        // The request for 0 becomes capacity 1: the five old elements are destroyed and one new
        // one is built, which gives 6 constructions in total, 1 alive, and the value 42 instead of
        // 7.
        line.setMaxSize(0);
        EXPECT_EQ(1, CountedElement::alive);
        EXPECT_EQ(6, CountedElement::constructed);
        EXPECT_EQ(1, line.getSize());
        EXPECT_EQ(42, line.current().value);
    }
    // Leaving the inner scope destroys the line, which must take its last element with it.
    EXPECT_EQ(0, CountedElement::alive);
}
