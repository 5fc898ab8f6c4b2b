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
constexpr float kSmoothDelayGlidePerBatch = 48.0f;
constexpr float kSmoothDelayFromFixed = 0.00006103515625f; // 1 / 16384

// The ring's sample delay samples before the one at index: linear below one sample, cubic above.
inline float smoothDelayRead(const float* ring, int32_t mask, int32_t index, float delay) noexcept
{
    if (delay < 1.0f)
    {
        const float y0 = ring[index];
        const float y1 = ring[(index - 1) & mask];
        return y0 + delay * (y1 - y0);
    }
    return readRingCubic(ring, mask, index, delay);
}

// Cross-fade time of a channel switched in or out of the delayed ones.
constexpr float kSmoothDelayFadeSeconds = 0.01f;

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
    fSwitch.prepare(sampleRate);
    const float fade = std::round(kSmoothDelayFadeSeconds * sampleRate);
    fFadeLength = fade >= 1.0f ? (fade < 1e6f ? static_cast<int32_t>(fade) : 1000000) : 1;
    const int32_t size = powerOfTwoRingSize(static_cast<int32_t>(std::ceil(sampleRate * 4.0f)));
    for (int32_t c = 0; c < 2; ++c)
    {
        cRing& ring = fRings[c];
        ring.samples.assign(static_cast<size_t>(size), 0.0f);
        ring.mask = static_cast<uint32_t>(size - 1);
        fReached[c] = 0.0f;
        fTargets[c] = -1.0f;
        fFadeLeft[c] = 0;
        cStepLimiter& limiter = fLimiters[c];
        // At most 0.75 samples of delay per sample, 48 per batch: the read slows to a quarter of the input's
        // speed or runs at 1.75 times it, never backwards, so the glide bends the pitch without stepping the
        // waveform.
        limiter.maximumStep = kSmoothDelayGlidePerBatch * cStepLimiter::kUnits;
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
    // After a batch that went non-finite (it passes as zeros) the glides go on from where they were: a jump
    // to the target would move the read back over audio already heard, and over the bad sample once more.
    if (fWentNonFinite)
    {
        fWentNonFinite = false;
        return;
    }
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

bool cSmoothDelayBlock::admit(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fGain == 0.0f)
    {
        if (fTail < 0)
            fTail = static_cast<int32_t>(std::max(std::max(fTargets[1], fTargets[0]), 0.0f));
        if (fTail == 0)
            return false;
        fTail = fTail >= kBatchSize ? fTail - kBatchSize : 0;
        batch.clearChannelsFrom(0);
        batch.fGain = 1.0f;
        return true;
    }
    fTail = -1;
    // The rings store what was heard, so a later gain never rescales earlier batches.
    batch.applyLazyGain();
    return true;
}

cSmoothDelaySettings cSmoothDelayBlock::readSettings() noexcept
{
    cSmoothDelaySettings settings;
    // Truncated toward zero, compared in float so a stray value cannot overflow the conversion;
    // anything outside 0 … 3 delays no channel.
    const float modeValue = fStereoMode.getScaled(false);
    settings.mode = modeValue > -1.0f && modeValue < 4.0f ? static_cast<int32_t>(modeValue) : -1;
    // A delay is kept inside the ring: longer ones would only read through the mask, and a
    // huge or non-finite one would overflow the conversion to a whole sample.
    const float longest = static_cast<float>(fRings[0].mask);
    const float time = fTime.getScaled(false) * getSampleRate();
    settings.time = std::isfinite(time) ? std::clamp(time, 0.0f, longest) : 0.0f;
    return settings;
}

void cSmoothDelayBlock::passThrough(cAudioBatchBuffer& batch, int32_t channels) noexcept
{
    for (int32_t c = 0; c < channels; ++c)
    {
        fDelayed[c] = false;
        fTargets[c] = 0.0f;
        cRing& ring = fRings[c];
        const float* in = batch.fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            ring.index = (ring.index + 1) & ring.mask;
            ring.samples[ring.index] = in[i];
        }
    }
}

void cSmoothDelayBlock::delayChannel(int32_t c, float* samples, bool delayed, float time) noexcept
{
    // A channel switched in or out of the delayed ones (a new StereoMode) jumps to its new delay and
    // cross-fades from the read at the old one; a new Time glides.
    const float target = delayed ? time : 0.0f;
    if (fDelayed[c] != delayed && fTargets[c] >= 0.0f)
    {
        fFadeFrom[c] = fReached[c];
        fFadeLeft[c] = fFadeLength;
        fLimiters[c].reset = true;
    }
    fDelayed[c] = delayed;
    fTargets[c] = target;
    const float d = fLimiters[c].moveTo(target * cStepLimiter::kUnits) * kSmoothDelayFromFixed;
    const float increment = fFadeLeft[c] == fFadeLength ? 0.0f : (fReached[c] - d) * kSmoothDelayRamp;

    cRing& ring = fRings[c];
    float* const ringSamples = ring.samples.data();
    const auto mask = static_cast<int32_t>(ring.mask);
    auto index = static_cast<int32_t>(ring.index);
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float delay = d + static_cast<float>(kBatchSize - 1 - i) * increment;
        index = (index + 1) & mask;
        ringSamples[index] = samples[i];
        float y = smoothDelayRead(ringSamples, mask, index, delay);
        if (fFadeLeft[c] > 0)
        {
            const float w = 1.0f - static_cast<float>(--fFadeLeft[c]) / static_cast<float>(fFadeLength);
            const float old = smoothDelayRead(ringSamples, mask, index, fFadeFrom[c]);
            y = old + w * (y - old);
        }
        samples[i] = y;
    }
    ring.index = static_cast<uint32_t>(index);
    fReached[c] = d;
}

void cSmoothDelayBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    fWentNonFinite = false;
    if (!fSwitch.update(fEnable.get() >= 0.5f))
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
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    fSwitch.keepInput(batch, channels);
    if (!admit(batch))
        return;

    const cSmoothDelaySettings settings = readSettings();
    if (settings.mode == 0 && fReached[0] <= 0.0f && fReached[1] <= 0.0f && fFadeLeft[0] == 0 && fFadeLeft[1] == 0)
        passThrough(batch, channels);
    else
        for (int32_t c = 0; c < channels; ++c)
            delayChannel(c, batch.fChannels[c], settings.mode == 3 || settings.mode == c + 1, settings.time);
    fSwitch.blend(batch, channels);
    // The same test the base makes next, before it calls resetState.
    fWentNonFinite = batch.fGain != 0.0f && !batch.isFinite();
}

pBlock createSmoothDelayBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createSmoothDelayBlock(const Block::cCreateArguments &)");
    return std::make_shared<cSmoothDelayBlock>(args);
}

} // namespace Block
