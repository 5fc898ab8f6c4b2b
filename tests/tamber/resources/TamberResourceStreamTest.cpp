#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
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
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::wstring wide() const { return utf8ToWString(path.c_str()); }

    cTempFolder folder;
    std::string path;
};

/** A stream that counts the reads it is asked for. */
class cCountingStream : public iRZResourceInputStream
{
public:
    explicit cCountingStream(int32_t size) : size(size) {}
    int32_t getSize() override { return size; }
    void setPosition(int32_t) override { ++positionCalls; }
    void read(int32_t count, void* buffer) override
    {
        ++reads;
        std::fill_n(static_cast<char*>(buffer), count, 'z');
    }
    void readAt(int32_t, int32_t, void*) override { ++reads; }
    void getFileLocation(uint32_t*, uint32_t*, uint32_t, wchar_t*) override {}

    int32_t size;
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
    EXPECT_EQ(6u, low);
    EXPECT_EQ(file.wide(), std::wstring(path));

    EXPECT_ANY_THROW(stream->read(5, buffer)); // past the end
    EXPECT_EQ("0123456789", readStreamToString(*stream));
}

TEST(ResourceStreamTest, OpeningAMissingFileFails)
{
    cTempFolder folder;
    EXPECT_THROW(openFileResourceStream(utf8ToWString((folder / "none").c_str())), OrboFiles::Exception);
}

TEST(ResourceStreamTest, SizesBeyond32BitsReadAsZeroAndNegativePositionsFail)
{
    cFileOnDisk file("");
    ASSERT_EQ(0, truncate(file.path.c_str(), 3ll << 30)); // sparse: takes no room
    const pResourceInputStream stream = openFileResourceStream(file.wide());
    EXPECT_EQ(0, stream->getSize());
    EXPECT_ANY_THROW(stream->setPosition(-1));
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
    EXPECT_GE(out.capacity(), 6u);
    EXPECT_EQ(1, five.reads);
    EXPECT_EQ(1, five.positionCalls);
}
