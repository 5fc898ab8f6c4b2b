#pragma once
// The magic distortion plug "magicDistort": two one-pole splits cut each
// channel into a low part, a band and a high part; the band goes through one
// of four shapes built from the magic distortion stages, then a low-pass, and
// is mixed back with the clean low and high parts, each with its own gain,
// and crossfaded with the dry input.

#include <cstdint>

#include "platform/plugs/BandSplitDistortion.h"
#include "platform/plugs/MagicDistortionStages.h"

/**
 * Parameters (all ten have a range): "refLevel" 7 is shown, never read by the
 * sound; "shape" 8 is 0 shaper, 1 slew, 2 integrator, 3 all three (others
 * leave the audio untouched); "useLegacyBehaviour" 9 exactly 1 selects the
 * legacy slew and integrator forms. A change acts at the start of the next process:
 * the mix and the band's and the rest's gains glide there sample by sample, and a
 * new shape starts from clear stages while the old one fades out over that call.
 */
class cAEMagicDistortion final : public abcBandSplitDistortion
{
public:
    /** Starts with shape 3, every parameter described and "useLegacyBehaviour" kept. */
    cAEMagicDistortion() noexcept : abcBandSplitDistortion(3, 10, true) {}

    /** Stores rate and size (a change marks the coefficients stale); zeroes every memory; sets the mix smoother. */
    void prepare(int32_t maxFrames, bool stereo, float sampleRate) override;
    /** Zeroes the splits, the band low-pass, the mix smoother and every stage's memories. */
    void reset() override;
    /**
     * Distorts the band of every frame. Bypass clears the splits and leaves
     * the audio; a silent call whose memories have decayed below 1e-6 returns
     * at once with silent still set.
     */
    void process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept override;

    float getLowCoefficient() const noexcept { return lowCoefficient; }
    float getBandCoefficient() const noexcept { return bandCoefficient; }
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
    /** Zeroes the memories of the stages that shape which (0..3) runs. */
    void clearShapeStages(int32_t which) noexcept;
    template <bool kStereo>
    void run(uint32_t frames, float* left, float* right) noexcept;
    float distort(int32_t which, int32_t channel, float band) noexcept;

    float mixTarget = 1.0f;
    float distGain = 1.0f;
    /** Nothing has played since prepare or reset: the gains start at their targets, a shape needs no fade. */
    bool atRest = true;
    /** The shape the band was last shaped with, and the one the next call fades from (-1: no fade). */
    int32_t ranShape = 3;
    int32_t fadeFrom = -1;
    float distLPCoefficient = 0.0f;
    float bandLowPass[2] = {0.0f, 0.0f};
    cMagicIntegratorStage integrator1;
    cMagicIntegratorStage integrator2;
    cMagicSlewStage slew1;
    cMagicSlewStage slew2;
    cMagicShaperStage shaper1;
    cMagicShaperStage shaper2;
    cMagicSmoother mixSmoother;
    cMagicSmoother distSmoother;
    cMagicSmoother passSmoother;
};
