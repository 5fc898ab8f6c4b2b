#pragma once
// The one delay memory every line of a reverb network lives in, and the line
// table that says where each line is written and read.

#include <cstdint>
#include <memory>

/**
 * 65536 floats with a guard of 64 floats after them, and a table of entries
 * (read flag, write flag, offset). A line is written at one entry's offset and
 * read at the next one's, so its delay is the distance between the two. A
 * network works through a block as contiguous runs starting at the entries'
 * offsets: beginBlock makes runs that pass the end readable through the guard,
 * endBlock moves every offset on by the block and folds what was written into
 * the guard back to the start.
 *
 * Runs stay correct as long as a block is no longer than 64 samples and no
 * line that is read and written in the same block is shorter than the block.
 */
class cVerbDelayMemory
{
public:
    static constexpr int32_t kLength = 65536;
    static constexpr int32_t kGuard = 64;
    static constexpr int32_t kMaxEntries = 128;

    /** One line-table entry: 8 bytes, as the networks fill them. */
    struct cEntry
    {
        uint8_t read = 0;
        uint8_t write = 0;
        uint8_t unused[2] = {0, 0};
        int32_t offset = 0;
    };

    cVerbDelayMemory();

    /** Zeroes the memory and the guard and empties the line table. */
    void clear() noexcept;
    /** Sets entry index (below kMaxEntries) to a raw offset taken modulo the memory, aligned down to 4, plus extra (0 to 3). */
    void setEntry(int32_t index, int32_t rawOffset, bool read, bool write, int32_t extra = 0) noexcept;
    /** The number of entries in use (one past the highest set). */
    int32_t getNumEntries() const noexcept { return numEntries; }
    const cEntry& getEntry(int32_t index) const noexcept { return entries[index]; }
    /** Samples from a line's write entry to its read entry (the line's delay). */
    int32_t distance(int32_t writeEntry, int32_t readEntry) const noexcept;

    /** Readies runs of frames (at most kGuard) from every entry: copies the start into the guard when a read run passes the end. */
    void beginBlock(int32_t frames) noexcept;
    /** The run of an entry: frames contiguous floats inside memory and guard, valid between beginBlock and endBlock. */
    float* run(int32_t index) noexcept { return memory.get() + entries[index].offset; }
    /** Advances every offset by frames, wrapping at the end; written guard parts go back to the start first. */
    void endBlock(int32_t frames) noexcept;

    /** The memory itself, kLength + kGuard floats (for tests). */
    const float* data() const noexcept { return memory.get(); }

private:
    std::unique_ptr<float[]> memory;
    cEntry entries[kMaxEntries];
    int32_t numEntries = 0;
};
