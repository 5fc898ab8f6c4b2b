/*
 * Checks the stereo resampler in two ways. The first test pushes noise through it in several calls
 * and compares every output sample exactly with plain reference functions, which compute the whole
 * signal at once from absolute indices and so know no call boundaries. The second sends a sine
 * down and up again in blocks, finds the delay by correlation and compares the energy at that
 * delay. In both, one resampler object lives through all the calls of a case, because its history
 * must carry over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "platform/plugs/VerbResampler.h"

namespace
{

std::vector<float> randomSignal(size_t length, uint32_t seed)
{
    // The seed fixes the sequence, so a failing index comes back on the next run.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> signal(length);
    for (float& s : signal)
        s = noise(random);
    return signal;
}

/** The signal at i, silence before its start. */
float at(const std::vector<float>& s, long i)
{
    // Only the lower end is guarded: the callers must keep i below s.size().
    return i < 0 ? 0.0f : s[static_cast<size_t>(i)];
}

// The four formulas, written out from their definitions.
std::vector<float> referenceDecimateBy2(const std::vector<float>& x)
{
    std::vector<float> y(x.size() / 2);
    for (long k = 0; k < static_cast<long>(y.size()); ++k)
    {
        const auto X = [&x](long i) { return at(x, i); };
        // Symmetric about x[2k - 6]. The newest sample read is x[2k + 1], the second of the pair
        // that output k consumes, so no output needs input from a later call. The result is
        // compared exactly, so regrouping these float sums could change the last bit and fail the
        // test.
        y[k] = 0.5f * (X(2 * k - 6) + 0.61239f * (X(2 * k - 5) + X(2 * k - 7)) -
                       0.146707f * (X(2 * k - 3) + X(2 * k - 9)) + 0.0392996f * (X(2 * k - 1) + X(2 * k - 11)) -
                       0.00346141f * (X(2 * k + 1) + X(2 * k - 13)));
    }
    return y;
}

std::vector<float> referenceInterpolateBy2(const std::vector<float>& u)
{
    std::vector<float> y(u.size() * 2);
    for (long k = 0; k < static_cast<long>(u.size()); ++k)
    {
        const auto U = [&u](long i) { return at(u, i); };
        y[2 * k] = 0.61239f * (U(k - 3) + U(k - 4)) - 0.146707f * (U(k - 2) + U(k - 5)) +
                   0.0392996f * (U(k - 1) + U(k - 6)) - 0.00346141f * (U(k) + U(k - 7));
        // Odd outputs copy an input; the even ones lie midway between u[k - 4] and u[k - 3].
        y[2 * k + 1] = U(k - 3);
    }
    return y;
}

std::vector<float> referenceDecimateBy4(const std::vector<float>& x)
{
    std::vector<float> y(x.size() / 4);
    for (long k = 0; k < static_cast<long>(y.size()); ++k)
    {
        const auto X = [&x](long i) { return at(x, i); };
        // Symmetric about x[4k - 3] and reading no further than x[4k]: the last three inputs of a
        // call first count in the next call's first output. The weights sum to about 1.028, or
        // 0.24 dB at zero frequency.
        y[k] = 0.25f * (X(4 * k - 3) + 0.855737f * (X(4 * k - 2) + X(4 * k - 4)) +
                        0.516773f * (X(4 * k - 1) + X(4 * k - 5)) + 0.183443f * (X(4 * k) + X(4 * k - 6)));
    }
    return y;
}

std::vector<float> referenceInterpolateBy4(const std::vector<float>& u)
{
    std::vector<float> y(u.size() * 4);
    for (long k = 0; k < static_cast<long>(u.size()); ++k)
    {
        const auto U = [&u](long i) { return at(u, i); };
        // The four phases lie half a step before u[k - 2], a quarter before it, on it and a
        // quarter after it. The last mirrors the second, and is the only one to read u[k].
        y[4 * k] = 0.5621f * (U(k - 2) + U(k - 3)) - 0.0531f * (U(k - 1) + U(k - 4));
        y[4 * k + 1] = 0.8732f * U(k - 2) + 0.2351f * U(k - 3) - 0.0744f * U(k - 1) - 0.015f * U(k - 4);
        y[4 * k + 2] = U(k - 2);
        y[4 * k + 3] = 0.8732f * U(k - 2) + 0.2351f * U(k - 1) - 0.0744f * U(k - 3) - 0.015f * U(k);
    }
    return y;
}

// Each resampler over three successive calls (the rings carry over) matches
// its formula bit for bit, on two channels that share one ring position.
TEST(VerbResamplerTest, MatchesTheFormulasAcrossCalls)
{
    struct cCase
    {
        const char* name;
        bool decimating;
        int32_t factor;
        std::function<std::vector<float>(const std::vector<float>&)> reference;
    };
    const std::vector<cCase> cases{{"decimate by 2", true, 2, &referenceDecimateBy2},
                                   {"interpolate by 2", false, 2, &referenceInterpolateBy2},
                                   {"decimate by 4", true, 4, &referenceDecimateBy4},
                                   {"interpolate by 4", false, 4, &referenceInterpolateBy4}};
    // Input lengths of the three calls, at the input's rate.
    const int32_t calls[3] = {64, 16, 64};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        // The lengths count frames at the lower rate: decimating by 4 takes 256, 64 and 256 inputs
        // for 144 outputs, interpolating by 4 takes 144 inputs for 576 outputs.
        for (int32_t n : calls)
            total += static_cast<size_t>(c.decimating ? n * c.factor : n);
        // Different seeds give the channels different signals, so swapped or mixed channels show
        // up.
        const std::vector<float> left = randomSignal(total, 1), right = randomSignal(total, 2);
        const std::vector<float> expectedLeft = c.reference(left), expectedRight = c.reference(right);

        cVerbResampler resampler;
        // The references take everything before index 0 as silence, so the history has to start
        // out cleared.
        resampler.clear();
        std::vector<float> outLeft, outRight;
        size_t done = 0;
        for (int32_t n : calls)
        {
            const auto in = static_cast<size_t>(c.decimating ? n * c.factor : n);
            const auto out = static_cast<size_t>(c.decimating ? n : n * c.factor);
            std::vector<float> l(out), r(out);
            // The last argument counts input frames in both directions.
            if (c.decimating)
                resampler.decimate(c.factor, left.data() + done, right.data() + done, l.data(), r.data(),
                                   static_cast<int32_t>(in));
            else
                resampler.interpolate(c.factor, left.data() + done, right.data() + done, l.data(), r.data(),
                                      static_cast<int32_t>(in));
            outLeft.insert(outLeft.end(), l.begin(), l.end());
            outRight.insert(outRight.end(), r.begin(), r.end());
            done += in;
        }
        ASSERT_EQ(outLeft.size(), expectedLeft.size());
        for (size_t i = 0; i < outLeft.size(); ++i)
        {
            ASSERT_EQ(outLeft[i], expectedLeft[i]) << i;
            ASSERT_EQ(outRight[i], expectedRight[i]) << i;
        }
    }
}

// A 1 kHz sine at 96 kHz down by two and up again comes back within 0.1 dB
// and one period of delay; by four (at 192 kHz) the interpolator's own gain
// of about +0.15 dB at low frequencies adds to the decimator's.
TEST(VerbResamplerTest, RoundTripKeepsAToneInTheBand)
{
    for (int32_t factor : {2, 4})
    {
        // Both factors bring the tone to 48 kHz in between.
        const float rate = factor == 2 ? 96000.0f : 192000.0f;
        const size_t length = 19200;
        std::vector<float> tone(length);
        for (size_t i = 0; i < length; ++i)
            tone[i] = std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) / rate);
        cVerbResampler resampler;
        resampler.clear();
        // Both channels carry the tone, but only the left result is measured.
        std::vector<float> result(length), low(64), lowRight(64), right(64 * factor);
        for (size_t done = 0; done < length; done += 64 * static_cast<size_t>(factor))
        {
            resampler.decimate(factor, tone.data() + done, tone.data() + done, low.data(), lowRight.data(),
                               64 * factor);
            resampler.interpolate(factor, low.data(), lowRight.data(), result.data() + done, right.data(), 64);
        }
        // The delay that best lines the result up with the tone, within one period.
        const auto period = static_cast<size_t>(rate / 1000.0f);
        // By the reference formulas the delay is 13 samples for either factor: by 2, output 2k + 1
        // is centred on input 2k - 12; by 4, output 4k + 2 on input 4k - 11.
        size_t best = 0;
        double bestScore = -1e9;
        for (size_t lag = 0; lag <= period; ++lag)
        {
            double score = 0.0;
            // Skipping four periods leaves out the start-up from silence, and stopping one period
            // early keeps i + lag inside result for the longest lag.
            for (size_t i = 4 * period; i < length - period; ++i)
                score += static_cast<double>(result[i + lag]) * tone[i];
            if (score > bestScore)
            {
                bestScore = score;
                best = lag;
            }
        }
        EXPECT_LE(best, period) << factor;
        double in = 0.0, out = 0.0;
        // The range holds whole periods (195 at 96 kHz, 95 at 192 kHz), so the shift by best does
        // not bias the energies.
        for (size_t i = 4 * period; i < length - period; ++i)
        {
            in += static_cast<double>(tone[i]) * tone[i];
            out += static_cast<double>(result[i + best]) * result[i + best];
        }
        // By 4, the weight sums allow at most about 0.4 dB at zero frequency (1.028 times 1.0189),
        // hence the wider tolerance.
        EXPECT_NEAR(10.0 * std::log10(out / in), 0.0, factor == 2 ? 0.1 : 0.5) << factor;
    }
}

} // namespace
