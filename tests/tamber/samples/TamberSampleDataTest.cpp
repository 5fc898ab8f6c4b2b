#include <gtest/gtest.h>

#include <limits>

#include "../../utilities/AllocationCounter.h"
#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "OBACTestFiles.h"
#include "TamberSampleDataTestHooks.h"
#include "tamber/audiosample/DecodeLimit.h"
#include "tamber/samples/TamberSampleData.h"

namespace
{
std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A stereo OBAC file of 3000 frames (two clusters, silent) at 22050.9 Hz.
std::vector<uint8_t> obacFile()
{
    OBACTest::cFile file;
    file.version = 2;
    file.channels = 2;
    file.frameCount = 3000;
    file.sampleRate = 22050.9f;
    file.clusters.resize(2);
    return OBACTest::write(file);
}

class TamberSampleDataTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // What registerSampleResourceLoader gives the cache once per process, given again after the fixture's reset.
        setUserResourceLoader(kUserResourceSample, loadSampleResource);
        services = globals();
        services->setResourceCacheLimit(1 << 30);
    }
    void TearDown() override
    {
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    /** The cached sample of name in the app domain, and the bytes the cache counted for it. */
    std::shared_ptr<cTamberSampleData> sample(const char* name, int32_t* counted = nullptr)
    {
        const int32_t before = readCounter(getUserResourceCounters().total);
        auto loaded = std::dynamic_pointer_cast<cTamberSampleData>(
            services->getUserResource(kUserResourceSample, "app", name, true, "")->acquire(false));
        if (counted)
            *counted = readCounter(getUserResourceCounters().total) - before;
        return loaded;
    }

    std::shared_ptr<cTamberGlobals> services;
};
} // namespace

TEST_F(TamberSampleDataTest, TheNameChoosesTheDecoder)
{
    write("app", "kick.OBAC", textOf(obacFile()));
    write("app", "kick.wav", textOf(WAVTest::readFixture("pcm16.wav")));
    write("app", "kick.flac", textOf(WAVTest::readFixture("long.flac")));
    write("app", "wav-bytes.obac", textOf(WAVTest::readFixture("pcm16.wav")));
    write("app", "obac-bytes.wav", textOf(obacFile()));

    int32_t counted = 0;
    const auto obac = sample("kick.OBAC", &counted);
    ASSERT_TRUE(obac);
    EXPECT_EQ(2, obac->fNumChannels);
    EXPECT_EQ(2 * 2048, obac->fNumFrames) << "the reader's whole clusters, planar";
    EXPECT_EQ(22050u, obac->fSampleRate) << "the reader's rate truncated";
    EXPECT_EQ(2 * 4096 * 4, counted);

    const auto wav = sample("kick.wav", &counted);
    ASSERT_TRUE(wav);
    EXPECT_EQ(2, wav->fNumChannels);
    EXPECT_EQ(512, wav->fNumFrames);
    EXPECT_EQ(WAVTest::soxFloats("pcm16")[1], wav->fData[512]) << "planar: the right channel after the left";
    EXPECT_EQ(2 * 512 * 4, counted);

    const auto flac = sample("kick.flac", &counted);
    ASSERT_TRUE(flac);
    EXPECT_EQ(8192, flac->fNumFrames);
    EXPECT_EQ(2 * 8192 * 4, counted);

    // Decoder errors reach the cache's caller.
    EXPECT_ANY_THROW(sample("wav-bytes.obac")) << "an OBAC name goes to the OBAC reader only";
    try
    {
        sample("obac-bytes.wav");
        FAIL() << "OBAC bytes decoded as an audio file";
    }
    catch (const std::exception& e)
    {
        const std::string what = e.what();
        EXPECT_NE(std::string::npos, what.find("obac-bytes.wav")) << what;
        EXPECT_NE(std::string::npos, what.find("juce AudioFormatReader UNKNOWN FORMAT")) << what;
    }
}

TEST_F(TamberSampleDataTest, AMissingSampleIsRefused)
{
    EXPECT_ANY_THROW(sample("nothing.wav"));
    EXPECT_ANY_THROW(sample("nothing.obac"));
}

TEST_F(TamberSampleDataTest, RegistrationFillsTheSampleSlotOnce)
{
    setUserResourceLoader(kUserResourceSample, nullptr);
    resetSampleResourceLoaderRegistrationForTesting();
    registerSampleResourceLoader();
    std::vector<tUserResourceLoader> loaders;
    std::vector<tUserResourcePostProcessor> processors;
    initUserResourceHandlers(loaders, processors);
    EXPECT_EQ(loaders[kUserResourceSample], &loadSampleResource);

    setUserResourceLoader(kUserResourceSample, nullptr);
    registerSampleResourceLoader(); // the second call changes nothing
    initUserResourceHandlers(loaders, processors);
    EXPECT_NE(loaders[kUserResourceSample], &loadSampleResource);
}

namespace
{
// A 16-bit stereo WAV whose data chunk claims dataClaim bytes and holds dataBytes.
std::vector<uint8_t> claimingWAV(uint32_t dataClaim, size_t dataBytes, uint16_t channels = 2, int32_t rate = 44100)
{
    WAVTest::cFormat format;
    format.channels = channels;
    format.rate = rate;
    std::vector<uint8_t> data(dataBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37);
    return WAVTest::riff({WAVTest::fmtChunk(format), WAVTest::chunk("data", data, static_cast<int32_t>(dataClaim))});
}

// A stereo OBAC file of silent clusters: 16 table bytes each, 2048 frames each once decoded.
std::vector<uint8_t> silentOBAC(int32_t clusters, float rate = 44100.0f)
{
    OBACTest::cFile file;
    file.version = 2;
    file.channels = 2;
    file.frameCount = clusters * 2048;
    file.sampleRate = rate;
    file.clusters.resize(static_cast<size_t>(clusters));
    return OBACTest::write(file);
}
} // namespace

TEST_F(TamberSampleDataTest, HostileFilesAreRefusedOrLoadedAtTheirRealSizeWithinBoundedMemory)
{
    // 4 million values (16 MB of floats) per sample for this test.
    constexpr int64_t kLimit = 4000000;
    Vantor::setMaxDecodedValues(kLimit);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint8_t> truncatedOBAC = silentOBAC(4);
    truncatedOBAC.resize(truncatedOBAC.size() - 20);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t frames; // -1: refused
        const char* reason;
    };
    const Case cases[] = {
        {"claims-4GiB.wav", claimingWAV(0xFFFFFFF0u, 176000), 176000 / 4, ""},
        {"truncated.wav", claimingWAV(400000, 956), 956 / 4, ""},
        // JUCE's WAV reader itself refuses no channels and rates of 0 or below as an unknown format.
        {"no-channels.wav", claimingWAV(4000, 4000, 0), -1, ""},
        {"4096-channels.wav", claimingWAV(4000, 4000, 4096), -1, "channels"},
        {"rate-0.wav", claimingWAV(4000, 4000, 2, 0), -1, ""},
        {"rate-minus-1.wav", claimingWAV(4000, 4000, 2, -1), -1, ""},
        {"rate-0.obac", silentOBAC(2, 0.0f), -1, "sample rate"},
        {"rate-minus-1.obac", silentOBAC(2, -1.0f), -1, "sample rate"},
        {"rate-nan.obac", silentOBAC(2, nan), -1, "sample rate"},
        {"silent-bomb.obac", silentOBAC(4096), -1, "decode limit"},
        {"silent-within-limit.obac", silentOBAC(512), 512 * 2048, ""},
        {"truncated.obac", truncatedOBAC, -1, "outside the file"},
    };
    for (const Case& c : cases)
        write("app", c.name, textOf(c.bytes));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const cAllocationCountScope allocations;
        if (c.frames < 0)
        {
            try
            {
                sample(c.name);
                ADD_FAILURE() << "accepted";
            }
            catch (const std::exception& e)
            {
                const std::string what = e.what();
                EXPECT_NE(std::string::npos, what.find(c.name)) << what;
                EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
            }
        }
        else
        {
            const auto loaded = sample(c.name);
            ASSERT_TRUE(loaded);
            EXPECT_EQ(c.frames, loaded->fNumFrames);
        }
        if (cAllocationCountScope::available())
        {
            // A WAV: its bytes and its floats (2 per 4 bytes of 16-bit stereo) a few times over; an OBAC
            // file: a few times the limit's floats. A megabyte for the cache's and the decoders' own tables.
            const bool obac = std::string(c.name).find(".obac") != std::string::npos;
            const long long bound =
                (obac ? 3 * kLimit * 4 : 8 * static_cast<long long>(c.bytes.size())) + (1 << 20);
            EXPECT_LT(allocations.peakBytes(), bound);
        }
    }
    Vantor::setMaxDecodedValues(0);
}

TEST_F(TamberSampleDataTest, LoadSampleObjectChoosesTheDecoderByTheName)
{
    write("app", "loop.OBAC", textOf(OBACTest::workedStereoFile(48000.7f)));
    write("app", "loop.wav", textOf(WAVTest::readFixture("pcm16.wav")));
    write("app", "loop", textOf(WAVTest::readFixture("pcm16.wav")));
    write("app", "wav-bytes.obac", textOf(WAVTest::readFixture("pcm16.wav")));
    write("app", "sub/mono.wav", textOf(WAVTest::readFixture("pcm16-mono.wav")));

    const auto obac = loadSampleObject("app", "loop.OBAC", false);
    ASSERT_TRUE(obac);
    EXPECT_EQ(2, obac->fNumChannels);
    EXPECT_EQ(4096, obac->fNumFrames) << "the reader's whole clusters";
    EXPECT_EQ(48000u, obac->fSampleRate) << "the reader's rate truncated";
    const float* left = obac->fChannelRanges[0];
    const float* right = obac->fChannelRanges[2];
    EXPECT_EQ((std::vector<float>{0.5f, -0.4375f, 0.0625f, 0.0f}), std::vector<float>(left, left + 4));
    EXPECT_EQ((std::vector<float>{0.4375f, -0.5f, 0.0f, -0.0625f}), std::vector<float>(right, right + 4));
    EXPECT_EQ(obac->fData.data() + 4096, right) << "planar, channel 0 first";

    const std::vector<float> sox = WAVTest::soxFloats("pcm16");
    for (const char* name : {"loop.wav", "loop"})
    {
        SCOPED_TRACE(name);
        const auto wav = loadSampleObject("app", name, false);
        ASSERT_TRUE(wav);
        EXPECT_EQ(2, wav->fNumChannels);
        EXPECT_EQ(512, wav->fNumFrames);
        EXPECT_EQ(sox[0], wav->fData[0]);
        EXPECT_EQ(sox[1], wav->fData[512]) << "planar: the right channel after the left";
    }
    EXPECT_EQ(1, loadSampleObject("app", "sub/mono.wav", false)->fNumChannels);
    EXPECT_ANY_THROW(loadSampleObject("app", "wav-bytes.obac", false)) << "an OBAC name goes to the OBAC reader only";
}

TEST_F(TamberSampleDataTest, LoadSampleObjectOfAMissingResourceGivesTheServicesError)
{
    for (const char* name : {"none.obac", "none.OBAC", "none.wav", "none"})
    {
        SCOPED_TRACE(name);
        try
        {
            loadSampleObject("app", name, false);
            ADD_FAILURE() << "loaded";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string("no such file app,") + name + " (note CASE SENSITIVE!)", e.what());
        }
    }
}
