// The host process's CPU while Brindle's editor is open, as a user's host runs it: the built plug-in loaded through
// JUCE's hosting classes, its editor in a real X window (Xvfb and Mesa under CI), the host's message loop running and
// audio blocks played in real time. Three scenes, each with OpenGL on and off (the marker "Settings/no_opengl.txt"
// in the user data folder switches an editor to drawing through images):
//   closed  the plug-in runs, no editor;
//   idle    the editor is open and nothing moves;
//   knob    the editor is open while the host moves one knob ("Attack") 50 times a second.
//
//   brindle_editor_bench [--benchmark_filter=…]     (needs DISPLAY)
//
// Each benchmark reports "cpu_percent": CPU time of the whole process (every thread: the message thread, the
// OpenGL thread, the driver's own) per second of wall time, in percent of one core. A summary follows the run.
// The user data folder is a temporary one (XDG_DATA_HOME), so the marker never touches the user's own settings.

#include "EditorHost.h"
#include "PluginHost.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace
{
using RenderHost::eFormat;
namespace fs = std::filesystem;

constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr double kSecondsMeasured = 3.0;
constexpr double kKnobStepMs = 20.0;

enum eScene : int64_t
{
    kClosed,
    kIdle,
    kKnob
};

const char* sceneName(int64_t scene)
{
    return scene == kClosed ? "closed" : scene == kIdle ? "idle" : "knob";
}

RenderHost::cPluginHost* gHost = nullptr;
fs::path gDataHome;
// (format, OpenGL, scene) → CPU percent of one core.
std::map<std::tuple<std::string, bool, int64_t>, double> gFigures;

std::string shippedPath(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3:
        return fs::path(BRINDLE_VST3_BINARY).parent_path().parent_path().parent_path().string();
    case eFormat::LV2:
        return fs::path(BRINDLE_LV2_BINARY).parent_path().string();
    case eFormat::VST2:
        return BRINDLE_VST2_BINARY;
    }
    return {};
}

fs::path noOpenGLMarker()
{
    return gDataHome / BRINDLE_PRODUCT_NAME / "-1" / "Settings" / "no_opengl.txt";
}

void setOpenGL(bool on)
{
    std::error_code ignored;
    if (on)
    {
        fs::remove(noOpenGLMarker(), ignored);
        return;
    }
    fs::create_directories(noOpenGLMarker().parent_path());
    std::ofstream(noOpenGLMarker()) << "benchmark";
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/** Runs the host for seconds of wall time: the message loop, an audio block whenever one is due, and in the knob
    scene a triangle sweep of the knob. */
void runHost(juce::AudioPluginInstance& plugin, juce::AudioProcessorParameter* knob, double seconds)
{
    using clock = std::chrono::steady_clock;
    const int channels = std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(std::max(1, channels), kBlock);
    juce::MidiBuffer midi;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    const auto blockPeriod = std::chrono::duration<double>(kBlock / kRate);
    auto nextBlock = start;
    auto nextKnob = start;
    int knobStep = 0;
    while (clock::now() < end)
    {
        RenderHost::runMessageLoop(1);
        for (auto now = clock::now(); now >= nextBlock; nextBlock += std::chrono::duration_cast<clock::duration>(blockPeriod))
        {
            buffer.clear();
            midi.clear();
            plugin.processBlock(buffer, midi);
        }
        if (knob != nullptr && clock::now() >= nextKnob)
        {
            // Up and down over two seconds.
            const int phase = knobStep++ % 100;
            const float value = 0.2f + 0.6f * float(phase < 50 ? phase : 100 - phase) / 50.0f;
            knob->setValueNotifyingHost(value);
            nextKnob += std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::milli>(kKnobStepMs));
        }
    }
}

void BM_EditorCpu(benchmark::State& state)
{
    const auto format = eFormat(state.range(0));
    const bool openGL = state.range(1) != 0;
    const int64_t scene = state.range(2);
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        state.SkipWithError("no display (DISPLAY)");
        return;
    }
    setOpenGL(openGL);
    std::string error;
    auto plugin = gHost->load(shippedPath(format), format, kRate, kBlock, error);
    if (plugin == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    RenderHost::prepare(*plugin, kRate, kBlock);
    juce::AudioProcessorParameter* knob = nullptr;
    if (scene == kKnob)
        knob = RenderHost::findParameter(*plugin, "Attack");
    std::unique_ptr<RenderHost::cEditorWindow> window;
    if (scene != kClosed)
    {
        window = std::make_unique<RenderHost::cEditorWindow>(*plugin);
        if (!window->waitUntilShowing())
        {
            state.SkipWithError("the editor did not show");
            return;
        }
    }
    // The first paints and the script's start-up are not what is measured.
    runHost(*plugin, nullptr, 1.5);
    double percent = 0.0;
    for (auto _ : state)
    {
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        runHost(*plugin, knob, kSecondsMeasured);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        percent = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    }
    state.counters["cpu_percent"] = percent;
    gFigures[{RenderHost::formatName(format), openGL, scene}] = percent;
    if (window != nullptr)
        window->close();
    RenderHost::runMessageLoop(100);
    plugin.reset();
    setOpenGL(true);
}

void editorCpuArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"format", "opengl", "scene"});
    for (const eFormat format : {eFormat::VST3, eFormat::LV2, eFormat::VST2})
        for (const int64_t openGL : {1, 0})
            for (const int64_t scene : {kClosed, kIdle, kKnob})
                b->Args({int64_t(format), openGL, scene});
}

BENCHMARK(BM_EditorCpu)->Apply(editorCpuArguments)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void printSummary()
{
    if (gFigures.empty())
        return;
    std::printf("\nHost process CPU, percent of one core (editor %s):\n", "closed / open and idle / one knob moving");
    std::map<std::pair<std::string, bool>, std::map<int64_t, double>> rows;
    for (const auto& [key, percent] : gFigures)
        rows[{std::get<0>(key), std::get<1>(key)}][std::get<2>(key)] = percent;
    for (const auto& [row, scenes] : rows)
    {
        std::printf("  %-5s OpenGL %-3s", row.first.c_str(), row.second ? "on" : "off");
        for (const int64_t scene : {kClosed, kIdle, kKnob})
        {
            const auto it = scenes.find(scene);
            if (it != scenes.end())
                std::printf("  %s %6.1f %%", sceneName(scene), it->second);
        }
        std::printf("\n");
    }
    for (const auto& [row, scenes] : rows)
        if (row.second && scenes.count(kIdle) != 0)
            if (const auto off = rows.find({row.first, false}); off != rows.end() && off->second.count(kIdle) != 0)
                std::printf("  %-5s idle, OpenGL on against off: %.2f x\n", row.first.c_str(),
                            scenes.at(kIdle) / std::max(0.01, off->second.at(kIdle)));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // A user data folder of the benchmark's own, removed at the end.
    gDataHome = fs::temp_directory_path() / ("brindle-editor-bench-" + std::to_string(::getpid()));
    fs::create_directories(gDataHome);
    setenv("XDG_DATA_HOME", gDataHome.c_str(), 1);
    gHost = new RenderHost::cPluginHost();
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    delete gHost;
    std::error_code ignored;
    fs::remove_all(gDataHome, ignored);
    benchmark::Shutdown();
    return 0;
}
