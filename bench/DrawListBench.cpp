/*
 * Builds an editor-like draw list once and times drawFromFloatSpec painting it into a bitmap. The
 * list is one flat run of floats in which each command starts with its code, followed by its
 * position, size and other arguments, while the label strings travel in a separate vector. Bitmaps
 * and fonts come from resources held in memory, so the loop measures drawing and not loading. The
 * benchmark argument sets the scale of the back buffer and the retina flag together.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"

// One frame of a full editor's draw list, interpreted onto the back buffer: the
// background bitmap, ten knob frames from a filmstrip, twenty texts, a dozen
// rectangles and two dials, at 800 × 480 and at double resolution 1600 × 960.
namespace
{
// Keeps its object for its whole life: acquire hands out the same pointer each time and unload
// does nothing.
class cBenchResource : public iSharedUserResource
{
public:
    explicit cBenchResource(std::shared_ptr<iUserResourceBase> object) : object(std::move(object)) {}
    std::shared_ptr<iUserResourceBase> acquire(bool) override { return object; }
    void unload() override {}
    const char* getKey() override { return "bench"; }

private:
    std::shared_ptr<iUserResourceBase> object;
};

// Makes a bitmap of the given frames stacked vertically, with its pixel size multiplied by scale.
std::shared_ptr<iSharedUserResource> patterned(int32_t w, int32_t h, int32_t frames, int32_t scale)
{
    auto b = std::make_shared<cTamberGUIBitmap>();
    b->image.create(uint32_t(w * scale), uint32_t(h * frames * scale), 0, nullptr, -1, 0);
    uint32_t* p = b->image.getPixels();
    for (int64_t i = 0, n = int64_t(w) * h * frames * scale * scale; i < n; ++i)
        p[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    b->image.setScale(float(scale));
    b->frameCount = frames;
    return std::make_shared<cBenchResource>(b);
}

std::vector<float> editorDrawList(std::vector<std::string>& texts)
{
    std::vector<float> list = {1000, 0, 0, 800, 480, 0, 0, 1, 0x808080}; // background, id 0
    // Four columns by three rows: k = 11 lands at x = 590, y = 320.
    for (int k = 0; k < 12; ++k)
        list.insert(list.end(), {1002, float(20 + (k % 4) * 190), float(60 + (k / 4) * 130), 170, 110, 0x202428, 0.85f,
                                 0, 0});
    // The frame is k * 6, from 0 to 54, so the ten knobs each show a different one of the 64
    // frames.
    for (int k = 0; k < 10; ++k) // knob filmstrip, id 2, frame by value
        list.insert(list.end(), {1000, float(40 + (k % 5) * 150), float(90 + (k / 5) * 200), 64, 64, 2,
                                 float(k * 6 % 64), 1, 0x808080});
    for (int k = 0; k < 20; ++k)
    {
        // The command carries only the length of its string, 16 for "Label 0 -12.5 dB", so strings
        // must be pushed in the order of their commands.
        texts.push_back("Label " + std::to_string(k) + " -12.5 dB");
        list.insert(list.end(), {1001, float(30 + (k % 5) * 150), float(160 + (k / 5) * 70), 120, 16, 0, 0xE0E0E0, 1,
                                 1, 0, float(texts.back().size())});
    }
    list.insert(list.end(), {1011, 700, 120, 40, -135, 45, 0x44CCFF, 1, 6});
    list.insert(list.end(), {1011, 700, 360, 40, -135, 100, 0xFFAA00, 1, 6});
    return list;
}

void BM_DrawListEditorFrame(benchmark::State& state)
{
    const int32_t scale = int32_t(state.range(0));
    cDrawListResources resources;
    resources.retina = scale == 2;
    // Each image is stored as a pair, normal scale first and double scale next, which is why the
    // knob strip has id 2 and not 1.
    resources.bitmaps = {patterned(800, 480, 1, 1), patterned(800, 480, 1, 2), patterned(64, 64, 64, 1),
                         patterned(64, 64, 64, 2)};
    auto font = std::make_shared<cTamberGUIFont>();
    font->font.createBuiltIn(0);
    resources.fonts = {std::make_shared<cBenchResource>(font), std::make_shared<cBenchResource>(font)};
    std::vector<std::string> texts;
    std::vector<float> list = editorDrawList(texts);
    // Taken before the 20 zeros are appended, so the count covers the 445 real entries and not the
    // padding.
    const int32_t count = int32_t(list.size());
    list.resize(list.size() + 20, 0.0f);
    sdBitmap backBuffer;
    backBuffer.create(uint32_t(800 * scale), uint32_t(480 * scale), 0, nullptr, -1, 0);
    backBuffer.setScale(float(scale));
    const cDrawListContext context = resources.context();
    for (auto _ : state)
    {
        drawFromFloatSpec(context, backBuffer, count, list, texts);
        benchmark::DoNotOptimize(backBuffer.getPixels());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(scale == 2 ? "1600x960" : "800x480");
}
BENCHMARK(BM_DrawListEditorFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
} // namespace
