#include "platform/effects/STFTPitchShifter.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <utility>

namespace
{

constexpr double kPitchPi = 3.141592653589793;
constexpr double kPitchTwoPi = 6.283185307179586;

// Hann window value at k of a frame of n samples.
inline double hann(int64_t k, int64_t n) noexcept
{
    return 0.5 - 0.5 * std::cos(kPitchTwoPi * static_cast<double>(k) / static_cast<double>(n));
}

// An angle brought into −π … π; a non-finite one becomes 0, so no phase stays NaN.
inline double wrapPhase(double angle) noexcept
{
    if (!std::isfinite(angle))
        return 0.0;
    return std::remainder(angle, kPitchTwoPi);
}

// The butterflies of an in-place radix-2 transform of n interleaved complex values already in bit-reversed
// order; sign −1 forward, +1 inverse, not normalised.
void fftButterflies(float* buffer, int64_t n, int64_t sign) noexcept
{
    const int64_t floats = 2 * n;
    for (int64_t le = 4; le <= floats; le *= 2)
    {
        const int64_t half = le / 2;
        const double angle = kPitchPi / static_cast<double>(le / 4);
        const float wr = std::cos(static_cast<float>(angle));
        const float wi = static_cast<float>(sign) * std::sin(static_cast<float>(angle));
        float ur = 1.0f;
        float ui = 0.0f;
        for (int64_t j = 0; j < half; j += 2)
        {
            for (int64_t p1 = j; p1 < floats; p1 += le)
            {
                const int64_t p2 = p1 + half;
                const float tr = ur * buffer[p2] - ui * buffer[p2 + 1];
                const float ti = ur * buffer[p2 + 1] + ui * buffer[p2];
                buffer[p2] = buffer[p1] - tr;
                buffer[p2 + 1] = buffer[p1 + 1] - ti;
                buffer[p1] += tr;
                buffer[p1 + 1] += ti;
            }
            const float nr = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = nr;
        }
    }
}

} // namespace

void cSTFTPitchShifter::reset() noexcept
{
    std::memset(inFifo, 0, sizeof inFifo);
    std::memset(outFifo, 0, sizeof outFifo);
    std::memset(work, 0, sizeof work);
    std::memset(lastReal, 0, sizeof lastReal);
    std::memset(lastImaginary, 0, sizeof lastImaginary);
    std::memset(sumPhase, 0, sizeof sumPhase);
    std::memset(shiftPhase, 0, sizeof shiftPhase);
    std::memset(accumulator, 0, sizeof accumulator);
    std::memset(analysisMagnitude, 0, sizeof analysisMagnitude);
    std::memset(analysisOnset, 0, sizeof analysisOnset);
    std::memset(synthesisMagnitude, 0, sizeof synthesisMagnitude);
    rover = 0;
    prepared = false;
    synthesisPending = false;
}

void cSTFTPitchShifter::staggerHop(int64_t samples) noexcept
{
    if (prepared && hop > 0)
        rover = inFifoLatency + (samples % hop + hop) % hop;
}

void cSTFTPitchShifter::clearSignal() noexcept
{
    const auto frame = static_cast<size_t>(frameSize);
    const auto bins = static_cast<size_t>(halfFrame + 1);
    std::memset(inFifo, 0, sizeof(float) * frame);
    std::memset(outFifo, 0, sizeof(float) * frame);
    std::memset(accumulator, 0, sizeof(float) * 2 * frame);
    for (float* bin : {lastReal, lastImaginary, sumPhase, shiftPhase, analysisMagnitude})
        std::memset(bin, 0, sizeof(float) * bins);
    synthesisPending = false;
}

void cSTFTPitchShifter::prepare(float sampleRate, int64_t requestedFrameSize, int64_t requestedOversampling,
                                int32_t& latency) noexcept
{
    // The transform needs a power of two and the arrays hold at most kMaxFrameSize.
    int64_t size = 2;
    while (size * 2 <= requestedFrameSize && size < kMaxFrameSize)
        size *= 2;
    frameSize = size;
    oversampling = requestedOversampling < 1 ? 1 : (requestedOversampling > size ? size : requestedOversampling);
    halfFrame = frameSize / 2;
    hop = frameSize / oversampling;
    frequencyPerBin = static_cast<double>(sampleRate) / static_cast<double>(frameSize);
    expectedAdvance = kPitchTwoPi * static_cast<double>(hop) / static_cast<double>(frameSize);
    inFifoLatency = frameSize - hop;
    // A position the new sizes do not allow (or none yet) restarts where a hop leaves it.
    if (rover < inFifoLatency || rover >= frameSize)
        rover = inFifoLatency;
    // Overlap-add moves frameSize values down per hop; what a larger frame left above must not come back.
    std::memset(accumulator + frameSize, 0, sizeof(float) * static_cast<size_t>(2 * kMaxFrameSize - frameSize));
    // A frame analysed at other sizes is not synthesised.
    synthesisPending = false;
    // Analysis: a Hann window over the frame. Synthesis: a Hann window over the middle half, so the phase
    // drift of a partial whose region moved by whole bins (up to half a bin off its true new frequency)
    // stays small across the overlap. The inverse transform of the doubled half spectrum gives frameSize ×
    // the windowed frame, and the windows' product overlaps to a constant sum: the gain plays the input at
    // unity.
    quarterFrame = frameSize / 4;
    int bits = 0;
    while ((int64_t{1} << bits) < frameSize)
        ++bits;
    for (int64_t k = 0; k < frameSize; ++k)
    {
        int64_t r = 0;
        for (int b = 0; b < bits; ++b)
            if ((k >> b) & 1)
                r |= int64_t{1} << (bits - 1 - b);
        bitReversed[k] = static_cast<int32_t>(r);
    }
    for (int64_t k = 0; k < frameSize; ++k)
    {
        analysisWindow[k] = static_cast<float>(hann(k, frameSize));
        synthesisWindow[k] =
            k >= quarterFrame && k < frameSize - quarterFrame ? static_cast<float>(hann(k - quarterFrame, halfFrame)) : 0.0f;
    }
    double overlap = 0.0;
    for (int64_t k = 0; k < frameSize; k += hop)
        overlap += static_cast<double>(analysisWindow[k]) * synthesisWindow[k];
    synthesisGain = overlap > 0.0 ? static_cast<float>(1.0 / (static_cast<double>(frameSize) * overlap)) : 0.0f;
    prepared = true;
    latency = static_cast<int32_t>(hop / 2 + frameSize + 1);
}

void cSTFTPitchShifter::fft(float* buffer, int64_t n, int64_t sign) noexcept
{
    if (n < 2)
        return;
    int bits = 0;
    while ((int64_t{1} << bits) < n)
        ++bits;
    for (int64_t k = 1; k < n - 1; ++k)
    {
        int64_t r = 0;
        for (int b = 0; b < bits; ++b)
            if ((k >> b) & 1)
                r |= int64_t{1} << (bits - 1 - b);
        if (k < r)
        {
            std::swap(buffer[2 * k], buffer[2 * r]);
            std::swap(buffer[2 * k + 1], buffer[2 * r + 1]);
        }
    }
    fftButterflies(buffer, n, sign);
}

void cSTFTPitchShifter::shiftTracked(float ratio, int64_t count, const float* in, float* out) noexcept
{
    shift<true>(ratio, 0.0f, count, in, out);
}

void cSTFTPitchShifter::shiftPhaseOffset(float ratio, float phase, int64_t count, const float* in,
                                         float* out) noexcept
{
    shift<false>(ratio, phase, count, in, out);
}

template <bool Tracked>
void cSTFTPitchShifter::shift(float ratio, float phase, int64_t count, const float* in, float* out) noexcept
{
    if (!prepared)
    {
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(count > 0 ? count : 0));
        return;
    }
    // The frame analysed at the end of the last call is synthesised before its output is read.
    if (synthesisPending && count > 0)
        synthesise();
    const auto phaseOffset = static_cast<float>(kPitchTwoPi * static_cast<double>(phase));
    for (int64_t i = 0; i < count; ++i)
    {
        inFifo[rover] = in[i];
        out[i] = outFifo[rover - inFifoLatency];
        ++rover;
        if (rover >= frameSize)
        {
            rover = inFifoLatency;
            analyse();
            synthesisPending = true;
            pendingTracked = Tracked;
            pendingRatio = ratio;
            pendingPhaseOffset = phaseOffset;
            if (i + 1 < count)
                synthesise();
        }
    }
}

void cSTFTPitchShifter::transform(int64_t sign) noexcept
{
    // The permutation of fft, from the table prepare made, then its butterflies.
    for (int64_t k = 1; k < frameSize - 1; ++k)
    {
        const int64_t r = bitReversed[k];
        if (k < r)
        {
            std::swap(work[2 * k], work[2 * r]);
            std::swap(work[2 * k + 1], work[2 * r + 1]);
        }
    }
    fftButterflies(work, frameSize, sign);
}

void cSTFTPitchShifter::analyse() noexcept
{
    for (int64_t k = 0; k < frameSize; ++k)
    {
        work[2 * k] = inFifo[k] * analysisWindow[k];
        work[2 * k + 1] = 0.0f;
    }
    std::memmove(inFifo, inFifo + hop, sizeof(float) * static_cast<size_t>(inFifoLatency));
    transform(-1);
    for (int64_t k = 0; k <= halfFrame; ++k)
    {
        const float re = work[2 * k];
        const float im = work[2 * k + 1];
        spectrumReal[k] = re;
        spectrumImaginary[k] = im;
        const float magnitude = 2.0f * std::sqrt(re * re + im * im);
        // A bin that rises from near silence: 20 dB within a hop.
        analysisOnset[k] = 10.0f * analysisMagnitude[k] < magnitude;
        analysisMagnitude[k] = magnitude;
    }
}

double cSTFTPitchShifter::peakAdvance(int64_t k) const noexcept
{
    // The phase turned since the last frame, from the spectrum times the last one's conjugate, beyond the
    // bin's own expected advance, brought into −π … π, plus that advance.
    const double re = static_cast<double>(spectrumReal[k]) * lastReal[k] + static_cast<double>(spectrumImaginary[k]) * lastImaginary[k];
    const double im = static_cast<double>(spectrumImaginary[k]) * lastReal[k] - static_cast<double>(spectrumReal[k]) * lastImaginary[k];
    const double own = static_cast<double>(k) * expectedAdvance;
    return own + wrapPhase(std::atan2(im, re) - own);
}

void cSTFTPitchShifter::synthesise() noexcept
{
    synthesisPending = false;
    const float ratio = pendingRatio;
    const bool tracked = pendingTracked;
    // Scaling the phase advance needs a finite ratio; a stray one shifts nothing (the mapping below drops it).
    const double scale = std::isfinite(ratio) ? static_cast<double>(ratio) : 1.0;
    std::memset(synthesisMagnitude, 0, sizeof(float) * static_cast<size_t>(frameSize));
    std::memset(synthesisReal, 0, sizeof(float) * static_cast<size_t>(halfFrame + 1));
    std::memset(synthesisImaginary, 0, sizeof(float) * static_cast<size_t>(halfFrame + 1));

    const auto highest = static_cast<float>(halfFrame);
    const float* const m = analysisMagnitude;
    int64_t lo = 0;
    while (lo <= halfFrame)
    {
        // The region's peak: the first bin from lo on that no higher neighbour follows; the region ends at
        // the valley, the lowest bin before the next rise (or at the top).
        int64_t peak = lo;
        while (peak < halfFrame && m[peak + 1] > m[peak])
            ++peak;
        int64_t hi = peak;
        while (hi < halfFrame && m[hi + 1] <= m[hi])
            ++hi;
        // Compared in float first: a negative or non-finite ratio must not index outside the spectrum.
        const float target = static_cast<float>(peak) * ratio;
        if (target >= 0.0f && target < highest + 1.0f)
        {
            // The region moves by the whole bins nearest to the partial's own move: its true frequency
            // (from the phase advance, trusted within a bin of the peak) times ratio − 1.
            const double advance = peakAdvance(peak);
            const double offset = std::clamp(advance / expectedAdvance - static_cast<double>(peak), -1.0, 1.0);
            const auto shiftBins =
                static_cast<int64_t>(std::floor((static_cast<double>(peak) + offset) * (scale - 1.0) + 0.5));
            // The partial's extra phase: (ratio − 1) × its true advance, accumulated hop by hop. The tracked
            // method keeps it by destination bin; the phase-offset method by source bin, starting again from
            // the analysis phase where the peak rose from near silence (an onset stays where it is in the
            // frame instead of smearing across it), and adds the constant offset.
            const int64_t peakTarget = std::clamp(peak + shiftBins, int64_t{0}, halfFrame);
            float rotation;
            if (tracked)
                rotation = static_cast<float>(wrapPhase(sumPhase[peakTarget] + (scale - 1.0) * advance));
            else
                rotation = analysisOnset[peak] ? 0.0f
                                               : static_cast<float>(wrapPhase(shiftPhase[peak] + (scale - 1.0) * advance));
            const double turn = static_cast<double>(rotation) + (tracked ? 0.0 : pendingPhaseOffset);
            // Each bin keeps its analysis phase turned by the region's phase: 2 × its value times the rotor.
            const auto rotorReal = static_cast<float>(2.0 * std::cos(turn));
            const auto rotorImaginary = static_cast<float>(2.0 * std::sin(turn));
            for (int64_t k = lo; k <= hi; ++k)
            {
                if (!tracked)
                    shiftPhase[k] = rotation;
                int64_t j = k + shiftBins;
                // A bin moved below DC of a partial low in the spectrum is its negative-frequency twin:
                // it sounds at −j with the phase turned the other way. Above the top bin it has none.
                const float sign = j < 0 ? -1.0f : 1.0f;
                j = j < 0 ? -j : j;
                if (j > halfFrame)
                    continue;
                if (tracked)
                    sumPhase[j] = rotation;
                synthesisMagnitude[j] += m[k];
                synthesisReal[j] += spectrumReal[k] * rotorReal - spectrumImaginary[k] * rotorImaginary;
                synthesisImaginary[j] += sign * (spectrumReal[k] * rotorImaginary + spectrumImaginary[k] * rotorReal);
            }
        }
        lo = hi + 1;
    }
    std::memcpy(lastReal, spectrumReal, sizeof(float) * static_cast<size_t>(halfFrame + 1));
    std::memcpy(lastImaginary, spectrumImaginary, sizeof(float) * static_cast<size_t>(halfFrame + 1));

    for (int64_t k = 0; k <= halfFrame; ++k)
    {
        // DC and the highest bin have no negative-frequency twin: their doubled magnitude counts once.
        const float h = k == 0 || k == halfFrame ? 0.5f : 1.0f;
        work[2 * k] = h * synthesisReal[k];
        work[2 * k + 1] = h * synthesisImaginary[k];
    }
    for (int64_t k = frameSize + 2; k < 2 * frameSize; ++k)
        work[k] = 0.0f;
    transform(1);

    for (int64_t k = quarterFrame; k < frameSize - quarterFrame; ++k)
        accumulator[k] += work[2 * k] * synthesisGain * synthesisWindow[k];
    for (int64_t k = 0; k < hop; ++k)
        outFifo[k] = accumulator[k];
    std::memmove(accumulator, accumulator + hop, sizeof(float) * static_cast<size_t>(frameSize));
}
