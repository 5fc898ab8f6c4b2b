#pragma once
// The one interface through which everything that plays recorded sound reads
// sample frames, whether they lie in memory or are decoded on demand from a
// compressed file made resident cluster by cluster; and the load job that
// suppliers queue for the sample manager's loader thread.
//
// The contract every supplier keeps:
// 1. A read may be short. ReadStereo may write fewer frames than asked (the
//    compressed supplier stops at a cluster's end, views at a splice point or
//    loop end); the reader goes on at offset + the returned count. A result
//    of 0 or less means nothing was written.
// 2. Reads start on the read grid. Readers pass every read position through
//    AlignReadLength and then call RequestRange and ReadStereo with the result.
// 3. Readiness is a promise about I/O, not about data. While IsRangeReady is
//    true, ReadStereo over that range does no file input; while it is false,
//    ReadStereo still works (a compressed supplier then loads the missing
//    cluster on the calling thread: an underrun).
// 4. Requests are hints. RequestRange queues work and returns; the loader
//    drops a job of a supplier nobody uses when it comes to it.
// 5. ExecuteLoadJob is bounded, so that the loader can turn to more urgent
//    jobs between calls; a supplier with nothing to load returns
//    job.clusterCount at once.
// 6. Use counts are balanced: each ChangeUseCount(+1) is matched by one -1.
// 7. Stale tickets are ignored: Unload acts only on the ticket of the
//    supplier's latest unload request, and only while nobody uses it.
//
// Threads: IsRangeReady, RequestRange, ReadStereo, AlignReadLength, GetPeakAt,
// GetPeakPosition and ChangeUseCount run on the audio thread and take no
// lock; ExecuteLoadJob and Unload run only on the manager's loader thread.
// Every supplier is owned by the manager; users hold plain pointers.

#include <cstdint>
#include <string>
#include <tuple>

/** The decoding unit of compressed samples, in frames. */
constexpr int32_t kOBACFramesPerBlock = 64;
constexpr int32_t kOBACBlocksPerCluster = 32;
/** The unit in which compressed data is made resident: cluster c holds frames c x 2048 to c x 2048 + 2047. */
constexpr int32_t kOBACFramesPerCluster = kOBACFramesPerBlock * kOBACBlocksPerCluster;
/** A job's clusterCount that means: to the end of the sample. */
constexpr int32_t kAEClustersToEnd = 0x7FFFFFFF;

class iAESampleDataSupplier;

/**
 * One run of clusters a supplier wants resident, with its priority (1, the
 * most urgent, to 4). Copied by value through the manager's ring and used as
 * the key of its job maps: ordered by sortKey (signed), supplier address,
 * firstCluster, clusterCount, then priority.
 */
class cAESampleLoadJob
{
public:
    /** Fields left unset: for arrays the ring fills. */
    cAESampleLoadJob() {}
    cAESampleLoadJob(int32_t priority, int64_t sortKey, iAESampleDataSupplier* supplier, int32_t firstCluster,
                     int32_t clusterCount)
        : priority(priority), sortKey(sortKey), supplier(supplier), firstCluster(firstCluster),
          clusterCount(clusterCount)
    {
    }

    bool operator<(const cAESampleLoadJob& other) const
    {
        // Addresses compare through their integer values: a total order for pointers of unrelated objects.
        return std::make_tuple(sortKey, reinterpret_cast<uintptr_t>(supplier), firstCluster, clusterCount, priority) <
               std::make_tuple(other.sortKey, reinterpret_cast<uintptr_t>(other.supplier), other.firstCluster,
                               other.clusterCount, other.priority);
    }
    bool operator==(const cAESampleLoadJob& other) const
    {
        return sortKey == other.sortKey && supplier == other.supplier && firstCluster == other.firstCluster &&
               clusterCount == other.clusterCount && priority == other.priority;
    }

    int32_t priority;
    /** Locality key: hash of the scanned folder in the high 32 bits, the data's byte position / 1024 below. */
    int64_t sortKey;
    iAESampleDataSupplier* supplier;
    int32_t firstCluster;
    /** Clusters in the run; kAEClustersToEnd for the rest of the sample. */
    int32_t clusterCount;
};

/** A source of stereo sample frames (a mono supplier delivers the same values on both channels). */
class iAESampleDataSupplier
{
public:
    /** The supplier's name. */
    virtual const std::string& GetName() = 0;
    /** True when both channels carry the same data. */
    virtual bool IsMono() = 0;
    /** Length in frames. */
    virtual int32_t GetLength() = 0;
    /** Sample rate in Hz. */
    virtual float GetSampleRate() = 0;
    /** The position moved down to the start of the read unit that holds it. */
    virtual int32_t AlignReadLength(int32_t position) = 0;
    /** True when frames offset .. offset + count - 1 can be read without file input. */
    virtual bool IsRangeReady(int32_t offset, int32_t count) = 0;
    /** Asks the loader to make the range resident (a negative count: to the end); returns at once unless the ring is full. */
    virtual void RequestRange(int32_t priority, int32_t offset, int32_t count) = 0;
    /** Writes frames from offset on into left and right (0.0 outside the sample); returns how many, at most count. */
    virtual int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) = 0;
    /** A level of the part of the sample around frame. */
    virtual float GetPeakAt(int32_t frame) = 0;
    /** A frame in the loudest part of the sample. */
    virtual int32_t GetPeakPosition() = 0;
    /** Adds delta (+1 take, -1 release) to the use count. */
    virtual void ChangeUseCount(int32_t delta) = 0;
    /** Performs the next bounded piece of job (progress: clusters done so far); returns the new progress. */
    virtual int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t progress) = 0;
    /** An accepted unload request with its ticket, on the loader thread. */
    virtual void Unload(int32_t ticket) = 0;
    virtual ~iAESampleDataSupplier() = default;
};
