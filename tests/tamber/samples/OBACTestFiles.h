#pragma once
// Test-only makers of OBAC fixtures: a memory resource stream that counts its
// reads, code packing and a small quantiser per codec, and a file writer for
// both container versions with an optional ".pre" companion (a leading byte
// prefix of the file). Nothing here proves the decoder: tests check it
// against worked values and independently computed tables.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tamber/resources/TamberResourceStream.h"

namespace OBACTest
{
/** A read-only stream over bytes; readAt may be called from several threads. */
class cMemoryStream : public iRZResourceInputStream
{
public:
    explicit cMemoryStream(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    int64_t getSize() override { return static_cast<int64_t>(bytes.size()); }
    void setPosition(int64_t value) override { position = value; }
    void read(int32_t count, void* buffer) override
    {
        copy(position, count, buffer);
        position += count;
    }
    void readAt(int64_t at, int32_t count, void* buffer) override
    {
        ++readAtCalls;
        if (failReadAt)
            throw std::runtime_error("read failed");
        copy(at, count, buffer);
    }
    void getFileLocation(uint32_t* high, uint32_t* low, uint32_t, wchar_t*) override { *high = *low = 0; }

    std::atomic<int32_t> readAtCalls{0};
    /** Set: every readAt throws, as a failing disk would. */
    std::atomic<bool> failReadAt{false};

private:
    void copy(int64_t at, int32_t count, void* buffer) const
    {
        if (at < 0 || count < 0 || at + count > static_cast<int64_t>(bytes.size()))
            throw std::runtime_error("read past the end of the memory stream");
        if (count > 0)
            std::memcpy(buffer, bytes.data() + at, static_cast<size_t>(count));
    }

    std::vector<uint8_t> bytes;
    int64_t position = 0;
};

inline int bitsOf(int codec)
{
    return codec == 0 ? 0 : 4 + 2 * ((codec - 1) % 3);
}

/** Appends four codes of bits each, most significant first. */
inline void packGroup(std::vector<uint8_t>& out, int bits, const int* codes)
{
    if (bits == 4)
    {
        out.push_back(static_cast<uint8_t>((codes[0] << 4) | codes[1]));
        out.push_back(static_cast<uint8_t>((codes[2] << 4) | codes[3]));
    }
    else if (bits == 6)
    {
        const uint32_t word = (uint32_t(codes[0]) << 18) | (uint32_t(codes[1]) << 12) | (uint32_t(codes[2]) << 6) |
                              uint32_t(codes[3]);
        out.push_back(static_cast<uint8_t>(word >> 16));
        out.push_back(static_cast<uint8_t>(word >> 8));
        out.push_back(static_cast<uint8_t>(word));
    }
    else
        for (int j = 0; j < 4; ++j)
            out.push_back(static_cast<uint8_t>(codes[j]));
}

/** One channel of one block: its header indices and 64 codes. */
struct cChannelCodes
{
    uint8_t gainIndex = 30;
    uint8_t offsetIndex = 0;
    std::vector<int> codes = std::vector<int>(64, 0);
};

/** The bytes of one block with these codecs (a codec 0 channel is left out). */
inline std::vector<uint8_t> packBlock(int midCodec, const cChannelCodes& mid, int sideCodec, const cChannelCodes& side)
{
    std::vector<uint8_t> out;
    if (midCodec != 0)
        out.insert(out.end(), {mid.gainIndex, mid.offsetIndex});
    if (sideCodec != 0)
        out.insert(out.end(), {side.gainIndex, side.offsetIndex});
    for (int g = 0; g < 16; ++g)
    {
        if (midCodec != 0)
            packGroup(out, bitsOf(midCodec), mid.codes.data() + 4 * g);
        if (sideCodec != 0)
            packGroup(out, bitsOf(sideCodec), side.codes.data() + 4 * g);
    }
    return out;
}

/**
 * Quantises 64 values for a direct-mode codec at gain index 30 (scale 2^-b)
 * and offset index 0: the code whose (code + bias) * 2^-b is nearest.
 */
inline cChannelCodes quantiseDirect(int codec, const float* values)
{
    const int bits = bitsOf(codec);
    const double levels = double(1 << bits);
    cChannelCodes channel;
    for (int k = 0; k < 64; ++k)
    {
        const double code = std::floor(values[k] * levels + (levels - 1.0) / 2.0 + 0.5);
        channel.codes[static_cast<size_t>(k)] = static_cast<int>(std::clamp(code, 0.0, levels - 1.0));
    }
    return channel;
}

/** One cluster as the table and data area hold it. */
struct cCluster
{
    float level = 0.0f;
    float peak = 0.0f;
    int midCodec = 0;
    int sideCodec = 0;
    std::vector<uint8_t> bytes; // its 32 blocks back to back (empty for a silent cluster)
    std::optional<int32_t> offsetOverride; // written in place of the real offset
};

/** A whole file; the header fields can be overridden to craft bad files. */
struct cFile
{
    int version = 1;
    uint32_t channels = 1;
    int32_t frameCount = 0;
    float sampleRate = 44100.0f;
    std::vector<cCluster> clusters;
    bool tableBeforeData = false;
    int32_t tableOffsetOverride = INT32_MIN;
    int32_t dataOffsetOverride = INT32_MIN;
    int32_t dataSizeOverride = INT32_MIN; // version 2 only
    bool badMagic = false;
};

inline void putWord(std::vector<uint8_t>& out, size_t at, uint32_t value, bool bigEndian)
{
    if (out.size() < at + 4)
        out.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] =
            static_cast<uint8_t>(value >> (bigEndian ? 8 * (3 - i) : 8 * i));
}

inline uint32_t floatBits(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

/** The file's bytes. */
inline std::vector<uint8_t> write(const cFile& file)
{
    const bool bigEndian = file.version == 1;
    const size_t headerSize = file.version == 1 ? 32 : 296;
    std::vector<uint8_t> data;
    std::vector<int32_t> offsets;
    for (const cCluster& c : file.clusters)
    {
        offsets.push_back(c.offsetOverride ? *c.offsetOverride : static_cast<int32_t>(data.size()));
        data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    }
    std::vector<uint8_t> table;
    for (size_t i = 0; i < file.clusters.size(); ++i)
    {
        const cCluster& c = file.clusters[i];
        const size_t at = table.size();
        putWord(table, at, floatBits(c.level), bigEndian);
        putWord(table, at + 4, floatBits(c.peak), bigEndian);
        putWord(table, at + 8, static_cast<uint32_t>(offsets[i]), bigEndian);
        table.push_back(static_cast<uint8_t>(c.midCodec));
        table.push_back(static_cast<uint8_t>(c.sideCodec));
        table.push_back(0);
        table.push_back(0);
    }
    const size_t tableOffset = file.tableBeforeData ? headerSize : headerSize + data.size();
    const size_t dataOffset = file.tableBeforeData ? headerSize + table.size() : headerSize;

    std::vector<uint8_t> out(headerSize, 0);
    const int32_t tableField =
        file.tableOffsetOverride != INT32_MIN ? file.tableOffsetOverride : static_cast<int32_t>(tableOffset);
    const int32_t dataField =
        file.dataOffsetOverride != INT32_MIN ? file.dataOffsetOverride : static_cast<int32_t>(dataOffset);
    if (file.version == 1)
    {
        putWord(out, 0, file.badMagic ? 0x12345678u : 0x3A5920B2u, true);
        putWord(out, 4, file.channels, true);
        putWord(out, 8, static_cast<uint32_t>(file.frameCount), true);
        putWord(out, 20, floatBits(file.sampleRate), true);
        putWord(out, 24, static_cast<uint32_t>(tableField), true);
        putWord(out, 28, static_cast<uint32_t>(dataField), true);
    }
    else
    {
        for (size_t i = 0; i < 256; ++i)
            out[i] = static_cast<uint8_t>(i * 7 + 1); // not interpreted
        putWord(out, 256, file.badMagic ? 0x12345678u : 0x3A5920B3u, false);
        putWord(out, 260, file.channels, false);
        putWord(out, 264, static_cast<uint32_t>(file.frameCount), false);
        putWord(out, 276, floatBits(file.sampleRate), false);
        putWord(out, 280, static_cast<uint32_t>(tableField), false);
        putWord(out, 288, static_cast<uint32_t>(dataField), false);
        putWord(out, 292,
                static_cast<uint32_t>(file.dataSizeOverride != INT32_MIN ? file.dataSizeOverride
                                                                         : static_cast<int32_t>(data.size())),
                false);
    }
    if (file.tableBeforeData)
    {
        out.insert(out.end(), table.begin(), table.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    else
    {
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), table.begin(), table.end());
    }
    return out;
}

/** A stream over bytes, and one over its first prefixSize bytes. */
inline std::shared_ptr<cMemoryStream> streamOf(const std::vector<uint8_t>& bytes, size_t prefixSize = SIZE_MAX)
{
    const size_t size = std::min(prefixSize, bytes.size());
    return std::make_shared<cMemoryStream>(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size)));
}

/** A cluster of 32 copies of one block. */
inline cCluster repeatedCluster(int midCodec, int sideCodec, const std::vector<uint8_t>& block, float peak = 0.5f)
{
    cCluster cluster;
    cluster.midCodec = midCodec;
    cluster.sideCodec = sideCodec;
    cluster.peak = peak;
    for (int b = 0; b < 32; ++b)
        cluster.bytes.insert(cluster.bytes.end(), block.begin(), block.end());
    return cluster;
}
/**
 * A stereo file of two clusters repeating one block of the reader's worked example (mid codes 15, 0, 8, 7, then 0;
 * side codes 8): its frames begin left 0.5, -0.4375, 0.0625, 0.0 and right 0.4375, -0.5, 0.0, -0.0625, and it
 * decodes to 4096 frames.
 */
inline std::vector<uint8_t> workedStereoFile(float sampleRate = 44100.0f)
{
    cChannelCodes mid, side;
    mid.codes[0] = 15;
    mid.codes[2] = 8;
    mid.codes[3] = 7;
    side.codes = std::vector<int>(64, 8);
    const std::vector<uint8_t> block = packBlock(1, mid, 1, side);
    cFile file;
    file.version = 2;
    file.channels = 2;
    file.frameCount = 4096;
    file.sampleRate = sampleRate;
    file.clusters = {repeatedCluster(1, 1, block), repeatedCluster(1, 1, block)};
    return write(file);
}
} // namespace OBACTest
