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

// A change of Decay alone scales the output by 0.3 instead of the setup's 0.2,
// until the next resume.
TEST(AmbienceVerbNetworkTest, DecayChangeRaisesTheLevelScaleUntilResume)
{
    const auto plug = makeVerb(0, 44100.0f, 1.0f);
    const cStereo before = impulseResponse(*plug, 2 * 44100);
    EXPECT_FLOAT_EQ(plug->getContext().tapGains[0], 0.2f);

    plug->setParam(1, 1.0f);
    EXPECT_FLOAT_EQ(plug->getContext().tapGains[0], 0.3f);
    const cStereo after = impulseResponse(*plug, 2 * 44100);
    const size_t first = firstAbove(before.left, 1e-6f);
    ASSERT_LT(first, before.left.size());
    for (size_t i = first; i < first + 64; ++i)
    {
        if (std::fabs(before.left[i]) > 1e-4f)
        {
            EXPECT_NEAR(after.left[i] / before.left[i], 1.5f, 1e-3f) << i;
        }
    }

    plug->reset();
    EXPECT_FLOAT_EQ(plug->getContext().tapGains[0], 0.2f);
}

} // namespace
