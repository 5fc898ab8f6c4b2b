// The effect blocks as a product's boot script names them, run through the
// audio engine: inAudio -> Flutter -> Reverb -> outAudio, and each resonator
// between inAudio and outAudio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

class EffectBlocksEngineTest : public EngineFixture
{
};

double energy(const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

} // namespace

TEST_F(EffectBlocksEngineTest, FlutterIntoReverbPlaysAndRingsOn)
{
    boot("cpp:proc('createBlock', 'Flutter', 'cFlutter', 'size,50', 'Flutter_')\n"
         "cpp:proc('createBlock', 'Reverb', 'cSimpleReverb', '', 'Reverb_')\n"
         "cpp:proc('connect', 'inAudio', 'Flutter.in')\n"
         "cpp:proc('connect', 'Flutter.out', 'Reverb.in')\n"
         "cpp:proc('connect', 'Reverb.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    set("Reverb_RoomSize", 0.8f);

    const size_t playing = 22050;
    const size_t length = playing + 44100;
    std::vector<float> noise = makeNoise(playing, 3);
    noise.resize(length, 0.0f);
    const std::vector<std::vector<float>> output = run({noise, noise}, 2, 512);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_GT(energy(output[c], 0, playing), 1.0) << "audio flows on channel " << c;
        // Half a second after the input stopped the reverb still rings.
        EXPECT_GT(energy(output[c], playing + 22050, playing + 22050 + 4410), 1e-6) << "tail on channel " << c;
        for (float s : output[c])
            ASSERT_TRUE(std::isfinite(s));
    }
    EXPECT_GT(value("Flutter_AudioVizNonSilenceTick_1"), 300.0f) << "the flutter ran and fed its history";
    EXPECT_GE(store->find("Reverb_Mix"), 0);
}

// The chorus and the wobbler as a boot script names them, in series; both ring out
// their delay lines after the input stops, then the output falls silent.
TEST_F(EffectBlocksEngineTest, ChorusIntoWobblerPlays)
{
    boot("cpp:proc('createBlock', 'Chorus', 'cChorus', '', 'Chorus_')\n"
         "cpp:proc('createBlock', 'Wobbler', 'cWobbler', 'size,20', 'Wobbler_')\n"
         "cpp:set('Chorus_Enable', 1)\n"
         "cpp:set('Wobbler_Enable', 1)\n"
         "cpp:proc('connect', 'inAudio', 'Chorus.in')\n"
         "cpp:proc('connect', 'Chorus.out', 'Wobbler.in')\n"
         "cpp:proc('connect', 'Wobbler.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);

    const size_t playing = 22050;
    const size_t length = playing + 22050;
    std::vector<float> noise = makeNoise(playing, 11);
    noise.resize(length, 0.0f);
    const std::vector<std::vector<float>> output = run({noise, noise}, 2, 512);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_GT(energy(output[c], 0, playing), 1.0) << "audio flows on channel " << c;
        EXPECT_GT(energy(output[c], playing, playing + 256), 1e-6) << "the delay lines ring on, channel " << c;
        EXPECT_EQ(energy(output[c], playing + 11025, length), 0.0) << "then silence, channel " << c;
        for (float s : output[c])
            ASSERT_TRUE(std::isfinite(s));
    }
    EXPECT_GT(value("Wobbler_AudioVizNonSilenceTick_1"), 300.0f) << "the wobbler fed its history";
}

namespace
{

// One block between inAudio and outAudio, fed noise on both channels. Every
// block lets audio through without going non-finite; a resonator also rings on
// after its input stopped (a comb pass needs one period of the note; what comes
// out afterwards is its ring); each case may add a check of its own.
struct SingleBlockCase
{
    const char* name;
    const char* script;
    std::vector<std::pair<const char*, float>> settings; // set after prepare
    size_t playing;
    uint32_t seed;
    bool ringsOn;
    const char* meter; // a float key that must rise above zero, or null
    // Extra check of one channel's output against the input noise.
    void (*check)(const std::vector<float>& noise, const std::vector<float>& output, size_t playing, int channel);
};

// Names the case in test output in place of its bytes.
void PrintTo(const SingleBlockCase& t, std::ostream* out)
{
    *out << t.name;
}

void phaserChangesTheSound(const std::vector<float>& noise, const std::vector<float>& output, size_t playing, int c)
{
    double difference = 0.0;
    for (size_t i = 0; i < playing; ++i)
        difference += std::fabs(output[i] - noise[i]);
    EXPECT_GT(difference, 10.0) << "the phaser changed the sound on channel " << c;
}

void tremoloTakesLevel(const std::vector<float>& noise, const std::vector<float>& output, size_t playing, int c)
{
    EXPECT_LT(energy(output, 0, playing), energy(noise, 0, playing)) << "the tremolo takes level, channel " << c;
}

void degraderKeepsThreeBits(const std::vector<float>&, const std::vector<float>& output, size_t, int)
{
    for (float s : output)
        ASSERT_EQ(s * 8.0f, std::trunc(s * 8.0f)) << "three bits: multiples of 1/8";
}

void bitColorKeepsOneBitOfTheBand(const std::vector<float>&, const std::vector<float>& output, size_t, int)
{
    for (float s : output)
        ASSERT_LE(std::fabs(s), 0.2f + 1e-6f) << "one bit, only the band: at most 0.2";
}

// The delay outputs its echoes only: nothing before the first one (at 2 × 0.2² s × 0.5 = 1764 samples).
void delayOutputsEchoesOnly(const std::vector<float>&, const std::vector<float>& output, size_t, int c)
{
    EXPECT_EQ(energy(output, 0, 1700), 0.0) << "no dry signal on channel " << c;
}

// The smooth delay holds the input back by 0.018 s (793.8 samples at 44.1 kHz); the fractional read
// softens the highest frequencies of the noise, so only part of its level is asked for.
void smoothDelayHoldsBackTheStart(const std::vector<float>& noise, const std::vector<float>& output, size_t, int c)
{
    EXPECT_EQ(energy(output, 0, 700), 0.0) << "delayed on channel " << c;
    EXPECT_GT(energy(output, 2000, 12000), 0.3 * energy(noise, 2000, 12000)) << "the level passes on channel " << c;
    EXPECT_LT(energy(output, 2000, 12000), 1.05 * energy(noise, 2000, 12000)) << "nothing added on channel " << c;
}

// The pitch shifter (Enable 1 by default, Mix 0.5) delays both paths by its latency of 1089 samples;
// what comes earlier is only the spectral smear of the first frames, which a shift (here 0.75) spreads
// over the frame: it stays 25 dB under the input.
void pitchShifterHoldsItsLatency(const std::vector<float>& noise, const std::vector<float>& output, size_t, int c)
{
    EXPECT_LT(energy(output, 0, 1000), 3e-3 * energy(noise, 0, 1000)) << "nothing before the latency on channel " << c;
}

const SingleBlockCase kSingleBlockCases[] = {
    {"SingleResonatorRingsOnAfterItsInput",
     "cpp:proc('createBlock', 'Reso', 'cReso1', '', 'Reso1_')\n"
     "cpp:proc('connect', 'inAudio', 'Reso.in')\n"
     "cpp:proc('connect', 'Reso.out', 'outAudio')\n",
     {{"Reso1_Enable", 1.0f}, {"Reso1_Decay", 0.9f}},
     11025,
     5,
     true,
     "Reso1_GR",
     nullptr},
    {"TwelveNoteResonatorRingsOnceItsScriptSwitchesItOn",
     "cpp:proc('createBlock', 'Reso', 'cReso12', '', 'Reso12_')\n"
     "cpp:set('Reso12_HiddenEnable', 1)\n"
     "cpp:proc('connect', 'inAudio', 'Reso.in')\n"
     "cpp:proc('connect', 'Reso.out', 'outAudio')\n",
     {{"Reso12_Enable", 1.0f}, {"Reso12_Level", 1.0f}, {"Reso12_Decay", 0.9f}},
     22050,
     7,
     true,
     nullptr,
     nullptr},
    {"PhaserPlays",
     "cpp:proc('createBlock', 'Phaser', 'cPhaser', '', 'Phaser_')\n"
     "cpp:set('Phaser_Enable', 1)\n"
     "cpp:proc('connect', 'inAudio', 'Phaser.in')\n"
     "cpp:proc('connect', 'Phaser.out', 'outAudio')\n",
     {},
     22050,
     13,
     false,
     nullptr,
     phaserChangesTheSound},
    {"TremoloPlays",
     "cpp:proc('createBlock', 'Tremolo', 'cTremolo', '', 'Tremolo_')\n"
     "cpp:set('Tremolo_Enable', 1)\n"
     "cpp:set('Tremolo_Depth', 1)\n"
     "cpp:set('Tremolo_PannerDepth', 0.5)\n"
     "cpp:proc('connect', 'inAudio', 'Tremolo.in')\n"
     "cpp:proc('connect', 'Tremolo.out', 'outAudio')\n",
     {},
     44100,
     17,
     false,
     nullptr,
     tremoloTakesLevel},
    {"SampleDegraderPlays",
     "cpp:proc('createBlock', 'Degrader', 'cSampleDegrader', 'ch,in', 'Degrader_')\n"
     "cpp:set('Degrader_Enable', 1)\n"
     "cpp:set('Degrader_BitDepth', 0)\n"
     "cpp:set('Degrader_SampleRateEnable', 0)\n"
     "cpp:proc('connect', 'inAudio', 'Degrader.in')\n"
     "cpp:proc('connect', 'Degrader.out', 'outAudio')\n",
     {},
     22050,
     19,
     false,
     nullptr,
     degraderKeepsThreeBits},
    {"BitColorPlays",
     "cpp:proc('createBlock', 'Color', 'cBitColor', '', 'Color_')\n"
     "cpp:set('Color_Enable', 1)\n"
     "cpp:set('Color_BitDepth', 0)\n"
     "cpp:set('Color_Focus', 0)\n"
     "cpp:set('Color_Feedback', 0)\n"
     "cpp:proc('connect', 'inAudio', 'Color.in')\n"
     "cpp:proc('connect', 'Color.out', 'outAudio')\n",
     {},
     22050,
     23,
     false,
     nullptr,
     bitColorKeepsOneBitOfTheBand},
    {"DelayPlays",
     "cpp:proc('createBlock', 'Delay', 'cDelay', '', 'Delay_')\n"
     "cpp:set('Delay_Enable', 1)\n"
     "cpp:set('Delay_Time', 0.2)\n"
     "cpp:set('Delay_Filter_Hi', 0.8)\n"
     "cpp:set('Delay_Filter_Lo', 0.1)\n"
     "cpp:proc('connect', 'inAudio', 'Delay.in')\n"
     "cpp:proc('connect', 'Delay.out', 'outAudio')\n",
     {},
     22050,
     29,
     true,
     nullptr,
     delayOutputsEchoesOnly},
    {"SmoothDelayPlays",
     "cpp:proc('createBlock', 'Smooth', 'cSmoothDelay', '', 'Smooth_')\n"
     "cpp:set('Smooth_Enable', 1)\n"
     "cpp:proc('connect', 'inAudio', 'Smooth.in')\n"
     "cpp:proc('connect', 'Smooth.out', 'outAudio')\n",
     {},
     22050,
     31,
     false,
     nullptr,
     smoothDelayHoldsBackTheStart},
    {"PitchShifterPlays",
     "cpp:proc('createBlock', 'Pitch', 'cPitchShifter', '', 'Pitch_')\n"
     "cpp:set('Pitch_Pitch', 0.75)\n"
     "cpp:proc('connect', 'inAudio', 'Pitch.in')\n"
     "cpp:proc('connect', 'Pitch.out', 'outAudio')\n",
     {},
     22050,
     37,
     false,
     nullptr,
     pitchShifterHoldsItsLatency},
};

class EffectBlocksEngineSingleBlockTest : public EngineFixture, public ::testing::WithParamInterface<SingleBlockCase>
{
};

} // namespace

TEST_P(EffectBlocksEngineSingleBlockTest, PlaysThroughTheEngine)
{
    const SingleBlockCase& t = GetParam();
    boot(t.script);
    engine->prepare(2, 2, 44100.0f, 512, false);
    for (const auto& [name, v] : t.settings)
        set(name, v);

    const size_t length = t.ringsOn ? t.playing + 44100 : t.playing;
    std::vector<float> noise = makeNoise(t.playing, t.seed);
    noise.resize(length, 0.0f);
    const std::vector<std::vector<float>> output = run({noise, noise}, 2, 512);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_GT(energy(output[c], 0, t.playing), 1.0) << "audio flows on channel " << c;
        if (t.ringsOn)
        {
            EXPECT_GT(energy(output[c], t.playing + 22050, t.playing + 22050 + 4410), 1e-6) << "tail on channel " << c;
        }
        for (float s : output[c])
            ASSERT_TRUE(std::isfinite(s));
        if (t.check)
            t.check(noise, output[c], t.playing, c);
    }
    if (t.meter)
    {
        EXPECT_GT(value(t.meter), 0.0f) << "the meter reached the store";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, EffectBlocksEngineSingleBlockTest, ::testing::ValuesIn(kSingleBlockCases),
                         [](const ::testing::TestParamInfo<SingleBlockCase>& info) { return info.param.name; });

TEST_F(EffectBlocksEngineTest, ResonatorReverbRingsAfterAnImpulse)
{
    boot("cpp:proc('createBlock', 'ResoX', 'cResoX', '', 'ResoX_')\n"
         "cpp:set('ResoX_Enable', 1)\n"
         "cpp:proc('connect', 'inAudio', 'ResoX.in')\n"
         "cpp:proc('connect', 'ResoX.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);

    std::vector<float> input(3 * 44100, 0.0f);
    input[0] = 1.0f;
    const std::vector<std::vector<float>> output = run({input, input}, 2, 512);
    for (int c = 0; c < 2; ++c)
    {
        // Windows of 0.1 s from 0.1 s on: the tail is there and dies away (0.8 decay: 9.6 dB per second).
        const double early = energy(output[c], 4410, 8820);
        const double middle = energy(output[c], 44100, 48510);
        const double late = energy(output[c], 2 * 44100, 2 * 44100 + 4410);
        EXPECT_GT(early, 1e-9) << "channel " << c;
        EXPECT_LT(middle, early) << "channel " << c;
        EXPECT_LT(late, middle) << "channel " << c;
        EXPECT_GT(late, 0.0) << "still ringing after 2 s, channel " << c;
        for (float s : output[c])
            ASSERT_TRUE(std::isfinite(s));
    }
    EXPECT_GT(value("ResoX_R00_0"), 0.0f) << "the meters reached the store";
}
