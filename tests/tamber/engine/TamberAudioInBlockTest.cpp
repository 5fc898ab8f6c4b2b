/*
 * Checks the block that hands an input batch on to the graph, first by itself and then as the
 * source of a root block. The block is made on a batch that the test keeps and refills, so a later
 * pull sees the new content. In the second test a pull starts at the root's output port and draws
 * through the filter from the input, with a time stamp that moves on by one batch per pull. A gain
 * of zero stands for silence, and after a silent pull the audio-in block must be woken before
 * signal passes again.
 */
#include "tamber/engine/TamberAudioInBlock.h"

#include <gtest/gtest.h>

#include <memory>

#include "../../platform/blocks/BlockTestBlocks.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "tamber/engine/TamberAudioEngineRoot.h"

using namespace BlockTest;

namespace
{

class AudioInBlockTest : public ::testing::Test
{
protected:
    Block::cCreateArguments audioInArgs()
    {
        return Block::cCreateArguments{.fPath = "AudioIn",
                                       .fTypeName = "cAudioIn",
                                       .fStore = store,
                                       .fAddToStateSet = true,
                                       .fAddToPrefixSet = true};
    }
    // Fills channel c of batch with (c + 1) × 0.1 + i × 0.001.
    static void fillRamp(Block::cAudioBatchBuffer& batch)
    {
        // The value tells channel and position apart: channel 1 at sample 63 holds 0.2 + 0.063 =
        // 0.263. At the positions read below it is neither 0 nor the marker 9, so copied, cleared
        // and untouched samples cannot be confused.
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = (c + 1) * 0.1f + i * 0.001f;
    }

    Model::pStore store = Model::createStore(16);
};

} // namespace

TEST_F(AudioInBlockTest, DeliversTheInputBatch)
{
    struct Case
    {
        const char* name;
        int32_t inputChannels;
        float inputGain;
        float expectedGain;
        bool secondChannelCleared;
    };
    const Case cases[] = {
        {"stereo input", 2, 1.0f, 1.0f, false},
        {"mono input clears the second channel", 1, 0.5f, 0.5f, true},
        {"silent input leaves the samples", 2, 0.0f, 0.0f, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Block::cAudioBatchBuffer input(c.inputChannels);
        fillRamp(input);
        input.fGain = c.inputGain;
        const Block::pBlock audioIn = Block::createAudioInBlock(audioInArgs(), input);
        EXPECT_EQ(audioIn->getPath(), "AudioIn");
        EXPECT_EQ(audioIn->getTypeName(), "cAudioIn");
        const Block::pPortManager ports = audioIn->getPortManager();
        EXPECT_EQ(ports->getPorts(), std::vector<int32_t>{1000});
        EXPECT_EQ(ports->findPort("out"), 1000);
        EXPECT_EQ(ports->getPortChannels(1000), 2);

        Block::cAudioBatchBuffer out(2);
        // The marker 9 makes the output differ from both the ramp and silence before the pull, so
        // a sample that was not written shows up.
        fill(out, 9.0f);
        out.fGain = 1.0f;
        audioIn->process(1000, out);
        EXPECT_EQ(out.fGain, c.expectedGain);
        // For silent input only the gain is handed on. The marker must survive, so the comparison
        // with the input samples is skipped.
        if (c.inputGain == 0.0f)
        {
            EXPECT_EQ(out.fChannels[0][5], 9.0f);
            EXPECT_EQ(out.fChannels[1][5], 9.0f);
            continue;
        }
        EXPECT_EQ(out.fChannels[0][5], input.fChannels[0][5]);
        // The condition also keeps the mono case from reading a second input channel, which its
        // one-channel batch does not have.
        EXPECT_EQ(out.fChannels[1][63], c.secondChannelCleared ? 0.0f : input.fChannels[1][63]);
    }
}

TEST_F(AudioInBlockTest, FeedsHostChannelsIntoTheRootAndWakesItAgain)
{
    Block::cAudioBatchBuffer input(2);
    const Block::pBlock audioIn = Block::createAudioInBlock(audioInArgs(), input);
    const Block::pBlock root =
        createRootBlock(std::make_shared<Block::cBlockFactory>(), store, cBusLayoutList{cBusLayout{{}, {}, 2, 2}});
    auto filter = std::make_shared<cPassFilter>(makeArgs("Root/F", "", store));
    Block::iConstruct* construct = root->getConstruct();
    construct->addBlock("F", filter);
    construct->connect("inAudio", "F.in");
    construct->connect("F.out", "outAudio");

    // As the engine wires it: from the audio-in block's "out" to the root's "inAudio".
    const Block::cConnection feed(audioIn, "out", root, "inAudio", false);
    // The connection has resolved the name "inAudio" to port 0 of the root. The assertion stops
    // the test before a wrongly resolved connection is added.
    ASSERT_EQ(feed.fToPort, 0);
    Block::managerOf(feed.fTo)->addConnection(feed);
    root->prepare(48000.0f);

    int32_t timeStamp = 0;
    Block::cAudioBatchBuffer out(2);
    auto pullRoot = [&] {
        out.fTimeStamp = timeStamp;
        portOf(root, "outAudio")->process(1000, out);
        // The stamp moves on after the pull, so the wake calls further down carry the stamp of the
        // batch about to be pulled.
        timeStamp += Block::kBatchSize;
    };

    fillRamp(input);
    input.fGain = 1.0f;
    pullRoot();
    EXPECT_EQ(out.fGain, 1.0f);
    EXPECT_EQ(out.fChannels[0][7], input.fChannels[0][7]);
    EXPECT_EQ(out.fChannels[1][63], input.fChannels[1][63]);

    // Silence puts the road to sleep; signal alone does not wake it.
    input.fGain = 0.0f;
    pullRoot();
    EXPECT_EQ(out.fGain, 0.0f);
    input.fGain = 1.0f;
    pullRoot();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(filter->wakes, 0);

    // The engine's wake-up travels to the filter once; a second one in the same batch does nothing.
    audioIn->wake(0, timeStamp);
    audioIn->wake(0, timeStamp);
    EXPECT_EQ(filter->wakes, 1);
    pullRoot();
    EXPECT_EQ(out.fGain, 1.0f);
    EXPECT_EQ(out.fChannels[0][0], input.fChannels[0][0]);
}
