#pragma once
// Real fast Fourier transform of one power-of-two length, packed so that a
// real signal of n values gives a spectrum of n values: the layout and the
// scaling the spectral analysis code is written for.

#include <cstdint>
#include <vector>

/**
 * Forward and inverse real FFT of a fixed length n = 2^b (4 <= n <= 2^24).
 *
 * Spectrum layout, n values: index k (0..n/2) holds the real part of bin k,
 * index n/2 + k (k = 1..n/2 - 1) the imaginary part of bin k; the imaginary
 * parts of bins 0 and n/2 are 0 and not stored. Bin k is
 * X[k] = sum over t of x[t] * e^(-2 pi i k t / n).
 *
 * Neither direction scales: inverse(forward(x)) gives n * x.
 *
 * All tables and the work area are allocated by the constructor; the
 * transforms allocate nothing, take no lock and may run on the audio thread.
 * One object serves one thread at a time (the work area is shared).
 */
class cRealFFT
{
public:
    /** Builds the tables for length n; throws std::invalid_argument unless n is a power of two in 4..2^24. */
    explicit cRealFFT(int32_t n);

    /** The transform length n. */
    int32_t getLength() const noexcept { return length; }

    /** Spectrum of the n values at input into output (layout above); input and output may be the same array. */
    void forward(const float* input, float* output) noexcept;

    /** Signal of the n-value spectrum at input into output, unscaled; input and output may be the same array. */
    void inverse(const float* input, float* output) noexcept;

private:
    /** In-place complex FFT of the half-length sequence in workRe/workIm, which is in bit-reversed order; sign -1 or +1. */
    template <int Sign>
    void complexTransform() noexcept;

    int32_t length;               ///< n
    int32_t half;                 ///< n / 2, the length of the complex transform
    std::vector<int32_t> reverse; ///< bit-reversal permutation over half
    std::vector<float> stageCos;  ///< cos(2 pi j / (2m)) at index m + j, for each stage half-span m
    std::vector<float> stageSin;  ///< sin(2 pi j / (2m)) at index m + j
    std::vector<float> splitTwiddles; ///< e^(-2 pi i k / n), k = 0..n/4, as (cos, sin) pairs
    std::vector<float> work;      ///< the complex sequence: half real parts, then half imaginary parts
};
