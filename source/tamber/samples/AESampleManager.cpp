#include "tamber/samples/AESampleManager.h"

#include <exception>
#include <memory>

#include "tamber/samples/AELoopedSample.h"
#include "tamber/samples/AERawSample.h"
#include "tamber/samples/AESplicedSample.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboAudioFiles.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
bool loaderVerbose() noexcept
{
    return gTraceFlag.load(std::memory_order_relaxed);
}

/** The entry's locality key: the folder's hash above, the entry's byte position / 1024 below. */
int64_t sortKeyOf(const std::string& folder, const cResourceFileHandle& handle)
{
    uint32_t high = 0;
    uint32_t low = 0;
    wchar_t path[kResourceNameMaxLength + 1] = {0};
    handle.getCatalog()->getFileLocation(handle.getIndex(), &high, &low, kResourceNameMaxLength, path);
    const int64_t position = static_cast<int64_t>((uint64_t{high} << 32) | low);
    const uint64_t folderHash = hashWString(widenString(folder));
    return static_cast<int64_t>(folderHash << 32) | (position >> 10);
}

/** The text from the last "." on (empty without one). */
std::string extensionOf(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}
} // namespace

bool scAESampleManager::cNameLess::operator()(const std::string& a, const std::string& b) const
{
    return stricmpString(a, b) < 0;
}

scAESampleManager::scAESampleManager() = default;

scAESampleManager::~scAESampleManager()
{
    Stop();
    // Views first: they hold plain pointers to the file samples.
    for (auto it = fOwned.rbegin(); it != fOwned.rend(); ++it)
        it->reset();
}

iAESampleDataSupplier* scAESampleManager::FindSample(const std::string& name)
{
    const auto found = fNames.find(name);
    return found != fNames.end() ? found->second : nullptr;
}

void scAESampleManager::checkMayChangeMap(const char* what) const
{
    if (fStarted.load())
        TRACED_THROW(xRZException(std::string(what) + ": the sample manager's loader runs; its samples are fixed"));
}

iAESampleDataSupplier* scAESampleManager::adopt(std::unique_ptr<iAESampleDataSupplier> supplier)
{
    iAESampleDataSupplier* raw = supplier.get();
    fOwned.push_back(std::move(supplier));
    fNames.emplace(raw->GetName(), raw); // a name already taken keeps its first supplier
    return raw;
}

iAESampleDataSupplier* scAESampleManager::GetSplicedSample(iAESampleDataSupplier* first, int32_t spliceOut,
                                                           iAESampleDataSupplier* second, int32_t spliceIn)
{
    // Keyed by the frames too: a view found by its name alone could jump at another frame.
    const auto key = std::make_tuple(first, spliceOut, second, spliceIn);
    const auto found = fSpliced.find(key);
    if (found != fSpliced.end())
        return found->second;
    checkMayChangeMap("GetSplicedSample");
    iAESampleDataSupplier* view = adopt(std::make_unique<cAESplicedSample>(first, spliceOut, second, spliceIn));
    fSpliced.emplace(key, view);
    return view;
}

iAESampleDataSupplier* scAESampleManager::GetLoopedSample(iAESampleDataSupplier* source, int32_t loopStart,
                                                          int32_t loopEnd)
{
    const auto key = std::make_tuple(source, loopStart, loopEnd);
    const auto found = fLooped.find(key);
    if (found != fLooped.end())
        return found->second;
    checkMayChangeMap("GetLoopedSample");
    iAESampleDataSupplier* view = adopt(std::make_unique<cAELoopedSample>(source, loopStart, loopEnd));
    fLooped.emplace(key, view);
    return view;
}

void scAESampleManager::PushJobs(int32_t count, const cAESampleLoadJob* jobs)
{
    if (count < 1 || fStopFlag.load())
        return;
    // The audio thread never waits for the loader: what does not fit is dropped
    // and counted. Its requests repeat (every refill, every note that finds its
    // head missing), so a dropped job is asked for again at the next one.
    const bool mayWait = !isAudioThread();
    int32_t pushed = 0;
    for (;;)
    {
        const int32_t asked = count - pushed;
        const int32_t n = fLoadRing.push(asked, jobs + pushed);
        pushed += n;
        if (n < asked && mayWait && loaderVerbose())
            trace("Warning! Sample manager job queue overloaded (causing a wait). Pushed %d out of %d.", n, asked);
        fWake.signal();
        if (pushed == count)
            return;
        // Only a running loader makes room; requests are hints, so without one the rest is dropped.
        if (!mayWait || !fLoaderRunning.load() || fStopFlag.load())
        {
            fDroppedJobs.fetch_add(count - pushed, std::memory_order_relaxed);
            return;
        }
        OrboThreads::yield();
    }
}

bool scAESampleManager::PushUnload(iAESampleDataSupplier* supplier, int32_t* ticket)
{
    if (fStopFlag.load())
        return false;
    // The ticket travels with its request, and the supplier holds it before
    // the loader can pop the request: two releases at once cannot swap them.
    cUnloadRequest request;
    request.supplier = supplier;
    request.ticket = fTicketCounter.fetch_add(1) + 1;
    OrboThreads::atomicSet(ticket, request.ticket);
    // A full ring leaves the supplier a ticket no request carries: its data
    // stays resident until its next release, as with any refused request.
    return fUnloadRing.push(1, &request) == 1;
}

void scAESampleManager::Start()
{
    if (fStarted.exchange(true))
        return;
    setPriority(0);
    fStopFlag.store(false);
    fLoaderRunning.store(true);
    start();
}

void scAESampleManager::discardRings()
{
    cAESampleLoadJob jobs[kIntakeBatch];
    while (fLoadRing.pop(kIntakeBatch, jobs) > 0)
    {
    }
    cUnloadRequest requests[kIntakeBatch];
    while (fUnloadRing.pop(kIntakeBatch, requests) > 0)
    {
    }
}

void scAESampleManager::Stop()
{
    if (!fLoaderRunning.exchange(false))
        return;
    discardRings();
    fStopFlag.store(true);
    join();
}

bool scAESampleManager::IsIdle()
{
    if (fBusy.load())
        return false;
    return fLoadRing.count() == 0;
}

void scAESampleManager::onResourceFound(const std::string& folder, const std::string& fileName,
                                        const cResourceFileHandle& handle)
{
    const std::string extension = extensionOf(fileName);
    if (fileName.empty() || (stricmpString(extension, ".wav") != 0 && stricmpString(extension, ".obac") != 0))
        return;
    const std::string key = fileName.substr(0, fileName.rfind('.'));
    if (fNames.count(key) != 0)
        return; // the first file of a name wins
    checkMayChangeMap("scAESampleManager::onResourceFound");

    cAESampleRegistration record;
    record.name = key;
    record.mainFile = handle;
    record.mainSortKey = sortKeyOf(folder, handle);
    std::wstring companion = handle.getName();
    companion = companion.substr(0, companion.rfind(L'.')) + L".pre";
    if (companion.size() <= static_cast<size_t>(kResourceNameMaxLength))
    {
        const int32_t index = handle.getCatalog()->find(companion.c_str());
        if (index >= 0)
        {
            record.companionFile = cResourceFileHandle(handle.getCatalog(), index);
            record.companionSortKey = sortKeyOf(folder, record.companionFile);
        }
    }
    iAESampleDataSupplier* supplier = nullptr;
    try
    {
        supplier = CreateSample(record);
    }
    catch (const std::exception& e)
    {
        // One file that cannot be read costs that sample only: the scan goes on and the rest of the set plays.
        const std::string error = folder + "/" + fileName + ": " + e.what();
        trace("Sample file left out: %s", error.c_str());
        fScanErrors.push_back(error);
        return;
    }
    fOwned.emplace_back(supplier);
    fNames.emplace(key, supplier);
}

std::vector<std::string> scAESampleManager::GetScanErrors()
{
    return fScanErrors;
}

iAESampleDataSupplier* scAESampleManager::CreateSample(const cAESampleRegistration& record)
{
    const std::wstring entryName = record.mainFile.getName();
    const size_t dot = entryName.rfind(L'.');
    if (dot != std::wstring::npos && wcsicmpString(entryName.substr(dot), L".obac") == 0)
        return new cAEOBACSample(this, record);

    const std::unique_ptr<iRZResourceInputStream> stream(record.mainFile.openStream());
    cInputStreamByteReader bytes(stream.get());
    try
    {
        OrboAudioFiles::WAVReader reader(&bytes);
        return decodeWAVToRawSample(reader, stream->getSize());
    }
    catch (const OrboAudioFiles::Exception& e)
    {
        // The audio-file library throws without logging: its callers log.
        trace("Sample %s could not be read: %s", record.name.c_str(), e.what());
        throw;
    }
}

void scAESampleManager::serveUnloads()
{
    cUnloadRequest request;
    while (!fStopFlag.load() && fUnloadRing.count() > 0)
    {
        if (fLoadRing.count() > 0 && fUnloadRing.count() <= kRingCapacity / 2)
            return; // jobs wait, and the unload ring has room to spare
        if (fUnloadRing.pop(1, &request) < 1)
            return;
        request.supplier->Unload(request.ticket);
    }
}

void scAESampleManager::takeJobs(cAESampleLoadJob* batch)
{
    while (!fStopFlag.load())
    {
        const int n = fLoadRing.pop(kIntakeBatch, batch);
        if (n < 1)
            return;
        for (int i = 0; i < n; ++i)
        {
            const cAESampleLoadJob& job = batch[i];
            if (job.priority < 1 || job.priority > 4)
            {
                if (loaderVerbose())
                    trace("Sample manager drops a load job of priority %d (1 to 4 are known)", job.priority);
                continue;
            }
            // An equal job already waiting keeps its progress.
            fJobs[job.priority - 1].emplace(job, 0);
        }
    }
}

void scAESampleManager::performJobs(tJobMap& jobs)
{
    auto it = jobs.lower_bound(fCurrentJob);
    if (it == jobs.end())
        it = jobs.begin();
    fBusy.store(true);
    for (;;)
    {
        if (fYieldFlag.exchange(false))
            OrboThreads::yield();
        const cAESampleLoadJob job = it->first;
        fCurrentJob = job;
        int32_t progress = it->second;
        try
        {
            progress = job.supplier->ExecuteLoadJob(job, progress);
        }
        catch (...)
        {
            if (loaderVerbose())
                trace("Warning! Exception caught when executing load job %s %d:%d (removing job)",
                      job.supplier->GetName().c_str(), job.firstCluster, job.clusterCount);
            progress = job.clusterCount;
        }
        it->second = progress;
        if (progress >= job.clusterCount)
        {
            it = jobs.erase(it);
            if (it == jobs.end())
                it = jobs.begin();
        }
        if (jobs.empty() || fLoadRing.count() > 0 || fUnloadRing.count() > 0 || fStopFlag.load())
            break;
    }
    fBusy.store(false);
}

void scAESampleManager::run()
{
    cTraceScope scope(gTraceFlag.load());
    scope.enter("virtual void scAESampleManager::run()");
    cAESampleLoadJob batch[kIntakeBatch];
    int64_t droppedReported = 0;
    while (!fStopFlag.load())
    {
        try
        {
            // Drops are counted where they happen (maybe the audio thread) and traced here.
            const int64_t dropped = fDroppedJobs.load(std::memory_order_relaxed);
            if (dropped != droppedReported)
            {
                if (loaderVerbose())
                    trace("Warning! Sample manager job queue full: %lld load jobs dropped so far",
                          static_cast<long long>(dropped));
                droppedReported = dropped;
            }
            serveUnloads();
            takeJobs(batch);
            tJobMap* chosen = nullptr;
            for (tJobMap& jobs : fJobs)
                if (!jobs.empty())
                {
                    chosen = &jobs;
                    break;
                }
            if (chosen == nullptr)
            {
                fWake.wait(kIdleWaitMs);
                continue;
            }
            performJobs(*chosen);
        }
        catch (...)
        {
            fBusy.store(false);
            trace("%s", "scAESampleManager::run unknown exception");
        }
    }
}
