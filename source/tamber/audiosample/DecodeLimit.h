#pragma once
// The largest sample a whole-file decode may produce, in values (frames x
// channels), read by every decoder whose output can outgrow its input
// (compressed formats, whose headers may claim any length). A process-wide
// setting; any thread may read or change it.

#include <cstdint>

namespace Vantor
{
/** Ten minutes of eight channels at 192 kHz. */
constexpr int64_t kDefaultMaxDecodedValues = int64_t{10} * 60 * 192000 * 8;

/** The current limit in values (frames x channels); kDefaultMaxDecodedValues until changed. */
int64_t getMaxDecodedValues() noexcept;
/** Sets the limit; a value below 1 restores the default. */
void setMaxDecodedValues(int64_t values) noexcept;
/** True when frames x channels stays within the limit (both counted in 64 bits; negatives are refused). */
bool fitsDecodeLimit(int64_t frames, int64_t channels) noexcept;
} // namespace Vantor
