// The drum sampler engine's batch render: the engine-wide controls read from
// the store (voice counts, filter interval, pitch bend, cross-modulation,
// vibrato), the voice pool, and each voice with its control-rate envelopes,
// fades, vibrato, layers and output routing.
//
// Audio thread only: nothing allocates, locks, traces or throws. The slot's
// envelope shapes are written by its notifications on another thread; a voice
// steps local copies of them and never writes them.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "tamber/sampler/AELayerPlayer.h"
#include "tamber/sampler/AEVoiceFilter.h"
#include "tamber/sampler/RZAudioEngine.h"

namespace Block
{

namespace
{
constexpr int32_t kBatch = 64;
constexpr float kLn2 = 0.6931472f;

float gainOf(const std::vector<float>* gains, int32_t index) noexcept
{
    return gains != nullptr && index < static_cast<int32_t>(gains->size()) ? (*gains)[static_cast<size_t>(index)]
                                                                            : 0.0f;
}

void clearSilent(uint32_t* silentFlags, int32_t channel) noexcept
{
    silentFlags[channel / 32] &= ~(1u << (channel % 32));
}

void addBatch(float* to, const float* from) noexcept
{
    for (int32_t n = 0; n < kBatch; ++n)
        to[n] += from[n];
}

// The decay-start stage of an amplitude shape's levels L1..L4: the first stage from which the levels only fall.
int32_t decayStartStage(const float levels[kEnvelopeMaxStages]) noexcept
{
    int32_t s = 4;
    if (levels[4] <= levels[3])
    {
        s = 3;
        if (levels[3] <= levels[2])
        {
            s = 2;
            if (levels[2] <= levels[1])
                s = 1;
        }
    }
    return s;
}
} // namespace

void cRZAudioEngine::applyVoiceCounts() noexcept
{
    cAEVoicePool& pool = *fVoicePool;

    // A change of any voice count resets every voice: sounding ones fall silent and are free at once.
    const int32_t total = voiceCountOf(storeFloat(fTotalVoiceCountId));
    const int32_t minActive = voiceCountOf(storeFloat(fMinActiveVoiceCountId));
    const int32_t maxActive = voiceCountOf(storeFloat(fMaxActiveVoiceCountId));
    if (total != pool.fVoiceCount || minActive != pool.fMinActive || maxActive != pool.fMaxActive)
    {
        pool.fVoiceCount = total;
        pool.fMinActive = minActive;
        pool.fMaxActive = maxActive;
        for (const std::unique_ptr<cAEVoice>& voice : pool.fVoices)
            voice->Prepare(fSampleRate);
    }
}

void cRZAudioEngine::Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept
{
    cAEVoicePool& pool = *fVoicePool;

    // Nothing when the block already applied the counts before handing over the batch's MIDI.
    applyVoiceCounts();
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));

    fFilterEnvUpdateRate = filterUpdateInterval(storeFloat(fFilterEnvUpdateRateId));

    // Pitch bend in semitones, with a dead zone of 5 % either side of the centre, glided over fLength + 1 batches.
    const float b = 2.0f * (storeFloat(fPitchBendId) - 0.5f);
    float bend = 0.0f;
    if (b > 0.05f)
        bend = b * storeFloat(fPitchBendRangeUpId);
    else if (b < -0.05f)
        bend = -b * storeFloat(fPitchBendRangeDownId);
    const float smoothed = fPitchBendRamp.next(bend);
    if (smoothed != fSmoothedBend || fPitchDirty)
    {
        const float ratio = std::exp(smoothed * 0.083333336f * kLn2);
        for (int32_t i = 0; i < voices; ++i)
        {
            cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
            if (voice.fPitchFixed)
                continue;
            voice.fBendRatio = ratio;
            voice.fRate = voice.fBaseRate * static_cast<double>(ratio);
        }
        fPitchDirty = false;
    }
    fSmoothedBend = smoothed;

    fXModValue = fXModRamp.next(storeFloat(fXModId));

    // 0 gives 0.1 Hz, 0.5 gives 6 Hz, 1 gives 24 Hz.
    const float v = storeFloat(fVibratoRateId);
    fVibratoRate = std::max(0.1f, 0.25f * v / (1.0f - 0.5f * v - 0.25f) * 24.0f);
    float depth = storeFloat(fVibratoDepthId);
    const float vibratoXMod = storeFloat(fVibratoXModId);
    if (vibratoXMod != 0.5f && fXModValue != 0.0f)
    {
        const float m = (vibratoXMod - 0.5f) * 2.0f * fXModValue;
        depth = m > 0.0f ? depth + (1.0f - depth) * m : depth * (m + 1.0f);
    }
    fVibratoDepth = depth;

    pool.Render(silentFlags, channelCount, channels);

    if (fVoiceCounterId >= 0)
    {
        int32_t sounding = 0;
        for (int32_t i = 0; i < voices; ++i)
            sounding += IsVoiceActive(*pool.fVoices[static_cast<size_t>(i)]) ? 1 : 0;
        fStore->setFloat(fVoiceCounterId, static_cast<float>(sounding));
    }
}

void cAEVoicePool::Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept
{
    for (int32_t c = 0; c < channelCount; ++c)
    {
        silentFlags[c / 32] |= 1u << (c % 32);
        std::memset(channels[c], 0, kBatch * sizeof(float));
    }
    std::memset(fDiscard, 0, sizeof(fDiscard));
    std::memset(fScratch, 0, sizeof(fScratch));
    float* const scratch[4] = {fScratch[0], fScratch[1], fScratch[2], fScratch[3]};
    // Voices beyond the count are inactive, except the release voices while they finish the fade of a voice a new
    // note took over.
    for (const std::unique_ptr<cAEVoice>& voice : fVoices)
        if (fEngine->IsVoiceActive(*voice))
            voice->Render(silentFlags, channelCount, channels, fDiscard, scratch);
}

bool cAEVoice::ComputeEnvelopes(float (&pitch)[8], float (&modEnv)[8], float (&amp)[32], bool& ampIsOne) noexcept
{
    cAEKPSlotParams& slot = *fSlotParams;

    if (!fPitchEnvOn)
        std::fill(std::begin(pitch), std::end(pitch), 1.0f);
    else
    {
        const cAEEnvelopeShape shape = envelopeShapeSnapshot(slot.fPitchEnvShape);
        for (float& factor : pitch)
        {
            float value = 0.0f;
            if (fPitchEnvDelay >= 1)
            {
                --fPitchEnvDelay;
                value = shape.fLevels[0];
            }
            else
                value = envelopeStep(fPitchEnv, shape);
            factor = std::exp(value * fPitchEnvDepth * kLn2);
        }
        fPitchEnvLast = pitch[7];
    }

    if (!fModEnvOn)
        std::fill(std::begin(modEnv), std::end(modEnv), 1.0f);
    else
    {
        const cAEEnvelopeShape shape = envelopeShapeSnapshot(slot.fModEnvShape);
        for (float& value : modEnv)
            value = envelopeStep(fModEnv, shape);
    }

    float g = fFadeLevel;
    if (g == 0.0f)
    {
        std::fill(std::begin(amp), std::end(amp), 0.0f);
        return false;
    }
    const float killStep = slot.fKillStep;
    const float releaseStep = slot.fReleaseStep * fReleaseFadeScale;
    // One tick of two samples of the running fade: the kill fade is linear, the release fade follows g².
    const auto fadeTick = [&]() noexcept {
        float factor = 1.0f;
        if (fKillFade)
        {
            g = std::max(0.0f, g - killStep);
            factor = g;
        }
        else if (fReleaseFade)
        {
            g = std::max(0.0f, g - releaseStep);
            factor = g * g;
        }
        fFadeLevel = g;
        return factor;
    };

    if (!fAmpEnvOn)
    {
        if (!fKillFade && !fReleaseFade)
        {
            std::fill(std::begin(amp), std::end(amp), 1.0f);
            ampIsOne = true;
        }
        else
            for (float& value : amp)
                value = fadeTick();
        return true;
    }

    // The voice's own attack rate goes into a copy of the shape; the slot's shape stays as its writer left it.
    cAEEnvelopeShape shape = envelopeShapeSnapshot(slot.fAmpEnvShape);
    shape.fRates[0] = fAmpAttackRate;
    int32_t decayStart = slot.fAmpDecayStartStage;
    if (decayStart < 0)
    {
        decayStart = decayStartStage(shape.fLevels);
        slot.fAmpDecayStartStage = decayStart;
    }
    for (float& out : amp)
    {
        if (fAmpEnvDelay > 0)
        {
            --fAmpEnvDelay;
            out = 0.0f;
            continue;
        }
        const float factor = fadeTick();
        float e = 0.0f;
        float phase = 0.0f;
        int32_t stage = 0;
        envelopeStep(fAmpEnv, shape.fStageCount, shape.fLoopStart, shape.fLoopEnd, shape.fTimeScale, shape.fLevels,
                     shape.fRates, shape.fCurves, e, phase, stage);
        fAmpEnvHeld = stage >= decayStart ? e : shape.fLevels[decayStart];
        out = factor * e;
    }
    if (fReleaseFade && g == 0.0f)
        fKillFade = true;
    return true;
}

void cAEVoice::RouteOutput(int32_t output, float* const* channels, int32_t channelCount, const float* scratch,
                           uint32_t* silentFlags) noexcept
{
    const cAEKPSlotParams& slot = *fSlotParams;
    const auto valid = [channelCount](int32_t channel) { return channel >= 0 && channel < channelCount; };
    const int32_t first = slot.fOutputChannel[output];
    const int32_t next = slot.fExtraOutputs[output][0];
    if (next == -1)
    {
        if (valid(first))
            clearSilent(silentFlags, first);
        return;
    }
    if (first == -1)
        return;
    if (valid(first))
    {
        addBatch(channels[first], scratch);
        clearSilent(silentFlags, first);
    }
    for (int32_t e = 0; e < kAEMaxExtraOutputs; ++e)
    {
        const int32_t channel = slot.fExtraOutputs[output][e];
        if (channel == -1)
            break;
        if (valid(channel))
        {
            addBatch(channels[channel], scratch);
            clearSilent(silentFlags, channel);
        }
    }
}

void cAEVoice::Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels, float* discard,
                      float* const scratch[4]) noexcept
{
    if (fSlotParams == nullptr)
        return;
    cAEKPSlotParams& slot = *fSlotParams;
    cRZAudioEngine& engine = *fEngine;

    // A rising edge of the slot's note-off mode kills the voices that saw it off.
    const bool killMode = slot.fNoteOffMode;
    if (killMode && !fKillSeen && !fKillFade)
        Kill();
    fKillSeen = killMode;

    const int32_t interval = engine.GetFilterEnvUpdateRate();

    float pitch[8];
    float modEnv[8];
    float amp[32];
    bool ampIsOne = false;
    const bool alive = ComputeEnvelopes(pitch, modEnv, amp, ampIsOne);

    double rate = fRate;
    const float depth = engine.fVibratoDepth;
    if (!fPitchFixed && depth != 0.0f)
    {
        fVibratoRateHz = engine.fVibratoRate;
        fVibratoPhaseStep = fVibratoRateHz * fBatchSeconds;
        const float w = fVibratoShape(fVibratoPhase, fVibratoShapeArg);
        fVibratoPhase += fVibratoPhaseStep;
        // Whole turns at once, so that no step size can keep the wrap busy; a phase that is not a number restarts.
        if (fVibratoPhase >= 1.0f || fVibratoPhase < 0.0f)
            fVibratoPhase -= std::floor(fVibratoPhase);
        if (!(fVibratoPhase >= 0.0f && fVibratoPhase < 1.0f))
            fVibratoPhase = 0.0f;
        rate *= static_cast<double>(std::exp((2.0f * depth * w / 12.0f) * kLn2));
    }

    cAEFilterInputs filterInputs = filterInputsOf(slot);
    const cAEEnvelopeShape filterShape = envelopeShapeSnapshot(slot.fFilterEnvShape);
    filterInputs.fEnvShape = &filterShape;
    const bool filterEnabled = slot.fFilterEnable;
    if (filterEnabled)
        updateFilterSteps(*this, filterInputs, engine.fXModValue, interval);

    cAELayerRenderArgs args;
    args.fPitch = pitch;
    args.fAlive = alive;
    args.fAmp = amp;
    args.fAmpIsOne = ampIsOne;
    // A switch of the tone stage or the filter while the voice sounds renders both paths for one batch and fades
    // between them: changing path at once would jump from the raw to the processed signal.
    const float toneA = slot.fToneLowPass;
    const float toneB = slot.fToneHighPass;
    const bool toneOn = toneA != 1.0f || toneB != 0.0f;
    const bool toneWasOn = fRenderedToneA != 1.0f || fRenderedToneB != 0.0f;
    args.fToneA = toneOn ? toneA : fRenderedToneA;
    args.fToneB = toneOn ? toneB : fRenderedToneB;
    args.fToneFade = toneOn == toneWasOn ? 0 : (toneOn ? 1 : -1);
    fRenderedToneA = toneA;
    fRenderedToneB = toneB;
    args.fDrive = slot.fFilterDrive;
    const bool filterOn = slot.fEnvFiltersEnable && filterEnabled;
    // Switched off, the filter runs one more batch on its last steps.
    args.fFilterOn = filterOn || fRenderedFilterOn;
    args.fFilterFade = filterOn == fRenderedFilterOn ? 0 : (filterOn ? 1 : -1);
    fRenderedFilterOn = filterOn;
    args.fFilterType = filterTypeOf(filterInputs.fType);
    args.fVoice = this;
    args.fInterval = interval;
    args.fEqOn = fEqOn;
    args.fEqBank = &fEqBanks[0];
    args.fEqEnv = modEnv;

    const float level = slot.fLevel;
    // A lane mixes straight into its channel, or into a zeroed scratch buffer when it has further outputs.
    const auto laneBuffer = [&](int32_t output, float* scratchBuffer) noexcept -> float* {
        if (slot.fExtraOutputs[output][0] != -1)
        {
            std::memset(scratchBuffer, 0, kBatch * sizeof(float));
            return scratchBuffer;
        }
        const int32_t channel = slot.fOutputChannel[output];
        return channel >= 0 && channel < channelCount ? channels[channel] : discard;
    };

    args.fRate = fPitchFixed ? rate : rate * static_cast<double>(slot.fMonoPitchFactor);
    float* const monoOut = laneBuffer(0, scratch[0]);
    if (fMonoLayer.Render(args, fVoiceGain * gainOf(fLayerGains, 0) * level, slot.fMicBalance, monoOut))
        RouteOutput(0, channels, channelCount, scratch[0], silentFlags);

    args.fRate = fPitchFixed ? rate : rate * static_cast<double>(slot.fStereoPitchFactor);
    args.fEqBank = &fEqBanks[fEqSplit ? 1 : 0];
    const float gainRamp = slot.fGainRamp;
    for (int32_t k = 0; k < 4; ++k)
    {
        float* const out[4] = {laneBuffer(1 + 4 * k, scratch[0]), laneBuffer(2 + 4 * k, scratch[1]),
                               laneBuffer(3 + 4 * k, scratch[2]), laneBuffer(4 + 4 * k, scratch[3])};
        const cAEChannelMix& mixA = slot.fChannelMix[2 * k];
        const cAEChannelMix& mixB = slot.fChannelMix[2 * k + 1];
        const float scaleA = gainOf(fLayerGains, 1 + 2 * k) * fVoiceGain * level;
        const float scaleB = gainOf(fLayerGains, 2 + 2 * k) * fVoiceGain * level;
        const float targetsA[4] = {scaleA * mixA.fLeftToLeft, scaleA * mixA.fRightToLeft, scaleA * mixA.fLeftToRight,
                                   scaleA * mixA.fRightToRight};
        const float targetsB[4] = {scaleB * mixB.fLeftToLeft, scaleB * mixB.fRightToLeft, scaleB * mixB.fLeftToRight,
                                   scaleB * mixB.fRightToRight};
        if (fStereoLayers[k].Render(args, targetsA, targetsB, gainRamp, out))
            for (int32_t j = 0; j < 4; ++j)
                RouteOutput(1 + 4 * k + j, channels, channelCount, scratch[j], silentFlags);
    }
}

} // namespace Block
