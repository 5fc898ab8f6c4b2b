#include <gtest/gtest.h>

#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "OBACTestFiles.h"
#include "TamberSampleDataTestHooks.h"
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
        EXPECT_STREQ("juce AudioFormatReader UNKNOWN FORMAT", e.what());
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
