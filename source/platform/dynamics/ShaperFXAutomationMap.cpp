/*
 * Computes a list of parameter writes from a set of macro values, without touching a store.
 * mapShaperFXMacros first settles bypass, then lets the mode pick one of three band functions and
 * a row of main-shaper times, and finally lists each target once. The band functions turn one
 * macro each into a cBandValues, centred so that 0.5 becomes 0. The key tables give names and
 * defaults, and their row order is tied to the enums in the header.
 */
#include "platform/dynamics/ShaperFXAutomationMap.h"

#include <cmath>

// Rows must stay in enum order here and in the target table below: a swapped or missing row still
// compiles, but then an index no longer leads to its own key.
const std::array<cShaperFXKey, kShaperFXMacroCount> kShaperFXMacroKeys = {{
    {"sfx_Algo", 0.5f},
    {"sfx_Mode", 1.0f},
    {"sfx_Attack", 0.5f},
    {"sfx_Sustain", 0.5f},
    {"sfx_KickTightness", 0.5f},
    {"sfx_SnareBody", 0.5f},
    {"sfx_BusPresence", 0.5f},
    {"sfx_OutLevel", 0.5f},
    {"sfx_Limiter", 0.0f},
    {"sfx_Bypass", 0.0f},
}};

const std::array<cShaperFXKey, kShaperFXTargetCount> kShaperFXTargetKeys = {{
    {"MaShaper_Attack", 0.5f},
    {"MaShaper_Sustain", 0.5f},
    {"MaShaper_AttackTime", 0.5f},
    {"MaShaper_SustainTime", 0.5f},
    {"MaShaper_Natural", 0.0f},
    {"MaShaper_Nat_D1", 0.5f},
    {"Crossover_Enable", 1.0f},
    {"Crossover_Freq", 0.7f},
    {"LoShaper_Attack", 0.5f},
    {"LoShaper_Sustain", 0.5f},
    {"LoShaper_AttackTime", 0.5f},
    {"LoShaper_SustainTime", 0.5f},
    {"LoShaper_Nat_D1", 0.5f},
    {"HiShaper_Attack", 0.5f},
    {"HiShaper_Sustain", 0.5f},
    {"HiShaper_AttackTime", 0.5f},
    {"HiShaper_SustainTime", 0.5f},
    {"HiShaper_Nat_D1", 0.5f},
    {"LoShaperGain", 1.0f},
    {"OutGain", 1.0f},
    {"Limiter_Enable", 0.0f},
}};

namespace
{
// Main-shaper detector times per source type and algorithm.
struct cMainTimes
{
    float attackBelow; // attack < 0.5
    float attackOther;
    float sustainBelow; // sustain < 0.5
    float sustainOther;
};

// Rows: kick, snare, bus; within each, plain shaping then natural shaping.
constexpr cMainTimes kMainTimes[3][2] = {
    {{0.67f, 0.56f, 0.41f, 0.48f}, {0.65f, 0.65f, 0.45f, 0.63f}},
    {{0.7f, 0.6f, 0.48f, 0.59f}, {0.71f, 0.65f, 0.52f, 0.6f}},
    {{0.8f, 0.55f, 0.49f, 0.51f}, {0.75f, 0.65f, 0.41f, 0.69f}},
};

// The high-band attack slopes are the single-precision differences 0.5 - 0.57 and 0.5 - 0.58.
constexpr float kKickHiAttackLoose = -0.06999999284744263f;
constexpr float kKickHiAttackTight = -0.07999998331069946f;

// What the band shapers, the low gain and the crossover get in one source mode.
struct cBandValues
{
    // The two times go to the low and the high shaper alike; each later field feeds one target.
    // The band functions fill this struct by position, so moving a field silently changes their
    // results.
    float attackTime;
    float sustainTime;
    float loSustain;
    float hiAttack;
    float hiSustain;
    float loGain;
    float crossoverFreq;
    float loNatD1;
    float hiNatD1;
};

cBandValues kickBands(float tightness) noexcept
{
    // k falls from 1 at tightness 0 to -1 at tightness 1. Tightness 0.6 gives k = -0.2: low
    // sustain 0.3, high attack 0.516, low gain 1.09. Tightness 0.25 gives k = 0.5: sustain time
    // 0.25, high attack 0.465, low gain 0.9. The branches are separate settings and do not meet at
    // the centre, where the attack time goes from 0.82 to 0.7.
    const float k = 2.0f * (0.5f - tightness);
    if (k < 0.0f)
        return {0.7f, 0.81f, k + 0.5f, 0.5f + k * kKickHiAttackTight, 0.5f, 1.0f - 0.45f * k, 0.37f, 0.36f, 0.5f};
    // k >= 0, and an unordered k.
    return {0.82f, 0.5f * k, 0.9f, 0.5f + k * kKickHiAttackLoose, 0.54f, 1.0f - 0.2f * k, 0.37f, 0.36f, 0.5f};
}

cBandValues snareBands(float body) noexcept
{
    // Low gain moves against low sustain, with a steeper slope below the centre. Body 0.75 gives s
    // = 0.5, sustain 0.73 and gain 0.925; body 0.25 gives s = -0.5, sustain 0.27 and gain 1.1.
    const float s = 2.0f * (body - 0.5f);
    const float loGain = s >= 0.0f ? 1.0f - 0.15f * s : 1.0f - 0.2f * s;
    return {0.4f, 0.35f, 0.46f * s + 0.5f, 0.5f, 0.5f, loGain, 0.68f, 0.34f, 0.5f};
}

cBandValues busBands(float presence) noexcept
{
    // Just the high attack depends on the macro here, and the scaling cancels out: presence 0.75
    // gives b = 0.5 and a high attack of 0.75 again.
    const float b = 2.0f * (presence - 0.5f);
    return {0.68f, 0.33f, 0.5f, 0.5f * b + 0.5f, 0.5f, 1.0f, 0.66f, 0.5f, 0.29f};
}

void add(cShaperFXWrites& writes, eShaperFXTarget target, float value) noexcept
{
    // There is no bounds check: items has one slot per target, and the full mapping fills it
    // exactly. A target added twice there would write past the end.
    writes.items[static_cast<size_t>(writes.count++)] = {target, value};
}
} // namespace

bool cShaperFXWrites::find(eShaperFXTarget target, float& value) const noexcept
{
    for (const cShaperFXWrite& write : *this)
        if (write.target == target)
        {
            // Without a match value keeps what the caller put in, so the returned flag must be
            // checked first.
            value = write.value;
            return true;
        }
    return false;
}

cShaperFXMacroValues defaultShaperFXMacros() noexcept
{
    cShaperFXMacroValues values{};
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = kShaperFXMacroKeys[i].defaultValue;
    return values;
}

float shaperFXOutGain(float outLevel) noexcept
{
    // Level 0.75 gives 6 dB, a factor of about 1.995; the centre 0.5 gives 0 dB and exactly 1.
    const float db = (outLevel - 0.5f) * 24.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

cShaperFXWrites mapShaperFXMacros(const cShaperFXMacroValues& macros, eShaperFXTrigger trigger) noexcept
{
    cShaperFXWrites writes;
    const float bypass = macros[kSfxBypass];
    if (bypass > 0.5f)
    {
        // Bypass turning on (or already on when prepared) puts the chain into its neutral state;
        // while it stays on, the other macros change nothing.
        if (trigger != eShaperFXTrigger::kOtherMacroChanged)
        {
            // Ten targets are enough for the neutral state. The times, the natural settings and
            // the crossover frequency keep their values, and the full mapping rewrites them once
            // bypass is off and the mode is a known one.
            add(writes, kMaShaperAttack, 0.5f);
            add(writes, kMaShaperSustain, 0.5f);
            add(writes, kLoShaperAttack, 0.5f);
            add(writes, kLoShaperSustain, 0.5f);
            add(writes, kHiShaperAttack, 0.5f);
            add(writes, kHiShaperSustain, 0.5f);
            add(writes, kCrossoverEnable, 0.0f);
            add(writes, kLoShaperGain, 1.0f);
            add(writes, kOutGain, 1.0f);
            add(writes, kLimiterEnable, 0.0f);
        }
        return writes;
    }

    const float algo = macros[kSfxAlgo];
    const float attack = macros[kSfxAttack];
    const float sustain = macros[kSfxSustain];
    const float mode = macros[kSfxMode];
    int modeIndex;
    cBandValues bands;
    // The three mode values are exact in binary, so comparing with == loses nothing to rounding.
    if (mode == 0.0f)
    {
        modeIndex = 0;
        bands = kickBands(macros[kSfxKickTightness]);
    }
    else if (mode == 0.5f)
    {
        modeIndex = 1;
        bands = snareBands(macros[kSfxSnareBody]);
    }
    else if (mode == 1.0f)
    {
        modeIndex = 2;
        bands = busBands(macros[kSfxBusPresence]);
    }
    else
        return writes;

    const bool plain = algo == 0.0f;
    // For mode 0.5, algo 1, attack 0.3 and sustain 0.5 this is the natural snare row: attack time
    // 0.71, and sustain time 0.6 because 0.5 does not count as below.
    const cMainTimes& times = kMainTimes[modeIndex][plain ? 0 : 1];
    const float attackTime = attack < 0.5f ? times.attackBelow : times.attackOther;
    const float sustainTime = sustain < 0.5f ? times.sustainBelow : times.sustainOther;
    const float outGain = shaperFXOutGain(macros[kSfxOutLevel]);
    const float limiterEnable = macros[kSfxLimiter] > 0.5f ? 1.0f : 0.0f;

    add(writes, kMaShaperNatural, plain ? 0.0f : 1.0f);
    // An algo strictly between 0 and 1 also shapes naturally, but keeps 0.5 here; exactly 1
    // selects 0.23.
    add(writes, kMaShaperNatD1, algo == 1.0f ? 0.23f : 0.5f);
    add(writes, kMaShaperAttack, attack);
    add(writes, kMaShaperSustain, sustain);
    add(writes, kMaShaperAttackTime, attackTime);
    add(writes, kMaShaperSustainTime, sustainTime);
    // Needed on each full mapping, because bypass switches the crossover off.
    add(writes, kCrossoverEnable, 1.0f);
    add(writes, kCrossoverFreq, bands.crossoverFreq);
    add(writes, kLoShaperAttack, 0.5f);
    add(writes, kLoShaperSustain, bands.loSustain);
    add(writes, kLoShaperAttackTime, bands.attackTime);
    add(writes, kLoShaperSustainTime, bands.sustainTime);
    add(writes, kLoShaperNatD1, bands.loNatD1);
    add(writes, kHiShaperAttack, bands.hiAttack);
    add(writes, kHiShaperSustain, bands.hiSustain);
    add(writes, kHiShaperAttackTime, bands.attackTime);
    add(writes, kHiShaperSustainTime, bands.sustainTime);
    add(writes, kHiShaperNatD1, bands.hiNatD1);
    add(writes, kLoShaperGain, bands.loGain);
    add(writes, kOutGain, outGain);
    add(writes, kLimiterEnable, limiterEnable);
    return writes;
}
