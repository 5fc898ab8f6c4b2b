#pragma once
// A control value that glides to each new setting in equal steps, one step per
// 64-sample batch: a change is reached after length + 1 batches, never faster
// than the largest step per batch, and at once when a step would be below
// 0.0001 (or is no number). The owner feeds the setting once per batch and
// reads the glided value; restart() makes the next setting land at once (a
// block that wakes or skipped batches). Beside it, cControlRamp moves per
// sample over a fixed time.

#include <cstdint>

/** A value moving linearly to its target in whole batches, with a bounded step per batch. */
class cLinearBatchRamp
{
public:
    /** Batches of a change before the last one (a change takes length + 1 batches); 64 until set. */
    void setLength(int32_t batches) noexcept { length = batches; }
    /** The largest change per batch (1000000 until set): a larger change takes more batches. */
    void setLargestStep(float step) noexcept { largestStep = step; }
    /** The glide of levels and depths (the noise level, the tremolo's depth and pan): (int)(0.03 × rate / 64)
        batches, at most 2205 / rate per batch (0.05 at 44.1 kHz). */
    void setLevelGlide(float sampleRate) noexcept
    {
        length = static_cast<int32_t>(0.03f * sampleRate / 64.0f);
        largestStep = 2205.0f / sampleRate;
    }
    int32_t getLength() const noexcept { return length; }
    float getLargestStep() const noexcept { return largestStep; }

    /** Feeds this batch's setting; returns the glided value of the batch. */
    float next(float value) noexcept
    {
        // Resting at the value fed (the common case): it is the glided value, and nothing moves.
        if (index >= steps && index != -1 && value == target)
        {
            current = value;
            return current;
        }
        return nextMoving(value);
    }
    /** The glided value of the last batch. */
    float getCurrent() const noexcept { return current; }
    /** The last setting fed. */
    float getTarget() const noexcept { return target; }
    /** Forgets the glide: the next setting fed is taken at once. */
    void restart() noexcept { index = -1; }
    /** Whether the next setting fed is taken at once (never fed, or restarted). */
    bool isRestarted() const noexcept { return index == -1; }

private:
    /** next for a glide that starts, moves or gets a new target. */
    float nextMoving(float value) noexcept;

    static constexpr float kSmallestStep = 0.0001f;

    float start = 0.0f;
    float target = 0.0f;
    float current = 0.0f;
    float step = 0.0f;
    float largestStep = 1000000.0f;
    int32_t length = 64;
    int32_t steps = 0;
    int32_t index = -1;
};
