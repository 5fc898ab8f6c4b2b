#pragma once
// Seekable input streams over Brik packs, stacked on one another: the pack
// file itself, windows onto a byte range of another stream, a CRC-32 checking
// layer, a scrambling layer, and the composite stream that reads a layered
// block's descriptor and stacks the layers it names.
//
// Positions are per thread: a file stream keeps each thread's position in that
// thread's own table, and every stream above it derives its position from the
// file stream at the bottom. Several threads can therefore read one pack file
// and windows over it without a lock, each after setting its own position.
// The CRC layer's running check belongs to the layer object: one CRC-checked
// stream is read by one thread at a time.
//
// Nothing here owns the stream below it unless stated; errors are exceptions
// of the xRZException family (and OrboFiles::Exception from file reads).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "utilities/OrboFilesFile.h"
#include "utilities/OrboFilesPath.h"

/** A seekable stream of bytes. */
class iBrikInputStream
{
public:
    /** Number of bytes the stream delivers. */
    virtual int64_t getSize() = 0;
    /** The calling thread's read position. */
    virtual int64_t getPosition() = 0;
    /** The file on disk that finally holds the bytes. */
    virtual OrboFiles::Path getPath() = 0;
    /** The calling thread's position in the stream below (a file stream answers its own position). */
    virtual int64_t getFileOffset() = 0;
    /** Moves the calling thread's read position. */
    virtual void setPosition(int64_t position) = 0;
    /** Reads exactly count bytes at the current position and advances it. */
    virtual void read(int32_t count, void* buffer) = 0;
    /** Reads exactly count bytes at position; the current position is neither used nor changed. */
    virtual void readAt(int64_t position, int32_t count, void* buffer) = 0;
    virtual ~iBrikInputStream() = default;
};

/** The bytes of an open file; the file stays owned by the caller and open for the stream's life. */
class cBrikFileInputStream : public iBrikInputStream
{
public:
    /** Copies path, keeps file, takes the file's present size and a new process-wide id. */
    cBrikFileInputStream(const OrboFiles::Path& path, OrboFiles::ReadOnlyFile* file);
    /** Forgets the destroying thread's position. */
    ~cBrikFileInputStream() override;

    int64_t getSize() override;
    int64_t getPosition() override;
    OrboFiles::Path getPath() override;
    int64_t getFileOffset() override;
    void setPosition(int64_t position) override;
    void read(int32_t count, void* buffer) override;
    void readAt(int64_t position, int32_t count, void* buffer) override;

    /** The stream's process-wide id (never reused), the key of its per-thread positions. */
    int64_t getId() const noexcept { return id; }

private:
    OrboFiles::Path path;
    OrboFiles::ReadOnlyFile* file;
    int64_t size;
    int64_t id;
};

/** A window onto the bytes [offset, offset + size) of a parent stream. */
class cBrikPartialInputStream : public iBrikInputStream
{
public:
    /** Refuses a window that does not lie inside the parent, then moves the parent to offset. */
    cBrikPartialInputStream(iBrikInputStream* parent, int64_t offset, int64_t size);
    /** As above, sharing ownership of the parent, so the window keeps it alive. */
    cBrikPartialInputStream(std::shared_ptr<iBrikInputStream> parent, int64_t offset, int64_t size);

    int64_t getSize() override;
    int64_t getPosition() override;
    OrboFiles::Path getPath() override;
    int64_t getFileOffset() override;
    void setPosition(int64_t position) override;
    void read(int32_t count, void* buffer) override;
    void readAt(int64_t position, int32_t count, void* buffer) override;

protected:
    /** Throws the window's end-of-data error unless [position, position + count) lies inside the window. */
    void checkRange(int64_t position, int32_t count);

    std::shared_ptr<iBrikInputStream> parentOwner; // empty when the caller keeps the parent alive
    iBrikInputStream* parent;
    int64_t offset;
    int64_t size;
};

/** The data of a CRC-32 frame (data, then its CRC as a little-endian word), checked as it is read in order. */
class cBrikCRCInputStream : public cBrikPartialInputStream
{
public:
    /** A window over all but the parent's last 4 bytes; with checkNow the whole data is verified at once. */
    cBrikCRCInputStream(iBrikInputStream* parent, bool checkNow);

    /** Reads, checking every byte the first time it is passed; reaching the end compares the stored CRC. */
    void read(int32_t count, void* buffer) override;
    /** Refused: the check needs reads in order. */
    void readAt(int64_t position, int32_t count, void* buffer) override;

private:
    /** Reads count bytes from the parent into buffer and continues the running CRC over them. */
    void readChecked(int32_t count, uint8_t* buffer);
    /** Compares the running CRC with the stored one once the whole data has been checked. */
    void verifyAtEnd();

    int64_t checkedPosition = 0;
    uint32_t crc = 0;
    bool verified = false;
};

/** Unscrambles the parent's bytes; the key of each byte depends only on its position. */
class cBrikXOrInputStream : public iBrikInputStream
{
public:
    /** Starts at position 0. */
    explicit cBrikXOrInputStream(iBrikInputStream* parent);

    int64_t getSize() override;
    int64_t getPosition() override;
    OrboFiles::Path getPath() override;
    int64_t getFileOffset() override;
    void setPosition(int64_t position) override;
    void read(int32_t count, void* buffer) override;
    /** Refused, as for every layer. */
    void readAt(int64_t position, int32_t count, void* buffer) override;

private:
    iBrikInputStream* parent;
};

/** A layered block: reads its descriptor on first use and stacks the layers it names over the payload. */
class cBrikCompositeInputStream : public iBrikInputStream
{
public:
    /** Keeps the parent; nothing is read until the first operation. */
    explicit cBrikCompositeInputStream(iBrikInputStream* parent);
    ~cBrikCompositeInputStream() override;

    int64_t getSize() override;
    int64_t getPosition() override;
    OrboFiles::Path getPath() override;
    int64_t getFileOffset() override;
    void setPosition(int64_t position) override;
    void read(int32_t count, void* buffer) override;
    void readAt(int64_t position, int32_t count, void* buffer) override;

private:
    /** The outermost layer, opening the block first when needed. */
    iBrikInputStream& getTop();
    /** Reads the descriptor and builds the window and the layers. */
    void open();

    iBrikInputStream* parent;
    std::unique_ptr<cBrikPartialInputStream> window;
    std::vector<std::shared_ptr<iBrikInputStream>> layers;
    std::atomic<iBrikInputStream*> top{nullptr};
    std::mutex openMutex;
};

/** A pack entry's layered stream that shares ownership of the entry's window. */
class cBrikInternalFileInputStream : public cBrikCompositeInputStream
{
public:
    /** Reads the layered block held by entry (which becomes the composite's parent). */
    explicit cBrikInternalFileInputStream(std::shared_ptr<cBrikPartialInputStream> entry);

private:
    std::shared_ptr<cBrikPartialInputStream> entry;
};
