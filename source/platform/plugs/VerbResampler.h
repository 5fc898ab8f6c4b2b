#pragma once
// The fixed half-band resamplers around a reverb network at high host rates:
// decimation and interpolation by two and by four, one history ring per
// channel carried from call to call.

#include <cstdint>

class cVerbResampler
{
public:
    /** Clears the four rings and puts both ring positions back at 63. */
    void clear() noexcept;
    /**
     * Decimates frames input samples of each channel by factor (2 or 4) into
     * frames / factor output samples; frames must be a multiple of factor. The
     * left channel runs first; both decimators share one ring position.
     */
    void decimate(int32_t factor, const float* left, const float* right, float* outLeft, float* outRight,
                  int32_t frames) noexcept;
    /**
     * Interpolates frames input samples of each channel by factor (2 or 4) into
     * frames × factor output samples, the left channel written first.
     */
    void interpolate(int32_t factor, const float* left, const float* right, float* outLeft, float* outRight,
                     int32_t frames) noexcept;

private:
    static constexpr int32_t kRing = 64;
    float decimatorLeft[kRing] = {};
    float decimatorRight[kRing] = {};
    float interpolatorLeft[kRing] = {};
    float interpolatorRight[kRing] = {};
    int32_t decimatorPosition = kRing - 1;
    int32_t interpolatorPosition = kRing - 1;
};
