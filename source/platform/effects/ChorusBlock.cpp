#include "platform/effects/ChorusBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/effects/CrossModPush.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The applied mix before the first batch and after a restart: the next batch applies the mix again.
constexpr float kChorusUnset = std::numeric_limits<float>::quiet_NaN();
constexpr float kChorusHalfPi = 1.5707964f;
constexpr float kChorusRampStep = 1.0f / 64.0f;

} // namespace

cChorusBlock::cChorusBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fAppliedMix(kChorusUnset)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fVoices, args, "Voices", 5.0f);
    createParamWithMeta(fRate, args, "Rate", 0.5f);
    createParamWithMeta(fDepth, args, "Depth", 0.5f);
    createParamWithMeta(fMix, args, "Mix", 0.5f);
    createParamWithMeta(fXMod2Mix, args, "XMod2Mix", 0.0f);
    createParamWithMeta(fFilterLo, args, "FilterLo", 0.0f);
    createParamWithMeta(fFilterHi, args, "FilterHi", 1.0f);
    createParamWithMeta(fAlternate, args, "Alternate", 0.0f);
    createParamWithMeta(fStereoWidth, args, "StereoWidth", 0.5f);

    fXModId = findOrCreateParam(fStore, "XMod", 0.0f, false);
    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cChorusBlock::~cChorusBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cChorusBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    // Everything that depends on the rate is applied again, the filters included.
    fVoices.forgetApplied();
    fRate.forgetApplied();
    fDepth.forgetApplied();
    fDepthApplied = false;
    fFilterLo.forgetApplied();
    fFilterHi.forgetApplied();
    fBaseDelay = 0.013f * sampleRate;
    fDepthRange = 0.01f * sampleRate;
    for (cModulatedDelayLine& line : fLines)
        line.allocate(static_cast<int32_t>(0.01f * sampleRate + 0.013f * sampleRate) + 1);
    for (cWetFilter& filter : fWetFilters)
    {
        filter.highCut.reset();
        filter.lowCut.reset();
    }
    for (cModOscillator& oscillator : fOscillators)
    {
        oscillator.shape = &polySineShape;
        oscillator.secondsPerSample = fSecondsPerSample;
        oscillator.setFrequency(oscillator.frequency);
    }
    cOnePoleCoefficients gainGlide;
    gainGlide.update(20.0f / (sampleRate * 0.5f));
    fMixer.setGlidePole(gainGlide.pole);
    fDepthLimiter.snapDistance = 0.016384f;
    fDepthLimiter.maximumStep = sampleRate * 0.01f * (1.0f / 64.0f) * cStepLimiter::kUnits;
    fDepthLimiter.coefficient = 1.0f - std::exp(-3.14159265f * fDepthLimiter.maximumStep / 0.05f);
}

void cChorusBlock::resetState() noexcept
{
    if (fActive)
        fDepthLimiter.reset = true;
}

void cChorusBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    fVoices.forgetApplied();
    resetState();
}

cChorusSettings cChorusBlock::readSettings() noexcept
{
    cChorusSettings settings;
    settings.voices = fVoices.get();
    settings.rate = fRate.get();
    settings.depth = fDepth.get();
    settings.mix = crossModPushed(fMix.get(), fXMod2Mix.get(), fStore->getFloat(fXModId));
    settings.filterLo = fFilterLo.get();
    settings.filterHi = fFilterHi.get();
    settings.alternate = fAlternate.get() >= 0.5f;
    settings.stereoWidth = fStereoWidth.get();
    return settings;
}

bool cChorusBlock::takeInput(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fGain != 0.0f)
    {
        fRingOut = -1;
        batch.applyLazyGain();
        return true;
    }
    if (fRingOut < 0)
    {
        // Nothing was processed since the last restart: nothing to play out.
        if (!fDepthApplied)
        {
            fRingOut = 0;
            return false;
        }
        fRingOut = static_cast<int32_t>(fBaseDelay + fDepthTarget);
    }
    if (fRingOut == 0)
        return false;
    fRingOut = fRingOut >= kBatchSize ? fRingOut - kBatchSize : 0;
    batch.clearChannelsFrom(0);
    batch.fGain = 1.0f;
    return true;
}

void cChorusBlock::applyVoices(const cChorusSettings& settings) noexcept
{
    if (settings.alternate != fAlternateOn)
    {
        fAlternateOn = settings.alternate;
        fVoices.forgetApplied();
    }
    if (fVoices.changed())
        restartVoices(settings.voices);
}

void cChorusBlock::restartVoices(float voices) noexcept
{
    const float rounded = std::fmin(8.0f, voices + 0.5f);
    fVoiceCount = rounded >= 1.0f ? static_cast<int32_t>(rounded) : 1;
    for (cModulatedDelayLine& line : fLines)
        line.clear();
    for (cWetFilter& filter : fWetFilters)
        filter.lowCut.reset();
    for (int32_t v = 0; v < kMaxVoices; ++v)
        fOscillators[v].phase = fAlternateOn ? 0.0f : static_cast<float>(v) / static_cast<float>(fVoiceCount);
    fFilterHi.forgetApplied();
    fRate.forgetApplied();
    fDepth.forgetApplied();
    fDepthApplied = false;
    fAppliedMix = kChorusUnset;
    fFilterLo.forgetApplied();
    fStereoWidth.forgetApplied();
}

void cChorusBlock::applyMix(float mix) noexcept
{
    if (mix == fAppliedMix)
        return;
    fAppliedMix = mix;
    // A mix outside 0 … 1 (stray store values, a large XMod) would make the gains no numbers.
    const float m = std::isfinite(mix) ? std::clamp(mix, 0.0f, 1.0f) : 0.0f;
    const float s = std::sin(m * kChorusHalfPi);
    const float c = std::cos(m * kChorusHalfPi);
    const float g = std::pow(10.0f, -0.5f * std::log10(static_cast<float>(fVoiceCount) * s + c));
    fMixer.setTargets(c * g, s * g);
}

void cChorusBlock::applyStereoWidth(float width) noexcept
{
    if (!fStereoWidth.changed())
        return;
    fStereo = width != 0.0f && fNumChannels == 2;
    if (!fStereo)
        return;
    const float a = 1.0f - width;
    const float b = 1.0f + 0.35f * width;
    const bool odd = (fVoiceCount & 1) != 0;
    const float t1 = odd ? 1.08f : 1.0f;
    const float t2 = odd ? 0.84f : 1.0f;
    for (int32_t v = 0; v < kMaxVoices; ++v)
    {
        const bool even = (v & 1) == 0;
        fVoiceGains[v][0] = (even ? a : b) * t1;
        fVoiceGains[v][1] = (even ? b : a) * t2;
    }
}

void cChorusBlock::applyDepth(float depth) noexcept
{
    if (!fDepth.changed())
        return;
    fDepthApplied = !std::isnan(depth);
    fDepthTarget = (0.1f * depth) / (0.9f - 0.8f * depth) * fDepthRange;
}

void cChorusBlock::applyRate(float rate) noexcept
{
    if (!fRate.changed())
        return;
    const float hz = std::fmax(0.1f, 32.0f * 0.0390625f * rate / (0.9609375f - 0.921875f * rate));
    float voiceHz = hz;
    for (cModOscillator& oscillator : fOscillators)
    {
        oscillator.secondsPerSample = fSecondsPerSample;
        oscillator.setFrequency(fAlternateOn ? voiceHz : hz);
        voiceHz *= 0.5f;
    }
}

void cChorusBlock::applyFilters(float lo, float hi) noexcept
{
    if (fFilterLo.changed())
    {
        fLowCutOn = lo > 0.0f;
        if (fLowCutOn)
            fLowCut.update(20.0f * std::exp(6.9077554f * lo) * fSecondsPerSample);
    }
    if (fFilterHi.changed())
    {
        fHighCutOn = hi < 1.0f;
        if (fHighCutOn)
            fHighCut.update(20.0f * std::exp(6.9077554f * hi) * fSecondsPerSample);
    }
}

float cChorusBlock::filterWet(cWetFilter& filter, float x) const noexcept
{
    if (fHighCutOn)
        x = filter.highCut.process(x, fHighCut.lowPassGain, fHighCut.pole);
    if (fLowCutOn)
        x = filter.lowCut.process(x, fLowCut.highPassGain, fLowCut.pole);
    return x;
}

void cChorusBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f)
    {
        fActive = false;
        return;
    }
    if (!fActive)
    {
        fActive = true;
        fVoices.forgetApplied();
        resetState();
    }
    // After the input falls silent the lines are played out on zeros.
    if (!takeInput(batch))
        return;

    const cChorusSettings settings = readSettings();
    applyVoices(settings);
    applyMix(settings.mix);
    applyStereoWidth(settings.stereoWidth);
    applyDepth(settings.depth);
    const float depth = fDepthLimiter.moveTo(fDepthTarget * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    applyRate(settings.rate);
    applyFilters(settings.filterLo, settings.filterHi);
    runVoices(batch, depth);
    fPrevDepth = depth;
}

void cChorusBlock::runVoices(cAudioBatchBuffer& batch, float depth) noexcept
{
    const int32_t count = fVoiceCount;
    float delays[kMaxVoices];
    float ramped = depth;
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    const bool stereo = fStereo && channels == 2;

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const int32_t k = kBatchSize - 1 - i;
        if ((k & 1) != 0)
        {
            fMixer.glide();
            ramped = depth + (fPrevDepth - depth) * static_cast<float>(k) * kChorusRampStep;
        }
        for (int32_t v = 0; v < count; ++v)
            delays[v] = fOscillators[v].step() * ramped + fBaseDelay;

        if (stereo)
        {
            const float inLeft = batch.fChannels[0][i];
            const float inRight = batch.fChannels[1][i];
            cModulatedDelayLine& left = fLines[0];
            cModulatedDelayLine& right = fLines[1];
            left.write(filterWet(fWetFilters[0], inLeft));
            right.write(filterWet(fWetFilters[1], inRight));
            float wetLeft = 0.0f;
            float wetRight = 0.0f;
            for (int32_t v = 0; v < count; ++v)
            {
                wetLeft += left.readCubic(delays[v]) * fVoiceGains[v][0];
                wetRight += right.readCubic(delays[v]) * fVoiceGains[v][1];
            }
            batch.fChannels[0][i] = fMixer.mix(inLeft, wetLeft);
            batch.fChannels[1][i] = fMixer.mix(inRight, wetRight);
        }
        else
        {
            for (int32_t c = 0; c < channels; ++c)
            {
                const float in = batch.fChannels[c][i];
                cModulatedDelayLine& line = fLines[c];
                line.write(filterWet(fWetFilters[c], in));
                float wet = 0.0f;
                for (int32_t v = 0; v < count; ++v)
                    wet += line.readCubic(delays[v]);
                batch.fChannels[c][i] = fMixer.mix(in, wet);
            }
        }
    }
}

pBlock createChorusBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createChorusBlock(const Block::cCreateArguments &)");
    return std::make_shared<cChorusBlock>(args);
}

} // namespace Block
