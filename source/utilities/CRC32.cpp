/*
 * Builds a 256-entry table at compile time and folds the input into the CRC with one lookup per
 * byte.
 */
#include "utilities/CRC32.h"

#include <array>

namespace
{
constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n)
    {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ kPolynomial : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();
} // namespace

uint32_t crc32Update(const uint8_t* data, size_t size, uint32_t previous) noexcept
{
    // Undoes the final inversion of the previous call, so split data gives the same CRC as whole
    // data.
    uint32_t crc = previous ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFu];
    return crc ^ 0xFFFFFFFFu;
}
