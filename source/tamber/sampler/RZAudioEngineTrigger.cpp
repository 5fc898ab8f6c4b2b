// Starting a drum sampler voice: the residency check, voice stealing by a
// loudness-and-crowding score, and the set-up of the voice's identity, rate,
// envelopes, EQ and layer players. Audio thread only.

#include <algorithm>
#include <cmath>

#include "tamber/samples/AESampleDataSupplier.h"
#include "tamber/sampler/RZAudioEngine.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

iAESampleDataSupplier* supplierAt(const tAESampleSlot& samples, int32_t channel)
{
    return channel < static_cast<int32_t>(samples.size()) ? samples[static_cast<size_t>(channel)] : nullptr;
}

float gainAt(const std::vector<float>& gains, int32_t channel)
{
    return channel < static_cast<int32_t>(gains.size()) ? gains[static_cast<size_t>(channel)] : 0.0f;
}

// The rate of an envelope's first stage from a time-curve value: 7 s at 1, ticking every `interval` samples.
float attackRate(float x, float sampleRate, float interval)
{
    const float seconds = 7.0f * (x * x * 0.35f) / ((x * x * -0.3f + 1.0f) + -0.35f);
    const float steps = seconds * sampleRate / interval;
    return steps < 0.01f ? 100.0f : 1.0f / steps;
}

// Effective rate of a player: source frames per output sample, at most 16.
double effectiveRate(double rate, const cAELayerPlayer& player)
{
    const double scaled = player.fSupplier != nullptr ? rate * player.fSupplier->GetSampleRate() * player.fInvSampleRate
                                                      : rate;
    return std::min(scaled, 16.0);
}

/** The vibrato phase at the host position, so that voices share one vibrato: 0 up to 1. */
float vibratoPhase(float rateHz, float tempo, float position)
{
    const float seconds = tempo > 0.0f ? position * 60.0f / (tempo * 1920.0f) : 0.0f;
    float phase = rateHz * seconds;
    phase -= std::floor(phase);
    if (phase < 0.0f)
        phase += 1.0f;
    if (phase >= 1.0f)
        phase -= 1.0f;
    return phase;
}

/** The voice's note, slot and gains; every envelope and layer off until the steps below set them. */
void setIdentity(cAEVoice& v, float nv, float gain, int32_t slotIndex, int32_t stroke, int32_t stealGroup,
                 int32_t chokeGroup, cAEKPSlotParams& p, const std::vector<float>& channelGains, eAENoteKind kind)
{
    v.fKitPieceIndex = slotIndex;
    v.fStrokeIndex = stroke;
    v.fVelocity = nv;
    v.fStealGroupIndex = stealGroup;
    v.fChokeGroup = chokeGroup;
    v.fKillSeen = p.fNoteOffMode;
    v.fSlotParams = &p;
    v.fKillFade = false;
    v.fReleaseFade = false;
    v.fFadeLevel = 1.0f;
    v.fVoiceGain = gain;
    v.fLayerGains = &channelGains;
    // A pedal noise plays at its own pitch: no bend, no slot pitch factors.
    v.fPitchFixed = kind == eAENoteKind::kPedalNoise;
    v.fTriggerKind = static_cast<int32_t>(kind);
    v.fPitchEnvOn = false;
    v.fModEnvOn = false;
    v.fEqOn = false;
    v.fEqSplit = false;
    v.fAmpEnvOn = false;
}

/** Raises or lowers the voice gain with the key (the stroke index), unless the key-to-volume setting is neutral. */
void applyKeyToVolume(cAEVoice& v, const cAEKPSlotParams& p)
{
    if (p.fKeyToVolume != 0.5f)
        v.fVoiceGain *= std::pow(10.0f, (p.fKeyToVolume - 0.5f) * 0.05f * static_cast<float>(v.fStrokeIndex - 60));
}

/** The pitch envelope, copied from the reference voice or started afresh; the pitch factor the layers start at. */
float startPitchEnvelope(cAEVoice& v, const cAEKPSlotParams& p, float nv, int32_t d, const cAEVoice* reference)
{
    float pe = 1.0f;
    if (reference != nullptr)
    {
        v.fPitchEnvDepth = reference->fPitchEnvDepth;
        pe = reference->fPitchEnvLast;
        v.fPitchEnv = reference->fPitchEnv;
    }
    else
    {
        const float sensed = p.fPitchEnvOffset >= 0.0f ? nv : 1.0f - nv;
        const float depth = (sensed - 1.0f) * p.fPitchEnvVelSens + 1.0f;
        // A depth that is not a number would make every pitch factor of the voice NaN: no envelope pitch instead.
        v.fPitchEnvDepth = std::isfinite(depth) ? depth : 0.0f;
        v.fPitchEnvDelay = d / 8;
        v.fPitchEnv.start(p.fPitchEnvShape.fLevels[0]);
    }
    v.fPitchEnvOn = true;
    return pe;
}

/**
 * Designs the voice's EQ bands at the pitch of the layers they filter: bank 0 at the mono layer's, bank 1 (only
 * when the two pitch factors differ) at the stereo layers'.
 */
void designEq(cAEVoice& v, const cAEKPSlotParams& p, double rate, float sampleRate)
{
    v.fEqOn = true;
    const double k = rate / static_cast<double>(sampleRate);
    double k1 = k;
    double k2 = k;
    if (!v.fPitchFixed)
    {
        k1 = k * p.fMonoPitchFactor;
        if (p.fMonoPitchFactor != p.fStereoPitchFactor)
        {
            v.fEqSplit = true;
            k2 = k * p.fStereoPitchFactor;
        }
    }
    for (int32_t b = 0; b < kAEEqBands; ++b)
    {
        const float frequency = p.fEqBandFreq[b];
        const bool on = frequency > 0.0f;
        for (int32_t bank = 0; bank < 2; ++bank)
        {
            cAEEqBank& eq = v.fEqBanks[bank];
            eq.fBandOn[b] = on && (bank == 0 || v.fEqSplit);
            if (!eq.fBandOn[b])
                continue;
            const float bandGain = p.fEqBandGain[b];
            eq.fBandGain[b] = bandGain;
            eq.fBandGainApplied[b] = bandGain;
            const double normalised = std::clamp(frequency * (bank == 0 ? k1 : k2), 0.0, 0.5);
            biquadDesign(eq.fBands[b], kBiquadPeakingDb, static_cast<float>(normalised), p.fEqBandQ[b], bandGain);
        }
    }
}

/** The EQ's modulation envelope, copied from the reference voice or started afresh. */
void startModEnvelope(cAEVoice& v, const cAEKPSlotParams& p, const cAEVoice* reference)
{
    v.fModEnvOn = true;
    if (reference != nullptr)
        v.fModEnv = reference->fModEnv;
    else
        v.fModEnv.start(p.fModEnvShape.fLevels[0]);
}

/** The amplitude envelope, copied from the reference voice or started afresh with its attack rate. */
void startAmpEnvelope(cAEVoice& v, const cAEKPSlotParams& p, float nv, int32_t d, const cAEVoice* reference,
                      float sampleRate)
{
    if (reference != nullptr)
        v.fAmpEnv = reference->fAmpEnv;
    else
    {
        v.fAmpEnvDelay = d / 2;
        v.fAmpEnv.start(p.fAmpEnvShape.fLevels[0]);
        const float x = std::clamp((1.0f - nv) * p.fAmpVelToAttack + p.fAmpAttack, 0.0f, 1.0f);
        v.fAmpAttackRate = attackRate(x, sampleRate, 2.0f);
        v.fAmpEnvHeld = 1.0f;
    }
    v.fAmpEnvOn = true;
}

/** The filter envelope and its amount, copied from the reference voice or started afresh; its attack rate. */
void startFilterEnvelope(cAEVoice& v, const cAEKPSlotParams& p, float nv, const cAEVoice* reference,
                         float sampleRate, float updateInterval)
{
    if (reference != nullptr)
    {
        v.fFilterEnv = reference->fFilterEnv;
        v.fFilterEnvAmount = reference->fFilterEnvAmount;
    }
    else
    {
        v.fFilterEnv.start(p.fFilterEnvShape.fLevels[0]);
        v.fFilterEnvAmount = p.fFilterEnvEnable ? (nv - 1.0f) * p.fFilterEnvVelToAmount + 1.0f : 0.0f;
    }
    const float x = std::clamp((1.0f - nv) * p.fFilterEnvVelToAttack + p.fFilterEnvAttack, 0.0f, 1.0f);
    v.fFilterAttackRate = attackRate(x, sampleRate, updateInterval);
}

/** The mono layer's player on channel 0, at the mono pitch and the voice's gain. */
void startMonoLayer(cAEVoice& v, const cAEKPSlotParams& p, double rate, float pe, const tAESampleSlot& samples,
                    const std::vector<float>& channelGains, int32_t d)
{
    const double rate0 = v.fPitchFixed ? rate : rate * p.fMonoPitchFactor * pe;
    cAEMonoLayer& mono = v.fMonoLayer;
    mono.fPlayer.fGain = v.fVoiceGain * gainAt(channelGains, 0) * p.fLevel;
    mono.fPlayer.fBalance = p.fMicBalance;
    mono.fFilter = cAEFilterState{};
    mono.fEq = cAEEqState{};
    mono.fPlayer.TakeSupplier(supplierAt(samples, 0));
    mono.fPlayer.StartAt(effectiveRate(rate0, mono.fPlayer), d);
}
} // namespace

bool cRZAudioEngine::TriggerLayer(float velocity, float gain, double rate, const cAEKeymapRecord& entry,
                                  cAEKPSlotParams& slot, const tAESampleSlot& samples,
                                  const std::vector<float>& channelGains, int32_t timeStamp, cAEVoice* reference,
                                  int32_t mode, const cAELayerRef& layer) noexcept
{
    bool missing = false;
    for (int32_t c = 0; c < kKPSlotPlayers; ++c)
    {
        iAESampleDataSupplier* supplier = supplierAt(samples, c);
        if (supplier == nullptr || !slot.playerEnabled(c))
            continue;
        if (!supplier->IsRangeReady(0, kAESampleHeadFrames))
        {
            supplier->RequestRange(2, 0, kAESampleHeadFrames);
            missing = true;
        }
    }
    if (missing)
        return false;

    const bool started = AllocateAndStartVoice(velocity, gain, rate, entry, slot, samples, channelGains, timeStamp,
                                               reference, static_cast<eAENoteKind>(mode), layer);
    if (started && gTraceFlag && storeFloat(fTraceFilenamesId) != 0.0f)
        for (int32_t c = 0; c < kKPSlotPlayers; ++c)
            if (iAESampleDataSupplier* supplier = supplierAt(samples, c); supplier != nullptr && slot.playerEnabled(c))
            {
                trace("Sampler Trig: %s", supplier->GetName().c_str());
                break;
            }
    return started;
}

bool cRZAudioEngine::AllocateAndStartVoice(float velocity, float gain, double rate, const cAEKeymapRecord& entry,
                                           cAEKPSlotParams& slot, const tAESampleSlot& samples,
                                           const std::vector<float>& channelGains, int32_t timeStamp,
                                           cAEVoice* reference, eAENoteKind kind, const cAELayerRef& layer) noexcept
{
    // A player at a rate that is not a positive number never moves on and its voice never ends: such a note
    // starts nothing, and steals nothing either.
    if (!(std::isfinite(rate) && rate > 0.0))
        return false;
    cAEVoicePool& pool = *fVoicePool;
    const int32_t voices = std::min(pool.fVoiceCount, static_cast<int32_t>(pool.fVoices.size()));
    const auto countSounding = [&] {
        int32_t sounding = 0;
        for (int32_t i = 0; i < voices; ++i)
        {
            cAEVoice& voice = *pool.fVoices[static_cast<size_t>(i)];
            if (IsVoiceActive(voice) && !voice.fKillFade)
                ++sounding;
        }
        return sounding;
    };

    // Steal while the spread of scores exceeds what the number of sounding voices allows: 80 dB at fMinActive,
    // 0 at fMaxActive. With both equal, steal until fewer than fMinActive sound.
    int32_t sounding = countSounding();
    while (sounding >= pool.fMinActive)
    {
        float lowest = 0.0f;
        float highest = 0.0f;
        const int32_t victim =
            ChooseVoiceToSteal(pool, false, entry.fSlotIndex, entry.fStrokeTypeIndex, lowest, highest);
        if (victim < 0)
            break;
        if (pool.fMaxActive != pool.fMinActive)
        {
            const float allowed = static_cast<float>(pool.fMaxActive - sounding) *
                                  (80.0f / static_cast<float>(pool.fMaxActive - pool.fMinActive));
            if (highest - lowest < allowed)
                break;
        }
        pool.fVoices[static_cast<size_t>(victim)]->Kill();
        sounding = countSounding();
    }

    cAEVoice* chosen = nullptr;
    for (int32_t i = 0; i < voices && chosen == nullptr; ++i)
        if (!IsVoiceActive(*pool.fVoices[static_cast<size_t>(i)]))
            chosen = pool.fVoices[static_cast<size_t>(i)].get();
    if (chosen == nullptr)
    {
        float lowest = 0.0f;
        float highest = 0.0f;
        const int32_t fading = ChooseVoiceToSteal(pool, true, entry.fSlotIndex, entry.fStrokeTypeIndex, lowest, highest);
        // Every voice sounds and none fades out: the note is dropped.
        if (fading < 0)
            return false;
        // The fading voice finishes its fade in a free release voice while the new note takes its place; restarted
        // in place, it would jump from its level to the new note's. Without a free release voice it restarts.
        std::unique_ptr<cAEVoice>& taken = pool.fVoices[static_cast<size_t>(fading)];
        for (size_t spare = kAEVoiceCount; spare < pool.fVoices.size(); ++spare)
            if (!IsVoiceActive(*pool.fVoices[spare]))
            {
                std::swap(taken, pool.fVoices[spare]);
                break;
            }
        chosen = taken.get();
    }
    const int32_t chokeGroup = kind == eAENoteKind::kPedalDown ? kAESustainChokeGroup : entry.fGroup;
    StartVoice(*chosen, velocity, gain, rate, entry.fSlotIndex, entry.fStrokeTypeIndex, entry.fVoiceStealingGroup,
               chokeGroup, slot, samples, channelGains, timeStamp, reference, kind, layer);
    return true;
}

void cRZAudioEngine::StartVoice(cAEVoice& v, float nv, float gain, double rate, int32_t slotIndex, int32_t stroke,
                                int32_t stealGroup, int32_t chokeGroup, cAEKPSlotParams& p,
                                const tAESampleSlot& samples, const std::vector<float>& channelGains,
                                int32_t timeStamp, cAEVoice* reference, eAENoteKind kind,
                                const cAELayerRef& layer) noexcept
{
    const int32_t d = std::max(0, timeStamp);
    setIdentity(v, nv, gain, slotIndex, stroke, stealGroup, chokeGroup, p, channelGains, kind);

    v.fBaseRate = rate;
    v.fRate = v.fPitchFixed ? rate : v.fBendRatio * rate;
    v.fFilterFirstBatch = true;
    // A new note starts in the slot's current tone and filter state, with no fade.
    v.fRenderedToneA = p.fToneLowPass;
    v.fRenderedToneB = p.fToneHighPass;
    v.fRenderedFilterOn = p.fEnvFiltersEnable && p.fFilterEnable;

    const float tempo = storeFloat(fHostTempoId);
    v.fVibratoPhase = vibratoPhase(fVibratoRate, tempo, tempo > 0.0f ? storeFloat(fHostPositionId) : 0.0f);
    v.fStackRef = layer;
    applyKeyToVolume(v, p);

    // Envelopes and EQ: a reference voice (a release following its note) hands its envelopes on.
    float pe = 1.0f;
    if (p.fEnvFiltersEnable)
    {
        if (p.fPitchEnvEnable)
            pe = startPitchEnvelope(v, p, nv, d, reference);
        if (p.fEqEnable)
        {
            designEq(v, p, rate, fSampleRate);
            if (p.fEqEnvEnable != 0.0f)
                startModEnvelope(v, p, reference);
        }
        if (p.fAmpEnvEnable)
            startAmpEnvelope(v, p, nv, d, reference, fSampleRate);
        if (p.fFilterEnable)
            startFilterEnvelope(v, p, nv, reference, fSampleRate, static_cast<float>(GetFilterEnvUpdateRate()));
    }

    if (p.playerEnabled(0))
        startMonoLayer(v, p, rate, pe, samples, channelGains, d);
    StartStereoLayers(v, p, rate, pe, samples, channelGains, d);
    v.fActive = true;
}

void cRZAudioEngine::StartStereoLayers(cAEVoice& v, const cAEKPSlotParams& p, double rate, float pe,
                                       const tAESampleSlot& samples, const std::vector<float>& channelGains,
                                       int32_t d) noexcept
{
    const double stereoRate = v.fPitchFixed ? rate : rate * pe * p.fStereoPitchFactor;
    for (int32_t j = 1; j <= 4; ++j)
    {
        const bool leftOn = p.playerEnabled(2 * j - 1);
        const bool rightOn = p.playerEnabled(2 * j);
        if (!leftOn && !rightOn)
            continue; // a layer whose two channels are off is left as it was
        const cAEChannelMix& leftMix = p.fChannelMix[2 * j - 2];
        const cAEChannelMix& rightMix = p.fChannelMix[2 * j - 1];
        const float scale = v.fVoiceGain * p.fLevel;
        const float leftGain = gainAt(channelGains, 2 * j - 1) * scale;
        const float rightGain = gainAt(channelGains, 2 * j) * scale;
        const float leftGains[4] = {leftGain * leftMix.fLeftToLeft, leftGain * leftMix.fRightToLeft,
                                    leftGain * leftMix.fLeftToRight, leftGain * leftMix.fRightToRight};
        const float rightGains[4] = {rightGain * rightMix.fLeftToLeft, rightGain * rightMix.fRightToLeft,
                                     rightGain * rightMix.fLeftToRight, rightGain * rightMix.fRightToRight};
        StartStereoLayer(stereoRate, v.fStereoLayers[j - 1], leftOn ? supplierAt(samples, 2 * j - 1) : nullptr,
                         rightOn ? supplierAt(samples, 2 * j) : nullptr, d, leftGains, rightGains);
    }
}

void cRZAudioEngine::StartStereoLayer(double rate, cAEStereoLayer& layer, iAESampleDataSupplier* left,
                                      iAESampleDataSupplier* right, int32_t delay, const float (&gL)[4],
                                      const float (&gR)[4]) noexcept
{
    layer.ClearStates();
    layer.fPlayerA.TakeSupplier(left);
    layer.fPlayerA.StartAt(effectiveRate(rate, layer.fPlayerA), delay);
    layer.fPlayerB.TakeSupplier(right);
    layer.fPlayerB.StartAt(effectiveRate(rate, layer.fPlayerB), delay);
    const float gains[8] = {gL[0], gL[1], gR[0], gR[1], gL[2], gL[3], gR[2], gR[3]};
    std::copy(std::begin(gains), std::end(gains), layer.fGains);
}

} // namespace Block
