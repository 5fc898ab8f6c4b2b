/*
 * Reads up to two channels of a batch back through swept delay lines and mixes the result with the
 * input in place. processAudio leads: it reads the parameters once, decides whether the block
 * starts, fades or stops, lets takeInput deal with silence, then has nextSweep work out the
 * batch's targets and runLines apply them sample by sample. The fPrev values carry one batch's
 * targets into the next as the start of its ramps. prepare has to run before the first batch,
 * since it sizes the lines and sets up the limiters.
 */
#include "platform/effects/WobblerBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/ScalarDsp.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// NaN equals no number, so the comparison in applyRates fails once and both frequencies are set.
constexpr float kWobblerUnset = std::numeric_limits<float>::quiet_NaN();
// Tied to a batch of 64 samples: with another kBatchSize the ramps in runLines would no longer
// start next to the previous batch's values.
constexpr float kWobblerRampStep = 1.0f / 64.0f;
// The slow and fast sines start at their trough: no sweep at first.
constexpr float kWobblerStartPhase = 0.75f;

// The cubic read, or the linear one under a sample of delay and while the wet part fades.
inline float wobblerRead(const cModulatedDelayLine& line, float delay, bool linear) noexcept
{
    if (!linear && delay >= 1.0f)
        return line.readCubic(delay);
    return line.readLinear(delay);
}

// One batch's move of a limiter toward value (in control terms).
inline float wobblerLimited(cStepLimiter& limiter, float value) noexcept
{
    // The limiter counts in kUnits per 1.0 of control value, so the value is scaled on the way in
    // and back on the way out.
    return limiter.moveTo(value * cStepLimiter::kUnits) / cStepLimiter::kUnits;
}

void wobblerPrepareLimiter(cStepLimiter& limiter, float sampleRate) noexcept
{
    limiter.snapDistance = 0.016384f;
    limiter.maximumStep = sampleRate * 5e-6f * (1.0f / 64.0f) * cStepLimiter::kUnits;
    // Derived from maximumStep, which therefore has to be set first.
    limiter.coefficient = 1.0f - std::exp(-3.14159265f * limiter.maximumStep / 0.001f);
}

} // namespace

cWobblerBlock::cWobblerBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore), fAppliedRate(kWobblerUnset), fAppliedRate2(kWobblerUnset)
{
    const int32_t historySize = parseFlutterHistorySize(args.fArgument);
    fHistories[0].init(args, historySize, "1", cAudioVizHistory::kModeSignedExtreme, kHistoryMsPerPoint);
    fHistories[1].init(args, historySize, "2", cAudioVizHistory::kModeSignedExtreme, kHistoryMsPerPoint);
    for (cAudioBatchBuffer& buffer : fHistoryBuffers)
    {
        // runLines writes the sweep straight into these buffers, one channel each, so their gain
        // stays at 1.
        buffer.setNumChannels(1);
        buffer.fGain = 1.0f;
    }

    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    // The third argument is the stored position in 0 … 1; the last three are the scale's lowest,
    // highest and middle values. nextSweep takes this scale's maximum, 0.8, as the limit of the
    // sweep.
    createStringParam(fDepth, args, "Depth", Model::makeFloatMeta(11, "%f", 0.2f, 0.0f, 0.8f, 0.4f));
    // A new fast depth and rate start at the middle of their scales: 0.1 and 8 Hz.
    createStringParam(fDepth2, args, "Depth2", Model::makeFloatMeta(11, "%f", 0.5f, 0.0f, 0.2f, 0.1f));
    createStringParam(fRate, args, "Rate", Model::makeFloatMeta(11, "%f", 0.2f, 0.1f, 8.0f, 4.0f));
    createStringParam(fRate2, args, "Rate2", Model::makeFloatMeta(11, "%f", 0.5f, 4.0f, 16.0f, 8.0f));
    createParamWithMeta(fLfoNoise, args, "LfoNoise", 0.0f);
    createParamWithMeta(fLfoNoiseScaler, args, "LfoNoiseScaler", 0.0f);
    createParamWithMeta(fStereoPhase, args, "StereoPhase", 0.0f);
    createParamWithMeta(fMix, args, "Mix", 1.0f);

    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    // Without an observer handle nothing is registered, and the destructor tests the same handle
    // before it removes the listener.
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cWobblerBlock::~cWobblerBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cWobblerBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    fEnable.forgetApplied();
    fAppliedRate = kWobblerUnset;
    fAppliedRate2 = kWobblerUnset;
    fMaxDelay = 0.02f * sampleRate;
    // At 44100 Hz fMaxDelay is 882, which makes a span of 2 * 882 + 1 = 1765 samples, about 40 ms.
    fSpan = 2 * static_cast<int32_t>(fMaxDelay) + 1;
    for (cModulatedDelayLine& line : fLines)
        line.allocate(fSpan);
    for (cModOscillator& oscillator : fOscillators)
    {
        oscillator.shape = &polySineShape;
        oscillator.secondsPerSample = fSecondsPerSample;
        // Set again after secondsPerSample has changed, so that the oscillator keeps its frequency
        // at the new sample rate.
        oscillator.setFrequency(oscillator.frequency);
    }
    fSmoothing.update(10.0f / sampleRate);
    fDelay[0] = 0.0f;
    fDelay[1] = 0.0f;
    fOscillators[2].phase = kWobblerStartPhase;
    fOscillators[3].phase = kWobblerStartPhase;
    restartPhases();
    for (cStepLimiter* limiter : {&fDepthLimiter, &fDepth2Limiter, &fStereoPhaseLimiter, &fNoiseScalerLimiter,
                                  &fMixLimiter, &fGainOnLimiter})
        wobblerPrepareLimiter(*limiter, sampleRate);
    for (cAudioVizHistory& history : fHistories)
        history.setSampleRate(sampleRate);
    // Half a second counted in batches: 344 at 44100 Hz. It is at least 1 because nextSweep
    // divides by it.
    fSwitchLength = std::max(1, static_cast<int32_t>(sampleRate * 0.5f * (1.0f / 64.0f)));
}

void cWobblerBlock::resetState() noexcept
{
    // An idle block needs no reset here: activate sets fActive and then calls this itself.
    if (!fActive)
        return;
    for (cStepLimiter* limiter : {&fDepthLimiter, &fDepth2Limiter, &fStereoPhaseLimiter, &fNoiseScalerLimiter,
                                  &fMixLimiter, &fGainOnLimiter})
        limiter->reset = true;
}

void cWobblerBlock::restartPhases() noexcept
{
    // The second channel's slow sine runs half a cycle behind per unit of StereoPhase; later
    // changes move it by half their size, so both roads give the same offset.
    fOscillators[0].phase = kWobblerStartPhase;
    // With a StereoPhase of 1 this is 0.75 + 0.5 = 1.25, wrapped to 0.25: the second channel
    // starts at its crest while the first is at its trough.
    fOscillators[1].phase = wrapPhase(kWobblerStartPhase + 0.5f * fLastStereoPhase);
    fOscillators[2].phase = kWobblerStartPhase;
    fOscillators[3].phase = kWobblerStartPhase;
}

void cWobblerBlock::restartSwitchRamp(bool depthOn) noexcept
{
    // The sign holds the direction: a negative count rises to 0 while the offset comes in, a
    // positive one falls to 0 while it goes out. At 0 no ramp runs.
    fSwitchRamp = depthOn ? -fSwitchLength : fSwitchLength;
    if (depthOn)
    {
        // runLines ramps from these, so the first batch after the depth comes on starts without
        // leftovers of an earlier sweep.
        fPrevNoise = 0.0f;
        fPrevOffset = 0.0f;
    }
}

float cWobblerBlock::getStereoOffset() const noexcept
{
    return wrapPhase(fOscillators[1].phase - fOscillators[0].phase);
}

void cWobblerBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    for (cModulatedDelayLine& line : fLines)
        line.clear();
    // The smoothed delay glides up again from 0. Limiters, fade and switch ramp are left as they
    // are.
    fDelay[0] = 0.0f;
    fDelay[1] = 0.0f;
    restartPhases();
}

float cWobblerBlock::scaled(Model::cFloatParam& param) noexcept
{
    float position = param.get();
    // Written so that NaN fails the comparison and becomes 0; 1.3 becomes 1 and -0.2 becomes 0.
    position = position >= 0.0f ? std::fmin(position, 1.0f) : 0.0f;
    return param.getMetaData().scale.to(position);
}

cWobblerSettings cWobblerBlock::readSettings() noexcept
{
    cWobblerSettings settings;
    settings.enable = fEnable.get();
    settings.depth = scaled(fDepth);
    settings.depth2 = scaled(fDepth2);
    settings.rate = fRate.get();
    settings.rate2 = fRate2.get();
    // Held to its range 0 … 1: far beyond it the modulated delay leaves the line and what a float holds.
    settings.lfoNoise = std::clamp(fLfoNoise.get(), 0.0f, 1.0f);
    settings.noiseScaler = fLfoNoiseScaler.get();
    settings.stereoPhase = fStereoPhase.get();
    settings.mix = fMix.get();
    return settings;
}

void cWobblerBlock::activate(bool depthOn) noexcept
{
    // Set before resetState, which does nothing while the block is inactive.
    fActive = true;
    // A start ramps from the plain input, as the first one does: the mix and make-up of the last active
    // period would otherwise step the level in the first sample.
    fShare = kFadeBatches;
    fPrevMix = 0.0f;
    fPrevGain = 1.0f;
    resetState();
    fDelay[0] = 0.0f;
    fDelay[1] = 0.0f;
    restartPhases();
    restartSwitchRamp(depthOn);
}

bool cWobblerBlock::takeInput(cAudioBatchBuffer& batch, bool depthOn, bool delayed) noexcept
{
    if (batch.fGain != 0.0f)
    {
        // Marks input as present, so the next silent batch starts a full ring-out again.
        fRingOut = -1;
        if (fInTail)
        {
            // fInTail outlasts the ring-out itself, so input that returns long after the tail has
            // ended still makes the limiters jump and the switch ramp start afresh.
            fInTail = false;
            resetState();
            restartSwitchRamp(depthOn);
        }
        batch.applyLazyGain();
        return true;
    }
    if (fRingOut < 0)
    {
        // Either depth delays the signal, so either keeps the tail.
        if (delayed)
            fRingOut = fSpan;
        else
        {
            fRingOut = 0;
            return false;
        }
    }
    if (fRingOut == 0)
        return false;
    // Counts down by whole batches and stops at 0: with 64 samples a batch, a span of 1765 plays
    // for 28 batches.
    fRingOut = std::max(0, fRingOut - kBatchSize);
    // The lines must take in zeros, and the gain of 0 has to become 1 or the tail read from them
    // would be muted.
    batch.clearChannelsFrom(0);
    batch.fGain = 1.0f;
    fInTail = true;
    return true;
}

void cWobblerBlock::applyRates(const cWobblerSettings& settings) noexcept
{
    if (!(settings.rate == fAppliedRate))
    {
        fAppliedRate = settings.rate;
        // Scaled only when the stored position has moved; the phases run on, so a new rate does
        // not make the sweep jump.
        const float hz = scaled(fRate);
        fOscillators[0].setFrequency(hz);
        fOscillators[1].setFrequency(hz);
    }
    if (!(settings.rate2 == fAppliedRate2))
    {
        fAppliedRate2 = settings.rate2;
        const float hz = scaled(fRate2);
        fOscillators[2].setFrequency(hz);
        fOscillators[3].setFrequency(hz);
    }
}

void cWobblerBlock::followStereoPhase(float stereoPhase) noexcept
{
    if (stereoPhase == fLastStereoPhase)
        return;
    // At 0 the phases are made equal outright, which drops any rounding gathered by earlier moves.
    // Otherwise a move from 0.2 to 0.6 shifts the phase by 0.2.
    if (stereoPhase == 0.0f)
        fOscillators[1].phase = fOscillators[0].phase;
    else
        fOscillators[1].phase = wrapPhase(fOscillators[1].phase + 0.5f * (stereoPhase - fLastStereoPhase));
    fLastStereoPhase = stereoPhase;
}

cWobblerBlock::cSweep cWobblerBlock::nextSweep(const cWobblerSettings& settings, float d1, float d2, float s) noexcept
{
    cSweep sweep;
    sweep.d1 = d1;
    sweep.d2 = d2;
    // Noise offset, ramped in or out over half a second after the slow depth switches.
    sweep.limit = fDepth.getMetaData().scale.max;
    float noise = settings.lfoNoise * s;
    float switchShare = 1.0f;
    if (fSwitchRamp < 0)
    {
        // Read before the count moves, so a ramp in starts at a share of 0. The ramp out moves
        // first and so ends on 0.
        switchShare = static_cast<float>(fSwitchRamp + fSwitchLength) / static_cast<float>(fSwitchLength);
        ++fSwitchRamp;
    }
    else if (fSwitchRamp > 0)
    {
        --fSwitchRamp;
        switchShare = static_cast<float>(fSwitchRamp) / static_cast<float>(fSwitchLength);
    }
    noise *= switchShare;
    sweep.noise = noise;
    // Centres the slow sweep in the room its depth leaves free: with d1 0.4, limit 0.8 and s 1 the
    // offset is 0.2, and the sweep runs from 0.2 to 0.6.
    sweep.offset = (sweep.limit - d1) * 0.5f * switchShare * s;
    sweep.noNoise = fSwitchRamp == 0 && (s == 0.0f || d1 == 0.0f);

    const float mix = wobblerLimited(fMixLimiter, settings.mix);
    const float gainOn = fGainOnLimiter.moveTo(d1 + d2 > 0.0f ? cStepLimiter::kUnits : 0.0f) / cStepLimiter::kUnits;
    // A triangle over the mix: nothing at 0 and 1, the full 3 dB at 0.5, 1.5 dB at 0.25. Equal
    // halves of two unrelated signals add up about 3 dB quieter than either. With both depths at
    // 0, gainOn takes the gain away.
    const float db = mix < 0.5f ? fMakeUpDb * gainOn * 2.0f * mix : fMakeUpDb * gainOn * (2.0f - 2.0f * mix);
    sweep.mix = mix;
    sweep.gain = std::pow(10.0f, db / 20.0f);
    return sweep;
}

void cWobblerBlock::runLines(cAudioBatchBuffer& batch, int32_t channels, const cSweep& sweep, int32_t shareFrom,
                             int32_t shareTo) noexcept
{
    const float d1 = sweep.d1;
    const float d2 = sweep.d2;
    const float limit = sweep.limit;
    const float pole = fSmoothing.pole;
    // One extra sample keeps the settled delay at 1 or more while a depth is on, where wobblerRead
    // can use the cubic read.
    const float delayBias = d1 != 0.0f || d2 != 0.0f ? 1.0f : 0.0f;
    const float span = static_cast<float>(fSpan);
    const bool fading = shareFrom < kFadeBatches || shareTo < kFadeBatches;
    // The wet part follows the share: with a mix of 0.5, going from 10 to 9 batches takes it from
    // 0.5 to 0.45.
    const float fadeFrom = fPrevMix * static_cast<float>(shareFrom) / static_cast<float>(kFadeBatches);
    const float fadeTo = fPrevMix * static_cast<float>(shareTo) / static_cast<float>(kFadeBatches);
    const float shareStart = static_cast<float>(shareFrom) / static_cast<float>(kFadeBatches);
    const float shareEnd = static_cast<float>(shareTo) / static_cast<float>(kFadeBatches);

    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        // Falls to exactly 0 on the last sample, so the batch ends on its own targets, from which
        // the next one starts.
        const float k = static_cast<float>(kBatchSize - 1 - i) * kWobblerRampStep;
        float noiseK = 0.0f;
        float offsetK = 0.0f;
        if (!sweep.noNoise)
        {
            noiseK = sweep.noise + (fPrevNoise - sweep.noise) * k;
            // Noise is weighted by d1 + limit, so a full noise of 1 pushes the sweep against its
            // upper limit.
            offsetK = sweep.offset + (fPrevOffset - sweep.offset) * k + (d1 + limit) * noiseK;
        }
        const float mixK = sweep.mix + (fPrevMix - sweep.mix) * k;
        const float gainK = sweep.gain + (fPrevGain - sweep.gain) * k;
        const float wetK = fadeTo + (fadeFrom - fadeTo) * k;
        // The make-up gain belongs to the effect: it fades with the wet part, so the fade ends on the plain
        // input instead of stepping down from the made-up level when the block stops.
        const float fadeGainK = 1.0f + (gainK - 1.0f) * (shareEnd + (shareStart - shareEnd) * k);

        for (int32_t c = 0; c < channels; ++c)
        {
            const float v1 = fOscillators[c].step();
            const float v2 = fOscillators[2 + c].step();
            // Sines are moved from -1 … 1 to 0 … 1 before scaling. With depths 0.4 and 0.1, both
            // sines at their crest and no offset, a is 0.4 and b 0.5; at a span of 1765 the delay
            // heads for 882.5 + 1 = 883.5 samples.
            const float a = std::clamp((v1 + 1.0f) * 0.5f * d1 + offsetK, 0.0f, limit);
            const float b = std::clamp((v2 + 1.0f) * 0.5f * d2 + a, 0.0f, 1.0f);
            fDelay[c] = flushTiny(pole * fDelay[c] + (1.0f - pole) * (b * span + delayBias));

            cModulatedDelayLine& line = fLines[c];
            // Kept because the output overwrites this slot. It goes into the line before the read,
            // so the line already holds the current sample.
            const float x = batch.fChannels[c][i];
            line.write(x);
            fHistoryBuffers[c].fChannels[0][i] =
                std::clamp(v2 * d2 + std::clamp(v1 * d1 + noiseK, -limit, limit), -1.0f, 1.0f);

            if (!fading)
            {
                const float r = wobblerRead(line, fDelay[c], false);
                batch.fChannels[c][i] = gainK * ((1.0f - mixK) * x + mixK * r);
            }
            else
            {
                const float r = wobblerRead(line, fDelay[c], true);
                batch.fChannels[c][i] = fadeGainK * (r * wetK + x * (1.0f - wetK));
            }
        }
    }
}

void cWobblerBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    const cWobblerSettings settings = readSettings();
    // Only a running wobble has a wet part to fade. Switched off, it fades out over kFadeBatches; switched on
    // again before the fade ended, it fades back in from where the fade had come to.
    const bool on = settings.enable >= 0.5f;
    // The batch passes through untouched once the block is idle or its fade has reached 0.
    if (!on && (!fActive || fShare == 0))
    {
        fActive = false;
        fFadeOut = 0;
        return;
    }

    // Needed before activate, which picks the direction of the switch ramp from the slow depth.
    const float d1 = wobblerLimited(fDepthLimiter, settings.depth);
    const float d2 = wobblerLimited(fDepth2Limiter, settings.depth2);
    const float s = wobblerLimited(fNoiseScalerLimiter, settings.noiseScaler);
    const bool depthOn = d1 != 0.0f;
    if (!fActive)
        activate(depthOn);
    // A running ramp is not interrupted. After activate the count is never 0, so the ramp is not
    // started twice.
    if (depthOn != fPrevDepthOn && fSwitchRamp == 0)
        restartSwitchRamp(depthOn);
    // After the input falls silent the lines are played out on zeros.
    if (!takeInput(batch, depthOn, depthOn || d2 != 0.0f))
        return;

    applyRates(settings);
    followStereoPhase(wobblerLimited(fStereoPhaseLimiter, settings.stereoPhase));
    const cSweep sweep = nextSweep(settings, d1, d2, s);
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    // Cannot go below 0, since an off block with a share of 0 has returned above. Switched on
    // again at a share of 4, it climbs through 5 back to 10.
    const int32_t shareTo = on ? std::min(fShare + 1, kFadeBatches) : fShare - 1;
    runLines(batch, channels, sweep, fShare, shareTo);
    fShare = shareTo;
    fFadeOut = on ? 0 : fShare;
    fHistories[0].process(fHistoryBuffers[0]);
    // With a single channel the second history shows the first channel's sweep, as its own buffer
    // was not written.
    fHistories[1].process(fHistoryBuffers[channels >= 2 ? 1 : 0]);
    // Stored only after runLines, which still needed the old values as the start of its ramps. A
    // batch that returned early leaves them unchanged.
    fPrevNoise = sweep.noise;
    fPrevOffset = sweep.offset;
    fPrevMix = sweep.mix;
    fPrevGain = sweep.gain;
    fPrevDepthOn = depthOn;
}

pBlock createWobblerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createWobblerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cWobblerBlock>(args);
}

} // namespace Block
