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

constexpr float kChorusUnset = std::numeric_limits<float>::quiet_NaN();
constexpr float kChorusHalfPi = 1.5707964f;
constexpr float kChorusRampStep = 1.0f / 64.0f;

// Recursive states are kept out of the denormal range.
inline float chorusSettle(float x) noexcept
{
    return (x + 0.0001f) - 0.0001f;
}

// One-pole high cut then low cut of the wet path, in the states of line.
inline float chorusFilterWet(cChorusBlock::cLine& line, float x, bool highCut, const cOnePoleCoefficients& hi, bool lowCut,
                       const cOnePoleCoefficients& lo) noexcept
{
    if (highCut)
    {
        x = chorusSettle(hi.lowPassGain * x + hi.pole * line.highCutState);
        line.highCutState = x;
    }
    if (lowCut)
    {
        const float h = chorusSettle(lo.highPassGain * (x - line.lowCutInput) + lo.pole * line.lowCutState);
        line.lowCutInput = x;
        line.lowCutState = h;
        x = h;
    }
    return x;
}

inline void chorusWriteLine(cChorusBlock::cLine& line, float x) noexcept
{
    line.position = (line.position + 1) & line.mask;
    line.samples[static_cast<size_t>(line.position)] = x;
}

} // namespace

int32_t chorusRingSize(int32_t length) noexcept
{
    int32_t size = 2;
    while (size < length && size < (1 << 30))
        size <<= 1;
    return size;
}

cChorusBlock::cChorusBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fAppliedVoices(kChorusUnset), fAppliedRate(kChorusUnset), fAppliedDepth(kChorusUnset),
      fAppliedMix(kChorusUnset), fAppliedFilterLo(kChorusUnset), fAppliedFilterHi(kChorusUnset), fAppliedStereoWidth(kChorusUnset)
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
    fAppliedVoices = kChorusUnset;
    fAppliedRate = kChorusUnset;
    fAppliedDepth = kChorusUnset;
    fAppliedFilterLo = kChorusUnset;
    fAppliedFilterHi = kChorusUnset;
    fBaseDelay = 0.013f * sampleRate;
    fDepthRange = 0.01f * sampleRate;
    const int32_t size = chorusRingSize(static_cast<int32_t>(0.01f * sampleRate + 0.013f * sampleRate) + 1);
    for (cLine& line : fLines)
    {
        line.samples.assign(static_cast<size_t>(size), 0.0f);
        line.mask = size - 1;
        line.position = 0;
        line.highCutState = 0.0f;
        line.lowCutInput = 0.0f;
        line.lowCutState = 0.0f;
    }
    for (cModOscillator& oscillator : fOscillators)
    {
        oscillator.shape = &polySineShape;
        oscillator.secondsPerSample = fSecondsPerSample;
        oscillator.setFrequency(oscillator.frequency);
    }
    fGainSmoothing.update(20.0f / (sampleRate * 0.5f));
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
    fAppliedVoices = kChorusUnset;
    resetState();
}

void cChorusBlock::restartVoices(float voices) noexcept
{
    fAppliedVoices = voices;
    const float rounded = std::fmin(8.0f, voices + 0.5f);
    fVoiceCount = rounded >= 1.0f ? static_cast<int32_t>(rounded) : 1;
    for (cLine& line : fLines)
    {
        std::fill(line.samples.begin(), line.samples.end(), 0.0f);
        line.lowCutInput = 0.0f;
        line.lowCutState = 0.0f;
    }
    for (int32_t v = 0; v < kMaxVoices; ++v)
        fOscillators[v].phase = fAlternateOn ? 0.0f : static_cast<float>(v) / static_cast<float>(fVoiceCount);
    fAppliedFilterHi = kChorusUnset;
    fAppliedRate = kChorusUnset;
    fAppliedDepth = kChorusUnset;
    fAppliedMix = kChorusUnset;
    fAppliedFilterLo = kChorusUnset;
    fAppliedStereoWidth = kChorusUnset;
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
        fAppliedVoices = kChorusUnset;
        resetState();
    }

    // Ring-out: after the input falls silent the lines are played out on zeros.
    if (batch.fGain != 0.0f)
    {
        fRingOut = -1;
        if (batch.fGain != 1.0f)
        {
            batch.applyGain(batch.fGain);
            batch.fGain = 1.0f;
        }
    }
    else
    {
        if (fRingOut < 0)
        {
            // Nothing was processed since the last restart: nothing to play out.
            if (std::isnan(fAppliedDepth))
            {
                fRingOut = 0;
                return;
            }
            fRingOut = static_cast<int32_t>(fBaseDelay + fDepthTarget);
        }
        if (fRingOut == 0)
            return;
        fRingOut = fRingOut >= kBatchSize ? fRingOut - kBatchSize : 0;
        batch.clearChannelsFrom(0);
        batch.fGain = 1.0f;
    }

    const bool alternate = fAlternate.get() >= 0.5f;
    if (alternate != fAlternateOn)
    {
        fAlternateOn = alternate;
        fAppliedVoices = kChorusUnset;
    }

    const float voices = fVoices.get();
    if (!(voices == fAppliedVoices))
        restartVoices(voices);

    // Mix, pushed by the global cross-modulation value.
    float mix = fMix.get();
    const float xmod = fStore->getFloat(fXModId);
    const float push = fXMod2Mix.get();
    mix = crossModPushed(mix, push, xmod);
    if (!(mix == fAppliedMix))
    {
        fAppliedMix = mix;
        // A mix outside 0 … 1 (stray store values, a large XMod) would make the gains no numbers.
        const float m = std::isfinite(mix) ? std::clamp(mix, 0.0f, 1.0f) : 0.0f;
        const float s = std::sin(m * kChorusHalfPi);
        const float c = std::cos(m * kChorusHalfPi);
        const float g = std::pow(10.0f, -0.5f * std::log10(static_cast<float>(fVoiceCount) * s + c));
        fDryGain = c * g;
        fWetGain = s * g;
    }

    const float width = fStereoWidth.get();
    if (!(width == fAppliedStereoWidth))
    {
        fAppliedStereoWidth = width;
        fStereo = width != 0.0f && fNumChannels == 2;
        if (fStereo)
        {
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
    }

    const float depthValue = fDepth.get();
    if (!(depthValue == fAppliedDepth))
    {
        fAppliedDepth = depthValue;
        fDepthTarget = (0.1f * depthValue) / (0.9f - 0.8f * depthValue) * fDepthRange;
    }
    const float depth = fDepthLimiter.moveTo(fDepthTarget * cStepLimiter::kUnits) / cStepLimiter::kUnits;

    const float rate = fRate.get();
    if (!(rate == fAppliedRate))
    {
        fAppliedRate = rate;
        const float hz = std::fmax(0.1f, 32.0f * 0.0390625f * rate / (0.9609375f - 0.921875f * rate));
        float voiceHz = hz;
        for (cModOscillator& oscillator : fOscillators)
        {
            oscillator.secondsPerSample = fSecondsPerSample;
            oscillator.setFrequency(fAlternateOn ? voiceHz : hz);
            voiceHz *= 0.5f;
        }
    }

    const float lo = fFilterLo.get();
    if (!(lo == fAppliedFilterLo))
    {
        fAppliedFilterLo = lo;
        fLowCutOn = lo > 0.0f;
        if (fLowCutOn)
            fLowCut.update(20.0f * std::exp(6.9077554f * lo) * fSecondsPerSample);
    }
    const float hi = fFilterHi.get();
    if (!(hi == fAppliedFilterHi))
    {
        fAppliedFilterHi = hi;
        fHighCutOn = hi < 1.0f;
        if (fHighCutOn)
            fHighCut.update(20.0f * std::exp(6.9077554f * hi) * fSecondsPerSample);
    }

    const int32_t count = fVoiceCount;
    const float smoothing = fGainSmoothing.pole;
    const float dryGain = fDryGain;
    const float wetGain = fWetGain;
    float delays[kMaxVoices];
    float ramped = depth;
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    const bool stereo = fStereo && channels == 2;

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const int32_t k = kBatchSize - 1 - i;
        if ((k & 1) != 0)
        {
            fSmoothedDry = chorusSettle(smoothing * fSmoothedDry + (1.0f - smoothing) * dryGain);
            fSmoothedWet = chorusSettle(smoothing * fSmoothedWet + (1.0f - smoothing) * wetGain);
            ramped = depth + (fPrevDepth - depth) * static_cast<float>(k) * kChorusRampStep;
        }
        for (int32_t v = 0; v < count; ++v)
            delays[v] = fOscillators[v].step() * ramped + fBaseDelay;

        if (stereo)
        {
            const float inLeft = batch.fChannels[0][i];
            const float inRight = batch.fChannels[1][i];
            cLine& left = fLines[0];
            cLine& right = fLines[1];
            chorusWriteLine(left, chorusFilterWet(left, inLeft, fHighCutOn, fHighCut, fLowCutOn, fLowCut));
            chorusWriteLine(right, chorusFilterWet(right, inRight, fHighCutOn, fHighCut, fLowCutOn, fLowCut));
            float wetLeft = 0.0f;
            float wetRight = 0.0f;
            for (int32_t v = 0; v < count; ++v)
            {
                wetLeft += readRingCubic(left.samples.data(), left.mask, left.position, delays[v]) * fVoiceGains[v][0];
                wetRight +=
                    readRingCubic(right.samples.data(), right.mask, right.position, delays[v]) * fVoiceGains[v][1];
            }
            batch.fChannels[0][i] = fSmoothedDry * inLeft + fSmoothedWet * wetLeft;
            batch.fChannels[1][i] = fSmoothedDry * inRight + fSmoothedWet * wetRight;
        }
        else
        {
            for (int32_t c = 0; c < channels; ++c)
            {
                const float in = batch.fChannels[c][i];
                cLine& line = fLines[c];
                chorusWriteLine(line, chorusFilterWet(line, in, fHighCutOn, fHighCut, fLowCutOn, fLowCut));
                float wet = 0.0f;
                for (int32_t v = 0; v < count; ++v)
                    wet += readRingCubic(line.samples.data(), line.mask, line.position, delays[v]);
                batch.fChannels[c][i] = fSmoothedDry * in + fSmoothedWet * wet;
            }
        }
    }
    fPrevDepth = depth;
}

pBlock createChorusBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createChorusBlock(const Block::cCreateArguments &)");
    return std::make_shared<cChorusBlock>(args);
}

} // namespace Block
