#pragma once
// What the two band-split distortion plugs ("magicDistort" and "distort")
// share: their ten parameters with names, ranges and texts, the values those
// parameters hold, the flag that marks the coefficients stale, and the two
// one-pole splits' coefficients and memories.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

/**
 * Parameters: "amount" 0, "distDB" 1, "distLP" 2, "highFreq" 3, "lowFreq" 4,
 * "mix" 5, "passDB" 6, "refLevel" 7, "shape" 8 (truncated),
 * "useLegacyBehaviour" 9. A changed value (a NaN counts as one) marks the
 * coefficients stale; the plug recomputes them at the start of its next process.
 */
class abcBandSplitDistortion : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 10; }
    int32_t getNumMeters() override { return 0; }
    /** The position of name in the sorted name list, found by bisection; -1 when absent. */
    int32_t getParamIndex(const std::string& name) override;
    /** The range of a described index (see the constructor); other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** "%.0f" or "%.2f" for indexes 0..7 when described; "shape", "useLegacyBehaviour" and others have none. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores a changed value ("shape" truncated; "useLegacyBehaviour" only when kept) and marks the coefficients stale. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }

    /** The shape as last set, truncated. */
    int32_t getShape() const noexcept { return shape; }
    /** True while a changed parameter waits for the coefficients to be recomputed. */
    bool isDirty() const noexcept { return dirty; }

protected:
    /** A plug starting at shape whose first describedParams parameters have a range and a text; keepsLegacyFlag:
        "useLegacyBehaviour" is stored (and marks the coefficients stale) rather than ignored. */
    abcBandSplitDistortion(int32_t shape, int32_t describedParams, bool keepsLegacyFlag) noexcept;

    /** Memories at or below this magnitude count as decayed to silence. */
    static constexpr float kSilence = 1e-6f;

    bool dirty = true;
    int32_t shape;
    float sampleRate = 44100.0f;
    int32_t blockSize = 0;
    float amount = 0.0f;
    float distDB = 0.0f;
    float passDB = 0.0f;
    float highFreq = 20000.0f;
    float lowFreq = 20.0f;
    float mix = 100.0f;
    float refLevel = 0.0f;
    float distLP = 20000.0f;
    float useLegacyBehaviour = 0.0f;
    float passGain = 1.0f;
    float lowCoefficient = 0.0f;
    float bandCoefficient = 0.0f;
    float low[2] = {0.0f, 0.0f};
    float band[2] = {0.0f, 0.0f};

private:
    const int32_t describedParams;
    const bool keepsLegacyFlag;
};
