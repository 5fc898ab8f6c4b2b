/*
 * Keeps a path as absolute, normalised native bytes plus a folder flag, and runs the lexical and
 * disk operations on it. Wide text enters through wideToUtf8, is joined to a base folder and
 * normalised, and leaves through utf8ToWide. The static helpers work on plain native strings,
 * mostly handing errno back as their result, and the Path methods turn that into exceptions
 * carrying their own message. Copying and moving share one check, a staging folder beside the
 * destination and replaceWith, which puts the finished item in place. An empty Path has a null
 * impl, so methods test for it before touching the native text.
 */
#include "utilities/OrboFilesPath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "utilities/OrboFilesException.h"
#include "utilities/OrboFilesText.h"
#include "utilities/Unicode.h"

namespace OrboFiles
{

// ---------------------------------------------------------------------------
// Text conversions

namespace detail
{

std::string wideToUtf8(const std::wstring& text)
{
    // The lenient encoder would turn these into U+FFFD: a path must not silently name another file. The escapes
    // of bytes that are no UTF-8 (a name as the file system gave it) are no such characters: they are the bytes.
    for (wchar_t wc : text)
    {
        const uint32_t c = static_cast<uint32_t>(wc);
        // Bytes below 0x80 are valid UTF-8 by themselves, so only 0x80 to 0xFF can need an escape:
        // 128 values, DC80 to DCFF. The rest of the surrogate range is refused.
        const bool escapedByte = c >= 0xDC80 && c <= 0xDCFF;
        if (((c >= 0xD800 && c <= 0xDFFF) && !escapedByte) || c > 0x10FFFF)
            throwError("Error converting 32-bit unicode string to 16-bit", Path(), 0);
    }
    return wStringToNativePath(text);
}

namespace
{

// Strict decoding: false for a malformed, truncated, overlong or surrogate sequence.
bool decodeUtf8Strictly(const std::string& bytes, std::wstring* out)
{
    // Each character takes at least one byte, so one unit per byte is enough and the conversion
    // cannot run out of room.
    std::vector<UTF32> units(bytes.size());
    const UTF8* source = reinterpret_cast<const UTF8*>(bytes.data());
    UTF32* target = units.data();
    if (ConvertUTF8toUTF32(&source, source + bytes.size(), &target, target + units.size(), strictConversion) !=
        conversionOK)
        return false;
    // The converter has moved target past the last unit written, so it marks the end of the text.
    // On failure out is left untouched.
    if (out != nullptr)
        out->assign(units.data(), target);
    return true;
}

} // namespace

bool isValidUtf8(const std::string& bytes)
{
    return decodeUtf8Strictly(bytes, nullptr);
}

// Zero bytes are refused because the conversion below takes a C string and would stop at the first
// one, giving the name of a different file.
std::wstring utf8ToWide(const std::string& bytes)
{
    // Names are bytes: one that is no UTF-8 still names its file, through escapes wideToUtf8 turns back.
    if (bytes.find('\0') != std::string::npos)
        throwError("Error converting 16-bit unicode string to 32-bit", Path(), 0);
    return nativePathToWString(bytes.c_str());
}

// Uses only the low 20 bits, as five hex digits with the lowest first: 0x12345 gives "tmp54321".
// Values that differ only in higher bits give the same name.
std::wstring temporaryFileName(uint32_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::wstring name = L"tmp";
    for (int shift = 0; shift < 20; shift += 4)
        name += static_cast<wchar_t>(digits[(value >> shift) & 0xF]);
    return name;
}

} // namespace detail

// ---------------------------------------------------------------------------
// Native path helpers

namespace
{

// A folder text ends in "/" or is "." or ".." or ends in "/." or "/..".
bool isFolderText(const std::string& text)
{
    // Must see the text as it was given, because normalise drops the trailing "/" and the dots
    // this test looks for. Empty text counts as a folder, so an empty child names the parent
    // folder itself.
    const auto endsWith = [&](const char* tail) {
        const std::string t(tail);
        return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
    };
    return text.empty() || endsWith("/") || text == "." || text == ".." || endsWith("/.") || endsWith("/..");
}

// Removes empty and "." components and resolves ".." lexically, as URL
// resolution does; the result is "/" or "/a/b" without a trailing "/".
std::string normalise(const std::string& absolute)
{
    // Example: "/a//b/./../c/" collects a and b, drops b at "..", then adds c, giving "/a/c". The
    // result starts at the root even if the input lacks a leading "/", so callers must make
    // relative text absolute first.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= absolute.size())
    {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        const std::string part = absolute.substr(start, end - start);
        if (part == "..")
        {
            // A ".." at the root has nothing to remove and is ignored: "/../a" becomes "/a".
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty())
        return "/";
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out;
}

std::string currentFolder()
{
    // ERANGE only means that the buffer is too small, so it doubles (4096, 8192 and so on) until
    // the folder fits; other errors end the attempt.
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr)
    {
        if (errno != ERANGE)
            throwError("Error converting string to path", Path(), 0);
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// Expects normalised text: "/a/b" gives "/a", "/a" gives "/", and the root is its own parent.
std::string parentOf(const std::string& native)
{
    const size_t slash = native.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return native.substr(0, slash);
}

std::string nameOf(const std::string& native)
{
    if (native == "/")
        return "";
    return native.substr(native.rfind('/') + 1);
}

// The root already ends in "/", so it gets no second one; "//name" would differ from the
// normalised form that comparisons rely on.
std::string joinNative(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// stat follows links, so a link to a folder counts as a folder and a dangling link does not.
bool isDirectoryNative(const std::string& native)
{
    struct stat st;
    return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 48.16 fixed-point seconds since 1904 of a POSIX time; 0 before 1904.
uint64_t toDateTime(int64_t seconds, uint32_t nanoseconds)
{
    // 2082844800 is the number of seconds from 1904 to 1970. The fraction is scaled to 16 bits:
    // 500000000 nanoseconds become 0x8000, one half. The shifted nanoseconds need fewer than 47
    // bits, so the 64-bit product cannot overflow.
    const int64_t since1904 = seconds + 2082844800LL;
    if (since1904 < 0)
        return 0;
    return (static_cast<uint64_t>(since1904) << 16) | ((static_cast<uint64_t>(nanoseconds) << 16) / 1000000000ULL);
}

// Reads a folder's entry names (without "." and ".."); returns errno or 0.
int readNames(const std::string& folder, std::vector<std::string>& names, std::vector<unsigned char>* types = nullptr)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return errno;
    int result = 0;
    for (;;)
    {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
        {
            result = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Names and types grow together, so the same index in both describes one entry.
        names.push_back(name);
        if (types != nullptr)
            types->push_back(entry->d_type);
    }
    closedir(dir);
    return result;
}

// Deletes a file, link or whole folder tree; returns the first errno or 0.
int removeTree(const std::string& native)
{
    // lstat keeps the deletion inside the tree: a link to a folder is unlinked itself and its
    // target is not entered. An item that is already gone counts as deleted.
    struct stat st;
    if (lstat(native.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode))
        return unlink(native.c_str()) == 0 ? 0 : errno;
    // All names are read and the folder closed before deleting starts, so the listing does not
    // change under the loop and deep trees do not hold a descriptor per level. The first failure
    // stops the work and leaves the remainder in place.
    std::vector<std::string> names;
    if (const int error = readNames(native, names))
        return error;
    for (const auto& name : names)
        if (const int error = removeTree(joinNative(native, name)))
            return error;
    return rmdir(native.c_str()) == 0 ? 0 : errno;
}

// Copies contents, mode and times into a file that must not exist yet. On failure a partial file
// may stay behind; copyTo removes it along with its staging folder.
int copyRegularFile(const std::string& from, const std::string& to, const struct stat& st)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // O_EXCL fails with EEXIST rather than overwrite something. Mode 0600 keeps the contents
    // private to the owner until the source's mode is set at the end.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
    {
        const int error = errno;
        close(in);
        return error;
    }
    int error = 0;
    std::vector<char> buffer(1 << 16);
    for (;;)
    {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (got == 0)
            break;
        // write may accept fewer bytes than offered, so the rest of the block is offered again
        // from done onwards.
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0)
            {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            done += put;
        }
        // The break in the inner loop leaves only that loop; this one ends the copy.
        if (error != 0)
            break;
    }
    // Set explicitly because the mode given to open is reduced by the umask.
    if (error == 0 && fchmod(out, st.st_mode & 07777) != 0)
        error = errno;
    if (error == 0)
    {
        // Comes after the last write, which would otherwise update the modification time again. A
        // failure here is ignored: the copy counts even without its times.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    close(in);
    // Some file systems report a failed write only at close, so this result matters too, but it
    // must not hide an earlier error.
    if (close(out) != 0 && error == 0)
        error = errno;
    return error;
}

// Copies a file, link or folder tree to a path that does not exist yet;
// returns errno or 0.
int copyItem(const std::string& from, const std::string& to)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
    {
        // readlink adds no terminating zero. For a 5-byte link the buffer has 7 bytes and at most
        // 6 are filled, so there is room for the zero at index length.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
        const ssize_t length = readlink(from.c_str(), target.data(), target.size() - 1);
        if (length < 0)
            return errno;
        target[static_cast<size_t>(length)] = 0;
        return symlink(target.data(), to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode))
        return copyRegularFile(from, to, st);
    // Devices, sockets and pipes are not copied; one of them inside a folder makes the copy of the
    // whole folder fail.
    if (!S_ISDIR(st.st_mode))
        return ENOTSUP;
    // Starts with owner access so that entries can be created even when the source folder is
    // read-only; the real mode follows once the contents are in.
    if (mkdir(to.c_str(), 0700) != 0)
        return errno;
    std::vector<std::string> names;
    if (const int error = readNames(from, names))
        return error;
    for (const auto& name : names)
        if (const int error = copyItem(joinNative(from, name), joinNative(to, name)))
            return error;
    if (chmod(to.c_str(), st.st_mode & 07777) != 0)
        return errno;
    // Creating entries changes a folder's modification time, so the times are set after the
    // children.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, to.c_str(), times, 0);
    return 0;
}

// A private staging folder beside target ("" on failure, errno set).
std::string makeStagingFolder(const std::string& target)
{
    // Lying beside target keeps the later rename within one file system. mkdtemp replaces the X
    // characters in place and creates the folder for the owner only.
    std::string pattern = joinNative(parentOf(target), ".tmpstage.XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    return pattern;
}

// Puts the item at from in place of the item at to, in one rename where the
// system allows it; an existing folder (or a folder replaced by a file) is
// exchanged with the new item and then deleted. Returns errno or 0.
int replaceWith(const std::string& from, const std::string& to)
{
    // This alone handles a missing target, a file replacing a file and a folder replacing an empty
    // folder.
    if (rename(from.c_str(), to.c_str()) == 0)
        return 0;
    const int error = errno;
    // These codes mean that the kinds differ or the target folder is not empty, which an exchange
    // can solve. Others go back to the caller; moveTo relies on seeing EXDEV.
    if (error != EISDIR && error != ENOTDIR && error != ENOTEMPTY && error != EEXIST)
        return error;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
    {
        // After the exchange the old item lies at from. The new one is already in place, so a
        // failure to delete the old one is not reported.
        removeTree(from);
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // No exchange on this file system: move the old item aside first.
    const std::string staging = makeStagingFolder(to);
    if (staging.empty())
        return errno;
    const std::string aside = joinNative(staging, "old");
    int result = 0;
    if (rename(to.c_str(), aside.c_str()) != 0)
        result = errno;
    else if (rename(from.c_str(), to.c_str()) != 0)
    {
        // Saved before the old item is moved back, since that rename can change errno.
        result = errno;
        rename(aside.c_str(), to.c_str());
    }
    // After a successful replacement this also deletes the old item, which lies in the staging
    // folder.
    removeTree(staging);
    return result;
}

// True when folder is item or lies inside it (both resolved through links).
bool isInside(const std::string& folder, const std::string& item)
{
    // With a null buffer realpath allocates the result, hence the two free calls. If either path
    // cannot be resolved the answer is false.
    char* realFolder = realpath(folder.c_str(), nullptr);
    char* realItem = realpath(item.c_str(), nullptr);
    bool inside = false;
    if (realFolder != nullptr && realItem != nullptr)
    {
        const std::string f = realFolder;
        const std::string i = realItem;
        // The character after the prefix must be "/": "/a/bc" starts with "/a/b" but is not inside
        // it. The root needs its own test because its "/" is already part of the prefix.
        inside = f == i || (f.size() > i.size() && f.compare(0, i.size(), i) == 0 && f[i.size()] == '/') || i == "/";
    }
    free(realFolder);
    free(realItem);
    return inside;
}

// The collator of comparisons: root rules (the same order for every user),
// case ignored, digit runs compared as numbers. Collators are not shared
// between threads.
icu::Collator* pathCollator()
{
    // Built on a thread's first comparison and kept for that thread. If building fails the null is
    // kept as well, and compare falls back to byte order.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            return std::unique_ptr<icu::Collator>();
        // Secondary strength still tells accents apart but ignores case, which is a tertiary
        // difference.
        made->setStrength(icu::Collator::SECONDARY);
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status))
            return std::unique_ptr<icu::Collator>();
        return made;
    }();
    return collator.get();
}

int sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Path

struct Path::Impl
{
    virtual ~Impl() = default;
    std::string native; // absolute, normalised, no trailing "/" except the root
    // Taken from the spelling or from the caller and not refreshed from disk. compare ignores it,
    // so "/a" and "/a/" are equal.
    bool folder = false;
};

// Reverses toDateTime, rounding to the nearest second: a fraction of 0x8000 or more counts as one
// more second.
int64_t utcDateTimeToTime(uint64_t dateTime)
{
    const uint64_t rounded = (dateTime >> 16) + ((dateTime & 0xFFFF) >= 0x8000 ? 1 : 0);
    return static_cast<int64_t>(rounded) - 2082844800LL;
}

Path::Path() = default;

// A relative text is bound to the current folder now, so changing that folder later does not
// affect the path. With "/srv" as current folder, "x/../y/" becomes "/srv/y" with the folder flag
// set.
Path::Path(const std::wstring& text)
{
    const std::string bytes = detail::wideToUtf8(text);
    if (bytes.empty() || bytes.find('\0') != std::string::npos)
        throwError("Error converting string to path", Path(), 0);
    impl = std::make_unique<Impl>();
    impl->native = normalise(bytes[0] == '/' ? bytes : currentFolder() + "/" + bytes);
    impl->folder = isFolderText(bytes);
}

// A child that starts with "/" replaces the parent altogether. Otherwise ".." climbs from the
// parent, and an empty child gives the parent as a folder.
Path::Path(const Path& parent, const std::wstring& child)
{
    const std::string bytes = detail::wideToUtf8(child);
    if (parent.isEmpty() || bytes.find('\0') != std::string::npos)
        throwError("Error converting string to path", Path(), 0);
    impl = std::make_unique<Impl>();
    impl->native = normalise(!bytes.empty() && bytes[0] == '/' ? bytes : parent.impl->native + "/" + bytes);
    impl->folder = isFolderText(bytes);
}

// Copies the Impl itself, so changing one path leaves its copies alone; an empty path copies as
// empty.
Path::Path(const Path& other) : impl(other.impl ? std::make_unique<Impl>(*other.impl) : nullptr) {}

Path::Path(Path&& other) noexcept = default;

Path& Path::operator=(const Path& other)
{
    if (this != &other)
        impl = other.impl ? std::make_unique<Impl>(*other.impl) : nullptr;
    return *this;
}

Path& Path::operator=(Path&& other) noexcept = default;

Path::~Path() = default;

// For text that is already absolute: no current folder is added, so "a" would become "/a" and an
// empty string the root.
Path Path::fromNative(const std::string& nativePath, bool folder)
{
    Path path;
    path.impl = std::make_unique<Impl>();
    path.impl->native = normalise(nativePath);
    path.impl->folder = folder;
    return path;
}

// The reference points into this path and is valid until the path is assigned to or destroyed. An
// empty path returns a static empty string, so there is something to refer to.
const std::string& Path::getNativePath() const noexcept
{
    static const std::string none;
    return impl ? impl->native : none;
}

bool Path::isFolderPath() const noexcept
{
    return impl && impl->folder;
}

std::wstring Path::toString() const
{
    if (!impl)
        throwError("Error converting path to string", *this, 0);
    std::wstring text = detail::utf8ToWide(impl->native);
    // The root already ends in "/", so the folder mark is not added twice.
    if (impl->folder && (text.empty() || text.back() != L'/'))
        text += L'/';
    return text;
}

// lstat looks at the item itself, so a dangling link exists.
bool Path::exists() const noexcept
{
    struct stat st;
    return impl && lstat(impl->native.c_str(), &st) == 0;
}

// Covers whatever exists and does not lead to a folder, including devices and dangling links.
bool Path::isFile() const noexcept
{
    return exists() && !isDirectory();
}

bool Path::isDirectory() const noexcept
{
    return impl && isDirectoryNative(impl->native);
}

// Orders an empty path before the others, then tries identical bytes, the collator and finally the
// case-folded text. Without a collator, or when either name is not valid UTF-8, plain byte order
// decides.
int Path::compare(const Path& other) const
{
    if (!impl || !other.impl)
        return impl ? 1 : (other.impl ? -1 : 0);
    if (impl->native == other.impl->native)
        return 0;
    const std::string& a = impl->native;
    const std::string& b = other.impl->native;
    icu::Collator* collator = pathCollator();
    if (collator == nullptr || !detail::isValidUtf8(a) || !detail::isValidUtf8(b))
        return sign(a.compare(b));
    const icu::UnicodeString ua = icu::UnicodeString::fromUTF8(a);
    const icu::UnicodeString ub = icu::UnicodeString::fromUTF8(b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collator->compare(ua, ub, status);
    if (U_FAILURE(status))
        throwError("Error converting path to string for comparison", *this, 0);
    if (order != UCOL_EQUAL)
        return order == UCOL_LESS ? -1 : 1;
    // The collator also equates names that differ in more than case ("file02"
    // and "file2", composed and decomposed accents); those are different files
    // here, so only a difference of case alone counts as the same item.
    icu::UnicodeString fa(ua), fb(ub);
    fa.foldCase();
    fb.foldCase();
    // "/File" and "/file" fold to the same text and give 0. "/file02" and "/file2" first differ at
    // "0" against "2" and give -1.
    return sign(fa.compareCodePointOrder(fb));
}

Path Path::getParent() const
{
    if (!impl)
        throwError("Error obtaining parent path", *this, 0);
    return fromNative(parentOf(impl->native), true);
}

std::wstring Path::getName() const
{
    if (!impl)
        throwError("Error obtaining name from path", *this, 0);
    return detail::utf8ToWide(nameOf(impl->native));
}

std::wstring Path::getExtension() const
{
    if (!impl)
        return L"";
    const std::string name = nameOf(impl->native);
    // Only the last dot counts, and a leading one does not: "a.tar.gz" gives "gz", ".profile"
    // gives nothing. An extension that is not valid UTF-8 is reported as none rather than as
    // escapes.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || !detail::isValidUtf8(name.substr(dot + 1)))
        return L"";
    return detail::utf8ToWide(name.substr(dot + 1));
}

FileInfo Path::getInfo() const
{
    const char* message = "Error obtaining file or directory info";
    if (!impl)
        throwError(message, *this, 0);
    struct statx sx;
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    // The first call follows links. The second describes the link itself, so a dangling link still
    // yields its information.
    if (statx(AT_FDCWD, impl->native.c_str(), AT_STATX_SYNC_AS_STAT, mask, &sx) != 0
        && statx(AT_FDCWD, impl->native.c_str(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, mask, &sx) != 0)
    {
        const int error = errno;
        // A missing item is reported with code 0, not with the system's code.
        throwError(message, *this, (error == ENOENT || error == ENOTDIR) ? 0 : error);
    }
    FileInfo info;
    info.isDirectory = S_ISDIR(sx.stx_mode);
    // Not every file system records a creation time; the modification time stands in when the mask
    // says it is absent.
    const statx_timestamp created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    info.creationTime = toDateTime(created.tv_sec, created.tv_nsec);
    info.modificationTime = toDateTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    info.accessTime = toDateTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    info.dataSize = info.isDirectory ? 0 : sx.stx_size;
    return info;
}

// Appends to out without clearing it, in the order the system returns the entries. The names are
// read first, so a folder that cannot be read leaves out unchanged.
void Path::listDirectory(std::vector<Path>& out, const ListOptions& options) const
{
    const char* message = "Error listing file directory";
    if (!impl)
        throwError(message, *this, 0);
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    if (const int error = readNames(impl->native, names, &types))
        throwError(message, *this, (error == ENOENT) ? 0 : error);
    const std::string wantedExtension = detail::wideToUtf8(options.extension);
    const icu::UnicodeString wanted = icu::UnicodeString::fromUTF8(wantedExtension);
    for (size_t i = 0; i < names.size(); ++i)
    {
        const std::string item = joinNative(impl->native, names[i]);
        // The entry type usually saves a stat per item. Unknown types and links need one, so a
        // link to a folder is listed as a folder.
        const bool folder = types[i] == DT_DIR || ((types[i] == DT_UNKNOWN || types[i] == DT_LNK) && isDirectoryNative(item));
        if (options.directoriesOnly && !folder)
            continue;
        if (folder && options.filesOnly)
            continue;
        // No invisible flag on this file system: skipInvisible removes nothing.
        if (!wantedExtension.empty())
        {
            const size_t dot = names[i].rfind('.');
            // Same dot rule as getExtension. An entry without an extension cannot match, because
            // the wanted one is not empty here. Folders are filtered as well.
            const std::string extension = (dot == std::string::npos || dot == 0) ? "" : names[i].substr(dot + 1);
            const bool typeMatches = false; // no type codes on this file system
            if (!typeMatches && icu::UnicodeString::fromUTF8(extension).caseCompare(wanted, U_FOLD_CASE_DEFAULT) != 0)
                continue;
        }
        out.push_back(fromNative(item, folder));
    }
}

void Path::createDirectory() const
{
    const char* message = "Error creating directory";
    if (!impl || impl->native == "/")
        throwError(message, *this, 0);
    // Creates one level only: the parent must exist, and an existing item fails with EEXIST. The
    // umask reduces the mode.
    if (mkdir(impl->native.c_str(), 0777) != 0)
        throwError(message, *this, errno);
}

namespace
{

// The checks copy and move share; returns the source's status.
struct stat checkTransfer(const Path& source, const Path& destination, const char* message)
{
    // The destination itself may not exist, so its parent is what gets checked: it must be a
    // folder and must not lie inside a source folder. Moving "/a" to "/a/b/c" finds "/a/b" inside
    // "/a" and fails with EINVAL.
    const std::string& from = source.getNativePath();
    const std::string& to = destination.getNativePath();
    if (source.isEmpty() || destination.isEmpty() || to == "/")
        throwError(message, source, 0);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        throwError(message, source, errno);
    if (!isDirectoryNative(parentOf(to)))
        throwError(message, source, ENOENT);
    // A folder copied into itself would copy its own growing copy forever.
    if (S_ISDIR(st.st_mode) && isInside(parentOf(to), from))
        throwError(message, source, EINVAL);
    return st;
}

} // namespace

void Path::copyTo(const Path& destination) const
{
    const char* message = "Error copying file or directory";
    // Comes first because it throws for an empty path, which makes the use of impl below valid.
    checkTransfer(*this, destination, message);
    // The copy is made complete in a private folder beside the destination and
    // then renamed into place, so the destination is never half-copied.
    const std::string& target = destination.getNativePath();
    const std::string staging = makeStagingFolder(target);
    if (staging.empty())
        throwError(message, *this, errno);
    const std::string staged = joinNative(staging, "item");
    int error = copyItem(impl->native, staged);
    if (error == 0)
        error = replaceWith(staged, target);
    // Runs on success and failure alike: it clears a partial copy, or the old item that an
    // exchange left in the staging folder.
    removeTree(staging);
    if (error != 0)
        throwError(message, *this, error);
}

void Path::moveTo(const Path& destination) const
{
    const char* message = "Error moving file or directory";
    checkTransfer(*this, destination, message);
    const std::string& target = destination.getNativePath();
    if (target == impl->native)
        return;
    const int error = replaceWith(impl->native, target);
    if (error == 0)
        return;
    // EXDEV means that a rename cannot cross file systems; only then is copying worth trying.
    if (error != EXDEV)
        throwError(message, *this, error);
    // Another file system: copy, then delete the original.
    try
    {
        copyTo(destination);
    }
    catch (const Exception& e)
    {
        // Keeps the code of the failed copy but reports it as a failed move of this path.
        throwError(message, *this, e.code());
    }
    // The original is deleted only once the copy is complete and in place, so a failure here
    // leaves the destination usable.
    if (const int removeError = removeTree(impl->native))
        throwError(message, *this, removeError);
}

void Path::remove() const
{
    const char* message = "Error deleting file or directory";
    if (!impl)
        throwError(message, *this, 0);
    struct stat st;
    if (lstat(impl->native.c_str(), &st) != 0)
        throwError(message, *this, errno);
    // Deletes a single item, unlike removeTree: a folder must be empty, and a link is removed
    // without touching its target.
    if ((S_ISDIR(st.st_mode) ? rmdir(impl->native.c_str()) : unlink(impl->native.c_str())) != 0)
        throwError(message, *this, errno);
}

Path Path::createTemporaryFile() const
{
    const char* message = "Error creating temporary file";
    if (!impl)
        throwError(message, *this, 0);
    // An existing folder receives the file inside it; otherwise the file goes beside the item,
    // which need not exist. ExchangingFile depends on this to keep its rename within one folder.
    const std::string folder = isDirectoryNative(impl->native) ? impl->native : parentOf(impl->native);
    if (!isDirectoryNative(folder))
        throwError(message, *this, 0);

    // Names start from the clock so that processes rarely collide; a taken name
    // only costs another try.
    static std::atomic<uint32_t> counter{0xEA46C711u};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The value goes through 64 bits because converting a double too large for 32 bits is
    // undefined; the narrowing then keeps the low bits.
    const uint32_t milliseconds =
        static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec * 1000.0 + now.tv_nsec / 1e6 + 0.5));
    // The limit equals the number of five-digit names, 1048576. The clock value is fixed during
    // the loop, so successive counter values give different names until all have been used.
    for (uint32_t attempt = 0; attempt < (1u << 20); ++attempt)
    {
        const uint32_t value = counter.fetch_add(1, std::memory_order_relaxed) ^ milliseconds;
        const std::string name = detail::wideToUtf8(detail::temporaryFileName(value));
        const std::string native = joinNative(folder, name);
        // O_EXCL makes the test and the creation one step, so two processes cannot both get the
        // same name. The file is returned closed and empty, and the caller must delete it.
        const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            close(fd);
            return fromNative(native, false);
        }
        if (errno != EEXIST)
            throwError(message, *this, errno);
    }
    throwError(message, *this, EEXIST);
}

} // namespace OrboFiles
