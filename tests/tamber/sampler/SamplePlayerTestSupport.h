#pragma once
// Test-only suppliers and managers for the sample player and the blocks that
// embed it: a supplier over two vectors that can read short (stopping at the
// end of each run of `chunk` frames, as a compressed supplier stops at a
// cluster's end), keep a read grid, count its use and its load requests; a
// manager that finds suppliers by name; and the four-point Lagrange
// interpolation written in its expanded form, as the reference of the tests.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/samples/AESampleDataSupplier.h"

namespace PlayerTest
{

/** Distinct values for frame k of a channel: none repeats within thousands of frames. */
inline float sourceValue(int64_t frame, int channel)
{
    return std::sin(0.013 * double(frame) + 1.7 * channel) * 0.5f + float((frame * 7 + channel * 3) % 11) * 0.01f;
}

class cVectorSupplier : public iAESampleDataSupplier
{
public:
    cVectorSupplier(std::string name, int32_t length, float rate) : name(std::move(name)), rate(rate)
    {
        for (int32_t k = 0; k < length; ++k)
        {
            left.push_back(sourceValue(k, 0));
            right.push_back(sourceValue(k, 1));
        }
    }

    const std::string& GetName() override { return name; }
    bool IsMono() override { return false; }
    int32_t GetLength() override { return static_cast<int32_t>(left.size()); }
    float GetSampleRate() override { return rate; }
    int32_t AlignReadLength(int32_t position) override
    {
        return grid > 1 ? (position >= 0 ? position - position % grid : -((-position + grid - 1) / grid) * grid)
                        : position;
    }
    bool IsRangeReady(int32_t, int32_t) override { return ready; }
    void RequestRange(int32_t priority, int32_t offset, int32_t count) override
    {
        requests.push_back({priority, offset, count});
    }
    int32_t ReadStereo(int32_t offset, int32_t count, float* l, float* r) override
    {
        ++reads;
        if (failReads)
            return 0;
        int32_t n = count;
        if (chunk > 0)
        {
            const int32_t inChunk = ((offset % chunk) + chunk) % chunk;
            n = std::min(count, chunk - inChunk);
        }
        for (int32_t k = 0; k < n; ++k)
        {
            const int64_t frame = int64_t(offset) + k;
            const bool inside = frame >= 0 && frame < int64_t(left.size());
            l[k] = inside ? left[size_t(frame)] : 0.0f;
            r[k] = inside ? right[size_t(frame)] : 0.0f;
        }
        return n;
    }
    float GetPeakAt(int32_t) override { return 1.0f; }
    int32_t GetPeakPosition() override { return 0; }
    void ChangeUseCount(int32_t delta) override
    {
        useCount += delta;
        (delta > 0 ? takes : releases) += 1;
    }
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t) override { return job.clusterCount; }
    void Unload(int32_t) override {}

    struct cRequest
    {
        int32_t priority, offset, count;
    };

    std::string name;
    float rate;
    std::vector<float> left, right;
    /** Above 0: a read stops at the next multiple of chunk (a short read). */
    int32_t chunk = 0;
    /** Above 1: the read grid AlignReadLength reports. */
    int32_t grid = 1;
    bool ready = true;
    bool failReads = false;
    std::atomic<int32_t> useCount{0};
    int32_t takes = 0;
    int32_t releases = 0;
    int32_t reads = 0;
    std::vector<cRequest> requests;
};

/** Finds suppliers by exact name from a map the test fills. */
class cNamedSampleManager : public iAESampleManager
{
public:
    iScanForResourcesAction* GetScanAction() override { return nullptr; }
    iAESampleDataSupplier* FindSample(const std::string& name) override
    {
        const auto found = samples.find(name);
        return found == samples.end() ? nullptr : found->second;
    }
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*, int32_t) override
    {
        return nullptr;
    }
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
    void PushJobs(int32_t, const cAESampleLoadJob*) override {}
    bool PushUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
    void RequestYield() override {}
    void Start() override {}
    void Stop() override {}
    bool IsIdle() override { return true; }

    std::map<std::string, iAESampleDataSupplier*> samples;
};

/** Four-point Lagrange interpolation at fraction f, in the expanded form, in double precision. */
inline double lagrange(double ym1, double y0, double y1, double y2, double f)
{
    return y0 + f * (y1 - ym1 / 3.0 - y0 / 2.0 - y2 / 6.0) + f * f * ((ym1 + y1) / 2.0 - y0) +
           f * f * f * ((y0 - y1) / 2.0 + (y2 - ym1) / 6.0);
}

/** source resampled by step from position start on, frames outputs; frames outside the source read 0. */
inline std::vector<float> resampleReference(const std::vector<float>& source, double start, double step, int frames)
{
    auto at = [&](int64_t k) { return k >= 0 && k < int64_t(source.size()) ? double(source[size_t(k)]) : 0.0; };
    std::vector<float> out;
    double p = start;
    for (int j = 0; j < frames; ++j)
    {
        const auto i = static_cast<int64_t>(p);
        out.push_back(static_cast<float>(lagrange(at(i - 1), at(i), at(i + 1), at(i + 2), p - double(i))));
        p += step;
    }
    return out;
}

} // namespace PlayerTest
