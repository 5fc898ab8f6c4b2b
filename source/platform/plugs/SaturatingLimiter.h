#pragma once
// The saturating limiter plug "satLimit": scales the signal so that the
// threshold lands on the knee of the cubic curve y = 1.54c - 0.54c^3
// (c clamped to -1..1), bends it and scales it back, so the output never
// exceeds the threshold level by more than about 0.1 %. Its one meter is the
// decaying RMS, in dB, of what the curve removed.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

class cAESaturatingLimiter final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 2; }
    int32_t getNumMeters() override { return 1; }
    /** "threshold" 0, "dispdecay" 1, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** threshold -100..100 dB, dispdecay 1..100000 ms; other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** No texts. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores block size, stereo flag and rate, clears the meter and sets its time constants. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Nothing: the limiter has no memory besides its meter. */
    void reset() override {}
    /** threshold (dB) sets the input and output gains; dispdecay (ms for 24 dB) the meter's fall. */
    void setParam(int32_t index, float value) noexcept override;
    /** The meter in dB, floored at -250; the index is ignored. */
    float getMeter(int32_t index) noexcept override;
    /**
     * Limits the left buffer, and the right one when prepared for stereo and
     * it is a separate buffer. Bypass clears the meter; a silent call touches
     * no sample and lets the meter decay. Until a threshold is set the
     * output is silence.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

private:
    void updateMeterConstants() noexcept;

    float sampleRate = 44100.0f;
    int32_t blockSize = 0;
    bool stereo = false;
    float dispdecay = 500.0f;
    float meterDecay = 0.0f;
    float meterScale = 0.0f;
    float meterAccumulator = 0.0f;
    float inputGain = 0.0f;
    float outputGain = 0.0f;
};
