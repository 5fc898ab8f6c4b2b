#pragma once
// sdFile: the small input stream the image decoders read from, and
// sdFileReadMemory, its one implementation over a block of bytes already in
// memory (a resource's contents, handed over by the loaders).
//
// Positions and counts are worked out in 64 bits, so a read or skip never
// touches a byte outside [0, size) whatever position a seek left behind.
// Reading or skipping from a position already beyond the end answers a
// negative count, copies nothing and moves the position back to the end; a
// negative seek moves to 0.

#include <cstdint>

class sdFile
{
public:
    virtual ~sdFile() = default;
    /** Copies up to n bytes from the current position into dst; the count moved (negative past the end). */
    virtual int32_t read(void* dst, int32_t n) = 0;
    /** Moves the position forward by up to n bytes; the count moved (negative past the end). */
    virtual int32_t skip(int32_t n) = 0;
    /** Sets the position; answers it. */
    virtual int32_t seek(int32_t pos) = 0;
    /** Total number of bytes. */
    virtual int32_t getSize() = 0;
    /** The whole byte block, for formats decoded from memory in one piece. */
    virtual const uint8_t* getData() = 0;
};

/** A stream over a memory block it does not own; made on the stack around a (size, data) pair. */
class sdFileReadMemory final : public sdFile
{
public:
    /** A stream over size bytes at data (a negative size counts as 0). */
    sdFileReadMemory(int32_t size, const void* data);

    int32_t read(void* dst, int32_t n) override;
    int32_t skip(int32_t n) override;
    int32_t seek(int32_t pos) override;
    int32_t getSize() override { return fSize; }
    const uint8_t* getData() override { return fData; }

    /** The current position. */
    uint32_t getPosition() const { return fPosition; }

private:
    /** How many bytes a read or skip of n moves: n, or what is left before the end (negative beyond it). */
    int64_t countFor(int32_t n) const;

    int32_t fSize;
    const uint8_t* fData;
    uint32_t fPosition = 0;
};
