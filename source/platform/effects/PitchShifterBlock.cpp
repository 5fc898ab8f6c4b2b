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

void cPitchShifterBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fRate = sampleRate;
    int32_t latency = 0;
    for (cSTFTPitchShifter& engine : fEngines)
        engine.prepare(sampleRate, kFrameSize, kOversampling, latency);
    fLatency = latency;
    fTailSamples = static_cast<int64_t>(fEngines[0].getFrameSize()) + latency + kBatchSize;
    fSilentSamples = 0;
    fLfo.secondsPerSample = 1.0f / sampleRate;
    fLfo.setFrequency(fLfo.frequency);
    fLfo.phase = 0.0f;
    fLatencyKey = static_cast<float>(latency) / sampleRate;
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

void cPitchShifterBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    const int32_t channels = std::min(batch.fNumChannels, std::min(fNumChannels, int32_t{2}));
    // The paths hold a window and a latency's worth of earlier audio: silent batches are processed as zeros
    // until that has played out; after that silence passes flagged, and the paths hold nothing but zeros.
    if (batch.fGain == 0.0f)
    {
        if (fSilentSamples >= fTailSamples)
            return;
        fSilentSamples += kBatchSize;
        batch.clearChannelsFrom(0);
    }
    else
    {
        fSilentSamples = 0;
        batch.applyLazyGain();
    }
    batch.fGain = 1.0f;

    for (int32_t c = 0; c < channels; ++c)
        fDryLines[c].write(batch.fChannels[c], kBatchSize);

    if (fEnable.get() != 1.0f)
    {
        for (int32_t c = 0; c < channels; ++c)
            readDry(c, batch.fChannels[c]);
        return;
    }

    const float lfoRate = fLfoRate.get();
    if (lfoRate != fLastLfoRate)
    {
        fLastLfoRate = lfoRate;
        fLfo.setFrequency(lfoRate * 40.0f);
    }
    const float pitch = fPitch.get();
    if (pitch != fLastPitch)
    {
        if (fLastPitch == 1.0f)
            fLfo.phase = 0.0f;
        fLastPitch = pitch;
    }
    float ratio = pitch;
    if (fLfoEnable.get() == 1.0f)
    {
        const float v = fLfo.step();
        ratio = std::exp2(2.0f * ((v * fLfoDepth.get() + 1.0f) * 0.5f) - 1.0f);
    }
    fRatio = ratio;

    const bool tracked = fType.get() >= 0.5f;
    const float phase = fPhase.get();
    const float stereo = fPhaseStereo.get();
    const float mix = fMix.get();
    for (int32_t c = 0; c < channels; ++c)
    {
        float* samples = batch.fChannels[c];
        float* wet = fWet[c];
        if (tracked)
            fEngines[c].shiftTracked(ratio, kBatchSize, samples, wet);
        else
            fEngines[c].shiftPhaseOffset(ratio, (c == 0 ? 1.0f - stereo : 1.0f + stereo) * phase, kBatchSize, samples,
                                         wet);
        fWetLines[c].process(wet, kBatchSize);
        readDry(c, fDry);
        for (int32_t i = 0; i < kBatchSize; ++i)
            samples[i] = wet[i] * mix + fDry[i] * (1.0f - mix);
    }
}

pBlock createPitchShifterBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createPitchShifterBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPitchShifterBlock>(args);
}

} // namespace Block
