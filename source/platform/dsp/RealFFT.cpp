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

    // Stage of half-span m uses the angles 2 pi j / (2m), j < m, stored at index m + j.
    stageCos.assign(static_cast<size_t>(half), 1.0f);
    stageSin.assign(static_cast<size_t>(half), 0.0f);
    for (int32_t m = 1; m < half; m <<= 1)
        for (int32_t j = 0; j < m; ++j)
        {
            const double angle = 2.0 * std::numbers::pi * double(j) / double(2 * m);
            stageCos[static_cast<size_t>(m + j)] = static_cast<float>(std::cos(angle));
            stageSin[static_cast<size_t>(m + j)] = static_cast<float>(std::sin(angle));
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

namespace
{
// One span of radix-2 butterflies over split real and imaginary arrays; the
// four spans never overlap, which lets the compiler run the loop in vectors.
template <int Sign>
inline void butterflies(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi,
                        const float* __restrict c, const float* __restrict s, int32_t m) noexcept
{
    for (int32_t j = 0; j < m; ++j)
    {
        // Forward turns by e^(-i angle), inverse by e^(+i angle).
        const float sj = Sign < 0 ? -s[j] : s[j];
        const float tr = c[j] * br[j] - sj * bi[j];
        const float ti = c[j] * bi[j] + sj * br[j];
        const float xr = ar[j], xi = ai[j];
        ar[j] = xr + tr;
        ai[j] = xi + ti;
        br[j] = xr - tr;
        bi[j] = xi - ti;
    }
}
} // namespace

template <int Sign>
void cRealFFT::complexTransform() noexcept
{
    float* re = work.data();
    float* im = re + half;

    if (half == 2)
    {
        const float ar = re[0], ai = im[0], br = re[1], bi = im[1];
        re[0] = ar + br;
        im[0] = ai + bi;
        re[1] = ar - br;
        im[1] = ai - bi;
        return;
    }

    // The first two stages together, as radix-4 butterflies: their twiddles are 1 and -i (forward) or +i (inverse).
    for (int32_t p = 0; p < half; p += 4)
    {
        const float r0 = re[p] + re[p + 1], i0 = im[p] + im[p + 1];
        const float r1 = re[p] - re[p + 1], i1 = im[p] - im[p + 1];
        const float r2 = re[p + 2] + re[p + 3], i2 = im[p + 2] + im[p + 3];
        const float r3 = re[p + 2] - re[p + 3], i3 = im[p + 2] - im[p + 3];
        // t = (+-i)(r3 + i i3): forward -i gives (i3, -r3), inverse +i gives (-i3, r3).
        const float tr = Sign < 0 ? i3 : -i3;
        const float ti = Sign < 0 ? -r3 : r3;
        re[p] = r0 + r2;
        im[p] = i0 + i2;
        re[p + 2] = r0 - r2;
        im[p + 2] = i0 - i2;
        re[p + 1] = r1 + tr;
        im[p + 1] = i1 + ti;
        re[p + 3] = r1 - tr;
        im[p + 3] = i1 - ti;
    }

    for (int32_t m = 4; m < half; m <<= 1)
    {
        const float* c = stageCos.data() + m;
        const float* s = stageSin.data() + m;
        for (int32_t start = 0; start < half; start += 2 * m)
        {
            butterflies<Sign>(re + start, im + start, re + start + m, im + start + m, c, s, m);
        }
    }
}

void cRealFFT::forward(const float* input, float* output) noexcept
{
    float* re = work.data();
    float* im = re + half;
    const int32_t* rev = reverse.data();
    for (int32_t m = 0; m < half; ++m)
    {
        const int32_t r = rev[m];
        re[r] = input[2 * m];
        im[r] = input[2 * m + 1];
    }
    complexTransform<-1>();

    output[0] = re[0] + im[0];
    output[half] = re[0] - im[0];
    const int32_t quarter = half / 2;
    const float* tw = splitTwiddles.data();
    for (int32_t k = 1; k <= quarter; ++k)
    {
        const int32_t mk = half - k;
        const float zkr = re[k], zki = im[k];
        const float zmr = re[mk], zmi = im[mk];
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
    float* re = work.data();
    float* im = re + half;
    const int32_t* rev = reverse.data();
    {
        const float re0 = input[0], reh = input[half];
        re[rev[0]] = re0 + reh;
        im[rev[0]] = re0 - reh;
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
        re[rk] = er - oi;
        im[rk] = ei + orr;
        re[rm] = er + oi;
        im[rm] = orr - ei;
    }
    complexTransform<1>();

    for (int32_t m = 0; m < half; ++m)
    {
        output[2 * m] = re[m];
        output[2 * m + 1] = im[m];
    }
}
