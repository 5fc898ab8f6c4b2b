#pragma once
// Paths of the file library: absolute file-system paths held as values, with
// folder marking, comparison that ignores case and orders numbers naturally,
// file information and the operations on disk (list, create, copy, move,
// remove, temporary files). Text crosses the interface as wide strings of
// 32-bit code points; every failure throws OrboFiles::Exception.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrboFiles
{

/** What getInfo reports about a file or folder. */
struct FileInfo
{
    bool isDirectory = false;
    /** Date-times: 48 integer and 16 fraction bits of seconds since 1904-01-01 00:00:00 UTC. */
    uint64_t creationTime = 0;
    uint64_t modificationTime = 0;
    uint64_t accessTime = 0;
    /** Locked and invisible flags and the four-character codes do not exist on this file system: false and 0. */
    bool locked = false;
    bool invisible = false;
    uint32_t fileType = 0;
    uint32_t creator = 0;
    /** Logical size of the data in bytes; 0 for folders. */
    uint64_t dataSize = 0;
};

/** Filters of listDirectory. */
struct ListOptions
{
    /** Sets every flag false, the extension empty and fileType 0. */
    ListOptions() = default;

    bool directoriesOnly = false;
    bool filesOnly = false;
    bool skipInvisible = false;
    /** Extension without the dot, compared ignoring case; empty for none. */
    std::wstring extension;
    /** Four-character type code; 0 for none. */
    uint32_t fileType = 0;
};

/** Seconds since 1970-01-01 00:00:00 UTC of a 48.16 date-time since 1904, rounded to nearest (halves up). */
int64_t utcDateTimeToTime(uint64_t dateTime);

/** An absolute path to a file or folder (a value; may be empty). */
class Path
{
public:
    /** The empty path (concerns no file). */
    Path();
    /** From a POSIX path text ("/" separators), made absolute against the working folder. */
    explicit Path(const std::wstring& text);
    /** child resolved inside parent (a file path is treated as a folder). */
    Path(const Path& parent, const std::wstring& child);
    /** A copy naming the same item. */
    Path(const Path& other);
    /** Takes other's item; other becomes empty. */
    Path(Path&& other) noexcept;
    /** Names other's item. */
    Path& operator=(const Path& other);
    /** Takes other's item; other becomes empty. */
    Path& operator=(Path&& other) noexcept;
    virtual ~Path();

    /** True for the empty path. */
    bool isEmpty() const noexcept { return impl == nullptr; }
    /** The POSIX path; a folder path ends in "/". */
    std::wstring toString() const;
    /** The separator character "/". */
    static wchar_t getSeparator() noexcept { return L'/'; }
    /** True when the item exists (a dangling symbolic link counts). */
    bool exists() const noexcept;
    /** True when the item exists and is not a folder. */
    bool isFile() const noexcept;
    /** True when the item exists and is a folder. */
    bool isDirectory() const noexcept;
    /** 0 when both name the same item (case ignored), else -1 or 1 in natural order ("file2" before "file10"). */
    int compare(const Path& other) const;
    /** The path without its last component (a folder path); the parent of "/" is "/". */
    Path getParent() const;
    /** The last path component. */
    std::wstring getName() const;
    /** The text after the last dot of the name; empty when there is none. */
    std::wstring getExtension() const;
    /** Type, times and size of the item. */
    FileInfo getInfo() const;

    /** Appends the folder's items that pass the options to out, in the order the system gives them. */
    void listDirectory(std::vector<Path>& out, const ListOptions& options) const;
    /** Creates the folder named by the path inside its existing parent. */
    void createDirectory() const;
    /** Copies this file or folder to destination, replacing an item of that name. */
    void copyTo(const Path& destination) const;
    /** Moves this file or folder to destination, replacing an item of that name. */
    void moveTo(const Path& destination) const;
    /** Deletes the file, or the folder when it is empty. */
    void remove() const;
    /** Creates a new empty file "tmpXXXXX" beside the path (inside it when it is a folder); returns its path. */
    Path createTemporaryFile() const;

    /** The path as the operating system's byte string, for system calls (empty for the empty path). */
    const std::string& getNativePath() const noexcept;
    /** True when the path was made as a folder path. */
    bool isFolderPath() const noexcept;
    /** A path from an absolute native byte string, without conversion (internal to the file library). */
    static Path fromNative(const std::string& nativePath, bool folder);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace OrboFiles
