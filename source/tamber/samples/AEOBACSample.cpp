#include "tamber/samples/AEOBACSample.h"

#include <algorithm>
#include <memory>

#include "tamber/samples/OBACReader.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"

namespace
{
/** The clusters covering frames offset .. offset + count - 1 (count above 0); none when the range ends at or before 0. */
struct cClusterRange
{
    int32_t first = 0;
    int32_t last = -1;
    bool covers = false;
};

cClusterRange clustersOf(int32_t offset, int32_t count)
{
    cClusterRange range;
    range.first = offset < 0 ? 0 : offset / kOBACFramesPerCluster;
    const int64_t end = int64_t{offset} + count;
    if (end > 0)
    {
        range.last = static_cast<int32_t>((end - 1) / kOBACFramesPerCluster);
        range.covers = true;
    }
    return range;
}

void writeSilence(float* left, float* right, int32_t count) noexcept
{
    if (count <= 0)
        return;
    std::fill_n(left, count, 0.0f);
    std::fill_n(right, count, 0.0f);
}

bool verbose() noexcept
{
    return gTraceFlag.load(std::memory_order_relaxed);
}
} // namespace

cAEOBACSample::cAEOBACSample(iAESampleManager* manager, cAESampleRegistration registration)
    : fManager(manager), fName(std::move(registration.name)), fMainFile(std::move(registration.mainFile)),
      fCompanionFile(std::move(registration.companionFile)), fMainSortKey(registration.mainSortKey),
      fCompanionSortKey(registration.companionSortKey)
{
}

cAEOBACSample::~cAEOBACSample()
{
    delete fReader.load();
}

cOBACReader* cAEOBACSample::readerInUse() const noexcept
{
    // While the word is above 0 no unload can pass its compare-and-swap, so the
    // reader seen here stays alive for as long as the caller holds its count.
    if (fUseCount.load() <= 0)
        return nullptr;
    return fReader.load(std::memory_order_acquire);
}

bool cAEOBACSample::IsMono()
{
    const cOBACReader* reader = readerInUse();
    return reader != nullptr && reader->isMono();
}

int32_t cAEOBACSample::GetLength()
{
    const cOBACReader* reader = readerInUse();
    return reader != nullptr ? reader->getFrameCount() : 0;
}

float cAEOBACSample::GetSampleRate()
{
    const cOBACReader* reader = readerInUse();
    return reader != nullptr ? reader->getSampleRate() : 0.0f;
}

int32_t cAEOBACSample::AlignReadLength(int32_t position)
{
    // Arithmetic shift: rounds towards minus infinity, so -1 gives -64.
    return position & ~(kOBACFramesPerBlock - 1);
}

bool cAEOBACSample::IsRangeReady(int32_t offset, int32_t count)
{
    cOBACReader* reader = readerInUse();
    if (reader == nullptr)
        return false;
    if (count < 1)
        return true;
    const cClusterRange range = clustersOf(offset, count);
    if (!range.covers)
        return true;
    const int32_t clusterCount = reader->getClusterCount();
    int32_t n = range.last - range.first + 1;
    if (range.last + 1 >= clusterCount)
        n = clusterCount - range.first;
    if (n <= 0)
        return true; // starts past the last cluster: nothing to read from the file
    return reader->isRangeResident(range.first, n);
}

void cAEOBACSample::RequestRange(int32_t priority, int32_t offset, int32_t count)
{
    // The reader's cluster states use 0 for resident: a priority below 1 would
    // mark clusters resident that were never read. There are four job maps.
    if (priority < 1 || priority > 4)
        return;

    int32_t first = 0;
    int32_t runCount = 0;
    int32_t extra = 0; // no look-ahead beyond the asked range
    if (count < 0)
    {
        first = offset < 0 ? 0 : offset / kOBACFramesPerCluster;
        runCount = kAEClustersToEnd;
    }
    else if (count > 0)
    {
        const cClusterRange range = clustersOf(offset, count);
        if (range.covers)
        {
            first = range.first;
            runCount = range.last - range.first + 1;
        }
    }

    // Without a reader (nobody has opened the file yet) the run goes untrimmed:
    // the loader opens the file when it comes to the job.
    if (cOBACReader* reader = readerInUse())
        if (!reader->requestClusters(priority, first, runCount, extra))
            return;

    const int64_t clusters = runCount == kAEClustersToEnd ? int64_t{runCount} : int64_t{runCount} + extra;
    const bool head = first == 0 && clusters <= kPreloadClusters && fCompanionFile.isValid();
    const cAESampleLoadJob job(priority, head ? fCompanionSortKey : fMainSortKey, this, first,
                               static_cast<int32_t>(clusters));
    fManager->PushJobs(1, &job);
}

int32_t cAEOBACSample::ReadStereo(int32_t offset, int32_t count, float* left, float* right) noexcept
{
    if (count <= 0)
        return 0;
    cOBACReader* reader = readerInUse();
    // Without a reader the sample reads as one of no frames.
    if (reader == nullptr || offset >= reader->getFrameCount())
    {
        writeSilence(left, right, count);
        return count;
    }

    int32_t zeros = 0;
    if (offset < 0)
    {
        zeros = static_cast<int32_t>(std::min<int64_t>(-int64_t{offset}, count));
        writeSilence(left, right, zeros);
        left += zeros;
        right += zeros;
        offset += zeros;
        count -= zeros;
        if (count == 0)
            return zeros;
    }

    const int32_t block = offset / kOBACFramesPerBlock;
    const int32_t cluster = block / kOBACBlocksPerCluster;
    const int32_t firstBlock = block - cluster * kOBACBlocksPerCluster;
    // Runs on the audio thread: nothing of a step may leave, whatever the stream does.
    const auto failedStep = [&]() noexcept {
        try
        {
            if (verbose())
                trace("Warning! Exception caught in cAEOBACSample::ReadStereo for %s, offset %d, count %d.",
                      fName.c_str(), offset, count);
        }
        catch (...)
        {
        }
        writeSilence(left, right, count);
        return zeros; // the step's frames are not counted: the caller asks for them again
    };
    try
    {
        const bool shortRead = count < kOBACFramesPerBlock;
        if (shortRead && verbose())
            trace("Warning! Reading less than kOBACFramesPerBlock samples from cAEOBACSample is inefficient.");
        if (!reader->isRangeResident(cluster, 1))
        {
            fUnderruns.fetch_add(1, std::memory_order_relaxed);
            fManager->RequestYield();
            if (reader->loadCluster(cluster) && verbose())
                trace("Warning! Underrun on %s, cluster %d.", fName.c_str(), cluster);
        }
        if (shortRead)
        {
            float blockLeft[kOBACFramesPerBlock];
            float blockRight[kOBACFramesPerBlock];
            if (reader->decodeBlocks(cluster, firstBlock, 1, blockLeft, blockRight) < 1)
                return failedStep();
            std::copy_n(blockLeft, count, left);
            std::copy_n(blockRight, count, right);
            return zeros + count;
        }
        const int32_t decoded = reader->decodeBlocks(cluster, firstBlock, count / kOBACFramesPerBlock, left, right);
        if (decoded < 1)
            return failedStep();
        return zeros + decoded * kOBACFramesPerBlock;
    }
    catch (...)
    {
        return failedStep();
    }
}

float cAEOBACSample::GetPeakAt(int32_t frame)
{
    const cOBACReader* reader = readerInUse();
    if (reader == nullptr || frame < 0)
        return 0.0f;
    const int32_t cluster = frame / kOBACFramesPerCluster;
    if (cluster >= reader->getClusterCount())
        return 0.0f;
    return reader->getClusterPeak(cluster);
}

int32_t cAEOBACSample::GetPeakPosition()
{
    const cOBACReader* reader = readerInUse();
    return reader != nullptr ? reader->getLoudestCluster() * kOBACFramesPerCluster : 0;
}

void cAEOBACSample::ChangeUseCount(int32_t delta)
{
    const int32_t now = fUseCount.fetch_add(delta) + delta;
    if (delta < 0 && now == 0)
        fManager->PushUnload(this, &fTicket);
}

cOBACReader* cAEOBACSample::openOBACFile()
{
    pResourceInputStream main(fMainFile.openStream());
    pResourceInputStream companion;
    if (fCompanionFile.isValid())
        companion.reset(fCompanionFile.openStream());
    auto reader = std::make_unique<cOBACReader>(std::move(main), std::move(companion));
    // Complete before anyone can see it.
    cOBACReader* published = reader.release();
    fReader.store(published, std::memory_order_release);
    return published;
}

int32_t cAEOBACSample::ExecuteLoadJob(const cAESampleLoadJob& job, int32_t progress)
{
    if (fUseCount.load() <= 0)
        return job.clusterCount; // nobody uses the sample: the job is dropped
    cOBACReader* reader = fReader.load(std::memory_order_acquire);
    if (reader == nullptr)
    {
        reader = openOBACFile();
        if (fUseCount.load() <= 0)
            return job.clusterCount;
    }

    const int64_t clusterCount = reader->getClusterCount();
    const int64_t jobEnd = int64_t{job.firstCluster} + job.clusterCount;
    const int64_t end = job.clusterCount == kAEClustersToEnd || jobEnd > clusterCount ? clusterCount : jobEnd;
    const int64_t next = int64_t{job.firstCluster} + progress;
    const int64_t limit = job.priority == 1 ? end : std::min(next + 2, end);
    for (int64_t c = std::max<int64_t>(next, 0); c < limit; ++c)
        reader->loadCluster(static_cast<int32_t>(c));
    if (limit == clusterCount)
        return job.clusterCount;
    return static_cast<int32_t>(limit - job.firstCluster);
}

void cAEOBACSample::Unload(int32_t ticket)
{
    if (ticket != OrboThreads::atomicAdd(&fTicket, 0))
        return; // a newer request is pending, or this one was never stored
    int32_t expected = 0;
    if (!fUseCount.compare_exchange_strong(expected, kUnloadingMark))
        return; // somebody uses the sample again
    delete fReader.exchange(nullptr);
    // Wraps the word back to the number of users that arrived during the unload.
    fUseCount.fetch_add(kUnloadedStep);
}
