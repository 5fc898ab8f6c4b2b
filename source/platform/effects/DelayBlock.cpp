#include "platform/effects/DelayBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/ScalarDsp.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr float kDelayDefaultTempo = 120.0f;

// Feedback terms this small are dropped so a dying loop reaches exact zero.
inline float delayFlush(float x) noexcept
{
    return std::fabs(x) < 1e-9f ? 0.0f : x;
}

inline float delayLowPass(float& state, float u, const cOnePoleCoefficients& c) noexcept
{
    state = flushTiny(c.pole * state + c.lowPassGain * u);
    return state;
}

inline float delayHighPass(float& input, float& state, float u, const cOnePoleCoefficients& c) noexcept
{
    state = flushTiny(c.pole * state + c.highPassGain * (u - input));
    input = u;
    return state;
}

// A feedback path: two low-pass then two high-pass stages, each when on.
inline float delayFilterPath(float (&low)[2], float (&highIn)[2], float (&high)[2], float u, bool lowOn,
                             const cOnePoleCoefficients& lp, bool highOn, const cOnePoleCoefficients& hp) noexcept
{
    if (lowOn)
    {
        u = delayLowPass(low[0], u, lp);
        u = delayLowPass(low[1], u, lp);
    }
    if (highOn)
    {
        u = delayHighPass(highIn[0], high[0], u, hp);
        u = delayHighPass(highIn[1], high[1], u, hp);
    }
    return u;
}

// Samples of a line length, clamped in float to 1 … capacity − 1 before the conversion,
// so an infinite or huge spacing can never overflow it.
inline int32_t delayLineLength(float samples, int32_t capacity) noexcept
{
    const float highest = static_cast<float>(std::max(1, capacity - 1));
    if (!(samples >= 1.0f))
        return 1;
    if (samples >= highest)
        return static_cast<int32_t>(highest);
    return static_cast<int32_t>(samples);
}

// The sample written delay ticks before the one at slot at of a ring of the line's capacity, written
// samples having gone in before that slot since the line was emptied (0 for one written before then).
inline float delayReadBack(cFixedDelayLine& line, int32_t at, int32_t delay, int32_t written) noexcept
{
    if (delay > written)
        return 0.0f;
    const int32_t capacity = line.getCapacity();
    const int32_t slot = at - delay;
    return line.data()[slot >= 0 ? slot : slot + capacity];
}

// A read of the line at the length in use, or across the cross-fade from the old length at weight 1 − w.
inline float delayTap(cFixedDelayLine& line, int32_t at, int32_t from, int32_t to, float w, int32_t written) noexcept
{
    const float now = delayReadBack(line, at, to, written);
    if (w >= 1.0f)
        return now;
    return now * w + delayReadBack(line, at, from, written) * (1.0f - w);
}

// Cross-fade time of a new echo spacing.
constexpr float kDelayFadeSeconds = 0.01f;

} // namespace

int32_t delayLineCapacity(float sampleRate) noexcept
{
    const float samples = std::ceil(4.0f * sampleRate);
    if (!(samples >= 1.0f))
        return 1;
    return samples >= 524288.0f ? 524288 : static_cast<int32_t>(samples);
}

cDelayBlock::cDelayBlock(const cCreateArguments& args) : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 0.0f);
    createParamWithMeta(fTime, args, "Time", 0.43f);
    createParamWithMeta(fLevel, args, "Level", 0.67f);
    createParamWithMeta(fSwing, args, "Swing", 0.5f);
    createParamWithMeta(fPingPong, args, "PingPong", 0.5f);
    createParamWithMeta(fTempoSync, args, "TempoSync", 0.0f);
    createParamWithMeta(fFilterHi, args, "Filter_Hi", 1.0f);
    createParamWithMeta(fFilterLo, args, "Filter_Lo", 0.0f);

    // The engine makes "HostTempo"; without an engine there is none and the block runs at 120 bpm.
    fHostTempoId = fStore->find("HostTempo");
    fMidiPlayerTempoId = findOrCreateParam(fStore, "MidiPlayerTempoRead", kDelayDefaultTempo, false);
    fUseHostTempoId = findOrCreateParam(fStore, "UseHostTempoRead", 0.0f, false);
    fResetCounterId = findOrCreateParam(fStore, "FX_ResetCounter", 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);
}

cDelayBlock::~cDelayBlock()
{
    if (fArguments.fObserverHandle && fResetCounterId >= 0)
        fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
}

void cDelayBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSecondsPerSample = 1.0f / sampleRate;
    fAppliedTime = -1.0f;
    fAppliedFilterHi = -1.0f;
    fAppliedFilterLo = -1.0f;
    const int32_t capacity = delayLineCapacity(sampleRate);
    const int32_t used = std::min(fNumChannels, int32_t{2});
    for (int32_t c = 0; c < used; ++c)
    {
        cChannel& ch = fChannels[c];
        ch.firstLine.setMaxSize(capacity);
        ch.evenLine.setMaxSize(2 * capacity);
        ch.oddLine.setMaxSize(2 * capacity);
        ch.firstLine.setSize(capacity);
        ch.evenLine.setSize(2 * capacity);
        ch.oddLine.setSize(2 * capacity);
        ch.firstAt = 0;
        ch.echoAt = 0;
        ch.written = 0;
    }
    const float fade = std::round(kDelayFadeSeconds * sampleRate);
    fFadeLength = fade >= 1.0f ? (fade < 1e6f ? static_cast<int32_t>(fade) : 1000000) : 1;
    fFadeLeft = 0;
    fHasPending = false;
    fFreshLengths = true;
}

void cDelayBlock::objectChanged(int id, int)
{
    if (id == fResetCounterId)
        fEmptied = false;
}

float cDelayBlock::readTempo() const noexcept
{
    // Exactly 1 after truncation, compared in float so no stray value can overflow a conversion.
    const float use = fStore->getFloat(fUseHostTempoId);
    const int id = use >= 1.0f && use < 2.0f ? fHostTempoId : fMidiPlayerTempoId;
    if (id < 0)
        return kDelayDefaultTempo;
    const float tempo = fStore->getFloat(id);
    return std::isfinite(tempo) && tempo > 0.0f ? tempo : kDelayDefaultTempo;
}

void cDelayBlock::applySpacing(float time, float swing) noexcept
{
    fAppliedTime = time;
    fAppliedSwing = swing;
    fSwingFactor = swing * 0.5f + 0.25f;
    const float rate = getSampleRate();
    const float d = 2.0f * (rate * time);
    const int32_t capacity = delayLineCapacity(rate);
    fadeTo(cLineLengths{delayLineLength(fSwingFactor * d, capacity), delayLineLength(d, 2 * capacity)});
    fAppliedLevel = -1.0f;
}

void cDelayBlock::fadeTo(const cLineLengths& lengths) noexcept
{
    if (fFreshLengths)
    {
        fFreshLengths = false;
        fLengths = lengths;
        fFadeFrom = lengths;
        fFadeLeft = 0;
        fHasPending = false;
        return;
    }
    if (fFadeLeft > 0)
    {
        // One fade at a time: the newest lengths wait for the running one to end.
        fPending = lengths;
        fHasPending = !(lengths == fLengths);
        return;
    }
    if (lengths == fLengths)
        return;
    fFadeFrom = fLengths;
    fLengths = lengths;
    fFadeLeft = fFadeLength;
}

void cDelayBlock::runChannel(cChannel& ch, float* samples, const float* weights) noexcept
{
    const bool lowOn = fLowPassOn;
    const bool highOn = fHighPassOn;
    const cOnePoleCoefficients lp = fLowPass;
    const cOnePoleCoefficients hp = fHighPass;
    const float feedback = fFeedbackGain;
    const int32_t firstCapacity = ch.firstLine.getCapacity();
    const int32_t echoCapacity = ch.evenLine.getCapacity();
    // Gains that moved since the last batch (Level, PingPong or Swing) ramp across this one.
    const float stepA = (ch.a - ch.appliedA) * (1.0f / kBatchSize);
    const float stepB = (ch.b - ch.appliedB) * (1.0f / kBatchSize);
    const float stepG = (ch.g - ch.appliedG) * (1.0f / kBatchSize);
    const bool ramp = stepA != 0.0f || stepB != 0.0f || stepG != 0.0f;
    float* const first = ch.firstLine.data();
    float* const even = ch.evenLine.data();
    float* const odd = ch.oddLine.data();
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float w = weights[i];
        const float x = samples[i];
        const float y1 = delayTap(ch.evenLine, ch.echoAt, fFadeFrom.echo, fLengths.echo, w, ch.written);
        const float e = delayFlush(
            delayFilterPath(ch.evenLow, ch.evenHighIn, ch.evenHigh, y1, lowOn, lp, highOn, hp) * feedback);

        // The first line's length counts the sample just written: its delay is one less.
        first[ch.firstAt] = x;
        const float y2 = delayTap(ch.firstLine, ch.firstAt, fFadeFrom.first - 1, fLengths.first - 1, w, ch.written);
        const float y3 = delayTap(ch.oddLine, ch.echoAt, fFadeFrom.echo, fLengths.echo, w, ch.written);

        const float t = static_cast<float>(i + 1 - kBatchSize);
        const float gainA = ramp ? ch.a + stepA * t : ch.a;
        const float gainB = ramp ? ch.b + stepB * t : ch.b;
        float g = delayFlush((ramp ? ch.g + stepG * t : ch.g) * y2);
        if (lowOn)
            g = delayLowPass(ch.firstLow, g, lp);
        if (highOn)
            g = delayHighPass(ch.firstHighIn, ch.firstHigh, g, hp);

        const float o =
            delayFlush(delayFilterPath(ch.oddLow, ch.oddHighIn, ch.oddHigh, y3, lowOn, lp, highOn, hp) * feedback);

        even[ch.echoAt] = x + e;
        odd[ch.echoAt] = o + g;
        ch.firstAt = ch.firstAt + 1 < firstCapacity ? ch.firstAt + 1 : 0;
        ch.echoAt = ch.echoAt + 1 < echoCapacity ? ch.echoAt + 1 : 0;
        if (ch.written < 2147483647)
            ++ch.written;
        samples[i] = gainA * e + gainB * (g + o);
    }
    ch.appliedA = ch.a;
    ch.appliedB = ch.b;
    ch.appliedG = ch.g;
}

void cDelayBlock::applyLevel(float level, float pingPong) noexcept
{
    fAppliedLevel = level;
    fAppliedPingPong = pingPong;
    fChannels[0].a = pingPong;
    fChannels[0].b = 1.0f - pingPong;
    fChannels[1].a = 1.0f - pingPong;
    fChannels[1].b = pingPong;
    if (level > 0.0f)
    {
        const float l = std::max(level, 0.01f);
        fFeedbackGain = l * l;
        // The first echo is G times the input; A and B make it (and each later echo) Level times the one before.
        const float g = std::pow(l * l, fSwingFactor);
        for (cChannel& channel : fChannels)
        {
            channel.a *= 2.0f / g;
            channel.b *= 2.0f / g;
            channel.g = g;
        }
    }
    else
    {
        fFeedbackGain = level;
        for (cChannel& channel : fChannels)
            channel.g = 2.0f;
    }
}

void cDelayBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fEnable.get() < 0.5f)
    {
        fEmptied = false;
        return;
    }
    const int32_t used = std::min(fNumChannels, int32_t{2});
    if (!fEmptied)
    {
        // Nothing written before this point is read again: no memory needs clearing in the batch.
        for (int32_t c = 0; c < used; ++c)
            fChannels[c].written = 0;
        fEmptied = true;
        fGainsFresh = true;
    }

    const float rate = getSampleRate();
    if (batch.fGain != 0.0f)
    {
        fTail = -1;
        // The lines store what was heard: a pending gain goes into the samples before they are delayed,
        // so a later gain never rescales echoes of earlier batches.
        batch.applyLazyGain();
    }
    else
    {
        if (fTail < 0 || fAppliedLevel >= 0.999f)
        {
            // In double and clamped: a long spacing with a Level close to 1 exceeds 32 bits.
            const double n = std::max(0.0, std::ceil(static_cast<double>(fAppliedTime) * rate));
            double r = 0.0;
            if (fAppliedLevel > 0.0f && fAppliedLevel < 0.999f)
                r = std::trunc(-13.815511 * n / std::log(static_cast<double>(fAppliedLevel)));
            const double tail = std::trunc(2.0 * n * static_cast<double>(fSwingFactor)) + r;
            constexpr double kLongest = std::numeric_limits<int32_t>::max();
            fTail = std::isnan(tail) ? 0 : static_cast<int32_t>(std::clamp(tail, -kLongest, kLongest));
        }
        if (fTail == 0)
            return;
        fTail = fTail >= kBatchSize ? fTail - kBatchSize : 0;
        batch.fGain = 1.0f;
        batch.clearChannelsFrom(0);
    }

    const float factor = fTempoSync.get() >= 0.5f ? 240.0f / readTempo() : fTime.get();
    const float time = std::fmax(0.00005f, fTime.get() * factor);
    // Held to its range 0 … 1: beyond it the first echo's length leaves what the line and a float hold.
    const float swing = std::clamp(fSwing.get(), 0.0f, 1.0f);
    if (time != fAppliedTime || swing != fAppliedSwing)
        applySpacing(time, swing);

    // Held to its range 0 … 1: above it every echo is louder than the last and the lines grow without end.
    const float level = std::clamp(fLevel.get(), 0.0f, 1.0f);
    const float pingPong = fPingPong.get();
    if (level != fAppliedLevel || pingPong != fAppliedPingPong)
        applyLevel(level, pingPong);

    const float hi = fFilterHi.get();
    if (hi != fAppliedFilterHi)
    {
        fAppliedFilterHi = hi;
        fLowPassOn = hi < 1.0f;
        if (fLowPassOn)
            fLowPass.update(std::exp(hi * 6.9077554f) * 20.0f * fSecondsPerSample);
    }
    const float lo = fFilterLo.get();
    if (lo != fAppliedFilterLo)
    {
        fAppliedFilterLo = lo;
        fHighPassOn = lo > 0.0f;
        if (fHighPassOn)
            fHighPass.update(std::exp(lo * 6.9077554f) * 20.0f * fSecondsPerSample);
    }

    if (fFadeLeft == 0 && fHasPending)
    {
        fHasPending = false;
        fadeTo(fPending);
    }
    // Weight of the lengths in use per sample: rising to 1 along the cross-fade from the old ones.
    float weights[kBatchSize];
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const int32_t left = fFadeLeft - i - 1;
        weights[i] = left > 0 ? 1.0f - static_cast<float>(left) / static_cast<float>(fFadeLength) : 1.0f;
    }

    if (fGainsFresh)
    {
        // Emptied lines start at their gains: there is nothing to ramp from.
        fGainsFresh = false;
        for (cChannel& ch : fChannels)
        {
            ch.appliedA = ch.a;
            ch.appliedB = ch.b;
            ch.appliedG = ch.g;
        }
    }
    const int32_t channels = std::min(batch.fNumChannels, used);
    for (int32_t c = 0; c < channels; ++c)
        if (fChannels[c].firstLine.getCapacity() > 0)
            runChannel(fChannels[c], batch.fChannels[c], weights);

    fFadeLeft = fFadeLeft > kBatchSize ? fFadeLeft - kBatchSize : 0;
    if (fFadeLeft == 0)
        fFadeFrom = fLengths;
}

pBlock createDelayBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createDelayBlock(const Block::cCreateArguments &)");
    return std::make_shared<cDelayBlock>(args);
}

} // namespace Block
