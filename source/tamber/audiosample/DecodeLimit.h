#pragma once
// The longest sample a whole-file decode may produce: a duration, so that a
// file's bound follows its own rate, read by every decoder whose output can
// outgrow its input (compressed formats, whose headers may claim any length,
// and files of silent clusters). A process-wide setting; any thread may read
// or change it. A decode may also be given a budget in bytes (the sample
// cache gives its own), checked with the duration before anything is
// allocated.

#include <cstdint>
#include <string>

namespace Vantor
{
/** Three minutes: any drum sound or loop, and a whole song to look at, at the file's own rate. */
constexpr int64_t kDefaultMaxDecodedSeconds = 180;

/** The current limit in seconds; kDefaultMaxDecodedSeconds until changed. */
int64_t getMaxDecodedSeconds() noexcept;
/** Sets the limit; a value below 1 restores the default. */
void setMaxDecodedSeconds(int64_t seconds) noexcept;
/** The most frames a decode at rate Hz may give (0 for a rate that is not a positive number). */
int64_t maxDecodedFrames(double rate) noexcept;
/** True when frames (not negative) at rate Hz last no longer than the limit. */
bool fitsDecodeLimit(int64_t frames, double rate) noexcept;
/** True when frames x channels floats take at most maxBytes; a budget of 0 or less holds anything. */
bool fitsByteBudget(int64_t frames, int64_t channels, int64_t maxBytes) noexcept;
/** Why a decode of frames x channels at rate Hz is refused (empty when it is not), the budget maxBytes included:
    "<frames> frames at <rate> Hz, longer than the decode limit of <seconds> seconds" or "<bytes> bytes decoded,
    more than the budget of <maxBytes> bytes". */
std::string decodeRefusal(int64_t frames, int64_t channels, double rate, int64_t maxBytes);
} // namespace Vantor
