#include "platform/dynamics/TransientShaperFXBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/dsp/Latency.h"
#include "utilities/CSVReader.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kInvBatchSize = 0.015625f; // 1 / 64
constexpr float kMeterLimit = 1.05f;
// The band the attack, sustain and time controls are held to.
constexpr float kShapingLow = -1.0f;
constexpr float kShapingHigh = 2.0f;
// Keeps drive keys (priority * 1000 + 80001 + counter) inside int32.
constexpr long long kMaxDrivePriority = 1000000;
// Keeps the meter counts (samples per point times points) inside int32.
constexpr float kMaxSamplesPerPoint = static_cast<float>(1 << 30);

// The number at the start of a field (leading blanks and a sign allowed, text
// after the digits ignored); no digits give 0. Saturates instead of overflowing.
long long leadingNumber(const char* field)
{
    char* end = nullptr;
    const long long value = std::strtoll(field, &end, 10);
    return end == field ? 0 : value;
}

// (int)(x + 0.5) for a count of samples, with NaN and out-of-range values kept in 0 … kMaxSamplesPerPoint.
int32_t roundedSampleCount(float x)
{
    const float rounded = x + 0.5f;
    if (!(rounded > 0.0f))
        return 0;
    return static_cast<int32_t>(std::min(rounded, kMaxSamplesPerPoint));
}

float meterValue(float x)
{
    return std::fmax(-kMeterLimit, std::fmin(kMeterLimit, x));
}

// The logarithm of the larger magnitude of the two.
float largerLog(float largest, float smallest)
{
    const float high = std::log(largest);
    const float low = std::log(smallest);
    return std::fabs(high) >= std::fabs(low) ? high : low;
}

void keepLargerMagnitude(float& kept, float value)
{
    if (std::fabs(value) > std::fabs(kept))
        kept = value;
}

} // namespace

cTransientShaperFXArguments parseTransientShaperFXArgument(const std::string& argument)
{
    cTransientShaperFXArguments parsed;
    cCSVTable table;
    const auto length = static_cast<int32_t>(std::min<size_t>(argument.size(), INT32_MAX));
    readCSVRow(table, argument.data(), length, ',', '"', '\r', '\n');
    if (table.rows.empty())
        return parsed;

    const auto& fields = table.rows.front();
    for (size_t i = 0; i + 1 < fields.size(); ++i)
    {
        const char* keyword = fields[i].data();
        const char* value = fields[i + 1].data();
        if (std::strcmp(keyword, "ch") == 0)
        {
            parsed.fChannelsFromInput = std::strcmp(value, "in") == 0;
            if (!parsed.fChannelsFromInput)
                parsed.fChannels = clampedInt32(leadingNumber(value), 0, INT32_MAX);
        }
        else if (std::strcmp(keyword, "wsize") == 0)
            parsed.fMeterPoints = clampedInt32(leadingNumber(value), 0, INT32_MAX);
        else if (std::strcmp(keyword, "driverprio") == 0)
            parsed.fDrivePriority = clampedInt32(leadingNumber(value), -kMaxDrivePriority, kMaxDrivePriority);
        else
            continue;
        ++i; // the value is consumed with its keyword
    }
    return parsed;
}

cTransientShaperFXBlock::cTransientShaperFXBlock(const cCreateArguments& args)
    : abcBlock(args), fStore(args.fStore), fArgumentText(args.fArgument),
      fParsed(parseTransientShaperFXArgument(args.fArgument)), fMetersOn(fParsed.fMeterPoints > 0)
{
    if (fMetersOn)
    {
        createParamWithMeta(fMsPerPoint, args, "AudioPeakBufMsPP", 8.333333f);
        createModelArray(fSignalTrace, fStore, makePrefixedName(args.fPrefix, "AudioPeakBufL"), fParsed.fMeterPoints,
                         true, 0.0f);
        createModelArray(fGainTrace, fStore, makePrefixedName(args.fPrefix, "AudioPeakBufR"), fParsed.fMeterPoints,
                         true, 0.0f);
        createParam(fNonSilenceTick, args, "NonSilenceTick", true, 1.0f);
    }

    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fNatural, args, "Natural", 0.0f);
    createParamWithMeta(fAttack, args, "Attack", 0.5f);
    createParamWithMeta(fAttackDecayEnvTime, args, "AttackDecayEnvTime", 0.0f);
    createParamWithMeta(fSustain, args, "Sustain", 0.5f);
    createParamWithMeta(fAttackTime, args, "AttackTime", 0.66f);
    createParamWithMeta(fSustainTime, args, "SustainTime", 0.49f);
    createParamWithMeta(fLatency, args, "Nat_Latency", 0.004f);
    createParamWithMeta(fNatF1, args, "Nat_F1", 1.0f);
    createParamWithMeta(fNatF2, args, "Nat_F2", 0.15f);
    createParamWithMeta(fNatF3, args, "Nat_F3", 1.0f);
    createParamWithMeta(fNatD1, args, "Nat_D1", 0.5f);
    createParamWithMeta(fNatSm, args, "Nat_Sm", 0.5f);

    if (fParsed.fChannelsFromInput)
        fNumInChannelsId = fStore->find("NumInChannels");
    else
        fPortChannels = fParsed.fChannels;
    fNumChannels = fPortChannels;

    fBatch.setNumChannels(fPortChannels);
    fBatch.clear();
    fPortManager->registerPort(&fInputSlot, "in", 0, fPortChannels);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fPortChannels);

    registerDrive(fParsed.fDrivePriority * 1000 + 80001);
}

cTransientShaperFXBlock::~cTransientShaperFXBlock()
{
    unregisterDrive();
}

void cTransientShaperFXBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fInvSampleRate = 1.0f / sampleRate;

    if (fMetersOn)
    {
        fSamplesPerPoint = samplesPerPointFromParam();
        fPointCountdown = fSamplesPerPoint;
    }

    // Below one idle call per second (or unknown) counts as one.
    const int idleId = fStore->find("TamberIdleRate");
    float idleRate = idleId >= 0 ? fStore->getFloat(idleId) : 1.0f;
    if (!(idleRate >= 1.0f))
        idleRate = 1.0f;
    const float batchesPerIdle = std::min(sampleRate * kInvBatchSize / idleRate, static_cast<float>(INT32_MAX / 2));
    fTickPeriod = std::max(1, static_cast<int32_t>(batchesPerIdle) / 3);
    fTickCounter = 0;

    fDetector.prepare(sampleRate);
    fDetector.setSignalPeakWanted(fMetersOn);
    fSignalMax = 0.0f;
    fGainMax = 0.0f;

    if (fNumInChannelsId >= 0)
    {
        // The consumer's buffers were sized for the port channels, so no more can be processed.
        const float requested = fStore->getFloat(fNumInChannelsId);
        const int32_t count = requested > 0.0f ? static_cast<int32_t>(std::min(requested, 2147483520.0f)) : 0;
        fNumChannels = std::min(count, fPortChannels);
        if (count > fPortChannels)
            trace("TSFX channels %s: %d requested, limited to %d", getPath().c_str(), count, fPortChannels);
    }

    const int32_t latency = getLatencySamples(fLatency.get(), sampleRate);
    fLatencyCapacity = std::max(latency, 1);
    fLastLimitedRequest = -1;
    fLines.resize(static_cast<size_t>(fNumChannels));
    for (cFixedDelayLineBase<float>& line : fLines)
        line.setMaxSize(fLatencyCapacity);
    fPlain.resize(static_cast<size_t>(fNumChannels));
    fPassed.resize(static_cast<size_t>(fNumChannels));
    for (cFixedDelayLineBase<float>& ring : fPassed)
    {
        ring.setMaxSize(fLatencyCapacity);
        ring.clear();
    }
    fLastEnabled = -1;
    fLastRunStamp = -1;
    fLinesStale = false;
    fPassedBehind = false;
}

int32_t cTransientShaperFXBlock::getDelayLength() const noexcept
{
    return fLines.empty() ? 0 : fLines.front().getSize();
}

void cTransientShaperFXBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    runBatch(batch.fTimeStamp);
    handOver(batch);
}

void cTransientShaperFXBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cTransientShaperFXBlock::drive(int32_t timeStamp) noexcept
{
    runBatch(timeStamp);
    if (fOutputHasSignal && fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void cTransientShaperFXBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    // A driven block notices new input by its input record's flag at the next tick. One that is not driven
    // is only ever pulled, so after a silence its consumer would never pull it again unless told here.
    if (getDriveKey() < 0)
    {
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
        return;
    }
    // Driven, but its source woke it after this batch's tick (the source ticks later in the drive order):
    // the tick slept through the batch, so it runs again when pulled instead of losing the batch's input.
    if (timeStamp == fLastTimeStamp && fSleptThroughBatch)
    {
        fLastTimeStamp = -1;
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
    }
}

void cTransientShaperFXBlock::sourceChanged(int32_t, int32_t) noexcept
{
    fDetector.forgetKeptInput();
}

void cTransientShaperFXBlock::handOver(cAudioBatchBuffer& batch) noexcept
{
    // A batch goes to one caller; a second pull of the same stamp finds the caller's old memory here.
    if (fHandedOut || !fOutputHasSignal)
    {
        batch.fGain = 0.0f;
        return;
    }
    fHandedOut = true;
    // Buffers change hands only when each side can hold what the other will put in it: the caller reads
    // its own channel count from this storage, and the block pulls all its port channels into the caller's.
    const bool fits = batch.fChannels == batch.getOwnChannelTable() && fBatch.fChannels == fBatch.getOwnChannelTable() &&
                      batch.fNumChannels <= fBatch.fNumChannels && batch.getAllocatedChannels() >= fPortChannels;
    if (fits)
        batch.exchangeStorage(fBatch);
    else
        batch.copyFrom(fBatch);
}

cTransientShaperFXSettings cTransientShaperFXBlock::readSettings() noexcept
{
    cTransientShaperFXSettings settings;
    settings.natural = std::clamp(fNatural.get(), kShapingLow, kShapingHigh);
    // Held to a band wider than what the macro map writes (-0.5 … 1.5): far beyond it the shaping gains leave
    // what a float holds.
    settings.attack = std::clamp(fAttack.get(), kShapingLow, kShapingHigh);
    settings.attackDecayEnvTime = fAttackDecayEnvTime.get();
    settings.sustain = std::clamp(fSustain.get(), kShapingLow, kShapingHigh);
    settings.attackTime = std::clamp(fAttackTime.get(), kShapingLow, kShapingHigh);
    settings.sustainTime = std::clamp(fSustainTime.get(), kShapingLow, kShapingHigh);
    settings.natF1 = std::clamp(fNatF1.get(), kShapingLow, kShapingHigh);
    settings.natF2 = std::clamp(fNatF2.get(), kShapingLow, kShapingHigh);
    settings.natF3 = std::clamp(fNatF3.get(), kShapingLow, kShapingHigh);
    settings.natD1 = std::clamp(fNatD1.get(), kShapingLow, kShapingHigh);
    settings.natSm = std::clamp(fNatSm.get(), kShapingLow, kShapingHigh);
    return settings;
}

int32_t cTransientShaperFXBlock::currentLatency() noexcept
{
    const float value = fLatency.get();
    if (!(value == fRequestedLatencyValue && fSampleRate == fRequestedLatencyRate))
    {
        fRequestedLatency = getLatencySamples(value, fSampleRate);
        fRequestedLatencyValue = value;
        fRequestedLatencyRate = fSampleRate;
    }
    const int32_t requested = fRequestedLatency;
    if (requested <= fLatencyCapacity)
        return requested;
    // The lines were allocated at prepare and cannot grow on the audio thread; say so once per request.
    if (requested != fLastLimitedRequest)
    {
        fLastLimitedRequest = requested;
        trace("TSFX latency %s: %d samples requested, limited to %d until the next prepare", getPath().c_str(),
              requested, fLatencyCapacity);
    }
    return fLatencyCapacity;
}

void cTransientShaperFXBlock::resizeLines(int32_t latency, int32_t length) noexcept
{
    if (gTraceFlag)
        trace("TSFX latency %s: %d", getPath().c_str(), latency);
    for (cFixedDelayLineBase<float>& line : fLines)
        line.setSize(length);
}

void cTransientShaperFXBlock::runBatch(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastTimeStamp)
        return;
    fLastTimeStamp = timeStamp;
    fHandedOut = false;

    fBatch.fTimeStamp = timeStamp;
    fBatch.fNumChannels = fNumChannels;
    fInput.pull(fBatch);
    const bool signal = fBatch.fGain != 0.0f;
    const int32_t latency = currentLatency();

    if (!signal)
    {
        fBatch.fGain = 0.0f;
        if (!fSilence.isSleeping())
        {
            fBatch.clear();
            fSilence.silentBatch(latency);
            if (gTraceFlag)
                trace("drive silent %s %d %d", getName().c_str(), fSilence.getCountdown(), timeStamp);
        }
    }
    else
    {
        if (fSilence.signalBatch())
        {
            if (gTraceFlag)
                trace("resetEnvelopes %s %d", getName().c_str(), timeStamp);
            fDetector.resetEnvelopes();
        }
        fMetersDone = false;
        fMeterCountdown = 0;
    }

    if (fMetersOn && !fMetersDone)
        meterSleepingBatch();

    fOutputHasSignal = false;
    fSleptThroughBatch = fSilence.isSleeping();
    const bool playsOn = fLastRunStamp >= 0 && nextTimeStamp(fLastRunStamp) == timeStamp;
    fLastRunStamp = fSleptThroughBatch ? -1 : timeStamp;
    if (fSleptThroughBatch)
    {
        fLastEnabled = -1;
        return;
    }
    const bool enabled = !(fEnable.get() < 0.5f);
    const bool switched = playsOn && fLastEnabled >= 0 && enabled != (fLastEnabled == 1) &&
                          fPlain.size() >= static_cast<size_t>(fBatch.fNumChannels);
    fLastEnabled = enabled ? 1 : 0;
    if (!enabled && !switched)
    {
        // Passes unchanged and undelayed, its lazy gain included.
        catchUpPassed();
        keepPassed(latency);
        fLinesStale = true;
        fDetector.markDisabled();
        fOutputHasSignal = fBatch.fGain != 0.0f;
        return;
    }

    if (enabled && fLinesStale)
        startLinesFromPassed(latency);
    applyLatency(latency);
    fBatch.applyLazyGain();
    if (switched)
        keepPlain();
    fPassedBehind = true;
    const std::span<float* const> channels(fBatch.fChannels, static_cast<size_t>(fBatch.fNumChannels));
    const cTransientShaperFXBatchResult result =
        fDetector.process(readSettings(), channels, std::span<cFixedDelayLineBase<float>>(fLines));
    // Until it sleeps the block reports signal, even for a batch whose delayed samples are all 0: its
    // output rests only once its input has been silent for the whole delay. A consumer stops pulling at
    // the first silent batch and pulls again once woken; a driven consumer ticked before this block (the
    // drive list runs the block registered last first) would be woken too late for the next batch and
    // play it as silence, and a block that is not driven runs only while its consumer pulls it.
    fOutputHasSignal = true;
    fBatch.fGain = 1.0f;
    // Output that is no finite number (an input sample that is none, or an overflow no parameter guard
    // caught) passes as silence, and the detector starts again from rest, its side chain included. The
    // detector watched every sample it wrote; channels it had no line for (before the first prepare) are
    // looked at here.
    bool recovered = false;
    if (!result.finite || (fLines.size() < channels.size() && !fBatch.isFinite()))
    {
        fBatch.clear();
        fDetector.recoverFromNonFinite();
        recovered = true;
    }
    if (switched)
    {
        // A batch passed as silence stays silent, and one the plain input brings a sample that is no number
        // into passes as silence too: the shaper's half of the fade had been a number all through.
        if (!recovered)
        {
            fadeWithPlain(enabled);
            if (!fBatch.isFinite())
                fBatch.clear();
        }
        if (!enabled)
            fDetector.markDisabled();
    }

    if (fMetersOn)
        meterProcessedBatch(result.signalPeak);
}

void cTransientShaperFXBlock::keepPassed(int32_t latency) noexcept
{
    const int32_t length = latency > 1 ? latency : 1;
    const size_t count = std::min(fPassed.size(), static_cast<size_t>(fBatch.fNumChannels));
    const float gain = fBatch.fGain;
    for (size_t c = 0; c < count; ++c)
    {
        cFixedDelayLineBase<float>& ring = fPassed[c];
        if (ring.getSize() != length)
            ring.setSize(length);
        const float* in = fBatch.fChannels[c];
        if (gain == 1.0f)
        {
            ring.write(in, kBatchSize);
            continue;
        }
        std::array<float, kBatchSize> scratch;
        for (int32_t i = 0; i < kBatchSize; ++i)
            scratch[static_cast<size_t>(i)] = gain == 0.0f ? 0.0f : in[i] * gain;
        ring.write(scratch.data(), kBatchSize);
    }
}

void cTransientShaperFXBlock::catchUpPassed() noexcept
{
    if (!fPassedBehind)
        return;
    fPassedBehind = false;
    const size_t count = std::min(fPassed.size(), fLines.size());
    for (size_t c = 0; c < count; ++c)
    {
        cFixedDelayLineBase<float>& ring = fPassed[c];
        cFixedDelayLineBase<float>& line = fLines[c];
        // A full turn of the line, oldest first, leaves it where it was and the ring holding its input.
        ring.setSize(line.getSize());
        for (int32_t k = 0; k < line.getSize(); ++k)
        {
            ring.tick(line.current());
            line.advance();
        }
    }
}

void cTransientShaperFXBlock::keepPlain() noexcept
{
    const size_t count = std::min(fPlain.size(), static_cast<size_t>(fBatch.fNumChannels));
    for (size_t c = 0; c < count; ++c)
        std::copy_n(fBatch.fChannels[c], kBatchSize, fPlain[c].begin());
}

void cTransientShaperFXBlock::startLinesFromPassed(int32_t latency) noexcept
{
    fLinesStale = false;
    applyLatency(latency);
    const size_t count = std::min(fPassed.size(), fLines.size());
    for (size_t c = 0; c < count; ++c)
    {
        cFixedDelayLineBase<float>& ring = fPassed[c];
        cFixedDelayLineBase<float>& line = fLines[c];
        // The ring was kept at the latency; a line of another length (the latency changed in this very
        // batch) starts from silence as before.
        if (ring.getSize() != line.getSize())
            continue;
        // Oldest first: after a full turn the line holds the ring's samples in their order.
        for (int32_t k = 0; k < ring.getSize(); ++k)
        {
            line.tick(ring.current());
            ring.advance();
        }
    }
}

void cTransientShaperFXBlock::fadeWithPlain(bool toShaped) noexcept
{
    for (int32_t c = 0; c < fBatch.fNumChannels; ++c)
    {
        const std::array<float, kBatchSize>& plain = fPlain[static_cast<size_t>(c)];
        float* out = fBatch.fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float up = static_cast<float>(i + 1) * kInvBatchSize;
            const float shaped = toShaped ? up : 1.0f - up;
            out[i] = plain[static_cast<size_t>(i)] + shaped * (out[i] - plain[static_cast<size_t>(i)]);
        }
    }
}

void cTransientShaperFXBlock::meterSleepingBatch() noexcept
{
    if (fSilence.isSleeping())
    {
        if (fMeterCountdown == 0)
        {
            const long long pointBatches = (static_cast<long long>(fSamplesPerPoint) + 63) / 64;
            fMeterCountdown = clampedInt32(pointBatches * fParsed.fMeterPoints, 0, INT32_MAX);
        }
        if (fMeterCountdown > 0)
            --fMeterCountdown;
        if (fMeterCountdown == 0)
            fMetersDone = true;
        // The trace fills with silence: a point cut short by the sleep is dropped.
        fSignalMax = 0.0f;
        fGainMax = 0.0f;
        advanceMeterPoint();
    }
    if (++fTickCounter >= fTickPeriod)
    {
        fTickCounter = 0;
        fNonSilenceTick = fNonSilenceTick.get() + 1.0f;
    }
}

void cTransientShaperFXBlock::meterProcessedBatch(float signalPeak) noexcept
{
    if (fNumChannels > 0)
    {
        // The gain applied to channel 0; an output sample of exactly 0 shows no gain.
        const std::array<float, cTransientShaperFXDetector::kBatchSize>& gains = fDetector.getGains();
        const float* out = fBatch.fChannels[0];
        float largest = 0.0f;
        float smallest = 0.0f;
        for (int i = 0; i < kBatchSize; ++i)
        {
            const float gain = out[i] == 0.0f ? 1.0f : gains[static_cast<size_t>(i)];
            largest = i == 0 ? gain : std::max(largest, gain);
            smallest = i == 0 ? gain : std::min(smallest, gain);
        }
        keepLargerMagnitude(fGainMax, largerLog(largest, smallest));
    }
    keepLargerMagnitude(fSignalMax, signalPeak);
    advanceMeterPoint();
}

void cTransientShaperFXBlock::advanceMeterPoint() noexcept
{
    const int32_t before = fPointCountdown;
    fPointCountdown -= kBatchSize;
    if (before > kBatchSize)
        return;
    fSignalTrace.push(meterValue(fSignalMax));
    fGainTrace.push(meterValue(0.5f * fGainMax));
    if (fMsPerPoint.get() != fLastMsPerPoint)
        fSamplesPerPoint = samplesPerPointFromParam();
    fSignalMax = 0.0f;
    fGainMax = 0.0f;
    // Points shorter than a batch come once per batch; never let the countdown run away below 0.
    fPointCountdown = std::max(fPointCountdown + fSamplesPerPoint, 0);
}

int32_t cTransientShaperFXBlock::samplesPerPointFromParam() noexcept
{
    fLastMsPerPoint = fMsPerPoint.get();
    return roundedSampleCount(fLastMsPerPoint * 0.001f * fSampleRate);
}

pBlock createTransientShaperFXBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createTransientShaperFXBlock(const Block::cCreateArguments &)");
    return std::make_shared<cTransientShaperFXBlock>(args);
}

} // namespace Block
