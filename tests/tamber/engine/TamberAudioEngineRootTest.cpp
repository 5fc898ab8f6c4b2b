/*
 * Checks how a root container is made from a list of bus layouts. Its input and output widths are
 * the largest found on each side, and they also appear in the container's argument text. An empty
 * list or a null factory ends in an exception instead of a root.
 */
#include "tamber/engine/TamberAudioEngineRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/blocks/BlockSystemContainer.h"

namespace
{

cBusLayout layout(int32_t inputs, int32_t outputs)
{
    cBusLayout result;
    result.inputChannels = inputs;
    result.outputChannels = outputs;
    return result;
}

} // namespace

TEST(createRootBlockTest, PortsAreAsWideAsTheWidestBusLayout)
{
    struct Case
    {
        const char* name;
        cBusLayoutList layouts;
        const char* argument;
        int32_t inputs;
        int32_t outputs;
    };
    // Each side takes its maximum on its own: 6 in, 2 out and 2 in, 4 out give 6 and 4, a pair
    // that neither layout has by itself.
    const Case cases[] = {
        {"stereo to stereo", {layout(2, 2)}, "in,2,out,2", 2, 2},
        {"mono or stereo to stereo", {layout(1, 2), layout(2, 2)}, "in,2,out,2", 2, 2},
        {"each side its own widest layout", {layout(6, 2), layout(2, 4)}, "in,6,out,4", 6, 4},
        {"instrument without inputs", {layout(0, 2)}, "in,0,out,2", 0, 2},
    };
    const Block::pBlockFactory factory = std::make_shared<Block::cBlockFactory>();
    const Model::pStore store = Model::createStore(16);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Block::pBlock root = createRootBlock(factory, store, c.layouts);
        auto* container = dynamic_cast<Block::cContainer*>(root.get());
        ASSERT_NE(container, nullptr);
        EXPECT_EQ(root->getPath(), "Root");
        EXPECT_EQ(root->getName(), "Root");
        EXPECT_EQ(root->getTypeName(), "cContainer");
        EXPECT_EQ(root->getStore(), store);
        EXPECT_EQ(container->getArguments().fArgument, c.argument);
        EXPECT_TRUE(container->getArguments().fAddToStateSet);
        EXPECT_TRUE(container->getArguments().fAddToPrefixSet);
        EXPECT_EQ(container->getChannels().fInputs, c.inputs);
        EXPECT_EQ(container->getChannels().fOutputs, c.outputs);
        // The widths are known at this point, yet a new root has no registered ports.
        EXPECT_TRUE(root->getPortManager()->getPorts().empty());
    }
}

TEST(createRootBlockTest, NoLayoutOrNoFactoryThrows)
{
    const Model::pStore store = Model::createStore(16);
    EXPECT_THROW(createRootBlock(std::make_shared<Block::cBlockFactory>(), store, cBusLayoutList{}),
                 std::runtime_error);
    // The layout is valid here, so the exception can only be due to the null factory; its type
    // differs from the one for an empty list.
    EXPECT_THROW(createRootBlock(nullptr, store, cBusLayoutList{layout(2, 2)}), std::invalid_argument);
}
