// The reverb plugs in a plug chain that a boot script builds, run through the
// audio engine between inAudio and outAudio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../tamber/engine/TamberAudioEngineTestSupport.h"

namespace
{

using namespace EngineTest;

/** Passes audio on and notes, batch by batch, whether it came flagged silent (lazy gain 0). */
class cSilenceProbeBlock final : public Block::abcFilter
{
public:
    using abcFilter::abcFilter;
    static inline std::vector<bool> flagged;

protected:
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override { flagged.push_back(batch.fGain == 0.0f); }
};

class ReverbPlugEngineTest : public EngineFixture
{
protected:
    /** Boots a chain of one row of plug with Decay bound to "Verb_Decay", followed by the probe. */
    void bootChain(const std::string& plug)
    {
        const std::string script = "cpp:proc('createBlock', 'Chain', 'cPlugChain', "
                                   "'stereo,plug\\tparam\\tvalue\\n" +
                                   plug + "\\tDecay\\tDecay\\n', 'Verb_')\n";
        boot(script.c_str());
        auto& factory = static_cast<Block::cBlockFactory&>(*engine->getBlockFactory());
        factory.registerType("cSilenceProbe", [](const Block::cCreateArguments& args) -> Block::pBlock {
            return std::make_shared<cSilenceProbeBlock>(args);
        });
        LuaBind::LuaValueList results;
        engine->proc("createBlock", {"createBlock", "Probe", "cSilenceProbe", "", ""}, results);
        engine->proc("connect", {"connect", "inAudio", "Chain.in"}, results);
        engine->proc("connect", {"connect", "Chain.out", "Probe.in"}, results);
        engine->proc("connect", {"connect", "Probe.out", "outAudio"}, results);
        engine->prepare(2, 2, 44100.0f, 512, false);
        cSilenceProbeBlock::flagged.clear();
    }

    /** An impulse, then seconds of silence: the tail goes on after the input stops and ends flagged silent. */
    void expectTailThatEndsInFlaggedSilence(float seconds)
    {
        const auto length = static_cast<size_t>(seconds * 44100.0f) / 512 * 512;
        std::vector<float> impulse(length, 0.0f);
        impulse[0] = 1.0f;
        const std::vector<std::vector<float>> output = run({impulse, impulse}, 2, 512);
        for (int c = 0; c < 2; ++c)
        {
            float tail = 0.0f;
            for (size_t i = 4410; i < 8820; ++i)
            {
                ASSERT_TRUE(std::isfinite(output[c][i]));
                tail = std::max(tail, std::fabs(output[c][i]));
            }
            EXPECT_GT(tail, 1e-4f) << "the tail rings 0.1 s after the impulse, channel " << c;
            for (size_t i = length - 4096; i < length; ++i)
                ASSERT_EQ(output[c][i], 0.0f) << c << " " << i;
        }
        // The tail keeps the batches unflagged for a while after the input stopped; then the chain flags
        // silence, and with silence in and out the engine lets the graph rest.
        const std::vector<bool>& flagged = cSilenceProbeBlock::flagged;
        ASSERT_GT(flagged.size(), static_cast<size_t>(0.3f * 44100.0f / 64.0f));
        EXPECT_TRUE(flagged.back());
        EXPECT_EQ(std::count(flagged.begin(), flagged.end(), true), 1);
    }
};

} // namespace

TEST_F(ReverbPlugEngineTest, AmbienceTailEndsInFlaggedSilence)
{
    bootChain("ambienceVerb");
    set("Verb_Decay", 1.0f);
    EXPECT_EQ(value("Verb_Decay"), 1.0f);
    expectTailThatEndsInFlaggedSilence(8.0f);
}

TEST_F(ReverbPlugEngineTest, PlateTailEndsInFlaggedSilence)
{
    bootChain("plateVerb");
    set("Verb_Decay", 0.3f);
    expectTailThatEndsInFlaggedSilence(12.0f);
}

TEST_F(ReverbPlugEngineTest, HallTailEndsInFlaggedSilence)
{
    bootChain("hallVerb");
    set("Verb_Decay", 0.3f);
    expectTailThatEndsInFlaggedSilence(12.0f);
}
