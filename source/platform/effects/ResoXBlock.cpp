#include "platform/effects/ResoXBlock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dsp/ScalarDsp.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// The combs ring on notes 23 … 34; their storage holds one semitone lower, the lowest detune.
constexpr int32_t kResoXLowestNote = 23;
// Diffusion all-pass lengths in seconds, longest first, and the longest each may get with the stereo spread.
constexpr float kResoXAllPassSeconds[cResoXBlock::kAllPasses] = {0.0126077095f, 0.01f, 0.0077324263f, 0.0051020407f};
constexpr float kResoXAllPassCapacitySeconds[cResoXBlock::kAllPasses] = {0.012868481f, 0.010260771f, 0.007993197f,
                                                                     0.0053628115f};
// Difference of the two banks' all-pass lengths with the stereo spread (23 samples at 44.1 kHz).
constexpr float kResoXSpreadSeconds = 0.000521542f;
// Input gain of the combs with diffusion: the all-passes add up to a much louder tail.
constexpr float kResoXDiffusedInputGain = 0.15f;
// The wobble amount is slewed in units of 1/16384.
constexpr float kResoXSlewUnits = 16384.0f;
// The wobble restarts here (value −1, so the pre-delay offset is 0) at this rate in Hz.
constexpr float kResoXWobbleResetPhase = 0.75f;
constexpr float kResoXWobbleResetRate = 0.1f;
// Longest pre-delay in seconds.
constexpr float kResoXMaxPreDelaySeconds = 0.1f;

bool resoXExactlyOne(float x) noexcept
{
    return x == 1.0f;
}

// x truncated toward zero; a value that is no number or beyond any ring reads as 0 (no conversion overflow).
int32_t resoXTruncatedDelay(float& d) noexcept
{
    if (!(std::fabs(d) < 16777216.0f))
        d = 0.0f;
    return static_cast<int32_t>(d);
}

} // namespace

cResoXBlock::cResoXBlock(const cCreateArguments& args)
    : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fDecay, args, "Decay", 0.8f);
    createStringParam(fDampen, args, "Dampen", Model::makeFloatMeta(11, "%f", 0.0f, 0.0f, 22050.0f, 2000.0f));
    // Position 0 of the falling 22050 … 200 Hz scale: no softening. (A display value here, 22050, would be
    // stored as a position far beyond the scale and silence the low-pass.)
    createStringParam(fSoften, args, "Soften", Model::makeFloatMeta(11, "%f", 0.0f, 22050.0f, 200.0f, 2000.0f));
    createParamWithMeta(fLevel, args, "Level", 0.15f);
    createParamWithMeta(fDoAllPass, args, "DoAllPass", 1.0f);
    createParamWithMeta(fStereoDetune, args, "StereoDetune", 0.0f);
    createParamWithMeta(fStereoMode, args, "StereoMode", 0.0f);
    createParamWithMeta(fDualMono, args, "DualMono", 0.0f);
    createParamWithMeta(fEnableFeedBacks, args, "EnableFeedBacks", 1.0f);
    createParamWithMeta(fReverbMode, args, "ReverbMode", 1.0f);
    createStringParam(fPreDelay, args, "PreDelay", Model::makeFloatMeta(11, "%f", 0.01f, 0.0f, 100.0f, 50.0f));
    createParamWithMeta(fPreWobbleNoise, args, "PreWobbleNoise", 0.0f);
    createParamWithMeta(fPreWobbleNoiseAmount, args, "PreWobbleNoiseAmount", 0.0f);

    for (int32_t bank = 0; bank < kBanks; ++bank)
        for (int32_t k = 0; k < kCombs; ++k)
        {
            char name[16];
            std::snprintf(name, sizeof name, "R%d%d_%d", k / 10, k % 10, bank);
            fMeterIds[bank][k] = findOrCreateParam(fStore, makePrefixedName(args.fPrefix, name).c_str(), 0.0f, true);
        }
    // The window finds the meters of each bank through these: twelve 32-bit ids, rewritten on every creation.
    const char* idNames[kBanks] = {"FeedBackIds_1", "FeedBackIds_2"};
    for (int32_t bank = 0; bank < kBanks; ++bank)
    {
        const std::string name = makePrefixedName(args.fPrefix, idNames[bank]);
        int32_t id = fStore->find(name.c_str());
        if (id < 0)
        {
            id = fStore->create(name.c_str(), Model::kTypeString);
            fStore->setString(id, "", 1);
        }
        char bytes[kCombs * sizeof(int32_t)];
        std::memcpy(bytes, fMeterIds[bank].data(), sizeof bytes);
        fStore->setString(id, bytes, static_cast<int>(sizeof bytes));
    }

    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cResoXBlock::~cResoXBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cResoXBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSamplePeriod = 1.0f / sampleRate;
    fAppliedDecay = -1.0f;
    fSwitch.prepare(sampleRate);

    for (int32_t k = 0; k < kCombs; ++k)
    {
        const double hz = 440.0 * std::exp2(static_cast<double>(kResoXLowestNote - 1 + k - 69) / 12.0);
        const int32_t capacity = resonatorCapacity(hz, sampleRate);
        for (cBank& bank : fBanks)
            bank.combs[k].line.setMaxSize(capacity);
    }
    for (int32_t a = 0; a < kAllPasses; ++a)
    {
        const auto capacity = static_cast<int32_t>(sampleRate * kResoXAllPassCapacitySeconds[a] + 0.5f);
        for (cBank& bank : fBanks)
        {
            bank.allPasses[a].setMaxSize(capacity);
            bank.allPasses[a].setSize(capacity);
            bank.allPasses[a].coefficient = 0.5f;
        }
    }
    fRetune = true;

    fMeterRelease = 1.0f - std::exp(-6.2831855f * 20.0f / sampleRate);
    for (auto& bank : fMeters)
        bank.fill(0.0f);

    fWobbleSpan = static_cast<int32_t>(sampleRate * 0.01f) * 2 + 1;
    const float longestPreDelay = sampleRate * kResoXMaxPreDelaySeconds + 0.5f;
    fRingLength = static_cast<int32_t>(static_cast<float>(fWobbleSpan) + longestPreDelay + 0.5f);
    uint32_t ringSize = 2;
    while (ringSize < static_cast<uint32_t>(fRingLength))
        ringSize *= 2;
    for (cInputRing& ring : fRings)
    {
        ring.samples.assign(ringSize, 0.0f);
        ring.mask = ringSize - 1;
        ring.writeIndex = 0;
    }

    fSlewMaxStep = sampleRate * 0.005f * 0.015625f * kResoXSlewUnits;
    fSlewCoefficient = 1.0f - std::exp(fSlewMaxStep * -3.1415927f / 0.001f);
    fSlewMinStep = 0.016384f;
    fSlewFirst = true;

    fPreDelaySmoothed = preDelayTarget();
    fPreDelaySmoother.update(64.0f / sampleRate);
    fPreDelayStart = smoothPreDelay(fPreDelaySmoothed);

    fWobblePhase = kResoXWobbleResetPhase;
    fWobbleRate = kResoXWobbleResetRate;
    fWobbleIncrement = kResoXWobbleResetRate * fSamplePeriod;

    fDampenSection.update(fDampen.getScaled(false) / sampleRate);
    fSoftenSection.update(fSoften.getScaled(false) / sampleRate);
    clearFilterStates();
}

void cResoXBlock::resetState() noexcept
{
    fPreDelaySmoothed = preDelayTarget();
    fSlewFirst = true;
    // A sample that was no number goes round a comb for good, and every later batch is dropped with it.
    if (!fRings[0].samples.empty() && !holdsOnlyFinite())
        clearDelays();
}

bool cResoXBlock::holdsOnlyFinite() const noexcept
{
    const auto finite = [](const cFixedDelayLineBase<float>& line) {
        return allFinite(line.data(), static_cast<std::size_t>(line.getCapacity()));
    };
    bool clean = true;
    for (int32_t c = 0; c < fNumChannels && c < kBanks; ++c)
    {
        for (const cComb& comb : fBanks[c].combs)
            clean = clean && finite(comb.line);
        for (const cDelayAllPass& allPass : fBanks[c].allPasses)
            clean = clean && finite(allPass);
        clean = clean && allFinite(fRings[c].samples.data(), fRings[c].samples.size());
    }
    for (int32_t b = 0; b < kBanks; ++b)
        clean = clean && allFinite(fDampenInputs[b].data(), kCombs) && allFinite(fDampenOutputs[b].data(), kCombs) &&
                allFinite(fSoftenOutputs[b].data(), kCombs);
    return clean;
}

void cResoXBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return;
    fWobblePhase = kResoXWobbleResetPhase;
    fWobbleRate = kResoXWobbleResetRate;
    fWobbleIncrement = fSamplePeriod * kResoXWobbleResetRate;
    // A reset starts the resonances clean: the combs, the diffusion and the pre-delay rings hold the
    // sound before it, and would ring it on into what follows. Before prepare there is nothing to clear.
    if (fRings[0].samples.empty())
        clearFilterStates();
    else
        clearDelays();
}

void cResoXBlock::clearDelays() noexcept
{
    for (int32_t c = 0; c < fNumChannels && c < kBanks; ++c)
    {
        for (cComb& comb : fBanks[c].combs)
            comb.line.clear();
        for (cDelayAllPass& allPass : fBanks[c].allPasses)
            allPass.clear();
        std::fill(fRings[c].samples.begin(), fRings[c].samples.end(), 0.0f);
    }
    // The in-comb filters' memory goes too: a sample of it would ring on in the emptied combs.
    clearFilterStates();
}

void cResoXBlock::clearFilterStates() noexcept
{
    for (int32_t b = 0; b < kBanks; ++b)
    {
        fDampenInputs[b].fill(0.0f);
        fDampenOutputs[b].fill(0.0f);
        fSoftenOutputs[b].fill(0.0f);
    }
}

float cResoXBlock::preDelayTarget() noexcept
{
    // Held to the pre-delay's range, 0 … 100 ms: the smoother would take a far target (an infinite one
    // for good) and need seconds to come back from it.
    const float target = fPreDelay.getScaled(false) * 0.001f * getSampleRate();
    const float limit = getSampleRate() * kResoXMaxPreDelaySeconds;
    return target > 0.0f ? (target < limit ? target : limit) : 0.0f;
}

float cResoXBlock::smoothPreDelay(float target) noexcept
{
    fPreDelaySmoothed =
        flushTiny(fPreDelaySmoother.pole * fPreDelaySmoothed + target * fPreDelaySmoother.lowPassGain);
    const float t = fPreDelaySmoothed + 1.0f;
    if (t < 1.0f)
        return 1.0f;
    const float limit = getSampleRate() * kResoXMaxPreDelaySeconds;
    return t < limit ? t : limit;
}

int32_t cResoXBlock::bankCount(const cResoXSettings& settings, int32_t channels) noexcept
{
    return settings.stereoMode != 0.0f && channels == 2 ? 2 : 1;
}

void cResoXBlock::retune(const cResoXSettings& settings, int32_t channels) noexcept
{
    const float sampleRate = getSampleRate();
    const float spread = resoXExactlyOne(settings.stereoMode) && resoXExactlyOne(settings.reverbMode) ? 1.0f : 0.0f;
    const float detune = settings.stereoDetune * spread;
    const float halfSpread = kResoXSpreadSeconds * spread / 2.0f;
    for (int32_t b = 0; b < channels && b < kBanks; ++b)
    {
        cBank& bank = fBanks[b];
        const float bankDetune = b == 0 ? detune : -detune;
        for (int32_t k = 0; k < kCombs; ++k)
        {
            cComb& comb = bank.combs[k];
            comb.delay = resonatorNotePeriod(static_cast<float>(kResoXLowestNote + k) + bankDetune, sampleRate);
            // Rounded to whole samples; setSize limits it to 1 … capacity (also a period that is no number).
            const float rounded = comb.delay + 0.5f;
            const int32_t size = rounded >= 1.0f ? (rounded < 2147483520.0f ? static_cast<int32_t>(rounded)
                                                                              : comb.line.getCapacity())
                                                 : 1;
            comb.line.setSize(size);
        }
        const float offset = b == 0 ? -halfSpread : halfSpread;
        for (int32_t a = 0; a < kAllPasses; ++a)
            bank.allPasses[a].setSize(static_cast<int32_t>((kResoXAllPassSeconds[a] + offset) * sampleRate + 0.5f));
    }
    fAppliedDecay = -1.0f;
}

cResoXSettings cResoXBlock::readSettings() noexcept
{
    cResoXSettings settings;
    settings.enable = fEnable.get();
    settings.levelChanged = fLevel.changed();
    settings.level = fLevel.get();
    settings.stereoDetune = fStereoDetune.get();
    settings.stereoMode = fStereoMode.get();
    settings.reverbMode = fReverbMode.get();
    settings.dualMono = resoXExactlyOne(fDualMono.get());
    settings.doAllPass = resoXExactlyOne(fDoAllPass.get());
    settings.metersOn = resoXExactlyOne(fEnableFeedBacks.get());
    // Held to at most 1, the top of its range: above it the comb feedback reaches 1 and the ring grows without
    // end. (Below 0 it means no ring, as it always did.)
    settings.decay = std::min(fDecay.get(), 1.0f);
    // Held to its range 0 … 1: the slew walks toward a far amount one step per batch, and back as slowly.
    const float amount = fPreWobbleNoiseAmount.get();
    settings.wobbleAmount = amount > 0.0f ? (amount < 1.0f ? amount : 1.0f) : 0.0f;
    const float rate = fPreWobbleNoise.get();
    settings.wobbleRate = rate > 0.0f ? (rate < 1.0f ? rate : 1.0f) : 0.0f;
    settings.dampenHz = fDampen.getScaled(false);
    settings.softenHz = fSoften.getScaled(false);
    settings.preDelay = preDelayTarget();
    return settings;
}

void cResoXBlock::applyLevel(float level) noexcept
{
    // A skew that puts 0.15 at the middle of the control and reaches 1 at its end.
    fMixedLevel = level * 0.15f / (level * -0.7f + 1.0f - 0.15f);
    fMix.dry = std::cos(fMixedLevel * 1.5707964f);
    fMix.wet = std::sin(fMixedLevel * 1.5707964f) * 0.2f;
    // With a wet path still sounding, the delays empty after the batch that fades it out.
    if (fMixedLevel == 0.0f && !(fMix.previousWet > 0.0f))
        clearDelays();
}

void cResoXBlock::applySettings(const cResoXSettings& settings) noexcept
{
    // Every layout value notes what it applied, also when a retune is due anyway. A new layout on sounding
    // combs waits for the batch that fades the wet path out.
    const bool layoutChanged = fLayout.changed(settings);
    if (layoutChanged && !fRetune && !fLayoutPending && fMix.previousWet > 0.0f)
        fLayoutPending = true;
    else if (fRetune || layoutChanged || fLayoutPending)
    {
        fRetune = false;
        fLayoutPending = false;
        retune(settings, fNumChannels);
    }

    if (!(settings.decay == fAppliedDecay))
    {
        fAppliedDecay = settings.decay;
        for (int32_t b = 0; b < fNumChannels && b < kBanks; ++b)
            for (cComb& comb : fBanks[b].combs)
                comb.feedback = resonatorFeedback(settings.decay, getSampleRate(), comb.delay);
    }

    const float slewTarget = settings.wobbleAmount * kResoXSlewUnits;
    if (fSlewFirst)
    {
        fSlewCurrent = slewTarget;
        fSlewFirst = false;
    }
    else if (fSlewCurrent != slewTarget)
    {
        const float step = (slewTarget - fSlewCurrent) * fSlewCoefficient;
        if (std::fabs(step) >= fSlewMinStep)
            fSlewCurrent += std::copysign(std::fmin(std::fabs(step), fSlewMaxStep), step);
    }

    fDampenSection.update(settings.dampenHz / getSampleRate());
    fSoftenSection.update(settings.softenHz / getSampleRate());
}

void cResoXBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fRings[0].samples.empty())
        return;
    const int32_t channels = batch.fNumChannels < fNumChannels ? batch.fNumChannels : fNumChannels;
    const cResoXSettings settings = readSettings();

    // Switched off, the block fades out, then its delays empty.
    const bool running = fSwitch.update(settings.enable > 0.5f);
    if (!running && fSounding)
    {
        clearDelays();
        fSounding = false;
    }
    if (settings.levelChanged)
        applyLevel(settings.level);
    if (!running)
        return;
    fSounding = true;
    fSwitch.keepInput(batch, channels);
    // Level 0 right after a wet batch: one more batch ramps the wet path out instead of cutting it.
    const bool fadingOut = !(settings.level > 0.0f) && fMix.previousWet > 0.0f;
    if (!(settings.level > 0.0f) && !fadingOut)
    {
        // The input passes dry: a Level raised from here ramps the wet path in from these gains.
        fMix.previousDry = 1.0f;
        fMix.previousWet = 0.0f;
        releaseMeters(bankCount(settings, channels));
        return;
    }

    if (!fSilence.admit(batch, fAppliedDecay, getSampleRate(), fMix))
        return;

    applySettings(settings);
    // The batch that fades the wet path out still runs the layout the combs are tuned for.
    cResoXSettings run = settings;
    const float wet = fMix.wet;
    if (fLayoutPending)
    {
        run.stereoDetune = fTunedLayout.stereoDetune;
        run.stereoMode = fTunedLayout.stereoMode;
        run.reverbMode = fTunedLayout.reverbMode;
        run.doAllPass = fTunedLayout.doAllPass;
        fMix.wet = 0.0f;
    }
    else
        fTunedLayout = settings;
    runSamples(batch, run, channels, fSlewCurrent / kResoXSlewUnits);
    fMix.wet = wet;
    fSwitch.blend(batch, channels);

    if (fadingOut)
    {
        clearDelays();
        fMix.previousWet = 0.0f;
        releaseMeters(bankCount(settings, channels));
        return;
    }
    if (settings.metersOn)
        updateMeters(bankCount(settings, channels), settings.level);
}

void cResoXBlock::runSamples(cAudioBatchBuffer& batch, const cResoXSettings& settings, int32_t channels,
                             float wobble) noexcept
{
    float dryGains[kBatchSize];
    float wetGains[kBatchSize];
    fMix.batchGains(dryGains, wetGains);

    const float newRate = settings.wobbleRate;
    float depthStart = 0.0f;
    float depthStep = 0.0f;
    const bool wobbling = wobble != 0.0f;
    if (wobbling)
    {
        const float depth = static_cast<float>(fWobbleSpan) * wobble * 0.5f;
        depthStart = fWobbleDepth;
        depthStep = (depth - depthStart) / static_cast<float>(kBatchSize);
        fWobbleDepth = depth;
    }
    const float preStart = fPreDelayStart;
    const float preTarget = smoothPreDelay(settings.preDelay);
    const float preStep = (preTarget - preStart) / static_cast<float>(kBatchSize);

    const bool twoRings = settings.dualMono && channels == 2;
    const int32_t banks = bankCount(settings, channels);
    const bool diffusion = resoXExactlyOne(settings.reverbMode) && settings.doAllPass;
    const float inputGain = diffusion ? kResoXDiffusedInputGain : 1.0f;
    const bool metersOn = settings.metersOn;
    if (metersOn)
        for (auto& bank : fMeterInputs)
            bank.fill(0.0f);

    const cOnePoleCoefficients dampen = fDampenSection;
    const cOnePoleCoefficients soften = fSoftenSection;
    float previousWave = -2.0f;
    float* const out0 = batch.fChannels[0];
    float* const out1 = channels == 2 ? batch.fChannels[1] : nullptr;

    for (int32_t n = 0; n < kBatchSize; ++n)
    {
        const float in0 = out0[n];
        const float in1 = out1 != nullptr ? out1[n] : 0.0f;

        cInputRing& ringA = fRings[0];
        cInputRing& ringB = fRings[1];
        ringA.writeIndex = (ringA.writeIndex + 1) & ringA.mask;
        if (twoRings)
        {
            ringB.writeIndex = (ringB.writeIndex + 1) & ringB.mask;
            ringA.samples[ringA.writeIndex] = 0.75f * in0 + 0.25f * in1;
            ringB.samples[ringB.writeIndex] = 0.25f * in0 + 0.75f * in1;
        }
        else
            ringA.samples[ringA.writeIndex] = out1 != nullptr ? (in0 + in1) * 0.5f : in0;

        float d;
        const auto position = static_cast<float>(n);
        if (wobbling)
        {
            const float v = polySine(fWobblePhase);
            fWobblePhase = advancePhase(fWobblePhase, fWobbleIncrement);
            // The rate changes only where the wave crosses zero, so the pre-delay never jumps.
            if (previousWave > -2.0f && std::signbit(v) != std::signbit(previousWave))
            {
                fWobbleRate = newRate;
                fWobbleIncrement = fSamplePeriod * newRate;
            }
            previousWave = v;
            const float depth = depthStart + depthStep * position;
            d = v * depth + depth + preStart + preStep * position;
        }
        else
            d = preStart + preStep * position;

        const int32_t whole = resoXTruncatedDelay(d);
        const float f = d - static_cast<float>(whole);
        float u[2] = {0.0f, 0.0f};
        for (int32_t r = 0; r < (twoRings ? 2 : 1); ++r)
        {
            const cInputRing& ring = fRings[r];
            const uint32_t i = ring.writeIndex - static_cast<uint32_t>(whole);
            const float p0 = ring.samples[(i + 1u) & ring.mask];
            const float p1 = ring.samples[i & ring.mask];
            const float p2 = ring.samples[(i - 1u) & ring.mask];
            const float p3 = ring.samples[(i - 2u) & ring.mask];
            // Catmull-Rom from p1 (f = 0) to p2 (f = 1).
            const float value =
                ((((3.0f * p1 + p3 - 3.0f * p2) - p0) * f + ((4.0f * p2 + 2.0f * p0 - 5.0f * p1) - p3)) * f +
                 (p2 - p0)) * f * 0.5f +
                p1;
            u[r] = value * inputGain;
        }

        float acc[kBanks] = {0.0f, 0.0f};
        for (int32_t b = 0; b < banks; ++b)
        {
            const float x = twoRings ? u[b] : u[0];
            cBank& bank = fBanks[b];
            float* const dampenIn = fDampenInputs[b].data();
            float* const dampenOut = fDampenOutputs[b].data();
            float* const softenOut = fSoftenOutputs[b].data();
            float* const meterIn = fMeterInputs[b].data();
            float sum = 0.0f;
            // Four combs at a time: the filters of a group form one vector step, and the group's
            // outputs are added together before they join the sum.
            for (int32_t g = 0; g < kCombs; g += 4)
            {
                float r[4];
                float o[4];
                float w[4];
                for (int32_t j = 0; j < 4; ++j)
                    r[j] = bank.combs[g + j].line.current();
                for (int32_t j = 0; j < 4; ++j)
                {
                    const int32_t k = g + j;
                    const float h = dampen.pole * dampenOut[k] + (r[j] - dampenIn[k]) * dampen.highPassGain;
                    dampenIn[k] = r[j];
                    dampenOut[k] = h;
                    const float m = 0.6f * r[j] + 0.4f * h;
                    const float l = soften.pole * softenOut[k] + soften.lowPassGain * m;
                    softenOut[k] = l;
                    o[j] = 0.7f * m + 0.3f * l;
                    w[j] = x - bank.combs[k].feedback * o[j];
                }
                for (int32_t j = 0; j < 4; ++j)
                {
                    cComb& comb = bank.combs[g + j];
                    comb.line.current() = w[j];
                    comb.line.advance();
                }
                if (metersOn)
                    for (int32_t j = 0; j < 4; ++j)
                        meterIn[g + j] = w[j] * w[j];
                sum += (o[0] + o[1]) + (o[2] + o[3]);
            }
            if (diffusion)
                for (cDelayAllPass& allPass : bank.allPasses)
                {
                    const float t = allPass.current();
                    allPass.current() = allPass.coefficient * t + sum;
                    allPass.advance();
                    sum = t - sum;
                }
            acc[b] = sum;
        }

        out0[n] = in0 * dryGains[n] + acc[0] * wetGains[n];
        if (out1 != nullptr)
            out1[n] = in1 * dryGains[n] + acc[banks == 2 ? 1 : 0] * wetGains[n];
    }
    fPreDelayStart = preTarget;
}

void cResoXBlock::updateMeters(int32_t banks, float level) noexcept
{
    fMeterCounter = (fMeterCounter + 1) & 7;
    for (int32_t b = 0; b < kBanks; ++b)
        for (int32_t k = 0; k < kCombs; ++k)
        {
            float v = (10.0f * std::log10(fMeterInputs[b][k]) + 60.0f) / 60.0f;
            v = !(v >= 0.0f) ? 0.0f : (v < 1.0f ? v : 1.0f);
            v *= level;
            float& meter = fMeters[b][k];
            if (v >= meter)
                meter = v;
            else
                meter += (v - meter) * fMeterRelease;
        }
    if (fMeterCounter != 0)
        return;
    for (int32_t b = 0; b < (banks == 2 ? kBanks : 1); ++b)
        for (float& meter : fMeters[b])
            if (meter < 0.01f)
                meter = 0.0f;
    publishMeters(banks);
}

void cResoXBlock::releaseMeters(int32_t banks) noexcept
{
    if (!(fMeters[0][0] > 0.0001f))
        return;
    for (auto& bank : fMeters)
        for (float& meter : bank)
            meter *= 1.0f - fMeterRelease;
    publishMeters(banks);
}

void cResoXBlock::publishMeters(int32_t banks) noexcept
{
    if (banks == 2)
    {
        for (int32_t b = 0; b < kBanks; ++b)
            for (int32_t k = 0; k < kCombs; ++k)
                fStore->setFloat(fMeterIds[b][k], fMeters[b][k]);
        return;
    }
    for (int32_t k = 0; k < kCombs; ++k)
        fStore->setFloat(fMeterIds[0][k], (fMeters[0][k] + fMeters[1][k]) * 0.5f);
}

pBlock createResoXBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createResoXBlock(const Block::cCreateArguments &)");
    return std::make_shared<cResoXBlock>(args);
}

} // namespace Block
