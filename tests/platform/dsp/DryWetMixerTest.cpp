#include "platform/dsp/DryWetMixer.h"

#include <gtest/gtest.h>

#include <cmath>

// From silence, n glides at pole p bring each gain to target·(1 − pⁿ); the mix weighs each input by its gain.
TEST(DryWetMixerTest, GainsGlideGeometricallyTowardTheirTargets)
{
    const double p = 0.75;
    cDryWetMixer mixer;
    mixer.setGlidePole(static_cast<float>(p));
    mixer.setTargets(0.8f, 0.3f);
    EXPECT_EQ(mixer.getDryTarget(), 0.8f);
    EXPECT_EQ(mixer.getWetTarget(), 0.3f);
    EXPECT_EQ(mixer.mix(1.0f, 1.0f), 0.0f) << "no glide yet";
    for (int n = 1; n <= 30; ++n)
    {
        mixer.glide();
        const double share = 1.0 - std::pow(p, n);
        EXPECT_NEAR(mixer.mix(1.0f, 0.0f), 0.8 * share, 1e-6) << n;
        EXPECT_NEAR(mixer.mix(0.0f, 1.0f), 0.3 * share, 1e-6) << n;
        EXPECT_NEAR(mixer.mix(0.5f, -2.0f), 0.5 * 0.8 * share - 2.0 * 0.3 * share, 1e-6) << n;
    }
}
