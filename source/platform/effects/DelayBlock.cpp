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

// u + w·(filtered − u): the filtered signal at weight w, exactly either one at the ends.
inline float delayBlend(float u, float filtered, float w) noexcept
{
    return w >= 1.0f ? filtered : (w <= 0.0f ? u : u + w * (filtered - u));
}

// A feedback path: two low-pass then two high-pass stages, always run so a filter switched in continues
// from the state the running signal gave it, each blended in at its weight.
inline float delayFilterPath(float (&low)[2], float (&highIn)[2], float (&high)[2], float u, float lowWeight,
                             const cOnePoleCoefficients& lp, float highWeight, const cOnePoleCoefficients& hp) noexcept
{
    const float l = delayLowPass(low[1], delayLowPass(low[0], u, lp), lp);
    u = delayBlend(u, l, lowWeight);
    const float h = delayHighPass(highIn[1], high[1], delayHighPass(highIn[0], high[0], u, hp), hp);
    return delayBlend(u, h, highWeight);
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
    fGainsFresh = true;
    const float fade = std::round(kDelayFadeSeconds * sampleRate);
    fFadeLength = fade >= 1.0f ? (fade < 1e6f ? static_cast<int32_t>(fade) : 1000000) : 1;
    fFadeLeft = 0;
    fHasPending = false;
    fFreshLengths = true;
    fLowPassFade.setLength(kDelayFadeSeconds, sampleRate);
    fSwitch.prepare(sampleRate);
    fHighPassFade.setLength(kDelayFadeSeconds, sampleRate);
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

void cDelayBlock::runChannel(cChannel& ch, float* samples, const cBatchWeights& weights) noexcept
{
    const cOnePoleCoefficients lp = fLowPass;
    const cOnePoleCoefficients hp = fHighPass;
    const int32_t firstCapacity = ch.firstLine.getCapacity();
    const int32_t echoCapacity = ch.evenLine.getCapacity();
    // Gains that moved since the last batch (Level, PingPong or Swing) ramp across this one, the feedback too.
    const float stepA = (ch.a - ch.appliedA) * (1.0f / kBatchSize);
    const float stepB = (ch.b - ch.appliedB) * (1.0f / kBatchSize);
    const float stepF = (fFeedbackGain - fAppliedFeedback) * (1.0f / kBatchSize);
    const bool ramp = stepA != 0.0f || stepB != 0.0f || stepF != 0.0f;
    float* const first = ch.firstLine.data();
    float* const even = ch.evenLine.data();
    float* const odd = ch.oddLine.data();
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const float w = weights.lengths[i];
        const float lw = weights.lowPass[i];
        const float hw = weights.highPass[i];
        const float t = static_cast<float>(i + 1 - kBatchSize);
        const float gainA = ramp ? ch.a + stepA * t : ch.a;
        const float gainB = ramp ? ch.b + stepB * t : ch.b;
        const float feedback = ramp ? fFeedbackGain + stepF * t : fFeedbackGain;

        const float x = samples[i];
        const float y1 = delayTap(ch.evenLine, ch.echoAt, fFadeFrom.echo, fLengths.echo, w, ch.written);
        const float evenRead = delayFilterPath(ch.evenLow, ch.evenHighIn, ch.evenHigh, y1, lw, lp, hw, hp);
        const float e = delayFlush(evenRead * feedback);

        // The first line's length counts the sample just written: its delay is one less.
        first[ch.firstAt] = x;
        const float y2 = delayTap(ch.firstLine, ch.firstAt, fFadeFrom.first - 1, fLengths.first - 1, w, ch.written);
        const float y3 = delayTap(ch.oddLine, ch.echoAt, fFadeFrom.echo, fLengths.echo, w, ch.written);

        float g = delayBlend(y2, delayLowPass(ch.firstLow, y2, lp), lw);
        g = delayBlend(g, delayHighPass(ch.firstHighIn, ch.firstHigh, g, hp), hw);

        const float o = delayFlush(
            delayFilterPath(ch.oddLow, ch.oddHighIn, ch.oddHigh, y3, lw, lp, hw, hp) * feedback);

        even[ch.echoAt] = x + e;
        odd[ch.echoAt] = o + g;
        ch.firstAt = ch.firstAt + 1 < firstCapacity ? ch.firstAt + 1 : 0;
        ch.echoAt = ch.echoAt + 1 < echoCapacity ? ch.echoAt + 1 : 0;
        if (ch.written < 2147483647)
            ++ch.written;
        samples[i] = gainA * evenRead + gainB * (g + o);
    }
    ch.appliedA = ch.a;
    ch.appliedB = ch.b;
}

void cDelayBlock::applyLevel(float level, float pingPong) noexcept
{
    fAppliedLevel = level;
    fAppliedPingPong = pingPong;
    // The first echo is 2·B times the input and each later one Level times the one before: the odd path
    // feeds back by L², and the even path, read an echo spacing after the input, plays at 2·A·L^(2 − 2s)
    // (s = Swing × 0.5 + 0.25 puts the odd echoes between the even ones). The lines keep the signal as
    // it is; only these gains move with the controls.
    const float share[2] = {pingPong, 1.0f - pingPong};
    fFeedbackGain = 0.0f;
    float evenScale = 0.0f;
    if (level > 0.0f)
    {
        const float l = std::max(level, 0.01f);
        fFeedbackGain = l * l;
        evenScale = 2.0f * fFeedbackGain / std::pow(fFeedbackGain, fSwingFactor);
    }
    for (int32_t c = 0; c < 2; ++c)
    {
        fChannels[c].a = share[c] * evenScale;
        fChannels[c].b = 2.0f * share[1 - c];
    }
}

cDelaySettings cDelayBlock::readSettings() noexcept
{
    cDelaySettings settings;
    const float factor = fTempoSync.get() >= 0.5f ? 240.0f / readTempo() : fTime.get();
    settings.time = std::fmax(0.00005f, fTime.get() * factor);
    // Held to its range 0 … 1: beyond it the first echo's length leaves what the line and a float hold.
    settings.swing = std::clamp(fSwing.get(), 0.0f, 1.0f);
    // Held to its range 0 … 1: above it every echo is louder than the last and the lines grow without end.
    settings.level = std::clamp(fLevel.get(), 0.0f, 1.0f);
    settings.pingPong = fPingPong.get();
    settings.filterHi = fFilterHi.get();
    settings.filterLo = fFilterLo.get();
    return settings;
}

void cDelayBlock::applyFilters(float hi, float lo) noexcept
{
    if (hi != fAppliedFilterHi)
    {
        fAppliedFilterHi = hi;
        fLowPassOn = hi < 1.0f;
        fLowPassFade.setTarget(fLowPassOn ? 1.0f : 0.0f);
    }
    if (lo != fAppliedFilterLo)
    {
        fAppliedFilterLo = lo;
        fHighPassOn = lo > 0.0f;
        fHighPassFade.setTarget(fHighPassOn ? 1.0f : 0.0f);
    }
    // A filter switched off keeps its cut-off while it fades out; once out, it follows the key's end of
    // the range, so it runs on the signal and a switch back in starts from the state that implies.
    if (fLowPassOn || !fLowPassFade.isRamping())
        fLowPass.update(std::exp(std::min(hi, 1.0f) * 6.9077554f) * 20.0f * fSecondsPerSample);
    if (fHighPassOn || !fHighPassFade.isRamping())
        fHighPass.update(std::exp(std::max(lo, 0.0f) * 6.9077554f) * 20.0f * fSecondsPerSample);
}

void cDelayBlock::applySettings(const cDelaySettings& settings) noexcept
{
    if (settings.time != fAppliedTime || settings.swing != fAppliedSwing)
        applySpacing(settings.time, settings.swing);
    if (settings.level != fAppliedLevel || settings.pingPong != fAppliedPingPong)
        applyLevel(settings.level, settings.pingPong);
    applyFilters(settings.filterHi, settings.filterLo);
}

bool cDelayBlock::admit(cAudioBatchBuffer& batch) noexcept
{
    if (batch.fGain != 0.0f)
    {
        fTail = -1;
        // The lines store what was heard: a pending gain goes into the samples before they are delayed,
        // so a later gain never rescales echoes of earlier batches.
        batch.applyLazyGain();
        return true;
    }
    if (fTail < 0 || fAppliedLevel >= 0.999f)
    {
        // In double and clamped: a long spacing with a Level close to 1 exceeds 32 bits.
        const double n = std::max(0.0, std::ceil(static_cast<double>(fAppliedTime) * getSampleRate()));
        double r = 0.0;
        if (fAppliedLevel > 0.0f && fAppliedLevel < 0.999f)
            r = std::trunc(-13.815511 * n / std::log(static_cast<double>(fAppliedLevel)));
        const double tail = std::trunc(2.0 * n * static_cast<double>(fSwingFactor)) + r;
        constexpr double kLongest = std::numeric_limits<int32_t>::max();
        fTail = std::isnan(tail) ? 0 : static_cast<int32_t>(std::clamp(tail, -kLongest, kLongest));
    }
    if (fTail == 0)
        return false;
    fTail = fTail >= kBatchSize ? fTail - kBatchSize : 0;
    batch.fGain = 1.0f;
    batch.clearChannelsFrom(0);
    return true;
}

void cDelayBlock::fadeWeights(cBatchWeights& weights) noexcept
{
    if (fFadeLeft == 0 && fHasPending)
    {
        fHasPending = false;
        fadeTo(fPending);
    }
    // Weight of the lengths in use per sample: rising to 1 along the cross-fade from the old ones.
    for (int32_t i = 0; i < kBatchSize; ++i)
    {
        const int32_t left = fFadeLeft - i - 1;
        weights.lengths[i] = left > 0 ? 1.0f - static_cast<float>(left) / static_cast<float>(fFadeLength) : 1.0f;
        weights.lowPass[i] = fLowPassFade.next();
        weights.highPass[i] = fHighPassFade.next();
    }
}

void cDelayBlock::resetState() noexcept
{
    // A sample that was no number goes round the feedback for good, and a batch is dropped at every echo of it.
    for (cChannel& ch : fChannels)
        if (!ch.filtersFinite())
            ch.forget();
}

void cDelayBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (!fSwitch.update(fEnable.get() >= 0.5f))
    {
        fEmptied = false;
        return;
    }
    const int32_t used = std::min(fNumChannels, int32_t{2});
    if (!fEmptied)
    {
        // Nothing written before this point is read again: no line needs clearing in the batch. The feedback
        // filters' memory is the last of the earlier echoes, so it goes with them.
        for (int32_t c = 0; c < used; ++c)
            fChannels[c].forget();
        fEmptied = true;
        fGainsFresh = true;
    }
    const int32_t channels = std::min(batch.fNumChannels, used);
    fSwitch.keepInput(batch, channels);
    if (!admit(batch))
        return;

    applySettings(readSettings());
    if (fGainsFresh)
    {
        // Emptied lines start at their gains and filters: there is nothing to ramp or fade from.
        fGainsFresh = false;
        for (cChannel& ch : fChannels)
        {
            ch.appliedA = ch.a;
            ch.appliedB = ch.b;
        }
        fAppliedFeedback = fFeedbackGain;
        fLowPassFade.jumpTo(fLowPassOn ? 1.0f : 0.0f);
        fHighPassFade.jumpTo(fHighPassOn ? 1.0f : 0.0f);
    }
    cBatchWeights weights;
    fadeWeights(weights);
    for (int32_t c = 0; c < channels; ++c)
        if (fChannels[c].firstLine.getCapacity() > 0)
            runChannel(fChannels[c], batch.fChannels[c], weights);
    fSwitch.blend(batch, channels);

    fAppliedFeedback = fFeedbackGain;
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
