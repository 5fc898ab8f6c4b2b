/*
 * Checks the model store's monitoring: which objects count as watched, and how reads and writes of
 * watched objects are tallied. The fixture gives each test its own store with two float objects,
 * one of which has Gain in its name, so a one-word watch list separates them. setMonitor sets the
 * switch and the list together, while enableMonitor flips just the switch; the two counters then
 * follow that selection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/Model.h"

namespace
{
class MonitorTest : public ::testing::Test
{
protected:
    Model::pStore store = Model::createStore(20);
    int inputGain = store->create("InputGain", Model::kTypeFloat);
    int other = store->create("Other", Model::kTypeFloat);
};
} // namespace

TEST_F(MonitorTest, WatchListSelectsObjectsByNameSubstring)
{
    EXPECT_FALSE(store->isMonitored(inputGain)) << "off in a new store";
    store->setMonitor(true, nullptr);
    EXPECT_TRUE(store->isMonitored(inputGain));
    EXPECT_TRUE(store->isMonitored(other));

    const std::vector<std::string> watch{"Gain"};
    store->setMonitor(true, &watch);
    EXPECT_TRUE(store->isMonitored(inputGain));
    EXPECT_FALSE(store->isMonitored(other));
    EXPECT_FALSE(store->isMonitored(other)) << "cached answer";

    // enableMonitor returns the state from before the call: true here because monitoring was on,
    // then false when it is switched back on.
    EXPECT_TRUE(store->enableMonitor(false));
    EXPECT_FALSE(store->isMonitored(inputGain));
    EXPECT_FALSE(store->enableMonitor(true));
    EXPECT_TRUE(store->isMonitored(inputGain)) << "re-enabling keeps the watch list";

    store->setMonitor(false, &watch);
    EXPECT_FALSE(store->isMonitored(inputGain));
    store->setMonitor(true, nullptr);
    EXPECT_TRUE(store->isMonitored(other)) << "switching off dropped the watch list";
}

TEST_F(MonitorTest, CountsMonitoredReadsAndWrites)
{
    store->setFloat(inputGain, 1.0f);
    store->getFloat(inputGain);
    EXPECT_EQ(0, store->getMonitorSetCount()) << "nothing counted while off";
    EXPECT_EQ(0, store->getMonitorGetCount());

    const std::vector<std::string> watch{"Gain"};
    store->setMonitor(true, &watch);
    store->setFloat(inputGain, 1.0f); // unchanged: counted, "(no change)"
    EXPECT_EQ(1, store->getMonitorSetCount());
    store->setFloat(inputGain, 2.0f);
    store->setFloat(other, 2.0f);
    EXPECT_EQ(2, store->getMonitorSetCount());
    store->getFloat(inputGain);
    store->getFloat(other);
    EXPECT_EQ(1, store->getMonitorGetCount());

    // The name contains Gain, so this object is watched from its creation: the set count goes from
    // 2 to 3 on create and to 4 on setString.
    const int text = store->create("GainText", Model::kTypeString);
    store->setString(text, std::string(200, 'x').c_str(), -1); // long value texts are cut
    EXPECT_EQ(4, store->getMonitorSetCount()) << "create as string and the write both count";

    store->resetMonitorSetCount();
    store->resetMonitorGetCount();
    EXPECT_EQ(0, store->getMonitorSetCount());
    EXPECT_EQ(0, store->getMonitorGetCount());
}
