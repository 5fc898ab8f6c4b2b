/*
 * Steps envelopes one sample at a time through their breakpoints, and turns time settings into the
 * per-sample rates they run on. A state has to pass through start before envelopeStep moves it;
 * until then a step returns the held value. Each step advances the phase across the breakpoints it
 * passes, applies the held loop, then moves the curve recursion and derives the level from it.
 * Progress lives in the caller's state alone, so several voices can walk one shape.
 */
#include "tamber/sampler/SamplerEnvelope.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Block
{

namespace
{

// Caps the phase advance per sample: the rate of 100 from envelopeTimeToRate is stepped as 16,
// which still crosses a segment at once.
constexpr float kMaxIncrement = 16.0f;

// The recursion's terms for an increment and a curve. A curve of exactly 0 or
// 1 would make B infinite or zero over a negative base: it is kept just inside
// the open interval, where the bend is already a jump.
void envelopeCurveTerms(double inc, float curve, double& base, double& offset) noexcept
{
    // At 0.5 the general formula would divide zero by zero, so the straight line has its own
    // terms.
    if (std::fabs(curve - 0.5f) < 0.0001f)
    {
        base = 1.0;
        offset = -inc;
        return;
    }
    const double c = std::clamp(static_cast<double>(curve), 0.0001, 0.9999);
    // The curve is the value y has halfway through the segment: c = 0.25 with inc = 0.5 gives B =
    // 1/3 and O = -1/12, so y runs 1, 0.25, 0.
    base = std::pow(1.0 / c - 1.0, -2.0 * inc);
    offset = (1.0 - base) * c * c / (2.0 * c - 1.0);
}

} // namespace

// The cached curve terms survive a restart, since they are keyed by curve and increment and not by
// note.
void cAEEnvelopeState::start(float level0) noexcept
{
    fPhase = 0.0f;
    fStage = 0;
    fStartLevel = level0;
    fValue = level0;
    fCurveProgress = 1.0;
    fLoop = true;
}

void cAEEnvelopeState::reset() noexcept
{
    *this = cAEEnvelopeState{};
}

float envelopeStep(cAEEnvelopeState& s, int32_t stageCount, int32_t loopStart, int32_t loopEnd, float timeScale,
                   const float levels[kEnvelopeMaxStages], const float rates[kEnvelopeMaxStages],
                   const float curves[kEnvelopeMaxStages], float& value, float& phase, int32_t& stage) noexcept
{
    const int32_t count = std::clamp(stageCount, 1, kEnvelopeMaxStages);
    const int32_t last = count - 1;
    // loopEnd stays unclamped: a value beyond the last breakpoint is never reached, so even a held
    // envelope runs out and holds the last level.
    const int32_t loopFrom = std::clamp(loopStart, 0, last);
    if (s.fStage < 0)
    {
        value = s.fValue;
        phase = s.fPhase;
        stage = s.fStage;
        return value;
    }

    int32_t st = std::min(s.fStage, kEnvelopeMaxStages - 1);
    double y = s.fCurveProgress;
    float inc = 1.0f;
    if (st < last)
    {
        inc = std::min(kMaxIncrement, rates[st] * timeScale);
        s.fPhase += inc;
        while (s.fPhase >= 1.0f)
        {
            s.fPhase -= 1.0f;
            if (st >= last)
            {
                s.fPhase = 0.0f;
                y = 1.0;
                break;
            }
            int32_t next = st + 1;
            if (next >= loopEnd && s.fLoop)
                next = loopFrom;
            // Leftover phase is converted to the next segment's rate so that the time is kept: 0.2
            // left over at rate 0.4 is half a sample, hence 0.05 at rate 0.1.
            if (rates[st] > 0.0f)
                s.fPhase *= rates[next] / rates[st];
            if (next == st)
                s.fPhase -= std::floor(s.fPhase); // a stage looping onto itself: skip the whole turns at once
            s.fStartLevel = levels[next];
            inc = std::min(kMaxIncrement, rates[next] * timeScale);
            st = next;
            if (st >= last || std::fabs(curves[st] - 0.5f) < 0.0001f)
            {
                y = 1.0 - s.fPhase;
            }
            else
            {
                double b = 0.0;
                double o = 0.0;
                envelopeCurveTerms(inc, curves[st], b, o);
                y = ((b + o - 1.0) * std::pow(b, static_cast<double>(s.fPhase)) - o) / (b - 1.0);
            }
        }
        s.fCurveProgress = y;
        s.fStage = st;
    }
    else
    {
        inc = 1.0f;
    }

    if (s.fLoop && st >= loopEnd)
    {
        st = loopFrom;
        s.fStage = st;
        s.fStartLevel = levels[st];
    }

    // With loop start and end on the same breakpoint, a held envelope waits there instead of
    // entering the segment that follows.
    const bool parked = loopFrom == loopEnd && s.fLoop && st == loopFrom;
    if (st < last && !parked)
    {
        const float c = curves[st];
        if (c != s.fCachedCurve || inc != s.fCachedRate)
        {
            envelopeCurveTerms(inc, c, s.fCurveBase, s.fCurveOffset);
            s.fCachedCurve = c;
            s.fCachedRate = inc;
        }
        // The floor at 0 keeps a step that passes the segment's end from carrying the level beyond
        // its target.
        s.fCurveProgress = std::max(0.0, s.fCurveBase * s.fCurveProgress + s.fCurveOffset);
        s.fValue = s.fStartLevel +
                   (levels[st + 1] - s.fStartLevel) * static_cast<float>(1.0 - s.fCurveProgress);
    }
    else
    {
        // Phase and y rest at a segment's start, so a parked envelope begins the next segment from
        // its beginning once fLoop is cleared.
        s.fPhase = 0.0f;
        s.fCurveProgress = 1.0;
        s.fValue = levels[std::min(st, last)];
    }
    value = s.fValue;
    phase = s.fPhase;
    stage = s.fStage;
    return value;
}

namespace
{
template <typename T>
T loadRelaxed(const T& word) noexcept
{
    // The shapes are plain records; their writers store each word atomically (relaxed).
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
} // namespace

cAEEnvelopeShape envelopeShapeSnapshot(const cAEEnvelopeShape& shared) noexcept
{
    cAEEnvelopeShape copy;
    copy.fFlag = loadRelaxed(shared.fFlag);
    copy.fStageCount = loadRelaxed(shared.fStageCount);
    copy.fLoopStart = loadRelaxed(shared.fLoopStart);
    copy.fLoopEnd = loadRelaxed(shared.fLoopEnd);
    copy.fTimeScale = loadRelaxed(shared.fTimeScale);
    for (int32_t i = 0; i < kEnvelopeMaxStages; ++i)
    {
        copy.fLevels[i] = loadRelaxed(shared.fLevels[i]);
        copy.fRates[i] = loadRelaxed(shared.fRates[i]);
        copy.fCurves[i] = loadRelaxed(shared.fCurves[i]);
    }
    return copy;
}

float envelopeStep(cAEEnvelopeState& state, const cAEEnvelopeShape& shape) noexcept
{
    float value = 0.0f;
    float phase = 0.0f;
    int32_t stage = 0;
    return envelopeStep(state, shape.fStageCount, shape.fLoopStart, shape.fLoopEnd, shape.fTimeScale, shape.fLevels,
                        shape.fRates, shape.fCurves, value, phase, stage);
}

float envelopeTimeCurve(float v, float min, float max) noexcept
{
    if (max == min)
        return max;
    // For a range of 0 to 15 s, v = 0.5 gives a factor of about 0.152, or 2.28 s; v = 1 gives
    // exactly the maximum.
    const float v2 = v * v;
    return min + (max - min) * ((v2 * 0.35f) / ((v2 * -0.3f + 1.0f) + -0.35f));
}

float envelopeTimeToRate(float v, float min, float max, float sampleRate) noexcept
{
    const float samples = sampleRate * envelopeTimeCurve(v, min, max);
    if (samples < 0.01f)
        return 100.0f;
    return 1.0f / samples;
}

} // namespace Block
