// The built binaries' editors, opened as a host opens them, on a virtual display: the render host's editor helpers
// (a desktop window at a fixed place, the message loop, screenshots) on each plug-in format and on the standalone
// program. The shipped binaries are used as built: hosts find their editor, and the screenshots are checked by
// pixels against the window's layout table, which the bundles carry.

#include "EditorHost.h"
#include "E2EHost.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
using RenderHost::eFormat;
namespace fs = std::filesystem;

using E2EHost::cAudioThread;
using E2EHost::displayReachable;
using E2EHost::gHost;

/** The folder that holds what a host is pointed at (the bundle, or the VST2 library with its data folder). */
fs::path builtFolder(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3:
        return fs::path(BRINDLE_VST3_BINARY).parent_path().parent_path().parent_path(); // <bundle>
    case eFormat::LV2:
        return fs::path(BRINDLE_LV2_BINARY).parent_path(); // <bundle>
    case eFormat::VST2:
        return fs::path(BRINDLE_VST2_BINARY).parent_path();
    }
    return {};
}

/** The product data a copy of folder carries, where the binary looks for it first. */
fs::path dataFolder(eFormat format, const fs::path& folder)
{
    switch (format)
    {
    case eFormat::VST3:
        return folder / "Contents" / "Resources";
    case eFormat::LV2:
        return folder;
    case eFormat::VST2:
        return folder / (std::string(BRINDLE_PRODUCT_NAME) + "Data");
    }
    return {};
}

/** Whether this process pointed its host at the built LV2 bundle: its LV2 world then knows the plug-in's URI there,
    and a copy of the bundle elsewhere resolves to the built one. */
bool gBuiltLv2Seen = false;

/** Where a host is pointed at for the built binary of format. */
std::string shippedPath(eFormat format)
{
    gBuiltLv2Seen = gBuiltLv2Seen || format == eFormat::LV2;
    if (format == eFormat::VST2)
        return BRINDLE_VST2_BINARY;
    return builtFolder(format).string();
}

/** A control's rectangle in window units, from the layout table "BrindleLayout.lua". */
struct cControl
{
    std::string kind;
    int x = 0, y = 0, w = 0, h = 0;
};

/** The window's layout as the tests need it: the controls by store key, the knob art's place and the segments. */
struct cLayout
{
    std::map<std::string, cControl> controls;
    int knobFrameTop = 0, knobFrameSize = 0, tipRadius = 0, segmentHeight = 0, segmentGap = 0;
};

int layoutNumber(const std::string& text, const std::string& table, const std::string& field)
{
    std::smatch m;
    const std::regex pattern(table + R"(\s*=\s*\{[^}]*\b)" + field + R"(\s*=\s*(\d+))");
    if (!std::regex_search(text, m, pattern))
        throw std::runtime_error("layout: no " + table + "." + field);
    return std::stoi(m[1]);
}

/** Reads the layout table the product data carries (a Lua table of plain fields: read by pattern here). */
cLayout readLayout(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    cLayout layout;
    const std::regex control(
        R"re(key\s*=\s*"(\w+)",\s*kind\s*=\s*"(\w+)"[^}]*?\bx\s*=\s*(\d+),\s*y\s*=\s*(\d+),\s*w\s*=\s*(\d+),\s*h\s*=\s*(\d+))re");
    for (std::sregex_iterator it(text.begin(), text.end(), control), stop; it != stop; ++it)
        layout.controls[(*it)[1]] = cControl{(*it)[2], std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5]),
                                             std::stoi((*it)[6])};
    layout.knobFrameTop = layoutNumber(text, "knob", "frameTop");
    layout.knobFrameSize = layoutNumber(text, "knob", "frameSize");
    layout.tipRadius = layoutNumber(text, "knob", "tipRadius");
    layout.segmentHeight = layoutNumber(text, "selector", "segmentHeight");
    layout.segmentGap = layoutNumber(text, "selector", "segmentGap");
    return layout;
}

constexpr double kPi = 3.14159265358979323846;

int red(uint32_t p) { return int((p >> 16) & 0xFF); }
int green(uint32_t p) { return int((p >> 8) & 0xFF); }
int blue(uint32_t p) { return int(p & 0xFF); }
/** Light in every channel: a knob's pointer. */
bool brightPixel(uint32_t p) { return red(p) > 200 && green(p) > 200 && blue(p) > 200; }
/** Dark in every channel: a knob's body, an unlit segment. */
bool darkPixel(uint32_t p) { return red(p) < 80 && green(p) < 80 && blue(p) < 80; }
/** The amber of a lit segment. */
bool litPixel(uint32_t p) { return red(p) > 180 && green(p) > 120 && green(p) < 200 && blue(p) < 120; }

std::string describe(uint32_t p)
{
    std::ostringstream out;
    out << std::hex << (p & 0xFFFFFF);
    return out.str();
}

/** Checks a screenshot of the whole window at scale s (device pixels per window unit): every knob points at value
    (window units, shot at the window's top-left), and the selectors light the given segments (1-based). */
void expectWindowShows(const RenderHost::cScreenshot& shot, const cLayout& layout,
                       const std::map<std::string, double>& knobValues, const std::map<std::string, int>& litSegments,
                       int left = 0, int top = 0, int s = 1)
{
    for (const auto& [key, v] : knobValues)
    {
        SCOPED_TRACE(key);
        const cControl& c = layout.controls.at(key);
        const double cx = c.x + c.w / 2.0;
        const double cy = c.y + layout.knobFrameTop + layout.knobFrameSize / 2.0;
        const double a = (-135.0 + 270.0 * v) * kPi / 180.0;
        auto pixel = [&](double angle) {
            return shot.at(left + int(std::floor(s * (cx + layout.tipRadius * std::sin(angle)))),
                           top + int(std::floor(s * (cy - layout.tipRadius * std::cos(angle)))));
        };
        EXPECT_TRUE(brightPixel(pixel(a))) << describe(pixel(a));
        EXPECT_TRUE(darkPixel(pixel(a + kPi))) << describe(pixel(a + kPi));
    }
    for (const auto& [key, lit] : litSegments)
    {
        const cControl& c = layout.controls.at(key);
        for (int i = 1; i <= 3; ++i)
        {
            SCOPED_TRACE(key + " segment " + std::to_string(i));
            // Near the segment's left edge, inside its outline and clear of its centred name.
            const uint32_t p = shot.at(left + s * (c.x + 6),
                                       top + s * (c.y + (i - 1) * (layout.segmentHeight + layout.segmentGap) + 6));
            if (i == lit)
                EXPECT_TRUE(litPixel(p)) << describe(p);
            else
                EXPECT_TRUE(darkPixel(p)) << describe(p);
        }
    }
}

/** Where in shot the window's top-left sits at scale s: the first place whose lit segments and knob pointers match,
    searched over every offset that fits the window; empty when none does. */
std::optional<std::pair<int, int>> findWindow(const RenderHost::cScreenshot& shot, const cLayout& layout,
                                              const std::map<std::string, double>& knobValues,
                                              const std::map<std::string, int>& litSegments, int s = 1)
{
    for (int top = 0; top + 480 * s <= shot.height; ++top)
        for (int left = 0; left + 800 * s <= shot.width; ++left)
        {
            bool all = true;
            for (const auto& [key, lit] : litSegments)
            {
                const cControl& c = layout.controls.at(key);
                all = all && litPixel(shot.at(left + s * (c.x + 6),
                                              top + s * (c.y + (lit - 1) * (layout.segmentHeight + layout.segmentGap) +
                                                         6)));
            }
            for (const auto& [key, v] : knobValues)
            {
                if (!all)
                    break;
                const cControl& c = layout.controls.at(key);
                const double a = (-135.0 + 270.0 * v) * kPi / 180.0;
                all = brightPixel(
                    shot.at(left + int(std::floor(s * (c.x + c.w / 2.0 + layout.tipRadius * std::sin(a)))),
                            top + int(std::floor(s * (c.y + layout.knobFrameTop + layout.knobFrameSize / 2.0 -
                                                      layout.tipRadius * std::cos(a))))));
            }
            if (all)
                return std::make_pair(left, top);
        }
    return std::nullopt;
}

const std::map<std::string, double> kDefaultKnobs = {{"sfx_Attack", 0.5},    {"sfx_Sustain", 0.5},
                                                     {"sfx_KickTightness", 0.5}, {"sfx_SnareBody", 0.5},
                                                     {"sfx_BusPresence", 0.5}, {"sfx_OutLevel", 0.5}};
const std::map<std::string, int> kDefaultSegments = {{"sfx_Mode", 3}, {"sfx_Algo", 2}}; // Bus, Natural

/** Screenshots of area, running the message loop between them, until it shows the given knobs and segments or
    timeoutMs passed (a loaded machine and a software GL driver take their time over a first paint); the last shot. */
std::optional<RenderHost::cScreenshot> waitForPicture(const juce::Rectangle<int>& area, const cLayout& layout,
                                                      const std::map<std::string, double>& knobValues,
                                                      const std::map<std::string, int>& litSegments,
                                                      std::string& error, int timeoutMs = 20000, int s = 1)
{
    std::optional<RenderHost::cScreenshot> shot;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do
    {
        RenderHost::runMessageLoop(200);
        shot = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(), error);
        if (!shot)
            return shot;
    } while (!findWindow(*shot, layout, knobValues, litSegments, s) && std::chrono::steady_clock::now() < deadline);
    return shot;
}

/** The plug-in's own state blob (the magic "TAMB", then NUL-terminated keys and values: the members of the
    instance's "Set_State") inside what a host saved: as it stands (VST2's chunk), or in JUCE's base-64 text in the
    wrapper the hosting classes make (VST3's XML, LV2's state); empty when none is found. */
std::string plugStateBlob(const juce::MemoryBlock& saved)
{
    const std::string bytes(static_cast<const char*>(saved.getData()), saved.getSize());
    if (const size_t at = bytes.find("TAMB"); at != std::string::npos)
        return bytes.substr(at);
    const std::regex encoded(R"(\d+\.[A-Za-z0-9.+]{8,})");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), encoded), stop; it != stop; ++it)
    {
        juce::MemoryBlock decoded;
        if (!decoded.fromBase64Encoding(juce::String(it->str())))
            continue;
        const std::string inner(static_cast<const char*>(decoded.getData()), decoded.getSize());
        if (const size_t at = inner.find("TAMB"); at != std::string::npos)
            return inner.substr(at);
    }
    return {};
}

/** The value the plug-in's state blob in saved holds for key, read without the process locale; empty when the
    blob has no such key. */
std::optional<double> stateValue(const juce::MemoryBlock& saved, const std::string& key)
{
    const std::string bytes = plugStateBlob(saved);
    if (bytes.empty())
        return std::nullopt;
    size_t at = 4;
    while (at < bytes.size())
    {
        const size_t keyEnd = bytes.find('\0', at);
        if (keyEnd == std::string::npos)
            break;
        const size_t valueEnd = bytes.find('\0', keyEnd + 1);
        if (valueEnd == std::string::npos)
            break;
        if (bytes.compare(at, keyEnd - at, key) == 0)
        {
            double value = 0.0;
            const char* first = bytes.data() + keyEnd + 1;
            const auto [end, error] = std::from_chars(first, bytes.data() + valueEnd, value);
            if (error != std::errc() || end != bytes.data() + valueEnd)
                return std::nullopt;
            return value;
        }
        at = valueEnd + 1;
    }
    return std::nullopt;
}

/** Counts a host parameter's gestures and value changes, as a host's automation recorder sees them. */
struct cGestureListener : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged(int, float) override { ++changes; }
    void parameterGestureChanged(int, bool starting) override
    {
        (starting ? begins : ends) += 1;
        if (!starting && changes == 0)
            endedBeforeChange = true;
    }
    std::atomic<int> changes{0}, begins{0}, ends{0};
    std::atomic<bool> endedBeforeChange{false};
};

class BrindleEditorTest : public ::testing::TestWithParam<eFormat>
{
};
using BrindleEditorDoubleDensityTest = BrindleEditorTest;

/** The knob body's radius in window units: its ring is drawn there. */
constexpr int kRingRadius = 24;

} // namespace

// The LV2 bundle as built declares its X11 editor, so that LV2 hosts offer to open it.
TEST(BrindleLv2BundleTest, TheTurtleFilesDeclareTheEditor)
{
    std::string all;
    for (const auto& entry : fs::directory_iterator(builtFolder(eFormat::LV2)))
        if (entry.path().extension() == ".ttl")
        {
            std::ifstream in(entry.path());
            std::stringstream buffer;
            buffer << in.rdbuf();
            all += buffer.str();
        }
    EXPECT_NE(all.find("ui:X11UI"), std::string::npos);
    EXPECT_NE(all.find("ui:ui"), std::string::npos);
}

// The shipped binary offers its editor: the host opens it at the product's size, idles it while audio runs, takes a
// screenshot and checks every knob's pointer at its default and the lit segments by pixels.
TEST_P(BrindleEditorTest, TheEditorOpensAndShowsTheDefaults)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(shippedPath(GetParam()), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    ASSERT_TRUE(plugin->hasEditor());
    const cLayout layout = readLayout(dataFolder(GetParam(), builtFolder(GetParam())) / "BrindleLayout.lua");
    ASSERT_EQ(layout.controls.size(), 10u);
    RenderHost::prepare(*plugin, 44100.0, 512);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        EXPECT_EQ(800, area.getWidth()); // "PlugWidth" × "PlugHeight" at zoom 1
        EXPECT_EQ(480, area.getHeight());
        juce::AudioBuffer<float> buffer(2, 8820);
        buffer.clear();
        RenderHost::render(*plugin, buffer, 512);
        const auto shot = waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error);
        ASSERT_TRUE(shot) << error;
        EXPECT_TRUE(RenderHost::savePNG(*shot,
                                        RenderHost::artefactFolder() + "/brindle-editor-" +
                                            RenderHost::formatName(GetParam()) + ".png",
                                        error))
            << error;
        expectWindowShows(*shot, layout, kDefaultKnobs, kDefaultSegments);
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

// Users close and reopen editors: the host opens, idles and closes the editor ten times over the same instance,
// with audio running, and every opening paints the whole window (a second editor starts from a black surface).
TEST_P(BrindleEditorTest, TheEditorReopensAndPaintsEveryTime)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(shippedPath(GetParam()), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    const cLayout layout = readLayout(dataFolder(GetParam(), builtFolder(GetParam())) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE(round);
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        EXPECT_EQ(800, area.getWidth());
        EXPECT_EQ(480, area.getHeight());
        juce::AudioBuffer<float> buffer(2, 4410);
        buffer.clear();
        RenderHost::render(*plugin, buffer, 512);
        const auto shot = waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error);
        ASSERT_TRUE(shot) << error;
        if (!findWindow(*shot, layout, kDefaultKnobs, kDefaultSegments))
            RenderHost::savePNG(*shot,
                                RenderHost::artefactFolder() + "/brindle-editor-reopen-" +
                                    RenderHost::formatName(GetParam()) + "-" + std::to_string(round) + ".png",
                                error);
        expectWindowShows(*shot, layout, kDefaultKnobs, kDefaultSegments);
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

/** The number of windows on the display (xwininfo's tree of the root window): an editor that draws through OpenGL
    has one window more, the context's own. */
int countWindows()
{
    FILE* pipe = popen("xwininfo -root -tree 2>/dev/null", "r");
    if (pipe == nullptr)
        return -1;
    int count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        count += std::regex_search(line, std::regex(R"(^\s+0x[0-9a-f]+ )"));
    pclose(pipe);
    return count;
}

/** The marker that switches the editors opened from now on to the image road: "Settings/no_opengl.txt" in the user
    domain, which is the product's folder of the XDG data home for the user id -1 (no installer user file). */
fs::path noOpenGLMarker()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    return fs::path(dataHome != nullptr ? dataHome : "") / BRINDLE_PRODUCT_NAME / "-1" / "Settings" / "no_opengl.txt";
}

/** One opening of the editor: the screenshot once it shows the defaults, and the windows on the display then. */
std::optional<RenderHost::cScreenshot> shootDefaults(juce::AudioPluginInstance& plugin, const cLayout& layout,
                                                     int& windows, std::string& error)
{
    RenderHost::cEditorWindow window(plugin);
    if (!window.waitUntilShowing())
    {
        error = "the editor did not show";
        return std::nullopt;
    }
    const auto shot = waitForPicture(window.getScreenBounds(), layout, kDefaultKnobs, kDefaultSegments, error);
    windows = countWindows();
    window.close();
    RenderHost::runMessageLoop(50);
    return shot;
}

// The marker "Settings/no_opengl.txt" switches the next editor of the same instance to the image road (it opens
// without the OpenGL context's window), and both roads put the same picture on the screen at 1x.
TEST_P(BrindleEditorTest, TheImageRoadShowsWhatOpenGLShows)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(shippedPath(GetParam()), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    const cLayout layout = readLayout(dataFolder(GetParam(), builtFolder(GetParam())) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    const fs::path marker = noOpenGLMarker();
    std::error_code ignored;
    fs::remove(marker, ignored);

    int openGLWindows = 0;
    const auto openGL = shootDefaults(*plugin, layout, openGLWindows, error);
    ASSERT_TRUE(openGL) << error;
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << "test";
    int imageWindows = 0;
    const auto image = shootDefaults(*plugin, layout, imageWindows, error);
    fs::remove(marker, ignored);
    ASSERT_TRUE(image) << error;
    EXPECT_TRUE(RenderHost::savePNG(*image,
                                    RenderHost::artefactFolder() + "/brindle-editor-image-road-" +
                                        RenderHost::formatName(GetParam()) + ".png",
                                    error))
        << error;

    EXPECT_EQ(imageWindows, openGLWindows - 1);
    expectWindowShows(*image, layout, kDefaultKnobs, kDefaultSegments);
    ASSERT_EQ(image->pixels.size(), openGL->pixels.size());
    // The texture is drawn at its own size with linear filtering: a channel may differ by a rounding step.
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < image->pixels.size(); ++i)
    {
        const uint32_t a = image->pixels[i], b = openGL->pixels[i];
        const int d = std::max({std::abs(red(a) - red(b)), std::abs(green(a) - green(b)), std::abs(blue(a) - blue(b))});
        largest = std::max(largest, d);
        differing += d > 2;
    }
    EXPECT_EQ(differing, 0u) << "largest channel difference " << largest;
    plugin.reset();
}

// On a double-density display the host tells the plug-in its scale (VST3's content scale, LV2's ui:scaleFactor;
// JUCE's hosting sends it when the host scales the editor): the editor is then 1600 × 960 device pixels, drawn from
// the 2x back buffer and the 2x art, and shows the defaults at their doubled places. The knob's ring is drawn one
// device pixel wide at either density: across the ring, on the row through the knob's centre, one pixel carries
// most of its light, where the 1x art scaled up would spread it over two.
TEST_P(BrindleEditorDoubleDensityTest, TheEditorAtTwiceTheDensityShowsTheDefaultsSharp)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(shippedPath(GetParam()), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    const cLayout layout = readLayout(dataFolder(GetParam(), builtFolder(GetParam())) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        ASSERT_TRUE(window.setScale(2.0f));
        const juce::Rectangle<int> area = window.getScreenBounds();
        EXPECT_EQ(1600, area.getWidth());
        EXPECT_EQ(960, area.getHeight());
        const auto shot = waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error, 20000, 2);
        ASSERT_TRUE(shot) << error;
        EXPECT_TRUE(RenderHost::savePNG(*shot,
                                        RenderHost::artefactFolder() + "/brindle-editor-2x-" +
                                            RenderHost::formatName(GetParam()) + ".png",
                                        error))
            << error;
        expectWindowShows(*shot, layout, kDefaultKnobs, kDefaultSegments, 0, 0, 2);

        const cControl& c = layout.controls.at("sfx_Sustain");
        const int cx = 2 * c.x + c.w;
        const int cy = 2 * (c.y + layout.knobFrameTop) + layout.knobFrameSize;
        std::string profile;
        int brightest = 0, second = 0;
        for (int x = cx - 2 * kRingRadius - 3; x <= cx - 2 * kRingRadius + 3; ++x)
        {
            const int g = green(shot->at(x, cy));
            profile += std::to_string(g) + " ";
            if (g > brightest)
            {
                second = brightest;
                brightest = g;
            }
            else
                second = std::max(second, g);
        }
        // The ring's grey stands well above the body's; a ring two pixels wide would light two pixels alike.
        EXPECT_GT(brightest, 0x70) << profile;
        EXPECT_LT(second - 0x30, (brightest - 0x30) / 2) << profile;
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

/** The pixels of a control's rectangle (window units, 1x) in shot, whose window top-left is at (left, top). */
std::vector<uint32_t> controlPixels(const RenderHost::cScreenshot& shot, const cControl& c, int left = 0, int top = 0)
{
    std::vector<uint32_t> pixels;
    for (int y = c.y; y < c.y + c.h; ++y)
        for (int x = c.x; x < c.x + c.w; ++x)
            pixels.push_back(shot.at(left + x, top + y));
    return pixels;
}

// A parameter change the host makes (automation, a generic slider) redraws that knob in the open window: the next
// screenshot shows its pointer at the new value, and every other control's pixels are as they were.
TEST_P(BrindleEditorTest, AHostParameterChangeRedrawsThatKnobOnly)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(shippedPath(GetParam()), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    const cLayout layout = readLayout(dataFolder(GetParam(), builtFolder(GetParam())) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        const auto before = waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error);
        ASSERT_TRUE(before) << error;
        ASSERT_TRUE(findWindow(*before, layout, kDefaultKnobs, kDefaultSegments));

        ASSERT_TRUE(RenderHost::setParameter(*plugin, "Out Level", 0.25f));
        // An LV2 plug-in hears the host's change with the next block.
        juce::AudioBuffer<float> buffer(2, 2048);
        buffer.clear();
        RenderHost::render(*plugin, buffer, 512);
        std::map<std::string, double> knobs = kDefaultKnobs;
        knobs["sfx_OutLevel"] = 0.25;
        const auto after = waitForPicture(area, layout, knobs, kDefaultSegments, error);
        ASSERT_TRUE(after) << error;
        EXPECT_TRUE(RenderHost::savePNG(*after,
                                        RenderHost::artefactFolder() + "/brindle-editor-setparameter-" +
                                            RenderHost::formatName(GetParam()) + ".png",
                                        error))
            << error;
        expectWindowShows(*after, layout, knobs, kDefaultSegments);
        for (const auto& [key, control] : layout.controls)
        {
            if (key == "sfx_OutLevel")
                continue;
            SCOPED_TRACE(key);
            const auto was = controlPixels(*before, control);
            const auto now = controlPixels(*after, control);
            size_t changed = 0;
            for (size_t i = 0; i < was.size(); ++i)
                changed += was[i] != now[i];
            EXPECT_EQ(changed, 0u);
        }
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

/** The shipped binary of format loaded and prepared as the tests run it (44.1 kHz, blocks of 512), its layout read
    from the data it carries; null with error set when it does not load. */
std::unique_ptr<juce::AudioPluginInstance> loadPrepared(eFormat format, cLayout& layout, std::string& error)
{
    auto plugin = gHost->load(shippedPath(format), format, 44100.0, 512, error);
    if (plugin == nullptr)
        return plugin;
    layout = readLayout(dataFolder(format, builtFolder(format)) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    return plugin;
}

// A change the host makes while its audio runs on a thread of its own, as hosts run it (LV2 hands the value to the
// plug-in inside the audio thread's next block), reaches the open editor: the knob's pointer moves to the new value.
// Each format, VST3 as the reference the others must match.
TEST_P(BrindleEditorTest, AHostChangeWhileAudioRunsOnItsOwnThreadShowsInTheEditor)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    cLayout layout;
    auto plugin = loadPrepared(GetParam(), layout, error);
    ASSERT_NE(nullptr, plugin) << error;
    {
        cAudioThread audio(*plugin);
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        ASSERT_TRUE(waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error)) << error;
        std::map<std::string, double> knobs = kDefaultKnobs;
        for (const double value : {0.25, 0.8})
        {
            SCOPED_TRACE(value);
            ASSERT_TRUE(RenderHost::setParameter(*plugin, "Snare Body", float(value)));
            knobs["sfx_SnareBody"] = value;
            const auto shot = waitForPicture(area, layout, knobs, kDefaultSegments, error, 5000);
            ASSERT_TRUE(shot) << error;
            EXPECT_TRUE(findWindow(*shot, layout, knobs, kDefaultSegments).has_value());
        }
        EXPECT_GT(audio.rounds.load(), 0);
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

/** Whether the format carries an editor's gestures to the host. JUCE 7.0.5's LV2 client drops them (it sends a
    parameter's new value as a patch:Set with the next block, and nothing for a gesture), and its LV2 hosting knows
    gestures only of control ports, through ui:touch; the plug-in's parameters are patch properties. */
bool formatReportsGestures(eFormat format)
{
    return format != eFormat::LV2;
}

/** Runs the message loop and the audio, as a host does while a user drags, until the host parameter reads value
    (an LV2 plug-in reports a change with the output events of its next block) or timeoutMs passed. */
bool hostReadsValue(juce::AudioPluginInstance& plugin, juce::AudioProcessorParameter& parameter, float value,
                    int timeoutMs = 10000)
{
    juce::AudioBuffer<float> silence(2, 256);
    return RenderHost::runMessageLoopUntil(
        [&] {
            silence.clear();
            RenderHost::render(plugin, silence, 256);
            return std::abs(parameter.getValue() - value) < 1e-4f;
        },
        timeoutMs);
}

/** A control's pixels at scale s, read from the screen where the window's top-left is at (left, top); empty when
    the screen cannot be read. Only the control's own rectangle is read: a long series looks at it after every
    event. */
std::vector<uint32_t> shootControl(const juce::Rectangle<int>& area, const cControl& c, int s)
{
    std::string error;
    const auto shot = RenderHost::captureScreen(area.getX() + s * c.x, area.getY() + s * c.y, s * c.w, s * c.h, error);
    return shot ? shot->pixels : std::vector<uint32_t>{};
}

/** What a long series of user events met: the events not reflected in the host within the wait, and those
    reflected later than a user tolerates. */
struct cSeriesLosses
{
    std::vector<int> lost;
    std::vector<int> late;

    /** Waits (running the audio and the message loop) until the host reads value; notes event n lost or late. */
    void await(juce::AudioPluginInstance& plugin, juce::AudioProcessorParameter& parameter, float value, int n)
    {
        const auto sent = std::chrono::steady_clock::now();
        if (!hostReadsValue(plugin, parameter, value, 5000))
            lost.push_back(n);
        else if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(1))
            late.push_back(n);
    }
};

std::string listed(const std::vector<int>& numbers)
{
    std::string text;
    for (const int n : numbers)
        text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text.empty() ? "none" : text;
}

class BrindleEditorDragTest : public ::testing::TestWithParam<std::tuple<eFormat, int>>
{
};

// Real drags on the Attack knob at either density (pointer events through the X test extension), a long series as
// a user makes them: each drag presses where the last one let go, moves 20 units in two steps (up, then down the
// next time) and releases, so Attack goes 0.5, 0.6, 0.5, ... while audio runs. Every step reaches the host
// within a second, none is lost; the host sees one gesture around each drag where the format carries gestures, and
// after the first drag the screen shows the pointer at its new angle. (The moves a frame's swap once left unread
// in the X library's queue made LV2 and VST2 editors lose whole drags at twice the density.)
TEST_P(BrindleEditorDragTest, EveryDragOnAKnobReachesTheHostStepByStep)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    const auto [format, s] = GetParam();
    constexpr int drags = 100;
    std::string error;
    cLayout layout;
    auto plugin = loadPrepared(format, layout, error);
    ASSERT_NE(nullptr, plugin) << error;
    auto* attack = RenderHost::findParameter(*plugin, "Attack");
    ASSERT_NE(attack, nullptr);
    ASSERT_NEAR(attack->getValue(), 0.5f, 1e-6f);
    RenderHost::cPointer pointer;
    ASSERT_TRUE(pointer.isAvailable());
    const bool gestures = formatReportsGestures(format);
    cGestureListener listener;
    attack->addListener(&listener);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        if (s == 2)
        {
            ASSERT_TRUE(window.setScale(2.0f));
        }
        const juce::Rectangle<int> area = window.getScreenBounds();
        ASSERT_TRUE(waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error, 20000, s)) << error;
        const cControl& c = layout.controls.at("sfx_Attack");
        const int x = area.getX() + s * (c.x + c.w / 2);
        const int bottom = area.getY() + s * (c.y + layout.knobFrameTop + layout.knobFrameSize / 2);
        pointer.moveTo(x, bottom);
        cSeriesLosses steps;
        cSeriesLosses releases;
        float value = 0.5f;
        for (int drag = 1; drag <= drags; ++drag)
        {
            const int direction = drag % 2 == 1 ? 1 : -1; // up from the bottom, down from the top
            const int from = direction > 0 ? bottom : bottom - 20 * s;
            pointer.button(1, true);
            for (int step = 1; step <= 2; ++step)
            {
                pointer.moveTo(x, from - direction * 10 * s * step);
                value += 0.05f * float(direction);
                steps.await(*plugin, *attack, value, drag);
            }
            pointer.button(1, false);
            if (gestures)
            {
                const auto released = std::chrono::steady_clock::now();
                if (!RenderHost::runMessageLoopUntil([&] { return listener.ends.load() >= drag; }, 5000))
                    releases.lost.push_back(drag);
                else if (std::chrono::steady_clock::now() - released > std::chrono::seconds(1))
                    releases.late.push_back(drag);
            }
            if (drag == 1)
            {
                std::map<std::string, double> knobs = kDefaultKnobs;
                knobs["sfx_Attack"] = 0.6;
                const auto shot = waitForPicture(area, layout, knobs, kDefaultSegments, error, 10000, s);
                ASSERT_TRUE(shot) << error;
                EXPECT_TRUE(findWindow(*shot, layout, knobs, kDefaultSegments, s).has_value())
                    << "the pointer does not show the dragged value";
            }
        }
        EXPECT_TRUE(steps.lost.empty()) << "drags with a step lost: " << listed(steps.lost);
        EXPECT_TRUE(steps.late.empty()) << "drags with a step late: " << listed(steps.late);
        EXPECT_TRUE(releases.lost.empty()) << "releases lost: " << listed(releases.lost);
        EXPECT_TRUE(releases.late.empty()) << "releases late: " << listed(releases.late);
        EXPECT_NEAR(attack->getValue(), 0.5f, 1e-4f) << "an even number of drags";
        // The store holds the dragged value too: a project saved now keeps it.
        const std::optional<double> saved = stateValue(RenderHost::saveState(*plugin), "sfx_Attack");
        ASSERT_TRUE(saved.has_value());
        EXPECT_NEAR(*saved, 0.5, 1e-4);
        if (gestures)
        {
            EXPECT_EQ(listener.begins.load(), drags);
            EXPECT_EQ(listener.ends.load(), drags);
            EXPECT_FALSE(listener.endedBeforeChange.load());
        }
        window.close();
        RenderHost::runMessageLoop(50);
    }
    attack->removeListener(&listener);
    plugin.reset();
}

class BrindleEditorClickTest : public ::testing::TestWithParam<std::tuple<eFormat, int>>
{
};

// Real clicks on the Limiter switch at either density (pointer events through the X test extension), a long series
// one after the other as a user clicks: each one reaches the host parameter within a second and shows on the screen
// (the switch's pixels go to the other state's and back), none is lost and none arrives twice, so after an even
// number of clicks the switch is where it started. (With OpenGL on, frames made back to back once kept the message
// thread locked and held clicks back for seconds; later a frame's swap left clicks unread in the X library's queue,
// and LV2 editors at twice the density lost runs of them.) A double-click on a knob without a move is no edit: the
// host hears no gesture.
TEST_P(BrindleEditorClickTest, EveryClickOnASwitchReachesTheHostAndTheScreen)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    const eFormat format = std::get<0>(GetParam());
    const int s = std::get<1>(GetParam()); // a plain variable: the lambdas below capture it
    constexpr int clicks = 100;
    std::string error;
    cLayout layout;
    auto plugin = loadPrepared(format, layout, error);
    ASSERT_NE(nullptr, plugin) << error;
    auto* limiter = RenderHost::findParameter(*plugin, "Limiter");
    auto* attack = RenderHost::findParameter(*plugin, "Attack");
    ASSERT_NE(limiter, nullptr);
    ASSERT_NE(attack, nullptr);
    RenderHost::cPointer pointer;
    ASSERT_TRUE(pointer.isAvailable());
    const float initial = limiter->getValue();
    cGestureListener limiterListener, attackListener;
    limiter->addListener(&limiterListener);
    attack->addListener(&attackListener);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        if (s == 2)
        {
            ASSERT_TRUE(window.setScale(2.0f));
        }
        const juce::Rectangle<int> area = window.getScreenBounds();
        ASSERT_TRUE(waitForPicture(area, layout, kDefaultKnobs, kDefaultSegments, error, 20000, s)) << error;
        const cControl& c = layout.controls.at("sfx_Limiter");
        pointer.moveTo(area.getX() + s * (c.x + c.w / 2), area.getY() + s * (c.y + c.h / 2));

        // The pixels of each state as first seen: off and on.
        std::vector<uint32_t> seen[2];
        const int initialState = initial >= 0.5f ? 1 : 0;
        ASSERT_TRUE(RenderHost::runMessageLoopUntil([&] { return !(seen[initialState] = shootControl(area, c, s)).empty(); },
                                                    5000));
        cSeriesLosses reached;
        std::vector<int> notShown;
        for (int click = 1; click <= clicks; ++click)
        {
            const int state = (initialState + click) % 2;
            pointer.click();
            reached.await(*plugin, *limiter, float(state), click);
            const bool shown = RenderHost::runMessageLoopUntil(
                [&] {
                    const std::vector<uint32_t> now = shootControl(area, c, s);
                    if (seen[state].empty())
                        return !now.empty() && now != seen[1 - state];
                    return now == seen[state];
                },
                5000);
            if (!shown)
                notShown.push_back(click);
            if (seen[state].empty())
                seen[state] = shootControl(area, c, s);
        }
        EXPECT_TRUE(reached.lost.empty()) << "clicks lost: " << listed(reached.lost);
        EXPECT_TRUE(reached.late.empty()) << "clicks late: " << listed(reached.late);
        EXPECT_TRUE(notShown.empty()) << "clicks not shown: " << listed(notShown);
        EXPECT_NEAR(limiter->getValue(), initial, 1e-4f) << "an even number of clicks";
        EXPECT_TRUE(shootControl(area, c, s) == seen[initialState]) << "the switch shows where it started";
        if (formatReportsGestures(format))
        {
            EXPECT_EQ(limiterListener.begins.load(), clicks);
            EXPECT_EQ(limiterListener.ends.load(), clicks);
            EXPECT_GE(limiterListener.changes.load(), clicks);
        }

        const cControl& k = layout.controls.at("sfx_Attack");
        pointer.moveTo(area.getX() + s * (k.x + k.w / 2),
                       area.getY() + s * (k.y + layout.knobFrameTop + layout.knobFrameSize / 2));
        pointer.click();
        pointer.click();
        juce::AudioBuffer<float> silence(2, 256);
        RenderHost::runMessageLoopUntil(
            [&] {
                silence.clear();
                RenderHost::render(*plugin, silence, 256);
                return false;
            },
            500);
        EXPECT_EQ(attackListener.begins.load(), 0);
        EXPECT_EQ(attackListener.ends.load(), 0);
        EXPECT_EQ(attackListener.changes.load(), 0);
        EXPECT_NEAR(attack->getValue(), 0.5f, 1e-6f);
        window.close();
        RenderHost::runMessageLoop(50);
    }
    limiter->removeListener(&limiterListener);
    attack->removeListener(&attackListener);
    plugin.reset();
}

namespace
{
std::string formatAndDensity(const ::testing::TestParamInfo<std::tuple<eFormat, int>>& info)
{
    return std::string(RenderHost::formatName(std::get<0>(info.param))) + "_" + std::to_string(std::get<1>(info.param)) +
           "x";
}
} // namespace

INSTANTIATE_TEST_SUITE_P(FormatsAndDensities, BrindleEditorClickTest,
                         ::testing::Combine(::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                                            ::testing::Values(1, 2)),
                         formatAndDensity);
INSTANTIATE_TEST_SUITE_P(FormatsAndDensities, BrindleEditorDragTest,
                         ::testing::Combine(::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                                            ::testing::Values(1, 2)),
                         formatAndDensity);


// A copy of the shipped binary without its data (and no data installed in this process's XDG folders): the
// plug-in loads without its product, and its editor opens on the failure's alert: the window of the alert's size,
// its dark red ground and light text on it.
TEST_P(BrindleEditorTest, WithoutItsDataTheEditorShowsTheAlert)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    if (GetParam() == eFormat::LV2 && gBuiltLv2Seen)
        GTEST_SKIP() << "the built bundle was loaded in this process: run this case alone (ctest does)";
    const fs::path root = fs::temp_directory_path() / ("brindle-no-data-" + std::to_string(getpid()));
    const fs::path copy = root / builtFolder(GetParam()).filename();
    fs::create_directories(root);
    if (GetParam() == eFormat::VST2)
    {
        fs::create_directories(copy);
        fs::copy_file(BRINDLE_VST2_BINARY, copy / fs::path(BRINDLE_VST2_BINARY).filename());
    }
    else
    {
        fs::copy(builtFolder(GetParam()), copy, fs::copy_options::recursive);
        const fs::path data = dataFolder(GetParam(), copy);
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.is_regular_file() && entry.path().extension() != ".ttl" && entry.path().extension() != ".so")
                fs::remove(entry.path());
    }
    const std::string path =
        GetParam() == eFormat::VST2 ? (copy / fs::path(BRINDLE_VST2_BINARY).filename()).string() : copy.string();
    std::string error;
    auto plugin = gHost->load(path, GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    ASSERT_TRUE(plugin->hasEditor());
    RenderHost::prepare(*plugin, 44100.0, 512);
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        EXPECT_EQ(640, area.getWidth());
        EXPECT_EQ(320, area.getHeight());
        size_t ground = 0, light = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do
        {
            RenderHost::runMessageLoop(200);
            const auto shot = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(), error);
            ASSERT_TRUE(shot) << error;
            ground = light = 0;
            for (const uint32_t p : shot->pixels)
            {
                ground += (p & 0xFFFFFF) == 0x3a1c1c;
                light += brightPixel(p);
            }
        } while ((ground < 1000 || light < 100) && std::chrono::steady_clock::now() < deadline);
        EXPECT_GT(ground, 1000u) << "the alert's ground";
        EXPECT_GT(light, 100u) << "the title's light text";
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

INSTANTIATE_TEST_SUITE_P(Formats, BrindleEditorTest, ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         [](const ::testing::TestParamInfo<eFormat>& info) {
                             return std::string(RenderHost::formatName(info.param));
                         });
// Every plug-in format takes the host's scale. The VST2's holder window is grown by the editor itself (JUCE's VST2
// client on Linux would leave it at the 1x size and clip the editor to its top-left quarter).
INSTANTIATE_TEST_SUITE_P(Formats, BrindleEditorDoubleDensityTest,
                         ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         [](const ::testing::TestParamInfo<eFormat>& info) {
                             return std::string(RenderHost::formatName(info.param));
                         });

// The standalone program shows its window with the editor inside; the helper finds it and screenshots it, the editor
// shows the defaults by pixels, a real drag on the Attack knob moves its pointer, and the program ends.
TEST(BrindleStandaloneEditorTest, TheStandaloneShowsTheEditorTakesADragAndEnds)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    const cLayout layout = readLayout(fs::path(BRINDLE_STANDALONE_BINARY).parent_path() /
                                      (std::string(BRINDLE_PRODUCT_NAME) + "Data") / "BrindleLayout.lua");
    RenderHost::cStandaloneProcess program(BRINDLE_STANDALONE_BINARY);
    const auto area = program.waitForWindow();
    ASSERT_TRUE(area) << "no window appeared";
    ASSERT_GE(area->getWidth(), 800);
    ASSERT_GE(area->getHeight(), 480);
    std::string error;
    std::optional<RenderHost::cScreenshot> shot;
    std::optional<std::pair<int, int>> editor;
    // The program paints on its own time: look again until the editor shows, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!editor && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = RenderHost::captureScreen(std::max(0, area->getX()), std::max(0, area->getY()),
                                         std::min(area->getWidth(), 1280), std::min(area->getHeight(), 1024), error);
        ASSERT_TRUE(shot) << error;
        editor = findWindow(*shot, layout, kDefaultKnobs, kDefaultSegments);
    }
    EXPECT_TRUE(RenderHost::savePNG(*shot, RenderHost::artefactFolder() + "/brindle-standalone.png", error)) << error;
    ASSERT_TRUE(editor) << "the editor's defaults are nowhere in the window";
    expectWindowShows(*shot, layout, kDefaultKnobs, kDefaultSegments, editor->first, editor->second);
    EXPECT_TRUE(program.isRunning());

    // A real drag on the Attack knob (press, 50 units up in five steps, release) moves its pointer to 0.75.
    const int left = std::max(0, area->getX()) + editor->first;
    const int top = std::max(0, area->getY()) + editor->second;
    const cControl& c = layout.controls.at("sfx_Attack");
    const int x = left + c.x + c.w / 2;
    const int y = top + c.y + layout.knobFrameTop + layout.knobFrameSize / 2;
    auto xdotool = [](std::vector<std::string> args) { EXPECT_EQ(0, RenderHost::runXdotool(args)); };
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int step = 1; step <= 5; ++step)
    {
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y - 10 * step)});
        // The program handles its events on its own time: the release must follow the last move.
        std::this_thread::sleep_for(std::chrono::milliseconds(step == 5 ? 1000 : 150));
    }
    xdotool({"mouseup", "1"});
    std::map<std::string, double> dragged = kDefaultKnobs;
    dragged["sfx_Attack"] = 0.75;
    std::optional<std::pair<int, int>> moved;
    const auto dragDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!moved && std::chrono::steady_clock::now() < dragDeadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The whole program window again: the program may have moved the editor inside it meanwhile.
        shot = RenderHost::captureScreen(std::max(0, area->getX()), std::max(0, area->getY()),
                                         std::min(area->getWidth(), 1280), std::min(area->getHeight(), 1024), error);
        ASSERT_TRUE(shot) << error;
        moved = findWindow(*shot, layout, dragged, kDefaultSegments);
    }
    EXPECT_TRUE(RenderHost::savePNG(*shot, RenderHost::artefactFolder() + "/brindle-standalone-drag.png", error))
        << error;
    ASSERT_TRUE(moved) << "the Attack pointer did not move to 0.75";
    expectWindowShows(*shot, layout, dragged, kDefaultSegments, moved->first, moved->second);

    const int status = program.close();
    EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << status;
}

/** Every file under folder, by its path relative to folder, with its bytes. */
std::map<std::string, std::string> folderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file())
        {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            contents[fs::relative(it->path(), folder).string()] = bytes.str();
        }
    return contents;
}

/** The VST2 editor of the binary at path, shot once it shows the defaults; empty (and error) when it did not. */
std::optional<RenderHost::cScreenshot> shootVst2Defaults(const std::string& path, std::string& error)
{
    auto plugin = gHost->load(path, eFormat::VST2, 44100.0, 512, error);
    if (plugin == nullptr)
        return std::nullopt;
    const cLayout layout = readLayout(dataFolder(eFormat::VST2, builtFolder(eFormat::VST2)) / "BrindleLayout.lua");
    RenderHost::prepare(*plugin, 44100.0, 512);
    std::optional<RenderHost::cScreenshot> shot;
    {
        RenderHost::cEditorWindow window(*plugin);
        if (!window.waitUntilShowing())
        {
            error = "the editor did not show";
            return std::nullopt;
        }
        juce::AudioBuffer<float> buffer(2, 4410);
        buffer.clear();
        RenderHost::render(*plugin, buffer, 512);
        shot = waitForPicture(window.getScreenBounds(), layout, kDefaultKnobs, kDefaultSegments, error);
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
    return shot;
}

// "scripts/install-user.sh" run from a shell whose XDG_DATA_HOME is elsewhere, into a new home: the VST2 library
// gets the whole data folder the build tree keeps beside it (product files, art, font images, "cacert.pem"), and
// a host whose XDG_DATA_HOME holds no data (this process's) loads it with its ten macros, the product's latency
// and the build tree's editor, pixel for pixel. A second install replaces the data whole: a stale file is gone.
TEST(BrindleInstalledVst2Test, TheInstalledVst2CarriesItsDataAndShowsTheBuildTreesEditor)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    const fs::path root = fs::temp_directory_path() / ("brindle-install-" + std::to_string(getpid()));
    const fs::path home = root / "home", shellDataHome = root / "shell-data-home";
    fs::create_directories(home);
    const std::string install = "HOME='" + home.string() + "' XDG_DATA_HOME='" + shellDataHome.string() +
                                "' bash '" BRINDLE_INSTALL_SCRIPT "' '" BRINDLE_BUILD_DIR "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    const fs::path installedData = home / ".vst" / (std::string(BRINDLE_PRODUCT_NAME) + "Data");
    const fs::path xdgData = shellDataHome / "Vantor Audio" / BRINDLE_PRODUCT_NAME / "App";
    const auto built = folderContents(dataFolder(eFormat::VST2, builtFolder(eFormat::VST2)));
    for (const char* file : {"BusesLayout.lua", "brindle_panel.png", "gen_font9.png", "cacert.pem"})
        EXPECT_EQ(built.count(file), 1u) << file << " missing from the build tree's data";
    EXPECT_TRUE(folderContents(installedData) == built) << "the installed data differs from the build tree's";
    EXPECT_TRUE(folderContents(xdgData) == built) << "the XDG data differs from the build tree's";

    std::ofstream(installedData / "stale.lua") << "stale";
    std::ofstream(xdgData / "stale.lua") << "stale";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    EXPECT_FALSE(fs::exists(installedData / "stale.lua"));
    EXPECT_FALSE(fs::exists(xdgData / "stale.lua"));

    const std::string installed = (home / ".vst" / fs::path(BRINDLE_VST2_BINARY).filename()).string();
    ASSERT_NE(std::string(std::getenv("XDG_DATA_HOME")), shellDataHome.string());
    std::string error;
    {
        auto plugin = gHost->load(installed, eFormat::VST2, 44100.0, 512, error);
        ASSERT_NE(plugin, nullptr) << error;
        EXPECT_EQ(RenderHost::parameterNames(*plugin).size(), 10u);
        RenderHost::prepare(*plugin, 44100.0, 512);
        EXPECT_EQ(plugin->getLatencySamples(), 416);
        plugin->releaseResources();
    }
    const auto reference = shootVst2Defaults(BRINDLE_VST2_BINARY, error);
    ASSERT_TRUE(reference) << error;
    const auto shot = shootVst2Defaults(installed, error);
    ASSERT_TRUE(shot) << error;
    ASSERT_EQ(shot->pixels.size(), reference->pixels.size());
    size_t differing = 0;
    for (size_t i = 0; i < shot->pixels.size(); ++i)
        differing += (shot->pixels[i] & 0xFFFFFF) != (reference->pixels[i] & 0xFFFFFF);
    if (differing != 0)
        RenderHost::savePNG(*shot, RenderHost::artefactFolder() + "/brindle-editor-installed-VST2.png", error);
    EXPECT_EQ(differing, 0u);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

int main(int argc, char** argv)
{
    return E2EHost::runTests(argc, argv, "brindle-editor-home-");
}
