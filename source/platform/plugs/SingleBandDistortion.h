#pragma once
// The single-band distortion plug "distort": two one-pole filters split each
// channel into a band between a low and a high corner and the rest; the band
// is driven through one of four wave shapers (soft clip, rational saturation,
// sine fold, step quantiser), smoothed by a one-pole low-pass and mixed with
// the dry signal and the rest of the spectrum.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

/**
 * Parameters: "amount" 0, "distDB" 1, "distLP" 2, "highFreq" 3, "lowFreq" 4,
 * "mix" 5, "passDB" 6, "refLevel" 7 (the input level the shapers treat as
 * full scale), "shape" 8 (truncated; outside 0..3 the audio is untouched),
 * "useLegacyBehaviour" 9 (accepted, no effect). Channels are processed
 * independently, each with its own filter states.
 */
class cAESingleBandDistortion final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 10; }
    int32_t getNumMeters() override { return 0; }
    /** The position of name in the sorted name list, found by bisection; -1 when absent. */
    int32_t getParamIndex(const std::string& name) override;
    /** The range of index 0..8; others leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** "%.0f" or "%.2f" for indexes 0..7; none for the others. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores rate and size (a change marks the coefficients stale) and clears the filter states. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Clears the six filter states. */
    void reset() override;
    /** Stores a changed value (a NaN counts as a change; "shape" truncated) and marks the coefficients stale. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /**
     * Shapes the band of every frame. Bypass clears the states and leaves
     * the audio; a silent call whose states have decayed below 1e-6 returns
     * at once with silent still set.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    int32_t getShape() const noexcept { return shape; }
    bool isDirty() const noexcept { return dirty; }
    float getK() const noexcept { return k; }
    float getScale() const noexcept { return scale; }
    float getDrive() const noexcept { return drive; }
    /** The shaper alone: the shaped value of one band sample with the current constants. */
    float shapeSample(float band) const noexcept;

private:
    void update() noexcept;
    void clearStates() noexcept;
    void run(int32_t channel, uint32_t frames, float* buffer) noexcept;

    bool dirty = true;
    int32_t shape = 0;
    float sampleRate = 44100.0f;
    int32_t blockSize = 0;
    float amount = 0.0f;
    float distDB = 0.0f;
    float passDB = 0.0f;
    float highFreq = 20000.0f;
    float lowFreq = 20.0f;
    float mix = 100.0f;
    float refLevel = 0.0f;
    float dryGain = 0.0f;
    float wetGain = 1.0f;
    float passGain = 1.0f;
    float drive = 1.0f;
    float lowCoefficient = 0.0f;
    float bandCoefficient = 0.0f;
    float low[2] = {0.0f, 0.0f};
    float band[2] = {0.0f, 0.0f};
    float k = 0.0f;
    float b = 0.0f;
    float scale = 0.0f;
    float offset = 0.0f;
    float distLP = 20000.0f;
    float smoothingCoefficient = 0.0f;
    float smooth[2] = {0.0f, 0.0f};
};
