#pragma once
// The structure of a WAV (RIFF or RF64) or AIFF (AIFF or AIFC) file checked
// against the bytes present, before any decoder builds anything from it: the
// decoders allocate what a chunk's size claims, and loop as often as a
// comment or marker count says, whatever the file holds.

#include <cstdint>

namespace Vantor
{
/**
 * Refuses the bytes of a WAV or AIFF file when a chunk reaches past them (the
 * audio data chunk alone may be cut short: such a file loads at the length it
 * has), when a list, cue, loop, marker or comment chunk claims more entries
 * than its bytes hold, or when its format gives a rate outside 1 kHz to
 * 768 kHz or no or more than 64 channels. Bytes of other formats pass. Throws
 * std::runtime_error "Cannot decode audio file (<why>)".
 */
void checkAudioFileChunks(const uint8_t* data, int64_t size);
} // namespace Vantor
