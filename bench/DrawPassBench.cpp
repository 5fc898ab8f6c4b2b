#include <benchmark/benchmark.h>

#include <vector>

#include "GUIBenchWindow.h"
#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelConnection.h"

// The window's whole draw pass as the editor's paint runs it: the script's draw(), copying or pushing its draw
// list, interpreting it and making the pass opaque. A Brindle-sized list (a background, ten knobs with their
// value rings, twenty texts, a dozen panels) over the whole window at 800 × 480 and at double resolution
// 1600 × 960, drawn directly or through the background drawer; and one knob-sized repaint.
namespace
{
const char* const kScript = R"(
useDrawer = false
local f, s = {}, {}
local function add(...) for _, v in ipairs({...}) do f[#f + 1] = v end end
add(1002, 0, 0, 800, 480, 0x1C1E22, 1, 0, 0)
for i = 0, 11 do add(1002, 20 + (i % 4) * 190, 60 + math.floor(i / 4) * 130, 170, 110, 0x2A2E36, 1, 0, 0) end
for i = 0, 9 do
  local cx, cy = 80 + (i % 5) * 150, 150 + math.floor(i / 5) * 180
  add(1011, cx, cy, 34, -2.4, -2.4 + 4.8 * (i + 1) / 10, 0xE8A33D, 1, 4)
  add(1010, cx, cy, 26, -2.4 + 4.8 * (i + 1) / 10, 0xD0D4DC, 1, 3, 2)
end
for i = 0, 19 do
  add(1001, 30 + (i % 5) * 150, 40 + math.floor(i / 5) * 110, 140, 16, -1, 0xC8CCD4, 1, 1, 0, 12)
  s[#s + 1] = string.format('Macro %02d', i)
end
local n, m = #f, #s
function draw()
  if useDrawer then
    for i = 1, n - 8, 9 do push9FloatsC(f[i], f[i + 1], f[i + 2], f[i + 3], f[i + 4], f[i + 5], f[i + 6], f[i + 7], f[i + 8]) end
    for i = n - n % 9 + 1, n do pushFloatC(f[i]) end
    for i = 1, m do pushStringC(s[i]) end
    endDrawBatchC()
  else
    GUIPrimitives = f; GUIPrimitivesN = n; GUIStringPrimitives = s; GUIStringPrimitivesN = m
  end
end
)";

void runPasses(benchmark::State& state, bool retina, bool async, cWindowRect host)
{
    GUIBench::cBenchWindow bench(kScript);
    cLuaGGUIWindow& window = *bench.window;
    const auto set = [&](const char* name, float value) {
        bench.store->setFloat(Model::getIdOrThrow(bench.store, name), value);
    };
    set("TamberRetinaOverride", retina ? 1.0f : 0.0f);
    set("ForceOsClipRect", 1.0f);
    set("UseAsyncDrawer", async ? 1.0f : 0.0f);
    window.getLua()->getLuaState()->doString(async ? "useDrawer = true" : "useDrawer = false");
    window.setWindowSize(800, 480);
    std::vector<cDirtyRect> drawn;
    bool isRetina = false;
    window.draw(0, 0, 800, 480, drawn, 1.0f, isRetina);
    for (auto _ : state)
    {
        drawn.clear();
        window.draw(host.x, host.y, host.width, host.height, drawn, 1.0f, isRetina);
        benchmark::DoNotOptimize(drawn.data());
    }
    if (drawn.size() != 1 || isRetina != retina)
        state.SkipWithError("the pass did not draw");
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DrawPassFullWindow(benchmark::State& state)
{
    runPasses(state, state.range(0) != 0, state.range(1) != 0, cWindowRect{0, 0, 800, 480});
}
BENCHMARK(BM_DrawPassFullWindow)
    ->ArgNames({"retina", "async"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime() // the asynchronous pass's drawing runs on the drawer's thread
    ->Unit(benchmark::kMillisecond);

void BM_DrawPassKnob(benchmark::State& state)
{
    runPasses(state, false, state.range(0) != 0, cWindowRect{46, 116, 68, 68});
}
BENCHMARK(BM_DrawPassKnob)->ArgNames({"async"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
