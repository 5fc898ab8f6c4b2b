#pragma once
// The 6 dB per octave filter plugs "lp6" (kind 0, low-pass) and "hp6"
// (kind 1, high-pass): a one-pole filter whose coefficient glides once per
// call towards the frequency's. Fully open (low-pass at 20000 Hz, high-pass
// at 20 Hz) it stops filtering and passes the audio untouched. One instance
// filters one channel: a stereo chain gives the right channel its own.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

class cAELHP6Plug final : public iAEPlug
{
public:
    /** kind 0 low-pass, 1 high-pass. */
    explicit cAELHP6Plug(uint32_t kind) : kind(kind) {}

    bool supportsStereo() override { return false; }
    int32_t getNumParams() override { return 1; }
    int32_t getNumMeters() override { return 0; }
    /** "freq" 0, else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** 20..20000 for any index. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** "%.0f" of the value, for any index. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Sets the glide for the block size and rate; the coefficient glides from where it stood to the new rate's. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Nothing. */
    void reset() override {}
    /** Sets the frequency, whatever the index. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /** Filters the left buffer in place; the right one is never touched. */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    float getCurrentCoefficient() const noexcept { return currentCoefficient; }
    float getTargetCoefficient() const noexcept { return targetCoefficient; }
    bool isPassingThrough() const noexcept { return passThrough; }

private:
    void updateTarget(float value) noexcept;

    uint32_t kind;
    float sampleRate = 44100.0f;
    float freq = 441.0f;
    float targetCoefficient = 0.060898662f;
    float smoothingCoefficient = 0.13279152f;
    float currentCoefficient = 0.0f;
    float lowState = 0.0f;
    bool passThrough = false;
};
