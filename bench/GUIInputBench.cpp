#include <benchmark/benchmark.h>

#include "GUIBenchWindow.h"

// One mouse-move entry of an open window whose script listens to
// "MousePosChange": the store writes, the end-of-entry routine with its flush
// rounds, the script's listener and the dirty-rectangle send.
namespace
{
class cNullEditor : public PlugWrap::iHostGUI
{
public:
    void invalidateRect(int32_t, int32_t, int32_t, int32_t) override {}
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t,
                                            PlugWrap::iWebBrowserEvents*) override
    {
        return nullptr;
    }
    void showTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override {}
    void grabFocus() override {}
    bool dragFilesOut(const std::vector<std::wstring>&, bool, std::function<void()>) override { return false; }
};

void BM_GUIMouseMove(benchmark::State& state)
{
    GUIBench::cBenchWindow bench("moves = 0\nonChange('MousePosChange', function() moves = moves + 1 end)\n");
    cNullEditor editor;
    bench.window->openWindow(nullptr, &editor);
    float x = 0.0f;
    for (auto _ : state)
    {
        x += 1.0f;
        bench.window->mouseMove(x, 20.0f);
    }
    bench.window->closeWindow();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GUIMouseMove)->Unit(benchmark::kMicrosecond);
} // namespace
