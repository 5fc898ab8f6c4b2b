/*
 * Checks mapShaperFXMacros, which turns a set of macro values and a trigger into an ordered list
 * of target writes. A test builds its input from the defaults plus a few changes, calls the
 * mapping, and reads the result either as a name-to-value map or as a list of names in write
 * order. The trigger and the bypass macro decide whether the full list, a shorter neutral list or
 * nothing is written; the mode macro then selects the constants and the band macro that applies.
 * The tests keep no state between them, and the value tables here are the reference, so a retuned
 * constant has to change here too. Exact comparisons are used for constants that must pass through
 * unaltered, tolerant ones where arithmetic is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/dynamics/ShaperFXAutomationMap.h"

namespace
{
using MapValues = std::map<std::string, float>;

// Starts from the defaults, so a test names only the macros it cares about: bus mode, middle
// algorithm, bypass off. If a macro is listed twice, the later value wins.
cShaperFXMacroValues macros(std::initializer_list<std::pair<eShaperFXMacro, float>> changes)
{
    cShaperFXMacroValues values = defaultShaperFXMacros();
    for (const auto& [macro, value] : changes)
        values[macro] = value;
    return values;
}

// The map sorts by name and keeps only the last write to a target, so write order and repeated
// writes don't show here. Tests that care about them use order() or the count as well.
MapValues byName(const cShaperFXWrites& writes)
{
    MapValues values;
    for (const cShaperFXWrite& write : writes)
        values[kShaperFXTargetKeys[write.target].name] = write.value;
    return values;
}

// Keeps every write in sequence, including repeats, so comparing with a fixed list also proves
// that no target is missing or written twice.
std::vector<std::string> order(const cShaperFXWrites& writes)
{
    std::vector<std::string> names;
    for (const cShaperFXWrite& write : writes)
        names.emplace_back(kShaperFXTargetKeys[write.target].name);
    return names;
}

// For tests of values only. This trigger writes nothing while bypass is on or the mode is not one
// of the three known values; the map is then empty and at() throws, which fails the test.
MapValues run(std::initializer_list<std::pair<eShaperFXMacro, float>> changes)
{
    return byName(mapShaperFXMacros(macros(changes), eShaperFXTrigger::kOtherMacroChanged));
}

// All 21 targets in the sequence the full mapping must write them. This order differs from that of
// the neutral list below, so neither can be derived from the other.
const std::vector<std::string> kFullOrder = {
    "MaShaper_Natural",    "MaShaper_Nat_D1",     "MaShaper_Attack",     "MaShaper_Sustain",
    "MaShaper_AttackTime", "MaShaper_SustainTime", "Crossover_Enable",   "Crossover_Freq",
    "LoShaper_Attack",     "LoShaper_Sustain",    "LoShaper_AttackTime", "LoShaper_SustainTime",
    "LoShaper_Nat_D1",     "HiShaper_Attack",     "HiShaper_Sustain",    "HiShaper_AttackTime",
    "HiShaper_SustainTime", "HiShaper_Nat_D1",    "LoShaperGain",        "OutGain",
    "Limiter_Enable"};

// The ten targets that bypass touches. Times, crossover frequency, Natural and the Nat_D1 values
// are absent, so they keep what was last written. Each name also occurs in kFullOrder, so a full
// mapping overwrites everything bypass has changed.
const std::vector<std::string> kNeutralOrder = {"MaShaper_Attack", "MaShaper_Sustain", "LoShaper_Attack",
                                                "LoShaper_Sustain", "HiShaper_Attack", "HiShaper_Sustain",
                                                "Crossover_Enable", "LoShaperGain",   "OutGain",
                                                "Limiter_Enable"};
} // namespace

TEST(ShaperFXAutomationMapTest, KeysAndDefaultsMatchTheStoreNames)
{
    const char* macroNames[] = {"sfx_Algo",      "sfx_Mode",        "sfx_Attack",   "sfx_Sustain",
                                "sfx_KickTightness", "sfx_SnareBody", "sfx_BusPresence", "sfx_OutLevel",
                                "sfx_Limiter",   "sfx_Bypass"};
    const float macroDefaults[] = {0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f};
    // Macros are compared by index, so this pins the order of the key table as well as the names
    // and defaults.
    for (size_t i = 0; i < kShaperFXMacroCount; ++i)
    {
        EXPECT_STREQ(kShaperFXMacroKeys[i].name, macroNames[i]);
        EXPECT_EQ(kShaperFXMacroKeys[i].defaultValue, macroDefaults[i]) << macroNames[i];
    }
    // These are the defaults of the target keys, not what the default macros produce:
    // Crossover_Freq is 0.7 here, but the mapping writes 0.66 in bus mode.
    const MapValues targetDefaults = {
        {"MaShaper_Attack", 0.5f},     {"MaShaper_Sustain", 0.5f},    {"MaShaper_AttackTime", 0.5f},
        {"MaShaper_SustainTime", 0.5f}, {"MaShaper_Natural", 0.0f},   {"MaShaper_Nat_D1", 0.5f},
        {"Crossover_Enable", 1.0f},    {"Crossover_Freq", 0.7f},      {"LoShaper_Attack", 0.5f},
        {"LoShaper_Sustain", 0.5f},    {"LoShaper_AttackTime", 0.5f}, {"LoShaper_SustainTime", 0.5f},
        {"LoShaper_Nat_D1", 0.5f},     {"HiShaper_Attack", 0.5f},     {"HiShaper_Sustain", 0.5f},
        {"HiShaper_AttackTime", 0.5f}, {"HiShaper_SustainTime", 0.5f}, {"HiShaper_Nat_D1", 0.5f},
        {"LoShaperGain", 1.0f},        {"OutGain", 1.0f},             {"Limiter_Enable", 0.0f}};
    // Fails when a target is added to the table without an expected default here.
    ASSERT_EQ(targetDefaults.size(), size_t(kShaperFXTargetCount));
    for (const cShaperFXKey& key : kShaperFXTargetKeys)
    {
        // Stops the test with the key's name before at() could throw on an unknown one.
        ASSERT_TRUE(targetDefaults.count(key.name)) << key.name;
        EXPECT_EQ(key.defaultValue, targetDefaults.at(key.name)) << key.name;
    }
}

TEST(ShaperFXAutomationMapTest, DefaultMacrosWriteAllTargetsInOrder)
{
    const cShaperFXWrites writes = mapShaperFXMacros(defaultShaperFXMacros(), eShaperFXTrigger::kPrepare);
    EXPECT_EQ(order(writes), kFullOrder);
    // Bus mode, natural algorithm, neutral amounts, 0 dB, limiter off.
    const MapValues expected = {
        {"MaShaper_Natural", 1.0f},     {"MaShaper_Nat_D1", 0.5f},      {"MaShaper_Attack", 0.5f},
        {"MaShaper_Sustain", 0.5f},     {"MaShaper_AttackTime", 0.65f}, {"MaShaper_SustainTime", 0.69f},
        {"Crossover_Enable", 1.0f},     {"Crossover_Freq", 0.66f},      {"LoShaper_Attack", 0.5f},
        {"LoShaper_Sustain", 0.5f},     {"LoShaper_AttackTime", 0.68f}, {"LoShaper_SustainTime", 0.33f},
        {"LoShaper_Nat_D1", 0.5f},      {"HiShaper_Attack", 0.5f},      {"HiShaper_Sustain", 0.5f},
        {"HiShaper_AttackTime", 0.68f}, {"HiShaper_SustainTime", 0.33f}, {"HiShaper_Nat_D1", 0.29f},
        {"LoShaperGain", 1.0f},         {"OutGain", 1.0f},              {"Limiter_Enable", 0.0f}};
    // Compares the floats exactly, which also requires the neutral amounts to come out as exactly
    // 0.5 and the gains as exactly 1.
    EXPECT_EQ(byName(writes), expected);
}

TEST(ShaperFXAutomationMapTest, MainShaperTimesByModeAlgorithmAndAmounts)
{
    struct Row
    {
        float mode, algo, attack, sustain, attackTime, sustainTime;
    };
    // The first two rows bracket the switch point: amounts of 0.49 give times 0.67 and 0.41,
    // amounts of 0.5 already give 0.56 and 0.48, so 0.5 belongs to the upper column. The rows
    // pairing attack 0 with sustain 1, and the reverse, show that each time follows its own
    // amount. Algorithm 0.25 gets 0.65 and 0.6, not the times of algorithm 0.
    const Row rows[] = {
        {0.0f, 0.0f, 0.49f, 0.49f, 0.67f, 0.41f},  {0.0f, 0.0f, 0.5f, 0.5f, 0.56f, 0.48f},
        {0.0f, 0.5f, 0.0f, 0.0f, 0.65f, 0.45f},    {0.0f, 1.0f, 1.0f, 1.0f, 0.65f, 0.63f},
        {0.5f, 0.0f, 0.0f, 1.0f, 0.7f, 0.59f},     {0.5f, 0.0f, 1.0f, 0.0f, 0.6f, 0.48f},
        {0.5f, 1.0f, 0.0f, 0.0f, 0.71f, 0.52f},    {0.5f, 0.25f, 0.5f, 0.5f, 0.65f, 0.6f},
        {1.0f, 0.0f, 0.2f, 0.2f, 0.8f, 0.49f},     {1.0f, 0.0f, 0.8f, 0.8f, 0.55f, 0.51f},
        {1.0f, 0.5f, 0.2f, 0.2f, 0.75f, 0.41f},    {1.0f, 0.5f, 0.8f, 0.8f, 0.65f, 0.69f},
    };
    for (const Row& row : rows)
    {
        const MapValues v = run({{kSfxMode, row.mode}, {kSfxAlgo, row.algo}, {kSfxAttack, row.attack},
                              {kSfxSustain, row.sustain}});
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " algo " << row.algo << " attack "
                                        << row.attack << " sustain " << row.sustain);
        EXPECT_EQ(v.at("MaShaper_AttackTime"), row.attackTime);
        EXPECT_EQ(v.at("MaShaper_SustainTime"), row.sustainTime);
        // The amounts themselves reach the main shaper unchanged; only the times are looked up.
        EXPECT_EQ(v.at("MaShaper_Attack"), row.attack);
        EXPECT_EQ(v.at("MaShaper_Sustain"), row.sustain);
    }
}

TEST(ShaperFXAutomationMapTest, AlgorithmSelectsNaturalAndFallFrequency)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row
    {
        float algo, natural, natD1;
    };
    for (const Row& row : {Row{0.0f, 0.0f, 0.5f}, Row{0.5f, 1.0f, 0.5f}, Row{1.0f, 1.0f, 0.23f},
                           Row{0.999f, 1.0f, 0.5f}, Row{nan, 1.0f, 0.5f}})
    {
        const MapValues v = run({{kSfxAlgo, row.algo}});
        EXPECT_EQ(v.at("MaShaper_Natural"), row.natural) << row.algo;
        EXPECT_EQ(v.at("MaShaper_Nat_D1"), row.natD1) << row.algo;
    }
}

TEST(ShaperFXAutomationMapTest, KickTightnessBandValues)
{
    // The smallest float over 0.5, to show that the columns switch immediately after the midpoint
    // and not somewhere near it.
    const float above = std::nextafter(0.5f, 1.0f);
    // The band values follow k = 2 * (0.5 - tightness), which runs from 1 at tightness 0 to -1 at
    // tightness 1. Here it is just below zero.
    const float kAbove = 2.0f * (0.5f - above);
    struct Row
    {
        float tightness, attackTime, sustainTime, loSustain, hiAttack, hiSustain, loGain;
    };
    // For k >= 0 the sustain time is 0.5 * k and the low gain 1 - 0.2 * k: tightness 0.25 gives k
    // = 0.5, hence 0.25 and 0.9. For k < 0 the low sustain is k + 0.5 and the low gain 1 - 0.45 *
    // k: tightness 0.75 gives k = -0.5, hence 0 and 1.225. At tightness 1 the low sustain reaches
    // -0.5; it is not clamped to zero.
    const Row rows[] = {
        {0.0f, 0.82f, 0.5f, 0.9f, 0.43f, 0.54f, 0.8f},
        {0.25f, 0.82f, 0.25f, 0.9f, 0.465f, 0.54f, 0.9f},
        {0.5f, 0.82f, 0.0f, 0.9f, 0.5f, 0.54f, 1.0f},
        {above, 0.7f, 0.81f, kAbove + 0.5f, 0.5f, 0.5f, 1.0f},
        {0.75f, 0.7f, 0.81f, 0.0f, 0.54f, 0.5f, 1.225f},
        {1.0f, 0.7f, 0.81f, -0.5f, 0.58f, 0.5f, 1.45f},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "tightness " << row.tightness);
        const MapValues v = run({{kSfxMode, 0.0f}, {kSfxKickTightness, row.tightness}});
        EXPECT_EQ(v.at("LoShaper_AttackTime"), row.attackTime);
        EXPECT_EQ(v.at("HiShaper_AttackTime"), row.attackTime);
        EXPECT_FLOAT_EQ(v.at("LoShaper_SustainTime"), row.sustainTime);
        // Both bands must get the identical float, so this is exact although the value itself is
        // compared with a tolerance.
        EXPECT_EQ(v.at("HiShaper_SustainTime"), v.at("LoShaper_SustainTime"));
        EXPECT_FLOAT_EQ(v.at("LoShaper_Sustain"), row.loSustain);
        EXPECT_NEAR(v.at("HiShaper_Attack"), row.hiAttack, 2e-7);
        EXPECT_EQ(v.at("HiShaper_Sustain"), row.hiSustain);
        EXPECT_FLOAT_EQ(v.at("LoShaperGain"), row.loGain);
        EXPECT_EQ(v.at("Crossover_Freq"), 0.37f);
        EXPECT_EQ(v.at("LoShaper_Nat_D1"), 0.36f);
        EXPECT_EQ(v.at("HiShaper_Nat_D1"), 0.5f);
        EXPECT_EQ(v.at("LoShaper_Attack"), 0.5f);
        EXPECT_EQ(v.at("Crossover_Enable"), 1.0f);
    }
    // The exact neutral point: no float noise in the band values.
    const MapValues mid = run({{kSfxMode, 0.0f}, {kSfxKickTightness, 0.5f}});
    // k is exactly 0 here, so the terms scaled by it vanish and exact equality can be demanded.
    EXPECT_EQ(mid.at("LoShaper_SustainTime"), 0.0f);
    EXPECT_EQ(mid.at("HiShaper_Attack"), 0.5f);
    EXPECT_EQ(mid.at("LoShaperGain"), 1.0f);
    // The high-band attack slopes are the float differences of 0.5 and 0.57 / 0.58.
    EXPECT_EQ(run({{kSfxMode, 0.0f}, {kSfxKickTightness, 0.0f}}).at("HiShaper_Attack"), 0.5f + (0.5f - 0.57f));
    EXPECT_EQ(run({{kSfxMode, 0.0f}, {kSfxKickTightness, 1.0f}}).at("HiShaper_Attack"), 0.5f - (0.5f - 0.58f));
    // An unordered tightness takes the k >= 0 column.
    const MapValues unordered = run({{kSfxMode, 0.0f}, {kSfxKickTightness, std::nanf("")}});
    // Only values that are constant over that column are checked, since those scaled by k have no
    // meaningful result for NaN.
    EXPECT_EQ(unordered.at("LoShaper_AttackTime"), 0.82f);
    EXPECT_EQ(unordered.at("LoShaper_Sustain"), 0.9f);
}

TEST(ShaperFXAutomationMapTest, SnareBodyAndBusPresenceBandValues)
{
    struct Row
    {
        float mode, macroValue, loSustain, hiAttack, loGain;
    };
    // With snare body v the low sustain is 0.04 + 0.92 * v, so 0.25 gives 0.27. The low gain has a
    // bend at 0.5: it falls from 1.2 to 1 below it and from 1 to 0.85 above, so 0.75 gives 0.925.
    // Bus presence goes straight to the high attack and leaves the low band neutral.
    const Row rows[] = {
        {0.5f, 0.0f, 0.04f, 0.5f, 1.2f},  {0.5f, 0.5f, 0.5f, 0.5f, 1.0f},  {0.5f, 1.0f, 0.96f, 0.5f, 0.85f},
        {0.5f, 0.25f, 0.27f, 0.5f, 1.1f}, {0.5f, 0.75f, 0.73f, 0.5f, 0.925f},
        {1.0f, 0.0f, 0.5f, 0.0f, 1.0f},   {1.0f, 0.5f, 0.5f, 0.5f, 1.0f},  {1.0f, 1.0f, 0.5f, 1.0f, 1.0f},
        {1.0f, 0.75f, 0.5f, 0.75f, 1.0f},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " value " << row.macroValue);
        // Exact comparison is fine, as 0.5 is representable and the row holds the same literal.
        const bool snare = row.mode == 0.5f;
        const MapValues v = snare ? run({{kSfxMode, 0.5f}, {kSfxSnareBody, row.macroValue}})
                               : run({{kSfxMode, 1.0f}, {kSfxBusPresence, row.macroValue}});
        EXPECT_FLOAT_EQ(v.at("LoShaper_Sustain"), row.loSustain);
        EXPECT_FLOAT_EQ(v.at("HiShaper_Attack"), row.hiAttack);
        EXPECT_FLOAT_EQ(v.at("LoShaperGain"), row.loGain);
        EXPECT_EQ(v.at("HiShaper_Sustain"), 0.5f);
        EXPECT_EQ(v.at("LoShaper_AttackTime"), snare ? 0.4f : 0.68f);
        EXPECT_EQ(v.at("HiShaper_AttackTime"), snare ? 0.4f : 0.68f);
        EXPECT_EQ(v.at("LoShaper_SustainTime"), snare ? 0.35f : 0.33f);
        EXPECT_EQ(v.at("HiShaper_SustainTime"), snare ? 0.35f : 0.33f);
        EXPECT_EQ(v.at("Crossover_Freq"), snare ? 0.68f : 0.66f);
        EXPECT_EQ(v.at("LoShaper_Nat_D1"), snare ? 0.34f : 0.5f);
        EXPECT_EQ(v.at("HiShaper_Nat_D1"), snare ? 0.5f : 0.29f);
    }
}

TEST(ShaperFXAutomationMapTest, OutLevelAndLimiter)
{
    struct Row
    {
        float level;
        double db;
    };
    // The level is linear in decibels, 24 * (level - 0.5), so 0.25 means -6 dB, a gain of about
    // 0.501.
    for (const Row& row : {Row{0.0f, -12.0}, Row{0.25f, -6.0}, Row{0.5f, 0.0}, Row{0.75f, 6.0}, Row{1.0f, 12.0}})
    {
        const float gain = run({{kSfxOutLevel, row.level}}).at("OutGain");
        // The tolerance is scaled by the expected gain, so quiet and loud levels are held to the
        // same relative accuracy.
        EXPECT_NEAR(gain, std::pow(10.0, row.db / 20.0), 1e-6 * std::pow(10.0, row.db / 20.0)) << row.level;
    }
    EXPECT_NEAR(run({{kSfxOutLevel, 0.0f}}).at("OutGain"), 0.2512, 1e-4);
    EXPECT_EQ(run({{kSfxOutLevel, 0.5f}}).at("OutGain"), 1.0f);
    EXPECT_NEAR(run({{kSfxOutLevel, 1.0f}}).at("OutGain"), 3.981, 1e-3);

    // The limiter turns on strictly above 0.5; the next float after it is enough.
    for (const auto& [limiter, enable] : {std::pair{0.0f, 0.0f}, std::pair{0.5f, 0.0f},
                                          std::pair{std::nextafter(0.5f, 1.0f), 1.0f}, std::pair{1.0f, 1.0f}})
        EXPECT_EQ(run({{kSfxLimiter, limiter}}).at("Limiter_Enable"), enable) << limiter;
}

TEST(ShaperFXAutomationMapTest, ModeOtherThanTheThreeValuesWritesNothing)
{
    // The mode is matched exactly, so even the float just below 1 is rejected. Output level and
    // limiter are set away from their defaults to show that the targets common to all modes are
    // held back too, whatever the trigger.
    for (float mode : {0.25f, 0.75f, std::nextafter(1.0f, 0.0f), -1.0f, 2.0f, std::nanf("")})
        for (eShaperFXTrigger trigger : {eShaperFXTrigger::kPrepare, eShaperFXTrigger::kBypassChanged,
                                         eShaperFXTrigger::kOtherMacroChanged})
            EXPECT_EQ(mapShaperFXMacros(macros({{kSfxMode, mode}, {kSfxOutLevel, 1.0f}, {kSfxLimiter, 1.0f}}),
                                        trigger)
                          .count,
                      0)
                << mode;
}

TEST(ShaperFXAutomationMapTest, BypassWritesOnlyTheNeutralSetWhenItTurnsOn)
{
    // Each of these macros would move some target off neutral in a full mapping, so a value
    // leaking through the bypass would show up below.
    const cShaperFXMacroValues bypassed =
        macros({{kSfxBypass, 1.0f}, {kSfxMode, 0.0f}, {kSfxOutLevel, 1.0f}, {kSfxLimiter, 1.0f}, {kSfxAttack, 0.9f}});
    // Crossover_Enable goes to 0 here, whereas the full mapping writes 1; leaving bypass therefore
    // has to write it again.
    const MapValues neutral = {{"MaShaper_Attack", 0.5f}, {"MaShaper_Sustain", 0.5f}, {"LoShaper_Attack", 0.5f},
                            {"LoShaper_Sustain", 0.5f}, {"HiShaper_Attack", 0.5f}, {"HiShaper_Sustain", 0.5f},
                            {"Crossover_Enable", 0.0f}, {"LoShaperGain", 1.0f},    {"OutGain", 1.0f},
                            {"Limiter_Enable", 0.0f}};
    // Preparing while already bypassed must give the same neutral writes as switching bypass on.
    for (eShaperFXTrigger trigger : {eShaperFXTrigger::kBypassChanged, eShaperFXTrigger::kPrepare})
    {
        const cShaperFXWrites writes = mapShaperFXMacros(bypassed, trigger);
        EXPECT_EQ(order(writes), kNeutralOrder);
        EXPECT_EQ(byName(writes), neutral);
    }
    // While bypassed, other macro changes write nothing.
    EXPECT_EQ(mapShaperFXMacros(bypassed, eShaperFXTrigger::kOtherMacroChanged).count, 0);
    // Exactly 0.5 is not bypassed.
    cShaperFXMacroValues half = bypassed;
    half[kSfxBypass] = 0.5f;
    EXPECT_EQ(mapShaperFXMacros(half, eShaperFXTrigger::kBypassChanged).count, kShaperFXTargetCount);
    // Turning bypass off writes the full mapping of the current macros.
    cShaperFXMacroValues off = bypassed;
    off[kSfxBypass] = 0.0f;
    const cShaperFXWrites writes = mapShaperFXMacros(off, eShaperFXTrigger::kBypassChanged);
    EXPECT_EQ(order(writes), kFullOrder);
    float value = 0.0f;
    // The same variable receives every result, so a failed find has to end the test before a stale
    // value is compared.
    ASSERT_TRUE(writes.find(kMaShaperAttack, value));
    EXPECT_EQ(value, 0.9f);
    ASSERT_TRUE(writes.find(kLimiterEnable, value));
    EXPECT_EQ(value, 1.0f);
    ASSERT_TRUE(writes.find(kCrossoverFreq, value));
    // 0.37 is the crossover of mode 0; bus mode would give 0.66, so this shows that the mode set
    // during bypass is honoured.
    EXPECT_EQ(value, 0.37f);
}

TEST(ShaperFXAutomationMapTest, EveryMacroChangeRewritesTheWholeMapping)
{
    // A kick-only macro changed in bus mode still rewrites all 21 bus values, unchanged.
    const cShaperFXWrites before = mapShaperFXMacros(macros({}), eShaperFXTrigger::kOtherMacroChanged);
    const cShaperFXWrites after =
        mapShaperFXMacros(macros({{kSfxKickTightness, 0.0f}}), eShaperFXTrigger::kOtherMacroChanged);
    // The call receives the current macros but no previous ones, so a caller must expect the full
    // set of writes even when no value differs.
    EXPECT_EQ(after.count, kShaperFXTargetCount);
    EXPECT_EQ(byName(before), byName(after));
}
