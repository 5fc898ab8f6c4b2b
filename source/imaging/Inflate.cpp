#include "imaging/Inflate.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int kMaxBits = 15;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
/** The order in which a dynamic block lists the lengths of the code-length code. */
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/**
 * A canonical prefix code, decoded one bit at a time: at each length the codes in use are the first
 * count[length] of that length, so a code is found without building the tree node by node. A code set
 * may be incomplete; reading one of its unused codes is an error. Codes of up to kFastBits bits are also
 * found in one look-up of the next kFastBits input bits; the look-up only ever answers what the bit walk
 * would, and leaves everything else (longer codes, unused ones, the end of the data) to it.
 */
constexpr int kFastBits = 9;

struct Code
{
    uint16_t count[kMaxBits + 1] = {};
    uint16_t symbol[288] = {};
    /** By the next kFastBits bits (first bit lowest): length << 9 | symbol, or 0 for the bit walk. */
    uint16_t fast[1 << kFastBits] = {};

    /** Builds the code from n lengths; false when the lengths over-subscribe the code space. */
    bool build(const uint8_t* lengths, int n)
    {
        std::memset(count, 0, sizeof count);
        std::memset(fast, 0, sizeof fast);
        for (int s = 0; s < n; ++s)
            ++count[lengths[s]];
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len)
        {
            left = left * 2 - count[len];
            if (left < 0)
                return false;
        }
        uint16_t offset[kMaxBits + 2] = {};
        for (int len = 1; len <= kMaxBits; ++len)
            offset[len + 1] = uint16_t(offset[len] + count[len]);
        for (int s = 0; s < n; ++s)
            if (lengths[s])
                symbol[offset[lengths[s]]++] = uint16_t(s);

        // The canonical code of each short symbol, bit-reversed, fills every table slot it prefixes.
        uint32_t next[kMaxBits + 2] = {};
        for (int len = 1; len <= kMaxBits; ++len)
            next[len + 1] = (next[len] + count[len]) << 1;
        uint32_t code[kMaxBits + 2];
        std::memcpy(code, next, sizeof code);
        for (int s = 0; s < n; ++s)
        {
            const int len = lengths[s];
            if (!len)
                continue;
            const uint32_t value = code[len]++;
            if (len > kFastBits)
                continue;
            uint32_t reversed = 0;
            for (int b = 0; b < len; ++b)
                reversed |= ((value >> b) & 1u) << (len - 1 - b);
            for (uint32_t slot = reversed; slot < (1u << kFastBits); slot += 1u << len)
                fast[slot] = uint16_t(len << 9 | s);
        }
        return true;
    }
};

class Inflater
{
public:
    Inflater(const uint8_t* data, size_t size, uint8_t* out, size_t capacity)
        : fData(data), fSize(size), fOut(out), fCapacity(capacity)
    {
    }

    bool run()
    {
        bool last = false;
        while (!last)
        {
            last = bits(1) != 0;
            const uint32_t type = bits(2);
            if (fFailed)
                return false;
            bool ok = false;
            switch (type)
            {
            case 0: ok = stored(); break;
            case 1: ok = fixed(); break;
            case 2: ok = dynamic(); break;
            default: return false;
            }
            if (!ok || fFailed)
                return false;
        }
        return true;
    }

    uint64_t produced() const { return fProduced; }

private:
    /** The next n bits, least significant first; 0 and the failed mark once the data runs out. */
    uint32_t bits(int n)
    {
        while (fBitCount < n)
        {
            if (fPosition >= fSize)
            {
                fFailed = true;
                return 0;
            }
            fBitBuffer |= uint64_t(fData[fPosition++]) << fBitCount;
            fBitCount += 8;
        }
        const uint32_t value = uint32_t(fBitBuffer & ((uint64_t(1) << n) - 1));
        fBitBuffer >>= n;
        fBitCount -= n;
        return value;
    }

    /** The next symbol of the code, or −1 for an unused code or data that runs out. */
    int decode(const Code& code)
    {
        while (fBitCount < kFastBits && fPosition < fSize)
        {
            fBitBuffer |= uint64_t(fData[fPosition++]) << fBitCount;
            fBitCount += 8;
        }
        if (fBitCount >= kFastBits)
            if (const uint16_t entry = code.fast[fBitBuffer & ((1u << kFastBits) - 1)])
            {
                const int len = entry >> 9;
                fBitBuffer >>= len;
                fBitCount -= len;
                return entry & 511;
            }
        int value = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len)
        {
            value |= int(bits(1));
            if (fFailed)
                return -1;
            const int count = code.count[len];
            if (value - first < count)
                return code.symbol[index + value - first];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1;
    }

    /** Bytes at or past the capacity are only counted: a back-reference from below the capacity can never
     *  reach them, and nothing else reads the output. */
    void put(uint8_t byte)
    {
        if (fProduced < fCapacity)
            fOut[fProduced] = byte;
        ++fProduced;
    }

    /** A back-reference that reaches past the buffer: the part below the capacity is copied, the rest counted,
     *  so data that expands without bound costs its codes, not the bytes they stand for. */
    void copyBeyond(uint32_t distance, uint32_t length)
    {
        for (; length && fProduced < fCapacity; --length, ++fProduced)
            fOut[fProduced] = fOut[fProduced - distance];
        fProduced += length;
    }

    bool stored()
    {
        // The rest of the current byte is dropped; whole bytes read ahead go back to the data.
        fPosition -= size_t(fBitCount / 8);
        fBitBuffer = 0;
        fBitCount = 0;
        if (fSize - fPosition < 4)
            return false;
        const uint32_t len = fData[fPosition] | uint32_t(fData[fPosition + 1]) << 8;
        const uint32_t nlen = fData[fPosition + 2] | uint32_t(fData[fPosition + 3]) << 8;
        fPosition += 4;
        if ((len ^ 0xFFFF) != nlen || fSize - fPosition < len)
            return false;
        const uint8_t* from = fData + fPosition;
        fPosition += len;
        // An empty block copies nothing, also into an output of no bytes (which may have no address at all).
        if (len == 0)
            return true;
        const uint64_t room = fCapacity > fProduced ? fCapacity - fProduced : 0;
        if (room)
            std::memcpy(fOut + fProduced, from, size_t(std::min<uint64_t>(len, room)));
        fProduced += len;
        return true;
    }

    bool codes(const Code& literals, const Code& distances)
    {
        for (;;)
        {
            const int symbol = decode(literals);
            if (symbol < 0)
                return false;
            if (symbol < 256)
            {
                put(uint8_t(symbol));
                continue;
            }
            if (symbol == 256)
                return true;
            if (symbol > 285)
                continue; // 286 and 287 stand for nothing
            const int l = symbol - 257;
            const uint32_t length = kLengthBase[l] + bits(kLengthExtra[l]);
            const int d = decode(distances);
            if (d < 0 || d > 29)
                return false;
            const uint32_t distance = kDistanceBase[d] + bits(kDistanceExtra[d]);
            if (fFailed || distance > fProduced)
                return false;
            if (fProduced + length <= fCapacity)
            {
                // Byte by byte: a distance shorter than the length repeats what this copy writes.
                uint8_t* to = fOut + fProduced;
                const uint8_t* from = to - distance;
                for (uint32_t i = 0; i < length; ++i)
                    to[i] = from[i];
                fProduced += length;
            }
            else
                copyBeyond(distance, length);
        }
    }

    bool fixed()
    {
        uint8_t lengths[288 + 32];
        int s = 0;
        for (; s < 144; ++s)
            lengths[s] = 8;
        for (; s < 256; ++s)
            lengths[s] = 9;
        for (; s < 280; ++s)
            lengths[s] = 7;
        for (; s < 288; ++s)
            lengths[s] = 8;
        for (; s < 288 + 32; ++s)
            lengths[s] = 5; // distance codes 30 and 31 decode, and are refused as distances
        Code literals, distances;
        literals.build(lengths, 288);
        distances.build(lengths + 288, 32);
        return codes(literals, distances);
    }

    bool dynamic()
    {
        const int nlen = int(bits(5)) + 257;
        const int ndist = int(bits(5)) + 1;
        const int ncode = int(bits(4)) + 4;
        if (fFailed)
            return false;
        uint8_t lengths[288 + 32] = {};
        for (int i = 0; i < ncode; ++i)
            lengths[kCodeLengthOrder[i]] = uint8_t(bits(3));
        if (fFailed)
            return false;
        Code lengthCode;
        if (!lengthCode.build(lengths, 19))
            return false;

        std::memset(lengths, 0, sizeof lengths);
        for (int index = 0; index < nlen + ndist;)
        {
            const int symbol = decode(lengthCode);
            if (symbol < 0)
                return false;
            if (symbol < 16)
            {
                lengths[index++] = uint8_t(symbol);
                continue;
            }
            uint8_t value = 0;
            int repeat = 0;
            if (symbol == 16)
            {
                if (index == 0)
                    return false;
                value = lengths[index - 1];
                repeat = 3 + int(bits(2));
            }
            else if (symbol == 17)
                repeat = 3 + int(bits(3));
            else
                repeat = 11 + int(bits(7));
            if (fFailed || index + repeat > nlen + ndist)
                return false;
            while (repeat--)
                lengths[index++] = value;
        }
        if (lengths[256] == 0)
            return false; // the block could never end
        Code literals, distances;
        if (!literals.build(lengths, nlen) || !distances.build(lengths + nlen, ndist))
            return false;
        return codes(literals, distances);
    }

    const uint8_t* fData;
    size_t fSize;
    size_t fPosition = 0;
    uint64_t fBitBuffer = 0;
    int fBitCount = 0;
    bool fFailed = false;

    uint8_t* fOut;
    uint64_t fCapacity;
    uint64_t fProduced = 0;
};
} // namespace

bool sdZlibInflate(const uint8_t* data, size_t size, uint8_t* out, size_t capacity, uint64_t& produced)
{
    produced = 0;
    if (size < 2)
        return false;
    const uint32_t header = uint32_t(data[0]) << 8 | data[1];
    if (header % 31 != 0 || (data[0] & 15) != 8 || (data[0] >> 4) > 7 || (data[1] & 0x20))
        return false;
    Inflater inflater(data + 2, size - 2, out, capacity);
    const bool ok = inflater.run();
    produced = inflater.produced();
    return ok;
}
