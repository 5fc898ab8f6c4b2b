/*
 * Fills in the fixed header of an integer PCM WAV file, with the two size fields set apart so that
 * they can be rewritten once the sample length is known.
 */
#include "utilities/PcmWav.h"

#include <cstring>

namespace PcmWav
{

void writeHeader(uint8_t* header, int32_t channels, int32_t sampleRate, int32_t bits, uint32_t dataBytes) noexcept
{
    const auto rate = static_cast<uint32_t>(sampleRate);
    // Two channels of 24 bits make 6 bytes a frame, and 288000 bytes a second at 48000 Hz.
    const auto frameBytes = static_cast<uint32_t>(channels) * static_cast<uint32_t>(bits / 8);
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    storeLittleEndian(header + 16, 16, 4);
    storeLittleEndian(header + 20, 1, 2);
    storeLittleEndian(header + 22, static_cast<uint32_t>(channels), 2);
    storeLittleEndian(header + 24, rate, 4);
    storeLittleEndian(header + 28, rate * frameBytes, 4);
    storeLittleEndian(header + 32, frameBytes, 2);
    storeLittleEndian(header + 34, static_cast<uint32_t>(bits), 2);
    std::memcpy(header + 36, "data", 4);
    setDataSize(header, dataBytes);
}

void setDataSize(uint8_t* header, uint32_t dataBytes) noexcept
{
    storeLittleEndian(header + 40, dataBytes, 4);
    // The RIFF size leaves out its own first 8 bytes: 44 − 8 = 36.
    storeLittleEndian(header + 4, dataBytes + 36u, 4);
}

} // namespace PcmWav
