// The audio recorder's procedures as a GUI script calls them, over a real
// "cAudioRecorder" block in an engine graph on the window's store at 48 kHz:
// the take saved as a WAV file (read back by our reader and by sox), reduced
// to waveform points in a store object and a waveform entry, rescaled, drawn,
// and refilled while another thread draws it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../engine/TamberAudioEngineTestSupport.h"
#include "../sampler/RecorderTestSupport.h"
#include "GUIWindowFixture.h"
#include "imaging/Bitmap.h"
#include "platform/model/ModelAudioScratchPad.h"

namespace
{
using LuaBind::LuaValue;

constexpr float kRate = 48000.0f;
constexpr int64_t kTakeFrames = 96000; // the recorder's buffer: 2 s at 48 kHz
constexpr const char* kSaveError = "Error in saveWaveFileFromAudioRecorder:";

/** Both channels of a signal. */
struct Stereo
{
    std::vector<float> left;
    std::vector<float> right;
};

/** A 1 kHz sine (48 samples a period, so its peaks are sampled exactly) on both channels, amplitude by frame. */
template <typename Amplitude>
Stereo sine(size_t frames, Amplitude amplitude)
{
    Stereo s;
    for (size_t i = 0; i < frames; ++i)
    {
        const float v = amplitude(i) * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(i) / kRate));
        s.left.push_back(v);
        s.right.push_back(v);
    }
    return s;
}

/** The floats of a store byte string. */
std::vector<float> floatsOf(const std::string& bytes)
{
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

class LuaGGUIWindowRecorderProcsTest : public GUIWindowFixture
{
protected:
    void SetUp() override
    {
        GUIWindowFixture::SetUp();
        services = globals();
        store = makeStore();
        auto environment = std::make_shared<EngineTest::cTestEnvironment>();
        environment->fLayouts = {EngineTest::makeLayout(2, 2)};
        environment->fBootScript =
            cAudioBootScript{"cpp:proc('createBlock', 'Rec', 'cAudioRecorder', 'msBufferLength,2000', 'Rec_')\n"
                             "cpp:proc('connect', 'inAudio', 'Rec.in')\n"
                             "cpp:proc('connect', 'Rec.out', 'outAudio')\n",
                             "/app/AudioBoot.lua"};
        engine.reset(static_cast<cTamberAudioEngine*>(AudioEngine_createInstance(environment).release()));
        handles.push_back(store->createObserverHandle(nullptr, false, -1));
        handles.push_back(store->createObserverHandle(nullptr, false, 20000));
        engine->init(store, handles[0], handles[1], std::make_shared<Block::cDriveManager>());
        engine->prepare(2, 2, kRate, 512, false);
        window = openWindow(store);
        store->create("RecPoints", Model::kTypeString);
        pointsId = store->find("RecPoints");
    }
    void TearDown() override
    {
        window.reset();
        engine.reset();
        GUIWindowFixture::TearDown();
    }

    /** Runs the signal through the engine in host blocks of 512 frames. */
    void run(const Stereo& signal)
    {
        std::vector<float> left, right;
        for (size_t start = 0; start < signal.left.size(); start += 512)
        {
            const size_t n = std::min<size_t>(512, signal.left.size() - start);
            left.assign(signal.left.begin() + std::ptrdiff_t(start), signal.left.begin() + std::ptrdiff_t(start + n));
            right.assign(signal.right.begin() + std::ptrdiff_t(start),
                         signal.right.begin() + std::ptrdiff_t(start + n));
            float* channels[2] = {left.data(), right.data()};
            engine->process(int32_t(n), channels, 2, 2, 0, nullptr);
        }
    }
    /** A new take of signal: the recorder sees the end of the last take, then records signal from its start. */
    void record(const Stereo& signal)
    {
        setNumber(store, "Rec_Recording", 0.0f);
        run(Stereo{std::vector<float>(512, 0.0f), std::vector<float>(512, 0.0f)});
        setNumber(store, "Rec_Recording", 1.0f);
        run(signal);
    }
    /** Runs a call in the window's script and answers its first result (nil for none). */
    LuaValue script(const std::string& call) { return lua(*window, "return cpp:proc(" + call + ")"); }
    /** The saved file's bytes. */
    std::string fileBytes(const std::string& path)
    {
        std::ifstream in(folderOf("user") + "/" + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /** The floats of "RecPoints". */
    std::vector<float> storedPoints()
    {
        std::string bytes(size_t(store->getStringSize(pointsId)), '\0');
        bytes.resize(size_t(store->copyString(pointsId, bytes.data(), int(bytes.size()))));
        return floatsOf(bytes);
    }
    /** The waveform entry of id; fails the case when there is none. */
    cWaveFormDrawer entry(int32_t id)
    {
        cWaveFormDrawer out;
        EXPECT_TRUE(cLuaGGUIWindowTestAccess::waveFormDrawer(*window, id, out)) << "no entry for " << id;
        return out;
    }
    bool hasEntry(int32_t id)
    {
        cWaveFormDrawer out;
        return cLuaGGUIWindowTestAccess::waveFormDrawer(*window, id, out);
    }
    /**
     * Where a take's frames came from: the take may begin with up to a batch of the silence before it (the engine
     * runs a batch behind the host), then holds signal from frame first on.
     */
    struct Alignment
    {
        int64_t silent = -1;
        int64_t first = -1;
        /** The input of channel c (0 left, 1 right) at take frame f. */
        float input(const Stereo& signal, int64_t f, int c) const
        {
            if (f < silent)
                return 0.0f;
            return (c == 0 ? signal.left : signal.right)[size_t(first + f - silent)];
        }
    };
    /** The alignment of a file whose samples are signal's times gain (within 1 LSB); silent -1 when none fits. */
    static Alignment align(const std::string& file, const Stereo& signal, float gain = 1.0f)
    {
        const auto* image = reinterpret_cast<const uint8_t*>(file.data());
        const auto near = [&](int64_t s, float x) {
            return std::abs(RecorderTest::sample24(image, s) - RecorderTest::expected24(x * gain)) <= 1;
        };
        Alignment a;
        a.silent = 0;
        while (a.silent < 128 && RecorderTest::sample24(image, 2 * a.silent) == 0)
            ++a.silent; // the noise holds no zero
        const int64_t s = 2 * a.silent;
        for (int64_t d = 0; d < 2048; ++d)
            if (near(s, signal.left[size_t(d)]) && near(s + 1, signal.right[size_t(d)]) &&
                near(s + 2, signal.left[size_t(d + 1)]) && near(s + 3, signal.right[size_t(d + 1)]))
            {
                a.first = d;
                return a;
            }
        return Alignment{};
    }
    /** The interleaved input of a take of frames frames aligned as a. */
    static std::vector<float> interleaved(const Stereo& signal, const Alignment& a, int64_t frames)
    {
        std::vector<float> out;
        for (int64_t f = 0; f < frames; ++f)
        {
            out.push_back(a.input(signal, f, 0));
            out.push_back(a.input(signal, f, 1));
        }
        return out;
    }

    Model::pStore store;
    std::unique_ptr<cTamberAudioEngine> engine;
    std::shared_ptr<cLuaGGUIWindow> window;
    int32_t pointsId = -1;
};

/** Two seconds and a little more of noise on both channels, no two neighbours alike. */
Stereo noise()
{
    return Stereo{EngineTest::makeNoise(kTakeFrames + 2048, 11), EngineTest::makeNoise(kTakeFrames + 2048, 12)};
}
} // namespace

TEST_F(LuaGGUIWindowRecorderProcsTest, SavesTheTakeAsA24BitStereoFileAgainAndAgain)
{
    const Stereo signal = noise();
    record(signal);
    EXPECT_TRUE(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'take.wav'").type() == LUA_TNIL);
    const std::string file = fileBytes("take.wav");
    ASSERT_EQ(file.size(), 576044u) << "44 + 96000 × 6 bytes";
    const Alignment a = align(file, signal);
    ASSERT_GE(a.first, 0) << "the file holds the input";
    RecorderTest::checkWavImage(reinterpret_cast<const uint8_t*>(file.data()), uint32_t(file.size()), 48000,
                                interleaved(signal, a, kTakeFrames));
    EXPECT_EQ(number(store, "Rec_Recording"), 0.0f) << "saving ends the take";

    // The same image again, written again.
    ASSERT_EQ(unlink((folderOf("user") + "/take.wav").c_str()), 0);
    EXPECT_TRUE(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'take.wav'").type() == LUA_TNIL);
    EXPECT_EQ(fileBytes("take.wav"), file);
}

TEST_F(LuaGGUIWindowRecorderProcsTest, GainAndFadeShapeFreshTakes)
{
    const Stereo signal = noise();

    // Gain 2 (argument 8): every sample doubled, the loud ones held at the 24-bit limits.
    record(signal);
    EXPECT_TRUE(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'loud.wav', 0, 0, 0, false, 2").type() == LUA_TNIL);
    const std::string loud = fileBytes("loud.wav");
    ASSERT_EQ(loud.size(), 576044u);
    const Alignment a = align(loud, signal, 2.0f);
    ASSERT_GE(a.first, 0);
    const auto* image = reinterpret_cast<const uint8_t*>(loud.data());
    int clampedHigh = 0, clampedLow = 0;
    for (int64_t s = 0; s < 2 * kTakeFrames; ++s)
    {
        const double doubled = std::floor(2.0 * double(a.input(signal, s / 2, int(s % 2))) * 8388607.5);
        const int32_t got = RecorderTest::sample24(image, s);
        ASSERT_NEAR(got, std::clamp(doubled, -8388608.0, 8388607.0), 1.0) << s;
        clampedHigh += got == 8388607;
        clampedLow += got == -8388608;
    }
    EXPECT_GT(clampedHigh, 1000);
    EXPECT_GT(clampedLow, 1000);

    // A fade of 0.5 s (argument 4): the last 24000 frames fall along a line to 0, the frames before are untouched.
    record(signal);
    EXPECT_TRUE(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'faded.wav', 0.5").type() == LUA_TNIL);
    const std::string faded = fileBytes("faded.wav");
    ASSERT_EQ(faded.size(), 576044u);
    const Alignment b = align(faded, signal);
    ASSERT_GE(b.first, 0);
    image = reinterpret_cast<const uint8_t*>(faded.data());
    for (int64_t s = 0; s < 2 * kTakeFrames; ++s)
    {
        const float x = b.input(signal, s / 2, int(s % 2));
        const int64_t remaining = kTakeFrames - 1 - s / 2; // frames after this one
        const double got = RecorderTest::sample24(image, s) / 8388607.5;
        if (remaining >= 24000)
        {
            ASSERT_NEAR(got, x, 1.5 / 8388608.0) << s;
        }
        else if (std::fabs(x) > 0.1f)
        {
            ASSERT_NEAR(got / x, double(remaining) / 24000.0, 1.5 / 24000.0) << s;
        }
    }
    EXPECT_EQ(RecorderTest::sample24(image, 2 * kTakeFrames - 1), 0) << "the last sample is silent";
}

TEST_F(LuaGGUIWindowRecorderProcsTest, SaveReportsWhatWasNotWritten)
{
    const std::string nothing = std::string(kSaveError) + "nothing to save";
    // No take yet.
    EXPECT_EQ(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'none.wav'").asString(), nothing);
    EXPECT_TRUE(fileBytes("none.wav").empty());

    // While another reader holds the image.
    record(noise());
    uint32_t size = 0;
    const uint8_t* held = nullptr;
    Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad* pad) {
        held = pad->lockWavData(size, 0, 0, 0.0f, 1.0f, false);
    });
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'busy.wav'").asString(), nothing);
    EXPECT_TRUE(fileBytes("busy.wav").empty());
    Model::useAudioScratchPad(*store, "Rec", [&](Model::iAudioScratchPad* pad) { pad->unlockWavData(held); });

    // A write that fails: the reason comes back, the image is released, and the next save works.
    write("user", "plain.txt", "a file, no folder");
    std::vector<std::string> failing = {"plain.txt/take.wav", "../outside.wav"};
    if (geteuid() != 0) // a read-only folder stops everyone but the superuser
    {
        ASSERT_EQ(mkdir((folderOf("user") + "/locked").c_str(), 0555), 0);
        failing.push_back("locked/take.wav");
    }
    for (const std::string& path : failing)
    {
        const LuaValue error = script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', '" + path + "'");
        ASSERT_TRUE(error.type() == LUA_TSTRING) << path;
        EXPECT_TRUE(startsWith(error.asString(), kSaveError)) << error.asString();
        EXPECT_GT(error.asString().size(), std::string(kSaveError).size()) << path << ": a reason follows";
        EXPECT_TRUE(script("'saveWaveFileFromAudioRecorder', 'Rec', 'user', 'after.wav'").type() == LUA_TNIL) << path;
        EXPECT_EQ(fileBytes("after.wav").size(), 576044u) << path;
    }

    // A name no recorder registered is an error of the call, and nothing is written.
    const std::string unknown = scriptError(*window, "cpp:proc('saveWaveFileFromAudioRecorder', 'Nope', 'user', "
                                                     "'nope.wav')");
    EXPECT_TRUE(contains(unknown, "no audio recorder named Nope")) << unknown;
    EXPECT_TRUE(fileBytes("nope.wav").empty());
}

TEST_F(LuaGGUIWindowRecorderProcsTest, PointsCoverTheAskedPartOfTheTake)
{
    // Three loudness steps: 0.25 up to frame 40000, 0.5 up to 56000, then 0.75.
    const Stereo signal = sine(kTakeFrames + 2048, [](size_t i) { return i < 40000 ? 0.25f : i < 56000 ? 0.5f : 0.75f; });
    record(signal);
    const auto magnitudes = [&] {
        std::vector<float> m;
        for (float p : storedPoints())
            m.push_back(std::fabs(p));
        return m;
    };
    const auto near = [](float a, float b) { return std::fabs(a - b) < 0.01f; };

    // The whole take.
    const float peak = float(script("'getWavePointsFromAudioRecorder', 'Rec', 100, 'RecPoints'").asNumber());
    std::vector<float> points = storedPoints();
    EXPECT_GE(points.size(), 99u);
    EXPECT_LE(points.size(), 101u);
    EXPECT_EQ(peak, *std::max_element(points.begin(), points.end())) << "the largest signed point";
    cWaveFormDrawer wave = entry(pointsId);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.frames, 100u);
    ASSERT_EQ(wave.samples.size(), 100u);
    for (size_t i = 0; i < std::min<size_t>(points.size(), 100); ++i)
        EXPECT_EQ(wave.samples[i], points[i]) << i;
    EXPECT_FALSE(wave.levels.empty());
    EXPECT_EQ(wave.dotThreshold, 0.33f) << "a new entry has the default style";

    // The second half as fractions: no quiet point, ends loud.
    script("'getWavePointsFromAudioRecorder', 'Rec', 100, 'RecPoints', 0.5, 1");
    std::vector<float> m = magnitudes();
    EXPECT_GE(m.size(), 99u);
    EXPECT_TRUE(near(m.front(), 0.5f)) << m.front();
    EXPECT_TRUE(near(m.back(), 0.75f)) << m.back();
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [&](float v) { return near(v, 0.25f); }), 0);

    // The first 48000 frames as frames: quiet, then middling, never loud.
    script("'getWavePointsFromAudioRecorder', 'Rec', 100, 'RecPoints', 0, 48000, true");
    m = magnitudes();
    EXPECT_GE(m.size(), 99u);
    EXPECT_TRUE(near(m.front(), 0.25f)) << m.front();
    EXPECT_TRUE(near(m.back(), 0.5f)) << m.back();
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [&](float v) { return near(v, 0.75f); }), 0);
    const auto middling = std::count_if(m.begin(), m.end(), [&](float v) { return near(v, 0.5f); });
    EXPECT_NEAR(double(middling), 8000.0 / 480.0, 2.0) << "frames 40000 to 48000 of 48000";

    // Starts and ends from outside: anything not finite or beyond the take stays inside it.
    for (const char* range : {"0/0, 1", "-1, 1e300", "1/0, -1/0", "0, 0/0, true", "-5e9, 5e9, true", "1, 0.5"})
    {
        script(std::string("'getWavePointsFromAudioRecorder', 'Rec', 10, 'RecPoints', ") + range);
        EXPECT_LE(storedPoints().size(), 11u) << range;
        EXPECT_EQ(entry(pointsId).frames, 10u) << range;
    }
}

TEST_F(LuaGGUIWindowRecorderProcsTest, NormalisingScalesTheEntryByTheLargestMagnitude)
{
    // A quiet take: its largest magnitude is 0.25, so the entry holds the stored points times 4.
    record(sine(24000, [](size_t) { return 0.25f; }));
    const double peak = script("'getWavePointsFromAudioRecorder', 'Rec', 50, 'RecPoints', 0, 0, false, true").asNumber();
    std::vector<float> points = storedPoints();
    ASSERT_GE(points.size(), 49u);
    EXPECT_EQ(float(peak), *std::max_element(points.begin(), points.end())) << "the peak before normalising";
    EXPECT_FLOAT_EQ(std::fabs(float(peak)), 0.25f);
    cWaveFormDrawer wave = entry(pointsId);
    for (size_t i = 0; i < points.size() && i < 50; ++i)
    {
        EXPECT_NEAR(std::fabs(points[i]), 0.25f, 0.01f) << i << ": the store keeps the points unscaled";
        EXPECT_FLOAT_EQ(wave.samples[i], points[i] * 4.0f) << i;
    }

    // Every point negative, deepest at the end: the largest signed point is near 0, the largest magnitude 0.5.
    // The entry is scaled by 1/0.5, keeps its sign and stays within ±1.
    Stereo dip;
    for (size_t i = 0; i < 24000; ++i)
    {
        const float v = -0.01f - 0.49f * float(i) / 23999.0f;
        dip.left.push_back(v);
        dip.right.push_back(v);
    }
    record(dip);
    const double top = script("'getWavePointsFromAudioRecorder', 'Rec', 50, 'RecPoints', 0, 0, false, true").asNumber();
    points = storedPoints();
    ASSERT_GE(points.size(), 49u);
    EXPECT_LT(top, -0.005);
    EXPECT_GT(top, -0.03) << "the largest signed point";
    wave = entry(pointsId);
    const float deepest = *std::min_element(points.begin(), points.end());
    EXPECT_NEAR(deepest, -0.5f, 0.01f);
    float lowest = 0.0f;
    for (size_t i = 0; i < points.size() && i < 50; ++i)
    {
        EXPECT_LT(points[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(wave.samples[i], points[i] / -deepest) << i << ": scaled by 1/|min|, not inverted";
        EXPECT_LE(std::fabs(wave.samples[i]), 1.0f) << i;
        lowest = std::min(lowest, wave.samples[i]);
    }
    EXPECT_EQ(lowest, -1.0f);
}

TEST_F(LuaGGUIWindowRecorderProcsTest, EmptyTakesMissingNamesAndOddCounts)
{
    // No take: an empty object, the asked number of zeros in the entry, and 0.
    store->setString(pointsId, "stale", -1);
    EXPECT_EQ(script("'getWavePointsFromAudioRecorder', 'Rec', 64, 'RecPoints', 0, 0, false, true").asNumber(), 0.0);
    EXPECT_EQ(store->getStringSize(pointsId), 0);
    cWaveFormDrawer wave = entry(pointsId);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.frames, 64u);
    EXPECT_EQ(wave.samples, std::vector<float>(64, 0.0f));

    // No points asked for: none given, an entry of no frames.
    record(sine(4800, [](size_t) { return 0.5f; }));
    for (const char* count : {"0", "-5", "-1/0", "0/0"})
    {
        EXPECT_EQ(script(std::string("'getWavePointsFromAudioRecorder', 'Rec', ") + count + ", 'RecPoints'").asNumber(),
                  0.0)
            << count;
        EXPECT_EQ(store->getStringSize(pointsId), 0) << count;
        wave = entry(pointsId);
        EXPECT_EQ(wave.frames, 0u) << count;
        EXPECT_TRUE(wave.samples.empty()) << count;
    }

    // More points than a display can use, a point object the store lacks, a recorder nobody registered: errors of
    // the call, before anything is written.
    script("'getWavePointsFromAudioRecorder', 'Rec', 8, 'RecPoints'");
    const std::vector<float> before = storedPoints();
    ASSERT_FALSE(before.empty());
    const struct
    {
        const char* call;
        const char* error;
    } cases[] = {
        {"'Rec', 1e12, 'RecPoints'", "at most 1048576 points"},
        {"'Rec', 100, 'Nope'", "No such model param: Nope"},
        {"'Nope', 100, 'RecPoints'", "no audio recorder named Nope"},
    };
    for (const auto& c : cases)
    {
        const std::string error =
            scriptError(*window, std::string("cpp:proc('getWavePointsFromAudioRecorder', ") + c.call + ")");
        EXPECT_TRUE(contains(error, c.error)) << c.call << ": " << error;
        EXPECT_EQ(storedPoints(), before) << c.call;
        EXPECT_EQ(entry(pointsId).frames, 8u) << c.call;
    }
    EXPECT_EQ(store->find("Nope"), -1);
}

TEST_F(LuaGGUIWindowRecorderProcsTest, ScalingAndDrawingTheEntry)
{
    record(sine(24000, [](size_t i) { return 0.1f + 0.3f * float(i) / 24000.0f; }));
    script("'getWavePointsFromAudioRecorder', 'Rec', 40, 'RecPoints'");
    const std::vector<float> points = storedPoints();
    ASSERT_GE(points.size(), 39u);

    // Doubled in the entry, the store object left alone.
    EXPECT_TRUE(script("'scaleWaveFormDrawer', 2, 'RecPoints'").type() == LUA_TNIL);
    EXPECT_EQ(storedPoints(), points);
    cWaveFormDrawer wave = entry(pointsId);
    ASSERT_EQ(wave.samples.size(), points.size());
    EXPECT_EQ(wave.frames, points.size());
    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(wave.samples[i], points[i] * 2.0f) << i;

    // An object without an entry gets none; a name the store lacks is an error.
    const int otherId = store->create("OtherPoints", Model::kTypeString);
    store->setString(otherId, reinterpret_cast<const char*>(points.data()), int(points.size() * 4));
    script("'scaleWaveFormDrawer', 2, 'OtherPoints'");
    EXPECT_FALSE(hasEntry(otherId));
    EXPECT_TRUE(contains(scriptError(*window, "cpp:proc('scaleWaveFormDrawer', 2, 'Nope')"),
                         "No such model param: Nope"));

    // A drawWaveform record over the object's id draws inside its rectangle and nowhere else.
    sdBitmap canvas;
    canvas.create(96, 48, 0, nullptr, -1, 0);
    std::fill(canvas.getPixels(), canvas.getPixels() + 96 * 48, 0u);
    const std::vector<float> list = {1027, 8, 4, 64, 32, float(pointsId), 0, 1, 1, 2, 1, 0, 1, 1, 0xFF8800, 0, 0};
    window->drawFromFloatSpec(canvas, 15, list, {}, true);
    int inside = 0, outside = 0;
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 96; ++x)
            if (canvas.getPixels()[size_t(y) * 96 + size_t(x)] != 0)
                (x >= 8 && x < 72 && y >= 4 && y < 36 ? inside : outside)++;
    EXPECT_GT(inside, 64);
    EXPECT_EQ(outside, 0);
}

TEST_F(LuaGGUIWindowRecorderProcsTest, ConcurrentRefillWhileTheDrawerDrawsTheEntry)
{
    record(sine(24000, [](size_t i) { return 0.2f + 0.6f * float(i) / 24000.0f; }));
    script("'getWavePointsFromAudioRecorder', 'Rec', 32, 'RecPoints'");
    const std::vector<float> list = {1027, 0, 0, 64, 32, float(pointsId), 0, 1, 1, 2, 1, 0, 1, 1, 0xFFFFFF, 0, 0};
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread drawer([&] {
        sdBitmap canvas;
        canvas.create(64, 32, 0, nullptr, -1, 0);
        while (!stop.load())
        {
            window->drawFromFloatSpec(canvas, 15, list, {}, true);
            ++frames;
        }
    });
    // The entry changes length and values under the drawer's feet.
    for (int round = 0; round < 40; ++round)
    {
        const int count = 8 + (round * 37) % 300;
        if (round % 3 == 2)
            script("'scaleWaveFormDrawer', 0.5, 'RecPoints'");
        else
            script("'getWavePointsFromAudioRecorder', 'Rec', " + std::to_string(count) + ", 'RecPoints', 0, 0, false, " +
                   (round % 2 ? "true" : "false"));
    }
    while (frames.load() < 3)
        std::this_thread::yield();
    stop = true;
    drawer.join();
    EXPECT_EQ(entry(pointsId).channels, 1);
}
