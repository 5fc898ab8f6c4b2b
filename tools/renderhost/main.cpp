// renderhost: renders audio through a plug-in binary loaded as a host loads it.
//
//   renderhost --plugin PATH --format vst3|lv2|vst2
//              [--in FILE.wav | --signal sine|impulse|noise|silence|drumloop|kicks [--seconds S] [--channels N]]
//              [--rate HZ] [--block N] [--tail N] [--param NAME=VALUE]...
//              [--load-state FILE] [--save-state FILE] [--out FILE.wav] [--write-in FILE.wav] [--list-params]
//
// Prints the plug-in's name, each parameter set with the plug-in's readout of it,
// its reported latency, and the peak, RMS and crest factor of input and output
// and the output's level against the input. VALUE is normalised (0 to 1). The
// output is the raw plug-in output (not shifted by the latency), input length +
// tail samples long; the tail defaults to the reported latency. --write-in saves
// the input as rendered (useful for the generated signals).

#include "PluginHost.h"
#include "SignalFiles.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
struct cOptions
{
    std::string plugin, format, in, out, writeIn, signal = "sine", loadState, saveState;
    double rate = 0.0, seconds = 2.0;
    int block = 512, channels = 2, tail = -1;
    bool listParams = false;
    std::vector<std::pair<std::string, float>> params;
};

int usage(const char* problem)
{
    std::fprintf(stderr,
                 "renderhost: %s\n"
                 "usage: renderhost --plugin PATH --format vst3|lv2|vst2\n"
                 "                  [--in FILE.wav | --signal sine|impulse|noise|silence|drumloop|kicks\n"
                 "                   [--seconds S] [--channels N]]\n"
                 "                  [--rate HZ] [--block N] [--tail N] [--param NAME=VALUE]...\n"
                 "                  [--load-state FILE] [--save-state FILE] [--out FILE.wav] [--write-in FILE.wav]\n"
                 "                  [--list-params]\n",
                 problem);
    return 1;
}

bool parse(int argc, char** argv, cOptions& o, std::string& problem)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc)
            {
                problem = "missing value after " + a;
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--list-params")
            o.listParams = true;
        else if (a == "--plugin" || a == "--format" || a == "--in" || a == "--out" || a == "--write-in" || a == "--signal"
                 || a == "--load-state" || a == "--save-state" || a == "--rate" || a == "--seconds"
                 || a == "--block" || a == "--channels" || a == "--tail" || a == "--param")
        {
            if ((v = next()) == nullptr)
                return false;
            const std::string value = v;
            if (a == "--plugin") o.plugin = value;
            else if (a == "--format") o.format = value;
            else if (a == "--in") o.in = value;
            else if (a == "--out") o.out = value;
            else if (a == "--write-in") o.writeIn = value;
            else if (a == "--signal") o.signal = value;
            else if (a == "--load-state") o.loadState = value;
            else if (a == "--save-state") o.saveState = value;
            else if (a == "--rate") o.rate = std::atof(v);
            else if (a == "--seconds") o.seconds = std::atof(v);
            else if (a == "--block") o.block = std::atoi(v);
            else if (a == "--channels") o.channels = std::atoi(v);
            else if (a == "--tail") o.tail = std::atoi(v);
            else
            {
                const auto eq = value.rfind('=');
                if (eq == std::string::npos || eq == 0)
                {
                    problem = "--param needs NAME=VALUE: " + value;
                    return false;
                }
                o.params.emplace_back(value.substr(0, eq), float(std::atof(value.c_str() + eq + 1)));
            }
        }
        else
        {
            problem = "unknown argument " + a;
            return false;
        }
    }
    if (o.plugin.empty() || o.format.empty())
        problem = "--plugin and --format are required";
    else if (o.block < 1 || o.channels < 1 || o.channels > 2 || o.seconds <= 0.0 || o.rate < 0.0)
        problem = "block, channels (1 or 2), seconds and rate must be positive";
    return problem.empty();
}

void printLevels(const char* what, const RenderHost::cLevels& levels)
{
    const double crest = RenderHost::toDecibels(levels.peak) - RenderHost::toDecibels(levels.rms);
    std::printf("%s: peak %.6f (%.2f dBFS), RMS %.6f (%.2f dBFS), crest factor %.2f dB\n", what, levels.peak,
                RenderHost::toDecibels(levels.peak), levels.rms, RenderHost::toDecibels(levels.rms),
                levels.rms > 0.0f ? crest : 0.0);
}
} // namespace

int main(int argc, char** argv)
{
    cOptions o;
    std::string problem;
    if (!parse(argc, argv, o, problem))
        return usage(problem.c_str());
    const auto format = RenderHost::parseFormat(o.format);
    if (!format)
        return usage(("unknown format " + o.format).c_str());

    juce::AudioBuffer<float> input;
    double rate = o.rate > 0.0 ? o.rate : 44100.0;
    if (!o.in.empty())
    {
        double fileRate = 0.0;
        if (!RenderHost::readWav(o.in, input, fileRate, problem))
            return usage(problem.c_str());
        if (o.rate > 0.0 && o.rate != fileRate)
            return usage("--rate differs from the input file's rate (no resampling)");
        rate = fileRate;
    }
    else if (!RenderHost::makeSignal(o.signal, o.channels, int(o.seconds * rate), rate, input))
        return usage(("unknown signal " + o.signal).c_str());

    RenderHost::cPluginHost host;
    auto plugin = host.load(o.plugin, *format, rate, o.block, problem);
    if (plugin == nullptr)
    {
        std::fprintf(stderr, "renderhost: %s\n", problem.c_str());
        return 2;
    }
    std::printf("plug-in: %s (%s) %s\n", plugin->getName().toRawUTF8(), RenderHost::formatName(*format),
                o.plugin.c_str());

    if (o.listParams)
        for (const auto& name : RenderHost::parameterNames(*plugin))
            if (auto* parameter = RenderHost::findParameter(*plugin, name))
                std::printf("param: %s = %.6g (%s)\n", name.c_str(), parameter->getValue(),
                            parameter->getCurrentValueAsText().toRawUTF8());

    if (input.getNumChannels() <= 2 && !RenderHost::setMainLayout(*plugin, input.getNumChannels()))
        std::printf("note: the plug-in refuses %d input channel(s); using its own layout\n", input.getNumChannels());

    if (!o.loadState.empty())
    {
        juce::MemoryBlock state;
        if (!juce::File::getCurrentWorkingDirectory().getChildFile(o.loadState).loadFileAsData(state))
        {
            std::fprintf(stderr, "renderhost: cannot read state %s\n", o.loadState.c_str());
            return 2;
        }
        RenderHost::restoreState(*plugin, state);
        std::printf("state restored from %s (%zu bytes)\n", o.loadState.c_str(), state.getSize());
    }
    for (const auto& [name, value] : o.params)
    {
        if (!RenderHost::setParameter(*plugin, name, value))
        {
            std::fprintf(stderr, "renderhost: no parameter named \"%s\"\n", name.c_str());
            return 2;
        }
        std::printf("param set: %s = %.6g (%s)\n", name.c_str(), value,
                    RenderHost::findParameter(*plugin, name)->getCurrentValueAsText().toRawUTF8());
    }

    RenderHost::prepare(*plugin, rate, o.block);
    const int latency = plugin->getLatencySamples();
    std::printf("sample rate %.0f Hz, block %d, latency %d samples (%.2f ms)\n", rate, o.block, latency,
                1000.0 * latency / rate);

    const auto output = RenderHost::render(*plugin, input, o.block, o.tail >= 0 ? o.tail : latency);
    plugin->releaseResources();

    const auto levelsIn = RenderHost::measureLevels(input);
    const auto levelsOut = RenderHost::measureLevels(output);
    printLevels("in ", levelsIn);
    printLevels("out", levelsOut);
    if (levelsIn.rms > 0.0f && levelsOut.rms > 0.0f)
        std::printf("out vs in: peak %+.2f dB, RMS %+.2f dB\n",
                    RenderHost::toDecibels(levelsOut.peak) - RenderHost::toDecibels(levelsIn.peak),
                    RenderHost::toDecibels(levelsOut.rms) - RenderHost::toDecibels(levelsIn.rms));

    if (!o.saveState.empty())
    {
        const auto state = RenderHost::saveState(*plugin);
        if (!juce::File::getCurrentWorkingDirectory().getChildFile(o.saveState).replaceWithData(state.getData(), state.getSize()))
        {
            std::fprintf(stderr, "renderhost: cannot write state %s\n", o.saveState.c_str());
            return 2;
        }
        std::printf("state saved to %s (%zu bytes)\n", o.saveState.c_str(), state.getSize());
    }
    if (!o.writeIn.empty())
    {
        if (!RenderHost::writeWav(o.writeIn, input, rate, problem))
        {
            std::fprintf(stderr, "renderhost: %s\n", problem.c_str());
            return 2;
        }
        std::printf("wrote %s (input, %d channels, %d frames)\n", o.writeIn.c_str(), input.getNumChannels(),
                    input.getNumSamples());
    }
    if (!o.out.empty())
    {
        if (!RenderHost::writeWav(o.out, output, rate, problem))
        {
            std::fprintf(stderr, "renderhost: %s\n", problem.c_str());
            return 2;
        }
        std::printf("wrote %s (%d channels, %d frames)\n", o.out.c_str(), output.getNumChannels(), output.getNumSamples());
    }
    return 0;
}
