#pragma once
// Resident samples: an uncompressed file decoded completely into memory when
// the sample manager registers it, then served by plain copies. Every range
// is always ready; nothing is loaded or unloaded later.
//
// The sample data is shared by reference count and never written after
// construction, so ReadStereo runs on any number of threads without locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamber/resources/TamberResourceStream.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "utilities/OrboAudioFiles.h"

/** A whole sample in memory; a mono sample keeps one vector for both channels. */
class cAERawSample : public iAESampleDataSupplier
{
public:
    using pChannel = std::shared_ptr<const std::vector<float>>;

    /** Takes both channel vectors (the same one for mono; equal sizes) and the rate; names itself by its address. */
    cAERawSample(pChannel left, pChannel right, float sampleRate);

    /** "cAERawSample @" and the object's address in 16 lower-case hexadecimal digits. */
    const std::string& GetName() override { return fName; }
    /** True when left and right are one vector. */
    bool IsMono() override { return fLeft == fRight; }
    int32_t GetLength() override { return static_cast<int32_t>(fLeft->size()); }
    float GetSampleRate() override { return fSampleRate; }
    int32_t AlignReadLength(int32_t position) override { return position; }
    bool IsRangeReady(int32_t, int32_t) override { return true; }
    void RequestRange(int32_t, int32_t, int32_t) override {}
    /** Copies count frames from offset on, 0.0 before 0 and from the end on; returns count. Allocates nothing. */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override;
    float GetPeakAt(int32_t) override { return 1.0f; }
    int32_t GetPeakPosition() override { return 0; }
    void ChangeUseCount(int32_t) override {}
    /** Nothing to load: returns job.clusterCount, so the loader drops the job. */
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}
    /** The read unit, in frames. */
    virtual int32_t GetFramesPerBlock() { return 1; }

private:
    float fSampleRate;
    pChannel fLeft;
    pChannel fRight;
    std::string fName;
};

/**
 * Decodes the whole file of a parsed reader into a new raw sample owned by the
 * caller, in pieces of 2048 frames. sourceSize, the byte count of the source
 * (-1 when unknown), bounds the frames the header claims before anything is
 * allocated. Throws xRZException "More than two channels in wav file" for 0
 * or more than 2 channels; reader and source errors pass through.
 */
cAERawSample* decodeWAVToRawSample(OrboAudioFiles::AudioReader& reader, int64_t sourceSize);

/** Feeds a resource stream (kept open by the caller, not owned) to the WAV reader. */
class cInputStreamByteReader : public OrboAudioFiles::ByteReader
{
public:
    explicit cInputStreamByteReader(iRZResourceInputStream* stream) : fStream(stream) {}
    /** Sets the stream's position to offset, then reads count bytes (the stream throws on short data). */
    void read(uint32_t offset, uint32_t count, void* destination) override;
    ~cInputStreamByteReader() override;

private:
    iRZResourceInputStream* fStream;
};
