#pragma once
// The inflater of the PNG decoder: a zlib stream (two header bytes, then DEFLATE
// data) inflated completely into a buffer of a size the caller fixes.
//
// The output never grows beyond that buffer: the codes past its end are still
// decoded and checked (a back-reference before the start is refused there too),
// so a stream is accepted or refused the same whatever the buffer size, but the
// bytes they stand for are only counted, never written or copied: a small
// stream that expands without bound costs neither memory nor the time of its
// expansion.
//
// What is refused: a header that is no multiple of 31, a method other than 8,
// a window field above 7 or a preset dictionary; a block type of 3; a stored
// block whose NLEN is not the complement of LEN; an over-subscribed code set;
// a code that no symbol has; a distance code above 29; a back-reference
// before the start of the output; a repeat code (16) at the first code length;
// repeats running past the number of codes; a dynamic block whose end-of-block
// code has length 0; any read past the end of the data. Literal/length symbols
// 286 and 287 are read and ignored. The Adler-32 checksum is not checked.

#include <cstddef>
#include <cstdint>

/** Inflates the zlib stream data[0, size) into out[0, capacity); false when it is refused. *produced counts
 *  every byte the stream decodes to, also those beyond the capacity. */
bool sdZlibInflate(const uint8_t* data, size_t size, uint8_t* out, size_t capacity, uint64_t& produced);
