/*
 * Checks how a progress handler turns each report into floats, texts and ranges in a model store,
 * and that another thread can read those objects while reports keep coming. The handler makes its
 * objects under a name prefix when it is built, so ids can be looked up before the first report.
 * Reports go in through setProgress and are read back from the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelProgress.h"

namespace
{

struct StopAfter : Model::iCheckStop
{
    int calls = 0;
    int limit = 0;
    void checkStop() override
    {
        // The counter goes up before the comparison, so a limit of 1 lets the first call through
        // and throws on the second.
        if (++calls > limit)
            throw std::runtime_error("stop");
    }
};

float value(const Model::pStore& store, const std::string& name)
{
    return store->getFloat(store->find(name.c_str()));
}

std::string text(const Model::pStore& store, const std::string& name)
{
    std::string out;
    store->getString(store->find(name.c_str()), out);
    return out;
}

float rangeMax(const Model::pStore& store, const std::string& name)
{
    Model::cMetaData meta;
    EXPECT_TRUE(Model::loadMeta(store, store->find(name.c_str()), meta));
    return meta.scale.max;
}

} // namespace

TEST(ProgressHandlerTest, WritesPositionsRangesAndTexts)
{
    auto store = Model::createStore(64);
    StopAfter stop;
    stop.limit = 1;
    Model::cProgressHandler progress(store, "Job.", &stop);
    for (const char* name : {"ItemProgress", "Progress", "PassProgress", "CombinedProgress"})
        EXPECT_EQ(Model::kTypeFloat, store->getType(store->find((std::string("Job.") + name).c_str()))) << name;
    EXPECT_EQ(1.0f, value(store, "Job.ItemDescription.AudioToGui"));
    EXPECT_EQ(1.0f, value(store, "Job.PassDescription.AudioToGui"));

    // Item 3 of 10 gives 0.3 and pass 0 of 2 gives 0. The combined value also counts the quarter
    // done of the current item: (3 + 0.25) / 10 = 0.325 of one pass, and half of that for two
    // passes is 0.1625.
    progress.setProgress(3, 10, "kick.wav", 0, 2, "Drums", 0.25f);
    EXPECT_FLOAT_EQ(0.25f, value(store, "Job.ItemProgress"));
    EXPECT_FLOAT_EQ(0.3f, value(store, "Job.Progress"));
    EXPECT_FLOAT_EQ(0.0f, value(store, "Job.PassProgress"));
    EXPECT_FLOAT_EQ(0.1625f, value(store, "Job.CombinedProgress"));
    EXPECT_EQ(10.0f, rangeMax(store, "Job.Progress"));
    EXPECT_EQ(2.0f, rangeMax(store, "Job.PassProgress"));
    EXPECT_EQ("kick.wav", text(store, "Job.ItemDescription"));
    EXPECT_EQ("Drums", text(store, "Job.PassDescription"));

    // Counts of 0 report no progress instead of dividing by zero; the stop checker ends the job.
    EXPECT_THROW(progress.setProgress(0, 0, "", 0, 0, "", 1.0f), std::runtime_error);
    // These zeros replace 0.3 and 0.1625 from the first report, so the values are written before
    // the stop checker throws.
    EXPECT_EQ(0.0f, value(store, "Job.Progress"));
    EXPECT_EQ(0.0f, value(store, "Job.CombinedProgress"));
    EXPECT_EQ(0.0f, rangeMax(store, "Job.Progress"));
}

TEST(ProgressHandlerTest, ConcurrentReportsWhileTheWindowReads)
{
    auto store = Model::createStore(64);
    Model::cProgressHandler progress(store, "Scan.");
    std::atomic<bool> done{false};
    std::thread job([&] {
        // The combined value peaks at (99 + 0.5) / 100 = 0.995. The count cycles through 100, 101
        // and 102, so the range changes while the other thread loads it.
        for (int64_t item = 0; item < 2000; ++item)
            progress.setProgress(item % 100, 100 + item % 3, "file " + std::to_string(item), 0, 1, "pass", 0.5f);
        done = true;
    });
    const int combined = store->find("Scan.CombinedProgress");
    const int description = store->find("Scan.ItemDescription");
    const int progressId = store->find("Scan.Progress");
    while (!done)
    {
        const float value = store->getFloat(combined);
        EXPECT_TRUE(value >= 0.0f && value <= 1.0f) << value;
        std::string text;
        store->getString(description, text);
        // The text is empty until the first report arrives.
        EXPECT_TRUE(text.empty() || text.rfind("file ", 0) == 0) << text;
        Model::cMetaData meta;
        Model::loadMeta(store, progressId, meta);
    }
    job.join();
    EXPECT_EQ("file 1999", text(store, "Scan.ItemDescription"));
}
