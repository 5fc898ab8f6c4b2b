// The window's wave-data procedures over a temporary domain tree: samples
// written as small WAV and OBAC files, loaded into the window's table, read,
// mixed, handed to a sampler's consumer, analysed, copied and exported.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "../../utilities/WAVTestFiles.h"
#include "../samples/DrumLoopTestSignal.h"
#include "../samples/OBACTestFiles.h"
#include "../sampler/RecorderTestSupport.h"
#include "LuaGGUIWindowFixture.h"
#include "tamber/globals/SampleSetScanners.h"
#include "imaging/Bitmap.h"
#include "tamber/gui/SampleBufferEntry.h"
#include "tamber/gui/WaveFormDrawer.h"
#include "tamber/sampler/SampleSourceHandOver.h"
#include "tamber/samples/TamberSampleData.h"
#include "tamber/samples/TransientRecord.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** A 32-bit float WAV file of interleaved frames. */
std::string floatWav(int channels, int rate, const std::vector<float>& interleaved)
{
    WAVTest::cFormat format;
    // Format tag 3 is the WAV code for IEEE float, and samplesFloat writes 4-byte values, so tag
    // and bits have to change together. The interleaved vector holds frames times channels values:
    // six values with two channels make three frames.
    format.tag = 3;
    format.channels = static_cast<uint16_t>(channels);
    format.rate = rate;
    format.bits = 32;
    const std::vector<uint8_t> bytes = WAVTest::wav(format, WAVTest::samplesFloat(interleaved));
    return std::string(bytes.begin(), bytes.end());
}

/** The reader's worked example as a file: a stereo OBAC sound of 4096 frames at 44100 Hz. */
std::string stereoOBAC()
{
    const std::vector<uint8_t> bytes = OBACTest::workedStereoFile();
    return std::string(bytes.begin(), bytes.end());
}

// One open window and its object store, shared by the helpers below. A procedure is run through
// call, and its effects are read back from the store by object name or from the window's internals
// through cLuaGGUIWindowTestAccess. Table indices start at 0 in each test because SetUp opens a
// fresh window.
class LuaGGUIWindowSampleProcsTest : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        setUserResourceLoader(kUserResourceSample, loadSampleResource);
        write("app", "GUIBoot.lua", "");
        window = openWindow();
        // stores.back() is the store of the window opened last, so this has to follow openWindow
        // directly.
        store = stores.back();
        // 1 << 30 is far above what these small files need, so a cached sample leaves when a test
        // purges it and not because the cache is full. The tests that count on a sample still
        // being cached need this.
        services->setResourceCacheLimit(1 << 30);
    }
    void TearDown() override
    {
        // The fixture's members outlive TearDown, so without this reset the window would still be
        // held while the base class takes its own state down.
        window.reset();
        WindowFixture::TearDown();
    }

    /** Calls procedure name with args as a script does; its results. */
    LuaValueList call(const std::string& name, LuaValueList args = {})
    {
        return callProc(*window, name, std::move(args));
    }
    std::string callError(const std::string& name, LuaValueList args = {})
    {
        // Gives the raised error as text. Tests that do not pin the wording compare it with "no
        // error" to see that the call failed at all.
        return errorOf([&] { call(name, std::move(args)); });
    }
    /** loadWavFile's index. */
    int64_t load(const char* domain, const char* path)
    {
        // A missing file is not an error here: the procedure answers -1 and the table stays as it
        // was. The procedure's third argument is fixed to false, so a test that needs another
        // value has to use call directly.
        return call("loadWavFile", {domain, path, false}).at(0).asInteger();
    }
    /** The sample of table entry index, acquired as the procedures acquire it. */
    std::shared_ptr<cTamberSampleData> sampleAt(int64_t index)
    {
        const auto& table = cLuaGGUIWindowTestAccess::sampleBuffers(*window);
        // A negative index becomes a huge size_t, so at() throws for it just as for one past the
        // end. The cast gives null if the entry holds something other than a sample. The returned
        // pointer shares ownership, so the sample outlives a purge of the cache while a test keeps
        // it.
        return std::dynamic_pointer_cast<cTamberSampleData>(table.at(static_cast<size_t>(index)).fEntry->acquire(false));
    }
    int32_t stringObject(const char* name, const std::string& value = "")
    {
        // May be called again for a name that exists: one test first gives Recs the value "old"
        // and later "keep", then reads "keep" back by name. The size is passed explicitly, so zero
        // bytes inside value do not cut it short.
        const int32_t id = store->create(name, Model::kTypeString);
        store->setString(id, value.data(), static_cast<int>(value.size()));
        return id;
    }
    /** The object's whole byte string, zero bytes included. */
    std::string bytesOf(const char* name)
    {
        const int32_t id = store->find(name);
        // The buffer is sized first and then cut to the number of bytes really copied. The object
        // has to exist, because find answers -1 for an unknown name.
        std::string out(static_cast<size_t>(store->getStringSize(id)), '\0');
        out.resize(static_cast<size_t>(store->copyString(id, out.data(), static_cast<int32_t>(out.size()))));
        return out;
    }
    std::vector<float> floatsOf(const char* name)
    {
        const std::string bytes = bytesOf(name);
        // Whole floats only: a remainder of one to three bytes would be dropped by the division.
        // The bytes are copied with memcpy because a string's buffer need not be aligned for
        // float.
        std::vector<float> values(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
        return values;
    }
    std::string readFile(const char* domain, const std::string& path)
    {
        // A file that cannot be opened reads as an empty string, so comparing with the expected
        // content also proves that the file exists. Binary mode keeps the bytes as they are on
        // disk.
        std::ifstream in(folderOf(domain) + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::shared_ptr<cLuaGGUIWindow> window;
    Model::pStore store;
};

} // namespace

// Four loads make three rows: the missing file answers -1 and takes no index. A row keeps the
// domain and the path that was really found, so asking for drum.wav leaves drum.obac in row 0, and
// tone.wav in two domains makes two rows.
TEST_F(LuaGGUIWindowSampleProcsTest, LoadWavFileFindsTheObacTwinAndSharesCacheEntries)
{
    write("app", "drum.obac", stereoOBAC());
    write("app", "tone.wav", floatWav(1, 22050, {0.1f, 0.2f, 0.3f}));
    write("user", "tone.wav", floatWav(1, 48000, {0.1f, 0.2f}));

    EXPECT_EQ(0, load("app", "drum.wav")) << "only the compressed twin exists";
    EXPECT_EQ(-1, load("app", "none.wav"));
    EXPECT_EQ(1, load("app", "tone.wav"));
    EXPECT_EQ(2, load("user", "tone.wav")) << "another domain is another resource";
    const auto& table = cLuaGGUIWindowTestAccess::sampleBuffers(*window);
    ASSERT_EQ(3u, table.size()) << "a missing file adds nothing";
    EXPECT_EQ("drum.obac", table[0].fPath);
    EXPECT_EQ("app", table[0].fDomain);
    EXPECT_EQ("user", table[2].fDomain);

    EXPECT_EQ(4096, call("getWavLength", {0}).at(0).asInteger());
    EXPECT_EQ(44100, call("getWavRate", {0}).at(0).asInteger());
    EXPECT_EQ(3, call("getWavLength", {1}).at(0).asInteger());
    EXPECT_EQ(22050, call("getWavRate", {1}).at(0).asInteger());

    EXPECT_EQ("getWavLength: no loaded sample at index 3 (the table holds 3)", callError("getWavLength", {3}));
    EXPECT_EQ("getWavRate: no loaded sample at index -1 (the table holds 3)", callError("getWavRate", {-1}));
    EXPECT_EQ("getWavLength: missing argument 1", callError("getWavLength"));
    EXPECT_EQ("loadWavFile: missing argument 3", callError("loadWavFile", {"app", "tone.wav"}));

    // A cache entry whose file went away passes its loader's error on.
    std::filesystem::remove(folderOf("app") + "tone.wav");
    // The purge is what forces a new read: with the old sample still cached, getWavLength could
    // answer 3 without touching the removed file. The row itself stays in the table, which is why
    // the error is the loader's, naming the file, and not the one about a missing index.
    services->purgeResourceCache(100);
    EXPECT_NE(std::string::npos, callError("getWavLength", {1}).find("tone.wav"));
}

// A script that loads the sample it shows whenever it shows it (a pad clicked again and again, a list paged back
// and forth) keeps one row per resource, not one per load: the same resource, however it was named, answers the
// index it was first given, and that row reads what the file holds now.
TEST_F(LuaGGUIWindowSampleProcsTest, LoadingTheSameSampleAgainAnswersItsRow)
{
    write("app", "drum.obac", stereoOBAC());
    write("app", "tone.wav", floatWav(1, 22050, {0.1f, 0.2f, 0.3f}));
    write("app", "other.wav", floatWav(1, 22050, {0.5f, 0.5f}));
    ASSERT_EQ(0, load("app", "tone.wav"));
    ASSERT_EQ(1, load("app", "drum.obac"));
    ASSERT_EQ(2, load("app", "other.wav"));
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(0, load("app", "tone.wav")) << "load " << i;
        ASSERT_EQ(1, load("app", i % 2 == 0 ? "drum.wav" : "drum.obac")) << "the twin is the resource loaded";
        ASSERT_EQ(-1, load("app", "none.wav"));
    }
    // 3000 further loads have run by now. The 1000 for none.wav added nothing, and both spellings
    // of the drum resolved to row 1, so the count is still that of the first three loads.
    const auto& table = cLuaGGUIWindowTestAccess::sampleBuffers(*window);
    EXPECT_EQ(3u, table.size());
    EXPECT_EQ(2, load("app", "other.wav")) << "the rows keep their order";
    EXPECT_EQ(-1, load("sound", "tone.wav")) << "a domain without the file adds nothing";
    EXPECT_EQ(3u, table.size());

    // A rewritten file, once the cache let go of the old one, is read anew through the same row.
    EXPECT_EQ(3, call("getWavLength", {0}).at(0).asInteger());
    // write puts the bytes on disk without going through a procedure of the window, so the test
    // has to purge the cache itself before the new content can show. The row holds no length of
    // its own: index 0 goes from 3 frames to 5.
    write("app", "tone.wav", floatWav(1, 22050, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));
    services->purgeResourceCache(100);
    EXPECT_EQ(0, load("app", "tone.wav"));
    EXPECT_EQ(5, call("getWavLength", {0}).at(0).asInteger()) << "the row reads the file as it is now";
    EXPECT_EQ(2, call("getWavLength", {2}).at(0).asInteger());
    EXPECT_EQ(4096, call("getWavLength", {1}).at(0).asInteger());
}

TEST_F(LuaGGUIWindowSampleProcsTest, PeaksAreTheMaximaOfTheirRunsIntoStoreAndWaveformCache)
{
    // 10 frames into 4 points: runs of frames 0-2, 3-5, 6-7 and the remainder 8-9.
    const std::vector<float> mono = {0.1f, -0.3f, 0.2f, 0.05f, 0.4f, -0.15f, 0.6f, 0.1f, -0.7f, 0.2f};
    write("app", "mono.wav", floatWav(1, 44100, mono));
    // Stereo: the right channel's larger values count too.
    write("app", "stereo.wav", floatWav(2, 44100, {0.1f, -0.9f, 0.2f, 0.0f, 0.3f, 0.0f, 0.0f, 0.5f}));
    ASSERT_EQ(0, load("app", "mono.wav"));
    ASSERT_EQ(1, load("app", "stereo.wav"));
    const int32_t peaksId = stringObject("Peaks");
    const int32_t quietId = stringObject("QuietPeaks");

    const LuaValueList text = call("getWavPeaks", {0, 4, "Peaks", true});
    ASSERT_EQ(1u, text.size());
    EXPECT_EQ("{0.30000,0.40000,0.60000,0.70000,}", text[0].asString());
    EXPECT_EQ((std::vector<float>{0.3f, 0.4f, 0.6f, 0.7f}), floatsOf("Peaks"));
    cWaveFormDrawer cached;
    ASSERT_TRUE(cLuaGGUIWindowTestAccess::waveFormDrawer(*window, peaksId, cached));
    EXPECT_EQ(1, cached.channels);
    EXPECT_EQ(10u, cached.frames);
    EXPECT_EQ(mono, cached.samples);
    EXPECT_FALSE(cached.levels.empty());

    // Four stereo frames into two points: frames 0 and 1 hold 0.1, -0.9, 0.2 and 0, giving 0.9,
    // and frames 2 and 3 hold 0.3, 0, 0 and 0.5, giving 0.5. Without the text flag the result list
    // is empty, but the store and the cache are still filled.
    EXPECT_TRUE(call("getWavPeaks", {1, 2, "QuietPeaks", false}).empty()) << "no text asked for";
    EXPECT_EQ((std::vector<float>{0.9f, 0.5f}), floatsOf("QuietPeaks"));
    ASSERT_TRUE(cLuaGGUIWindowTestAccess::waveFormDrawer(*window, quietId, cached));
    EXPECT_EQ(2, cached.channels);
    // The file interleaves left and right, while the cache holds all left samples first and then
    // all right ones. Frame i of channel c is therefore at c * frames + i: the right channel's
    // -0.9 sits at index 4.
    EXPECT_EQ((std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f, -0.9f, 0.0f, 0.0f, 0.5f}), cached.samples) << "planar";

    // Outside the table the resource is named by the optional arguments; a missing one gives zeros.
    EXPECT_EQ("{0.00000,0.00000,0.00000,}",
              call("getWavPeaks", {-1, 3, "Peaks", true, "app", "none.wav", false}).at(0).asString());
    // The missing file reaches the cache too: the ten frames stored earlier for Peaks are replaced
    // by an entry without frames, so an old waveform does not stay behind the zero peaks.
    ASSERT_TRUE(cLuaGGUIWindowTestAccess::waveFormDrawer(*window, peaksId, cached));
    EXPECT_EQ(0u, cached.frames) << "the entry is refilled";
    EXPECT_EQ("{0.30000,0.40000,0.60000,0.70000,}",
              call("getWavPeaks", {7, 4, "Peaks", true, "app", "mono.wav", false}).at(0).asString());

    // A name the store lacks: the data still goes into the cache, under -1.
    EXPECT_TRUE(call("getWavPeaks", {0, 4, "NoSuchObject"}).empty());
    // The call must not create the object it was given. The cache key is simply what find answers,
    // so fills for unknown names share the one entry under -1.
    EXPECT_EQ(-1, store->find("NoSuchObject"));
    ASSERT_TRUE(cLuaGGUIWindowTestAccess::waveFormDrawer(*window, -1, cached));
    EXPECT_EQ(10u, cached.frames);

    // Index 5 is outside the table, which makes the domain, path and flag in arguments 5 to 7
    // necessary. With an index inside the table, as in the first call, four arguments are enough.
    EXPECT_EQ("getWavPeaks: missing argument 7", callError("getWavPeaks", {5, 4, "Peaks", true}));
    EXPECT_NE("no error", callError("getWavPeaks", {0, -1, "Peaks"}));
}

namespace
{
/** Pixels a drawWaveform record of object id (bars over 64 × 32 at 8, 4) sets on a cleared 96 × 48 canvas. */
int waveformPixels(cLuaGGUIWindow& window, int32_t id)
{
    sdBitmap canvas;
    canvas.create(96, 48, 0, nullptr, -1, 0);
    // Every pixel starts at zero, so each non-zero one afterwards was set by the record. A result
    // of 0 means that the window had no waveform to draw for the id.
    std::fill(canvas.getPixels(), canvas.getPixels() + 96 * 48, 0u);
    const std::vector<float> list = {1027, 8, 4, 64, 32, float(id), 0, 1, 1, 2, 1, 0, 1, 1, 0xFF8800, 0, 0};
    // Drawing is more than a look at the cache: it marks the entry as recently used. Calling this
    // helper therefore changes which entry is dropped next, and the cache test depends on where
    // these calls stand.
    window.drawFromFloatSpec(canvas, 15, list, {}, true);
    return static_cast<int>(
        std::count_if(canvas.getPixels(), canvas.getPixels() + 96 * 48, [](uint32_t p) { return p != 0; }));
}

/** The bytes the window's waveform entries hold in floats: every sample and every level's minima and maxima. */
uint64_t heldWaveformBytes(cLuaGGUIWindow& window)
{
    uint64_t floats = 0;
    for (const auto& [id, entry] : cLuaGGUIWindowTestAccess::waveFormDrawers(window))
    {
        // Counts floats and multiplies by four at the end. The pyramid levels have to be included,
        // since they take about twice the room of the samples themselves.
        floats += entry.samples.size();
        for (const cWaveFormDrawer::Level& level : entry.levels)
            floats += level.mins.size() + level.maxs.size();
    }
    return floats * 4;
}
} // namespace

TEST_F(LuaGGUIWindowSampleProcsTest, WaveformCacheKeepsWhatIsShownWithinItsBudget)
{
    // A sample browser that fills a waveform per listed sample, under an object of its own each, while the window
    // keeps painting the one it shows.
    std::vector<float> tone(1000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.8f * std::sin(0.05f * float(i));
    write("app", "tone.wav", floatWav(1, 44100, tone));
    ASSERT_EQ(0, load("app", "tone.wav"));
    const int32_t shown = stringObject("Shown");
    call("getWavPeaks", {0, 8, "Shown"});
    // The reference for the rest of the test: every entry made from this tone must draw exactly
    // this many pixels. The check for more than 100 keeps a blank drawing from passing as a match.
    const int shownPixels = waveformPixels(*window, shown);
    ASSERT_GT(shownPixels, 100);

    const int listed = 300;
    std::vector<int32_t> ids;
    for (int i = 0; i < listed; ++i)
    {
        const std::string name = "Listed" + std::to_string(i);
        ids.push_back(stringObject(name.c_str()));
        call("getWavPeaks", {0, 8, name});
        // Painting every sixteenth fill is what keeps Shown alive. At most 16 newer entries come
        // between two paintings, so this step has to stay below kMaxWavePointEntries, or Shown
        // would become the oldest entry and be dropped.
        if (i % 16 == 0)
            EXPECT_EQ(shownPixels, waveformPixels(*window, shown)) << "after " << i;
    }
    // One entry of the tone holds its 1000 samples and a pyramid of about twice that: 300 of them are not kept.
    const auto entries = cLuaGGUIWindowTestAccess::waveFormDrawers(*window);
    // 301 fills were made under 301 different ids, the 300 listed ones and Shown. Each fill beyond
    // the limit drops one entry, so the number dropped is 301 less the limit.
    EXPECT_EQ(cLuaGGUIWindow::kMaxWavePointEntries, entries.size());
    EXPECT_EQ(uint64_t(listed + 1 - cLuaGGUIWindow::kMaxWavePointEntries),
              cLuaGGUIWindowTestAccess::droppedWavePoints(*window));
    EXPECT_EQ(shownPixels, waveformPixels(*window, shown)) << "the painted one stays";
    EXPECT_EQ(0, waveformPixels(*window, ids.front())) << "the oldest one nobody drew went";
    EXPECT_EQ(shownPixels, waveformPixels(*window, ids.back())) << "the newest one stays";
    // A dropped one comes back when the script fills it again.
    call("getWavPeaks", {0, 8, "Listed0"});
    EXPECT_EQ(shownPixels, waveformPixels(*window, ids.front()));

    // The bytes bound the cache too: three tones' worth keeps at most three entries, the newest among them, and
    // one sample larger than the whole budget is still drawn.
    EXPECT_EQ(shownPixels, waveformPixels(*window, shown));
    // All entries hold the same tone at this point, so the average is the exact size of one. The
    // painting of Shown just above made it the most recently used entry, which the next step
    // needs.
    const uint64_t oneTone = heldWaveformBytes(*window) / cLuaGGUIWindowTestAccess::waveFormDrawers(*window).size();
    cLuaGGUIWindowTestAccess::setWavePointBudget(*window, cLuaGGUIWindow::kMaxWavePointEntries, 3 * oneTone);
    // The lower budget takes effect with this fill. Listed7 as the newest and Shown as the last
    // painted both survive, and one more entry fits beside them.
    call("getWavPeaks", {0, 8, "Listed7"});
    EXPECT_LE(heldWaveformBytes(*window), 3 * oneTone);
    EXPECT_EQ(3u, cLuaGGUIWindowTestAccess::waveFormDrawers(*window).size());
    EXPECT_EQ(shownPixels, waveformPixels(*window, ids[7]));
    EXPECT_EQ(shownPixels, waveformPixels(*window, shown)) << "painted more recently than the listed ones";

    std::vector<float> longTone(20000);
    for (size_t i = 0; i < longTone.size(); ++i)
        longTone[i] = tone[i % tone.size()];
    // 20000 samples take 80000 bytes before any pyramid, against a budget of roughly 36000 for
    // three tones of about 3000 floats each. Dropping every other entry still does not make it
    // fit, yet the entry just filled is kept, so the cache can exceed its budget by one sample.
    write("app", "long.wav", floatWav(1, 44100, longTone));
    ASSERT_EQ(1, load("app", "long.wav"));
    call("getWavPeaks", {1, 8, "Listed9"});
    const auto left = cLuaGGUIWindowTestAccess::waveFormDrawers(*window);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(20000u, left.begin()->second.frames);
    EXPECT_GT(waveformPixels(*window, ids[9]), 100);
}

TEST_F(LuaGGUIWindowSampleProcsTest, CompareWavFilesAndFileInfo)
{
    write("app", "a.wav", floatWav(1, 44100, {0.5f, -0.25f, 0.125f}));
    write("app", "b.wav", floatWav(1, 44100, {0.5f, 0.0f, 0.125f}));
    write("app", "stereo.wav", floatWav(2, 48000, {0.5f, 0.5f, -0.25f, -0.25f, 0.125f, 0.125f}));
    write("app", "empty1.wav", floatWav(1, 44100, {}));
    write("app", "empty2.wav", floatWav(1, 44100, {}));
    struct Case
    {
        const char* first;
        const char* second;
        double difference;
    };
    // a.wav and b.wav differ in the second frame alone, -0.25 against 0, which gives 0.25. Files
    // of different shape answer 1.0, although the stereo file repeats the values of a.wav in both
    // channels, and so do two empty files. The values are exact in binary, so the comparison needs
    // no tolerance.
    const Case cases[] = {
        {"a.wav", "a.wav", 0.0},        {"a.wav", "b.wav", 0.25},         {"a.wav", "stereo.wav", 1.0},
        {"empty1.wav", "empty2.wav", 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.first) + " against " + c.second);
        const LuaValueList results = call("compareWavFiles", {"app", c.first, false, "app", c.second, false});
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(c.difference, results[0].asNumber());
    }
    EXPECT_EQ("no such file app,none.wav (note CASE SENSITIVE!)",
              callError("compareWavFiles", {"app", "a.wav", false, "app", "none.wav", false}));

    const LuaValueList info = call("getWaveFileInfo", {"app", "stereo.wav", false});
    ASSERT_EQ(1u, info.size());
    const LuaBind::LuaValueMap& table = info[0].asTable();
    EXPECT_EQ(48000, table.at(LuaValue("samplerate")).asInteger());
    EXPECT_EQ(2, table.at(LuaValue("channels")).asInteger());
    // numsamples counts frames, not values: six interleaved values in two channels make 3.
    EXPECT_EQ(3, table.at(LuaValue("numsamples")).asInteger());
    EXPECT_EQ(3u, table.size());
}

// The same records come back twice, as raw structs in the store object and as Lua table text in
// the first result. The test reads both and compares them field by field; the second result is the
// loop's length in frames.
TEST_F(LuaGGUIWindowSampleProcsTest, SpliceLoopWritesRecordsAndTheirTableText)
{
    const DrumLoopTest::sDrumLoop loop = DrumLoopTest::makeDrumLoop(44100.0, 1);
    std::vector<float> interleaved;
    for (size_t i = 0; i < loop.left.size(); ++i)
        interleaved.insert(interleaved.end(), {loop.left[i], loop.right[i]});
    write("app", "loop.wav", floatWav(2, 44100, interleaved));
    // The three objects have to exist before the call, because spliceLoop skips a name that the
    // store lacks instead of creating it.
    stringObject("Recs");
    stringObject("SlicePeaks");
    stringObject("SliceStrengths");
    const LuaValueList splice = [&] {
        return call("spliceLoop", {"app", "loop.wav", false, 8, "Recs", "SlicePeaks", "SliceStrengths", 0.5, 0.5, 0.5});
    }();
    ASSERT_EQ(2u, splice.size());
    EXPECT_EQ(static_cast<int64_t>(loop.left.size()), splice[1].asInteger());
    const std::string recordBytes = bytesOf("Recs");
    // The value is an array of cTransientRecord as it lies in memory, without a header, so its
    // size has to be a whole multiple of the struct. A change to the struct changes these bytes as
    // well.
    ASSERT_EQ(0u, recordBytes.size() % sizeof(cTransientRecord));
    const size_t count = recordBytes.size() / sizeof(cTransientRecord);
    EXPECT_GE(count, loop.hits.size() / 2) << "the loop's hits are found";
    EXPECT_EQ(8u, floatsOf("SlicePeaks").size());
    EXPECT_EQ(8u, floatsOf("SliceStrengths").size());

    // The text is one Lua table of the records, indexed from 1, to 7 decimals.
    const std::string text = splice[0].asString();
    // Running the text as Lua proves that it parses, and leaves the table in the global splice,
    // which the field reads below rely on.
    ASSERT_EQ(static_cast<double>(count), lua(*window, "splice = " + text + "; return #splice").asNumber());
    for (size_t i = 0; i < count; ++i)
    {
        SCOPED_TRACE(i);
        cTransientRecord r;
        std::memcpy(&r, recordBytes.data() + i * sizeof r, sizeof r);
        const std::string entry = "splice[" + std::to_string(i + 1) + "].";
        const auto field = [&](const std::string& name) { return lua(*window, "return " + entry + name).asNumber(); };
        // Rounding to 7 decimals moves a value by at most 5e-8; the extra 0.1e-8 leaves room for
        // the floating-point conversion. samplePos is compared exactly instead.
        EXPECT_NEAR(r.peakVal, field("peakVal"), 5.1e-8);
        EXPECT_NEAR(r.transVal, field("transVal"), 5.1e-8);
        EXPECT_EQ(r.samplePos, field("samplePos"));
        EXPECT_NEAR(r.samplePosFrac, field("samplePosFrac"), 5.1e-8);
        EXPECT_NEAR(r.spectralCentroid, field("spectralCentroid"), 5.1e-8);
        EXPECT_NEAR(r.fpEnergy, field("fpEnergy"), 5.1e-8);
        EXPECT_GT(field("halfAmpPos"), 0.0);
        EXPECT_LT(field("transientLength"), 0.0) << "ln of a fraction of a second";
        // The same value has index k in the C array and k + 1 in the Lua table.
        for (int k = 0; k < cTransientRecord::kFingerprintValues; ++k)
            EXPECT_NEAR(r.fingerPrint[k], field("fingerPrint[" + std::to_string(k + 1) + "]"), 5.1e-8) << k;
    }

    {
        // With a decimal comma, 0.5 would be written as 0,5, which Lua reads as two table entries.
        // The text must therefore be identical under such a locale. The inner block ends the
        // locale's scope with the comparison.
        const cCommaLocale locale;
        ASSERT_COMMA_LOCALE(locale);
        EXPECT_EQ(text, call("spliceLoop", {"app", "loop.wav", false, 8, "Recs", "SlicePeaks", "SliceStrengths", 0.5,
                                            0.5, 0.5})
                            .at(0)
                            .asString());
    }
}

TEST_F(LuaGGUIWindowSampleProcsTest, SpliceLoopOfSilenceAndItsRefusals)
{
    write("app", "silence.wav", floatWav(1, 44100, std::vector<float>(4410, 0.0f)));
    // The object starts with content so that the check below can tell an empty list that was
    // written from a value that was left alone.
    stringObject("Recs", "old");
    const LuaValueList splice =
        call("spliceLoop", {"app", "silence.wav", false, 4, "Recs", "NoPeaks", "NoStrengths", 0.5, 0.5, 0.5});
    ASSERT_EQ(2u, splice.size());
    EXPECT_EQ("{}", splice[0].asString());
    EXPECT_EQ(4410, splice[1].asInteger());
    EXPECT_EQ("", bytesOf("Recs")) << "no records: the empty value";
    EXPECT_EQ(-1, store->find("NoPeaks")) << "names the store lacks are skipped, not made";

    // Puts a new value in place before the refusals: a negative slice count, a missing file and
    // nine arguments instead of ten. All three must fail before anything is written to Recs.
    stringObject("Recs", "keep");
    EXPECT_NE("no error",
              callError("spliceLoop", {"app", "silence.wav", false, -1, "Recs", "", "", 0.5, 0.5, 0.5}));
    EXPECT_EQ("no such file app,none.wav (note CASE SENSITIVE!)",
              callError("spliceLoop", {"app", "none.wav", false, 4, "Recs", "", "", 0.5, 0.5, 0.5}));
    EXPECT_EQ("spliceLoop: missing argument 10",
              callError("spliceLoop", {"app", "silence.wav", false, 4, "Recs", "", "", 0.5, 0.5}));
    EXPECT_EQ("keep", bytesOf("Recs")) << "a refused call writes nothing";
}

TEST_F(LuaGGUIWindowSampleProcsTest, SampleParentIsTheNumberedCoreFolder)
{
    // The content is no audio, so the answer can depend on the path and on whether the file
    // exists, but not on decoding it.
    write("sound", "Core 03 Kits/Snares/snare.wav", "x");
    write("sound", "Other/snare.wav", "x");
    write("app", "Core 03 Kits/snare.wav", "x");
    struct Case
    {
        const char* domain;
        const char* path;
        const char* parent;
    };
    // The parent is the start of the folder name up to its number, so "Core 03 Kits" gives "Core
    // 03". The plain "Core 0" is the answer for a folder without such a number, for a file that
    // does not exist, and for a domain other than sound even where the same folder is there.
    const Case cases[] = {
        {"sound", "Core 03 Kits/Snares/snare.wav", "Core 03"},
        {"sound", "Other/snare.wav", "Core 0"},
        {"sound", "Core 04 Kits/missing.wav", "Core 0"},
        {"app", "Core 03 Kits/snare.wav", "Core 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.parent, call("getSampleParent", {c.domain, c.path}).at(0).asString()) << c.domain << ":" << c.path;
}

TEST_F(LuaGGUIWindowSampleProcsTest, AddSampleDataFadesTheSourceInOrOutIntoTheTarget)
{
    write("app", "ones.wav", floatWav(1, 44100, std::vector<float>(1000, 1.0f)));
    write("app", "target.wav", floatWav(1, 44100, std::vector<float>(1000, 0.0f)));
    write("app", "target2.wav", floatWav(2, 44100, std::vector<float>(2000, 0.0f)));
    write("app", "target3.wav", floatWav(1, 44100, std::vector<float>(1000, 0.0f)));
    ASSERT_EQ(0, load("app", "ones.wav"));
    ASSERT_EQ(1, load("app", "target.wav"));
    ASSERT_EQ(2, load("app", "target2.wav"));
    ASSERT_EQ(3, load("app", "target3.wav"));

    // Fade in over 1000 frames: from gain × 0.001 × 10^0.003 (about -60 dB) to the gain itself.
    EXPECT_TRUE(call("addSampleData", {0, 0, 0, 1000, 1, 0, 0, 1, 0.5}).empty());
    // The fade is linear in decibels over 60 dB: step i of n has the factor 10^(-3 + 3(i + 1)/n).
    // With n = 1000, step 0 gives 10^-2.997, step 499 gives 10^-1.5 or -30 dB, and step 999 gives
    // 1, so the last frame has the full gain of 0.5.
    const float* in = sampleAt(1)->fChannelRanges[0];
    EXPECT_FLOAT_EQ(static_cast<float>(0.5 * 0.001 * std::pow(10.0, 0.003)), in[0]);
    EXPECT_FLOAT_EQ(0.5f, in[999]);
    EXPECT_NEAR(0.5 * std::pow(10.0, -30.0 / 20.0), in[499], 1e-4) << "-30 dB half way";
    EXPECT_EQ(std::vector<std::string>{"DEPRECATED, is this used? addSampleData"}, alertTexts());

    // Fade out into the right channel of a stereo target, from frame 10; then a plain add on top.
    EXPECT_TRUE(call("addSampleData", {0, 0, 0, 100, 2, 10, 1, -1, 2.0}).empty());
    const auto stereo = sampleAt(2);
    // fChannelRanges holds a start and an end pointer for each channel, so the right channel
    // begins at entry 2. Fading out, step i has the factor 10^(-3(i + 1)/100): frame 10 gets 2
    // times 10^-0.03, and frame 109 gets 2 times 0.001.
    const float* right = stereo->fChannelRanges[2];
    EXPECT_EQ(0.0f, right[9]);
    EXPECT_FLOAT_EQ(static_cast<float>(2.0 * std::pow(10.0, -0.03)), right[10]);
    EXPECT_FLOAT_EQ(0.002f, right[109]);
    EXPECT_EQ(0.0f, right[110]);
    EXPECT_EQ(std::vector<float>(1000, 0.0f), std::vector<float>(stereo->fChannelRanges[0], stereo->fChannelRanges[1]));
    // The procedure changes the sample in place, so the pointer taken before this call shows the
    // result. The left channel was still zero, and adding ones with the default gain leaves
    // exactly 1 there.
    EXPECT_TRUE(call("addSampleData", {0, 0, 0, 5, 2, 0, 0}).empty());
    EXPECT_EQ(1.0f, stereo->fChannelRanges[0][4]) << "mode 0 and gain 1 by default";

    // Refusals write nothing.
    const std::vector<float> before(sampleAt(3)->fData);
    Block::cSampleSourceConsumer consumer;
    consumer.init(store, "Pad");
    // Handing sample 1 over makes it unchangeable from here on, which the last check of this test
    // needs. Sample 3 is left out of the handover, so its refusals come from the arguments alone.
    call("swapWavData", {1, "PadSampleSourcePtr"});
    struct Refusal
    {
        const char* what;
        LuaValueList args;
    };
    // The rows show the argument order: first the source index and offset, fourth the count, then
    // the target's index, offset and channel, mode and gain. 20 frames from 990 would end at 1010
    // in a target of 1000, and 10 from 995 at 1005 in the source. Index 4 is one past the last of
    // four rows.
    const Refusal refusals[] = {
        {"a span past the target's end", {0, 0, 0, 20, 3, 990, 0}},
        {"a span past the source's end", {0, 995, 0, 10, 3, 0, 0}},
        {"a channel the target lacks", {0, 0, 0, 10, 3, 0, 1}},
        {"a negative count", {0, 0, 0, -5, 3, 0, 0}},
        {"a negative offset", {0, -1, 0, 5, 3, 0, 0}},
        {"an index outside the table", {0, 0, 0, 5, 4, 0, 0}},
        {"a gain that is not finite", {0, 0, 0, 5, 3, 0, 0, 0, std::nan("")}},
        {"too few arguments", {0, 0, 0, 5, 3, 0}},
    };
    for (const Refusal& r : refusals)
    {
        EXPECT_NE("no error", callError("addSampleData", r.args)) << r.what;
        EXPECT_EQ(before, sampleAt(3)->fData) << r.what;
    }
    const std::vector<float> published(sampleAt(1)->fData);
    EXPECT_EQ("addSampleData: the target sample is handed to the audio side and cannot change",
              callError("addSampleData", {0, 0, 0, 5, 1, 0, 0}));
    EXPECT_EQ(published, sampleAt(1)->fData);
}

// A handover takes turns. swapWavData publishes a list of tokens in the store object, the
// consumer's refresh takes it and acknowledges, and the window's GUIFlush sees the
// acknowledgement. Until then a further sample waits as pending in the slot, and the published
// list does not change.
TEST_F(LuaGGUIWindowSampleProcsTest, SwapWavDataHandsOverOneSampleAtATime)
{
    write("app", "a.wav", floatWav(1, 44100, std::vector<float>(100, 0.25f)));
    write("app", "b.wav", floatWav(1, 44100, std::vector<float>(200, 0.5f)));
    ASSERT_EQ(0, load("app", "a.wav"));
    ASSERT_EQ(1, load("app", "b.wav"));
    Block::cSampleSourceHandOver& registry = Block::cSampleSourceHandOver::instance();
    Block::cSampleSourceConsumer consumer;
    consumer.init(store, "Kit");
    // Both samples are held for the whole test, so the addresses given to the registry below stay
    // valid and are not reused by another sample.
    const auto a = sampleAt(0);
    const auto b = sampleAt(1);

    call("swapWavData", {0, "KitSampleSourcePtr"});
    const std::string listA = bytesOf("KitSampleSourcePtr");
    EXPECT_EQ(16u, listA.size()) << "a token's list, no address";
    call("swapWavData", {1, "KitSampleSourcePtr"});
    call("swapWavData", {1, "KitSampleSourcePtr"});
    EXPECT_EQ(listA, bytesOf("KitSampleSourcePtr")) << "the second waits for the acknowledgement";
    const auto& slot =
        cLuaGGUIWindowTestAccess::sampleDataSlots(*window).at(store->find("KitSampleSourcePtrCount"));
    EXPECT_TRUE(slot.isWaiting());
    ASSERT_TRUE(slot.getPending());
    EXPECT_EQ(b.get(), slot.getPending()->get());

    ASSERT_TRUE(consumer.refresh());
    EXPECT_EQ(100, consumer.getHeld().fFrames);
    // refresh alone does not bring the next sample: the window has to notice the acknowledgement
    // in a flush before it publishes the pending one. The consumer needs another refresh after
    // that to see its 200 frames.
    window->GUIFlush();
    EXPECT_NE(listA, bytesOf("KitSampleSourcePtr")) << "acknowledged: the pending sample goes over";
    ASSERT_TRUE(consumer.refresh());
    EXPECT_EQ(200, consumer.getHeld().fFrames);
    EXPECT_TRUE(registry.holds(a.get()));
    // The registry still holds the first sample right after the consumer moved on, because its
    // token is released by the window's next flush and not by refresh.
    window->GUIFlush();
    EXPECT_FALSE(registry.holds(a.get())) << "its token released once the audio side let go";
    EXPECT_TRUE(registry.holds(b.get()));

    // Index -1: the empty list, but not where it is the value already.
    call("swapWavData", {-1, "PadSampleSourcePtr"});
    EXPECT_FALSE(cLuaGGUIWindowTestAccess::sampleDataSlots(*window).at(store->find("PadSampleSourcePtrCount"))
                     .isWaiting());
    // The list goes out at once here, since the flush above settled the previous handover and
    // nothing is waiting. For Pad, whose value was empty already, no handover is started and there
    // is nothing to acknowledge.
    call("swapWavData", {-1, "KitSampleSourcePtr"});
    EXPECT_EQ("", bytesOf("KitSampleSourcePtr"));
    EXPECT_TRUE(consumer.refresh());
    EXPECT_TRUE(consumer.getHeld().isEmpty());

    EXPECT_EQ("swapWavData: no loaded sample at index 2 (the table holds 2)",
              callError("swapWavData", {2, "KitSampleSourcePtr"}));
    EXPECT_EQ("swapWavData: missing argument 2", callError("swapWavData", {0}));
}

// A take saved again under its name is shown and played with its new audio, however it is written; a sample the
// audio side already holds stays as it was, and other cached samples stay cached.
TEST_F(LuaGGUIWindowSampleProcsTest, ASampleWrittenAgainServesItsNewAudio)
{
    // Values a 24-bit file holds exactly, so the exported and the copied take read back alike.
    write("app", "two.wav", floatWav(1, 44100, {0.5f, -0.25f}));
    write("app", "five.wav", floatWav(1, 44100, {0.125f, -0.75f, 0.25f, 0.5f, -0.375f}));
    write("app", "other.wav", floatWav(1, 44100, {0.5f, 0.5f, 0.5f}));
    struct Case
    {
        const char* procedure;
        LuaValueList second;
    };
    // Both procedures must make the window forget the cached take. Only the export has a gain as
    // its last argument; at 1.0 it leaves the values alone, so both rows can share the same
    // expectations.
    const Case cases[] = {
        {"exportSampleResource", {"user", "take.wav", "app", "five.wav", false, false, 1.0}},
        {"copyResource", {"user", "take.wav", "app", "five.wav", false, false}},
    };
    Block::cSampleSourceConsumer consumer;
    consumer.init(store, "Kit");
    stringObject("Peaks");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.procedure);
        ASSERT_TRUE(call("exportSampleResource", {"user", "take.wav", "app", "two.wav", false, false, 1.0}).empty());
        const int64_t first = load("user", "take.wav");
        const int64_t other = load("app", "other.wav");
        ASSERT_EQ(2, call("getWavLength", {first}).at(0).asInteger());
        // Kept to compare the pointer after the rewrite: the same object means that the cache
        // entry of other.wav was not thrown away together with that of take.wav.
        const auto otherSample = sampleAt(other);
        call("swapWavData", {first, "KitSampleSourcePtr"});
        ASSERT_TRUE(consumer.refresh());
        ASSERT_EQ(2, consumer.getHeld().fFrames);

        ASSERT_TRUE(call(c.procedure, c.second).empty());
        const int64_t second = load("user", "take.wav");
        EXPECT_EQ(5, call("getWavLength", {second}).at(0).asInteger());
        EXPECT_EQ(5, call("getWavLength", {first}).at(0).asInteger()) << "one file, one cache entry";
        // Two points: the largest of frames 0-2, then of frames 3-4 (the old take gives 0.5 and 0).
        EXPECT_EQ("{0.75000,0.50000,}", call("getWavPeaks", {second, 2, "Peaks", true}).at(0).asString());
        EXPECT_EQ(otherSample, sampleAt(other)) << "another file's sample is not decoded again";

        // Without reload the new take goes to the sampler; the old one it holds is left whole until then.
        call("swapWavData", {second, "KitSampleSourcePtr"});
        // The first take was acknowledged but not yet flushed, so the new one is still pending and
        // this refresh finds nothing new. Its result is not checked for that reason; the count of
        // 2 shows that the old take is still whole.
        consumer.refresh();
        EXPECT_EQ(2, consumer.getHeld().fFrames);
        window->GUIFlush();
        ASSERT_TRUE(consumer.refresh());
        EXPECT_EQ(5, consumer.getHeld().fFrames);
        // The sampler lets go, ready for the next case.
        call("swapWavData", {-1, "KitSampleSourcePtr"});
        // Two rounds are needed. The first lets the window see that the five-frame take was
        // acknowledged and send the empty list; the second lets the consumer take that list and
        // the window release the token.
        for (int round = 0; round < 2; ++round)
        {
            consumer.refresh();
            window->GUIFlush();
        }
        ASSERT_TRUE(consumer.getHeld().isEmpty());
    }
}

// The export is checked by an outside program, so a mistake shared by this code's own WAV writer
// and reader cannot hide. The source exists only as kick.obac although the call names kick.wav.
TEST_F(LuaGGUIWindowSampleProcsTest, ExportWritesA24BitWavOfTheGainedSample)
{
    write("sound", "kick.obac", stereoOBAC());
    EXPECT_TRUE(call("exportSampleResource", {"user", "out/kick.wav", "sound", "kick.wav", false, false, 0.5}).empty())
        << "kick.wav is read from kick.obac";
    const auto decoded = loadSampleObject("sound", "kick.obac", false);
    ASSERT_EQ(4096, decoded->fNumFrames);

    // Without sox the test ends here as skipped; the export call and the decoded length have been
    // checked by then.
    if (RecorderTest::runCommand("command -v sox").empty())
        GTEST_SKIP() << "sox is not installed";
    const std::string file = folderOf("user") + "out/kick.wav";
    EXPECT_EQ("24\n", RecorderTest::runCommand("soxi -b '" + file + "'"));
    EXPECT_EQ("2\n", RecorderTest::runCommand("soxi -c '" + file + "'"));
    EXPECT_EQ("44100\n", RecorderTest::runCommand("soxi -r '" + file + "'"));
    // Signed 32-bit raw output, interleaved: each 24-bit value shifted up by 8 bits.
    const std::string raw = RecorderTest::runCommand("sox '" + file + "' -t raw -e signed-integer -b 32 -L - 2>/dev/null");
    // 4096 frames of two channels with 4 bytes each make 32768 bytes. The check comes first
    // because the loop below copies from raw without testing its bounds.
    ASSERT_EQ(4096u * 2 * 4, raw.size());
    const float firstLeft[] = {0.25f, -0.21875f, 0.03125f, 0.0f};
    for (size_t frame = 0; frame < 4096; ++frame)
    {
        for (size_t channel = 0; channel < 2; ++channel)
        {
            int32_t value = 0;
            std::memcpy(&value, raw.data() + 4 * (2 * frame + channel), 4);
            // The left channel starts at range 0 and the right at range 2. Dividing by 2^31 brings
            // the 32-bit value back to the range from -1 to 1, and the tolerance of 1/2^23 is one
            // step of a 24-bit sample.
            const double expected = 0.5 * decoded->fChannelRanges[2 * channel][frame];
            ASSERT_NEAR(expected, value / 2147483648.0, 1.0 / 8388608.0) << frame << ", " << channel;
            if (channel == 0 && frame < 4)
                EXPECT_NEAR(firstLeft[frame], value / 2147483648.0, 1.0 / 8388608.0);
        }
    }
}

TEST_F(LuaGGUIWindowSampleProcsTest, ExportAtGainOneGivesBackA24BitSourceByteForByte)
{
    // A stereo 24-bit source: full scale both ways, half scale, the smallest steps and a spread of others.
    std::vector<int32_t> values = {-8388608, 8388607, -1, 1, 4194304, -4194305};
    // Fills up to 2000 values, that is 1000 stereo frames. The last of the 1994 steps is -8388608
    // + 1993 * 8389 = 8330669, still below the 24-bit maximum of 8388607, so no value wraps.
    for (int32_t k = -8388608; values.size() < 2000; k += 8389)
        values.push_back(k);
    std::vector<uint8_t> data;
    for (int32_t value : values)
        WAVTest::putLE(data, static_cast<uint32_t>(value) & 0xFFFFFFu, 3);
    WAVTest::cFormat format;
    format.channels = 2;
    format.bits = 24;
    const std::vector<uint8_t> source = WAVTest::wav(format, data);
    write("app", "exact.wav", std::string(source.begin(), source.end()));

    EXPECT_TRUE(call("exportSampleResource", {"user", "exact.wav", "app", "exact.wav", false, false, 1.0}).empty());
    const std::string exported = readFile("user", "exact.wav");
    // 44 bytes is a plain WAV header: 12 for RIFF, 24 for the format chunk and 8 for the data
    // chunk's head. An additional chunk in the export would move the samples and break the substr
    // below.
    ASSERT_EQ(44u + data.size(), exported.size());
    EXPECT_EQ(std::string(data.begin(), data.end()), exported.substr(44)) << "every sample as it was";
}

// An export that fails must leave the destination as it was, even when the call asks for the old
// file to be removed. Such a failure comes back as one result text, while success gives no result.
TEST_F(LuaGGUIWindowSampleProcsTest, ExportReplacesADestinationOnlyWithAFinishedFile)
{
    write("app", "tone.wav", floatWav(1, 44100, {0.5f, -0.5f}));
    write("app", "garbage.wav", "not audio at all");
    write("user", "keep.wav", "keep");
    write("user", "over.wav", "over");
    write("user", "old.wav", "old");
    // Creates a folder with the name of a WAV file, so that an export to that path cannot succeed.
    // The file inside shows afterwards that the folder was not removed to make room.
    write("user", "folder.wav/inside.txt", "inside");
    const auto exportTo = [&](const char* destination, const char* source, bool skip, LuaValue remove = {}) {
        return call("exportSampleResource", {"user", destination, "app", source, skip, false, 1.0, remove});
    };

    EXPECT_TRUE(exportTo("keep.wav", "tone.wav", true).empty());
    EXPECT_EQ("keep", readFile("user", "keep.wav")) << "skipped";
    EXPECT_TRUE(exportTo("over.wav", "tone.wav", false, false).empty());
    EXPECT_EQ("RIFF", readFile("user", "over.wav").substr(0, 4)) << "written over without removing";

    struct Failure
    {
        const char* destination;
        const char* source;
        const char* kept; // the destination's content afterwards, or null when it is a folder
    };
    const Failure failures[] = {
        {"old.wav", "garbage.wav", "old"},
        {"old.wav", "none.wav", "old"},
        {"folder.wav", "tone.wav", nullptr},
    };
    for (const Failure& f : failures)
    {
        SCOPED_TRACE(std::string(f.source) + " to " + f.destination);
        const LuaValueList results = exportTo(f.destination, f.source, false, true);
        ASSERT_EQ(1u, results.size());
        EXPECT_TRUE(startsWith(results[0].asString(), "Error in procExportSampleResource:")) << results[0].asString();
        if (f.kept)
            EXPECT_EQ(f.kept, readFile("user", f.destination));
        else
            EXPECT_EQ("inside", readFile("user", std::string(f.destination) + "/inside.txt"));
    }

    // Mistakes in the arguments are raised as errors, unlike a failed read or write, whose text is
    // returned. A script has to expect both.
    EXPECT_EQ("cGGUI::proc('procExportSampleResource') : no domain!",
              callError("exportSampleResource", {"", "x.wav", "app", "tone.wav", false, false}));
    EXPECT_EQ("exportSampleResource: missing argument 6",
              callError("exportSampleResource", {"user", "x.wav", "app", "tone.wav", false}));
}

TEST_F(LuaGGUIWindowSampleProcsTest, CopyResourceKeepsAnExistingDestinationWhenAsked)
{
    write("app", "source.txt", "new");
    struct Case
    {
        bool skip;
        bool flat;
        bool sourceFlat;
        const char* content;
    };
    // The skip flag alone decides whether an existing file is kept; the two flat flags vary to
    // show that they do not change that.
    const Case cases[] = {
        {true, false, false, "old"}, {true, false, true, "old"}, {true, true, false, "old"},
        {false, false, false, "new"}, {false, false, true, "new"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << ", flat " << c.flat << ", source flat " << c.sourceFlat);
        // Written anew for every case, since a case without skip leaves "new" behind and would
        // spoil the next one.
        write("user", "copy.txt", "old");
        EXPECT_TRUE(call("copyResource", {"user", "copy.txt", "app", "source.txt", c.skip, c.flat, c.sourceFlat}).empty());
        EXPECT_EQ(c.content, readFile("user", "copy.txt"));
    }
    // Skip protects a file that exists; with no fresh.txt yet, the copy is made although the flag
    // is set.
    EXPECT_TRUE(call("copyResource", {"user", "fresh.txt", "app", "source.txt", true, false}).empty());
    EXPECT_EQ("new", readFile("user", "fresh.txt")) << "the source's flag defaults to the destination's";

    // A source that cannot be read gives one result text naming it, while an empty destination
    // domain, tested next, raises an error.
    const LuaValueList missing = call("copyResource", {"user", "copy.txt", "app", "none.txt", false, false, true});
    ASSERT_EQ(1u, missing.size());
    EXPECT_NE(std::string::npos, missing[0].asString().find("none.txt")) << missing[0].asString();
    EXPECT_EQ("cGGUI::proc('copyResource') : no domain!",
              callError("copyResource", {"", "copy.txt", "app", "source.txt", false, false}));
}

TEST_F(LuaGGUIWindowSampleProcsTest, ScanAndManageSamplesGoesToTheServicesScan)
{
    // The scanners are installed for the whole process (an instance's boot installs them, and an earlier case of
    // the same process may have booted one): this case's services have none.
    setSampleSetScannerFactory(nullptr);
    // A number among the folder names is refused before the scan starts, which the empty log below
    // confirms. That check has to stand before the valid call, since that one does log a line with
    // scanSampleSets.
    EXPECT_NE("no error", callError("scanAndManageSamples", {LuaValue(LuaBind::LuaValueMap{{1, 5}})}))
        << "folder names are texts";
    EXPECT_FALSE(capture.anyContains("scanSampleSets"));
    // The test's services have no scanners installed: the scan says so, which shows the call reached it.
    EXPECT_TRUE(call("scanAndManageSamples", {LuaValue(LuaBind::LuaValueMap{{1, "app"}, {2, "user"}})}).empty());
    EXPECT_TRUE(capture.anyContains("scanSampleSets: no sample-set scanners are installed"));
    EXPECT_EQ("scanAndManageSamples: missing argument 1", callError("scanAndManageSamples"));
}
