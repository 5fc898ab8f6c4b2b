#include "platform/effects/SmoothDelayBlock.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ModulatedDelayLine.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kSmoothDelayRamp = 0.015625f;          // 1 / 64
constexpr float kSmoothDelayFromFixed = 0.00006103515625f; // 1 / 16384

} // namespace

cSmoothDelayBlock::cSmoothDelayBlock(const cCreateArguments& args) : abcFilter(args), fStore(args.fStore)
{
    createStringParam(fEnable, args, "Enable", Model::makeFloatMeta(24, "%f", 0.0f, 0.0f, 1.0f, 0.5f));
    createStringParam(fTime, args, "Time", Model::makeFloatMeta(24, "%f", 0.018f, 0.0f, 1.0f, 0.5f));
    // Stored 1 reads as 3 through the 0 … 3 scale: a new key delays both channels.
    createStringParam(fStereoMode, args, "StereoMode", Model::makeFloatMeta(0, "%f", 1.0f, 0.0f, 3.0f, 1.5f));

    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cSmoothDelayBlock::~cSmoothDelayBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cSmoothDelayBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    const int32_t size = powerOfTwoRingSize(static_cast<int32_t>(std::ceil(sampleRate * 4.0f)));
    for (int32_t c = 0; c < 2; ++c)
    {
        cRing& ring = fRings[c];
        ring.samples.assign(static_cast<size_t>(size), 0.0f);
        ring.mask = static_cast<uint32_t>(size - 1);
        fReached[c] = 0.0f;
        fTargets[c] = -1.0f;
        cStepLimiter& limiter = fLimiters[c];
        // At most 1/256 s of delay per 64-sample batch.
        limiter.maximumStep = sampleRate * 0.25f * 0.015625f * cStepLimiter::kUnits;
        limiter.coefficient = 1.0f - std::exp(limiter.maximumStep * -3.1415927f / 0.05f);
        limiter.snapDistance = 0.016384f;
    }
}

void cSmoothDelayBlock::zeroRings() noexcept
{
    for (cRing& ring : fRings)
        std::fill(ring.samples.begin(), ring.samples.end(), 0.0f);
}

void cSmoothDelayBlock::resetState() noexcept
{
    if (fEmptied)
        for (cStepLimiter& limiter : fLimiters)
            limiter.reset = true;
}

void cSmoothDelayBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    zeroRings();
    resetState();
}

void cSmoothDelayBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f)
    {
        fEmptied = false;
        return;
    }
    if (!fEmptied)
    {
        fEmptied = true;
        zeroRings();
        resetState();
    }

    if (batch.fGain == 0.0f)
    {
        if (fTail < 0)
            fTail = static_cast<int32_t>(std::max(std::max(fTargets[1], fTargets[0]), 0.0f));
        if (fTail == 0)
            return;
        fTail = fTail >= kBatchSize ? fTail - kBatchSize : 0;
        batch.clearChannelsFrom(0);
        batch.fGain = 1.0f;
    }
    else
    {
        fTail = -1;
        // The rings store what was heard, so a later gain never rescales earlier batches.
        batch.applyLazyGain();
    }

    // Truncated toward zero, compared in float so a stray value cannot overflow the conversion;
    // anything outside 0 … 3 delays no channel.
    const float modeValue = fStereoMode.getScaled(false);
    const int32_t mode = modeValue > -1.0f && modeValue < 4.0f ? static_cast<int32_t>(modeValue) : -1;
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));

    if (mode == 0 && fReached[0] <= 0.0f && fReached[1] <= 0.0f)
    {
        for (int32_t c = 0; c < channels; ++c)
        {
            cRing& ring = fRings[c];
            const float* in = batch.fChannels[c];
            for (int32_t i = 0; i < kBatchSize; ++i)
            {
                ring.index = (ring.index + 1) & ring.mask;
                ring.samples[ring.index] = in[i];
            }
        }
        return;
    }

    // A delay is kept inside the ring: longer ones would only read through the mask, and a
    // huge or non-finite one would overflow the conversion to a whole sample.
    const float longest = static_cast<float>(fRings[0].mask);
    float time = fTime.getScaled(false) * getSampleRate();
    time = std::isfinite(time) ? std::clamp(time, 0.0f, longest) : 0.0f;

    for (int32_t c = 0; c < channels; ++c)
    {
        const float target = mode == 3 || mode == c + 1 ? time : 0.0f;
        fTargets[c] = target;
        const float d = fLimiters[c].moveTo(target * cStepLimiter::kUnits) * kSmoothDelayFromFixed;
        const float increment = (fReached[c] - d) * kSmoothDelayRamp;

        cRing& ring = fRings[c];
        float* const ringSamples = ring.samples.data();
        const auto mask = static_cast<int32_t>(ring.mask);
        auto index = static_cast<int32_t>(ring.index);
        float* samples = batch.fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float delay = d + static_cast<float>(kBatchSize - 1 - i) * increment;
            index = (index + 1) & mask;
            ringSamples[index] = samples[i];
            if (delay < 1.0f)
            {
                const float y0 = ringSamples[index];
                const float y1 = ringSamples[(index - 1) & mask];
                samples[i] = y0 + delay * (y1 - y0);
            }
            else
            {
                samples[i] = readRingCubic(ringSamples, mask, index, delay);
            }
        }
        ring.index = static_cast<uint32_t>(index);
        fReached[c] = d;
    }
}

pBlock createSmoothDelayBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSmoothDelayBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSmoothDelayBlock>(args);
}

} // namespace Block
