// The plug-chain block as a boot script names it, run through the audio
// engine between inAudio and outAudio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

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

namespace
{

double rms(const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

} // namespace

// A key the chain binds changes the sound from the next batch on.
TEST_F(PlugChainEngineTest, BoundKeyDrivesARegisteredPlug)
{
    boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', "
         "'stereo,plug\\tparam\\tvalue\\tmin\\tmax\\ngain\\tdb\\tVol\\t-60\\t0\\n', 'Chain1_')\n"
         "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
         "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    ASSERT_EQ(value("Chain1_Vol"), 0.0f);

    const std::vector<float> noise = makeNoise(32768, 9);
    const std::vector<std::vector<float>> quiet = run({noise, noise}, 2, 512);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(rms(quiet[c], 1024, 32768) / rms(noise, 1024 - 64, 32768 - 64), 0.001, 1e-5) << c;

    set("Chain1_Vol", 1.0f);
    const std::vector<std::vector<float>> loud = run({noise, noise}, 2, 512);
    for (int c = 0; c < 2; ++c)
    {
        // The change is heard in the first batch after it and settles at unity.
        EXPECT_GT(rms(loud[c], 64, 128), 0.002 * rms(noise, 0, 64)) << c;
        for (size_t i = 16384; i < noise.size(); ++i)
            ASSERT_EQ(loud[c][i], noise[i - 64]) << c << " " << i;
    }
}

// Every registered plug runs in a one-row chain of an engine graph.
TEST_F(PlugChainEngineTest, EachRegisteredPlugProcessesAudio)
{
    struct cCase
    {
        const char* name;
        const char* chain;
    };
    for (const auto& c : std::vector<cCase>{{"gain", "stereo,h\\ngain\\tdb\\t-6\\n"},
                                            {"rzgain", "stereo,h\\nrzgain\\tx\\t0.8\\n-\\tk\\t1\\n"},
                                            {"satLimit", "stereo,h\\nsatLimit\\tthreshold\\t-6\\n"},
                                            {"panWidth", "stereo,h\\npanWidth\\twidth\\t0.5\\n-\\tpan\\t0.2\\n"},
                                            {"lp6", "stereo,h\\nlp6\\tfreq\\t2000\\n"},
                                            {"hp6", "stereo,h\\nhp6\\tfreq\\t200\\n"},
                                            {"lp12", "stereo,h\\nlp12\\tfreq\\t1000\\n-\\tq\\t0.707\\n"},
                                            {"bp12", "stereo,h\\nbp12\\tfreq\\t1000\\n-\\tq\\t0.707\\n"},
                                            {"hp12", "stereo,h\\nhp12\\tfreq\\t1000\\n-\\tq\\t0.707\\n"},
                                            {"notch12", "stereo,h\\nnotch12\\tfreq\\t1000\\n-\\tq\\t0.707\\n"},
                                            {"bpPeak", "stereo,h\\nbpPeak\\tfreq\\t1000\\n-\\tdb\\t6\\n"},
                                            {"lpShelf", "stereo,h\\nlpShelf\\tfreq\\t1000\\n-\\tdb\\t6\\n"},
                                            {"hpShelf", "stereo,h\\nhpShelf\\tfreq\\t1000\\n-\\tdb\\t6\\n"}})
    {
        SCOPED_TRACE(c.name);
        const std::string script = std::string("cpp:proc('createBlock', 'Chain', 'cPlugChain', '") + c.chain +
                                   "', 'P_')\ncpp:proc('connect', 'inAudio', 'Chain.in')\n"
                                   "cpp:proc('connect', 'Chain.out', 'outAudio')\n";
        boot(script.c_str());
        engine->prepare(2, 2, 44100.0f, 512, false);
        const std::vector<float> noise = makeNoise(8192, 13);
        const std::vector<std::vector<float>> output = run({noise, noise}, 2, 512);
        for (int ch = 0; ch < 2; ++ch)
        {
            for (float s : output[ch])
                ASSERT_TRUE(std::isfinite(s));
            EXPECT_GT(rms(output[ch], 1024, 8192), 0.01 * rms(noise, 1024, 8192));
        }
    }
}

// A loud input comes out limited at the threshold the bound key sets, and a
// new key value holds from the next batch.
TEST_F(PlugChainEngineTest, LimiterChainFollowsItsThresholdKey)
{
    boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', "
         "'stereo,plug\\tparam\\tvalue\\tmin\\tmax\\nsatLimit\\tthreshold\\tThr\\t-20\\t0\\n"
         "-\\t<0\\tLimitMeter\\t-60\\t0\\n', 'Chain1_')\n"
         "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
         "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    set("GuiWindowIsOpen", 1.0f);

    std::vector<float> loud = makeNoise(8192, 17);
    for (float& s : loud)
        s *= 8.0f;
    const auto peak = [](const std::vector<float>& samples, size_t from) {
        float m = 0.0f;
        for (size_t i = from; i < samples.size(); ++i)
            m = std::max(m, std::fabs(samples[i]));
        return m;
    };

    const std::vector<std::vector<float>> low = run({loud, loud}, 2, 512);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_LE(peak(low[c], 0), 1.001f * 0.1f * 1.00001f) << c;
        EXPECT_GT(peak(low[c], 0), 0.09f) << c;
    }
    EXPECT_GT(value("Chain1_LimitMeter"), 0.0f) << "the meter was published while the window is open";

    set("Chain1_Thr", 1.0f);
    const std::vector<std::vector<float>> high = run({loud, loud}, 2, 512);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_LE(peak(high[c], 0), 1.001f * 1.00001f) << c;
        // The batch that was already on its way leaves at the old level; the next ones at the new.
        EXPECT_GT(peak(high[c], 128), 0.9f) << c;
    }
}

// The high-pass and limiter chain: a loud low tone plus a high one comes out
// limited, the low tone removed once the bound cut-off rises.
TEST_F(PlugChainEngineTest, HighPassAndLimiterChain)
{
    boot("cpp:proc('createBlock', 'Chain', 'cPlugChain', "
         "'stereo,plug\\tparam\\tvalue\\tmin\\tmax\\tcurve\\nhp12\\tfreq\\tLowCut\\t20\\t2000\\tlog\\n"
         "-\\tq\\t0.707\\n-\\t[enabled]\\tLowCutOn\\nsatLimit\\tthreshold\\t^MasterThreshold\\n"
         "-\\t<0\\tLimitMeter\\n', 'Chain1_')\n"
         "cpp:proc('connect', 'inAudio', 'Chain.in')\n"
         "cpp:proc('connect', 'Chain.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    set("Chain1_LowCutOn", 1.0f);
    set("MasterThreshold", 0.5f); // threshold 0 dB over the range -100..100

    const size_t length = 22050;
    std::vector<float> low(length), high(length), mixed(length);
    for (size_t i = 0; i < length; ++i)
    {
        low[i] = std::sin(2.0f * 3.1415927f * 50.0f * static_cast<float>(i) / 44100.0f);
        high[i] = std::sin(2.0f * 3.1415927f * 5000.0f * static_cast<float>(i) / 44100.0f);
        mixed[i] = 3.0f * (low[i] + 0.2f * high[i]);
    }
    const auto peak = [](const std::vector<float>& samples, size_t from) {
        float m = 0.0f;
        for (size_t i = from; i < samples.size(); ++i)
            m = std::max(m, std::fabs(samples[i]));
        return m;
    };

    // Cut-off at 20 Hz: the 50 Hz tone passes and drives the limiter.
    const auto open = run({mixed, mixed}, 2, 512);
    EXPECT_LE(peak(open[0], 0), 1.001f * 1.00001f);
    EXPECT_GT(peak(open[0], 11025), 0.9f);

    // Cut-off at 2000 Hz: the low tone is gone and what is left stays under the knee.
    set("Chain1_LowCut", 1.0f);
    const auto cut = run({mixed, mixed}, 2, 512);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_LT(peak(cut[c], 11025), 0.75f) << c;
        EXPECT_GT(peak(cut[c], 11025), 0.3f) << c;
        EXPECT_GT(rms(cut[c], 0, 128), 0.0) << c;
    }
    EXPECT_GT(value("Chain1_LimitMeter.AudioToGui"), 0.0f);
}
