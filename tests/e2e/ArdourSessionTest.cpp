// Brindle in Ardour, headless: Debian's Ardour session tool (ardour7-lua, on the dummy audio
// backend) builds a session with one stereo drum track and Brindle on it, in each format, and
// Ardour's own exporter renders it. Ardour embeds a Lua of its own and exports its symbols: the
// plug-in must live beside it. Driven through tests/e2e/ardour/BrindleSession.lua.

#include "DrumMeasures.h"
#include "PluginHost.h"
#include "SignalFiles.h"
#include "StateEnvelope.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>

namespace
{
namespace fs = std::filesystem;
using RenderHost::eFormat;

constexpr double kRate = 44100.0;
// The drums start after a second of silence: Ardour begins an export with a short fade and feeds
// a latent plug-in no pre-roll at the session's start, which the silence absorbs for both the
// session with the plug-in and the one without.
constexpr int kLeadIn = 44100;

// Ardour's number for each plug-in format (ARDOUR::PluginType).
int ardourPluginType(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3:
        return 7;
    case eFormat::LV2:
        return 2;
    case eFormat::VST2:
        return 4;
    }
    return -1;
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// What a command printed on both streams, and whether it ran out of time.
struct cRun
{
    std::string output;
    bool timedOut = false;
};

// Runs a command line for 90 seconds at most. The output goes through a file, not a pipe: a
// helper process Ardour leaves running must not hold the test until it ends.
cRun run(const std::string& command)
{
    const fs::path log = fs::temp_directory_path() / ("brindle-ardour-run-" + std::to_string(getpid()) + ".txt");
    const int status = std::system(("timeout -k 10 90 env " + command + " > " + quoted(log.string()) + " 2>&1").c_str());
    std::ifstream file(log);
    cRun result{std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>())};
    fs::remove(log);
    result.timedOut = WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137);
    if (status != 0)
        result.output += "\n(exit status " + std::to_string(status) + ")";
    return result;
}

// Runs an Ardour tool on the session in `folder`, once more from the same session files when the
// first run stalls: Ardour's own engine now and then hangs at the start of a transport change on
// a loaded machine (its butler and process threads waiting on each other, no plug-in code on
// any stack), which says nothing about the plug-in. With `noPluginCode` (a step that never loads
// the plug-in) any failure is Ardour's own too (on a loaded machine its recording now and then
// files no region, or the tool crashes) and is run again the same way; where the plug-in is
// loaded only a stall is.
std::string runOnSession(const std::string& command, const fs::path& folder, bool noPluginCode = false)
{
    const fs::path saved = folder.string() + ".before";
    fs::remove_all(saved);
    if (fs::exists(folder))
        fs::copy(folder, saved, fs::copy_options::recursive);
    cRun result = run(command);
    if (result.timedOut || (noPluginCode && result.output.find("STEP DONE") == std::string::npos))
    {
        fs::remove_all(folder);
        if (fs::exists(saved))
            fs::rename(saved, folder);
        const std::string first = result.output;
        result = run(command);
        result.output = "(first run stalled or failed:)\n" + first + "\n(second run:)\n" + result.output;
    }
    fs::remove_all(saved);
    return result.output;
}

fs::path vst3Bundle()
{
    return fs::path(BRINDLE_VST3_BINARY).parent_path().parent_path().parent_path();
}

// Ardour's plug-in caches and settings, and the plug-in's own folders, stay in `root`; the plug-in search paths
// hold only the binaries under test; the session script works on `root`/session.
void isolateIn(const fs::path& root)
{
    for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(variable, (root / variable).c_str(), 1);
    setenv("LV2_PATH", fs::path(BRINDLE_LV2_BINARY).parent_path().parent_path().c_str(), 1);
    setenv("VST3_PATH", vst3Bundle().parent_path().c_str(), 1);
    setenv("LXVST_PATH", fs::path(BRINDLE_VST2_BINARY).parent_path().c_str(), 1);
    setenv("VST_PATH", fs::path(BRINDLE_VST2_BINARY).parent_path().c_str(), 1);
    setenv("BRINDLE_DIR", (root / "session").c_str(), 1);
    setenv("BRINDLE_NAME", "session", 1);
}

// One step of the session script on `root`/session; what the tool printed ("STEP DONE" last when the step ran to
// its end). HOME is `root`/home: what Ardour writes there (LV2 presets) stays in it.
std::string sessionStep(const fs::path& root, const std::string& name, const std::map<std::string, std::string>& settings)
{
    std::string command = "HOME=" + quoted((root / "home").string()) + " BRINDLE_STEP=" + name;
    for (const auto& [key, value] : settings)
        command += " " + key + "=" + quoted(value);
    return runOnSession(command + " " + quoted(ARDOUR_LUA_PROGRAM) + " " + quoted(BRINDLE_ARDOUR_SCRIPT), root / "session",
                        name == "record");
}

// Every case starts from a session with one stereo track holding a recorded region of four seconds. Recording it
// takes Ardour several seconds of real time, so a test run records it once (`--record-session-template`, the
// fixture CTest runs first) into the folder this variable names, and each case copies it; a case run without it
// records its own.
constexpr const char* kSessionTemplateVariable = "BRINDLE_ARDOUR_SESSION_TEMPLATE";
const std::map<std::string, std::string> kRecording{{"BRINDLE_SECONDS", "4"}};

bool recordSessionTemplate(const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    isolateIn(folder);
    const std::string output = sessionStep(folder, "record", kRecording);
    if (output.find("STEP DONE") != std::string::npos && fs::exists(folder / "session"))
        return true;
    std::fprintf(stderr, "recording the session failed:\n%s\n", output.c_str());
    fs::remove_all(folder);
    return false;
}

class ArdourSessionTest : public ::testing::TestWithParam<eFormat>
{
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("brindle-ardour-" + std::string(RenderHost::formatName(GetParam())) + "-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        isolateIn(root);
        // Ardour knows VST plug-ins from its scanners' caches only.
        const std::string scanners = "LD_LIBRARY_PATH=" + quoted(ARDOUR_LIBRARY_DIR) + " ";
        if (GetParam() == eFormat::VST3)
            run(scanners + quoted(ARDOUR_VST3_SCANNER) + " -f -q " + quoted(vst3Bundle().string()));
        if (GetParam() == eFormat::VST2)
            run(scanners + quoted(ARDOUR_VST2_SCANNER) + " -f -q " + quoted(BRINDLE_VST2_BINARY));
    }

    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(root);
    }

    // One step of the session script; fails the test unless the step ran to its end.
    std::string step(const std::string& name, const std::map<std::string, std::string>& settings = {})
    {
        const std::string output = sessionStep(root, name, settings);
        EXPECT_NE(output.find("STEP DONE"), std::string::npos) << name << ":\n" << output;
        return output;
    }

    // A session whose drum track plays `kind` (a render-host signal) for three seconds after the lead-in.
    juce::AudioBuffer<float> sessionPlaying(const std::string& kind)
    {
        const char* sessionTemplate = std::getenv(kSessionTemplateVariable);
        if (sessionTemplate != nullptr && fs::exists(fs::path(sessionTemplate) / "session"))
            fs::copy(fs::path(sessionTemplate) / "session", root / "session", fs::copy_options::recursive);
        else
            step("record", kRecording);
        // The recording made one region over two mono files; the test's signal takes their place.
        fs::path left, right;
        for (const auto& entry : fs::recursive_directory_iterator(root / "session" / "interchange"))
        {
            const std::string file = entry.path().filename().string();
            if (file.ends_with("%L.wav"))
                left = entry.path();
            if (file.ends_with("%R.wav"))
                right = entry.path();
        }
        juce::AudioBuffer<float> recorded, signal;
        double rate = 0.0;
        std::string error;
        if (left.empty() || right.empty() || !RenderHost::readWav(left.string(), recorded, rate, error))
        {
            ADD_FAILURE() << "no recorded region files " << error;
            return signal;
        }
        if (recorded.getNumSamples() <= kLeadIn)
        {
            ADD_FAILURE() << "the recorded region is " << recorded.getNumSamples() << " samples long";
            return signal;
        }
        juce::AudioBuffer<float> drums;
        EXPECT_TRUE(RenderHost::makeSignal(kind, 2, recorded.getNumSamples() - kLeadIn, kRate, drums));
        signal.setSize(2, recorded.getNumSamples());
        signal.clear();
        for (int c = 0; c < 2; ++c)
            signal.copyFrom(c, kLeadIn, drums, c, 0, drums.getNumSamples());
        for (int c = 0; c < 2; ++c)
        {
            juce::AudioBuffer<float> channel(1, signal.getNumSamples());
            channel.copyFrom(0, 0, signal, c, 0, signal.getNumSamples());
            EXPECT_TRUE(RenderHost::writeWav((c == 0 ? left : right).string(), channel, kRate, error)) << error;
        }
        return signal;
    }

    // Brindle first on the drum track with parameters ("name=value;..." by the names Ardour shows, in each
    // control's units) set through the controls Ardour offers; what the insert step printed.
    std::string insertBrindle(const std::string& parameters)
    {
        const std::string output =
            step("insert", {{"BRINDLE_TYPE", std::to_string(ardourPluginType(GetParam()))}, {"BRINDLE_PARAMS", parameters}});
        EXPECT_NE(output.find("LATENCY 416"), std::string::npos) << output;
        return output;
    }

    // The texts of the plug-in's state blob ("TAMB", then NUL-terminated keys and values) in the LV2 preset a
    // step saved as `name` under HOME.
    std::map<std::string, std::string> presetState(const std::string& name)
    {
        for (const auto& entry : fs::recursive_directory_iterator(root / "home"))
        {
            if (entry.path().extension() != ".ttl" || entry.path().filename() == "manifest.ttl" ||
                entry.path().parent_path().filename().string().find(name) == std::string::npos)
                continue;
            juce::MemoryBlock turtle;
            if (!juce::File(entry.path().string()).loadFileAsData(turtle))
                continue;
            const std::string blob = RenderHost::innerStateBlob(turtle);
            if (blob.empty())
                continue;
            std::map<std::string, std::string> texts;
            for (size_t at = 4; at < blob.size();)
            {
                const size_t keyEnd = blob.find('\0', at);
                const size_t valueEnd = keyEnd == std::string::npos ? keyEnd : blob.find('\0', keyEnd + 1);
                if (valueEnd == std::string::npos)
                    break;
                texts[blob.substr(at, keyEnd - at)] = blob.substr(keyEnd + 1, valueEnd - keyEnd - 1);
                at = valueEnd + 1;
            }
            return texts;
        }
        ADD_FAILURE() << "no preset " << name << " holding the plug-in's state under " << (root / "home");
        return {};
    }

    // One run of Ardour's exporter over the session range, as 32-bit float.
    juce::AudioBuffer<float> exportedOnce(const std::string& name)
    {
        const fs::path file = root / (name + ".wav");
        juce::AudioBuffer<float> rendered;
        // On a loaded machine Ardour's own engine now and then stalls and writes an empty file, also for a
        // session without the plug-in: such an export is Ardour's failure, and is tried again (twice at most).
        for (int attempt = 0; attempt < 3 && rendered.getNumSamples() == 0; ++attempt)
        {
            const std::string output =
                runOnSession(quoted(ARDOUR_EXPORT_PROGRAM) + " -b float -o " + quoted(file.string()) + " " +
                                 quoted((root / "session").string()) + " session",
                             root / "session");
            double rate = 0.0;
            std::string error;
            EXPECT_TRUE(RenderHost::readWav(file.string(), rendered, rate, error)) << error << "\n" << output;
        }
        mendExporterBlockStarts(rendered);
        return rendered;
    }

    // Ardour's exporter now and then leaves the first sample of a 2048-frame block of one channel unwritten:
    // whatever the memory held (seen as -1.76e15, -1.1e36 and values near -1e-7, also in the lead-in's
    // silence, also for a session without the plug-in), a different value in each run. Those samples, one in
    // 2048, are taken as the mean of their neighbours in every export alike, so that exports compare and
    // measure on what the session rendered.
    static void mendExporterBlockStarts(juce::AudioBuffer<float>& buffer)
    {
        constexpr int kExporterBlock = 2048;
        const int n = buffer.getNumSamples();
        if (n < 2)
            return;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* x = buffer.getWritePointer(c);
            for (int i = 0; i < n; i += kExporterBlock)
            {
                const float before = i > 0 ? x[i - 1] : x[i + 1];
                const float after = i + 1 < n ? x[i + 1] : x[i - 1];
                x[i] = 0.5f * (before + after);
            }
        }
    }

    // The session range through Ardour's exporter, as two runs that agree sample for sample (after the
    // exporter's unwritten block starts are mended): offline renders are otherwise exact repeats, so a run
    // that a second one does not confirm is Ardour's, and a third decides.
    juce::AudioBuffer<float> exported(const std::string& name)
    {
        const auto first = exportedOnce(name);
        const auto second = exportedOnce(name);
        if (DrumMeasures::differingSamples(first, second) == 0)
            return first;
        const auto third = exportedOnce(name);
        if (DrumMeasures::differingSamples(third, first) == 0 || DrumMeasures::differingSamples(third, second) == 0)
            return third;
        ADD_FAILURE() << "three exports of \"" << name << "\" differ: " << alignment(first, second) << "; "
                      << alignment(third, second);
        return third;
    }

    // What follows the lead-in.
    static juce::AudioBuffer<float> afterLeadIn(const juce::AudioBuffer<float>& buffer)
    {
        juce::AudioBuffer<float> tail(buffer.getNumChannels(), std::max(0, buffer.getNumSamples() - kLeadIn));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            tail.copyFrom(c, 0, buffer, c, kLeadIn, tail.getNumSamples());
        return tail;
    }

    // The largest difference of two renders of one length (infinity when their shapes differ).
    static float largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
            return std::numeric_limits<float>::infinity();
        float largest = 0.0f;
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int i = 0; i < a.getNumSamples(); ++i)
                largest = std::max(largest, std::abs(a.getSample(c, i) - b.getSample(c, i)));
        return largest;
    }

    // For a failure's message: the shift that best lines `a` up with `b`, and how many samples then agree.
    static std::string alignment(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        int bestShift = 0, bestEqual = -1;
        const int n = std::min(a.getNumSamples(), b.getNumSamples());
        for (int shift = -1024; shift <= 1024; ++shift)
        {
            int equal = 0;
            for (int i = kLeadIn; i < n; i += 7)
                if (i + shift >= 0 && i + shift < n)
                    equal += a.getSample(0, i + shift) == b.getSample(0, i);
            if (equal > bestEqual)
                bestEqual = equal, bestShift = shift;
        }
        std::string where;
        if (a.getNumChannels() == b.getNumChannels())
            for (int c = 0; c < a.getNumChannels(); ++c)
            {
                int first = -1, last = -1;
                for (int i = 0; i < n; ++i)
                    if (a.getSample(c, i) != b.getSample(c, i))
                        last = i, first = first < 0 ? i : first;
                if (first >= 0)
                    where += "; channel " + std::to_string(c) + " differs from sample " + std::to_string(first) + " (" +
                             std::to_string(a.getSample(c, first)) + " against " + std::to_string(b.getSample(c, first)) +
                             ") to " + std::to_string(last);
            }
        return "best shift " + std::to_string(bestShift) + " with " + std::to_string(bestEqual) + " of " +
               std::to_string((n - kLeadIn) / 7) + " probes equal, largest difference " +
               std::to_string(largestDifference(a, b)) + where;
    }

    fs::path root;
};

class ArdourMacrosTest : public ArdourSessionTest
{
};

class ArdourPatchParameterTest : public ArdourSessionTest
{
};

} // namespace

// In every format Ardour loads the plug-in beside its own Lua, sees its latency and renders the
// session through it: the export is as long as the session, finite and not silent. Its controls are the
// ten macros under the names the editor shows: the continuous ones from 0 to 1 at their defaults, the
// stepped ones stepping (VST3 and VST2: a control of three steps or a switch on 0 to 1; LV2: an integer
// property from 0 to its last choice, its default the default choice).
TEST_P(ArdourSessionTest, LoadsListsTheMacrosByTheEditorsNamesReportsItsLatencyAndRenders)
{
    const auto input = sessionPlaying("drumloop");
    insertBrindle("");
    const std::string described = step("describe");
    const bool lv2 = GetParam() == eFormat::LV2;
    const struct
    {
        const char* name;
        int choices; // 0: continuous
        int defaultChoice;
    } macros[] = {{"Algorithm", 3, 1}, {"Mode", 3, 2},         {"Attack", 0, 0},     {"Sustain", 0, 0},
                  {"Kick Tightness", 0, 0}, {"Snare Body", 0, 0}, {"Bus Presence", 0, 0}, {"Out Level", 0, 0},
                  {"Limiter", 2, 0},  {"Bypass", 2, 0}};
    for (const auto& m : macros)
    {
        std::string expected = std::string("CONTROL ") + m.name + " ";
        if (m.choices == 0)
            expected += "lower=0 upper=1 normal=0.5 integer=0 toggled=0";
        else if (lv2)
            expected += "lower=0 upper=" + std::to_string(m.choices - 1) + " normal=" + std::to_string(m.defaultChoice) +
                        " integer=1 toggled=0";
        else
            expected += "lower=0 upper=1 normal=" +
                        std::string(m.choices == 3 ? (m.defaultChoice == 1 ? "0.5" : "1") : "0") + " integer=0 toggled=" +
                        (m.choices == 2 ? "1" : "0") + " steps=" + (m.choices == 3 ? "3" : "0");
        EXPECT_NE(described.find(expected), std::string::npos) << expected << " missing in:\n" << described;
    }
    const auto output = exported("defaults");
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());
    int notFinite = 0;
    for (int c = 0; c < output.getNumChannels(); ++c)
        for (int i = 0; i < output.getNumSamples(); ++i)
            notFinite += !std::isfinite(output.getSample(c, i));
    EXPECT_EQ(notFinite, 0);
    EXPECT_GT(output.getMagnitude(0, output.getNumSamples()), 0.1f);
}

// The macros are Ardour's plug-in controls in every format: VST3 and VST2 parameters, LV2 patch parameters
// (Ardour's property controls, which its session scripts set as they set any control).

// With the bypass macro on, Ardour's latency-compensated export is what the same session gives
// without the plug-in, sample for sample: the plug-in reports its latency and delays the audio by
// exactly that. (Ardour's own region fades shape both exports alike.)
TEST_P(ArdourMacrosTest, BypassedExportEqualsTheExportWithoutIt)
{
    sessionPlaying("drumloop");
    const auto dry = exported("dry");
    insertBrindle("Bypass=1");
    const auto output = exported("bypassed");
    ASSERT_GT(dry.getNumSamples(), 0);
    EXPECT_EQ(DrumMeasures::differingSamples(output, dry), 0) << alignment(output, dry);
}

// Kick mode with the attack raised sharpens every kick of the export.
TEST_P(ArdourMacrosTest, KickModeAttackRaisesTheKickCrestFactor)
{
    sessionPlaying("kicks");
    const auto dry = exported("dry");
    insertBrindle("Mode=0;Attack=1");
    const auto output = exported("sharp");
    ASSERT_EQ(output.getNumSamples(), dry.getNumSamples());
    const double dryCrest = DrumMeasures::kickCrestFactor(afterLeadIn(dry), 0, kRate, 0.2);
    const double sharp = DrumMeasures::kickCrestFactor(afterLeadIn(output), 0, kRate, 0.2);
    EXPECT_GT(sharp, dryCrest * 1.5) << "dry " << dryCrest << ", attack 1 " << sharp;
}

// Macros set in a session come back when it is loaded again: in the plug-in (the export after
// reloading and saving again is the same, within the last bit of a float where a smoothed value
// starts from the restored one), and as what the plug-in reports in the new Ardour process: Ardour's
// own parameter values in VST3 and VST2; in LV2, whose property controls Ardour leaves unset after a
// reload (README: Ardour 7.3 shows no value a plug-in sends), the state the plug-in saves there.
TEST_P(ArdourMacrosTest, SavedMacrosComeBackAfterReloading)
{
    sessionPlaying("drumloop");
    insertBrindle("Mode=0;Attack=0.8;Out Level=0.6");
    const auto before = exported("before");

    if (GetParam() == eFormat::LV2)
    {
        step("readback", {{"BRINDLE_PRESET", "readback"}});
        const auto state = presetState("readback");
        for (const auto& [key, value] :
             {std::pair{"sfx_Mode", 0.0}, std::pair{"sfx_Attack", 0.8}, std::pair{"sfx_OutLevel", 0.6},
              std::pair{"sfx_Sustain", 0.5}})
        {
            const auto found = state.find(key);
            ASSERT_NE(found, state.end()) << key;
            EXPECT_NEAR(juce::String(found->second).getDoubleValue(), value, 1e-6) << key;
        }
    }
    else
    {
        const std::string shown = step("readback");
        for (const char* expected : {"PARAM Mode=0.000000", "PARAM Attack=0.800000", "PARAM Out Level=0.600000",
                                     "PARAM Sustain=0.500000"})
            EXPECT_NE(shown.find(expected), std::string::npos) << expected << " missing in:\n" << shown;
    }

    const auto after = exported("after");
    ASSERT_GT(before.getNumSamples(), 0);
    EXPECT_LT(largestDifference(after, before), 1.0e-5f); // -100 dBFS
}

// Ardour 7.3 shows no value an LV2 plug-in sends for a patch parameter: its property controls hold only what Ardour
// itself set. The fixture (lv2fixture/) does what the patch extension asks: it announces its one parameter, 0.7,
// with a patch:Set on its notify port with its first run, after every restore and whenever a patch:Get asks, and
// plays at that gain. JUCE's LV2 hosting, a host that reads those messages, shows 0.7; Ardour's control reads 0
// after the insert (a second of the engine running) and after a reload in a new process, while its export plays at
// 0.7. This is why README says Ardour's LV2 controls of Brindle show what Ardour set, not what Brindle plays; should a
// later Ardour show the value, this test fails and that note can go.
TEST_P(ArdourPatchParameterTest, ArdoursControlShowsNoValueAnLv2PlugInAnnounces)
{
    {
        RenderHost::cPluginHost host;
        std::string error;
        auto plugin = host.load(BRINDLE_LV2_FIXTURE_BUNDLE, eFormat::LV2, kRate, 512, error, BRINDLE_LV2_FIXTURE_URI);
        ASSERT_NE(plugin, nullptr) << error;
        RenderHost::prepare(*plugin, kRate, 512);
        juce::AudioBuffer<float> silence(2, 512);
        silence.clear();
        RenderHost::render(*plugin, silence, 512);
        auto* gain = RenderHost::findParameter(*plugin, "Gain");
        ASSERT_NE(gain, nullptr);
        EXPECT_NEAR(gain->getValue(), 0.7f, 1e-6f) << "the fixture's announcement did not reach JUCE's hosting";
    }

    setenv("LV2_PATH", fs::path(BRINDLE_LV2_FIXTURE_BUNDLE).parent_path().c_str(), 1);
    sessionPlaying("kicks");
    const auto dry = exported("dry");
    const std::string inserted = step("insert", {{"BRINDLE_URI", BRINDLE_LV2_FIXTURE_URI}});
    EXPECT_NE(inserted.find("PARAM Gain=0.000000"), std::string::npos) << inserted;
    const auto played = exported("fixture");
    ASSERT_GT(dry.getNumSamples(), 0);
    ASSERT_EQ(played.getNumSamples(), dry.getNumSamples());
    EXPECT_NEAR(played.getMagnitude(0, kLeadIn, played.getNumSamples() - kLeadIn) /
                    dry.getMagnitude(0, kLeadIn, dry.getNumSamples() - kLeadIn),
                0.7f, 1e-3f)
        << "the fixture does not play at its gain in Ardour";
    const std::string reloaded = step("readback");
    EXPECT_NE(reloaded.find("PARAM Gain=0.000000"), std::string::npos) << reloaded;
}

namespace
{
std::string formatNameOf(const ::testing::TestParamInfo<eFormat>& info)
{
    return RenderHost::formatName(info.param);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Formats, ArdourSessionTest, ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         formatNameOf);
INSTANTIATE_TEST_SUITE_P(Formats, ArdourPatchParameterTest, ::testing::Values(eFormat::LV2), formatNameOf);
INSTANTIATE_TEST_SUITE_P(Formats, ArdourMacrosTest, ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         formatNameOf);

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--record-session-template")
        return recordSessionTemplate(argv[2]) ? 0 : 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
