#include "tamber/audiosample/AudioFileChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "utilities/AudioFileLimits.h"
#include "utilities/Exceptions.h"

namespace Vantor
{
namespace
{
[[noreturn]] void refuse(const std::string& why)
{
    TRACED_THROW(std::runtime_error("Cannot decode audio file (" + why + ")"));
}

uint32_t readLE(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

uint32_t readBE(const uint8_t* p, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

std::string nameOf(const uint8_t* id)
{
    std::string name;
    for (int i = 0; i < 4; ++i)
        name += id[i] >= 0x20 && id[i] < 0x7F ? static_cast<char>(id[i]) : '?';
    return "'" + name + "'";
}

void checkRateAndChannels(double rate, int64_t channels)
{
    if (!isAudioFileRate(rate))
        refuse(audioFileRateRefusal(rate));
    if (channels < 1 || channels > kMaxAudioFileChannels)
        refuse(std::to_string(channels) + " channels, outside 1 to " + std::to_string(kMaxAudioFileChannels));
}

/** Refuses a sample size under a byte or over most: a decoder's frame of fewer than one byte divides by zero. */
void checkBitsPerSample(int64_t bits, int64_t most)
{
    if (bits < 8 || bits > most)
        refuse(std::to_string(bits) + " bits a sample, outside 8 to " + std::to_string(most));
}

/** A chunk: where its payload starts, how long it says it is, and how much of that lies within the bytes (all of
    it, but for an audio chunk cut short). */
struct cChunk
{
    const uint8_t* id;
    int64_t payload;
    int64_t length;
    int64_t present;
};

/** Refuses the count entries a chunk claims when its bytes cannot hold count entries of at least entryBytes. */
void checkCount(const cChunk& chunk, int64_t headerBytes, int64_t count, int64_t entryBytes, const char* what)
{
    const int64_t room = chunk.length - headerBytes;
    if (count > 0 && (room < 0 || count > room / entryBytes))
        refuse("its " + nameOf(chunk.id) + " chunk claims " + std::to_string(count) + " " + what + ", its " +
               std::to_string(chunk.length) + " bytes hold " + std::to_string(room < 0 ? 0 : room / entryBytes));
}

/**
 * Walks the chunks that start from position up to end, as the decoders do (one whose header begins before end is
 * read, whatever it claims), with big- or little-endian sizes; each must lie inside the first limit bytes, but
 * the audio chunk (audioId, may be null) may be cut short, and ends the walk then. The audio chunk's size is
 * audioLength when that is above 0 (an RF64 file's, given elsewhere), else its own field. A header that does not
 * fit the bytes ends the walk. Calls check for every chunk that lies inside, and for an audio chunk cut short.
 */
template <typename tCheck>
void walkChunks(const uint8_t* bytes, int64_t end, int64_t limit, int64_t position, bool bigEndian,
                const char* audioId, tCheck&& check, int64_t audioLength = -1)
{
    while (position < end && position + 8 <= limit)
    {
        const uint8_t* id = bytes + position;
        const bool audio = audioId != nullptr && std::memcmp(id, audioId, 4) == 0;
        const int64_t length =
            audio && audioLength > 0 ? audioLength : bigEndian ? readBE(id + 4, 4) : readLE(id + 4, 4);
        const int64_t payload = position + 8;
        if (length > limit - payload)
        {
            if (audio)
            {
                check(cChunk{id, payload, length, limit - payload});
                return;
            }
            refuse("its " + nameOf(id) + " chunk claims " + std::to_string(length) + " bytes, only " +
                   std::to_string(limit - payload) + " follow");
        }
        check(cChunk{id, payload, length, length});
        position = payload + length + (length & 1);
    }
}

/** Where a file's chunks end: at its container's size (which may claim more than is there), or at its bytes. */
int64_t containerEnd(int64_t containerSize, int64_t size)
{
    return containerSize + 8 < size ? containerSize + 8 : size;
}

uint64_t readLE64(const uint8_t* p)
{
    return uint64_t{readLE(p + 4, 4)} << 32 | readLE(p, 4);
}

/** Where a WAV file's chunks end, and the size of its data chunk when the chunk's own field does not give it. */
struct cWavSizes
{
    int64_t end;
    int64_t dataLength; // -1: the data chunk's own field
};

cWavSizes wavSizes(const uint8_t* bytes, int64_t size)
{
    if (std::memcmp(bytes, "RF64", 4) != 0)
        return {containerEnd(readLE(bytes + 4, 4), size), -1};
    // An RF64 file leaves its RIFF and data sizes to the ds64 chunk right after its form type, and the decoder
    // reads on after the audio by the data size found there: the chunks after it are walked as the decoder
    // walks them. Without that chunk its bytes end the walk.
    if (size < 36 || std::memcmp(bytes + 12, "ds64", 4) != 0 || readLE(bytes + 16, 4) < 28)
        return {size, -1};
    const uint64_t riffSize = readLE64(bytes + 20);
    const auto dataSize = static_cast<int64_t>(readLE64(bytes + 28));
    return {riffSize < static_cast<uint64_t>(size) - 8 ? static_cast<int64_t>(riffSize) + 8 : size,
            dataSize > 0 ? dataSize : -1};
}

/** Walks a WAV file's chunks as the decoder does (RF64 sizes included); see walkChunks. */
template <typename tCheck>
void walkWav(const uint8_t* bytes, int64_t size, tCheck&& check)
{
    const cWavSizes sizes = wavSizes(bytes, size);
    walkChunks(bytes, sizes.end, size, 12, false, "data", std::forward<tCheck>(check), sizes.dataLength);
}

void checkWav(const uint8_t* bytes, int64_t size)
{
    bool formatSeen = false;
    walkWav(bytes, size,
               [&](const cChunk& chunk)
               {
                   const uint8_t* p = bytes + chunk.payload;
                   if (std::memcmp(chunk.id, "fmt ", 4) == 0)
                   {
                       if (chunk.length < 16)
                           refuse("its format chunk holds " + std::to_string(chunk.length) + " bytes");
                       checkRateAndChannels(readLE(p + 4, 4), readLE(p + 2, 2));
                       checkBitsPerSample(readLE(p + 14, 2), 64);
                       formatSeen = true;
                   }
                   // The decoder sizes the audio when it meets it, by the format met before: after none, it
                   // would load no frames at all and call that the sound.
                   else if (std::memcmp(chunk.id, "data", 4) == 0 && !formatSeen)
                       refuse("its data chunk comes before its format chunk");
                   else if (std::memcmp(chunk.id, "cue ", 4) == 0 && chunk.length >= 4)
                       checkCount(chunk, 4, readLE(p, 4), 24, "cue points");
                   else if (std::memcmp(chunk.id, "smpl", 4) == 0 && chunk.length >= 36)
                       checkCount(chunk, 36, readLE(p + 28, 4), 24, "loops");
                   else if (std::memcmp(chunk.id, "LIST", 4) == 0 && chunk.length >= 4)
                       walkChunks(bytes, chunk.payload + chunk.length, chunk.payload + chunk.length,
                                  chunk.payload + 4, false, nullptr, [](const cChunk&) {});
               });
}

/** The rate of an AIFF header's 80-bit extended number; NaN for what is no finite positive number. */
double extendedRate(const uint8_t* p)
{
    const int exponent = static_cast<int>(readBE(p, 2) & 0x7FFF);
    if ((p[0] & 0x80) != 0 || exponent == 0x7FFF)
        return std::nan("");
    uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i)
        mantissa = mantissa << 8 | p[i];
    return std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
}

/** Walks count entries of a marker or comment chunk from its third byte: each is fixedBytes (its text length
    among them), then the bytes textBytes gives for its text. Refuses a count its bytes cannot hold. */
template <typename tTextBytes>
void checkEntries(const uint8_t* bytes, const cChunk& chunk, int64_t count, int64_t fixedBytes, const char* what,
                  tTextBytes&& textBytes)
{
    const int64_t end = chunk.payload + chunk.length;
    int64_t at = chunk.payload + 2;
    for (int64_t i = 0; i < count; ++i)
    {
        const int64_t text = at + fixedBytes <= end ? textBytes(bytes + at) : 0;
        if (at + fixedBytes > end || text > end - at - fixedBytes)
            refuse("its " + nameOf(chunk.id) + " chunk claims " + std::to_string(count) + " " + what + ", its " +
                   std::to_string(chunk.length) + " bytes hold " + std::to_string(i));
        at += fixedBytes + text;
    }
}

/**
 * Where the samples of an AIFF sound chunk start: after its offset and block size fields, and then as many bytes
 * further on as its offset gives. Refuses a chunk too short for those fields and an offset past the samples the
 * chunk claims: the decoder reads the offset as a signed number and starts there, so such an offset played the
 * file's header, or the chunks after the sound, as audio. A chunk cut short inside its fields starts where the
 * bytes end.
 */
int64_t aiffSoundStart(const uint8_t* bytes, const cChunk& chunk)
{
    if (chunk.present < 8)
    {
        if (chunk.present == chunk.length)
            refuse("its 'SSND' chunk holds " + std::to_string(chunk.length) +
                   " bytes, too few for its offset and block size");
        return chunk.payload + chunk.present;
    }
    const int64_t offset = readBE(bytes + chunk.payload, 4);
    if (offset > chunk.length - 8)
        refuse("its 'SSND' chunk's samples start " + std::to_string(offset) + " bytes in, past the " +
               std::to_string(chunk.length - 8) + " it holds");
    return chunk.payload + 8 + offset;
}

/** Walks an AIFF file's chunks as the decoder does; see walkChunks. */
template <typename tCheck>
void walkAiff(const uint8_t* bytes, int64_t size, tCheck&& check)
{
    walkChunks(bytes, containerEnd(readBE(bytes + 4, 4), size), size, 12, true, "SSND",
               std::forward<tCheck>(check));
}

void checkAiff(const uint8_t* bytes, int64_t size)
{
    // The count that starts a marker or comment chunk, as the decoder reads it: from the bytes after a chunk too
    // short to hold one, and 0 at the end of the file.
    const auto count = [&](const cChunk& chunk) -> int64_t
    { return chunk.payload + 2 <= size ? readBE(bytes + chunk.payload, 2) : 0; };
    walkAiff(bytes, size,
               [&](const cChunk& chunk)
               {
                   const uint8_t* p = bytes + chunk.payload;
                   if (std::memcmp(chunk.id, "SSND", 4) == 0)
                       aiffSoundStart(bytes, chunk);
                   else if (std::memcmp(chunk.id, "COMM", 4) == 0)
                   {
                       if (chunk.length < 18)
                           refuse("its COMM chunk holds " + std::to_string(chunk.length) + " bytes");
                       checkRateAndChannels(extendedRate(p + 8), static_cast<int16_t>(readBE(p, 2)));
                       checkBitsPerSample(readBE(p + 6, 2), 32);
                   }
                   else if (std::memcmp(chunk.id, "MARK", 4) == 0)
                       // Marker: id (2), position (4), a Pascal text's length (1), its text padded to even with it.
                       checkEntries(bytes, chunk, count(chunk), 7, "markers",
                                    [](const uint8_t* entry) { return int64_t{entry[6]} + (~entry[6] & 1); });
                   else if (std::memcmp(chunk.id, "COMT", 4) == 0)
                       // Comment: time stamp (4), marker id (2), text length (2), then the text padded to even.
                       checkEntries(bytes, chunk, count(chunk), 8, "comments",
                                    [](const uint8_t* entry)
                                    {
                                        const int64_t length = readBE(entry + 6, 2);
                                        return length + (length & 1);
                                    });
               });
}

bool isWav(const uint8_t* data)
{
    return (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0) &&
           std::memcmp(data + 8, "WAVE", 4) == 0;
}

bool isAiff(const uint8_t* data)
{
    return std::memcmp(data, "FORM", 4) == 0 &&
           (std::memcmp(data + 8, "AIFF", 4) == 0 || std::memcmp(data + 8, "AIFC", 4) == 0);
}
} // namespace

void checkAudioFileChunks(const uint8_t* data, int64_t size)
{
    if (data == nullptr || size < 12)
        return;
    if (isWav(data))
        checkWav(data, size);
    else if (isAiff(data))
        checkAiff(data, size);
}

std::vector<cByteOverride> wholeByteSampleSizes(const uint8_t* data, int64_t size)
{
    std::vector<cByteOverride> overrides;
    if (data == nullptr || size < 12)
        return overrides;
    // The field's two bytes, in the file's byte order, made to say the bits of the whole bytes a sample takes.
    const auto widen = [&](int64_t at, int64_t bits, bool bigEndian)
    {
        if (bits <= 8 || bits >= 32 || bits % 8 == 0)
            return;
        const auto whole = static_cast<uint16_t>((bits + 7) / 8 * 8);
        overrides.push_back({at, static_cast<uint8_t>(bigEndian ? whole >> 8 : whole & 0xFF)});
        overrides.push_back({at + 1, static_cast<uint8_t>(bigEndian ? whole & 0xFF : whole >> 8)});
    };
    if (isWav(data))
        walkWav(data, size,
                [&](const cChunk& chunk)
                {
                    const uint8_t* p = data + chunk.payload;
                    if (std::memcmp(chunk.id, "fmt ", 4) != 0 || chunk.length < 16)
                        return;
                    // Only where each sample of a frame takes its whole bytes: anything else is no layout in use.
                    const int64_t bits = readLE(p + 14, 2);
                    if (readLE(p + 12, 2) == readLE(p + 2, 2) * ((bits + 7) / 8))
                        widen(chunk.payload + 14, bits, false);
                });
    else if (isAiff(data))
        walkAiff(data, size,
                   [&](const cChunk& chunk)
                   {
                       if (std::memcmp(chunk.id, "COMM", 4) == 0 && chunk.length >= 18)
                           widen(chunk.payload + 6, readBE(data + chunk.payload + 6, 2), true);
                   });
    return overrides;
}

cAudioBytes aiffSoundBytes(const uint8_t* data, int64_t size, int64_t fileSize)
{
    cAudioBytes sound;
    if (data == nullptr || size < 12 || !isAiff(data))
        return sound;
    const int64_t whole = std::max(size, fileSize);
    // The decoder takes the last sound chunk it meets.
    walkAiff(data, size,
             [&](const cChunk& chunk)
             {
                 if (std::memcmp(chunk.id, "SSND", 4) != 0)
                     return;
                 const int64_t start = aiffSoundStart(data, chunk);
                 sound.found = chunk.present >= 8;
                 sound.end = chunk.payload + std::min(chunk.length, whole - chunk.payload);
                 sound.start = sound.found ? std::min(start, sound.end) : sound.end;
             });
    if (!sound.found)
        sound.start = sound.end;
    return sound;
}

bool audioSamplesStartWithin(const uint8_t* data, int64_t size)
{
    if (data == nullptr || size < 12)
        return false;
    const bool wav = isWav(data);
    if (!wav && !isAiff(data))
        return false;
    const int64_t end = wav ? wavSizes(data, size).end : containerEnd(readBE(data + 4, 4), size);
    // Nothing is refused here: a chunk that reaches past the bytes ends the search, and leaves it to the whole file.
    for (int64_t position = 12; position < end && position + 8 <= size;)
    {
        const uint8_t* id = data + position;
        if (std::memcmp(id, wav ? "data" : "SSND", 4) == 0)
            return position + (wav ? 8 : 16) <= size; // an AIFF sound chunk's offset field included
        const int64_t length = wav ? readLE(id + 4, 4) : readBE(id + 4, 4);
        position += 8 + length + (length & 1);
    }
    return false;
}
} // namespace Vantor
