#pragma once
// The output limiter: a memoryless cubic soft clipper whose ceiling follows
// "Threshold", and a slow follower of the squared input peak that feeds the
// "Saturation" meter. One 64-sample batch at a time, single precision,
// allocation-free; the block only reads its parameters and writes the meter.

#include <span>

/** Input and output gains of the clipper for one "Threshold" value. */
struct cLimiterGains
{
    float in = 0.72538453f; ///< applied before the curve: 10^(-t/20) * 0.72538453
    float out = 1.0f;       ///< the ceiling: 10^(t/20)
};

/** The gains for a "Threshold" of 0..1, t = (Threshold - 0.5) * 20 dB. */
cLimiterGains limiterGains(float threshold) noexcept;

/** The clipper's curve for one sample: v = gains.in * x clamped to -1..1, (1.54 v - 0.54 v^3) / 1.0009959
    (the cubic's peak, so the curve never passes 1), times gains.out. */
float limiterTransfer(float x, const cLimiterGains& gains) noexcept;

/** The "Saturation" meter for a smoothed squared peak: 0 at -6 dBFS and below, 1 at 0 dBFS and above. */
float limiterSaturation(float envelope) noexcept;

/** Clipper and peak follower of the limiter. */
class cLimiterDSP
{
public:
    static constexpr int kBatchSize = 64;
    static constexpr int kMeterPeriod = 16; ///< batches between meter updates

    /** Seconds over which switching the limiter on or off cross-fades between the input and the clipped signal. */
    static constexpr float kSwitchSeconds = 0.005f;

    /** Resets the follower and meter phase and sets the release and switch fade for the rate; the
        gains stay, and the next setEnabled takes effect without a fade. */
    void prepare(float sampleRate) noexcept;
    /** Switches limiting on or off: from the next batch the output cross-fades over kSwitchSeconds. */
    void setEnabled(bool on) noexcept;
    /** Whether the limiter is off and no fade is under way (batches pass untouched). */
    bool isOff() const noexcept { return !enabled && mix == 0.0f; }
    /** Recomputes the clipper gains for a new "Threshold". */
    void setThreshold(float threshold) noexcept { gains = limiterGains(threshold); }

    /** Clips 64 samples of every channel in place (nothing when signal is false: a silent batch
        counts as peak 0), mixed with the input while a switch fades, updates the follower and
        advances the meter phase.
        Returns true on every 16th batch, when the block may publish getSaturation(). */
    bool process(std::span<float* const> channels, bool signal) noexcept;

    /** The meter value for the current follower state. */
    float getSaturation() const noexcept { return limiterSaturation(envelope); }
    /** The smoothed squared peak. */
    float getEnvelope() const noexcept { return envelope; }
    /** The per-batch release factor r (0.975 at 44100 Hz). */
    float getRelease() const noexcept { return release; }
    /** The current clipper gains. */
    const cLimiterGains& getGains() const noexcept { return gains; }

private:
    float envelope = 0.0f;
    float release = 0.975f;
    float oneMinusRelease = 0.025f;
    cLimiterGains gains;
    int meterCounter = 0;
    // The share of the clipped signal in the output: 1 on, 0 off, in between while a switch fades.
    bool enabled = true;
    bool switchKnown = false; ///< the first setEnabled after prepare takes effect at once
    float mix = 1.0f;
    float mixStep = 1.0f; ///< per sample
};
