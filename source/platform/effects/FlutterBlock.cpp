#include "platform/effects/FlutterBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/effects/EffectArguments.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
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
    : abcFilter(args), fStore(args.fStore), fAppliedDepth(kNaN), fAppliedRate(kNaN), fAppliedStereoPhase(kNaN)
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
    fAppliedDepth = kNaN;
    fAppliedRate = kNaN;
    fAppliedStereoPhase = kNaN;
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

void cFlutterBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    const float depthValue = fDepth.get();
    if (!(depthValue == fAppliedDepth))
    {
        fAppliedDepth = depthValue;
        fDepthTarget = depthValue * fDepthScale;
    }

    const float wearDepth = fWearDepth.get();
    if (fEnable.get() < 0.5f || (depthValue == 0.0f && wearDepth == 0.0f))
    {
        fActive = false;
        return;
    }
    fActive = true;
    if (batch.fGain == 0.0f)
        return;

    // Depth, steered down by its control signal.
    const float depth =
        fDepthLimiter.moveTo(fDepthTarget * (1.0f - steer(fDepthSteerSig.get())) * cStepLimiter::kUnits) /
        cStepLimiter::kUnits;

    // Wear gains.
    const int32_t channels = std::min(batch.fNumChannels, fNumChannels);
    const bool stereoWear = fNumChannels >= 2 && fWearPanEnable.get() == 1.0f;
    const float wearPan = fWearPan.get();
    float leftWear;
    float rightWear;
    if (stereoWear)
    {
        const float amount = wearDepth * steer(fWearGain.get());
        leftWear = wearFloor(1.0f - leftShare(wearPan) * amount);
        rightWear = wearFloor(1.0f - rightShare(wearPan) * amount);
    }
    else
    {
        leftWear = wearFloor(1.0f - wearDepth * steer(fWearGain.get()));
        rightWear = leftWear;
    }

    // Flutter frequency and stereo phase.
    const float rawRate = fRate.get();
    if (!(rawRate == fAppliedRate))
    {
        fAppliedRate = rawRate;
        const float hz = rateHz();
        for (cModOscillator& oscillator : fOscillators)
            oscillator.setFrequency(hz);
    }
    const float stereoPhase = fStereoPhase.get();
    if (!(stereoPhase == fAppliedStereoPhase))
    {
        fAppliedStereoPhase = stereoPhase;
        fOscillators[0].phase = 0.0f;
        fOscillators[1].phase = wrapPhase(stereoPhase * 0.5f);
    }

    // Drop-outs.
    const float dropOutSignal = clamp01(fDropOutSteerSig.get());
    const float dropOutMax =
        fDropOutMaxLimiter.moveTo(fDropOutsMax.get() * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    const float dropOutMin =
        fDropOutMinLimiter.moveTo(fDropOutsMin.get() * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    // Equal ends make the drop-out gain a step at the maximum (the non-finite normaliser marks it).
    const float normaliser = dropOutMax != dropOutMin ? 1.0f / (dropOutMax - dropOutMin) : kInfinity;
    const float dropOutPan = std::clamp(wearPan * 0.5f, -1.0f, 1.0f);

    const float makeUp = 1.0f + kMakeUpPerDepth * depth;
    const bool flutterRuns = depth + (fPrevDepth - depth) * kRampStep > 0.0f;
    const bool withWear = wearDepth != 0.0f;
    const bool withDropOuts = fDropOutsAmount.get() != 0.0f;
    float* gains0 = fGainBuffers[0].fChannels[0];
    float* gains1 = fGainBuffers[1].fChannels[0];

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // From just below the previous batch's value (k = 63) to exactly the new one (k = 0).
        const float f = static_cast<float>(kBatchSize - 1 - i) * kRampStep;
        const float depthK = depth + (fPrevDepth - depth) * f;
        const float leftWearK = clamp01(leftWear + (fPrevLeftWear - leftWear) * f);
        const float rightWearK = clamp01(rightWear + (fPrevRightWear - rightWear) * f);
        const float signalK = dropOutSignal + (fPrevDropOutSignal - dropOutSignal) * f;
        const float maxK = dropOutMax + (fPrevDropOutMax - dropOutMax) * f;
        const float minK = dropOutMin + (fPrevDropOutMin - dropOutMin) * f;
        const float normK = normaliser + (fPrevNormaliser - normaliser) * f;
        const float panK = dropOutPan + (fPrevDropOutPan - dropOutPan) * f;

        float u;
        if (std::isfinite(normK))
            u = ((signalK < minK ? minK : std::fmin(maxK, signalK)) - minK) * normK;
        else
            u = signalK >= maxK ? 1.0f : 0.0f;
        float dropOut0 = u;
        float dropOut1 = u;
        if (stereoWear)
        {
            dropOut0 = clamp01(1.0f - rightShare(panK) * (1.0f - u));
            dropOut1 = clamp01(1.0f - leftShare(panK) * (1.0f - u));
        }

        float smallest = 1.0f;
        for (int32_t c = 0; c < channels; ++c)
        {
            const bool second = c >= 1;
            float g = 1.0f;
            if (flutterRuns)
            {
                const float v = fOscillators[second ? 1 : 0].step();
                g = (1.0f - depthK * (1.0f - v) * 0.5f) * makeUp;
            }
            if (withWear)
                g *= stereoWear && second ? rightWearK : leftWearK;
            if (withDropOuts)
                g *= stereoWear ? (second ? dropOut1 : dropOut0) : u;
            batch.fChannels[c][i] *= g;

            if (stereoWear)
                (second ? gains1 : gains0)[i] = g;
            else
                smallest = std::fmin(smallest, g);
        }
        if (!stereoWear)
            gains0[i] = smallest;
    }

    fPrevDepth = depth;
    fPrevLeftWear = leftWear;
    fPrevRightWear = rightWear;
    fPrevDropOutSignal = dropOutSignal;
    fPrevDropOutMax = dropOutMax;
    fPrevDropOutMin = dropOutMin;
    fPrevNormaliser = normaliser;
    fPrevDropOutPan = dropOutPan;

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
