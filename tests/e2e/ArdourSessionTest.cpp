// Brindle in Ardour, headless: Debian's Ardour session tool (ardour7-lua, on the dummy audio
// backend) builds a session with one stereo drum track and Brindle on it, in each format, and
// Ardour's own exporter renders it. Ardour embeds a Lua of its own and exports its symbols: the
// plug-in must live beside it. Driven through tests/e2e/ardour/BrindleSession.lua.

#include "DrumMeasures.h"
#include "PluginHost.h"
#include "SignalFiles.h"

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

class ArdourSessionTest : public ::testing::TestWithParam<eFormat>
{
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("brindle-ardour-" + std::string(RenderHost::formatName(GetParam())) + "-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        // Ardour's plug-in caches and settings, and the plug-in's own folders, stay in the test's folder;
        // the plug-in search paths hold only the binaries under test.
        for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            setenv(variable, (root / variable).c_str(), 1);
        setenv("LV2_PATH", fs::path(BRINDLE_LV2_BINARY).parent_path().parent_path().c_str(), 1);
        setenv("VST3_PATH", vst3Bundle().parent_path().c_str(), 1);
        setenv("LXVST_PATH", fs::path(BRINDLE_VST2_BINARY).parent_path().c_str(), 1);
        setenv("VST_PATH", fs::path(BRINDLE_VST2_BINARY).parent_path().c_str(), 1);
        setenv("BRINDLE_DIR", (root / "session").c_str(), 1);
        setenv("BRINDLE_NAME", "session", 1);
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

    static fs::path vst3Bundle()
    {
        return fs::path(BRINDLE_VST3_BINARY).parent_path().parent_path().parent_path();
    }

    // One step of the session script; fails the test unless the step ran to its end.
    std::string step(const std::string& name, const std::map<std::string, std::string>& settings = {})
    {
        std::string command = "BRINDLE_STEP=" + name;
        for (const auto& [key, value] : settings)
            command += " " + key + "=" + quoted(value);
        const std::string output =
            runOnSession(command + " " + quoted(ARDOUR_LUA_PROGRAM) + " " + quoted(BRINDLE_ARDOUR_SCRIPT), root / "session",
                         name == "record");
        EXPECT_NE(output.find("STEP DONE"), std::string::npos) << name << ":\n" << output;
        return output;
    }

    // A session whose drum track plays `kind` (a render-host signal) for three seconds after the lead-in.
    juce::AudioBuffer<float> sessionPlaying(const std::string& kind)
    {
        step("record", {{"BRINDLE_SECONDS", "4"}});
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

    void insertBrindle(const std::string& parameters)
    {
        const std::string output =
            step("insert", {{"BRINDLE_TYPE", std::to_string(ardourPluginType(GetParam()))}, {"BRINDLE_PARAMS", parameters}});
        EXPECT_NE(output.find("LATENCY 416"), std::string::npos) << output;
    }

    // The session range through Ardour's exporter, as 32-bit float.
    juce::AudioBuffer<float> exported(const std::string& name)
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
        return rendered;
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
        return "best shift " + std::to_string(bestShift) + " with " + std::to_string(bestEqual) + " of " +
               std::to_string((n - kLeadIn) / 7) + " probes equal, largest difference " +
               std::to_string(largestDifference(a, b));
    }

    fs::path root;
};

class ArdourMacrosTest : public ArdourSessionTest
{
};

} // namespace

// In every format Ardour loads the plug-in beside its own Lua, sees its latency and renders the
// session through it: the export is as long as the session, finite and not silent.
TEST_P(ArdourSessionTest, LoadsReportsItsLatencyAndRenders)
{
    const auto input = sessionPlaying("drumloop");
    insertBrindle("");
    const auto output = exported("defaults");
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());
    int notFinite = 0;
    for (int c = 0; c < output.getNumChannels(); ++c)
        for (int i = 0; i < output.getNumSamples(); ++i)
            notFinite += !std::isfinite(output.getSample(c, i));
    EXPECT_EQ(notFinite, 0);
    EXPECT_GT(output.getMagnitude(0, output.getNumSamples()), 0.1f);
}

// The macros are host parameters in VST3 and VST2. (Ardour offers LV2 plug-ins' patch-message
// parameters to its editor only, not to its scripts.)

// With the bypass macro on, Ardour's latency-compensated export is what the same session gives
// without the plug-in, sample for sample: the plug-in reports its latency and delays the audio by
// exactly that. (Ardour's own region fades shape both exports alike.)
TEST_P(ArdourMacrosTest, BypassedExportEqualsTheExportWithoutIt)
{
    sessionPlaying("drumloop");
    const auto dry = exported("dry");
    insertBrindle("sfx_Bypass=1");
    const auto output = exported("bypassed");
    ASSERT_GT(dry.getNumSamples(), 0);
    EXPECT_EQ(DrumMeasures::differingSamples(output, dry), 0) << alignment(output, dry);
}

// Kick mode with the attack raised sharpens every kick of the export.
TEST_P(ArdourMacrosTest, KickModeAttackRaisesTheKickCrestFactor)
{
    sessionPlaying("kicks");
    const auto dry = exported("dry");
    insertBrindle("sfx_Mode=0;sfx_Attack=1");
    const auto output = exported("sharp");
    ASSERT_EQ(output.getNumSamples(), dry.getNumSamples());
    const double dryCrest = DrumMeasures::kickCrestFactor(afterLeadIn(dry), 0, kRate, 0.2);
    const double sharp = DrumMeasures::kickCrestFactor(afterLeadIn(output), 0, kRate, 0.2);
    EXPECT_GT(sharp, dryCrest * 1.5) << "dry " << dryCrest << ", attack 1 " << sharp;
}

// Macros set in a session come back when it is loaded again: in the plug-in (the export after
// reloading and saving again is the same, within the last bit of a float where a smoothed value
// starts from the restored one) and as Ardour's own parameter values.
TEST_P(ArdourMacrosTest, SavedMacrosComeBackAfterReloading)
{
    sessionPlaying("drumloop");
    insertBrindle("sfx_Mode=0;sfx_Attack=0.8;sfx_OutLevel=0.6");
    const auto before = exported("before");

    const std::string shown = step("readback");
    for (const char* expected : {"PARAM sfx_Mode=0.000000", "PARAM sfx_Attack=0.800000", "PARAM sfx_OutLevel=0.600000",
                                 "PARAM sfx_Sustain=0.500000"})
        EXPECT_NE(shown.find(expected), std::string::npos) << expected << " missing in:\n" << shown;

    const auto after = exported("after");
    ASSERT_GT(before.getNumSamples(), 0);
    EXPECT_LT(largestDifference(after, before), 1.0e-5f); // -100 dBFS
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
INSTANTIATE_TEST_SUITE_P(Formats, ArdourMacrosTest, ::testing::Values(eFormat::VST3, eFormat::VST2), formatNameOf);
