#pragma once
// What every reader of audio files accepts of a header before it builds
// anything from it: the rates a recording can have and the channel counts a
// file of sounds can carry. Anything else is a damaged or hostile file.

#include <cstdint>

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
