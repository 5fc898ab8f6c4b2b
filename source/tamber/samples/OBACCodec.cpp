/*
 * Expands packed mid and side codes into 64 left and right samples per block. Each pair of codecs
 * has its own instantiation of the decoding loop, and a table indexed by the two codec numbers
 * picks it once per block. Inside, the codes are unpacked in groups of four, scaled by a looked-up
 * gain, rebuilt around a looked-up offset and finally combined into left and right. The lookup
 * tables are the only shared state and are constant once built.
 */
#include "tamber/samples/OBACCodec.h"

#include <array>
#include <cmath>
#include <utility>

namespace
{
// Gain index 40 gives 2^-1 = 0.5 and index 20 gives 2. Offset index 1 gives -2^(127 / 7.9375) *
// 2^-16 = -2^16 * 2^-16 = -1, and index 128 gives the smallest positive offset, 2^-16.
struct cOBACTables
{
    std::array<float, 256> gain{};
    std::array<float, 256> offset{};

    cOBACTables()
    {
        gain[0] = 8.0f;
        for (int i = 1; i < 256; ++i)
            gain[i] = 1.0f / static_cast<float>(std::pow(2.0, (i - 30) / 10.0));
        offset[0] = 0.0f;
        for (int i = 1; i < 128; ++i)
            offset[i] = static_cast<float>(-std::pow(2.0, (128 - i) / 7.9375) * std::ldexp(1.0, -16));
        for (int i = 128; i < 256; ++i)
            offset[i] = static_cast<float>(std::pow(2.0, (i - 128) / 7.9375) * std::ldexp(1.0, -16));
    }
};

// Built on first use, once per process, safely when several threads ask at
// once; readers ask in their constructor, so the audio thread finds it built.
const cOBACTables& tables() noexcept
{
    static const cOBACTables built;
    return built;
}

enum class eMode
{
    kDirect,
    kFirstOrder,
    kSecondOrder
};

// Codecs 1, 2 and 3 use 4, 6 and 8 bits, and the pattern repeats from 4 and from 7. Codec 5 gives
// 4 + 2 * (4 % 3) = 6 bits, and modeOf makes it first order.
constexpr int bitsOf(int codec)
{
    return codec == 0 ? 0 : 4 + 2 * ((codec - 1) % 3);
}

constexpr eMode modeOf(int codec)
{
    return codec <= 3 ? eMode::kDirect : codec <= 6 ? eMode::kFirstOrder : eMode::kSecondOrder;
}

// Four codes of one group, most significant bits first, the earlier frame higher.
template <int tBits>
inline void unpackGroup(const uint8_t* p, int32_t* codes) noexcept
{
    if constexpr (tBits == 4)
    {
        codes[0] = p[0] >> 4;
        codes[1] = p[0] & 0x0F;
        codes[2] = p[1] >> 4;
        codes[3] = p[1] & 0x0F;
    }
    else if constexpr (tBits == 6)
    {
        // Four 6-bit codes fill three bytes, so the middle two straddle byte borders: 0x04 0x20
        // 0xC4 unpacks to 1, 2, 3, 4.
        codes[0] = p[0] >> 2;
        codes[1] = ((p[0] & 0x03) << 4) | (p[1] >> 4);
        codes[2] = ((p[1] & 0x0F) << 2) | (p[2] >> 6);
        codes[3] = p[2] & 0x3F;
    }
    else
    {
        codes[0] = p[0];
        codes[1] = p[1];
        codes[2] = p[2];
        codes[3] = p[3];
    }
}

// One channel's 64 frames from its codes, header indices and codec.
template <int tCodec>
inline void reconstruct(const int32_t* codes, uint8_t gainIndex, uint8_t offsetIndex, float* out) noexcept
{
    constexpr int kBits = bitsOf(tCodec);
    constexpr float kStep = 1.0f / static_cast<float>(1 << kBits);
    // Centres the unsigned codes around zero. With 4 bits, 0 to 15 become -7.5 to 7.5, and the
    // step of 1/16 brings that to -0.46875 to 0.46875 before the gain. No code maps to exactly
    // zero.
    constexpr float kBias = -static_cast<float>((1 << kBits) - 1) / 2.0f;
    const float scale = tables().gain[gainIndex] * kStep;
    const float offset = tables().offset[offsetIndex];
    float d[kOBACFramesPerBlock];
    for (int k = 0; k < kOBACFramesPerBlock; ++k)
        d[k] = (static_cast<float>(codes[k]) + kBias) * scale;
    if constexpr (modeOf(tCodec) == eMode::kDirect)
    {
        for (int k = 0; k < kOBACFramesPerBlock; ++k)
            out[k] = d[k] + offset;
    }
    else if constexpr (modeOf(tCodec) == eMode::kFirstOrder)
    {
        // The offset is the value before the first frame, so the first output is already offset +
        // d[0]. Each frame builds on the rounded result of the one before, hence the strict frame
        // order.
        float y = offset;
        for (int k = 0; k < kOBACFramesPerBlock; ++k)
        {
            y = y + d[k];
            out[k] = y;
        }
    }
    else
    {
        // v is the running slope and y the running value: differences 1, 1, 1 give offset + 1, +
        // 3, + 6.
        float v = 0.0f;
        float y = offset;
        for (int k = 0; k < kOBACFramesPerBlock; ++k)
        {
            v = v + d[k];
            y = y + v;
            out[k] = y;
        }
    }
}

// The loop of one codec pair; its layout and arithmetic are fixed at compile time.
template <int tMid, int tSide>
const uint8_t* decodePair(const uint8_t* p, float* left, float* right) noexcept
{
    // Both channels' gain and offset bytes come before any code, mid first. A channel with codec 0
    // has no header bytes at all.
    uint8_t midGain = 0, midOffset = 0, sideGain = 0, sideOffset = 0;
    if constexpr (tMid != 0)
    {
        midGain = p[0];
        midOffset = p[1];
        p += 2;
    }
    if constexpr (tSide != 0)
    {
        sideGain = p[0];
        sideOffset = p[1];
        p += 2;
    }
    int32_t midCodes[kOBACFramesPerBlock];
    int32_t sideCodes[kOBACFramesPerBlock];
    // Codes are interleaved by groups of four, mid then side, so neither channel can be skipped as
    // one run. Mid at 4 bits and side at 6 take 2 + 3 bytes per group, 80 for the 16 groups and 84
    // with the headers.
    for (int g = 0; g < kOBACFramesPerBlock / 4; ++g)
    {
        if constexpr (tMid != 0)
        {
            unpackGroup<bitsOf(tMid)>(p, midCodes + 4 * g);
            p += bitsOf(tMid) / 2;
        }
        if constexpr (tSide != 0)
        {
            unpackGroup<bitsOf(tSide)>(p, sideCodes + 4 * g);
            p += bitsOf(tSide) / 2;
        }
    }
    float mid[kOBACFramesPerBlock];
    float side[kOBACFramesPerBlock];
    if constexpr (tMid != 0)
        reconstruct<tMid>(midCodes, midGain, midOffset, mid);
    else
        for (float& m : mid)
            m = 0.0f;
    if constexpr (tSide != 0)
        reconstruct<tSide>(sideCodes, sideGain, sideOffset, side);
    else
        for (float& s : side)
            s = 0.0f;
    for (int k = 0; k < kOBACFramesPerBlock; ++k)
    {
        left[k] = mid[k] + side[k];
        right[k] = mid[k] - side[k];
    }
    return p;
}

using tDecodePair = const uint8_t* (*)(const uint8_t*, float*, float*) noexcept;

template <int tMid, int... tSides>
constexpr std::array<tDecodePair, sizeof...(tSides)> rowOf(std::integer_sequence<int, tSides...>)
{
    return {&decodePair<tMid, tSides>...};
}

// Builds the table as [mid][side]. The literal 10 here and in the sequences must stay equal to
// kOBACMaxCodec + 1, because decodeOBACBlock checks its indices against that constant alone.
template <int... tMids>
constexpr std::array<std::array<tDecodePair, 10>, sizeof...(tMids)> pairTable(std::integer_sequence<int, tMids...>)
{
    return {rowOf<tMids>(std::make_integer_sequence<int, 10>{})...};
}

// One entry per (mid codec, side codec) pair, chosen once per block.
constexpr auto kDecoders = pairTable(std::make_integer_sequence<int, 10>{});
} // namespace

int32_t getOBACCodecBits(int32_t codec) noexcept
{
    // The range test must come first: bitsOf(10) would return a plausible 4.
    return codec < 0 || codec > kOBACMaxCodec ? -1 : bitsOf(codec);
}

int32_t getOBACBlockSize(int32_t midCodec, int32_t sideCodec) noexcept
{
    const int32_t midBits = getOBACCodecBits(midCodec);
    const int32_t sideBits = getOBACCodecBits(sideCodec);
    if (midBits < 0 || sideBits < 0)
        return -1;
    return (midBits != 0 ? 2 : 0) + (sideBits != 0 ? 2 : 0) + 8 * (midBits + sideBits);
}

const float* getOBACGainTable() noexcept
{
    return tables().gain.data();
}

const float* getOBACOffsetTable() noexcept
{
    return tables().offset.data();
}

const uint8_t* decodeOBACBlock(const uint8_t* block, int32_t midCodec, int32_t sideCodec, float* left,
                               float* right) noexcept
{
    if (midCodec < 0 || midCodec > kOBACMaxCodec || sideCodec < 0 || sideCodec > kOBACMaxCodec)
        return nullptr;
    return kDecoders[static_cast<size_t>(midCodec)][static_cast<size_t>(sideCodec)](block, left, right);
}
