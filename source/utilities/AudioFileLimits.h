#pragma once
// What every reader of audio files accepts of a header before it builds
// anything from it: the rates a recording can have and the channel counts a
// file of sounds can carry. Anything else is a damaged or hostile file.

#include <cmath>
#include <cstdint>
#include <string>

#include "utilities/StringUtils.h"

/** The lowest and highest sample rate a file may give, in Hz. */
constexpr int64_t kMinAudioFileRate = 1000;
constexpr int64_t kMaxAudioFileRate = 768000;
/** The most channels a file may give. */
constexpr int kMaxAudioFileChannels = 64;

/** True for a rate from kMinAudioFileRate to kMaxAudioFileRate Hz (NaN is not). */
constexpr bool isAudioFileRate(double rate) noexcept
{
    return rate >= double(kMinAudioFileRate) && rate <= double(kMaxAudioFileRate);
}

/** "a sample rate of <rate> Hz, outside 1000 to 768000 Hz": the reason every reader gives for such a rate (a rate
    of any size, NaN included, is shown without converting it to an integer). */
inline std::string audioFileRateRefusal(double rate)
{
    const bool whole = std::fabs(rate) < 1e15 && rate == std::floor(rate);
    return "a sample rate of " + formatDoubleC(whole ? "%.0f" : "%g", rate) + " Hz, outside " +
           std::to_string(kMinAudioFileRate) + " to " + std::to_string(kMaxAudioFileRate) + " Hz";
}
