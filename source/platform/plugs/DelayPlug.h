#pragma once
// The delay plug "delay": delays one channel, or an interleaved stereo pair,
// by whole samples set in milliseconds, gliding to a new setting instead of
// jumping. No feedback and no dry signal: the output is the delayed input.

#include <cstdint>
#include <string>

#include "platform/plugs/AEDelay.h"
#include "platform/plugs/AEPlug.h"

/**
 * Parameters "time" 0, "maxTime" 1 (ms), "roundTo" 2 (a step in samples the
 * delay is rounded up to, 0 for none), "legacyReset" 3 (on at 0.5: reset
 * keeps the glide). The ring is allocated only before the first prepare and
 * in prepare: after prepare, a setting that needs a longer ring is limited
 * to what the ring holds until the next prepare.
 */
class cAEDelayPlug final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 4; }
    int32_t getNumMeters() override { return 0; }
    /** "time" 0, "maxTime" 1, "roundTo" 2, "legacyReset" 3, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** 0..10000 for every index. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** No texts. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores size, channels and rate, sizes the ring for them, jumps to the target and clears the ring. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Clears the ring; unless legacyReset the delay jumps to its target. */
    void reset() override;
    /** Stores one parameter and recomputes the target delay and the ring length the settings need. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /**
     * Glides the delay, records the input (also when bypassed) and plays the
     * delayed signal. Once the ring holds only silence for the whole span the
     * block would read, the output is zeroed and flagged silent once; later
     * flagged blocks pass untouched. A mono call never touches right.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    /** Whole samples for a time in ms at the current rate, rounded up to the step when there is one. */
    int32_t samplesForTime(float milliseconds) const noexcept;
    float getTargetDelay() const noexcept { return targetDelay; }
    float getCurrentDelay() const noexcept { return currentDelay; }
    float getGlideCoefficient() const noexcept { return glideCoefficient; }
    /** The ring length the settings ask for, in samples of the ring (frames times channels). */
    int32_t getRequiredLength() const noexcept { return requiredLength; }
    const cAEDelay& getRing() const noexcept { return ring; }

private:
    void recompute() noexcept;
    void write(uint32_t count, bool silentInput, const float* left, const float* right) noexcept;

    float sampleRate = 44100.0f;
    int32_t blockSize = 64;
    bool stereo = false;
    float time = 100.0f;
    float maxTime = 500.0f;
    int32_t roundTo = 0;
    float targetDelay = 0.0f;
    float currentDelay = 0.0f;
    float glideCoefficient = 0.0f;
    cAEDelay ring;
    bool legacyReset = false;
    bool prepared = false;
    int32_t requiredLength = 0;
};
