#pragma once
// Test-only surroundings of sample suppliers: a sample manager that records
// what suppliers push (jobs, unload requests, yield requests) and runs jobs
// when a test asks; a catalog over memory streams that counts opens and can
// act when a stream closes; the OBAC fixture the supplier tests share (every
// frame's value follows from its position); and a probe supplier that records
// the ranges views hand on.

#include <atomic>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OBACTestFiles.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "tamber/samples/AEOBACSample.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "utilities/OrboThreads.h"

namespace SupplierTest
{
/** Records pushes; thread-safe, so a test's loader thread and audio thread may share one. */
class cRecordingSampleManager : public iAESampleManager
{
public:
    struct cUnloadRequest
    {
        iAESampleDataSupplier* supplier;
        int32_t ticket;
    };

    iScanForResourcesAction* GetScanAction() override { return nullptr; }
    iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*, int32_t) override
    {
        return nullptr;
    }
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
    void PushJobs(int32_t count, const cAESampleLoadJob* jobs) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pendingJobs.insert(pendingJobs.end(), jobs, jobs + count);
    }
    bool PushUnload(iAESampleDataSupplier* supplier, int32_t* ticket) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (refuseUnloads)
            return false;
        const int32_t taken = ++lastTicket;
        OrboThreads::atomicSet(ticket, taken); // before the request can reach the loader
        pendingUnloads.push_back({supplier, taken});
        return true;
    }
    void RequestYield() override { ++yields; }
    void Start() override {}
    void Stop() override {}
    bool IsIdle() override { return true; }

    /** The jobs pushed since the last call. */
    std::vector<cAESampleLoadJob> takeJobs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(pendingJobs, {});
    }
    /** The unload requests accepted since the last call. */
    std::vector<cUnloadRequest> takeUnloads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(pendingUnloads, {});
    }
    /** Refuses unload requests from now on, as a stopped manager or a full ring would. */
    void refuseUnloadRequests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        refuseUnloads = true;
    }

    /** Performs job as the loader would, step after step until it is done; the result of each step. */
    static std::vector<int32_t> run(const cAESampleLoadJob& job, int maxSteps = 100000)
    {
        std::vector<int32_t> results;
        int32_t progress = 0;
        do
        {
            progress = job.supplier->ExecuteLoadJob(job, progress);
            results.push_back(progress);
        } while (progress < job.clusterCount && static_cast<int>(results.size()) < maxSteps);
        return results;
    }

    std::atomic<int32_t> yields{0};

private:
    std::mutex mutex;
    std::vector<cAESampleLoadJob> pendingJobs;
    std::vector<cUnloadRequest> pendingUnloads;
    int32_t lastTicket = 0;
    bool refuseUnloads = false;
};

/** A catalog of memory files: counts the streams opened per entry and runs an entry's hook when one closes. */
class cMemoryCatalog : public iRZResourceCatalog
{
public:
    struct cEntry
    {
        std::wstring name;
        std::shared_ptr<OBACTest::cMemoryStream> bytes;
        std::atomic<int32_t> opens{0};
        std::function<void()> onClose;
    };

    /** Adds an entry and returns its index. */
    int32_t add(const std::wstring& name, std::shared_ptr<OBACTest::cMemoryStream> bytes)
    {
        auto entry = std::make_unique<cEntry>();
        entry->name = name;
        entry->bytes = std::move(bytes);
        entries.push_back(std::move(entry));
        return static_cast<int32_t>(entries.size() - 1);
    }
    cEntry& entry(int32_t index) { return *entries[static_cast<size_t>(index)]; }

    int32_t getCount() override { return static_cast<int32_t>(entries.size()); }
    void getName(int32_t index, wchar_t* buffer) override
    {
        std::wcsncpy(buffer, entry(index).name.c_str(), kResourceNameMaxLength);
        buffer[kResourceNameMaxLength] = 0;
    }
    uint32_t getModifiedTime(int32_t) override { return 0; }
    void getFileLocation(int32_t, uint32_t* high, uint32_t* low, uint32_t length, wchar_t* buffer) override
    {
        *high = *low = 0;
        if (buffer != nullptr && length > 0)
            buffer[0] = 0;
    }
    int32_t find(const wchar_t* name) override
    {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i]->name == name)
                return static_cast<int32_t>(i);
        return -1;
    }
    bool isCatalog(int32_t) override { return false; }
    iRZResourceCatalog* openCatalog(int32_t) override { return nullptr; }
    iRZResourceInputStream* openStream(int32_t index) override
    {
        ++entry(index).opens;
        return new cStream(entry(index));
    }

private:
    /** One opened stream: reads the entry's shared bytes. */
    class cStream : public iRZResourceInputStream
    {
    public:
        explicit cStream(cEntry& entry) : entry(entry) {}
        ~cStream() override
        {
            if (entry.onClose)
                entry.onClose();
        }
        int64_t getSize() override { return entry.bytes->getSize(); }
        void setPosition(int64_t position) override { entry.bytes->setPosition(position); }
        void read(int32_t count, void* buffer) override { entry.bytes->read(count, buffer); }
        void readAt(int64_t position, int32_t count, void* buffer) override
        {
            entry.bytes->readAt(position, count, buffer);
        }
        void getFileLocation(uint32_t* high, uint32_t* low, uint32_t length, wchar_t* buffer) override
        {
            entry.bytes->getFileLocation(high, low, length, buffer);
        }

    private:
        cEntry& entry;
    };

    std::vector<std::unique_ptr<cEntry>> entries;
};

/**
 * The OBAC fixture: mono, 4-bit codes at gain index 30, so a code k decodes
 * to (k - 7.5) / 16. Frame f (in block b of cluster c, at place k of its
 * block) carries code (k + b + c) mod 16: neighbouring frames, blocks and
 * clusters all differ. Cluster 5 has the largest peak.
 */
constexpr int32_t kLoudestCluster = 5;

inline float fixtureValue(int64_t frame)
{
    const int64_t place = frame % kOBACFramesPerBlock;
    const int64_t block = (frame / kOBACFramesPerBlock) % kOBACBlocksPerCluster;
    const int64_t cluster = frame / kOBACFramesPerCluster;
    return (float((place + block + cluster) % 16) - 7.5f) / 16.0f;
}

inline float fixturePeak(int32_t cluster)
{
    return cluster == kLoudestCluster ? 0.9f : 0.01f * float(cluster + 1);
}

/** The file's bytes: clusters of the fixture, its table before the data so that a prefix holds the head. */
inline std::vector<uint8_t> fixtureFile(int32_t clusters, int32_t frameCount, float sampleRate = 48000.0f)
{
    OBACTest::cFile file;
    file.version = 1;
    file.frameCount = frameCount;
    file.sampleRate = sampleRate;
    file.tableBeforeData = true;
    for (int32_t c = 0; c < clusters; ++c)
    {
        OBACTest::cCluster cluster;
        cluster.midCodec = 1;
        cluster.peak = fixturePeak(c);
        for (int32_t b = 0; b < kOBACBlocksPerCluster; ++b)
        {
            OBACTest::cChannelCodes mid;
            for (int32_t k = 0; k < kOBACFramesPerBlock; ++k)
                mid.codes[static_cast<size_t>(k)] = (k + b + c) % 16;
            const std::vector<uint8_t> block = OBACTest::packBlock(1, mid, 0, {});
            cluster.bytes.insert(cluster.bytes.end(), block.begin(), block.end());
        }
        file.clusters.push_back(std::move(cluster));
    }
    return OBACTest::write(file);
}

/** Bytes of one fixture cluster (all clusters are the same size). */
constexpr size_t kFixtureClusterBytes = 32 * (2 + 32);
/** The length of the version 1 header plus a table of clusters rows. */
inline size_t fixtureHeadBytes(int32_t clusters)
{
    return 32 + 16 * static_cast<size_t>(clusters);
}

constexpr int64_t kMainSortKey = (int64_t{7} << 32) | 40;
constexpr int64_t kCompanionSortKey = (int64_t{7} << 32) | 3;

/** One compressed sample over a memory catalog, with a recording manager. */
struct cOBACFixture
{
    /**
     * clusters of the fixture, frameCount frames (default: all of them); with
     * companionClusters above 0 a ".pre" entry holds the header, the table and
     * that many clusters.
     */
    explicit cOBACFixture(int32_t clusters, int32_t companionClusters = 0, int32_t frameCount = -1,
                          const std::string& name = "kick")
    {
        bytes = fixtureFile(clusters, frameCount >= 0 ? frameCount : clusters * kOBACFramesPerCluster);
        mainIndex = catalog->add(L"kick.obac", OBACTest::streamOf(bytes));
        cAESampleRegistration registration;
        registration.name = name;
        registration.mainFile = cResourceFileHandle(catalog, mainIndex);
        registration.mainSortKey = kMainSortKey;
        if (companionClusters > 0)
        {
            companionIndex = catalog->add(
                L"kick.pre", OBACTest::streamOf(bytes, fixtureHeadBytes(clusters) +
                                                           kFixtureClusterBytes * static_cast<size_t>(companionClusters)));
            registration.companionFile = cResourceFileHandle(catalog, companionIndex);
            registration.companionSortKey = kCompanionSortKey;
        }
        sample = std::make_unique<cAEOBACSample>(&manager, std::move(registration));
    }

    /** Takes a use count and opens the file through a job that loads nothing. */
    void takeAndOpen()
    {
        sample->ChangeUseCount(+1);
        sample->RequestRange(2, 0, 0);
        for (const cAESampleLoadJob& job : manager.takeJobs())
            cRecordingSampleManager::run(job);
    }
    /** Takes a use count and makes the whole sample resident in one job of priority 1. */
    void takeAndLoadAll()
    {
        sample->ChangeUseCount(+1);
        sample->RequestRange(1, 0, -1);
        for (const cAESampleLoadJob& job : manager.takeJobs())
            cRecordingSampleManager::run(job);
    }

    OBACTest::cMemoryStream& mainBytes() { return *catalog->entry(mainIndex).bytes; }
    OBACTest::cMemoryStream& companionBytes() { return *catalog->entry(companionIndex).bytes; }

    cRecordingSampleManager manager;
    std::shared_ptr<cMemoryCatalog> catalog = std::make_shared<cMemoryCatalog>();
    std::vector<uint8_t> bytes;
    int32_t mainIndex = -1;
    int32_t companionIndex = -1;
    std::unique_ptr<cAEOBACSample> sample;
};

/**
 * A supplier whose frame f reads as f on the left and -f on the right, on a
 * read grid of its own, recording the ranges it is asked about. For the tests
 * of views: they must hand on exactly the ranges the mapping gives.
 */
class cProbeSupplier : public iAESampleDataSupplier
{
public:
    struct cRange
    {
        int32_t offset;
        int32_t count;
        bool operator==(const cRange& other) const { return offset == other.offset && count == other.count; }
    };

    cProbeSupplier(std::string name, int32_t length, int32_t grid = 1) : name(std::move(name)), length(length), grid(grid) {}

    const std::string& GetName() override { return name; }
    bool IsMono() override { return mono; }
    int32_t GetLength() override { return length; }
    float GetSampleRate() override { return rate; }
    int32_t AlignReadLength(int32_t position) override
    {
        const int32_t down = position % grid;
        return position - (down < 0 ? down + grid : down);
    }
    bool IsRangeReady(int32_t offset, int32_t count) override
    {
        readyAsked.push_back({offset, count});
        return ready;
    }
    void RequestRange(int32_t priority, int32_t offset, int32_t count) override
    {
        requested.push_back({offset, count});
        lastPriority = priority;
    }
    /** Writes count frames (values by position, reading from the start of offset's grid unit), returns count. */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override
    {
        reads.push_back({offset, count});
        const int32_t from = AlignReadLength(offset);
        for (int32_t i = 0; i < count; ++i)
        {
            left[i] = float(from + i);
            right[i] = -float(from + i);
        }
        return count;
    }
    float GetPeakAt(int32_t frame) override
    {
        peakAsked.push_back(frame);
        return peakLevel;
    }
    int32_t GetPeakPosition() override { return peakPosition; }
    void ChangeUseCount(int32_t delta) override { useCount += delta; }
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}

    std::string name;
    int32_t length;
    int32_t grid;
    bool mono = true;
    float rate = 44100.0f;
    bool ready = true;
    float peakLevel = 0.5f;
    int32_t peakPosition = 0;
    int32_t useCount = 0;
    int32_t lastPriority = 0;
    std::vector<cRange> readyAsked;
    std::vector<cRange> requested;
    std::vector<cRange> reads;
    std::vector<int32_t> peakAsked;
};
} // namespace SupplierTest
