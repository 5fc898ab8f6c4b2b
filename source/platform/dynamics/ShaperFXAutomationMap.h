#pragma once
// The product's ten macro controls turned into the 21 parameters of the shaping
// chain (three transient shapers, crossover, limiter, two gain stages). Pure
// functions of the macro values and of what triggered the mapping, so the
// automation block only reads the macros from the store, calls mapShaperFXMacros
// and writes the returned values in the returned order.

#include <array>
#include <cstdint>

/** The macros, in the order the automation block keeps their ids. */
enum eShaperFXMacro : unsigned
{
    kSfxAlgo = 0,
    kSfxMode,
    kSfxAttack,
    kSfxSustain,
    kSfxKickTightness,
    kSfxSnareBody,
    kSfxBusPresence,
    kSfxOutLevel,
    kSfxLimiter,
    kSfxBypass,
    kShaperFXMacroCount
};

/** The targets, in the order the automation block keeps their ids. */
enum eShaperFXTarget : unsigned
{
    kMaShaperAttack = 0,
    kMaShaperSustain,
    kMaShaperAttackTime,
    kMaShaperSustainTime,
    kMaShaperNatural,
    kMaShaperNatD1,
    kCrossoverEnable,
    kCrossoverFreq,
    kLoShaperAttack,
    kLoShaperSustain,
    kLoShaperAttackTime,
    kLoShaperSustainTime,
    kLoShaperNatD1,
    kHiShaperAttack,
    kHiShaperSustain,
    kHiShaperAttackTime,
    kHiShaperSustainTime,
    kHiShaperNatD1,
    kLoShaperGain,
    kOutGain,
    kLimiterEnable,
    kShaperFXTargetCount
};

/** A global store key and the value it is created with when absent. */
struct cShaperFXKey
{
    const char* name;
    float defaultValue;
};

/** The ten macro keys and their defaults, indexed by eShaperFXMacro. */
extern const std::array<cShaperFXKey, kShaperFXMacroCount> kShaperFXMacroKeys;
/** The 21 target keys and their defaults, indexed by eShaperFXTarget. */
extern const std::array<cShaperFXKey, kShaperFXTargetCount> kShaperFXTargetKeys;

/** The macro values read from the store, indexed by eShaperFXMacro. */
using cShaperFXMacroValues = std::array<float, kShaperFXMacroCount>;

/** Returns the macro defaults as values. */
cShaperFXMacroValues defaultShaperFXMacros() noexcept;

/** Why the mapping runs: the graph was prepared, "sfx_Bypass" changed, or another macro changed. */
enum class eShaperFXTrigger
{
    kPrepare,
    kBypassChanged,
    kOtherMacroChanged,
};

/** One target write. */
struct cShaperFXWrite
{
    eShaperFXTarget target;
    float value;
};

/** The writes of one mapping, in the order they are to reach the store. */
struct cShaperFXWrites
{
    std::array<cShaperFXWrite, kShaperFXTargetCount> items{};
    int count = 0;

    /** The writes as a range. */
    const cShaperFXWrite* begin() const noexcept { return items.data(); }
    /** End of the writes. */
    const cShaperFXWrite* end() const noexcept { return items.data() + count; }
    /** Whether target is among the writes; if so its value goes to value. */
    bool find(eShaperFXTarget target, float& value) const noexcept;
};

/** Maps the macros to the targets: the neutral set when bypass turns on (or is on at prepare),
    nothing while bypassed or when "sfx_Mode" is none of exactly 0, 0.5, 1, else all 21 targets. */
cShaperFXWrites mapShaperFXMacros(const cShaperFXMacroValues& macros, eShaperFXTrigger trigger) noexcept;

/** "OutGain" for an "sfx_OutLevel" value: 10 ^ ((level - 0.5) * 24 / 20), -12 dB to +12 dB. */
float shaperFXOutGain(float outLevel) noexcept;
