/*
 * Checks the store's monitor: which objects a watch list selects, which reads and writes the
 * counters count, and the log lines written. The fixture collects trace output in a vector while a
 * test runs, and the log test searches that vector. Of the fixture's two float objects only
 * InputGain contains the watched text "Gain", so Other shows what must stay out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestObservers.h"
#include "platform/model/Model.h"
#include "utilities/Trace.h"

namespace
{
class MonitorTest : public ::testing::Test
{
protected:
    // The trace callback keeps the address of lines, so TearDown() has to unset it before the
    // fixture is destroyed.
    void SetUp() override { setTraceCallback(&MonitorTest::collect, &lines); }
    void TearDown() override { setTraceCallback(nullptr, nullptr); }

    // Static, because a plain function pointer is registered; context brings back the vector
    // passed in SetUp().
    static void collect(const char* line, void* context)
    {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    }
    /** The collected lines that contain text. */
    std::vector<std::string> linesWith(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    std::vector<std::string> lines;
    // Must stay declared above the two ids: members are initialized in order, and both ids come
    // from this store.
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

    // enableMonitor() returns the state before the call: true here, then false when it is switched
    // on again below.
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

    // "GainText" contains "Gain", so it is watched from its creation on: the 2 sets so far, the
    // create and the write make 4.
    const int text = store->create("GainText", Model::kTypeString);
    store->setString(text, std::string(200, 'x').c_str(), -1); // long value texts are cut
    EXPECT_EQ(4, store->getMonitorSetCount()) << "create as string and the write both count";

    store->resetMonitorSetCount();
    store->resetMonitorGetCount();
    EXPECT_EQ(0, store->getMonitorSetCount());
    EXPECT_EQ(0, store->getMonitorGetCount());
}

TEST_F(MonitorTest, LogsReadsWritesAndListenerChangesOfWatchedObjects)
{
    store->setFloat(inputGain, 1.0f);
    const std::vector<std::string> watch{"Gain"};
    store->setMonitor(true, &watch);
    // Drops what the preparation logged, so that the line counts below cover only the calls that
    // follow.
    lines.clear();

    store->setFloat(inputGain, 1.0f);
    store->setFloat(inputGain, 2.5f);
    store->getFloat(inputGain);
    store->setFloat(other, 3.0f);
    store->getFloat(other);
    EXPECT_EQ(1u, linesWith("Model Monitor set:  (no change) InputGain = 1").size());
    EXPECT_EQ(1u, linesWith("Model Monitor set:  InputGain = 2.5 (was 1)").size());
    EXPECT_EQ(1u, linesWith("Model Monitor get:  InputGain").size());
    EXPECT_TRUE(linesWith("Other").empty()) << "unwatched objects are not logged";

    ModelTest::cRecordingObserver observer;
    auto handle = store->createObserverHandle(&observer, false, 4);
    store->addListener(handle, inputGain, 7, nullptr, false);
    store->enableListener(handle, inputGain, 7, false, nullptr);
    store->removeListener(handle, inputGain, 7, nullptr);
    // The text after "h = " stands for the handle and is left unchecked; only the parts before and
    // after it are compared. The value shown is 2.5 from the last write, and "queued" follows from
    // the handle being created as not direct.
    const auto added = linesWith("Model Monitor:  InputGain   addListener() h = ");
    ASSERT_EQ(1u, added.size());
    EXPECT_NE(std::string::npos, added[0].find("  userId = 7 (value : 2.5) queued"));
    EXPECT_EQ(1u, linesWith("Model Monitor:  InputGain   enableListener(false) h = ").size());
    EXPECT_EQ(1u, linesWith("Model Monitor:  InputGain   removeListener() h = ").size());

    const int text = store->create("GainText", Model::kTypeString);
    lines.clear();
    store->setString(text, std::string(200, 'x').c_str(), -1);
    const auto written = linesWith("Model Monitor set:  GainText = 201 ");
    ASSERT_EQ(1u, written.size());
    // The size 201 is 200 characters plus the terminating zero. "201 " takes 4 of the 63
    // characters, which leaves 59 for the text. The new string was empty before, so its old size
    // is 1 with no text after it.
    const std::string expected = "GainText = 201 " + std::string(59, 'x') + " (was 1 )";
    EXPECT_NE(std::string::npos, written[0].find(expected)) << "value texts hold at most 63 characters";
}
