#include "platform/dsp/RealFFT.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "utilities/Exceptions.h"

// A real sequence x of length n is transformed as the complex sequence
// z[m] = x[2m] + i x[2m+1] of length n/2 (one complex FFT of half the length),
// then split into the spectra of the even and odd samples:
//   E[k] = (Z[k] + conj(Z[n/2-k])) / 2,  O[k] = (Z[k] - conj(Z[n/2-k])) / 2i,
//   X[k] = E[k] + W^k O[k],  X[n/2-k] = conj(E[k] - W^k O[k]),  W = e^(-2 pi i / n).
// The inverse runs the same steps backwards; it leaves out the halving, so the
// half-length inverse FFT of 2E + 2iO gives n times the signal.

cRealFFT::cRealFFT(int32_t n)
{
    if (n < 4 || n > (1 << 24) || (n & (n - 1)) != 0)
        TRACED_THROW(std::invalid_argument("cRealFFT: length " + std::to_string(n) +
                                           " is not a power of two from 4 to 16777216"));
    length = n;
    half = n / 2;

    int32_t bits = 0;
    while ((1 << bits) < half)
        ++bits;
    reverse.resize(static_cast<size_t>(half));
    for (int32_t i = 0; i < half; ++i)
    {
        int32_t r = 0;
        for (int32_t b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        reverse[static_cast<size_t>(i)] = r;
    }

    // Stage of half-span m uses the angles 2 pi j / (2m), j < m, stored at complex index m + j.
    stageTwiddles.assign(static_cast<size_t>(2 * half), 0.0f);
    for (int32_t m = 1; m < half; m <<= 1)
        for (int32_t j = 0; j < m; ++j)
        {
            const double angle = 2.0 * std::numbers::pi * double(j) / double(2 * m);
            stageTwiddles[static_cast<size_t>(2 * (m + j))] = static_cast<float>(std::cos(angle));
            stageTwiddles[static_cast<size_t>(2 * (m + j) + 1)] = static_cast<float>(std::sin(angle));
        }

    const int32_t quarter = half / 2;
    splitTwiddles.resize(static_cast<size_t>(2 * (quarter + 1)));
    for (int32_t k = 0; k <= quarter; ++k)
    {
        const double angle = 2.0 * std::numbers::pi * double(k) / double(n);
        splitTwiddles[static_cast<size_t>(2 * k)] = static_cast<float>(std::cos(angle));
        splitTwiddles[static_cast<size_t>(2 * k + 1)] = static_cast<float>(std::sin(angle));
    }

    work.assign(static_cast<size_t>(n), 0.0f);
}

template <int Sign>
void cRealFFT::complexTransform() noexcept
{
    float* z = work.data();
    const float* tw = stageTwiddles.data();

    // First stage: the twiddle is 1.
    for (int32_t p = 0; p < half; p += 2)
    {
        float* a = z + 2 * p;
        const float ar = a[0], ai = a[1], br = a[2], bi = a[3];
        a[0] = ar + br;
        a[1] = ai + bi;
        a[2] = ar - br;
        a[3] = ai - bi;
    }

    for (int32_t m = 2; m < half; m <<= 1)
    {
        const float* stage = tw + 2 * m;
        for (int32_t start = 0; start < half; start += 2 * m)
        {
            float* a = z + 2 * start;
            float* b = a + 2 * m;
            for (int32_t j = 0; j < m; ++j)
            {
                const float c = stage[2 * j];
                // Forward turns by e^(-i angle), inverse by e^(+i angle).
                const float s = Sign < 0 ? -stage[2 * j + 1] : stage[2 * j + 1];
                const float br = b[2 * j], bi = b[2 * j + 1];
                const float tr = c * br - s * bi;
                const float ti = c * bi + s * br;
                const float ar = a[2 * j], ai = a[2 * j + 1];
                a[2 * j] = ar + tr;
                a[2 * j + 1] = ai + ti;
                b[2 * j] = ar - tr;
                b[2 * j + 1] = ai - ti;
            }
        }
    }
}

void cRealFFT::forward(const float* input, float* output) noexcept
{
    float* z = work.data();
    for (int32_t m = 0; m < half; ++m)
    {
        const int32_t r = reverse[static_cast<size_t>(m)];
        z[2 * r] = input[2 * m];
        z[2 * r + 1] = input[2 * m + 1];
    }
    complexTransform<-1>();

    output[0] = z[0] + z[1];
    output[half] = z[0] - z[1];
    const int32_t quarter = half / 2;
    const float* tw = splitTwiddles.data();
    for (int32_t k = 1; k <= quarter; ++k)
    {
        const int32_t mk = half - k;
        const float zkr = z[2 * k], zki = z[2 * k + 1];
        const float zmr = z[2 * mk], zmi = z[2 * mk + 1];
        const float er = 0.5f * (zkr + zmr);
        const float ei = 0.5f * (zki - zmi);
        const float orr = 0.5f * (zki + zmi);
        const float oi = -0.5f * (zkr - zmr);
        const float c = tw[2 * k], s = tw[2 * k + 1];
        // W^k O with W^k = c - i s.
        const float wr = c * orr + s * oi;
        const float wi = c * oi - s * orr;
        output[k] = er + wr;
        output[half + k] = ei + wi;
        output[mk] = er - wr;
        output[half + mk] = wi - ei;
    }
}

void cRealFFT::inverse(const float* input, float* output) noexcept
{
    float* z = work.data();
    const int32_t* rev = reverse.data();
    {
        const float re0 = input[0], reh = input[half];
        z[2 * rev[0]] = re0 + reh;
        z[2 * rev[0] + 1] = re0 - reh;
    }
    const int32_t quarter = half / 2;
    const float* tw = splitTwiddles.data();
    for (int32_t k = 1; k <= quarter; ++k)
    {
        const int32_t mk = half - k;
        const float xkr = input[k], xki = input[half + k];
        const float xmr = input[mk], xmi = input[half + mk];
        const float er = xkr + xmr;
        const float ei = xki - xmi;
        const float dr = xkr - xmr;
        const float di = xki + xmi;
        const float c = tw[2 * k], s = tw[2 * k + 1];
        // 2O = D times conj(W^k) = D (c + i s).
        const float orr = dr * c - di * s;
        const float oi = dr * s + di * c;
        const int32_t rk = rev[k], rm = rev[mk];
        z[2 * rk] = er - oi;
        z[2 * rk + 1] = ei + orr;
        z[2 * rm] = er + oi;
        z[2 * rm + 1] = orr - ei;
    }
    complexTransform<1>();

    for (int32_t m = 0; m < half; ++m)
    {
        output[2 * m] = z[2 * m];
        output[2 * m + 1] = z[2 * m + 1];
    }
}
