#include "utilities/OrboFilesFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utilities/OrboFilesException.h"
#include "utilities/Trace.h"

namespace OrboFiles
{

struct ReadOnlyFile::Impl
{
    Path path;
    int fd = -1;

    ~Impl()
    {
        if (fd >= 0)
            close(fd);
    }
};

namespace
{

int openExisting(const Path& path, int flags)
{
    const std::string& native = path.getNativePath();
    const int fd = open(native.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        throwError("Error opening file", path, (error == ENOENT || error == ENOTDIR) ? kFileNotFoundCode : error);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
    {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        throwError("Error opening file", path, error);
    }
    return fd;
}

} // namespace

ReadOnlyFile::ReadOnlyFile(const Path& path, bool allowOtherWriters) : ReadOnlyFile(path, Access::read) {}

ReadOnlyFile::ReadOnlyFile(const Path& path, Access access) : impl(new Impl)
{
    impl->path = path;
    try
    {
        if (path.isEmpty())
            throwError("Error opening file", path, kFileNotFoundCode);
        impl->fd = openExisting(path, access == Access::readWrite ? O_RDWR : O_RDONLY);
    }
    catch (...)
    {
        delete impl;
        throw;
    }
}

ReadOnlyFile::~ReadOnlyFile()
{
    delete impl;
}

const Path& ReadOnlyFile::getPath() const noexcept
{
    return impl->path;
}

int64_t ReadOnlyFile::getSize() const
{
    struct stat st;
    if (fstat(impl->fd, &st) != 0)
        throwError("Error obtaining size of file", impl->path, errno);
    return st.st_size;
}

int32_t ReadOnlyFile::readSome(int64_t position, int32_t count, void* buffer) const
{
    if (count == 0)
        return 0;
    if (count < 0 || position < 0 || buffer == nullptr)
        throwError("Error reading from file", impl->path, EINVAL);
    int32_t done = 0;
    char* bytes = static_cast<char*>(buffer);
    while (done < count)
    {
        const ssize_t got = pread(impl->fd, bytes + done, static_cast<size_t>(count - done), position + done);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throwError("Error reading from file", impl->path, errno);
        }
        if (got == 0)
            break;
        done += static_cast<int32_t>(got);
    }
    return done;
}

void ReadOnlyFile::read(int64_t position, int32_t count, void* buffer) const
{
    if (readSome(position, count, buffer) < count)
        throwError("Error reading from file", impl->path, kEndOfFileCode);
}

ReadWriteFile::ReadWriteFile(const Path& path, bool allowOtherReaders, bool allowOtherWriters)
    : ReadOnlyFile(path, Access::readWrite)
{
}

ReadWriteFile::ReadWriteFile(const Path& path)
try : ReadOnlyFile(path, Access::readWrite)
{
}
catch (...)
{
    // The temporary file was just created for this object: do not leave it behind.
    unlink(path.getNativePath().c_str());
}

ReadWriteFile::~ReadWriteFile() = default;

void ReadWriteFile::write(int64_t position, int32_t count, const void* buffer)
{
    if (count == 0)
        return;
    if (count < 0 || position < 0 || buffer == nullptr)
        throwError("Error writing to file", impl->path, EINVAL);
    int32_t done = 0;
    const char* bytes = static_cast<const char*>(buffer);
    while (done < count)
    {
        const ssize_t put = pwrite(impl->fd, bytes + done, static_cast<size_t>(count - done), position + done);
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            throwError("Error writing to file", impl->path, errno);
        }
        done += static_cast<int32_t>(put);
    }
}

namespace
{

// Creates the temporary file beside target.
Path makeTemporary(const Path& target)
{
    if (target.isEmpty())
        throwError("Error creating temporary file", target, 0);
    return target.createTemporaryFile();
}

} // namespace

ExchangingFile::ExchangingFile(const Path& target, const FileAttributes& attributes)
    : ReadWriteFile(makeTemporary(target)), target(target), attributes(attributes)
{
    // Locked, invisible and the type codes do not exist on this file system;
    // the attributes are kept with the file and nothing is set.
}

ExchangingFile::~ExchangingFile()
{
    if (!target.isEmpty())
        unlink(getPath().getNativePath().c_str());
}

void ExchangingFile::commit()
{
    if (target.isEmpty())
        return;
    const char* message = "Error committing file";
    const std::string& temporary = getPath().getNativePath();
    const std::string& destination = target.getNativePath();

    // The data must be on disk before the rename makes it the target:
    // otherwise a crash could leave a renamed but empty or partial file.
    if (fsync(impl->fd) != 0)
        throwError(message, getPath(), errno);

    // The new version keeps the permissions and, where allowed, the owner of
    // the file it replaces.
    struct stat old;
    if (stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    {
        if (fchmod(impl->fd, old.st_mode & 07777) != 0)
            throwError(message, getPath(), errno);
        if (fchown(impl->fd, old.st_uid, old.st_gid) != 0)
            fchmod(impl->fd, old.st_mode & 0777); // set-id bits only with the old owner
    }

    // One rename replaces the target: at every moment the name holds either the
    // whole old or the whole new file (never removed first, then renamed).
    if (rename(temporary.c_str(), destination.c_str()) != 0)
        throwError(message, getPath(), errno);
    const Path committed = target;
    target = Path();

    // Make the rename itself durable.
    const std::string folder = committed.getParent().getNativePath();
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        throwError(message, committed, errno);
    const int result = fsync(folderFd);
    const int error = errno;
    close(folderFd);
    if (result != 0 && error != EINVAL)
        throwError(message, committed, error);
}

} // namespace OrboFiles
