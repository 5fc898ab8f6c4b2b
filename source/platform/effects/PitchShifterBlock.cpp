#include "platform/effects/PitchShifterBlock.h"

#include <algorithm>
#include <cmath>

#include "utilities/Trace.h"

namespace Block
{

cPitchShifterBlock::cPitchShifterBlock(const cCreateArguments& args) : abcFilter(args)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fPitch, args, "Pitch", 1.0f);
    createParamWithMeta(fType, args, "Type", 0.0f);
    createParamWithMeta(fPhase, args, "Phase", 0.0f);
    createParamWithMeta(fPhaseStereo, args, "PhaseStereo", 0.0f);
    createParamWithMeta(fLfoDepth, args, "LfoDepth", 0.5f);
    createParamWithMeta(fLfoEnable, args, "LfoEnable", 0.0f);
    createParamWithMeta(fLfoRate, args, "LfoRate", 0.5f);
    createParamWithMeta(fMix, args, "Mix", 0.5f);
    createParam(fLatencyKey, args, "Latency", false, 0.0f);
    fLfo.shape = &polySineShape;
    for (cSTFTPitchShifter& engine : fEngines)
        engine.reset();
}

int64_t cPitchShifterBlock::frameSizeFor(float sampleRate) noexcept
{
    if (!(sampleRate > 64000.0f))
        return kFrameSize;
    return sampleRate > 128000.0f ? 4 * kFrameSize : 2 * kFrameSize;
}

void cPitchShifterBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fRate = sampleRate;
    int32_t latency = 0;
    // The engines keep their signal across a new size; the dry line here is emptied, so they forget theirs
    // too: what they held was heard before this prepare (perhaps at another rate) and would play out now.
    for (cSTFTPitchShifter& engine : fEngines)
    {
        engine.prepare(sampleRate, frameSizeFor(sampleRate), kOversampling, latency);
        engine.clearSignal();
    }
    // The second channel's frames fall half a hop after the first's: at 96 kHz, where a hop is four
    // batches, no batch carries both channels' frame work.
    fEngines[1].staggerHop(fEngines[1].getHop() / 2);
    fLatency = latency;
    fTailSamples = static_cast<int64_t>(fEngines[0].getFrameSize()) + latency + kBatchSize;
    fSilentSamples = 0;
    fLfo.secondsPerSample = 1.0f / sampleRate;
    fLfo.setFrequency(fLfo.frequency);
    fLfo.phase = 0.0f;
    fLatencyKey = static_cast<float>(latency) / sampleRate;
    fEnableFade.setLength(0.01f, sampleRate);
    // Dry: write a batch, then read a batch from the oldest element: latency + 64 elements delay by latency.
    // Wet: the engine delays by one frame; a plain line adds the rest.
    const auto wetExtra = static_cast<int32_t>(latency - fEngines[0].getDelay());
    for (int32_t c = 0; c < 2; ++c)
    {
        fDryLines[c].setMaxSize(latency + kBatchSize);
        fDryLines[c].setSize(latency + kBatchSize);
        fWetLines[c].setMaxSize(std::max(1, wetExtra));
        fWetLines[c].setSize(wetExtra);
    }
}

void cPitchShifterBlock::readDry(int32_t c, float* out) noexcept
{
    cFixedDelayLine& line = fDryLines[c];
    const float* data = line.data();
    const int32_t size = line.getSize();
    int32_t at = static_cast<int32_t>(&line.current() - data);
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        out[i] = data[at];
        at = at + 1 == size ? 0 : at + 1;
    }
}

cPitchShifterSettings cPitchShifterBlock::readSettings() noexcept
{
    cPitchShifterSettings settings;
    settings.enabled = fEnable.get() == 1.0f;
    settings.pitch = fPitch.get();
    settings.lfoOn = fLfoEnable.get() == 1.0f;
    settings.lfoRate = fLfoRate.get();
    settings.lfoDepth = fLfoDepth.get();
    settings.tracked = fType.get() >= 0.5f;
    settings.phase = fPhase.get();
    settings.phaseStereo = fPhaseStereo.get();
    settings.mix = fMix.get();
    return settings;
}

bool cPitchShifterBlock::admit(cAudioBatchBuffer& batch) noexcept
{
    // The paths hold a window and a latency's worth of earlier audio: silent batches are processed as zeros
    // until that has played out; after that silence passes flagged, and the paths hold nothing but zeros.
    if (batch.fGain == 0.0f)
    {
        if (fSilentSamples >= fTailSamples)
            return false;
        fSilentSamples += kBatchSize;
        batch.clearChannelsFrom(0);
    }
    else
    {
        fSilentSamples = 0;
        batch.applyLazyGain();
    }
    batch.fGain = 1.0f;
    return true;
}

float cPitchShifterBlock::applyRatio(const cPitchShifterSettings& settings) noexcept
{
    if (settings.lfoRate != fLastLfoRate)
    {
        fLastLfoRate = settings.lfoRate;
        fLfo.setFrequency(settings.lfoRate * 40.0f);
    }
    if (settings.pitch != fLastPitch)
    {
        if (fLastPitch == 1.0f)
            fLfo.phase = 0.0f;
        fLastPitch = settings.pitch;
    }
    if (!settings.lfoOn)
        return settings.pitch;
    const float v = fLfo.step();
    return std::exp2(2.0f * ((v * settings.lfoDepth + 1.0f) * 0.5f) - 1.0f);
}

void cPitchShifterBlock::enableWeights(bool enabled, float (&weights)[kBatchSize]) noexcept
{
    if (enabled && fEnableFade.getCurrent() == 0.0f && !fEnableFade.isRamping())
    {
        // The wet lines too: they still hold the last shifted samples of before the switch-off.
        for (cSTFTPitchShifter& engine : fEngines)
            engine.clearSignal();
        for (cFixedDelayLine& line : fWetLines)
            line.clear();
    }
    fEnableFade.setTarget(enabled ? 1.0f : 0.0f);
    for (float& w : weights)
        w = fEnableFade.next();
}

void cPitchShifterBlock::shiftChannel(int32_t c, float* samples, float ratio, const cPitchShifterSettings& settings,
                                      const float (&weights)[kBatchSize]) noexcept
{
    // Switched on, the engines' input fades in with the mix: what they shift starts smoothly.
    if (fEnableFade.getTarget() > 0.0f && weights[0] < 1.0f)
        for (int32_t i = 0; i < kBatchSize; ++i)
            samples[i] *= weights[i];
    float* wet = fWet[c];
    if (settings.tracked)
        fEngines[c].shiftTracked(ratio, kBatchSize, samples, wet);
    else
        fEngines[c].shiftPhaseOffset(
            ratio, (c == 0 ? 1.0f - settings.phaseStereo : 1.0f + settings.phaseStereo) * settings.phase, kBatchSize,
            samples, wet);
    fWetLines[c].process(wet, kBatchSize);
    readDry(c, fDry);
    // A new Mix ramps across the batch.
    const float from = fAppliedMix < 0.0f ? settings.mix : fAppliedMix;
    const float step = (settings.mix - from) * (1.0f / kBatchSize);
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float mix = from + step * static_cast<float>(i + 1);
        const float shifted = wet[i] * mix + fDry[i] * (1.0f - mix);
        samples[i] = fDry[i] + weights[i] * (shifted - fDry[i]);
    }
}

void cPitchShifterBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (!admit(batch))
        return;
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    for (int32_t c = 0; c < channels; ++c)
        fDryLines[c].write(batch.fChannels[c], kBatchSize);

    const cPitchShifterSettings settings = readSettings();
    float weights[kBatchSize];
    enableWeights(settings.enabled, weights);
    if (weights[kBatchSize - 1] == 0.0f && !fEnableFade.isRamping())
    {
        for (int32_t c = 0; c < channels; ++c)
            readDry(c, batch.fChannels[c]);
        fAppliedMix = -1.0f;
        return;
    }
    fRatio = applyRatio(settings);
    for (int32_t c = 0; c < channels; ++c)
        shiftChannel(c, batch.fChannels[c], fRatio, settings, weights);
    fAppliedMix = settings.mix;
}

pBlock createPitchShifterBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createPitchShifterBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPitchShifterBlock>(args);
}

} // namespace Block
