#pragma once
// The block codec of compressed OBAC samples (decoding only; files are made
// elsewhere). A block holds 64 frames as a mid and a side channel, each with
// its own codec: 4, 6 or 8 bits per code and direct, first-order or
// second-order reconstruction; left = mid + side, right = mid - side.
//
// Results are reproduced bit for bit: every step is one single-precision
// operation, in frame order, never fused (this layer builds with
// -ffp-contract=off) or reassociated.

#include <cstdint>

#include "tamber/samples/AESampleDataSupplier.h"

/** Codec bytes run from 0 (channel absent) to this. */
constexpr int32_t kOBACMaxCodec = 9;

/** Bits per code of codec: 0 for codec 0, 4, 6 or 8 for codecs 1 to 9, -1 for anything else. */
int32_t getOBACCodecBits(int32_t codec) noexcept;
/** Bytes of one block with these codecs (2 header bytes plus 8 x bits per coded channel); -1 when a codec is undefined. */
int32_t getOBACBlockSize(int32_t midCodec, int32_t sideCodec) noexcept;

/** The 256 scale factors of the gain index, 8.0 at index 0, halving every 10 steps from 1.0 at index 30. */
const float* getOBACGainTable() noexcept;
/** The 256 offsets of the offset index: exactly 0.0 at 0, a signed log scale from -1.0 (1) to +1.0 (255). */
const float* getOBACOffsetTable() noexcept;

/**
 * Decodes one block at block into 64 frames of left and right; returns the
 * start of the next block. Both codecs 0: 64 zeros each, no byte consumed. A
 * codec outside 0 to 9: nothing written, nullptr returned. The caller
 * guarantees getOBACBlockSize bytes at block. Allocates nothing, takes no lock.
 */
const uint8_t* decodeOBACBlock(const uint8_t* block, int32_t midCodec, int32_t sideCodec, float* left,
                               float* right) noexcept;
