#pragma once
// Resource input streams: seekable byte streams with 64-bit sizes and
// positions over a file on disk or an entry of a Brik pack; one read moves at
// most 2^31-1 bytes. Callers never see
// which; the Brik stream underneath does all reading.
//
// Ownership: a stream holds a chain of keep-alive holders (the open file, the
// pack's whole-file stream, the pack catalogs it was opened from), so it stays
// readable after every catalog it came from is gone; the last object referring
// to a file closes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/resources/BrikCatalog.h"
#include "tamber/resources/BrikStreams.h"
#include "utilities/OrboFilesFile.h"

/** A seekable resource stream; positions are per thread (see BrikStreams.h). */
class iRZResourceInputStream
{
public:
    /** Size in bytes. */
    virtual int64_t getSize() = 0;
    /** Moves the calling thread's position. */
    virtual void setPosition(int64_t position) = 0;
    /** Reads exactly count bytes at the current position and advances it. */
    virtual void read(int32_t count, void* buffer) = 0;
    /** Reads exactly count bytes at position. */
    virtual void readAt(int64_t position, int32_t count, void* buffer) = 0;
    /** Writes the underlying Brik stream's file offset and up to bufferLength characters (plus a zero) of the file's path. */
    virtual void getFileLocation(uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength, wchar_t* buffer) = 0;
    virtual ~iRZResourceInputStream() = default;
};

/** Shared pointer to a resource stream. */
using pResourceInputStream = std::shared_ptr<iRZResourceInputStream>;

/** Keep-alive holder: keeps what a stream or catalog reads from, and the next holder up. */
class scRZResourceInputStreamParent
{
public:
    /** A holder under parent (may be empty). */
    explicit scRZResourceInputStreamParent(std::shared_ptr<scRZResourceInputStreamParent> parent)
        : parent(std::move(parent))
    {
    }
    virtual ~scRZResourceInputStreamParent() = default;

private:
    std::shared_ptr<scRZResourceInputStreamParent> parent;
};

/** Holds an open file. */
class scRZResourceInputStreamFileParent : public scRZResourceInputStreamParent
{
public:
    /** Keeps file (and parent) alive. */
    scRZResourceInputStreamFileParent(std::shared_ptr<scRZResourceInputStreamParent> parent,
                                      std::shared_ptr<OrboFiles::ReadOnlyFile> file)
        : scRZResourceInputStreamParent(std::move(parent)), file(std::move(file))
    {
    }

private:
    std::shared_ptr<OrboFiles::ReadOnlyFile> file;
};

/** Holds a Brik stream (the whole-file stream of a pack). */
class scRZResourceInputStreamStreamParent : public scRZResourceInputStreamParent
{
public:
    /** Keeps stream (and parent) alive. */
    scRZResourceInputStreamStreamParent(std::shared_ptr<scRZResourceInputStreamParent> parent,
                                        std::shared_ptr<iBrikInputStream> stream)
        : scRZResourceInputStreamParent(std::move(parent)), stream(std::move(stream))
    {
    }

private:
    std::shared_ptr<iBrikInputStream> stream;
};

/** Holds a pack's table of contents. */
class scRZResourceInputStreamBrikCatalogParent : public scRZResourceInputStreamParent
{
public:
    /** Keeps catalog (and parent) alive. */
    scRZResourceInputStreamBrikCatalogParent(std::shared_ptr<scRZResourceInputStreamParent> parent,
                                             std::shared_ptr<cBrikCatalog> catalog)
        : scRZResourceInputStreamParent(std::move(parent)), catalog(std::move(catalog))
    {
    }

private:
    std::shared_ptr<cBrikCatalog> catalog;
};

/** The stream of one file or pack entry: forwards to its Brik stream, keeping its holder alive. */
class cRZBrikResourceFile : public iRZResourceInputStream
{
public:
    /** Reads through stream; holder keeps what the stream reads from. */
    cRZBrikResourceFile(std::shared_ptr<scRZResourceInputStreamParent> holder, std::shared_ptr<iBrikInputStream> stream);

    int64_t getSize() override;
    void setPosition(int64_t position) override;
    void read(int32_t count, void* buffer) override;
    void readAt(int64_t position, int32_t count, void* buffer) override;
    void getFileLocation(uint32_t* offsetHigh, uint32_t* offsetLow, uint32_t bufferLength, wchar_t* buffer) override;

private:
    // Declared first so that it outlives the stream that reads from what it holds.
    std::shared_ptr<scRZResourceInputStreamParent> holder;
    std::shared_ptr<iBrikInputStream> stream;
};

/** A new stream over the whole file at path, owned by the caller; the file stays open while it lives. Throws OrboFiles::Exception. */
iRZResourceInputStream* newFileResourceStream(const OrboFiles::Path& path);
/** Opens a file on disk as a resource stream; the file stays open while the stream lives. Throws OrboFiles::Exception. */
pResourceInputStream openFileResourceStream(const std::wstring& path);
/** Reads the whole stream into out, a byte container of the caller's type (a vector of char or unsigned char, a
 *  string), in place, so that its bytes are held once; room for extraRoom more bytes is reserved. A size that memory
 *  cannot hold throws std::length_error or std::bad_alloc before anything is read. */
template <class tBytes>
void readStreamInto(iRZResourceInputStream& stream, tBytes& out, size_t extraRoom = 0)
{
    const int64_t size = stream.getSize();
    if (size < 0 || static_cast<uint64_t>(size) >= out.max_size() - extraRoom)
        throw std::length_error("a stream of " + std::to_string(size) + " bytes cannot be read whole");
    out.reserve(static_cast<size_t>(size) + extraRoom);
    out.resize(static_cast<size_t>(size));
    if (out.empty())
        return;
    stream.setPosition(0);
    constexpr int64_t kChunk = 1 << 30;
    for (int64_t done = 0; done < size;)
    {
        const auto count = static_cast<int32_t>(std::min(size - done, kChunk));
        stream.read(count, out.data() + done);
        done += count;
    }
}
/** Reads the whole stream into out (sized to the stream, room for one more byte reserved, for a terminator); the
 *  errors of readStreamInto. */
void readStreamToVector(iRZResourceInputStream& stream, std::vector<char>& out);
/** The whole stream as bytes (the errors of readStreamToVector). */
std::string readStreamToString(iRZResourceInputStream& stream);
