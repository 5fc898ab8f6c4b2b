// Brindle's editor redrawn headless: the window script's draw list for the
// whole window (800 × 480, or 1600 × 960 pixels at double density) and for
// one knob after its parameter changed, interpreted into a back buffer.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/products/BrindleProductFiles.h"
#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "GUIBenchWindow.h"
#include "imaging/Bitmap.h"
#include "platform/PlugWrap/DirtyRect.h"
#include "tamber/lua/LuaWithModelConnection.h"

namespace
{

/** Brindle's window over its product data and art, booted as an instance boots it, at one density. */
class cBrindleEditor
{
public:
    explicit cBrindleEditor(int scale) : scale(scale)
    {
        setDefaultDomainRoots(tree.roots);
        resetTamberGlobals();
        copyBrindleProduct(wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", "")));
        registerGUIResourceLoaders();
        services = getTamberGlobals();
        services->setResourceCacheLimit(1 << 30);
        store = services->createStore(4000);
        store->setString(store->create("Platform", Model::kTypeString), "linux", -1);
        const Model::ObserverHandle first = store->createObserverHandle(&observer, false, -1);
        const Model::ObserverHandle second = store->createObserverHandle(&observer, false, 20000);
        {
            std::string boot;
            services->getTextResource("app", "Boot.lua", true, boot, false);
            createLuaWithModelConnection(store, services, nullptr, first, true)->doString(boot, "Boot.lua", "");
        }
        window = std::make_shared<cLuaGGUIWindow>(&instance, store, first, second,
                                                  std::make_shared<Block::cDriveManager>());
        window->GUIFlush();
        window->setWindowSize(800, 480);
        window->setRetina(scale == 2, true);
        target.create(uint32_t(800 * scale), uint32_t(480 * scale), 0, nullptr, -1, 0);
        target.setScale(float(scale));
    }
    ~cBrindleEditor()
    {
        window.reset();
        store.reset();
        services.reset();
        resetTamberGlobals();
        resetDefaultDomainRoots();
    }

    /** The script's draw list for the rectangle, interpreted into the target clipped to it. */
    void redraw(int x, int y, int w, int h)
    {
        window->getLua()->getLuaState()->doString("clipX1, clipY1, clipX2, clipY2 = " + std::to_string(x) + ", " +
                                                  std::to_string(y) + ", " + std::to_string(x + w) + ", " +
                                                  std::to_string(y + h) + "; draw()");
        window->getGUIPrimitives(count, floats, strings);
        const int32_t clip[4] = {x, y, w, h};
        target.setClipRect(clip);
        window->drawFromFloatSpec(target, count, floats, strings);
    }

    int scale;
    cDomainRootsFixture tree;
    pTamberGlobals services;
    GUIBench::cIdleBenchInstance instance;
    GUIBench::cIgnoringObserver observer;
    Model::pStore store;
    std::shared_ptr<cLuaGGUIWindow> window;
    sdBitmap target;
    int32_t count = 0;
    std::vector<float> floats;
    std::vector<std::string> strings;
};

void BM_BrindleEditorWholeWindow(benchmark::State& state)
{
    cBrindleEditor editor(int(state.range(0)));
    for (auto _ : state)
    {
        editor.redraw(0, 0, 800, 480);
        benchmark::DoNotOptimize(editor.target.getPixels());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrindleEditorWholeWindow)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The Out Level knob's rectangle after a parameter change: what a host automating one knob costs per frame.
void BM_BrindleEditorOneKnob(benchmark::State& state)
{
    cBrindleEditor editor(int(state.range(0)));
    const int id = editor.store->find("sfx_OutLevel");
    float v = 0.0f;
    for (auto _ : state)
    {
        v = v >= 1.0f ? 0.0f : v + 0.01f;
        editor.store->setFloat(id, v);
        editor.window->GUIFlush();
        editor.redraw(555, 300, 100, 108);
        benchmark::DoNotOptimize(editor.target.getPixels());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrindleEditorOneKnob)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);


// The draw pass as the editor's paint runs it, for the whole window: synchronous, or through the background
// drawer (second argument 1).
void BM_BrindleEditorDrawPass(benchmark::State& state)
{
    cBrindleEditor editor(int(state.range(0)));
    editor.store->setFloat(editor.store->find("TamberRetinaOverride"), state.range(0) == 2 ? 1.0f : 0.0f);
    editor.store->setFloat(editor.store->find("UseAsyncDrawer"), state.range(1) == 1 ? 1.0f : 0.0f);
    std::vector<cDirtyRect> regions;
    bool retina = false;
    for (auto _ : state)
    {
        regions.clear();
        editor.window->draw(0, 0, 800, 480, regions, 1.0f, retina);
        benchmark::DoNotOptimize(regions.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrindleEditorDrawPass)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
