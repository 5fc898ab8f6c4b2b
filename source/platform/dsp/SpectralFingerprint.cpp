#include "platform/dsp/SpectralFingerprint.h"

#include <cmath>
#include <cstring>

namespace
{
constexpr int32_t kSpectrumHalf = cSpectralFingerprintAnalyzer::kFrame / 2;
constexpr int32_t kBandBins = kSpectrumHalf - 1; // bins 1..511: DC and Nyquist belong to no band
} // namespace

// ---------------------------------------------------------------------------
// cSpectralFingerprint

cSpectralFingerprint& cSpectralFingerprint::operator=(const cSpectralFingerprint& other) noexcept
{
    valid = other.valid;
    // An invalid source carries no shape: the target keeps the band values it had.
    if (other.valid && this != &other)
        std::memcpy(values, other.values, sizeof(values));
    energy = other.energy;
    tag = other.tag;
    return *this;
}

float cSpectralFingerprint::similarity(const cSpectralFingerprint& other) const noexcept
{
    if (!valid || !other.valid)
        return 0.0f;
    double sum = 0.0;
    for (int b = 0; b < kBands; ++b)
    {
        const double d = double(values[b]) - double(other.values[b]);
        sum += d * d;
    }
    return static_cast<float>(1.0 - std::sqrt(sum));
}

// ---------------------------------------------------------------------------
// cSpectralBands

float cSpectralBands::centroid() const noexcept
{
    const int32_t n = count;
    // One band is both the first and the last: it counts as the first.
    if (n < 2)
        return 0.0f;
    float s = 0.0f;
    float m = 0.0f;
    for (int32_t i = 0; i < n; ++i)
    {
        s += values[i];
        m += float(i + 1) * values[i];
    }
    if (s == 0.0f)
        return 0.0f;
    return (m / s - 1.0f) / float(n - 1);
}

// ---------------------------------------------------------------------------
// cSpectralFingerprintAnalyzer

cSpectralFingerprintAnalyzer::cSpectralFingerprintAnalyzer()
    : work(new float[3 * kFrame]()), fft(kFrame)
{
    input = work.get();
    spectrum = input + kFrame;
    window = spectrum + kFrame;
    // A raised cosine over 1025 points without its zero end points, in single precision.
    for (int32_t i = 0; i < kFrame; ++i)
        window[i] = 0.5f * (1.0f - std::cos(float(i + 1) * 0.0061299372f));
    for (cHalfBandDecimator& stage : halfBands)
        stage.clear();
}

cSpectralFingerprintAnalyzer::~cSpectralFingerprintAnalyzer() = default;

void cSpectralFingerprintAnalyzer::prepare(int32_t channels, float sampleRate) noexcept
{
    const bool mono = channels == 1;
    int32_t stages = 0;
    if (sampleRate < 36000.0f)
    {
        pushStage = mono ? &cSpectralFingerprintAnalyzer::pushMonoDiv1 : &cSpectralFingerprintAnalyzer::pushStereoDiv1;
        stages = 0;
    }
    else if (sampleRate < 72000.0f)
    {
        pushStage = mono ? &cSpectralFingerprintAnalyzer::pushMonoDiv2 : &cSpectralFingerprintAnalyzer::pushStereoDiv2;
        stages = 1;
    }
    else if (sampleRate < 144000.0f)
    {
        pushStage = mono ? &cSpectralFingerprintAnalyzer::pushMonoDiv4 : &cSpectralFingerprintAnalyzer::pushStereoDiv4;
        stages = 2;
    }
    else
    {
        pushStage = mono ? &cSpectralFingerprintAnalyzer::pushMonoDiv8 : &cSpectralFingerprintAnalyzer::pushStereoDiv8;
        stages = 3;
    }
    factor = 1 << stages;
    for (int32_t s = 0; s < stages; ++s)
        halfBands[s].clear();
}

void cSpectralFingerprintAnalyzer::reset(uint32_t newTag) noexcept
{
    position = 0;
    tag = newTag;
}

void cSpectralFingerprintAnalyzer::push(const float* left, const float* right, int32_t count) noexcept
{
    if (count > 0)
        (this->*pushStage)(left, right, count);
}

void cSpectralFingerprintAnalyzer::pushMonoDiv1(const float* left, const float*, int32_t count) noexcept
{
    const int32_t n = count < kFrame - position ? count : kFrame - position;
    for (int32_t i = 0; i < n; ++i)
        input[position + i] = left[i];
    position += n;
}

void cSpectralFingerprintAnalyzer::pushStereoDiv1(const float* left, const float* right, int32_t count) noexcept
{
    const int32_t n = count < kFrame - position ? count : kFrame - position;
    for (int32_t i = 0; i < n; ++i)
        input[position + i] = left[i] + right[i];
    position += n;
}

namespace
{
// Output of stage Stage (1-based) for the next 2^Stage input samples: each stage takes two outputs of the one before.
template <int Stage>
inline float halfBandCascade(cHalfBandDecimator* stages, const float* x) noexcept
{
    if constexpr (Stage == 1)
        return stages[0].process(x[0], x[1]);
    else
    {
        const float a = halfBandCascade<Stage - 1>(stages, x);
        const float b = halfBandCascade<Stage - 1>(stages, x + (1 << (Stage - 1)));
        return stages[Stage - 1].process(a, b);
    }
}
} // namespace

template <int Stages>
void cSpectralFingerprintAnalyzer::decimate(const float* samples, int32_t count) noexcept
{
    constexpr int32_t group = 1 << Stages;
    const int32_t outputs = count / group;
    // The decimators run over everything, so their state follows the stream also when the buffer is full.
    for (int32_t g = 0; g < outputs; ++g)
    {
        const float y = halfBandCascade<Stages>(halfBands, samples + g * group);
        if (position < kFrame)
            input[position++] = y;
    }
}

template <int Stages>
void cSpectralFingerprintAnalyzer::decimateStereo(const float* left, const float* right, int32_t count) noexcept
{
    // The spectrum area is the scratch: 1024 samples per piece, a multiple of every factor,
    // so pieces join up exactly as if the caller had made one call per piece.
    float* scratch = spectrum;
    while (count > 0)
    {
        const int32_t piece = count < kFrame ? count : kFrame;
        for (int32_t i = 0; i < piece; ++i)
            scratch[i] = left[i] + right[i];
        decimate<Stages>(scratch, piece);
        left += piece;
        right += piece;
        count -= piece;
    }
}

void cSpectralFingerprintAnalyzer::pushMonoDiv2(const float* left, const float*, int32_t count) noexcept
{
    decimate<1>(left, count);
}

void cSpectralFingerprintAnalyzer::pushStereoDiv2(const float* left, const float* right, int32_t count) noexcept
{
    decimateStereo<1>(left, right, count);
}

void cSpectralFingerprintAnalyzer::pushMonoDiv4(const float* left, const float*, int32_t count) noexcept
{
    decimate<2>(left, count);
}

void cSpectralFingerprintAnalyzer::pushStereoDiv4(const float* left, const float* right, int32_t count) noexcept
{
    decimateStereo<2>(left, right, count);
}

void cSpectralFingerprintAnalyzer::pushMonoDiv8(const float* left, const float*, int32_t count) noexcept
{
    decimate<3>(left, count);
}

void cSpectralFingerprintAnalyzer::pushStereoDiv8(const float* left, const float* right, int32_t count) noexcept
{
    decimateStereo<3>(left, right, count);
}

void cSpectralFingerprintAnalyzer::transformToPowers() noexcept
{
    for (int32_t i = 0; i < kFrame; ++i)
        input[i] *= window[i];
    fft.forward(input, spectrum);

    // The power spectrum as a real, even spectrum in the transform's own layout:
    // bins 1..511 their powers, DC the squares of the DC and Nyquist parts, every imaginary part 0.
    const float nyquist = spectrum[kSpectrumHalf];
    spectrum[0] = spectrum[0] * spectrum[0] + nyquist * nyquist;
    for (int32_t k = 1; k < kSpectrumHalf; ++k)
    {
        const float re = spectrum[k];
        const float im = spectrum[kSpectrumHalf + k];
        spectrum[k] = re * re + im * im;
    }
    for (int32_t k = kSpectrumHalf; k < kFrame; ++k)
        spectrum[k] = 0.0f;
}

void cSpectralFingerprintAnalyzer::analyze(cSpectralFingerprint& out) noexcept
{
    transformToPowers();

    double bands[cSpectralFingerprint::kBands];
    double total = 0.0;
    for (int b = 0; b < cSpectralFingerprint::kBands; ++b)
    {
        double sum = 0.0;
        for (int32_t k = 1 << b; k < (2 << b); ++k)
            sum += spectrum[k];
        bands[b] = sum;
        total += sum;
    }

    out.valid = total > 0.0;
    const double norm = out.valid ? 1.0 / std::sqrt(total) : 1.0;
    for (int b = 0; b < cSpectralFingerprint::kBands; ++b)
        out.values[b] = static_cast<float>(std::sqrt(bands[b]) * norm);
    out.energy = static_cast<float>(std::sqrt(total)) * 0.001953125f;
    out.tag = tag;
}

void cSpectralFingerprintAnalyzer::analyzeBands(cSpectralBands& out) noexcept
{
    if (out.count < 1)
    {
        out.valid = false;
        return;
    }
    transformToPowers();

    double total = 0.0;
    if (out.count == cSpectralFingerprint::kBands)
    {
        for (int b = 0; b < cSpectralFingerprint::kBands; ++b)
        {
            double sum = 0.0;
            for (int32_t k = 1 << b; k < (2 << b); ++k)
                sum += spectrum[k];
            out.values[b] = static_cast<float>(std::sqrt(sum));
            total += sum;
        }
    }
    else
    {
        int32_t used = 0;
        for (int32_t i = 0; i < out.count; ++i)
        {
            const int32_t remaining = kBandBins - used;
            const double width = out.widths[i];
            int32_t n = remaining;
            if (i < out.count - 1)
            {
                // Whole bins of the width, at least one, no more than are left.
                const double whole = std::trunc(width);
                n = whole >= 1.0 ? (whole < double(remaining) ? int32_t(whole) : remaining) : 1;
                if (n > remaining)
                    n = remaining;
            }
            double sum = 0.0;
            for (int32_t k = 0; k < n; ++k)
                sum += spectrum[used + 1 + k];
            // A fractional width scales the bins' sum to the width asked for; a band past the last bin is empty.
            const double power = n > 0 ? sum * width / double(n) : 0.0;
            out.values[i] = static_cast<float>(std::sqrt(power));
            total += power;
            used += n;
        }
    }
    out.valid = total > 0.0;

    // Inverse of the power spectrum: the circular autocorrelation of the windowed frame, times 1024.
    fft.inverse(spectrum, spectrum);
    double absolute = 0.0;
    for (int32_t i = 0; i < kFrame; ++i)
        absolute += std::fabs(spectrum[i]);
    out.autocorrelationLevel = static_cast<float>(absolute) * 0.0009765625f;
}
