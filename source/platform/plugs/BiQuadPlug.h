#pragma once
// The second-order filter plugs "lp12", "bp12", "hp12", "notch12", "bpPeak",
// "lpShelf" and "hpShelf" (kinds 0 to 6, the audio-EQ cookbook's designs).
// A change glides the coefficients over up to 75 ms (the peak and the shelves
// glide their settings, each step its own design); the peak and the shelves
// run as a state-variable filter whose states hold no gain, so a gain moved
// while they ring scales the tail and nothing more; settings that make the
// filter transparent crossfade to the dry signal and stop filtering, and a
// change away from them fades the filtered signal back in.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"

class cAEBiQuadPlug final : public iAEPlug
{
public:
    /** The peak's and the shelves' state-variable form: integrator gains, and the output's mix of input, band-pass
        and low-pass. */
    struct cStateVariable
    {
        float a1 = 1.0f;
        float a2 = 0.0f;
        float a3 = 0.0f;
        float m0 = 1.0f;
        float m1 = 0.0f;
        float m2 = 0.0f;
    };

    /** Coefficients normalised by a0. */
    struct cCoefficients
    {
        float a1 = 0.0f;
        float a2 = 0.0f;
        float b0 = 1.0f;
        float b1 = 0.0f;
        float b2 = 0.0f;
    };

    /** kind 0 low-pass, 1 band-pass, 2 high-pass, 3 notch, 4 peak, 5 low shelf, 6 high shelf. */
    explicit cAEBiQuadPlug(uint32_t kind) : kind(kind) {}

    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 3; }
    int32_t getNumMeters() override { return 0; }
    /** "freq" 0, "q" 1, and "db" 2 for the peak and the shelves only; else -1. */
    int32_t getParamIndex(const std::string& name) override;
    /** freq 20..20000, q 0.01..10000, db -100..100; other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** "%.2f" for q and db, "%.0f" for any other index; always true. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Computes the coefficients for the rate without a glide, clears the state and ends a crossfade. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Clears the state, ends a glide and a crossfade; the next change neither glides nor fades. */
    void reset() override;
    /** Stores freq, q or db and computes the new coefficients, starting a glide and maybe a crossfade. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /** Filters both buffers (one when they are equal) in place, gliding and crossfading as set. */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    const cCoefficients& getCoefficients() const noexcept { return current; }
    int32_t getGlideLeft() const noexcept { return glideLeft; }
    bool isTransparent() const noexcept { return transparent; }
    int32_t getFadeLength() const noexcept { return fadeLength; }

private:
    /** The settings a design is made from: frequency over the rate and q as held and drawn, and the gain. */
    struct cDesign
    {
        float fn = 0.0f;
        float qa = 1.0f;
        float db = 0.0f;
    };

    /** The cookbook coefficients of this kind for the settings, normalised by a0. */
    cCoefficients design(float fn, float qa, float dbValue) const noexcept;
    /** The state-variable form of the peak or shelf the settings design. */
    cStateVariable stateVariable(const cDesign& d) const noexcept;
    /** Makes the settings the ones in use (and the peak's or shelf's state-variable form theirs). */
    void standAt(const cDesign& d) noexcept;
    /** Filters one channel with its history (the peak and the shelves in their state-variable form). */
    void runChannel(float* buffer, uint32_t frames, float* history, float w0, float dw) const noexcept;
    /** Lets one channel's stored tail decay with zero input. */
    void decay(uint32_t frames, float* history) const noexcept;
    void computeCoefficients() noexcept;
    void startFade(bool toDry) noexcept;
    void endFade() noexcept;
    void clearState() noexcept;
    void flushState() noexcept;
    float tailLevel() const noexcept;

    uint32_t kind;
    float sampleRate = 44100.0f;
    float freq = 20.0f;
    float q = 1.0f;
    float db = 0.0f;
    cCoefficients current;
    cCoefficients old;
    cCoefficients target;
    /** The peak's and the shelves' glide runs over their settings: where it stands, starts and ends. */
    cDesign shown;
    cDesign glideFrom;
    cDesign glideTo;
    cStateVariable variable;
    int32_t glideBase = 5000;
    int32_t glideLeft = 0;
    float glideStep = 0.0002f;
    /** Left x[n-2], x[n-1], y[n-2], y[n-1], then the same for the right channel; the peak and the shelves keep
        their two integrator states in the first two of each channel's four. */
    float state[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    bool transparent = false;
    bool lastTransparent = false;
    bool fading = false;
    int32_t fadeLeft = 0;
    int32_t fadeLength = 0;
    float fadeStep = 0.0f;
    int32_t fadeToDry = 0;
    bool fresh = true;
};
