// The ambience network behind "ambienceVerb", heard through the plug.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "VerbTestSupport.h"

namespace
{

using namespace VerbTest;

TEST(AmbienceVerbNetworkTest, FirstReflectionArrivesAtTheShortestTap)
{
    for (float rate : {44100.0f, 48000.0f})
    {
        const auto plug = makeVerb(0, rate);
        const cStereo response = impulseResponse(*plug, 4096);
        const double expected = std::trunc(0.00723 * rate * 1.8428364); // 587 at 44.1 kHz
        EXPECT_NEAR(static_cast<double>(firstAbove(response.left, 1e-6f)), expected, 8.0) << rate;
        // The right side's first tap is 0.00731 s.
        EXPECT_NEAR(static_cast<double>(firstAbove(response.right, 1e-6f)), std::trunc(0.00731 * rate * 1.8428364),
                    8.0)
            << rate;
        // Nothing before it.
        for (size_t i = 0; i < 500; ++i)
            ASSERT_EQ(response.left[i], 0.0f) << i;
        // The first sample of path 0: damped by q = (0.5 + 0.5 (1 - Damp))^(size / 5), through three
        // all-passes of 0.7 (each passes -0.7 of what enters at once), weighted 0.2 for generation 0.
        const double q = std::pow(0.75, 1.8428364 / 5.0);
        const size_t first = firstAbove(response.left, 1e-6f);
        EXPECT_NEAR(response.left[first], 0.2 * q * -0.343, 1e-5) << rate;
    }
}

TEST(AmbienceVerbNetworkTest, TheTwoSidesAreDecorrelated)
{
    const auto plug = makeVerb(0, 44100.0f, 0.7f);
    const cStereo response = impulseResponse(*plug, 44100);
    EXPECT_NE(response.left, response.right);
    EXPECT_LT(std::fabs(correlation(response.left, response.right, 512, 22050)), 0.5);
}

// The network has no recirculation: Decay only weights the later generations.
// The same reflections arrive at the same times; the difference between two
// Decay settings holds nothing of generation 0 (its weight stays) and starts
// with generation 1's first tap.
TEST(AmbienceVerbNetworkTest, DecayWeightsLaterGenerationsOnly)
{
    const auto dry = makeVerb(0, 44100.0f, 0.0f);
    const auto full = makeVerb(0, 44100.0f, 1.0f);
    const cStereo a = impulseResponse(*dry, 3 * 44100);
    const cStereo b = impulseResponse(*full, 3 * 44100);

    EXPECT_EQ(firstAbove(a.left, 1e-6f), firstAbove(b.left, 1e-6f));
    std::vector<float> difference(a.left.size());
    for (size_t i = 0; i < difference.size(); ++i)
        difference[i] = b.left[i] - a.left[i];
    // Left generation 1 is path 7, whose first tap is 0.02693 s.
    const double generation1 = std::trunc(0.02693 * 44100.0 * 1.8428364);
    EXPECT_NEAR(static_cast<double>(firstAbove(difference, 1e-7f)), generation1, 8.0);

    // Generation 5 (taps from 0.0927 s on) weighs 32 times more at Decay 1; the earlier generations
    // still ringing there weigh 2 to 16 times more.
    const auto late = static_cast<size_t>(0.0927 * 44100 * 1.8428364);
    EXPECT_GT(energy(b.left, late, late + 200) / energy(a.left, late, late + 200), 20.0);

    // The tail ends where the all-passes ring out (about 15 dB per 100 ms), so the weaker last
    // generation at Decay 0 ends its ringing earlier; both well within a second.
    const float peakA = std::max(peak(a.left), peak(a.right));
    const float peakB = std::max(peak(b.left), peak(b.right));
    const auto endA = std::max(lastAbove(a.left, peakA * 3.1623e-5f), lastAbove(a.right, peakA * 3.1623e-5f));
    const auto endB = std::max(lastAbove(b.left, peakB * 3.1623e-5f), lastAbove(b.right, peakB * 3.1623e-5f));
    EXPECT_LT(endA, endB);
    EXPECT_LT(endB, static_cast<size_t>(44100));
    EXPECT_LT(endB - endA, static_cast<size_t>(0.2 * 44100));
}

TEST(AmbienceVerbNetworkTest, DampDarkensTheTail)
{
    const auto bright = makeVerb(0, 44100.0f, 0.7f, 0.0f);
    const auto dark = makeVerb(0, 44100.0f, 0.7f, 1.0f);
    const cStereo a = impulseResponse(*bright, 44100);
    const cStereo b = impulseResponse(*dark, 44100);
    const double highA = energyAbove(a.left, 0, 5000.0f, 44100.0f);
    const double highB = energyAbove(b.left, 0, 5000.0f, 44100.0f);
    EXPECT_LT(highB, 0.5 * highA);
    // Darker, not only quieter.
    EXPECT_LT(highB / energy(b.left, 0, 32768), highA / energy(a.left, 0, 32768));
}

// The level a freshly prepared plug plays is the ambience's level: moving Decay (even to the value it
// has) or a reset keeps it. Generation 0 weighs the same at every Decay, so the start of the response
// stays as it was, and the whole response is the one a plug prepared with the new Decay plays.
TEST(AmbienceVerbNetworkTest, DecayMoveKeepsTheLevel)
{
    const auto levelDb = [](const cStereo& response, size_t from, size_t to) {
        return 10.0 * std::log10(energy(response.left, from, to) + energy(response.right, from, to));
    };
    // Generation 0 alone: up to generation 1's first tap on either side (left path 7, 0.02693 s).
    const auto early = static_cast<size_t>(0.02693 * 44100.0 * 1.8428364) - 8;
    const size_t length = 44100;
    const double q = std::pow(0.75, 1.8428364 / 5.0);
    for (float target : {0.5f, 0.0f, 1.0f})
    {
        SCOPED_TRACE(target);
        const auto plug = makeVerb(0, 44100.0f, 0.5f);
        const cStereo before = impulseResponse(*plug, length);
        const cStereo expected = impulseResponse(*makeVerb(0, 44100.0f, target), length);

        plug->setParam(1, target);
        const cStereo moved = impulseResponse(*plug, length);
        // The first sample of path 0 as a prepared plug plays it: q, three all-passes, weight 0.2.
        const size_t first = firstAbove(moved.left, 1e-6f);
        ASSERT_LT(first, length);
        EXPECT_NEAR(moved.left[first], 0.2 * q * -0.343, 1e-5);
        EXPECT_NEAR(levelDb(moved, 0, early), levelDb(before, 0, early), 0.01);
        EXPECT_NEAR(levelDb(moved, 0, length), levelDb(expected, 0, length), 0.01);

        plug->reset();
        const cStereo afterReset = impulseResponse(*plug, length);
        EXPECT_NEAR(levelDb(afterReset, 0, length), levelDb(expected, 0, length), 0.01);
    }
}

} // namespace
