// The audio player block in an engine graph built by a boot script, with
// samples scanned from real files by the sample manager; and the sample
// player over a compressed sample the manager serves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "../samples/SampleSupplierTestSupport.h"
#include "LargestStep.h"
#include "SamplePlayerTestSupport.h"
#include "SamplerEngineFixture.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/AESamplePlayer.h"
#include "tamber/sampler/AudioPlayerBlock.h"
#include "tamber/samples/OBACReader.h"

namespace
{
using PlayerTest::sourceValue;

constexpr const char* kPlayerBoot = "cpp:proc('createBlock', 'Player', 'cAudioPlayer', '', 'AP_')\n"
                                    "cpp:proc('connect', 'Player.out', 'outAudio')\n";

class AudioPlayerBlockTest : public SamplerTest::SamplerEngineFixture
{
protected:
    /** Writes "kit/<name>.wav" of length frames (values sourceValue) at rate and scans. */
    void writeSample(const std::string& name, int32_t length, int32_t rate = 44100)
    {
        std::vector<float> left, right;
        for (int32_t k = 0; k < length; ++k)
        {
            left.push_back(sourceValue(k, 0));
            right.push_back(sourceValue(k, 1));
        }
        write("app", "kit/" + name + ".wav", SamplerTest::floatWav(left, right, rate));
    }

    /** Writes "kit/<name>.wav" of length frames at 44100 Hz, both channels wave(frame). */
    void writeWave(const std::string& name, int32_t length, const std::function<float(int32_t)>& wave)
    {
        std::vector<float> samples;
        for (int32_t k = 0; k < length; ++k)
            samples.push_back(wave(k));
        write("app", "kit/" + name + ".wav", SamplerTest::floatWav(samples, samples, 44100));
    }

    /** True when the batch holds frames from .. from + 63 of the sample (0 past length) times gain. */
    static ::testing::AssertionResult holdsFrames(const std::vector<std::vector<float>>& out, int32_t from,
                                                  int32_t length, float gain = 1.0f,
                                                  const std::vector<float>& scale = {})
    {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 64; ++k)
            {
                const int32_t frame = from + k;
                float expected = frame < length ? sourceValue(frame, c) * gain : 0.0f;
                if (!scale.empty())
                    expected *= scale[size_t(k)];
                if (out[size_t(c)][size_t(k)] != expected)
                    return ::testing::AssertionFailure()
                           << "channel " << c << " sample " << k << ": " << out[size_t(c)][size_t(k)] << " != "
                           << expected << " (frame " << frame << ")";
            }
        return ::testing::AssertionSuccess();
    }
    static bool silent(const std::vector<std::vector<float>>& out)
    {
        for (const auto& channel : out)
            for (float v : channel)
                if (v != 0.0f)
                    return false;
        return true;
    }
};

std::vector<float> fadeOut()
{
    std::vector<float> scale;
    for (int k = 0; k < 64; ++k)
        scale.push_back(static_cast<float>(64 - k) / 65.0f);
    return scale;
}

/** The factor of each frame of a batch whose gain moves from from to to (relative to from; to at the last frame). */
std::vector<float> gainRamp(float from, float to)
{
    std::vector<float> scale;
    for (int k = 0; k < 64; ++k)
        scale.push_back((from + (to - from) * static_cast<float>(k + 1) / 64.0f) / (from > to ? from : to));
    return scale;
}

} // namespace

TEST_F(AudioPlayerBlockTest, PlaysTheNamedSampleWithItsGainInTheBatch)
{
    writeSample("tone", 1000);
    scan();
    boot(kPlayerBoot);
    EXPECT_EQ(1.0f, value("AP_Gain"));
    EXPECT_EQ(0.0f, value("AP_Loop"));
    EXPECT_TRUE(silent(pull())) << "idle";

    setText("AP_File", "tone");
    set("AP_Gain", 0.5f);
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 1000, 0.5f));
    EXPECT_TRUE(holdsFrames(pull(), 64, 1000, 0.5f));

    // Gain 0: one batch ramping down to silence, then no signal and the player stands still; raising it
    // resumes there, ramping up over the batch.
    set("AP_Gain", 0.0f);
    EXPECT_TRUE(holdsFrames(pull(), 128, 1000, 0.5f, gainRamp(1.0f, 0.0f)));
    EXPECT_TRUE(silent(pull()));
    EXPECT_TRUE(silent(pull()));
    set("AP_Gain", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 192, 1000, 1.0f, gainRamp(0.0f, 1.0f)));

    // Play cleared in mid-sample: one more batch fading out, then nothing; the next start is at frame 0.
    set("AP_Play", 0.0f);
    EXPECT_TRUE(holdsFrames(pull(), 256, 1000, 1.0f, fadeOut()));
    EXPECT_TRUE(silent(pull()));
    EXPECT_TRUE(silent(pull()));
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 1000));
}

// Moving the gain and choosing another sample while one plays: no step beyond the sines' own and the ramps'
// slope (a gain of 1 → 0.25 in one step, or a cut into a new sample, is a click the old code made).
TEST_F(AudioPlayerBlockTest, GainMovesAndFileChangesLeaveNoStep)
{
    constexpr double kPi = 3.14159265358979323846;
    const auto a = [](int32_t k) { return static_cast<float>(0.5 * std::sin(2.0 * kPi * k / 100.0)); };
    const auto b = [](int32_t k) { return static_cast<float>(0.5 * std::sin(2.0 * kPi * k / 80.0)); };
    writeWave("a", 40000, a);
    writeWave("b", 40000, b);
    scan();
    boot(kPlayerBoot);
    setText("AP_File", "a");
    set("AP_Play", 1.0f);

    const auto matches = [](const std::vector<std::vector<float>>& batch, const auto& wave, int32_t from, float gain) {
        for (int k = 0; k < 64; ++k)
            if (std::fabs(batch[0][size_t(k)] - gain * wave(from + k)) > 1e-6f)
                return false;
        return true;
    };
    std::vector<float> heard;
    const auto listen = [&](int batches) {
        std::vector<std::vector<float>> last;
        for (int i = 0; i < batches; ++i)
        {
            last = pull();
            heard.insert(heard.end(), last[0].begin(), last[0].end());
        }
        return last;
    };
    listen(10);
    set("AP_Gain", 0.25f);
    listen(1);
    std::vector<std::vector<float>> out = listen(1);
    EXPECT_TRUE(matches(out, a, 11 * 64, 0.25f)) << "at the new level after one batch";
    set("AP_Gain", 1.0f);
    listen(10);
    set("AP_Gain", 0.0f); // down to silence; the player stands still
    listen(5);
    set("AP_Gain", std::nanf(""));
    listen(2);
    set("AP_Gain", 1.0f); // resumes where it stood
    listen(10);
    setText("AP_File", "b");
    listen(1); // a fades out
    out = listen(1);
    EXPECT_TRUE(matches(out, b, 0, 1.0f)) << "b from its start";
    listen(5);
    setText("AP_File", "a"); // and back, twice in a row with other data
    listen(1);
    out = listen(1);
    EXPECT_TRUE(matches(out, a, 0, 1.0f)) << "a from its start";
    listen(3);

    const float bound = static_cast<float>(std::sin(kPi / 80.0)) + 0.5f / 64.0f + 1e-4f;
    const cLargestStep step = largestStepIn(heard);
    EXPECT_LE(step.size, bound) << "a click at frame " << step.at;
    EXPECT_EQ(1.0f, value("AP_Play"));
}

// A gain that is no number or infinite leaves the level where it was, -1 silences like 0 (ramping down, the
// player standing still), a huge one plays loud but finite. Whatever was written, the output stays finite,
// nothing but the huge gain steps, and putting 1 back plays the sample on at gain 1 from where it stood.
TEST_F(AudioPlayerBlockTest, AGainOfNoNumberOrInfinityNeverReachesTheOutput)
{
    constexpr double kPi = 3.14159265358979323846;
    const auto a = [](int32_t k) { return static_cast<float>(0.5 * std::sin(2.0 * kPi * k / 100.0)); };
    writeWave("a", 40000, a);
    scan();
    const float bound = static_cast<float>(0.5 * std::sin(kPi / 50.0)) + 0.5f / 64.0f + 1e-4f;
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY, -1.0f, 1e9f})
    {
        boot(kPlayerBoot);
        setText("AP_File", "a");
        set("AP_Play", 1.0f);
        std::vector<float> heard;
        bool finite = true;
        const auto listen = [&](int batches) {
            std::vector<std::vector<float>> last;
            for (int i = 0; i < batches; ++i)
            {
                last = pull();
                for (const auto& channel : last)
                    for (float v : channel)
                        finite = finite && std::isfinite(v);
                heard.insert(heard.end(), last[0].begin(), last[0].end());
            }
            return last;
        };
        listen(5);
        set("AP_Gain", bad);
        listen(3);
        set("AP_Gain", 1.0f);
        listen(1); // ramps back to 1
        const std::vector<std::vector<float>> out = listen(1);
        EXPECT_TRUE(finite) << bad;
        const bool silenced = bad == -1.0f;
        // Silenced, the player stood still after its ramp-down batch: 5 + 1 + 1 batches played before this one.
        const int32_t from = (silenced ? 7 : 9) * 64;
        float worst = 0.0f;
        for (int k = 0; k < 64; ++k)
            worst = std::max(worst, std::fabs(out[0][size_t(k)] - a(from + k)));
        EXPECT_LT(worst, 1e-6f) << bad << ": not back at gain 1 where the sample stood";
        if (bad != 1e9f)
        {
            const cLargestStep step = largestStepIn(heard);
            EXPECT_LE(step.size, bound) << bad << ", at frame " << step.at;
        }
    }
}

TEST_F(AudioPlayerBlockTest, TheEndClearsPlayAndLoopRestarts)
{
    writeSample("short", 100);
    scan();
    boot(kPlayerBoot);
    setText("AP_File", "short");
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 100));
    EXPECT_TRUE(holdsFrames(pull(), 64, 100)) << "frames 64 .. 99, then zeros";
    EXPECT_EQ(0.0f, value("AP_Play")) << "the block ended the sample";
    EXPECT_TRUE(silent(pull()));

    // Loop alone changes nothing until "File" is written again (the same name rewinds and takes it over).
    set("AP_Loop", 1.0f);
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 100));
    EXPECT_TRUE(holdsFrames(pull(), 64, 100));
    EXPECT_EQ(0.0f, value("AP_Play")) << "still not looping";

    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 100));
    setText("AP_File", "x");
    setText("AP_File", "short");
    EXPECT_TRUE(holdsFrames(pull(), 64, 100)) << "the sounding sample plays its batch first (here its end)";
    EXPECT_TRUE(holdsFrames(pull(), 0, 100)) << "writing the name again rewinds";
    EXPECT_TRUE(holdsFrames(pull(), 64, 100));
    EXPECT_EQ(1.0f, value("AP_Play")) << "looping: Play stays set";
    EXPECT_TRUE(holdsFrames(pull(), 0, 100)) << "and the sample starts again";
}

TEST_F(AudioPlayerBlockTest, UnknownOrEmptyFilePlaysExplicitSilenceWhilePlayStaysSet)
{
    writeSample("tone", 1000);
    scan();
    for (const char* name : {"nothing-by-this-name", ""})
    {
        boot(kPlayerBoot);
        setText("AP_File", name);
        set("AP_Play", 1.0f);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(silent(pull())) << name;
        EXPECT_EQ(1.0f, value("AP_Play")) << name;
        setText("AP_File", "tone");
        EXPECT_TRUE(holdsFrames(pull(), 0, 1000)) << "the connection stayed awake: explicit silence, gain 1";
    }
}

TEST_F(AudioPlayerBlockTest, OneCorruptFileInTheScannedFolderCostsOnlyThatSample)
{
    writeSample("first", 300);
    write("app", "kit/broken.wav", "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0 not a format chunk");
    writeSample("second", 300);
    scan();
    const std::vector<std::string> errors = services->getSampleManager()->GetScanErrors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("broken.wav")) << errors[0];
    boot(kPlayerBoot);
    for (const char* name : {"first", "second"})
    {
        setText("AP_File", name);
        set("AP_Play", 1.0f);
        EXPECT_TRUE(holdsFrames(pull(), 0, 300)) << name;
        set("AP_Play", 0.0f);
        pull();
    }
    setText("AP_File", "broken");
    set("AP_Play", 1.0f);
    EXPECT_TRUE(silent(pull())) << "left out";
}

TEST_F(AudioPlayerBlockTest, PlayClearedWhileGainIsZeroKeepsThePlace)
{
    writeSample("tone", 1000);
    scan();
    boot(kPlayerBoot);
    setText("AP_File", "tone");
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 0, 1000));
    set("AP_Gain", 0.0f);
    set("AP_Play", 0.0f);
    EXPECT_TRUE(holdsFrames(pull(), 64, 1000, 1.0f, gainRamp(1.0f, 0.0f))) << "the gain ramps down";
    EXPECT_TRUE(silent(pull()));
    set("AP_Gain", 1.0f);
    set("AP_Play", 1.0f);
    EXPECT_TRUE(holdsFrames(pull(), 128, 1000)) << "no fade, no rewind";
}

TEST_F(AudioPlayerBlockTest, PlayAtExactlyOneHalfPlaysButDoesNotWake)
{
    writeSample("tone", 1000);
    scan();
    boot(kPlayerBoot);
    setText("AP_File", "tone");
    EXPECT_TRUE(silent(pull())) << "idle: the output connection sleeps";
    set("AP_Play", 0.5f);
    EXPECT_TRUE(silent(pull())) << "0.5 wakes nothing";

    // Driven directly, the block plays at 0.5.
    const Block::pBlock block = engine->getBlockFactory()->createBlock(Block::cCreateArguments{
        .fPath = "Root/direct",
        .fTypeName = "cAudioPlayer",
        .fStore = store,
        .fObserverHandle = observerHandle,
        .fParamObserverHandle = paramObserverHandle,
        .fPrefix = "AP_",
        .fGlobals = getTamberGlobals()});
    block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    block->process(Block::kFirstOutputPort, batch);
    EXPECT_EQ(1.0f, batch.fGain);
    EXPECT_EQ(sourceValue(0, 0), batch.channel(0)[0]);
    EXPECT_EQ(sourceValue(63, 1), batch.channel(1)[63]);

    // Playing allocates nothing, at the sample's rate and resampled, through the end and a stop.
    if (!cAllocationCountScope::available())
        return;
    for (float rate : {44100.0f, 48000.0f})
    {
        block->prepare(rate);
        cAllocationCountScope scope;
        for (int b = 0; b < 40; ++b)
            block->process(Block::kFirstOutputPort, batch);
        store->setFloat(store->find("AP_Play"), 0.0f);
        block->process(Block::kFirstOutputPort, batch);
        store->setFloat(store->find("AP_Play"), 1.0f);
        EXPECT_EQ(0, scope.count()) << rate;
    }
}

TEST_F(AudioPlayerBlockTest, SampleNotYetResidentPlaysSilenceWithoutAdvancing)
{
    // A compressed sample whose first cluster is not resident: the block plays
    // explicit silence and starts at frame 0 once the loader made it resident.
    const std::vector<uint8_t> obac = SupplierTest::fixtureFile(2, 4096, 44100.0f);
    write("app", "kit/tom.obac", std::string(obac.begin(), obac.end()));
    scan();
    boot(kPlayerBoot);
    iAESampleDataSupplier* tom = find("tom");
    ASSERT_NE(nullptr, tom);
    setText("AP_File", "tom");
    set("AP_Play", 1.0f);
    // The first batch delivers the File change and the load request; while the
    // first frame is not resident it is explicit silence and the player stays put.
    const std::vector<std::vector<float>> first = pull();
    ASSERT_TRUE(waitResident(tom, 4096));
    const std::vector<std::vector<float>> playing = silent(first) ? pull() : first;
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(SupplierTest::fixtureValue(k), playing[0][size_t(k)]) << k;
}

namespace
{
class AESamplePlayerManagerTest : public SamplerTest::SamplerEngineFixture
{
};
} // namespace

// A whole compressed sample served by the real manager: at its own rate the
// player gives the decoder's frames, at 48 kHz their Lagrange interpolation.
TEST_F(AESamplePlayerManagerTest, CompressedSampleEqualsItsDecodingAtBothRates)
{
    const int32_t frames = 3000;
    const std::vector<uint8_t> obac = SupplierTest::fixtureFile(2, frames, 44100.0f);
    write("app", "kit/tom.obac", std::string(obac.begin(), obac.end()));
    scan();
    cOBACReader reader(OBACTest::streamOf(obac), nullptr);
    std::vector<float> decoded = reader.decodeAll(false);
    decoded.resize(size_t(frames));

    for (double rate : {44100.0, 48000.0})
    {
        cAESamplePlayer player(getTamberGlobals()->getSampleManager());
        ASSERT_TRUE(player.setSampleName("tom"));
        ASSERT_TRUE(waitResident(player.getSupplier(), frames));
        player.setOutputSampleRate(rate);
        const int length = player.getLengthInOutputFrames();
        EXPECT_EQ(static_cast<int>(frames * rate / 44100.0), length);
        std::vector<float> left, right;
        while (!player.isAtEnd())
        {
            float l[64], r[64];
            ASSERT_EQ(64, player.render(64, l, r));
            left.insert(left.end(), l, l + 64);
            right.insert(right.end(), r, r + 64);
        }
        if (rate == 44100.0)
        {
            for (int k = 0; k < length; ++k)
            {
                ASSERT_EQ(decoded[size_t(k)], left[size_t(k)]) << k;
                ASSERT_EQ(decoded[size_t(k)], right[size_t(k)]) << k;
            }
        }
        else
        {
            const std::vector<float> expected = PlayerTest::resampleReference(decoded, 0.0, 44100.0 / rate, length);
            // The last frames' windows reach past the sample, where the supplier's own data lies.
            for (int k = 0; k < length - 3; ++k)
            {
                ASSERT_NEAR(expected[size_t(k)], left[size_t(k)], 2e-6) << k;
                ASSERT_EQ(left[size_t(k)], right[size_t(k)]) << k;
            }
        }
    }
}
