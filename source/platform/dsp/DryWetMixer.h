#pragma once
// A dry/wet mixer whose two gains glide toward their targets by a one-pole
// step, so a new mix never clicks. The owner sets the targets (from whatever
// gain law it follows) and decides how often the gains glide.

#include "platform/dsp/ScalarDsp.h"

/** Dry and wet gains gliding toward their targets, and the mix they make. */
class cDryWetMixer
{
public:
    /** Sets the gains the glide heads for. */
    void setTargets(float dry, float wet) noexcept
    {
        dryTarget = dry;
        wetTarget = wet;
    }
    /** Sets the glide pole p of gain = p·gain + (1 − p)·target. */
    void setGlidePole(float pole) noexcept { glidePole = pole; }
    /** One glide step of both gains toward the targets, flushed. */
    void glide() noexcept
    {
        dry = flushTiny(glidePole * dry + (1.0f - glidePole) * dryTarget);
        wet = flushTiny(glidePole * wet + (1.0f - glidePole) * wetTarget);
    }
    /** The mix of a dry and a wet sample at the current gains. */
    float mix(float drySample, float wetSample) const noexcept { return dry * drySample + wet * wetSample; }

    /** The dry gain the glide heads for. */
    float getDryTarget() const noexcept { return dryTarget; }
    /** The wet gain the glide heads for. */
    float getWetTarget() const noexcept { return wetTarget; }

private:
    float dryTarget = 1.0f;
    float wetTarget = 0.0f;
    float glidePole = 0.0f;
    float dry = 0.0f;
    float wet = 0.0f;
};
