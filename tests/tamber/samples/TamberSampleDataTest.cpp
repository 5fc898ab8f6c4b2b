/*
 * Checks how audio samples are loaded by name, both through the resource cache and by a direct
 * call, and what happens to files that are malformed, oversized or absent. The helpers build OBAC
 * and WAV files in memory, a test writes them into the "app" domain, and the load then picks a
 * decoder from the name. The fixture's shared services own the cache and its limit, so the loader
 * slot and the limit must be set before the first load. Tests read the cache's running byte
 * counter to tell a new load from a hit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "../../utilities/AllocationCounter.h"
#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "OBACTestFiles.h"
#include "TamberSampleDataTestHooks.h"
#include "tamber/audiosample/DecodeLimit.h"
#include "tamber/samples/TamberSampleData.h"

namespace
{
// Copies by iterator range, so zero bytes inside the binary data are kept; building the string
// from a C string would stop at the first one.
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
    // 3000 frames do not fill the second cluster of 2048, so a test can tell the declared length
    // from the decoded one, which is 2 * 2048 = 4096.
    file.frameCount = 3000;
    // The fraction separates truncation from rounding: truncated this is 22050, rounded it would
    // be 22051.
    file.sampleRate = 22050.9f;
    file.clusters.resize(2);
    return OBACTest::write(file);
}

class TamberSampleDataTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        // The base set-up must come first: it resets the globals, which would drop a loader set
        // before it.
        TamberGlobalsFixture::SetUp();
        // What registerSampleResourceLoader gives the cache once per process, given again after the fixture's reset.
        setUserResourceLoader(kUserResourceSample, loadSampleResource);
        services = globals();
        // 1 GiB, far above what the ordinary tests decode, so the per-sample budget that follows
        // from the limit does not refuse their files. A test of the budget lowers it again.
        services->setResourceCacheLimit(1 << 30);
    }
    void TearDown() override
    {
        // Gives up this fixture's reference before the base class tears the globals down, so the
        // member does not keep them alive past that point.
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    /** The cached sample of name in the app domain, and the bytes the cache counted for it. */
    std::shared_ptr<cTamberSampleData> sample(const char* name, int32_t* counted = nullptr)
    {
        // The counter is a running total, so the bytes of one load are the difference around it. A
        // sample already in the cache adds 0, which is how a test recognises a hit. If the load
        // throws, counted is left as it was.
        const int32_t before = readCounter(getUserResourceCounters().total);
        // The cast gives null if the cached resource is of another type, so callers check the
        // pointer before they use it.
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
    // The upper-case extension checks that the decoder choice ignores case. The last two files
    // pair a name with the other format's bytes, to show that the name decides and not the
    // content.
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
    // 2 channels of 4096 frames at 4 bytes a float are 32768 bytes: the cache counts the decoded
    // size, padding of the last cluster included, not the file's size.
    EXPECT_EQ(2 * 4096 * 4, counted);

    const auto wav = sample("kick.wav", &counted);
    ASSERT_TRUE(wav);
    EXPECT_EQ(2, wav->fNumChannels);
    EXPECT_EQ(512, wav->fNumFrames);
    // The reference values are interleaved, so index 1 is the right channel of frame 0. In the
    // planar sample that value sits after all 512 left values, at index 512.
    EXPECT_EQ(WAVTest::soxFloats("pcm16")[1], wav->fData[512]) << "planar: the right channel after the left";
    EXPECT_EQ(2 * 512 * 4, counted);

    const auto flac = sample("kick.flac", &counted);
    ASSERT_TRUE(flac);
    EXPECT_EQ(8192, flac->fNumFrames);
    EXPECT_EQ(2 * 8192 * 4, counted);

    // Decoder errors reach the cache's caller.
    EXPECT_ANY_THROW(sample("wav-bytes.obac")) << "an OBAC name goes to the OBAC reader only";
    // The message is examined as well as the throw, since it must name both the file and the
    // decoder's reason.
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
    // One name for each decoder, so both routes are shown to report an absent file by throwing.
    EXPECT_ANY_THROW(sample("nothing.wav"));
    EXPECT_ANY_THROW(sample("nothing.obac"));
}

TEST_F(TamberSampleDataTest, RegistrationFillsTheSampleSlotOnce)
{
    setUserResourceLoader(kUserResourceSample, nullptr);
    // Registration runs once per process, so an earlier call would turn the next one into a no-op.
    // The flag is cleared after the slot is emptied, and only then can the call below be seen to
    // fill it.
    resetSampleResourceLoaderRegistrationForTesting();
    registerSampleResourceLoader();
    std::vector<tUserResourceLoader> loaders;
    std::vector<tUserResourcePostProcessor> processors;
    initUserResourceHandlers(loaders, processors);
    EXPECT_EQ(loaders[kUserResourceSample], &loadSampleResource);

    // The slot is emptied again but the flag is left set. If the second registration did any work,
    // the loader would be back in the slot and the last check would fail.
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
    // A varying pattern that wraps at 256, so the data is not plain silence.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37);
    // The claim goes only into the chunk's size field; the bytes present stay dataBytes. The cast
    // keeps the bit pattern, so 0xFFFFFFF0 is still written as that unsigned size.
    return WAVTest::riff({WAVTest::fmtChunk(format), WAVTest::chunk("data", data, static_cast<int32_t>(dataClaim))});
}

// A stereo OBAC file of silent clusters: 16 table bytes each, 2048 frames each once decoded.
std::vector<uint8_t> silentOBAC(int32_t clusters, float rate = 44100.0f)
{
    OBACTest::cFile file;
    file.version = 2;
    file.channels = 2;
    // The largest file asked for here has 262144 clusters, which gives 536870912 frames and still
    // fits in an int32_t.
    file.frameCount = clusters * 2048;
    file.sampleRate = rate;
    file.clusters.resize(static_cast<size_t>(clusters));
    return OBACTest::write(file);
}
} // namespace

// A 16-bit stereo WAV of real frames with chunks before its data.
std::vector<uint8_t> wavWith(const std::vector<std::vector<uint8_t>>& before, int32_t rate = 44100)
{
    WAVTest::cFormat format;
    format.rate = rate;
    std::vector<std::vector<uint8_t>> chunks{WAVTest::fmtChunk(format)};
    // The extra chunks go between the format and the data, so a reader going through the file in
    // order meets them before any audio.
    chunks.insert(chunks.end(), before.begin(), before.end());
    chunks.push_back(WAVTest::chunk("data", std::vector<uint8_t>(4000, 0)));
    return WAVTest::riff(chunks);
}

// The hostile files of the table: over-claimed sizes, counts and durations, absurd rates. Each is refused with a
// reason and the file's name, or loads at the length its bytes hold; either way within memory bounded by its bytes
// and what it decodes to, and in bounded time. The refusals cost nothing else: a sample loaded before stays.
TEST_F(TamberSampleDataTest, HostileFilesAreRefusedOrLoadedWithinBoundedMemoryAndTime)
{
    // The cache's limit, and so each sample's budget, for this test.
    constexpr int32_t kCacheLimit = 32 << 20;
    // 32 MiB is the 33554432 bytes that the budget refusal in the table quotes; the two must
    // change together.
    services->setResourceCacheLimit(kCacheLimit);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint8_t> truncatedOBAC = silentOBAC(4);
    // 20 bytes is more than one cluster's 16 table bytes, while the header still declares four
    // clusters.
    truncatedOBAC.resize(truncatedOBAC.size() - 20);
    // The comment bomb: 1,195 bytes whose comment chunk claims 60,416 comments.
    std::vector<uint8_t> commentBomb = WAVTest::aiffFile(16, 44100.0, {WAVTest::claimingEntries("COMT", 60416, 1)});
    // The size is set before the form length is patched, because that length has to match the
    // final byte count: 1195 - 8 = 1187 = 0x04A3, stored big-endian as 04 A3.
    commentBomb.resize(1195, 0);
    commentBomb[6] = (1195 - 8) >> 8, commentBomb[7] = (1195 - 8) & 0xFF; // the form spans every byte
    const std::vector<uint8_t> smplClaim =
        wavWith({WAVTest::chunk("smpl", std::vector<uint8_t>(60, 0), static_cast<int32_t>(0xFFFFFFF0u))});
    // 4 bytes of count and then room for a single 24-byte cue point. The count is little-endian:
    // A0 86 01 00 is 0x000186A0, or 100000.
    std::vector<uint8_t> cueClaim(28, 0);
    cueClaim[0] = 0xA0, cueClaim[1] = 0x86, cueClaim[2] = 0x01; // 100,000 cue points in 24 bytes
    // A sample size under a byte gave the decoder a frame of no bytes, which it divides by.
    const auto aiffOfBits = [](uint16_t bits) {
        std::vector<uint8_t> bytes = WAVTest::aiffFile(16, 44100.0, {});
        // Offset 26 is 12 bytes of form header, 8 of chunk header, 2 of channel count and 4 of
        // frame count; AIFF stores the value high byte first.
        bytes[26] = static_cast<uint8_t>(bits >> 8), bytes[27] = static_cast<uint8_t>(bits); // COMM's sample size
        return bytes;
    };
    const auto wavOfBits = [](uint16_t bits) {
        WAVTest::cFormat format;
        format.bits = bits;
        return WAVTest::riff({WAVTest::fmtChunk(format), WAVTest::chunk("data", std::vector<uint8_t>(4000, 0))});
    };
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // For files that load, this is the length the bytes present can hold, not the claimed one:
        // 956 data bytes at 4 bytes a frame give 239 frames, whatever the header says.
        int32_t frames; // -1: refused
        const char* reason;
    };
    // The OBAC rows separate two limits. 2100 clusters are 4300800 frames, about 98 seconds and so
    // under 180, but 34406400 bytes decoded, over the budget. 512 clusters are about 24 seconds
    // and 8 MiB, within both. The rate rows test both ends of the range: 1000 and 768000 load, 999
    // and 768001 do not.
    const Case cases[] = {
        {"bits-0.aiff", aiffOfBits(0), -1, "0 bits a sample, outside 8 to 32"},
        {"bits-4.aiff", aiffOfBits(4), -1, "4 bits a sample"},
        {"bits-48.aiff", aiffOfBits(48), -1, "48 bits a sample"},
        {"bits-0.wav", wavOfBits(0), -1, "0 bits a sample, outside 8 to 64"},
        {"bits-65535.wav", wavOfBits(65535), -1, "65535 bits a sample"},
        {"claims-4GiB.wav", claimingWAV(0xFFFFFFF0u, 176000), 176000 / 4, ""},
        {"truncated.wav", claimingWAV(400000, 956), 956 / 4, ""},
        // JUCE's WAV reader itself refuses rates of 0 or below as an unknown format.
        {"no-channels.wav", claimingWAV(4000, 4000, 0), -1, "0 channels"},
        {"4096-channels.wav", claimingWAV(4000, 4000, 4096), -1, "4096 channels"},
        {"rate-0.wav", claimingWAV(4000, 4000, 2, 0), -1, ""},
        {"rate-minus-1.wav", claimingWAV(4000, 4000, 2, -1), -1, ""},
        {"rate-2143289344.wav", claimingWAV(4000, 4000, 2, 2143289344), -1, "2143289344 Hz, outside 1000 to 768000"},
        {"rate-999.wav", claimingWAV(4000, 4000, 2, 999), -1, "999 Hz"},
        {"rate-768001.wav", claimingWAV(4000, 4000, 2, 768001), -1, "768001 Hz"},
        {"rate-1000.wav", claimingWAV(4000, 4000, 2, 1000), 1000, ""},
        {"rate-768000.wav", claimingWAV(4000, 4000, 2, 768000), 1000, ""},
        {"smpl-claims-4GiB.wav", smplClaim, -1, "'smpl' chunk claims 4294967280 bytes"},
        {"cue-claims-100000.wav", wavWith({WAVTest::chunk("cue ", cueClaim)}), -1, "claims 100000 cue points"},
        {"comment-bomb.aiff", commentBomb, -1, "COMT' chunk claims 60416 comments"},
        {"markers-claimed.aiff", WAVTest::aiffFile(16, 44100.0, {WAVTest::claimingEntries("MARK", 65535, 2)}), -1,
         "MARK' chunk claims 65535 markers, its 22 bytes hold 2"},
        {"marker-chunk-past-the-end.aiff",
         WAVTest::aiffFile(16, 44100.0, {WAVTest::aiffChunk("MARK", {0, 1, 0, 1, 0, 0, 0, 0, 2, 'a', 'b'}, 60000)}),
         -1, "MARK' chunk claims 60000 bytes"},
        {"markers.aiff", WAVTest::aiffFile(16, 44100.0, {WAVTest::claimingEntries("MARK", 2, 2),
                                                          WAVTest::claimingEntries("COMT", 1, 1)}),
         16, ""},
        {"rate-1MHz.aiff", WAVTest::aiffFile(16, 1e6, {}), -1, "1000000 Hz"},
        {"rate-1e300.aiff", WAVTest::aiffFile(16, 1e300, {}), -1, "outside 1000 to 768000 Hz"},
        {"rate-0.obac", silentOBAC(2, 0.0f), -1, "sample rate"},
        {"rate-minus-1.obac", silentOBAC(2, -1.0f), -1, "sample rate"},
        {"rate-nan.obac", silentOBAC(2, nan), -1, "sample rate"},
        {"rate-1MHz.obac", silentOBAC(2, 1e6f), -1, "1000000 Hz, outside 1000 to 768000"},
        {"rate-3e38.obac", silentOBAC(2, 3e38f), -1, "outside 1000 to 768000 Hz"},
        // Silent clusters: 16 table bytes each, 2048 frames once decoded.
        {"silent-1MB.obac", silentOBAC(65536), -1, "longer than the decode limit of 180 seconds"},
        {"silent-4MB.obac", silentOBAC(262144), -1, "longer than the decode limit of 180 seconds"},
        {"silent-past-the-budget.obac", silentOBAC(2100), -1, "more than the budget of 33554432 bytes"},
        {"silent-within-both.obac", silentOBAC(512), 512 * 2048, ""},
        {"truncated.obac", truncatedOBAC, -1, "outside the file"},
    };
    write("app", "kick.wav", textOf(WAVTest::readFixture("pcm16.wav")));
    // Loaded under the lowered limit and before the table runs, so that the end of the test can
    // check it is still cached.
    ASSERT_TRUE(sample("kick.wav"));
    // All files are written before the measured loop, so writing them counts towards neither the
    // time nor the memory of a case.
    for (const Case& c : cases)
        write("app", c.name, textOf(c.bytes));
    long long largestPeak = 0;
    long long slowestMs = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new scope for each case, so one file's peak does not carry over into the next.
        const cAllocationCountScope allocations;
        const auto start = std::chrono::steady_clock::now();
        // Stays 0 for a refused file, which leaves it the tighter bound: the 1195-byte comment
        // file may use 4 * 1195 bytes plus one mebibyte.
        int64_t decodedBytes = 0;
        if (c.frames < 0)
        {
            try
            {
                // The failure recorded after this call neither throws nor returns, so a file
                // wrongly accepted is reported and the remaining cases still run.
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
            decodedBytes = static_cast<int64_t>(loaded->fData.size()) * 4;
        }
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        slowestMs = std::max(slowestMs, ms);
        EXPECT_LT(ms, 2000);
        // Where allocations cannot be counted, only the memory check is skipped; results and times
        // are still checked.
        if (cAllocationCountScope::available())
        {
            // Its bytes read, an OBAC file's cluster table (24 bytes for each 16 of the file) and the decoded
            // floats, a few times over; a megabyte for the cache's and the decoders' own tables.
            const long long bound = 4 * static_cast<long long>(c.bytes.size()) + 2 * decodedBytes + (1 << 20);
            EXPECT_LT(allocations.peakBytes(), bound);
            largestPeak = std::max(largestPeak, allocations.peakBytes());
        }
    }
    std::printf("[ figure ] %zu hostile files: largest peak %lld KiB, slowest %lld ms\n", std::size(cases),
                largestPeak / 1024, slowestMs);
    // What was refused pushed nothing out.
    int32_t counted = 0;
    // Read before the repeated load, to show that the cache still holds something. The table's
    // accepted files decode to under 9 MiB together, so they do not fill the 32 MiB limit and
    // cannot explain a missing sample either.
    const int32_t before = readCounter(getUserResourceCounters().total);
    ASSERT_TRUE(sample("kick.wav", &counted));
    EXPECT_EQ(0, counted) << "the sample loaded first is still in the cache";
    EXPECT_GT(before, 0);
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
    // Entry 2, not 1, is where the second channel starts: each channel takes two entries in this
    // array.
    const float* right = obac->fChannelRanges[2];
    // Exact comparison is sound because the expected values are multiples of 1/16, which a float
    // holds without rounding.
    EXPECT_EQ((std::vector<float>{0.5f, -0.4375f, 0.0625f, 0.0f}), std::vector<float>(left, left + 4));
    EXPECT_EQ((std::vector<float>{0.4375f, -0.5f, 0.0f, -0.0625f}), std::vector<float>(right, right + 4));
    EXPECT_EQ(obac->fData.data() + 4096, right) << "planar, channel 0 first";

    const std::vector<float> sox = WAVTest::soxFloats("pcm16");
    // A name with no extension takes the same route as the WAV name, so both must give identical
    // samples.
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

TEST_F(TamberSampleDataTest, ARecordingBeyondTheDecodeLimitIsRefusedWithoutBeingReadWhole)
{
    // A WAV recording of nine and a half minutes (a sparse file of 96 MiB, its header first) was read whole into
    // memory, by the cache and by the window alike, only to be refused by its length.
    constexpr uint64_t kSize = uint64_t{96} << 20;
    // The header alone is 44 bytes, so the data chunk claims the rest of the planned size and the
    // form claims all but its first 8 bytes. Both claims are true once the file has been extended.
    const std::vector<uint8_t> header =
        WAVTest::riff({WAVTest::fmtChunk(WAVTest::cFormat{}),
                       WAVTest::chunk("data", {}, static_cast<int32_t>(kSize - 44))},
                      static_cast<int32_t>(kSize - 8));
    write("app", "hour.wav", textOf(header));
    // Extending the file fills it with zeros without the test having to build 96 MiB in memory.
    std::filesystem::resize_file(folderOf("app") + "hour.wav", kSize);
    // (100663296 - 44) / 4 = 25165813 frames, about 571 seconds at 44100 Hz. The message must give
    // this full length although the file is not read whole.
    const std::string reason = "Cannot decode audio file (" + std::to_string((kSize - 44) / 4) +
                               " frames at 44100 Hz, longer than the decode limit of 180 seconds)";
    const std::function<void()> loads[] = {[&] { sample("hour.wav"); },
                                           [&] { loadSampleObject("app", "hour.wav", false); }};
    for (const auto& load : loads)
    {
        const cAllocationCountScope allocations;
        try
        {
            load();
            ADD_FAILURE() << "accepted";
        }
        catch (const std::exception& e)
        {
            const std::string what = e.what();
            EXPECT_NE(std::string::npos, what.find("hour.wav: " + reason)) << what;
        }
        // 4 MiB leaves room for a first read and the decoder's own tables, yet is far below the 96
        // MiB that reading the whole file would take.
        if (cAllocationCountScope::available())
            EXPECT_LT(allocations.peakBytes(), 4ll << 20) << "held at once to refuse a 96 MiB file";
    }

    // Its first mebibyte and the rest of a file of ten seconds load as ever.
    const std::vector<uint8_t> tenSeconds =
        WAVTest::wav(WAVTest::cFormat{}, std::vector<uint8_t>(size_t{441000} * 4, 0));
    // 441000 frames of 4 bytes are 1764000 bytes, more than one mebibyte, so a load that stopped
    // after the first part would come out short.
    write("app", "ten.wav", textOf(tenSeconds));
    EXPECT_EQ(441000, sample("ten.wav")->fNumFrames);
    EXPECT_EQ(441000, loadSampleObject("app", "ten.wav", false)->fNumFrames);
}

TEST_F(TamberSampleDataTest, LoadSampleObjectOfAMissingResourceGivesTheServicesError)
{
    // Covers both decoder routes, both cases of the extension and no extension, as the error must
    // not depend on the decoder chosen.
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
            // The whole text is compared, and the name must come back in the case it was given:
            // "none.OBAC" is not reported in lower case.
            EXPECT_EQ(std::string("no such file app,") + name + " (note CASE SENSITIVE!)", e.what());
        }
    }
}
