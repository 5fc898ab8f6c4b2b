#pragma once
// A sample supplier that needs no file: one second of white noise at 44100 Hz,
// always resident. The drum sampler engine keeps one, named "test", for
// trying the voice path without any sample set.
//
// Threads: every operation may run on the audio thread; nothing allocates,
// locks or throws. The noise comes from a small generator of the object's
// own (the C library's rand takes a lock).

#include <atomic>
#include <cstdint>
#include <string>

#include "tamber/samples/AESampleDataSupplier.h"

namespace Block
{

class cTestSampleDataSupplier final : public iAESampleDataSupplier
{
public:
    /** Frames of noise the supplier holds, at kSampleRate. */
    static constexpr int32_t kLength = 44100;
    static constexpr float kSampleRate = 44100.0f;

    explicit cTestSampleDataSupplier(std::string name);

    /** The name its owner gave. */
    const std::string& GetName() override { return fName; }
    /** False: the noise is written to both channels, but the supplier reads as stereo. */
    bool IsMono() override { return false; }
    /** 44100 frames. */
    int32_t GetLength() override { return kLength; }
    /** 44100 Hz. */
    float GetSampleRate() override { return kSampleRate; }
    /** Any position is a read start. */
    int32_t AlignReadLength(int32_t position) override { return position; }
    /** Always resident. */
    bool IsRangeReady(int32_t, int32_t) override { return true; }
    /** Nothing to load. */
    void RequestRange(int32_t, int32_t, int32_t) override {}
    /** Fresh noise, uniform in [-1, 1), the same value on both channels; the offset is ignored. Returns count. */
    int32_t ReadStereo(int32_t offset, int32_t count, float* left, float* right) override;
    /** A fixed level of 0.1. */
    float GetPeakAt(int32_t) override { return 0.1f; }
    /** A fixed frame, 66. */
    int32_t GetPeakPosition() override { return 66; }
    /** Nobody needs to keep noise resident. */
    void ChangeUseCount(int32_t) override {}
    /** Never loads: answers 66, as a finished job would. */
    int32_t ExecuteLoadJob(const cAESampleLoadJob&, int32_t) override { return 66; }
    /** Never unloads. */
    void Unload(int32_t) override {}

private:
    std::string fName;
    // xorshift32 state; relaxed, so that two readers at once cost randomness, never a data race.
    std::atomic<uint32_t> fNoiseState;
};

} // namespace Block
