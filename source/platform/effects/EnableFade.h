#pragma once
// A block's on/off switch faded instead of stepped: for 10 ms after a switch
// the block's output is cross-faded with its plain input, switching on from
// the input to the effect and off from the effect back to the input, so a
// switch never steps the signal. Switching on also fades the input into the
// effect, so what it delays or rings with starts smoothly too. The block keeps
// running while it fades out.
// Runs on the audio thread without allocating.

#include <algorithm>
#include <cstdint>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/dsp/ControlRamp.h"

namespace Block
{

/** The on/off cross-fade of one block of up to two channels. */
class cEnableFade
{
public:
    static constexpr float kSeconds = 0.01f;

    /** Sets the fade length for the rate; a fade under way keeps its speed. */
    void prepare(float sampleRate) noexcept { fRamp.setLength(kSeconds, sampleRate); }

    /** Heads for on; true while the block must run (on, or fading out). The first call takes its state at once. */
    bool update(bool on) noexcept
    {
        fRamp.setTarget(on ? 1.0f : 0.0f);
        return on || fRamp.isRamping();
    }

    /** Whether this batch cross-fades. */
    bool isFading() const noexcept { return fRamp.isRamping(); }

    /** Keeps the batch's plain input (its pending gain applied) when the batch cross-fades, and moves the fade
        on by the batch; fading in, the batch's samples (the effect's input) are faded in too unless fadeInput
        is false (an effect without memory, whose output follows its input at once). */
    void keepInput(cAudioBatchBuffer& batch, int32_t channels, bool fadeInput = true) noexcept
    {
        fKept = isFading();
        if (!fKept)
            return;
        for (float& w : fWeights)
            w = fRamp.next();
        for (int32_t c = 0; c < std::min(channels, int32_t{2}); ++c)
            for (int32_t i = 0; i < kBatchSize; ++i)
                fInput[c][i] = batch.fGain == 0.0f ? 0.0f : batch.fChannels[c][i] * batch.fGain;
        if (fadeInput && fRamp.getTarget() > 0.0f && batch.fGain != 0.0f)
            for (int32_t c = 0; c < std::min(channels, int32_t{2}); ++c)
                for (int32_t i = 0; i < kBatchSize; ++i)
                    batch.fChannels[c][i] *= fWeights[i];
    }

    /** Cross-fades the processed batch with the kept input over this batch's part of the fade. */
    void blend(cAudioBatchBuffer& batch, int32_t channels) noexcept
    {
        if (!fKept)
            return;
        fKept = false;
        // The processed samples with their pending gain in them (0: silence).
        if (batch.fGain == 0.0f)
        {
            batch.clear();
            batch.fGain = 1.0f;
        }
        else
            batch.applyLazyGain();
        const int32_t used = std::min(channels, int32_t{2});
        for (int32_t i = 0; i < kBatchSize; ++i)
            for (int32_t c = 0; c < used; ++c)
                batch.fChannels[c][i] = fInput[c][i] + fWeights[i] * (batch.fChannels[c][i] - fInput[c][i]);
    }

private:
    cControlRamp fRamp;
    bool fKept = false;
    float fWeights[kBatchSize] = {};
    float fInput[2][kBatchSize] = {};
};

} // namespace Block
