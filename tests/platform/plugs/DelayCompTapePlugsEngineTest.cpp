// A delay, the soft-knee compressor and the tape saturation chained in a
// plug-chain block of an engine graph.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

class DelayCompTapePlugsEngineTest : public EngineFixture
{
};

// An impulse comes out once, delayed by the set time plus the engine's
// batch, compressed and saturated, with no NaN, at 44.1 and 96 kHz.
TEST_F(DelayCompTapePlugsEngineTest, ImpulseDelayedCompressedAndSaturated)
{
    for (const float rate : {44100.0f, 96000.0f})
    {
        SCOPED_TRACE(rate);
        boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', "
             "'stereo,plug\\tparam\\tvalue\\n"
             "delay\\tmaxTime\\t50\\n-\\ttime\\t10\\n"
             "modernSoftComp\\tThreshold\\t-20\\n-\\tRatio\\t4\\n"
             "tapeSat\\tLowStatus\\t0\\n-\\tHighStatus\\t0\\n-\\tDrive\\t0\\n', 'Chain_')\n"
             "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
             "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
        engine->prepare(2, 2, rate, 512, false);

        const size_t length = 8192;
        const size_t at = 1000;
        std::vector<float> impulse(length, 0.0f);
        impulse[at] = 2.0f;
        const std::vector<std::vector<float>> output = run({impulse, impulse}, 2, 512);

        const size_t delay = static_cast<size_t>(std::trunc(0.01f * rate + 0.5f));
        for (int c = 0; c < 2; ++c)
        {
            size_t loudest = 0;
            for (size_t i = 0; i < length; ++i)
            {
                ASSERT_TRUE(std::isfinite(output[c][i])) << c << " " << i;
                if (std::fabs(output[c][i]) > std::fabs(output[c][loudest]))
                    loudest = i;
            }
            EXPECT_EQ(loudest, at + delay + 64) << c;
            // The drive halves 2.0 to 1.0, which the cubic alone would bend to 0.85; the compressor takes more.
            EXPECT_GT(output[c][loudest], 0.05f) << c;
            EXPECT_LT(output[c][loudest], 0.8f) << c;
            for (size_t i = 0; i < length; ++i)
            {
                if (i != loudest)
                {
                    ASSERT_LT(std::fabs(output[c][i]), 1e-6f) << c << " " << i;
                }
            }
        }
    }
}

} // namespace
