#pragma once
// The tape saturation plug "tapeSat": the driven input's low band (two
// cascaded low-passes) is replaced by a saturated, re-filtered copy (the
// warmth), its high band (two cascaded high-passes) by a copy compressed by
// its own envelope through a shared table of power curves, and the sum goes
// through a cubic soft clipper. One meter shows the clipper's gain reduction.
// A silence gate turns the output to exact zeros once it has stayed below
// 1e-6 for the hold length.

#include <cstdint>
#include <map>
#include <string>

#include "platform/plugs/AEPlug.h"

/**
 * Parameters, each 0..1: "Drive" 0, "LowStatus" 1, "LowFreq" 2, "LowWarmth" 3,
 * "HighStatus" 4, "HighFreq" 5, "HighComp" 6, "Bias" 7; "G.R." 8 is accepted
 * and does nothing. Channels keep their own filters and envelopes and share
 * the smoothed gains, the meter and the gate.
 */
class TapeSatPlugIn final : public iAEPlug
{
public:
    /** Rows of the shared curve table and entries per row. */
    static constexpr int32_t kCurveRows = 17;
    static constexpr int32_t kCurveLength = 4096;
    /** The silence hold that prepare sets unless setSilenceHold was called, in seconds. */
    static constexpr float kDefaultHoldSeconds = 0.5f;

    TapeSatPlugIn();

    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 9; }
    int32_t getNumMeters() override { return 1; }
    /** The index of one of the nine names, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** Leaves min and max untouched: every parameter is 0..1. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** No texts. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /**
     * Sets the sample period (rates outside 20000..200000 count as 44100) and,
     * unless setSilenceHold was called, the hold; re-initialises the filters.
     */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Meter and follower to 1, envelopes to 0, filter states to 1e-6, smoothed values to their targets. */
    void reset() override;
    /** Clamps the value to 0..1 (NaN to 0), stores it and works out what depends on it; a LowStatus or
        HighStatus switched on puts its section's filters and envelope back to rest. */
    void setParam(int32_t index, float value) noexcept override;
    /** The clipper's gain reduction in dB. */
    float getMeter(int32_t index) noexcept override;
    /** Saturates sample by sample; a flagged-silent call passes untouched (no tail). */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    /** Sets the silence hold in samples and restarts its countdown; prepare keeps it from then on. */
    void setSilenceHold(int32_t samples) noexcept;

    /** The shared curve table, row r at r * kCurveLength; built once, thread-safely, by the first user. */
    static const float* curveTable() noexcept;

    /**
     * The high band's compressed copy: row at bias x envelope / (2 + bias x envelope)
     * of its length, times c / (32 bias envelope); 0 when the envelope is 0.
     */
    static float compressHigh(const float* row, float c, float envelope, float bias, float inverseBias) noexcept;

    int32_t getCurveRow() const noexcept { return curveRow; }
    int32_t getSilenceHold() const noexcept { return holdLength; }
    float getParam(int32_t index) const noexcept;

private:
    /** First-order section: y = (x + x1) a - y1 b (low-pass) or (x - x1) a + y1 b (high-pass). */
    struct cSection
    {
        float a = 0.0f;
        float b = 0.0f;
        float x1 = 1e-6f;
        float y1 = 1e-6f;
    };
    struct cChannel
    {
        cSection f1, f2, f3, f4, f5;
        float lowEnvelope = 0.0f;
        float highEnvelope = 0.0f;
    };

    void derive(int32_t index) noexcept;
    void deriveAll() noexcept;
    void designFilters() noexcept;
    void initialiseFilters() noexcept;
    /** The filters and envelope of the low (high) section back to the values reset gives them. */
    void restLowSection() noexcept;
    void restHighSection() noexcept;
    float nextDither() noexcept;
    float saturate(cChannel& ch, float x, float d, float& driven) noexcept;

    const float* curves = curveTable();
    bool active = false;
    std::map<std::string, int32_t> names;
    float params[8] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f};
    float meter = 1.0f;
    float driveGain = 0.5f;
    float highCorner = 3125.0f;
    float highGain = 1.0f;
    float bias = 1.0f;
    float inverseBias = 1.0f;
    float lowCorner = 78.2f;
    float warmthGain = 1.0f;
    float warmthBase = 0.065f;
    float warmthNorm = 1.0f;
    float lowFall = 0.5f;
    float smoothedDrive = 0.5f;
    float smoothedWarmthLevel = 0.0f;
    float smoothedWarmthAmount = 0.0f;
    float follower = 1.0f;
    float period = 1.0f / 44100.0f;
    // Per-sample factors of the high envelope and the follower, worked out with their inputs.
    double highRise = 0.0;
    double highFall = 0.0;
    double followerRise = 0.0;
    cChannel channels[2];
    uint32_t dither[3] = {592u, 153768u, 1526u};
    int32_t curveRow = 0;
    int32_t holdCountdown = 0;
    int32_t holdLength = static_cast<int32_t>(kDefaultHoldSeconds * 44100.0f);
    bool holdSetByCaller = false;
};
