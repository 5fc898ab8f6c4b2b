// A script's graph swap as the window and the engine run it: two gain stages
// made under a fresh prefix, wired and swapped in, the engine's prepare
// adopting the newest root and the window's flush freeing the one let go of.
// The counters show the store's objects before and after: they stay flat.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../tests/tamber/engine/BootScriptEnvironment.h"
#include "GUIBenchWindow.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "tamber/lua/LuaWithModelConnection.h"

namespace
{

constexpr const char* kGraphScript = R"(
function fresh(i)
  cpp:proc("createBlock", "g", "cGain", "", "F" .. i .. "_")
  cpp:proc("createBlock", "h", "cGain", "", "F" .. i .. "_h")
  cpp:set("F" .. i .. "_Gain", 0.5)
  cpp:proc("connect", "inAudio", "g.in")
  cpp:proc("connect", "g.out", "h.in")
  cpp:proc("connect", "h.out", "outAudio")
  cpp:proc("swapAudioRoot")
end
)";

void BM_ScriptGraphSwapPrepareAndFree(benchmark::State& state)
{
    GUIBench::cBenchWindow bench(kGraphScript);
    const Model::ObserverHandle handle = bench.store->createObserverHandle(nullptr, false, -1);
    const Model::ObserverHandle paramHandle = bench.store->createObserverHandle(nullptr, false, 20000);
    std::unique_ptr<iAudioEngine> engine =
        AudioEngine_createInstance(std::make_shared<cBootScriptEnvironment>(std::string("cpp:proc('connect', 'inAudio', 'outAudio')")));
    engine->init(bench.store, handle, paramHandle, std::make_shared<Block::cDriveManager>());
    engine->prepare(2, 2, 44100.0f, 64, false);
    bench.instance.factory = engine->getBlockFactory();
    bench.instance.handOver = engine->getAudioRootHandOver();
    LuaBind::LuaState& lua = *bench.window->getLua()->getLuaState();
    const auto cycle = [&](int i) {
        lua.doString("fresh(" + std::to_string(i) + ")");
        engine->prepare(2, 2, 44100.0f, 64, false);
        bench.window->GUIFlush();
    };
    cycle(0);
    const int before = bench.store->getLiveObjectCount();
    int i = 1;
    for (auto _ : state)
        cycle(i++);
    state.counters["objects_before"] = before;
    state.counters["objects_after"] = bench.store->getLiveObjectCount();
    state.counters["ids_used"] = bench.store->getObjectCount();
    state.counters["swaps"] = i;
}
BENCHMARK(BM_ScriptGraphSwapPrepareAndFree)->Unit(benchmark::kMicrosecond);

} // namespace
