#pragma once
// The pan and width plug "panWidth": mixes a stereo pair through a 2 x 2
// matrix chosen by one of six routing modes, a pan position, a width and a
// polarity switch. The matrix is rebuilt only after a change, and the matrix
// in use approaches it with one smoothing step every second sample. Mono
// calls leave the audio alone.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

class cAEPanWidthPlug final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 5; }
    int32_t getNumMeters() override { return 0; }
    /** "pan" 0, "width" 1, "type" 2, "phaseinv" 3, "legacyReset" 4, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** pan and width -1..1, type 0..5, the switches 0..1; other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** Pan "<50" / ">25" / " 0", width "+100", the mode's name, "Inverted" / "Normal"; false from index 4 on. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Sets the smoothing for the rate and restarts the sample count; the next call starts at the target. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Nothing. */
    void reset() override {}
    /** Stores a changed value (the switches at 0.5 or more); the matrix is rebuilt at the next process. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /** Mixes separate left and right buffers through the smoothed matrix; other calls only advance the smoothing. */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    /** The pan law: the left and right gains of a source placed at a (-1 left .. 1 right). */
    static float gainLeft(float a) noexcept { return (a + 3.0f) * (0.25f - 0.25f * a); }
    static float gainRight(float a) noexcept { return (3.0f - a) * (0.25f * a + 0.25f); }

private:
    void rebuildTarget() noexcept;
    bool converged() const noexcept;
    void flushTinyEntries() noexcept;
    void smoothStep() noexcept;

    float pan = 0.0f;
    float width = 0.0f;
    float mode = 0.0f;
    bool phaseInvert = false;
    bool legacyReset = false;
    bool matrixDirty = true;
    float target[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float current[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float smoothing = 0.0f;
    /** Samples since prepare; only its parity matters, so it wraps without harm. */
    uint32_t sampleCount = 0;
    bool jumpPending = true;
};
