// The synced-parameter base: members follow prefixed store floats through a
// queued handle; float arrays bind to numbered objects.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/midi/ModelSyncedParameters.h"
#include "platform/model/ModelSets.h"

namespace
{

/** Nine members: three booleans then six floats; member 8 reports no default. */
class cSyncedTest final : public abcModelSyncedParameters
{
public:
    cSyncedTest(const Model::pStore& store, const std::string& prefix, bool toPrefixSet = true, bool toState = true)
        : abcModelSyncedParameters(store, prefix, 9)
    {
        // Runs here rather than in the base constructor because virtual calls made there would not
        // reach this class's accessSyncedParam. The member initializers have also run by now, so
        // values pulled from the store are not overwritten by zeros.
        initSyncedParams(toPrefixSet, toState);
    }

    using abcModelSyncedParameters::addSyncedFloatArray;
    using abcModelSyncedParameters::deliverSyncedParams;
    using abcModelSyncedParameters::getSyncedIds;

    bool flags[3] = {false, false, false};
    float values[6] = {0, 0, 0, 0, 0, 0};
    struct cHookCall
    {
        int32_t index;
        int32_t type;
        int32_t id;
    };
    // Records hook calls in arrival order, so tests can check both their count and their
    // arguments.
    std::vector<cHookCall> hooks;

protected:
    void onSyncedParamChanged(int32_t index, int32_t type, int32_t id) override { hooks.push_back({index, type, id}); }
    // One accessor serves queries and writes: a null pointer means that item is not wanted, and an
    // index outside 0 to 8 leaves the outputs untouched.
    void accessSyncedParam(int32_t index, const char** name, void*, const void* valueIn, int32_t* type,
                           float* defaultValue) override
    {
        static const char* const kNames[9] = {"On", "Loop", "Sync", "A", "B", "C", "D", "E", "NoDefault"};
        if (index < 0 || index >= 9)
            return;
        if (name)
            *name = kNames[index];
        // Type 1 marks a boolean and 0 a float. The split at index 3 must match the casts below,
        // since valueIn carries no type of its own.
        if (type)
            *type = index < 3 ? 1 : 0;
        // Floats get ten times their index, so A (index 3) defaults to 30 and E (index 7) to 70.
        // Index 8 leaves the caller's value alone, which is how a member reports no default.
        if (defaultValue && index < 8)
            *defaultValue = index < 3 ? 0.0f : static_cast<float>(index) * 10.0f;
        if (valueIn)
        {
            if (index < 3)
                flags[index] = *static_cast<const bool*>(valueIn);
            else
                values[index - 3] = *static_cast<const float*>(valueIn);
        }
    }
};

float floatOf(const Model::pStore& store, const std::string& name)
{
    return store->getFloat(Model::getIdOrThrow(store, name.c_str()));
}

} // namespace

TEST(ModelSyncedParametersTest, MakesPrefixedObjectsWithDefaultsAndPullsExistingValues)
{
    const Model::pStore store = Model::createStore(200);
    // B is index 4 with a default of 40, so reading 7.5 later shows that the default did not
    // replace the stored value.
    store->setFloat(store->create("P_B", Model::kTypeFloat), 7.5f); // restored before the block exists
    cSyncedTest block(store, "P_");
    EXPECT_FLOAT_EQ(floatOf(store, "P_A"), 30.0f);
    EXPECT_FLOAT_EQ(block.values[0], 30.0f);
    EXPECT_FLOAT_EQ(block.values[1], 7.5f) << "an existing object keeps its value";
    EXPECT_FLOAT_EQ(floatOf(store, "P_NoDefault"), -1.0f) << "no default gives -1";
    ASSERT_EQ(block.getSyncedIds().size(), 9u);
    // Ids sit in member order, so position 4 is B, the same index that accessSyncedParam uses.
    EXPECT_EQ(block.getSyncedIds()[4], store->find("P_B"));
    std::string meta;
    store->getString(store->find("P_NoDefault.meta"), meta);
    EXPECT_EQ(meta.rfind("{ -1, 24, 0, 1, 0.5", 0), 0u) << meta;
}

TEST(ModelSyncedParametersTest, ChangesWaitForDeliveryAndBooleansReadAnyNonZeroAsTrue)
{
    const Model::pStore store = Model::createStore(200);
    cSyncedTest block(store, "P_");
    const int on = store->find("P_On");
    const int a = store->find("P_A");
    // Drops whatever construction may have recorded.
    block.hooks.clear();

    struct Case
    {
        float stored;
        bool expected;
    };
    // NaN compares unequal to zero and so reads as true, while negative zero equals zero and reads
    // as false.
    const Case cases[] = {{0.5f, true}, {-0.0f, false}, {1.0f, true}, {0.0f, false},
                          {std::numeric_limits<float>::quiet_NaN(), true}, {-2.0f, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored);
        // Starts from the opposite value, so the check passes only if delivery really wrote the
        // flag.
        block.flags[0] = !c.expected;
        store->setFloat(on, c.stored);
        block.deliverSyncedParams();
        EXPECT_EQ(block.flags[0], c.expected);
    }

    store->setFloat(a, 2.25f);
    EXPECT_FLOAT_EQ(block.values[0], 30.0f) << "queued: nothing changes before delivery";
    block.hooks.clear();
    // The return value counts the delivered changes, here the single write to A.
    EXPECT_EQ(block.deliverSyncedParams(), 1);
    EXPECT_FLOAT_EQ(block.values[0], 2.25f);
    ASSERT_EQ(block.hooks.size(), 1u);
    // Index 3 is A, the first float after the three booleans.
    EXPECT_EQ(block.hooks[0].index, 3);
    EXPECT_EQ(block.hooks[0].type, 0);
    EXPECT_EQ(block.hooks[0].id, a);
}

TEST(ModelSyncedParametersTest, ArraysTakeTheUserIdsAfterTheMembersInBindingOrder)
{
    const Model::pStore store = Model::createStore(300);
    cSyncedTest block(store, "P_");
    float twelve[12] = {};
    float four[4] = {};
    // The call returns the array's first user id. Members hold 0 to 8, so twelve steps take 9 to
    // 20 and the next array starts at 21.
    EXPECT_EQ(block.addSyncedFloatArray(true, false, twelve, "Step_%d", 12, 0.25f), 9);
    EXPECT_EQ(block.addSyncedFloatArray(true, false, four, "Mode_%d", 4, 0.0f), 21);
    EXPECT_FLOAT_EQ(twelve[11], 0.25f);

    // Each element's change reaches its float and the hook with its user id.
    for (int i = 0; i < 12; ++i)
        store->setFloat(store->find(("P_Step_" + std::to_string(i + 1)).c_str()), static_cast<float>(100 + i));
    for (int i = 0; i < 4; ++i)
        store->setFloat(store->find(("P_Mode_" + std::to_string(i + 1)).c_str()), static_cast<float>(200 + i));
    block.hooks.clear();
    block.deliverSyncedParams();
    // Twelve steps and four modes give sixteen calls, with user ids 9 to 24 running on across both
    // arrays in the order of the writes.
    ASSERT_EQ(block.hooks.size(), 16u);
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(block.hooks[i].index, 9 + i);
        EXPECT_EQ(block.hooks[i].type, 0);
    }
    EXPECT_FLOAT_EQ(twelve[0], 100.0f);
    EXPECT_FLOAT_EQ(twelve[11], 111.0f);
    EXPECT_FLOAT_EQ(four[3], 203.0f);
}

TEST(ModelSyncedParametersTest, ArrayFormatNumbersFromOneInOrder)
{
    const Model::pStore store = Model::createStore(300);
    cSyncedTest block(store, "Tool_");
    float modes[16] = {};
    block.addSyncedFloatArray(false, false, modes, "Mode_%d", 16, 0.5f);
    const std::vector<int32_t>& ids = block.getSyncedIds();
    ASSERT_EQ(ids.size(), 9u + 16u);
    // The array's object ids follow the nine member ids, so ids[9] is Tool_Mode_1 and ids[24] is
    // Tool_Mode_16.
    for (int i = 0; i < 16; ++i)
        EXPECT_STREQ(store->getName(ids[9 + static_cast<size_t>(i)]), ("Tool_Mode_" + std::to_string(i + 1)).c_str());
    EXPECT_EQ(store->find("Tool_Mode_0"), -1);
    EXPECT_EQ(store->find("Tool_Mode_17"), -1);
}

TEST(ModelSyncedParametersTest, SecondBlockWithTheSamePrefixTakesWhatTheFirstLeft)
{
    const Model::pStore store = Model::createStore(200);
    // Declared outside the inner scope so that the bound floats outlive the block that writes to
    // them.
    float first[2] = {};
    {
        cSyncedTest block(store, "P_");
        block.addSyncedFloatArray(false, false, first, "V_%d", 2, 1.0f);
        // These writes are not delivered to the first block, yet they stay in the store after it
        // is destroyed.
        store->setFloat(store->find("P_C"), 0.125f);
        store->setFloat(store->find("P_Loop"), 1.0f);
        store->setFloat(store->find("P_V_2"), 9.0f);
    }
    cSyncedTest second(store, "P_");
    float values[2] = {};
    second.addSyncedFloatArray(false, false, values, "V_%d", 2, 1.0f);
    EXPECT_FLOAT_EQ(second.values[2], 0.125f);
    EXPECT_TRUE(second.flags[1]);
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    // The 9 differs from the array default of 1, so it can only come from the object the first
    // block left behind.
    EXPECT_FLOAT_EQ(values[1], 9.0f);
}

TEST(ModelSyncedParametersTest, SetNameDropsOneCharacterOfThePrefix)
{
    const Model::pStore store = Model::createStore(200);
    cSyncedTest block(store, "Abc_X", true, true);
    const int set = store->find("Set_Abc_");
    ASSERT_GE(set, 0) << "a prefix of five characters names a set of four";
    EXPECT_EQ(store->find("Set_Abc_X"), -1);
    const std::vector<int32_t> members = Model::readSetMembers(store, set);
    ASSERT_EQ(members.size(), 9u);
    // The set drops the last prefix character, but the objects keep the full prefix, hence
    // Abc_XOn.
    EXPECT_EQ(members[0], store->find("Abc_XOn"));
    const std::vector<int32_t> state = Model::readSetMembers(store, store->find("Set_State"));
    EXPECT_EQ(state.size(), 9u);

    const Model::pStore other = Model::createStore(200);
    cSyncedTest unlisted(other, "Q_", false, false);
    // Q_ without its last character would give Set_Q, so this is the name to look for.
    EXPECT_EQ(other->find("Set_Q"), -1) << "without the flags no set is made";
}
