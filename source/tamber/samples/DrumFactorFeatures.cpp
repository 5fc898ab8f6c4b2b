/*
 * Measures a recorded sound's onset, transient, attack, decay, periodicity and late second hit,
 * the values from which druminess is estimated. One analysis object carries the samples and
 * intermediate results through a fixed chain of stages, each relying on fields set before it:
 * block energies give the onset and the smoothed envelope, the envelope gives its peak and
 * steepest rise, and these lead to the transient sample from which the remaining stages measure. A
 * sound that cannot be analysed ends the chain with an exception, and the caller's features are
 * assigned only after the final check, so a failure leaves them unchanged. The windows and
 * transforms belong to the estimator and must not be rebuilt during an analysis.
 */
#include "tamber/samples/DrumFactorFeatures.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/dsp/RealFFT.h"
#include "tamber/samples/DrumFactorEstimator.h"

namespace
{

constexpr float kTwoPi = 6.2831855f;
// Samples per energy block, the time grid of the envelope stages: about 0.73 ms at 44100 Hz.
constexpr int32_t kBlock = 32;
constexpr int32_t kBandCount = 24;

/** The late-transient detector's bands: centre and half-width in Hz. */
struct sBand
{
    float centre;
    float halfWidth;
};
// Bands widen with frequency and neighbours overlap: the first reaches up to about 154 Hz, while
// the second starts near 93 Hz. Frequencies are in Hz here and turned into transform bins for each
// sample rate.
constexpr sBand kBands[kBandCount] = {
    {100.000015f, 54.0f},        {155.79532f, 63.20623f},   {221.10292f, 73.98198f},   {297.5445f, 86.59484f},
    {387.01822f, 101.35801f},    {491.74597f, 118.638084f}, {614.3284f, 138.8642f},    {757.80927f, 162.53853f},
    {925.7515f, 190.249f},       {1122.3256f, 222.68372f},  {1352.4126f, 260.64807f},  {1621.7262f, 305.0848f},
    {1936.9539f, 357.09738f},    {2305.9233f, 417.97733f},  {2737.7969f, 489.23648f},  {3243.2979f, 572.64417f},
    {3834.981f, 670.27185f},     {4527.537f, 784.5436f},    {5338.1626f, 918.2968f},   {6286.989f, 1074.8531f},
    {7397.577f, 1258.1002f},     {8697.505f, 1472.5883f},   {10219.051f, 1723.6433f},  {12000.001f, 2017.5002f}};

[[noreturn]] void fail(const char* message)
{
    throw std::runtime_error(message);
}

/** Offset of the first of count samples whose magnitude exceeds threshold, else of their first largest magnitude. */
int32_t scanOffset(const float* x, int32_t count, float threshold) noexcept
{
    // The first crossing wins even if louder samples follow. With a count of 0 both loops are
    // skipped and the offset is 0, so the caller's start position stands.
    for (int32_t i = 0; i < count; ++i)
        if (std::fabs(x[i]) > threshold)
            return i;
    int32_t best = 0;
    for (int32_t i = 1; i < count; ++i)
        if (std::fabs(x[i]) > std::fabs(x[best]))
            best = i;
    return best;
}

/** Index of the first largest of count values (a later equal value does not replace it). */
int32_t firstMaximum(const float* values, int32_t count) noexcept
{
    // An empty range also gives 0, so callers must make sure there is a value before they use the
    // index.
    int32_t best = 0;
    for (int32_t i = 1; i < count; ++i)
        if (values[i] > values[best])
            best = i;
    return best;
}

/** 2^round(log2(seconds * sampleRate)), halves away from zero. */
int32_t frameLength(float seconds, float sampleRate)
{
    // 0.05 s at 44100 Hz is 2205 samples, whose logarithm 11.1 rounds to 11 and gives 2048. 0.0125
    // s gives 512 in the same way. The range test below is written negated so that a NaN is
    // refused too.
    const float exponent = std::round(std::log2(seconds * sampleRate));
    // The long frame's transform is twice its length; the short frame is halved for its hop.
    if (!(exponent >= 2.0f && exponent <= 23.0f))
        throw std::length_error("DrumFactor frame length out of range for the sample rate");
    return int32_t{1} << static_cast<int32_t>(exponent);
}

/** One sound's analysis: its constants and the values the stages hand on. */
struct sAnalysis
{
    // Borrowed from the caller and not copied; it must stay valid through all stages.
    const float* x = nullptr;
    int32_t n = 0;
    float sr = 0.0f;
    sDrumFactorFrames frames;
    cDrumFactorEstimator::sCaches caches;

    int32_t nb = 0;
    std::vector<float> e; ///< block energies of the band signal
    float Emax = 0.0f;
    std::vector<float> s; ///< the smoothed envelope
    int32_t P = 0;        ///< envelope peak block
    int32_t Q = 0;        ///< steepest-rise block
    float floor = 0.0f;
    int32_t S = 0; ///< transient sample
    // Block in which the transient time lies, the zero point for the decay.
    int32_t Tb = 0;
    cDrumFactorFeatures result;

    void blockEnergies();
    void onset();
    void smoothedEnvelope();
    void steepestRise();
    void transientStart(float envelopeThresholdDb, float peakThresholdDb);
    void periodicity();
    void decay();
    void lateTransient();
    void checkBounds() const;
};

void sAnalysis::blockEnergies()
{
    // Samples behind the last whole block are left out of the envelope: 100 samples make 3 blocks
    // and use 96.
    nb = n / kBlock;
    // Centre frequency as a fraction of the sample rate. The cap keeps it below half the rate and
    // takes effect under about 4167 Hz.
    const float f = std::min(2000.0f / sr, 0.48f);
    const float w0 = 2.0f * f * 3.1415927f;
    const float sinW0 = std::sin(w0);
    const float alpha = sinW0 * std::sinh(1.3862943f * w0 / sinW0);
    const float a0 = 1.0f + alpha;
    // The coefficients are divided by a0 once here, so the loop over the samples needs no
    // division.
    const float c1 = 2.0f * std::cos(w0) / a0;
    const float c2 = (1.0f - alpha) / a0;
    const float g = alpha / a0;
    float v1 = 0.0f;
    float v2 = 0.0f;
    e.assign(static_cast<size_t>(nb), 0.0f);
    for (int32_t j = 0; j < nb; ++j)
    {
        float energy = 0.0f;
        // The filter state runs on from block to block; resetting it would put a false start into
        // every block's energy.
        for (int32_t t = j * kBlock; t < (j + 1) * kBlock; ++t)
        {
            const float v = x[t] + c1 * v1 - c2 * v2;
            // The first difference of the resonator state, as the features were trained on.
            const float y = g * (v - v1);
            energy += y * y;
            v2 = v1;
            v1 = v;
        }
        e[static_cast<size_t>(j)] = energy;
        // The loudest block is the reference for the thresholds of the later stages, so they
        // follow the level of the recording.
        if (energy > Emax)
            Emax = energy;
    }
}

void sAnalysis::onset()
{
    // A factor of 1e-7 in energy is 70 dB below the loudest block.
    const float threshold = 1e-7f * Emax;
    int32_t b = -1;
    for (int32_t j = 0; j < nb && b < 0; ++j)
        if (e[static_cast<size_t>(j)] >= threshold)
            b = j;
    if (b < 0)
        fail("Too quiet audio");
    // Starts one block early to catch a beginning just before the block border. If block 5 is the
    // first above the threshold, samples 128 to 191 are searched. The search uses the raw samples,
    // not the filtered signal.
    const int32_t s0 = std::max(0, kBlock * (b - 1));
    int32_t onsetSample = s0;
    if (s0 < n)
        onsetSample = s0 + scanOffset(x + s0, std::min(64, n - s0), 0.001f);
    result.onsetTime = static_cast<float>(onsetSample) / sr;
    if (result.onsetTime < 0.0f)
        fail("Too quiet audio");
}

void sAnalysis::smoothedEnvelope()
{
    const float B = frames.B;
    s = e;
    // Share of the old value kept per block for a time constant of 30 ms, about 0.976 at 44100 Hz.
    const float a = std::exp(-B / 0.03f);
    float acc = 0.0f; // carried across the passes, never reset
    // Each pass smooths forwards and then backwards, so the delay of one direction is undone by
    // the other. With forward smoothing alone the peak would move later, and the attack time with
    // it.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int32_t j = 0; j < nb; ++j)
            s[static_cast<size_t>(j)] = acc = a * acc + (1.0f - a) * s[static_cast<size_t>(j)];
        for (int32_t j = nb - 1; j >= 0; --j)
            s[static_cast<size_t>(j)] = acc = a * acc + (1.0f - a) * s[static_cast<size_t>(j)];
    }
    P = firstMaximum(s.data(), nb);
}

void sAnalysis::steepestRise()
{
    const int32_t K = frames.K;
    std::vector<float> R(static_cast<size_t>(nb));
    float best = -1.0f;
    Q = -1;
    for (int32_t j = 0; j < nb; ++j)
    {
        // R is the highest envelope value so far. It cannot fall, so a dip followed by a return to
        // the same level does not count as a rise.
        R[static_cast<size_t>(j)] = std::max(j > 0 ? R[static_cast<size_t>(j - 1)] : 0.0f, s[static_cast<size_t>(j)]);
        // The first K blocks have no value K blocks back and are compared with zero, as if silence
        // came before the sound.
        const float rise = j >= K ? R[static_cast<size_t>(j)] - R[static_cast<size_t>(j - K)] : R[static_cast<size_t>(j)];
        // Starting from -1 lets even a flat, silent envelope select block 0. Of equal rises the
        // earliest is kept.
        if (rise > best)
        {
            best = rise;
            Q = j;
        }
    }
    if (Q < 0)
        fail("Temporal masking error");
}

void sAnalysis::transientStart(float envelopeThresholdDb, float peakThresholdDb)
{
    const int32_t W = frames.W;
    const float B = frames.B;
    // The energies are squared amplitudes, hence the division by 10: 15 dB becomes a factor of
    // about 0.032 and 30 dB becomes 0.001.
    const float m = std::pow(10.0f, -envelopeThresholdDb / 10.0f);
    floor = Emax * std::pow(10.0f, -peakThresholdDb / 10.0f);

    int32_t run = 0;
    int32_t T = -1;
    // Walks back from the steepest rise until W masked blocks lie in a row; the transient begins
    // just after them. With W = 97 and the run completed at block 100, blocks 100 to 196 are
    // masked and T is 197.
    for (int32_t j = Q - 1; j >= 0 && T < 0; --j)
    {
        // A block is masked when it is far below the envelope or below the floor tied to the
        // loudest block, whichever limit is higher.
        if (e[static_cast<size_t>(j)] < std::max(s[static_cast<size_t>(j)] * m, floor))
        {
            if (++run == W)
                T = j + W;
        }
        else
            run = 0;
    }
    // The start of the sound was reached without a full run. The counter then holds the masked
    // blocks at the very beginning, which is also the index of the first block that is not masked.
    if (T < 0)
        T = run;

    // The search window opens three blocks before T and, at 128 samples, closes at the end of
    // block T. The bounds keep it inside the sound.
    const int32_t s1 = std::max(0, kBlock * T - 96);
    S = s1 + scanOffset(x + s1, std::max(0, std::min(128, n - s1)), floor);
    result.transientTime = static_cast<float>(S) / sr;
    // The smoothed peak can lie before the transient sample; the time is then taken as 0 to keep
    // the root defined.
    result.attack = std::sqrt(std::max(0.0f, static_cast<float>(P) * B - result.transientTime));
    Tb = static_cast<int32_t>(result.transientTime / B);
}

void sAnalysis::periodicity()
{
    const int32_t N = frames.N;
    const int32_t twoN = 2 * N;
    const int32_t hop = frames.hop;
    // At N = 2048 the hop is 1365. A one-second sound at 44100 Hz could hold more frames but is
    // limited to 8; a sound of 3000 samples from its transient gets 1. One frame is taken even
    // when less remains, and it is padded with zeros.
    const int32_t frameCount = std::clamp((n - N / 2 - S) / hop, 1, 8);
    std::vector<float> buffer(static_cast<size_t>(twoN));
    std::vector<float> spectrum(static_cast<size_t>(twoN));
    std::vector<float> sum(static_cast<size_t>(twoN), 0.0f);
    std::vector<float> r(static_cast<size_t>(N), 0.0f);
    std::vector<float> own(static_cast<size_t>(twoN));
    std::vector<float> weights(static_cast<size_t>(twoN));
    for (int32_t f = 0; f < frameCount; ++f)
    {
        const int32_t p = S + f * hop;
        const int32_t c = std::max(0, std::min(n - p, N));
        // The first half of the first frame stays unweighted, because the window begins near 0.08
        // and would suppress the hit that starts at S.
        const int32_t raw = f == 0 ? std::min(c, N / 2) : 0;
        for (int32_t i = 0; i < c; ++i)
            buffer[static_cast<size_t>(i)] = i < raw ? x[p + i] : x[p + i] * caches.longWindow[i];
        // Clears the upper half and the unfilled part of the frame. Values left from the previous
        // frame would otherwise enter the spectrum, and the padding keeps long lags from wrapping
        // round.
        std::fill(buffer.begin() + c, buffer.end(), 0.0f);
        powerSpectrum(*caches.longFFT, buffer.data(), spectrum.data());
        // Full frames share one correction curve, so their power spectra can be added and
        // transformed back once after the loop instead of once per frame.
        if (raw == 0 && c == N)
        {
            // A frame under the whole long window: its lags are weighted against that window's own autocorrelation.
            for (int32_t k = 0; k <= N; ++k)
                sum[static_cast<size_t>(k)] += spectrum[static_cast<size_t>(k)];
            continue;
        }
        // The first frame (its first half unwindowed) and a frame the sound's end cuts short are weighted against
        // the autocorrelation of the weights they really had: against the long window's, their long lags were
        // raised up to elevenfold, and an echo in a recorded hit (a clap's room, 30 ms on) read as a perfect
        // periodicity and the hit as a tone.
        std::copy(spectrum.begin(), spectrum.begin() + N + 1, own.begin());
        // The power spectrum call leaves imaginary parts in these entries. They are cleared so
        // that the inverse gives the autocorrelation of the frame.
        std::fill(own.begin() + N + 1, own.end(), 0.0f);
        caches.longFFT->inverse(own.data(), own.data());
        for (int32_t i = 0; i < c; ++i)
            weights[static_cast<size_t>(i)] = i < raw ? 1.0f : caches.longWindow[i];
        std::fill(weights.begin() + c, weights.end(), 0.0f);
        // The weights' autocorrelation as the long window's is made (prepareCaches): from the power spectrum as the
        // transform leaves it.
        powerSpectrum(*caches.longFFT, weights.data(), weights.data());
        caches.longFFT->inverse(weights.data(), weights.data());
        if (!(weights[0] > 0.0f))
            continue; // no weights, no samples: the frame adds nothing
        // The same formula as the estimator's correction table, with this frame's own weights: 1
        // at lag 0, and 11 where the weights no longer overlap.
        for (int32_t k = 0; k < N; ++k)
            r[static_cast<size_t>(k)] += own[static_cast<size_t>(k)] * (1.1f * weights[0] /
                                                                        (0.1f * weights[0] + weights[static_cast<size_t>(k)]));
    }
    // The spectrum sum becomes an autocorrelation in the reused scratch buffer and joins the lags
    // that were already weighted frame by frame.
    caches.longFFT->inverse(sum.data(), buffer.data());
    for (int32_t k = 0; k < N; ++k)
        r[static_cast<size_t>(k)] += buffer[static_cast<size_t>(k)] * caches.correction[k];

    // Looks for the end of the peak around lag 0, which would otherwise win as the strongest
    // period. A frame shorter than 11 lags leaves k0 beyond the range, so no period is sought.
    int32_t k0 = 10;
    if (N >= 11)
    {
        float threshold = 0.1f * r[0];
        k0 = N;
        for (int32_t k = 10; k < N; ++k)
        {
            if (r[static_cast<size_t>(k)] <= threshold)
            {
                k0 = k;
                break;
            }
            // The limit falls with the curve, so a slow slope does not end the search at once.
            // With r[0] = 1 and r[10] = 0.12 the limit drops from 0.1 to 0.084; if r[11] is 0.08,
            // the search stops at lag 11.
            threshold = std::max(0.0f, std::min(threshold, 0.7f * r[static_cast<size_t>(k)]));
        }
    }
    float peak = 0.0f;
    // Stands for "no period found": longer than any lag that can be measured, so the pitch comes
    // out low but finite, while the peak stays 0.
    int32_t lag = N + 100;
    if (k0 < N)
    {
        lag = k0 + firstMaximum(r.data() + k0, N - k0);
        peak = r[static_cast<size_t>(lag)];
    }
    float q = peak / (r[0] + 1e-20f);
    // The lag weighting can lift a peak above r[0], so values over 1 are accepted up to 12 and
    // then cut to 1. The negated test also catches NaN.
    if (!(q >= 0.0f && q < 12.0f))
        fail("Salience out of reasonable range");
    q = std::min(q, 1.0f);
    // Stretches both ends of the 0 to 1 range. A ratio of 0.5 gives 0 and a ratio of 1 about 12.7;
    // the factor keeps the angle inside a quarter turn, where the tangent is finite.
    result.salience = std::tan(static_cast<float>((static_cast<double>(q) - 0.5) * 2.9845130443573));
    // Octaves above 55 Hz, divided by five. A lag of 100 samples at 44100 Hz is 441 Hz, three
    // octaves up, and gives about 0.6.
    result.pitch = std::log2((sr / static_cast<float>(lag)) / 55.0f) / 5.0f;
}

void sAnalysis::decay()
{
    const float B = frames.B;
    // The transient can lie in the samples behind the last whole block, where there is no energy
    // to measure.
    if (Tb >= nb)
    {
        result.decay = 0.0f;
        return;
    }
    // The tiny start value prevents a division of zero by zero for a silent tail.
    float E = 1e-20f;
    float D = 0.0f;
    for (int32_t j = std::max(Tb, 0); j < nb; ++j)
    {
        E += e[static_cast<size_t>(j)];
        D += static_cast<float>(j - Tb) * e[static_cast<size_t>(j)];
    }
    // D / E is the mean distance of the energy from the transient in blocks, and B turns it into
    // seconds. Equal energy in blocks Tb and Tb + 2 gives a mean of one block, about 0.027 after
    // the root at 44100 Hz.
    result.decay = std::sqrt(B * D / E);
}

void sAnalysis::lateTransient()
{
    const int32_t M = frames.M;
    const int32_t h = frames.h;
    // A sound shorter than one hop has no frames; the loops below then do nothing and the result
    // is 0.
    const int32_t F = n / h;
    const float hd = static_cast<float>(h) / sr;
    const int32_t R = frames.R;
    const int32_t bins = M / 2 + 1;
    const float binWidth = sr / static_cast<float>(M);

    struct sBandBins
    {
        float centre;
        float halfWidth;
        int32_t lo;
        int32_t hi;
    };
    sBandBins bands[kBandCount];
    for (int32_t b = 0; b < kBandCount; ++b)
    {
        const float cb = kBands[b].centre / binWidth;
        // At low frequencies a band can be narrower than the bins. At 44100 Hz a bin is 86 Hz
        // wide, so the first band is widened from 0.63 to 1.5 bins and covers bins 0 to 2.
        const float wb = std::max(kBands[b].halfWidth / binWidth, 1.5f);
        bands[b] = {cb, wb, std::max(0, static_cast<int32_t>(cb - wb + 1.0f)),
                    std::min(bins, static_cast<int32_t>(cb + wb + 1.0f))};
    }

    std::vector<float> buffer(static_cast<size_t>(M));
    std::vector<float> power(static_cast<size_t>(M));
    std::vector<float> ring(static_cast<size_t>(R) * kBandCount, 0.0f);
    std::vector<float> G(static_cast<size_t>(F) * kBandCount);
    float bandMax[kBandCount] = {};
    float sumMax = 0.0f;
    float gMax = 0.0f;
    for (int32_t f = 0; f < F; ++f)
    {
        // Frame 0 begins one hop before the sound and reads zeros there, which centres frame f on
        // sample f * h.
        const int32_t first = (f - 1) * h;
        for (int32_t i = 0; i < M; ++i)
        {
            const int32_t t = first + i;
            buffer[static_cast<size_t>(i)] = t >= 0 && t < n ? x[t] * caches.shortWindow[i] : 0.0f;
        }
        powerSpectrum(*caches.shortFFT, buffer.data(), power.data());
        // The ring holds the band energies of the last R frames, and the row of the oldest is
        // overwritten. Early on, the unused rows are still zero.
        float* ringRow = &ring[static_cast<size_t>(f % R) * kBandCount];
        for (int32_t b = 0; b < kBandCount; ++b)
        {
            float E = 0.0f;
            for (int32_t k = bands[b].lo; k < bands[b].hi; ++k)
            {
                // The weight is 1 at the band centre, about 0.56 halfway out and 0 at the edge, so
                // a partial near a border does not jump in or out of the band.
                const float d = (static_cast<float>(k) - bands[b].centre) / bands[b].halfWidth;
                const float weight = 1.0f - d * d;
                E += weight * weight * power[static_cast<size_t>(k)];
            }
            if (!(E >= 0.0f && E < 1e9f))
                fail("Late transient out of bounds");
            ringRow[b] = E;
        }
        float rowSum = 0.0f;
        for (int32_t b = 0; b < kBandCount; ++b)
        {
            float ringSum = 0.0f;
            for (int32_t row = 0; row < R; ++row)
                ringSum += ring[static_cast<size_t>(row) * kBandCount + static_cast<size_t>(b)];
            // The fourth root compresses loudness: sixteen times the energy only doubles the
            // value. The sum covers the last R frames, about 70 ms.
            const float g = std::pow(ringSum, 0.25f);
            G[static_cast<size_t>(f) * kBandCount + static_cast<size_t>(b)] = g;
            bandMax[b] = std::max(bandMax[b], g);
            gMax = std::max(gMax, g);
            rowSum += g;
        }
        sumMax = std::max(sumMax, rowSum);
    }

    std::vector<float> novelty(static_cast<size_t>(F));
    for (int32_t f = 0; f < F; ++f)
    {
        // The value at f + R sums the R frames after f and the one at f - 1 the R frames up to f -
        // 1, so the comparison is between what follows a frame and what came before it. Near the
        // end the last frame stands in.
        const float* ref = &G[static_cast<size_t>(std::min(f + R, F - 1)) * kBandCount];
        float total = 0.0f;
        for (int32_t b = 0; b < kBandCount; ++b)
        {
            const float prev = f > 0 ? G[static_cast<size_t>(f - 1) * kBandCount + static_cast<size_t>(b)] : 0.0f;
            // A band counts only where it grows by more than 30 percent over its past plus a
            // margin taken from its own maximum and the overall one. This keeps small changes in
            // quiet bands out.
            total += std::max(0.0f, ref[b] - 1.3f * (prev + 0.1f * bandMax[b] + 0.01f * gMax));
        }
        novelty[static_cast<size_t>(f)] = std::min(1.0f, 1.3f * total / (sumMax + 1e-20f));
    }

    const int32_t p = F > 0 ? firstMaximum(novelty.data(), F) : -1;
    int32_t late = p;
    // Prefers the first clear local peak over a stronger later one, if it exceeds 30 percent of
    // the strongest. The bounds keep both neighbours inside the array and end the search before
    // the strongest peak itself.
    for (int32_t i = 1; i <= p - 2; ++i)
    {
        const float v = novelty[static_cast<size_t>(i)];
        if (v > 0.3f * novelty[static_cast<size_t>(p)] && v > novelty[static_cast<size_t>(i - 1)] &&
            v > novelty[static_cast<size_t>(i + 1)])
        {
            late = i;
            break;
        }
    }
    // The reference point may not lie before the transient found earlier.
    late = std::max(late, S / h);

    float best = 0.0f;
    for (int32_t i = 0; late + i < F; ++i)
    {
        // Novelty within 0.1 s of the reference point counts for nothing, since it belongs to the
        // same hit. After that the weight grows: 0.3 s later it is 0.5, and it stays below 1.
        const float t = std::max(0.0f, static_cast<float>(i) * hd - 0.1f);
        const float weighted = novelty[static_cast<size_t>(late + i)] * t / (t + 0.2f);
        best = std::max(best, weighted);
        // std::max keeps its first argument when the second is NaN, so a NaN would pass unseen
        // without the separate test.
        if (!(best <= 1.0f) || std::isnan(weighted))
            fail("late transient normalization error");
    }
    result.lateTransient = best;
}

void sAnalysis::checkBounds() const
{
    // Written as a negated comparison so that a NaN in any of the values is refused as well.
    for (int i = 0; i < cDrumFactorFeatures::kValueCount; ++i)
        if (!(result.valueAt(i) < 1e10f))
            fail("DrumFactor feature out of bounds");
}

} // namespace

float cDrumFactorFeatures::valueAt(int index) const noexcept
{
    // The order is a contract with the network: column i of its input is value i, so a reordering
    // would feed a loaded model the wrong features.
    switch (index)
    {
    case 0: return salience;
    case 1: return decay;
    case 2: return pitch;
    case 3: return attack;
    case 4: return lateTransient;
    case 5: return onsetTime;
    case 6: return transientTime;
    default: return 0.0f;
    }
}

sDrumFactorFrames drumFactorFrames(float sampleRate, float silenceLength)
{
    // The first test is negated to refuse NaN, and the second refuses infinity.
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate))
        throw std::invalid_argument("DrumFactor features: the sample rate must be a positive number");
    // At 44100 Hz and a silence length of 0.07 s: N = 2048, M = 512, hop = 1365, K = 138 blocks, W
    // = 97 blocks, h = 256 and R = 12 frames.
    sDrumFactorFrames f;
    f.N = frameLength(0.05f, sampleRate);
    f.M = frameLength(0.0125f, sampleRate);
    f.hop = 2 * f.N / 3;
    f.B = static_cast<float>(kBlock) / sampleRate;
    f.K = static_cast<int32_t>(0.1f / f.B + 0.7f);
    // No run of masked blocks reaches a count beyond 2^30 blocks; an unusable length means one block.
    const float runBlocks = silenceLength / f.B + 1.0f;
    f.W = runBlocks >= 1.0f ? static_cast<int32_t>(std::min(runBlocks, 1073741824.0f)) : 1;
    f.h = f.M / 2;
    f.R = std::max(1, static_cast<int32_t>(0.07f / (static_cast<float>(f.h) / sampleRate) + 0.5f));
    return f;
}

void computeDrumFactorFeatures(cDrumFactorFeatures& features, cDrumFactorEstimator& estimator, const float* samples,
                               int32_t count, float sampleRate)
{
    const sDrumFactorFrames frames = drumFactorFrames(sampleRate, estimator.silenceLength);
    // Guarantees at least one whole block, which the envelope stages need for their peak search.
    if (count < kBlock)
        fail("Too quiet audio");
    if (samples == nullptr)
        throw std::invalid_argument("DrumFactor features: no samples");

    sAnalysis analysis;
    analysis.x = samples;
    analysis.n = count;
    analysis.sr = sampleRate;
    analysis.frames = frames;
    analysis.caches = estimator.prepareCaches(frames.N, frames.M);
    analysis.blockEnergies();
    analysis.onset();
    analysis.smoothedEnvelope();
    analysis.steepestRise();
    analysis.transientStart(estimator.envelopeThresholdDb, estimator.peakThresholdDb);
    analysis.periodicity();
    analysis.decay();
    analysis.lateTransient();
    analysis.checkBounds();
    features = analysis.result;
}
