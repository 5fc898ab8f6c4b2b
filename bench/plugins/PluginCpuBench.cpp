// CPU per second of audio of the whole plug-in (client wrapper, instance, engine, chain), against
// the transient designer of Debian's calf-plugins, on the same drum loop in the same run:
// 44.1 kHz stereo, 256-frame blocks, the best of five passes over ten seconds of audio. A JUCE
// plug-in that does nothing (FloorProbe, built beside Brindle) gives the floor of JUCE's client
// wrapper in the same format. The bypass goal is read against a second probe, DelayProbe: the floor
// plus what any plug-in with Brindle's latency must do while bypassed, a stereo delay of that
// latency (a plain ring per channel, run sample by sample as a simple JUCE plug-in would), with the
// same latency reported to the host. It is a reference built here, not a measured product: a
// delay written with block copies would cost less, one with JUCE's interpolating delay class more.
// Brindle with "Attack" 0.7 over ten seconds of digital silence is printed beside bypass: a
// silent bus rests the graph as bypass does.
//
//   brindle_plugin_bench [--benchmark_filter=…]
//
// Each benchmark reports "cpu_ms_per_s" (milliseconds of thread CPU time per second of audio);
// after the run the ratios to the reference are printed, and bypass against the floor plus delay. BM_InterleavedRatios loads the reference
// and every Brindle setting side by side and lets their passes take turns, so that its ratios hold
// on a machine whose load changes during the run; it runs at 44.1 and 96 kHz and in host blocks of
// 32, 256 and 1024 frames, and prints one table of ratios per rate and block size. Without
// calf-plugins the reference is skipped and no ratio is printed.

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

constexpr double kRate = 44100.0; // of the benchmarks that run one plug-in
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

std::string floorBundle()
{
    return juce::File(FLOOR_PROBE_LV2_BINARY).getParentDirectory().getFullPathName().toStdString();
}

std::string delayBundle()
{
    return juce::File(DELAY_PROBE_LV2_BINARY).getParentDirectory().getFullPathName().toStdString();
}

const char* const kBypassName = "Brindle LV2, bypass on";
const char* const kSilenceName = "Brindle LV2, attack 0.7, silence";
const char* const kFloorName = "JUCE floor (FloorProbe LV2)";
const char* const kDelayName = "floor + delay (DelayProbe LV2)";

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The host's rate and block size of a run.
struct cRun
{
    double rate = kRate;
    int block = kBlock;
};

// kSeconds of the drum loop at a rate (made once per rate).
const juce::AudioBuffer<float>& drumLoop(double rate)
{
    static std::map<double, juce::AudioBuffer<float>> loops;
    auto found = loops.find(rate);
    if (found == loops.end())
    {
        found = loops.emplace(rate, juce::AudioBuffer<float>()).first;
        RenderHost::makeSignal("drumloop", 2, static_cast<int>(rate) * kSeconds, rate, found->second);
    }
    return found->second;
}

// As long as the loop, digital silence (a muted drum bus, the gap between songs).
const juce::AudioBuffer<float>& silence(double rate)
{
    static std::map<double, juce::AudioBuffer<float>> quiet;
    auto found = quiet.find(rate);
    if (found == quiet.end())
    {
        found = quiet.emplace(rate, juce::AudioBuffer<float>(2, static_cast<int>(rate) * kSeconds)).first;
        found->second.clear();
    }
    return found->second;
}

// Thread CPU time (seconds) of the plug-in's block calls over one pass of the loop (or of silence).
// The pass is timed as a whole: reading the thread's clock is a system call (some 0.7 µs here), and
// two readings around every block would count about one of them as the plug-in's, as much as a
// whole plug-in's work at 32-frame blocks. The input is copied before the clock starts; each block
// is a view into that copy.
double onePass(juce::AudioPluginInstance& plugin, bool silent = false, cRun run = {})
{
    const auto& loop = silent ? silence(run.rate) : drumLoop(run.rate);
    const int channels = std::max(2, plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> work(channels, loop.getNumSamples());
    work.clear();
    for (int c = 0; c < 2; ++c)
        work.copyFrom(c, 0, loop, c, 0, loop.getNumSamples());
    std::vector<float*> views(static_cast<size_t>(channels));
    juce::MidiBuffer midi;
    const double before = threadSeconds();
    for (int start = 0; start + run.block <= loop.getNumSamples(); start += run.block)
    {
        for (int c = 0; c < channels; ++c)
            views[static_cast<size_t>(c)] = work.getWritePointer(c, start);
        juce::AudioBuffer<float> block(views.data(), channels, run.block);
        midi.clear();
        plugin.processBlock(block, midi);
    }
    return threadSeconds() - before;
}

// Best of kPasses passes, in milliseconds of CPU per second of audio.
double bestMillisecondsPerSecond(juce::AudioPluginInstance& plugin, bool silent = false)
{
    double best = 1e30;
    for (int pass = 0; pass < kPasses; ++pass)
        best = std::min(best, onePass(plugin, silent));
    return best * 1000.0 / kSeconds;
}

// The same figure for several plug-ins whose passes take turns, so that a change of the machine's
// load during the run weighs on all of them alike (the ratios printed at the end come from these).
std::vector<double> interleavedBest(const std::vector<juce::AudioPluginInstance*>& plugins,
                                    const std::vector<bool>& silent, cRun run)
{
    std::vector<double> best(plugins.size(), 1e30);
    for (int pass = 0; pass < 2 * kPasses; ++pass)
        for (size_t k = 0; k < plugins.size(); ++k)
            best[k] = std::min(best[k], onePass(*plugins[k], silent[k], run));
    for (double& figure : best)
        figure = figure * 1000.0 / kSeconds;
    return best;
}

// Loads and prepares a plug-in with its settings; null with the error text in error.
std::unique_ptr<juce::AudioPluginInstance> loadPrepared(const std::string& path, eFormat format, const std::string& uri,
                                                       const std::vector<std::pair<std::string, float>>& settings,
                                                       std::string& error, cRun run = {})
{
    auto plugin = gHost->load(path, format, run.rate, run.block, error, uri);
    if (plugin == nullptr)
        return nullptr;
    for (const auto& [name, value] : settings)
        if (!RenderHost::setParameter(*plugin, name, value))
        {
            error = "no parameter " + name;
            return nullptr;
        }
    RenderHost::setMainLayout(*plugin, 2);
    RenderHost::prepare(*plugin, run.rate, run.block);
    return plugin;
}

void runPlugin(benchmark::State& state, const char* name, const std::string& path, eFormat format, const std::string& uri,
               const std::vector<std::pair<std::string, float>>& settings, bool silent = false)
{
    std::string error;
    auto plugin = loadPrepared(path, format, uri, settings, error);
    if (plugin == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    double figure = 0.0;
    for (auto _ : state)
        figure = bestMillisecondsPerSecond(*plugin, silent);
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
    runPlugin(state, "Brindle LV2, attack 0.7", lv2Bundle(), eFormat::LV2, {}, {{"Attack", 0.7f}});
}

void BM_BrindleLV2Neutral(benchmark::State& state)
{
    runPlugin(state, "Brindle LV2, every macro neutral", lv2Bundle(), eFormat::LV2, {}, {});
}

void BM_BrindleLV2Silence(benchmark::State& state)
{
    runPlugin(state, kSilenceName, lv2Bundle(), eFormat::LV2, {}, {{"Attack", 0.7f}}, true);
}

void BM_BrindleLV2Bypass(benchmark::State& state)
{
    runPlugin(state, "Brindle LV2, bypass on", lv2Bundle(), eFormat::LV2, {}, {{"Bypass", 1.0f}});
}

void BM_FloorProbeLV2(benchmark::State& state)
{
    runPlugin(state, kFloorName, floorBundle(), eFormat::LV2, {}, {});
}

// The delay probe stands for a plug-in with Brindle's latency only while both report the same.
bool sameLatencyAsBrindle(juce::AudioPluginInstance& probe, std::string& error, cRun run = {})
{
    auto brindle = loadPrepared(lv2Bundle(), eFormat::LV2, {}, {}, error, run);
    if (brindle == nullptr)
        return false;
    const int expected = brindle->getLatencySamples();
    brindle->releaseResources();
    if (probe.getLatencySamples() == expected)
        return true;
    error = "the delay probe reports " + std::to_string(probe.getLatencySamples()) + " samples of latency, Brindle " +
            std::to_string(expected);
    return false;
}

void BM_DelayProbeLV2(benchmark::State& state)
{
    std::string error;
    auto probe = loadPrepared(delayBundle(), eFormat::LV2, {}, {}, error);
    if (probe == nullptr || !sameLatencyAsBrindle(*probe, error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    double figure = 0.0;
    for (auto _ : state)
        figure = bestMillisecondsPerSecond(*probe);
    probe->releaseResources();
    state.counters["cpu_ms_per_s"] = figure;
    gBest[kDelayName] = figure;
}

enum class eProbe
{
    none, // Brindle itself
    floor,
    delay,
};
struct cSetting
{
    const char* name;
    eProbe probe;
    std::vector<std::pair<std::string, float>> settings;
    bool silent = false; ///< played digital silence instead of the loop
};
const cSetting kBrindleSettings[] = {
    {"Brindle LV2, attack 0.7", eProbe::none, {{"Attack", 0.7f}}},
    {"Brindle LV2, every macro neutral", eProbe::none, {}},
    {kBypassName, eProbe::none, {{"Bypass", 1.0f}}},
    {kSilenceName, eProbe::none, {{"Attack", 0.7f}}, true},
    {kFloorName, eProbe::floor, {}},
    {kDelayName, eProbe::delay, {}},
};

std::string bundleOf(const cSetting& setting)
{
    switch (setting.probe)
    {
    case eProbe::floor:
        return floorBundle();
    case eProbe::delay:
        return delayBundle();
    case eProbe::none:
        break;
    }
    return lv2Bundle();
}
// Per run (rate, block size): name → ms/s, the reference first.
std::vector<std::pair<cRun, std::vector<std::pair<std::string, double>>>> gInterleaved;

// The reference and every Brindle setting loaded side by side, their passes taking turns; argument 0
// is the rate in hertz, argument 1 the host's block size.
void BM_InterleavedRatios(benchmark::State& state)
{
    if (!juce::File(kReferenceBundle).isDirectory())
    {
        state.SkipWithError("calf-plugins is not installed");
        return;
    }
    const cRun run{static_cast<double>(state.range(0)), static_cast<int>(state.range(1))};
    std::string error;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> owned;
    owned.push_back(loadPrepared(kReferenceBundle, eFormat::LV2, kReferenceUri, {}, error, run));
    for (const cSetting& setting : kBrindleSettings)
        if (owned.back() != nullptr)
        {
            owned.push_back(loadPrepared(bundleOf(setting), eFormat::LV2, {}, setting.settings, error, run));
            if (owned.back() != nullptr && setting.probe == eProbe::delay &&
                !sameLatencyAsBrindle(*owned.back(), error, run))
                owned.back() = nullptr;
        }
    if (owned.back() == nullptr)
    {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<juce::AudioPluginInstance*> plugins;
    for (const auto& plugin : owned)
        plugins.push_back(plugin.get());
    std::vector<bool> silent{false};
    for (const cSetting& setting : kBrindleSettings)
        silent.push_back(setting.silent);
    std::vector<double> figures;
    for (auto _ : state)
        figures = interleavedBest(plugins, silent, run);
    for (const auto& plugin : owned)
        plugin->releaseResources();
    std::vector<std::pair<std::string, double>> table = {{"reference", figures[0]}};
    for (size_t k = 0; k < std::size(kBrindleSettings); ++k)
    {
        table.emplace_back(kBrindleSettings[k].name, figures[k + 1]);
        state.counters[std::string("ratio ") + kBrindleSettings[k].name] = figures[k + 1] / figures[0];
    }
    gInterleaved.emplace_back(run, std::move(table));
}

} // namespace

BENCHMARK(BM_ReferenceTransientDesigner)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Attack07)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Neutral)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Bypass)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrindleLV2Silence)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorProbeLV2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayProbeLV2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterleavedRatios)
    ->ArgsProduct({{44100, 96000}, {32, 256, 1024}})
    ->ArgNames({"rate", "block"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Bypass against the floor and the floor plus the bypass delay, from one set of figures.
void printBypassAgainstProbes(const std::map<std::string, double>& figures)
{
    const auto bypass = figures.find(kBypassName);
    if (bypass == figures.end())
        return;
    for (const char* probe : {kFloorName, kDelayName})
    {
        const auto reference = figures.find(probe);
        if (reference != figures.end() && reference->second > 0.0)
            std::printf("  bypass against %-32s %7.3f ms/s  ratio %.2f\n", probe, reference->second,
                        bypass->second / reference->second);
    }
    const auto silence = figures.find(kSilenceName);
    if (silence != figures.end() && bypass->second > 0.0)
        std::printf("  silence (%.3f ms/s) against bypass: ratio %.2f\n", silence->second,
                    silence->second / bypass->second);
}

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
    if (gBest.count(kBypassName) != 0)
    {
        std::printf("\nBypass (%.3f ms/s) against the probes:\n", gBest[kBypassName]);
        printBypassAgainstProbes(gBest);
    }
    for (const auto& [run, table] : gInterleaved)
    {
        std::printf("\nThe same with the plug-ins' passes taking turns, %.1f kHz, blocks of %d (reference %.3f ms/s):\n",
                    run.rate / 1000.0, run.block, table[0].second);
        for (size_t k = 1; k < table.size(); ++k)
            std::printf("  %-40s %7.3f ms/s  ratio %.2f\n", table[k].first.c_str(), table[k].second,
                        table[k].second / table[0].second);
        printBypassAgainstProbes(std::map<std::string, double>(table.begin() + 1, table.end()));
    }
    delete gHost;
    benchmark::Shutdown();
    return 0;
}
