/*
 * Checks how OrboFiles::Path turns text into absolute paths, splits and compares them, and how it
 * lists, creates, copies, moves and deletes real files. The text tests are tables of cases run
 * through one loop, with the input streamed into the failure message. The disk tests work inside a
 * cTempFolder and set up its contents with streams and POSIX calls, independently of the Path
 * operations they check. Errors are compared through pathFailure, which turns a thrown
 * OrboFiles::Exception into its text and code. The steps of CreateCopyMoveRemove build on each
 * other, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "TempFolder.h"
#include "utilities/OrboFiles.h"
#include "utilities/OrboFilesText.h"

using OrboFiles::Path;

namespace
{

// Widens char by char without decoding, which is correct for ASCII only. Cases with accents or
// emoji go through utf8ToWide instead, and the temporary folder's own path has to be ASCII.
std::wstring pathWide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

std::string narrow(const std::wstring& text)
{
    return OrboFiles::detail::wideToUtf8(text);
}

void pathWriteFile(const std::string& path, const std::string& contents)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and the next line of a test can already read it.
    std::ofstream(path, std::ios::binary) << contents;
}

std::string pathReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so the callers compare against
    // non-empty contents.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string currentFolder()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer);
}

// Runs body and returns the text and code of the OrboFiles::Exception it throws.
template <typename Body>
std::pair<std::string, int32_t> pathFailure(Body body)
{
    // Other exception types pass through and fail the test. When body returns normally, the text
    // "nothing thrown" tells that apart from an exception whose code is 0.
    try
    {
        body();
    }
    catch (const OrboFiles::Exception& e)
    {
        return {e.what(), e.code()};
    }
    return {"nothing thrown", 0};
}

std::vector<std::string> names(const std::vector<Path>& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(narrow(p.getName()));
    // Directory order is unspecified, so the names are sorted. The sort is by byte value, and
    // expected lists must be written in that order.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(PathTest, TextBecomesAbsolutePathWithFolderMark)
{
    struct Case
    {
        std::string text, expected;
        bool folder;
    };
    const std::string cwd = currentFolder();
    // A trailing slash, "." or ".." marks the result as a folder: "/a/b/.." drops b and gives
    // "/a/". Going above the root stays at the root, so "/a/../../b" becomes "/b". Relative text
    // is resolved against the current folder read above.
    const Case cases[] = {
        {"/tmp/", "/tmp/", true},
        {"/tmp", "/tmp", false},
        {"/", "/", true},
        {"/a/./b", "/a/b", false},
        {"/a/b/.", "/a/b/", true},
        {"/a/b/..", "/a/", true},
        {"//a//b", "/a/b", false},
        {"/..", "/", true},
        {"/a/../../b", "/b", false},
        {"x/y", cwd + "/x/y", false},
        {".", cwd + "/", true},
        {"/data/\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5.wav", "/data/\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5.wav", false},
    };
    for (const auto& c : cases)
    {
        // The last case has two-byte and four-byte UTF-8 sequences, so the text must be decoded
        // here and not widened char by char.
        const Path path(OrboFiles::detail::utf8ToWide(c.text));
        EXPECT_EQ(c.expected, narrow(path.toString())) << c.text;
        EXPECT_EQ(c.folder, path.isFolderPath()) << c.text;
    }
}

TEST(PathTest, ChildIsResolvedInsideParent)
{
    struct Case
    {
        std::string parent, child, expected;
    };
    // An absolute child replaces the parent altogether, while ".." climbs out of it: "/x/dir" plus
    // "../y" gives "/x/y".
    const Case cases[] = {
        {"/x/file.bin", "a.txt", "/x/file.bin/a.txt"}, // a file parent is treated as a folder
        {"/x/", "a/b/", "/x/a/b/"},
        {"/x/dir", "../y", "/x/y"},
        {"/x/dir", "/abs", "/abs"},
        {"/x/y", "..", "/x/"},
        {"/", "etc", "/etc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, narrow(Path(Path(pathWide(c.parent)), pathWide(c.child)).toString())) << c.parent << " + " << c.child;
}

TEST(PathTest, NameExtensionAndParent)
{
    struct Case
    {
        std::string path, name, extension, parent;
    };
    // The extension is what follows the last dot, so "name.tar.gz" gives "gz". A dot that starts
    // or ends the name gives none. The folder mark does not count as part of the name, and the
    // root is its own parent with an empty name.
    const Case cases[] = {
        {"/x/name", "name", "", "/x/"},
        {"/x/name.tar.gz", "name.tar.gz", "gz", "/x/"},
        {"/x/.hidden", ".hidden", "", "/x/"},
        {"/x/name.", "name.", "", "/x/"},
        {"/x/dir/", "dir", "", "/x/"},
        {"/x", "x", "", "/"},
        {"/", "", "", "/"},
    };
    for (const auto& c : cases)
    {
        const Path path(pathWide(c.path));
        EXPECT_EQ(c.name, narrow(path.getName())) << c.path;
        EXPECT_EQ(c.extension, narrow(path.getExtension())) << c.path;
        EXPECT_EQ(c.parent, narrow(path.getParent().toString())) << c.path;
    }
    EXPECT_EQ(L'/', Path::getSeparator());
}

TEST(PathTest, CompareIgnoresCaseAndOrdersNumbersNaturally)
{
    struct Case
    {
        std::string a, b;
        int expected;
    };
    // Digit runs compare by value, so file2 comes before file10 although '1' sorts before '2'. The
    // folder mark makes no difference. Accents do: "ete" comes before its accented form, and a
    // combining accent is not equal to the precomposed letter.
    const Case cases[] = {
        {"/data/A", "/data/a", 0},
        {"/data/file2", "/data/file10", -1},
        {"/data/file10", "/data/file2", 1},
        {"/tmp/", "/tmp", 0},
        {"/data/a", "/data/b", -1},
        {"/data/B", "/data/a", 1},
        {"/data/\xc3\x89t\xc3\xa9", "/data/\xc3\xa9T\xc3\x89", 0},
        {"/data/ete", "/data/\xc3\xa9t\xc3\xa9", -1},
        // Names that differ in more than case are different items.
        {"/data/file02", "/data/file2", -1},
        {"/data/e\xcc\x81", "/data/\xc3\xa9", -1},
    };
    for (const auto& c : cases)
    {
        const Path a(OrboFiles::detail::utf8ToWide(c.a)), b(OrboFiles::detail::utf8ToWide(c.b));
        const int forward = a.compare(b);
        // The table holds only the sign, so the result is reduced to -1, 0 or 1 first. The reverse
        // comparison must then be the exact negative, which a sort relies on for a consistent
        // order.
        EXPECT_EQ(c.expected, forward == 0 ? 0 : (forward < 0 ? -1 : 1)) << c.a << " vs " << c.b;
        EXPECT_EQ(-forward, b.compare(a)) << c.b << " vs " << c.a;
    }
    // A default-constructed path equals another one and sorts before any path with text.
    EXPECT_EQ(0, Path().compare(Path()));
    EXPECT_EQ(-1, Path().compare(Path(L"/a")));
    EXPECT_EQ(1, Path(L"/a").compare(Path()));
}

TEST(PathTest, ConversionFailuresNameNoPath)
{
    // 0xD800 is a surrogate standing alone and 0x110000 is one past the last Unicode code point,
    // 0x10FFFF, so neither can be converted. The expected texts carry no path, since none was
    // made.
    EXPECT_EQ(pathFailure([] { Path(std::wstring(1, wchar_t(0xD800))); }).first,
              "Error converting 32-bit unicode string to 16-bit");
    EXPECT_EQ(pathFailure([] { Path(std::wstring(1, wchar_t(0x110000))); }).first,
              "Error converting 32-bit unicode string to 16-bit");
    EXPECT_EQ(pathFailure([] { Path(L""); }).first, "Error converting string to path");
    // The explicit length of 4 keeps the embedded null; without it the string would end at "/a"
    // and be a valid path.
    EXPECT_EQ(pathFailure([] { Path(std::wstring(L"/a\0b", 4)); }).first, "Error converting string to path");

    // A name that is not UTF-8 lists fine, becomes text and comes back from it as the same file: a folder (a home,
    // a sample library) named in another encoding is still that folder.
    cTempFolder temp;
    pathWriteFile(temp / "\xff\xfe", "x");
    std::vector<Path> items;
    Path(pathWide(temp.path())).listDirectory(items, OrboFiles::ListOptions());
    ASSERT_EQ(1u, items.size());
    EXPECT_TRUE(items[0].isFile());
    // Each undecodable byte is expected as 0xDC00 plus its value, so 0xFF becomes 0xDCFF. That
    // range holds lone low surrogates, which valid UTF-8 never decodes to, so the escape can be
    // turned back into the byte.
    EXPECT_EQ(pathWide(temp.path()) + L"/\xDCFF\xDCFE", items[0].toString());
    EXPECT_EQ(0, Path(items[0].toString()).compare(items[0]));
    EXPECT_TRUE(Path(items[0].toString()).isFile());
    // The message must hold the original bytes and not the escapes. With code 0 there is no
    // bracketed number at the end.
    EXPECT_EQ("Error deleting file or directory : " + temp.path() + "/\xff\xfe",
              std::string(OrboFiles::Exception("Error deleting file or directory", items[0], 0).what()));
    EXPECT_EQ(L"", items[0].getExtension());

    // Overlong, surrogate and truncated sequences are escaped byte by byte, never read as the characters they
    // spell ("\xc0\xaf" is no '/').
    for (const char* name : {"\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"})
    {
        // A new folder for each name keeps the listing at exactly one item.
        cTempFolder other;
        pathWriteFile(other / name, "x");
        std::vector<Path> listed;
        Path(pathWide(other.path())).listDirectory(listed, OrboFiles::ListOptions());
        ASSERT_EQ(1u, listed.size()) << name;
        const std::wstring text = listed[0].getName();
        // A lenient decoder would compute 0x2F, the slash, from "\xc0\xaf", and the name would
        // then split into two path parts when joined to its folder below.
        EXPECT_EQ(std::wstring::npos, text.find_first_of(L"/.")) << name;
        EXPECT_TRUE(Path(Path(pathWide(other.path())), text).isFile()) << name;
    }
}

TEST(PathTest, ExistenceAndInfo)
{
    cTempFolder temp;
    pathWriteFile(temp / "f.txt", "hello");
    // The link's target does not exist, yet exists() is expected to be true below: it answers for
    // the link itself, not for what it points to.
    ASSERT_EQ(0, symlink("missing", (temp / "dangling").c_str()));
    const Path folder(pathWide(temp.path()));
    const Path file(folder, L"f.txt");

    EXPECT_TRUE(folder.exists() && folder.isDirectory() && !folder.isFile());
    EXPECT_TRUE(file.exists() && file.isFile() && !file.isDirectory());
    EXPECT_FALSE(Path(folder, L"nothing").exists());
    EXPECT_TRUE(Path(folder, L"dangling").exists());
    EXPECT_FALSE(Path().exists());

    const OrboFiles::FileInfo info = file.getInfo();
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(5u, info.dataSize);
    EXPECT_FALSE(info.locked || info.invisible);
    EXPECT_EQ(0u, info.fileType);
    EXPECT_LE(std::llabs(OrboFiles::utcDateTimeToTime(info.modificationTime) - time(nullptr)), 5);
    // Times count 1/65536 of a second, so 65536 allows the creation time to lie up to one second
    // after the modification time.
    EXPECT_LE(info.creationTime, info.modificationTime + 65536);
    const OrboFiles::FileInfo folderInfo = folder.getInfo();
    EXPECT_TRUE(folderInfo.isDirectory);
    EXPECT_EQ(0u, folderInfo.dataSize);

    const Path missing(folder, L"nothing");
    EXPECT_EQ(pathFailure([&] { missing.getInfo(); }).first,
              "Error obtaining file or directory info : " + temp.path() + "/nothing");
}

TEST(PathTest, DateTimeToUnixTimeRoundsHalfUp)
{
    // The value for Unix time 0: whole seconds sit above the low 16 bits, which hold the fraction.
    // 0x8000 is therefore half a second and the first fraction that rounds up.
    constexpr uint64_t epoch1970 = 2082844800ULL << 16;
    EXPECT_EQ(0, OrboFiles::utcDateTimeToTime(epoch1970));
    EXPECT_EQ(0, OrboFiles::utcDateTimeToTime(epoch1970 + 0x7FFF));
    EXPECT_EQ(1, OrboFiles::utcDateTimeToTime(epoch1970 + 0x8000));
    EXPECT_EQ(86400, OrboFiles::utcDateTimeToTime(epoch1970 + (86400ULL << 16)));
    EXPECT_EQ(-2082844800LL, OrboFiles::utcDateTimeToTime(0));
    // The largest input has the fraction 0xFFFF and must round up to one more second. Adding
    // 0x8000 to it in 64 bits would wrap round to 0x7FFF and give the earliest time instead.
    EXPECT_EQ(static_cast<int64_t>(0xFFFFFFFFFFFFULL) + 1 - 2082844800LL, OrboFiles::utcDateTimeToTime(~0ULL));
}

TEST(PathTest, ListDirectoryFilters)
{
    cTempFolder temp;
    pathWriteFile(temp / "a.png", "");
    pathWriteFile(temp / "b.PNG", "");
    pathWriteFile(temp / "c.txt", "");
    // A file named just "png" has no extension and must not match the filter, while the folder
    // pics.png below must match it unless filesOnly is set.
    pathWriteFile(temp / "png", "");
    mkdir((temp / "sub").c_str(), 0700);
    mkdir((temp / "pics.png").c_str(), 0700);
    const Path folder(pathWide(temp.path()));

    struct Case
    {
        bool directoriesOnly, filesOnly;
        std::wstring extension;
        std::vector<std::string> expected;
    };
    // The filters combine, so asking for directories only and files only together leaves nothing.
    // The extension is given without its dot and matches in either case.
    const Case cases[] = {
        {false, false, L"", {"a.png", "b.PNG", "c.txt", "pics.png", "png", "sub"}},
        {true, false, L"", {"pics.png", "sub"}},
        {false, true, L"", {"a.png", "b.PNG", "c.txt", "png"}},
        {true, true, L"", {}},
        {false, false, L"PNG", {"a.png", "b.PNG", "pics.png"}},
        {false, true, L"png", {"a.png", "b.PNG"}},
    };
    for (const auto& c : cases)
    {
        OrboFiles::ListOptions options;
        options.directoriesOnly = c.directoriesOnly;
        options.filesOnly = c.filesOnly;
        options.extension = c.extension;
        std::vector<Path> items;
        folder.listDirectory(items, options);
        EXPECT_EQ(c.expected, names(items)) << c.directoriesOnly << c.filesOnly << narrow(c.extension);
    }

    // Items are appended; folders come back as folder paths.
    std::vector<Path> items{Path(L"/kept")};
    OrboFiles::ListOptions options;
    options.directoriesOnly = true;
    folder.listDirectory(items, options);
    // The item already there plus the two folders, pics.png and sub.
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ(L"/kept", items[0].toString());
    EXPECT_EQ(L'/', items[1].toString().back());

    const auto [text, code] = pathFailure([&] { Path(folder, L"missing").listDirectory(items, options); });
    EXPECT_EQ("Error listing file directory : " + temp.path() + "/missing", text);
    EXPECT_EQ(ENOTDIR, pathFailure([&] { Path(folder, L"c.txt").listDirectory(items, options); }).second);
}

TEST(PathTest, CreateCopyMoveRemove)
{
    cTempFolder temp;
    const Path folder(pathWide(temp.path()));

    // The trailing slash makes this a folder path, and the slash shows up again in the expected
    // error text.
    const Path sub(folder, L"sub/");
    sub.createDirectory();
    EXPECT_TRUE(sub.isDirectory());
    EXPECT_EQ(std::make_pair("Error creating directory : " + temp.path() + "/sub/ [" + std::to_string(EEXIST) + "]",
                             int32_t(EEXIST)),
              pathFailure([&] { sub.createDirectory(); }));
    EXPECT_EQ(ENOENT, pathFailure([&] { Path(folder, L"no/such").createDirectory(); }).second);

    // Copy a file over an existing file.
    pathWriteFile(temp / "a.txt", "new");
    pathWriteFile(temp / "b.txt", "old contents");
    // A mode unlike the usual default for new files, so the check on b.txt shows that the copy
    // takes over the source's permissions even when the destination already existed.
    chmod((temp / "a.txt").c_str(), 0640);
    Path(folder, L"a.txt").copyTo(Path(folder, L"b.txt"));
    EXPECT_EQ("new", pathReadFile(temp / "b.txt"));
    EXPECT_EQ("new", pathReadFile(temp / "a.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((temp / "b.txt").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    // Copy a folder tree over an existing folder: the destination is replaced.
    mkdir((temp / "tree").c_str(), 0700);
    mkdir((temp / "tree/inner").c_str(), 0700);
    pathWriteFile(temp / "tree/inner/x", "x");
    mkdir((temp / "dest").c_str(), 0700);
    // This file exists only in the destination; it would survive if the copy merged the two
    // folders instead of replacing one.
    pathWriteFile(temp / "dest/stale", "stale");
    Path(folder, L"tree").copyTo(Path(folder, L"dest"));
    EXPECT_EQ("x", pathReadFile(temp / "dest/inner/x"));
    EXPECT_FALSE(Path(folder, L"dest/stale").exists());
    EXPECT_EQ("x", pathReadFile(temp / "tree/inner/x"));

    // A folder cannot be copied into itself.
    EXPECT_EQ(EINVAL, pathFailure([&] { Path(folder, L"tree").copyTo(Path(folder, L"tree/inner/copy")); }).second);
    EXPECT_FALSE(Path(folder, L"tree/inner/copy").exists());
    // The path in the message is the source, not the destination.
    EXPECT_EQ("Error copying file or directory : " + temp.path() + "/missing [" + std::to_string(ENOENT) + "]",
              pathFailure([&] { Path(folder, L"missing").copyTo(Path(folder, L"x")); }).first);

    // Move a file over a file, and a folder over a non-empty folder.
    Path(folder, L"a.txt").moveTo(Path(folder, L"b.txt"));
    EXPECT_FALSE(Path(folder, L"a.txt").exists());
    EXPECT_EQ("new", pathReadFile(temp / "b.txt"));
    // dest still holds inner/x from the copy, and a plain rename() onto a non-empty folder would
    // fail.
    Path(folder, L"tree").moveTo(Path(folder, L"dest"));
    EXPECT_FALSE(Path(folder, L"tree").exists());
    EXPECT_EQ("x", pathReadFile(temp / "dest/inner/x"));
    EXPECT_EQ(EINVAL, pathFailure([&] { Path(folder, L"dest").moveTo(Path(folder, L"dest/inner/d")); }).second);

    // Nothing of the staging is left behind.
    std::vector<Path> items;
    folder.listDirectory(items, OrboFiles::ListOptions());
    // What the steps above leave: a.txt and tree were moved away, so any further name would be a
    // leftover of a copy or move.
    EXPECT_EQ((std::vector<std::string>{"b.txt", "dest", "sub"}), names(items));

    // Remove: files, empty folders; a full folder fails.
    EXPECT_EQ(ENOTEMPTY, pathFailure([&] { Path(folder, L"dest").remove(); }).second);
    Path(folder, L"b.txt").remove();
    sub.remove();
    EXPECT_FALSE(Path(folder, L"b.txt").exists());
    EXPECT_FALSE(sub.exists());
    EXPECT_EQ("Error deleting file or directory : " + temp.path() + "/b.txt [" + std::to_string(ENOENT) + "]",
              pathFailure([&] { Path(folder, L"b.txt").remove(); }).first);
}

TEST(PathTest, TemporaryFilesAreUniqueAndNamedTmpHex)
{
    // The low 20 bits are written as five hex digits, lowest first, so 0x4A7C1 reads 1C7A4. Higher
    // bits are dropped, which makes 0xFFF00000 all zeros.
    EXPECT_EQ(L"tmp1C7A4", OrboFiles::detail::temporaryFileName(0x4A7C1));
    EXPECT_EQ(L"tmp00000", OrboFiles::detail::temporaryFileName(0xFFF00000));

    cTempFolder temp;
    const Path folder(pathWide(temp.path()));
    std::set<std::wstring> seen;
    const std::wregex pattern(L"tmp[0-9A-F]{5}");
    for (int i = 0; i < 50; ++i)
    {
        // Beside a file path, or inside a folder path.
        const Path made = (i % 2 ? Path(folder, L"target.bin") : folder).createTemporaryFile();
        EXPECT_TRUE(made.isFile());
        EXPECT_TRUE(std::regex_match(made.getName(), pattern)) << narrow(made.getName());
        // compare is used because the parent's text ends in a slash and the folder's does not.
        EXPECT_EQ(0, made.getParent().compare(folder));
        EXPECT_TRUE(seen.insert(made.getName()).second);
    }
    EXPECT_EQ(0, pathFailure([&] { Path(folder, L"none/x").createTemporaryFile(); }).second);
}
