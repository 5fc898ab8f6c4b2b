#pragma once
// The distortion stages the magic distortion plug builds its four shapes from:
// a slew stage that saturates the slope of the signal, a shaper stage that
// compresses the two polarities one after the other, and an integrator stage
// that saturates the leaky integral of the signal. Each keeps separate
// memories for channel 0 (left) and 1 (right) and moves its gains toward new
// targets through 50 Hz smoothers instead of jumping.

#include <cmath>
#include <cstdint>

/** e^(-2 pi min(0.499 sr, f) / sr): the product and quotient in double, the exponential in single precision. */
float magicPole(float sampleRate, float frequency) noexcept;

/** Two-tap low-pass: y = p y + b x + c x[n-1], with b = (1 - p) / 1.12 and c = 0.12 b, so that b + c = 1 - p. */
struct cMagicLowPass
{
    float p = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    float y[2] = {0.0f, 0.0f};
    float previous[2] = {0.0f, 0.0f};

    /** Coefficients for frequency at that rate; memories stay. */
    void design(float sampleRate, float frequency) noexcept;
    float step(int32_t channel, float x) noexcept;
    void clear() noexcept;
};

/** One-pole, one-zero high-pass: y = p y + b (x - x[n-1]) with b = (p + 1) / 2; the stored y is flushed near zero. */
struct cMagicHighPass
{
    float p = 0.0f;
    float b = 0.0f;
    float y[2] = {0.0f, 0.0f};
    float previous[2] = {0.0f, 0.0f};

    void design(float sampleRate, float frequency) noexcept;
    float step(int32_t channel, float x) noexcept;
    void clear() noexcept;
};

/** A gain that glides toward its target through the two-tap low-pass at 50 Hz; it starts from 0 after clear. */
class cMagicSmoother
{
public:
    /** The 50 Hz coefficients at that rate; memories stay. */
    void design(float sampleRate) noexcept { filter.design(sampleRate, 50.0f); }
    /** One step of that channel's value toward target; returns the new value. */
    float step(int32_t channel, float target) noexcept { return filter.step(channel, target); }
    void clear() noexcept { filter.clear(); }
    /** Sets both channels' memories to value, as if the glide had rested there. */
    void hold(float value) noexcept
    {
        filter.y[0] = filter.y[1] = value;
        filter.previous[0] = filter.previous[1] = value;
    }
    float value(int32_t channel) const noexcept { return filter.y[channel]; }
    const cMagicLowPass& coefficients() const noexcept { return filter; }
    /**
     * A gain that glides: one step of that channel toward target, coming to rest on target itself once
     * within 1e-4 of it (relative), where it stays without stepping. A gain at rest is target bit for bit,
     * which the two-tap filter's rounding alone would not give.
     */
    float glide(int32_t channel, float target) noexcept
    {
        if (filter.y[channel] == target && filter.previous[channel] == target)
            return target;
        const float next = filter.step(channel, target);
        if (std::fabs(next - target) <= 1e-4f * std::fabs(target) + 1e-7f)
        {
            filter.y[channel] = target;
            filter.previous[channel] = target;
            return target;
        }
        return next;
    }
    /** Gives channel to the memories of channel from (a mono call, whose right channel follows the left). */
    void copyChannel(int32_t from, int32_t to) noexcept
    {
        filter.y[to] = filter.y[from];
        filter.previous[to] = filter.previous[from];
    }

private:
    cMagicLowPass filter;
};

/**
 * Saturates the slope: the driven input's difference to its value D samples
 * back (D = one sample at 44.1 kHz, read from a 16-entry ring by Catmull-Rom
 * interpolation) goes through an arc tangent, divided by D, into a leaky
 * integrator, then a gain and a 20 Hz high-pass. Legacy mode takes the plain
 * difference to the previous sample at every rate.
 */
class cMagicSlewStage
{
public:
    /** Targets and filters for rate and amount a (0..1); legacy keeps the previous D and its inverse. */
    void configure(float sampleRate, float a, bool legacy) noexcept;
    /** One sample of one channel (0 or 1). */
    float process(int32_t channel, float x) noexcept;
    /** Every memory to zero, the rings included. */
    void clear() noexcept;
    /** The gains rest at their targets, as if they had glided there. */
    void restGains() noexcept
    {
        driveSmoother.hold(driveTarget);
        gainSmoother.hold(gainTarget);
        leakSmoother.hold(leakTarget);
    }

    float getDriveTarget() const noexcept { return driveTarget; }
    float getGainTarget() const noexcept { return gainTarget; }
    float getLeakTarget() const noexcept { return leakTarget; }
    bool isInterpolating() const noexcept { return interpolating; }
    float getDelay() const noexcept { return delay; }
    float getInverseDelay() const noexcept { return inverseDelay; }

private:
    static constexpr int32_t kRingSize = 16;
    static constexpr int32_t kRingMask = kRingSize - 1;

    float integrator[2] = {0.0f, 0.0f};
    float previousDriven[2] = {0.0f, 0.0f};
    float driveTarget = 0.0f;
    float gainTarget = 0.0f;
    float leakTarget = 0.0f;
    bool interpolating = true;
    cMagicHighPass highPass;
    cMagicSmoother driveSmoother;
    cMagicSmoother gainSmoother;
    cMagicSmoother leakSmoother;
    // Fixed rings: nothing to allocate when the rate or the mode changes.
    float ring[2][kRingSize] = {};
    int32_t writeIndex[2] = {0, 0};
    float delay = 0.0f;
    float inverseDelay = 0.0f;
};

/**
 * Two half-wave steps: each inverts the driven signal and compresses the
 * polarity that was negative with an arc tangent, with a 25 Hz high-pass
 * between them, a second high-pass at 50a + 7 Hz and a low-pass at
 * 9000 - 5000a Hz after them.
 */
class cMagicShaperStage
{
public:
    void configure(float sampleRate, float a) noexcept;
    float process(int32_t channel, float x) noexcept;
    void clear() noexcept;
    /** The gains rest at their targets, as if they had glided there. */
    void restGains() noexcept
    {
        driveSmoother.hold(driveTarget);
        makeupSmoother.hold(makeupTarget);
    }

    float getDriveTarget() const noexcept { return driveTarget; }
    float getMakeupTarget() const noexcept { return makeupTarget; }
    const cMagicHighPass& getFirstHighPass() const noexcept { return firstHighPass; }
    const cMagicHighPass& getSecondHighPass() const noexcept { return secondHighPass; }
    const cMagicLowPass& getLowPass() const noexcept { return lowPass; }

private:
    cMagicHighPass firstHighPass;
    cMagicHighPass secondHighPass;
    cMagicLowPass lowPass;
    cMagicSmoother driveSmoother;
    cMagicSmoother makeupSmoother;
    float driveTarget = 0.0f;
    float makeupTarget = 0.0f;
};

/**
 * Saturates the leaky integral: the difference of the arc tangent of the
 * integrated driven input gives the input back at low levels, while loud low
 * content saturates first; then a low-pass at 20000 - 12000a Hz and a shelf
 * (corner 350a + 5 Hz, 9a dB of bass boost).
 */
class cMagicIntegratorStage
{
public:
    /** Leaks as much per second at every rate; outside legacy mode drive and make-up scale with the rate too. */
    void configure(float sampleRate, float a, bool legacy) noexcept;
    float process(int32_t channel, float x) noexcept;
    void clear() noexcept;
    /** The gains rest at their targets, as if they had glided there. */
    void restGains() noexcept
    {
        driveSmoother.hold(driveTarget);
        makeupSmoother.hold(makeupTarget);
        lossSmoother.hold(lossTarget);
    }

    float getDriveTarget() const noexcept { return driveTarget; }
    float getMakeupTarget() const noexcept { return makeupTarget; }
    /** The integral's retention per sample the leak heads for (1 − the loss). */
    float getLeakTarget() const noexcept { return leakTarget; }
    /** The integral's loss per sample the leak heads for. */
    float getLossTarget() const noexcept { return lossTarget; }
    /** The integral of channel as it stands (for inspection). */
    float getAccumulator(int32_t channel) const noexcept { return accumulator[channel & 1]; }
    const cMagicLowPass& getLowPass() const noexcept { return lowPass; }
    /** The shelf: y = pole y + b l + c l[n-1]; its zero lies at -c / b. */
    float getShelfPole() const noexcept { return shelfPole; }
    float getShelfB() const noexcept { return shelfB; }
    float getShelfC() const noexcept { return shelfC; }

private:
    float accumulator[2] = {0.0f, 0.0f};
    float previousAtan[2] = {0.0f, 0.0f};
    float driveTarget = 0.0f;
    float makeupTarget = 0.0f;
    float leakTarget = 0.0f;
    float lossTarget = 1.0f;
    cMagicLowPass lowPass;
    float shelfPole = 0.0f;
    float shelfB = 0.0f;
    float shelfC = 0.0f;
    float shelfY[2] = {0.0f, 0.0f};
    float shelfPrevious[2] = {0.0f, 0.0f};
    cMagicSmoother driveSmoother;
    cMagicSmoother makeupSmoother;
    /** Glides the loss per sample; it rests at 1 (nothing kept) after clear. */
    cMagicSmoother lossSmoother;
};
