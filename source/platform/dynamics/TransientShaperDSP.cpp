#include "platform/dynamics/TransientShaperDSP.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/dsp/ScalarDsp.h"
#include "utilities/FiniteValue.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
constexpr float kEnvelopeFloor = 0.00001f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Whether any of a batch's samples differs from 0 (NaN does, -0 does not): the magnitude bits
// of all samples or-ed together, which vectorises where a comparison per sample does not.
inline bool anyNonZero(const float* samples) noexcept
{
    uint32_t bits = 0;
    for (int i = 0; i < cTransientShaperFXDetector::kBatchSize; ++i)
    {
        uint32_t word;
        std::memcpy(&word, samples + i, sizeof word);
        bits |= word;
    }
    return (bits & 0x7fffffffu) != 0;
}

// The bits of a float, so that -0 and +0 (and NaNs) count as different.
inline uint32_t bitsOf(float x) noexcept
{
    uint32_t word;
    std::memcpy(&word, &x, sizeof word);
    return word;
}

// The non-finite flags (nonFiniteFlag) of a batch's samples or-ed together.
inline uint32_t nonFiniteFlags(const float* samples) noexcept
{
    uint32_t flags = 0;
    for (int i = 0; i < cTransientShaperFXDetector::kBatchSize; ++i)
        flags |= nonFiniteFlag(samples[i]);
    return flags;
}

// What delaying a batch found in the delayed samples.
struct cDelayedBatch
{
    bool anySignal = false; ///< a sample differs from 0 (NaN does, -0 does not)
    bool finite = true;     ///< every sample is finite
};

// Sums a stereo pair (from 0, in channel order), delays each channel in place and sums the delayed
// pair the same way; tells whether any delayed sample differs from 0 and whether all are finite.
// One pass over both channels and both rings, in the runs where neither ring wraps: every sample
// takes the same operations in the same order as summing, delaying and summing again one by one.
inline cDelayedBatch delayStereoPair(float* left, float* right, cFixedDelayLineBase<float>& leftLine,
                                     cFixedDelayLineBase<float>& rightLine, float* sumIn, float* sumDelayed) noexcept
{
    constexpr int kBatch = cTransientShaperFXDetector::kBatchSize;
    uint32_t bits = 0;
    uint32_t flags = 0;
#if defined(__SSE2__)
    // The delayed samples' bits and non-finite flags of every run, folded into one word each at the end.
    __m128i vectorBits = _mm_setzero_si128();
    __m128i vectorFlags = _mm_setzero_si128();
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
    const __m128i lowestExponentBit = _mm_set1_epi32(0x00800000);
#endif
    int done = 0;
    while (done < kBatch)
    {
        const int run = std::min({kBatch - done, leftLine.getRunLength(), rightLine.getRunLength()});
        float* __restrict l = left + done;
        float* __restrict r = right + done;
        float* __restrict ringL = leftLine.getRunStart();
        float* __restrict ringR = rightLine.getRunStart();
        float* __restrict in = sumIn + done;
        float* __restrict delayed = sumDelayed + done;
        int i = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps();
        for (; i + 4 <= run; i += 4)
        {
            const __m128 x = _mm_loadu_ps(l + i);
            const __m128 y = _mm_loadu_ps(r + i);
            _mm_storeu_ps(in + i, _mm_add_ps(_mm_add_ps(zero, x), y));
            const __m128 dx = _mm_loadu_ps(ringL + i);
            const __m128 dy = _mm_loadu_ps(ringR + i);
            _mm_storeu_ps(ringL + i, x);
            _mm_storeu_ps(ringR + i, y);
            _mm_storeu_ps(l + i, dx);
            _mm_storeu_ps(r + i, dy);
            _mm_storeu_ps(delayed + i, _mm_add_ps(_mm_add_ps(zero, dx), dy));
            const __m128i bitsX = _mm_castps_si128(dx);
            const __m128i bitsY = _mm_castps_si128(dy);
            vectorBits = _mm_or_si128(vectorBits, _mm_or_si128(bitsX, bitsY));
            vectorFlags = _mm_or_si128(vectorFlags,
                                       _mm_or_si128(_mm_add_epi32(_mm_and_si128(bitsX, magnitude), lowestExponentBit),
                                                    _mm_add_epi32(_mm_and_si128(bitsY, magnitude), lowestExponentBit)));
        }
#endif
        for (; i < run; ++i)
        {
            const float x = l[i];
            const float y = r[i];
            in[i] = 0.0f + x + y;
            const float dx = ringL[i];
            const float dy = ringR[i];
            ringL[i] = x;
            ringR[i] = y;
            l[i] = dx;
            r[i] = dy;
            delayed[i] = 0.0f + dx + dy;
            uint32_t a;
            uint32_t b;
            std::memcpy(&a, &dx, sizeof a);
            std::memcpy(&b, &dy, sizeof b);
            bits |= a | b;
            flags |= nonFiniteFlag(dx) | nonFiniteFlag(dy);
        }
        leftLine.advanceRun(run);
        rightLine.advanceRun(run);
        done += run;
    }
#if defined(__SSE2__)
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vectorBits);
    bits |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vectorFlags);
    flags |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
#endif
    return {(bits & 0x7fffffffu) != 0, (flags & kNonFiniteFlag) == 0};
}

// The side chain hears no channel louder than +12 dBFS. A sample far beyond full scale (a host's
// overflow, a stray 1e30) would otherwise lift the slow sustain followers by as much, and they come
// back down at so many dB a second (a raised natural sustain half a second per 6 dB), so the level
// stayed off for tens of seconds. Held here, it plays on the envelopes as a loud real hit does (a
// full-scale snare takes as long to let go of) and costs as long. Nothing within the ceiling changes.
constexpr float kSideChainChannelCeiling = 4.0f;

// Holds each side-chain sum of the batch within +-ceiling; a sum within it, -0 and NaN stay as they are
// (NaN still reaches the products, which the block's recovery watches).
inline void holdToCeiling(float* sums, float ceiling) noexcept
{
    for (int i = 0; i < cTransientShaperFXDetector::kBatchSize; ++i)
        sums[i] = std::min(std::max(sums[i], -ceiling), ceiling);
}

// A change counts also when either side is NaN (an unordered comparison).
inline bool differs(float a, float b) noexcept
{
    return !(a == b);
}
} // namespace

float middleValueCurve(float x, float m, float c) noexcept
{
    return m * x / (1.0f - c * x - m);
}

cTransientShaperFXDetector::cTransientShaperFXDetector()
    : lastAttack(kNaN), lastSustain(kNaN), lastNatural(kNaN), lastAttackDecayEnvTime(kNaN), lastAttackTime(kNaN),
      lastSustainTime(kNaN), lastNatD1(kNaN)
{
}

void cTransientShaperFXDetector::prepare(float rate)
{
    sampleRate = rate;
    invSampleRate = 1.0f / rate;
    highPass.update(80.0f / rate);
    biquadDesign(peak, kBiquadPeakingDb, 3000.0f * invSampleRate, 0.2f, 12.3f);
    heldGain = 1.0f;
    fresh = true;
    const float historySamples = rate * kPrimingSeconds;
    const size_t historySize = historySamples >= 1.0f ? static_cast<size_t>(std::min(historySamples, 1.0e7f)) : 1;
    historyIn.assign(historySize, 0.0f);
    historyDelayed.assign(historySize, 0.0f);
    settleSamples = static_cast<size_t>(rate * 0.01f);
    tieSamples = static_cast<size_t>(rate * 0.02f);
    const float fadeSamples = rate * kFadeSeconds;
    fadeLength = fadeSamples >= 1.0f ? static_cast<int>(std::min(fadeSamples, 1.0e7f)) : 1;
    keptInputForgotten = false;
    resetEnvelopes();
}

void cTransientShaperFXDetector::resetEnvelopes() noexcept
{
    // The first sound after the silence must meet the side chain as a new instance's does: the drain
    // fed it the delay's tail, and what of it still rings would reach the envelopes as an onset.
    clearSideChain();
    a1 = a2 = b1 = b2 = s1 = s2 = t1 = t2 = kEnvelopeFloor;
    e1 = e2 = e3 = e4 = 0.0f;
    u = v = 0.001f;
    l1 = l2 = 1.0f;
    // After a silence the envelopes start from rest and follow the signal from its first sample, unless
    // the input woke because it now carries another part of a signal that was playing all along.
    followers = keptInputForgotten ? eFollowers::kNone : eFollowers::kBoth;
    historyPos = 0;
    historyCount = 0;
    // What played before the silence is gone: no change carries over it.
    replayRemaining = 0;
    fadeRemaining = 0;
    phase = phaseWithoutPriming();
}

void cTransientShaperFXDetector::recoverFromNonFinite() noexcept
{
    heldGain = 1.0f;
    lastGain = 1.0f;
    resetEnvelopes();
}

void cTransientShaperFXDetector::forgetKeptInput() noexcept
{
    historyPos = 0;
    historyCount = 0;
    keptInputForgotten = true;
    // A priming under way ends with what it replayed so far; the fade then carries the gain on.
    replayRemaining = 0;
}

void cTransientShaperFXDetector::clearSideChain() noexcept
{
    sideChainMemory = cShaperSideChainMemory{};
}

cTransientShaperPlainCoeffs plainShaperCoeffs(float a, float s, float attackTime, float sustainTime,
                                              float attackDecayEnvTime, float invSampleRate) noexcept
{
    cTransientShaperPlainCoeffs plain;
    const float r = a < 0.5f ? 0.0125f + 0.9875f * middleValueCurve(2.0f * a, 0.22845088f, 0.5430982f)
                             : 1.0f + 39.0f * middleValueCurve(2.0f * (a - 0.5f), 0.07692308f, 0.84615386f);
    const float at2 = 4.0f * attackTime * attackTime;
    const float fA = at2 * (a <= 0.5f ? 10.0f : 5.0f);
    const float fR = at2 * (a <= 0.5f ? 2.5f : 1.5f);
    plain.cAttA = onePoleCoefficientUnclamped(std::max(1.0f, 1.0f / r) * fA * invSampleRate);
    plain.cAttB = onePoleCoefficientUnclamped(std::max(1.0f, r) * fA * invSampleRate);
    plain.cRel = onePoleCoefficientUnclamped(fR * invSampleRate);
    // Raised (or neutral) attack boosts, lowered attack cuts; note >= here against <= above.
    plain.sign = a >= 0.5f ? 1.0f : -1.0f;

    // The sustain law is drawn for 0 ... 1: at 0 the cutting follower releases three times faster than the
    // holding one (q = 1/3), the most cut it defines. Below 0 its curve runs on to q = 0 near -0.135 and
    // then below, where both releases fall back to the neutral one and the cut vanishes at once (the kick
    // band's tightness writes down to -0.5), so a lower sustain is held at 0. (NaN passes as before.)
    s = std::max(s, 0.0f);
    const float q = s < 0.5f ? 0.33333334f + 0.6666666f * middleValueCurve(2.0f * s, 0.6111111f, -0.22222221f)
                             : 1.0f + 2.4f * middleValueCurve(2.0f * (s - 0.5f), 0.3333333f, 0.33333337f);
    const float sf = (3.0f - 0.18f * std::pow(2.0f * std::fabs(0.5f - s), 2.5f)) * sustainTime * 1.24f;
    plain.cSusAtt = onePoleCoefficientUnclamped(142.80498f * invSampleRate);
    plain.cS1 = onePoleCoefficientUnclamped(std::max(1.0f, q) * sf * invSampleRate);
    plain.cS2 = onePoleCoefficientUnclamped(std::max(1.0f, 1.0f / q) * sf * invSampleRate);

    const float w = a + plain.sign * 0.12f * attackDecayEnvTime;
    plain.makeUp = w < 0.5f ? 1.92f - 0.92f * middleValueCurve(2.0f * w, 0.6086956f, -0.21739125f)
                            : 1.0f - 0.68f * middleValueCurve(2.0f * (w - 0.5f), 0.6617647f, -0.32352936f);
    return plain;
}

void cTransientShaperFXDetector::recomputePlain(float a, float s, const cTransientShaperFXSettings& p) noexcept
{
    plain = plainShaperCoeffs(a, s, p.attackTime, p.sustainTime, p.attackDecayEnvTime, invSampleRate);
    if (fresh)
        clearSideChain();
}

void cTransientShaperFXDetector::recomputeNatural(float a, float s, const cTransientShaperFXSettings& p) noexcept
{
    const float aPrime = (a - 0.5f) * 0.5f + 0.5f;
    nat.xA = 2.0f - 4.0f * aPrime;
    const float sPrime = 0.25f + 0.6f * middleValueCurve(s, 0.41666666f, 0.16666669f);
    nat.xS = 2.0f * sPrime - 1.0f;

    const float tAtt = 0.00001f + 0.99999f * middleValueCurve(p.attackTime, 0.045445003f, 0.90911f);
    const float tSus = 0.00001f + 100000.0f * middleValueCurve(p.sustainTime, 0.0000199999f, 0.99996f);
    const float f1 = 4.0f + 19996.0f * middleValueCurve(p.natF1, 0.014802961f, 0.9703941f);
    const float f2 = 4.0f + 19996.0f * middleValueCurve(p.natF2, 0.014802961f, 0.9703941f);
    const float f3 = 4.0f + 19996.0f * middleValueCurve(p.natF3, 0.099819966f, 0.8003601f);
    const float d1 = 1.0f + 19999.0f * middleValueCurve(p.natD1, 0.00045002249f, 0.9991f);

    nat.cAtt = onePoleCoefficientUnclamped(1.0f / tAtt * invSampleRate);
    nat.cSus = onePoleCoefficientUnclamped(1.0f / tSus * invSampleRate);
    nat.cF1 = onePoleCoefficientUnclamped(f1 * invSampleRate);
    nat.cD1 = onePoleCoefficientUnclamped(d1 * invSampleRate);
    nat.cF2 = onePoleCoefficientUnclamped(f2 * invSampleRate);
    nat.sm = 1.0f + 6.0f * middleValueCurve(p.natSm, 0.06666666f, 0.8666667f);
    nat.gainSmoother.update(f3 / sampleRate);

    if (fresh)
        clearSideChain();
    plain.makeUp = 1.0f;
}

void cTransientShaperFXDetector::recompute(bool natural, float a, float s, const cTransientShaperFXSettings& p) noexcept
{
    if (natural)
        recomputeNatural(a, s, p);
    else
        recomputePlain(a, s, p);
}

inline float cTransientShaperFXDetector::sideChain(float sum) noexcept
{
    return sideChainStep(sideChainMemory, highPass, peak, sum);
}

void cTransientShaperFXDetector::sideChainBatch(const float* sums) noexcept
{
    // On local copies, so that the recursion stays in registers while the gains are written.
    cShaperSideChainMemory memory = sideChainMemory;
    const cOnePoleCoefficients highPassCoeffs = highPass;
    const cBiquadCoeffs peakCoeffs = peak;
    for (int i = 0; i < kBatchSize; ++i)
        gains[i] = sideChainStep(memory, highPassCoeffs, peakCoeffs, sums[i]);
    sideChainMemory = memory;
}

namespace
{
// One sample of the plain algorithm's eight envelope followers.
struct cPlainEnvelopes
{
    float a1, a2, b1, b2, s1, s2, t1, t2;
};

inline void plainStep(cPlainEnvelopes& env, const cTransientShaperPlainCoeffs& plain, float x) noexcept
{
    float& a1 = env.a1;
    float& a2 = env.a2;
    float& b1 = env.b1;
    float& b2 = env.b2;
    float& s1 = env.s1;
    float& s2 = env.s2;
    float& t1 = env.t1;
    float& t2 = env.t2;
    a1 += (x - a1) * (a1 < x ? plain.cAttA : plain.cRel);
    a2 += (a1 - a2) * (a2 < a1 ? 1.0f : plain.cRel);
    b1 += (x - b1) * (b1 < x ? plain.cAttB : plain.cRel);
    b2 += (b1 - b2) * (b2 < b1 ? 1.0f : plain.cRel);
    s1 += ((x < s1 ? 1.4f * x : x) - s1) * (s1 > x ? plain.cS1 : plain.cSusAtt);
    s2 = s2 > s1 ? s2 + (1.4f * s1 - s2) * plain.cS1 : s1;
    t1 += ((t1 > x ? 1.4f * x : x) - t1) * (x < t1 ? plain.cS2 : plain.cSusAtt);
    t2 = t2 > t1 ? t2 + (1.4f * t1 - t2) * plain.cS2 : t1;
}
} // namespace

inline void cTransientShaperFXDetector::plainEnvelopes(float x) noexcept
{
    cPlainEnvelopes env{a1, a2, b1, b2, s1, s2, t1, t2};
    plainStep(env, plain, x);
    a1 = env.a1, a2 = env.a2, b1 = env.b1, b2 = env.b2, s1 = env.s1, s2 = env.s2, t1 = env.t1, t2 = env.t2;
}

inline float cTransientShaperFXDetector::naturalEnvelopes(float x) noexcept
{
    // Written as selections rather than branches: audio flips each comparison often.
    e1 += x >= e1 ? (x - e1) * nat.cF1 : (x * nat.sm - e1) * nat.cD1;
    e2 = e1 >= e2 ? e1 : e2 + (e1 * nat.sm - e2) * nat.cD1;
    e3 += (e2 - e3) * nat.cF2;
    e4 += (e3 - e4) * nat.cF2;
    const float e = e4;
    v = e >= v ? e : v + (e - v) * nat.cSus;
    u = u >= e ? e : u + (e - u) * nat.cAtt;
    return e;
}

template <typename Step>
void cTransientShaperFXDetector::replayRun(const float* ring, size_t count, Step step) noexcept
{
    for (size_t k = 0; k < count; ++k)
        step(std::fabs(sideChain(ring[k])) + kEnvelopeFloor);
}

void cTransientShaperFXDetector::beginPriming(bool natural, bool fromStart) noexcept
{
    ++primings;
    // A start begins from the envelopes' start values; a change of settings from the state the
    // envelopes have now, so that what they hold from before the kept input (a peak seconds ago)
    // stays, while the faster followers settle to the new coefficients.
    if (fromStart)
    {
        if (natural)
        {
            e1 = e2 = e3 = e4 = 0.0f;
            u = v = 0.001f;
        }
        else
        {
            a1 = a2 = b1 = b2 = s1 = s2 = t1 = t2 = kEnvelopeFloor;
        }
    }
    // The side chain starts from rest, so its first samples only let its filters settle: the step
    // from rest would look like a transient and be held by the slow followers.
    clearSideChain();
    phase = ePhase::kPriming;
    primeNatural = natural;
    const size_t size = historyIn.size();
    replayAt = historyPos >= historyCount ? historyPos - historyCount : historyPos + size - historyCount;
    replayRemaining = historyCount;
    replayDone = 0;
    replaySettle = std::min(settleSamples, historyCount);
    replayTie = replaySettle + (fromStart ? std::min(tieSamples, historyCount - replaySettle) : 0);
    primeFromStart = fromStart;
}

bool cTransientShaperFXDetector::continuePriming() noexcept
{
    const std::vector<float>& ring = primeNatural ? historyIn : historyDelayed;
    const size_t size = ring.size();
    size_t budget = kPrimingSamplesPerBatch;
    while (budget > 0 && replayRemaining > 0)
    {
        // A run that stays in one phase and does not wrap the ring.
        const size_t phaseEnd = replayDone < replaySettle ? replaySettle
                                : replayDone < replayTie  ? replayTie
                                                          : std::numeric_limits<size_t>::max();
        const size_t run = std::min({budget, replayRemaining, size - replayAt, phaseEnd - replayDone});
        const float* samples = ring.data() + replayAt;
        if (replayDone < replaySettle)
            replayRun(samples, run, [](float) {});
        else if (replayDone < replayTie)
        {
            // From a start the envelope rises from 0: the followers that lag it wait at its level;
            // likewise the slower of the two attack followers waits at the level of the faster one.
            if (primeNatural)
                replayRun(samples, run, [this](float x) { u = v = naturalEnvelopes(x); });
            else
                replayRun(samples, run, [this](float x) {
                    plainEnvelopes(x);
                    a1 = b1 = std::max(a1, b1);
                    a2 = b2 = std::max(a2, b2);
                });
        }
        else if (primeNatural)
            replayRun(samples, run, [this](float x) { naturalEnvelopes(x); });
        else
            replayRun(samples, run, [this](float x) { plainEnvelopes(x); });
        replayAt = replayAt + run == size ? 0 : replayAt + run;
        replayRemaining -= run;
        replayDone += run;
        replayedSamples += run;
        budget -= run;
    }
    if (replayRemaining > 0)
        return false;
    phase = phaseWithoutPriming();
    // The gain smoother takes over from the gain applied last, so the output gain moves on from there.
    if (primeNatural && primeFromStart)
        l1 = l2 = lastGain;
    return true;
}

void cTransientShaperFXDetector::swapLaw(cTransientShaperLawState& state) noexcept
{
    std::swap(plain, state.plain);
    std::swap(nat, state.nat);
    std::swap(a1, state.a1);
    std::swap(a2, state.a2);
    std::swap(b1, state.b1);
    std::swap(b2, state.b2);
    std::swap(s1, state.s1);
    std::swap(s2, state.s2);
    std::swap(t1, state.t1);
    std::swap(t2, state.t2);
    std::swap(heldGain, state.heldGain);
    std::swap(e1, state.e1);
    std::swap(e2, state.e2);
    std::swap(e3, state.e3);
    std::swap(e4, state.e4);
    std::swap(u, state.u);
    std::swap(v, state.v);
    std::swap(l1, state.l1);
    std::swap(l2, state.l2);
    std::swap(sideChainMemory, state.sideChain);
}

void cTransientShaperFXDetector::startFade() noexcept
{
    // Called only while no change is under way, so the phase tells the gain in use.
    fadeFromUnity = phase == ePhase::kUnity;
    if (!fadeFromUnity)
    {
        swapLaw(fadeFrom); // fadeFrom now holds the law in use
        const cTransientShaperLawState inUse = fadeFrom;
        swapLaw(fadeFrom); // and the members hold it again
        fadeFrom = inUse;
        fadeFrom.natural = lastNatural > 0.5f;
        fadeFrom.holdTime = lastAttackDecayEnvTime;
    }
    fadeRemaining = fadeLength;
    phase = ePhase::kFading;
}

void cTransientShaperFXDetector::fadeFromGains(const float* sumIn, const float* sumDelayed) noexcept
{
    if (fadeFromUnity)
    {
        fadeGains.fill(1.0f);
        return;
    }
    swapLaw(fadeFrom);
    sideChainBatch(fadeFrom.natural ? sumIn : sumDelayed);
    if (fadeFrom.natural)
        naturalGains();
    else
        plainGains(fadeFrom.holdTime);
    swapLaw(fadeFrom);
    fadeGains = gains;
}

void cTransientShaperFXDetector::applyFade() noexcept
{
    const float invLength = 1.0f / static_cast<float>(fadeLength);
    for (int i = 0; i < kBatchSize && fadeRemaining > 0; ++i)
    {
        --fadeRemaining;
        const float w = static_cast<float>(fadeLength - fadeRemaining) * invLength;
        if (fadeRemaining > 0)
            gains[i] = fadeGains[i] + (gains[i] - fadeGains[i]) * w;
    }
}

float* cTransientShaperFXDetector::historyRunIn() noexcept
{
    return historyIn.size() - historyPos >= static_cast<size_t>(kBatchSize) ? historyIn.data() + historyPos : nullptr;
}

void cTransientShaperFXDetector::advanceHistory() noexcept
{
    constexpr auto batch = static_cast<size_t>(kBatchSize);
    historyPos = historyPos + batch == historyIn.size() ? 0 : historyPos + batch;
    historyCount = std::min(historyCount + batch, historyIn.size());
    if (isPriming())
        replayRemaining += batch;
}

void cTransientShaperFXDetector::keepHistory(const std::array<float, kBatchSize>& in,
                                             const std::array<float, kBatchSize>& delayed) noexcept
{
    const size_t size = historyIn.size();
    if (size == 0)
        return;
    // Sample by sample the ring keeps the last `size` sums; written in contiguous runs.
    constexpr auto batch = static_cast<size_t>(kBatchSize);
    size_t done = 0;
    while (done < batch)
    {
        const size_t run = std::min(batch - done, size - historyPos);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(done), run, historyIn.begin() + static_cast<std::ptrdiff_t>(historyPos));
        std::copy_n(delayed.begin() + static_cast<std::ptrdiff_t>(done), run,
                    historyDelayed.begin() + static_cast<std::ptrdiff_t>(historyPos));
        historyPos = historyPos + run == size ? 0 : historyPos + run;
        done += run;
    }
    historyCount = std::min(historyCount + batch, size);
    if (isPriming())
        replayRemaining += batch;
}

float cTransientShaperFXDetector::largestMean(const float* sums, float count) noexcept
{
    // The first mean of the largest magnitude (0 when every mean is 0), found without a branch per sample.
    std::array<float, kBatchSize> means;
    float largest = 0.0f;
    for (int i = 0; i < kBatchSize; ++i)
    {
        means[i] = sums[i] / count;
        const float magnitude = std::fabs(means[i]);
        largest = magnitude > largest ? magnitude : largest;
    }
    if (largest == 0.0f)
        return 0.0f;
    for (int i = 0; i < kBatchSize; ++i)
        if (std::fabs(means[i]) == largest)
            return means[i];
    return 0.0f;
}

void cTransientShaperFXDetector::plainGains(float holdTime) noexcept
{
    const bool holding = holdTime > 0.0f;
    float k = 1.0f;
    if (holding)
        k = std::exp(invSampleRate / (holdTime * -0.5f) * plain.sign);
    else
        heldGain = 1.0f;
    const float sign = plain.sign;
    // The followers and the held gain on local copies, which stay in registers while the gains are written.
    const cTransientShaperPlainCoeffs coeffs = plain;
    cPlainEnvelopes env{a1, a2, b1, b2, s1, s2, t1, t2};
    float held = heldGain;
    for (float& sample : gains)
    {
        const float x = std::fabs(sample) + kEnvelopeFloor;
        plainStep(env, coeffs, x);
        float g = env.b2 / env.a2 * coeffs.makeUp;
        if (holding)
        {
            // Keeps the larger boost (or deeper cut) while the held one decays toward 1.
            if (!(sign * (g - held) < 0.0f))
                held = g;
            g = held;
            held = held * k;
        }
        else if (sign * (g - 1.0f) < 0.0f)
        {
            g = 1.0f;
        }
        sample = g * env.t2 / env.s2;
    }
    heldGain = held;
    a1 = env.a1, a2 = env.a2, b1 = env.b1, b2 = env.b2, s1 = env.s1, s2 = env.s2, t1 = env.t1, t2 = env.t2;
}

namespace
{
// x^y, leaving the power out where it is exactly 1 for every y: a follower that sits on the
// envelope gives the ratio 1 (the attack follower while the envelope falls, the sustain follower
// while it rises).
inline float ratioPower(float ratio, float exponent) noexcept
{
    return ratio == 1.0f ? 1.0f : std::pow(ratio, exponent);
}
} // namespace

template <bool kSustainShaped, bool kAttackShaped>
void cTransientShaperFXDetector::naturalGainsFor() noexcept
{
    // A half whose exponent is 0 is x^0 = 1 for every x (NaN included), and 1 * g = g exactly, so
    // leaving its power out changes no sample.
    // Three passes over the batch: the envelope recursions, then the powers (independent of one
    // another, so they overlap), then the smoother's recursion.
    std::array<float, kBatchSize> sustainRatio;
    std::array<float, kBatchSize> attackRatio;
    for (int i = 0; i < kBatchSize; ++i)
    {
        const float x = std::fabs(gains[i]) + kEnvelopeFloor;
        const float e = naturalEnvelopes(x);
        if constexpr (kSustainShaped)
            sustainRatio[i] = v / e;
        if constexpr (kAttackShaped)
            attackRatio[i] = u / e;
    }
    for (int i = 0; i < kBatchSize; ++i)
    {
        float g = 1.0f;
        if constexpr (kSustainShaped && kAttackShaped)
            g = ratioPower(sustainRatio[i], nat.xS) * ratioPower(attackRatio[i], nat.xA);
        else if constexpr (kSustainShaped)
            g = ratioPower(sustainRatio[i], nat.xS);
        else if constexpr (kAttackShaped)
            g = ratioPower(attackRatio[i], nat.xA);
        gains[i] = g;
    }
    // The smoother's stages on local copies, which stay in registers while the gains are written.
    // A step is a pure function of the two stages and the gain, so once a step left both stages as
    // they were, every following sample with the same gain (bit for bit) gives the same output: such
    // runs (the gain at exactly 1 while the envelope falls) skip the recursion.
    const float p = nat.gainSmoother.pole;
    const float oneMinusP = nat.gainSmoother.lowPassGain;
    const float makeUp = plain.makeUp;
    float stage1 = l1;
    float stage2 = l2;
    bool settled = false;
    uint32_t settledGain = 0;
    float settledOutput = 0.0f;
    for (float& sample : gains)
    {
        const uint32_t gain = bitsOf(sample);
        if (settled && gain == settledGain)
        {
            sample = settledOutput;
            continue;
        }
        const float next1 = flushTiny(p * stage1 + sample * oneMinusP);
        const float next2 = flushTiny(p * stage2 + next1 * oneMinusP);
        settled = bitsOf(next1) == bitsOf(stage1) && bitsOf(next2) == bitsOf(stage2);
        settledGain = gain;
        stage1 = next1;
        stage2 = next2;
        sample = stage2 * makeUp;
        settledOutput = sample;
    }
    l1 = stage1;
    l2 = stage2;
}

void cTransientShaperFXDetector::naturalGains() noexcept
{
    const bool sustainShaped = nat.xS != 0.0f;
    const bool attackShaped = nat.xA != 0.0f;
    if (sustainShaped && attackShaped)
        naturalGainsFor<true, true>();
    else if (sustainShaped)
        naturalGainsFor<true, false>();
    else if (attackShaped)
        naturalGainsFor<false, true>();
    else
        naturalGainsFor<false, false>();
}

void cTransientShaperFXDetector::startFollowing(bool natural) noexcept
{
    if (follows(natural))
        return;
    followers = followers == eFollowers::kNone ? (natural ? eFollowers::kNatural : eFollowers::kPlain)
                                               : eFollowers::kBoth;
}

cTransientShaperFXDetector::ePhase cTransientShaperFXDetector::phaseWithoutPriming() const noexcept
{
    if (fadeRemaining > 0)
        return ePhase::kFading;
    return phase == ePhase::kUnity || phase == ePhase::kPrimingAtUnity ? ePhase::kUnity : ePhase::kShaping;
}

void cTransientShaperFXDetector::settlePhase(bool unityPlayed) noexcept
{
    if (isPriming())
        phase = unityPlayed ? ePhase::kPrimingAtUnity : ePhase::kPriming;
    else if (fadeRemaining > 0)
        phase = ePhase::kFading;
    else
        phase = unityPlayed ? ePhase::kUnity : ePhase::kShaping;
}

bool cTransientShaperFXDetector::takeSettings(const cTransientShaperFXSettings& settings, bool hasChannels) noexcept
{
    // New settings take effect at once in the first batch after prepare or a disabled batch (no gain
    // is in use then), otherwise once no earlier change is under way; until then the law in use plays on.
    const bool natural = settings.natural > 0.5f;
    const bool changed = differs(settings.attack, lastAttack) || differs(settings.sustain, lastSustain) ||
                         differs(settings.natural, lastNatural) || differs(settings.attackTime, lastAttackTime) ||
                         differs(settings.sustainTime, lastSustainTime) ||
                         (natural ? differs(settings.natD1, lastNatD1)
                                  : differs(settings.attackDecayEnvTime, lastAttackDecayEnvTime));
    const bool settled = phase == ePhase::kUnity || phase == ePhase::kShaping;
    const bool take = fresh || (changed && settled);
    if (take)
    {
        // From unity the fade starts when the new law starts priming.
        if (!fresh && hasChannels && phase == ePhase::kShaping)
            startFade();
        lastAttack = settings.attack;
        lastSustain = settings.sustain;
        lastNatural = settings.natural;
        lastAttackTime = settings.attackTime;
        lastSustainTime = settings.sustainTime;
    }
    // The setting the other algorithm alone reads never waits.
    if (take || !natural)
        lastNatD1 = settings.natD1;
    if (take || natural)
        lastAttackDecayEnvTime = settings.attackDecayEnvTime;
    if (take)
        recompute(lastNatural > 0.5f, lastAttack, lastSustain, settings);
    const bool takenWhilePlaying = take && !fresh;
    fresh = false;
    return takenWhilePlaying;
}

cTransientShaperFXDetector::eBatchGain cTransientShaperFXDetector::chooseBatchGain(bool takenWhilePlaying,
                                                                                    bool hasChannels) noexcept
{
    const bool natural = lastNatural > 0.5f;
    const bool following = follows(natural);
    bool neutral = lastAttack == 0.5f && lastSustain == 0.5f;
    // A start after the input changed what it carries waits at unit gain for enough of the new input.
    if (keptInputForgotten && !neutral && hasChannels && !following &&
        historyCount < settleSamples + tieSamples)
        neutral = true;
    if (neutral || !hasChannels)
    {
        // A priming under way goes on meanwhile.
        if (isPriming())
            continuePriming();
        return eBatchGain::kUnity;
    }
    keptInputForgotten = false;
    // The new law primes from the kept input (without any, the envelopes were just reset, which is
    // their state for silence); once primed it takes over, faded in from the gain in use.
    if (!isPriming() && (!following || takenWhilePlaying) && historyCount > 0)
    {
        if (fadeRemaining == 0)
            startFade();
        beginPriming(natural, !following);
    }
    startFollowing(natural);
    if (isPriming() && !continuePriming())
        return eBatchGain::kInUse;
    return eBatchGain::kNewLaw;
}

bool cTransientShaperFXDetector::delayAndSum(std::span<float* const> channels,
                                             std::span<cFixedDelayLineBase<float>> lines, float* sumIn,
                                             float* sumDelayed, bool& finite) noexcept
{
    // Each channel is delayed as a block; the side-chain sums add the channels in their order,
    // starting from 0 (so a first sample of -0 sums to +0, as a running sum from 0 would).
    const size_t n = channels.size();
    finite = true;
    if (n == 0)
    {
        std::fill_n(sumIn, kBatchSize, 0.0f);
        std::fill_n(sumDelayed, kBatchSize, 0.0f);
        return false;
    }
    // A stereo pair in two passes over both channels instead of six: each sum is still 0 plus
    // the first channel plus the second, and a delay changes only its own channel.
    if (n == 2 && channels[0] != channels[1])
    {
        const cDelayedBatch delayed = delayStereoPair(channels[0], channels[1], lines[0], lines[1], sumIn, sumDelayed);
        finite = delayed.finite;
        return delayed.anySignal;
    }
    bool anySignal = false;
    for (size_t c = 0; c < n; ++c)
    {
        float* samples = channels[c];
        if (c == 0)
            for (int i = 0; i < kBatchSize; ++i)
                sumIn[i] = 0.0f + samples[i];
        else
            for (int i = 0; i < kBatchSize; ++i)
                sumIn[i] += samples[i];
        lines[c].process(samples, kBatchSize);
        if (c == 0)
            for (int i = 0; i < kBatchSize; ++i)
                sumDelayed[i] = 0.0f + samples[i];
        else
            for (int i = 0; i < kBatchSize; ++i)
                sumDelayed[i] += samples[i];
        if (anyNonZero(samples))
            anySignal = true;
    }
    // A channel given twice is delayed twice: what every channel holds in the end counts.
    uint32_t flags = 0;
    for (size_t c = 0; c < n; ++c)
        flags |= nonFiniteFlags(channels[c]);
    finite = (flags & kNonFiniteFlag) == 0;
    return anySignal;
}

bool cTransientShaperFXDetector::writeGains(eBatchGain plays, const float* sumIn, const float* sumDelayed,
                                            bool hasChannels) noexcept
{
    const bool fading = fadeRemaining > 0 && hasChannels;
    if (fading)
        fadeFromGains(sumIn, sumDelayed);
    if (!hasChannels || (plays == eBatchGain::kUnity && !fading))
    {
        // Neutral batches in a row find the gains at 1 already.
        if (!gainsAtUnity)
            gains.fill(1.0f);
        gainsAtUnity = true;
        followers = eFollowers::kNone;
        settlePhase(true);
        lastGain = 1.0f;
        return false;
    }
    gainsAtUnity = false;
    switch (plays)
    {
    case eBatchGain::kUnity:
        gains.fill(1.0f);
        followers = eFollowers::kNone;
        break;
    case eBatchGain::kInUse:
        gains = fadeGains;
        break;
    case eBatchGain::kNewLaw:
    {
        // The detector looks ahead of the delayed audio in the natural algorithm only.
        const bool natural = lastNatural > 0.5f;
        followers = natural ? eFollowers::kNatural : eFollowers::kPlain;
        sideChainBatch(natural ? sumIn : sumDelayed);
        if (natural)
            naturalGains();
        else
            plainGains(lastAttackDecayEnvTime);
        break;
    }
    }
    if (fading && plays != eBatchGain::kInUse)
        applyFade();
    settlePhase(plays == eBatchGain::kUnity && fadeRemaining == 0);
    return true;
}

bool cTransientShaperFXDetector::applyGains(std::span<float* const> channels) noexcept
{
    // The products' non-finite flags in the same pass (a channel given twice is multiplied twice; a
    // product that is no finite number stays one).
    uint32_t flags = 0;
#if defined(__SSE2__)
    __m128i vectorFlags = _mm_setzero_si128();
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
    const __m128i lowestExponentBit = _mm_set1_epi32(0x00800000);
    for (float* samples : channels)
        for (int i = 0; i < kBatchSize; i += 4)
        {
            const __m128 product = _mm_mul_ps(_mm_loadu_ps(samples + i), _mm_loadu_ps(gains.data() + i));
            _mm_storeu_ps(samples + i, product);
            vectorFlags = _mm_or_si128(
                vectorFlags, _mm_add_epi32(_mm_and_si128(_mm_castps_si128(product), magnitude), lowestExponentBit));
        }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vectorFlags);
    flags = lanes[0] | lanes[1] | lanes[2] | lanes[3];
#else
    for (float* samples : channels)
        for (int i = 0; i < kBatchSize; ++i)
        {
            samples[i] *= gains[i];
            flags |= nonFiniteFlag(samples[i]);
        }
#endif
    lastGain = gains[kBatchSize - 1];
    return (flags & kNonFiniteFlag) == 0;
}

cTransientShaperFXBatchResult cTransientShaperFXDetector::process(const cTransientShaperFXSettings& settings,
                                                                  std::span<float* const> channels,
                                                                  std::span<cFixedDelayLineBase<float>> lines) noexcept
{
    const size_t n = std::min(channels.size(), lines.size());
    const bool hasChannels = n > 0;
    // 1. Changes and coefficients.
    const bool takenWhilePlaying = takeSettings(settings, hasChannels);
    // 2. The neutral test, and the priming of a law that starts or changes.
    const eBatchGain plays = chooseBatchGain(takenWhilePlaying, hasChannels);

    // 3. The delay and the side-chain sums, kept for later primings. Where the kept-input rings have a
    // whole batch of room before they wrap, the sums are made in place there; otherwise in a batch of
    // their own, copied into the rings in two runs.
    std::array<float, kBatchSize> ownIn;
    std::array<float, kBatchSize> ownDelayed;
    float* const historyRun = historyRunIn();
    float* const sumIn = historyRun ? historyRun : ownIn.data();
    float* const sumDelayed = historyRun ? historyDelayed.data() + historyPos : ownDelayed.data();
    cTransientShaperFXBatchResult result;
    result.allZero = !delayAndSum(channels.first(n), lines.first(n), sumIn, sumDelayed, result.finite);
    // Held before they are kept, so that a priming replays what the live batches heard. Each channel
    // within the ceiling keeps the sum within n ceilings, so no sum of such samples changes.
    const float ceiling = kSideChainChannelCeiling * static_cast<float>(n);
    holdToCeiling(sumIn, ceiling);
    holdToCeiling(sumDelayed, ceiling);
    if (historyRun)
        advanceHistory();
    else
        keepHistory(ownIn, ownDelayed);
    if (hasChannels && signalPeakWanted)
        result.signalPeak = largestMean(lastNatural > 0.5f ? sumIn : sumDelayed, static_cast<float>(n));

    // 4. The gains, applied to every channel.
    if (writeGains(plays, sumIn, sumDelayed, hasChannels))
        result.finite = applyGains(channels.first(n));
    return result;
}

bool cTransientShaperFXSilenceState::silentBatch(int latencySamples) noexcept
{
    if (sleeping)
        return false;
    if (countdown == 0)
        countdown = (std::max(latencySamples, 0) + 63) / 64;
    else
        --countdown;
    if (countdown == 0)
        sleeping = true;
    return !sleeping;
}

bool cTransientShaperFXSilenceState::signalBatch() noexcept
{
    const bool woke = sleeping;
    sleeping = false;
    countdown = 0;
    return woke;
}
