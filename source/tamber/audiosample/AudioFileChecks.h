#pragma once
// The structure of a WAV (RIFF or RF64) or AIFF (AIFF or AIFC) file checked
// against the bytes present, before any decoder builds anything from it: the
// decoders allocate what a chunk's size claims, and loop as often as a
// comment or marker count says, whatever the file holds.

#include <cstdint>
#include <vector>

namespace Vantor
{
/**
 * Refuses the bytes of a WAV or AIFF file when a chunk the decoder reads (any
 * whose header starts before the end its container gives) reaches past them
 * (the audio data chunk alone may be cut short: such a file loads at the
 * length it has), when an AIFF sound chunk is too short for its offset and block size or its offset points past
 * the samples it claims, when a list, cue, loop, marker or comment chunk claims more
 * entries than its bytes hold (a marker or comment count read, as the decoder
 * reads it, past a chunk too short for it included), when its format gives a
 * rate outside 1 kHz to 768 kHz or no or more than 64 channels, or when a WAV
 * file's data chunk comes before its format chunk. The chunks of an RF64 file
 * are walked by the sizes of its ds64 chunk, those after the audio included.
 * Bytes of other formats pass. Throws std::runtime_error "Cannot decode audio
 * file (<why>)".
 */
void checkAudioFileChunks(const uint8_t* data, int64_t size);

/** A run of a file's bytes: from start up to end (one past its last). */
struct cAudioBytes
{
    int64_t start = 0;
    int64_t end = 0;
    /** Whether the bytes show where the samples start. */
    bool found = false;
};

/**
 * Where the samples of an AIFF file (one checkAudioFileChunks let pass) lie: from its sound chunk's start, after
 * the offset and block size fields and the offset itself, to the chunk's end or the end of the file, whichever
 * comes first (of the last sound chunk, as the decoder takes it). The bytes given are the first size of a file of
 * fileSize bytes (all of it when fileSize is below size). An empty run, not found, for a file cut before its
 * samples start, or without a sound chunk; for other formats too.
 */
cAudioBytes aiffSoundBytes(const uint8_t* data, int64_t size, int64_t fileSize = -1);

/** True for the bytes of a WAV or AIFF file that show where its samples start (the header of its audio chunk, and
    an AIFF sound chunk's offset, inside them, after chunks that lie inside them too). Refuses nothing. */
bool audioSamplesStartWithin(const uint8_t* data, int64_t size);

/** A byte of a file to be read as another value. */
struct cByteOverride
{
    int64_t at;
    uint8_t value;
};

/**
 * The bytes to read otherwise so that a WAV or AIFF file (one checkAudioFileChunks let pass) whose samples are
 * not a whole number of bytes (12 or 20 bits, each left-justified in the 2 or 3 bytes it takes) gives the width
 * of those bytes as its sample size: the decoder reads only whole bytes a sample, and the values read so are the
 * file's. Every format chunk of such a WAV file whose frames are its channels' whole samples, and every COMM chunk
 * of such an AIFF file; none for other files.
 */
std::vector<cByteOverride> wholeByteSampleSizes(const uint8_t* data, int64_t size);
} // namespace Vantor
