#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tools/analysismodels/DrumSoundSynth.h"
#include "../../utilities/TempFolder.h"
#include "tamber/samples/DrumFactorEstimator.h"

namespace
{

float druminessOf(cDrumFactorEstimator& estimator, const drumsynth::sSound& sound)
{
    cDrumFactorFeatures features;
    computeDrumFactorFeatures(features, estimator, sound.samples.data(), static_cast<int32_t>(sound.samples.size()),
                              static_cast<float>(drumsynth::kRate));
    float druminess = -1.0f;
    estimator.estimate(&features, 1, false, &druminess, nullptr);
    return druminess;
}

std::string runTool(const std::string& arguments, int& status)
{
    const std::string command = std::string(TAMBER_ANALYSISMODELS_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    status = pipe != nullptr ? pclose(pipe) : -1;
    return output;
}

} // namespace

// The tool's drum model: it reaches 90 % on its held-out sounds (or the tool fails), it
// loads, and it rates a kick it never saw as more drum-like than a sustained tone.
TEST(AnalysisModelsToolTest, DrumModelSeparatesDrumsFromTones)
{
    cTempFolder folder;
    const std::string model = folder / "drum.txt";
    int status = -1;
    const std::string output = runTool("drum " + model, status);
    ASSERT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("held-out accuracy ")) << output;

    std::ifstream file(model, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    cDrumFactorEstimator estimator(text.str());
    EXPECT_EQ(5u, estimator.getNetwork().getInputSize());

    drumsynth::cDraw draw(77); // not the tool's seed
    for (int i = 0; i < 3; ++i)
    {
        const float kick = druminessOf(estimator, drumsynth::kick(draw));
        const float tone = druminessOf(estimator, drumsynth::tone(draw));
        EXPECT_GT(kick, tone) << i;
        EXPECT_GT(kick, 0.5f) << i;
        EXPECT_LT(tone, 0.5f) << i;
    }
}

// Wrong use is refused with the usage text and status 2.
TEST(AnalysisModelsToolTest, BadUsage)
{
    int status = -1;
    const std::string output = runTool("tsne x", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(std::string::npos, output.find("usage: analysismodels drum OUT")) << output;
}
