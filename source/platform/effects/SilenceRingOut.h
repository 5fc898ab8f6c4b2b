#pragma once
// The ring-out of a block with feedback over a silent input: zeros keep running through it until what it holds
// has decayed below an inaudible floor, so its ring ends without a step. A ring that does not decay (a feedback
// of 1, a stalled all-pass stage) fades away over the end of the longest ring-out instead.

#include <algorithm>
#include <cstdint>

#include "platform/blocks/BlockSystemBuffers.h"

namespace Block
{

class cSilenceRingOut
{
public:
    /** The input sounds again: the next silence starts a ring-out of its own. */
    void restart() noexcept { fLeft = -1; }

    /** For a silent batch: whether zeros still run through the block in it. `belowFloor()` tells whether what the
        block holds is inaudible; `clear()` empties it when the ring-out ends there. */
    template <typename BelowFloor, typename Clear>
    bool runsOverSilence(float sampleRate, float longestSeconds, BelowFloor&& belowFloor, Clear&& clear) noexcept
    {
        if (fLeft < 0)
            fLeft = static_cast<int32_t>(longestSeconds * sampleRate);
        if (fLeft == 0)
            return false;
        if (belowFloor())
        {
            fLeft = 0;
            clear();
            return false;
        }
        fLeft = fLeft >= kBatchSize ? fLeft - kBatchSize : 0;
        return true;
    }

    /** Fades the batch's first two channels to 0 over the last `fadeLength` samples of the longest ring-out. */
    void fade(cAudioBatchBuffer& batch, int32_t channels, int32_t fadeLength) const noexcept
    {
        // fLeft samples are left after this batch: the fade reaches 0 at the last of them.
        if (fLeft < 0 || fLeft + kBatchSize > fadeLength)
            return;
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float left = static_cast<float>(fLeft + kBatchSize - 1 - i);
            const float w = std::clamp(left / static_cast<float>(fadeLength), 0.0f, 1.0f);
            for (int32_t c = 0; c < std::min(channels, int32_t{2}); ++c)
                batch.fChannels[c][i] *= w;
        }
    }

    /** Samples at most still to run after the input fell silent; −1 while input is present. */
    int32_t left() const noexcept { return fLeft; }

private:
    int32_t fLeft = -1;
};

} // namespace Block
