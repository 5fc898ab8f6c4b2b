#include <benchmark/benchmark.h>

#include "../tests/tamber/gui/GLTestContext.h" // GLEW before anything that may pull in gl.h

#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/tamber/resources/DomainRootsFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "wrapper/JUCE/JuceWrapOpenGLRenderer.h"

// The editor's OpenGL road on the display DISPLAY names (skipped without one):
// a full 1600 x 960 back buffer uploaded and drawn, and a frame of ten
// knob-sized dirty rectangles, each timed to the end of the GPU's work.
namespace
{
constexpr int kWidth = 1600;
constexpr int kHeight = 960;

struct cRendererSetup
{
    cDomainRootsFixture roots;
    std::unique_ptr<GLTest::cContext> context;
    std::unique_ptr<JuceWrapOpenGLRenderer> renderer;
    std::vector<uint32_t> backBuffer = std::vector<uint32_t>(kWidth * kHeight, 0xFF204060u);

    /** False (with the reason given to state) when there is no display or no context. */
    bool start(benchmark::State& state)
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0')
        {
            state.SkipWithError("no display (set DISPLAY)");
            return false;
        }
        setDefaultDomainRoots(roots.roots);
        context = std::make_unique<GLTest::cContext>(kWidth, kHeight, false);
        if (!context->ok())
        {
            state.SkipWithError(context->error.c_str());
            return false;
        }
        renderer = std::make_unique<JuceWrapOpenGLRenderer>();
        renderer->createTexture(kWidth, kHeight, backBuffer.data());
        return true;
    }
    ~cRendererSetup()
    {
        renderer.reset();
        context.reset();
        resetTamberGlobals();
        resetDefaultDomainRoots();
    }
};

void BM_GLRendererFullFrame(benchmark::State& state)
{
    cRendererSetup setup;
    if (!setup.start(state))
        return;
    const std::vector<cDirtyRect> dirty = {{0, 0, kWidth, kHeight, kWidth * 4, setup.backBuffer.data()}};
    cGLRectList rects;
    rects.add({0, 0, kWidth, kHeight});
    for (auto _ : state)
    {
        setup.renderer->render(dirty, rects);
        glFinish();
    }
}
BENCHMARK(BM_GLRendererFullFrame)->Unit(benchmark::kMillisecond);

void BM_GLRendererTenKnobs(benchmark::State& state)
{
    cRendererSetup setup;
    if (!setup.start(state))
        return;
    std::vector<cDirtyRect> dirty;
    cGLRectList rects;
    for (int i = 0; i < 10; ++i)
    {
        const int x = 60 + i * 150;
        const int y = 400 + (i % 2) * 200;
        dirty.push_back({x, y, 96, 96, kWidth * 4, setup.backBuffer.data() + y * kWidth + x});
        rects.add({float(x), float(y), float(x + 96), float(y + 96)});
    }
    for (auto _ : state)
    {
        setup.renderer->render(dirty, rects);
        glFinish();
    }
}
BENCHMARK(BM_GLRendererTenKnobs)->Unit(benchmark::kMillisecond);
} // namespace
