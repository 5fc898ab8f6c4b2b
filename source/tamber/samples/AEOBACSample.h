#pragma once
// Compressed samples served without decoding the whole file: the sample
// manager's loader thread opens the ".obac" file when the first job of a user
// arrives and makes its 2048-frame clusters resident; the audio thread decodes
// 64-frame blocks of resident clusters straight into the caller's buffers, and
// loads a missing cluster itself at an underrun. When the last user leaves,
// the supplier queues an unload request; the loader drops the reader and all
// resident data when it hands back the latest ticket.
//
// Threads: the use-count word is the only lock. Unload deletes the reader
// only after a compare-and-swap of the word from exactly 0 to the unloading
// mark, and every read-side call looks at the reader only while the word is
// above 0, so a caller that holds a use count never sees its reader deleted.
// The reader pointer is published by the loader with a release store and read
// with acquire loads. ExecuteLoadJob and Unload run on the loader thread only.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "tamber/samples/AESampleDataSupplier.h"

class cOBACReader;

/** What the scan knows of one sample file when it registers it. */
struct cAESampleRegistration
{
    /** The registration key: the file name without its extension. */
    std::string name;
    cResourceFileHandle mainFile;
    /** Locality key of the main file's data. */
    int64_t mainSortKey = 0;
    /** The ".pre" entry holding the head of the file, or an empty handle. */
    cResourceFileHandle companionFile;
    /** Locality key of the companion; used only while its handle is valid. */
    int64_t companionSortKey = 0;
};

/** A compressed OBAC sample made resident cluster by cluster on demand. */
class cAEOBACSample : public iAESampleDataSupplier
{
public:
    /** The word's value while an unload drops the reader (users arriving meanwhile add to it). */
    static constexpr int32_t kUnloadingMark = static_cast<int32_t>(0xC0000000u);
    /** Added at the end of an unload: wraps the marked word back to the users that arrived meanwhile. */
    static constexpr int32_t kUnloadedStep = 0x40000000;
    /** Head requests of at most this many clusters from cluster 0 sort by the companion file. */
    static constexpr int32_t kPreloadClusters = 16;

    /** Nothing is read: the file opens on the loader thread when a user's first job arrives. */
    cAEOBACSample(iAESampleManager* manager, cAESampleRegistration registration);
    /** Deletes the reader with its resident data. */
    ~cAEOBACSample() override;
    cAEOBACSample(const cAEOBACSample&) = delete;
    cAEOBACSample& operator=(const cAEOBACSample&) = delete;

    /** The file name without its extension. */
    const std::string& GetName() override { return fName; }
    /** The header's channel count is 1 (false while no user holds the open file). */
    bool IsMono() override;
    /** The header's frame count (0 while no user holds the open file). */
    int32_t GetLength() override;
    /** The header's rate (0.0 while no user holds the open file). */
    float GetSampleRate() override;
    /** The largest multiple of 64 not above position. */
    int32_t AlignReadLength(int32_t position) override;
    /** In use, open, and every cluster covering the range resident. */
    bool IsRangeReady(int32_t offset, int32_t count) override;
    /** Pushes one job for the covering clusters not yet resident or requested as urgently (priority 1 to 4). */
    void RequestRange(int32_t priority, int32_t offset, int32_t count) override;
    /**
     * Decodes from the start of the 64-frame block holding offset, at most to
     * the end of its cluster: whole blocks for counts of 64 or more, one block
     * cut to count below that. Frames before 0 are zeros and counted; from the
     * end on count zeros. A missing cluster is loaded here (an underrun). A
     * step that fails gives zeros that are not counted. Allocates nothing and
     * lets no exception out.
     */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) noexcept override;
    /** The stored peak of the cluster holding frame; 0.0 outside the clusters. */
    float GetPeakAt(int32_t frame) override;
    /** The first frame of the loudest cluster. */
    int32_t GetPeakPosition() override;
    /** Adds delta; the release that brings the count to 0 queues an unload request. */
    void ChangeUseCount(int32_t delta) override;
    /** Loader thread: opens the file if needed, then two clusters per call (the whole job at priority 1). */
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t progress) override;
    /** Loader thread: drops the reader when ticket is the latest and nobody uses the sample. */
    void Unload(int32_t ticket) override;
    /** The read unit, in frames. */
    virtual int32_t GetFramesPerBlock() { return kOBACFramesPerBlock; }

    /** Underruns ReadStereo met so far (clusters it found not resident). */
    int32_t GetUnderrunCount() const noexcept { return fUnderruns.load(std::memory_order_relaxed); }
    /** The use-count word: users, plus kUnloadingMark while an unload runs. */
    int32_t GetUseCountWord() const noexcept { return fUseCount.load(); }
    /** True while a reader exists (the file was opened for a user and not unloaded since). */
    bool IsFileOpen() const noexcept { return fReader.load(std::memory_order_acquire) != nullptr; }

private:
    /** The reader while somebody holds a use count, else null. */
    cOBACReader* readerInUse() const noexcept;
    /** Opens the main file (and companion) and publishes the new reader. */
    cOBACReader* openOBACFile();

    iAESampleManager* fManager;
    std::string fName;
    cResourceFileHandle fMainFile;
    cResourceFileHandle fCompanionFile;
    int64_t fMainSortKey;
    int64_t fCompanionSortKey;
    std::atomic<int32_t> fUseCount{0};
    std::atomic<cOBACReader*> fReader{nullptr};
    // Written by the manager's PushUnload through OrboThreads::atomicSet, read with an atomic load.
    int32_t fTicket = 0;
    std::atomic<int32_t> fUnderruns{0};
};
