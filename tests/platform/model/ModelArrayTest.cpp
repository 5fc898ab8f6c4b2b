/*
 * Checks how createModelArray lays out a named array in a Model store, and how push then moves
 * through it. Each test makes its own store, so object counts, ids and positions don't leak from
 * one to the next. Most checks look objects up again by name and compare them with the ids kept in
 * the cModelArray, since both views have to agree. The tests go from creation and repeated
 * creation through empty arrays and ring order to a full store and a changed length.
 */
#include "platform/model/ModelArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The ids held by a "Conf" object, read back as 4-byte integers.
std::vector<int32_t> confIds(const Model::pStore& store, const char* name)
{
    const int id = store->find(name);
    std::vector<char> bytes(static_cast<size_t>(store->getStringSize(id)));
    store->copyString(id, bytes.data(), static_cast<int>(bytes.size()));
    std::vector<int32_t> ids(bytes.size() / 4);
    // Copying avoids reading a char buffer through an int32_t pointer, which alignment and
    // aliasing rules don't allow.
    std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
    return ids;
}

} // namespace

TEST(ModelArrayTest, CreatesItsObjectsAndListsTheirIdsInConf)
{
    Model::pStore store = Model::createStore(64);
    cModelArray array;
    createModelArray(array, store, "Trace", 3, true, 0.25f);

    EXPECT_EQ(3, array.size);
    EXPECT_EQ(store, array.store);
    EXPECT_EQ(store->find("Trace"), array.baseId);
    EXPECT_EQ(store->find("Trace.SizeMax"), array.sizeMaxId);
    EXPECT_EQ(store->find("Trace.Size"), array.sizeId);
    EXPECT_EQ((std::vector<int>{store->find("Trace_1"), store->find("Trace_2"), store->find("Trace_3")}),
              array.elementIds);
    EXPECT_LT(store->find("Trace_0"), 0); // elements count from 1
    EXPECT_LT(store->find("Trace_4"), 0);

    // The initial value 0.25 goes to the elements only; the base object holds the ring position
    // and starts at 0.
    EXPECT_EQ(0.0f, store->getFloat(array.baseId));
    EXPECT_EQ(1.0f, store->getFloat(store->find("Trace.AudioToGui")));
    EXPECT_EQ(3.0f, store->getFloat(array.sizeMaxId));
    EXPECT_EQ(3.0f, store->getFloat(array.sizeId));
    for (int id : array.elementIds)
        EXPECT_EQ(0.25f, store->getFloat(id));

    EXPECT_EQ(Model::kTypeString, store->getType(store->find("TraceConf")));
    // Six ids of 4 bytes: maximum size, size, base, then the three elements in order.
    EXPECT_EQ(24, store->getStringSize(store->find("TraceConf")));
    EXPECT_EQ((std::vector<int32_t>{array.sizeMaxId, array.sizeId, array.baseId, array.elementIds[0],
                                    array.elementIds[1], array.elementIds[2]}),
              confIds(store, "TraceConf"));
}

TEST(ModelArrayTest, SecondCallFindsEverythingAndChangesNoValue)
{
    Model::pStore store = Model::createStore(64);
    cModelArray first;
    createModelArray(first, store, "Trace", 2, false, 0.0f);
    EXPECT_LT(store->find("TraceConf"), 0); // only when asked
    // Both values differ from the 0.0 of the first call and the 0.5 of the second, so a second
    // call that wrote initial values again would show up.
    store->setFloat(first.elementIds[1], 0.7f);
    store->setFloat(first.baseId, 1.0f);
    const int objects = store->getObjectCount();

    cModelArray second;
    createModelArray(second, store, "Trace", 2, true, 0.5f);
    EXPECT_EQ(first.baseId, second.baseId);
    EXPECT_EQ(first.sizeMaxId, second.sizeMaxId);
    EXPECT_EQ(first.sizeId, second.sizeId);
    EXPECT_EQ(first.elementIds, second.elementIds);
    EXPECT_EQ(0.7f, store->getFloat(second.elementIds[1]));
    EXPECT_EQ(0.0f, store->getFloat(second.elementIds[0]));
    EXPECT_EQ(1.0f, store->getFloat(second.baseId));
    EXPECT_EQ(objects + 1, store->getObjectCount()); // just the "Conf" object
}

TEST(ModelArrayTest, EmptyArrayHasNoElementsAndAShortConf)
{
    // A negative length has to act like zero instead of being converted to a huge unsigned count.
    for (int length : {0, -3})
    {
        SCOPED_TRACE(length);
        Model::pStore store = Model::createStore(64);
        cModelArray array;
        createModelArray(array, store, "Empty", length, true, 1.0f);
        EXPECT_TRUE(array.elementIds.empty());
        EXPECT_LT(store->find("Empty_1"), 0);
        EXPECT_EQ((std::vector<int32_t>{array.sizeMaxId, array.sizeId, array.baseId}), confIds(store, "EmptyConf"));
        array.push(1.0f); // nothing to write into
        EXPECT_EQ(0.0f, store->getFloat(array.baseId));
    }
}

TEST(ModelArrayTest, PushWritesTheRingAndKeepsThePosition)
{
    Model::pStore store = Model::createStore(64);
    cModelArray array;
    createModelArray(array, store, "Ring", 3, false, 0.0f);
    // The position names the element written last, so the first write goes to "_2".
    for (float value : {1.0f, 2.0f, 3.0f, 4.0f})
        array.push(value);
    // Starting from position 0, the values 1, 2, 3 and 4 go to "_2", "_3", "_1" and "_2" again.
    // The last write overwrites the 1 and leaves the position at 1, a zero-based index that names
    // "_2".
    EXPECT_EQ(1.0f, store->getFloat(array.baseId));
    EXPECT_EQ(3.0f, store->getFloat(store->find("Ring_1")));
    EXPECT_EQ(4.0f, store->getFloat(store->find("Ring_2")));
    EXPECT_EQ(2.0f, store->getFloat(store->find("Ring_3")));

    // A position some script left out of range restarts the ring at the first element.
    for (float bad : {7.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        store->setFloat(array.baseId, bad);
        array.push(9.0f);
        EXPECT_EQ(0.0f, store->getFloat(array.baseId)) << bad;
    }
}

TEST(ModelArrayTest, FullStoreErrorPassesThrough)
{
    Model::pStore store = Model::createStore(8);
    cModelArray array;
    // Twenty elements plus the base and the two size objects already come to 23, far more than
    // this store takes.
    EXPECT_THROW(createModelArray(array, store, "Big", 20, false, 0.0f), std::exception);
    EXPECT_LT(array.elementIds.size(), 20u); // partly filled
}

// A graph swapped in with other arguments makes the array again under its name with another length. The window
// reads ".Size" elements: it must see the new ring whole, and nothing the old one left behind.
TEST(ModelArrayTest, ArrayMadeAgainWithAnotherLengthIsReadByThatLength)
{
    struct Case
    {
        int before;
        int after;
    };
    // One case shrinks the array and the other grows it: 8 to 4 could leave old sizes or ids
    // behind, 4 to 6 needs elements that didn't exist before.
    for (const Case c : {Case{8, 4}, Case{4, 6}})
    {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.after));
        Model::pStore store = Model::createStore(64);
        cModelArray old;
        createModelArray(old, store, "Trace", c.before, true, 0.0f);
        for (int k = 0; k < c.before; ++k)
            old.push(-1.0f - static_cast<float>(k)); // the old graph's values are negative

        cModelArray fresh;
        createModelArray(fresh, store, "Trace", c.after, true, 0.0f);
        // A multiset ignores order, because the first write lands wherever the position stands and
        // not necessarily at "_1".
        std::multiset<float> pushed;
        for (int k = 0; k < c.after; ++k)
        {
            fresh.push(1.0f + static_cast<float>(k));
            pushed.insert(1.0f + static_cast<float>(k));
        }

        // The loop bound comes from the store, as it would for a reader that knows only the name.
        // A stale size of 8 after shrinking to 4 would bring extra elements into the comparison.
        const float size = store->getFloat(store->find("Trace.Size"));
        EXPECT_EQ(static_cast<float>(c.after), size);
        EXPECT_EQ(static_cast<float>(c.after), store->getFloat(store->find("Trace.SizeMax")));
        std::multiset<float> seen;
        for (int k = 1; k <= static_cast<int>(size); ++k)
            seen.insert(store->getFloat(store->find(("Trace_" + std::to_string(k)).c_str())));
        EXPECT_EQ(pushed, seen);
        // The id list has to follow the new length as well: 7 ids for length 4, 9 for length 6.
        EXPECT_EQ(static_cast<size_t>(3 + c.after), confIds(store, "TraceConf").size());
    }
}
