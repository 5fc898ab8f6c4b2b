#pragma once
// Open files of the file library: reading and writing at absolute positions
// (no file position is kept, so one read-only file may be read from several
// threads at once), and the exchanging file, which writes a new version beside
// the target and puts it in place on commit in one atomic rename, so that
// readers and a crash at any moment see either the whole old or the whole new
// file.

#include <cstdint>

#include "utilities/OrboFilesPath.h"

namespace OrboFiles
{

/** Attributes given to the file an exchanging file commits (no such attributes on this file system: kept, not applied). */
struct FileAttributes
{
    /** Sets every flag false and both codes 0. */
    FileAttributes() = default;

    bool locked = false;
    bool invisible = false;
    uint32_t fileType = 0;
    uint32_t creator = 0;
};

/** An existing file opened for reading at absolute positions. */
class ReadOnlyFile
{
public:
    /** Opens the existing file; allowOtherWriters is advisory only (sharing modes do not exist here). */
    ReadOnlyFile(const Path& path, bool allowOtherWriters);
    virtual ~ReadOnlyFile();

    /** The data's current size in bytes. */
    int64_t getSize() const;
    /** Reads exactly count bytes at position; fewer available fails with code -39. */
    void read(int64_t position, int32_t count, void* buffer) const;
    /** Reads up to count bytes at position; returns how many were read (0 at or past the end). */
    int32_t readSome(int64_t position, int32_t count, void* buffer) const;
    /** The path the file was opened with. */
    const Path& getPath() const noexcept;

    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    struct Impl;

protected:
    enum class Access
    {
        read,
        readWrite
    };
    /** Opens the existing file with the given access. */
    ReadOnlyFile(const Path& path, Access access);
    Impl* impl;
};

/** An existing file opened for reading and writing at absolute positions. */
class ReadWriteFile : public ReadOnlyFile
{
public:
    /** Opens the existing file; the sharing flags are advisory only. */
    ReadWriteFile(const Path& path, bool allowOtherReaders, bool allowOtherWriters);
    ~ReadWriteFile() override;

    /** Writes count bytes at position, extending the file when needed; 0 writes nothing. */
    void write(int64_t position, int32_t count, const void* buffer);

protected:
    /** Opens the exchanging file's just created temporary file; removes it when that fails. */
    explicit ReadWriteFile(const Path& path);
};

/** Writes a new version of target into a temporary file beside it; commit puts it in place atomically. */
class ExchangingFile : public ReadWriteFile
{
public:
    /** Creates and opens the temporary file beside target. */
    ExchangingFile(const Path& target, const FileAttributes& attributes);
    /** Removes the temporary file unless committed; target stays as it was. */
    ~ExchangingFile() override;

    /** Makes the written data target's contents in one step; a second call does nothing. */
    void commit();
    /** The file to be replaced (empty once committed). */
    const Path& getTarget() const noexcept { return target; }

private:
    Path target;
    FileAttributes attributes;
};

} // namespace OrboFiles
