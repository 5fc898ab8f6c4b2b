/*
 * Tests reading resource bytes through streams, on real files and on a fake. The file tests write
 * known bytes into a temporary folder, open them by wide path and check sequential reads,
 * positioned reads, the reported location and the errors at the bounds. The last test swaps in a
 * stream that holds no data and only counts calls, so it can claim any size and show how the
 * whole-stream helpers use the interface.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../utilities/TempFolder.h"
#include "tamber/resources/TamberResourceStream.h"
#include "utilities/OrboFilesException.h"
#include "utilities/Unicode.h"

namespace
{

class cFileOnDisk
{
public:
    explicit cFileOnDisk(const std::string& bytes) : path(folder / "f.bin")
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a test opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::wstring wide() const { return utf8ToWString(path.c_str()); }

    // Must stay declared before path: members are initialized in declaration order, and path is
    // built from folder.
    cTempFolder folder;
    std::string path;
};

/** A stream that counts the reads it is asked for. */
class cCountingStream : public iRZResourceInputStream
{
public:
    explicit cCountingStream(int64_t size) : size(size) {}
    int64_t getSize() override { return size; }
    void setPosition(int64_t) override { ++positionCalls; }
    void read(int32_t count, void* buffer) override
    {
        ++reads;
        std::fill_n(static_cast<char*>(buffer), count, 'z');
    }
    void readAt(int64_t, int32_t, void*) override { ++reads; }
    void getFileLocation(uint32_t*, uint32_t*, uint32_t, wchar_t*) override {}

    int64_t size;
    int reads = 0;
    int positionCalls = 0;
};

} // namespace

TEST(ResourceStreamTest, FileStreamReadsSeeksAndReportsItsLocation)
{
    cFileOnDisk file("0123456789");
    const pResourceInputStream stream = openFileResourceStream(file.wide());
    EXPECT_EQ(10, stream->getSize());

    char buffer[16] = {};
    stream->setPosition(3);
    stream->read(3, buffer);
    EXPECT_EQ("345", std::string(buffer, 3));
    stream->readAt(8, 2, buffer);
    EXPECT_EQ("89", std::string(buffer, 2));

    // The offset is the current position in the file; readAt did not move it.
    uint32_t high = 5, low = 5;
    wchar_t path[512];
    stream->getFileLocation(&high, &low, 511, path);
    EXPECT_EQ(0u, high);
    // Seeking to 3 and reading 3 bytes gives 6; had readAt moved the position, this would be 10.
    EXPECT_EQ(6u, low);
    EXPECT_EQ(file.wide(), std::wstring(path));

    EXPECT_ANY_THROW(stream->read(5, buffer)); // past the end
    // The position was 6 before the failed read, yet the whole text comes back, so the helper does
    // not start from the current position.
    EXPECT_EQ("0123456789", readStreamToString(*stream));
}

TEST(ResourceStreamTest, OpeningAMissingFileFails)
{
    cTempFolder folder;
    EXPECT_THROW(openFileResourceStream(utf8ToWString((folder / "none").c_str())), OrboFiles::Exception);
}

TEST(ResourceStreamTest, SizesAndPositionsBeyond32BitsReachTheirBytes)
{
    cFileOnDisk file("");
    constexpr int64_t kSize = 3ll << 30;
    ASSERT_EQ(0, truncate(file.path.c_str(), kSize)); // sparse: takes no room
    {
        std::fstream out(file.path, std::ios::in | std::ios::out | std::ios::binary);
        // 2 GiB + 5 is 2147483653, just above the largest signed 32-bit value, 2147483647.
        out.seekp((2ll << 30) + 5);
        out << "past2G";
        out.seekp(kSize - 4);
        out << "tail";
    }
    const pResourceInputStream stream = openFileResourceStream(file.wide());
    EXPECT_EQ(kSize, stream->getSize());

    char buffer[8] = {};
    stream->setPosition((2ll << 30) + 5);
    stream->read(6, buffer);
    EXPECT_EQ("past2G", std::string(buffer, 6));
    stream->readAt(kSize - 4, 4, buffer);
    EXPECT_EQ("tail", std::string(buffer, 4));
    uint32_t high = 0, low = 0;
    stream->getFileLocation(&high, &low, 0, nullptr);
    // Start 2 GiB + 5 plus the 6 bytes read; the readAt near the end leaves no mark on it.
    EXPECT_EQ((2ll << 30) + 11, (static_cast<int64_t>(high) << 32) | low);

    EXPECT_ANY_THROW(stream->setPosition(-1));
    EXPECT_ANY_THROW(stream->setPosition(kSize + 1));
    // Starts inside the file, but its fourth byte would lie one past the end.
    EXPECT_ANY_THROW(stream->readAt(kSize - 3, 4, buffer));
}

TEST(ResourceStreamTest, ReadStreamToVectorReadsWholeStreamsAndLeavesRoomForATerminator)
{
    cCountingStream empty(0);
    std::vector<char> out;
    readStreamToVector(empty, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, empty.reads);
    EXPECT_EQ("", readStreamToString(empty));

    cCountingStream five(5);
    readStreamToVector(five, out);
    EXPECT_EQ(std::vector<char>(5, 'z'), out);
    // Five bytes plus one spare, so a terminator can be appended without reallocating.
    EXPECT_GE(out.capacity(), 6u);
    EXPECT_EQ(1, five.reads);
    EXPECT_EQ(1, five.positionCalls);

    // A size no memory can hold is refused before anything is read, and out is left alone.
    for (const int64_t size : {std::numeric_limits<int64_t>::max(), int64_t(-1)})
    {
        cCountingStream huge(size);
        EXPECT_THROW(readStreamToVector(huge, out), std::length_error) << size;
        EXPECT_EQ(0, huge.reads);
        // Still the five bytes from the read above.
        EXPECT_EQ(std::vector<char>(5, 'z'), out);
    }
}
