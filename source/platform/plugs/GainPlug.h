#pragma once
// The two gain plugs: "gain" (a linear factor times a decibel factor) and
// "rzgain" (a fader position through a three-parameter decibel law whose
// bottom end falls to silence). Both move towards a new gain through the
// shared ramp (applyGainRamp).

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

/** Gain × 10^(db/20): parameters "gain", "db" and "legacyReset", each reporting the range -100..100. */
class cAEGainPlug final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 3; }
    int32_t getNumMeters() override { return 0; }
    /** "gain" 0, "db" 1, "legacyReset" 2, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** -100..100 for every index. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** No texts. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Sets the ramp coefficients for the rate and block size; the gain jumps to its target. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Nothing: the gain keeps its position. */
    void reset() override {}
    /** Stores gain, db or legacyReset (on at 0.5 or more) and recomputes the target. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /**
     * Ramps towards the target. Unless legacyReset is on, a call after one
     * whose input came flagged silent starts at the target without a ramp.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    float getCurrentGain() const noexcept { return currentGain; }
    float getTargetGain() const noexcept { return targetGain; }
    float getRampCoefficient() const noexcept { return rampCoefficient; }
    float getBlockCoefficient() const noexcept { return blockCoefficient; }

private:
    float gain = 1.0f;
    float db = 0.0f;
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    float rampCoefficient = 0.0f;
    float blockCoefficient = 0.0f;
    bool jumpPending = true;
    bool legacyReset = false;
};

/**
 * A fader: x in 0..1 gives dB = (n x + k) - 1/x, silence below x = 1e-9 or
 * -250 dB. Parameters "x" (0..1, text in dB), "n" and "k" (-10000..10000).
 */
class cAERZGainPlug final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 3; }
    int32_t getNumMeters() override { return 0; }
    /** "x" 0, "n" 1, "k" 2, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** The range of index 0..2; other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** Index 0 only: the level value gives in dB ("%.2f"), or "-oo" for silence. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Sets the ramp coefficients; the gain jumps to its target. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Nothing: the gain keeps its position. */
    void reset() override {}
    /** Stores x, n or k when it differs; the target is recomputed before the next use. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /** Ramps towards the target. */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    float getCurrentGain() const noexcept { return currentGain; }
    float getTargetGain() const noexcept { return targetGain; }

private:
    void updateTarget() noexcept;

    float x = 0.0f;
    float n = 0.0f;
    float k = 0.0f;
    bool targetDirty = true;
    float currentGain = 0.0f;
    float targetGain = 0.0f;
    float rampCoefficient = 0.0f;
    float blockCoefficient = 0.0f;
};
