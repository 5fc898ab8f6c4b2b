#pragma once
// CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, the checksum of zlib,
// PNG and Ethernet), table driven, continuable over split data.

#include <cstddef>
#include <cstdint>

/** Continues the CRC `previous` (0 to start) over size bytes at data. */
uint32_t crc32Update(const uint8_t* data, size_t size, uint32_t previous) noexcept;

/** CRC-32 of the bytes [begin, end) continuing `previous`; 0 starts a new CRC. */
template <typename tByte>
    requires(sizeof(tByte) == 1)
uint32_t crc32(const tByte* begin, const tByte* end, uint32_t previous) noexcept
{
    // A template so that it never competes with zlib's crc32(crc, buffer, length).
    return crc32Update(reinterpret_cast<const uint8_t*>(begin), static_cast<size_t>(end - begin), previous);
}
