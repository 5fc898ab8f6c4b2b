#include "tamber/audiosample/AudioFileChecks.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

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

/** A chunk: where its payload starts and how long it says it is, both within the bytes. */
struct cChunk
{
    const uint8_t* id;
    int64_t payload;
    int64_t length;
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
 * Walks the chunks from position to end, big- or little-endian sizes; each must lie inside the bytes, but the
 * audio chunk (audioId, may be null) may be cut short, and ends the walk then. Calls check for every chunk that
 * lies inside.
 */
template <typename tCheck>
void walkChunks(const uint8_t* bytes, int64_t end, int64_t position, bool bigEndian, const char* audioId,
                tCheck&& check)
{
    while (position + 8 <= end)
    {
        const uint8_t* id = bytes + position;
        const int64_t length = bigEndian ? readBE(id + 4, 4) : readLE(id + 4, 4);
        const int64_t payload = position + 8;
        if (length > end - payload)
        {
            if (audioId != nullptr && std::memcmp(id, audioId, 4) == 0)
                return;
            refuse("its " + nameOf(id) + " chunk claims " + std::to_string(length) + " bytes, only " +
                   std::to_string(end - payload) + " follow");
        }
        check(cChunk{id, payload, length});
        position = payload + length + (length & 1);
    }
}

/** Where a file's chunks end: at its container's size (which may claim more than is there), or at its bytes. */
int64_t containerEnd(int64_t containerSize, int64_t size)
{
    return containerSize + 8 < size ? containerSize + 8 : size;
}

void checkWav(const uint8_t* bytes, int64_t size)
{
    // An RF64 file says nothing in its RIFF size: its bytes end the walk.
    const bool rf64 = std::memcmp(bytes, "RF64", 4) == 0;
    walkChunks(bytes, rf64 ? size : containerEnd(readLE(bytes + 4, 4), size), 12, false, "data",
               [&](const cChunk& chunk)
               {
                   const uint8_t* p = bytes + chunk.payload;
                   if (std::memcmp(chunk.id, "fmt ", 4) == 0)
                   {
                       if (chunk.length < 16)
                           refuse("its format chunk holds " + std::to_string(chunk.length) + " bytes");
                       checkRateAndChannels(readLE(p + 4, 4), readLE(p + 2, 2));
                       checkBitsPerSample(readLE(p + 14, 2), 64);
                   }
                   else if (std::memcmp(chunk.id, "cue ", 4) == 0 && chunk.length >= 4)
                       checkCount(chunk, 4, readLE(p, 4), 24, "cue points");
                   else if (std::memcmp(chunk.id, "smpl", 4) == 0 && chunk.length >= 36)
                       checkCount(chunk, 36, readLE(p + 28, 4), 24, "loops");
                   else if (std::memcmp(chunk.id, "LIST", 4) == 0 && chunk.length >= 4)
                       walkChunks(bytes, chunk.payload + chunk.length, chunk.payload + 4, false, nullptr,
                                  [](const cChunk&) {});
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

void checkAiff(const uint8_t* bytes, int64_t size)
{
    walkChunks(bytes, containerEnd(readBE(bytes + 4, 4), size), 12, true, "SSND",
               [&](const cChunk& chunk)
               {
                   const uint8_t* p = bytes + chunk.payload;
                   if (std::memcmp(chunk.id, "COMM", 4) == 0)
                   {
                       if (chunk.length < 18)
                           refuse("its COMM chunk holds " + std::to_string(chunk.length) + " bytes");
                       checkRateAndChannels(extendedRate(p + 8), static_cast<int16_t>(readBE(p, 2)));
                       checkBitsPerSample(readBE(p + 6, 2), 32);
                   }
                   else if (std::memcmp(chunk.id, "MARK", 4) == 0 && chunk.length >= 2)
                       // Marker: id (2), position (4), a Pascal text's length (1), its text padded to even with it.
                       checkEntries(bytes, chunk, readBE(p, 2), 7, "markers",
                                    [](const uint8_t* entry) { return int64_t{entry[6]} + (~entry[6] & 1); });
                   else if (std::memcmp(chunk.id, "COMT", 4) == 0 && chunk.length >= 2)
                       // Comment: time stamp (4), marker id (2), text length (2), then the text padded to even.
                       checkEntries(bytes, chunk, readBE(p, 2), 8, "comments",
                                    [](const uint8_t* entry)
                                    {
                                        const int64_t length = readBE(entry + 6, 2);
                                        return length + (length & 1);
                                    });
               });
}
} // namespace

void checkAudioFileChunks(const uint8_t* data, int64_t size)
{
    if (data == nullptr || size < 12)
        return;
    const bool riff = std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0;
    if (riff && std::memcmp(data + 8, "WAVE", 4) == 0)
        checkWav(data, size);
    else if (std::memcmp(data, "FORM", 4) == 0 &&
             (std::memcmp(data + 8, "AIFF", 4) == 0 || std::memcmp(data + 8, "AIFC", 4) == 0))
        checkAiff(data, size);
}
} // namespace Vantor
