/*
 * Checks the file operations of a resource instance, along with the free functions below them that
 * copy, remove and create folders. Most tests prepare files in a fixture tree, act through a
 * domain and a relative spec, and then look at the real files, so both the path mapping and the
 * effect on disk are covered. Failures are compared by their full text where possible, since it
 * names the operation, the cause and the resource. The later tests cover locks held across
 * processes and zip archives whose entries must stay inside the target folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "DomainRootsFixture.h"
#include "tamber/resources/TamberResources.h"

namespace
{

class TamberResourcesFilesTest : public ::testing::Test
{
protected:
    TamberResourcesFilesTest() : instance(createIOResourceInstance(f.roots)) {}

    // The "user" domain's folder inside the tree, as a relative path.
    std::string user(const std::string& relative = "") const { return "home/.local/share/Brindle/-1/" + relative; }
    // For the free functions, which take an absolute path where the instance takes a domain and a
    // spec.
    OrboFiles::Path path(const std::string& relative) const { return OrboFiles::Path(f.wide(relative)); }
    // Returns the loaded characters with the final zero still in them, so that a test can check
    // for it.
    std::string load(const char* spec)
    {
        std::vector<char> text;
        instance->loadTextFile("user", spec, text);
        return std::string(text.begin(), text.end());
    }

    // A zip archive at relative holding (name, contents) entries; a name ending in '/' is a folder.
    void makeZip(const std::string& relative, const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::string& linkName = "")
    {
        // zip_open does not create missing folders, so the parent has to exist first.
        std::filesystem::create_directories(std::filesystem::path(f / relative).parent_path());
        int error = 0;
        zip_t* archive = zip_open((f / relative).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(nullptr, archive);
        for (const auto& [name, contents] : entries)
        {
            // back() needs at least one character, so entry names must not be empty.
            if (name.back() == '/')
            {
                ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
                continue;
            }
            // libzip takes over the strdup copy and frees it. Contents with a zero byte inside
            // would be copied short while the size still counts them in full.
            zip_source_t* source = zip_source_buffer(archive, strdup(contents.c_str()), contents.size(), 1);
            // With the overwrite flag a repeated name replaces the earlier entry; without it the
            // second one would be an error.
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            ASSERT_GE(index, 0) << name;
            // The link type goes into the upper half of the attributes, and the entry's contents
            // then serve as the link's target. The default empty linkName matches no entry.
            if (name == linkName)
                zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
        }
        ASSERT_EQ(0, zip_close(archive));
    }

    cDomainRootsFixture f;
    std::shared_ptr<iIOResourceInstance> instance;
};

} // namespace

TEST(TamberResourcesFilesEscapeTest, EscapeFileName)
{
    // Letters, digits, spaces and the characters - _ . ( ) + stay as they are; the other bytes
    // tried here become '%' and two lower-case hex digits. A two-byte character such as the one in
    // the fourth row gives two groups, and '%' itself becomes "%25", so an escaped name cannot be
    // confused with a plain one.
    const struct
    {
        std::string name, escaped;
    } cases[] = {
        {"Plain-name_1.2 (copy)+x.txt", "Plain-name_1.2 (copy)+x.txt"},
        {"a/b", "a%2fb"},
        {"c:d", "c%3ad"},
        {"caf\xc3\xa9", "caf%c3%a9"},
        {"%", "%25"},
        {"tab\there", "tab%09here"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.escaped, escapeFileName(c.name)) << c.name;
    EXPECT_EQ("user:a", resourceAsString("user", "a"));
    EXPECT_EQ("user:NULL", resourceAsString("user", nullptr));
    // Without a domain the name is left out altogether.
    EXPECT_EQ("NULL", resourceAsString(nullptr, "a"));
}

TEST_F(TamberResourcesFilesTest, LoadAndSave)
{
    f.write(user("empty.txt"), "");
    f.write(user("abc.txt"), "abc");
    // loadTextFile adds a zero after the text, so an empty file gives one character and "abc"
    // gives four. The expected strings state their length, because a plain literal would end at
    // that zero.
    EXPECT_EQ(std::string(1, '\0'), load("empty.txt"));
    EXPECT_EQ(std::string("abc\0", 4), load("abc.txt"));

    // Missing parent folders are created on the way. The last argument chooses between replacing
    // and appending: false turns "hello" into "bye", true then makes it "bye!!".
    instance->saveFile("user", "new/deep/file.txt", "hello", 5, false);
    EXPECT_EQ("hello", f.read(user("new/deep/file.txt")));
    instance->saveFile("user", "new/deep/file.txt", "bye", 3, false);
    EXPECT_EQ("bye", f.read(user("new/deep/file.txt")));
    instance->saveFile("user", "new/deep/file.txt", "!!", 2, true);
    EXPECT_EQ("bye!!", f.read(user("new/deep/file.txt")));
    // Appending to a file that does not exist creates it.
    instance->saveFile("user", "other/appended.txt", "first", 5, true);
    EXPECT_EQ("first", f.read(user("other/appended.txt")));

    EXPECT_TRUE(instance->fileExists("user", "abc.txt"));
    EXPECT_FALSE(instance->fileExists("user", "missing.txt"));
    EXPECT_TRUE(instance->isFolder("user", "new"));
    EXPECT_FALSE(instance->isFolder("user", "abc.txt"));
    EXPECT_EQ(3, instance->getFileSize("user", "abc.txt"));
    // A folder counts as size 0, whereas a missing path throws, as the table of error texts shows.
    EXPECT_EQ(0, instance->getFileSize("user", "new"));
    const auto setModified = [&](time_t seconds) {
        // The two entries are the access time and the modification time, in this order.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (f / user("abc.txt")).c_str(), times, 0));
    };
    setModified(1700000000);
    EXPECT_EQ(getTimeStampString(1700000000), instance->getFileModifiedTime("user", "abc.txt"));
    // The epoch itself reads as "now".
    setModified(0);
    // The second may change during the call, so the stamp from before or after it is accepted.
    const time_t before = time(nullptr);
    const std::string modified = instance->getFileModifiedTime("user", "abc.txt");
    EXPECT_TRUE(modified == getTimeStampString(before) || modified == getTimeStampString(time(nullptr))) << modified;
}

TEST_F(TamberResourcesFilesTest, ErrorTextsNameOperationCauseAndResource)
{
    const std::string missing = f / user("missing.txt");
    const std::string folder = f / user();
    f.write(user("a.txt"), "a");
    // A regular file where a folder is needed, so that creating anything below it has to fail at
    // this name.
    f.write(user("blocker"), "file");
    // Wrapped operations put their name in front of the cause and the resource behind it; copying
    // and moving name both source and destination. The size query and an unknown domain pass the
    // inner text on without this frame. The rows hold functions, so nothing runs until the loop
    // below calls them.
    const struct
    {
        std::function<void()> operation;
        std::string text;
    } cases[] = {
        {[&] { load("missing.txt"); },
         "loadTextFile() exception: Error opening file : " + missing + " [-43] | resource: user:missing.txt"},
        {[&] { instance->saveFile("user", "blocker/sub/x.txt", "a", 1, false); },
         "saveFile() exception: createDirPath: A file exists which collides with the desired path: " + folder
             + "blocker. Please rename or remove this file and retry. | resource: user:blocker/sub/x.txt"},
        {[&] { instance->saveFile("user", "x.txt", nullptr, 3, false); },
         "saveFile() exception: no data to write | resource: user:x.txt"},
        {[&] { instance->copyFile("user", "missing.txt", "user", "b.txt", false); },
         "copyFile() exception: Error copying file or directory : " + missing
             + " [2] | source: user:missing.txt | destination: user:b.txt"},
        {[&] { instance->copyFile("user", "missing.txt", "user", "b.txt", true); },
         "copyFile() copyRecursive: exception: copyRecursive() iSrcPath is not there : " + missing
             + " | source: user:missing.txt | destination: user:b.txt"},
        {[&] { instance->moveRenameFile("user", "missing.txt", "user", "b.txt", false); },
         "moveRenameFile() exception: Error moving file or directory : " + missing
             + " [2] | source: user:missing.txt | destination: user:b.txt"},
        {[&] { instance->createFolder("user", "blocker/sub", false); },
         "createFolder() exception: createDirPath: A file exists which collides with the desired path: " + folder
             + "blocker. Please rename or remove this file and retry. | resource: user:blocker/sub"},
        {[&] { instance->isFolderEmpty("user", "missing.txt"); },
         "isFolderEmpty() exception: Error listing file directory : " + missing + " | resource: user:missing.txt"},
        {[&] { instance->setAsExecutable("user", "missing.txt"); },
         "setAsExecutable() failed: No such file or directory | resource: user:missing.txt"},
        {[&] { instance->getFileSize("user", "missing.txt"); }, "Error obtaining file or directory info : " + missing},
        {[&] { load("nowhere"); },
         "loadTextFile() exception: Error opening file : " + folder + "nowhere [-43] | resource: user:nowhere"},
        {[&] { instance->fileExists("nodomain", "x"); }, "getSystemPath: Unknown domain: nodomain"},
        {[&] { instance->setPermissionsRecursive("nodomain", "x"); }, "getSystemPath: Unknown domain: nodomain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, errorOf(c.operation));
    // The same move that throws above only gives false when the last argument is true.
    EXPECT_FALSE(instance->moveRenameFile("user", "missing.txt", "user", "b.txt", true));
}

TEST_F(TamberResourcesFilesTest, EmptyPathsNeverTakeAWholeDomainFolder)
{
    f.write(user("keep.txt"), "keep");
    f.write("home/.local/share/Brindle/other.txt", "");
    // These are five ways to name the domain folder itself. The cast is needed because a bare
    // nullptr among string literals leaves the list without a common element type.
    for (const char* spec : {static_cast<const char*>(nullptr), "", ".", "./", "./."})
    {
        // The message repeats the spec as it was given: null reads "user:NULL" and the empty text
        // "user:".
        const std::string shown = resourceAsString("user", spec);
        // Moving to a null destination means deleting, so an empty source would otherwise remove
        // the whole domain folder.
        EXPECT_EQ("moveRenameFile() exception: moveRenameFile: the whole domain folder is refused: " + shown
                      + " | source: " + shown + " | destination: NULL",
                  errorOf([&] { instance->moveRenameFile("user", spec, nullptr, nullptr, false); }));
        // The quiet form refuses as well, but reports it as false.
        EXPECT_FALSE(instance->moveRenameFile("user", spec, "user", "moved", true));
        EXPECT_EQ("copyFile() exception: copyFile: the whole domain folder is refused: " + shown
                      + " | source: " + shown + " | destination: user:copy",
                  errorOf([&] { instance->copyFile("user", spec, "user", "copy", true); }));
        EXPECT_EQ("copyFile() exception: copyFile: the whole domain folder is refused: " + shown
                      + " | source: user:keep.txt | destination: " + shown,
                  errorOf([&] { instance->copyFile("user", "keep.txt", "user", spec, true); }));
        // As a destination these specs are refused too, since the file would take the place of the
        // domain folder.
        EXPECT_FALSE(instance->moveRenameFile("user", "keep.txt", "user", spec, true));
    }
    // Checked after the loop, so that it covers the attempts with all five spellings.
    EXPECT_EQ("keep", f.read(user("keep.txt")));
    EXPECT_FALSE(f.exists(user("moved")));
    EXPECT_FALSE(f.exists(user("copy")));
}

TEST_F(TamberResourcesFilesTest, CopyMoveAndRemove)
{
    f.write(user("a.txt"), "a");
    instance->copyFile("user", "a.txt", "user", "x/y/b.txt", false);
    EXPECT_EQ("a", f.read(user("x/y/b.txt")));
    f.write(user("c.txt"), "c");
    // An existing destination file is replaced without an error.
    instance->copyFile("user", "c.txt", "user", "x/y/b.txt", false);
    EXPECT_EQ("c", f.read(user("x/y/b.txt")));

    // A folder is copied with its contents even when the last argument is false, and the
    // destination may belong to another domain.
    instance->copyFile("user", "x", "cache", "copied-x", false);
    EXPECT_EQ("c", f.read("home/.cache/Vantor Audio/Brindle/copied-x/y/b.txt"));

    // A folder cannot be copied into itself, with or without the fallback.
    EXPECT_NE("no error", errorOf([&] { instance->copyFile("user", "x", "user", "x/y/inner", true); }));
    EXPECT_FALSE(f.exists(user("x/y/inner")));

    // A move creates the missing folders above its destination, as a copy does.
    EXPECT_TRUE(instance->moveRenameFile("user", "a.txt", "user", "m/n/a.txt", false));
    EXPECT_FALSE(f.exists(user("a.txt")));
    EXPECT_EQ("a", f.read(user("m/n/a.txt")));

    // A null destination deletes the source, here a folder that still has contents.
    EXPECT_TRUE(instance->moveRenameFile("user", "x", nullptr, nullptr, false));
    EXPECT_FALSE(f.exists(user("x")));
    // Deleting something that is not there counts as success, whereas moving it to a real
    // destination is an error.
    EXPECT_TRUE(instance->moveRenameFile("user", "never-there", nullptr, nullptr, false));
}

TEST_F(TamberResourcesFilesTest, FoldersAndPermissions)
{
    // With true the last part of the spec is taken as a file name, so only the folders above it
    // are created.
    instance->createFolder("user", "folder/sub/file.txt", true);
    EXPECT_TRUE(std::filesystem::is_directory(f / user("folder/sub")));
    EXPECT_FALSE(f.exists(user("folder/sub/file.txt")));
    EXPECT_TRUE(instance->isFolderEmpty("user", "folder/sub"));
    EXPECT_FALSE(instance->isFolderEmpty("user", "folder"));

    f.write(user("tool"), "#!/bin/sh\n");
    // Starts without any execute bit, so the mode checked below must come from setAsExecutable.
    chmod((f / user("tool")).c_str(), 0600);
    instance->setAsExecutable("user", "tool");
    struct stat st;
    ASSERT_EQ(0, stat((f / user("tool")).c_str(), &st));
    // More than the execute bits is set: adding just those to 0600 would give 0711, but group and
    // others may read as well.
    EXPECT_EQ(0755u, st.st_mode & 0777);

    // A path that does not exist gives -1 instead of an exception.
    EXPECT_EQ(-1, instance->getFreeDiskSpace((f / "missing").c_str()));
    EXPECT_GT(instance->getFreeDiskSpace(f.temp.path().c_str()), 0);
    EXPECT_STREQ("Brindle.so", instance->getApplicationFileName());
}

TEST_F(TamberResourcesFilesTest, FolderFunctionsDoNotFollowLinks)
{
    f.write("outside/precious.txt", "precious");
    f.write("tree/file.txt", "file");
    // One link leads out of the tree and the other back to its top. Following the first while
    // removing would delete precious.txt, and following the second while copying would never come
    // to an end.
    std::filesystem::create_symlink(f / "outside", f / "tree/link");
    std::filesystem::create_symlink(f / "tree", f / "tree/loop");

    copyRecursive(path("tree"), path("copy"));
    EXPECT_EQ("file", f.read("copy/file.txt"));
    // Links arrive in the copy as links, not as copies of what they point to.
    EXPECT_TRUE(std::filesystem::is_symlink(f / "copy/link"));
    EXPECT_TRUE(std::filesystem::is_symlink(f / "copy/loop"));

    removeRecursive(path("tree"));
    EXPECT_FALSE(f.exists("tree"));
    EXPECT_EQ("precious", f.read("outside/precious.txt"));
    removeRecursive(path("tree")); // missing: nothing to do
}

TEST_F(TamberResourcesFilesTest, CopyRecursiveMergesAndRefusesMismatches)
{
    f.write("src/a.txt", "new a");
    f.write("src/sub/b.txt", "b");
    f.write("dst/a.txt", "old a");
    f.write("dst/keep.txt", "keep");
    f.write("src/caf\xE9/\xFF.txt", "bytes"); // names need not be UTF-8 to be copied
    // Copying merges: files of the same name are replaced, new ones are added, and those found
    // only in the destination stay.
    copyRecursive(path("src"), path("dst"));
    EXPECT_EQ("bytes", f.read("dst/caf\xE9/\xFF.txt"));
    EXPECT_EQ("new a", f.read("dst/a.txt"));
    EXPECT_EQ("b", f.read("dst/sub/b.txt"));
    EXPECT_EQ("keep", f.read("dst/keep.txt"));

    // A file cannot be copied onto a folder. The folder dst/sub exists because of the merge above,
    // so this check has to come after it.
    EXPECT_EQ("copyRecursive() mismatching file vs dirs? " + (f / "src/a.txt") + "  " + (f / "dst/sub/"),
              errorOf([&] { copyRecursive(path("src/a.txt"), OrboFiles::Path(f.wide("dst/sub/"))); }));
    f.write("blocker", "");
    // The message names the part of the path that is a file, not the full path that was asked for.
    EXPECT_EQ("createDirPath: A file exists which collides with the desired path: " + (f / "blocker")
                  + ". Please rename or remove this file and retry.",
              errorOf([&] { createDirPath(path("blocker/a/b")); }));
    // The missing folder directly below /Volumes/ is not created; the message names the parent in
    // which that would have happened.
    EXPECT_EQ("createDirPath: create dir in /Volumes/",
              errorOf([&] { createDirPath(OrboFiles::Path(std::wstring(L"/Volumes/NotMounted-tamber-test/x"))); }));
}

TEST_F(TamberResourcesFilesTest, LocksAreTiedToDomainTextAndSpec)
{
    pResourceLock held = instance->lockFile("user", "Settings/x.txt", 0);
    ASSERT_TRUE(held);
    // The lock's name joins the domain text and the escaped spec with two underscores. Escaping
    // turns '/' into "%2f", so the part after "Vantor/" stays a single file name.
    EXPECT_EQ("Vantor/user__Settings%2fx.txt", held->getName());
    EXPECT_TRUE(instance->isFileLocked("user", "Settings/x.txt"));
    // Another spelling of the domain makes another lock, so callers that want to exclude each
    // other must use the same domain text.
    EXPECT_FALSE(instance->isFileLocked("NOREDIRECTuser", "Settings/x.txt"));

    // Another process gets nothing while this one holds the lock; isFileLocked keeps none.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child cannot report through the test framework, because its results would stay in
        // its own memory. It condenses them into two flags and an exit code.
        auto other = createIOResourceInstance(f.roots);
        const bool refused = !other->lockFile("user", "Settings/x.txt", 0) && other->isFileLocked("user", "Settings/x.txt");
        const bool free = !other->isFileLocked("user", "Settings/y.txt") && other->lockFile("user", "Settings/y.txt", 0);
        // _exit ends the child at once, so it does not return into the test runner, destroy the
        // fixture it shares with the parent or run exit handlers.
        _exit(refused && free ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child held this lock when it ended without running destructors, so a lock is released
    // together with its process.
    EXPECT_TRUE(instance->lockFile("user", "Settings/y.txt", 0));
    // Dropping the handle is what releases the lock.
    held.reset();
    EXPECT_FALSE(instance->isFileLocked("user", "Settings/x.txt"));
}

TEST_F(TamberResourcesFilesTest, ExtractZipArchives)
{
    // "dir/" has an entry of its own but "dir/c/" has none, so that folder must be created from
    // the file's name.
    makeZip(user("pack.zip"), {{"a.txt", "alpha"}, {"dir/", ""}, {"dir/b.txt", "beta"}, {"dir/c/d.txt", "delta"}});
    f.write(user("out/a.txt"), "old");
    f.write(user("out/other.txt"), "other");
    // Unpacking into an existing folder replaces files of the same name and leaves the others
    // alone.
    instance->extractFile("user", "pack.zip", "user", "out");
    EXPECT_EQ("alpha", f.read(user("out/a.txt")));
    EXPECT_EQ("beta", f.read(user("out/dir/b.txt")));
    EXPECT_EQ("delta", f.read(user("out/dir/c/d.txt")));
    EXPECT_EQ("other", f.read(user("out/other.txt")));

    // A valid archive without entries creates the folder and writes nothing.
    f.write(user("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    instance->extractFile("user", "empty.zip", "user", "from-empty");
    EXPECT_TRUE(std::filesystem::is_directory(f / user("from-empty")));
    EXPECT_TRUE(std::filesystem::is_empty(f / user("from-empty")));

    // Something that is no archive is an error, not an empty success.
    f.write(user("text.zip"), "not a zip archive at all");
    const std::string failure = errorOf([&] { instance->extractFile("user", "text.zip", "user", "t"); });
    // The start and the end of the message are checked separately, which leaves the wording
    // between them open.
    EXPECT_EQ(0u, failure.find("extractFile() failed: Not a zip archive")) << failure;
    EXPECT_NE(std::string::npos, failure.find(" | source: user:text.zip | destination: user:t")) << failure;
}

TEST_F(TamberResourcesFilesTest, ZipEntriesNeverLandOutsideTheFolder)
{
    std::filesystem::create_directories(f / user("out"));
    // A link already in the target folder leads to opt, so an entry below "linked/" would leave
    // the folder without any ".." in its name.
    std::filesystem::create_symlink(f / "opt", f / user("out/linked"));
    // The bad entry always follows a good one, and the good one must not appear either, so a
    // refused archive leaves nothing half unpacked. In "a/../../evil.txt" the first ".." only
    // cancels "a"; the second one steps out of the folder.
    const struct
    {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string link;
        std::string reason;
    } cases[] = {
        {{{"good.txt", "g"}, {"../evil.txt", "e"}}, "", "zip entry would land outside the folder: ../evil.txt"},
        {{{"good.txt", "g"}, {"a/../../evil.txt", "e"}}, "", "zip entry would land outside the folder: a/../../evil.txt"},
        {{{"good.txt", "g"}, {"/abs-evil.txt", "e"}}, "", "zip entry would land outside the folder: /abs-evil.txt"},
        {{{"good.txt", "g"}, {"linked/evil.txt", "e"}}, "", "zip entry would land outside the folder: linked/evil.txt"},
        {{{"good.txt", "g"}, {"link", "/etc"}}, "link", "zip entry is a symbolic link, not unpacked: link"},
    };
    for (const auto& c : cases)
    {
        makeZip(user("bad.zip"), c.entries, c.link);
        EXPECT_EQ("extractFile() failed: " + c.reason + " | source: user:bad.zip | destination: user:out",
                  errorOf([&] { instance->extractFile("user", "bad.zip", "user", "out"); }));
        EXPECT_FALSE(f.exists(user("out/good.txt"))) << c.reason;
    }
    // These are the places a stray entry could reach: opt through the link, the domain folder one
    // level above the target, and the folder above that.
    EXPECT_FALSE(f.exists("opt/evil.txt"));
    EXPECT_FALSE(f.exists(user("evil.txt")));
    EXPECT_FALSE(f.exists("home/.local/share/Brindle/evil.txt"));
}
