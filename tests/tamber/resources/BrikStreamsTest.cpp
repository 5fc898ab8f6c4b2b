#include <gtest/gtest.h>

#include <limits>

#include <numeric>
#include <thread>

#include "BrikTestFiles.h"
#include "tamber/resources/BrikFormat.h"
#include "tamber/resources/BrikStreams.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/Exceptions.h"

namespace
{

constexpr char kFileSeek[] = "Seek error (file position unreachable)";
constexpr char kFileEnd[] = "End of file error (trying to read beyond end of file)";
constexpr char kSeek[] = "Seek error (position unreachable)";
constexpr char kEnd[] = "End of file error (trying to read beyond end of data)";
constexpr char kCrc[] = "CRC error (data is corrupt)";
constexpr char kNoRandomAccess[] = "Random access not support by stream";
constexpr char kBadLayers[] = "Invalid format (invalid composite stream format)";

std::vector<uint8_t> counting(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return data;
}

std::vector<uint8_t> readAll(iBrikInputStream& stream)
{
    std::vector<uint8_t> out(static_cast<size_t>(stream.getSize()));
    stream.setPosition(0);
    stream.read(static_cast<int32_t>(out.size()), out.data());
    return out;
}

// A layered block behind 5 unrelated bytes, opened as a composite over a window, as a pack entry is.
struct cBlockFixture
{
    explicit cBlockFixture(const std::vector<uint8_t>& block) : file(withLead(block)), window(file.stream.get(), 5, static_cast<int64_t>(block.size())), composite(&window) {}
    static std::vector<uint8_t> withLead(const std::vector<uint8_t>& block)
    {
        std::vector<uint8_t> bytes{9, 9, 9, 9, 9};
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.push_back(9);
        return bytes;
    }
    cBrikTestFile file;
    cBrikPartialInputStream window;
    cBrikCompositeInputStream composite;
};

} // namespace

TEST(BrikStreamsTest, FileStreamSeekAndReadRules)
{
    const auto data = counting(100);
    cBrikTestFile f(data);
    cBrikFileInputStream& s = *f.stream;
    EXPECT_EQ(100, s.getSize());
    EXPECT_EQ(0, s.getPosition());
    EXPECT_EQ(f.path.toString(), s.getPath().toString());

    s.setPosition(10);
    uint8_t buffer[20];
    s.read(5, buffer);
    EXPECT_EQ(15, s.getPosition());
    EXPECT_EQ(15, s.getFileOffset());
    EXPECT_EQ(data[12], buffer[2]);

    s.readAt(90, 10, buffer); // the last bytes, position untouched
    EXPECT_EQ(data[99], buffer[9]);
    EXPECT_EQ(15, s.getPosition());

    s.setPosition(100); // the end is a valid position
    expectBrikError<xRZEOFException>([&] { s.setPosition(101); }, kFileSeek);
    expectBrikError<xRZEOFException>([&] { s.setPosition(-1); }, kFileSeek);
    expectBrikError<xRZEOFException>([&] { s.read(1, buffer); }, kFileEnd);
    expectBrikError<xRZEOFException>([&] { s.readAt(95, 6, buffer); }, kFileEnd);
    expectBrikError<xRZEOFException>([&] { s.readAt(0, -1, buffer); }, kFileEnd);
    EXPECT_EQ(100, s.getPosition()); // failed calls keep the position

    cBrikFileInputStream other(f.path, f.file.get());
    EXPECT_NE(s.getId(), other.getId());
    EXPECT_EQ(0, other.getPosition()); // positions belong to each stream
}

TEST(BrikStreamsTest, WindowSeekAndReadRules)
{
    const auto data = counting(100);
    cBrikTestFile f(data);
    cBrikPartialInputStream w(f.stream.get(), 20, 30);
    EXPECT_EQ(30, w.getSize());
    EXPECT_EQ(0, w.getPosition()); // making the window moved the parent to its start
    EXPECT_EQ(20, w.getFileOffset());

    uint8_t buffer[40];
    w.setPosition(25);
    w.read(5, buffer);
    EXPECT_EQ(data[45], buffer[0]);
    EXPECT_EQ(30, w.getPosition());
    w.readAt(0, 30, buffer);
    EXPECT_EQ(data[20], buffer[0]);
    EXPECT_EQ(data[49], buffer[29]);
    EXPECT_EQ(30, w.getPosition());

    expectBrikError<xRZEOFException>([&] { w.setPosition(31); }, kSeek);
    expectBrikError<xRZEOFException>([&] { w.setPosition(-1); }, kSeek);
    expectBrikError<xRZEOFException>([&] { w.read(1, buffer); }, kEnd);
    expectBrikError<xRZEOFException>([&] { w.readAt(1, 30, buffer); }, kEnd);
    expectBrikError<xRZEOFException>([&] { w.readAt(-1, 1, buffer); }, kSeek);
    expectBrikError<xRZEOFException>([&] { cBrikPartialInputStream(f.stream.get(), 0, -1); }, kSeek);
    expectBrikError<xRZEOFException>([&] { cBrikPartialInputStream(f.stream.get(), 101, 0); }, kFileSeek);

    // A window must lie inside its parent: one reaching past it (a forged or damaged size) is refused
    // when it is made, not found out when its missing bytes are read.
    for (const int64_t size : {int64_t(11), int64_t(1) << 56, std::numeric_limits<int64_t>::max()})
        expectBrikError<xRZEOFException>([&] { cBrikPartialInputStream(f.stream.get(), 90, size); }, kSeek);
    cBrikPartialInputStream last(f.stream.get(), 90, 10);
    last.readAt(0, 10, buffer);
    EXPECT_EQ(data[99], buffer[9]);
    // A window in a window is held to the inner bounds and reports the inner form of the errors.
    expectBrikError<xRZEOFException>([&] { cBrikPartialInputStream(&w, 10, 21); }, kSeek);
    cBrikPartialInputStream inner(&w, 10, 20);
    inner.setPosition(0);
    expectBrikError<xRZEOFException>([&] { inner.read(21, buffer); }, kEnd);
}

TEST(BrikStreamsTest, WindowNeverReadsBeforeItsStartWhenThisThreadDidNotPositionIt)
{
    cBrikTestFile f(counting(100));
    cBrikPartialInputStream w(f.stream.get(), 20, 30);
    f.stream->setPosition(5); // this thread's position now lies before the window
    EXPECT_EQ(-15, w.getPosition());
    uint8_t buffer[4];
    expectBrikError<xRZEOFException>([&] { w.read(4, buffer); }, kSeek);
}

TEST(BrikStreamsTest, CompositeDecodesEveryLayerCombination)
{
    const auto data = counting(200000); // more than one 64 KiB chunk
    for (const std::string layers : {"", "C", "c", "x", "xC", "Cx", "cx", "xc", "xCx", "CC"})
    {
        SCOPED_TRACE(layers);
        cBlockFixture b(encodeBrikLayeredBlock(layers, data));
        EXPECT_EQ(static_cast<int64_t>(data.size()), b.composite.getSize());
        EXPECT_EQ(data, readAll(b.composite));
        EXPECT_EQ(static_cast<int64_t>(data.size()), b.composite.getPosition());
        EXPECT_EQ(b.file.path.toString(), b.composite.getPath().toString());
        // Seeking works in every combination, backwards too.
        for (int64_t p : {int64_t{150000}, int64_t{3}, int64_t{65535}})
        {
            uint8_t chunk[100];
            b.composite.setPosition(p);
            b.composite.read(100, chunk);
            ASSERT_TRUE(std::equal(chunk, chunk + 100, data.begin() + p)) << p;
        }
    }
}

TEST(BrikStreamsTest, RandomAccessOnlyWithoutLayers)
{
    const auto data = counting(50);
    cBlockFixture plain(encodeBrikLayeredBlock("", data));
    uint8_t buffer[10];
    plain.composite.readAt(40, 10, buffer);
    EXPECT_TRUE(std::equal(buffer, buffer + 10, data.begin() + 40));
    EXPECT_EQ(1, plain.composite.getFileOffset()); // readAt left the position at the payload's start

    for (const std::string layers : {"c", "x", "xC"})
    {
        cBlockFixture b(encodeBrikLayeredBlock(layers, data));
        expectBrikError<xRZException>([&] { b.composite.readAt(0, 1, buffer); }, kNoRandomAccess);
    }
}

TEST(BrikStreamsTest, DescriptorErrors)
{
    auto unterminated = brikBytes("Cx");
    auto unknown = encodeBrikLayeredBlock("", brikBytes("data"));
    unknown.insert(unknown.begin(), 'Q');
    auto tooMany = encodeBrikLayeredBlock("", brikBytes("data"));
    tooMany.insert(tooMany.begin(), kBrikMaxLayers + 1, 'x');
    const std::vector<uint8_t> shortFrame{'C', 0, 1, 2, 3}; // a CRC frame of 3 bytes

    struct Case
    {
        const char* label;
        std::vector<uint8_t> block;
        const char* message;
        bool eof;
    };
    const Case cases[] = {
        {"unterminated", unterminated, kEnd, true},
        {"empty block", {}, kEnd, true},
        {"unknown layer", unknown, kBadLayers, false},
        {"too many layers", tooMany, kBadLayers, false},
        {"CRC frame under 4 bytes", shortFrame, kSeek, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        cBlockFixture b(c.block);
        if (c.eof)
            expectBrikError<xRZEOFException>([&] { b.composite.getSize(); }, c.message);
        else
            expectBrikError<xRZFormatException>([&] { b.composite.getSize(); }, c.message);
    }

    // The largest descriptor allowed still opens.
    cBlockFixture most(encodeBrikLayeredBlock(std::string(kBrikMaxLayers, 'x'), brikBytes("data")));
    EXPECT_EQ(brikBytes("data"), readAll(most.composite));
}

TEST(BrikStreamsTest, OneFlippedByteIsCaughtByTheCRCLayer)
{
    const auto data = counting(100000);
    for (const std::string layers : {"C", "c", "xC", "Cx"})
    {
        const auto sound = encodeBrikLayeredBlock(layers, data);
        // A byte of the data, and a byte of the stored CRC (the last 4 bytes for an outer CRC frame).
        for (size_t at : {layers.size() + 1 + 777, sound.size() - 2})
        {
            SCOPED_TRACE(layers + " flip at " + std::to_string(at));
            auto broken = sound;
            broken[at] ^= 0x20;
            cBlockFixture b(broken);
            if (layers.find('C') != std::string::npos)
            {
                // Checked when opened: the first operation of any kind fails.
                expectBrikError<xRZFormatException>([&] { b.composite.getSize(); }, kCrc);
                continue;
            }
            // Checked as read: everything before the end reads, the end reports.
            std::vector<uint8_t> out(data.size());
            b.composite.setPosition(0);
            b.composite.read(static_cast<int32_t>(out.size() - 1), out.data());
            expectBrikError<xRZFormatException>([&] { b.composite.read(1, out.data()); }, kCrc);
        }
    }
}

TEST(BrikStreamsTest, CRCLayerChecksBytesSkippedByTheReaderAndStopsAtItsEnd)
{
    const auto data = counting(200000);
    // A reader that starts in the middle still gets a check over the whole data.
    cBlockFixture sound(encodeBrikLayeredBlock("c", data));
    std::vector<uint8_t> tail(50000);
    sound.composite.setPosition(150000);
    sound.composite.read(50000, tail.data());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + 150000));
    EXPECT_EQ(200000, sound.composite.getPosition()); // the stored CRC is not part of the data
    sound.composite.read(0, tail.data());             // at the end, nothing more to read or check

    // Bytes read before are read again without a new check; nothing goes past the end.
    sound.composite.setPosition(10);
    sound.composite.read(5, tail.data());
    EXPECT_EQ(data[10], tail[0]);
    uint8_t one;
    sound.composite.setPosition(200000);
    expectBrikError<xRZEOFException>([&] { sound.composite.read(1, &one); }, kEnd);

    // A corrupt byte in the part the reader skipped is still found.
    auto broken = encodeBrikLayeredBlock("c", data);
    broken[2 + 1000] ^= 1;
    cBlockFixture b(broken);
    b.composite.setPosition(150000);
    expectBrikError<xRZFormatException>([&] { b.composite.read(50000, tail.data()); }, kCrc);
}

TEST(BrikStreamsTest, ConcurrentThreadsReadOneStreamAtTheirOwnPositions)
{
    const auto data = counting(300000);
    for (const std::string layers : {"", "x"})
    {
        SCOPED_TRACE(layers);
        cBlockFixture b(encodeBrikLayeredBlock(layers, data));
        std::atomic<int> mismatches{0};
        // Both threads start with the composite unopened, then read different parts in small
        // interleaved steps; each keeps its own position in the file stream below.
        auto reader = [&](int64_t start) {
            b.composite.setPosition(start);
            std::vector<uint8_t> chunk(97);
            for (int64_t p = start; p + 97 <= start + 100000; p += 97)
            {
                b.composite.read(97, chunk.data());
                if (!std::equal(chunk.begin(), chunk.end(), data.begin() + p) || b.composite.getPosition() != p + 97)
                    ++mismatches;
            }
        };
        std::thread first(reader, 0);
        std::thread second(reader, 150000);
        first.join();
        second.join();
        EXPECT_EQ(0, mismatches.load());
    }
}
