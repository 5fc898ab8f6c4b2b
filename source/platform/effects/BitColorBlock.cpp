/*
 * Colours audio by lowering its sample rate and bit depth. An admitted sample is band-filtered,
 * written with feedback into its channel's ring at the reduced rate, read back held and quantised,
 * smoothed against aliases and mixed with the dry signal. Once per batch the settings are turned
 * into one cBatchLaw, which the per-sample helpers only read. prepare sets the poles and the glide
 * step, so it has to come before the first batch. A ring slot stores its value plus 1, so a silent
 * ring is filled with 1, not 0.
 */
#include "platform/effects/BitColorBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelParamMeta.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Not-a-number compares unequal to everything, so the first batch sees focus and both filter
// positions as changed.
constexpr float kBitColorUnset = std::numeric_limits<float>::quiet_NaN();
// Wrapping by mask needs kRingSize to be a power of two; it also takes index -1 to the last slot.
constexpr int32_t kBitColorRingMask = cBitColorBlock::kRingSize - 1;
// Below this level (−120 dB) nothing the ring and the filters still hold is heard: the ring-out over silence
// may stop. A slot holds its value plus 1, whose float steps (1.2e-7) stay well below it.
constexpr float kBitColorRingFloor = 1e-6f;
// The longest ring-out over silence.
constexpr float kBitColorLongestRingOut = 10.0f;

// 0 below a, 1 above b, linear between.
inline float bitColorRamp(float v, float a, float b) noexcept
{
    if (v < a)
        return 0.0f;
    if (v > b)
        return 1.0f;
    return (v - a) / (b - a);
}

// Maps 0, 0.5 and 1 to 0, m and 1.
inline float bitColorCurve(float x, float m) noexcept
{
    // For m = 0.04 and x = 0.5 this is 0.02 / 0.5 = 0.04. With m between 0 and 1 the divisor stays
    // above 0 for x in 0 … 1.
    return m * x / ((2.0f * m - 1.0f) * x + 1.0f - m);
}

// A stored position taken into 0 … 1 (nearest end outside, 0 when not a number).
inline float bitColorPosition(float v) noexcept
{
    return v >= 0.0f ? std::fmin(v, 1.0f) : 0.0f;
}

inline float bitColorScaled(Model::cFloatParam& param, float position) noexcept
{
    return param.getMetaData().scale.to(bitColorPosition(position));
}

// Works alike on both sides of zero. A rounding of 0.5 goes to the nearest step, a rounding near 0
// cuts towards zero: e = 0.4 with step 0.25 scales to 1.6, which gives 2 steps (0.5) in the first
// case and 1 step (0.25) in the second, before the gain.
inline float bitColorQuantise(float e, float step, float rounding, float gain) noexcept
{
    // Float truncation: the scaled value may lie far outside any integer type.
    const float scaled = e / step;
    return std::trunc(e >= 0.0f ? scaled + rounding : scaled - rounding) * step * gain;
}

} // namespace

// One-pole step: the state covers the share 1 - pole of the distance to the target. With a pole of
// 0.9, a state of 0 and a target of 1 it moves to 0.1.
float cBitColorBlock::cSmoother::step(float target) noexcept
{
    input = target;
    const float p = record.pole;
    state = flushTiny(p * state + (1.0f - p) * target);
    return state;
}

cBitColorBlock::cBitColorBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fSeenFocus(kBitColorUnset), fSeenFilterLo(kBitColorUnset),
      fSeenFilterHi(kBitColorUnset)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fMix, args, "Mix", 1.0f);
    createStringParam(fFilterLo, args, "FilterLo", Model::makeFloatMeta(1, "%f", 0.0f, 20.0f, 20000.0f, 0.5f));
    createStringParam(fFilterHi, args, "FilterHi", Model::makeFloatMeta(1, "%f", 1.0f, 20.0f, 20000.0f, 0.5f));
    createStringParam(fDegradeSR, args, "DegradeSR", Model::makeFloatMeta(11, "%f", 0.5f, 10.0f, 44100.0f, 200.0f));
    createStringParam(fBitDepth, args, "BitDepth", Model::makeFloatMeta(11, "%f", 0.5f, 1.0f, 24.0f, 5.0f));
    createStringParam(fRoundError, args, "RoundError", Model::makeFloatMeta(25, "%f", 0.5f, 0.0f, 1.0f, 0.5f));
    createStringParam(fStereo, args, "Stereo", Model::makeFloatMeta(24, "%f", 1.0f, 0.0f, 1.0f, 0.5f));
    createStringParam(fFocus, args, "Focus", Model::makeFloatMeta(24, "%f", 1.0f, 0.0f, 1.0f, 0.5f));
    createParamWithMeta(fDegradeModRate, args, "DegradeModRate", 0.1f);
    createParamWithMeta(fDegradeModDepth, args, "DegradeModDepth", 0.1f);
    createParamWithMeta(fAliasSmoothing, args, "AliasSmoothing", 0.0f);
    createParamWithMeta(fAA2, args, "AA2", 0.5f);
    createParamWithMeta(fAA3, args, "AA3", 0.5f);
    createParamWithMeta(fFeedback, args, "Feedback", 0.5f);

    // The key carries no block prefix, so blocks on the same store share one counter. It is
    // created and zeroed only when nobody has made it yet, which leaves an existing count alone.
    fResetCounterId = fStore->find("FX_ResetCounter");
    if (fResetCounterId < 0)
    {
        fResetCounterId = fStore->create("FX_ResetCounter", Model::kTypeFloat);
        fStore->setFloat(fResetCounterId, 0.0f);
    }
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
    // Slots hold value plus 1, so filling the rings with 1 makes them silent before the first
    // reset.
    fGainSmoother.input = fGainSmoother.state = 1.0f;
    for (auto& ring : fRings)
        std::fill(std::begin(ring), std::end(ring), 1.0f);
}

cBitColorBlock::~cBitColorBlock()
{
    // Uses the same handle, key and owner as the registration, so the store keeps no pointer to a
    // destroyed block.
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cBitColorBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    // This smoother and the rate smoother step once per batch, while the gain and wet smoothers
    // step once per sample, hence the much larger figure here.
    fBitDepthSmoother.record.update(320.0f / sampleRate);
    fRateSmoother.record.update(320.0f / sampleRate);
    fGainSmoother.record.update(10.0f / sampleRate);
    fWetSmoother.record.update(10.0f / sampleRate);
    // Largest move of a 0 … 1 position per batch, so a full sweep takes 30 ms: at 48000 Hz and 64
    // samples per batch it is 64 / 1440, about 0.044, or 23 batches.
    fGlideStep = static_cast<float>(kBatchSize) / (0.03f * sampleRate);
    fSwitch.prepare(sampleRate);
    reset();
}

// The counter's value is not read: any change of it resets the block.
void cBitColorBlock::objectChanged(int id, int)
{
    if (id == fResetCounterId)
        reset();
}

// Returns to the start state and places the smoothers on the current settings, so that nothing
// sweeps in from old values. The -1 markers lie outside the normal ranges: they make the next
// batch work out the filter targets anew and take the feedback without gliding.
void cBitColorBlock::reset() noexcept
{
    fWritePhase[0] = 0.0f;
    fWritePhase[1] = 0.5f;
    fWriteIndex[0] = fWriteIndex[1] = 0;
    fLastWidening = -1.0f;
    fFilterLoPosition = 0.0f;
    fFilterHiPosition = 1.0f;
    fGlideJump = true;
    fFeedbackNow = -1.0f;
    fModPhase = 0.0f;
    clearSignal();
    fBitDepthSmoother.input = fBitDepthSmoother.state = bitColorScaled(fBitDepth, fBitDepth.get());
    // The rate is smoothed as a 0 … 1 position and scaled afterwards, whereas the bit depth is
    // smoothed in bits. stepReducedRate and stepQuantiser feed their smoothers in the same units.
    fRateSmoother.input = fRateSmoother.state = bitColorPosition(fDegradeSR.get());
    fGainSmoother.input = fGainSmoother.state = 1.0f;
    fWetSmoother.input = fWetSmoother.state = std::clamp(fMix.get(), 0.0f, 1.0f);
}

// Empties only what holds audio: the rings, the filters and the alias smoothing. Parameter
// smoothers, glide positions and the modulation phase keep running, so this can happen between
// batches without the settings jumping.
void cBitColorBlock::clearSignal() noexcept
{
    fWritePhase[0] = 0.0f;
    // Channel 1 starts half a slot ahead, so at a low rate the two channels take new values at
    // different moments.
    fWritePhase[1] = 0.5f;
    fWriteIndex[0] = fWriteIndex[1] = 0;
    for (auto& ring : fRings)
        std::fill(std::begin(ring), std::end(ring), 1.0f);
    for (int32_t c = 0; c < 2; ++c)
    {
        fSlew[c] = fSmoothed[c] = 0.0f;
        fLowPass1[c].reset();
        fLowPass2[c].reset();
        fHighPass1[c].reset();
        fHighPass2[c].reset();
    }
    fEmptied = true;
}

void cBitColorBlock::resetState() noexcept
{
    // A sample that was no number stays in the feedback ring and the filters for good, and every later batch is
    // dropped with it.
    bool clean = allFinite(&fRings[0][0], 2 * kRingSize) && allFinite(fSlew, 2) && allFinite(fSmoothed, 2);
    for (int32_t c = 0; c < 2; ++c)
    {
        const float states[] = {fLowPass1[c].output, fLowPass2[c].output, fHighPass1[c].input,
                                fHighPass1[c].output, fHighPass2[c].input, fHighPass2[c].output};
        clean = clean && allFinite(states, std::size(states));
    }
    // A state that is finite throughout is kept, so the ring's tail plays on.
    if (!clean)
        reset();
}

cBitColorSettings cBitColorBlock::readSettings() noexcept
{
    cBitColorSettings settings;
    settings.mix = std::clamp(fMix.get(), 0.0f, 1.0f);
    settings.filterLo = std::clamp(fFilterLo.get(), 0.0f, 1.0f);
    settings.filterHi = std::clamp(fFilterHi.get(), 0.0f, 1.0f);
    // The rate, depth, rounding, stereo and focus positions go out raw and are taken into 0 … 1
    // where they are used. applyBand also compares the raw focus to notice a change.
    settings.degradeSR = fDegradeSR.get();
    settings.bitDepth = fBitDepth.get();
    settings.roundError = fRoundError.get();
    settings.stereo = fStereo.get();
    settings.focus = fFocus.get();
    settings.degradeModRate = fDegradeModRate.get();
    settings.degradeModDepth = fDegradeModDepth.get();
    // Held to their range (the mix too, whose smoother would take minutes to come back from a huge value):
    // a negative smoothing or a feedback of 1 or more makes the held ring grow without end, and an AA3 beyond
    // its range gives the anti-alias low-pass a negative cut-off, which makes it grow just as well.
    settings.aliasSmoothing = std::clamp(fAliasSmoothing.get(), 0.0f, 1.0f);
    settings.aa2 = std::clamp(fAA2.get(), 0.0f, 1.0f);
    settings.aa3 = std::clamp(fAA3.get(), 0.0f, 1.0f);
    settings.feedback = std::clamp(fFeedback.get(), 0.0f, 1.0f);
    return settings;
}

// Sets how many ring slots are written per sample and returns the unmodulated rate in Hz. The
// increment is 32 × rate / sample rate, at most 8: at 48000 Hz, 1500 Hz gives one slot per sample
// and 150 Hz gives 0.1, a new slot every ten samples. A modulation position of 0.5 wobbles at 440
// × 0.0005681818 = 0.25 Hz.
float cBitColorBlock::stepReducedRate(const cBitColorSettings& settings, cBatchLaw& law) noexcept
{
    const float rate = abcFilter::fSampleRate;
    const float rateHz = bitColorScaled(fDegradeSR, fRateSmoother.step(bitColorPosition(settings.degradeSR)));
    fRateHz = rateHz;
    const float depth = settings.degradeModDepth;
    // The wobble moves between fourth roots and is raised back below, so it spends its swing more
    // evenly over low and high rates. The floor of 0 matters for a depth above 1, where 1 - depth
    // turns negative.
    const float hi = std::pow(std::fmax(0.0f, 32.0f * rateHz * (1.0f + depth) / rate), 0.25f);
    const float lo = std::pow(std::fmax(0.0f, 32.0f * rateHz * (1.0f - depth) / rate), 0.25f);

    // The rate wobbles with a polynomial sine, stepped once per batch.
    fModPhase = advancePhase(fModPhase, 440.0f * bitColorCurve(settings.degradeModRate, 0.0005681818f) * kBatchSize / rate);
    // Written as a negated range test so that a phase that is not a number also returns to 0.
    if (!(fModPhase >= 0.0f && fModPhase < 1.0f))
        fModPhase = 0.0f;
    const float t = 2.0f * fModPhase - 1.0f;
    const float u = (std::fabs(t) - 0.5f) * 3.1415927f;
    const float u2 = u * u;
    // Approximates the cosine of u, which lies within ±π/2, so c runs from about 0 to 0.9988.
    // Phases 0, 0.25, 0.5 and 0.75 give an m of about 0.5, 1, 0.5 and 0, which keeps q between lo
    // and hi.
    const float c = (0.03679168f * u2 - 0.49558073f) * u2 + 0.9988062f;
    const float m = 0.5f + 0.5f * (t <= 0.0f ? c : -c);
    const float q = lo + (hi - lo) * m;
    law.increment = std::fmin(8.0f, std::fmax(0.0f, q * q * q * q));
    fIncrement = law.increment;
    return rateHz;
}

// The step is 2^(1 - bits), so the span from -1 to 1 holds 2^bits steps: 4 bits give 0.125, or 16
// steps.
float cBitColorBlock::stepQuantiser(const cBitColorSettings& settings, cBatchLaw& law) noexcept
{
    const float bits = fBitDepthSmoother.step(bitColorScaled(fBitDepth, settings.bitDepth));
    const float step = std::exp2(1.0f - bits);
    // Coarse steps are turned down: at 1 bit the step is 1, g1 is 0 and the gain is 0.2, while at
    // high depths the gain nears 1. The clamp keeps the base of the outer power from going
    // negative.
    const float g1 = std::pow(std::clamp(1.0f - std::pow(step, 0.57f), 0.0f, 1.0f), 1.5f);
    fStep = step;
    fQuantiserGain = 1.0f - 0.8f * (1.0f - g1);
    law.step = fStep;
    law.quantiserGain = fQuantiserGain;
    return bits;
}

// Chooses the smoothing by bit depth. The slew limiter is strongest at 1 bit and gone from 4 bits
// up; the low-pass grows from 1 bit to its peak at 4 and is gone at 10. Both fade out as the
// reduced rate falls from 190 to 20 Hz. It needs the smoothed rate and depth, so both step
// functions run before it.
void cBitColorBlock::applyAntiAliasing(const cBitColorSettings& settings, float rateHz, float bits,
                                       cBatchLaw& law) noexcept
{
    const float rate = abcFilter::fSampleRate;
    const float amount = settings.aliasSmoothing * bitColorCurve(bitColorRamp(rateHz, 20.0f, 190.0f), 0.8f);
    const float b14 = bitColorRamp(bits, 1.0f, 4.0f);
    const float b410 = bitColorRamp(bits, 4.0f, 10.0f);
    const float slewAmount = settings.aa2 * (1.0f - b14) * amount;
    // The limit is the largest change per sample. A full amount lets a jump of 1 take 8 ms, an
    // amount of 0.5 a quarter of that: 96 samples at 48000 Hz. A tiny amount would divide by
    // almost nothing, so it gets a limit too large to matter.
    fSlewLimit = slewAmount < 0.00001f ? 10000.0f : 1.0f / (slewAmount * slewAmount * 0.008f * rate);
    // An amount of 0 puts the cut-off at 20000 Hz, 0.5 at 200 + 19800 × 0.04 = 992 Hz and 1 at 200
    // Hz.
    const float lowPassAmount = settings.aa3 * amount * b14 * (1.0f - b410);
    fLowPassCoefficient =
        1.0f - std::exp(-6.2831855f * (200.0f + 19800.0f * bitColorCurve(1.0f - lowPassAmount, 0.04f)) / rate);
    law.slewLimit = fSlewLimit;
    law.lowPassCoefficient = fLowPassCoefficient;
    // Makes the cross-fade between slots last about this share of a slot: a smoothing of 0.5
    // finishes it halfway, 1 uses the whole slot. The small addend avoids a division by zero and
    // makes a smoothing of 0 switch almost at once.
    law.holdCrossfade = 1.0f / (settings.aliasSmoothing + 0.00001f);
}

// Moves the two cut-offs towards their targets and sets the drive into the band. A focus of
// exactly 0 selects the focused mode, with steeper filters, extra gain and a band that opens as
// rate and depth approach their tops.
void cBitColorBlock::applyBand(const cBitColorSettings& settings, cBatchLaw& law) noexcept
{
    const float rate = abcFilter::fSampleRate;
    const float focusRaw = settings.focus;
    const bool focusChanged = !(focusRaw == fSeenFocus);
    fSeenFocus = focusRaw;
    const float focus = bitColorPosition(focusRaw);
    const bool focused = focus == 0.0f;
    // The smaller ramp decides, so the band stays as stored while either position is at or below
    // 0.5. With a rate position of 0.75 and a depth position of 1 the widening is 0.5, which moves
    // a stored high cut-off of 0.6 to 0.8 and a low one of 0.4 to 0.2.
    const float widening =
        focusChanged ? 0.0f
                     : std::fmin(bitColorRamp(bitColorPosition(settings.degradeSR), 0.5f, 1.0f),
                                 bitColorRamp(bitColorPosition(settings.bitDepth), 0.5f, 1.0f));
    const float filterHiRaw = settings.filterHi;
    const bool filterHiChanged = !(filterHiRaw == fSeenFilterHi);
    fSeenFilterHi = filterHiRaw;
    const float filterLoRaw = settings.filterLo;
    const bool filterLoChanged = !(filterLoRaw == fSeenFilterLo);
    fSeenFilterLo = filterLoRaw;
    const float previousWidening = fLastWidening;
    if (widening != previousWidening || focusChanged || filterHiChanged)
    {
        const float stored = bitColorPosition(filterHiRaw);
        fFilterHiTarget = focused ? stored + (1.0f - stored) * widening : stored;
    }
    fLastWidening = widening;
    if (widening != previousWidening || focusChanged || filterLoChanged)
    {
        const float stored = bitColorPosition(filterLoRaw);
        fFilterLoTarget = focused ? stored * (1.0f - widening) : stored;
    }
    // The cut-offs glide, so a moved filter sweeps instead of stepping the band.
    const auto glide = [&](float position, float target) {
        if (fGlideJump)
            return target;
        return position + std::clamp(target - position, -fGlideStep, fGlideStep);
    };
    // Kept before the flag is cleared: after a reset a position may already equal its target, and
    // the filter coefficients must still be worked out, for instance for a new sample rate.
    const bool jump = fGlideJump;
    const float hi = glide(fFilterHiPosition, fFilterHiTarget);
    const float lo = glide(fFilterLoPosition, fFilterLoTarget);
    fGlideJump = false;
    if (jump || hi != fFilterHiPosition)
    {
        fFilterHiPosition = hi;
        fLowPass.update(bitColorScaled(fFilterHi, fFilterHiPosition) / rate);
    }
    if (jump || lo != fFilterLoPosition)
    {
        fFilterLoPosition = lo;
        fHighPass.update(bitColorScaled(fFilterLo, fFilterLoPosition) / rate);
    }
    law.focus = focus;
    law.focused = focused;
    law.gainTarget = 1.0f;
    if (focused)
    {
        // Uses the gliding positions, so the gain follows the audible band: positions 0.8 and 0.2
        // give a narrowing of 0.4 and a gain of 1.48.
        const float narrowing = 1.0f - fFilterHiPosition + fFilterLoPosition;
        law.gainTarget = 3.0f * narrowing * narrowing + 1.0f;
    }
}

// High-pass first, then low-pass, each one pole, or two in focused mode. Both stages of a kind
// share the same coefficients but keep their own state per channel.
inline float cBitColorBlock::filterBand(int32_t channel, float x, const cBatchLaw& law) noexcept
{
    const float hpPole = fHighPass.pole;
    const float hpGain = fHighPass.highPassGain;
    const float lpPole = fLowPass.pole;
    const float lpGain = fLowPass.lowPassGain;
    float h = fHighPass1[channel].process(x, hpGain, hpPole);
    if (law.focused)
        h = fHighPass2[channel].process(h, hpGain, hpPole);
    float band = fLowPass1[channel].process(h, lpGain, lpPole);
    if (law.focused)
        band = fLowPass2[channel].process(band, lpGain, lpPole);
    return band;
}

// Advances the write position and stores the band sample once for each whole slot passed. A phase
// of 0.75 with an increment of 2.5 reaches 3.25: three slots get the same input and 0.25 remains.
inline void cBitColorBlock::writeRing(int32_t channel, float band, const cBatchLaw& law) noexcept
{
    float* ring = fRings[channel];
    float phase = fWritePhase[channel] + law.increment;
    const float whole = std::trunc(phase);
    if (whole >= 1.0f)
    {
        // At most eight slots: the increment is at most 8 and the phase stays below 1.
        const int32_t n = static_cast<int32_t>(std::fmin(whole, 64.0f));
        // The feedback gain makes up for the share of new signal that the blend below takes away;
        // the 1 is the offset readHeld removes again.
        const float v = fFeedbackGain * band + 1.0f;
        const float feedback = law.feedback;
        int32_t index = fWriteIndex[channel];
        for (int32_t k = 0; k < n; ++k)
        {
            index = (index + 1) & kBitColorRingMask;
            // The slot still holds what was written one turn of the ring ago, which makes it an
            // echo kRingSize slots long. The weights add up to 1, so the offset of 1 is preserved;
            // a feedback of 1 never lets new signal in.
            ring[index] = feedback * ring[index] + (1.0f - feedback) * v;
        }
        fWriteIndex[channel] = index;
        phase -= whole;
    }
    fWritePhase[channel] = phase;
}

// Fades from the slot before the newest to the newest as the write phase grows, so a freshly
// written value does not step in at phase 0. Call it after writeRing, which moves both the index
// and the phase.
inline float cBitColorBlock::readHeld(int32_t channel, const cBatchLaw& law) const noexcept
{
    const float* ring = fRings[channel];
    float fade = std::fmin(1.0f, fWritePhase[channel] * law.holdCrossfade);
    if (!(fade >= 0.0f))
        fade = 0.0f;
    const int32_t index = fWriteIndex[channel];
    // Both slots are quantised before the fade, so the blend can pass through levels between two
    // steps.
    const float a =
        bitColorQuantise(ring[(index - 1) & kBitColorRingMask] - 1.0f, law.step, law.rounding, law.quantiserGain);
    const float b = bitColorQuantise(ring[index] - 1.0f, law.step, law.rounding, law.quantiserGain);
    float o = a + (b - a) * fade;
    if (std::fabs(o) < 1e-9f)
        o = 0.0f;
    return o;
}

// Follows the held value by at most the slew limit per sample, then runs a one-pole low-pass. With
// a limit of 0.1, a held 0.25 is approached from 0 as 0.1, 0.2, 0.25; taking the smaller of limit
// and distance prevents overshoot.
inline float cBitColorBlock::smoothAliases(int32_t channel, float held, const cBatchLaw& law) noexcept
{
    float& s = fSlew[channel];
    const float distance = std::fabs(held - s);
    if (distance < 0.000001f)
        s = held;
    else
        s += std::copysign(std::fmin(law.slewLimit, distance), held - s);
    float& z = fSmoothed[channel];
    z += (s - z) * law.lowPassCoefficient;
    return z;
}

void cBitColorBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    // A pending signal gain stays on the batch: the colouring takes the samples as they are.
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        // Marks the ring and filters as holding old signal, so the next batch that is switched on
        // clears them once.
        fEmptied = false;
        return;
    }
    // Switched on after a finished fade-out: the ring and the filters start empty, not with what they held
    // when switched off, which would play again (even over silence).
    if (!fEmptied)
        clearSignal();
    // Has to come before keepInput, since a silent batch may be refilled with zeros and given a
    // gain here.
    if (!admit(batch))
        return;
    const int32_t used = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    fSwitch.keepInput(batch, used);

    const cBitColorSettings settings = readSettings();
    cBatchLaw law;
    // The feedback glides: a step would rescale what the held ring gives back at once.
    fFeedbackNow = fFeedbackNow < 0.0f
                       ? settings.feedback
                       : fFeedbackNow + std::clamp(settings.feedback - fFeedbackNow, -fGlideStep, fGlideStep);
    law.feedback = fFeedbackNow;
    fFeedbackGain = 1.0f / (1.0f - 0.77f * fFeedbackNow);
    const float rateHz = stepReducedRate(settings, law);
    const float bits = stepQuantiser(settings, law);
    applyAntiAliasing(settings, rateHz, bits, law);
    // The effect fades out where both the rate and the depth reach their top.
    law.wetTarget =
        settings.mix * (1.0f - bitColorRamp(rateHz, 20000.0f, 44098.0f) * bitColorRamp(bits, 21.0f, 23.5f));
    applyBand(settings, law);
    // A scaled error of 0 gives 0.5, rounding to the nearest step; 1 gives 0.001, which
    // practically cuts towards zero.
    fRounding = 0.5f - 0.499f * bitColorScaled(fRoundError, settings.roundError);
    law.rounding = fRounding;

    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    // Ties channel 1's phase to channel 0's while that is early in its slot. Below 0.49 the sum
    // stays under 0.99, so the offset alone never passes a slot boundary.
    if (channels == 2 && fWritePhase[0] < 0.49f)
        fWritePhase[1] = fWritePhase[0] + 0.5f * bitColorScaled(fStereo, settings.stereo);

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // Stepped once per sample outside the channel loop, so both channels get the same wet
        // amount and gain and the smoothers run at one speed whatever the channel count.
        const float wet = fWetSmoother.step(law.wetTarget);
        const float gain = fGainSmoother.step(law.gainTarget);
        for (int32_t ch = 0; ch < channels; ++ch)
        {
            float& sample = batch.fChannels[ch][i];
            const float x0 = sample;
            const float band = filterBand(ch, x0 * gain, law);
            writeRing(ch, band, law);
            const float held = readHeld(ch, law);
            const float z = smoothAliases(ch, held, law);
            fLastBand[ch] = band;
            fLastHeld[ch] = held;
            // A wet of 0 returns the input. At full wet a focus of 0 leaves only the coloured
            // band, while a focus of 1 adds back the part of the input outside the band.
            sample = x0 + wet * (law.focus * (x0 - band) + z - x0);
        }
    }
    fSwitch.blend(batch, used);
    fRingOut.fade(batch, used, std::max(1, static_cast<int32_t>(0.02f * fSampleRate)));
}

// Decides whether the batch is processed; a gain of 0 marks it as silent. Signal restarts the
// ring-out and its gain is remembered. Silence goes on being processed as zeros until the ring-out
// ends, and then the batch is left untouched.
bool cBitColorBlock::admit(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fGain != 0.0f)
    {
        fRingOut.restart();
        fHeldGain = batch.fGain;
        return true;
    }
    // Over a silent input the ring goes on giving back what it holds (for long at a low rate and a strong
    // feedback), so zeros run through it until all it holds is below an inaudible floor. A feedback of 1 holds
    // the ring for good: after the longest ring-out the rest fades away instead.
    if (!fRingOut.runsOverSilence(fSampleRate, kBitColorLongestRingOut, [this] { return belowFloor(); },
                                  [this] { clearSignal(); }))
        return false;
    // The ring holds the samples as they came, before their pending gain: the zeros take the last one.
    batch.clearChannelsFrom(0);
    batch.fGain = fHeldGain;
    return true;
}

// True only when every slot and filter state of both channels is under the floor. Slots are
// compared after taking off their offset of 1. A state that is not a number counts as not quiet,
// as its comparison fails.
bool cBitColorBlock::belowFloor() const noexcept
{
    const auto quiet = [](float v) { return std::fabs(v) < kBitColorRingFloor; };
    for (int32_t c = 0; c < 2; ++c)
    {
        for (const float slot : fRings[c])
            if (!quiet(slot - 1.0f))
                return false;
        const float states[] = {fSlew[c],           fSmoothed[c],        fLowPass1[c].output, fLowPass2[c].output,
                                fHighPass1[c].input, fHighPass1[c].output, fHighPass2[c].input, fHighPass2[c].output};
        for (const float v : states)
            if (!quiet(v))
                return false;
    }
    return true;
}

pBlock createBitColorBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createBitColorBlock(const Block::cCreateArguments &)");
    return std::make_shared<cBitColorBlock>(args);
}

} // namespace Block
