#pragma once
// A control value that moves to a new setting in a straight line over a short
// fixed time instead of stepping, so a level, a mix or a gain key turned while
// audio plays does not click. The owner sets the length from the sample rate
// and feeds the setting once per batch; the value then advances per sample.

#include <cmath>
#include <cstdint>

/** A value ramping linearly to its target over a fixed number of samples. */
class cControlRamp
{
public:
    /** The ramp time the effects use for control moves: a few milliseconds, short enough to follow a knob. */
    static constexpr float kControlSeconds = 0.005f;

    /** Sets the ramp length to seconds at sampleRate (at least one sample); a ramp under way keeps its speed. */
    void setLength(float seconds, float sampleRate) noexcept
    {
        const float samples = seconds * sampleRate;
        length = samples >= 1.0f ? (samples < 1e7f ? static_cast<int32_t>(samples + 0.5f) : 10000000) : 1;
    }
    /** Heads for target from the current value; the first target after construction or jumpTo() is taken at once. */
    void setTarget(float target) noexcept
    {
        if (!started)
        {
            jumpTo(target);
            return;
        }
        if (target == goal)
            return;
        goal = target;
        remaining = length;
        step = (goal - current) / static_cast<float>(length);
        // A step that is no number (an infinite target) would poison the value: take the target at once.
        if (!std::isfinite(step))
        {
            current = goal;
            remaining = 0;
        }
    }
    /** Sets the value and the target to value, ending any ramp. */
    void jumpTo(float value) noexcept
    {
        current = value;
        goal = value;
        remaining = 0;
        started = true;
    }
    /** Forgets the value: the next target is taken at once. */
    void restart() noexcept { started = false; }
    /** The value of the next sample (the last one lands exactly on the target). */
    float next() noexcept
    {
        if (remaining > 0)
        {
            --remaining;
            current = remaining == 0 ? goal : current + step;
        }
        return current;
    }
    /** Whether the value is still moving toward the target. */
    bool isRamping() const noexcept { return remaining > 0; }
    /** The value last returned (or jumped to). */
    float getCurrent() const noexcept { return current; }
    /** The value the ramp heads for. */
    float getTarget() const noexcept { return goal; }

private:
    float current = 0.0f;
    float goal = 0.0f;
    float step = 0.0f;
    int32_t remaining = 0;
    int32_t length = 1;
    bool started = false;
};
