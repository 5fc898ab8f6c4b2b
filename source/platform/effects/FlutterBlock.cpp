#include "platform/effects/FlutterBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/blocks/EffectArguments.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Make-up gain per unit of depth: +3 dB at full depth, where the flutter averages 3 dB down.
constexpr float kMakeUpPerDepth = 0.41253754f;
// Wear never takes the level below this.
constexpr float kWearFloor = 0.031f;
// Per-sample ramp step across a batch.
constexpr float kRampStep = 1.0f / 64.0f;

// Smooth 0 … 1 response to a steering signal: 1 beyond 1.1 in magnitude, else a smoothstep.
float steer(float x) noexcept
{
    const float magnitude = std::fabs(x);
    if (magnitude > 1.1f)
        return 1.0f;
    const float t = (magnitude + 0.1f) / 1.2f;
    return (3.0f - 2.0f * t) * t * t;
}

float wearFloor(float x) noexcept
{
    return x < kWearFloor ? kWearFloor : std::fmin(1.0f, x);
}

float clamp01(float x) noexcept
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// Share of the wear (and drop-outs) that reaches the left and the right channel at pan p.
float leftShare(float p) noexcept
{
    return p < 0.0f ? 1.0f : 1.0f - std::fmin(1.0f, p);
}
float rightShare(float p) noexcept
{
    return p < -1.0f ? 0.0f : std::fmin(0.0f, p) + 1.0f;
}

} // namespace

int32_t parseFlutterHistorySize(const std::string& argument)
{
    int32_t size = 0;
    scanEffectKeywordCells(readEffectArgumentCells(argument), {"size"},
                           [&](std::string_view, std::string_view value) { size = effectArgumentInt(value); });
    return size;
}

cFlutterBlock::cFlutterBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    const int32_t historySize = parseFlutterHistorySize(args.fArgument);
    fHistories[0].init(args, historySize, "1", cAudioVizHistory::kModeSmallest, kHistoryMsPerPoint);
    fHistories[1].init(args, historySize, "2", cAudioVizHistory::kModeSmallest, kHistoryMsPerPoint);
    for (cAudioBatchBuffer& buffer : fGainBuffers)
    {
        buffer.setNumChannels(1);
        buffer.fGain = 1.0f;
    }

    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fDepth, args, "Depth", 0.5f);
    createParamWithMeta(fDepthSteerSig, args, "DepthSteerSig", 0.5f);
    // Rate is a position on a 4 … 20 Hz scale whose middle (0.5) is 8 Hz.
    createStringParam(fRate, args, "Rate", Model::makeFloatMeta(11, "%f", 0.5f, 4.0f, 20.0f, 8.0f));
    createParamWithMeta(fStereoPhase, args, "StereoPhase", 0.0f);
    createParamWithMeta(fWearGain, args, "WearGain", 1.0f);
    createParamWithMeta(fWearPan, args, "WearPan", 1.0f);
    createParamWithMeta(fWearPanEnable, args, "WearPanEnable", 0.0f);
    createParamWithMeta(fWearDepth, args, "WearDepth", 1.0f);
    createParamWithMeta(fDropOutSteerSig, args, "DropOutSteerSig", 1.0f);
    createParamWithMeta(fDropOutsMax, args, "DropOutsMax", 1.0f);
    createParamWithMeta(fDropOutsMin, args, "DropOutsMin", 0.0f);
    createParamWithMeta(fDropOutsAmount, args, "DropOutsAmount", 0.0f);

    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cFlutterBlock::~cFlutterBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cFlutterBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    fSwitch.prepare(sampleRate);
    fDepth.forgetApplied();
    fAppliedRate.forget();
    fStereoPhase.forgetApplied();
    fStereoPhaseKnown = false;
    fStereoFadeLeft = 0;
    fFadeLength = std::max(1, static_cast<int32_t>(0.01f * sampleRate + 0.5f));
    fDropOutWeight = -1.0f;
    fDepthScale = 1.0f;
    for (cModOscillator& oscillator : fOscillators)
    {
        oscillator.secondsPerSample = fSecondsPerSample;
        oscillator.shape = &polySineShape;
        oscillator.phase = 0.25f;
    }
    for (cAudioVizHistory& history : fHistories)
        history.setSampleRate(sampleRate);
    for (cStepLimiter* limiter : {&fDepthLimiter, &fDropOutMaxLimiter, &fDropOutMinLimiter})
        limiter->prepare(sampleRate);
}

void cFlutterBlock::resetState() noexcept
{
    if (!fActive)
        return;
    for (cStepLimiter* limiter : {&fDepthLimiter, &fDropOutMaxLimiter, &fDropOutMinLimiter})
        limiter->reset = true;
}

void cFlutterBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    // The sine's peak: the flutter starts from no attenuation.
    fOscillators[0].phase = 0.25f;
    fOscillators[1].phase = 0.25f;
}

float cFlutterBlock::rateHz() noexcept
{
    // A stored position outside the scale (an old default of 8, a script's stray write) reads as
    // the nearest end, so the frequency stays within 4 … 20 Hz and never runs the phase backwards.
    float position = fRate.get();
    position = position >= 0.0f ? std::fmin(position, 1.0f) : 0.0f;
    return fRate.getMetaData().scale.to(position);
}

cFlutterRamp cFlutterRamp::back(const cFlutterRamp& previous, float f) const noexcept
{
    cFlutterRamp at;
    at.depth = depth + (previous.depth - depth) * f;
    at.leftWear = clamp01(leftWear + (previous.leftWear - leftWear) * f);
    at.rightWear = clamp01(rightWear + (previous.rightWear - rightWear) * f);
    at.dropOutSignal = dropOutSignal + (previous.dropOutSignal - dropOutSignal) * f;
    at.dropOutMax = dropOutMax + (previous.dropOutMax - dropOutMax) * f;
    at.dropOutMin = dropOutMin + (previous.dropOutMin - dropOutMin) * f;
    at.normaliser = normaliser + (previous.normaliser - normaliser) * f;
    at.dropOutPan = dropOutPan + (previous.dropOutPan - dropOutPan) * f;
    return at;
}

cFlutterSettings cFlutterBlock::readSettings() noexcept
{
    cFlutterSettings settings;
    settings.enable = fEnable.get();
    // Depth and the drop-out ends are held to their range 0 … 1: a value far beyond it would set the limiters a
    // target they climb toward for seconds, one step per batch, and glide back from as slowly.
    settings.depth = clamp01(fDepth.get());
    settings.depthSteer = fDepthSteerSig.get();
    settings.wearGain = fWearGain.get();
    settings.wearPan = fWearPan.get();
    settings.wearPanEnable = fWearPanEnable.get() == 1.0f;
    settings.wearDepth = fWearDepth.get();
    settings.dropOutSignal = fDropOutSteerSig.get();
    settings.dropOutsMax = clamp01(fDropOutsMax.get());
    settings.dropOutsMin = clamp01(fDropOutsMin.get());
    settings.dropOutsOn = fDropOutsAmount.get() != 0.0f;
    return settings;
}

cFlutterRamp cFlutterBlock::batchTargets(const cFlutterSettings& settings, bool stereoWear) noexcept
{
    cFlutterRamp targets;
    // Depth, steered down by its control signal.
    targets.depth =
        fDepthLimiter.moveTo(fDepthTarget * (1.0f - steer(settings.depthSteer)) * cStepLimiter::kUnits) /
        cStepLimiter::kUnits;

    // Wear gains.
    const float wearDepth = settings.wearDepth;
    if (stereoWear)
    {
        const float amount = wearDepth * steer(settings.wearGain);
        targets.leftWear = wearFloor(1.0f - leftShare(settings.wearPan) * amount);
        targets.rightWear = wearFloor(1.0f - rightShare(settings.wearPan) * amount);
    }
    else
    {
        targets.leftWear = wearFloor(1.0f - wearDepth * steer(settings.wearGain));
        targets.rightWear = targets.leftWear;
    }
    return targets;
}

void cFlutterBlock::applyOscillators() noexcept
{
    if (fAppliedRate.changed(fRate.get()))
    {
        const float hz = rateHz();
        for (cModOscillator& oscillator : fOscillators)
            oscillator.setFrequency(hz);
        fFadingOscillator.setFrequency(hz);
    }
    if (fStereoPhase.changed())
    {
        const float offset = fStereoPhase.get() * 0.5f;
        if (!fStereoPhaseKnown)
        {
            fOscillators[0].phase = 0.0f;
            fOscillators[1].phase = wrapPhase(offset);
            fStereoPhaseKnown = true;
        }
        else
        {
            // The first oscillator runs on; the second takes its new offset from it, faded from where it was.
            fFadingOscillator = fOscillators[1];
            fStereoFadeLeft = fFadeLength;
            fOscillators[1].phase = wrapPhase(fOscillators[0].phase + offset);
        }
    }
}

void cFlutterBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    const cFlutterSettings settings = readSettings();
    if (fDepth.changed())
        fDepthTarget = settings.depth * fDepthScale;

    // Off, or with nothing to do, the block passes its input: the change fades over 10 ms.
    if (!fSwitch.update(settings.enable >= 0.5f && !(settings.depth == 0.0f && settings.wearDepth == 0.0f)))
    {
        fActive = false;
        return;
    }
    fActive = true;
    const int32_t channels = std::min(batch.fNumChannels, fNumChannels);
    fSwitch.keepInput(batch, channels, false);
    if (batch.fGain == 0.0f)
        return;

    const bool stereoWear = fNumChannels >= 2 && settings.wearPanEnable;
    cFlutterRamp targets = batchTargets(settings, stereoWear);
    applyOscillators();

    // Drop-outs.
    targets.dropOutSignal = clamp01(settings.dropOutSignal);
    targets.dropOutMax =
        fDropOutMaxLimiter.moveTo(settings.dropOutsMax * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    targets.dropOutMin =
        fDropOutMinLimiter.moveTo(settings.dropOutsMin * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    // Equal ends make the drop-out gain a step at the maximum (the non-finite normaliser marks it).
    targets.normaliser =
        targets.dropOutMax != targets.dropOutMin ? 1.0f / (targets.dropOutMax - targets.dropOutMin) : kInfinity;
    targets.dropOutPan = std::clamp(settings.wearPan * 0.5f, -1.0f, 1.0f);

    const float makeUp = 1.0f + kMakeUpPerDepth * targets.depth;
    const bool flutterRuns = targets.depth + (fPrevious.depth - targets.depth) * kRampStep > 0.0f;
    // Wear that goes to 0 ramps out from the gains the last batch ended on.
    const bool withWear =
        settings.wearDepth != 0.0f || fPrevious.leftWear != 1.0f || fPrevious.rightWear != 1.0f;
    float* gains0 = fGainBuffers[0].fChannels[0];
    float* gains1 = fGainBuffers[1].fChannels[0];
    // DropOutsAmount switched on or off ramps the drop-outs' share over the batch, as the wear ramps to 0.
    const float dropOutTarget = settings.dropOutsOn ? 1.0f : 0.0f;
    const float dropOutFrom = fDropOutWeight < 0.0f ? dropOutTarget : fDropOutWeight;
    const bool dropOutsMove = dropOutFrom != dropOutTarget;

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // From just below the previous batch's value (k = 63) to exactly the new one (k = 0).
        const cFlutterRamp at = targets.back(fPrevious, static_cast<float>(kBatchSize - 1 - i) * kRampStep);

        float u;
        if (std::isfinite(at.normaliser))
            u = ((at.dropOutSignal < at.dropOutMin ? at.dropOutMin : std::fmin(at.dropOutMax, at.dropOutSignal)) -
                 at.dropOutMin) *
                at.normaliser;
        else
            u = at.dropOutSignal >= at.dropOutMax ? 1.0f : 0.0f;
        float dropOut0 = u;
        float dropOut1 = u;
        if (stereoWear)
        {
            dropOut0 = clamp01(1.0f - rightShare(at.dropOutPan) * (1.0f - u));
            dropOut1 = clamp01(1.0f - leftShare(at.dropOutPan) * (1.0f - u));
        }

        const float stereoFade =
            fStereoFadeLeft > 0 ? static_cast<float>(--fStereoFadeLeft) / static_cast<float>(fFadeLength) : 0.0f;
        const float dropOutWeight =
            dropOutTarget + (dropOutFrom - dropOutTarget) * static_cast<float>(kBatchSize - 1 - i) * kRampStep;

        float smallest = 1.0f;
        for (int32_t c = 0; c < channels; ++c)
        {
            const bool second = c >= 1;
            float g = 1.0f;
            if (flutterRuns)
            {
                float v = fOscillators[second ? 1 : 0].step();
                if (second && stereoFade > 0.0f)
                    v += stereoFade * (fFadingOscillator.step() - v);
                g = (1.0f - at.depth * (1.0f - v) * 0.5f) * makeUp;
            }
            // The right wear equals the left one without WearPanEnable, so a switch ramps like any move.
            if (withWear)
                g *= second ? at.rightWear : at.leftWear;
            const float dropOut = stereoWear ? (second ? dropOut1 : dropOut0) : u;
            if (dropOutsMove)
                g *= 1.0f + dropOutWeight * (dropOut - 1.0f);
            else if (settings.dropOutsOn)
                g *= dropOut;
            batch.fChannels[c][i] *= g;

            if (stereoWear)
                (second ? gains1 : gains0)[i] = g;
            else
                smallest = std::fmin(smallest, g);
        }
        if (!stereoWear)
            gains0[i] = smallest;
    }
    fPrevious = targets;
    fDropOutWeight = dropOutTarget;
    fSwitch.blend(batch, channels);

    fHistories[0].process(fGainBuffers[0]);
    fHistories[1].process(fGainBuffers[stereoWear ? 1 : 0]);
}

pBlock createFlutterBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createFlutterBlock(const Block::cCreateArguments &)");
    return std::make_shared<cFlutterBlock>(args);
}

} // namespace Block
