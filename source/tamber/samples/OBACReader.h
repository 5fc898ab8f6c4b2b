#pragma once
// Reader of compressed OBAC sample files: the header and cluster table are
// read and checked at construction; clusters of 2048 frames are made resident
// on demand (one positioned read each) and decoded 64 frames at a time.
//
// Version 1: 32-byte big-endian header. Version 2: little-endian, its header
// at byte 256. The whole header, the cluster table and the data area are
// checked before anything is allocated for the data, so whatever a file says
// nothing reads or writes outside the reader's data buffer.
//
// Threads: the loader thread loads clusters, the audio thread tests residency,
// decodes and may load at an underrun, others request loading. A cluster's
// bytes are written before its state turns resident; a cluster being loaded is
// claimed, so a second loader waits for it rather than writing the same bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tamber/resources/TamberResourceStream.h"
#include "tamber/samples/OBACCodec.h"

/** Reads a big-endian 32-bit word at position; returns position + 4. Throws xEOFException ("End of file error") when fewer than 4 bytes remain. */
const uint8_t* readUInt32BE(const uint8_t* position, const uint8_t* end, uint32_t& value);

class cOBACReader
{
public:
    /** Cluster states: resident; requested with priority 1 (most urgent) to 4; neither. */
    static constexpr int32_t kResident = 0;
    static constexpr int32_t kNotRequested = 5;

    /**
     * Reads the header and the cluster table, from preStream when given (a
     * leading part of the same file), else from stream. Throws
     * xRZFormatException on a malformed file ("Invalid data format" when
     * neither magic is found) or a rate that is not a finite number from
     * 1 kHz to 768 kHz, a plain std::exception on a channel count other than 1 or 2
     * or a negative cluster offset; stream errors pass unchanged.
     */
    cOBACReader(pResourceInputStream stream, pResourceInputStream preStream);
    cOBACReader(const cOBACReader&) = delete;
    cOBACReader& operator=(const cOBACReader&) = delete;

    bool isMono() const { return fMono; }
    float getSampleRate() const { return fSampleRate; }
    int32_t getFrameCount() const { return fFrameCount; }
    int32_t getClusterCount() const { return fClusterCount; }
    /** The first cluster with the largest peak; 0 without clusters. */
    int32_t getLoudestCluster() const { return fLoudestCluster; }
    /** The peak level the table gives for a valid cluster index. */
    float getClusterPeak(int32_t cluster) const;

    /**
     * Makes a valid cluster resident: false when it was resident already
     * (nothing read), true after reading it; from the companion stream when it
     * covers the cluster's end. A failed read leaves the cluster as it was.
     */
    bool loadCluster(int32_t cluster);
    /**
     * Marks clusters first .. first + count + extra - 1 wanted with priority
     * (1 to 4). The run is cut to the table, and first moves past clusters at
     * its start that are resident or wanted more urgently; false (extra
     * set to 0) when nothing of the run is left to load.
     */
    bool requestClusters(int32_t priority, int32_t& first, int32_t& count, int32_t& extra);
    /** True when count < 1 or clusters first .. first + count - 1 (inside the table) are all resident. */
    bool isRangeResident(int32_t first, int32_t count) const;
    /**
     * Decodes min(32 - firstBlock, blockCount) blocks of a resident cluster
     * from firstBlock on into left and right, 64 frames each; returns that
     * count. A silent cluster gives zeros without reading a byte. For the
     * audio thread: allocates nothing, takes no lock.
     */
    int32_t decodeBlocks(int32_t cluster, int32_t firstBlock, int32_t blockCount, float* left, float* right) const noexcept;
    /**
     * Loads every cluster and returns the whole sample, 2048 frames per
     * cluster: mono as it is; stereo planar (all left frames, then all right),
     * or with mixToMono (left + right) * 0.5. For a reader with one user.
     * Throws xRZFormatException, before loading or allocating, when the
     * result would pass the decode limit at the file's rate, or take more
     * than maxBytes (0 or less: no budget; tamber/audiosample/DecodeLimit.h).
     */
    std::vector<float> decodeAll(bool mixToMono, int64_t maxBytes = 0);

private:
    struct cCluster
    {
        std::atomic<int32_t> fState{kNotRequested};
        float fLevel = 0.0f;
        float fPeak = 0.0f;
        int32_t fOffset = 0;
        int32_t fMidCodec = 0;
        int32_t fSideCodec = 0;
    };

    int32_t clusterEnd(int32_t cluster) const;
    void readClusterTable(iRZResourceInputStream& headerStream, bool bigEndian);
    void checkClusters() const;

    pResourceInputStream fStream;
    pResourceInputStream fPreStream;
    bool fMono = true;
    float fSampleRate = 0.0f;
    int32_t fFrameCount = 0;
    std::unique_ptr<cCluster[]> fClusters;
    int32_t fClusterCount = 0;
    int32_t fDataSize = 0;
    std::unique_ptr<uint8_t[]> fData;
    int32_t fClusterTableOffset = 0;
    int32_t fDataOffset = 0;
    int32_t fLoudestCluster = 0;
};
