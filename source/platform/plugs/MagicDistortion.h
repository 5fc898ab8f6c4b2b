#pragma once
// The magic distortion plug "magicDistort": two one-pole splits cut each
// channel into a low part, a band and a high part; the band goes through one
// of four shapes built from the magic distortion stages, then a low-pass, and
// is mixed back with the clean low and high parts, each with its own gain,
// and crossfaded with the dry input.

#include <cstdint>
#include <string>

#include "platform/plugs/AEPlug.h"
#include "platform/plugs/MagicDistortionStages.h"

/**
 * Parameters: "amount" 0, "distDB" 1, "distLP" 2, "highFreq" 3, "lowFreq" 4,
 * "mix" 5, "passDB" 6, "refLevel" 7 (shown, never read by the sound),
 * "shape" 8 (0 shaper, 1 slew, 2 integrator, 3 all three; others leave the
 * audio untouched), "useLegacyBehaviour" 9 (exactly 1 selects the legacy
 * slew and integrator forms). A change acts at the start of the next process.
 */
class cAEMagicDistortion final : public iAEPlug
{
public:
    bool supportsStereo() override { return true; }
    int32_t getNumParams() override { return 10; }
    int32_t getNumMeters() override { return 0; }
    /** The position of name in the sorted name list, found by bisection; -1 when absent. */
    int32_t getParamIndex(const std::string& name) override;
    /** The range of index 0..9; other indexes leave min and max untouched. */
    void getParamRange(int32_t index, float& min, float& max) override;
    /** "%.0f" or "%.2f" for indexes 0..7; "shape", "useLegacyBehaviour" and others have none. */
    bool paramToText(int32_t index, std::string& text, float value) override;
    /** Stores rate and size (a change marks the coefficients stale); zeroes every memory; sets the mix smoother. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Zeroes the splits, the band low-pass, the mix smoother and every stage's memories. */
    void reset() override;
    /** Stores a changed value ("shape" truncated) and marks the coefficients stale. */
    void setParam(int32_t index, float value) noexcept override;
    float getMeter(int32_t) noexcept override { return 0.0f; }
    /**
     * Distorts the band of every frame. Bypass clears the splits and leaves
     * the audio; a silent call whose memories have decayed below 1e-6 returns
     * at once with silent still set.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    int32_t getShape() const noexcept { return shape; }
    float getLowCoefficient() const noexcept { return lowCoefficient; }
    float getBandCoefficient() const noexcept { return bandCoefficient; }
    bool isDirty() const noexcept { return dirty; }
    const cMagicSlewStage& getSlewStage(int32_t which) const noexcept { return which == 0 ? slew1 : slew2; }
    const cMagicShaperStage& getShaperStage(int32_t which) const noexcept { return which == 0 ? shaper1 : shaper2; }
    const cMagicIntegratorStage& getIntegratorStage(int32_t which) const noexcept
    {
        return which == 0 ? integrator1 : integrator2;
    }

private:
    void update() noexcept;
    void clearSplits() noexcept;
    void clearStages() noexcept;
    template <bool kStereo>
    void run(uint32_t frames, float* left, float* right) noexcept;
    float distort(int32_t channel, float band) noexcept;

    bool dirty = true;
    int32_t shape = 3;
    float sampleRate = 44100.0f;
    int32_t blockSize = 0;
    float amount = 0.0f;
    float distDB = 0.0f;
    float passDB = 0.0f;
    float highFreq = 20000.0f;
    float lowFreq = 20.0f;
    float mix = 100.0f;
    float refLevel = 0.0f;
    float mixTarget = 1.0f;
    float distGain = 1.0f;
    float passGain = 1.0f;
    float lowCoefficient = 0.0f;
    float bandCoefficient = 0.0f;
    float low[2] = {0.0f, 0.0f};
    float band[2] = {0.0f, 0.0f};
    float distLP = 20000.0f;
    float distLPCoefficient = 0.0f;
    float bandLowPass[2] = {0.0f, 0.0f};
    float useLegacyBehaviour = 0.0f;
    cMagicIntegratorStage integrator1;
    cMagicIntegratorStage integrator2;
    cMagicSlewStage slew1;
    cMagicSlewStage slew2;
    cMagicShaperStage shaper1;
    cMagicShaperStage shaper2;
    cMagicSmoother mixSmoother;
};
