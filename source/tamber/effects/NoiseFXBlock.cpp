/*
 * Replaces the passing signal with looped noise whose loudness can follow that signal, and can
 * feed a peak meter. Both process and drive go through renderBatch, which renders a time stamp
 * once and answers later calls for it from fBatch. It pulls the input into fBatch, and
 * renderEnabled lets the meter and the follower read that input before the noise overwrites it;
 * tone, follower curve and level come after. Switched off, the block passes its input, with
 * fSwitch fading between the two. Parameter changes are noticed by comparing with the last value,
 * so their work waits for a rendered batch.
 */
#include "tamber/effects/NoiseFXBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/blocks/EffectArguments.h"
#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
constexpr int32_t kDriveBase = 80001;

// A global float found, or created with 0 when absent.
int findOrCreateNoiseFXGlobal(const Model::pStore& store, const char* name)
{
    int id = store->find(name);
    if (id < 0)
    {
        id = store->create(name, Model::kTypeFloat);
        store->setFloat(id, 0.0f);
    }
    return id;
}

// The drive key of a priority, computed in 64 bits. A priority whose key would leave int32 counts as 0, and
// so does one whose key would be negative: the block base removes only entries of keys from 0 up, and an
// entry left behind would drive a destroyed block. The manager adds its counter: room is kept for it.
int32_t driveBaseOf(int32_t priority)
{
    // Priorities lie 1000 apart: 2 gives 82001, -80 gives 1 and is kept, while -81 would give -999
    // and falls back to 80001. The 2^24 taken off the upper limit is the room for the manager's
    // counter.
    const int64_t key = int64_t{kDriveBase} + int64_t{1000} * priority;
    if (key < 0 || key > std::numeric_limits<int32_t>::max() - (int64_t{1} << 24))
        return kDriveBase;
    return static_cast<int32_t>(key);
}

// A scaled parameter's value with its position held to 0 … 1, the range its scale is drawn over: beyond it the
// curve runs on past its ends, to a pre-filter cut-off below 0 Hz (poles outside the unit circle) or a level of
// hundreds of decibels that the level glide would take seconds to come down from.
float scaledInRange(Model::cFloatParam& param) noexcept
{
    const float position = param.get();
    if (position >= 0.0f && position <= 1.0f)
        return param.getScaled(false);
    return param.getMetaData().scale.to(position < 0.0f ? 0.0f : 1.0f);
}
} // namespace

cNoiseFXArguments parseNoiseFXArguments(const std::string& text)
{
    cNoiseFXArguments parsed;
    const std::vector<std::string> cells = readEffectArgumentCells(text);
    scanEffectKeyValuePairs(cells, {"ch", "wsize", "types", "driverprio"},
                            [&](std::string_view key, std::string_view value) {
                                if (key == "ch")
                                {
                                    // The word "in" leaves the channel count at its default and
                                    // defers it to "NumInChannels"; a number is clamped to 1 up to
                                    // kMaxChannels.
                                    parsed.channelsFromInput = value == "in";
                                    if (!parsed.channelsFromInput)
                                        parsed.channels = std::clamp(effectArgumentInt(value), 1,
                                                                     cNoiseFXBlock::kMaxChannels);
                                }
                                else if (key == "wsize")
                                    parsed.meterPoints = std::max(0, effectArgumentInt(value));
                                else if (key == "types")
                                    parsed.types = effectArgumentInt(value);
                                else
                                    parsed.drivePriority = effectArgumentInt(value);
                            });
    return parsed;
}

cNoiseFXBlock::cNoiseFXBlock(const cCreateArguments& args)
    : abcBlock(args), fTypes(parseNoiseFXArguments(args.fArgument).types), fStore(args.fStore), fPlayer(nullptr),
      fBatch(0)
{
    const cNoiseFXArguments parsed = parseNoiseFXArguments(args.fArgument);
    if (parsed.channelsFromInput)
        fNumInChannelsId = fStore->find("NumInChannels");
    else
        fPortChannels = parsed.channels;
    fNumChannels = fPortChannels;

    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fNoiseType, args, "NoiseType", 0.0f);
    // The level's middle lies inside its range (the linear middle), so the scale stays monotonic.
    createStringParam(fNoiseLevel, args, "NoiseLevel", Model::makeFloatMeta(11, "%f", 0.0f, -78.0f, -12.0f, -45.0f));
    createParamWithMeta(fGateLevel, args, "GateLevel", 0.45f);
    createParamWithMeta(fDecayTime, args, "DecayTime", 0.6f);
    createParam(fRandomSeekEnable, args, "RandomSeekEnable", false, 1.0f);
    createParamWithMeta(fTone, args, "Tone", 0.5f);
    findOrCreateNoiseFXGlobal(fStore, "TimeStamp");
    fInstanceIdId = findOrCreateNoiseFXGlobal(fStore, "InstanceId");
    createStringParam(fFollow, args, "Follow", Model::makeFloatMeta(24, "%f", 0.25f, 0.0f, 1.0f, 0.5f));
    createStringParam(fFollowThreshold, args, "FollowThreshold", Model::makeFloatMeta(24, "%f", 0.5f, 0.0f, 1.0f, 0.5f));
    createStringParam(fFollowGainComp, args, "FollowGainComp", Model::makeFloatMeta(11, "%f", 0.5f, 1.0f, 50.0f, 3.0f));
    createStringParam(fFollowAttack, args, "FollowAttack", Model::makeFloatMeta(11, "%f", 0.5f, 0.0f, 2.0f, 0.01f));
    createStringParam(fFollowDecay0, args, "FollowDecay0", Model::makeFloatMeta(11, "%f", 0.75f, 0.0f, 2000.0f, 1.0f));
    createStringParam(fFollowDecay1, args, "FollowDecay1", Model::makeFloatMeta(11, "%f", 0.015f, 0.0f, 2000.0f, 1.0f));
    createStringParam(fFollowDecayCurve, args, "FollowDecayCurve",
                      Model::makeFloatMeta(24, "%f", 0.94f, 0.0f, 1.0f, 0.5f));
    createStringParam(fFollowPreFilter, args, "fFollowPreFilter",
                      Model::makeFloatMeta(11, "%f", 0.5f, 10.0f, 2000.0f, 80.0f));
    fHostIsPlayingId = fStore->find("HostIsPlaying");
    fResetCounterId = findOrCreateNoiseFXGlobal(fStore, "FX_ResetCounter");

    fMeterPoints = parsed.meterPoints;
    // Off unless "wsize" asked for points. fMsPerPoint, fPeakArray and fNonSilenceTick are set up
    // just in that case, so their use has to sit behind fMeterOn.
    fMeterOn = fMeterPoints > 0;
    if (fMeterOn)
    {
        createParamWithMeta(fMsPerPoint, args, "AudioPeakBufMsPP", 8.333333f);
        createModelArray(fPeakArray, fStore, makePrefixedName(args.fPrefix, "AudioPeakBufL"), fMeterPoints, false,
                         0.0f);
        // The array's position gets its twin for the window.
        fStore->create((makePrefixedName(args.fPrefix, "AudioPeakBufL") + ".AudioToGui").c_str(), Model::kTypeFloat);
        createParam(fNonSilenceTick, args, "NonSilenceTick", true, 1.0f);
    }

    if (args.fObserverHandle)
    {
        fStore->addListener(args.fObserverHandle, fEnable.getId(), 0, this, false);
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
    }

    fTypes.load(args.fGlobals);

    // fBatch was built with no channels. It gets the full port count here, and since prepare
    // limits fNumChannels to that count, rendering stays within its channels.
    fBatch.setNumChannels(fPortChannels);
    fBatch.clear();
    fPortManager->registerPort(&fInputSlot, "in", 0, fPortChannels);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fPortChannels);

    // Comes last, when parameters, ports and batch exist, because from here on drive may be
    // called. The destructor undoes it first for the same reason.
    registerDrive(driveBaseOf(parsed.drivePriority));
}

cNoiseFXBlock::~cNoiseFXBlock()
{
    unregisterDrive();
    if (fArguments.fObserverHandle)
    {
        fStore->removeListener(fArguments.fObserverHandle, fEnable.getId(), 0, this);
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
    }
}

int32_t cNoiseFXBlock::samplesPerPoint(float ms) const noexcept
{
    // Fewer than one sample per point, or a value that is not finite, counts as one.
    const double samples = static_cast<double>(ms) * 0.001 * fSampleRate + 0.5;
    // Written as a negated test so that NaN takes this way out too. For 8.333333 ms at 48000 Hz
    // the sum is just under 400.5, giving 400 below.
    if (!(samples >= 1.0))
        return 1;
    return static_cast<int32_t>(std::min(samples, double(std::numeric_limits<int32_t>::max() / 2)));
}

void cNoiseFXBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fRamp.setLevelGlide(sampleRate);
    fToneLimiter.snapDistance = 0.016384f;
    fToneLimiter.maximumStep = 0.00002f * (sampleRate / 64.0f) * 16384.0f;
    fToneLimiter.coefficient = 1.0f - std::exp(-3.14159265f * fToneLimiter.maximumStep / 0.001f);
    // Designed flat, at 0 dB; the -1 put in fLastTone makes updateTone set the real gain in the
    // next batch that gets that far.
    biquadDesign(fToneCoeffs, kBiquadHighShelfDb, 800.0f / sampleRate, 0.5f, 0.0f);
    fLastTone = -1.0f;
    fNoiseLevelChanged = true;
    fPlayer.setOutputSampleRate(sampleRate);
    fPlayer.setLoop(true);
    fPlayer.rewind();
    fSeekPending = true;
    fFollower.reset();
    fSwitch.prepare(sampleRate);

    // The sample sets may have been scanned since the block was made.
    if (!fTypes.isLoaded() && fTypes.load(fArguments.fGlobals))
        fCurrentType = -1;
    if (fHostIsPlayingId < 0)
        fHostIsPlayingId = fStore->find("HostIsPlaying");

    if (fNumInChannelsId >= 0)
    {
        // Limited to the channels the ports were registered with; below 1 counts as 1.
        const float requested = fStore->getFloat(fNumInChannelsId);
        // 2147483520 is the largest float below 2^31, which keeps the conversion defined; NaN
        // fails the comparison and gives 1. A request for 6 on ports made with 2 channels ends as
        // 2.
        const int32_t count = requested >= 1.0f ? static_cast<int32_t>(std::min(requested, 2147483520.0f)) : 1;
        fNumChannels = std::min(count, fPortChannels);
    }

    if (fMeterOn)
    {
        fLastMsPerPoint = fMsPerPoint.get();
        fSamplesPerPoint = fCountdown = samplesPerPoint(fLastMsPerPoint);
    }
    const int idleId = fStore->find("TamberIdleRate");
    float idleRate = idleId >= 0 ? fStore->getFloat(idleId) : 1.0f;
    if (!(idleRate >= 1.0f))
        idleRate = 1.0f;
    // At 48000 Hz and an idle rate of 30 there are 750 / 30 = 25 batches per idle period, and a
    // third of that gives a tick every 8 batches. The period must be at least 1, as renderEnabled
    // takes a remainder by it.
    const float batchesPerIdle = std::min(sampleRate / 64.0f / idleRate, static_cast<float>(INT32_MAX / 2));
    fTickPeriod = std::max(1, static_cast<int32_t>(batchesPerIdle) / 3);
}

void cNoiseFXBlock::process(int32_t, cAudioBatchBuffer& out) noexcept
{
    renderBatch(out.fTimeStamp);
    if (fBatch.fGain == 0.0f)
    {
        out.fGain = 0.0f;
        return;
    }
    const int32_t copied = std::min(out.fNumChannels, fNumChannels);
    for (int32_t c = 0; c < copied; ++c)
        std::ranges::copy(fBatch.channel(c), out.channel(c).begin());
    for (int32_t c = copied; c < out.fNumChannels; ++c)
        std::ranges::fill(out.channel(c), 0.0f);
    out.fGain = fBatch.fGain;
}

void cNoiseFXBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

// Renders the batch whether or not a consumer asks for it, and wakes the consumer side when there
// is something to hear. A process call for the same time stamp then gets the batch made here,
// without a second render.
void cNoiseFXBlock::drive(int32_t timeStamp) noexcept
{
    renderBatch(timeStamp);
    if (fBatch.fGain != 0.0f && fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void cNoiseFXBlock::wake(int32_t, int32_t) noexcept {}

void cNoiseFXBlock::objectChanged(int id, int)
{
    if (id != fResetCounterId)
        return; // "Enable" is read by the next drive tick
    if (fPlayer.isReady())
    {
        fPlayer.rewind();
        // The rewind alone would put instances back on the same first frame, so a random start is
        // requested again for the next batch that plays noise.
        fSeekPending = true;
    }
    fRamp.restart();
}

// The start position depends on the recording's length, so a new type needs a new seek. The level
// target is not touched here: the caller has to run updateLevelTarget afterwards, because
// fLevelFactor may have changed.
void cNoiseFXBlock::selectType(int32_t type) noexcept
{
    fCurrentType = type;
    fTypes.select(type, fPlayer, fLevelFactor);
    fSeekPending = true;
}

void cNoiseFXBlock::updateLevelTarget() noexcept
{
    const float raw = fNoiseLevel.get();
    // The test uses the raw position, as the scale's low end is still -78 dB and not silence. At
    // position 1 it is -12 dB, a factor of about 0.25 times fLevelFactor.
    fLevelTarget = raw > 0.0f ? fLevelFactor * std::pow(10.0f, scaledInRange(fNoiseLevel) / 20.0f) : 0.0f;
}

void cNoiseFXBlock::randomStart() noexcept
{
    // The instance's id decides where its noise starts, so two instances do not play in unison.
    const float id = fStore->getFloat(fInstanceIdId);
    // An id below 1 or NaN counts as 0, and one too large for 64 bits saturates, since the plain
    // conversion would be undefined. The same id and length repeat the same start.
    const uint64_t seedBase = id >= 1.0f ? (id < 1.8446744e19f ? static_cast<uint64_t>(id) : UINT64_MAX) : 0;
    std::mt19937_64 generator(seedBase * 12345u);
    generator();
    const uint64_t x = generator();
    const int32_t length = fPlayer.getLengthInOutputFrames();
    // Scales the 64-bit draw to a position counted in blocks of 64 frames: 480000 frames are 7500
    // blocks, so a draw at the middle gives block 3750 and frame 240000.
    const double position = static_cast<double>(x) * 0x1p-64 * static_cast<double>(length) / 64.0;
    fStartFrame = 64 * static_cast<int32_t>(position);
    fPlayer.seek(fStartFrame);
    fSeekPending = false;
}

void cNoiseFXBlock::updateTone() noexcept
{
    const float tone = fToneLimiter.moveTo(fTone.get() * cStepLimiter::kUnits) / cStepLimiter::kUnits;
    if (tone == fLastTone)
        return;
    // 0.5 is flat, 0 gives -24 dB and 1 gives +24 dB. The output gain below takes back half of it:
    // for +24 dB it is 10^-0.6, about 0.25 or -12 dB.
    const float g = (tone - 0.5f) * 48.0f;
    fToneActive = g != 0.0f;
    // The filter is skipped while flat, so its history would go stale; cleared, it starts from
    // silence when the tone moves again.
    if (!fToneActive)
        for (int c = 0; c < 2; ++c)
            fToneX1[c] = fToneX2[c] = fToneY1[c] = fToneY2[c] = 0.0f;
    biquadUpdate(fToneCoeffs, kBiquadHighShelfDb, g);
    fToneGain = std::pow(10.0f, -g / 40.0f);
    fLastTone = tone;
}

void cNoiseFXBlock::accumulatePeak(bool silentInput) noexcept
{
    float peak = 0.0f;
    if (!silentInput)
    {
        float mx = 0.0f, mn = 1.0f;
        for (float s : fBatch.channel(0))
        {
            mx = std::max(mx, s);
            mn = std::min(mn, s);
        }
        // Takes whichever extreme is larger in size: with a maximum of 0.3 and a minimum of -0.8
        // the peak is 0.8.
        peak = std::fabs(mn) < std::fabs(mx) ? mx : -mn;
    }
    if (!(std::fabs(fPeak) > std::fabs(peak)))
        fPeak = peak;
}

bool cNoiseFXBlock::renderNoise() noexcept
{
    float* left = fBatch.channel(0).data();
    float* right = fNumChannels >= 2 ? fBatch.channel(1).data() : nullptr;
    int32_t done = 0;
    while (done < kBatchSize)
    {
        const int produced = right ? fPlayer.render(kBatchSize - done, left + done, right + done)
                                   : fPlayer.render(kBatchSize - done, left + done);
        if (produced <= 0)
            break;
        done += produced;
    }
    if (done < kBatchSize)
        for (int32_t c = 0; c < fNumChannels; ++c)
            std::fill(fBatch.channel(c).begin() + done, fBatch.channel(c).end(), 0.0f);
    // Beyond two channels the noise does not reach: those channels are silent.
    for (int32_t c = 2; c < fNumChannels; ++c)
        std::ranges::fill(fBatch.channel(c), 0.0f);
    return done == kBatchSize;
}

void cNoiseFXBlock::filterTone() noexcept
{
    const float b0 = fToneCoeffs.b0, b1 = fToneCoeffs.b1, b2 = fToneCoeffs.b2, a1 = fToneCoeffs.a1,
                a2 = fToneCoeffs.a2;
    const float gNew = fToneGain, gPrevious = fToneGainPrevious;
    for (int32_t c = 0; c < std::min(fNumChannels, 2); ++c)
    {
        float* samples = fBatch.channel(c).data();
        float x1 = fToneX1[c], x2 = fToneX2[c], y1 = fToneY1[c], y2 = fToneY2[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float x = samples[i];
            const float y0 = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            const float y = flushTiny(y0);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            // Glides from the last batch's gain to the new one: the first sample still has 63/64
            // of the difference, and the last one has the new gain exactly.
            samples[i] = y * (gNew + static_cast<float>(63 - i) * (gPrevious - gNew) / 64.0f);
        }
        fToneX1[c] = x1;
        fToneX2[c] = x2;
        fToneY1[c] = y1;
        fToneY2[c] = y2;
    }
    fToneGainPrevious = gNew;
}

void cNoiseFXBlock::writeMeter() noexcept
{
    const int32_t before = fCountdown;
    fCountdown -= kBatchSize;
    // True while samples of the point remain after this batch. With 400 samples per point, six
    // batches bring the countdown to 16; the seventh takes it to -48 and writes.
    if (before >= kBatchSize + 1)
        return;
    fPeakArray.push(std::clamp(fPeak, -1.05f, 1.05f));
    const float ms = fMsPerPoint.get();
    if (ms != fLastMsPerPoint)
    {
        fLastMsPerPoint = ms;
        fSamplesPerPoint = samplesPerPoint(ms);
    }
    fPeak = 0.0f;
    // Adding rather than assigning carries the overshoot over: -48 + 400 = 352, so the points keep
    // the right average spacing.
    fCountdown += fSamplesPerPoint;
}

void cNoiseFXBlock::renderBatch(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastTimeStamp)
    {
        if (fBusy)
        {
            // The block's own output reached its input within this batch.
            fBatch.clear();
            fBatch.fGain = 1.0f;
        }
        return;
    }
    // After a gap of more than 64 samples the ramp and the tone limiter restart, rather than glide
    // on from values that are out of date.
    if (timeStamp > fLastTimeStamp + 64)
    {
        fRamp.restart();
        fToneLimiter.reset = true;
    }
    // Has to be set before the pull: if the input leads back to this block, the nested call then
    // finds its own time stamp with fBusy set and returns silence instead of recursing without
    // end.
    fLastTimeStamp = timeStamp;
    fBatch.fTimeStamp = timeStamp;
    fBatch.fNumChannels = fNumChannels;
    fBusy = true;
    fInput.pull(fBatch);
    fBusy = false;

    // Switched off the block passes its input: the switch cross-fades between that and the noise, so neither
    // steps in or out. The follower listens to the input as it comes.
    if (!fSwitch.update(fEnable.get() >= 0.5f))
        return;
    const int32_t faded = std::min(fNumChannels, int32_t{2});
    fSwitch.keepInput(fBatch, faded, false);
    renderEnabled();
    fSwitch.blend(fBatch, faded);
}

void cNoiseFXBlock::renderEnabled() noexcept
{
    // The follower and the meter listen to the signal as it sounds: a lazy gain is applied first.
    const bool silentInput = fBatch.fGain == 0.0f;
    if (silentInput)
    {
        if (fNoiseLevel.get() <= 0.0f)
            return;
        // Samples under a gain of 0 need not be zero themselves, so they are cleared before the
        // meter and the follower read them.
        fBatch.clear();
        fBatch.fGain = 1.0f;
    }
    else
        fBatch.applyLazyGain();

    if (fMeterOn)
    {
        ++fTickCounter;
        if (fTickCounter % fTickPeriod == 0)
            fNonSilenceTick = static_cast<float>(fTickCounter);
    }

    const int32_t type = fTypes.indexOf(fNoiseType.get());
    const float level = fNoiseLevel.get();
    if (type != fCurrentType)
    {
        selectType(type);
        updateLevelTarget();
    }
    else if (level != fLastNoiseLevel || fNoiseLevelChanged)
        updateLevelTarget();
    fLastNoiseLevel = level;
    fNoiseLevelChanged = false;

    if (type < 0 || !fPlayer.isReady())
        return;

    // With random starts off the request stays pending, and takes effect in the first batch to get
    // here after they are switched on.
    if (fSeekPending && fRandomSeekEnable.get() == 1.0f)
        randomStart();

    const float L = fRamp.next(fLevelTarget);
    updateTone();
    if (fMeterOn)
        accumulatePeak(silentInput);

    cNoiseFollowerSettings settings;
    settings.follow = fFollow.get();
    settings.curve = fFollowDecayCurve.get();
    settings.threshold = fFollowThreshold.get();
    settings.gain = fFollowGainComp.getScaled(false);
    settings.attack = fFollowAttack.getScaled(false);
    settings.release0 = fFollowDecay0.getScaled(false);
    settings.release1 = fFollowDecay1.getScaled(false);
    settings.preFilterHz = scaledInRange(fFollowPreFilter);
    // A missing "HostIsPlaying" reads as stopped.
    settings.playing = fHostIsPlayingId >= 0 ? fStore->getFloat(fHostIsPlayingId) : 0.0f;
    // Has to run before renderNoise, which overwrites the input that the follower reads from the
    // same batch. The peak above depends on the same order.
    const bool followed = fFollower.run(fBatch, fNumChannels, fSampleRate, settings);

    renderNoise();
    if (fToneActive)
        filterTone();

    bool silenced = false;
    if (followed)
    {
        // A curve of zeros makes the product silent, so the lazy gain says so and no sample is
        // multiplied.
        if (fFollower.isAllZero())
        {
            fBatch.fGain = 0.0f;
            silenced = true;
        }
        else
        {
            const float* curve = fFollower.curve();
            for (int32_t c = 0; c < fNumChannels; ++c)
            {
                float* samples = fBatch.channel(c).data();
                for (int32_t i = 0; i < kBatchSize; ++i)
                    samples[i] *= curve[i];
            }
        }
    }
    if (!silenced)
    {
        if (L == 0.0f)
            fBatch.fGain = 0.0f;
        else
        {
            if (L != 1.0f)
                fBatch.applyGain(L);
            fBatch.fGain = 1.0f;
        }
    }

    // Runs after accumulatePeak, so this batch's peak is part of the point. The early returns
    // above skip both, which holds the countdown still.
    if (fMeterOn)
        writeMeter();
}

pBlock createNoiseFXBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createNoiseFXBlock(const Block::cCreateArguments &)");
    return std::make_shared<cNoiseFXBlock>(args);
}

// Gives callers the same key the constructor registers with, fallback included.
int32_t noiseFXDriveBase(int32_t priority) noexcept
{
    return driveBaseOf(priority);
}

} // namespace Block
