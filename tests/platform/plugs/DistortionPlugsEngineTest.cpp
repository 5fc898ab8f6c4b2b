// The two band distortions chained in a plug-chain block of an engine graph.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

class DistortionPlugsEngineTest : public EngineFixture
{
};

/** Magnitude of frequency in samples[from, to) (Goertzel). */
double magnitudeAt(const std::vector<float>& samples, size_t from, size_t to, double frequency, double rate)
{
    const double w = 2.0 * M_PI * frequency / rate;
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < to; ++i)
    {
        const double s0 = samples[i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2);
}

// Loud audio through "magicDistort" then "distort" comes out distorted and
// finite at 44.1 and 96 kHz.
TEST_F(DistortionPlugsEngineTest, MagicThenSingleBandDistortLoudAudio)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', "
             "'stereo,plug\\tparam\\tvalue\\n"
             "magicDistort\\tamount\\t80\\n-\\tshape\\t3\\n-\\tlowFreq\\t60\\n-\\thighFreq\\t8000\\n"
             "distort\\tamount\\t70\\n-\\tshape\\t0\\n-\\tlowFreq\\t100\\n-\\thighFreq\\t6000\\n', 'Dist_')\n"
             "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
             "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
        engine->prepare(2, 2, rate, 512, false);

        const size_t length = 16384;
        std::vector<float> tone(length);
        for (size_t i = 0; i < length; ++i)
            tone[i] = 3.0f * std::sin(2.0f * 3.1415927f * 220.0f * static_cast<float>(i) / rate);
        const std::vector<std::vector<float>> output = run({tone, tone}, 2, 512);

        for (int c = 0; c < 2; ++c)
        {
            double energy = 0.0, error = 0.0, inputEnergy = 0.0;
            for (size_t i = 0; i < length; ++i)
                ASSERT_TRUE(std::isfinite(output[c][i])) << c << " " << i;
            // Past the mix smoothers' rise: compare with the input 64 samples earlier.
            for (size_t i = 8192; i < length; ++i)
            {
                const double x = tone[i - 64];
                energy += static_cast<double>(output[c][i]) * output[c][i];
                error += (output[c][i] - x) * (output[c][i] - x);
                inputEnergy += x * x;
            }
            EXPECT_GT(energy, 1e-3 * inputEnergy) << c << ": sound comes out";
            EXPECT_GT(error, 0.05 * inputEnergy) << c << ": and it is not the input";
            // A pure tone gains harmonics only through a non-linearity.
            const double fundamental = magnitudeAt(output[c], 8192, length, 220.0, rate);
            EXPECT_GT(magnitudeAt(output[c], 8192, length, 660.0, rate), 0.01 * fundamental) << c;
        }
    }
}

} // namespace
