/*
 * Degrades audio in place, batch by batch, by coarser quantisation and by holding samples over a
 * fractional step. Each batch reads its parameters once, brings the base level count and rate
 * ratio up to date, and lets first the oscillator and then the transient detector multiply local
 * copies of both. The final pair decides whether the decimator runs, the samples are only
 * quantised, or nothing is changed. prepare has to come before the first batch, since the ratio,
 * the poles and the filter tuning depend on the sample rate. A disabled or silent batch only
 * raises a flag, and the next live one then clears the held values and the detector.
 */
#include "platform/effects/SampleDegraderBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "platform/blocks/EffectArguments.h"
#include "platform/dsp/ScalarDsp.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// NaN equals nothing, so the comparison in followRate fails on the first batch and the oscillator
// gets its frequency.
constexpr float kDegraderUnset = std::numeric_limits<float>::quiet_NaN();
// The detector's gain exponent is kept where exp stays finite.
constexpr float kDegraderExponentLimit = 80.0f;

// ln of a follower ratio, or nothing for a ratio a logarithm cannot take.
inline float degraderLogRatio(float ratio) noexcept
{
    // Zero is the neutral answer: the caller multiplies it by a depth and takes exp, so an
    // unusable ratio contributes a gain of 1. NaN already fails the first comparison.
    return ratio > 0.0f && std::isfinite(ratio) ? std::log(ratio) : 0.0f;
}

} // namespace

cSampleDegraderBlock::cSampleDegraderBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fAppliedFrequency(kDegraderUnset), fFollower(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fBitDepthEnable, args, "BitDepthEnable", 1.0f);
    createParamWithMeta(fSampleRateEnable, args, "SampleRateEnable", 1.0f);
    createParamWithMeta(fBitDepth, args, "BitDepth", 0.5f);
    createParamWithMeta(fSampleRate, args, "SampleRate", 0.5f);
    createParamWithMeta(fLfoRate, args, "LfoRate", 0.4f);
    createParamWithMeta(fLfoShape, args, "LfoShape", 0.0f);
    createParamWithMeta(fLfoShapeInvert, args, "LfoShapeInvert", 0.0f);
    createParamWithMeta(fLfoTempoSync, args, "LfoTempoSync", 0.0f);
    createParamWithMeta(fLfoDepth, args, "LfoDepth", 0.0f);
    createParamWithMeta(fAttackDepth, args, "AttackDepth", 0.5f);
    createParamWithMeta(fDecayDepth, args, "DecayDepth", 0.5f);

    // "in" only records the key's id here, and prepare reads the count behind it. A number is
    // stored as given and held to the batch's channels when the detector runs.
    scanEffectKeywordCells(readEffectArgumentCells(args.fArgument), {"ch"},
                           [&](std::string_view, std::string_view value) {
                               if (value == "in")
                                   fNumInChannelsId = fStore->find("NumInChannels");
                               else
                                   fDetectorChannels = effectArgumentInt(value);
                           });
    fOscillator.shape = &polySineShape;
    fOscillator.phase = 0.0f;
    fOscillator.secondsPerSample = 1.0f / 44100.0f;
    fOscillator.setFrequency(20.0f);
}

void cSampleDegraderBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fDecimator.clearHeld();
    fDecimator.counter = 0.0f;
    fBitDepth.forgetApplied();
    fSampleRate.forgetApplied();
    if (fNumInChannelsId >= 0)
    {
        // Read only here, so a later change of the key takes effect at the next prepare. The
        // bounds keep the conversion to an integer defined; a value outside them gives 2.
        const float channels = fStore->getFloat(fNumInChannelsId);
        fDetectorChannels = std::isfinite(channels) && std::fabs(channels) < 1e6f ? static_cast<int32_t>(channels) : 2;
    }
    // The oscillator steps once per batch, not per sample, so its step lasts 64 sample periods:
    // 1/750 s at 48000 Hz.
    fOscillator.secondsPerSample = 1.0f / (0.015625f * sampleRate);
    // followRate skips a frequency it has already applied, and that memory outlives prepare, so
    // the frequency is set again here after the step time.
    fOscillator.setFrequency(fOscillator.frequency);
    fSmoother = 0.0f;
    fSmootherCoefficients.update(5644.8003f / sampleRate);
    fFollower.secondsPerFrame = 1.0 / static_cast<double>(sampleRate);
    // Poles of the form exp(-1 / (time · rate)), with time constants of 0.8 ms, 1 s and about 33
    // ms at whatever sample rate. They are applied per sample, unlike the oscillator's step.
    fPoles[0] = std::exp(-1250.0f / sampleRate);
    fPoles[1] = std::exp(-1.0f / sampleRate);
    fPoles[2] = std::exp(-30.0f / sampleRate);
    // At 48000 Hz f is 0.08 and fSvfF about 0.497. The upper limit acts only below about 8533 Hz,
    // and fSvfQ leaves 1 only below 23040 Hz, where fSvfF passes 1.
    const float f = std::clamp(3840.0f / sampleRate, 0.0f, 0.45f);
    fSvfF = 2.0f * std::sin(3.1415927f * f);
    fSvfQ = std::fmin(1.0f, 2.0f - fSvfF);
}

cSampleDegraderSettings cSampleDegraderBlock::readSettings() noexcept
{
    cSampleDegraderSettings settings;
    settings.bitOn = fBitDepthEnable.get() > 0.0f;
    settings.rateAllowed = fSampleRateEnable.get() > 0.0f;
    // Held to their range 0 … 1: beyond it the quantiser's step and the LFO's reach leave what a float holds,
    // and the envelope depths drive the follower to a state it takes minutes to leave.
    settings.bitDepth = std::clamp(fBitDepth.get(), 0.0f, 1.0f);
    settings.sampleRate = fSampleRate.get();
    settings.lfoRate = fLfoRate.get();
    settings.lfoShape = fLfoShape.get();
    settings.lfoShapeInvert = fLfoShapeInvert.get();
    settings.tempoSync = fLfoTempoSync.get() >= 0.5f;
    settings.lfoDepth = std::clamp(fLfoDepth.get(), 0.0f, 1.0f);
    // Maps 0 … 1 to -1 … 1. The default 0.5 lands exactly on 0, which lets modulateByTransients
    // skip the detector.
    settings.attack = 2.0f * std::clamp(fAttackDepth.get(), 0.0f, 1.0f) - 1.0f;
    settings.decay = 2.0f * std::clamp(fDecayDepth.get(), 0.0f, 1.0f) - 1.0f;
    return settings;
}

void cSampleDegraderBlock::restart() noexcept
{
    fDecimator.clearHeld();
    restartDetector();
}

void cSampleDegraderBlock::restartDetector() noexcept
{
    for (float& state : fFollowers)
        state = 0.0f;
    for (auto& channel : fSvf)
        for (float& state : channel)
            state = 0.0f;
}

void cSampleDegraderBlock::applyAmounts(const cSampleDegraderSettings& settings) noexcept
{
    // 2^(8·BitDepth + 3): exact powers of two at whole exponents.
    if (settings.bitOn && fBitDepth.changed())
        fLevels = std::exp2(settings.bitDepth * 8.0f + 4.0f - 1.0f);
    // 4.158883 is ln 64, so the target rate is 750 · 64^SampleRate: 0.5 gives 6000 Hz, a ratio of
    // 8 at 48000 Hz. The change is asked for only while the reduction is allowed, so a move made
    // while it is off is still pending when it comes on.
    if (settings.rateAllowed && fSampleRate.changed())
        fRatio = abcFilter::fSampleRate / (std::exp(settings.sampleRate * 4.158883f) * 750.0f);
}

void cSampleDegraderBlock::applyShape(const cSampleDegraderSettings& settings) noexcept
{
    // Both flags are taken, so each wrap keeps its value last applied.
    const bool shapeChanged = fLfoShape.changed();
    const bool invertChanged = fLfoShapeInvert.changed();
    if (!shapeChanged && !invertChanged)
        return;
    const float shape = settings.lfoShape;
    // Truncates towards zero, so -0.5 gives 0. NaN and values out of range give -1, which
    // modulateByLfo treats as a smoothed shape.
    fShapeIndex = shape > -1.0f && shape < 1e6f ? static_cast<int32_t>(shape) : -1;
    // An index without a waveform leaves the previous one in place, so the oscillator keeps a
    // shape it can call.
    if (const tModShape waveform = modDegraderWaveform(fShapeIndex, settings.lfoShapeInvert >= 0.5f))
        fOscillator.shape = waveform;
}

void cSampleDegraderBlock::followRate(const cSampleDegraderSettings& settings) noexcept
{
    float frequency;
    if (settings.tempoSync)
    {
        // Locked to the host, the phase is set from the position each batch instead of
        // accumulating. A position of 5 with LfoRate 2 is 2.5 cycles, so the phase is 0.5. The
        // floor of 0.01 keeps the divisor above zero.
        const double position = fFollower.advance(kBatchSize);
        const double bars = std::fmax(static_cast<double>(settings.lfoRate), 0.01);
        const double cycles = position / bars;
        fOscillator.phase = wrapPhase(static_cast<float>(cycles - std::floor(cycles)));
        frequency = static_cast<float>(fFollower.rate / bars);
    }
    else
        frequency = settings.lfoRate * 11.99f + 0.01f;
    if (!(frequency == fAppliedFrequency))
    {
        fAppliedFrequency = frequency;
        fOscillator.setFrequency(frequency);
    }
}

void cSampleDegraderBlock::modulateByLfo(const cSampleDegraderSettings& settings, float& levels, float& ratio) noexcept
{
    // Returning before step() leaves the oscillator and the smoother where they stand while the
    // depth is 0.
    if (settings.lfoDepth == 0.0f)
        return;
    float v = settings.lfoDepth * fOscillator.step();
    // The unsigned cast turns -1 into a huge value, so one comparison sends every index but 0 and
    // 1 through the smoother.
    if (static_cast<uint32_t>(fShapeIndex) > 1u)
    {
        const float p = fSmootherCoefficients.pole;
        v = flushTiny(p * fSmoother + (1.0f - p) * v);
        fSmoother = v;
    }
    // Two to the power 4v: a v of 1 multiplies by 16, -1 divides by 16 and 0 changes nothing.
    // Levels stop at 4 from below.
    const float swing = std::exp2(v * 4.0f);
    if (settings.bitOn)
        levels = std::fmax(4.0f, levels * swing);
    ratio *= swing;
}

inline void cSampleDegraderBlock::modulateByTransients(const cAudioBatchBuffer& batch, int32_t channels,
                                                const cSampleDegraderSettings& settings, float& levels,
                                                float& ratio) noexcept
{
    if (settings.attack == 0.0f && settings.decay == 0.0f)
        return;
    // Never more detector channels than the batch carries, and at least one.
    const int32_t detectorChannels = std::clamp(fDetectorChannels, 1, channels);
    float m0 = 0.0f;
    float m1 = 0.0f;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // The high-pass output can be negative, so the maximum over the channels starts below any
        // number rather than at 0.
        float e = -std::numeric_limits<float>::infinity();
        for (int32_t c = 0; c < detectorChannels; ++c)
        {
            float* svf = fSvf[c];
            // The order matters: low takes the band value of the previous sample, high is formed
            // from the new low, and band then takes in the new high.
            svf[0] += fSvfF * svf[1];
            const float t = std::fabs(batch.fChannels[c][i]) - fSvfQ * svf[1];
            svf[2] = t - svf[0];
            svf[1] = flushTiny(fSvfF * svf[2] + svf[1]);
            e = std::fmax(e, svf[2]);
        }
        // The small bias keeps the followers off zero. In lasting silence all three settle towards
        // it, the ratios tend to 1 and the gain with them.
        e += 0.00001f;
        fFollowers[0] = fFollowers[0] * fPoles[0] + e * (1.0f - fPoles[0]);
        fFollowers[1] = fFollowers[1] * fPoles[1] + e * (1.0f - fPoles[1]);
        fFollowers[2] = fFollowers[2] * fPoles[2] + e * (1.0f - fPoles[2]);
        // Fast over medium rises when the level jumps up, slow over fast when it drops away. The
        // largest value of each within the batch is kept.
        m0 = std::fmax(m0, fFollowers[0] / fFollowers[2]);
        m1 = std::fmax(m1, fFollowers[1] / fFollowers[0]);
    }
    // A sample that was no number (or an infinite one) stays in the high-pass and the followers for good, and the
    // transients would move nothing from then on: the detector starts again from rest.
    if (!(allFinite(&fSvf[0][0], 6) && allFinite(fFollowers, 3)))
        restartDetector();
    // The gain is m0^attack · m1^decay. With m0 = 4 and no decay depth, an attack of 1 gives 4,
    // 0.5 gives 2 and -1 gives 1/4.
    const float exponent = std::clamp(settings.attack * degraderLogRatio(m0) + settings.decay * degraderLogRatio(m1),
                                      -kDegraderExponentLimit, kDegraderExponentLimit);
    const float g = std::exp(exponent);
    if (settings.bitOn)
        levels = std::fmax(4.0f, levels * g);
    ratio *= g;
}

void cSampleDegraderBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f || batch.fGain == 0.0f)
    {
        fRestart = true;
        return;
    }
    if (fRestart)
    {
        fRestart = false;
        restart();
    }

    const cSampleDegraderSettings settings = readSettings();
    applyAmounts(settings);
    // The reduction counts as active whenever the modulated ratio lies above 1.
    if (!settings.rateAllowed && !settings.bitOn)
        return;
    applyShape(settings);
    followRate(settings);

    // Working on copies keeps the modulation from piling up in fLevels and fRatio from batch to
    // batch.
    float levels = fLevels;
    float ratio = fRatio;
    modulateByLfo(settings, levels, ratio);
    // The filter states exist for two channels, so further channels are neither detected nor
    // degraded.
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    modulateByTransients(batch, channels, settings, levels, ratio);
    const bool rateOn = settings.rateAllowed && ratio > 1.0f;
    fLastLevels = levels;
    fLastRatio = ratio;
    fLastRateOn = rateOn;

    // The decimator is handed the level count and does the quantising itself, so the plain
    // crushing loop runs only when the rate stays whole.
    if (rateOn)
        fDecimator.process(batch.fChannels, channels, kBatchSize, ratio, settings.bitOn, levels);
    else if (settings.bitOn)
    {
        for (int32_t c = 0; c < channels; ++c)
            for (float& x : std::span<float>(batch.fChannels[c], kBatchSize))
                x = crushToLevels(x, levels);
    }
}

pBlock createSampleDegraderBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSampleDegraderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSampleDegraderBlock>(args);
}

} // namespace Block
