// CPU per second of audio of the whole plug-in (client wrapper, instance, engine, chain), against
// the transient designer of Debian's calf-plugins, on the same drum loop in the same run:
// 44.1 kHz stereo, 256-frame blocks, the best of five passes over ten seconds of audio.
//
//   brindle_plugin_bench [--benchmark_filter=…]
//
// Each benchmark reports "cpu_ms_per_s" (milliseconds of thread CPU time per second of audio);
// after the run the ratios to the reference are printed. Without calf-plugins the reference is
// skipped and no ratio is printed.

#include "PluginHost.h"
#include "SignalFiles.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using RenderHost::eFormat;

constexpr double kRate = 44100.0;
constexpr int kBlock = 256;
constexpr int kSeconds = 10;
constexpr int kPasses = 5;

const char* const kReferenceBundle = "/usr/lib/lv2/calf.lv2";
const char* const kReferenceUri = "http://calf.sourceforge.net/plugins/TransientDesigner";

RenderHost::cPluginHost* gHost = nullptr;
std::map<std::string, double> gBest; // benchmark name → best ms of CPU per second of audio

std::string lv2Bundle()
{
    return juce::File(BRINDLE_LV2_BINARY).getParentDirectory().getFullPathName().toStdString();
}

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const juce::AudioBuffer<float>& drumLoop()
{
    static const juce::AudioBuffer<float> loop = [] {
        juce::AudioBuffer<float> buffer;
        RenderHost::makeSignal("drumloop", 2, static_cast<int>(kRate) * kSeconds, kRate, buffer);
        return buffer;
    }();
    return loop;
}

// Best of kPasses passes: thread CPU time of the plug-in's block calls over the loop.
double bestMillisecondsPerSecond(juce::AudioPluginInstance& plugin)
{
    const auto& loop = drumLoop();
    juce::AudioBuffer<float> block(std::max(2, plugin.getTotalNumOutputChannels()), kBlock);
    juce::MidiBuffer midi;
    double best = 1e30;
    for (int pass = 0; pass < kPasses; ++pass)
    {
        double spent = 0.0;
        for (int start = 0; start + kBlock <= loop.getNumSamples(); start += kBlock)
        {
            for (int c = 0; c < 2; ++c)
                block.copyFrom(c, 0, loop, c, start, kBlock);
            midi.clear();
            const double before = threadSeconds();
            plugin.processBlock(block, midi);
            spent += threadSeconds() - before;
        }
        best = std::min(best, spent);
    }
    return best * 1000.0 / kSeconds;
}

void runPlugin(benchmark::State& state, const char* name, const std::string& path, eFormat format, const std::string& uri,
               const std::vector<std::pair<std::string, float>>& settings)
{
    std::string error;
    auto plugin = gHost->load(path, format, kRate, kBlock, error, uri);
    if (plugin == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    for (const auto& [name, value] : settings)
        if (!RenderHost::setParameter(*plugin, name, value))
        {
            state.SkipWithError(("no parameter " + name).c_str());
            return;
        }
    RenderHost::setMainLayout(*plugin, 2);
    RenderHost::prepare(*plugin, kRate, kBlock);
    double figure = 0.0;
    for (auto _ : state)
        figure = bestMillisecondsPerSecond(*plugin);
    plugin->releaseResources();
    state.counters["cpu_ms_per_s"] = figure;
    gBest[name] = figure;
}

void BM_ReferenceTransientDesigner(benchmark::State& state)
{
    if (!juce::File(kReferenceBundle).isDirectory())
    {
        state.SkipWithError("calf-plugins is not installed");
        return;
    }
    runPlugin(state, "reference", kReferenceBundle, eFormat::LV2, kReferenceUri, {});
}

void BM_BrindleLV2Attack07(benchmark::State& state)
{
    runPlugin(state, "Brindle LV2, attack 0.7", lv2Bundle(), eFormat::LV2, {}, {{"sfx_Attack", 0.7f}});
}

void BM_BrindleLV2Neutral(benchmark::State& state)
{
    runPlugin(state, "Brindle LV2, every macro neutral", lv2Bundle(), eFormat::LV2, {}, {});
}

void BM_BrindleLV2Bypass(benchmark::State& state)
{
    runPlugin(state, "Brindle LV2, bypass on", lv2Bundle(), eFormat::LV2, {}, {{"sfx_Bypass", 1.0f}});
}

} // namespace

BENCHMARK(BM_ReferenceTransientDesigner)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Attack07)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Neutral)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Bypass)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    gHost = new RenderHost::cPluginHost();
    benchmark::RunSpecifiedBenchmarks();
    const auto reference = gBest.find("reference");
    if (reference != gBest.end() && reference->second > 0.0)
    {
        std::printf("\nCPU per second of audio, against the reference transient designer (%.3f ms/s):\n",
                    reference->second);
        for (const auto& [name, figure] : gBest)
            if (name != reference->first)
                std::printf("  %-40s %7.3f ms/s  ratio %.2f\n", name.c_str(), figure, figure / reference->second);
    }
    delete gHost;
    benchmark::Shutdown();
    return 0;
}
