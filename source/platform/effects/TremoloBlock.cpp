#include "platform/effects/TremoloBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/effects/CrossModPush.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kTremoloUnset = std::numeric_limits<float>::quiet_NaN();

inline float tremoloSettle(float x) noexcept
{
    return (x + 0.0001f) - 0.0001f;
}

void tremoloLimiter(cStepLimiter& limiter, float unitsPerUpdate) noexcept
{
    limiter.snapDistance = 0.016384f;
    limiter.maximumStep = unitsPerUpdate;
    limiter.coefficient = 1.0f - std::exp(-3.14159265f * unitsPerUpdate / 0.1f);
}

void tremoloGlide(cGlide& glide, float sampleRate) noexcept
{
    glide.steps = static_cast<int32_t>(0.03f * sampleRate / 64.0f);
    glide.maximumStep = 2205.0f / sampleRate;
}

} // namespace

cTremoloBlock::cTremoloBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fFollower(args.fStore), fAppliedFrequency(kTremoloUnset),
      fAppliedShape(kTremoloUnset), fAppliedShapeInvert(kTremoloUnset)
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
    fAppliedFrequency = kTremoloUnset;
    fOscillator.secondsPerSample = fSecondsPerSample;
    fPanOscillator.secondsPerSample = 1.0f / (2.0f * sampleRate);
    fOscillator.setFrequency(fOscillator.frequency);
    fPanOscillator.setFrequency(fPanOscillator.frequency);
    tremoloGlide(fDepthGlide, sampleRate);
    tremoloGlide(fPanGlide, sampleRate);
    tremoloLimiter(fCutoffLimiter, 8.82f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fFilterDepthLimiter, 564.48f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fModulatedCutoffLimiter, 441.0f / sampleRate * cStepLimiter::kUnits);
    tremoloLimiter(fDampingLimiter, 441.0f / sampleRate * cStepLimiter::kUnits);
    fSmoothingCoefficients.update(88.2f / sampleRate);
    fPanSmoothingCoefficients.update(44.1f / sampleRate);
    fSmoothing = 0.0f;
    fPanSmoothing = 0.0f;
    fFollower.secondsPerFrame = 1.0 / static_cast<double>(sampleRate);
}

void cTremoloBlock::resetState() noexcept
{
    if (!fActive)
        return;
    fDepthGlide.index = -1;
    fPanGlide.index = -1;
    for (cStepLimiter* limiter : {&fCutoffLimiter, &fFilterDepthLimiter, &fModulatedCutoffLimiter, &fDampingLimiter})
        limiter->reset = true;
}

void cTremoloBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f)
    {
        fActive = false;
        return;
    }
    if (!fActive)
    {
        fActive = true;
        fOscillator.phase = 0.0f;
        fPanOscillator.phase = 0.0f;
        fSmoothing = 0.0f;
        fPanSmoothing = 0.0f;
        resetState();
    }
    // No tail: silence restarts the modulation at phase 0.
    if (batch.fGain == 0.0f)
    {
        fOscillator.phase = 0.0f;
        fPanOscillator.phase = 0.0f;
        return;
    }
    if (batch.fGain != 1.0f)
    {
        batch.applyGain(batch.fGain);
        batch.fGain = 1.0f;
    }

    const float shape = fShape.get();
    const float invert = fShapeInvert.get();
    if (!(shape == fAppliedShape) || !(invert == fAppliedShapeInvert))
    {
        fAppliedShape = shape;
        fAppliedShapeInvert = invert;
        const int32_t index = shape > -1.0f && shape < 4.0f ? static_cast<int32_t>(shape) : -1;
        // Only the first four waveforms belong to the tremolo; other values keep the current one.
        if (index >= 0)
        {
            fShapeIndex = index;
            const tModShape waveform = modWaveform(index, invert >= 0.5f);
            fOscillator.shape = waveform;
            fPanOscillator.shape = waveform;
        }
    }

    const float rate = fRate.get();
    float frequency;
    if (fTempoSync.get() >= 0.5f)
    {
        const double position = fFollower.advance(kBatchSize);
        const double bars = std::fmax(0.01, static_cast<double>(rate));
        const double q = position / bars;
        fOscillator.phase = wrapPhase(static_cast<float>(q - std::floor(q)));
        fPanOscillator.phase = wrapPhase(static_cast<float>(q * 0.5 - std::floor(q * 0.5)));
        frequency = static_cast<float>(fFollower.rate / bars);
    }
    else
        frequency = rate * 11.99f + 0.01f;
    if (!(frequency == fAppliedFrequency))
    {
        fAppliedFrequency = frequency;
        fOscillator.setFrequency(frequency);
        fPanOscillator.setFrequency(frequency);
    }

    const bool smoothShapes = fShapeIndex > 1;
    const float a = fSmoothingCoefficients.pole;
    for (float& v : fModulation)
    {
        v = fOscillator.step();
        if (smoothShapes)
        {
            fSmoothing = tremoloSettle(a * fSmoothing + (1.0f - a) * v);
            v = fSmoothing;
        }
    }

    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    const float xmod = fStore->getFloat(fXModId);

    // Tremolo.
    const float depth = fDepthGlide.update(crossModPushed(fDepth.get(), fXMod2Depth.get(), xmod) * 0.5f);
    if (depth > 0.0f || fPrevDepth > 0.0f)
    {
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
    else
        fPrevDepth = 0.0f;

    // Resonant low-pass whose cutoff follows the oscillator.
    if (fFilterEnable.get() > 0.5f)
    {
        const float cutoff = crossModPushed(fFilterCutoff.get(), fXMod2FilterCutoff.get(), xmod);
        const float filterDepth =
            fFilterDepthLimiter.moveTo(crossModPushed(fFilterDepth.get(), fXMod2FilterDepth.get(), xmod) * cStepLimiter::kUnits) /
            cStepLimiter::kUnits;
        const float lean = 4.0f * (filterDepth - 0.5f) + 0.5f;
        fDampingTarget = lean < 0.0f ? 1.1f : 1.1f - 0.95000005f * std::fmin(1.0f, lean);
        const float w = filterDepth < 0.5f ? 2.0f * filterDepth : 1.0f - 2.0f * (filterDepth - 0.5f);
        const float e = std::clamp(1.0f - 1.3333334f * w, 0.0f, 1.0f);
        fModulationAmount = e * e * 0.5f;

        for (int32_t i = 0; i < kBatchSize; ++i)
            for (int32_t c = 0; c < channels; ++c)
            {
                const float cutoffValue = fCutoffLimiter.moveTo(cutoff * cStepLimiter::kUnits);
                const float modulated = fModulatedCutoffLimiter.moveTo(
                    (1.0f - (1.0f - fModulation[i]) * fModulationAmount) * cutoffValue);
                const float damping = fDampingLimiter.moveTo(fDampingTarget * cStepLimiter::kUnits);
                const float phi = 20.0f * std::exp(6.9077554f * modulated / cStepLimiter::kUnits) * fSecondsPerSample;
                const float kd = damping / cStepLimiter::kUnits;
                if (phi != fLastCutoff || kd != fLastDamping)
                {
                    fLastCutoff = phi;
                    fLastDamping = kd;
                    const float angle = 3.14159265f * phi;
                    const float cosine = std::cos(angle);
                    const float sine = std::sin(angle);
                    fG = std::sqrt(2.0f * (1.0f - cosine) * sine / ((1.0f - cosine) * fR + sine));
                    fTwoMinusG = 2.0f - fG;
                    fR = std::fmin(fTwoMinusG, kd * fG / sine);
                }
                float& s1 = fFilterState[c][0];
                float& s2 = fFilterState[c][1];
                const float x = batch.fChannels[c][i];
                const float t = fG * s2 + s1;
                const float u = tremoloSettle(((x - fR * s2) - t) * fG + s2);
                const float lp = fG * u + t;
                s1 = lp;
                s2 = tremoloSettle(((x - fR * u) - lp) * fG + u);
                fSaved[c][0] = t;
                fSaved[c][1] = u;
                batch.fChannels[c][i] = lp;
            }
    }

    // Auto-pan.
    const float pa = fPanSmoothingCoefficients.pole;
    for (float& v : fPanModulation)
    {
        v = fPanOscillator.step();
        if (smoothShapes)
        {
            fPanSmoothing = tremoloSettle(pa * fPanSmoothing + (1.0f - pa) * v);
            v = fPanSmoothing;
        }
    }
    const float pan = fPanGlide.update(crossModPushed(fPannerDepth.get(), fXMod2PannerDepth.get(), xmod));
    if ((pan > 0.0f || fPrevPanDepth > 0.0f) && channels == 2)
    {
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
    else
        fPrevPanDepth = 0.0f;
}

pBlock createTremoloBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createTremoloBlock(const Block::cCreateArguments &)");
    return std::make_shared<cTremoloBlock>(args);
}

} // namespace Block
