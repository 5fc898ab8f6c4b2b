#include "platform/effects/TremoloBlock.h"

#include <algorithm>
#include <cmath>

#include "platform/effects/CrossModPush.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

void tremoloLimiter(cStepLimiter& limiter, float unitsPerUpdate) noexcept
{
    limiter.snapDistance = 0.016384f;
    limiter.maximumStep = unitsPerUpdate;
    limiter.coefficient = 1.0f - std::exp(-3.14159265f * unitsPerUpdate / 0.1f);
}

// One batch of the oscillator's values, each passed through the smoother when there is one.
void fillModulation(float (&values)[kBatchSize], cModOscillator& oscillator, cOnePoleLowPass* smoother,
                    float pole) noexcept
{
    for (float& v : values)
    {
        v = oscillator.step();
        if (smoother)
            v = smoother->process(v, 1.0f - pole, pole);
    }
}

} // namespace

cTremoloBlock::cTremoloBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fFollower(args.fStore)
{
    for (cStepLimiter* limiter : {&fCutoffLimiter, &fFilterDepthLimiter, &fModulatedCutoffLimiter, &fDampingLimiter})
    {
        limiter->value = 0.0f;
        limiter->coefficient = 1.0f;
        limiter->maximumStep = 1.0f;
        limiter->reset = true;
    }
    for (cModOscillator* oscillator : {&fOscillator, &fPanOscillator})
    {
        oscillator->shape = &polySineShape;
        oscillator->phase = 0.0f;
        oscillator->setFrequency(20.0f);
    }
    fPanOscillator.shapeState.generator = 2;
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fRate, args, "Rate", 0.4f);
    createParamWithMeta(fShape, args, "Shape", 0.0f);
    createParamWithMeta(fShapeInvert, args, "ShapeInvert", 0.0f);
    createParamWithMeta(fTempoSync, args, "TempoSync", 0.0f);
    createParamWithMeta(fDepth, args, "Depth", 0.5f);
    createParamWithMeta(fXMod2Depth, args, "XMod2Depth", 0.6f);
    createParamWithMeta(fFilterEnable, args, "FilterEnable", 0.0f);
    createParamWithMeta(fFilterCutoff, args, "FilterCutoff", 0.46875f);
    createParamWithMeta(fFilterDepth, args, "FilterDepth", 0.6f);
    createParamWithMeta(fXMod2FilterCutoff, args, "XMod2FilterCutoff", 0.5f);
    createParamWithMeta(fXMod2FilterDepth, args, "XMod2FilterDepth", 0.8f);
    createParamWithMeta(fPannerDepth, args, "PannerDepth", 0.0f);
    createParamWithMeta(fXMod2PannerDepth, args, "XMod2PannerDepth", 0.5f);

    fXModId = fStore->find("XMod");
    if (fXModId < 0)
    {
        fXModId = fStore->create("XMod", Model::kTypeFloat);
        fStore->setFloat(fXModId, 0.0f);
    }
}

void cTremoloBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    fAppliedFrequency.forget();
    fOscillator.secondsPerSample = fSecondsPerSample;
    fPanOscillator.secondsPerSample = 1.0f / (2.0f * sampleRate);
    fOscillator.setFrequency(fOscillator.frequency);
    fPanOscillator.setFrequency(fPanOscillator.frequency);
    fDepthGlide.setLevelGlide(sampleRate);
    fPanGlide.setLevelGlide(sampleRate);
    tremoloLimiter(fCutoffLimiter, 8.82f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fFilterDepthLimiter, 564.48f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fModulatedCutoffLimiter, 441.0f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fDampingLimiter, 441.0f / sampleRate * cStepLimiter::kUnits);
    fSmoothingCoefficients.update(88.2f / sampleRate);
    fPanSmoothingCoefficients.update(44.1f / sampleRate);
    fSmoothing.reset();
    fPanSmoothing.reset();
    fFollower.secondsPerFrame = 1.0 / static_cast<double>(sampleRate);
    fSwitch.prepare(sampleRate);
    fFadeLength = std::max(1, static_cast<int32_t>(0.01f * sampleRate + 0.5f));
    fModFadeLeft = 0;
    // Another rate or stream: the next audible batch starts as a new block's first does (modulation at phase 0,
    // glides restarted), and the filter keeps nothing of what it rang with before.
    fActive = false;
    restFilters();
}

void cTremoloBlock::restFilters() noexcept
{
    for (cResonantLowPass& filter : fFilters)
        filter = cResonantLowPass{};
    fFilterWasOn = false;
    fPrevDepth = 0.0f;
    fPrevPanDepth = 0.0f;
}

void cTremoloBlock::fadeFromOscillators() noexcept
{
    fFadingOscillator = fOscillator;
    fFadingPanOscillator = fPanOscillator;
    fModFadeLeft = fFadeLength;
}

void cTremoloBlock::blendFading(float (&values)[kBatchSize], cModOscillator& fading, int32_t left) const noexcept
{
    for (float& v : values)
    {
        if (left <= 0)
            return;
        const float w = static_cast<float>(--left) / static_cast<float>(fFadeLength);
        v += w * (fading.step() - v);
    }
}

void cTremoloBlock::resetState() noexcept
{
    // A sample that was no number stays in the filter's integrators for good, and every later batch would be
    // dropped with it: the filter starts again from rest.
    for (cResonantLowPass& filter : fFilters)
        if (!(std::isfinite(filter.s1) && std::isfinite(filter.s2)))
            filter = cResonantLowPass{};
    if (!fActive)
        return;
    fDepthGlide.restart();
    fPanGlide.restart();
    for (cStepLimiter* limiter : {&fCutoffLimiter, &fFilterDepthLimiter, &fModulatedCutoffLimiter, &fDampingLimiter})
        limiter->reset = true;
}

cTremoloSettings cTremoloBlock::readSettings() noexcept
{
    const float xmod = fStore->getFloat(fXModId);
    cTremoloSettings settings;
    // Both asked, so that each takes in its new value.
    const bool shapeChanged = fShape.changed();
    const bool invertChanged = fShapeInvert.changed();
    settings.shapeChanged = shapeChanged || invertChanged;
    settings.shape = fShape.get();
    settings.shapeInvert = fShapeInvert.get();
    settings.rate = fRate.get();
    settings.tempoSync = fTempoSync.get() >= 0.5f;
    // Held to their range 0 … 1: the depth glides, and from a huge value it would take minutes to come back.
    settings.depth = std::clamp(crossModPushed(fDepth.get(), fXMod2Depth.get(), xmod), 0.0f, 1.0f);
    settings.filterOn = fFilterEnable.get() > 0.5f;
    // Held to their range: outside it the filter's cutoff passes Nyquist and its coefficients leave the reals.
    settings.filterCutoff = std::clamp(crossModPushed(fFilterCutoff.get(), fXMod2FilterCutoff.get(), xmod), 0.0f, 1.0f);
    settings.filterDepth = std::clamp(crossModPushed(fFilterDepth.get(), fXMod2FilterDepth.get(), xmod), 0.0f, 1.0f);
    settings.pannerDepth = std::clamp(crossModPushed(fPannerDepth.get(), fXMod2PannerDepth.get(), xmod), 0.0f, 1.0f);
    return settings;
}

void cTremoloBlock::applyShape(const cTremoloSettings& settings) noexcept
{
    if (!settings.shapeChanged)
        return;
    const float shape = settings.shape;
    const int32_t index = shape > -1.0f && shape < 4.0f ? static_cast<int32_t>(shape) : -1;
    // Only the first four waveforms belong to the tremolo; other values keep the current one.
    if (index >= 0)
    {
        fShapeIndex = index;
        const tModShape waveform = modWaveform(index, settings.shapeInvert >= 0.5f);
        fOscillator.shape = waveform;
        fPanOscillator.shape = waveform;
    }
}

void cTremoloBlock::applyRate(const cTremoloSettings& settings) noexcept
{
    float frequency;
    if (settings.tempoSync)
    {
        const double position = fFollower.advance(kBatchSize);
        const double bars = std::fmax(0.01, static_cast<double>(settings.rate));
        const double q = position / bars;
        fOscillator.phase = wrapPhase(static_cast<float>(q - std::floor(q)));
        fPanOscillator.phase = wrapPhase(static_cast<float>(q * 0.5 - std::floor(q * 0.5)));
        frequency = static_cast<float>(fFollower.rate / bars);
    }
    else
        frequency = settings.rate * 11.99f + 0.01f;
    if (fAppliedFrequency.changed(frequency))
    {
        fOscillator.setFrequency(frequency);
        fPanOscillator.setFrequency(frequency);
    }
}

void cTremoloBlock::applyTremolo(cAudioBatchBuffer& batch, int32_t channels, float depth) noexcept
{
    if (!(depth > 0.0f || fPrevDepth > 0.0f))
    {
        fPrevDepth = 0.0f;
        return;
    }
    const bool ramp = depth != fPrevDepth;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float d = ramp ? fPrevDepth + (depth - fPrevDepth) * static_cast<float>(i) * (1.0f / 64.0f) : depth;
        const float gain = d * fModulation[i] + (1.0f - d);
        for (int32_t c = 0; c < channels; ++c)
            batch.fChannels[c][i] *= gain;
    }
    fPrevDepth = depth;
}

void cTremoloBlock::applyFilter(cAudioBatchBuffer& batch, int32_t channels, const cTremoloSettings& settings,
                                float fade) noexcept
{
    const float filterDepth =
        fFilterDepthLimiter.moveTo(settings.filterDepth * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    const float lean = 4.0f * (filterDepth - 0.5f) + 0.5f;
    fDampingTarget = lean < 0.0f ? 1.1f : 1.1f - 0.95000005f * std::fmin(1.0f, lean);
    const float w = filterDepth < 0.5f ? 2.0f * filterDepth : 1.0f - 2.0f * (filterDepth - 0.5f);
    const float e = std::clamp(1.0f - 1.3333334f * w, 0.0f, 1.0f);
    fModulationAmount = e * e * 0.5f;

    // The limiters move once per channel sample, so a stereo batch sweeps the cutoff twice as fast.
    for (int32_t i = 0; i < kBatchSize; ++i)
        for (int32_t c = 0; c < channels; ++c)
        {
            const float cutoffValue = fCutoffLimiter.moveTo(settings.filterCutoff * cStepLimiter::kUnits);
            const float modulated = fModulatedCutoffLimiter.moveTo(
                (1.0f - (1.0f - fModulation[i]) * fModulationAmount) * cutoffValue);
            const float damping = fDampingLimiter.moveTo(fDampingTarget * cStepLimiter::kUnits);
            const float phi = 20.0f * std::exp(6.9077554f * modulated / cStepLimiter::kUnits) * fSecondsPerSample;
            fFilterCoefficients.update(phi, damping / cStepLimiter::kUnits);
            const float x = batch.fChannels[c][i];
            const float y = fFilters[c].tick(x, fFilterCoefficients);
            // Switched in or out: the filtered signal is cross-faded with the plain one over the batch.
            const float w = fade > 0.0f   ? static_cast<float>(i + 1) * (1.0f / kBatchSize)
                            : fade < 0.0f ? 1.0f - static_cast<float>(i + 1) * (1.0f / kBatchSize)
                                          : 1.0f;
            batch.fChannels[c][i] = x + (y - x) * w;
        }
}

void cTremoloBlock::applyAutoPan(cAudioBatchBuffer& batch, int32_t channels, float pannerDepth, bool smoothShapes,
                                 int32_t fadeLeft) noexcept
{
    fillModulation(fPanModulation, fPanOscillator, smoothShapes ? &fPanSmoothing : nullptr,
                   fPanSmoothingCoefficients.pole);
    blendFading(fPanModulation, fFadingPanOscillator, fadeLeft);
    const float pan = fPanGlide.next(pannerDepth);
    if (!((pan > 0.0f || fPrevPanDepth > 0.0f) && channels == 2))
    {
        fPrevPanDepth = 0.0f;
        return;
    }
    const bool ramp = pan != fPrevPanDepth;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float p = ramp ? fPrevPanDepth + (pan - fPrevPanDepth) * static_cast<float>(i) * (1.0f / 64.0f) : pan;
        const float position = p * fPanModulation[i];
        batch.fChannels[0][i] *= 4.0f / 3.0f - (1.0f + position) * (1.0f + position) / 3.0f;
        batch.fChannels[1][i] *= 4.0f / 3.0f - (1.0f - position) * (1.0f - position) / 3.0f;
    }
    fPrevPanDepth = pan;
}

void cTremoloBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        fActive = false;
        return;
    }
    if (!fActive)
    {
        fActive = true;
        fOscillator.phase = 0.0f;
        fPanOscillator.phase = 0.0f;
        fSmoothing.reset();
        fPanSmoothing.reset();
        resetState();
    }
    // No tail: silence restarts the modulation at phase 0, and the filter from rest, so the next sound does not
    // bring back the ring of the last one.
    if (batch.fGain == 0.0f)
    {
        fOscillator.phase = 0.0f;
        fPanOscillator.phase = 0.0f;
        restFilters();
        return;
    }
    batch.applyLazyGain();
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    fSwitch.keepInput(batch, channels, false);

    const cTremoloSettings settings = readSettings();
    // A new waveform or a switch of TempoSync (the phase jumps to the host's) fades from the old modulation.
    if (settings.shapeChanged || settings.tempoSync != fTempoSyncOn)
    {
        if (fTempoSyncKnown)
            fadeFromOscillators();
        fTempoSyncOn = settings.tempoSync;
        fTempoSyncKnown = true;
    }
    applyShape(settings);
    applyRate(settings);

    // The stepped shapes are smoothed so their edges do not click.
    const bool smoothShapes = fShapeIndex > 1;
    fillModulation(fModulation, fOscillator, smoothShapes ? &fSmoothing : nullptr, fSmoothingCoefficients.pole);
    const int32_t fadeLeft = fModFadeLeft;
    blendFading(fModulation, fFadingOscillator, fadeLeft);

    applyTremolo(batch, channels, fDepthGlide.next(settings.depth * 0.5f));
    if (settings.filterOn || fFilterWasOn)
        applyFilter(batch, channels, settings,
                    settings.filterOn == fFilterWasOn ? 0.0f : (settings.filterOn ? 1.0f : -1.0f));
    else
        // Off, the filter holds the state a steady signal at the last sample gives it, so switching it in
        // continues the signal instead of starting from silence.
        for (int32_t c = 0; c < channels; ++c)
            fFilters[c] = cResonantLowPass{batch.fChannels[c][kBatchSize - 1], 0.0f};
    fFilterWasOn = settings.filterOn;
    applyAutoPan(batch, channels, settings.pannerDepth, smoothShapes, fadeLeft);
    fModFadeLeft = std::max(0, fModFadeLeft - kBatchSize);
    fSwitch.blend(batch, channels);
}

pBlock createTremoloBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createTremoloBlock(const Block::cCreateArguments &)");
    return std::make_shared<cTremoloBlock>(args);
}

} // namespace Block
