#include "tamber/globals/SpliceFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utilities/Trace.h"

namespace
{

constexpr const char* kSpliceUsersFolder = "Library/Application Support/com.splice.Splice/users/";
constexpr const char* kSpliceSettingsName = "settings.json";
constexpr off_t kMaxSpliceSettingsBytes = 1024 * 1024;

class cFileDescriptor
{
public:
    explicit cFileDescriptor(int fd) : fd(fd) {}
    ~cFileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int get() const { return fd; }

    cFileDescriptor(const cFileDescriptor&) = delete;
    cFileDescriptor& operator=(const cFileDescriptor&) = delete;

private:
    int fd;
};

// Reads a settings file whole into bytes. Only a regular file of at most 1 MiB is read: a link (to a device, a
// FIFO or anything else) could block the walk or fill memory, so it is skipped, as is an oversized file (false,
// traced in verbose mode). A file that cannot be opened or read throws std::runtime_error.
bool readSettingsFile(const std::string& path, std::string& bytes)
{
    const cFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (file.get() < 0 && errno != ELOOP)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        if (gTraceFlag)
            trace("findSpliceFolders skipped %s: not a regular file", path.c_str());
        return false;
    }
    if (status.st_size > kMaxSpliceSettingsBytes)
    {
        if (gTraceFlag)
            trace("findSpliceFolders skipped %s: larger than 1 MiB", path.c_str());
        return false;
    }
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t filled = 0;
    while (filled < bytes.size())
    {
        const ssize_t got = ::read(file.get(), &bytes[filled], bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (got == 0)
            break; // the file shrank meanwhile
        filled += static_cast<size_t>(got);
    }
    bytes.resize(filled);
    return true;
}

} // namespace

std::vector<std::string> findSpliceFolders()
{
    std::vector<std::string> folders;
    const char* home = std::getenv("HOME");
    if (home == nullptr)
    {
        if (gTraceFlag)
            trace("findSpliceFolders: failed to find home directory");
        return folders;
    }
    namespace fs = boost::filesystem;
    try
    {
        const fs::path users = fs::path(home) / kSpliceUsersFolder;
        if (!fs::is_directory(users))
            return folders;
        std::string bytes;
        // One user's folder that cannot be listed, or one settings file that cannot be read or is no JSON (another
        // program's file, perhaps cut short when it crashed), costs only itself: the other users' folders still
        // count.
        for (fs::recursive_directory_iterator entry(users, fs::directory_options::skip_permission_denied), end;
             entry != end; ++entry)
        {
            const fs::path& path = entry->path();
            boost::system::error_code statusError;
            if (path.filename() != kSpliceSettingsName || fs::is_directory(path, statusError))
                continue;
            try
            {
                if (!readSettingsFile(path.string(), bytes))
                    continue;
            }
            catch (const std::runtime_error& e)
            {
                if (gTraceFlag)
                    trace("findSpliceFolders skipped %s: %s", path.string().c_str(), e.what());
                continue;
            }
            const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
            if (document.is_discarded())
            {
                if (gTraceFlag)
                    trace("findSpliceFolders skipped %s: not JSON", path.string().c_str());
                continue;
            }
            if (!document.is_object())
                continue;
            const auto member = document.find("splice_folder");
            if (member == document.end() || !member->is_string())
                continue;
            std::string folder = member->get<std::string>();
            if (!fs::path(folder).has_root_directory())
                continue;
            if (gTraceFlag)
                trace("findSpliceFolders found folder %s", folder.c_str());
            std::replace(folder.begin(), folder.end(), '\\', '/');
            folders.push_back(std::move(folder));
        }
    }
    catch (const std::runtime_error& e)
    {
        if (gTraceFlag)
            trace("findSpliceFolders std::runtime_error with description: %s", e.what());
    }
    catch (...)
    {
        if (gTraceFlag)
            trace("findSpliceFolders unknown error");
    }
    return folders;
}
