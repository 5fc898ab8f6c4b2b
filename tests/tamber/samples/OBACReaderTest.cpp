/*
 * Exercises cOBACReader on small files built in memory, from the header and cluster table through
 * loading to decoded samples. A test shapes a cFile, write turns it into bytes, and the reader
 * opens them through a stream that counts its positioned reads and can be told to fail. A cluster
 * is 32 blocks of 64 frames, 2048 in all, and is loaded before its blocks are decoded. The reader
 * also keeps, for each cluster, whether it is resident and how urgently it is wanted, and the
 * request, concurrency and failure tests check that state through return values and read counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tamber/samples/OBACReader.h"
#include "utilities/Exceptions.h"
#include "OBACTestFiles.h"

using namespace OBACTest;

namespace
{
// The worked example's stereo block (mid codes 15, 0, 8, 7, then 0; side codes 8).
std::vector<uint8_t> stereoBlock(uint8_t midGain = 0x1E)
{
    cChannelCodes mid, side;
    mid.gainIndex = midGain;
    mid.codes = std::vector<int>(64, 0);
    mid.codes[0] = 15;
    mid.codes[2] = 8;
    mid.codes[3] = 7;
    side.codes = std::vector<int>(64, 8);
    return packBlock(1, mid, 1, side);
}

// A mono 4-bit cluster whose block b holds code (b % 16) in every frame.
cCluster rampCluster(float peak)
{
    cCluster cluster;
    cluster.midCodec = 1;
    // The peak is simply handed in and not worked out from the codes, so tests can rank clusters
    // as they like without touching the audio.
    cluster.peak = peak;
    for (int b = 0; b < 32; ++b)
    {
        cChannelCodes mid;
        // One code for the whole block makes each sample tell which block it came from. Blocks 16
        // apart share a code, so block 0 and block 16 look alike. A block is 34 bytes and the
        // cluster 32 * 34 = 1088.
        mid.codes = std::vector<int>(64, b % 16);
        const std::vector<uint8_t> block = packBlock(1, mid, 0, {});
        cluster.bytes.insert(cluster.bytes.end(), block.begin(), block.end());
    }
    return cluster;
}

// The sample rampCluster's block decodes to at gain 1 and offset 0: block 0 gives -7.5 / 16 =
// -0.46875, and block 31, holding code 15, gives 0.46875.
float rampValue(int block)
{
    return (float(block % 16) - 7.5f) / 16.0f;
}

// A negative frameCount means full clusters, so a test that needs a negative count in the header
// has to set the field afterwards. Peaks rise by 0.1 per cluster, which makes the last one the
// loudest.
cFile monoFile(int version, int clusters, int32_t frameCount = -1)
{
    cFile file;
    file.version = version;
    file.frameCount = frameCount >= 0 ? frameCount : clusters * 2048;
    for (int i = 0; i < clusters; ++i)
        file.clusters.push_back(rampCluster(0.1f * float(i + 1)));
    return file;
}

std::unique_ptr<cOBACReader> open(const std::vector<uint8_t>& bytes, std::shared_ptr<cMemoryStream> pre = nullptr)
{
    return std::make_unique<cOBACReader>(streamOf(bytes), pre);
}

// Turns the outcome of opening a file into text that can be compared. Nothing is loaded or
// decoded, so a refusal has to come from the constructor. The handler for the format exception
// stands first, as handlers are tried in order, and other exceptions get the prefix "plain:" so
// that the two kinds cannot be confused.
std::string refusal(const cFile& file)
{
    try
    {
        open(write(file));
    }
    catch (const xRZFormatException& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("plain:") + e.what();
    }
    return "accepted";
}
} // namespace

TEST(OBACReaderTest, HeaderOfBothVersions)
{
    for (int version : {1, 2})
    {
        // 2049 frames are one more than a cluster holds, so a second cluster is needed. decodeAll
        // still returns whole clusters, 4096 samples, and does not cut the result to the frame
        // count.
        cFile file = monoFile(version, 2, 2049);
        file.sampleRate = 48000.0f;
        const auto reader = open(write(file));
        EXPECT_TRUE(reader->isMono());
        EXPECT_EQ(48000.0f, reader->getSampleRate());
        EXPECT_EQ(2049, reader->getFrameCount());
        EXPECT_EQ(2, reader->getClusterCount());
        EXPECT_EQ(1, reader->getLoudestCluster());
        EXPECT_FLOAT_EQ(0.2f, reader->getClusterPeak(1));
        const std::vector<float> all = reader->decodeAll(false);
        ASSERT_EQ(4096u, all.size());
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(rampValue(int(i % 2048) / 64), all[i]) << "version " << version << " frame " << i;
    }
}

TEST(OBACReaderTest, StereoDecodeAllPlanarAndMixed)
{
    cFile file;
    file.version = 2;
    file.channels = 2;
    file.frameCount = 2049;
    file.clusters = {repeatedCluster(1, 1, stereoBlock()), repeatedCluster(1, 1, stereoBlock())};
    const std::vector<uint8_t> bytes = write(file);
    const std::vector<float> planar = open(bytes)->decodeAll(false);
    // Two clusters of 2048 frames for two channels make 8192 samples, with the whole left channel
    // in 0 to 4095 and the right from 4096 on. Index 4096 + 2048 + 3 is therefore frame 3 of the
    // right channel's second cluster.
    ASSERT_EQ(8192u, planar.size());
    // Worked example: left 0.5, -0.4375, 0.0625, 0.0 and right 0.4375, -0.5, 0.0, -0.0625.
    EXPECT_EQ(0.5f, planar[0]);
    EXPECT_EQ(-0.4375f, planar[1]);
    EXPECT_EQ(0.0625f, planar[2048 + 64 + 2]) << "second cluster, second block";
    EXPECT_EQ(0.4375f, planar[4096]);
    EXPECT_EQ(-0.5f, planar[4097]);
    EXPECT_EQ(-0.0625f, planar[4096 + 2048 + 3]);

    const std::vector<float> mixed = open(bytes)->decodeAll(true);
    ASSERT_EQ(4096u, mixed.size());
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ((planar[i] + planar[4096 + i]) * 0.5f, mixed[i]) << i;
}

TEST(OBACReaderTest, MixingAMonoFileChangesNothing)
{
    const std::vector<uint8_t> bytes = write(monoFile(1, 2));
    EXPECT_EQ(open(bytes)->decodeAll(false), open(bytes)->decodeAll(true));
}

TEST(OBACReaderTest, NoFramesReadsNoTable)
{
    cFile file = monoFile(2, 0, 0);
    // With frames present this offset is refused, so opening the file shows that the table is not
    // looked at. The loudest cluster is then 0 although no cluster exists, so the count has to be
    // checked before that index is used.
    file.tableOffsetOverride = 1 << 30; // would be outside the file
    const auto reader = open(write(file));
    EXPECT_EQ(0, reader->getClusterCount());
    EXPECT_EQ(0, reader->getLoudestCluster());
    EXPECT_TRUE(reader->decodeAll(false).empty());
}

TEST(OBACReaderTest, EqualPeaksKeepTheEarlierCluster)
{
    cFile file = monoFile(2, 4);
    file.clusters[0].peak = 0.3f;
    file.clusters[1].peak = 0.9f;
    file.clusters[2].peak = 0.9f;
    file.clusters[3].peak = 0.2f;
    // Clusters 1 and 2 tie at 0.9, so the search may replace its best only for a strictly greater
    // peak.
    EXPECT_EQ(1, open(write(file))->getLoudestCluster());
}

TEST(OBACReaderTest, SilentClusterOwnsNoBytesAndDecodesToZeros)
{
    cFile file = monoFile(1, 3);
    file.clusters[1] = cCluster{};
    auto stream = streamOf(write(file));
    cOBACReader reader(stream, nullptr);
    // The load counts as done and returns true even though there is nothing to fetch.
    EXPECT_TRUE(reader.loadCluster(1));
    EXPECT_EQ(0, stream->readAtCalls.load()) << "a silent cluster reads nothing";
    // The buffers start at 7 to prove that the zeros are written, and to both channels.
    std::vector<float> left(2048, 7.0f), right(2048, 7.0f);
    EXPECT_EQ(32, reader.decodeBlocks(1, 0, 32, left.data(), right.data()));
    EXPECT_EQ(std::vector<float>(2048, 0.0f), left);
    EXPECT_EQ(std::vector<float>(2048, 0.0f), right);
    const std::vector<float> all = reader.decodeAll(false);
    // A silent cluster still takes up its 2048 frames: sample 2047 is the end of cluster 0, in
    // block 31, and cluster 2 starts at 4096 as usual.
    EXPECT_EQ(rampValue(31), all[2047]);
    EXPECT_EQ(0.0f, all[2048 + 100]);
    EXPECT_EQ(rampValue(0), all[4096]);
}

TEST(OBACReaderTest, DecodeBlocksCountsAndStartsAnywhere)
{
    const auto reader = open(write(monoFile(1, 1)));
    reader->loadCluster(0);
    std::vector<float> run(32 * 64), right(32 * 64);
    // Asking for 40 blocks must stop at the cluster's 32, which is all the buffers hold. In the
    // same way 5 blocks from block 30 give 2. The return value is the number of blocks written.
    EXPECT_EQ(32, reader->decodeBlocks(0, 0, 40, run.data(), right.data()));
    for (int k : {0, 5, 31})
    {
        // A block decoded alone must equal the same block within the run, so nothing may carry
        // over from the block before it.
        std::vector<float> alone(64), aloneRight(64);
        EXPECT_EQ(1, reader->decodeBlocks(0, k, 1, alone.data(), aloneRight.data()));
        EXPECT_EQ(std::vector<float>(run.begin() + 64 * k, run.begin() + 64 * (k + 1)), alone) << "block " << k;
    }
    std::vector<float> tail(5 * 64), tailRight(5 * 64);
    EXPECT_EQ(2, reader->decodeBlocks(0, 30, 5, tail.data(), tailRight.data()));
    EXPECT_EQ(0, reader->decodeBlocks(0, 3, 0, tail.data(), tailRight.data()));
}

TEST(OBACReaderTest, LoadReadsEachClusterOnceFromTheCoveringStream)
{
    // Version 1 with its table before the data, so that the companion (the
    // file's head) holds the header, the table and the first cluster only.
    cFile file = monoFile(1, 3);
    file.tableBeforeData = true;
    const size_t clusterBytes = file.clusters[0].bytes.size();
    const std::vector<uint8_t> bytes = write(file);
    auto main = streamOf(bytes);
    // The companion is cut after the 32-byte header, three 16-byte table entries, the 1088 bytes
    // of cluster 0 and 10 bytes more, 1178 in all. It thus ends inside cluster 1, which decodeAll
    // below must still get whole.
    auto pre = streamOf(bytes, 32 + 3 * 16 + clusterBytes + 10);
    cOBACReader reader(main, pre);
    EXPECT_TRUE(reader.loadCluster(0));
    EXPECT_EQ(1, pre->readAtCalls.load());
    EXPECT_EQ(0, main->readAtCalls.load());
    EXPECT_TRUE(reader.loadCluster(2));
    EXPECT_EQ(1, main->readAtCalls.load()) << "past the companion's end: the main stream";
    // The return value says whether this call did the loading, so a second load of the same
    // cluster gives false without being an error.
    EXPECT_FALSE(reader.loadCluster(0));
    EXPECT_EQ(1, pre->readAtCalls.load()) << "a resident cluster reads nothing";
    // Cluster 1 has not been loaded yet, which spoils the range of three. The empty range starting
    // at that same cluster counts as resident.
    EXPECT_FALSE(reader.isRangeResident(0, 3));
    EXPECT_TRUE(reader.isRangeResident(2, 1));
    EXPECT_TRUE(reader.isRangeResident(1, 0));

    // The table before the data: the data runs to the end of the whole file,
    // and every cluster decodes (the companion holds only the head).
    const std::vector<float> all = reader.decodeAll(false);
    ASSERT_EQ(3u * 2048u, all.size());
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(rampValue(int(i % 2048) / 64), all[i]) << i;
}

TEST(OBACReaderTest, RequestClustersTrimsTheRun)
{
    const auto reader = open(write(monoFile(2, 8)));
    reader->loadCluster(0);
    reader->loadCluster(1);
    // The three values are passed in and changed by the call: first and count describe the run,
    // extra the clusters after it, and a lower first argument is more urgent. Here the run 0 to 3
    // loses the resident clusters 0 and 1 and becomes 2 to 3, while the extra part, 4 and 5, stays
    // two long.
    int32_t first = 0, count = 4, extra = 2;
    EXPECT_TRUE(reader->requestClusters(3, first, count, extra));
    EXPECT_EQ(2, first) << "moved past the resident clusters";
    EXPECT_EQ(2, count);
    EXPECT_EQ(2, extra);

    // Clusters 2..5 are wanted at 3 now: a less urgent run over them is left
    // to the loader, one as urgent still counts.
    first = 2, count = 2, extra = 5;
    EXPECT_FALSE(reader->requestClusters(4, first, count, extra));
    // The run and its extra part also reached clusters 6 and 7, which had not been requested
    // before, but with the run itself used up the call gives false and drops the extra part.
    EXPECT_EQ(0, extra);
    first = 2, count = 2, extra = 0;
    EXPECT_TRUE(reader->requestClusters(3, first, count, extra));
    EXPECT_EQ(2, first);
    // A more urgent request lowers them, and later requests move past them.
    EXPECT_TRUE(reader->requestClusters(1, first, count, extra));
    // Clusters 2 and 3 are now wanted at 1, more urgent than this request at 2, so they are
    // skipped. Cluster 4 is wanted only at 3, so it remains as a run of one.
    first = 2, count = 3, extra = 0;
    EXPECT_TRUE(reader->requestClusters(2, first, count, extra));
    EXPECT_EQ(4, first);
    EXPECT_EQ(1, count);

    // A run past the table is cut to it; one resident to its end gives false.
    first = 6, count = 10, extra = 10;
    // The table ends at 8 clusters, so from cluster 6 only two of the ten remain and no room is
    // left for extra ones.
    EXPECT_TRUE(reader->requestClusters(4, first, count, extra));
    EXPECT_EQ(6, first);
    EXPECT_EQ(2, count);
    EXPECT_EQ(0, extra);
    first = 0, count = 2, extra = 3;
    EXPECT_FALSE(reader->requestClusters(1, first, count, extra));
    EXPECT_EQ(0, extra);
    EXPECT_EQ(0, count);
    first = 9, count = 2, extra = 3;
    EXPECT_FALSE(reader->requestClusters(1, first, count, extra)) << "a run that starts past the table";
}

TEST(OBACReaderTest, RefusesMalformedFiles)
{
    struct cCase
    {
        const char* name;
        cFile file;
        std::string expected;
    };
    std::vector<cCase> cases;
    // Each case starts from a fresh valid file of three clusters and changes it in one respect, so
    // the expected message belongs to that change alone.
    auto add = [&](const char* name, int version, auto change, std::string expected) {
        cFile file = monoFile(version, 3);
        change(file);
        cases.push_back({name, file, expected});
    };
    for (int v : {1, 2})
    {
        // A wrong channel count and a negative cluster offset come out as a plain exception, the
        // other cases as the format exception with its own text.
        add("neither magic", v, [](cFile& f) { f.badMagic = true; }, "Invalid data format");
        add("three channels", v, [](cFile& f) { f.channels = 3; }, "plain:std::exception");
        add("no channels", v, [](cFile& f) { f.channels = 0; }, "plain:std::exception");
        add("negative frame count", v, [](cFile& f) { f.frameCount = -5; }, "OBAC frame count is negative");
        add("negative cluster offset", v, [](cFile& f) { f.clusters[1].offsetOverride = INT32_MIN; },
            "plain:std::exception");
        add("codec above 9", v, [](cFile& f) { f.clusters[1].midCodec = 10; }, "OBAC cluster codec is undefined");
        add("side codec above 9", v, [](cFile& f) { f.clusters[2].sideCodec = 200; }, "OBAC cluster codec is undefined");
        // Cluster 0 alone holds 1088 bytes, so an offset of 10 puts cluster 2 before the start of
        // cluster 1.
        add("decreasing offsets", v, [](cFile& f) { f.clusters[2].offsetOverride = 10; },
            "OBAC cluster offsets decrease or pass the data size");
        // One byte short of 1088 is enough: the 32 blocks of a cluster must fit before the next
        // cluster starts, and the last cluster is held to the same rule against the end of the
        // data.
        add("short cluster", v, [](cFile& f) { f.clusters[1].bytes.resize(f.clusters[1].bytes.size() - 1); },
            "OBAC cluster is shorter than its blocks");
        add("short last cluster", v, [](cFile& f) { f.clusters[2].bytes.resize(100); },
            "OBAC cluster is shorter than its blocks");
        add("last cluster past the data", v, [](cFile& f) { f.clusters[2].offsetOverride = 1 << 20; },
            "OBAC cluster offsets decrease or pass the data size");
        // Version 1 takes its data size from a table after the data.
        add("table outside the file", v, [](cFile& f) { f.tableOffsetOverride = 1 << 24; },
            v == 1 ? "OBAC data area reaches past the end of the file" : "OBAC cluster table lies outside the file");
        add("negative table offset", v, [](cFile& f) { f.tableOffsetOverride = -16; },
            "OBAC cluster table lies outside the file");
        add("negative data offset", v, [](cFile& f) { f.dataOffsetOverride = -1; }, "OBAC data offset is negative");
        // 0x7FFFFFFF frames need 1048576 clusters, whose table cannot fit in this small file.
        // Rounding up by adding 2047 would overflow 32 bits, so the sum has to be done in a wider
        // type or another way.
        add("huge frame count", v, [](cFile& f) { f.frameCount = 0x7FFFFFFF; }, "OBAC cluster table lies outside the file");
    }
    add("data past the end", 2, [](cFile& f) { f.dataSizeOverride = 1 << 24; },
        "OBAC data area reaches past the end of the file");
    add("negative data size", 2, [](cFile& f) { f.dataSizeOverride = -1; }, "OBAC data size is out of range");
    // With the table in front, the data size is what remains of the file after the data offset,
    // and an offset beyond the end makes that negative.
    add("data offset past the end", 1,
        [](cFile& f) {
            f.tableBeforeData = true;
            f.dataOffsetOverride = 1 << 24;
        },
        "OBAC data size is out of range");
    for (const cCase& c : cases)
        EXPECT_EQ(c.expected, refusal(c.file)) << c.name << " (version " << c.file.version << ")";
}

TEST(OBACReaderTest, BigEndianWordReader)
{
    const uint8_t bytes[5] = {0x3A, 0x59, 0x20, 0xB2, 0x00};
    uint32_t value = 0;
    EXPECT_EQ(bytes + 4, readUInt32BE(bytes, bytes + 5, value));
    EXPECT_EQ(0x3A5920B2u, value);
    try
    {
        // Only three bytes are left from here, so the read must throw before it assigns the value,
        // which the last check confirms.
        readUInt32BE(bytes + 2, bytes + 5, value);
        FAIL() << "no throw";
    }
    catch (const xEOFException& e)
    {
        EXPECT_STREQ("End of file error", e.what());
    }
    EXPECT_EQ(0x3A5920B2u, value) << "unchanged";
}

TEST(OBACReaderTest, ConcurrentLoadsOfTheSameClusters)
{
    constexpr int kClusters = 16;
    const std::vector<uint8_t> bytes = write(monoFile(2, kClusters));
    for (int round = 0; round < 20; ++round)
    {
        // A new stream and reader each round, so that all clusters start out not resident and the
        // read count starts at zero.
        auto stream = streamOf(bytes);
        cOBACReader reader(stream, nullptr);
        std::atomic<int> loadedTrue{0};
        auto loader = [&](bool forwards) {
            for (int i = 0; i < kClusters; ++i)
            {
                const int cluster = forwards ? i : kClusters - 1 - i;
                // Whichever thread gets false must still find the cluster ready, as it decodes at
                // once. A load that finds the cluster being read by the other thread therefore has
                // to wait for it before returning.
                if (reader.loadCluster(cluster))
                    ++loadedTrue;
                std::vector<float> left(2048), right(2048);
                reader.decodeBlocks(cluster, 0, 32, left.data(), right.data());
                for (int b = 0; b < 32; ++b)
                    ASSERT_EQ(rampValue(b), left[size_t(b) * 64 + 63]);
            }
        };
        // In even rounds both threads go forwards and compete for the same cluster at each step;
        // in odd rounds they start at opposite ends and cross in the middle.
        std::thread a(loader, true);
        std::thread b(loader, round % 2 == 0);
        a.join();
        b.join();
        EXPECT_EQ(kClusters, loadedTrue.load()) << "each cluster read by one thread";
        EXPECT_EQ(kClusters, stream->readAtCalls.load());
    }
}

TEST(OBACReaderTest, QuantisedFixtureDecodesWithinHalfAStep)
{
    // The fixture writer's quantiser, as later readers of samples use it:
    // a sine through each direct codec comes back within half a code step.
    for (int codec : {1, 2, 3})
    {
        cFile file;
        file.version = 2;
        file.frameCount = 2048;
        cCluster cluster;
        cluster.midCodec = codec;
        std::vector<float> wave(2048);
        // The peak of 0.45 stays below 0.46875, the highest level of the 4-bit codec at gain 1, so
        // no sample is clipped and rounding is the only error.
        for (size_t i = 0; i < wave.size(); ++i)
            wave[i] = 0.45f * std::sin(0.01f * float(i));
        for (int b = 0; b < 32; ++b)
        {
            const std::vector<uint8_t> block = packBlock(codec, quantiseDirect(codec, wave.data() + 64 * b), 0, {});
            cluster.bytes.insert(cluster.bytes.end(), block.begin(), block.end());
        }
        file.clusters = {cluster};
        const std::vector<float> decoded = open(write(file))->decodeAll(false);
        ASSERT_EQ(2048u, decoded.size());
        // For 4 bits this is 0.5 / 16 = 0.03125. The factor 1.0001 below leaves room for
        // single-precision rounding when a sample lies midway between two levels.
        const float halfStep = 0.5f / float(1 << bitsOf(codec));
        for (size_t i = 0; i < decoded.size(); ++i)
            ASSERT_NEAR(wave[i], decoded[i], halfStep * 1.0001f) << "codec " << codec << " frame " << i;
    }
}

TEST(OBACReaderTest, FailedLoadLeavesTheClusterAsItWas)
{
    auto stream = streamOf(write(monoFile(2, 2)));
    cOBACReader reader(stream, nullptr);
    int32_t first = 0, count = 1, extra = 0;
    ASSERT_TRUE(reader.requestClusters(2, first, count, extra));
    stream->failReadAt = true;
    // The failed read passes its exception to the caller and must leave no trace: the cluster is
    // neither resident nor stuck as being loaded, since the retry below has to return true, and
    // its earlier request still stands.
    EXPECT_THROW(reader.loadCluster(0), std::runtime_error);
    EXPECT_FALSE(reader.isRangeResident(0, 1));
    // Still wanted at 2: a less urgent request moves past it, a more urgent one does not.
    first = 0, count = 1, extra = 0;
    EXPECT_FALSE(reader.requestClusters(3, first, count, extra));
    first = 0, count = 1, extra = 0;
    EXPECT_TRUE(reader.requestClusters(1, first, count, extra));

    stream->failReadAt = false;
    EXPECT_TRUE(reader.loadCluster(0));
    EXPECT_TRUE(reader.isRangeResident(0, 1));
    std::vector<float> left(64), right(64);
    reader.decodeBlocks(0, 3, 1, left.data(), right.data());
    EXPECT_EQ(rampValue(3), left[10]);
}
