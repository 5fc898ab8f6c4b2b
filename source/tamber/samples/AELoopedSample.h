#pragma once
// A view that plays a supplier from its start and then repeats one range of
// it for ever. It holds no sample data and loads nothing; every operation
// wraps its frames into the loop and passes on, on the caller's thread.
//
// Frames below loopEnd are the source's own; from loopEnd on a frame f reads
// as loopStart + ((f - loopStart) remainder loopLength). The source belongs to
// the sample manager and outlives the view.

#include <cstdint>
#include <string>

#include "tamber/samples/AESampleDataSupplier.h"

class cAELoopedSample : public iAESampleDataSupplier
{
public:
    /** The length of an endless sample, in frames. */
    static constexpr int32_t kEndlessLength = 0x20000000;

    /** source must exist (never null); throws xRZException when loopEnd is not above loopStart (no loop to wrap into). */
    cAELoopedSample(iAESampleDataSupplier* source, int32_t loopStart, int32_t loopEnd);

    /** Source's name, "|", loopStart, "..", loopEnd (decimal). */
    const std::string& GetName() override { return fName; }
    bool IsMono() override { return fSource->IsMono(); }
    /** Endless: 536870912 whatever the source. */
    int32_t GetLength() override { return kEndlessLength; }
    float GetSampleRate() override { return fSource->GetSampleRate(); }
    /** Source's grid; position not wrapped. */
    int32_t AlignReadLength(int32_t position) override { return fSource->AlignReadLength(position); }
    /** The range wrapped into the loop; the whole loop when it reaches past loopEnd. */
    bool IsRangeReady(int32_t offset, int32_t count) override;
    /** Requests the range wrapped as IsRangeReady asks it. */
    void RequestRange(int32_t priority, int32_t offset, int32_t count) override;
    /** Reads the source up to loopEnd at most (a short read there); positions from loopEnd on wrap. */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override;
    /** Source's level at frame, wrapped when it lies above loopEnd. */
    float GetPeakAt(int32_t frame) override;
    int32_t GetPeakPosition() override { return fSource->GetPeakPosition(); }
    void ChangeUseCount(int32_t delta) override { fSource->ChangeUseCount(delta); }
    /** Nothing to load. */
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}

private:
    /** The frame of the loop that frame (at or above loopStart) plays. */
    int32_t wrap(int32_t frame) const;
    /** The range as the source sees it: wrapped offset, or the whole loop when the range reaches past loopEnd. */
    void wrapRange(int32_t& offset, int32_t& count) const;

    std::string fName;
    iAESampleDataSupplier* fSource;
    int32_t fLoopStart;
    int32_t fLoopEnd;
    int32_t fLoopLength;
};
