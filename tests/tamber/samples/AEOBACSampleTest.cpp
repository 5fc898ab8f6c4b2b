/*
 * Exercises a sample that streams an OBAC file in clusters of 2048 frames, with a recording
 * manager in the place of the loader. ChangeUseCount takes the sample, RequestRange queues a job,
 * the test performs it through ExecuteLoadJob, and IsRangeReady and ReadStereo then see the
 * resident clusters. Releasing the last use queues an unload request with a ticket, and Unload
 * drops the reader if that ticket is still the latest and nobody uses the sample. Expected audio
 * is computed from the frame number, so a wrong position shows up as a wrong value. The last test
 * runs loader and player on two threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../resources/ResourceFolderFixture.h"
#include "SampleSupplierTestSupport.h"
#include "tamber/samples/OBACReader.h"
#include "utilities/Exceptions.h"

using namespace SupplierTest;

namespace
{
// Filler for frames a read must leave alone; checking the frame just behind the returned count
// shows whether the read wrote too far.
constexpr float kUnwritten = -99.0f;

struct cBuffers
{
    explicit cBuffers(size_t frames) : left(frames, kUnwritten), right(frames, kUnwritten) {}
    std::vector<float> left;
    std::vector<float> right;
};

/** Frames from .. from + count - 1 of both channels hold the fixture's values of frames source .. on. */
void expectFixtureFrames(const cBuffers& buffers, size_t from, size_t count, int64_t source, const char* what)
{
    // A fatal assertion leaves only this helper, at the first wrong frame; the calling test
    // carries on after it.
    for (size_t i = 0; i < count; ++i)
    {
        ASSERT_EQ(fixtureValue(source + static_cast<int64_t>(i)), buffers.left[from + i]) << what << " frame " << i;
        ASSERT_EQ(buffers.left[from + i], buffers.right[from + i]) << what << " mono frame " << i;
    }
}

// Compares with exactly 0, so a frame that still holds kUnwritten fails just as stray audio does.
void expectZeros(const cBuffers& buffers, size_t from, size_t count, const char* what)
{
    for (size_t i = from; i < from + count; ++i)
    {
        ASSERT_EQ(0.0f, buffers.left[i]) << what << " frame " << i;
        ASSERT_EQ(0.0f, buffers.right[i]) << what << " frame " << i;
    }
}

// TEST_F needs a class with the name of the suite; this one adds nothing to TraceFixture.
class AEOBACSampleTest : public TraceFixture
{
};
} // namespace

TEST_F(AEOBACSampleTest, HeadRequestOpensTheFileOnTheLoaderAndSortsByTheCompanion)
{
    // Twenty clusters, of which the companion holds the first 16. The 32768 frames asked for below
    // are 16 * 2048, exactly that head.
    cOBACFixture f(20, 16);
    cAEOBACSample& sample = *f.sample;
    EXPECT_FALSE(sample.IsRangeReady(0, 32768)) << "before any user";
    EXPECT_EQ(0, f.catalog->entry(f.mainIndex).opens.load()) << "nothing is read when the sample is made";

    sample.ChangeUseCount(+1);
    sample.RequestRange(2, 0, 32768);
    std::vector<cAESampleLoadJob> jobs = f.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_TRUE((cAESampleLoadJob{2, kCompanionSortKey, &sample, 0, 16} == jobs[0])) << "the head sorts by the companion";
    EXPECT_FALSE(sample.IsRangeReady(0, 32768)) << "in use, but the file is not open yet";
    EXPECT_EQ(0, f.catalog->entry(f.mainIndex).opens.load()) << "the requesting thread opens nothing";

    // The loader's first step opens both files and loads clusters 0 and 1.
    EXPECT_EQ(2, sample.ExecuteLoadJob(jobs[0], 0));
    EXPECT_EQ(1, f.catalog->entry(f.mainIndex).opens.load());
    EXPECT_EQ(1, f.catalog->entry(f.companionIndex).opens.load());
    // Two clusters are resident after the first step. One frame more reaches into cluster 2, and a
    // range is ready only when its last frame is resident too.
    EXPECT_TRUE(sample.IsRangeReady(0, 2 * 2048));
    EXPECT_FALSE(sample.IsRangeReady(0, 2 * 2048 + 1));
    // The result of a call is the number of clusters done so far and must be passed to the next
    // call. At two clusters a step, 16 clusters take eight steps.
    int32_t progress = 2;
    for (int step = 2; step <= 8; ++step)
    {
        EXPECT_FALSE(sample.IsRangeReady(0, 32768)) << "before step " << step;
        progress = sample.ExecuteLoadJob(jobs[0], progress);
        EXPECT_EQ(2 * step, progress);
    }
    EXPECT_TRUE(sample.IsRangeReady(0, 32768)) << "after the eighth step";
    EXPECT_FALSE(sample.IsRangeReady(0, 32769));
    // One read for each of the 16 clusters. The main file is open by now, but none of its data has
    // been read through readAt.
    EXPECT_EQ(16, f.companionBytes().readAtCalls.load()) << "the head came from the companion";
    EXPECT_EQ(0, f.mainBytes().readAtCalls.load());

    // With the file open, requests are cut past what is resident: the head
    // again pushes nothing, a run reaching past it starts behind it and sorts
    // by the main file, and the end of the sample bounds it.
    sample.RequestRange(2, 0, 32768);
    EXPECT_TRUE(f.manager.takeJobs().empty());
    sample.RequestRange(3, 30000, 100000);
    jobs = f.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    // Frame 30000 lies in cluster 14, but 14 and 15 are resident, so the run starts at 16. The end
    // at 130000 is cut to the 20 clusters of the file, which leaves 4.
    EXPECT_TRUE((cAESampleLoadJob{3, kMainSortKey, &sample, 16, 4} == jobs[0]));
    // Requested clusters are not asked for again at a lower urgency, but are at a higher one.
    sample.RequestRange(4, 16 * 2048, 2048);
    EXPECT_TRUE(f.manager.takeJobs().empty());
    // A lower number is more urgent. Cluster 16 is already pending at priority 3, so a request at
    // 4 adds nothing, while this one at 1 queues it again.
    sample.RequestRange(1, 16 * 2048, 2048);
    jobs = f.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_TRUE((cAESampleLoadJob{1, kMainSortKey, &sample, 16, 1} == jobs[0]));
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, RequestsBuildTheirRunsFromTheFramesAsked)
{
    // Without a reader the run goes to the loader as asked.
    cOBACFixture f(20, 16);
    cAEOBACSample& sample = *f.sample;
    sample.ChangeUseCount(+1);
    struct Case
    {
        int32_t offset, count;
        cAESampleLoadJob job;
    };
    // A count of -1 means up to the end, and a start before 0 is cut to 0. Frames 2047 and 2048
    // touch two clusters. The companion's key is expected for runs that start at cluster 0 and end
    // within its 16 clusters; 16 * 2048 + 1 frames need a 17th, so that run sorts by the main
    // file.
    const Case cases[] = {
        {0, -1, {2, kMainSortKey, &sample, 0, kAEClustersToEnd}},
        {-500, -1, {2, kMainSortKey, &sample, 0, kAEClustersToEnd}},
        {5000, -1, {2, kMainSortKey, &sample, 2, kAEClustersToEnd}},
        {0, 0, {2, kCompanionSortKey, &sample, 0, 0}},
        {2047, 2, {2, kCompanionSortKey, &sample, 0, 2}},
        {-100, 101, {2, kCompanionSortKey, &sample, 0, 1}},
        {-100, 100, {2, kCompanionSortKey, &sample, 0, 0}}, // ends at frame 0: no cluster
        {0, 16 * 2048 + 1, {2, kMainSortKey, &sample, 0, 17}},
        {2048, 2048, {2, kMainSortKey, &sample, 1, 1}},
    };
    for (const Case& c : cases)
    {
        sample.RequestRange(2, c.offset, c.count);
        const std::vector<cAESampleLoadJob> jobs = f.manager.takeJobs();
        ASSERT_EQ(1u, jobs.size()) << c.offset << "," << c.count;
        EXPECT_TRUE(c.job == jobs[0]) << c.offset << "," << c.count << ": got " << jobs[0].firstCluster << "+"
                                      << jobs[0].clusterCount << " key " << jobs[0].sortKey;
    }
    // Priorities outside 1 to 4 are refused: 0 would mark clusters resident that were never read.
    for (int32_t priority : {0, -1, 5})
    {
        sample.RequestRange(priority, 0, 2048);
        EXPECT_TRUE(f.manager.takeJobs().empty()) << priority;
    }
    f.takeAndOpen();
    // Repeated with the file open, because requests are then checked against the state of the
    // clusters. Priority 0 has to be refused on that path as well.
    sample.RequestRange(0, 0, 2048);
    EXPECT_TRUE(f.manager.takeJobs().empty());
    EXPECT_FALSE(sample.IsRangeReady(0, 2048));

    // Without a companion every job sorts by the main file.
    cOBACFixture plain(4);
    plain.sample->ChangeUseCount(+1);
    plain.sample->RequestRange(2, 0, 2048);
    const std::vector<cAESampleLoadJob> jobs = plain.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(kMainSortKey, jobs[0].sortKey);
    plain.sample->ChangeUseCount(-1);
    // Gives back two uses: the one taken at the start of the test and the one from takeAndOpen.
    sample.ChangeUseCount(-2);
}

TEST_F(AEOBACSampleTest, WholeSampleJobsFinishInOneCallAtPriorityOneAndTwoClustersAPieceBelow)
{
    cOBACFixture urgent(20);
    urgent.sample->ChangeUseCount(+1);
    urgent.sample->RequestRange(1, 0, -1);
    std::vector<cAESampleLoadJob> jobs = urgent.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    // At priority 1 a single call loads all 20 clusters, so there is just one result. A job is
    // finished when the result equals its own cluster count, which is kAEClustersToEnd here.
    EXPECT_EQ(std::vector<int32_t>{kAEClustersToEnd}, cRecordingSampleManager::run(jobs[0]));
    EXPECT_TRUE(urgent.sample->IsRangeReady(0, 20 * 2048));
    urgent.sample->ChangeUseCount(-1);

    cOBACFixture sweep(21);
    sweep.sample->ChangeUseCount(+1);
    sweep.sample->RequestRange(2, 0, -1);
    jobs = sweep.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    const std::vector<int32_t> steps = cRecordingSampleManager::run(jobs[0]);
    // The odd count tests the last step: ten steps load 20 clusters, and the eleventh loads the
    // one left and reports kAEClustersToEnd instead of 21.
    EXPECT_EQ((std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, kAEClustersToEnd}), steps);
    EXPECT_TRUE(sweep.sample->IsRangeReady(0, 21 * 2048));

    // A run that starts past the last cluster, or a job of a sample nobody uses, is finished at once.
    EXPECT_EQ(7, sweep.sample->ExecuteLoadJob({2, 0, sweep.sample.get(), 30, 7}, 0));
    sweep.sample->ChangeUseCount(-1);
    EXPECT_EQ(4, sweep.sample->ExecuteLoadJob({2, 0, sweep.sample.get(), 0, 4}, 0));
}

TEST_F(AEOBACSampleTest, ReadsDecodeFromTheBlockGridAtMostOneClusterACall)
{
    // The length is 40860 frames, so the sample ends inside its last cluster and inside a block.
    const int32_t frameCount = 20 * 2048 - 100;
    cOBACFixture f(20, 0, frameCount);
    cAEOBACSample& sample = *f.sample;
    f.takeAndLoadAll();

    EXPECT_TRUE(sample.IsMono());
    EXPECT_EQ(frameCount, sample.GetLength());
    EXPECT_EQ(48000.0f, sample.GetSampleRate());
    EXPECT_EQ(64, sample.GetFramesPerBlock());

    {
        cBuffers b(200);
        // Of the 200 frames, 100 lie before 0. The other 100 hold one whole block of 64, so the
        // result is 100 + 64 = 164 and the last 36 stay unwritten.
        EXPECT_EQ(164, sample.ReadStereo(-100, 200, b.left.data(), b.right.data()));
        expectZeros(b, 0, 100, "leading silence");
        expectFixtureFrames(b, 100, 64, 0, "block 0 after the silence");
        EXPECT_EQ(kUnwritten, b.left[164]) << "whole blocks only";
    }
    {
        cBuffers b(4096);
        // Offset 2000 is not on the grid, so decoding starts at 31 * 64 = 1984. Cluster 0 ends at
        // 2048, which leaves 64 frames. A caller that needs the position of the first frame has to
        // align the offset first.
        EXPECT_EQ(64, sample.ReadStereo(2000, 4096, b.left.data(), b.right.data()));
        expectFixtureFrames(b, 0, 64, 1984, "block 31 decoded from its start");
        EXPECT_EQ(kUnwritten, b.left[64]) << "stops at the end of cluster 0";
    }
    {
        cBuffers b(4096);
        EXPECT_EQ(2048, sample.ReadStereo(3 * 2048, 4096, b.left.data(), b.right.data()));
        expectFixtureFrames(b, 0, 2048, 3 * 2048, "a whole cluster");
        // 130 frames are two blocks and 2 frames over; the 2 are not delivered.
        EXPECT_EQ(128, sample.ReadStereo(3 * 2048 + 64, 130, b.left.data(), b.right.data()));
        expectFixtureFrames(b, 0, 128, 3 * 2048 + 64, "two whole blocks of 130 frames");
    }
    {
        cBuffers b(64);
        // Silence from the end on counts as delivered frames, so the result is the full count and
        // not 0.
        EXPECT_EQ(64, sample.ReadStereo(frameCount, 64, b.left.data(), b.right.data()));
        expectZeros(b, 0, 64, "from the end on");
        // The largest offset plus 64 does not fit into 32 bits, so this read covers an end that
        // cannot be computed as a plain int32_t sum.
        EXPECT_EQ(64, sample.ReadStereo(std::numeric_limits<int32_t>::max(), 64, b.left.data(), b.right.data()));
        EXPECT_EQ(64, sample.ReadStereo(-100000, 64, b.left.data(), b.right.data()));
        expectZeros(b, 0, 64, "wholly before 0");
        EXPECT_EQ(0, sample.ReadStereo(0, 0, b.left.data(), b.right.data()));
    }

    // Emptied first, so that the warning looked for below must come from the two short reads.
    capture.clear();
    setTraceFlag(true);
    {
        cBuffers b(64);
        // A count below one block is served in full, though the rest of a longer read is dropped.
        // Otherwise a caller asking for 10 frames would get none and never advance.
        EXPECT_EQ(10, sample.ReadStereo(0, 10, b.left.data(), b.right.data()));
        expectFixtureFrames(b, 0, 10, 0, "a short read");
        EXPECT_EQ(kUnwritten, b.left[10]);
        EXPECT_EQ(10, sample.ReadStereo(5 * 2048 + 128, 10, b.left.data(), b.right.data()));
        expectFixtureFrames(b, 0, 10, 5 * 2048 + 128, "a short read in cluster 5");
    }
    EXPECT_TRUE(capture.anyContains(
        "Warning! Reading less than kOBACFramesPerBlock samples from cAEOBACSample is inefficient."));
    setTraceFlag(false);

    struct Align
    {
        int32_t position, aligned;
    };
    // Alignment rounds down, also below 0: -1 gives -64 and -65 gives -128. Plain integer division
    // would round -1 up to 0.
    for (const Align& a : {Align{130, 128}, Align{-1, -64}, Align{0, 0}, Align{63, 0}, Align{64, 64}, Align{-64, -64},
                           Align{-65, -128}})
        EXPECT_EQ(a.aligned, sample.AlignReadLength(a.position)) << a.position;

    // Peaks are kept per cluster. The last frame, 40859, belongs to cluster 19 and 5 * 2048 + 7 to
    // cluster 5; a frame before the first or behind the last cluster has the level 0.
    EXPECT_EQ(0.0f, sample.GetPeakAt(-1));
    EXPECT_EQ(0.0f, sample.GetPeakAt(20 * 2048));
    EXPECT_EQ(fixturePeak(19), sample.GetPeakAt(frameCount - 1));
    EXPECT_EQ(fixturePeak(5), sample.GetPeakAt(5 * 2048 + 7));
    EXPECT_EQ(fixturePeak(0), sample.GetPeakAt(0));
    // The position of the peak is the first frame of the loudest cluster, not the exact frame.
    EXPECT_EQ(kLoudestCluster * 2048, sample.GetPeakPosition());

    // A player's loop over the whole sample gives what the reader's own whole decode gives.
    cOBACReader reference(OBACTest::streamOf(f.bytes), nullptr);
    const std::vector<float> all = reference.decodeAll(false);
    cBuffers whole(20 * 2048);
    int32_t position = 0;
    // The loop must advance by the result, not by the 1000 frames asked for. A full cluster takes
    // three calls, of 960, 960 and 128 frames: 1000 is cut to 15 blocks, and the third call stops
    // at the end of the cluster.
    while (position < frameCount)
    {
        const int32_t n = sample.ReadStereo(position, 1000, whole.left.data() + position, whole.right.data() + position);
        ASSERT_GT(n, 0);
        position += n;
    }
    for (int32_t i = 0; i < frameCount; ++i)
        ASSERT_EQ(all[static_cast<size_t>(i)], whole.left[static_cast<size_t>(i)]) << i;
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, WithoutAnOpenFileHeaderQueriesAnswerNothingAndReadsAreSilent)
{
    cOBACFixture f(4);
    cAEOBACSample& sample = *f.sample;
    EXPECT_EQ("kick", sample.GetName());
    // Audio of the fixture is mono, but that is known from the header; until the file is open the
    // answer is false.
    EXPECT_FALSE(sample.IsMono());
    EXPECT_EQ(0, sample.GetLength());
    EXPECT_EQ(0.0f, sample.GetSampleRate());
    EXPECT_EQ(0.0f, sample.GetPeakAt(100));
    EXPECT_EQ(0, sample.GetPeakPosition());
    cBuffers b(64);
    // The read reports 64 frames though the length is still 0, so a player moves on through
    // silence until the loader has opened the file.
    EXPECT_EQ(64, sample.ReadStereo(0, 64, b.left.data(), b.right.data()));
    expectZeros(b, 0, 64, "no reader");
    EXPECT_EQ(0, f.catalog->entry(f.mainIndex).opens.load()) << "a read never opens the file";
}

TEST_F(AEOBACSampleTest, UnderrunAsksTheLoaderToYieldAndLoadsTheClusterOnTheCallingThread)
{
    cOBACFixture f(4);
    cAEOBACSample& sample = *f.sample;
    // Opens the file but leaves cluster 2 unloaded, which is the state an underrun needs: a reader
    // exists, the data does not.
    f.takeAndOpen();
    ASSERT_TRUE(sample.IsFileOpen());
    EXPECT_FALSE(sample.IsRangeReady(2 * 2048, 1));

    setTraceFlag(true);
    cBuffers b(2048);
    // The missing cluster is loaded within this call, so the caller gets all 2048 frames and not
    // silence.
    EXPECT_EQ(2048, sample.ReadStereo(2 * 2048, 2048, b.left.data(), b.right.data()));
    expectFixtureFrames(b, 0, 2048, 2 * 2048, "underrun read");
    EXPECT_EQ(1, f.manager.yields.load());
    EXPECT_EQ(1, sample.GetUnderrunCount());
    EXPECT_TRUE(capture.anyContains("Warning! Underrun on kick, cluster 2."));
    EXPECT_TRUE(sample.IsRangeReady(2 * 2048, 2048)) << "the cluster stays resident";

    EXPECT_EQ(64, sample.ReadStereo(2 * 2048 + 64, 64, b.left.data(), b.right.data()));
    EXPECT_EQ(1, f.manager.yields.load()) << "a resident cluster is no underrun";
    EXPECT_EQ(1, sample.GetUnderrunCount());
    setTraceFlag(false);
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, AStreamThatThrowsGivesSilenceForTheStepAndNothingLeavesTheRead)
{
    cOBACFixture f(4);
    cAEOBACSample& sample = *f.sample;
    f.takeAndOpen();
    // From here on reads of the main file's data fail. The fixture has no companion, so loading
    // cluster 0 has to go through this file.
    f.mainBytes().failReadAt = true;

    setTraceFlag(true);
    cBuffers b(128);
    EXPECT_EQ(0, sample.ReadStereo(0, 64, b.left.data(), b.right.data())) << "the step's frames are not counted";
    expectZeros(b, 0, 64, "failed step");
    EXPECT_TRUE(capture.anyContains("Warning! Exception caught in cAEOBACSample::ReadStereo for kick, offset 0, count 64."));
    // The first 10 frames lie before 0 and are silent by rule, so they count. The block after them
    // fails: it is zeroed but not counted, which gives 10 and not 74.
    EXPECT_EQ(10, sample.ReadStereo(-10, 74, b.left.data(), b.right.data())) << "leading silence still counts";
    expectZeros(b, 0, 74, "silence, then the failed step");
    EXPECT_EQ(0, sample.ReadStereo(64, 10, b.left.data(), b.right.data())) << "a short read fails alike";
    // The cluster must not stay marked as loading or resident after the failure, or the read after
    // the recovery could not load it.
    EXPECT_FALSE(sample.IsRangeReady(0, 1)) << "a failed load leaves the cluster as it was";
    setTraceFlag(false);

    // The disk recovers: the next read loads the cluster.
    f.mainBytes().failReadAt = false;
    EXPECT_EQ(64, sample.ReadStereo(0, 64, b.left.data(), b.right.data()));
    expectFixtureFrames(b, 0, 64, 0, "after recovery");
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, AFileThatDoesNotOpenLeavesTheJobAndTheNextJobTriesAgain)
{
    // Not OBAC data: the reader refuses it and the loader gets the exception.
    cRecordingSampleManager manager;
    auto broken = std::make_shared<cMemoryCatalog>();
    const int32_t index = broken->add(L"bad.obac", OBACTest::streamOf(std::vector<uint8_t>(400, 0x55)));
    cAESampleRegistration registration;
    registration.name = "bad";
    registration.mainFile = cResourceFileHandle(broken, index);
    cAEOBACSample bad(&manager, registration);
    bad.ChangeUseCount(+1);
    bad.RequestRange(2, 0, 2048);
    const std::vector<cAESampleLoadJob> jobs = manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    // Unlike ReadStereo, which catches the failure and gives silence, the job passes the exception
    // on to its caller.
    EXPECT_THROW(bad.ExecuteLoadJob(jobs[0], 0), xRZFormatException);
    EXPECT_FALSE(bad.IsFileOpen());
    // The failed attempt must leave no reader behind, as a second job would otherwise skip the
    // opening.
    EXPECT_THROW(bad.ExecuteLoadJob(jobs[0], 0), xRZFormatException);
    EXPECT_EQ(2, broken->entry(index).opens.load()) << "each job tries again";
    EXPECT_FALSE(bad.IsRangeReady(0, 1));
    bad.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, OnlyTheLatestTicketUnloadsAndOnlyWhileNobodyUsesTheSample)
{
    cOBACFixture f(4);
    cAEOBACSample& sample = *f.sample;
    f.takeAndLoadAll();
    ASSERT_TRUE(sample.IsFileOpen());

    // Released, taken and released again before the loader comes.
    sample.ChangeUseCount(-1);
    sample.ChangeUseCount(+1);
    sample.ChangeUseCount(-1);
    std::vector<cRecordingSampleManager::cUnloadRequest> unloads = f.manager.takeUnloads();
    ASSERT_EQ(2u, unloads.size());
    EXPECT_EQ(&sample, unloads[0].supplier);
    EXPECT_LT(unloads[0].ticket, unloads[1].ticket);
    // The first request dates from before the sample was taken again. Its ticket is no longer the
    // latest, so it must not drop the reader, even though the use count is 0 at this moment.
    sample.Unload(unloads[0].ticket);
    EXPECT_TRUE(sample.IsFileOpen()) << "the first ticket is stale";
    sample.Unload(unloads[1].ticket);
    EXPECT_FALSE(sample.IsFileOpen()) << "the latest ticket drops the reader";
    // The word is back at 0, so the mark set for the unload has been removed as well.
    EXPECT_EQ(0, sample.GetUseCountWord());

    // A latest ticket while somebody uses the sample again does nothing.
    f.takeAndLoadAll();
    sample.ChangeUseCount(-1);
    unloads = f.manager.takeUnloads();
    ASSERT_EQ(1u, unloads.size());
    sample.ChangeUseCount(+1);
    // Here the ticket is the latest, but the count is 1. Both conditions have to hold, so the
    // reader and its clusters stay.
    sample.Unload(unloads[0].ticket);
    EXPECT_TRUE(sample.IsFileOpen());
    EXPECT_TRUE(sample.IsRangeReady(0, 4 * 2048));
    EXPECT_EQ(1, sample.GetUseCountWord());

    // A refused request leaves the data until the next release.
    f.manager.refuseUnloadRequests();
    sample.ChangeUseCount(-1);
    EXPECT_TRUE(f.manager.takeUnloads().empty());
    EXPECT_TRUE(sample.IsFileOpen());
}

TEST_F(AEOBACSampleTest, AUseCountTakenWhileAnUnloadRunsSurvivesItAndTheNextJobOpensTheFileAgain)
{
    cOBACFixture f(4);
    cAEOBACSample& sample = *f.sample;
    f.takeAndLoadAll();
    sample.ChangeUseCount(-1);
    const std::vector<cRecordingSampleManager::cUnloadRequest> unloads = f.manager.takeUnloads();
    ASSERT_EQ(1u, unloads.size());

    // The reader closes its stream while the unload deletes it: a user arrives right then.
    int32_t wordDuringUnload = 0;
    // The starting values are the opposite of what is expected, so the checks below fail if the
    // hook did not run.
    bool readyDuringUnload = true;
    float readDuringUnload = 1.0f;
    // The hook runs inside Unload, on the same thread, so the test reaches the middle of an unload
    // without depending on the timing of two threads.
    f.catalog->entry(f.mainIndex).onClose = [&] {
        sample.ChangeUseCount(+1);
        wordDuringUnload = sample.GetUseCountWord();
        readyDuringUnload = sample.IsRangeReady(0, 1);
        float left[64], right[64];
        sample.ReadStereo(0, 64, left, right);
        readDuringUnload = left[0];
    };
    sample.Unload(unloads[0].ticket);
    // The file is opened again below. A later close would run the hook once more, adding a use and
    // writing to captured locals that may be gone by then.
    f.catalog->entry(f.mainIndex).onClose = nullptr;

    // Mark and use count share one word, so a use taken during the unload shows as the mark plus
    // 1.
    EXPECT_EQ(cAEOBACSample::kUnloadingMark + 1, wordDuringUnload);
    EXPECT_FALSE(readyDuringUnload) << "nothing is ready while the word is marked";
    EXPECT_EQ(0.0f, readDuringUnload) << "reads leave the reader alone while it goes";
    // Ending the unload takes off the mark alone. Setting the word to 0 would lose the new user,
    // and its own release would then bring the count below 0.
    EXPECT_EQ(1, sample.GetUseCountWord()) << "the user that came during the unload";
    EXPECT_FALSE(sample.IsFileOpen());
    EXPECT_FALSE(sample.IsRangeReady(0, 1));

    // The new use alone does not bring the data back; it takes a new request and its job to open
    // the file.
    sample.RequestRange(2, 0, 2048);
    const std::vector<cAESampleLoadJob> jobs = f.manager.takeJobs();
    ASSERT_EQ(1u, jobs.size());
    cRecordingSampleManager::run(jobs[0]);
    EXPECT_EQ(2, f.catalog->entry(f.mainIndex).opens.load()) << "the file opened again";
    EXPECT_TRUE(sample.IsRangeReady(0, 2048));
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, ASampleFileOnDiskStreamsThroughItsCatalog)
{
    cResourceFolderFixture tree;
    tree.mapFolder("samples", "samples");
    const std::vector<uint8_t> bytes = fixtureFile(3, 3 * 2048);
    // The companion is a copy of the start of the main file: its head bytes and the first of its
    // three clusters.
    const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(fixtureHeadBytes(3) + kFixtureClusterBytes));
    tree.write("samples/snare.obac", std::string(bytes.begin(), bytes.end()));
    tree.write("samples/snare.pre", std::string(head.begin(), head.end()));
    const pResourceCatalog catalog = openResourceCatalog(&tree.instance, "samples");
    ASSERT_TRUE(catalog);

    cRecordingSampleManager manager;
    cAESampleRegistration registration;
    registration.name = "snare";
    registration.mainFile = cResourceFileHandle(catalog, catalog->find(L"snare.obac"));
    registration.companionFile = cResourceFileHandle(catalog, catalog->find(L"snare.pre"));
    cAEOBACSample sample(&manager, registration);
    sample.ChangeUseCount(+1);
    sample.RequestRange(1, 0, -1);
    for (const cAESampleLoadJob& job : manager.takeJobs())
        cRecordingSampleManager::run(job);
    ASSERT_TRUE(sample.IsRangeReady(0, 3 * 2048));
    cBuffers b(2048);
    // Cluster 1 lies behind the companion's single cluster, so these frames have to come from the
    // main file.
    EXPECT_EQ(2048, sample.ReadStereo(2048, 2048, b.left.data(), b.right.data()));
    expectFixtureFrames(b, 0, 2048, 2048, "cluster 1 from disk");
    sample.ChangeUseCount(-1);
}

TEST_F(AEOBACSampleTest, ConcurrentLoaderAndPlayerNeverReadADeletedReader)
{
    // The companion covers two clusters, which are the 4096 frames the player asks for in each
    // round.
    cOBACFixture f(6, 2);
    cAEOBACSample& sample = *f.sample;
    std::atomic<bool> done{false};
    std::atomic<int32_t> wrongFrames{0};

    // The loader: performs every job and every unload request as they come.
    std::thread loader([&] {
        // Loads and unloads both run on this thread, one after the other; it is the player's calls
        // that overlap with them.
        while (!done.load())
        {
            for (const cAESampleLoadJob& job : f.manager.takeJobs())
                cRecordingSampleManager::run(job);
            for (const cRecordingSampleManager::cUnloadRequest& request : f.manager.takeUnloads())
                request.supplier->Unload(request.ticket);
            std::this_thread::yield();
        }
    });

    // The player: takes the sample, asks for its head, reads while ready, lets go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The loop ends after 3000 rounds or 1.5 seconds, whichever comes first, so a slow machine
    // does fewer rounds instead of failing.
    int rounds = 0;
    std::vector<float> left(2048), right(2048);
    while (rounds < 3000 && std::chrono::steady_clock::now() < deadline)
    {
        sample.ChangeUseCount(+1);
        sample.RequestRange(2, 0, 4096);
        for (int32_t position = 0; position < 4096;)
        {
            // Readiness must be asked before the read. Only then do the frames have to be right; a
            // read without that answer may give silence while the file is not open. The use held
            // here keeps a ready range from being unloaded in between.
            const bool ready = sample.IsRangeReady(position, 64);
            const int32_t n = sample.ReadStereo(position, 64, left.data(), right.data());
            // Without progress the position would never reach 4096, so the round is given up.
            if (n <= 0)
                break;
            if (ready)
                for (int32_t i = 0; i < n; ++i)
                    if (left[static_cast<size_t>(i)] != fixtureValue(position + i))
                        ++wrongFrames;
            position += n;
        }
        // Letting go in each round queues an unload, which the loader may perform just as the next
        // round takes the sample again.
        sample.ChangeUseCount(-1);
        ++rounds;
    }
    done = true;
    // The loader has to be finished before this thread empties the queue and before the fixture it
    // refers to is destroyed.
    loader.join();
    // Whatever is left in the queues, the loader would now perform on this thread.
    for (const cRecordingSampleManager::cUnloadRequest& request : f.manager.takeUnloads())
        request.supplier->Unload(request.ticket);
    EXPECT_EQ(0, wrongFrames.load());
    EXPECT_GT(rounds, 0);
    // At 0 the uses of all rounds have been returned and no unload has left its mark in the word.
    EXPECT_EQ(0, sample.GetUseCountWord());
}
