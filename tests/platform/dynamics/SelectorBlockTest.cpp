/*
 * Checks how a selector block turns its argument into ports and its Sel_Switch value into one
 * chosen input, and what happens when that value points at no input. The fixture feeds each input
 * a distinct wave and pulls the output through a consumer, delivering key changes before each
 * batch. A correct batch therefore identifies the input it came from, while the sources' pull
 * counts and the consumer's wake count show what ran behind it. The environment outlives repeated
 * make calls, so a stored switch value is still there for the next selector.
 */
#include "platform/dynamics/SelectorBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ChainBlockTestSupport.h"
#include "platform/dynamics/RoutingLimits.h"

using namespace ChainTest;

namespace
{

// Frequency and offset depend on the input, phase on the channel, so a wrong input or swapped
// channels cannot match. At n = 0 on channel 0, input 0 gives 0 and input 1 gives -0.2.
float selectorWaveOf(int64_t n, int32_t c, int k)
{
    return static_cast<float>(0.4 * std::sin(0.02 * double(n) * (k + 1) + c) - 0.2 * k);
}

// A selector of argument fed by `inputs` sources, pulled through a consumer filter as the engine does.
class SelectorBlockTest : public ::testing::Test
{
protected:
    // The inputs and channels passed here must agree with the argument, since each source is
    // connected to a port the argument has to create.
    void make(const std::string& argument, int inputs, int32_t channels = 2)
    {
        selector = Block::createSelectorBlock(env.args("cSelector", "Root/Sel", "Sel_", argument));
        sources.clear();
        for (int k = 0; k < inputs; ++k)
        {
            // k is captured by value because the wave runs long after the loop variable is gone.
            sources.push_back(std::make_shared<cFunctionSource>(
                env.args("cSource", "Root/S" + std::to_string(k)), [k](int64_t n, int32_t c) { return selectorWaveOf(n, c, k); },
                channels));
            char port[8];
            // Port names carry two digits from zero, so k = 2 connects to i02.
            std::snprintf(port, sizeof(port), "i%02d", k);
            BlockTest::connect(sources.back(), "out", selector, port);
        }
        consumer = std::make_shared<BlockTest::cPassFilter>(
            env.args("cPass", "Root/Consumer", "", channels == 1 ? "mono" : ""));
        BlockTest::connect(selector, "out", consumer, "in");
        selector->prepare(44100.0f);
    }
    Block::cSelectorBlock& block() { return static_cast<Block::cSelectorBlock&>(*selector); }

    void step()
    {
        env.deliver();
        out.fGain = 0.0f;
        BlockTest::pull(consumer, "out", out, stamp);
        stamp += Block::kBatchSize;
    }
    // Call after step: stamp has already moved on, so the batch just pulled starts one batch size
    // earlier. The samples are compared unscaled because the gain travels separately in fGain.
    void expectInput(int k, float flag)
    {
        EXPECT_EQ(out.fGain, flag);
        const int32_t first = stamp - Block::kBatchSize;
        for (int32_t c = 0; c < out.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                ASSERT_EQ(out.fChannels[c][i], selectorWaveOf(first + i, c, k)) << "channel " << c << " @" << i;
    }

    cChainEnvironment env;
    Block::pBlock selector;
    std::vector<std::shared_ptr<cFunctionSource>> sources;
    std::shared_ptr<BlockTest::cPassFilter> consumer;
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

} // namespace

TEST_F(SelectorBlockTest, ArgumentGivesThePorts)
{
    struct Case
    {
        const char* argument;
        int32_t inputs;
        int32_t channels;
    };
    // Without ch the ports are stereo, and without in there are no inputs. Counts are clamped at
    // both ends: -4 becomes 0 and 99999 becomes the routing limit.
    const Case cases[] = {
        {"in,3,ch,1", 3, 1},
        {"in,2", 2, 2},
        {"ch,1", 0, 1},           // only "out"
        {"", 0, 2},
        {"in,2,in,4", 4, 2},      // later keywords override
        {"x,in,\"2\",ch", 2, 2},  // other cells skipped; a keyword in the last cell ignored
        {"in,2\nin,5", 2, 2},     // only the first row counts
        {"in,-4,ch,-1", 0, 0},
        {"in,99999,ch,99999", Block::kMaxRoutingInputs, Block::kMaxRoutingPortChannels},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        cChainEnvironment fresh;
        const Block::pBlock block = Block::createSelectorBlock(fresh.args("cSelector", "Root/S", "S_", c.argument));
        const Block::pPortManager ports = block->getPortManager();
        EXPECT_EQ(static_cast<Block::cSelectorBlock&>(*block).getNumInputs(), c.inputs);
        // One more than the inputs, because the output port exists even when there are none.
        ASSERT_EQ(ports->getPorts().size(), static_cast<size_t>(c.inputs) + 1);
        for (int32_t k = 0; k < c.inputs; ++k)
            EXPECT_EQ(ports->getPortChannels(k), c.channels);
        EXPECT_EQ(ports->getPortChannels(Block::kFirstOutputPort), c.channels);
        // Numbering starts at i00, so i02 appears only from three inputs on.
        EXPECT_EQ(ports->findPort("i02") >= 0, c.inputs > 2);
        EXPECT_EQ(fresh.get("S_Switch"), 0.0f);
    }
}

TEST_F(SelectorBlockTest, SwitchSelectsOneInputHard)
{
    make("in,2", 2);
    sources[0]->gain = 0.75f;
    step();
    expectInput(0, 0.75f);
    // The input that is not selected is not even pulled, so its source does no work.
    EXPECT_EQ(sources[1]->pulls, 0);

    env.set("Sel_Switch", 1.0f);
    step();
    expectInput(1, 1.0f);
    // Still the one pull from the first step; the switch stopped input 0 at once.
    EXPECT_EQ(sources[0]->pulls, 1);

    env.set("Sel_Switch", 0.0f);
    step();
    expectInput(0, 0.75f);
}

TEST_F(SelectorBlockTest, ValuesTruncateTowardZero)
{
    struct Case
    {
        float value;
        int32_t selection;
    };
    // Converting NAN or 1e30 to an integer is undefined in C++, so these rows pin the result to
    // -1. The 0.0 row before NAN returns the selection to 0, so that its -1 cannot be left over
    // from 3.0.
    const Case cases[] = {{1.9f, 1}, {-0.5f, 0}, {-0.99f, 0}, {-1.0f, -1}, {2.0f, -1}, {3.0f, -1},
                          {0.0f, 0}, {NAN, -1},  {1e30f, -1}, {-1e30f, -1}};
    make("in,2", 2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        env.set("Sel_Switch", c.value);
        // Delivery alone must update the selection; no batch is pulled here.
        env.deliver();
        EXPECT_EQ(block().getSelection(), c.selection);
    }
}

TEST_F(SelectorBlockTest, NothingSelectedIsSilentAndSelectingAgainWakesTheOutput)
{
    make("in,2", 2);
    // The first index past the two inputs, 0 and 1.
    env.set("Sel_Switch", 2.0f);
    step();
    EXPECT_EQ(out.fGain, 0.0f);
    EXPECT_EQ(sources[0]->pulls + sources[1]->pulls, 0);

    // The consumer's connection sleeps; a wake-up from an input goes no further while nothing is selected.
    const int wakes = consumer->wakes;
    selector->wake(0, stamp);
    EXPECT_EQ(consumer->wakes, wakes);

    // Selected again: the change itself wakes the consumer, and the input plays in the very next batch.
    env.set("Sel_Switch", 1.0f);
    step();
    EXPECT_EQ(consumer->wakes, wakes + 1);
    expectInput(1, 1.0f);

    // Writing the same selection again wakes nothing more.
    env.set("Sel_Switch", 1.5f);
    step();
    EXPECT_EQ(consumer->wakes, wakes + 1);
    expectInput(1, 1.0f);
}

TEST_F(SelectorBlockTest, StoredValueOutOfRangeSelectsNothing)
{
    env.set("Sel_Switch", 3.0f);
    make("in,3,ch,1", 3, 1);
    // Checked before any step: the new selector takes the value already stored, and 3 is past its
    // last input, 2.
    EXPECT_EQ(block().getSelection(), -1);
    env.set("Sel_Switch", 2.0f);
    step();
    expectInput(2, 1.0f);

    env.set("Sel_Switch", 5.0f);
    make("in,2", 2);
    EXPECT_EQ(block().getSelection(), -1);
    step();
    EXPECT_EQ(out.fGain, 0.0f);

    // Without inputs the output is always silent, also for the values that truncate to input 0.
    for (const float value : {0.0f, -0.5f, -0.0f, -0.99f})
    {
        SCOPED_TRACE(value);
        env.set("Sel_Switch", value);
        make("ch,2", 0);
        EXPECT_EQ(block().getSelection(), -1);
        step();
        EXPECT_EQ(out.fGain, 0.0f);
        // The same rule through a delivered change instead of the stored value: -0.25 truncates to
        // 0, but there is no input 0.
        env.set("Sel_Switch", -0.25f);
        step();
        EXPECT_EQ(block().getSelection(), -1);
        EXPECT_EQ(out.fGain, 0.0f);
    }
}
