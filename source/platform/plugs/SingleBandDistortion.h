#pragma once
// The single-band distortion plug "distort": two one-pole filters split each
// channel into a band between a low and a high corner and the rest; the band
// is driven through one of four wave shapers (soft clip, rational saturation,
// sine fold, step quantiser), smoothed by a one-pole low-pass and mixed with
// the dry signal and the rest of the spectrum.

#include <cstdint>

#include "platform/plugs/BandSplitDistortion.h"
#include "platform/plugs/MagicDistortionStages.h"

/**
 * Parameters: "refLevel" 7 is the input level the shapers treat as full
 * scale; "shape" 8 outside 0..3 leaves the audio untouched;
 * "useLegacyBehaviour" 9 is accepted with no effect and has no range. Channels
 * are processed independently, each with its own filter states. The dry, band
 * and rest gains glide to a new mix, distDB or passDB sample by sample, and a new
 * shape takes over from the old one across the next call.
 */
class cAESingleBandDistortion final : public abcBandSplitDistortion
{
public:
    /** Starts with shape 0, parameters 0..8 described and "useLegacyBehaviour" ignored. */
    cAESingleBandDistortion() noexcept : abcBandSplitDistortion(0, 9, false) {}

    /** Stores rate and size (a change marks the coefficients stale) and clears the filter states. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Clears the six filter states. */
    void reset() override;
    /**
     * Shapes the band of every frame. Bypass clears the states and leaves
     * the audio; a silent call whose states have decayed below 1e-6 returns
     * at once with silent still set.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    float getK() const noexcept { return k; }
    float getScale() const noexcept { return scale; }
    float getDrive() const noexcept { return drive; }
    /** The shaper alone: the shaped value of one band sample with the current constants. */
    float shapeSample(float band) const noexcept;

private:
    /** The constants one shape works with. */
    struct cShaper
    {
        int32_t shape = -1;
        float drive = 1.0f;
        float k = 0.0f;
        float b = 0.0f;
        float scale = 0.0f;
        float offset = 0.0f;
    };
    static float shapeWith(const cShaper& shaper, float band) noexcept;

    void update() noexcept;
    void clearStates() noexcept;
    void run(int32_t channel, uint32_t frames, float* buffer) noexcept;

    float dryGain = 0.0f;
    float wetGain = 1.0f;
    float drive = 1.0f;
    float k = 0.0f;
    float b = 0.0f;
    float scale = 0.0f;
    float offset = 0.0f;
    float smoothingCoefficient = 0.0f;
    float smooth[2] = {0.0f, 0.0f};
    cMagicSmoother drySmoother;
    cMagicSmoother wetSmoother;
    cMagicSmoother passSmoother;
    /** Nothing has played since prepare or reset: the gains start at their targets, a shape needs no fade. */
    bool atRest = true;
    /** The shape the constants were last worked out for, and the shape the next call fades from (shape -1: none). */
    int32_t ranShape = 0;
    cShaper fadeFrom;
};
