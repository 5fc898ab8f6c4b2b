// The plug-chain block as a boot script names it, run through the audio
// engine between inAudio and outAudio.

#include <gtest/gtest.h>

#include <vector>

#include "TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

class PlugChainEngineTest : public EngineFixture
{
};

} // namespace

// A chain text written with escapes inside the Lua string reaches the block
// whole; a chain without plugs passes the audio unchanged (after the
// engine's one batch of delay).
TEST_F(PlugChainEngineTest, ChainWithoutPlugsPassesAudio)
{
    boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', 'stereo,plug\\tparam\\tvalue\\n; nothing yet\\n', "
         "'Chain1_')\n"
         "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
         "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    EXPECT_EQ(value("FX_ResetCounter"), 0.0f);
    EXPECT_EQ(value("GuiWindowIsOpen"), 0.0f);

    const std::vector<float> noise = makeNoise(4096, 7);
    const std::vector<std::vector<float>> output = run({noise, noise}, 2, 512);
    for (int c = 0; c < 2; ++c)
        for (size_t i = 64; i < noise.size(); ++i)
            ASSERT_EQ(output[c][i], noise[i - 64]) << c << " " << i;
}
