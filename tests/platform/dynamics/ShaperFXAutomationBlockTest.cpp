/*
 * Checks a block that leaves audio alone and translates a few sfx_ macro keys into 21 target keys
 * for shapers, crossover, gains and limiter. Making the block creates the missing macros, prepare
 * creates the missing targets and runs the mapping once, and from then on delivered macro changes
 * run it again. The tests fill the targets with a sentinel, change macros or call prepare, then
 * look at which targets changed and to what. Bypass and a mode outside the three known values are
 * the two cases that do not write the full set.
 */
#include "platform/dynamics/ShaperFXAutomationBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChainBlockTestSupport.h"

using namespace ChainTest;

namespace
{

using Values = std::map<std::string, float>;

// Must differ from every value the mapping writes in these tests, because a target holding it
// counts as not written.
constexpr float kSentinel = 0.123f;

// All 21 targets; a full mapping is recognised by written() returning this many entries. A new
// target has to be added here too, or its writes go unnoticed.
const std::vector<std::string> kTargets = {
    "MaShaper_Attack",      "MaShaper_Sustain",    "MaShaper_AttackTime", "MaShaper_SustainTime",
    "MaShaper_Natural",     "MaShaper_Nat_D1",     "Crossover_Enable",    "Crossover_Freq",
    "LoShaper_Attack",      "LoShaper_Sustain",    "LoShaper_AttackTime", "LoShaper_SustainTime",
    "LoShaper_Nat_D1",      "HiShaper_Attack",     "HiShaper_Sustain",    "HiShaper_AttackTime",
    "HiShaper_SustainTime", "HiShaper_Nat_D1",     "LoShaperGain",        "OutGain",
    "Limiter_Enable"};

// The ten targets bypass writes: attack and sustain at their 0.5 midpoint, both gains at 1,
// crossover and limiter off. Times, Natural, the Nat_D1 values and Crossover_Freq are absent
// because bypass leaves them as they are.
const Values kNeutral = {{"MaShaper_Attack", 0.5f},  {"MaShaper_Sustain", 0.5f}, {"LoShaper_Attack", 0.5f},
                         {"LoShaper_Sustain", 0.5f}, {"HiShaper_Attack", 0.5f},  {"HiShaper_Sustain", 0.5f},
                         {"Crossover_Enable", 0.0f}, {"LoShaperGain", 1.0f},     {"OutGain", 1.0f},
                         {"Limiter_Enable", 0.0f}};

class ShaperFXAutomationBlockTest : public ::testing::Test
{
protected:
    // The caller has to keep the returned block, since its reaction to macro changes ends when it
    // is destroyed.
    Block::pBlock makeBlock(const std::string& argument = "")
    {
        return Block::createShaperFXAutomationBlock(env.args("cShaperFXAutomation", "Root/Auto", "Auto_", argument));
    }

    void setTargets(float value)
    {
        for (const std::string& name : kTargets)
            env.set(name.c_str(), value);
    }

    // Writes macros as a script or the host would and lets the engine deliver them.
    void change(const Values& macros)
    {
        // Everything is stored before the single delivery. The map iterates by name, so
        // sfx_Limiter comes before sfx_Mode, and delivering one by one could run the mapping for
        // the limiter under the old mode.
        for (const auto& [name, value] : macros)
            env.set(name.c_str(), value);
        env.deliver();
    }

    // The targets that no longer hold the sentinel.
    Values written()
    {
        // Exact comparison is enough, as an untouched target still holds the very float that
        // setTargets stored.
        Values values;
        for (const std::string& name : kTargets)
            if (env.get(name.c_str()) != kSentinel)
                values[name] = env.get(name.c_str());
        return values;
    }

    cChainEnvironment env;
};

} // namespace

TEST_F(ShaperFXAutomationBlockTest, MakesAbsentKeysOnlyAndMapsAtPrepare)
{
    env.set("sfx_Attack", 0.9f);
    env.set("sfx_Mode", 0.25f); // maps nothing, so prepare leaves the targets as they are
    // A target that exists before the block: prepare must create only the missing ones and keep
    // this value.
    env.set("OutGain", 0.7f);
    const Block::pBlock block = makeBlock();
    EXPECT_EQ(env.get("sfx_Attack"), 0.9f);
    EXPECT_EQ(env.get("sfx_Mode"), 0.25f);
    // sfx_Attack and sfx_Mode are left out because they were set above and keep those values.
    const Values macroDefaults = {{"sfx_Algo", 0.5f},    {"sfx_Sustain", 0.5f},      {"sfx_KickTightness", 0.5f},
                                  {"sfx_SnareBody", 0.5f}, {"sfx_BusPresence", 0.5f}, {"sfx_OutLevel", 0.5f},
                                  {"sfx_Limiter", 0.0f}, {"sfx_Bypass", 0.0f}};
    for (const auto& [name, value] : macroDefaults)
        EXPECT_EQ(env.get(name.c_str()), value) << name;
    EXPECT_EQ(env.store->find("MaShaper_Attack"), -1) << "targets are made by prepare";
    EXPECT_EQ(env.store->find("Auto_Enable"), -1) << "no prefixed keys";

    // Mode 0.25 runs no mapping, so what appears below are the defaults of newly created targets.
    // Crossover_Freq shows it: 0.7 is none of the mapped values 0.37, 0.68 and 0.66.
    block->prepare(44100.0f);
    EXPECT_EQ(env.get("OutGain"), 0.7f);
    EXPECT_EQ(env.get("Crossover_Freq"), 0.7f);
    EXPECT_EQ(env.get("Crossover_Enable"), 1.0f);
    EXPECT_EQ(env.get("MaShaper_Natural"), 0.0f);
    EXPECT_EQ(env.get("LoShaperGain"), 1.0f);

    // With a mode that maps, prepare writes all 21 targets before audio starts.
    env.set("sfx_Mode", 1.0f);
    setTargets(kSentinel);
    // The new mode was not delivered, so prepare has to read the macros from the store itself.
    block->prepare(44100.0f);
    EXPECT_EQ(written().size(), kTargets.size());
    EXPECT_EQ(env.get("MaShaper_Attack"), 0.9f);
}

TEST_F(ShaperFXAutomationBlockTest, MacroMappingTable)
{
    struct Case
    {
        const char* what;
        Values macros;
        Values expected;
    };
    // The out level spans 24 dB around unity: 0 is -12 dB, a gain of about 0.251, 0.5 is 0 dB, and
    // 1 is +12 dB, about 3.981.
    const float outLow = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
    const float outHigh = static_cast<float>(std::pow(10.0, 12.0 / 20.0));
    // Macros a row leaves out keep their defaults, and expected names only the targets of
    // interest. A macro of exactly 0.5 counts as high for the times: kick plain attack 0 gives
    // 0.67, 0.5 gives 0.56. Band values can bend at the midpoint, so both ends and the middle are
    // tested: tightness 0 means k = 1 and LoShaperGain 0.8, tightness 1 means k = -1 and 1.45, a
    // step of 0.2 one way and 0.45 the other. LoShaper_Sustain reaches -0.5, so targets are not
    // confined to 0 to 1.
    const Case cases[] = {
        {"out level 0", {{"sfx_OutLevel", 0.0f}}, {{"OutGain", outLow}}},
        {"out level 0.5", {{"sfx_OutLevel", 0.5f}}, {{"OutGain", 1.0f}}},
        {"out level 1", {{"sfx_OutLevel", 1.0f}}, {{"OutGain", outHigh}}},
        {"limiter 0.5 stays off", {{"sfx_Limiter", 0.5f}}, {{"Limiter_Enable", 0.0f}}},
        {"limiter 1", {{"sfx_Limiter", 1.0f}}, {{"Limiter_Enable", 1.0f}}},
        {"algo 0", {{"sfx_Algo", 0.0f}}, {{"MaShaper_Natural", 0.0f}, {"MaShaper_Nat_D1", 0.5f}}},
        {"algo 0.5", {{"sfx_Algo", 0.5f}}, {{"MaShaper_Natural", 1.0f}, {"MaShaper_Nat_D1", 0.5f}}},
        {"algo 1", {{"sfx_Algo", 1.0f}}, {{"MaShaper_Natural", 1.0f}, {"MaShaper_Nat_D1", 0.23f}}},
        {"attack and sustain pass through",
         {{"sfx_Attack", 0.2f}, {"sfx_Sustain", 0.95f}},
         {{"MaShaper_Attack", 0.2f}, {"MaShaper_Sustain", 0.95f}, {"LoShaper_Attack", 0.5f},
          {"Crossover_Enable", 1.0f}}},
        // Main-shaper times: mode x algo x (attack, sustain) below 0.5 or not.
        {"kick plain low",
         {{"sfx_Mode", 0.0f}, {"sfx_Algo", 0.0f}, {"sfx_Attack", 0.0f}, {"sfx_Sustain", 0.0f}},
         {{"MaShaper_AttackTime", 0.67f}, {"MaShaper_SustainTime", 0.41f}}},
        {"kick plain high",
         {{"sfx_Mode", 0.0f}, {"sfx_Algo", 0.0f}, {"sfx_Attack", 0.5f}, {"sfx_Sustain", 1.0f}},
         {{"MaShaper_AttackTime", 0.56f}, {"MaShaper_SustainTime", 0.48f}}},
        {"kick natural",
         {{"sfx_Mode", 0.0f}, {"sfx_Algo", 1.0f}, {"sfx_Attack", 0.1f}, {"sfx_Sustain", 0.6f}},
         {{"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.63f}}},
        {"snare plain",
         {{"sfx_Mode", 0.5f}, {"sfx_Algo", 0.0f}, {"sfx_Attack", 0.49f}, {"sfx_Sustain", 0.5f}},
         {{"MaShaper_AttackTime", 0.7f}, {"MaShaper_SustainTime", 0.59f}}},
        {"snare natural",
         {{"sfx_Mode", 0.5f}, {"sfx_Algo", 0.5f}, {"sfx_Attack", 1.0f}, {"sfx_Sustain", 0.0f}},
         {{"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.52f}}},
        {"bus plain",
         {{"sfx_Mode", 1.0f}, {"sfx_Algo", 0.0f}, {"sfx_Attack", 0.0f}, {"sfx_Sustain", 0.7f}},
         {{"MaShaper_AttackTime", 0.8f}, {"MaShaper_SustainTime", 0.51f}}},
        {"bus natural",
         {{"sfx_Mode", 1.0f}, {"sfx_Algo", 0.5f}, {"sfx_Attack", 0.5f}, {"sfx_Sustain", 0.2f}},
         {{"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.41f}}},
        // Kick bands: k = 2 (0.5 - tightness).
        {"kick tightness 0",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.0f}},
         {{"LoShaper_AttackTime", 0.82f}, {"HiShaper_AttackTime", 0.82f}, {"LoShaper_SustainTime", 0.5f},
          {"HiShaper_SustainTime", 0.5f}, {"LoShaper_Sustain", 0.9f}, {"HiShaper_Attack", 0.43f},
          {"HiShaper_Sustain", 0.54f}, {"LoShaperGain", 0.8f}, {"Crossover_Freq", 0.37f},
          {"LoShaper_Nat_D1", 0.36f}, {"HiShaper_Nat_D1", 0.5f}}},
        {"kick tightness 0.5",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.5f}},
         {{"LoShaper_AttackTime", 0.82f}, {"LoShaper_SustainTime", 0.0f}, {"LoShaper_Sustain", 0.9f},
          {"HiShaper_Attack", 0.5f}, {"HiShaper_Sustain", 0.54f}, {"LoShaperGain", 1.0f}}},
        {"kick tightness 1",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}},
         {{"LoShaper_AttackTime", 0.7f}, {"HiShaper_AttackTime", 0.7f}, {"LoShaper_SustainTime", 0.81f},
          {"HiShaper_SustainTime", 0.81f}, {"LoShaper_Sustain", -0.5f}, {"HiShaper_Attack", 0.58f},
          {"HiShaper_Sustain", 0.5f}, {"LoShaperGain", 1.45f}}},
        // Snare bands: s = 2 (body - 0.5).
        {"snare body 0",
         {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}},
         {{"LoShaper_AttackTime", 0.4f}, {"HiShaper_SustainTime", 0.35f}, {"LoShaper_Sustain", 0.04f},
          {"HiShaper_Attack", 0.5f}, {"HiShaper_Sustain", 0.5f}, {"LoShaperGain", 1.2f},
          {"Crossover_Freq", 0.68f}, {"LoShaper_Nat_D1", 0.34f}, {"HiShaper_Nat_D1", 0.5f}}},
        {"snare body 0.5",
         {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.5f}},
         {{"LoShaper_Sustain", 0.5f}, {"LoShaperGain", 1.0f}}},
        {"snare body 1",
         {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 1.0f}},
         {{"LoShaper_Sustain", 0.96f}, {"LoShaperGain", 0.85f}}},
        // Bus bands: b = 2 (presence - 0.5).
        {"bus presence 0",
         {{"sfx_Mode", 1.0f}, {"sfx_BusPresence", 0.0f}},
         {{"LoShaper_AttackTime", 0.68f}, {"HiShaper_SustainTime", 0.33f}, {"LoShaper_Sustain", 0.5f},
          {"HiShaper_Attack", 0.0f}, {"HiShaper_Sustain", 0.5f}, {"LoShaperGain", 1.0f},
          {"Crossover_Freq", 0.66f}, {"LoShaper_Nat_D1", 0.5f}, {"HiShaper_Nat_D1", 0.29f}}},
        {"bus presence 0.5", {{"sfx_Mode", 1.0f}, {"sfx_BusPresence", 0.5f}}, {{"HiShaper_Attack", 0.5f}}},
        {"bus presence 1", {{"sfx_Mode", 1.0f}, {"sfx_BusPresence", 1.0f}}, {{"HiShaper_Attack", 1.0f}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The mapping that prepare runs; the store's notifications run the same one (tests below).
        cChainEnvironment fresh;
        // Each row gets its own environment; in a shared one the macros of earlier rows would stay
        // set and alter the result.
        const Block::pBlock block =
            Block::createShaperFXAutomationBlock(fresh.args("cShaperFXAutomation", "Root/Auto", "Auto_"));
        for (const std::string& name : kTargets)
            fresh.set(name.c_str(), kSentinel);
        // Set after the block has created its defaults and not delivered, so only prepare can
        // bring these values into the targets.
        for (const auto& [name, value] : c.macros)
            fresh.set(name.c_str(), value);
        block->prepare(44100.0f);
        // The tolerance is absolute up to 1 and relative above it: 2e-6 for a target of 0.5, about
        // 8e-6 for the +12 dB gain.
        for (const auto& [name, value] : c.expected)
            EXPECT_NEAR(fresh.get(name.c_str()), value, 2e-6f * std::max(1.0f, std::fabs(value))) << name;
        // Whichever macros a row sets, the mapping writes the complete set. Rows without sfx_Mode
        // thereby also show that the default mode is one that maps.
        for (const std::string& name : kTargets)
            EXPECT_NE(fresh.get(name.c_str()), kSentinel) << name << " not written";
    }
}

TEST_F(ShaperFXAutomationBlockTest, ModeOffTheThreeValuesWritesNothing)
{
    const Block::pBlock block = makeBlock();
    block->prepare(44100.0f);
    setTargets(kSentinel);
    // The out level and limiter changes arrive together with the unknown mode and must be held
    // back by it as well.
    change({{"sfx_Mode", 0.25f}, {"sfx_OutLevel", 1.0f}, {"sfx_Limiter", 1.0f}});
    EXPECT_TRUE(written().empty());
    // Returning to a known mode is itself a change that runs the full mapping.
    change({{"sfx_Mode", 0.5f}});
    EXPECT_EQ(written().size(), kTargets.size());

    // Every change runs the whole mapping: a kick macro in snare mode rewrites the snare values.
    setTargets(kSentinel);
    change({{"sfx_KickTightness", 0.0f}});
    EXPECT_EQ(written().size(), kTargets.size());
    // 0.68 is the snare frequency, where kick would give 0.37. The gain below is 1.0 for snare
    // body 0.5, where kick tightness 0 would give 0.8.
    EXPECT_EQ(env.get("Crossover_Freq"), 0.68f);
    EXPECT_EQ(env.get("LoShaperGain"), 1.0f);
}

TEST_F(ShaperFXAutomationBlockTest, BypassWritesTheNeutralSetOnly)
{
    const Block::pBlock block = makeBlock();
    block->prepare(44100.0f);
    // Moves the macros far from neutral, so the bypass values cannot come from them: out level 1
    // would mean a gain of about 3.981, not 1. Mode and tightness also decide the 1.45 expected at
    // the end.
    change({{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 1.0f}, {"sfx_OutLevel", 1.0f}, {"sfx_Limiter", 1.0f}});
    setTargets(kSentinel);

    change({{"sfx_Bypass", 1.0f}});
    // Map equality covers names and values, so one extra target written fails as surely as a wrong
    // number.
    EXPECT_EQ(written(), kNeutral);

    // While bypassed the other macros write nothing.
    setTargets(kSentinel);
    // These values write nothing now but stay in the store, where the mapping finds them once
    // bypass is released.
    change({{"sfx_Attack", 0.9f}, {"sfx_OutLevel", 0.0f}});
    EXPECT_TRUE(written().empty());

    // Back on: all 21 targets, from the current macros.
    change({{"sfx_Bypass", 0.0f}});
    EXPECT_EQ(written().size(), kTargets.size());
    EXPECT_EQ(env.get("MaShaper_Attack"), 0.9f);
    // The out level was lowered to 0 during bypass, hence -12 dB and not the +12 dB from before
    // it.
    EXPECT_NEAR(env.get("OutGain"), std::pow(10.0, -12.0 / 20.0), 1e-6);
    EXPECT_FLOAT_EQ(env.get("LoShaperGain"), 1.45f);
}

TEST_F(ShaperFXAutomationBlockTest, BypassOnAtPrepareWritesTheNeutralSetAndStops)
{
    // Stored before the block is made, which keeps existing macros, so bypass is already on when
    // prepare runs.
    env.set("sfx_Bypass", 1.0f);
    const Block::pBlock block = makeBlock();
    setTargets(kSentinel);
    block->prepare(44100.0f);
    // The other eleven targets still hold the sentinel, so the normal mapping did not run before
    // or after the neutral set.
    EXPECT_EQ(written(), kNeutral);
}

TEST_F(ShaperFXAutomationBlockTest, AudioPassesUnchanged)
{
    for (const char* argument : {"", "mono"})
    {
        SCOPED_TRACE(argument);
        // An amplitude of 3 goes well past full scale, so any clipping or limiting in the block
        // would change the samples.
        auto source = std::make_shared<cFunctionSource>(env.args("cSource", "Root/Source"), [](int64_t n, int32_t c) {
            return static_cast<float>(std::sin(0.1 * double(n) + c) * 3.0);
        });
        const Block::pBlock block = makeBlock(argument);
        const int32_t channels = std::string(argument) == "mono" ? 1 : 2;
        EXPECT_EQ(block->getPortManager()->getPortChannels(1000), channels);
        BlockTest::connect(source, "out", block, "in");
        block->prepare(44100.0f);
        // The gain must come out as the flag 0.5 with the samples still unscaled; multiplying it
        // into them would fail the comparison below.
        source->gain = 0.5f;
        Block::cAudioBatchBuffer out(channels);
        // Pulled directly at sample position 64, so the expected samples start at n = 64 and not
        // at 0.
        pullBatch(block, "out", out, 64);
        EXPECT_EQ(out.fGain, 0.5f);
        for (int32_t c = 0; c < channels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(out.fChannels[c][i], source->at(64 + i, c));
    }
}

TEST_F(ShaperFXAutomationBlockTest, ChangesBeforePrepareAndAfterDestructionWriteNothing)
{
    Block::pBlock block = makeBlock();
    // The change is delivered to an unprepared block. It must not even create the target, yet the
    // macro keeps its value for prepare to map afterwards.
    change({{"sfx_OutLevel", 1.0f}});
    EXPECT_EQ(env.store->find("OutGain"), -1);
    block->prepare(44100.0f);
    EXPECT_NEAR(env.get("OutGain"), std::pow(10.0, 12.0 / 20.0), 1e-5);

    // Drops the test's reference to the block. The macro change that follows then finds no
    // receiver, so deliver returns 0 and the targets keep the sentinel.
    block.reset();
    setTargets(kSentinel);
    env.set("sfx_OutLevel", 0.0f);
    EXPECT_EQ(env.deliver(), 0);
    EXPECT_TRUE(written().empty());
}
