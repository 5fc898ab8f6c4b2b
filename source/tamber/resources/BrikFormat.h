#pragma once
// The bytes of a Brik resource pack: its constants, the entry record of the
// table of contents, the record parser and the scrambling key generator. The
// reader (BrikStreams, BrikCatalog) and the writer (BrikWriter) both take
// every format constant from here, so they can never disagree.
//
// A pack: the magic word, entry data anywhere, the table of contents stored as
// one layered block, then the table's size as a 32-bit word. A layered block:
// a descriptor of layer characters ended by a 0 byte, then the stored payload.
// 32-bit words are little-endian; 64-bit values are two such words, high first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** The first 32-bit word of every pack (bytes F7 E3 2C 19). */
constexpr uint32_t kBrikMagic = 0x192CE3F7;
/** Largest table of contents a reader accepts, in bytes. */
constexpr uint32_t kBrikMaxTableSize = 10000000;
/** Longest entry name a reader accepts, in bytes. */
constexpr uint32_t kBrikMaxNameLength = 10000;
/** Entry flag: the entry is a folder whose data is a nested pack. */
constexpr uint32_t kBrikFolderFlag = 0x10;
/** Bytes of an entry record before the name. */
constexpr size_t kBrikRecordFixedSize = 56;

/** Layer characters of a layered block's descriptor. */
constexpr char kBrikLayerCRCChecked = 'C'; ///< CRC-32 frame checked when the block is opened
constexpr char kBrikLayerCRCLazy = 'c';    ///< CRC-32 frame checked when a reader reaches its end
constexpr char kBrikLayerScrambled = 'x';  ///< bytes XORed with a generated key
/** Most layers one block may name; real packs use one or two, more only costs time and stack. */
constexpr size_t kBrikMaxLayers = 8;
/** Deepest chain of folders nested in folders that a catalog opens. */
constexpr int kBrikMaxNestingDepth = 32;

/** Scrambling key generator: state <- state * multiplier + increment (mod 2^32) from the seed. */
constexpr uint32_t kBrikScrambleMultiplier = 1664525u;
constexpr uint32_t kBrikScrambleIncrement = 1013904223u;
constexpr uint32_t kBrikScrambleSeed = 0x9E3779B9u;

/** The generator state stepped `steps` times from the seed (O(log steps)); steps must not be negative. */
uint32_t brikScrambleStateAt(int64_t steps) noexcept;
/** XORs each byte with the key of its data position, starting from the state of position `position`. */
void brikScramble(uint8_t* data, size_t size, int64_t position) noexcept;
/** The generator stepped once from state. */
constexpr uint32_t brikScrambleStep(uint32_t state) noexcept
{
    return state * kBrikScrambleMultiplier + kBrikScrambleIncrement;
}

/** One entry of a table of contents, with every field of its record. */
struct cBrikEntryInfo
{
    int64_t dataOffset = 0;    ///< start of the data, from the first byte of the pack holding the table
    int64_t dataSize = 0;      ///< length of the data in bytes
    uint32_t flags = 0;        ///< kBrikFolderFlag marks a folder; other bits kept, not interpreted
    uint32_t reserved1 = 0;    ///< kept, not interpreted
    uint32_t reserved2 = 0;    ///< kept, not interpreted
    uint64_t time1 = 0;        ///< date-time, kept, not interpreted
    uint64_t modifiedTime = 0; ///< 48.16 fixed-point seconds since 1904-01-01 UTC
    uint64_t time3 = 0;        ///< date-time, kept, not interpreted
    std::wstring name;         ///< one path component, 32-bit code points

    /** True when the entry is a folder (its data is a nested pack). */
    bool isFolder() const noexcept { return (flags & kBrikFolderFlag) != 0; }
};

/** Parses the decoded payload of a table of contents into its records, in stored order. */
std::vector<cBrikEntryInfo> parseBrikTableOfContents(const uint8_t* payload, size_t size);
