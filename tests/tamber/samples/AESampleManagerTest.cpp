/*
 * Tests the sample manager from registration to shutdown. Scans and view requests put suppliers
 * into a map by name; load jobs then pass through a ring to a loader thread, which steps the
 * suppliers by priority. Where exact control is needed, cScriptedSupplier records the steps and
 * can hold the loader or throw; other tests stream compressed samples from an in-memory catalog.
 * Some tests leave the loader stopped and take jobs out of the ring themselves. New suppliers must
 * be registered before Start, and after Stop no work is accepted. Results of the loader are
 * awaited by polling with a deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/WAVTestFiles.h"
#include "../resources/ResourceFolderFixture.h"
#include "AESampleManagerTestAccess.h"
#include "SampleSupplierTestSupport.h"
#include "tamber/samples/AERawSample.h"
#include "tamber/samples/AESampleManager.h"
#include "tamber/samples/OBACReader.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

using namespace SupplierTest;

namespace
{
using Clock = std::chrono::steady_clock;

/** Polls condition until it holds or seconds have passed; the last answer. */
bool waitUntil(const std::function<bool()>& condition, double seconds = 10.0)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition())
    {
        // The condition is asked once more after the deadline, so a result that arrived during the
        // last sleep still counts.
        if (Clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/** A supplier that records each load step the loader makes (one cluster per step) and can throw at every step. */
class cScriptedSupplier : public iAESampleDataSupplier
{
public:
    // One recorded step. Priority and firstCluster are copied from the job; progress is the number
    // of its clusters already done when the step began.
    struct cCall
    {
        int32_t priority;
        int32_t firstCluster;
        int32_t progress;
    };

    explicit cScriptedSupplier(std::string name) : name(std::move(name)) {}

    // The loader tests depend on ExecuteLoadJob alone; apart from the name, the rest of the
    // interface answers with constants or does nothing.
    const std::string& GetName() override { return name; }
    bool IsMono() override { return true; }
    int32_t GetLength() override { return 0; }
    float GetSampleRate() override { return 44100.0f; }
    int32_t AlignReadLength(int32_t position) override { return position; }
    bool IsRangeReady(int32_t, int32_t) override { return true; }
    void RequestRange(int32_t, int32_t, int32_t) override {}
    int32_t ReadStereo(int32_t, int32_t count, float*, float*) override { return count; }
    float GetPeakAt(int32_t) override { return 0.0f; }
    int32_t GetPeakPosition() override { return 0; }
    void ChangeUseCount(int32_t) override {}
    /** One cluster a step; a job to the end finishes at cluster `clusters`. */
    int32_t ExecuteLoadJob(const cAESampleLoadJob& job, int32_t progress) override
    {
        {
            // The loader thread appends while the test thread reads through callsSoFar. The lock
            // ends before the hold below, so the test can see a step that has begun but not
            // finished.
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({job.priority, job.firstCluster, progress});
        }
        // The list is shared by several suppliers and read by the test, so it has a mutex of its
        // own, apart from the one that guards calls.
        if (order != nullptr)
        {
            std::lock_guard<std::mutex> lock(*orderMutex);
            order->push_back(name);
        }
        // Progress starts at 0, so the default holdAt of -1 holds no step. A test that sets holdAt
        // must also set released, or the loader thread stays in this loop.
        if (progress == holdAt)
            while (!released.load())
                std::this_thread::yield();
        // Thrown after the step was recorded, so failed steps count in callsSoFar too.
        if (throws)
            throw std::runtime_error("disk gone");
        if (stepDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(stepDelayMs));
        // This step covers cluster firstCluster + progress. With 5 clusters and a job from 0 to
        // the end, progress 4 gives 0 + 4 + 1 = 5, so the job's own clusterCount is returned,
        // which means finished even when that count is kAEClustersToEnd. Otherwise the new
        // progress is returned, and the job ends once it reaches the count.
        if (job.firstCluster + progress + 1 >= clusters)
            return job.clusterCount;
        return progress + 1;
    }
    void Unload(int32_t) override {}

    std::vector<cCall> callsSoFar()
    {
        // Hands out a copy made under the lock, so the caller can go through it while the loader
        // adds more steps.
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::string name;
    // So high by default that a job ends by its own cluster count; a test lowers it to make the
    // supplier end the job.
    int32_t clusters = 1000000;
    int stepDelayMs = 0;
    bool throws = false;
    /** The step at this progress waits until released is set. */
    int32_t holdAt = -1;
    // Atomic because the test sets it while the loader thread spins on it. The other settings are
    // made before a job for this supplier is pushed.
    std::atomic<bool> released{false};
    /** When set, every step appends the supplier's name (under orderMutex). */
    std::vector<std::string>* order = nullptr;
    // Must be set whenever order is, since each step then locks it. Both belong to the test.
    std::mutex* orderMutex = nullptr;

private:
    std::mutex mutex;
    std::vector<cCall> calls;
};

class AESampleManagerTest : public TraceFixture
{
protected:
    // New for each test, with no loader running until Start. Suppliers local to a test body are
    // destroyed before this member, so tests that push jobs for them to a running loader wait for
    // IsIdle before they end.
    std::shared_ptr<scAESampleManager> manager = std::make_shared<scAESampleManager>();
};

/** Registers an OBAC entry of catalog with the manager's scan action; returns the supplier. */
cAEOBACSample* registerOBAC(scAESampleManager& manager, const std::shared_ptr<cMemoryCatalog>& catalog,
                            const std::string& fileName, int32_t index)
{
    // Samples are registered without their extension, so the lookup cuts the name at its last dot:
    // "ride.obac" is found as "ride". The result is null if another type of supplier holds that
    // name, and the manager keeps ownership.
    manager.GetScanAction()->onResourceFound("mem/", fileName, cResourceFileHandle(catalog, index));
    return dynamic_cast<cAEOBACSample*>(manager.FindSample(fileName.substr(0, fileName.rfind('.'))));
}

// Built from a range and not from a C string, so zero bytes in the data are kept.
std::string bytesText(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Works out a sort key without the manager: the folder's hash in the upper 32 bits, the entry's
// byte position in units of 1024 below it. Position 10240, for example, gives a lower half of 10.
// The halves stay apart for positions below 4 TiB.
int64_t expectedSortKey(const std::string& folder, iRZResourceCatalog& catalog, const wchar_t* entry)
{
    uint32_t high = 0, low = 0;
    wchar_t path[512] = {0};
    catalog.getFileLocation(catalog.find(entry), &high, &low, 511, path);
    const int64_t position = static_cast<int64_t>((uint64_t{high} << 32) | low);
    // The hash is shifted as an unsigned 64-bit value so that no bits are lost. The cast can make
    // the key negative, which is in order because jobs compare their keys as signed numbers.
    return static_cast<int64_t>(uint64_t{hashWString(widenString(folder))} << 32) | (position >> 10);
}
} // namespace

namespace
{
/** The sample folder both scans read: WAVs sox wrote, OBAC files and a companion from the test writer. */
void writeSampleFolder(cResourceFolderFixture& tree, const std::string& folder)
{
    // A sample of 20 clusters with 2048 frames each. Its companion x.pre is a byte-for-byte copy
    // of the start: the head bytes and the data of the first 16 clusters.
    const std::vector<uint8_t> x = fixtureFile(20, 20 * 2048);
    const std::vector<uint8_t> head(x.begin(),
                                    x.begin() + static_cast<long>(fixtureHeadBytes(20) + 16 * kFixtureClusterBytes));
    // This file and the next differ in letter case and extension only, so both claim the same
    // sample name.
    tree.write(folder + "/Kick.WAV", bytesText(WAVTest::readFixture("pcm16-mono.wav")));
    tree.write(folder + "/kick.obac", bytesText(fixtureFile(2, 4096)));
    tree.write(folder + "/hat.wav", bytesText(WAVTest::readFixture("pcm16.wav")));
    tree.write(folder + "/Snare.OBAC", bytesText(fixtureFile(3, 3 * 2048)));
    tree.write(folder + "/x.obac", bytesText(x));
    tree.write(folder + "/x.pre", bytesText(head));
    // Two files the scan must pass over: one whose extension is no sample type, and one without an
    // extension.
    tree.write(folder + "/readme.txt", "not a sample");
    tree.write(folder + "/noextension", "x");
}

void scanDomain(scAESampleManager& manager, cResourceFolderFixture& tree, const char* domain)
{
    std::shared_ptr<iScanForResources> scanner = createScanForResources();
    scanner->addAction(manager.GetScanAction(), nullptr);
    scanner->scan(&tree.instance, domain, true, true);
}

/** What both scans must have registered. */
void expectRegisteredSamples(scAESampleManager& manager, const char* where)
{
    // Adds "folder" or "pack" to the failure messages, since two tests share these checks.
    SCOPED_TRACE(where);
    // "Kick.WAV" comes before "kick.obac": the WAV holds the name, whatever the case asked.
    for (const char* name : {"kick", "KICK", "Kick"})
        ASSERT_NE(nullptr, dynamic_cast<cAERawSample*>(manager.FindSample(name))) << name;
    iAESampleDataSupplier* kick = manager.FindSample("kick");
    const std::vector<float> sox = WAVTest::soxFloats("pcm16-mono");
    // Must hold before the read below, which writes GetLength() frames into buffers sized by sox.
    ASSERT_EQ(static_cast<int32_t>(sox.size()), kick->GetLength());
    std::vector<float> left(sox.size()), right(sox.size());
    kick->ReadStereo(0, kick->GetLength(), left.data(), right.data());
    EXPECT_EQ(sox, left) << "decoded whole when scanned";
    EXPECT_TRUE(kick->IsMono());
    ASSERT_NE(nullptr, manager.FindSample("hat"));
    EXPECT_FALSE(manager.FindSample("hat")->IsMono());

    auto* snare = dynamic_cast<cAEOBACSample*>(manager.FindSample("snare"));
    ASSERT_NE(nullptr, snare) << "an extension in capitals is taken";
    EXPECT_EQ("Snare", snare->GetName());
    EXPECT_FALSE(snare->IsFileOpen()) << "nothing of a compressed sample is read at the scan";
    // x.pre has the same stem, yet the name must lead to the main compressed sample.
    EXPECT_NE(nullptr, dynamic_cast<cAEOBACSample*>(manager.FindSample("x")));
    EXPECT_EQ(nullptr, manager.FindSample("readme"));
    EXPECT_EQ(nullptr, manager.FindSample("noextension"));
    // Lookups take the bare name, so adding the extension finds nothing.
    EXPECT_EQ(nullptr, manager.FindSample("kick.obac"));
}

/** The sortKeys of x's head request, of its whole-sample request, and of snare's head request. */
std::vector<int64_t> requestedSortKeys(scAESampleManager& manager)
{
    auto* x = dynamic_cast<cAEOBACSample*>(manager.FindSample("x"));
    auto* snare = dynamic_cast<cAEOBACSample*>(manager.FindSample("snare"));
    // An empty list makes the caller's comparison fail without a null pointer being used.
    if (x == nullptr || snare == nullptr)
        return {};
    // The callers have not started the loader, so the jobs asked for here stay in the ring until
    // popJobs takes them out.
    x->ChangeUseCount(+1);
    x->RequestRange(2, 0, 2048); // the head: sorted by the companion
    x->RequestRange(2, 0, -1);   // the whole sample: by the main file
    snare->ChangeUseCount(+1);
    snare->RequestRange(2, 0, 2048); // no companion: the main file
    // Room for four where three are expected, so that a surplus job would show up as a fourth key.
    cAESampleLoadJob jobs[4];
    std::vector<int64_t> keys;
    const int32_t n = cAESampleManagerTestAccess::popJobs(manager, 4, jobs);
    for (int32_t i = 0; i < n; ++i)
        keys.push_back(jobs[i].sortKey);
    x->ChangeUseCount(-1);
    snare->ChangeUseCount(-1);
    return keys;
}
} // namespace

TEST_F(AESampleManagerTest, ScanRegistersSampleFilesByNameAndTheFirstFileOfANameWins)
{
    cResourceFolderFixture tree;
    writeSampleFolder(tree, "samples");
    tree.mapFolder("samples", "samples");
    scanDomain(*manager, tree, "samples");
    expectRegisteredSamples(*manager, "folder");

    // Files in a folder lie at byte 0 of their own files: the folder's hash alone.
    const int64_t folderKey = static_cast<int64_t>(uint64_t{hashWString(L"")} << 32);
    // Position 0 leaves the lower half of each key at zero, so companion and main file cannot be
    // told apart here; the pack test below does that.
    EXPECT_EQ((std::vector<int64_t>{folderKey, folderKey, folderKey}), requestedSortKeys(*manager));
}

TEST_F(AESampleManagerTest, InsideAPackSortKeysFollowTheEntriesPositionsAndHeadsUseTheCompanion)
{
    cResourceFolderFixture tree;
    writeSampleFolder(tree, "src");
    tree.makeFolder("samples");
    const std::string pack = tree / "samples/kit.brik";
    // The brik tool packs src, which lies outside the mapped folder, so the scan can reach the
    // samples only through the pack.
    ASSERT_EQ(0, std::system((std::string(TAMBER_BRIK_TOOL) + " pack " + pack + " " + (tree / "src")).c_str()));
    tree.mapFolder("samples", "samples");
    scanDomain(*manager, tree, "samples");
    expectRegisteredSamples(*manager, "pack");

    // The test opens the pack itself, so the expected positions come from the catalog and not from
    // the manager under test.
    const pResourceCatalog top = openResourceCatalog(&tree.instance, "samples");
    ASSERT_TRUE(top);
    const std::unique_ptr<iRZResourceCatalog> packCatalog(top->openCatalog(top->find(L"kit.brik")));
    ASSERT_TRUE(packCatalog);
    // A pack counts as a folder: what is hashed is its file name with a slash at the end.
    const int64_t mainKey = expectedSortKey("kit.brik/", *packCatalog, L"x.obac");
    const int64_t companionKey = expectedSortKey("kit.brik/", *packCatalog, L"x.pre");
    const int64_t snareKey = expectedSortKey("kit.brik/", *packCatalog, L"Snare.OBAC");
    // Entries within the same 1024 bytes could share a key, and then the comparison below would
    // not show which file was used.
    EXPECT_NE(mainKey, companionKey) << "entries lie kilobytes apart";
    EXPECT_NE(mainKey, snareKey);
    EXPECT_EQ((std::vector<int64_t>{companionKey, mainKey, snareKey}), requestedSortKeys(*manager));
}

TEST_F(AESampleManagerTest, JobsOfUnknownPriorityAreDroppedAndAJobToTheEndFinishesAtTheLastCluster)
{
    cScriptedSupplier odd("odd"), whole("whole");
    whole.clusters = 5;
    // Priorities 0 and 5 lie just outside 1 to 4, which the loader performs. The third job has an
    // open end, so only its supplier can tell when it is done.
    const cAESampleLoadJob jobs[3] = {{0, 0, &odd, 0, 1}, {5, 0, &odd, 0, 1}, {3, 0, &whole, 0, kAEClustersToEnd}};
    setTraceFlag(true);
    manager->Start();
    manager->PushJobs(3, jobs);
    ASSERT_TRUE(waitUntil([&] { return whole.callsSoFar().size() == 5u && manager->IsIdle(); }));
    // A job kept by mistake would make further steps during this pause, which is why the count is
    // checked again after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(5u, whole.callsSoFar().size()) << "removed once the supplier reached its end";
    EXPECT_TRUE(odd.callsSoFar().empty());
    EXPECT_TRUE(capture.anyContains("Sample manager drops a load job of priority 0"));
    EXPECT_TRUE(capture.anyContains("Sample manager drops a load job of priority 5"));
    setTraceFlag(false);
}

TEST_F(AESampleManagerTest, AFileThatCannotBeDecodedIsReportedAndLeftOutWhileTheRestOfTheFolderLoads)
{
    using namespace WAVTest;
    // Hides the fixture's member of the same name. It is installed before the scan because the
    // reports are made while scanning.
    TraceCapture capture;
    capture.install();
    cResourceFolderFixture tree;
    tree.mapFolder("samples", "samples");
    cFormat mono;
    mono.channels = 1;
    cFormat noChannels = mono;
    noChannels.channels = 0;
    // Given by hand as the size of one 16-bit sample, so that the missing channels are what is
    // wrong with this file.
    noChannels.blockAlign = 2;
    cFormat rateZero = mono;
    rateZero.rate = 0;
    const std::vector<uint8_t> tone = samples16({1000, -1000, 2000, -2000});
    // The first letters place the three broken files between two good ones, so e-good shows that
    // the scan went on after the failures.
    tree.write("samples/a-good.wav", bytesText(wav(mono, tone)));
    tree.write("samples/b-broken.wav", "RIFF....WAVEnot really");
    tree.write("samples/c-no-channels.wav", bytesText(wav(noChannels, tone)));
    tree.write("samples/d-rate-zero.wav", bytesText(wav(rateZero, tone)));
    tree.write("samples/e-good.wav", bytesText(wav(mono, tone)));
    std::shared_ptr<iScanForResources> scanner = createScanForResources();
    scanner->addAction(manager->GetScanAction(), nullptr);
    EXPECT_NO_THROW(scanner->scan(&tree.instance, "samples", true, true));

    for (const char* good : {"a-good", "e-good"})
    {
        iAESampleDataSupplier* sample = manager->FindSample(good);
        ASSERT_NE(nullptr, sample) << good;
        float left[4] = {}, right[4] = {};
        sample->ReadStereo(0, 4, left, right);
        // Frame 2 of the tone is 2000, and 16-bit values are scaled by 1/32768.
        EXPECT_FLOAT_EQ(2000.0f / 32768.0f, left[2]) << good;
    }
    const std::vector<std::string> errors = manager->GetScanErrors();
    // Three errors in all, with exactly one for each broken name below, leave none for the good
    // files.
    ASSERT_EQ(3u, errors.size());
    const char* left[] = {"b-broken.wav", "c-no-channels.wav", "d-rate-zero.wav"};
    for (const char* name : left)
    {
        EXPECT_EQ(nullptr, manager->FindSample(std::string(name).substr(0, std::string(name).rfind('.')))) << name;
        EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(),
                                   [&](const std::string& e) { return e.find(name) != std::string::npos; }))
            << name;
        EXPECT_TRUE(capture.anyContains(std::string("Sample file left out: ")) && capture.anyContains(name)) << name;
    }
    const auto rate = std::find_if(errors.begin(), errors.end(),
                                   [](const std::string& e) { return e.find("d-rate-zero.wav") != std::string::npos; });
    ASSERT_NE(errors.end(), rate);
    // Makes sure that this file was refused for its rate and not for some other reason.
    EXPECT_NE(std::string::npos, rate->find("sample rate is not a positive number")) << *rate;
}

TEST_F(AESampleManagerTest, ViewsAreSharedPerSourceAndFramesAndTheMapIsFixedOnceTheLoaderRuns)
{
    cScriptedSupplier a("a"), b("b");
    // A view is identified by its source and its two frames: the same arguments give the same
    // pointer, while another end frame gives a new view.
    iAESampleDataSupplier* loop = manager->GetLoopedSample(&a, 0, 100);
    EXPECT_EQ(loop, manager->GetLoopedSample(&a, 0, 100));
    EXPECT_EQ("a|0..100", loop->GetName());
    EXPECT_NE(loop, manager->GetLoopedSample(&a, 0, 200));

    iAESampleDataSupplier* splice = manager->GetSplicedSample(&a, 100, &b, 0);
    EXPECT_EQ(splice, manager->GetSplicedSample(&a, 100, &b, 0));
    // A spliced view's name holds only its two sources, unlike a looped one, whose name includes
    // the frames. Both splices are therefore called "a->b", and only the pointers tell them apart.
    iAESampleDataSupplier* later = manager->GetSplicedSample(&a, 200, &b, 0);
    EXPECT_NE(splice, later) << "other frames, another view";
    EXPECT_EQ("a->b", later->GetName());
    EXPECT_EQ(splice, manager->FindSample("a->b")) << "the name finds the first view";
    EXPECT_EQ(loop, manager->FindSample("A|0..100"));

    manager->Start();
    EXPECT_EQ(loop, manager->GetLoopedSample(&a, 0, 100)) << "an existing view is still handed out";
    // A new view would have to be added to the map, so it is refused. The late sample file below
    // meets the same rule and must leave nothing behind.
    EXPECT_THROW(manager->GetLoopedSample(&a, 5, 100), xRZException);
    EXPECT_THROW(manager->GetSplicedSample(&a, 300, &b, 0), xRZException);
    auto catalog = std::make_shared<cMemoryCatalog>();
    const int32_t index = catalog->add(L"late.obac", OBACTest::streamOf(fixtureFile(1, 2048)));
    EXPECT_THROW(registerOBAC(*manager, catalog, "late.obac", index), xRZException);
    EXPECT_EQ(nullptr, manager->FindSample("late"));
}

TEST_F(AESampleManagerTest, BeforeStartPushesNeverWaitAndAfterStopNothingIsAccepted)
{
    EXPECT_TRUE(manager->IsIdle()) << "right after construction";
    cScriptedSupplier s("s");
    std::vector<cAESampleLoadJob> jobs;
    // More jobs than the 65536 the ring holds. Each has its own firstCluster, which shows later
    // which ones were kept.
    for (int32_t i = 0; i < 70000; ++i)
        jobs.push_back({2, 0, &s, i, 1});
    const auto start = Clock::now();
    manager->PushJobs(static_cast<int32_t>(jobs.size()), jobs.data());
    // No loader is running that could make room, so a push that waited would not come back.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "returns at once";
    EXPECT_FALSE(manager->IsIdle()) << "jobs wait in the ring";
    std::vector<cAESampleLoadJob> out(70000);
    EXPECT_EQ(scAESampleManager::kRingCapacity, cAESampleManagerTestAccess::popJobs(*manager, 70000, out.data()))
        << "what fitted went in, the rest was dropped";
    EXPECT_EQ(70000 - scAESampleManager::kRingCapacity, manager->GetDroppedJobCount()) << "and counted";
    // The ring kept the first 65536 jobs in the order they were pushed; the 4464 dropped ones are
    // those at the end.
    EXPECT_EQ(65535, out[65535].firstCluster);

    manager->Start();
    manager->Stop();
    int32_t ticket = -5;
    EXPECT_FALSE(manager->PushUnload(&s, &ticket));
    // The refusal is told by the return value alone; the marker -5 shows that the ticket was left
    // untouched.
    EXPECT_EQ(-5, ticket) << "no ticket written";
    manager->PushJobs(1, jobs.data());
    EXPECT_TRUE(manager->IsIdle()) << "nothing is accepted after Stop";
    EXPECT_TRUE(s.callsSoFar().empty());
}

TEST_F(AESampleManagerTest, AFullRingMakesPushJobsWaitForTheRunningLoaderWithAWarning)
{
    cScriptedSupplier s("s");
    // With one cluster, each job is finished by its first step, so the number of recorded steps
    // equals the number of jobs performed.
    s.clusters = 1;
    std::vector<cAESampleLoadJob> jobs;
    for (int32_t i = 0; i < 70000; ++i)
        jobs.push_back({2, 0, &s, i, 1});
    setTraceFlag(true);
    manager->Start();
    manager->PushJobs(static_cast<int32_t>(jobs.size()), jobs.data());
    // The first 65536 jobs fill the empty ring, hence the number in the message. The other 4464 go
    // in as the loader makes room.
    EXPECT_TRUE(capture.anyContains("Warning! Sample manager job queue overloaded (causing a wait). Pushed 65536 out of 70000."));
    // Unlike a push before Start, this one may lose nothing, so all 70000 steps must arrive.
    EXPECT_TRUE(waitUntil([&] { return manager->IsIdle() && s.callsSoFar().size() == 70000u; }, 60.0))
        << s.callsSoFar().size();
    setTraceFlag(false);
}

namespace
{
/** Runs push on a thread marked as the audio thread; the thread's end is set once push returns. */
std::thread onAudioThread(std::function<void()> push, std::atomic<bool>& returned)
{
    // The function is moved into the thread, but the flag is captured by reference, so callers
    // join the thread while the flag still exists.
    return std::thread([push = std::move(push), &returned] {
        // Stays in scope while push runs, so the manager sees those calls as coming from the audio
        // thread.
        const cAudioThreadMark audioThread;
        push();
        returned.store(true);
    });
}
} // namespace

TEST_F(AESampleManagerTest, OnTheAudioThreadAFullRingDropsAndCountsJobsInsteadOfWaitingForTheLoader)
{
    // The loader is held inside a step: nothing makes room in the ring until the test releases it.
    cScriptedSupplier busy("busy");
    busy.clusters = 1;
    busy.holdAt = 0;
    manager->Start();
    const cAESampleLoadJob busyJob{2, 0, &busy, 0, 1};
    manager->PushJobs(1, &busyJob);
    // The held job has left the ring by now, so all 65536 places are free and the number of drops
    // below is exact.
    ASSERT_TRUE(waitUntil([&] { return busy.callsSoFar().size() == 1u; })) << "the loader took the job";

    cScriptedSupplier s("s");
    s.clusters = 1;
    std::vector<cAESampleLoadJob> jobs;
    for (int32_t i = 0; i < 70000; ++i)
        jobs.push_back({2, 0, &s, i, 1});
    std::atomic<bool> returned{false};
    std::thread audio = onAudioThread([&] { manager->PushJobs(static_cast<int32_t>(jobs.size()), jobs.data()); },
                                      returned);
    // The answer is taken before the loader is released, because afterwards a push that had waited
    // would return as well.
    const bool returnedWhileLoaderHeld = waitUntil([&] { return returned.load(); });
    busy.released = true; // lets a waiting push finish, so that a failure ends too
    audio.join();
    // Asserted only after the join: leaving the test with a thread that is still joinable would
    // end the process.
    ASSERT_TRUE(returnedWhileLoaderHeld) << "the audio thread waited for the loader";
    const int32_t dropped = 70000 - scAESampleManager::kRingCapacity;
    EXPECT_EQ(dropped, manager->GetDroppedJobCount());

    // The dropped jobs are the last ones; asked for again they reach the loader, and nothing is dropped twice.
    ASSERT_TRUE(waitUntil([&] { return manager->IsIdle() && s.callsSoFar().size() == 65536u; }, 60.0))
        << s.callsSoFar().size();
    returned = false;
    // The first dropped job is at index kRingCapacity. The 4464 jobs from there on fit easily,
    // since the ring has been emptied.
    std::thread again = onAudioThread(
        [&] { manager->PushJobs(dropped, jobs.data() + scAESampleManager::kRingCapacity); }, returned);
    again.join();
    ASSERT_TRUE(waitUntil([&] { return manager->IsIdle() && s.callsSoFar().size() == 70000u; }, 60.0))
        << s.callsSoFar().size();
    std::vector<int32_t> firsts;
    for (const cScriptedSupplier::cCall& call : s.callsSoFar())
        firsts.push_back(call.firstCluster);
    std::sort(firsts.begin(), firsts.end());
    // Exactly 70000 steps were recorded, so if their sorted clusters are 0 to 69999, no job was
    // lost and none was performed twice.
    for (int32_t i = 0; i < 70000; ++i)
        ASSERT_EQ(i, firsts[static_cast<size_t>(i)]) << "every job performed once";
    EXPECT_EQ(dropped, manager->GetDroppedJobCount());
}

TEST_F(AESampleManagerTest, AStreamedSampleAsksAgainForARangeWhoseJobAFullRingDropped)
{
    auto catalog = std::make_shared<cMemoryCatalog>();
    const int32_t index = catalog->add(L"ride.obac", OBACTest::streamOf(fixtureFile(4, 4 * 2048)));
    cAEOBACSample* sample = registerOBAC(*manager, catalog, "ride.obac", index);
    ASSERT_NE(nullptr, sample);
    sample->ChangeUseCount(+1);
    // The loader's own step opens the file (the loader is not started: the test is the loader).
    sample->ExecuteLoadJob({2, 0, sample, 0, 0}, 0);
    // The job had a cluster count of 0: the file is open now but no cluster is loaded, so the
    // range asked for below still needs a job.
    ASSERT_TRUE(sample->IsFileOpen());

    cScriptedSupplier filler("filler");
    // Exactly as many jobs as the ring holds, so the sample's request finds no place left.
    std::vector<cAESampleLoadJob> fill(scAESampleManager::kRingCapacity, cAESampleLoadJob{4, 0, &filler, 0, 1});
    manager->PushJobs(static_cast<int32_t>(fill.size()), fill.data());
    std::atomic<bool> returned{false};
    // Frames 2048 to 4095 are cluster 1. The thread is joined at once, so the dropped count can be
    // read straight after.
    onAudioThread([&] { sample->RequestRange(1, 2048, 2048); }, returned).join();
    EXPECT_EQ(1, manager->GetDroppedJobCount()) << "the player's request did not fit";

    std::vector<cAESampleLoadJob> out(scAESampleManager::kRingCapacity);
    // Empties the ring, so that a job taken out later can only come from the second request.
    ASSERT_EQ(scAESampleManager::kRingCapacity,
              cAESampleManagerTestAccess::popJobs(*manager, scAESampleManager::kRingCapacity, out.data()));
    // The same range again. If the sample still took cluster 1 as asked for after its job was
    // dropped, it would push nothing here and the cluster would not be loaded ahead of the player.
    onAudioThread([&] { sample->RequestRange(1, 2048, 2048); }, returned).join();
    cAESampleLoadJob job{0, 0, nullptr, 0, 0};
    ASSERT_EQ(1, cAESampleManagerTestAccess::popJobs(*manager, 1, &job))
        << "the clusters the dropped job marked are asked for again";
    EXPECT_EQ(sample, job.supplier);
    EXPECT_EQ(1, job.priority);
    EXPECT_EQ(1, job.firstCluster);
    EXPECT_EQ(1, job.clusterCount);
    sample->ChangeUseCount(-1);
}

TEST_F(AESampleManagerTest, LoaderRemovesAThrowingJobAfterItsFirstStep)
{
    cScriptedSupplier bad("bad");
    bad.throws = true;
    setTraceFlag(true);
    manager->Start();
    // Five clusters starting at 7, the "7:5" of the warning. A loader that kept the job after the
    // exception would have steps left to make.
    const cAESampleLoadJob job{3, 0, &bad, 7, 5};
    manager->PushJobs(1, &job);
    ASSERT_TRUE(waitUntil([&] { return capture.anyContains("Warning! Exception caught when executing load job bad 7:5 (removing job)"); }));
    ASSERT_TRUE(waitUntil([&] { return manager->IsIdle(); }));
    // Long enough for a second step to show if the job had not been removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, bad.callsSoFar().size());
    setTraceFlag(false);
}

TEST_F(AESampleManagerTest, LoaderPerformsTheMostUrgentPriorityFirstAndKeepsProgressOfEqualJobs)
{
    std::mutex mutex;
    std::vector<std::string> order;
    cScriptedSupplier sweep("sweep"), twin("twin"), urgent("urgent");
    // All three append to one list, so the order of steps across the suppliers can be compared.
    for (cScriptedSupplier* s : {&sweep, &twin, &urgent})
    {
        s->order = &order;
        s->orderMutex = &mutex;
    }
    sweep.holdAt = 5; // the loader stays inside this step until the test has pushed more work
    twin.clusters = 3;
    urgent.clusters = 2;

    // Queued before the loader starts: a sweep at priority 2, and two jobs that differ only in priority.
    const cAESampleLoadJob sweepJob{2, 100, &sweep, 0, 40};
    const cAESampleLoadJob twins[2] = {{3, 0, &twin, 0, 3}, {4, 0, &twin, 0, 3}};
    manager->PushJobs(1, &sweepJob);
    manager->PushJobs(2, twins);
    manager->Start();
    // Six recorded steps mean progress 0 to 5, and the sixth is the one being held.
    ASSERT_TRUE(waitUntil([&] { return sweep.callsSoFar().size() == 6u; })) << "the sweep reached its held step";

    // While the step runs: an urgent job arrives, and the same sweep is pushed again.
    const cAESampleLoadJob urgentJob{1, 900, &urgent, 0, 2};
    // Its sortKey of 900 is higher than the sweep's 100, so only its priority can put it first.
    manager->PushJobs(1, &urgentJob);
    // Equal to the running job in all five fields, so it counts as the same job and must neither
    // restart it nor add a second one.
    manager->PushJobs(1, &sweepJob);
    sweep.released = true;
    // The twins have the least urgent priorities and finish last, so their six steps together with
    // an idle manager mark the end of all the work.
    ASSERT_TRUE(waitUntil([&] { return manager->IsIdle() && twin.callsSoFar().size() == 6u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Six sweep steps had begun before the urgent job arrived. Its two steps come next, then the
    // remaining 40 - 6 = 34 of the sweep, and at the end three for each twin job.
    std::vector<std::string> expected(6, "sweep");
    expected.insert(expected.end(), 2, "urgent");
    expected.insert(expected.end(), 34, "sweep");
    expected.insert(expected.end(), 6, "twin");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(expected, order) << "priority 1 pre-empts the sweep at its next step";
    }
    const std::vector<cScriptedSupplier::cCall> sweepCalls = sweep.callsSoFar();
    ASSERT_EQ(40u, sweepCalls.size()) << "each cluster once: the job pushed again kept its progress";
    // Progress must run from 0 to 39 without a gap or a repeat; a job that had lost its progress
    // would start at 0 again.
    for (size_t i = 0; i < sweepCalls.size(); ++i)
        EXPECT_EQ(static_cast<int32_t>(i), sweepCalls[i].progress);
    const std::vector<cScriptedSupplier::cCall> twinCalls = twin.callsSoFar();
    ASSERT_EQ(6u, twinCalls.size()) << "two jobs, three steps each";
    EXPECT_EQ(3, twinCalls[0].priority);
    EXPECT_EQ(3, twinCalls[2].priority);
    EXPECT_EQ(4, twinCalls[3].priority);
}

TEST_F(AESampleManagerTest, StreamingThroughTheLoaderMatchesTheWholeDecodeAndTheLastReleaseDropsTheData)
{
    auto catalog = std::make_shared<cMemoryCatalog>();
    // 300 frames short of twelve full clusters, so the last cluster is only partly filled.
    const std::vector<uint8_t> bytes = fixtureFile(12, 12 * 2048 - 300);
    const int32_t index = catalog->add(L"tom.obac", OBACTest::streamOf(bytes));
    cAEOBACSample* sample = registerOBAC(*manager, catalog, "tom.obac", index);
    ASSERT_NE(nullptr, sample);
    manager->Start();

    // A player: takes the sample, asks for it at priority 2 and reads it all while the loader works.
    sample->ChangeUseCount(+1);
    sample->RequestRange(2, 0, -1);
    // The length is 0 until the file has been opened, and the buffers below are sized by it.
    ASSERT_TRUE(waitUntil([&] { return sample->GetLength() > 0; })) << "the loader opened the file";
    const int32_t length = sample->GetLength();
    // The extra 2048 frames leave room for a last read that runs past the end of the sample.
    std::vector<float> left(static_cast<size_t>(length) + 2048), right(left.size());
    for (int32_t position = 0; position < length;)
    {
        // The output goes to the aligned position and not to the one asked for, so each value
        // lands at its own frame and can be compared by index.
        const int32_t aligned = sample->AlignReadLength(position);
        const int32_t n = sample->ReadStereo(aligned, 256, left.data() + aligned, right.data() + aligned);
        // Without progress the loop would not end.
        ASSERT_GT(n, 0);
        position = aligned + n;
    }
    // A second reader decodes the same bytes in one go. The streamed values must match exactly,
    // whether a cluster came from the loader or was loaded by the read itself.
    cOBACReader reference(OBACTest::streamOf(bytes), nullptr);
    const std::vector<float> all = reference.decodeAll(false);
    for (int32_t i = 0; i < length; ++i)
        ASSERT_EQ(all[static_cast<size_t>(i)], left[static_cast<size_t>(i)]) << i;
    EXPECT_TRUE(waitUntil([&] { return sample->IsRangeReady(0, length); })) << "the job ran to the last cluster";
    EXPECT_TRUE(waitUntil([&] { return manager->IsIdle(); }));

    sample->ChangeUseCount(-1);
    EXPECT_TRUE(waitUntil([&] { return !sample->IsFileOpen(); })) << "the last release drops the data";
}

TEST_F(AESampleManagerTest, ConcurrentReleasesOfTwoSuppliersBothUnload)
{
    auto catalog = std::make_shared<cMemoryCatalog>();
    std::vector<cAEOBACSample*> samples;
    for (const wchar_t* name : {L"a.obac", L"b.obac"})
    {
        const int32_t index = catalog->add(name, OBACTest::streamOf(fixtureFile(2, 4096)));
        samples.push_back(registerOBAC(*manager, catalog, narrowString(name), index));
        ASSERT_NE(nullptr, samples.back());
    }
    manager->Start();
    // Whether two releases collide depends on timing, so there are several rounds. Each starts
    // with both files closed again, which also shows that a sample can be reopened after an
    // unload.
    for (int round = 0; round < 8; ++round)
    {
        for (cAEOBACSample* sample : samples)
        {
            sample->ChangeUseCount(+1);
            sample->RequestRange(1, 0, -1);
        }
        for (cAEOBACSample* sample : samples)
            ASSERT_TRUE(waitUntil([&] { return sample->IsRangeReady(0, 4096); })) << round;
        std::atomic<int> ready{0};
        std::vector<std::thread> releasers;
        // The pointer is captured by value, because the loop variable changes while the threads
        // run.
        for (cAEOBACSample* sample : samples)
            releasers.emplace_back([&, sample] {
                ready.fetch_add(1);
                // Each thread waits until both are running, so that the two releases fall as close
                // together as possible.
                while (ready.load() < 2)
                    std::this_thread::yield();
                sample->ChangeUseCount(-1);
            });
        for (std::thread& releaser : releasers)
            releaser.join();
        // Each file must close; an unload lost in the collision would leave one of them open until
        // the wait runs out.
        for (cAEOBACSample* sample : samples)
            ASSERT_TRUE(waitUntil([&] { return !sample->IsFileOpen(); })) << "round " << round << " " << sample->GetName();
    }
}

TEST_F(AESampleManagerTest, DestructionStopsAnIdleLoaderQuicklyAndDeletesEverySupplier)
{
    auto catalog = std::make_shared<cMemoryCatalog>();
    const int32_t index = catalog->add(L"ride.obac", OBACTest::streamOf(fixtureFile(2, 4096)));
    std::atomic<int> closed{0};
    // Counts how often the entry's stream is closed.
    catalog->entry(index).onClose = [&] { closed.fetch_add(1); };
    cAEOBACSample* sample = registerOBAC(*manager, catalog, "ride.obac", index);
    ASSERT_NE(nullptr, sample);
    // The view depends on the sample, and both belong to the manager, so its destruction covers
    // suppliers that refer to each other.
    manager->GetLoopedSample(sample, 0, 100);
    manager->Start();
    sample->ChangeUseCount(+1);
    sample->RequestRange(1, 0, -1);
    ASSERT_TRUE(waitUntil([&] { return sample->IsRangeReady(0, 4096) && manager->IsIdle(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the loader waits for work now

    const auto start = Clock::now();
    // The use taken above is still held, so no release has closed the file; the single close
    // counted below must come from the manager's destruction.
    manager.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << "an idle loader ends within its wait";
    EXPECT_EQ(1, closed.load()) << "the sample, its reader and stream went with the manager";
}
