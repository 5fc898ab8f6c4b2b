#include "platform/effects/Reso1Block.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The lowest note "Tuning" reaches (note −3) in Hz: it sets the combs' capacity.
constexpr double kReso1LowestHz = 6.875;

} // namespace

cReso1Block::cReso1Block(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fDecay, args, "Decay", 0.8f);
    createParamWithMeta(fDampen, args, "Dampen", 0.3f);
    createParamWithMeta(fSoften, args, "Soften", 0.75f);
    createParamWithMeta(fLevel, args, "Level", 0.15f);
    createParamWithMeta(fTuning, args, "Tuning", 0.5f);
    createParamWithMeta(fStereoDetune, args, "StereoDetune", 0.5f);
    fMeterId = findOrCreateParam(fStore, makePrefixedName(args.fPrefix, "GR").c_str(), 0.0f, true);
}

void cReso1Block::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fAppliedDecay.forget();
    fDampen.forgetApplied();
    fSoften.forgetApplied();
    const int32_t capacity = resonatorCapacity(kReso1LowestHz, sampleRate);
    for (cChannel& channel : fChannels)
        channel.comb.line.setMaxSize(capacity);
    fTuning.forgetApplied();
    fStereoDetune.forgetApplied();
    fSwitch.prepare(sampleRate);
    fRetunePending = false;
    fRetuneAtOnce = true;
    fEmptied = true; // sized above, the combs are empty
    // 30 Hz at the batch rate.
    fMeter.setFrequency(1920.0f / sampleRate);
}

void cReso1Block::resetState() noexcept
{
    // A sample that was no number goes round a comb for good, and every later batch is dropped with it.
    bool clean = true;
    for (const cChannel& channel : fChannels)
        clean = clean && channel.comb.holdsOnlyFinite() && std::isfinite(channel.soften);
    if (!clean)
        clearCombs();
}

void cReso1Block::clearCombs() noexcept
{
    for (cChannel& channel : fChannels)
    {
        channel.comb.clear();
        channel.soften = 0.0f;
    }
}

cReso1Settings cReso1Block::readSettings() noexcept
{
    cReso1Settings settings;
    settings.levelChanged = fLevel.changed();
    settings.level = fLevel.get();
    // Both asked, so that each takes in its new value.
    const bool tuningChanged = fTuning.changed();
    const bool detuneChanged = fStereoDetune.changed();
    settings.tuningChanged = tuningChanged || detuneChanged;
    settings.tuning = fTuning.get();
    settings.stereoDetune = fStereoDetune.get();
    // Held to at most 1, the top of its range: above it the comb feedback reaches 1 and the ring grows without
    // end. (Below 0 it means no ring, as it always did.)
    settings.decay = std::min(fDecay.get(), 1.0f);
    settings.tone = cResonatorToneSettings::read(fDampen, fSoften);
    return settings;
}

void cReso1Block::applySettings(const cReso1Settings& settings, int32_t channels) noexcept
{
    const float sampleRate = getSampleRate();

    if (settings.levelChanged)
    {
        fMix.dry = std::cos(settings.level * 1.5707964f);
        fMix.wet = std::sin(settings.level * 1.5707964f);
    }

    if (settings.tuningChanged)
    {
        // Emptying a ringing comb cuts its sound in one sample, so a sounding wet path first fades out. A move
        // within the all-pass's fraction keeps the ring and applies at once.
        float periods[2];
        tuningPeriods(settings, channels, periods);
        bool restarts = false;
        for (int32_t c = 0; c < channels; ++c)
            restarts = restarts || fChannels[c].comb.restartsAt(periods[c]);
        if (restarts && !fRetuneAtOnce && fMix.previousWet > 0.0f)
            fRetunePending = true;
        else
            retune(settings, channels);
    }
    fRetuneAtOnce = false;

    applyDecay(settings.decay, channels);

    fTone.apply(settings.tone, sampleRate);
}

void cReso1Block::tuningPeriods(const cReso1Settings& settings, int32_t channels, float (&periods)[2]) const noexcept
{
    const float sampleRate = getSampleRate();
    const float note = (settings.tuning - 0.5f) * 2.0f * 36.0f + 33.0f;
    const float detune = (settings.stereoDetune - 0.5f) * 2.0f * 6.0f;
    if (channels < 2 || detune == 0.0f)
        periods[0] = periods[1] = resonatorNotePeriod(note, sampleRate);
    else
    {
        periods[0] = resonatorNotePeriod(note - detune, sampleRate);
        periods[1] = resonatorNotePeriod(note + detune, sampleRate);
    }
}

void cReso1Block::retune(const cReso1Settings& settings, int32_t channels) noexcept
{
    float periods[2];
    tuningPeriods(settings, channels, periods);
    for (int32_t c = 0; c < channels; ++c)
        fChannels[c].comb.setDelay(periods[c]);
    fAppliedDecay.forget();
}

void cReso1Block::applyDecay(float decay, int32_t channels) noexcept
{
    if (fAppliedDecay.changed(decay))
    {
        for (int32_t c = 0; c < channels; ++c)
            fChannels[c].comb.feedback = resonatorFeedback(decay, getSampleRate(), fChannels[c].comb.delay);
    }
}

float cReso1Block::runCombs(cAudioBatchBuffer& batch, int32_t channels) noexcept
{
    float dryGains[kBatchSize];
    float wetGains[kBatchSize];
    fMix.batchGains(dryGains, wetGains);

    float softenWeights[kBatchSize];
    fTone.softenWeights(softenWeights);
    // The channels run side by side so their independent recursions overlap.
    float peak = 0.0f;
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        for (int32_t c = 0; c < channels; ++c)
        {
            cChannel& channel = fChannels[c];
            float* samples = batch.fChannels[c];
            const float x = samples[i];
            const float y = channel.comb.tick(x, 1.0f, fTone.dampenOn, fTone.dampenSection);
            const float power = y * y;
            if (power > peak)
                peak = power;
            samples[i] = fTone.soften(channel.soften, y, softenWeights[i]) * wetGains[i] + x * dryGains[i];
        }
    }
    return peak;
}

void cReso1Block::updateMeter(float peak) noexcept
{
    float v = (10.0f * std::log10(peak) + 42.0f) / 54.0f;
    if (!(v > 0.0f))
        v = 0.0f;
    else if (v > 1.0f)
        v = 1.0f;
    fMeterCounter = (fMeterCounter + 1) & 7;
    const float low = fMeter.run(v);
    if (fMeterCounter == 0)
        fStore->setFloat(fMeterId, low < 0.01f ? 0.0f : low);
}

void cReso1Block::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fChannels[0].comb.line.getCapacity() == 0)
        return;
    if (!fSwitch.update(fEnable.get() > 0.5f))
    {
        fEmptied = false;
        return;
    }
    if (!fEmptied)
    {
        // Switched on after a finished fade-out: the combs start empty, not with the ring they were left with,
        // which would sound again (even over silence) as if the old note had just been struck.
        clearCombs();
        fEmptied = true;
    }
    const int32_t channels = batch.fNumChannels < fNumChannels ? batch.fNumChannels : fNumChannels;
    fSwitch.keepInput(batch, channels);
    if (!fSilence.admit(batch, fAppliedDecay.value, getSampleRate(), fMix))
        return;

    const cReso1Settings settings = readSettings();
    applySettings(settings, channels);
    if (fRetunePending)
    {
        // The combs still ring on the old note while the wet gain ramps to 0; emptied and retuned afterwards,
        // they fade back in from this batch's end.
        const float wet = fMix.wet;
        fMix.wet = 0.0f;
        updateMeter(runCombs(batch, channels));
        fMix.wet = wet;
        fRetunePending = false;
        retune(settings, channels);
        applyDecay(settings.decay, channels);
    }
    else
        updateMeter(runCombs(batch, channels));
    fSwitch.blend(batch, channels);
}

pBlock createReso1Block(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createReso1Block(const Block::cCreateArguments &)");
    return std::make_shared<cReso1Block>(args);
}

} // namespace Block
