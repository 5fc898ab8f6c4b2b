/*
 * Designs the voice's filter coefficients once per batch and then runs 64-sample signals through
 * them in place. updateFilterSteps must come first in a batch: it advances the filter envelope and
 * writes step records into the voice, which runVoiceFilter and runVoiceFilter4 only read. Both
 * sides need the same type and shift, because the update fills just one of the two record arrays
 * and only its first 64 >> shift entries. The last of those entries outlives the batch, as the
 * next one ramps from it.
 */
#include "tamber/sampler/AEVoiceFilter.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/ScalarDsp.h"
#include "tamber/sampler/KPSlotParams.h"

namespace Block
{

namespace
{
constexpr float kFilterPi = 3.14159265358979323846f;
/** Largest tuned resonance change per batch. */
constexpr float kResonanceSlew = 0.015f;

enum class eSection
{
    kNone,
    kTuned,
    kPlain,
    kOnePole
};

eSection sectionOf(int32_t type) noexcept
{
    if (type >= 0 && type <= 4)
        return eSection::kTuned;
    if (type >= 20 && type <= 25)
        return eSection::kPlain;
    if (type == 30 || type == 31)
        return eSection::kOnePole;
    return eSection::kNone;
}

/** The tuned design: g from the previous damping, d limited to the stability bound. */
void designTuned(float f, float q, float previousDamping, float& g, float& d) noexcept
{
    // The angle is pi * f, not 2 * pi * f, because tuned types run two passes per sample. s is
    // part of the divisors below, so f must be above 0 and below 1; filterCutoffAt stays within
    // that.
    const float s = std::sin(kFilterPi * f);
    const float cs = std::cos(kFilterPi * f);
    // g depends on the damping and d depends on g; taking the damping of the previous batch breaks
    // that circle without iterating.
    g = std::sqrt(2.0f * (1.0f - cs) * s / ((1.0f - cs) * previousDamping + s));
    d = std::min(q * g / s, 2.0f - g);
}

inline float flushed(float v, bool flush) noexcept
{
    return flush ? flushTiny(v) : v;
}

} // namespace

int32_t filterTypeOf(float value) noexcept
{
    // Tested before the cast, because converting a NaN or a float beyond int32_t is undefined
    // behaviour. Truncation goes toward zero: 1.9 gives 1 and -0.5 gives 0.
    if (!std::isfinite(value) || value <= -1000.0f || value >= 1000.0f)
        return -1;
    return static_cast<int32_t>(value);
}

bool isFilterType(int32_t type) noexcept
{
    return sectionOf(type) != eSection::kNone;
}

int32_t filterStepShift(int32_t interval) noexcept
{
    // An interval of 12 passes the tests for 4 and 8 but not 16, giving shift 3. The lower end of
    // 1 keeps a batch within the voice's 32 records; the upper end of 6 leaves one step.
    int32_t shift = 1;
    while (shift < 6 && (2 << shift) <= interval)
        ++shift;
    return shift;
}

// fEnvShape points into slot, so slot must outlive the returned inputs.
cAEFilterInputs filterInputsOf(const cAEKPSlotParams& slot) noexcept
{
    cAEFilterInputs in;
    in.fType = slot.fFilterType;
    in.fCutoff = slot.fFilterCutoff;
    in.fXModToCutoff = slot.fFilterXModToCutoff;
    in.fKeyToCutoff = slot.fFilterKeyToCutoff;
    in.fVelToCutoff = slot.fFilterVelToCutoff;
    in.fResonance = slot.fFilterResonance;
    in.fEnvDepth = slot.fFilterEnvDepth;
    in.fSampleRate = slot.fSampleRate;
    in.fEnvShape = &slot.fFilterEnvShape;
    return in;
}

float filterModulatedCutoff(const cAEFilterInputs& in, float smoothedXMod) noexcept
{
    // Maps a depth of 0..1 to -1..1 with 0.5 as neutral. The zero test keeps an infinite or NaN
    // smoothedXMod from turning a neutral depth into NaN.
    float x = 2.0f * (in.fXModToCutoff - 0.5f);
    if (x != 0.0f)
        x *= smoothedXMod;
    const float c = in.fCutoff;
    // Negative modulation scales the cutoff toward 0, positive moves it toward 1. With c = 0.6, x
    // = -0.5 gives 0.3 and x = 0.5 gives 0.8.
    return x <= 0.0f ? (x + 1.0f) * c : c + (1.0f - c) * x;
}

float filterCutoffAt(const cAEFilterInputs& in, float modulatedCutoff, float envelope, float envAmount,
                     int32_t strokeIndex, float velocity) noexcept
{
    // Depths of 0.5 switch key and velocity tracking off, and stroke 84 is the pivot of key
    // tracking. A cutoff of 0.5 with no envelope and neutral tracking gives 60 + 12 = 72, exponent
    // 0.25, 523.25 Hz, about 0.0119 cycles per sample at 44100.
    const float semitones = envelope * envAmount * in.fEnvDepth * 120.0f + modulatedCutoff * 120.0f +
                            (2.0f * in.fKeyToCutoff - 1.0f) * static_cast<float>(strokeIndex - 84) +
                            (2.0f * in.fVelToCutoff - 1.0f) * velocity * 120.0f + 12.0f;
    // Not above 12 (also a NaN) holds the lowest note.
    const float exponent = semitones >= 12.0f ? (std::min(semitones, 132.0f) - 69.0f) / 12.0f : -4.75f;
    const float rate = in.fSampleRate > 0.0f ? in.fSampleRate : 44100.0f;
    return std::min(std::exp2(exponent) * 440.0f / rate, 0.4999f);
}

float filterTunedResonance(int32_t type, float resonance) noexcept
{
    // Both maps give a damping term that falls as resonance rises: from about 1.414 at resonance 0
    // down to 0.2 for type 1, or 0.065 for the others, at resonance 1.
    const float r = 1.0f - resonance;
    if (type == 1)
        return 0.6666f * r / (0.33319998f * r + (1.0f - 0.6666f)) * 1.2142135f + 0.2f;
    return 1.3492136f * r + 0.065f;
}

void updateFilterSteps(cAEVoice& voice, float smoothedXMod, int32_t interval) noexcept
{
    if (voice.fSlotParams == nullptr || !voice.fSlotParams->fFilterEnable)
        return;
    updateFilterSteps(voice, filterInputsOf(*voice.fSlotParams), smoothedXMod, interval);
}

void updateFilterSteps(cAEVoice& voice, const cAEFilterInputs& in, float smoothedXMod, int32_t interval) noexcept
{
    // An interval of 8 gives shift 3, 8 steps and last = 7. The record at last is also read as the
    // previous batch's end, which holds only while the step count stays the same.
    const int32_t steps = 64 >> filterStepShift(interval);
    const int32_t last = steps - 1;

    // The envelope runs on a copy of the shape's rates with the voice's own attack rate: the shape belongs to
    // the slot and is never written here.
    float envFirst = 0.0f;
    float envLast = 0.0f;
    if (in.fEnvShape != nullptr)
    {
        const cAEEnvelopeShape& shape = *in.fEnvShape;
        float rates[kEnvelopeMaxStages];
        std::copy(shape.fRates, shape.fRates + kEnvelopeMaxStages, rates);
        rates[0] = voice.fFilterAttackRate;
        for (int32_t k = 0; k < steps; ++k)
        {
            float value = 0.0f;
            float phase = 0.0f;
            int32_t stage = 0;
            envelopeStep(voice.fFilterEnv, shape.fStageCount, shape.fLoopStart, shape.fLoopEnd, 1.0f, shape.fLevels,
                         rates, shape.fCurves, value, phase, stage);
            if (k == 0)
                envFirst = value;
            envLast = value;
        }
    }

    const int32_t type = filterTypeOf(in.fType);
    const eSection section = sectionOf(type);
    const bool firstBatch = voice.fFilterFirstBatch;
    // The flag and the envelope are consumed even for a type that does not filter, so a later
    // switch to a filtering type ramps from the stored record.
    voice.fFilterFirstBatch = false;
    if (section == eSection::kNone)
        return;

    const float modulated = filterModulatedCutoff(in, smoothedXMod);
    const float fEnd = filterCutoffAt(in, modulated, envLast, voice.fFilterEnvAmount, voice.fStrokeIndex,
                                      voice.fVelocity);
    const float fStart = filterCutoffAt(in, modulated, envFirst, voice.fFilterEnvAmount, voice.fStrokeIndex,
                                        voice.fVelocity);
    const float r = 1.0f - in.fResonance;

    if (section == eSection::kOnePole)
    {
        cAEOnePoleStep& end = voice.fOnePoleSteps[last];
        const cAEOnePoleStep before = end;
        const float cut = std::clamp(fEnd, 0.0f, end.fCutoffLimit);
        if (cut != end.fCutoff)
        {
            end.fCutoff = cut;
            const float e = std::exp(-2.0f * kFilterPi * cut);
            end.fPole = e;
            // Input gain 1 - e gives the low-pass unity gain at 0 Hz, and (1 + e) / 2 gives the
            // high-pass unity gain at half the sample rate.
            end.fInputGain = 1.0f - e;
            end.fHighGain = (e + 1.0f) * 0.5f;
        }
        float eStart = before.fPole;
        if (firstBatch)
        {
            const float cut0 = std::clamp(fStart, 0.0f, before.fCutoffLimit);
            if (cut0 != before.fCutoff)
                eStart = std::exp(-2.0f * kFilterPi * cut0);
        }
        const float eEnd = end.fPole;
        for (int32_t k = 0; k < last; ++k)
        {
            // With 4 steps t runs 0.25, 0.5, 0.75, and the record at last stands for 1. A single
            // step leaves the loop empty.
            const float t = static_cast<float>(k + 1) / static_cast<float>(steps);
            cAEOnePoleStep& step = voice.fOnePoleSteps[k];
            step.fPole = eStart + (eEnd - eStart) * t;
            step.fInputGain = 1.0f - step.fPole;
            step.fHighGain = (step.fPole + 1.0f) * 0.5f;
        }
        return;
    }

    cAEResonantStep& end = voice.fResonantSteps[last];
    const cAEResonantStep before = end;
    float gStart = before.fFrequency;
    float dStart = before.fDamping;
    if (section == eSection::kTuned)
    {
        float q = filterTunedResonance(type, in.fResonance);
        // Moves q by at most 0.015 per batch: from 1.0 toward 0.5 it first reaches 0.985. A type
        // change or the -1 sentinel takes the target at once, since the old value then says
        // nothing about this type.
        if (voice.fSmoothedQType == type && voice.fSmoothedQ != -1.0f)
            q = std::clamp(q, voice.fSmoothedQ - kResonanceSlew, voice.fSmoothedQ + kResonanceSlew);
        voice.fSmoothedQ = q;
        voice.fSmoothedQType = type;

        if (fEnd != before.fCutoff || q != before.fResonance)
        {
            end.fCutoff = fEnd;
            end.fResonance = q;
            float g = 0.0f;
            float d = 0.0f;
            designTuned(fEnd, q, before.fDamping, g, d);
            end.fFrequency = g;
            end.fStability = 2.0f - g;
            end.fDamping = d;
        }
        if (firstBatch && !(fStart == before.fCutoff && q == before.fResonance))
            designTuned(fStart, q, before.fDamping, gStart, dStart);
    }
    else
    {
        const float p = 2.0f * r * r;
        const float cut = std::clamp(fEnd, 0.0f, end.fCutoffLimit);
        // The cutoff goes first because it refreshes fStability, which the resonance branch below
        // reads to limit the damping.
        if (cut != end.fCutoff)
        {
            end.fCutoff = cut;
            const float g = 2.0f * std::sin(kFilterPi * cut);
            end.fFrequency = g;
            end.fStability = 2.0f - g;
            end.fDamping = std::min(end.fResonance, 2.0f - g);
        }
        if (p != end.fResonance)
        {
            end.fResonance = p;
            end.fDamping = std::min(p, end.fStability);
        }
        if (firstBatch)
        {
            const float cut0 = std::clamp(fStart, 0.0f, before.fCutoffLimit);
            if (cut0 != before.fCutoff)
            {
                gStart = 2.0f * std::sin(kFilterPi * cut0);
                dStart = std::min(p, 2.0f - gStart);
            }
        }
    }

    const float gEnd = end.fFrequency;
    const float dEnd = end.fDamping;
    // The bound 2 - g is linear in g, so when both ends keep d at or below it, each interpolated
    // pair does too.
    for (int32_t k = 0; k < last; ++k)
    {
        const float t = static_cast<float>(k + 1) / static_cast<float>(steps);
        cAEResonantStep& step = voice.fResonantSteps[k];
        step.fFrequency = gStart + (gEnd - gStart) * t;
        step.fDamping = dStart + (dEnd - dStart) * t;
    }
}

namespace
{
/**
 * Runs N signals in lockstep with their states held in locals (lane by lane the same operations as one signal
 * alone, so a signal's result does not depend on N; the lanes let the compiler use vector instructions).
 */
template <int N, bool Flush>
void runSections(int32_t type, const cAEVoice& voice, int32_t shift, float* const* signals,
                 cAEFilterState* states) noexcept
{
    const eSection section = sectionOf(type);
    if (section == eSection::kOnePole)
    {
        float y[N], xPrev[N];
        for (int32_t s = 0; s < N; ++s)
        {
            y[s] = states[s].fPrevOut;
            xPrev[s] = states[s].fPrevIn;
        }
        for (int32_t i = 0; i < 64; ++i)
        {
            const cAEOnePoleStep& step = voice.fOnePoleSteps[i >> shift];
            for (int32_t s = 0; s < N; ++s)
            {
                const float x = signals[s][i];
                const float v = type == 30 ? step.fInputGain * x + step.fPole * y[s]
                                           : (x - xPrev[s]) * step.fHighGain + step.fPole * y[s];
                y[s] = Flush ? flushTiny(v) : v;
                xPrev[s] = x;
                signals[s][i] = y[s];
            }
        }
        for (int32_t s = 0; s < N; ++s)
        {
            states[s].fPrevOut = y[s];
            states[s].fPrevIn = xPrev[s];
        }
        return;
    }

    // Both tuned passes see the same input sample and only the result of the second is output,
    // which runs the section at twice the sample rate.
    const int32_t passes = section == eSection::kTuned ? 2 : 1;
    const bool cascade = type == 1 || type == 21 || type == 25;
    const int32_t kind = type % 20; // 0/1 low, 2 high, 3 band, 4 notch, 5 high (24 dB)
    float low1[N], band1[N], high1[N], notch1[N], low2[N], band2[N], high2[N], notch2[N];
    for (int32_t s = 0; s < N; ++s)
    {
        low1[s] = states[s].fLow1, band1[s] = states[s].fBand1, high1[s] = states[s].fHigh1;
        notch1[s] = states[s].fNotch1, low2[s] = states[s].fLow2, band2[s] = states[s].fBand2;
        high2[s] = states[s].fHigh2, notch2[s] = states[s].fNotch2;
    }
    for (int32_t i = 0; i < 64; ++i)
    {
        const cAEResonantStep& step = voice.fResonantSteps[i >> shift];
        const float g = step.fFrequency;
        const float d = step.fDamping;
        float x[N];
        for (int32_t s = 0; s < N; ++s)
            x[s] = signals[s][i];
        for (int32_t p = 0; p < passes; ++p)
            for (int32_t s = 0; s < N; ++s)
            {
                // The order matters: low takes the old band, high takes the new low, and band
                // takes the new high. Computing all three from old values would be a different
                // filter with other stability limits.
                low1[s] = flushed(low1[s] + g * band1[s], Flush);
                high1[s] = x[s] - d * band1[s] - low1[s];
                band1[s] = flushed(band1[s] + g * high1[s], Flush);
                notch1[s] = high1[s] + low1[s];
            }
        if (cascade)
        {
            // The second section takes the finished output of the first and reuses its g and d,
            // which doubles the slope from 12 to 24 dB per octave.
            float x2[N];
            for (int32_t s = 0; s < N; ++s)
                x2[s] = kind == 5 ? high1[s] : low1[s];
            for (int32_t p = 0; p < passes; ++p)
                for (int32_t s = 0; s < N; ++s)
                {
                    low2[s] = flushed(low2[s] + g * band2[s], Flush);
                    high2[s] = x2[s] - d * band2[s] - low2[s];
                    band2[s] = flushed(band2[s] + g * high2[s], Flush);
                    notch2[s] = high2[s] + low2[s];
                }
            for (int32_t s = 0; s < N; ++s)
                signals[s][i] = kind == 5 ? high2[s] : low2[s];
        }
        else
            for (int32_t s = 0; s < N; ++s)
                signals[s][i] = kind == 0 ? low1[s] : kind == 2 ? high1[s] : kind == 3 ? band1[s] : notch1[s];
    }
    // Written back so that the next batch continues without a jump in the signal.
    for (int32_t s = 0; s < N; ++s)
    {
        states[s].fLow1 = low1[s], states[s].fBand1 = band1[s], states[s].fHigh1 = high1[s];
        states[s].fNotch1 = notch1[s], states[s].fLow2 = low2[s], states[s].fBand2 = band2[s];
        states[s].fHigh2 = high2[s], states[s].fNotch2 = notch2[s];
    }
}
} // namespace

void runVoiceFilter(int32_t type, const cAEVoice& voice, int32_t shift, float* signal, cAEFilterState& state,
                    bool flush) noexcept
{
    // Needed because runSections treats whatever is neither tuned nor one-pole as a plain section:
    // -1 would come out as a notch. The state is left untouched as well.
    if (sectionOf(type) == eSection::kNone)
        return;
    float* signals[1] = {signal};
    if (flush)
        runSections<1, true>(type, voice, shift, signals, &state);
    else
        runSections<1, false>(type, voice, shift, signals, &state);
}

void runVoiceFilter4(int32_t type, const cAEVoice& voice, int32_t shift, float* const signals[4],
                     cAEFilterState states[4]) noexcept
{
    if (sectionOf(type) == eSection::kNone)
        return;
    runSections<4, false>(type, voice, shift, signals, states);
}

} // namespace Block
