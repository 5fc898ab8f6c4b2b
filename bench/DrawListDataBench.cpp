/*
 * Fills a store with synthetic meter, sample and note data, builds a draw list that refers to it
 * by id, and times drawing that list. The path from list to value has two steps for the meters:
 * the list holds the id of a string key, whose bytes are an array of ids of float keys. Peaks,
 * transients and notes take one step, their records lying directly in the string's bytes. One
 * frame is drawn before counting starts, so the allocation figure describes the steady state.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/utilities/AllocationCounter.h"
#include "imaging/Bitmap.h"
#include "platform/model/Model.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/DrawListStoreData.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/samples/TransientRecord.h"

// One frame of a meter panel drawn from store data on an 800 × 480 back buffer:
// a 128-bin heat strip and 64 spectrum bars, a 400-column level history with
// markers and a second one as traces, two goniometer rings of 512 points, a
// sample's 800 peaks with 16 transients and their details, a musical grid, 32
// bars and a take of 64 notes. Frames per second, and the allocations per frame
// after the first (the buffers the records read into are kept per thread).
namespace
{
class cDataBenchResource : public iSharedUserResource
{
public:
    explicit cDataBenchResource(std::shared_ptr<iUserResourceBase> object) : object(std::move(object)) {}
    std::shared_ptr<iUserResourceBase> acquire(bool) override { return object; }
    void unload() override {}
    const char* getKey() override { return "bench"; }

private:
    std::shared_ptr<iUserResourceBase> object;
};

// Owns the store, the fonts and the list that points into the store, so it must outlive the
// drawing.
struct cMeterPanel
{
    cDrawListResources resources;
    std::vector<float> list;

    // Creates n float keys named name_0, name_1 and so on, sets each from value(k), and stores
    // their ids as one byte string whose id is returned. The leading slots come before the value
    // ids and hold -1, except that with three of them the last holds the id of a ".pos" key. For
    // example, "levels" with 401 values and 3 leading slots gives 404 ids, or 1616 bytes.
    int32_t floats(const std::string& name, size_t n, size_t leading, float (*value)(size_t))
    {
        Model::iStore& s = *resources.store;
        std::vector<int32_t> ids(leading, -1);
        if (leading == 3)
            ids[2] = s.create((name + ".pos").c_str(), Model::kTypeFloat);
        for (size_t k = 0; k < n; ++k)
        {
            const int32_t id = s.create((name + "_" + std::to_string(k)).c_str(), Model::kTypeFloat);
            s.setFloat(id, value(k));
            ids.push_back(id);
        }
        return bytes(name, ids);
    }
    // Stores the vector's raw memory, so T must be plain data without pointers. The length is
    // passed explicitly because the bytes may contain zeros, which would end an ordinary C string
    // early.
    template <typename T>
    int32_t bytes(const std::string& name, const std::vector<T>& values)
    {
        const int32_t id = resources.store->create(name.c_str(), Model::kTypeString);
        resources.store->setString(id, reinterpret_cast<const char*>(values.data()), int(values.size() * sizeof(T)));
        return id;
    }

    cMeterPanel()
    {
        // The store has to exist before the first call of floats or bytes, since both create their
        // keys in it.
        resources.store = Model::createStore(8192);
        auto font = std::make_shared<cTamberGUIFont>();
        font->font.createBuiltIn(0);
        resources.fonts = {std::make_shared<cDataBenchResource>(font), std::make_shared<cDataBenchResource>(font)};

        const auto wave = [](size_t k) { return 0.5f + 0.5f * std::sin(float(k) * 0.05f); };
        const int32_t heat = floats("heat", 128, 2, wave);
        const int32_t bars = floats("bars", 64, 2, wave);
        const int32_t levels = floats("levels", 401, 3, wave);
        const int32_t levelsB = floats("levelsB", 401, 3, wave);
        // Every fiftieth value is set, from k = 0 to k = 400, which makes nine markers.
        const int32_t markers = floats("markers", 401, 3, [](size_t k) { return k % 50 == 0 ? 3.5f : 0.0f; });
        const int32_t gonioA = floats("gonioA", 512, 0, wave);
        const int32_t gonioB = floats("gonioB", 512, 0, wave);
        std::vector<float> peaks(800);
        for (size_t k = 0; k < peaks.size(); ++k)
            peaks[k] = wave(k);
        const int32_t peakList = bytes("peaks", peaks);
        std::vector<cTransientRecord> transients(16);
        for (size_t k = 0; k < transients.size(); ++k)
        {
            cTransientRecord& t = transients[k];
            // Spreads the 16 transients evenly over the sample, from 0 to 0.9375.
            t.samplePosFrac = double(k) / 16.0;
            t.transVal = t.peakVal = t.fpEnergy = 1.0f;
            t.spectralCentroid = float(k + 1);
            for (float& f : t.fingerPrint)
                f = 0.5f;
        }
        const int32_t transientList = bytes("transients", transients);
        std::vector<uint8_t> take;
        for (int32_t k = 0; k < 64; ++k)
        {
            // Each event takes 8 bytes, with the time in the first four, low byte first. The last
            // time is 63 * 120 = 7560, or 0x1D88, so two bytes are enough and the upper two stay
            // zero. The fifth byte, 0x90, is a MIDI note-on, followed by the note, 36 to 75, and
            // velocity 100.
            const int32_t time = k * 120;
            const uint8_t event[8] = {uint8_t(time), uint8_t(time >> 8), 0, 0, 0x90, uint8_t(36 + k % 40), 100, 0};
            take.insert(take.end(), event, event + 8);
        }
        const int32_t takeList = bytes("take", take);

        // Store ids are written as floats, which are exact for whole numbers up to 2^24. The
        // second 1017 command has -1 where the first passes the markers id. Command 1014 must stay
        // last, because its 32 bars take their values from the pairs appended below.
        list = {1018, 0, 0, 512, 40, float(heat), 128, 0, 2, 0,
                1018, 0, 50, 512, 80, float(bars), 64, 1, 1, 0x40C0FF,
                1017, 0, 140, 400, 100, 0xFFFFFF, 0.8f, float(levels), float(levelsB), 0, 0x00FF00, float(markers),
                -1, 1, -60, 0.4f, 2, 1, -1,
                1017, 0, 250, 400, 100, 0xFFFFFF, 0.8f, float(levels), float(levelsB), 8, 0x00FF00, -1,
                -1, 0, -60, 0.5f, 0, 1, -1,
                1020, 560, 20, 200, 200, 1.5f, 0xFF00FF, 0.7f, float(gonioA), float(gonioB), 512, 1,
                1019, 0, 360, 800, 100, 0xC0C0C0, 1, 0xFF4040, 1, float(peakList), float(transientList), 0, 0, 0, 1,
                0, 0, 0,
                1016, 420, 140, 380, 100, 0x606060, 1, 4, 0.6f, 16,
                1015, 420, 250, 380, 100, 0xFFFFFF, 1, 1, float(takeList), 0, 6,
                1014, 560, 240, 200, 100, 0x40FF40, 1, 32, 4};
        // Adds 32 pairs, 64 floats in all. The first of each pair climbs from 0 to 60 in steps of
        // 10 and then starts over.
        for (int32_t k = 0; k < 32; ++k)
            list.insert(list.end(), {float(k % 7) * 10.0f, 100.0f});
    }
};

void BM_DrawListDataMeterPanel(benchmark::State& state)
{
    cMeterPanel panel;
    // The size is read before the spare entries are added, so the padding is not counted as part
    // of the list.
    const int32_t count = int32_t(panel.list.size());
    panel.list.resize(panel.list.size() + kSpareEntries, 0.0f);
    sdBitmap backBuffer;
    backBuffer.create(800, 480, 0, nullptr, -1, 0);
    const cDrawListContext context = panel.resources.context();
    // Without this frame, the first growth of the reused buffers would be counted and spread over
    // the iterations.
    drawFromFloatSpec(context, backBuffer, count, panel.list, {});
    const cAllocationCountScope counted;
    for (auto _ : state)
    {
        drawFromFloatSpec(context, backBuffer, count, panel.list, {});
        benchmark::DoNotOptimize(backBuffer.getPixels());
    }
    // Read before the counters are filled in, because adding entries to that map allocates too.
    const double allocations = double(counted.count());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations"] = allocations / double(state.iterations());
}
BENCHMARK(BM_DrawListDataMeterPanel)->Unit(benchmark::kMillisecond);
} // namespace
