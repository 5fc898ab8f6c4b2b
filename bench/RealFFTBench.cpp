/*
 * Times forward and inverse real transforms of the project's FFT, and FFTW's forward transform on
 * the same test signal. Plans, buffers and input are set up before the timed loops, so the figures
 * cover the transforms alone. Items are counted as transforms, which makes the items-per-second
 * figures of equal lengths directly comparable.
 */
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cmath>
#include <vector>

#include "platform/dsp/RealFFT.h"

// Our real FFT beside FFTW's real-to-complex transform with a measured plan,
// in the same run (FFTW is only the yardstick; the product never links it).
// Argument: the transform length.

static std::vector<float> benchSignal(int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.031 * i) + 0.25 * std::cos(0.9 * i));
    return x;
}

static void BM_RealFFTForward(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    cRealFFT fft(n);
    const std::vector<float> x = benchSignal(n);
    // The spectrum takes n floats here, where FFTW's takes n / 2 + 1 complex values.
    std::vector<float> out(static_cast<size_t>(n));
    for (auto _ : state)
    {
        fft.forward(x.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFFTForward)->Arg(512)->Arg(1024)->Arg(4096)->Arg(8192);

static void BM_RealFFTInverse(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    cRealFFT fft(n);
    std::vector<float> spectrum(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    // The inverse gets a real spectrum made from the test signal; the temporary signal lives until
    // this statement ends.
    fft.forward(benchSignal(n).data(), spectrum.data());
    for (auto _ : state)
    {
        fft.inverse(spectrum.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFFTInverse)->Arg(1024);

static void BM_FFTWForwardMeasured(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    float* in = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    // The input is copied in after planning because FFTW_MEASURE runs trial transforms that
    // overwrite both arrays.
    const std::vector<float> x = benchSignal(n);
    for (int i = 0; i < n; ++i)
        in[i] = x[static_cast<size_t>(i)];
    for (auto _ : state)
    {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // The plan refers to both arrays, so it is destroyed before they are freed, and fftwf_alloc
    // memory has to go back through fftwf_free.
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}
BENCHMARK(BM_FFTWForwardMeasured)->Arg(512)->Arg(1024)->Arg(4096)->Arg(8192);
