/*
 * Mixes the input with up to eight delayed copies of itself per channel, each read from that
 * channel's delay line at a delay moved by an oscillator that both channels share. Each batch
 * passes the enable fade and the silence check, then the parameter steps, which leave targets and
 * weights in members, and last the sample loop, which reads them. The voice step has to run before
 * the other parameter steps: a restart there changes the voice count and makes them forget what
 * they applied, so they recompute in the same batch. A voice change fades the wet path out first,
 * while a reset or switching on starts at once on emptied lines.
 */
#include "platform/effects/ChorusBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/ScalarDsp.h"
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
// Share of the depth change still to go per remaining sample in runVoices: with k samples left,
// k/64 of the way from the previous depth is left.
constexpr float kChorusRampStep = 1.0f / 64.0f;
// Time over which a restart fades the wet path out and back in, a cut switches and a StereoWidth moves.
constexpr float kChorusFadeSeconds = 0.01f;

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

    // These two keys are used by id: readSettings reads XMod from the store for each processed
    // batch, and objectChanged compares against the reset counter's id.
    fXModId = findOrCreateParam(fStore, "XMod", 0.0f, false);
    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    // Without an observer handle the block does not listen, so a counter change cannot restart it;
    // the destructor tests the same handle before it removes the listener.
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cChorusBlock::~cChorusBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

// Sizes and coefficients are all derived from the rate here, so this has to run before the first
// batch. At 48 kHz the base delay is about 624 samples, the depth range about 480, and each line
// gets room for their sum plus one, about 1105 samples.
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
    // runVoices glides the mixer gains on every second sample only, so the 20 Hz pole is computed
    // against half the sample rate.
    cOnePoleCoefficients gainGlide;
    gainGlide.update(20.0f / (sampleRate * 0.5f));
    fMixer.setGlidePole(gainGlide.pole);
    fDepthLimiter.snapDistance = 0.016384f;
    // At 48 kHz this is 7.5 samples of delay, expressed in the limiter's kUnits scale.
    // processAudio multiplies the target by kUnits and divides the result by it, so both places
    // have to keep the same scale.
    fDepthLimiter.maximumStep = sampleRate * 0.01f * (1.0f / 64.0f) * cStepLimiter::kUnits;
    fDepthLimiter.coefficient = 1.0f - std::exp(-3.14159265f * fDepthLimiter.maximumStep / 0.05f);
    fSwitch.prepare(sampleRate);
    for (cControlRamp* ramp : {&fWetFade, &fLowCutFade, &fHighCutFade})
        ramp->setLength(kChorusFadeSeconds, sampleRate);
    fFadeLength = std::max(1, static_cast<int32_t>(kChorusFadeSeconds * sampleRate + 0.5f));
    fLinesEmpty = true;
    fGainsJump = true;
}

// The depth limiter is told to restart only while the block is active. Lines and cuts are scanned
// and emptied only if one of them holds a non-finite value, so an ordinary call leaves the sound
// in them alone.
void cChorusBlock::resetState() noexcept
{
    if (fActive)
        fDepthLimiter.reset = true;
    // A sample that was no number stays in the wet cuts' memory for good (and in the lines for their length),
    // and every later batch would be dropped with it: the wet path starts again empty.
    bool clean = true;
    for (const cWetFilter& filter : fWetFilters)
        clean = clean && std::isfinite(filter.highCut.output) && std::isfinite(filter.lowCut.input) &&
                std::isfinite(filter.lowCut.output);
    for (const cModulatedDelayLine& line : fLines)
        clean = clean && allFinite(line.samples.data(), line.samples.size());
    if (clean)
        return;
    for (cModulatedDelayLine& line : fLines)
        line.clear();
    for (cWetFilter& filter : fWetFilters)
    {
        filter.highCut.reset();
        filter.lowCut.reset();
    }
}

// Nothing is emptied here unless a value is non-finite: setting fLinesEmpty makes applyVoices
// clear the lines and restart the voices in the next processed batch.
void cChorusBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    fVoices.forgetApplied();
    fLinesEmpty = true;
    resetState();
}

cChorusSettings cChorusBlock::readSettings() noexcept
{
    cChorusSettings settings;
    settings.voices = fVoices.get();
    settings.rate = fRate.get();
    settings.depth = fDepth.get();
    // XMod pushes Mix by the amount in XMod2Mix. The result may lie outside 0 to 1; applyMix
    // clamps it.
    settings.mix = crossModPushed(fMix.get(), fXMod2Mix.get(), fStore->getFloat(fXModId));
    settings.filterLo = fFilterLo.get();
    settings.filterHi = fFilterHi.get();
    settings.alternate = fAlternate.get() >= 0.5f;
    settings.stereoWidth = fStereoWidth.get();
    return settings;
}

// Returns whether the batch has to be processed. fRingOut is -1 while signal arrives, then counts
// the samples left to play out, and stays 0 once the lines have run empty. A zero fGain marks a
// silent batch.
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
        // The longest delay to play out is the base delay plus the depth target: at 48 kHz with
        // Depth 0.5 about 624 + 48 = 672 samples. A remainder shorter than a batch still runs as
        // one whole batch.
        fRingOut = static_cast<int32_t>(fBaseDelay + fDepthTarget);
    }
    if (fRingOut == 0)
        return false;
    fRingOut = fRingOut >= kBatchSize ? fRingOut - kBatchSize : 0;
    // The silent batch is filled with real zeros and given gain 1, because the voices are written
    // into it and a gain of 0 would mute them.
    batch.clearChannelsFrom(0);
    batch.fGain = 1.0f;
    return true;
}

void cChorusBlock::applyVoices(const cChorusSettings& settings) noexcept
{
    // fAlternateOn changes only at a restart, so during the fade-out this stays true and merely
    // asks for the same fade again. The restart then uses the settings of its own batch, not those
    // that began the fade.
    const bool alternateChanged = settings.alternate != fAlternateOn;
    const bool voicesChanged = fVoices.changed();
    if (fLinesEmpty)
    {
        // On empty lines the voices start at once: nothing sounds yet to fade.
        fAlternateOn = settings.alternate;
        fRestartPending = false;
        fLinesEmpty = false;
        fWetFade.jumpTo(1.0f);
        restartVoices(settings.voices, true);
        return;
    }
    if (alternateChanged || voicesChanged)
    {
        fRestartPending = true;
        fWetFade.setTarget(0.0f);
    }
    // The voices jump to their new phases while the wet path is silent, then fade back in.
    if (fRestartPending && fWetFade.getCurrent() == 0.0f && !fWetFade.isRamping())
    {
        fRestartPending = false;
        fAlternateOn = settings.alternate;
        restartVoices(settings.voices, false);
        fWetFade.setTarget(1.0f);
    }
}

void cChorusBlock::restartVoices(float voices, bool empty) noexcept
{
    // Rounds to the nearest whole voice within 1 to 8: 2.4 gives 2, 2.5 gives 3, and anything
    // below 0.5 gives 1. A NaN gives 8, since fmin returns its other argument.
    const float rounded = std::fmin(8.0f, voices + 0.5f);
    fVoiceCount = rounded >= 1.0f ? static_cast<int32_t>(rounded) : 1;
    if (empty)
    {
        fGainsJump = true;
        for (cModulatedDelayLine& line : fLines)
            line.clear();
        // Both cuts' memory is the earlier sound on its way into the lines: it goes with them.
        for (cWetFilter& filter : fWetFilters)
        {
            filter.highCut.reset();
            filter.lowCut.reset();
        }
    }
    // Five voices start at phases 0, 0.2, 0.4, 0.6 and 0.8, which keeps equally fast oscillators
    // apart. With Alternate on they start together, and their different rates separate them.
    for (int32_t v = 0; v < kMaxVoices; ++v)
        fOscillators[v].phase = fAlternateOn ? 0.0f : static_cast<float>(v) / static_cast<float>(fVoiceCount);
    // The mix gains and voice gains depend on the voice count, and the oscillator rates on
    // Alternate, so the steps after applyVoices have to compute them afresh.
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
    // The unset value is NaN, which equals nothing, so after a restart this test fails and the
    // gains are computed again.
    if (mix == fAppliedMix)
        return;
    fAppliedMix = mix;
    // A mix outside 0 … 1 (stray store values, a large XMod) would make the gains no numbers.
    const float m = std::isfinite(mix) ? std::clamp(mix, 0.0f, 1.0f) : 0.0f;
    const float s = std::sin(m * kChorusHalfPi);
    const float c = std::cos(m * kChorusHalfPi);
    // g is one over the square root of count * s + c, which lowers the level as voices are added.
    // With mix 0.5 and 5 voices, s and c are 0.707, the sum is 4.243 and g is 0.485, so both gains
    // become 0.343. Mix 0 gives dry 1 and wet 0.
    const float g = std::pow(10.0f, -0.5f * std::log10(static_cast<float>(fVoiceCount) * s + c));
    fMixer.setTargets(c * g, s * g);
}

void cChorusBlock::applyStereoWidth(float width) noexcept
{
    if (!fStereoWidth.changed())
        return;
    // A stereo block always runs the two channels' voices with their gains: width 0 gives every voice gain 1,
    // which is each channel on its own, so a move to or from 0 ramps like any other.
    fStereo = fNumChannels == 2;
    fSpread = fStereo && width != 0.0f;
    const bool spread = width != 0.0f;
    // Even voices lean to the right and odd ones to the left. With width 0.5 and 5 voices, a is
    // 0.5 and b is 1.175; after the trims for an odd count, even voices get 0.54 left and 0.987
    // right, odd ones 1.269 and 0.42.
    const float a = spread ? 1.0f - width : 1.0f;
    const float b = spread ? 1.0f + 0.35f * width : 1.0f;
    const bool odd = spread && (fVoiceCount & 1) != 0;
    const float t1 = odd ? 1.08f : 1.0f;
    const float t2 = odd ? 0.84f : 1.0f;
    const bool first = fGainsJump;
    fGainsJump = false;
    for (int32_t v = 0; v < kMaxVoices; ++v)
    {
        const bool even = (v & 1) == 0;
        fVoiceGains[v][0] = (even ? a : b) * t1;
        fVoiceGains[v][1] = (even ? b : a) * t2;
    }
    // The first gains after the lines were emptied are taken at once, as there is no earlier sound
    // to glide from; later ones ramp over fFadeLength samples, 480 at 48 kHz.
    fGainRampLeft = first ? 0 : fFadeLength;
    if (first)
        std::copy(&fVoiceGains[0][0], &fVoiceGains[0][0] + 2 * kMaxVoices, &fRampedGains[0][0]);
}

void cChorusBlock::applyDepth(float depth) noexcept
{
    if (!fDepth.changed())
        return;
    // A NaN depth counts as not applied, so takeInput does not turn the NaN target into a sample
    // count.
    fDepthApplied = !std::isnan(depth);
    // The curve is flat at first and steep near the top: Depth 0 gives 0, 0.5 gives 0.05 / 0.5 = a
    // tenth of the range, and 1 gives the whole range.
    fDepthTarget = (0.1f * depth) / (0.9f - 0.8f * depth) * fDepthRange;
}

void cChorusBlock::applyRate(float rate) noexcept
{
    if (!fRate.changed())
        return;
    // Rate 0.5 gives 0.625 / 0.5 = 1.25 Hz, 1 gives 32 Hz, and 0 is lifted to 0.1 Hz. With
    // Alternate on, each oscillator runs at half the speed of the one before it, so later ones may
    // fall below that floor.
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
        fLowCutFade.setTarget(fLowCutOn ? 1.0f : 0.0f);
    }
    if (fFilterHi.changed())
    {
        fHighCutOn = hi < 1.0f;
        fHighCutFade.setTarget(fHighCutOn ? 1.0f : 0.0f);
    }
    // The cuts always run, so one switched in starts from the state the running signal gives it; switched off,
    // a cut keeps its frequency while it fades out, then follows the key's end of the range.
    if (fLowCutOn || !fLowCutFade.isRamping())
        fLowCut.update(20.0f * std::exp(6.9077554f * std::max(lo, 0.0f)) * fSecondsPerSample);
    if (fHighCutOn || !fHighCutFade.isRamping())
        fHighCut.update(20.0f * std::exp(6.9077554f * std::min(hi, 1.0f)) * fSecondsPerSample);
}

// Both cuts process every sample even at weight 0, which keeps their memory current. The low cut
// takes the already blended output of the high cut, and at weights 0 and 1 the chosen signal
// passes exactly, without blending arithmetic.
float cChorusBlock::filterWet(cWetFilter& filter, float x, int32_t i) const noexcept
{
    const float high = filter.highCut.process(x, fHighCut.lowPassGain, fHighCut.pole);
    const float hw = fHighCutWeights[i];
    x = hw >= 1.0f ? high : (hw <= 0.0f ? x : x + hw * (high - x));
    const float low = filter.lowCut.process(x, fLowCut.highPassGain, fLowCut.pole);
    const float lw = fLowCutWeights[i];
    return lw >= 1.0f ? low : (lw <= 0.0f ? x : x + lw * (low - x));
}

void cChorusBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        fActive = false;
        return;
    }
    if (!fActive)
    {
        // Set before resetState, which restarts the depth limiter only when the block is active.
        fActive = true;
        fVoices.forgetApplied();
        fLinesEmpty = true;
        resetState();
    }
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    // The plain input has to be kept before runVoices overwrites the batch, because the blend at
    // the end fades against it.
    fSwitch.keepInput(batch, channels);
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
    batchWeights();
    runVoices(batch, depth);
    // The next processed batch starts its depth ramp from here.
    fPrevDepth = depth;
    fSwitch.blend(batch, channels);
}

// Each fade advances once per sample here, and both channels then read the same weights; stepping
// the fades inside the channel loop would run them twice as fast in stereo. It follows the
// parameter steps so that new targets count from this batch on.
void cChorusBlock::batchWeights() noexcept
{
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        fWetWeights[i] = fWetFade.next();
        fLowCutWeights[i] = fLowCutFade.next();
        fHighCutWeights[i] = fHighCutFade.next();
    }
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
        // The depth moves on every second sample and is held between. At k = 1 it is still 1/64 of
        // the change short of the new depth.
        if ((k & 1) != 0)
        {
            fMixer.glide();
            ramped = depth + (fPrevDepth - depth) * static_cast<float>(k) * kChorusRampStep;
        }
        for (int32_t v = 0; v < count; ++v)
            delays[v] = fOscillators[v].step() * ramped + fBaseDelay;
        if (fGainRampLeft > 0)
        {
            // Taking 1/n of the remaining distance with n steps left gives a straight line: with
            // four left the shares are 1/4, 1/3, 1/2 and 1, equal quarters of the way, and the
            // last one lands on the target.
            const float share = 1.0f / static_cast<float>(fGainRampLeft--);
            for (int32_t v = 0; v < kMaxVoices; ++v)
                for (int32_t c = 0; c < 2; ++c)
                    fRampedGains[v][c] += (fVoiceGains[v][c] - fRampedGains[v][c]) * share;
        }
        const float wetWeight = fWetWeights[i];

        if (stereo)
        {
            const float inLeft = batch.fChannels[0][i];
            const float inRight = batch.fChannels[1][i];
            cModulatedDelayLine& left = fLines[0];
            cModulatedDelayLine& right = fLines[1];
            // The new sample is written before the voices read, and only this wet path is
            // filtered; the mixer gets the unfiltered input as its dry part.
            left.write(filterWet(fWetFilters[0], inLeft, i));
            right.write(filterWet(fWetFilters[1], inRight, i));
            float wetLeft = 0.0f;
            float wetRight = 0.0f;
            for (int32_t v = 0; v < count; ++v)
            {
                wetLeft += left.readCubic(delays[v]) * fRampedGains[v][0];
                wetRight += right.readCubic(delays[v]) * fRampedGains[v][1];
            }
            batch.fChannels[0][i] = fMixer.mix(inLeft, wetLeft * wetWeight);
            batch.fChannels[1][i] = fMixer.mix(inRight, wetRight * wetWeight);
        }
        else
        {
            // Without two channels the voices are summed at gain 1, so StereoWidth has no effect
            // here.
            for (int32_t c = 0; c < channels; ++c)
            {
                const float in = batch.fChannels[c][i];
                cModulatedDelayLine& line = fLines[c];
                line.write(filterWet(fWetFilters[c], in, i));
                float wet = 0.0f;
                for (int32_t v = 0; v < count; ++v)
                    wet += line.readCubic(delays[v]);
                batch.fChannels[c][i] = fMixer.mix(in, wet * wetWeight);
            }
        }
    }
}

// The new block has its keys and its listener, but no line memory until prepare is called.
pBlock createChorusBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createChorusBlock(const Block::cCreateArguments &)");
    return std::make_shared<cChorusBlock>(args);
}

} // namespace Block
