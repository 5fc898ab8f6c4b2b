/*
 * Tests three kinds of file object against a real temporary folder: one that reads at given
 * positions, one that also writes and extends, and one that writes to a temporary file and puts it
 * in the target's place on commit. The results are checked from outside through plain streams,
 * folder counts and file modes. The last test kills writing child processes at different moments
 * to show that the target is never seen half written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.h"
#include "utilities/OrboFiles.h"

using namespace OrboFiles;

namespace
{

// Widens byte by byte, so it suits ASCII paths only.
std::wstring wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

void writeFile(const std::string& path, const std::string& contents)
{
    // The temporary stream is destroyed at the end of this statement, so the data is written out
    // and the file closed before the function returns.
    std::ofstream(path, std::ios::binary) << contents;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t countItems(const std::string& folder)
{
    std::vector<Path> items;
    Path(wide(folder)).listDirectory(items, ListOptions());
    return items.size();
}

// Runs body and returns the text and code of the library's exception. Other exception types pass
// through.
template <typename Body>
std::pair<std::string, int32_t> failure(Body body)
{
    try
    {
        body();
    }
    catch (const Exception& e)
    {
        return {e.what(), e.code()};
    }
    return {"nothing thrown", 0};
}

// Each byte equals its own position, so the content read shows where it was read from.
std::string digits100()
{
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += static_cast<char>(i);
    return data;
}

} // namespace

TEST(ReadOnlyFileTest, ReadsAtPositions)
{
    cTempFolder temp;
    writeFile(temp / "d.bin", digits100());
    const ReadOnlyFile file(Path(wide(temp / "d.bin")), false);
    EXPECT_EQ(100, file.getSize());

    char buffer[128] = {};
    file.read(10, 5, buffer);
    EXPECT_EQ(0, memcmp(buffer, "\x0a\x0b\x0c\x0d\x0e", 5));
    file.read(100, 0, buffer); // count 0 at the end succeeds

    struct Case
    {
        int64_t position;
        int32_t count, expected;
    };
    // The result is the smaller of the count and the bytes left, and 0 at or beyond the end: 100
    // bytes asked for at 90 give 10.
    for (const Case c : {Case{90, 100, 10}, Case{0, 100, 100}, Case{100, 10, 0}, Case{500, 10, 0}, Case{5, 0, 0}})
        EXPECT_EQ(c.expected, file.readSome(c.position, c.count, buffer)) << c.position << "+" << c.count;
    EXPECT_EQ(10, file.readSome(90, 100, buffer));
    EXPECT_EQ(90, buffer[0]);

    // Unlike readSome, read treats a short result as an error, even when some of the bytes exist,
    // as with 10 bytes at 95.
    const auto [text, code] = failure([&] { file.read(100, 1, buffer); });
    EXPECT_EQ("Error reading from file : " + temp.path() + "/d.bin [-39]", text);
    EXPECT_EQ(kEndOfFileCode, code);
    EXPECT_EQ(kEndOfFileCode, failure([&] { file.read(95, 10, buffer); }).second);
    EXPECT_EQ(EINVAL, failure([&] { file.readSome(0, -1, buffer); }).second);
}

TEST(ReadOnlyFileTest, OpenFailures)
{
    cTempFolder temp;
    EXPECT_EQ(std::make_pair("Error opening file : " + temp.path() + "/missing [-43]", int32_t(kFileNotFoundCode)),
              failure([&] { ReadOnlyFile(Path(wide(temp / "missing")), true); }));
    EXPECT_EQ(EISDIR, failure([&] { ReadOnlyFile(Path(wide(temp.path())), true); }).second);
    EXPECT_EQ(kFileNotFoundCode, failure([&] { ReadWriteFile(Path(wide(temp / "missing")), true, true); }).second);
}

TEST(ReadOnlyFileTest, ConcurrentReadsFromOneFile)
{
    cTempFolder temp;
    std::string data(1 << 16, 0);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    writeFile(temp / "d.bin", data);
    const ReadOnlyFile file(Path(wide(temp / "d.bin")), false);

    // The threads only count mismatches; the assertion waits until they have joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            char buffer[257];
            for (int i = 0; i < 500; ++i)
            {
                // The modulus leaves room for a full buffer: the highest position is 65278, and
                // 65278 + 257 is still inside the 65536 bytes.
                const int64_t position = (i * 131 + t * 977) % (data.size() - sizeof buffer);
                file.read(position, sizeof buffer, buffer);
                if (memcmp(buffer, data.data() + position, sizeof buffer) != 0)
                    ++mismatches;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(ReadWriteFileTest, WritesAtPositionsAndExtends)
{
    cTempFolder temp;
    writeFile(temp / "w.bin", "abcdef");
    ReadWriteFile file(Path(wide(temp / "w.bin")), true, true);
    file.write(1, 2, "XY");
    file.write(10, 3, "xyz");
    file.write(3, 0, nullptr);
    EXPECT_EQ(13, file.getSize());
    char buffer[4] = {};
    file.read(10, 3, buffer);
    EXPECT_STREQ("xyz", buffer);
    // The gap from 6 to 9 reads as zeros. The explicit length 13 is needed because the literal
    // would otherwise end at its first zero byte.
    EXPECT_EQ(std::string("aXYdef\0\0\0\0xyz", 13), readFile(temp / "w.bin"));
    EXPECT_EQ(EINVAL, failure([&] { file.write(-1, 1, "a"); }).second);
}

TEST(ExchangingFileTest, UncommittedLeavesTargetAndNoTemporary)
{
    cTempFolder temp;
    writeFile(temp / "t.txt", "old");
    {
        ExchangingFile file(Path(wide(temp / "t.txt")), FileAttributes());
        file.write(0, 3, "new");
        // The target and the temporary. Both lie in one folder, and so on one file system, which a
        // POSIX rename requires.
        EXPECT_EQ(2u, countItems(temp.path()));
        EXPECT_EQ(0, file.getPath().getParent().compare(Path(wide(temp.path()))));
    }
    EXPECT_EQ("old", readFile(temp / "t.txt"));
    EXPECT_EQ(1u, countItems(temp.path()));
}

TEST(ExchangingFileTest, CommitCreatesOrReplacesTarget)
{
    cTempFolder temp;
    const Path target(wide(temp / "t.txt"));

    // Target missing: created under its name.
    {
        ExchangingFile file(target, FileAttributes());
        file.write(0, 5, "first");
        file.commit();
        // An empty target marks the object as committed, which is what lets the second commit do
        // nothing.
        EXPECT_TRUE(file.getTarget().isEmpty());
        file.commit(); // does nothing
    }
    EXPECT_EQ("first", readFile(temp / "t.txt"));
    EXPECT_EQ(1u, countItems(temp.path()));

    // Existing target: replaced whole, permissions kept, no temporary left.
    chmod((temp / "t.txt").c_str(), 0604);
    {
        ExchangingFile file(target, FileAttributes());
        file.write(0, 2, "2!");
        EXPECT_EQ("first", readFile(temp / "t.txt")); // readers see the old file until commit
        file.commit();
        char buffer[2];
        file.read(0, 2, buffer); // still readable after commit
        EXPECT_EQ(0, memcmp(buffer, "2!", 2));
    }
    // The new content is shorter than the old, so a target overwritten in place would still end in
    // "rst".
    EXPECT_EQ("2!", readFile(temp / "t.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((temp / "t.txt").c_str(), &st));
    // 0604 is not what a new file gets under a usual umask, so it must have been carried over from
    // the old target.
    EXPECT_EQ(0604u, st.st_mode & 0777);
    EXPECT_EQ(1u, countItems(temp.path()));
}

TEST(ExchangingFileTest, FailedCommitKeepsTargetAndCleansUp)
{
    cTempFolder temp;
    mkdir((temp / "dir").c_str(), 0700);
    writeFile(temp / "dir/inside", "keep");
    {
        // A folder in the way cannot be replaced by a file.
        ExchangingFile file(Path(wide(temp / "dir")), FileAttributes());
        file.write(0, 1, "x");
        const auto [text, code] = failure([&] { file.commit(); });
        EXPECT_EQ(0u, text.find("Error committing file : " + temp.path() + "/dir/tmp")) << text;
        EXPECT_NE(0, code);
        // After a failed commit the target stays set, in contrast to a successful one.
        EXPECT_FALSE(file.getTarget().isEmpty());
    }
    EXPECT_EQ("keep", readFile(temp / "dir/inside"));
    EXPECT_EQ(1u, countItems(temp / "dir"));
    EXPECT_EQ(0, failure([&] { ExchangingFile(Path(wide(temp / "none/t")), FileAttributes()); }).second);
}

// A writer killed at any moment leaves the target wholly old or wholly new.
TEST(ExchangingFileTest, KilledWriterLeavesTargetWholeOldOrNew)
{
    cTempFolder temp;
    const std::string target = temp / "data.bin";
    const std::string oldData(1 << 16, 'A');
    // 69632 bytes, exactly 17 pieces of 4096. Old and new data differ in both length and content,
    // so a mixture matches neither.
    const std::string newData((1 << 16) + 4096, 'B');
    int sawOld = 0, sawNew = 0;

    const int rounds = 24; // the last one is not killed
    for (int round = 0; round <= rounds; ++round)
    {
        // Restores the old content each round, because a writer in an earlier round may have
        // finished its commit.
        writeFile(target, oldData);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(ready[0]);
            ExchangingFile file{Path(wide(target)), FileAttributes()};
            const char go = 1;
            // Sent once the temporary exists, so the parent's delay is measured from the start of
            // writing.
            if (::write(ready[1], &go, 1) != 1)
                _exit(2);
            // Slowly, in 17 pieces of 4096 bytes.
            for (size_t done = 0; done < newData.size(); done += 4096)
            {
                file.write(static_cast<int64_t>(done), 4096, newData.data() + done);
                usleep(1000);
            }
            file.commit();
            // Leaves without running the test framework's exit code a second time in the child.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 instead of blocking for good.
        close(ready[1]);
        char go = 0;
        ASSERT_EQ(1, read(ready[0], &go, 1));
        close(ready[0]);
        if (round < rounds)
        {
            // The delays run from 0 to 34.5 ms, while the child sleeps at least 17 ms before it
            // commits, so the kills fall on both sides of that point.
            usleep(static_cast<useconds_t>(round * 1500)); // from at once to about the commit
            kill(child, SIGKILL);
        }
        int status = 0;
        // Waiting until the child is gone ensures that nothing changes the target while it is
        // read.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        if (round == rounds)
        {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const std::string now = readFile(target);
        if (now == oldData)
            ++sawOld;
        else if (now == newData)
            ++sawNew;
        else
            FAIL() << "round " << round << ": target is " << now.size() << " bytes of mixed data";
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0); // at least the writer that was let finish
}
