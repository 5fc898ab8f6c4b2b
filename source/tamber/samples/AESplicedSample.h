#pragma once
// A view that plays one supplier up to a frame and then continues with a
// second supplier from a frame of its own: a hard cut, no crossfade. It holds
// no sample data and loads nothing; every operation maps its frames into the
// two sources and passes on, on the caller's thread.
//
// Frame f below spliceOut is frame f of first; from spliceOut on it is frame
// f - spliceOut + spliceIn of second. The sources belong to the sample manager
// and outlive the view.

#include <cstdint>
#include <string>

#include "tamber/samples/AESampleDataSupplier.h"

class cAESplicedSample : public iAESampleDataSupplier
{
public:
    /** Both sources must exist (never null): their names make the view's. */
    cAESplicedSample(iAESampleDataSupplier* first, int32_t spliceOut, iAESampleDataSupplier* second,
                     int32_t spliceIn);

    /** First's name, "->", second's name. */
    const std::string& GetName() override { return fName; }
    /** Both parts mono (second is asked only when first is). */
    bool IsMono() override;
    /** Second's length + spliceOut - spliceIn. */
    int32_t GetLength() override;
    /** First's rate. */
    float GetSampleRate() override;
    /** First's grid below spliceOut, second's grid mapped back from there on. */
    int32_t AlignReadLength(int32_t position) override;
    /** Both parts of the range ready (both are asked). */
    bool IsRangeReady(int32_t offset, int32_t count) override;
    /** Requests both parts of the range. */
    void RequestRange(int32_t priority, int32_t offset, int32_t count) override;
    /** Reads first up to spliceOut (a short read there), then second; the read at spliceOut starts on second's grid. */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override;
    /** The level of the part that holds frame. */
    float GetPeakAt(int32_t frame) override;
    /** The louder part's peak position, in the view's frames. */
    int32_t GetPeakPosition() override;
    /** Passed to first, then to second. */
    void ChangeUseCount(int32_t delta) override;
    /** Nothing to load. */
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}

private:
    /** Frame f of the view (at or above spliceOut) in second's frames. */
    int32_t toSecond(int64_t frame) const;

    std::string fName;
    iAESampleDataSupplier* fFirst;
    int32_t fSpliceOut;
    iAESampleDataSupplier* fSecond;
    int32_t fSpliceIn;
};
