/*
 * Reads a sample container with one of two header layouts, then loads and decodes its audio
 * cluster by cluster. The constructor parses the header and cluster table and refuses inconsistent
 * values, so later code can compute offsets into the data buffer without checking them again. Each
 * cluster carries an atomic state that threads share: requestClusters stores a priority in it, and
 * loadCluster claims it, reads the bytes and marks it resident. decodeBlocks looks at no state, so
 * its caller must first make sure the cluster is resident, as decodeAll does.
 */
#include "tamber/samples/OBACReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <exception>
#include <thread>

#include "platform/common/StringReadWrite.h"
#include "tamber/audiosample/DecodeLimit.h"
#include "utilities/AudioFileLimits.h"
#include "utilities/Exceptions.h"

namespace
{
constexpr uint32_t kMagicVersion1 = 0x3A5920B2u;
constexpr uint32_t kMagicVersion2 = 0x3A5920B3u;
constexpr int32_t kVersion1HeaderSize = 32;
constexpr int32_t kVersion2HeaderSize = 296;
constexpr int32_t kVersion2MagicAt = 256;
constexpr int64_t kTableEntrySize = 16;
// Held while one thread reads a cluster: not resident, and below every
// priority, so requests treat it as already wanted.
constexpr int32_t kLoading = -1;

// The end passed on is always four bytes further, so the end-of-data check in readUInt32BE cannot
// fire from here. The caller must guarantee that the four bytes exist.
uint32_t wordAt(const uint8_t* bytes, bool bigEndian)
{
    uint32_t value = 0;
    if (bigEndian)
        readUInt32BE(bytes, bytes + 4, value);
    else
        readUInt32(bytes, bytes + 4, value);
    return value;
}

// Stored values of 2^31 and above come out negative, which is why the constructor tests counts and
// offsets for being below zero.
int32_t intAt(const uint8_t* bytes, bool bigEndian)
{
    return static_cast<int32_t>(wordAt(bytes, bigEndian));
}

float floatAt(const uint8_t* bytes, bool bigEndian)
{
    const uint32_t bits = wordAt(bytes, bigEndian);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

[[noreturn]] void refuse(const char* what)
{
    TRACED_THROW(xRZFormatException(what));
}
} // namespace

// Returns the position behind the value so that reads can be chained. Comparing the distance to
// end avoids forming a pointer beyond the buffer.
const uint8_t* readUInt32BE(const uint8_t* position, const uint8_t* end, uint32_t& value)
{
    if (end - position < 4)
        TRACED_THROW(xEOFException("End of file error"));
    value = (static_cast<uint32_t>(position[0]) << 24) | (static_cast<uint32_t>(position[1]) << 16) |
            (static_cast<uint32_t>(position[2]) << 8) | static_cast<uint32_t>(position[3]);
    return position + 4;
}

cOBACReader::cOBACReader(pResourceInputStream stream, pResourceInputStream preStream)
    : fStream(std::move(stream)), fPreStream(std::move(preStream))
{
    getOBACGainTable(); // builds the codec's tables before any block is decoded

    // A companion stream, when given, supplies both the header and the cluster table. Sizes of the
    // audio data are still checked against the main stream.
    iRZResourceInputStream& headerStream = fPreStream ? *fPreStream : *fStream;
    uint8_t header[kVersion2HeaderSize];
    headerStream.setPosition(0);
    headerStream.read(4, header);
    uint32_t magic = 0;
    readUInt32BE(header, header + 4, magic);
    // Only the first four bytes decide on version 1, whose fields are big-endian. Anything else is
    // taken as version 2, whose little-endian magic at byte 256 must then match.
    const bool version1 = magic == kMagicVersion1;
    uint32_t channels = 0;
    int64_t dataSize = -1;
    if (version1)
    {
        headerStream.read(kVersion1HeaderSize - 4, header + 4);
        channels = wordAt(header + 4, true);
        fFrameCount = intAt(header + 8, true);
        fSampleRate = floatAt(header + 20, true);
        fClusterTableOffset = intAt(header + 24, true);
        fDataOffset = intAt(header + 28, true);
    }
    else
    {
        headerStream.read(kVersion2HeaderSize - 4, header + 4);
        if (wordAt(header + kVersion2MagicAt, false) != kMagicVersion2)
            refuse("Invalid data format");
        channels = wordAt(header + 260, false);
        fFrameCount = intAt(header + 264, false);
        fSampleRate = floatAt(header + 276, false);
        fClusterTableOffset = intAt(header + 280, false);
        fDataOffset = intAt(header + 288, false);
        dataSize = intAt(header + 292, false);
    }
    if (channels != 1 && channels != 2)
        TRACED_THROW(std::exception());
    fMono = channels == 1;
    // A rate that is not a finite number of at least 1 Hz cannot time the sample: a player would hold its position;
    // one outside what recordings use is a damaged or hostile header.
    if (!(fSampleRate >= 1.0f && std::isfinite(fSampleRate)))
        refuse("OBAC sample rate is not a positive number");
    if (!isAudioFileRate(fSampleRate))
        refuse(("OBAC sample with " + audioFileRateRefusal(fSampleRate)).c_str());
    if (fFrameCount < 0)
        refuse("OBAC frame count is negative");
    if (fDataOffset < 0)
        refuse("OBAC data offset is negative");

    // Version 1 keeps no data size: the data runs up to a table that follows
    // it, else to the end of the file (the main stream: a companion holds only
    // the file's head).
    const int64_t fileSize = fStream->getSize();
    // With data at 1000 and the table at 5000 the size is 4000. With the table at 32 and a file of
    // 9000 bytes it is 8000.
    if (version1)
        dataSize = fClusterTableOffset >= fDataOffset ? int64_t{fClusterTableOffset} - fDataOffset
                                                      : fileSize - fDataOffset;
    // The upper limit keeps the narrowing to int32_t below lossless and lets cluster offsets stay
    // 32-bit.
    if (dataSize < 0 || dataSize > INT32_MAX)
        refuse("OBAC data size is out of range");
    if (int64_t{fDataOffset} + dataSize > fileSize)
        refuse("OBAC data area reaches past the end of the file");
    fDataSize = static_cast<int32_t>(dataSize);

    // Rounds up to whole clusters: 2049 frames need 2 clusters of 2048. The sum is 64-bit because
    // a frame count near the 32-bit maximum would overflow it.
    const int32_t clusterCount = static_cast<int32_t>((int64_t{fFrameCount} + kOBACFramesPerCluster - 1) /
                                                      kOBACFramesPerCluster);
    if (clusterCount > 0)
    {
        const int64_t tableEnd = int64_t{fClusterTableOffset} + kTableEntrySize * clusterCount;
        // Checked before the allocation, so the number of clusters is bounded by the bytes really
        // present in the stream the table is read from.
        if (fClusterTableOffset < 0 || tableEnd > headerStream.getSize())
            refuse("OBAC cluster table lies outside the file");
        fClusters.reset(new cCluster[static_cast<size_t>(clusterCount)]);
        fClusterCount = clusterCount;
        // The whole table must be read before checkClusters runs, since a cluster's end is the
        // offset of the next one.
        readClusterTable(headerStream, version1);
        checkClusters();
    }
    // The buffer covers the entire data area but starts uninitialised; loadCluster fills it piece
    // by piece. At least one byte is allocated, so the pointer is valid for an empty data area
    // too.
    fData.reset(new uint8_t[static_cast<size_t>(fDataSize > 0 ? fDataSize : 1)]);
}

void cOBACReader::readClusterTable(iRZResourceInputStream& headerStream, bool bigEndian)
{
    std::vector<uint8_t> table(static_cast<size_t>(kTableEntrySize * fClusterCount), 0);
    headerStream.setPosition(fClusterTableOffset);
    headerStream.read(static_cast<int32_t>(table.size()), table.data());
    for (int32_t i = 0; i < fClusterCount; ++i)
    {
        const uint8_t* entry = table.data() + kTableEntrySize * i;
        cCluster& cluster = fClusters[static_cast<size_t>(i)];
        cluster.fState.store(kNotRequested);
        cluster.fLevel = floatAt(entry, bigEndian);
        cluster.fPeak = floatAt(entry + 4, bigEndian);
        cluster.fOffset = intAt(entry + 8, bigEndian);
        if (cluster.fOffset < 0)
            TRACED_THROW(std::exception());
        cluster.fMidCodec = entry[12];
        cluster.fSideCodec = entry[13];
        // The strict comparison means a later cluster with an equal peak does not replace the one
        // already found, and neither does a NaN peak.
        if (cluster.fPeak > fClusters[static_cast<size_t>(fLoudestCluster)].fPeak)
            fLoudestCluster = i;
    }
}

// Offsets may not decrease and the last end is fDataSize, so together the tests place every
// cluster inside fData. Two 4-bit channels make blocks of 68 bytes, so such a cluster needs at
// least 32 * 68 = 2176 bytes; more is accepted. A silent cluster has block size 0 and may be
// empty.
void cOBACReader::checkClusters() const
{
    for (int32_t i = 0; i < fClusterCount; ++i)
    {
        const cCluster& cluster = fClusters[static_cast<size_t>(i)];
        const int32_t blockSize = getOBACBlockSize(cluster.fMidCodec, cluster.fSideCodec);
        if (blockSize < 0)
            refuse("OBAC cluster codec is undefined");
        const int32_t end = clusterEnd(i);
        if (end < cluster.fOffset)
            refuse("OBAC cluster offsets decrease or pass the data size");
        if (int64_t{end} - cluster.fOffset < int64_t{kOBACBlocksPerCluster} * blockSize)
            refuse("OBAC cluster is shorter than its blocks");
    }
}

// The table stores no lengths: a cluster runs up to the next one's offset, the last one to the end
// of the data.
int32_t cOBACReader::clusterEnd(int32_t cluster) const
{
    return cluster + 1 < fClusterCount ? fClusters[static_cast<size_t>(cluster) + 1].fOffset : fDataSize;
}

// The index is not checked; it must lie between 0 and the cluster count minus one.
float cOBACReader::getClusterPeak(int32_t cluster) const
{
    return fClusters[static_cast<size_t>(cluster)].fPeak;
}

// Makes one cluster resident and returns true only to the caller that did the reading. kLoading
// acts as a lock per cluster: whoever swaps it in reads, others wait in the loop. It throws what
// the stream throws, after giving the cluster back.
bool cOBACReader::loadCluster(int32_t index)
{
    cCluster& cluster = fClusters[static_cast<size_t>(index)];
    int32_t previous = cluster.fState.load();
    for (;;)
    {
        if (previous == kResident)
            return false;
        if (previous == kLoading)
        {
            // Another thread is reading it: wait until it is in, or until a
            // failed read handed it back, then look again.
            std::this_thread::yield();
            previous = cluster.fState.load();
            continue;
        }
        // A failed exchange puts the current state into previous, and the loop judges that afresh.
        // On success previous keeps the earlier state, which the error path needs.
        if (cluster.fState.compare_exchange_strong(previous, kLoading))
            break;
    }
    try
    {
        const int32_t end = clusterEnd(index);
        const int32_t size = end - cluster.fOffset;
        const int64_t position = int64_t{fDataOffset} + cluster.fOffset;
        if (size > 0)
        {
            // The companion is used only if it holds the cluster to its last byte: with data at
            // 296 and a cluster ending at 1000 it must have at least 1296 bytes.
            iRZResourceInputStream& source =
                fPreStream && int64_t{fDataOffset} + end <= fPreStream->getSize() ? *fPreStream : *fStream;
            // The stream position counts from the start of the file, the buffer position from the
            // start of the data area.
            source.readAt(position, size, fData.get() + cluster.fOffset);
        }
    }
    catch (...)
    {
        // Without this the state would stay at kLoading and every waiting thread would spin
        // forever. Restoring the earlier value also keeps a priority that was already requested.
        cluster.fState.store(previous);
        throw;
    }
    // Stored only after the bytes are in place, so a thread that sees kResident can read them.
    cluster.fState.store(kResident);
    return true;
}

// Marks a range of clusters as wanted and trims first, count and extra to what was really
// requested. A lower state value outranks a higher one, so only states above priority are
// replaced. With 7 clusters, first = 5 and count = 4 shrink to count = 2 and extra = 0. False
// means that nothing in the main range was left to request, and then the extra clusters are not
// marked either.
bool cOBACReader::requestClusters(int32_t priority, int32_t& first, int32_t& count, int32_t& extra)
{
    count = std::max(0, std::min(count, fClusterCount - first));
    // Only leading clusters are dropped; one further inside the range that is already wanted more
    // urgently stays counted.
    while (count > 0 && fClusters[static_cast<size_t>(first)].fState.load() < priority)
    {
        ++first;
        --count;
    }
    if (count == 0)
    {
        extra = 0;
        return false;
    }
    extra = std::min(extra, fClusterCount - (first + count));
    for (int32_t i = first; i < first + count + extra; ++i)
    {
        int32_t seen = fClusters[static_cast<size_t>(i)].fState.load();
        // The exchange succeeds only if the state is still the one seen. A plain store could
        // overwrite a kLoading set in the meantime and let a second thread read the same cluster.
        if (seen > priority)
            fClusters[static_cast<size_t>(i)].fState.compare_exchange_strong(seen, priority);
    }
    return true;
}

// An empty range counts as resident. The indices are not checked against the cluster count.
bool cOBACReader::isRangeResident(int32_t first, int32_t count) const
{
    for (int32_t i = 0; i < count; ++i)
        if (fClusters[static_cast<size_t>(first + i)].fState.load() != kResident)
            return false;
    return true;
}

int32_t cOBACReader::decodeBlocks(int32_t index, int32_t firstBlock, int32_t blockCount, float* left,
                                  float* right) const noexcept
{
    // Cuts the request at the end of the cluster: starting at block 30, 5 blocks become 2. A start
    // beyond the end gives a negative n, which is returned as it is, so callers should treat any
    // result up to 0 as nothing decoded.
    const int32_t n = std::min(kOBACBlocksPerCluster - firstBlock, blockCount);
    if (n <= 0)
        return n;
    if (firstBlock < 0) // outside the cluster: nothing to decode
        return 0;
    const cCluster& cluster = fClusters[static_cast<size_t>(index)];
    // A silent cluster needs no data, so this path works whether or not it is resident.
    if (cluster.fMidCodec == 0 && cluster.fSideCodec == 0)
    {
        std::fill_n(left, n * kOBACFramesPerBlock, 0.0f);
        std::fill_n(right, n * kOBACFramesPerBlock, 0.0f);
        return n;
    }
    // The constructor checked the codecs and that all 32 blocks lie inside the data.
    const int32_t blockSize = getOBACBlockSize(cluster.fMidCodec, cluster.fSideCodec);
    // All blocks of a cluster have the same size, so decoding can begin at any of them: with 68
    // bytes per block, block 3 starts 204 bytes in. Within the loop each call returns the start of
    // the next block.
    const uint8_t* block = fData.get() + cluster.fOffset + firstBlock * blockSize;
    for (int32_t b = 0; b < n; ++b)
        block = decodeOBACBlock(block, cluster.fMidCodec, cluster.fSideCodec, left + b * kOBACFramesPerBlock,
                                right + b * kOBACFramesPerBlock);
    return n;
}

// Returns whole clusters without trimming to the frame count: 2049 frames give 4096 values per
// channel. Stereo comes out planar, all of left followed by all of right; a mix is the average of
// both, and a mono sample takes the left output alone.
std::vector<float> cOBACReader::decodeAll(bool mixToMono, int64_t maxBytes)
{
    // Silent clusters cost 16 table bytes and decode to 2048 frames each: the
    // decoded size is bounded by the decode limit, not by the file's size.
    const int64_t outputChannels = fMono || mixToMono ? 1 : 2;
    const std::string refusal = Vantor::decodeRefusal(int64_t{fClusterCount} * kOBACFramesPerCluster, outputChannels,
                                                      fSampleRate, maxBytes);
    if (!refusal.empty())
        refuse(("OBAC sample of " + refusal).c_str());
    // Resident clusters return at once from loadCluster, and one being read by another thread is
    // waited for, so after the loop every cluster can be decoded.
    if (!isRangeResident(0, fClusterCount))
        for (int32_t i = 0; i < fClusterCount; ++i)
            loadCluster(i);

    const size_t framesPerChannel = static_cast<size_t>(fClusterCount) * kOBACFramesPerCluster;
    std::vector<float> result;
    std::vector<float> rightChannel;
    const bool planarStereo = !fMono && !mixToMono;
    // Room for both channels is reserved up front, so appending the right channel at the end does
    // not reallocate.
    result.reserve(planarStereo ? 2 * framesPerChannel : framesPerChannel);
    if (planarStereo)
        rightChannel.reserve(framesPerChannel);
    std::vector<float> left(kOBACFramesPerCluster);
    std::vector<float> right(kOBACFramesPerCluster);
    for (int32_t i = 0; i < fClusterCount; ++i)
    {
        decodeBlocks(i, 0, kOBACBlocksPerCluster, left.data(), right.data());
        if (fMono)
            result.insert(result.end(), left.begin(), left.end());
        else if (planarStereo)
        {
            result.insert(result.end(), left.begin(), left.end());
            rightChannel.insert(rightChannel.end(), right.begin(), right.end());
        }
        else
            for (int32_t k = 0; k < kOBACFramesPerCluster; ++k)
                result.push_back((left[static_cast<size_t>(k)] + right[static_cast<size_t>(k)]) * 0.5f);
    }
    if (planarStereo)
        result.insert(result.end(), rightChannel.begin(), rightChannel.end());
    return result;
}
