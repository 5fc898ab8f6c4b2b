// The calls a player makes on the audio thread, on a streamed sample and a
// view of it, with the real loader running: none of them allocates. (Kept
// apart from the threaded manager tests: the allocation counter is not part
// of the ThreadSanitizer flavour's build.)

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../../utilities/AllocationCounter.h"
#include "SampleSupplierTestSupport.h"
#include "tamber/samples/AESampleManager.h"

using namespace SupplierTest;

namespace
{
bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}
} // namespace

TEST(AESampleManagerAudioThreadTest, WhatTheAudioThreadCallsAllocatesNothing)
{
    auto manager = std::make_shared<scAESampleManager>();
    auto catalog = std::make_shared<cMemoryCatalog>();
    const int32_t index = catalog->add(L"clap.obac", OBACTest::streamOf(fixtureFile(3, 3 * 2048)));
    manager->GetScanAction()->onResourceFound("mem/", "clap.obac", cResourceFileHandle(catalog, index));
    auto* sample = dynamic_cast<cAEOBACSample*>(manager->FindSample("clap"));
    ASSERT_NE(nullptr, sample);
    iAESampleDataSupplier* loop = manager->GetLoopedSample(sample, 0, 4096);
    manager->Start();
    sample->ChangeUseCount(+1);
    sample->RequestRange(2, 0, 0); // opens the file, loads nothing
    ASSERT_TRUE(waitUntil([&] { return sample->IsFileOpen(); }));

    float left[256], right[256];
    {
        cAllocationCountScope allocations;
        loop->ChangeUseCount(+1);
        sample->IsRangeReady(0, 4096);
        EXPECT_EQ(64, sample->ReadStereo(0, 64, left, right)); // an underrun: loads cluster 0 here
        EXPECT_EQ(10, sample->ReadStereo(64, 10, left, right));
        EXPECT_EQ(64, loop->ReadStereo(4000, 256, left, right)); // a whole block of the source, from 3968
        sample->RequestRange(2, 2048, 4096);
        loop->RequestRange(1, 5000, 100);
        sample->GetPeakAt(100);
        sample->GetPeakPosition();
        loop->ChangeUseCount(-1);
        sample->ChangeUseCount(-1); // the last release queues an unload
        if (cAllocationCountScope::available())
        {
            EXPECT_EQ(0, allocations.count());
        }
    }
    EXPECT_EQ(2, sample->GetUnderrunCount()) << "clusters 0 and 1";
    EXPECT_TRUE(waitUntil([&] { return !sample->IsFileOpen(); }));
}
