#include "platform/effects/STFTPitchShifter.h"

#include <cmath>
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

} // namespace

void cSTFTPitchShifter::reset() noexcept
{
    std::memset(inFifo, 0, sizeof inFifo);
    std::memset(outFifo, 0, sizeof outFifo);
    std::memset(work, 0, sizeof work);
    std::memset(lastPhase, 0, sizeof lastPhase);
    std::memset(sumPhase, 0, sizeof sumPhase);
    std::memset(shiftPhase, 0, sizeof shiftPhase);
    std::memset(accumulator, 0, sizeof accumulator);
    std::memset(analysisFrequency, 0, sizeof analysisFrequency);
    std::memset(analysisMagnitude, 0, sizeof analysisMagnitude);
    rover = 0;
    prepared = false;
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

    const auto stages = static_cast<int64_t>(std::log(static_cast<double>(n)) / std::log(2.0) + 0.5);
    const int64_t floats = 2 * n;
    for (int64_t s = 1; s <= stages; ++s)
    {
        const int64_t le = int64_t{2} << s;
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
    const auto phaseOffset = static_cast<float>(kPitchTwoPi * static_cast<double>(phase));
    for (int64_t i = 0; i < count; ++i)
    {
        inFifo[rover] = in[i];
        out[i] = outFifo[rover - inFifoLatency];
        ++rover;
        if (rover >= frameSize)
        {
            rover = inFifoLatency;
            processHop<Tracked>(ratio, phaseOffset);
        }
    }
}

template <bool Tracked>
void cSTFTPitchShifter::processHop(float ratio, float phaseOffset) noexcept
{
    for (int64_t k = 0; k < frameSize; ++k)
    {
        work[2 * k] = static_cast<float>(inFifo[k] * hann(k, frameSize));
        work[2 * k + 1] = 0.0f;
    }
    fft(work, frameSize, -1);

    const double osamp = static_cast<double>(oversampling);
    // Scaling the phase advance needs a finite ratio; a stray one shifts nothing (the mapping below drops it).
    const double scale = std::isfinite(ratio) ? static_cast<double>(ratio) : 1.0;
    for (int64_t k = 0; k <= halfFrame; ++k)
    {
        const double re = work[2 * k];
        const double im = work[2 * k + 1];
        const double magnitude = 2.0 * std::sqrt(re * re + im * im);
        const double phase = std::atan2(im, re);
        // The advance since the last frame beyond the bin's own, brought into −π … π.
        const double d = wrapPhase(phase - lastPhase[k] - static_cast<double>(k) * expectedAdvance);
        lastPhase[k] = static_cast<float>(phase);
        if constexpr (Tracked)
        {
            analysisFrequency[k] = static_cast<float>((d * osamp / kPitchTwoPi) * frequencyPerBin +
                                                      static_cast<double>(k) * frequencyPerBin);
        }
        else
        {
            // On top of its analysis phase the bin keeps (ratio − 1) × the partial's true advance so far, so
            // that it turns ratio times as fast. A bin that rises from near silence (an onset, 20 dB in a
            // hop) starts again from its own analysis phase: a hit stays where it is in the frame instead
            // of smearing across it.
            const double advance = static_cast<double>(k) * expectedAdvance + d;
            shiftPhase[k] = 10.0 * analysisMagnitude[k] < magnitude
                                ? 0.0f
                                : static_cast<float>(wrapPhase(shiftPhase[k] + (scale - 1.0) * advance));
        }
        analysisMagnitude[k] = static_cast<float>(magnitude);
    }

    std::memset(synthesisMagnitude, 0, sizeof(float) * static_cast<size_t>(frameSize));
    std::memset(synthesisFrequency, 0, sizeof(float) * static_cast<size_t>(frameSize));
    std::memset(synthesisPhase, 0, sizeof(float) * static_cast<size_t>(frameSize));
    const auto highest = static_cast<float>(halfFrame);
    for (int64_t k = 0; k <= halfFrame; ++k)
    {
        // Compared in float first: a negative or non-finite ratio must not index outside the spectrum.
        const float target = static_cast<float>(k) * ratio;
        if (!(target >= 0.0f && target < highest + 1.0f))
            continue;
        const auto j = static_cast<int64_t>(target);
        if (j > halfFrame)
            continue;
        synthesisMagnitude[j] += analysisMagnitude[k];
        if constexpr (Tracked)
            synthesisFrequency[j] = analysisFrequency[k] * ratio;
        else
            synthesisPhase[j] = static_cast<float>(wrapPhase(static_cast<double>(lastPhase[k]) + shiftPhase[k]));
    }

    for (int64_t k = 0; k <= halfFrame; ++k)
    {
        // DC and the highest bin have no negative-frequency twin: their doubled magnitude counts once.
        const float m = k == 0 || k == halfFrame ? 0.5f * synthesisMagnitude[k] : synthesisMagnitude[k];
        double phi;
        if constexpr (Tracked)
        {
            const double kd = static_cast<double>(k);
            const double t = kd * expectedAdvance + ((synthesisFrequency[k] - kd * frequencyPerBin) / frequencyPerBin) *
                                                        kPitchTwoPi / osamp;
            // Kept within one turn: an unbounded float sum loses its fraction and detunes over a session.
            sumPhase[k] = static_cast<float>(wrapPhase(sumPhase[k] + t));
            phi = sumPhase[k];
        }
        else
        {
            phi = static_cast<double>(synthesisPhase[k]) + phaseOffset;
        }
        work[2 * k] = static_cast<float>(m * std::cos(phi));
        work[2 * k + 1] = static_cast<float>(m * std::sin(phi));
    }
    for (int64_t k = frameSize + 2; k < 2 * frameSize; ++k)
        work[k] = 0.0f;
    fft(work, frameSize, 1);

    // The inverse transform of the doubled half spectrum gives frameSize × the windowed frame; the synthesis
    // window's Hann² overlap sums to 3/8 × oversampling, so (4/3) / (halfFrame × oversampling) plays the
    // input at unity gain.
    const double gain = (4.0 / 3.0) / (static_cast<double>(halfFrame) * osamp);
    for (int64_t k = 0; k < frameSize; ++k)
        accumulator[k] = static_cast<float>(accumulator[k] + work[2 * k] * gain * hann(k, frameSize));
    for (int64_t k = 0; k < hop; ++k)
        outFifo[k] = accumulator[k];
    std::memmove(accumulator, accumulator + hop, sizeof(float) * static_cast<size_t>(frameSize));
    std::memmove(inFifo, inFifo + hop, sizeof(float) * static_cast<size_t>(inFifoLatency));
}
