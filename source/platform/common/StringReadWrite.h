#pragma once
// Bounds-checked readers of little-endian words from byte buffers (pack
// catalogs, compressed sample headers). Reading past the end throws
// xEOFException ("End of file error") and leaves the position where it was.

#include <cstdint>

/** Reads a little-endian 32-bit word at position; returns position + 4. Throws xEOFException when fewer than 4 bytes remain before end. */
const uint8_t* readUInt32(const uint8_t* position, const uint8_t* end, uint32_t& value);
/** Reads two words, high word first; returns the position after both. Throws xEOFException when fewer than 8 bytes remain. */
const uint8_t* readUInt64(const uint8_t* position, const uint8_t* end, uint64_t& value);

/** readUInt32 over char buffers. */
const char* readUInt32(const char* position, const char* end, uint32_t& value);
/** readUInt64 over char buffers. */
const char* readUInt64(const char* position, const char* end, uint64_t& value);
