#pragma once
// The envelope follower of the noise FX block: turns the block's input batch
// into 64 gains that the noise is multiplied by, so the noise swells and
// fades with the playing. "Follow" moves it from a wide-open gate (-70 dB,
// gain at most 1, 1 s release) to a tight follower (its own threshold and
// gain, a release between two times along a curve).
//
// Audio thread: run allocates nothing.

#include <cstdint>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/dsp/FilterDesign.h"

namespace Block
{

/** The follower's settings of one batch. */
struct cNoiseFollowerSettings
{
    float follow = 0.25f;       ///< raw "Follow"
    float curve = 0.94f;        ///< raw "FollowDecayCurve"
    float threshold = 0.5f;     ///< raw "FollowThreshold", linear amplitude
    float gain = 3.0f;          ///< scaled "FollowGainComp"
    float attack = 0.01f;       ///< scaled "FollowAttack", seconds
    float release0 = 1.0f;      ///< scaled "FollowDecay0", seconds
    float release1 = 1.0f;      ///< scaled "FollowDecay1", seconds
    float preFilterHz = 80.0f;  ///< scaled "fFollowPreFilter"
    float playing = 0.0f;       ///< "HostIsPlaying" (0 when absent)
};

class cNoiseFXFollower
{
public:
    /** Lowest threshold the follower works with (-70 dB). */
    static constexpr float kFloor = 0.0003162f;

    cNoiseFXFollower();

    /** Back to rest: the pre-filter's memory and both envelopes at 0, as a new follower starts. */
    void reset() noexcept;

    /**
     * One batch: false when the follower is not used (Follow 0 while the host
     * plays; both envelopes open to 1.0001); otherwise fills the curve from the
     * input (channel 0, or the mean of channels 0 and 1 with two or more) and
     * returns true.
     */
    bool run(const cAudioBatchBuffer& input, int32_t channels, float sampleRate,
             const cNoiseFollowerSettings& settings) noexcept;

    /** The gains of the last batch run. */
    const float* curve() const noexcept { return fCurve.fChannels[0]; }
    /** True when every gain of the last batch run is exactly 0. */
    bool isAllZero() const noexcept { return fAllZero; }

    float envelope1() const noexcept { return fEnvelope1; }
    float envelope2() const noexcept { return fEnvelope2; }
    const cBiquadCoeffs& preFilter() const noexcept { return fPreFilter; }

private:
    cBiquadCoeffs fPreFilter;
    float fX1 = 0.0f, fX2 = 0.0f, fY1 = 0.0f, fY2 = 0.0f;
    float fEnvelope1 = 0.0f;
    float fEnvelope2 = 0.0f;
    cAudioBatchBuffer fCurve;
    bool fAllZero = false;
};

/** 1 - exp(-2 / (seconds × rate)), 0 when that product is below 1e-9 (the envelope then never moves). */
float noiseFollowerCoefficient(float seconds, float sampleRate) noexcept;

} // namespace Block
