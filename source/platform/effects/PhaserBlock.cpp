#include "platform/effects/PhaserBlock.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/effects/CrossModPush.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The channel offset of stereo modulation: a quarter cycle for the smooth and the four-step
// shapes, half a cycle for the others.
inline float phaserStereoOffset(int32_t shape) noexcept
{
    return shape == 0 || shape == 1 || shape == 2 || shape == 5 ? 0.25f : 0.5f;
}

// Below this level (−120 dB) nothing the chains still hold is heard: the ring-out over silence may stop.
constexpr float kPhaserRingFloor = 1e-6f;
// The longest ring-out over silence; at the strongest feedback the longest chain falls below the floor well
// within it.
constexpr float kPhaserLongestRingOut = 10.0f;

// The feedback held within 0.01 … 0.97 (0.01 for a value that is no number).
inline float phaserFeedback(float feedback) noexcept
{
    return feedback < 0.01f || !(feedback == feedback) ? 0.01f : std::fmin(0.97f, feedback);
}

} // namespace

cPhaserBlock::cPhaserBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fFollower(args.fStore)
{
    uint32_t seed = 1;
    for (cChannel& channel : fChannels)
    {
        channel.oscillator.shape = &polySineShape;
        channel.oscillator.phase = 0.0f;
        channel.oscillator.setFrequency(20.0f);
        channel.oscillator.shapeState.generator = seed++;
    }
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fStages, args, "Stages", 20.0f);
    createParamWithMeta(fPhase, args, "Phase", 0.33f);
    createParamWithMeta(fFeedback, args, "Feedback", 0.75f);
    createParamWithMeta(fXMod2Feedback, args, "XMod2Feedback", 0.0f);
    createParamWithMeta(fModShape, args, "ModShape", 0.0f);
    createParamWithMeta(fModShapeInvert, args, "ModShapeInvert", 0.0f);
    createParamWithMeta(fModRate, args, "ModRate", 0.5f);
    createParamWithMeta(fModDepth, args, "ModDepth", 0.7f);
    createParamWithMeta(fModStereo, args, "ModStereo", 1.0f);
    createParamWithMeta(fTempoSync, args, "TempoSync", 0.0f);
    createParamWithMeta(fLevel, args, "Level", 1.0f);
    createParamWithMeta(fXMod2Level, args, "XMod2Level", 0.0f);

    fXModId = fStore->find("XMod");
    if (fXModId < 0)
    {
        fXModId = fStore->create("XMod", Model::kTypeFloat);
        fStore->setFloat(fXModId, 0.0f);
    }
}

void cPhaserBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    fStages.forgetApplied();
    fAppliedFrequency.forget();
    fSmoothingCoefficients.update(0.001f * 44100.0f / sampleRate);
    for (cChannel& channel : fChannels)
    {
        channel.oscillator.secondsPerSample = fSecondsPerSample;
        channel.oscillator.setFrequency(channel.oscillator.frequency);
        channel.smoothing.reset();
    }
    fLevelGlide.setLargestStep(0.01f * 44100.0f / sampleRate);
    fLevelGlide.setLength(static_cast<int32_t>(0.1f * sampleRate / 64.0f));
    fFeedbackGlide.setLargestStep(0.05f * 44100.0f / sampleRate);
    fFeedbackGlide.setLength(static_cast<int32_t>(0.05f * sampleRate / 64.0f));
    fBaseRamp.setLength(0.05f, sampleRate);
    fDepthRamp.setLength(0.05f, sampleRate);
    fFollower.secondsPerFrame = 1.0 / static_cast<double>(sampleRate);
    fSwitch.prepare(sampleRate);
    fFadeLength = std::max(1, static_cast<int32_t>(0.01f * sampleRate + 0.5f));
    fStageFadeLeft = 0;
    fSweepFadeLeft = 0;
    fSweepRan = false;
    // What the chains hold was heard before this prepare (perhaps at another rate) and would ring on now.
    clearChains();
}

void cPhaserBlock::clearChains() noexcept
{
    for (cChannel& channel : fChannels)
    {
        channel.chain = {};
        channel.feedback = 0.0f;
    }
}

void cPhaserBlock::resetState() noexcept
{
    if (!fActive)
        return;
    fLevelGlide.restart();
    fFeedbackGlide.restart();
    fBaseRamp.restart();
    fDepthRamp.restart();
}

cPhaserSettings cPhaserBlock::readSettings() noexcept
{
    const float xmod = fStore->getFloat(fXModId);
    cPhaserSettings settings;
    settings.stages = fStages.get();
    settings.phase = fPhase.get();
    settings.feedback = crossModPushed(fFeedback.get(), fXMod2Feedback.get(), xmod);
    settings.shape = fModShape.get();
    settings.shapeInvert = fModShapeInvert.get();
    settings.rate = fModRate.get();
    settings.depth = fModDepth.get();
    settings.tempoSync = fTempoSync.get() >= 0.5f;
    settings.stereo = fModStereo.get();
    settings.level = crossModPushed(fLevel.get(), fXMod2Level.get(), xmod);
    return settings;
}

namespace
{

// u through stages from … to − 1 of chain (as its process runs them); the last stage's output.
template <typename tChain>
float runStages(tChain& chain, float u, float k, int32_t from, int32_t to) noexcept
{
    for (int32_t s = from; s < to; ++s)
    {
        const auto at = static_cast<size_t>(s);
        const float out = flushTiny((u - chain.y1[at]) * k + chain.x1[at]);
        chain.x1[at] = u;
        chain.y1[at] = out;
        u = out;
    }
    return u;
}

} // namespace

void cPhaserBlock::placePhases(float start) noexcept
{
    const float offset = phaserStereoOffset(fShapeIndex);
    for (int32_t c = 0; c < 2; ++c)
    {
        cChannel& channel = fChannels[c];
        channel.oscillator.phase = fStereoModulation ? wrapPhase(start + static_cast<float>(c) * offset) : start;
        channel.smoothing.reset();
    }
}

void cPhaserBlock::fadeFromSweep() noexcept
{
    if (!fSweepRan)
        return;
    for (int32_t c = 0; c < 2; ++c)
    {
        fFadingOscillators[c] = fChannels[c].oscillator;
        fFadingSmoothing[c] = fChannels[c].smoothing;
    }
    fFadingSmoothed = fShapeIndex > 1;
    fFadingStereo = fStereoModulation;
    fSweepFadeLeft = fFadeLength;
}

bool cPhaserBlock::admit(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fGain != 0.0f)
    {
        fRingOut.restart();
        batch.applyLazyGain();
        return true;
    }
    // Ring-out: the feedback keeps the chains sounding long after the chain's own delay, so zeros run through
    // them until what they hold is below an inaudible floor. A sweep that stalls the chain's decay (an all-pass
    // coefficient of 1) could ring without end: after the longest ring-out the rest fades away instead.
    if (!fRingOut.runsOverSilence(fSampleRate, kPhaserLongestRingOut, [this] { return chainsBelowFloor(); },
                                  [this] { clearChains(); }))
        return false;
    batch.clearChannelsFrom(0);
    batch.fGain = 1.0f;
    return true;
}

bool cPhaserBlock::chainsBelowFloor() const noexcept
{
    const int32_t used = std::clamp(std::max(fStageCount, fStageFadeLeft > 0 ? fStageFrom : 0), 0, kMaxStages);
    for (const cChannel& channel : fChannels)
    {
        if (!(std::fabs(channel.feedback) < kPhaserRingFloor))
            return false;
        for (int32_t s = 0; s < used; ++s)
        {
            const auto at = static_cast<size_t>(s);
            if (!(std::fabs(channel.chain.x1[at]) < kPhaserRingFloor) ||
                !(std::fabs(channel.chain.y1[at]) < kPhaserRingFloor))
                return false;
        }
    }
    return true;
}

void cPhaserBlock::applyStages(float stages) noexcept
{
    if (!fStages.changed())
        return;
    const float nominal = std::fmin(1e6f, stages + 0.5f);
    fNominalStages = nominal >= 1.0f ? static_cast<int32_t>(nominal) : 0;
    const float scaled = std::fmin(1e6f, fSampleRate / 44110.0f * static_cast<float>(fNominalStages) + 0.5f);
    const int32_t actual = std::clamp(scaled >= 1.0f ? static_cast<int32_t>(scaled) : 1, 1, kMaxStages);
    // A running chain of another length cross-fades from its output at the old count.
    if (fStageCount > 0 && actual != fStageCount)
    {
        fStageFrom = fStageFadeLeft > 0 ? fStageFrom : fStageCount;
        fStageFadeLeft = fFadeLength;
    }
    const int32_t longest = fStageFadeLeft > 0 ? std::max(fStageFrom, fStageCount) : fStageCount;
    if (static_cast<uint32_t>(longest) < static_cast<uint32_t>(actual))
    {
        for (cChannel& channel : fChannels)
        {
            int32_t from = longest;
            if (from == 0)
            {
                channel.chain.x1[0] = 0.0f;
                channel.chain.y1[0] = 0.0f;
                channel.feedback = 0.0f;
                from = 1;
            }
            channel.chain.continueStages(from, actual);
        }
        fModShape.forgetApplied();
    }
    fStageCount = actual;
    fPhase.forgetApplied();
}

void cPhaserBlock::applyPhase(float phase) noexcept
{
    if (fPhase.changed())
        // A nominal count of 0 (Stages below 0.5) reads as one stage, so the base stays finite.
        fBase = std::fmax(0.01f, phase * 32.0f / static_cast<float>(std::max(1, fNominalStages)));
}

void cPhaserBlock::applyShape(const cPhaserSettings& settings) noexcept
{
    // Both asked, so that each takes in its new value.
    const bool shapeChanged = fModShape.changed();
    const bool invertChanged = fModShapeInvert.changed();
    if (!shapeChanged && !invertChanged)
        return;
    fadeFromSweep();
    const float shape = settings.shape;
    fShapeIndex = shape > -1.0f && shape < 1e6f ? static_cast<int32_t>(shape) : -1;
    const tModShape waveform = modWaveform(fShapeIndex, settings.shapeInvert >= 0.5f);
    for (int32_t c = 0; c < 2; ++c)
    {
        if (waveform)
            fChannels[c].oscillator.shape = waveform;
        if (c > 0)
            fChannels[c].smoothing.reset();
    }
    fModStereo.forgetApplied();
    fAppliedFrequency.forget();
}

void cPhaserBlock::applyRate(const cPhaserSettings& settings) noexcept
{
    float frequency;
    float startPhase = 0.0f;
    const float rate = settings.rate;
    if (settings.tempoSync)
    {
        const double position = fFollower.advance(kBatchSize);
        const double bars = std::fmax(0.01, static_cast<double>(rate));
        const double cycles = position / bars;
        startPhase = static_cast<float>(cycles - std::floor(cycles));
        if (!(startPhase < 1.0f))
            startPhase = 0.0f;
        frequency = static_cast<float>(fFollower.rate / bars);
    }
    else
        frequency = std::fmax(0.01f, 12.0f * 0.075f * rate / (0.925f - 0.85f * rate));

    if (fModStereo.changed())
    {
        // A new waveform has just started the fade from the sweep as it was (no sample has run it since).
        if (fSweepFadeLeft != fFadeLength)
            fadeFromSweep();
        fStereoModulation = settings.stereo >= 0.5f;
        placePhases(startPhase);
        fAppliedFrequency.forget();
    }
    else if (settings.tempoSync)
    {
        // Locked to the host: the phases restart from its position every batch.
        const float offset = phaserStereoOffset(fShapeIndex);
        for (int32_t c = 0; c < 2; ++c)
            fChannels[c].oscillator.phase =
                fStereoModulation ? wrapPhase(startPhase + static_cast<float>(c) * offset) : startPhase;
    }

    if (fAppliedFrequency.changed(frequency))
    {
        const bool half = fStereoModulation && (fShapeIndex == 2 || fShapeIndex == 3 || fShapeIndex == 4);
        for (cChannel& channel : fChannels)
        {
            channel.oscillator.secondsPerSample = fSecondsPerSample;
            channel.oscillator.setFrequency(half ? frequency * 0.5f : frequency);
        }
    }
}

void cPhaserBlock::applyLevel(float level, float fb) noexcept
{
    const float m = level >= 0.0f ? std::fmin(1.0f, level) : 0.0f;
    const float g = std::pow(10.0f, -0.2f * std::log10(1.0f + fb * m));
    fDryGain = std::sqrt(1.0f - m) * g;
    fWetGain = std::sqrt(m) * g;
}

void cPhaserBlock::runChains(cAudioBatchBuffer& batch, float phase, float fb) noexcept
{
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    const float limit = phase + 1.5f;
    const float a = fSmoothingCoefficients.pole;
    const bool smoothed = fShapeIndex > 1;
    const int32_t count = fStageCount;
    // Level moves ramp the gains across the batch.
    const float fromDry = fAppliedDry < 0.0f ? fDryGain : fAppliedDry;
    const float fromWet = fAppliedDry < 0.0f ? fWetGain : fAppliedWet;
    const float dryStep = (fDryGain - fromDry) * (1.0f / kBatchSize);
    const float wetStep = (fWetGain - fromWet) * (1.0f / kBatchSize);
    float y = 0.0f;
    float fadingY = 0.0f;
    fBaseRamp.setTarget(fBase);
    fDepthRamp.setTarget(fDepth2);
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float base = fBaseRamp.next();
        const float depth2 = fDepthRamp.next();
        const float dryGain = fromDry + dryStep * static_cast<float>(i + 1);
        const float wetGain = fromWet + wetStep * static_cast<float>(i + 1);
        // The old stage count's weight in a cross-fade to the new one.
        const float fading = fStageFadeLeft > 0 ? static_cast<float>(--fStageFadeLeft) / static_cast<float>(fFadeLength)
                                                : -1.0f;
        // The old sweep's weight in a cross-fade to a restarted one.
        const float sweepFading =
            fSweepFadeLeft > 0 ? static_cast<float>(--fSweepFadeLeft) / static_cast<float>(fFadeLength) : -1.0f;
        for (int32_t c = 0; c < channels; ++c)
        {
            cChannel& channel = fChannels[c];
            // Without stereo modulation the right channel takes the left one's sweep.
            if (c == 0 || fStereoModulation)
            {
                const float v = channel.oscillator.step();
                y = base + depth2 * (v + 1.0f);
                if (smoothed)
                    y = channel.smoothing.process(y, 1.0f - a, a);
                y = std::fmax(0.0f, y);
            }
            float sweep = y;
            if (sweepFading >= 0.0f)
            {
                if (c == 0 || fFadingStereo)
                {
                    const float v = fFadingOscillators[c].step();
                    fadingY = base + depth2 * (v + 1.0f);
                    if (fFadingSmoothed)
                        fadingY = fFadingSmoothing[c].process(fadingY, 1.0f - a, a);
                    fadingY = std::fmax(0.0f, fadingY);
                }
                sweep = y + sweepFading * (fadingY - y);
            }
            if (sweep != channel.lastY)
            {
                channel.lastY = sweep;
                channel.k = (1.0f - sweep) / (1.0f + sweep);
            }
            const float in = batch.fChannels[c][i];
            const float u = std::fmax(-limit, std::fmin(limit, in + channel.feedback * fb));
            if (fading < 0.0f)
                channel.feedback = channel.chain.process(u, channel.k, count);
            else
            {
                const int32_t shorter = std::min(fStageFrom, count);
                const float early = runStages(channel.chain, u, channel.k, 0, shorter);
                const float late = runStages(channel.chain, early, channel.k, shorter, std::max(fStageFrom, count));
                const float before = fStageFrom < count ? early : late;
                const float after = fStageFrom < count ? late : early;
                channel.feedback = after + fading * (before - after);
            }
            batch.fChannels[c][i] = channel.feedback * wetGain + in * dryGain;
        }
    }
    fAppliedDry = fDryGain;
    fAppliedWet = fWetGain;
    fSweepRan = true;
}

void cPhaserBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        fActive = false;
        return;
    }
    if (!fActive)
    {
        fActive = true;
        fStages.forgetApplied();
        fModStereo.forgetApplied();
        fStageCount = -1;
        fStageFadeLeft = 0;
        fSweepFadeLeft = 0;
        fSweepRan = false;
        fAppliedDry = -1.0f;
        resetState();
        // Switched on after a finished fade-out (or for the first time): the chains start empty, not with what
        // they held when switched off, which would play again (even over silence).
        clearChains();
    }
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    fSwitch.keepInput(batch, channels);

    const cPhaserSettings settings = readSettings();
    if (!admit(batch))
        return;

    applyStages(settings.stages);
    applyPhase(settings.phase);
    const float fb = fFeedbackGlide.next(phaserFeedback(settings.feedback));
    applyShape(settings);
    if (fModDepth.changed())
        fDepth2 = 2.0f * settings.depth;
    applyRate(settings);
    // Held to 0 … 1 before the glide, which would otherwise take seconds to come back from a far value.
    const float level = settings.level >= 0.0f ? std::fmin(1.0f, settings.level) : 0.0f;
    applyLevel(fLevelGlide.next(level), fb);
    runChains(batch, settings.phase, fb);
    fSwitch.blend(batch, channels);
    fRingOut.fade(batch, channels, fFadeLength * 2);
}

pBlock createPhaserBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createPhaserBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPhaserBlock>(args);
}

} // namespace Block
