// renderhost: renders audio through a plug-in binary loaded as a host loads it.
//
//   renderhost --plugin PATH --format vst3|lv2|vst2
//              [--in FILE.wav | --signal sine|impulse|noise|silence|drumloop|kicks [--seconds S] [--channels N]]
//              [--rate HZ] [--block N] [--tail N] [--param NAME=VALUE]...
//              [--load-state FILE] [--save-state FILE] [--out FILE.wav] [--write-in FILE.wav] [--list-params]
//
// Prints the plug-in's name, each parameter set with the plug-in's readout of it,
// its reported latency, and the peak, RMS and crest factor of input and output
// and the output's level against the input. NAME is the name the host shows
// (the plug-in's parameter list, --list-params); VALUE is normalised (0 to 1). The
// output is the raw plug-in output (not shifted by the latency), input length +
// tail samples long; the tail defaults to the reported latency. --write-in saves
// the input as rendered (useful for the generated signals).
//
// Number options are read in the C locale, each one number in its range (a whole one for
// --block, --channels and --tail, 0 to 1 for a --param VALUE); anything else stops the run
// with exit code 2. --load-state takes the plug-in's own state as the
// standalone program saves it, or a state saved by any format (--save-state); after the
// restore each parameter the state holds must show the state's value, or the run stops
// with exit code 2 saying which did not.

#include "PluginHost.h"
#include "SignalFiles.h"

#include "utilities/StringUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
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

// The ranges of the number options.
constexpr double kLowestRate = 8000.0, kHighestRate = 768000.0;
constexpr double kShortestSeconds = 0.001, kLongestSeconds = 600.0;
constexpr int kLargestBlock = 65536;
constexpr int kLongestTail = 10000000;

// Exit codes: a wrong command line, and a number option (or a run) that cannot be done.
constexpr int kUsageExit = 1;
constexpr int kFailureExit = 2;

int usage(const char* problem, int exitCode = kUsageExit)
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
    return exitCode;
}

// What reading the command line found wrong, if anything.
enum class eParse
{
    Ok,
    Usage,
    BadNumber
};

// The text of option's value as one number from lowest to highest, read in the C locale.
bool readNumber(const std::string& option, const std::string& text, double lowest, double highest,
                double& value, std::string& problem)
{
    if (!stringToDouble(text, value) || !std::isfinite(value))
        problem = option + " needs a number, not \"" + text + "\"";
    else if (value < lowest || value > highest)
        problem = option + " " + text + " is out of range (" + formatDoubleC("%g", lowest) + " to " +
                  formatDoubleC("%g", highest) + ")";
    return problem.empty();
}

// The text of option's value as one whole number from lowest to highest.
bool readInteger(const std::string& option, const std::string& text, int lowest, int highest, int& value,
                 std::string& problem)
{
    int32_t whole = 0;
    double exact = 0.0;
    if (!stringToInt(text, whole) || !stringToDouble(text, exact))
        problem = option + " needs a whole number, not \"" + text + "\"";
    // The whole number as written, also beyond 32 bits, against the range.
    else if (exact < lowest || exact > highest)
        problem = option + " " + text + " is out of range (" + std::to_string(lowest) + " to " +
                  std::to_string(highest) + ")";
    else
        value = whole;
    return problem.empty();
}

eParse parse(int argc, char** argv, cOptions& o, std::string& problem)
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
        bool numberRead = true;
        if (a == "--list-params")
            o.listParams = true;
        else if (a == "--plugin" || a == "--format" || a == "--in" || a == "--out" || a == "--write-in" || a == "--signal"
                 || a == "--load-state" || a == "--save-state" || a == "--rate" || a == "--seconds"
                 || a == "--block" || a == "--channels" || a == "--tail" || a == "--param")
        {
            if ((v = next()) == nullptr)
                return eParse::Usage;
            const std::string value = v;
            if (a == "--plugin") o.plugin = value;
            else if (a == "--format") o.format = value;
            else if (a == "--in") o.in = value;
            else if (a == "--out") o.out = value;
            else if (a == "--write-in") o.writeIn = value;
            else if (a == "--signal") o.signal = value;
            else if (a == "--load-state") o.loadState = value;
            else if (a == "--save-state") o.saveState = value;
            else if (a == "--rate") numberRead = readNumber(a, value, kLowestRate, kHighestRate, o.rate, problem);
            else if (a == "--seconds") numberRead = readNumber(a, value, kShortestSeconds, kLongestSeconds, o.seconds, problem);
            else if (a == "--block") numberRead = readInteger(a, value, 1, kLargestBlock, o.block, problem);
            else if (a == "--channels") numberRead = readInteger(a, value, 1, 2, o.channels, problem);
            else if (a == "--tail") numberRead = readInteger(a, value, 0, kLongestTail, o.tail, problem);
            else
            {
                const auto eq = value.rfind('=');
                if (eq == std::string::npos || eq == 0)
                {
                    problem = "--param needs NAME=VALUE: " + value;
                    return eParse::Usage;
                }
                double normalised = 0.0;
                numberRead = readNumber("--param " + value.substr(0, eq), value.substr(eq + 1), 0.0, 1.0,
                                        normalised, problem);
                o.params.emplace_back(value.substr(0, eq), float(normalised));
            }
        }
        else
        {
            problem = "unknown argument " + a;
            return eParse::Usage;
        }
        if (!numberRead)
            return eParse::BadNumber;
    }
    if (o.plugin.empty() || o.format.empty())
    {
        problem = "--plugin and --format are required";
        return eParse::Usage;
    }
    return eParse::Ok;
}

// The readout of a value a parameter holds: its current readout once the host shows the value (an LV2
// host learns it with the next block, and a VST2 host formats no value but the current one).
juce::String readout(const juce::AudioProcessorParameter& parameter, float value)
{
    return parameter.getValue() == value ? parameter.getCurrentValueAsText() : parameter.getText(value, 1024);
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
    switch (parse(argc, argv, o, problem))
    {
    case eParse::Ok: break;
    case eParse::Usage: return usage(problem.c_str());
    case eParse::BadNumber: return usage(problem.c_str(), kFailureExit);
    }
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
        return kFailureExit;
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
            return kFailureExit;
        }
        const auto restore = RenderHost::restoreStateChecked(*plugin, state);
        if (!restore.applied)
        {
            std::fprintf(stderr, "renderhost: state %s did not apply: %s\n", o.loadState.c_str(), restore.problem.c_str());
            return kFailureExit;
        }
        std::printf("state restored from %s (%zu bytes)\n", o.loadState.c_str(), state.getSize());
        for (const auto& restored : restore.values)
            std::printf("state value: %s = %.6g (%s: %s)\n", restored.key.c_str(), restored.value,
                        restored.parameter->getName(1024).toRawUTF8(),
                        readout(*restored.parameter, restored.value).toRawUTF8());
    }
    for (const auto& [name, value] : o.params)
    {
        if (!RenderHost::setParameter(*plugin, name, value))
        {
            std::fprintf(stderr, "renderhost: no parameter named \"%s\"\n", name.c_str());
            return kFailureExit;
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
            return kFailureExit;
        }
        std::printf("state saved to %s (%zu bytes)\n", o.saveState.c_str(), state.getSize());
    }
    if (!o.writeIn.empty())
    {
        if (!RenderHost::writeWav(o.writeIn, input, rate, problem))
        {
            std::fprintf(stderr, "renderhost: %s\n", problem.c_str());
            return kFailureExit;
        }
        std::printf("wrote %s (input, %d channels, %d frames)\n", o.writeIn.c_str(), input.getNumChannels(),
                    input.getNumSamples());
    }
    if (!o.out.empty())
    {
        if (!RenderHost::writeWav(o.out, output, rate, problem))
        {
            std::fprintf(stderr, "renderhost: %s\n", problem.c_str());
            return kFailureExit;
        }
        std::printf("wrote %s (%d channels, %d frames)\n", o.out.c_str(), output.getNumChannels(), output.getNumSamples());
    }
    return 0;
}
