#pragma once
// The soft-knee compressor plug "modernSoftComp": a feed-forward peak
// compressor whose gain curve comes from a shared table of soft-knee rows,
// with an automatic make-up gain worked out from its own settings, smoothed
// gain and ratio changes and one meter (the gain applied, in dB). It works
// on groups of four samples; a stereo pair is linked (one gain for both).

#include <cstdint>
#include <string>

#include "platform/dsp/Aligned.h"
#include "platform/plugs/AEPlug.h"

/**
 * Parameters: "Threshold" 0 (dB), "Ratio" 1, "Attack" 2 (ms for 95 % of a
 * rise), "Release" 3 (units of 2.5 ms for 95 % of a fall), "Output" 4 (dB),
 * "Make-up" 5 (on at 0.5), "Make-upMult" 6 (overwritten with the make-up
 * exponent, read nowhere), "Make-upRef" 7 (dB added to the threshold for the
 * detector), "Make-upAttack" 8 (exponent of the release factor of the
 * make-up) and "Make-upRelease" 9 (exponent of the attack factor).
 */
class ModernCompPlugIn final : public cAligned, public iAEPlug
{
public:
    /** Rows of the shared curve table and entries per row. */
    static constexpr int32_t kCurveRows = 32;
    static constexpr int32_t kCurveLength = 1024;

    ModernCompPlugIn();

    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 10; }
    int32_t getNumMeters() override { return 1; }
    /** Exact names of the table, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** Ranges of indexes 0 to 4 and 7; others leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** Ratio "%.2f : 1"; Make-up "Out" below 0.5, else "In"; none for the others. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores rate and size, works the coefficients out and resets. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Gains at their targets, the ratio's row chosen, envelope 1e-9, meter at 0 dB. */
    void reset() override;
    /** Stores one parameter; the coefficients follow at the next prepare or process. */
    void setParam(int32_t index, float value) noexcept override;
    /** The gain applied, in dB. */
    float getMeter(int32_t index) noexcept override;
    /**
     * Compresses in groups of four samples (a last short group for the rest).
     * Bypassed, or silent with the envelope below 1e-6, the plug idles: it
     * resets and leaves the buffers and the flag alone.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    /** The shared curve table, row r at r * kCurveLength; built once, thread-safely, by the first user. */
    static const float* curveTable() noexcept;
    /** The row serving a ratio: trunc(min(max(ln(ratio) * 31 / ln 8, 0), 31)). */
    static int32_t curveRowOf(float ratio) noexcept;

    int32_t getCurveRow() const noexcept { return curveRow; }
    float getEnvelope() const noexcept { return envelope; }
    float getOutputGainTarget() const noexcept { return outputGainTarget; }
    float getDetectorGainTarget() const noexcept { return detectorGainTarget; }
    float getMakeupMult() const noexcept { return makeupMult; }

private:
    void update() noexcept;
    void idle() noexcept;
    void chooseRow(float ratio) noexcept;
    template <bool kStereo, bool kGliding>
    void run(uint32_t frames, float* left, float* right) noexcept;

    alignas(16) float previousGains[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    alignas(16) float attackRamp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool dirty = true;
    float sampleRate = 44100.0f;
    int32_t blockLength = 64;
    float threshold = 0.0f;
    float ratio = 1.0f;
    float attack = 0.1f;
    float release = 10.0f;
    float makeup = 0.0f;
    float output = 0.0f;
    float makeupMult = 0.0f;
    float makeupRef = 0.0f;
    float makeupRelease = 0.0f;
    float makeupAttack = 0.0f;
    float detectorGainTarget = 0.0f;
    float envelope = 0.0f;
    float meter = 1.0f;
    float outputGainCurrent = 0.0f;
    float detectorGainCurrent = 0.0f;
    float smoothedRatio = 0.0f;
    float meterReleaseCoefficient = 0.0f;
    float outputGainTarget = 0.0f;
    float gainSmoothingCoefficient = 0.0f;
    float ratioSmoothingCoefficient = 0.0f;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    const float* curve = nullptr;
    int32_t curveRow = 0;
};
