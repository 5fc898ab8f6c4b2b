/*
 * Builds small graphs of sources and filters inside containers and checks how the container names,
 * wires, replaces and optimises them. Audio is pulled: a test asks the root's output port for a
 * batch, and the request travels back through connection records to the sources. The usual order
 * is to add blocks, connect them with inner containers first, optionally optimise the ports,
 * prepare, and then pull. Optimising removes relaying ports so that records link blocks directly,
 * which must not change a single bit of the audio.
 */
#include "platform/blocks/BlockSystemContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "BlockTestBlocks.h"
#include "platform/blocks/BlockSystemPorts.h"

using namespace BlockTest;

namespace
{

// A source whose samples depend on the time stamp and the channel, so a
// wrongly routed or doubled pull shows in the output.
class cWaveSource : public Block::abcBlock
{
public:
    cWaveSource(const Block::cCreateArguments& args, float frequency) : abcBlock(args), frequency(frequency)
    {
        // The port manager receives the address of fOutput, the pointer through which wake later
        // reaches the consumer.
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = std::sin(frequency * static_cast<float>(batch.fTimeStamp + i) + c);
        // A gain of 0 would mark the batch as silent whatever samples it holds, so the gain has to
        // be set along with them.
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t timeStamp) noexcept override
    {
        // fOutput is null while no connection record is linked to it; there is then no consumer to
        // wake.
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
    }

private:
    float frequency;
    Block::cConnection* fOutput = nullptr;
};

// A one-pole low-pass with a gain: its output depends on every earlier sample it saw.
class cSmoothFilter : public cPassFilter
{
public:
    using cPassFilter::cPassFilter;

protected:
    // The base class runs first, then each sample moves the state 30 percent of the way to the
    // input as heard. From state 0, two inputs of 1 at gain 1 give 0.3 and then 0.3 + 0.7 * 0.3 =
    // 0.51. A silent batch returns early and leaves the state as it was.
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override
    {
        cPassFilter::processAudio(batch);
        if (batch.fGain == 0.0f)
            return;
        // The state has two entries, so the loop must stop at the second channel even for a wider
        // batch.
        for (int32_t c = 0; c < batch.fNumChannels && c < 2; ++c)
            for (float& sample : batch.channel(c))
                sample = state[c] += (sample * batch.fGain - state[c]) * 0.3f;
        // Handing on a gain other than 1 means that a link which lost the gain would change the
        // rendered audio.
        batch.fGain = 0.75f;
    }

private:
    float state[2] = {0.0f, 0.0f};
};

// GoogleTest creates a new fixture object for each test, so the store is not carried over from one
// test to the next. The blocks built by its helpers within a test share that store.
class ContainerTest : public ::testing::Test
{
protected:
    std::shared_ptr<Block::cContainer> makeContainer(const std::string& path, const std::string& argument = "")
    {
        return std::make_shared<Block::cContainer>(makeArgs(path, argument, store));
    }
    // The name serves twice: it is the key in the container and the last part of the block's path,
    // which shows up in error messages such as "Unknown port: Root/A.nope".
    std::shared_ptr<cPassFilter> addFilter(Block::cContainer& container, const std::string& name)
    {
        auto filter = std::make_shared<cPassFilter>(makeArgs(container.getPath() + "/" + name, "", store));
        container.addBlock(name, filter);
        return filter;
    }

    // A feeding B feeding the container's "out", optimised.
    std::tuple<std::shared_ptr<Block::cContainer>, std::shared_ptr<cPassFilter>, std::shared_ptr<cPassFilter>>
    makeOptimisedPair()
    {
        auto root = makeContainer("Root");
        auto a = addFilter(*root, "A");
        auto b = addFilter(*root, "B");
        root->connect("A.out", "B.in");
        root->connect("B.out", "out");
        // Optimising follows the connecting because it works on the links that exist at that
        // moment.
        Block::cContainer::optimisePorts(root.get());
        return {root, a, b};
    }

    Model::pStore store = Model::createStore(64);
};

// Turns a thrown connect error into its text, so tests compare one string. An action that succeeds
// yields a text that matches no expected message; exceptions of other types pass through to the
// test framework.
std::string thrownMessage(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const Block::cConnectException& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

// Pulls a container's own output port as the engine does.
void pullPort(Block::cContainer& container, const std::string& port, Block::cAudioBatchBuffer& batch,
              int32_t timeStamp)
{
    const Block::pPortManager ports = container.getPortManager();
    // The stamp has to be set before the pull, because sources such as cWaveSource compute their
    // samples from it.
    batch.fTimeStamp = timeStamp;
    ports->getPortData(ports->findPort(port))->process(ports->findPort(port), batch);
}

} // namespace

TEST_F(ContainerTest, ArgumentTextSetsTheChannelsOfNewPorts)
{
    struct Case
    {
        const char* argument;
        int32_t inputs;
        int32_t outputs;
    };
    // Both counts start at 2 and are replaced when a field named in or out is followed by a value.
    // In "in,out,5" the word out is used up as the value of in and gives 0, 5 is then an unknown
    // field, and the outputs stay at 2. Too large a number is cut to the limit, even one that does
    // not fit in 32 bits.
    const Case cases[] = {
        {"in,6,out,2", 6, 2},
        {"out,4", 2, 4},
        {"in", 2, 2},          // a last field without a value
        {"in,x,out,3", 0, 3},  // no number
        {"in,-3", 0, 2},       // a negative count makes no channels
        {"", 2, 2},
        {"mono,in,1", 1, 2},   // other fields are skipped
        {"in,out,5", 0, 2},    // "out" is taken as in's value
        {"\"in\",\"3\"", 3, 2}, // quoted fields
        {"in,3\nout,5", 3, 2},  // only the first row counts
        {" in,3", 2, 2},        // field names are exact
        {"in,99999999999", Block::kMaxContainerPortChannels, 2},
        {"in,1024,out,1025", 1024, Block::kMaxContainerPortChannels},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.argument);
        const Block::cContainerChannels parsed = Block::parseContainerArgument(c.argument);
        EXPECT_EQ(parsed.fInputs, c.inputs);
        EXPECT_EQ(parsed.fOutputs, c.outputs);
    }

    // The parsed counts take effect when connect creates the ports, so the same argument is
    // followed through to a real container here.
    auto root = makeContainer("Root", "in,6,out,2");
    addFilter(*root, "A");
    root->connect("in", "A.in");
    root->connect("A.out", "out");
    const Block::pPortManager ports = root->getPortManager();
    EXPECT_EQ(ports->getPortChannels(ports->findPort("in")), 6);
    EXPECT_EQ(ports->getPortChannels(ports->findPort("out")), 2);
}

// A script's argument asks for a hundred million channels: the port that sums two sources into it (and so keeps a
// cache of its channels) gets the limit, not 26 GB, and still sums what its sources send.
TEST_F(ContainerTest, AHugeChannelCountFromAScriptMakesPortsOfTheLimit)
{
    auto root = makeContainer("Root");
    // Uncapped, a cache of 100000000 channels with 64 samples of 4 bytes would take 25.6 GB.
    auto inner = makeContainer("Root/big", "in,100000000,out,100000000");
    root->addBlock("big", inner);
    addFilter(*inner, "A");
    // The unknown name mix on the source side makes a new input port, which takes its channel
    // count from the in field.
    inner->connect("mix", "A.in");
    inner->connect("A.out", "out");
    const Block::pPortManager ports = inner->getPortManager();
    const int32_t mix = ports->findPort("mix");
    ASSERT_EQ(ports->getPortChannels(mix), Block::kMaxContainerPortChannels);
    ASSERT_EQ(ports->getPortChannels(ports->findPort("out")), Block::kMaxContainerPortChannels);

    auto one = std::make_shared<cSource>(makeArgs("Root/one", "", store), 0.25f, 1.0f);
    auto two = std::make_shared<cSource>(makeArgs("Root/two", "", store), 0.5f, 1.0f);
    root->addBlock("one", one);
    root->addBlock("two", two);
    root->connect("one.out", "big.mix");
    // The second source on the same port is what makes the cache necessary: both signals have to
    // be summed there.
    root->connect("two.out", "big.mix");
    root->connect("big.out", "out");
    root->prepare(48000.0f);
    const auto* data = static_cast<Block::cPortData*>(ports->getPortData(mix));
    EXPECT_EQ(data->getCache().getAllocatedChannels(), Block::kMaxContainerPortChannels);

    // The pull asks for two channels although the ports inside are at the limit. The sources
    // deliver 0.25 and 0.5, so 0.75 must be heard in both.
    Block::cAudioBatchBuffer batch(2);
    pullPort(*root, "out", batch, 0);
    ASSERT_NE(batch.fGain, 0.0f);
    for (int32_t c = 0; c < 2; ++c)
        for (float sample : batch.channel(c))
            ASSERT_FLOAT_EQ(sample * batch.fGain, 0.75f);
}

TEST_F(ContainerTest, PortsAreMadeAndNumberedOnFirstUse)
{
    auto root = makeContainer("Root");
    auto a = addFilter(*root, "A");
    const Block::pPortManager ports = root->getPortManager();
    EXPECT_TRUE(ports->getPorts().empty());

    struct Step
    {
        const char* from;
        const char* to;
        const char* newPort;
        int32_t number;
        int32_t channels;
    };
    // A bare name on the left becomes an input, numbered from 0, and one on the right an output,
    // numbered from 1000, with separate counters. The two names containing Midi get no audio
    // channels.
    const Step steps[] = {
        {"in", "A.in", "in", 0, 2},
        {"A.out", "out", "out", 1000, 2},
        {"side", "A.in", "side", 1, 2},
        {"A.out", "aux", "aux", 1001, 2},
        {"inMidi", "A.in", "inMidi", 2, 0},
        {"A.out", "toMidiOut", "toMidiOut", 1002, 0},
        {"in", "A.in", "in", 0, 2}, // a known name makes no new port
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::string(step.from) + " -> " + step.to);
        root->connect(step.from, step.to);
        EXPECT_EQ(ports->findPort(step.newPort), step.number);
        EXPECT_EQ(ports->getPortChannels(step.number), step.channels);
        EXPECT_EQ(ports->getPortName(step.number, true), std::string("Root.") + step.newPort);
    }
    // The list follows the order of creation, not the numbers. The last step repeats a known name
    // and adds no entry.
    EXPECT_EQ(ports->getPorts(), (std::vector<int32_t>{0, 1000, 1, 1001, 2, 1002}));
    // The container only relays: its "in" feeds A's input port, nothing feeds the container itself.
    EXPECT_EQ(a->getPortManager()->getConnections(0).size(), 4u);
    EXPECT_TRUE(ports->getConnections(0).empty());
}

TEST_F(ContainerTest, FailedConnectThrowsAndChangesNothing)
{
    auto root = makeContainer("Root");
    auto a = addFilter(*root, "A");
    auto sub = makeContainer("Root/Sub");
    root->addBlock("Sub", sub);
    addFilter(*sub, "F");
    addFilter(*sub, "G");

    struct Case
    {
        const char* from;
        const char* to;
        const char* message;
    };
    // Where one end is valid, as in "in" to "X.in", the valid end must not create its port before
    // the other has been found. If both paths start with the same container, the call is resolved
    // inside it and the message shows the shortened name: "Sub/X.in" is reported as "X.in".
    const Case cases[] = {
        {"in", "X.in", "Unknown block: X,X.in"},
        {"X.out", "out", "Unknown block: X,X.out"},
        {"A.out", "X.in", "Unknown block: X,X.in"},
        {"in", "A.nope", "Unknown port: Root/A.nope"},
        {"A.nope", "out", "Unknown port: Root/A.nope"},
        {"Nope/F.out", "Nope/G.in", "Unknown block: Nope"},
        {"A/F.out", "A/G.in", "Unknown block: A"}, // A is no container
        {"Sub/F.out", "G.in", "Unknown block: Sub,G.in"},
        {"Sub/F.out", "Sux/G.in", "Unknown block: Sub,Sux/G.in"},
        {"Sub/F.out", "Sub/X.in", "Unknown block: X,X.in"},
    };
    // The same containers serve all cases, so a port or connection left behind by one failed call
    // would also show up in the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(thrownMessage([&] { root->connect(c.from, c.to); }), c.message);
        EXPECT_TRUE(root->getPortManager()->getPorts().empty());
        EXPECT_TRUE(sub->getPortManager()->getPorts().empty());
        EXPECT_TRUE(a->getPortManager()->getConnections(0).empty());
        EXPECT_EQ(a->getPortManager()->getConsumers(0).size(), 1u); // A's own input record
        EXPECT_TRUE(a->getPortManager()->getConsumers(1000).empty());
    }
}

TEST_F(ContainerTest, NestedPathsReachChildContainers)
{
    auto root = makeContainer("Root");
    auto sub = makeContainer("Root/Sub");
    root->addBlock("Sub", sub);
    auto inner = std::make_shared<cPassFilter>(makeArgs("Root/Sub/F", "", store));
    // The path is given to the root, but the block is stored in Sub. The root's own list therefore
    // holds just Sub and S.
    root->addBlock("Sub/F", inner);
    auto source = std::make_shared<cSource>(makeArgs("Root/S", "", store), 0.5f, 1.0f);
    root->addBlock("S", source);

    EXPECT_EQ(root->getBlock("Sub/F"), inner);
    EXPECT_EQ(sub->getBlocks(), (std::vector<Block::iBlock*>{inner.get()}));
    EXPECT_EQ(root->getBlocks().size(), 2u);

    // Unknown names and paths through blocks that hold nothing give an empty pointer and add nothing.
    for (const char* path : {"X", "Sub/X", "X/F", "S/F", "Sub/F/G", ""})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(root->getBlock(path), nullptr);
    }
    EXPECT_EQ(root->getBlocks().size(), 2u);
    EXPECT_EQ(sub->getBlocks().size(), 1u);
    // Looking up a block through S gives a null pointer, whereas adding one there throws, since
    // the block would have nowhere to go.
    EXPECT_EQ(thrownMessage([&] { root->addBlock("S/F", inner); }), "Unknown block: S");

    // The inner ports must exist before the outer connections name them.
    root->connect("Sub/in", "Sub/F.in");
    root->connect("Sub/F.out", "Sub/out");
    root->connect("S.out", "Sub.in");
    root->connect("Sub.out", "out");
    root->prepare(48000.0f);

    Block::cAudioBatchBuffer batch(2);
    pullPort(*root, "out", batch, 0);
    EXPECT_EQ(batch.fGain, 1.0f);
    EXPECT_EQ(batch.fChannels[1][10], 0.5f);
    // A single pull at the outer port must run the inner filter exactly once.
    EXPECT_EQ(inner->batches, 1);
}

TEST_F(ContainerTest, AddingUnderAHeldNameReplacesTheBlockAndItsWiring)
{
    auto root = makeContainer("Root");
    auto source = std::make_shared<cSource>(makeArgs("Root/S", "", store), 0.25f, 1.0f);
    root->addBlock("S", source);
    // The returned pointer is kept as a weak one, so the container is left as the owner and
    // expired() can show that replacing really destroyed the filter.
    std::weak_ptr<cPassFilter> old = addFilter(*root, "A");
    auto b = addFilter(*root, "B");
    root->connect("S.out", "A.in");
    root->connect("A.out", "B.in");
    root->connect("A.out", "out");
    root->connect("B.out", "out");

    auto replacement = std::make_shared<cPassFilter>(makeArgs("Root/A", "", store));
    root->addBlock("A", replacement);
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(root->getBlock("A"), replacement);
    // The replacement takes the old block's place in the list instead of moving to the end.
    EXPECT_EQ(root->getBlocks(), (std::vector<Block::iBlock*>{source.get(), replacement.get(), b.get()}));
    // Nothing points into the old block any more: its sources and consumers are gone.
    EXPECT_TRUE(source->getPortManager()->getConsumers(1000).empty());
    EXPECT_TRUE(b->getPortManager()->getConnections(0).empty());
    EXPECT_EQ(root->getPortManager()->getConnections(1000).size(), 1u); // B.out only

    // Adding the same block again changes nothing.
    root->addBlock("A", replacement);
    EXPECT_EQ(root->getBlocks().size(), 3u);

    // The old links went with the old block, so the new one has to be connected afresh. B.out to
    // out was never touched and completes the path from S through A and B.
    root->connect("S.out", "A.in");
    root->connect("A.out", "B.in");
    root->prepare(48000.0f);
    Block::cAudioBatchBuffer batch(2);
    pullPort(*root, "out", batch, 0);
    // The value 0.25 from S arrives unchanged, and the counters show that one request caused one
    // pass through the new filter and one pull of the source.
    EXPECT_EQ(batch.fChannels[0][0], 0.25f);
    EXPECT_EQ(replacement->batches, 1);
    EXPECT_EQ(source->pulls, 1);
}

TEST_F(ContainerTest, AnOptimisedContainerRefusesToReplaceABlock)
{
    auto [root, a, b] = makeOptimisedPair();

    auto other = std::make_shared<cPassFilter>(makeArgs("Root/A", "", store));
    // A structured binding cannot be captured by reference in C++17, so root is copied into a
    // capture of its own.
    EXPECT_EQ(thrownMessage([&, root = root] { root->addBlock("A", other); }), "Block already exists: Root/A");
    EXPECT_EQ(root->getBlock("A"), a);
    // After optimising, B's record refers to A itself and not to a port. The refused call must
    // leave both that link and the stored block as they were.
    EXPECT_EQ(b->inputRecord().fFrom, a.get());
    root->addBlock("C", other); // a new name is still welcome
    EXPECT_EQ(root->getBlocks().size(), 3u);
}

TEST_F(ContainerTest, PrepareReachesChildrenTheirPortsAndNestedContainers)
{
    auto root = makeContainer("Root");
    auto sub = makeContainer("Root/Sub");
    root->addBlock("Sub", sub);
    auto inner = std::make_shared<cPassFilter>(makeArgs("Root/Sub/F", "", store));
    sub->addBlock("F", inner);
    auto a = addFilter(*root, "A");
    auto b = addFilter(*root, "B");
    // A's output feeds two consumers, so its port needs a cache, sized by prepare.
    root->connect("A.out", "B.in");
    root->connect("A.out", "out");
    // The rate given to the root has to pass through Sub to reach F, so the three checks cover a
    // nested block, a direct child and the nested container.
    root->prepare(44100.0f);
    EXPECT_EQ(inner->getSampleRate(), 44100.0f);
    EXPECT_EQ(a->getSampleRate(), 44100.0f);
    EXPECT_EQ(sub->getSampleRate(), 44100.0f);
    // The cast gives access to the cache, and the null check has to come before the use below.
    auto* aOut = dynamic_cast<Block::cPortData*>(a->getPortManager()->getPortData(1000));
    ASSERT_NE(aOut, nullptr);
    EXPECT_EQ(aOut->getCache().fNumChannels, 2);
}

TEST_F(ContainerTest, OptimisedPortsPullBitIdenticalAudio)
{
    // S1 and S2 feed A (a port with two sources stays), A feeds B inside Sub,
    // Sub's "out" feeds C and the root's "out"; the root's "out" sums C, D
    // and Sub's "out" in that order, and C's record is re-filed there.
    auto build = [&](bool optimise) {
        auto root = makeContainer("Root");
        root->addBlock("S1", std::make_shared<cWaveSource>(makeArgs("Root/S1", "", store), 0.01f));
        root->addBlock("S2", std::make_shared<cWaveSource>(makeArgs("Root/S2", "", store), 0.037f));
        root->addBlock("A", std::make_shared<cSmoothFilter>(makeArgs("Root/A", "", store)));
        auto sub = makeContainer("Root/Sub");
        root->addBlock("Sub", sub);
        root->addBlock("Sub/B", std::make_shared<cSmoothFilter>(makeArgs("Root/Sub/B", "", store)));
        root->addBlock("C", std::make_shared<cSmoothFilter>(makeArgs("Root/C", "", store)));
        root->addBlock("D", std::make_shared<cSmoothFilter>(makeArgs("Root/D", "", store)));
        // Sub's own ports come into being here; the later lines that name Sub.in and Sub.out
        // depend on them.
        root->connect("Sub/in", "Sub/B.in");
        root->connect("Sub/B.out", "Sub/out");
        root->connect("S1.out", "A.in");
        root->connect("S2.out", "A.in");
        root->connect("A.out", "Sub.in");
        root->connect("Sub.out", "C.in");
        root->connect("S2.out", "D.in");
        root->connect("C.out", "out");
        root->connect("D.out", "out");
        root->connect("Sub.out", "out");
        // The optimised graph differs from the plain one in this step alone. It comes after the
        // last connect and before prepare.
        if (optimise)
            Block::cContainer::optimisePorts(root.get());
        root->prepare(48000.0f);
        return root;
    };
    auto render = [](Block::cContainer& root) {
        std::vector<float> out;
        Block::cAudioBatchBuffer batch(2);
        // Forty consecutive batches of two channels let the filter states build up, so a missed or
        // repeated pull in one batch also alters the later ones.
        for (int32_t t = 0; t < 40 * Block::kBatchSize; t += Block::kBatchSize)
        {
            pullPort(root, "out", batch, t);
            EXPECT_NE(batch.fGain, 0.0f);
            for (int32_t c = 0; c < 2; ++c)
                for (float sample : batch.channel(c))
                    out.push_back(sample * batch.fGain);
        }
        return out;
    };

    auto plain = build(false);
    auto optimised = build(true);
    const std::vector<float> expected = render(*plain);
    const std::vector<float> actual = render(*optimised);
    // Equal lengths must be certain first, or memcmp could read past the shorter vector.
    ASSERT_EQ(expected.size(), actual.size());
    // A byte comparison is stricter than one with a tolerance. Float sums depend on the order of
    // their terms, so it also requires the sources of each summing port to be added in the same
    // order.
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)), 0);

    // The relays are gone: B pulls A through A's output, across Sub's input.
    auto a = optimised->getBlock("A");
    auto sub = optimised->getBlock("Sub");
    auto b = std::dynamic_pointer_cast<cPassFilter>(optimised->getBlock("Sub/B"));
    auto c = std::dynamic_pointer_cast<cPassFilter>(optimised->getBlock("C"));
    // Three ports lay between the two filters, namely A's output, Sub's input and B's input. B's
    // record now names A and the output number to ask for.
    EXPECT_EQ(b->inputRecord().fFrom, a.get());
    EXPECT_EQ(b->inputRecord().fFromPort, 1000);
    EXPECT_TRUE(a->getPortManager()->getConsumers(1000).empty());
    // Sub's "out" feeds two consumers and stays; it pulls B directly.
    const Block::pPortManager subPorts = sub->getPortManager();
    EXPECT_EQ(subPorts->getConsumers(1000).size(), 2u);
    ASSERT_EQ(subPorts->getConnections(1000).size(), 1u);
    EXPECT_EQ(subPorts->getConnections(1000).front().fFrom, b.get());
    // C's source is the port object of Sub's output, not Sub itself, because a port with two
    // consumers has to remain between them.
    EXPECT_EQ(c->inputRecord().fFrom, subPorts->getPortData(1000));
    // A's input has two sources and stays; the root's own ports are left alone, their order kept.
    EXPECT_EQ(a->getPortManager()->getConnections(0).size(), 2u);
    const std::vector<Block::cConnection>& outSources = optimised->getPortManager()->getConnections(1000);
    ASSERT_EQ(outSources.size(), 3u);
    // Although C's record was filed anew, it must still come first, followed by D and Sub's
    // output, as in the connect calls.
    EXPECT_EQ(outSources[0].fFrom, c.get());
    EXPECT_EQ(outSources[1].fFrom, optimised->getBlock("D").get());
    EXPECT_EQ(outSources[2].fFrom, subPorts->getPortData(1000));
}

TEST_F(ContainerTest, OptimisingLinksTheTwoBlocksDirectly)
{
    auto [root, a, b] = makeOptimisedPair();

    EXPECT_EQ(b->inputRecord().fFrom, a.get());
    EXPECT_EQ(b->inputRecord().fFromPort, 1000);
    // Both blocks share one record: A's output pointer leads to the very record that B reads its
    // input from.
    EXPECT_EQ(a->outputRecord(), &b->inputRecord());
    // Wake-ups travel the direct link too.
    const_cast<Block::cConnection&>(b->inputRecord()).fActive = false;
    a->wake(0, 0);
    EXPECT_TRUE(b->inputRecord().fActive);
    EXPECT_EQ(b->wakes, 1);

    // A block without a construct has nothing to optimise.
    Block::cContainer::optimisePorts(a.get());
    // A null pointer is accepted as well and does nothing.
    Block::cContainer::optimisePorts(nullptr);
}

class ContainerTraceTest : public TraceFixture
{
protected:
    Model::pStore store = Model::createStore(64);
};

TEST_F(ContainerTraceTest, VerboseTracingNamesConnectionsAndOptimisedPorts)
{
    auto root = Block::createContainerBlock(makeArgs("Root", "", store));
    auto a = std::make_shared<cPassFilter>(makeArgs("Root/A", "", store));
    auto b = std::make_shared<cPassFilter>(makeArgs("Root/B", "", store));
    // The general block interface has no calls for adding or connecting; they are reached through
    // its construct, which is null for a block that cannot hold others.
    Block::iConstruct* construct = root->getConstruct();
    ASSERT_NE(construct, nullptr);
    construct->addBlock("A", a);
    construct->addBlock("B", b);

    // Tracing is switched on just around the two calls under test, so the blocks added before
    // leave no verbose lines in the capture.
    setTraceFlag(true);
    construct->connect("A.out", "B.in");
    Block::cContainer::optimisePorts(root.get());
    setTraceFlag(false);

    const std::vector<std::string> texts = capture.texts();
    // Looks for the whole text anywhere in the capture; the order of the lines and any further
    // ones do not matter.
    auto has = [&](const std::string& wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
    };
    EXPECT_TRUE(has("connecting: A.out to B.in"));
    // A.out and B.in lie on a link with one source and one consumer, so both ends of it are
    // removed and reported.
    EXPECT_TRUE(has("BLOCK: optimising away port: Root/A.out"));
    EXPECT_TRUE(has("BLOCK: optimising away port: Root/B.in"));
}
