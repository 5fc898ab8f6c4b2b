#pragma once
// What the tuned comb resonators share: a feedback comb one period of a note
// long, fed back with a negative sign and a gain that sets how long it rings,
// optionally high-passed inside the loop ("Dampen") and low-passed at the
// output ("Soften"); the equal-gain mix that ramps over one batch; the rule
// that lets a resonator ring on after its input fell silent and then sleep;
// and the meter smoother. Everything here runs on the audio thread without
// allocating, except cResonatorComb::prepare (the delay line's storage).
//
// All arithmetic is single precision on purpose: the ring lengths and the
// sample at which a pass comes out depend on it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** flushTiny under the resonators' own name: values far below 0.0001 become exactly 0. */
inline float resonatorFlush(float x) noexcept
{
    return flushTiny(x);
}

/** One period of note (69 = 440 Hz; fractions allowed) in samples at sampleRate. */
float resonatorNotePeriod(float note, float sampleRate) noexcept;

/** Loop gain for a delay of period samples: the ring loses 48 × (1 − decay) dB per second (always a number:
    1 at decay 1 for any period, 0 for a loss over an endless period). */
float resonatorFeedback(float decay, float sampleRate, float period) noexcept;

/** Cut-off of the in-loop high-pass in cycles per sample: the note dampen × 64. */
float resonatorDampenFrequency(float dampen, float sampleRate) noexcept;

/** Cut-off of the output low-pass in cycles per sample: 1000 × 2^(4 × (0.5 − soften)) Hz. */
float resonatorSoftenFrequency(float soften, float sampleRate) noexcept;

/** Delay-line capacity that holds one period of a note of frequency hz, plus one sample. */
int32_t resonatorCapacity(double hz, float sampleRate) noexcept;

/** One comb: the loop line (with its fractional all-pass) and the in-loop high-pass memory. */
struct cResonatorComb
{
    cFixedDelayLine line;
    float dampenInput = 0.0f;
    float dampenOutput = 0.0f;
    /** Loop delay last set, in samples. */
    float delay = 0.0f;
    /** Loop gain g. */
    float feedback = 0.0f;

    /** Sets the loop delay; a change of its integer part restarts the comb (and its in-loop high-pass) from
        silence. */
    void setDelay(float period) noexcept
    {
        delay = period;
        if (line.restartsAt(period, true))
        {
            dampenInput = 0.0f;
            dampenOutput = 0.0f;
        }
        line.setDelay(period, true);
    }
    /** Whether setDelay(period) would restart the comb from silence. */
    bool restartsAt(float period) const noexcept { return line.restartsAt(period, true); }
    /** Whether the loop and its high-pass hold only finite numbers (a scan of the line: not per sample). */
    bool holdsOnlyFinite() const noexcept
    {
        return std::isfinite(dampenInput) && std::isfinite(dampenOutput) &&
               allFinite(line.data(), static_cast<std::size_t>(line.getCapacity()));
    }
    /** Empties the loop, its interpolator and its high-pass; the tuning stays. */
    void clear() noexcept
    {
        line.clear();
        dampenInput = 0.0f;
        dampenOutput = 0.0f;
    }

    /** One sample: returns the comb's output y and writes (x − g·y)·scale into the loop. */
    float tick(float x, float scale, bool dampenOn, const cOnePoleCoefficients& dampen) noexcept
    {
        float y = line.interpolateFlushed(line.current());
        if (dampenOn)
        {
            const float h = flushTiny(dampen.pole * dampenOutput + (y - dampenInput) * dampen.highPassGain);
            dampenInput = y;
            dampenOutput = h;
            y = h;
        }
        line.current() = (x - feedback * y) * scale;
        line.advance();
        return y;
    }
};

/** Dry and wet gains of this batch and the last, ramped linearly over a batch when they change. */
struct cResonatorMix
{
    float dry = 1.0f;
    float wet = 0.0f;
    float previousDry = 1.0f;
    /** Below 0: no previous batch, the next one uses its gains at once. */
    float previousWet = -1.0f;

    /** Fills the per-sample gains of this batch and makes them the previous ones. */
    void batchGains(float (&dryGains)[kBatchSize], float (&wetGains)[kBatchSize]) noexcept;
};

/** Two-integrator state-variable low-pass run once per batch, smoothing a meter. */
struct cResonatorMeter
{
    float frequency = -1.0f;
    float maximum = 0.45f;
    float twoMinusF = 1.0f;
    float f = 1.0f;
    float q = 1.0f;
    float low = 0.0f;
    float band = 0.0f;
    float high = 0.0f;

    /** Cut-off in cycles per run, clamped to 0 … maximum. */
    void setFrequency(float cyclesPerRun) noexcept;
    /** One step with input v; returns the low-pass output. */
    float run(float v) noexcept
    {
        low = low + f * band;
        high = (v - q * band) - low;
        band = flushTiny(band + f * high);
        return low;
    }
};

/** A batch's "Dampen" and "Soften", each with whether it moved since the last batch that applied it. */
struct cResonatorToneSettings
{
    bool dampenChanged = false;
    float dampen = 0.3f;
    bool softenChanged = false;
    float soften = 0.75f;

    /** Reads both keys (after a new sample rate, the block makes both forget what they applied). */
    static cResonatorToneSettings read(Model::cFloatWrap& dampen, Model::cFloatWrap& soften) noexcept
    {
        cResonatorToneSettings settings;
        settings.dampenChanged = dampen.changed();
        settings.dampen = dampen.get();
        settings.softenChanged = soften.changed();
        settings.soften = soften.get();
        return settings;
    }
};

/** The resonators' tone: the in-loop dampen section and the output soften section, each off at 0. */
struct cResonatorTone
{
    /** Time over which the soften low-pass is cross-faded in or out when switched. */
    static constexpr float kSoftenFadeSeconds = 0.01f;

    bool dampenOn = false;
    bool softenOn = false;
    cOnePoleCoefficients dampenSection{0.5f};
    cOnePoleCoefficients softenSection{0.5f};
    /** Weight of the softened output, 0 (off) … 1 (on). */
    cControlRamp softenFade;

    /** Recomputes the section whose key changed and heads the soften fade for its switch. */
    void apply(const cResonatorToneSettings& settings, float sampleRate) noexcept
    {
        softenFade.setLength(kSoftenFadeSeconds, sampleRate);
        if (settings.dampenChanged)
        {
            // Held to at most 1, the top of its range: far above it the section's frequency passes Nyquist.
            const float value = std::min(settings.dampen, 1.0f);
            dampenOn = value > 0.0f;
            if (dampenOn)
                dampenSection.update(resonatorDampenFrequency(value, sampleRate));
        }
        if (settings.softenChanged)
        {
            const float value = std::min(settings.soften, 1.0f);
            softenOn = value > 0.0f;
            if (softenOn)
                softenSection.update(resonatorSoftenFrequency(value, sampleRate));
        }
        softenFade.setTarget(softenOn ? 1.0f : 0.0f);
    }

    /** The soften weights of a batch's samples. */
    void softenWeights(float (&weights)[kBatchSize]) noexcept
    {
        for (float& w : weights)
            w = softenFade.next();
    }

    /** y through the soften low-pass (its state in state) at weight w. Out of use (w 0), the state follows y,
        so the low-pass switched in starts from the signal it then smooths. */
    float soften(float& state, float y, float w) const noexcept
    {
        if (!(w > 0.0f))
        {
            state = y;
            return y;
        }
        state = flushTiny(softenSection.pole * state + y * softenSection.lowPassGain);
        return w >= 1.0f ? state : y + w * (state - y);
    }
};

/** Whether a batch is processed, and how long a resonator rings on after its input fell silent. */
struct cResonatorSilence
{
    /** Samples of ringing still allowed; −1 while not counting. */
    int32_t countdown = -1;

    /**
     * Applies the rule to batch before any parameter work. A batch with signal has its lazy gain
     * applied and is processed. A silent one is processed as zeros (gain 1) while the ring lasts:
     * for ever with a decay of 1 or more (or one whose ring would not fit the counter), else
     * 2.5 / (1 − decay) seconds counted down per batch; afterwards, or when no decay was applied
     * yet (appliedDecay negative or not a number), it passes untouched and false is returned.
     */
    bool admit(cAudioBatchBuffer& batch, float appliedDecay, float sampleRate, cResonatorMix& mix) noexcept;

    /** Samples a silent input may ring for at decay (below 1); −1 when that does not fit an int32 (rings on). */
    static int32_t ringSamples(float decay, float sampleRate) noexcept;
};

} // namespace Block
