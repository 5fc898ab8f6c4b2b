/*
 * Times image span functions by running each over its own 1600-pixel buffers and reporting a pixel
 * rate. No registration macros are used: a namespace-scope constant calls the registration
 * function during static initialisation, which walks the row and scaled tables, then two local
 * lists of fill and mask functions, and registers a SIMD and a scalar entry for each. A registered
 * lambda builds its buffers before the timed loop, calls its span once per iteration and then
 * passes the state to the shared rate counter.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/Spans.h"

// Megapixels per second of every span kind over one 1600-pixel row (a row of an
// 800-unit window at double density), the SSE2 span beside its scalar twin.
namespace
{
constexpr int32_t kRow = 1600;

struct Rows
{
    // scaledSrc is twice as long because the scaled spans step two source pixels for each one
    // written, so 1600 written pixels cover 3200.
    std::vector<uint32_t> src, dst, scaledSrc;
    std::vector<uint8_t> mask;
    sdImage image;

    // The seed is fixed, so every benchmark gets the same pixels and a SIMD span is compared with
    // its scalar twin on equal data. The fill order matters too: another draw in between would
    // shift the values of the buffers filled after it.
    Rows() : src(kRow), dst(kRow), scaledSrc(kRow * 2), mask(kRow)
    {
        std::mt19937 random(5);
        for (auto& p : src)
            p = random();
        for (auto& p : dst)
            p = random();
        for (auto& p : scaledSrc)
            p = random();
        for (auto& m : mask)
            m = uint8_t(random());
        image.fColour = 0xA0C08040;
        image.fAlpha = 200;
    }
};

/** Pixels per second, shown with its SI prefix (M/s is megapixels per second). */
void megapixels(benchmark::State& state)
{
    // kIsRate divides the total by the measured time: 1000 iterations count 1,600,000 pixels,
    // which over 1 ms shows as 1.6G/s. Call this after the timed loop, when the iteration count is
    // complete.
    state.counters["pixels"] = benchmark::Counter(double(state.iterations()) * kRow, benchmark::Counter::kIsRate);
}

// Indexed by the same k as the span tables, so the order must follow theirs. If kSpanTableSize
// grows without a new name here, the last entries are null, and building a std::string from null
// is undefined.
const char* const kRowNames[kSpanTableSize] = {"Copy",  "Alpha",      "Add",   "AddAlpha", "Multiply",
                                               "MultiplyAlpha", "Screen", "ScreenAlpha", "Blend",
                                               "BlendAlpha", "Paint", "Tint"};

void registerAll()
{
    for (int k = 0; k < kSpanTableSize; ++k)
        for (const bool simd : {true, false})
        {
            const std::string road = simd ? "/SIMD" : "/Scalar";
            // Captured by value below, because the benchmark runs after this loop and its
            // variables are gone.
            const sdRowSpan row = (simd ? sdRowSpans : sdScalar::sdRowSpans)[k];
            benchmark::RegisterBenchmark(("ImagingSpansBench/Row/" + std::string(kRowNames[k]) + road).c_str(),
                                         [row](benchmark::State& state) {
                                             Rows rows;
                                             for (auto _ : state)
                                             {
                                                 row(rows.image, rows.dst.data(), rows.src.data(), kRow);
                                                 benchmark::ClobberMemory();
                                             }
                                             megapixels(state);
                                         });
            const sdScaledSpan scaled = (simd ? sdScaledSpans : sdScalar::sdScaledSpans)[k];
            benchmark::RegisterBenchmark(("ImagingSpansBench/Scaled/" + std::string(kRowNames[k]) + road).c_str(),
                                         [scaled](benchmark::State& state) {
                                             Rows rows;
                                             for (auto _ : state)
                                             {
                                                 // 2:1, a double-density image on a single-density window
                                                 scaled(rows.image, rows.dst.data(), rows.scaledSrc.data(), kRow, 0,
                                                        0x20000);
                                                 benchmark::ClobberMemory();
                                             }
                                             megapixels(state);
                                         });
        }

    struct
    {
        const char* name;
        sdFillSpan simd, scalar;
    } const fills[] = {
        {"Store", sdFillStore, sdScalar::sdFillStore},
        {"Blend", sdFillBlend, sdScalar::sdFillBlend},
        {"Add", sdFillAdd, sdScalar::sdFillAdd},
        {"Multiply", sdFillMultiply, sdScalar::sdFillMultiply},
        {"Screen", sdFillScreen, sdScalar::sdFillScreen},
    };
    for (const auto& f : fills)
        for (const bool simd : {true, false})
        {
            // The list is local to registerAll, so the lambda copies the chosen pointer and keeps
            // no reference to f.
            const sdFillSpan fill = simd ? f.simd : f.scalar;
            benchmark::RegisterBenchmark(
                ("ImagingSpansBench/Fill/" + std::string(f.name) + (simd ? "/SIMD" : "/Scalar")).c_str(),
                [fill](benchmark::State& state) {
                    Rows rows;
                    for (auto _ : state)
                    {
                        fill(rows.image, rows.dst.data(), kRow);
                        benchmark::ClobberMemory();
                    }
                    megapixels(state);
                });
        }

    struct
    {
        const char* name;
        sdMaskSpan simd, scalar;
    } const masks[] = {
        {"Add", sdMaskAdd, sdScalar::sdMaskAdd},
        {"Multiply", sdMaskMultiply, sdScalar::sdMaskMultiply},
        {"Screen", sdMaskScreen, sdScalar::sdMaskScreen},
        {"Blend", sdMaskBlend, sdScalar::sdMaskBlend},
    };
    for (const auto& m : masks)
        for (const bool simd : {true, false})
        {
            const sdMaskSpan span = simd ? m.simd : m.scalar;
            benchmark::RegisterBenchmark(
                ("ImagingSpansBench/Mask/" + std::string(m.name) + (simd ? "/SIMD" : "/Scalar")).c_str(),
                [span](benchmark::State& state) {
                    Rows rows;
                    for (auto _ : state)
                    {
                        span(rows.image, rows.dst.data(), rows.mask.data(), kRow);
                        benchmark::ClobberMemory();
                    }
                    megapixels(state);
                });
        }
}

// The comma expression runs registerAll for its effect and yields true. The span tables are read
// at this moment, so they must already hold their pointers.
[[maybe_unused]] const bool kRegistered = (registerAll(), true);
} // namespace
