#pragma once
// Integer PCM WAV files written by the framework: float samples to 16- or
// 24-bit integers, the 44-byte header of a plain PCM file and little-endian
// sample bytes. The conversion rounds to nearest (halves away from zero) at a
// full scale of 2^(bits − 1) and clips to the format's range, so a value that
// is exact in the format (k / 2^23 for 24 bits, k / 2^15 for 16) is written
// as k and reads back bit for bit, positive and negative alike.

#include <cmath>
#include <cstdint>

namespace PcmWav
{

/** Bytes before the samples of a plain PCM WAV file. */
constexpr int32_t kHeaderBytes = 44;

/** x × 2^(bits − 1) rounded to nearest and clipped to −2^(bits − 1) … 2^(bits − 1) − 1; NaN gives 0 (bits 2 … 31). */
inline int32_t floatToPcm(float x, int32_t bits) noexcept
{
    const double full = std::ldexp(1.0, bits - 1);
    const double v = std::round(static_cast<double>(x) * full);
    if (std::isnan(v))
        return 0;
    if (v >= full - 1.0)
        return static_cast<int32_t>(full - 1.0);
    if (v <= -full)
        return static_cast<int32_t>(-full);
    return static_cast<int32_t>(v);
}

/** Stores the low bytes bytes of value at out, least significant first. */
inline void storeLittleEndian(uint8_t* out, uint32_t value, int32_t bytes) noexcept
{
    for (int32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
}

/** Stores a sample's bits / 8 bytes (two's complement), least significant first. */
inline void storeSample(uint8_t* out, int32_t value, int32_t bits) noexcept
{
    storeLittleEndian(out, static_cast<uint32_t>(value), bits / 8);
}

/** Writes the 44-byte header of a PCM file of channels × bits at sampleRate holding dataBytes bytes of samples. */
void writeHeader(uint8_t* header, int32_t channels, int32_t sampleRate, int32_t bits, uint32_t dataBytes) noexcept;

/** Writes the data size (and the RIFF size, data + 36) into a header made by writeHeader. */
void setDataSize(uint8_t* header, uint32_t dataBytes) noexcept;

} // namespace PcmWav
