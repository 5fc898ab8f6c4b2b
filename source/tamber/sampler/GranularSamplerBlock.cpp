#include "tamber/sampler/GranularSamplerBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Grain frame counts and offsets are held within ±kGrainLimit: store values and products of
// them can be anything a script wrote.
constexpr int32_t kGrainLimit = 900000000;

inline int32_t grainTruncated(float value) noexcept
{
    return truncatedInt32Within(value, -kGrainLimit, kGrainLimit);
}

// Fractions of a batch at and beyond which a floor no longer fits an index.
constexpr float kGrainMaxStep = 1073741824.0f;

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Engine

cGranularEngine::cGranularEngine(const cCreateArguments& args) : fStore(args.fStore)
{
    fGrains.resize(kGrains);
    fSource.init(fStore, args.fPrefix);
    const auto findOrCreate = [&](const char* name) {
        return findOrCreateFloat(fStore, makePrefixedName(args.fPrefix, name).c_str(), 0.0f);
    };
    fSampleStartId = findOrCreate("SampleStart");
    fSampleLengthId = findOrCreate("SampleLength");

    createParamWithMeta(fAmplitudeParam, args, "Amplitude", 0.758f);
    createParamWithMeta(fEmitInterval, args, "EmitInterval", 5.0f);
    createParamWithMeta(fPlayMode, args, "PlayMode", 0.0f);
    createParamWithMeta(fPlayPosFiltered, args, "PlayPosFiltered", 0.0f);
    createParamWithMeta(fPlayPos, args, "PlayPos", 0.0f);
    createParamWithMeta(fPlayRate, args, "PlayRate", 1.0f);
    createParamWithMeta(fDestPosJitter, args, "DestPosJitter", 0.0f);
    createStringParam(fSourcePosJitter, args, "SourcePosJitter", Model::makeFloatMeta(0, "%f", 0.5f, 0.0f, 10.0f, 0.5f));
    createStringParam(fGrainLength, args, "GrainLength", Model::makeFloatMeta(0, "%f", 0.5f, 1.0f, 80.0f, 0.5f));
    createParamWithMeta(fGrainLengthJitter, args, "GrainLengthJitter", 0.0f);
    createParamWithMeta(fGrainPlayRate, args, "GrainPlayRate", 1.0f);
    createParamWithMeta(fGrainPlayRateJitter, args, "GrainPlayRateJitter", 0.0f);
    createStringParam(fGrainFade, args, "GrainFade", Model::makeFloatMeta(0, "%f", 0.5f, 0.0f, 0.5f, 0.5f));
    createParamWithMeta(fInterpolate, args, "Interpolate", 1.0f);
    createParamWithMeta(fPitchSmoothness, args, "PitchSmoothness", 0.005f);

    fAmplitude = levelFor(fAmplitudeParam.get());
}

void cGranularEngine::prepare(float sampleRate) noexcept
{
    fFramesPerMs = sampleRate / 1000.0f;
}

float cGranularEngine::levelFor(float amplitude) noexcept
{
    // 10 ^ ((40a - 29 - 1/a) / 20): 0.758 is unity, 1 is +10 dB. NaN is silence too.
    // A value beyond the top of the scale plays at the top: the law grows without
    // bound and a script's stray number would send an infinite gain to the host.
    if (!(amplitude >= 0.01f))
        return 0.0f;
    amplitude = std::min(amplitude, 1.0f);
    return std::exp((-1.0f / amplitude + 40.0f * amplitude - 29.0f) * 0.05f * 2.3025851f);
}

float cGranularEngine::random() noexcept
{
    // A 31-bit linear congruential step: rand-like values without the C library's lock.
    fRandomState = fRandomState * 1103515245u + 12345u;
    return static_cast<float>((fRandomState >> 1) & 0x7FFFFFFFu) * (1.0f / 2147483648.0f);
}

int32_t cGranularEngine::getBusyGrains() const noexcept
{
    int32_t busy = 0;
    for (const cGrain& grain : fGrains)
        busy += grain.isFree() ? 0 : 1;
    return busy;
}

void cGranularEngine::freeAll() noexcept
{
    for (cGrain& grain : fGrains)
        grain.fCounter = cGrain::kFree;
}

void cGranularEngine::adopt() noexcept
{
    if (!fSource.takeOver())
        return;
    fStore->setFloat(fSampleStartId, 0.0f);
    const cSampleSourceList& adopted = fSource.getHeld();
    fStore->setFloat(fSampleLengthId, adopted.isEmpty() ? 0.0f : static_cast<float>(adopted.fFrames));
}

void cGranularEngine::emit(cGrain& grain, int32_t frame, float p0, float playPos, float sampleLength) noexcept
{
    const float fpm = fFramesPerMs;
    const float r1 = random();
    const int64_t delay = grainTruncated(r1 * fDestPosJitter.get() * fpm);
    grain.fCounter = clampedInt32(-(delay + frame), -kGrainLimit, kGrainLimit);

    const float r2 = random();
    int32_t length =
        grainTruncated(((2.0f * r2 - 1.0f) * fGrainLengthJitter.get() + 1.0f) * fGrainLength.getScaled(false) * fpm);

    const float r3 = random();
    const float rate = ((2.0f * r3 - 1.0f) * fGrainPlayRateJitter.get() + 1.0f) * fGrainPlayRate.get() * fSourceRate /
                       (fpm * 1000.0f);

    const float r4 = random();
    float v = (2.0f * r4 - 1.0f) * fSourcePosJitter.getScaled(false) * fpm +
              (p0 + (playPos - p0) * static_cast<float>(frame) / 64.0f) * sampleLength;
    v = std::fabs(v);
    if (v > sampleLength)
        v = sampleLength - (v - sampleLength);
    // A jitter wider than the region reflects past its start: keep the start inside.
    if (!(v >= 0.0f))
        v = 0.0f;
    if (v > sampleLength)
        v = sampleLength;

    // A rate of 0 or below would never move and cannot bound the length: the grain is not started.
    if (!(rate > 0.0f))
    {
        grain.fCounter = cGrain::kFree;
        return;
    }
    const int32_t start = grainTruncated(v);
    grain.fPosition = start;
    grain.fFraction = v - static_cast<float>(start);
    grain.fRate = rate;
    length = std::min(length, grainTruncated((sampleLength - static_cast<float>(start)) / rate));
    grain.fLength = length;
    grain.fInterpolate = fInterpolate.get() != 0.0f;
    grain.fFadeLength = grainTruncated(fGrainFade.getScaled(false) * static_cast<float>(length));
}

void cGranularEngine::render(cGrain& grain, const cRegion& region, cAudioBatchBuffer& batch, int32_t channels) noexcept
{
    const int32_t half = grain.fLength / 2;
    for (int32_t k = 0; k < kBatchSize; ++k)
    {
        const int32_t i = grain.fCounter;
        grain.fCounter = i + 1;
        if (i < 0)
            continue;
        if (i >= grain.fLength)
        {
            grain.fCounter = cGrain::kFree;
            return;
        }
        const float x = grain.fRate + grain.fFraction;
        const float fl = std::floor(x);
        if (!(fl < kGrainMaxStep))
        {
            grain.fCounter = cGrain::kFree;
            return;
        }
        grain.fFraction = x - fl;
        const int64_t position = static_cast<int64_t>(grain.fPosition) + static_cast<int64_t>(fl);
        if (position + 1 >= region.fLength)
        {
            grain.fCounter = cGrain::kFree;
            return;
        }
        grain.fPosition = static_cast<int32_t>(position);
        float env = 1.0f;
        if (grain.fFadeLength != 0)
        {
            // Linear fade-in and fade-out (the last frame of an odd length weighs -1 / fade length).
            const int32_t e = half - std::abs(i + 1 - half);
            if (e < grain.fFadeLength)
                env = static_cast<float>(e) / static_cast<float>(grain.fFadeLength);
        }
        const size_t p = static_cast<size_t>(position);
        for (int32_t c = 0; c < channels; ++c)
        {
            const float* d = region.fSpans[c % region.fSpanCount];
            float value = d[p];
            if (grain.fInterpolate)
                value += (d[p + 1] - value) * grain.fFraction;
            batch.channel(c)[static_cast<size_t>(k)] += value * env;
        }
    }
}

void cGranularEngine::scrub(bool advance, float playPos, float sampleLength, const cRegion& region,
                            cAudioBatchBuffer& batch, int32_t channels) noexcept
{
    const float k = advance ? 1.0f : fPitchSmoothness.get();
    const float f0 = fPlayPosFiltered.get();
    fPlayPosFiltered = f0 + (playPos - f0) * k;
    const float f1 = fPlayPosFiltered.get();
    float x = f0 * sampleLength;
    const float inc = (f1 - f0) * sampleLength * (1.0f / 64.0f);
    int64_t n = 0;
    const bool interpolate = fInterpolate.get() != 0.0f;
    for (int32_t j = 0; j < kBatchSize; ++j)
    {
        x += inc;
        const float fl = std::floor(x);
        if (!(std::fabs(fl) < kGrainMaxStep))
            return;
        n += static_cast<int64_t>(fl);
        if (n < 0 || n + 1 >= region.fLength)
            return;
        x -= fl;
        const size_t p = static_cast<size_t>(n);
        for (int32_t c = 0; c < channels; ++c)
        {
            const float* d = region.fSpans[c % region.fSpanCount];
            float value = d[p];
            if (interpolate)
                value += (d[p + 1] - value) * x;
            batch.channel(c)[static_cast<size_t>(j)] += value;
        }
    }
}

void cGranularEngine::run(bool stop, cAudioBatchBuffer& batch) noexcept
{
    batch.fGain = 0.0f;
    batch.clear();
    const int32_t channels = std::min(fChannelCount, batch.fNumChannels);

    const int32_t m = grainTruncated(fPlayMode.get());
    const bool advance = (m & 1) != 0;
    const int32_t mode = m >> 1;

    const float previous = fAmplitude;
    const float level = levelFor(fAmplitudeParam.get());
    if (level == 0.0f)
    {
        if (previous != 0.0f)
            freeAll();
        // The silence is the level the next batch ramps from: a level set again fades in instead of starting at
        // the one before the silence.
        fAmplitude = 0.0f;
        return;
    }
    float target = stop ? 0.0f : level;
    if (mode == kIntervalMode)
        target = target * fEmitInterval.get() / ((1.0f - fGrainFade.getScaled(false)) * fGrainLength.getScaled(false));
    // An interval no grain length can answer is silence; a gain that fifty grains
    // could carry past the float range is held below it: never an infinite sample.
    if (!std::isfinite(target))
        target = 0.0f;
    target = std::min(target, 1.0e30f);
    fAmplitude = target;

    // A new sample while one is held: this batch still plays the held one (still pinned) and fades to silence,
    // the grains end with it and the new sample is taken over at the batch's end, to fade in over the next batch.
    // Taken over at once, the running grains and the scrub would jump onto other data mid-read (a click).
    const bool swapping = fSource.read() && !fSource.getHeld().isEmpty();
    // A first sample (none was held) fades in over its first batch as a swapped one does: the scrub starts
    // wherever the head stands, mid-sample as like as not, and would step up from silence to the data there.
    const bool first = !swapping && fSource.getHeld().isEmpty();
    if (!swapping)
        adopt();
    const cSampleSourceList& list = fSource.getHeld();
    const bool fadeIn = fSwapFadeIn || (first && !list.isEmpty());
    fSwapFadeIn = false;
    if (list.isEmpty())
        return;

    // The region of this batch, clamped to the spans whatever SampleStart and SampleLength say.
    cRegion region;
    region.fSpanCount = list.fChannels;
    int32_t spanFrames = INT32_MAX;
    for (int32_t c = 0; c < region.fSpanCount; ++c)
        spanFrames = std::min(spanFrames, static_cast<int32_t>(list.fEntries[2 * c + 1] - list.fEntries[2 * c]));
    const int32_t s0 = truncatedInt32Within(fStore->getFloat(fSampleStartId), 0, spanFrames);
    float sampleLength = fStore->getFloat(fSampleLengthId);
    if (!(sampleLength > 0.0f))
        sampleLength = 0.0f;
    sampleLength = std::min(sampleLength, static_cast<float>(spanFrames - s0));
    region.fLength = truncatedInt32Within(sampleLength, 0, spanFrames - s0);
    for (int32_t c = 0; c < region.fSpanCount; ++c)
        region.fSpans[c] = list.fEntries[2 * c] + s0;

    float step = 0.0f;
    if (advance)
    {
        const float r = fPlayRate.get();
        step = r != 0.0f ? r * 64.0f / (fFramesPerMs * 1000.0f)
                         : (64.0f / sampleLength) * fSourceRate / (fFramesPerMs * 1000.0f);
    }
    const float p0 = fPlayPos.get();
    float playPos = p0 + step;
    if (stop || playPos > 1.0f)
        playPos = 1.0f;
    if (playPos != p0)
        fPlayPos = playPos;

    if (mode == kScrubMode)
    {
        if (playPos < 1.0f || (fPlayPosFiltered.get() < 1.0f && !advance))
            scrub(advance, playPos, sampleLength, region, batch, channels);
    }
    else if (playPos > 0.0f && playPos < 1.0f)
    {
        for (int32_t j = 0; j < kBatchSize; ++j)
        {
            const int32_t c = fEmitCountdown;
            fEmitCountdown = c - 1;
            if (c > 1)
                continue;
            // Below 1 the countdown means "now" whatever its value: keep it from running down without end.
            fEmitCountdown = 0;
            for (cGrain& grain : fGrains)
                if (grain.isFree())
                {
                    emit(grain, j, p0, playPos, sampleLength);
                    if (mode == kChainMode && !grain.isFree())
                        fEmitCountdown = grain.fLength - grain.fFadeLength;
                    break;
                }
            if (mode == kIntervalMode)
                fEmitCountdown = grainTruncated(fEmitInterval.get() * fFramesPerMs);
        }
        for (cGrain& grain : fGrains)
            if (!grain.isFree())
                render(grain, region, batch, channels);
        fPlayPosFiltered = playPos;
    }

    for (int32_t c = 0; c < channels; ++c)
    {
        std::span<float, kBatchSize> samples = batch.channel(c);
        if (target != previous)
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[static_cast<size_t>(k)] *= previous + (target - previous) * static_cast<float>(k) / 64.0f;
        else
            for (float& sample : samples)
                sample *= target;
        if (fadeIn)
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[static_cast<size_t>(k)] *= static_cast<float>(k) / 64.0f;
        if (swapping)
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[static_cast<size_t>(k)] *= static_cast<float>(kBatchSize - 1 - k) / 64.0f;
    }
    if (stop || swapping)
        freeAll();
    if (swapping)
    {
        adopt();
        fSwapFadeIn = true;
    }
    if (playPos > 0.0f && playPos < 1.0f)
        batch.fGain = 1.0f;
}

// ---------------------------------------------------------------------------------------------------------------
// Block

cGranularSamplerBlock::cGranularSamplerBlock(const cCreateArguments& args)
    : abcBlock(args), fStore(args.fStore), fEngine(args)
{
    fPortManager->registerPort(&fMidiInSlot, "inMidi", 0, 0);
    fPortManager->registerPort(&fOut, "out", kFirstOutputPort, 2);
}

void cGranularSamplerBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fEngine.prepare(sampleRate);
}

void cGranularSamplerBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    bool stop = false;
    if (fMidiIn.fFrom != nullptr && fMidiIn.fActive)
    {
        cMidiBatch midi;
        midi.fTimeStamp = batch.fTimeStamp;
        fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, midi);
        fMidiIn.fActive = false;
        cGranularEngine& e = fEngine;
        for (const PlugWrap::cMidiEvent& event : midi.events())
        {
            const uint8_t kind = event.fStatus & 0xF0;
            const float v = static_cast<float>(event.fData2);
            const size_t key = static_cast<size_t>(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
            if (kind == 0x80 || (kind == 0x90 && event.fData2 == 0))
            {
                // Legato: releasing an earlier key while a later one is held keeps the play going.
                if (fKeysDown.test(key))
                {
                    fKeysDown.reset(key);
                    --fKeysDownCount;
                }
                if (fKeysDownCount == 0)
                    stop = true;
            }
            else if (kind == 0x90)
            {
                if (!fKeysDown.test(key))
                {
                    fKeysDown.set(key);
                    ++fKeysDownCount;
                }
                e.fPlayPos = 0.0f;
                e.fPlayPosFiltered = 0.0f;
            }
            else if (kind == 0xB0)
            {
                switch (event.fData1)
                {
                case 1: e.fPlayPos = v / 127.0f; break;
                case 2: e.fPlayPosFiltered = v / 127.0f; break;
                case 5: e.fEmitInterval = v * 0.5f; break;
                case 71: e.fPlayRate = v * 0.0625f; break;
                case 72:
                {
                    const float n = v / 127.0f;
                    e.fGrainPlayRateJitter = n * n * n * n;
                    break;
                }
                case 73: e.fDestPosJitter = v / 10.0f; break;
                case 74: e.fSourcePosJitter = v / 127.0f; break;
                case 75: e.fPlayMode = v; break;
                case 91: e.fGrainLength = v / 127.0f; break;
                case 92:
                case 93: e.fGrainLengthJitter = v / 126.0f; break;
                case 120:
                case 123:
                {
                    // Every key of the channel is up, as the note-offs of the held ones would say: without this a
                    // key whose note-off never comes would keep every later note-off from stopping the play.
                    const size_t first = key - (event.fData1 & 0x7F);
                    bool released = false;
                    for (size_t k = first; k < first + 128; ++k)
                        if (fKeysDown.test(k))
                        {
                            fKeysDown.reset(k);
                            --fKeysDownCount;
                            released = true;
                        }
                    if (released && fKeysDownCount == 0)
                        stop = true;
                    break;
                }
                default: break;
                }
            }
        }
    }
    fEngine.run(stop, batch);
}

void cGranularSamplerBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cGranularSamplerBlock::drive(int32_t) noexcept {}

void cGranularSamplerBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOut != nullptr)
        fOut->wakeConsumer(timeStamp);
}

pBlock createGranularSamplerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createGranularSamplerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cGranularSamplerBlock>(args);
}

} // namespace Block
