/*
 * Checks the functions that create a block's parameters in the model store: which keys they make,
 * what metadata text they write, which sets they join and which observer handle the wrapper
 * follows. The fixture owns one store and two handles, packs them into creation arguments, and
 * reads the results back through text and members. An important rule runs through the tests: a key
 * that already exists keeps its value and its metadata and joins no set.
 */
#include "platform/blocks/BlockSystemParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/model/ModelSets.h"

namespace
{

class BlockParams : public ::testing::Test
{
protected:
    Block::cCreateArguments args(const std::string& prefix, bool addToPrefixSet, bool addToStateSet)
    {
        // Designated initializers have to follow the declaration order of the fields, so the two
        // flags stand here in the opposite order to this method's parameters.
        return Block::cCreateArguments{.fPath = "Root/comp",
                                       .fTypeName = "cSimpleComp",
                                       .fStore = store,
                                       .fObserverHandle = blockHandle,
                                       .fParamObserverHandle = paramHandle,
                                       .fPrefix = prefix,
                                       .fAddToStateSet = addToStateSet,
                                       .fAddToPrefixSet = addToPrefixSet};
    }

    std::string text(const std::string& name)
    {
        // A missing key gives "<absent>" instead of an empty text, so a test can tell a key that
        // was never made from one that holds nothing.
        const int id = store->find(name.c_str());
        if (id < 0)
            return "<absent>";
        std::string out;
        store->getString(id, out);
        return out;
    }

    std::vector<int32_t> members(const std::string& set)
    {
        const int id = store->find(set.c_str());
        return id < 0 ? std::vector<int32_t>{} : Model::readSetMembers(store, id);
    }

    // The float metadata a parameter function writes, formatted here from its published layout.
    static std::string expectedMeta(float defaultValue)
    {
        // The "%f" goes in as an argument for %s and so lands in the text unexpanded. %g drops
        // trailing zeros: a default of 0.25 gives 0.25, 24, 0, 1, 0.5 and then the format entry.
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "{ %g, %d, %g, %g, %g%s, \"@format,%s\" }",
                      static_cast<double>(defaultValue), 24, 0.0, 1.0, 0.5, "", "%f");
        return buffer;
    }

    // The store has to be declared before the two handles, since members are initialized in
    // declaration order and both handles are made from it.
    Model::pStore store = Model::createStore(256);
    Model::ObserverHandle blockHandle = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, -1);
};

} // namespace

TEST_F(BlockParams, CreateParamWithMetaWritesMetaTextAndJoinsTheAskedSets)
{
    struct Case
    {
        bool prefixSet;
        bool stateSet;
        bool inPrefixSet;
        bool inStateSet;
    };
    const Case cases[] = {
        {true, true, true, true},
        {true, false, true, false},
        {false, true, false, false}, // the state set only comes with the prefix set
        {false, false, false, false},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "prefix set " << c.prefixSet << ", state set " << c.stateSet);
        // A fresh prefix per case ("Comp0_", "Comp1_" and so on) keeps the keys new; a reused key
        // would count as existing and join no set.
        const std::string prefix = "Comp" + std::to_string(number++) + "_";
        Model::cFloatWrap param;
        const int32_t id = Block::createParamWithMeta(param, args(prefix, c.prefixSet, c.stateSet), "Ratio", 0.25f);

        EXPECT_EQ(id, store->find((prefix + "Ratio").c_str()));
        EXPECT_FLOAT_EQ(store->getFloat(id), 0.25f);
        EXPECT_FLOAT_EQ(param.get(), 0.25f);
        EXPECT_EQ(text(prefix + "Ratio.meta"), expectedMeta(0.25f));
        EXPECT_EQ(text(prefix + "Ratio.meta"), "{ 0.25, 24, 0, 1, 0.5, \"@format,%f\" }");
        // The set name loses the last character of the prefix: "Comp0_" gives "Set_Comp0".
        const std::string prefixSet = "Set_" + prefix.substr(0, prefix.size() - 1);
        EXPECT_EQ(members(prefixSet), c.inPrefixSet ? std::vector<int32_t>{id} : std::vector<int32_t>{});
        // "Set_State" is shared by the cases and still holds the first case's id, so this looks
        // for the one id instead of comparing the whole set.
        const std::vector<int32_t> state = members("Set_State");
        EXPECT_EQ(std::count(state.begin(), state.end(), id), c.inStateSet ? 1 : 0);
    }
}

TEST_F(BlockParams, AnExistingKeyKeepsValueMetadataAndSets)
{
    const int existing = store->create("Comp_Ratio", Model::kTypeFloat);
    store->setFloat(existing, 0.8f);
    Model::createStringAttribute(store, "Comp_Ratio", "meta", "{ 0.8, 11, 1, 20, 4, \"@format,%.1f\" }");

    Model::cFloatWrap param;
    EXPECT_EQ(Block::createParamWithMeta(param, args("Comp_", true, true), "Ratio", 0.25f), existing);
    EXPECT_FLOAT_EQ(store->getFloat(existing), 0.8f);
    EXPECT_EQ(text("Comp_Ratio.meta"), "{ 0.8, 11, 1, 20, 4, \"@format,%.1f\" }");
    EXPECT_TRUE(members("Set_Comp").empty());
    EXPECT_TRUE(members("Set_State").empty());

    // An existing key without metadata gets it, still without joining a set.
    store->create("Comp_Knee", Model::kTypeFloat);
    Block::createParamWithMeta(param, args("Comp_", true, true), "Knee", 0.5f);
    EXPECT_EQ(text("Comp_Knee.meta"), expectedMeta(0.5f));
    EXPECT_TRUE(members("Set_Comp").empty());
}

TEST_F(BlockParams, AnEmptyPrefixJoinsTheSetWithTheEmptyName)
{
    Model::cFloatWrap param;
    const int32_t id = Block::createParamWithMeta(param, args("", true, false), "Gain", 1.0f);
    EXPECT_EQ(store->getName(id), std::string("Gain"));
    EXPECT_EQ(members("Set_"), std::vector<int32_t>{id});
}

TEST_F(BlockParams, ParameterWrappersFollowTheSecondHandle)
{
    Model::cFloatWrap param;
    const int32_t id = Block::createParamWithMeta(param, args("Comp_", false, false), "Ratio", 0.25f);
    EXPECT_FLOAT_EQ(param.get(), 0.25f);
    store->setFloat(id, 0.75f);
    // A change reaches a wrapper when the queue of its own handle is delivered. Delivering the
    // block handle therefore leaves 0.25 in the wrapper, although the store already holds 0.75.
    store->deliverQueued(blockHandle);
    EXPECT_FLOAT_EQ(param.get(), 0.25f); // still the cached value
    store->deliverQueued(paramHandle);
    EXPECT_FLOAT_EQ(param.get(), 0.75f);
}

TEST_F(BlockParams, CreateParamMakesTheTwinButNoMetadataOrSets)
{
    Model::cFloatWrap param;
    const int32_t id = Block::createParam(param, args("Meter_", true, true), "Peak", true, 0.1f);
    EXPECT_EQ(id, store->find("Meter_Peak"));
    EXPECT_FLOAT_EQ(param.get(), 0.1f);
    const int twin = store->find("Meter_Peak.AudioToGui");
    ASSERT_GE(twin, 0);
    EXPECT_FLOAT_EQ(store->getFloat(twin), 1.0f);
    EXPECT_EQ(text("Meter_Peak.meta"), "<absent>");
    EXPECT_TRUE(members("Set_Meter").empty());

    Block::createParam(param, args("Meter_", true, true), "Hold", false, 0.0f);
    EXPECT_LT(store->find("Meter_Hold.AudioToGui"), 0);
}

TEST_F(BlockParams, CreateStringParamUsesTheGivenMetadata)
{
    const std::string meta = "{ 0.75, 11, 20, 20000, 1000, \"@format,%.0f Hz\" }";
    Model::cFloatParam param;
    Block::createStringParam(param, args("Eq_", true, true), "Freq", meta);
    const int id = store->find("Eq_Freq");
    ASSERT_GE(id, 0);
    EXPECT_EQ(store->getType(id), Model::kTypeFloat);
    // The call passes no default value: 0.75 is the first number of the metadata text.
    EXPECT_FLOAT_EQ(store->getFloat(id), 0.75f);
    EXPECT_EQ(text("Eq_Freq.meta"), meta);
    EXPECT_EQ(members("Set_Eq"), std::vector<int32_t>{id});
    EXPECT_EQ(members("Set_State"), std::vector<int32_t>{id});

    // The second call offers other metadata for the same key. The first text has to stay, and the
    // set must still list the id once, not twice.
    Model::cFloatParam again;
    Block::createStringParam(again, args("Eq_", true, true), "Freq", "{ 0.1 }");
    EXPECT_EQ(text("Eq_Freq.meta"), meta);
    EXPECT_EQ(members("Set_Eq"), std::vector<int32_t>{id});
}
