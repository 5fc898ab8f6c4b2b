#pragma once
// Test-only makers of WAV files: chunks, format chunks (plain and extensible)
// and whole RIFF files whose every header field can be set, so that bad files
// are crafted in code; the same for AIFF files (big-endian chunks, the COMM
// chunk with its 80-bit rate, marker and comment chunks of any claimed
// count); a byte source over memory that refuses short reads and notes its
// largest request; and the committed sox fixtures.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/OrboAudioFiles.h"

namespace WAVTest
{
inline void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/** A chunk: identifier, size (the payload's unless overridden) and payload, with its pad byte when odd. */
inline std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& payload,
                                  std::optional<int32_t> size = std::nullopt)
{
    std::vector<uint8_t> out(id, id + 4);
    putLE(out, static_cast<uint32_t>(size ? *size : static_cast<int32_t>(payload.size())), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 == 1)
        out.push_back(0);
    return out;
}

/** Format chunk fields; block align and payload size follow the others unless set. */
struct cFormat
{
    uint16_t tag = 1;
    uint16_t channels = 2;
    int32_t rate = 44100;
    uint16_t bits = 16;
    std::optional<uint16_t> blockAlign;
    bool extensible = false;
    uint16_t subFormat = 1; // byte 0 of the extensible sub-format GUID
    uint16_t extensionSize = 22;
    bool badGuid = false;
    std::optional<size_t> payloadSize; // cut or padded to this many bytes
};

inline std::vector<uint8_t> fmtChunk(const cFormat& f)
{
    std::vector<uint8_t> p;
    const uint16_t align = f.blockAlign ? *f.blockAlign : static_cast<uint16_t>((f.bits + 7) / 8 * f.channels);
    putLE(p, f.extensible ? 0xFFFE : f.tag, 2);
    putLE(p, f.channels, 2);
    putLE(p, static_cast<uint32_t>(f.rate), 4);
    putLE(p, static_cast<uint32_t>(f.rate) * align, 4);
    putLE(p, align, 2);
    putLE(p, f.bits, 2);
    if (f.extensible)
    {
        static const uint8_t kGuidTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        putLE(p, f.extensionSize, 2);
        putLE(p, f.bits, 2);
        putLE(p, 3, 4);
        putLE(p, f.subFormat, 1);
        p.insert(p.end(), kGuidTail, kGuidTail + 15);
        if (f.badGuid)
            p.back() ^= 1;
    }
    if (f.payloadSize)
        p.resize(*f.payloadSize, 0);
    return chunk("fmt ", p);
}

/** "RIFF", the RIFF size (the chunks' bytes + 4 unless overridden), "WAVE" and the chunks. */
inline std::vector<uint8_t> riff(const std::vector<std::vector<uint8_t>>& chunks,
                                 std::optional<int32_t> riffSize = std::nullopt)
{
    std::vector<uint8_t> body;
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
    putLE(out, static_cast<uint32_t>(riffSize ? *riffSize : static_cast<int32_t>(body.size() + 4)), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/** A plain file: format chunk, then data chunk. */
inline std::vector<uint8_t> wav(const cFormat& format, const std::vector<uint8_t>& data)
{
    return riff({fmtChunk(format), chunk("data", data)});
}

inline void putBE(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/** An AIFF chunk: identifier, big-endian size (the payload's unless overridden), payload and pad byte when odd. */
inline std::vector<uint8_t> aiffChunk(const char* id, const std::vector<uint8_t>& payload,
                                      std::optional<uint32_t> size = std::nullopt)
{
    std::vector<uint8_t> out(id, id + 4);
    putBE(out, size ? *size : static_cast<uint32_t>(payload.size()), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 == 1)
        out.push_back(0);
    return out;
}

/** The COMM chunk of 16-bit audio: channels, frames, and the rate as an 80-bit extended number. */
inline std::vector<uint8_t> commChunk(int16_t channels, uint32_t frames, double rate)
{
    std::vector<uint8_t> p;
    putBE(p, static_cast<uint16_t>(channels), 2);
    putBE(p, frames, 4);
    putBE(p, 16, 2);
    int exponent = 0;
    const double fraction = std::frexp(rate, &exponent); // rate = fraction x 2^exponent, fraction in [0.5, 1)
    putBE(p, static_cast<uint16_t>(rate > 0 ? exponent - 1 + 16383 : 0), 2);
    putBE(p, rate > 0 ? static_cast<uint64_t>(std::ldexp(fraction, 64)) : 0, 8);
    return aiffChunk("COMM", p);
}

/** "FORM", its size (the chunks' bytes + 4), "AIFF" and the chunks. */
inline std::vector<uint8_t> aiff(const std::vector<std::vector<uint8_t>>& chunks)
{
    std::vector<uint8_t> body;
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    std::vector<uint8_t> out{'F', 'O', 'R', 'M'};
    putBE(out, static_cast<uint32_t>(body.size() + 4), 4);
    out.insert(out.end(), {'A', 'I', 'F', 'F'});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/** An AIFF file of 16-bit stereo frames (silent) at rate, with extra chunks before the sound. */
inline std::vector<uint8_t> aiffFile(uint32_t frames, double rate, const std::vector<std::vector<uint8_t>>& extra = {})
{
    std::vector<std::vector<uint8_t>> chunks{commChunk(2, frames, rate)};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    std::vector<uint8_t> sound(8 + size_t{frames} * 4, 0); // offset and block size, then the frames
    chunks.push_back(aiffChunk("SSND", sound));
    return aiff(chunks);
}

/** A MARK or COMT chunk claiming count entries while holding the bytes of held real ones. */
inline std::vector<uint8_t> claimingEntries(const char* id, uint16_t count, int held)
{
    std::vector<uint8_t> p;
    putBE(p, count, 2);
    for (int i = 0; i < held; ++i)
    {
        if (std::strcmp(id, "MARK") == 0)
        {
            putBE(p, static_cast<uint16_t>(i + 1), 2); // id
            putBE(p, 0, 4);                            // position
            p.insert(p.end(), {3, 'c', 'u', 'e'});     // Pascal text, even with its length byte
        }
        else
        {
            putBE(p, 0, 4);                           // time stamp
            putBE(p, 0, 2);                           // marker id
            putBE(p, 4, 2);                           // text length
            p.insert(p.end(), {'n', 'o', 't', 'e'});
        }
    }
    return aiffChunk(id, p);
}

/** Little-endian bytes of 16-bit samples. */
inline std::vector<uint8_t> samples16(const std::vector<int16_t>& values)
{
    std::vector<uint8_t> out;
    for (int16_t v : values)
        putLE(out, static_cast<uint16_t>(v), 2);
    return out;
}

/** Bytes of floats as the machine (little-endian) stores them. */
inline std::vector<uint8_t> samplesFloat(const std::vector<float>& values)
{
    std::vector<uint8_t> out(values.size() * 4);
    if (!out.empty()) // an empty vector's data() may be null, which memcpy must not get
        std::memcpy(out.data(), values.data(), out.size());
    return out;
}

/** Reads from memory; a request past the end throws, as every byte source must. */
class cMemoryByteReader : public OrboAudioFiles::ByteReader
{
public:
    explicit cMemoryByteReader(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    void read(uint32_t offset, uint32_t count, void* destination) override
    {
        largestRequest = std::max(largestRequest, count);
        if (uint64_t{offset} + count > bytes.size())
            throw std::out_of_range("read past the end");
        std::memcpy(destination, bytes.data() + offset, count);
    }
    std::vector<uint8_t> bytes;
    uint32_t largestRequest = 0;
};

inline std::string fixturePath(const std::string& name)
{
    return std::string(TAMBER_TEST_DATA_DIR) + "/audio/" + name;
}

inline std::vector<uint8_t> readFixture(const std::string& name)
{
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** The raw 32-bit floats sox read from a fixture (name.f32). */
inline std::vector<float> soxFloats(const std::string& stem)
{
    const std::vector<uint8_t> bytes = readFixture(stem + ".f32");
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}
} // namespace WAVTest
