/*
 * Checks that resource paths stay inside their folder, and creates, copies, removes and unpacks
 * files and folder trees. Containment is judged in two steps: isContainedSpec looks only at the
 * text, and staysInsideFolder then follows the links that exist on disk. The tree operations ask
 * lstat whether an item is a link, so that a link is handled as an item of its own and not as what
 * it leads to. extractZipArchive builds on both checks and on createDirPath, and checks each entry
 * before it writes the first one. No state is kept between calls.
 */
#include "tamber/resources/TamberResourcesFiles.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "utilities/Exceptions.h"
#include "utilities/OrboFilesFile.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// The non-empty components of a '/'-separated path.
std::vector<std::string> specComponents(const std::string& spec)
{
    // Leading, trailing and doubled slashes leave empty parts. Dropping them makes "a//b/" and
    // "a/b" the same to the checks.
    std::vector<std::string> parts = splitString(spec, "/");
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    return parts;
}

bool isLink(const OrboFiles::Path& path)
{
    // lstat describes the link itself, where stat would describe its target. An empty path or a
    // failed lstat counts as no link.
    struct stat st;
    return !path.isEmpty() && lstat(path.getNativePath().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string realPath(const std::string& native)
{
    // With a null buffer realpath allocates the result by malloc, so it is copied and then freed
    // here. A missing item or a broken link yields the empty string, which callers take as "cannot
    // be resolved".
    char* resolved = realpath(native.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string result = resolved;
    free(resolved);
    return result;
}

// True when item is folder or lies below it (both real paths).
bool isWithin(const std::string& item, const std::string& folder)
{
    // The root needs its own case: the test below would look for a slash after "/" and so reject
    // "/etc".
    if (folder == "/")
        return true;
    // The character after the prefix must be a slash: "/data/abc" starts with "/data/ab" but does
    // not lie in it.
    return item == folder || (item.size() > folder.size() && item.compare(0, folder.size(), folder) == 0
                              && item[folder.size()] == '/');
}

// The real path of native, of which only a leading part needs to exist.
std::string realPathOfMissing(const std::string& native)
{
    // Cuts components off the end until the remainder resolves, and puts them back behind the
    // result. With only "/data" present, "/data/new/x" collects "/x", then "/new/x", and returns
    // the real path of "/data" followed by "/new/x".
    std::string existing = native;
    std::string rest;
    for (;;)
    {
        const std::string resolved = realPath(existing);
        if (!resolved.empty())
            return resolved == "/" ? rest.empty() ? "/" : rest : resolved + rest;
        const size_t slash = existing.rfind('/');
        // Nothing is left to cut, so the text is returned as it came; this also ends the loop.
        if (slash == std::string::npos || existing == "/")
            return native;
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

std::string pathText(const OrboFiles::Path& path)
{
    return path.isEmpty() ? std::string() : wStringToNativePath(path.toString());
}

} // namespace

std::string escapeFileName(const std::string& name)
{
    static const char hex[] = "0123456789abcdef";
    static const char kept[] = "-+.()_ ";
    std::string out;
    // The bytes are read as unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
    // "a/b" becomes "a%2fb"; '%' itself becomes "%25", so two different names never give the same
    // result.
    for (unsigned char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain || (c != 0 && std::string(kept).find(static_cast<char>(c)) != std::string::npos))
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string resourceAsString(const char* domain, const char* spec)
{
    if (domain == nullptr)
        return "NULL";
    return std::string(domain) + ":" + (spec != nullptr ? spec : "NULL");
}

bool isContainedSpec(const std::string& spec)
{
    // Judges the text alone: "a/../b" is refused although it would end up inside, and an empty
    // spec passes.
    if (!spec.empty() && spec[0] == '/')
        return false;
    for (const auto& part : specComponents(spec))
        if (part == "..")
            return false;
    return true;
}

bool specNamesFolderItself(const std::string& spec)
{
    for (const auto& part : specComponents(spec))
        if (part != ".")
            return false;
    return true;
}

bool staysInsideFolder(const std::string& folder, const std::string& relativeSpec)
{
    // Link targets are compared as real paths, so the folder must be resolved too; it may itself
    // be reached through a link.
    const std::string realFolder = realPath(folder);
    if (realFolder.empty())
        return true; // nothing exists below a missing folder
    std::string current = folder;
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    // Goes down one component at a time. Only links need resolving, since a plain item lies where
    // its parent does, and the parent was checked in the step before.
    for (const auto& part : specComponents(relativeSpec))
    {
        if (part == ".")
            continue;
        current += "/" + part;
        struct stat st;
        if (lstat(current.c_str(), &st) != 0)
            return true; // the rest does not exist yet
        if (S_ISLNK(st.st_mode))
        {
            const std::string target = realPath(current);
            // A link that leads nowhere is refused as well: writing through it could create its
            // target outside the folder.
            if (target.empty() || !isWithin(target, realFolder))
                return false;
        }
    }
    return true;
}

std::string realPathOf(const std::string& native)
{
    return realPath(native);
}

bool itemStaysInsideFolder(const std::string& realFolder, const std::string& item)
{
    struct stat st;
    // An item that is missing passes like one that is no link.
    if (lstat(item.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    const std::string target = realPath(item);
    return !realFolder.empty() && !target.empty() && isWithin(target, realFolder);
}

void createDirPath(const OrboFiles::Path& path)
{
    // Each pass creates the topmost missing folder and starts again. With only "/a" present,
    // "/a/b/c" takes two passes: "/a/b", then "/a/b/c".
    while (!path.exists())
    {
        OrboFiles::Path current = path;
        while (!current.getParent().exists())
            current = current.getParent();
        const OrboFiles::Path parent = current.getParent();
        // On macOS mounted volumes appear here, so a missing entry means a volume that is not
        // mounted. Creating it would put the data on the startup disk.
        if (parent.compare(OrboFiles::Path(L"/Volumes")) == 0)
            TRACED_THROW(std::runtime_error("createDirPath: create dir in /Volumes/"));
        std::wstring parentText = parent.toString();
        if (!parentText.empty() && (parentText.back() == L'/' || parentText.back() == L'\\'))
        {
            parentText.pop_back();
            if (gTraceFlag)
                trace("%s", ("createDirPath test file: " + wStringToNativePath(parentText)).c_str());
            if (!parentText.empty() && OrboFiles::Path(parentText).isFile())
                TRACED_THROW(std::runtime_error("createDirPath: A file exists which collides with the desired path: "
                                                + wStringToNativePath(parentText) + ". Please rename or remove this file and retry."));
        }
        current.createDirectory();
        if (gTraceFlag)
            trace("createDirPath: created dir: %s", pathText(current).c_str());
    }
}

void copyRecursive(const OrboFiles::Path& iSrcPath, const OrboFiles::Path& iDstPath)
{
    if (!iSrcPath.exists())
        TRACED_THROW(std::runtime_error("copyRecursive() iSrcPath is not there : " + pathText(iSrcPath)));
    // A link is copied as the link itself: following it could copy a tree from
    // anywhere, or loop forever on a link to an ancestor.
    const bool sourceIsFolder = !isLink(iSrcPath) && iSrcPath.isDirectory();
    // A file or link replaces whatever file or link is at the destination; only folders are
    // merged.
    if (!sourceIsFolder && !iDstPath.isDirectory())
    {
        if (!iDstPath.exists())
            createDirPath(iDstPath.getParent());
        else
            iDstPath.remove();
        iSrcPath.copyTo(iDstPath);
        return;
    }
    // What is left here is a file or link onto an existing folder, which is refused rather than
    // replacing the folder.
    if (!sourceIsFolder)
        TRACED_THROW(std::runtime_error("copyRecursive() mismatching file vs dirs? " + pathText(iSrcPath) + "  "
                                        + pathText(iDstPath)));
    // A folder copied into itself would grow without end.
    if (isWithin(realPathOfMissing(iDstPath.getNativePath()), realPath(iSrcPath.getNativePath())))
        TRACED_THROW(std::runtime_error("copyRecursive() destination lies inside the source: " + pathText(iSrcPath)
                                        + "  " + pathText(iDstPath)));
    // Does nothing for a folder that exists, which is what merges the source's items into it.
    createDirPath(iDstPath);
    std::vector<OrboFiles::Path> items;
    iSrcPath.listDirectory(items, OrboFiles::ListOptions());
    for (const auto& item : items)
    {
        // The copy keeps the name's bytes as they are: a name need not be UTF-8 to be copied.
        const std::string& source = item.getNativePath();
        const std::string name = source.substr(source.rfind('/') + 1);
        const std::string& folder = iDstPath.getNativePath();
        copyRecursive(item, OrboFiles::Path::fromNative((folder == "/" ? folder : folder + "/") + name, item.isDirectory()));
    }
}

void removeRecursive(const OrboFiles::Path& path)
{
    if (!path.exists())
        return;
    // A link is removed itself; its target is not the link's to delete.
    if (isLink(path) || !path.isDirectory())
    {
        path.remove();
        return;
    }
    std::vector<OrboFiles::Path> items;
    path.listDirectory(items, OrboFiles::ListOptions());
    // The contents go first, because a folder must be empty before it can be removed.
    for (const auto& item : items)
        removeRecursive(item);
    path.remove();
}

namespace
{

struct ZipCloser
{
    // Closes the archive without writing anything back; it is only read here.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser
{
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// What the checking pass keeps for the writing pass; index finds the entry again in the archive.
struct ZipEntry
{
    zip_uint64_t index;
    std::string name;
    bool folder;
    uint32_t mode; // permission bits from the archive, 0 when it gives none
};

} // namespace

void extractZipArchive(const OrboFiles::Path& archivePath, const OrboFiles::Path& folder)
{
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.getNativePath().c_str(), ZIP_RDONLY, &code));
    if (!archive)
        TRACED_THROW(std::runtime_error(zipErrorText(code) + ": " + pathText(archivePath)));

    // Every name is checked before anything is written: an archive with one
    // entry that would land outside the folder unpacks nothing.
    std::vector<ZipEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i)
    {
        const char* rawName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (rawName == nullptr)
            TRACED_THROW(std::runtime_error(std::string(zip_strerror(archive.get())) + ": " + pathText(archivePath)));
        const std::string name = rawName;
        if (name.empty() || !isContainedSpec(name))
            TRACED_THROW(std::runtime_error("zip entry would land outside the folder: " + name));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &system, &attributes);
        // Archives made on Unix keep the file mode in the upper 16 bits: 0x81A40000 >> 16 is
        // 0100644 octal, a regular file with permissions 0644.
        const uint32_t unixMode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        // One link entry refuses the whole archive, since a later entry could otherwise be written
        // through it.
        if ((unixMode & S_IFMT) == S_IFLNK)
            TRACED_THROW(std::runtime_error("zip entry is a symbolic link, not unpacked: " + name));
        if (specNamesFolderItself(name))
            continue;
        // A trailing slash marks a folder entry. The mask keeps only the permission bits and drops
        // set-user-id and the like.
        entries.push_back({static_cast<zip_uint64_t>(i), name, name.back() == '/', unixMode & 0777});
    }

    // The folder must exist before the link check below, because staysInsideFolder accepts
    // anything under a missing folder.
    createDirPath(folder);
    for (const auto& entry : entries)
        if (!staysInsideFolder(folder.getNativePath(), entry.name))
            TRACED_THROW(std::runtime_error("zip entry would land outside the folder: " + entry.name));

    std::vector<char> buffer(1 << 16);
    for (const auto& entry : entries)
    {
        const OrboFiles::Path target(folder, nativePathToWString(entry.name.c_str()));
        if (entry.folder)
        {
            createDirPath(target);
            continue;
        }
        if (target.isDirectory())
            TRACED_THROW(std::runtime_error("zip entry collides with a folder: " + entry.name));
        // An archive need not list its folders, so those above a file are created here.
        createDirPath(target.getParent());
        std::unique_ptr<zip_file_t, ZipFileCloser> input(zip_fopen_index(archive.get(), entry.index, 0));
        if (!input)
            TRACED_THROW(std::runtime_error(std::string(zip_strerror(archive.get())) + ": " + entry.name));
        OrboFiles::ExchangingFile output(target, OrboFiles::FileAttributes());
        int64_t position = 0;
        for (;;)
        {
            const zip_int64_t got = zip_fread(input.get(), buffer.data(), buffer.size());
            if (got < 0)
                TRACED_THROW(std::runtime_error(std::string(zip_file_strerror(input.get())) + ": " + entry.name));
            if (got == 0)
                break;
            output.write(position, static_cast<int32_t>(got), buffer.data());
            position += got;
        }
        output.commit();
        // Set after commit, once the finished file is in place. An archive that gives no mode
        // leaves the permissions as they were created.
        if (entry.mode != 0)
            chmod(target.getNativePath().c_str(), entry.mode);
    }
}
