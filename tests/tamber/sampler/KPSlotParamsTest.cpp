// The drum sampler's kit-piece slot: its keys and their conversions, the
// channel mixer, stack switching on the idle tick and the loading progress.

#include "tamber/sampler/KPSlotParams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../globals/TamberGlobalsFixture.h"
#include "../samples/AEStackTestHooks.h"
#include "../samples/StackTestSupport.h"
#include "KPSlotTestSupport.h"
#include "tamber/samples/AEStack.h"
#include "tamber/samples/AEStackScanner.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Exceptions.h"

namespace
{
using Block::cAEKPSlotParams;
using KPSlotTest::cRecordingMultiSample;

// Stroke type ids as the fake stacks and the slot share them: a stack added with kHit belongs to
// the slot because SetUp lists kHit in fStrokeTypeIds, while one added with 99 does not.
constexpr int32_t kHit = 127;
constexpr int32_t kRim = 128;
constexpr float kPi = 3.14159265358979f;

// Each test gets a fresh store and slot description, but the scan and the owner come late, at the
// first make(). A test therefore adds its stacks to the factory and edits the slot before calling
// make(), since both are read there.
class AEKPSlotParamsTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The factory has to be in place before scan(), which builds the sample sets through it.
        setSampleSetScannerFactory(factory);
        store = Model::createStore(8192);
        sampleRateId = store->create("SampleRate", Model::kTypeFloat);
        // The rate is stored before a slot exists, so the envelope rates and fade steps derived at
        // construction already use 48000.
        store->setFloat(sampleRateId, 48000.0f);
        slot.fName = "Kick";
        slot.fStrokeTypeIds = {kHit, kRim};
        slot.fNumStrokeTypes = 2;
        // The offset of 40 keeps output channels apart from column and lane numbers. An expected
        // 41 can then only be the channel of column 1, not an index that slipped through.
        for (int32_t i = 0; i < Block::kKPSlotChannels; ++i)
            slot.fChannelMap[i] = 40 + i;
    }
    void TearDown() override
    {
        // The owner holds the slots, and these work on the services and the store, so it goes
        // before the globals are torn down.
        owner.reset();
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    /** Scans the given stacks into the services and makes the owner over them. */
    void scan()
    {
        services = getTamberGlobals();
        services->scanSampleSets({"app"});
        owner = std::make_unique<KPSlotTest::cSlotOwner>(store, "DS_", services);
    }
    // The pair order fixes the channel record: with the default names "Close" is fChannelMix[0]
    // and "OH" is fChannelMix[1].
    std::shared_ptr<cAEKPSlotParams> make(const std::vector<std::string>& pairs = {"Close", "OH"})
    {
        if (!owner)
            scan();
        const Block::cCreateArguments args{.fStore = store,
                                           .fObserverHandle = store->createObserverHandle(nullptr, true, -1),
                                           .fPrefix = "DS_",
                                           .fGlobals = services};
        auto made = std::make_shared<cAEKPSlotParams>(slot, args, owner.get(), pairs);
        // The owner shares the slot from here on, so a test that wants the destructor to run must
        // clear owner->slots and also reset its own pointer. If the constructor throws, this line
        // is not reached and the owner holds nothing.
        owner->slots.push_back(made);
        return made;
    }
    // Finds the slot's key or creates it. Before make() this plants a value as a restored preset
    // would. After make() it hides a missing key by creating it, so tests for the existence of a
    // key call store->find themselves.
    int32_t key(const std::string& name)
    {
        const std::string full = "DS_Kick_" + name;
        int32_t id = store->find(full.c_str());
        if (id < 0)
            id = store->create(full.c_str(), Model::kTypeFloat);
        return id;
    }
    // Tests read the converted field straight after this call with no tick in between, so they
    // rely on the slot's listener running inside setFloat.
    void set(const std::string& name, float value) { store->setFloat(key(name), value); }
    void setText(const std::string& name, const std::string& text)
    {
        const std::string full = "DS_Kick_" + name;
        int32_t id = store->find(full.c_str());
        if (id < 0)
            id = store->create(full.c_str(), Model::kTypeString);
        store->setString(id, text.c_str(), -1);
    }
    static std::vector<int32_t> mixerMap(const cAEKPSlotParams& p)
    {
        std::vector<int32_t> map;
        for (const auto& entry : p.fMixerMap)
            map.push_back(entry);
        return map;
    }
    // Turns the per-player flags into a list of 0 and 1, so that one comparison covers the nine
    // players and a failure prints the whole set.
    static std::vector<int32_t> players(const cAEKPSlotParams& p)
    {
        std::vector<int32_t> flags;
        for (int32_t i = 0; i < Block::kKPSlotPlayers; ++i)
            flags.push_back(p.playerEnabled(i) ? 1 : 0);
        return flags;
    }

    std::shared_ptr<KPSlotTest::cGivenStacksFactory> factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
    pTamberGlobals services;
    Model::pStore store;
    int32_t sampleRateId = -1;
    Block::cAEKPSlot slot;
    std::unique_ptr<KPSlotTest::cSlotOwner> owner;
};

// The time curve and the rate of an envelope stage, as written down, for the references below.
double seconds(double x, double scale, double offset)
{
    // With x = 1 the fraction is 0.35 / 0.35 = 1, giving scale + offset, and with x = 0 just the
    // offset. For an amp release at 0.5 it is 0.0875 / 0.575 = 0.152, so about 2.287 seconds, or
    // some 54,900 ticks at 24000 ticks per second.
    return 0.35 * x * x / (1.0 - 0.3 * x * x - 0.35) * scale + offset;
}
} // namespace

// One slot serves the whole table and nothing is reset between rows, so a row sees the values left
// by earlier rows. Keep that in mind when adding or moving rows that share a record, such as the
// pan and width ones.
TEST_F(AEKPSlotParamsTest, KeysConvertIntoTheFieldsTheVoicesRead)
{
    auto p = make();
    struct cCase
    {
        const char* key;
        float value;
        std::function<void(const cAEKPSlotParams&)> check;
    };
    // The tolerance is relative, with a small absolute part so that an expected 0 can still be
    // met.
    const auto near = [](double expected) {
        return [expected](double actual) { EXPECT_NEAR(expected, actual, std::fabs(expected) * 2e-5 + 1e-7); };
    };
    // Edges worth knowing: Level 0.5 is -2 + 20 - 29 = -11 dB, a gain near 0.282, and very small
    // levels give exactly 0. RateShift 0.6 lies 2.4 semitones up, becomes 2, and the factor
    // follows the whole number. A value of 0.5 leaves UseAlts off but turns Mute on. NoteTranspose
    // cuts towards zero, and an oversized note limit stops at the largest int32. Band frequencies
    // run as 20 x 1000^x, about 632 Hz at 0.5, except that 0 gives 0 and not 20.
    const std::vector<cCase> cases{
        {"Level", 0.7579823f, [&](auto& s) { near(1.0)(s.fLevel); }},
        {"Level", 0.009f, [&](auto& s) { EXPECT_EQ(0.0f, s.fLevel); }},
        {"Level", 0.5f, [&](auto& s) { near(std::pow(10.0, (-2.0 + 20.0 - 29.0) / 20.0))(s.fLevel); }},
        {"ReleaseKPGain", 0.5f, [&](auto& s) { near(1.0)(s.fReleaseGain); }},
        {"NoisesKPGain", 0.004f, [&](auto& s) { EXPECT_EQ(0.0f, s.fNoisesGain); }},
        {"RateShift", 0.5f, [&](auto& s) { EXPECT_EQ(0, s.fRateShift); near(1.0)(s.fRateFactor); }},
        {"RateShift", 1.0f, [&](auto& s) { EXPECT_EQ(12, s.fRateShift); near(2.0)(s.fRateFactor); }},
        {"RateShift", 0.0f, [&](auto& s) { EXPECT_EQ(-12, s.fRateShift); near(0.5)(s.fRateFactor); }},
        {"RateShift", 0.52f, [&](auto& s) { EXPECT_EQ(0, s.fRateShift); near(1.0)(s.fRateFactor); }},
        {"RateShift", 0.6f, [&](auto& s) { EXPECT_EQ(2, s.fRateShift); near(std::pow(2.0, 2.0 / 12))(s.fRateFactor); }},
        {"UseAlts", 0.5f, [&](auto& s) { EXPECT_FALSE(s.fUseAlts); }},
        {"UseAlts", 0.51f, [&](auto& s) { EXPECT_TRUE(s.fUseAlts); }},
        {"Mute", 0.5f, [&](auto& s) { EXPECT_TRUE(s.fMute); }},
        {"NoteTranspose", -3.7f, [&](auto& s) { EXPECT_EQ(-3, s.fNoteTranspose); }},
        {"NoteRangeHigh", 1e20f, [&](auto& s) { EXPECT_EQ(2147483647, s.fNoteRangeHigh); }},
        {"EQ_Band3_Freq", 0.0f, [&](auto& s) { EXPECT_EQ(0.0f, s.fEqBandFreq[2]); }},
        {"EQ_Band3_Freq", 1.0f, [&](auto& s) { near(20000.0)(s.fEqBandFreq[2]); }},
        {"EQ_Band12_Freq", 0.5f, [&](auto& s) { near(20.0 * std::sqrt(1000.0))(s.fEqBandFreq[11]); }},
        {"EQ_Band12_Q", 0.3f, [&](auto& s) { near(0.3)(s.fEqBandQ[11]); }},
        {"EQ_Env_Enable", 0.5f, [&](auto& s) { EXPECT_EQ(1.0f, s.fEqEnvEnable); }},
        {"EQ_Env_InitialLevel", 1.0f, [&](auto& s) { near(0.5)(s.fModEnvShape.fLevels[0]); }},
        {"NoteOffMode", 1.0f,
         [&](auto& s) {
             // One key moves the loop of both the amp and the filter envelope. Start and end
             // coincide: stage 3 with the mode on, stage 4 with it off.
             EXPECT_EQ(3, s.fAmpEnvShape.fLoopStart);
             EXPECT_EQ(3, s.fAmpEnvShape.fLoopEnd);
             EXPECT_EQ(3, s.fFilterEnvShape.fLoopStart);
             EXPECT_EQ(3, s.fFilterEnvShape.fLoopEnd);
         }},
        {"NoteOffMode", 0.0f,
         [&](auto& s) {
             EXPECT_EQ(4, s.fAmpEnvShape.fLoopStart);
             EXPECT_EQ(4, s.fFilterEnvShape.fLoopEnd);
         }},
        {"AmpEnv_DecayLevel", 0.5f,
         [&](auto& s) {
             // The sum is -13.5 dB, a gain of about 0.211. Setting this level leaves the decay
             // start stage at -1.
             near(std::pow(10.0, (-2.0 + 12.5 - 24.0) / 20.0))(s.fAmpEnvShape.fLevels[2]);
             EXPECT_EQ(-1, s.fAmpDecayStartStage);
         }},
        {"AmpEnv_ReleaseCurve", 0.0f, [&](auto& s) { near(0.00001)(s.fAmpEnvShape.fCurves[3]); }},
        {"AmpEnv_AttackCurve", 1.0f, [&](auto& s) { near(0.99999)(s.fAmpEnvShape.fCurves[0]); }},
        {"PitchEnv_OffsetLevel", 0.75f,
         [&](auto& s) {
             // The offset fills levels 0 and 1 together, so the pitch holds at the offset through
             // the first stage and then heads for level 2, which stays 0.
             near(1.0)(s.fPitchEnvShape.fLevels[0]);
             near(1.0)(s.fPitchEnvShape.fLevels[1]);
             EXPECT_EQ(0.0f, s.fPitchEnvShape.fLevels[2]);
         }},
        // Envelope rates at 48000 Hz with a filter interval of 2: 1 / (seconds x ticks per second).
        {"AmpEnv_Attack", 1.0f, [&](auto& s) { near(1.0 / (7.0 * 48000 * 0.5))(s.fAmpEnvShape.fRates[0]); }},
        {"AmpEnv_Release", 0.5f,
         [&](auto& s) { near(1.0 / (seconds(0.5, 14.995, 0.005) * 48000 * 0.5))(s.fAmpEnvShape.fRates[3]); }},
        {"AmpEnv_Attack", 0.0f, [&](auto& s) { EXPECT_EQ(100.0f, s.fAmpEnvShape.fRates[0]); }},
        {"FilterEnv_Decay", 1.0f, [&](auto& s) { near(1.0 / (7.0 * 48000 / 2))(s.fFilterEnvShape.fRates[1]); }},
        {"PitchEnv_Hold", 1.0f, [&](auto& s) { near(1.0 / (0.5 * 48000 / 8))(s.fPitchEnvShape.fRates[0]); }},
        {"PitchEnv_Release", 0.5f,
         [&](auto& s) { near(1.0 / (seconds(0.5, 10, 0) * 48000 / 8))(s.fPitchEnvShape.fRates[1]); }},
        {"EQ_Env_ReleaseTime", 1.0f, [&](auto& s) { near(1.0 / (5.0 * 48000 / 8))(s.fModEnvShape.fRates[0]); }},
        // Fade steps: 2 / (seconds x rate).
        {"MuteTime", 0.1f, [&](auto& s) { near(2.0 / (0.1 * 48000))(s.fKillStep); }},
        {"HalfMuteTime", 0.0f, [&](auto& s) { near(2.0 / (0.000001 * 48000))(s.fReleaseStep); }},
        // Channel keys of the pair "Close" (record 0): the four-gain pan law.
        {"Close_Pan", 0.0f,
         [&](auto& s) {
             // Pan 0 is hard left. The width is still at its full default, yet no width fits at
             // the edge, so both sources land on the left side.
             near(1.0)(s.fChannelMix[0].fLeftToLeft);
             near(1.0)(s.fChannelMix[0].fRightToLeft);
             near(0.0)(s.fChannelMix[0].fLeftToRight);
             near(0.0)(s.fChannelMix[0].fRightToRight);
         }},
        {"Close_Pan", 0.5f,
         [&](auto& s) {
             // This returns the pan to the centre, which the width row after it needs.
             near(1.0)(s.fChannelMix[0].fLeftToLeft);
             near(0.0)(s.fChannelMix[0].fRightToLeft);
             near(0.0)(s.fChannelMix[0].fLeftToRight);
             near(1.0)(s.fChannelMix[0].fRightToRight);
         }},
        {"Close_Width", 0.5f,
         [&](auto& s) {
             // A stored width of 0.5 means width 0, so both sources sit in the centre, where the
             // law gives (1 x 3) / 4 = 0.75 to each side.
             near(0.75)(s.fChannelMix[0].fLeftToLeft);
             near(0.75)(s.fChannelMix[0].fRightToLeft);
             near(0.75)(s.fChannelMix[0].fLeftToRight);
             near(0.75)(s.fChannelMix[0].fRightToRight);
         }},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        set(c.key, c.value);
        // The check runs directly after the store write, which shows that the conversion does not
        // wait for an idle tick.
        c.check(*p);
    }
    // Width 0 at pan -1: both sources fully left.
    set("Close_Pan", 0.0f);
    // The width key is still at 0.5 from the table's last row. Both sources are at position -1,
    // where the law gives (2 x 2) / 4 = 1 for the left and 0 for the right.
    near(1.0)(p->fChannelMix[0].fLeftToLeft);
    near(1.0)(p->fChannelMix[0].fRightToLeft);
    near(0.0)(p->fChannelMix[0].fRightToRight);
}

TEST_F(AEKPSlotParamsTest, ChannelKeysFollowThePanLawAndInvertFlipsAllFourGains)
{
    auto p = make();
    // A reference, not a copy, so the later expectations see the record as each key change
    // rewrites it.
    const Block::cAEChannelMix& oh = p->fChannelMix[1];
    // Defaults: level 0 dB, centre, full width: each source straight to its side.
    EXPECT_NEAR(1.0f, oh.fLeftToLeft, 1e-6f);
    EXPECT_NEAR(0.0f, oh.fRightToLeft, 1e-6f);
    EXPECT_NEAR(0.0f, oh.fLeftToRight, 1e-6f);
    EXPECT_NEAR(1.0f, oh.fRightToRight, 1e-6f);

    // Pan 0.5 with width 0.5: the width that fits is 0.5, the sources sit at 0 and 1.
    set("OH_Pan", 0.75f);
    set("OH_Width", 0.75f);
    // Gains to the left and right for a source at position a between -1 and 1. Position 0 gives
    // 0.75 and 0.75, position 1 gives 0 and 1, and position -1 gives 1 and 0.
    const auto law = [](double a) {
        return std::make_pair((1 - a) * (a + 3) / 4, (3 - a) * (a + 1) / 4);
    };
    // Stored pan and width of 0.75 both stand for 0.5, so the left source sits at 0.5 - 0.5 = 0
    // and the right one at 0.5 + 0.5 = 1.
    const auto [leftFromLeft, rightFromLeft] = law(0.0);
    const auto [leftFromRight, rightFromRight] = law(1.0);
    EXPECT_NEAR(leftFromLeft, oh.fLeftToLeft, 1e-6);
    EXPECT_NEAR(rightFromLeft, oh.fLeftToRight, 1e-6);
    EXPECT_NEAR(leftFromRight, oh.fRightToLeft, 1e-6);
    EXPECT_NEAR(rightFromRight, oh.fRightToRight, 1e-6);

    // Level -> dB18, invert flips every sign; a level change keeps the sign.
    set("OH_Level", 0.25f);
    // This is -6.5 dB, a gain of about 0.473. The left source's share on the left is then 0.75 x
    // 0.473, about 0.355.
    const double level = std::pow(10.0, (-4.0 + 4.5 - 7.0) / 20.0);
    EXPECT_NEAR(level * leftFromLeft, oh.fLeftToLeft, 1e-6);
    set("OH_Invert", 0.6f);
    EXPECT_NEAR(-level * leftFromLeft, oh.fLeftToLeft, 1e-6);
    EXPECT_NEAR(-level * rightFromLeft, oh.fLeftToRight, 1e-6);
    EXPECT_NEAR(-level * leftFromRight, oh.fRightToLeft, 1e-6);
    EXPECT_NEAR(-level * rightFromRight, oh.fRightToRight, 1e-6);
    set("OH_Level", 0.5f);
    // fLevel carries the sign of the invert switch, so -1 is 0 dB inverted. On a channel 0.5 means
    // 0 dB, unlike the slot's own Level.
    EXPECT_NEAR(-1.0, oh.fLevel, 1e-6);
    set("OH_Invert", 0.5f);
    // Exactly 0.5 counts as not inverted, while 0.6 above did invert.
    EXPECT_NEAR(1.0, oh.fLevel, 1e-6);

    // The other record is untouched.
    EXPECT_NEAR(1.0f, p->fChannelMix[0].fLeftToLeft, 1e-6f);
}

TEST_F(AEKPSlotParamsTest, SoloAsksTheOwnerAndDerivedValuesFollowTheSampleRate)
{
    auto p = make();
    // The count is taken after construction, so that calls made while the slot was being built do
    // not matter. The single key change must then add exactly one.
    const int32_t before = owner->anySlotActiveCalls;
    set("Solo", 0.5f);
    EXPECT_TRUE(p->fSolo);
    EXPECT_EQ(before + 1, owner->anySlotActiveCalls);

    // 40 Hz smoothing at 48000 Hz.
    EXPECT_NEAR(1.0 - std::exp(-2.0 * kPi * 40.0 / 48000.0), p->fGainRamp, 1e-7);
    // Tone stage: pass-through until both switches are on.
    set("FilterHiLo_Enable", 1.0f);
    // A low-pass coefficient of 1 follows the input at once and a high-pass coefficient of 0
    // removes nothing, so this pair leaves the signal unchanged.
    EXPECT_EQ(1.0f, p->fToneLowPass);
    EXPECT_EQ(0.0f, p->fToneHighPass);
    set("EnvFiltersEnable", 1.0f);
    set("FilterHiLo_LoFreq", 0.0f); // 20 Hz
    set("FilterHiLo_HiFreq", 0.5f); // 20 x sqrt(1000) Hz
    const double hi = 20.0 * std::sqrt(1000.0);
    // The two keys cross over: the high frequency sets the low-pass coefficient and the low
    // frequency the high-pass one. Here hi is about 632 Hz, which gives about 0.079.
    EXPECT_NEAR(1.0 - std::exp(-2.0 * kPi * hi / 48000.0), p->fToneLowPass, 1e-5);
    EXPECT_NEAR(1.0 - std::exp(-2.0 * kPi * 20.0 / 48000.0), p->fToneHighPass, 1e-6);

    // Pitch factors: semitones always, octaves only with both switches.
    set("Pitch_Semitones", 12.0f);
    set("Pitch_Course", 1.0f);        // +1 octave
    set("Pitch_OHRoomOffset", 0.75f); // +0.5 octave
    // Twelve semitones double the pitch. The octave keys are already stored but have no effect
    // while Pitch_Enable is off.
    EXPECT_NEAR(2.0, p->fMonoPitchFactor, 1e-5);
    EXPECT_NEAR(2.0, p->fStereoPitchFactor, 1e-5);
    set("Pitch_Enable", 1.0f);
    EXPECT_NEAR(4.0, p->fMonoPitchFactor, 1e-5);
    // The stereo factor adds the offset to the mono one: 1 octave from the semitones, 1 from the
    // course and 0.5 from the offset make 2^2.5, about 5.66. The mono factor stops at 2^2 = 4.
    EXPECT_NEAR(std::pow(2.0, 2.5), p->fStereoPitchFactor, 1e-5);
    set("EnvFiltersEnable", 0.0f);
    // EnvFiltersEnable gates two things at once: the octave part of the pitch and the tone stage
    // both fall back to neutral.
    EXPECT_NEAR(2.0, p->fMonoPitchFactor, 1e-5);
    EXPECT_EQ(1.0f, p->fToneLowPass);
    EXPECT_EQ(0.0f, p->fToneHighPass);
    set("EnvFiltersEnable", 1.0f);

    // A filter interval of 8: the filter stages tick every 8 samples once a time or the rate changes.
    owner->filterInterval = 8;
    // filterInterval is a plain member of the owner and notifies nobody. It is this write that
    // makes the slot derive its rates again and pick up the new interval.
    store->setFloat(sampleRateId, 96000.0f);
    // No test step set the release keys, so their default 1.0 gives 15 seconds: 15 x 96000 / 8 =
    // 180,000 ticks for the filter. The amp envelope keeps its interval of 2 and needs 720,000.
    EXPECT_NEAR(1.0 / (seconds(1.0, 14.995, 0.005) * 96000 / 8), p->fFilterEnvShape.fRates[3], 1e-10);
    EXPECT_NEAR(1.0 / (seconds(1.0, 14.995, 0.005) * 96000 / 2), p->fAmpEnvShape.fRates[3], 1e-10);

    // Sample rate 0: fade steps and tone use 44100, the smoothing and the envelope rates the 0 itself.
    store->setFloat(sampleRateId, 0.0f);
    EXPECT_EQ(0.0f, p->fSampleRate);
    // The fade times are the untouched defaults, 0.06 and 0.24 seconds. The fallback rate keeps
    // the division finite.
    EXPECT_NEAR(2.0 / (0.06 * 44100), p->fKillStep, 1e-7);
    EXPECT_NEAR(2.0 / (0.24 * 44100), p->fReleaseStep, 1e-7);
    EXPECT_NEAR(1.0 - std::exp(-2.0 * kPi * hi / 44100.0), p->fToneLowPass, 1e-5);
    // 40 Hz over a rate of 0 has no finite ratio. The expected value is that of a ratio held at
    // 0.49999, which gives a coefficient of about 0.957.
    EXPECT_NEAR(1.0 - std::exp(-2.0 * kPi * 0.49999), p->fGainRamp, 1e-6);
    // No ticks per second makes the stage zero ticks long, and it gets the same rate of 100 as a
    // stage of zero seconds.
    EXPECT_EQ(100.0f, p->fAmpEnvShape.fRates[3]);
}

TEST_F(AEKPSlotParamsTest, KeysAreMadeWithDefaultsAndStoredValuesTakeEffectFromConstruction)
{
    // A restored preset: the mixer, an EQ band, the modulation curve and the filter start level.
    setText("ChannelMixer", "0 1 2 ");
    set("EQ_Band3_Freq", 1.0f);
    set("EQ_Band3_Gain", 0.8f);
    set("EQ_Env_Curve", 0.2f);
    set("FilterEnv_StartLevel", 0.3f);
    set("Level", 0.5f);
    // The keys written above exist by now, so the constructor must adopt their values instead of
    // its defaults and convert them without waiting for a change.
    auto p = make();
    EXPECT_EQ(2, p->fMixerMap[2]);
    EXPECT_EQ(-1, p->fMixerMap[3]);
    EXPECT_NEAR(20000.0f, p->fEqBandFreq[2], 0.1f);
    EXPECT_NEAR(0.8f, p->fEqBandGain[2], 1e-7f);
    EXPECT_NEAR(0.2f, p->fModEnvShape.fCurves[0], 1e-7f);
    EXPECT_NEAR(0.3f, p->fFilterEnvShape.fLevels[0], 1e-7f);
    EXPECT_EQ(0.5f, store->getFloat(key("Level"))) << "an existing key keeps its value";

    // Defaults of keys that did not exist; the other bands' gains are their keys' 0.5.
    EXPECT_EQ(0.5f, store->getFloat(store->find("DS_Kick_MicBalance")));
    EXPECT_EQ(1.0f, store->getFloat(store->find("DS_Kick_UseAlts")));
    EXPECT_EQ(0.5f, p->fEqBandGain[0]);
    EXPECT_NEAR(0.7f, p->fEqBandQ[0], 1e-7f);
    EXPECT_EQ(0.0f, p->fEqBandFreq[0]);
    EXPECT_EQ(0.5f, store->getFloat(store->find("DS_Kick_PitchEnv_OffsetLevel")));
    EXPECT_EQ(128.0f, store->getFloat(store->find("DS_Kick_DisableReleaseFromKey")));
    EXPECT_EQ(0.6666667f, store->getFloat(store->find("DS_Kick_EQ_Env_ReleaseLevel")));
    EXPECT_EQ(1.0f, store->getFloat(store->find("DS_Kick_OH_Width")));
    EXPECT_EQ(Model::kTypeString, store->getType(store->find("DS_Kick_ChannelMixer")));
    EXPECT_EQ(0.3f, store->getFloat(store->find("DS_Kick_FilterEnv_StartLevel")));

    // Shapes: counts, loops and scales.
    EXPECT_EQ(3, p->fPitchEnvShape.fStageCount);
    EXPECT_EQ(2, p->fPitchEnvShape.fLoopEnd);
    EXPECT_EQ(2, p->fModEnvShape.fStageCount);
    EXPECT_EQ(1, p->fModEnvShape.fLoopStart);
    EXPECT_EQ(5, p->fAmpEnvShape.fStageCount);
    EXPECT_EQ(0.0f, p->fAmpEnvShape.fLevels[0]);
    EXPECT_EQ(1.0f, p->fFilterEnvShape.fTimeScale);
    EXPECT_NEAR(0.0311228f, p->fPitchEnvShape.fCurves[1], 1e-7f);

    // 127 keys and four per pair name; nothing of the slot's keys is missing.
    EXPECT_EQ(127 + 4 * 2, p->keyCount());
    for (const char* name : {"KPSelection", "EQ_Band12_Q", "EQ_Env_Curve", "Close_Level", "OH_Invert"})
        EXPECT_GE(store->find((std::string("DS_Kick_") + name).c_str()), 0) << name;
}

TEST_F(AEKPSlotParamsTest, PairNamesBeyondTheEighthMakeNoKeys)
{
    const std::vector<std::string> pairs{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10"};
    auto p = make(pairs);
    // Eight of the ten names count: 127 + 32 = 159.
    EXPECT_EQ(127 + 4 * 8, p->keyCount());
    EXPECT_GE(store->find("DS_Kick_P8_Invert"), 0);
    EXPECT_LT(store->find("DS_Kick_P9_Level"), 0);
    EXPECT_LT(store->find("DS_Kick_P10_Pan"), 0);
    EXPECT_TRUE(capture.anyContains("from P9 on"));
    set("P8_Invert", 1.0f);
    // The eighth name still works fully: its record is index 7, and the default gain of 1 turns to
    // -1.
    EXPECT_NEAR(-1.0f, p->fChannelMix[7].fLeftToLeft, 1e-6f);
}

TEST_F(AEKPSlotParamsTest, ChannelMixerRoutesLanesToTheSlotsOutputChannels)
{
    auto p = make();
    // Identity: lane k feeds column k's channel, every player in use.
    for (int32_t k = 0; k < Block::kKPSlotChannels; ++k)
    {
        // The position in the mixer text is the column, the number written there the lane.
        // fMixerMap is indexed by column, but fOutputChannel and fExtraOutputs by lane, which only
        // the identity routing makes look the same.
        EXPECT_EQ(k, p->fMixerMap[k]);
        EXPECT_EQ(40 + k, p->fOutputChannel[k]);
        EXPECT_EQ(-1, p->fExtraOutputs[k][0]);
    }
    // Player 0 owns lane 0 alone, and player n from 1 on owns lanes 2n - 1 and 2n, so nine players
    // cover the 17 lanes.
    EXPECT_EQ(std::vector<int32_t>(9, 1), players(*p));
    EXPECT_TRUE(p->fRouted);

    setText("ChannelMixer", "0 1 2 ");
    std::vector<int32_t> expected(17, -1);
    expected[0] = 0, expected[1] = 1, expected[2] = 2;
    EXPECT_EQ(expected, mixerMap(*p));
    EXPECT_EQ(40, p->fOutputChannel[0]);
    EXPECT_EQ(42, p->fOutputChannel[2]);
    EXPECT_EQ(-1, p->fOutputChannel[3]);
    // Lane 0 needs player 0, and lanes 1 and 2 both belong to player 1. The other players feed no
    // column and are off.
    EXPECT_EQ((std::vector<int32_t>{1, 1, 0, 0, 0, 0, 0, 0, 0}), players(*p));

    // Lane 1 to the channels of columns 0 and 1: the first becomes a further output.
    setText("ChannelMixer", "1 1 ");
    // The last column that names a lane supplies its main output, here channel 41. The earlier
    // column's channel moves to the further outputs, whose list ends at -1.
    EXPECT_EQ(41, p->fOutputChannel[1]);
    EXPECT_EQ(40, p->fExtraOutputs[1][0]);
    EXPECT_EQ(-1, p->fExtraOutputs[1][1]);
    // Lane 0 appears in no column, so it has no output and its player is off.
    EXPECT_EQ(-1, p->fOutputChannel[0]);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}), players(*p));

    // A lane of player 8 (lanes 15 and 16) alone; a number without its space is not read.
    setText("ChannelMixer", "-1 16 7");
    EXPECT_EQ(-1, p->fMixerMap[0]);
    EXPECT_EQ(16, p->fMixerMap[1]);
    EXPECT_EQ(-1, p->fMixerMap[2]);
    // The text puts lane 16 in column 1, and so lane 16 plays to channel 40 + 1.
    EXPECT_EQ(41, p->fOutputChannel[16]);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}), players(*p));

    setText("ChannelMixer", "");
    EXPECT_EQ(16, p->fMixerMap[16]);
    EXPECT_EQ(std::vector<int32_t>(9, 1), players(*p));

    // Unfed everywhere: no player, not routed.
    setText("ChannelMixer", "-1 ");
    // The single entry unfeeds column 0, and columns the text does not reach are unfed as well.
    EXPECT_FALSE(p->fRouted);
    EXPECT_EQ(std::vector<int32_t>(9, 0), players(*p));
}

TEST_F(AEKPSlotParamsTest, ParserReadsEntriesEachEndedByASpace)
{
    struct cCase
    {
        std::string text;
        bool valid;
        std::vector<int32_t> firstFour;
    };
    // An entry counts once its space is seen, so "0 1" yields just the 0. Text that is no number
    // reads as 0, like the x. Entries must lie between -1 and 16, and a number too large for the
    // type is refused, not wrapped into range. The row with the NUL needs its explicit length of 6
    // to carry the characters behind it. Reading stops at the NUL, or the row would continue with
    // 0 and 5.
    const std::vector<cCase> cases{
        {"0 1", true, {0, -1, -1, -1}},
        {"0 1 ", true, {0, 1, -1, -1}},
        {"3  5 ", true, {3, 0, 5, -1}}, // an empty entry reads as 0, as atoi reads it
        {"+2 x -1 ", true, {2, 0, -1, -1}},
        {"17 ", false, {}},
        {"-2 ", false, {}},
        {"99999999999999 ", false, {}},
        {std::string("4 \0 5 ", 6), true, {4, -1, -1, -1}},
        {"", true, {0, 1, 2, 3}},
    };
    for (const cCase& c : cases)
    {
        int32_t map[17];
        EXPECT_EQ(c.valid, Block::parseChannelMixer(c.text.data(), static_cast<int32_t>(c.text.size()), map))
            << c.text;
        // On refusal the test makes no demand on the map's content, so a caller should not read it
        // then.
        if (c.valid)
        {
            EXPECT_EQ(c.firstFour, std::vector<int32_t>(map, map + 4)) << c.text;
        }
    }
    // At most 17 entries are read.
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "5 ";
    // The 99 would be refused if it were read, so a true result shows that parsing stops after
    // entry 17. The map below has room for exactly 17 values.
    many += "99 ";
    int32_t map[17];
    EXPECT_TRUE(Block::parseChannelMixer(many.data(), static_cast<int32_t>(many.size()), map));
    EXPECT_EQ(5, map[16]);
}

TEST_F(AEKPSlotParamsTest, AnInvalidMixerFailsConstructionAndLaterKeepsTheRouting)
{
    scan();
    setText("ChannelMixer", "17 ");
    try
    {
        // Stored text is parsed during construction, so a bad preset makes the constructor throw,
        // and the owner never receives the slot.
        make();
        FAIL() << "no exception";
    }
    catch (const xRZFormatException& e)
    {
        EXPECT_STREQ("Invalid Channel-Mixer", e.what());
    }
    owner->slots.clear();
    // The failed slot left no listener behind: changing its keys reaches nobody.
    set("Level", 0.3f);
    // Besides touching a key of the failed slot, this replaces the stored text, without which the
    // next make() would throw again.
    setText("ChannelMixer", "0 1 2 ");
    set("KPSelection", 4.0f);

    auto p = make();
    const std::vector<int32_t> routing = mixerMap(*p);
    capture.clear();
    // The first entry alone would be valid and would change column 0 to lane 2. The routing must
    // stay whole, so no part of a refused text may be applied.
    setText("ChannelMixer", "2 17 ");
    EXPECT_EQ(routing, mixerMap(*p));
    EXPECT_EQ((std::vector<int32_t>{1, 1, 0, 0, 0, 0, 0, 0, 0}), players(*p));
    EXPECT_TRUE(capture.anyContains("Invalid Channel-Mixer"));

    // On the audio thread the refusal is only noted; the next idle tick reports it.
    capture.clear();
    {
        // The mark covers this scope only. The tick below runs unmarked and may therefore log.
        cAudioThreadMark audio;
        setText("ChannelMixer", "0 -7 ");
    }
    EXPECT_FALSE(capture.anyContains("Invalid Channel-Mixer"));
    EXPECT_EQ(routing, mixerMap(*p));
    // The idle tick delivers the message noted earlier and puts the slot's name in front.
    owner->tick();
    EXPECT_TRUE(capture.anyContains("Kick: Invalid Channel-Mixer"));
}

TEST_F(AEKPSlotParamsTest, StacksSwitchOnTheIdleTickAndAreReleasedWithTheirPlayers)
{
    // The stacks are added before make(), whose scan takes them into the services. Kit piece 6
    // gets no rim stack, so the switch also has to cope with a stroke that has none.
    auto hit5 = factory->add(5, kHit);
    auto rim5 = factory->add(5, kRim);
    auto hit6 = factory->add(6, kHit);
    auto other = factory->add(5, 99); // a stroke the slot does not use
    auto p = make();
    std::vector<float> progress;
    struct cRecorder : Model::iObserver
    {
        std::function<void()> onChange;
        void objectChanged(int, int) override { onChange(); }
    } recorder;
    // The recorder stores the value at each notification, so the test can see the steps of a pass
    // and not just where it ended.
    recorder.onChange = [&] { progress.push_back(store->getFloat(owner->ids.fLoadingProgressId)); };
    auto handle = store->createObserverHandle(&recorder, true, -1);
    store->addListener(handle, owner->ids.fLoadingProgressId, 0, &recorder, false);
    // This tick settles what construction left pending, so that the reset counter read next is a
    // steady starting point.
    owner->tick();
    const float resets = owner->get(owner->ids.fResetCounterId);

    set("KPSelection", 5.0f);
    // The selection has two stages: selectedId follows the key at once, while currentId and the
    // stacks' use counts wait for the tick.
    EXPECT_EQ(5, p->selectedId(0));
    EXPECT_EQ(0, p->currentId(0));
    EXPECT_EQ(0, hit5->useCountCalls);
    EXPECT_TRUE(hit5->requests.empty());

    progress.clear();
    owner->tick();
    EXPECT_EQ(5, p->currentId(0));
    const std::vector<int32_t> all(9, 1);
    for (const auto& stack : {hit5, rim5})
    {
        EXPECT_EQ(std::vector<int32_t>(std::begin(stack->useCount), std::end(stack->useCount)), all);
        // Each stack receives two requests in this order, the second starting at the 32768 where
        // the first ends. Both carry the flags of the players in use.
        const std::vector<cRecordingMultiSample::cRequest> requests{{3, 0, 32768, all}, {4, 32768, -1, all}};
        EXPECT_EQ(requests, stack->requests);
    }
    EXPECT_EQ(0, other->useCountCalls);
    // The counter rises by one per switch, although two stacks changed hands in it.
    EXPECT_EQ(resets + 1.0f, owner->get(owner->ids.fResetCounterId));
    ASSERT_FALSE(progress.empty());
    // A new pass first takes the progress down to 0, so a listener does not keep showing the
    // previous load's 1.0.
    EXPECT_EQ(0.0f, progress.front());
    EXPECT_EQ(1.0f, owner->get(owner->ids.fLoadingDataId));

    // The next id: taken before the old is released.
    set("KPSelection", 6.0f);
    owner->tick();
    // A stack is net zero when its takes and releases cancel for the players, so a release with a
    // different player set than the take would show here.
    EXPECT_TRUE(hit5->netZero());
    EXPECT_TRUE(rim5->netZero());
    EXPECT_EQ(1, hit6->useCount[8]);
    EXPECT_EQ(resets + 2.0f, owner->get(owner->ids.fResetCounterId));

    // A new player set: routing at once, the stacks re-taken with it at the next tick.
    setText("ChannelMixer", "0 ");
    // The stacks are still held for the old nine players at this point. The slot must remember the
    // set it took them with, because that set, not the new one, has to be released.
    EXPECT_EQ(1, hit6->useCount[8]);
    owner->tick();
    EXPECT_EQ((std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<int32_t>(std::begin(hit6->useCount), std::end(hit6->useCount)));
    const std::vector<int32_t> mono{1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(mono, hit6->requests.back().players);

    // A release kind of its own; then destruction releases every kind: net 0 everywhere.
    set("ReleaseKPSelection", 5.0f);
    owner->tick();
    // Kit piece 5 comes back through the release selection, with the current player set of player
    // 0 alone. Kit piece 6 stays held by the main selection.
    EXPECT_EQ(1, hit5->useCount[0]);
    EXPECT_EQ(0, hit5->useCount[1]);
    store->removeListener(handle, owner->ids.fLoadingProgressId, 0, &recorder);
    owner->slots.clear();
    // The owner's list and p are the two references to the slot. With both gone its destructor
    // runs and must give back the main and the release stacks.
    p.reset();
    for (const auto& stack : {hit5, rim5, hit6, other})
        EXPECT_TRUE(stack->netZero());
}

TEST_F(AEKPSlotParamsTest, LoadingProgressRisesAsItemsBecomeReadyAndEndsWhenTheManagerIsIdle)
{
    // Without load items a pass starts at 0.001 and ends at 1.0 in the same tick.
    auto quiet = make();
    std::vector<float> progress;
    struct cRecorder : Model::iObserver
    {
        std::function<void()> onChange;
        void objectChanged(int, int) override { onChange(); }
    } recorder;
    recorder.onChange = [&] { progress.push_back(store->getFloat(owner->ids.fLoadingProgressId)); };
    auto handle = store->createObserverHandle(&recorder, true, -1);
    store->addListener(handle, owner->ids.fLoadingProgressId, 0, &recorder, false);
    // Raising this flag by hand starts a pass without a selection change.
    store->setFloat(owner->ids.fLoadingDataId, 1.0f);
    owner->tick();
    EXPECT_EQ((std::vector<float>{0.001f, 1.0f}), progress);
    // Done and the manager busy: loading goes on; idle: it ends on the next tick.
    owner->tick();
    // The progress is complete, but the flag must stay up until the manager also reports idle.
    EXPECT_EQ(1.0f, owner->get(owner->ids.fLoadingDataId));
    factory->manager->idle = true;
    owner->tick();
    EXPECT_EQ(0.0f, owner->get(owner->ids.fLoadingDataId));
    store->removeListener(handle, owner->ids.fLoadingProgressId, 0, &recorder);
}

TEST_F(AEKPSlotParamsTest, EachTickTestsAtMost32ItemsPerSlot)
{
    // 40 strokes with a stack each; a second slot has no items and adds nothing.
    slot.fStrokeTypeIds.clear();
    std::vector<std::shared_ptr<cRecordingMultiSample>> stacks;
    for (int32_t stroke = 1; stroke <= 40; ++stroke)
    {
        slot.fStrokeTypeIds.push_back(stroke);
        stacks.push_back(factory->add(7, stroke));
    }
    // make() reads the slot as changed above, with 40 strokes in place of the two from SetUp.
    auto p = make();
    Block::cAEKPSlot emptySlot;
    emptySlot.fName = "Snare";
    emptySlot.fStrokeTypeIds = {1};
    // Built by hand because make() works from the fixture's slot. It uses the same store, prefix
    // and owner, and its own name keeps its keys apart.
    auto snare = std::make_shared<cAEKPSlotParams>(
        emptySlot,
        Block::cCreateArguments{.fStore = store,
                                .fObserverHandle = store->createObserverHandle(nullptr, true, -1),
                                .fPrefix = "DS_",
                                .fGlobals = services},
        owner.get(), std::vector<std::string>{});
    owner->slots.push_back(snare);

    set("KPSelection", 7.0f);
    // Adds up the load state queries over the 40 stacks, so the growth between two ticks shows how
    // many items a tick tested.
    const auto tests = [&] {
        int32_t sum = 0;
        for (const auto& stack : stacks)
            sum += stack->loadStateCalls;
        return sum;
    };
    owner->tick(); // switch, then the pass starts: 32 items tested, none ready
    EXPECT_EQ(40, p->fLoadItemCount);
    EXPECT_EQ(0, snare->fLoadItemCount);
    EXPECT_EQ(32, tests());
    // With 0 of 40 done the progress shows 0.001 and not 0, which marks a pass as under way.
    EXPECT_EQ(0.001f, owner->get(owner->ids.fLoadingProgressId));

    // Half of the heads arrive (even strokes): the next tick tests the 8 untested and 24 again.
    for (size_t i = 0; i < stacks.size(); i += 2)
        stacks[i]->headsReady = 1;
    owner->tick();
    // 32 from the first tick and 32 from this one. The budget is spent in full, though some items
    // are tested a second time.
    EXPECT_EQ(64, tests());
    const int32_t done = p->fLoadDoneCount;
    EXPECT_GT(done, 0);
    // The share counts the items found ready so far, not the stacks that are ready. With 16 found,
    // for example, it would be 16 / 40 = 0.4.
    EXPECT_FLOAT_EQ(static_cast<float>(done) / 40.0f, owner->get(owner->ids.fLoadingProgressId));

    for (const auto& stack : stacks)
        stack->headsReady = 1;
    // Two ticks are enough for 40 items at 32 per tick. The limit of four ends the loop even if
    // the progress sticks, and the check after it then fails.
    for (int i = 0; i < 4 && owner->get(owner->ids.fLoadingProgressId) < 1.0f; ++i)
        owner->tick();
    EXPECT_EQ(1.0f, owner->get(owner->ids.fLoadingProgressId));
    EXPECT_EQ(40, p->fLoadDoneCount);
    // Wholly resident is not asked for the progress, only heads.
    EXPECT_TRUE(p->IsLoadItemReady(39, true));
    // With false the whole stack must be resident. The test only made the heads ready, so the same
    // item fails here.
    EXPECT_FALSE(p->IsLoadItemReady(39, false));
    EXPECT_TRUE(p->IsLoadItemReady(0, true)) << "an item before the cached one walks from the start";
    // The items are numbered 0 to 39, and an index past the end answers "not ready" instead of
    // failing.
    EXPECT_FALSE(p->IsLoadItemReady(40, true));
    owner->slots.clear();
}

// One marked thread reads as audio code does, two threads tick, and this thread changes the
// selection and the routing. Most of the value comes from running it under a race detector; the
// expectations only cover that reads took place and that the use counts balance.
TEST_F(AEKPSlotParamsTest, ConcurrentIdleTicksAndAudioReadsDoNotRace)
{
    auto hit5 = factory->add(5, kHit);
    auto hit6 = factory->add(6, kHit);
    auto p = make();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    // Writing each sum to a volatile keeps the compiler from dropping the reads the test is about.
    volatile int64_t sink = 0;
    std::thread audio([&] {
        // The mark is made inside the thread's own function, so that it applies to this thread and
        // not to the one that starts it.
        cAudioThreadMark mark;
        while (!stop.load())
        {
            // What the note handler and the voices read.
            int64_t sum = p->selectedId(0) + p->currentId(0) + (p->fRouted ? 1 : 0) + p->fOutputChannel[3];
            for (int32_t i = 0; i < Block::kKPSlotPlayers; ++i)
                sum += p->playerEnabled(i) ? 1 : 0;
            sum += static_cast<int64_t>(p->fLevel * 10.0f);
            sink = sum;
            ++reads;
        }
    });
    std::vector<std::thread> tickers;
    for (int t = 0; t < 2; ++t)
        tickers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                owner->tick();
        });
    for (int i = 0; i < 100; ++i)
    {
        set("KPSelection", i % 2 == 0 ? 5.0f : 6.0f);
        setText("ChannelMixer", i % 3 == 0 ? "0 1 " : "");
    }
    for (auto& ticker : tickers)
        ticker.join();
    // The reader may not have been scheduled yet on a loaded machine: let it read at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The reader is stopped and joined before p is reset, since its loop reads through p without a
    // reference of its own.
    stop = true;
    audio.join();
    EXPECT_GT(reads.load(), 0);
    // The tickers may have finished before the last key change. One more tick, now without
    // competition, brings the slot up to date before it is destroyed.
    owner->tick();
    owner->slots.clear();
    p.reset();
    // After some hundred switches from two ticking threads a stack taken or released twice would
    // leave a count other than 0.
    EXPECT_TRUE(hit5->netZero());
    EXPECT_TRUE(hit6->netZero());
}

TEST_F(AEKPSlotParamsTest, RealManagerMakesObacHeadsResidentUntilProgressIsComplete)
{
    // Takes out the fixture's factory and installs the real scanners, which has to happen before
    // scan() so that the files written below are read.
    setSampleSetScannerFactory(nullptr);
    resetStackAlertsForTesting();
    installSampleSetScanners();
    StackTest::cSampleSetFolder folder;
    folder.kitPiece(123);
    StackTest::cStackSpec spec;
    spec.layerCount = 2;
    folder.obacSample(StackTest::sampleName(123, "hit", "CL", 1, 1));
    folder.obacSample(StackTest::sampleName(123, "hit", "CL", 2, 1));
    folder.stack(123, "hit", StackTest::stackText(spec));
    for (const auto& [path, content] : folder.files)
        write("app", path, content);
    // Called directly because the stroke id is needed before make(), which would otherwise do the
    // scan itself.
    scan();
    const int32_t hit = services->strokeTypeNameToId("hit");
    ASSERT_GE(hit, 0);
    ASSERT_TRUE(services->getStackData(123, hit));
    // With this one stroke the slot has exactly one load item, which the test counts on after the
    // first tick.
    slot.fStrokeTypeIds = {hit};
    auto p = make();

    set("KPSelection", 123.0f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    owner->tick();
    EXPECT_EQ(1, p->fLoadItemCount);
    // The loop waits for the loading flag, which falls only after the progress is complete and the
    // manager is idle. The deadline turns a stuck load into a failed expectation.
    while (owner->get(owner->ids.fLoadingDataId) != 0.0f && std::chrono::steady_clock::now() < deadline)
    {
        owner->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(1.0f, owner->get(owner->ids.fLoadingProgressId));
    EXPECT_EQ(0.0f, owner->get(owner->ids.fLoadingDataId));
    EXPECT_TRUE(p->IsLoadItemReady(0, true));
    owner->slots.clear();
    p.reset();
    // The stack alerts outlast the fixture, so they are cleared again for the tests that follow.
    resetStackAlertsForTesting();
}
