#include "platform/effects/Reso12Block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelSets.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Rise and fall times of the switch ramp in seconds.
constexpr float kRiseSeconds = 0.25f;
constexpr float kFallSeconds = 0.67f;
constexpr float kReso12BatchesPerSample = 0.015625f;
// The combs ring on notes 33 … 44 before transposition.
constexpr int32_t kReso12LowestNote = 33;

} // namespace

cReso12Block::cReso12Block(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fDecay, args, "Decay", 0.8f);
    createParamWithMeta(fDampen, args, "Dampen", 0.3f);
    createParamWithMeta(fSoften, args, "Soften", 0.75f);
    createParamWithMeta(fTranspose, args, "Transpose", 0.5f);
    createParamWithMeta(fLevel, args, "Level", 0.15f);
    fHiddenEnableId = findOrCreateFloat(fStore, makePrefixedName(args.fPrefix, "HiddenEnable").c_str(), 0.0f);
    fMasterTuningId = findOrCreateFloat(fStore, "Tuning_Master", 0.5f);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fMasterTuningId, 0, this, false);
}

cReso12Block::~cReso12Block()
{
    if (fArguments.fObserverHandle && fMasterTuningId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fMasterTuningId, 0, this);
}

void cReso12Block::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fAppliedDecay.forget();
    fDampen.forgetApplied();
    fSoften.forgetApplied();
    fTranspose.forgetApplied();
    fRetunePending = false;
    fRetuneAtOnce = true;
    fRiseLength = truncatedInt32(sampleRate * kRiseSeconds * kReso12BatchesPerSample);
    fFallLength = truncatedInt32(sampleRate * kFallSeconds * kReso12BatchesPerSample);
    for (int32_t k = 0; k < kCombs; ++k)
    {
        // Room for one octave below the comb's untransposed note.
        const double hz = 440.0 * std::exp2(static_cast<double>(kReso12LowestNote - 12 + k - 69) / 12.0);
        const int32_t capacity = resonatorCapacity(hz, sampleRate);
        for (cChannel& channel : fChannels)
            channel.combs[k].line.setMaxSize(capacity);
    }
}

void cReso12Block::objectChanged(int id, int)
{
    if (id == fMasterTuningId)
        fTranspose.forgetApplied();
}

bool cReso12Block::stepSwitch() noexcept
{
    const bool on = fEnable.get() > 0.5f && fStore->getFloat(fHiddenEnableId) > 0.5f;

    if (!fActive && fRampDirection == 0 && fFlushCount == 0)
    {
        if (!on)
            return false;
        fRampDirection = 1;
        fRampPosition = 0;
        fFlushCount = 0;
        fMix.previousWet = -1.0f;
    }
    if (fRampDirection == 1)
    {
        // A rise always completes, even when the switch went off meanwhile.
        ++fRampPosition;
        if (fRampPosition < fRiseLength)
            fRamp = static_cast<float>(fRampPosition) / static_cast<float>(fRiseLength);
        else
        {
            fRamp = 1.0f;
            fActive = true;
            fRampDirection = 0;
        }
        return true;
    }
    if (fRampDirection == 0 && fFlushCount == 0)
    {
        if (on)
        {
            fRamp = 1.0f;
            return true;
        }
        fRampDirection = -1;
        fRampPosition = fFallLength;
    }
    if (fRampDirection == -1)
    {
        // A fall always completes, even when the switch came back on meanwhile.
        const int32_t old = fRampPosition;
        fRampPosition = old - 1;
        if (old > 1)
            fRamp = static_cast<float>(old - 1) / static_cast<float>(fFallLength);
        else
        {
            // Run on silence until the longest comb has been refilled with it.
            fRamp = 0.0f;
            // Limited so that an absurd tuning cannot overflow the count.
            const int64_t batches = truncatedInt32(fChannels[0].combs[0].delay * kReso12BatchesPerSample);
            fFlushCount = static_cast<int32_t>(batches < INT32_MAX ? batches + 1 : INT32_MAX);
            fRampDirection = 0;
        }
        return true;
    }
    fRamp = 0.0f;
    if (--fFlushCount == 0)
        fActive = false;
    return true;
}

void cReso12Block::resetState() noexcept
{
    // A sample that was no number goes round a comb for good, and every later batch is dropped with it.
    bool clean = true;
    for (const cChannel& channel : fChannels)
    {
        clean = clean && std::isfinite(channel.soften);
        for (const cResonatorComb& comb : channel.combs)
            clean = clean && comb.holdsOnlyFinite();
    }
    if (clean)
        return;
    for (cChannel& channel : fChannels)
    {
        for (cResonatorComb& comb : channel.combs)
            comb.clear();
        channel.soften = 0.0f;
    }
}

cReso12Settings cReso12Block::readSettings() noexcept
{
    cReso12Settings settings;
    settings.level = fLevel.get();
    settings.transposeChanged = fTranspose.changed();
    settings.transpose = fTranspose.get();
    settings.masterTuning = finiteOr(fStore->getFloat(fMasterTuningId), 0.5f);
    // Held to at most 1, the top of its range: above it the comb feedback reaches 1 and the ring grows without
    // end. (Below 0 it means no ring, as it always did.)
    settings.decay = std::min(fDecay.get(), 1.0f);
    settings.tone = cResonatorToneSettings::read(fDampen, fSoften);
    return settings;
}

void cReso12Block::applySettings(const cReso12Settings& settings, int32_t channels) noexcept
{
    const float sampleRate = getSampleRate();

    const float levelRamp = settings.level * fRamp;
    if (fAppliedLevelRamp.changed(levelRamp))
    {
        fMix.dry = std::cos(levelRamp * 0.7853982f);
        fMix.wet = std::sin(levelRamp * 0.7853982f) * 0.33f;
    }

    if (settings.transposeChanged)
    {
        // Emptying ringing combs cuts their sound in one sample, so a sounding wet path first fades out. A move
        // within the all-passes' fractions keeps the ring and applies at once.
        float periods[kCombs];
        tuningPeriods(settings, periods);
        bool restarts = false;
        for (int32_t k = 0; k < kCombs; ++k)
            for (int32_t c = 0; c < channels; ++c)
                restarts = restarts || fChannels[c].combs[k].restartsAt(periods[k]);
        if (restarts && !fRetuneAtOnce && fMix.previousWet > 0.0f)
            fRetunePending = true;
        else
            retune(settings, channels);
    }
    fRetuneAtOnce = false;

    applyDecay(settings.decay, channels);

    fTone.apply(settings.tone, sampleRate);
}

void cReso12Block::tuningPeriods(const cReso12Settings& settings, float (&periods)[kCombs]) const noexcept
{
    const int64_t semitones = truncatedInt32((settings.transpose - 0.5f) * 24.0f + 0.5f);
    const float fine = (settings.masterTuning - 0.5f) * 2.0f * 0.55f;
    for (int32_t k = 0; k < kCombs; ++k)
    {
        const float note = static_cast<float>(kReso12LowestNote + k + semitones) + fine;
        periods[k] = resonatorNotePeriod(note, getSampleRate());
    }
}

void cReso12Block::retune(const cReso12Settings& settings, int32_t channels) noexcept
{
    float periods[kCombs];
    tuningPeriods(settings, periods);
    for (int32_t k = 0; k < kCombs; ++k)
        for (int32_t c = 0; c < channels; ++c)
            fChannels[c].combs[k].setDelay(periods[k]);
    fAppliedDecay.forget();
}

void cReso12Block::applyDecay(float decay, int32_t channels) noexcept
{
    if (fAppliedDecay.changed(decay))
    {
        for (int32_t c = 0; c < channels; ++c)
            for (cResonatorComb& comb : fChannels[c].combs)
                comb.feedback = resonatorFeedback(decay, getSampleRate(), comb.delay);
    }
}

void cReso12Block::runCombs(cAudioBatchBuffer& batch, int32_t channels) noexcept
{
    float dryGains[kBatchSize];
    float wetGains[kBatchSize];
    fMix.batchGains(dryGains, wetGains);

    float softenWeights[kBatchSize];
    fTone.softenWeights(softenWeights);
    const float ramp = fRamp;
    for (int32_t c = 0; c < channels; ++c)
    {
        cChannel& channel = fChannels[c];
        float* samples = batch.fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float x = samples[i];
            float sum = 0.0f;
            for (cResonatorComb& comb : channel.combs)
                sum += comb.tick(x, ramp, fTone.dampenOn, fTone.dampenSection);
            samples[i] = fTone.soften(channel.soften, sum, softenWeights[i]) * wetGains[i] + x * dryGains[i];
        }
    }
}

void cReso12Block::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fChannels[0].combs[0].line.getCapacity() == 0)
        return;
    if (!stepSwitch())
        return;
    if (!fSilence.admit(batch, fAppliedDecay.value, getSampleRate(), fMix))
        return;

    const int32_t channels = batch.fNumChannels < fNumChannels ? batch.fNumChannels : fNumChannels;
    const cReso12Settings settings = readSettings();
    applySettings(settings, channels);
    if (fRetunePending)
    {
        // The combs still ring on the old notes while the wet gain ramps to 0; emptied and retuned afterwards,
        // they fade back in from this batch's end.
        const float wet = fMix.wet;
        fMix.wet = 0.0f;
        runCombs(batch, channels);
        fMix.wet = wet;
        fRetunePending = false;
        retune(settings, channels);
        applyDecay(settings.decay, channels);
    }
    else
        runCombs(batch, channels);
}

pBlock createReso12Block(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createReso12Block(const Block::cCreateArguments &)");
    return std::make_shared<cReso12Block>(args);
}

} // namespace Block
