// The noise blocks as boot scripts name them, in the audio engine, over a
// noise set made of a real noise file: sox writes two seconds of stereo white
// noise, the test writes its stack file and kit-piece file, and the
// sample-set scan reads the set.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../samples/StackTestSupport.h"
#include "../sampler/SamplerEngineFixture.h"
#include "tamber/effects/NoiseShared.h"

namespace
{

class NoiseBlocksEngineTest : public SamplerTest::SamplerEngineFixture
{
protected:
    void SetUp() override
    {
        SamplerEngineFixture::SetUp();
        StackTest::cSampleSetFolder folder;
        folder.kitPiece(Block::kNoiseKitPieceId);
        StackTest::cStackSpec spec;
        spec.headers = {"Key2Pitch 1"};
        spec.id = Block::kNoiseKitPieceId;
        spec.stroke = "000";
        folder.stack(Block::kNoiseKitPieceId, "000", StackTest::stackText(spec));
        for (const auto& [path, content] : folder.files)
            write("app", path, content);
        const std::string name = StackTest::sampleName(Block::kNoiseKitPieceId, "000", "CL", 1, 1);
        write("app", "samples/.keep", "");
        const std::string target = folderOf("app") + "samples/" + name + ".wav";
        const std::string command = "sox -n -r 44100 -c 2 '" + target + "' synth 2 whitenoise";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        scan();
    }

    /** Runs seconds of input (one value function for both channels) and returns the left output. */
    std::vector<float> run(double seconds, float (*input)(int64_t))
    {
        std::vector<float> left;
        const int batches = static_cast<int>(seconds * 44100.0 / 64.0);
        for (int b = 0; b < batches; ++b)
        {
            std::vector<float> in(64);
            for (int k = 0; k < 64; ++k)
                in[size_t(k)] = input(frame + k);
            frame += 64;
            const auto out = pull(in, in);
            left.insert(left.end(), out[0].begin(), out[0].end());
        }
        return left;
    }
    static double energy(const std::vector<float>& samples, size_t from, size_t to)
    {
        double sum = 0.0;
        for (size_t i = from; i < std::min(to, samples.size()); ++i)
            sum += double(samples[i]) * samples[i];
        return sum;
    }
    int64_t frame = 0;
};

float silence(int64_t)
{
    return 0.0f;
}
float tone(int64_t n)
{
    return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * double(n) / 44100.0));
}

} // namespace

TEST_F(NoiseBlocksEngineTest, NoiseFXPlaysWhileTheHostPlaysAndFollowsTheInputWhenStopped)
{
    boot("cpp:proc('createBlock', 'NoiseFX', 'cNoiseFX', 'types,1', 'NFX_')\n"
         "cpp:proc('connect', 'inAudio', 'NoiseFX.in')\n"
         "cpp:proc('connect', 'NoiseFX.out', 'outAudio')\n");
    set("NFX_Enable", 1.0f);
    set("NFX_NoiseLevel", 0.8f);
    set("NFX_Follow", 0.0f);
    // From the start of the recording, so the figures below do not depend on where a random start falls.
    set("NFX_RandomSeekEnable", 0.0f);
    engine->setHostTransport(120.0f, 4, 4, true, 0.0, false);
    const std::vector<float> playing = run(0.5, silence);
    EXPECT_GT(energy(playing, 4410, playing.size()), 1e-3) << "noise while the host plays, without input";

    // Host stopped, the follower at its default: the noise follows the input and is gated without it.
    engine->setHostTransport(120.0f, 4, 4, false, 0.0, false);
    set("NFX_Follow", 0.25f);
    const std::vector<float> followed = run(1.0, tone);
    const std::vector<float> gated = run(5.0, silence);
    EXPECT_GT(energy(followed, 11025, followed.size()), 1e-3) << "the input opens the follower";
    EXPECT_EQ(0.0, energy(gated, gated.size() - 22050, gated.size())) << "gated once the input is gone";
    for (float s : followed)
        ASSERT_TRUE(std::isfinite(s));
}

TEST_F(NoiseBlocksEngineTest, NoiseAddsGatedNoiseToItsInput)
{
    boot("cpp:proc('createBlock', 'Noise', 'cNoise', 'types,1', 'NZ_')\n"
         "cpp:proc('connect', 'inAudio', 'Noise.in')\n"
         "cpp:proc('connect', 'Noise.out', 'outAudio')\n");
    set("NZ_Enable", 1.0f);
    set("NZ_NoiseLevel", 1.0f);
    set("NZ_DecayTime", 0.01f);
    const std::vector<float> quiet = run(0.2, silence);
    EXPECT_EQ(0.0, energy(quiet, 0, quiet.size())) << "no trigger: nothing added";
    const std::vector<float> loud = run(0.5, tone);
    double added = 0.0;
    for (size_t i = 4410; i < loud.size(); ++i)
    {
        const double difference = double(loud[i]) - tone(int64_t(i + quiet.size()));
        added += difference * difference;
    }
    EXPECT_GT(added, 1e-4) << "noise rides on the input";
    const std::vector<float> after = run(1.0, silence);
    EXPECT_EQ(0.0, energy(after, after.size() - 22050, after.size())) << "decayed and stopped";
}
