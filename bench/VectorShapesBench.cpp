/*
 * Times the bitmap's vector drawing calls: knob, dial, small and large circles, a long stroke and
 * a curve. Each benchmark prepares its input and passes a drawing function to a shared runner,
 * which sets up the bitmap, draws one untimed round and then repeats the function in the timed
 * loop. The runner also turns the number of shapes per round into a rate, so a benchmark must
 * state that number correctly.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "../tests/utilities/AllocationCounter.h"
#include "imaging/Bitmap.h"

// The GUI's vector shapes on an 800 × 480 logical window at scale 1 and 2
// (the benchmark argument): shapes per second, and the allocations after the
// first round (cell blocks, sorted array, scanline arrays and circle masks are
// kept, so that count should stay 0).
namespace
{
using Draw = std::function<void(sdBitmap&)>;

// Calls draw once more than the iteration count, on a bitmap that is not cleared in between, so
// each round draws over the last. A draw function must therefore be repeatable without any reset.
void run(benchmark::State& state, const Draw& draw, int64_t shapesPerRound)
{
    // Scale 2 gives 1600 × 960 pixels, while the shapes keep the same logical coordinates.
    const auto scale = float(state.range(0));
    sdBitmap bitmap;
    bitmap.create(uint32_t(800 * scale), uint32_t(480 * scale), 0, nullptr, -1, 0);
    bitmap.setScale(scale);
    draw(bitmap); // sizes the store, the arrays and the masks
    const cAllocationCountScope counted;
    for (auto _ : state)
        draw(bitmap);
    const uint64_t allocations = uint64_t(counted.count()); // before the counters allocate
    state.counters["shapes"] =
        benchmark::Counter(double(state.iterations() * shapesPerRound), benchmark::Counter::kIsRate);
    state.counters["allocations"] = double(allocations);
}

void BM_VectorShapesBench_Knob(benchmark::State& state)
{
    run(
        state,
        [](sdBitmap& b) { b.drawVectorKnob(0xE0E0E0, 1, 255, 100.5f, 80.5f, 15.0f, 135.0f, 3.0f, 0.4f, 3.0f, 1.0f); },
        1);
}

void BM_VectorShapesBench_Dial(benchmark::State& state)
{
    run(
        state,
        [](sdBitmap& b) { b.drawVectorDial(0x40C0FF, 1, 255, 100.5f, 80.5f, 15.0f, -135.0f, 60.0f, 3.0f, 1.0f); },
        1);
}

void BM_VectorShapesBench_SmallCircles(benchmark::State& state)
{
    // A fixed seed gives the same circles in every run. Centres stay at least 10 units from the
    // edges and radii below about 6, so no circle is clipped.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(10.0f, 790.0f), y(10.0f, 470.0f), r(1.2f, 6.0f);
    std::vector<float> circles;
    for (int i = 0; i < 1000; ++i)
        circles.insert(circles.end(), {x(random), y(random), r(random)});
    // The function refers to circles in this frame, which is valid because run finishes all its
    // calls before it returns.
    run(state,
        [&circles](sdBitmap& b) {
            for (size_t i = 0; i < circles.size(); i += 3)
                b.fillCircle(0xFFC040, 1, 200, circles[i], circles[i + 1], circles[i + 2]);
        },
        1000);
}

void BM_VectorShapesBench_LargeCircles(benchmark::State& state)
{
    run(state,
        [](sdBitmap& b) {
            // A grid of ten columns and ten rows: i = 37 is column 7, row 3, centred at (550,
            // 168). Rows are 36 apart and the radius is 40, so neighbours overlap and blend.
            for (int i = 0; i < 100; ++i)
                b.fillCircle(0x80FF80, 1, 180, 60.0f + float(i % 10) * 70.0f, 60.0f + float(i / 10) * 36.0f, 40.0f);
        },
        100);
}

void BM_VectorShapesBench_Stroke500(benchmark::State& state)
{
    run(state,
        [](sdBitmap& b) {
            // The path is built anew each round, so its construction is timed too. The start and
            // 499 further points make 500, ending at x = 758.5, and count as one shape.
            b.beginStroke(10.0f, 240.0f, 1.5f);
            for (int i = 1; i < 500; ++i)
                b.strokeLineTo(10.0f + float(i) * 1.5f, 240.0f + 100.0f * std::sin(float(i) * 0.05f));
            b.strokePath(0xFFFFFF, 1, 255);
        },
        1);
}

void BM_VectorShapesBench_Curve500(benchmark::State& state)
{
    std::vector<float> values(500);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = -80.0f * std::fabs(std::sin(float(i) * 0.03f));
    const int32_t rect[4] = {100, 200, 499, 100};
    run(state,
        [&](sdBitmap& b) {
            // Two draws of the same values with different flags, hence 2 shapes per round.
            b.drawCurve(true, rect, values, 0x3060A0, 1, 0.0f, 1.0f, 0.0f, 100.0f, 160);
            b.drawCurve(false, rect, values, 0xA0D0FF, 1, 0.0f, 1.0f, 0.0f, 100.0f, 255);
        },
        2);
}
} // namespace

// The arguments 1 and 2 are the scales that run reads from the state.
BENCHMARK(BM_VectorShapesBench_Knob)->Arg(1)->Arg(2);
BENCHMARK(BM_VectorShapesBench_Dial)->Arg(1)->Arg(2);
BENCHMARK(BM_VectorShapesBench_SmallCircles)->Arg(1)->Arg(2);
BENCHMARK(BM_VectorShapesBench_LargeCircles)->Arg(1)->Arg(2);
BENCHMARK(BM_VectorShapesBench_Stroke500)->Arg(1)->Arg(2);
BENCHMARK(BM_VectorShapesBench_Curve500)->Arg(1)->Arg(2);
