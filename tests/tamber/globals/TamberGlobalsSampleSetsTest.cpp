/*
 * Drives the sample-set scan and the model debug dump of the services object against temporary
 * domain folders and checks what each leaves behind. The scan tests install a fake factory, write
 * files into domains such as "app" and "cache", run scanSampleSets() and then read the results
 * through getStackData(), strokeTypeNameToId() and the fake manager's counters. The fakes turn
 * file names into kit pieces, stacks and stroke ids, and the onStack callback lets a test throw or
 * block in the middle of a scan. That callback has to be set before the scan creates its stack
 * scanner. The dump tests call modelDebug() and compare the file it writes, or the alert it
 * raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../../utilities/CommaLocale.h"
#include "TamberGlobalsFixture.h"
#include "platform/model/Model.h"
#include "platform/model/ModelSets.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{

// A stack with just enough behaviour for the tuning tests: the pitch can be read and written,
// while layer selection and loading do nothing.
class cFakeMultiSample : public iMultiSample
{
public:
    bool SelectLayerByLevel(float, iSampleDataLayer**, float*, float*) override { return false; }
    bool SelectLayerByVelocity(int32_t, bool, float*, iSampleDataLayer**) override { return false; }
    bool SelectLayerByVelocityPair(int32_t, int32_t, bool, float*, iSampleDataLayer**, float) override
    {
        return false;
    }
    void ChangeUseCount(int32_t, const int32_t*) override {}
    void GetLoadState(int32_t*, int32_t*, int32_t*, const int32_t*, bool) override {}
    void RequestRange(int32_t, int32_t, int32_t, const int32_t*) override {}
    const std::vector<float>& GetChannelGains() override { return gains; }
    bool HasAmpEnv() override { return false; }
    float GetFirstLayerEnvLevel() override { return 0.0f; }
    float GetLastLayerEnvLevel() override { return 0.0f; }
    double GetPitch() override { return pitch; }
    void SetPitch(double value) override { pitch = value; }
    // Starts at the neutral factor, so the value read after a scan is the product of the tuning
    // rows: two rows of 1200 cents give 1 * 2 * 2 = 4.
    double pitch = 1.0;
    // Has to be a member, because GetChannelGains() hands out a reference to it.
    std::vector<float> gains = std::vector<float>(9, 1.0f);
};

// Hears every file the manager is offered; counts starts.
class cFakeSampleManager : public iAESampleManager, public iScanForResourcesAction
{
public:
    // Hands out the manager itself as a raw pointer, so the caller must keep the manager alive for
    // as long as it uses the action.
    iScanForResourcesAction* GetScanAction() override { return this; }
    iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*, int32_t) override
    {
        return nullptr;
    }
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
    void PushJobs(int32_t, const cAESampleLoadJob*) override {}
    bool PushUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
    void RequestYield() override {}
    void Start() override { ++starts; }
    void Stop() override {}
    bool IsIdle() override { return true; }
    void onResourceFound(const std::string& folder, const std::string& name, const cResourceFileHandle&) override
    {
        // The path is joined as given, so folder "samples/" and name "kick.wav" are recorded as
        // "samples/kick.wav", the form the tests search for. Entries with an empty name are not
        // recorded.
        if (!name.empty())
            heard.push_back(folder + name);
    }
    int starts = 0;
    std::vector<std::string> heard;
};

// Kit-piece files are named by a six-digit id ("000012.kpinfo").
class cFakeKitPieceScanner final : public iScanForResourcesAction
{
public:
    explicit cFakeKitPieceScanner(tKitPieceIds& ids) : ids(ids) {}
    void onResourceFound(const std::string&, const std::string& name, const cResourceFileHandle&) override
    {
        // Gives the tests a file that makes the kit-piece pass fail. The file name goes into the
        // message, so a test can find it again in the trace.
        if (name.compare(0, 3, "bad") == 0)
            throw std::runtime_error("Invalid id in stack file name: " + name);
        // Leading zeros do not matter to atoi: "000012.kpinfo" becomes id 12.
        ids.insert(std::atoi(name.substr(0, 6).c_str()));
    }

private:
    // Refers to the caller's table, which must outlive the scanner.
    tKitPieceIds& ids;
};

// Stack files are named by the kit piece's six-digit id, "_" and a three-character stroke code.
class cFakeStackScanner final : public iScanForResourcesAction
{
public:
    // The tables are held by reference and filled in place. The callback is copied, so changing
    // the factory's onStack later does not reach a scanner that already exists.
    cFakeStackScanner(tStackTable& stacks, tStrokeTypes& strokeTypes, const tKitPieceIds& ids,
                      std::function<void()> onStack)
        : stacks(stacks), strokeTypes(strokeTypes), ids(ids), onStack(std::move(onStack))
    {
    }
    void onResourceFound(const std::string&, const std::string& name, const cResourceFileHandle&) override
    {
        const int32_t id = std::atoi(name.substr(0, 6).c_str());
        // Needs the ids of the kit-piece pass, so that pass must have run first. Returning here,
        // before the code is looked at, also keeps a stray file from adding a stroke code.
        if (ids.count(id) == 0)
            return;
        // Position 7 follows the six digits and the underscore: "000012_hit.stackdata" gives
        // "hit".
        const std::string code = name.substr(7, 3);
        if (strokeTypes.count(code) == 0)
        {
            // The size is read before the new entry goes in, so ids continue without a gap. With
            // 127 codes in the table, the next new code gets 127 and the one after it 128.
            const int32_t next = static_cast<int32_t>(strokeTypes.size());
            strokeTypes[code] = next;
        }
        // Stored before the callback runs, so a test that blocks or throws in onStack does so with
        // this stack already in the table being built.
        stacks[id][strokeTypes[code]] = std::make_shared<cFakeMultiSample>();
        if (onStack)
            onStack();
    }

private:
    tStackTable& stacks;
    tStrokeTypes& strokeTypes;
    const tKitPieceIds& ids;
    std::function<void()> onStack;
};

// Hands the scan its fakes and keeps hold of the manager, so a test can inspect it once the scan
// is over.
class cFakeFactory : public iSampleSetScannerFactory
{
public:
    std::shared_ptr<iAESampleManager> createSampleManager() override
    {
        // Counting the managers is how the tests prove that a repeated scan request did not scan
        // again: the count stays at 1.
        ++managersMade;
        manager = std::make_shared<cFakeSampleManager>();
        return manager;
    }
    std::shared_ptr<iScanForResourcesAction> createKitPieceScanner(tKitPieceIds& ids) override
    {
        return std::make_shared<cFakeKitPieceScanner>(ids);
    }
    std::shared_ptr<iScanForResourcesAction> createStackScanner(tStackTable& stacks, tStrokeTypes& strokeTypes,
                                                                const std::shared_ptr<iAESampleManager>&,
                                                                const tKitPieceIds& ids) override
    {
        // onStack is copied at this point, so a test must assign it before it starts the scan.
        return std::make_shared<cFakeStackScanner>(stacks, strokeTypes, ids, onStack);
    }

    int managersMade = 0;
    std::shared_ptr<cFakeSampleManager> manager;
    std::function<void()> onStack;
};

// Reads the pitch a scan left on one stack. The stroke is the numeric id from the stroke table,
// not the three-character code.
double pitchOf(const pTamberGlobals& services, int32_t id, int32_t stroke)
{
    const std::shared_ptr<iMultiSample> stack = services->getStackData(id, stroke);
    // A missing stack gives -1.0, which no tuning can produce since the factors are powers of two.
    // The comparison then fails with a readable value instead of a null dereference.
    return stack ? stack->GetPitch() : -1.0;
}

class TamberGlobalsSampleSetsTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        factory = std::make_shared<cFakeFactory>();
        // Installed before the test body runs, so the factory is in place when the body asks for
        // the services and scans.
        setSampleSetScannerFactory(factory);
    }
    void TearDown() override
    {
        // The factory is installed outside the fixture object, so it is taken out again here and
        // does not carry over into the next test.
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    /** Scans "cache" (where a case puts what fails) and then "app", and checks that app's kit, samples and tuning
     * were taken and the manager started, and that the failure was traced. */
    void expectTheAppDomainScanned(const char* traced)
    {
        write("app", "000013.kpinfo", "");
        write("app", "000013_003.stackv3", "");
        // The tuning file is named by the plain id, without the leading zeros of the kit-piece
        // file: 13_mods.txt belongs to 000013.kpinfo.
        write("app", "13_mods.txt", "stroke,cents\n3,-1200\n");
        write("app", "samples/snare.wav", "");
        pTamberGlobals services = getTamberGlobals();

        // "cache" comes first on purpose: its failure has to happen before "app" is reached, or
        // the test would not show that the scan goes on.
        EXPECT_NO_THROW(services->scanSampleSets({"cache", "app"}));
        EXPECT_TRUE(services->isSampleSetScanComplete());
        ASSERT_NE(nullptr, factory->manager);
        EXPECT_EQ(1, factory->manager->starts);
        // -1200 cents is one octave down: 2^(-1200 / 1200) = 0.5.
        EXPECT_DOUBLE_EQ(0.5, pitchOf(services, 13, 3));
        EXPECT_TRUE(services->resourceExists("app", "snare.wav", true));
        const std::vector<std::string>& heard = factory->manager->heard;
        EXPECT_NE(heard.end(), std::find(heard.begin(), heard.end(), "samples/snare.wav"));
        EXPECT_TRUE(capture.anyContains(traced));
    }

    std::shared_ptr<cFakeFactory> factory;
};

} // namespace

TEST_F(TamberGlobalsSampleSetsTest, WithoutKitPiecesTheManagerIsMadeButNotStartedAndTheScanRunsOnce)
{
    // A sample without any .kpinfo file: the domain is scanned but yields no kit piece, so the
    // manager neither hears the file nor starts.
    write("cache", "loose.wav", "w");
    write("app", "000012.kpinfo", "");
    write("app", "000012_003.stackv3", "");
    pTamberGlobals services = getTamberGlobals();
    EXPECT_FALSE(services->isSampleSetScanComplete());

    services->scanSampleSets({"cache"});
    ASSERT_NE(nullptr, factory->manager);
    EXPECT_EQ(factory->manager, services->getSampleManager());
    EXPECT_EQ(0, factory->manager->starts);
    EXPECT_TRUE(factory->manager->heard.empty());
    EXPECT_TRUE(services->isSampleSetScanComplete());
    // The scanned domain's files are registered behind flat names.
    EXPECT_TRUE(services->resourceExists("cache", "loose.wav", true));

    // "app" does hold a complete kit, so the checks below would fail if this second call scanned.
    // The first call settles the result, whichever domains it was given.
    services->scanSampleSets({"app"});
    EXPECT_EQ(1, factory->managersMade);
    EXPECT_EQ(0, factory->manager->starts);
    EXPECT_EQ(nullptr, services->getStackData(12, 3));
    // Without a kit even the numbered codes are unknown.
    EXPECT_EQ(-1, services->strokeTypeNameToId("000"));
}

TEST_F(TamberGlobalsSampleSetsTest, WithoutAFactoryNothingIsBuilt)
{
    // Takes out the factory that SetUp() installed.
    setSampleSetScannerFactory(nullptr);
    write("app", "000012.kpinfo", "");
    pTamberGlobals services = getTamberGlobals();
    services->scanSampleSets({"app"});
    EXPECT_EQ(nullptr, services->getSampleManager());
    EXPECT_TRUE(capture.anyContains("scanSampleSets: no sample-set scanners are installed"));
}

TEST_F(TamberGlobalsSampleSetsTest, StrokeCodesAreTheNumberedOnesAndThoseStackFilesUse)
{
    write("app", "000012.kpinfo", "");
    write("app", "000012_127.stackv3", "");
    write("app", "000012_hit.stackdata", "");
    write("app", "000012_003.stackv3", "");
    write("app", "000099_004.stackv3", ""); // no kit piece of its own
    write("app", "samples/kick.wav", "");
    // The line count at the end of this test relies on the calls being traced.
    setTraceFlag(true);
    pTamberGlobals services = getTamberGlobals();
    services->scanSampleSets({"app"});

    EXPECT_EQ(1, factory->manager->starts);
    EXPECT_EQ(0, services->strokeTypeNameToId("000"));
    EXPECT_EQ(126, services->strokeTypeNameToId("126"));
    // Codes met in stack file names follow the 127 numbered ones, in the order the scan met them.
    EXPECT_EQ(127, services->strokeTypeNameToId("127"));
    // "hit" is the second code outside the numbered ones, after "127", so it gets 128. The id 128
    // does not make "128" a known code, as the next check shows.
    EXPECT_EQ(128, services->strokeTypeNameToId("hit"));
    EXPECT_EQ(-1, services->strokeTypeNameToId("128"));
    EXPECT_EQ(-1, services->strokeTypeNameToId("abc"));
    EXPECT_NE(nullptr, services->getStackData(12, 3));
    EXPECT_NE(nullptr, services->getStackData(12, 128));
    // The stack file for 99 was dropped because no 000099.kpinfo exists. Its code "004" is a valid
    // numbered one, so the kit piece is the only reason.
    EXPECT_EQ(nullptr, services->getStackData(99, 4));
    // Stroke 4 is a known code, but kit piece 12 has no file for it.
    EXPECT_EQ(nullptr, services->getStackData(12, 4));
    EXPECT_NE(factory->manager->heard.end(),
              std::find(factory->manager->heard.begin(), factory->manager->heard.end(), "samples/kick.wav"));
    // One trace line for each of the six lookups above; the scan itself adds none. Adding a lookup
    // to this test changes the number.
    EXPECT_EQ(6u, countLines("virtual int32_t cTamberGlobals::strokeTypeNameToId(const std::string &)"));
}

TEST_F(TamberGlobalsSampleSetsTest, TuningRowsMultiplyThePitchOfTheirStroke)
{
    write("app", "000012.kpinfo", "");
    for (const char* stroke : {"003", "004", "005", "006", "007", "127"})
        write("app", std::string("000012_") + stroke + ".stackv3", "");
    write("app", "000013.kpinfo", "");
    write("app", "000013_003.stackv3", "");
    // Mixes the forms a table may take: both kinds of line ending, a quoted number, empty fields,
    // a stroke without a stack (200) and a stroke listed twice.
    write("app", "12_mods.txt",
          "stroke,cents\r\n"
          "3,1200\r\n"
          "4,0\r\n"
          "200,1200\r\n"
          ",1200\r\n"
          "5,\r\n"
          "6,-1200\n"
          "7,100.5\n"
          "127,\"2400\"\n"
          "3,1200\n");
    pTamberGlobals services = getTamberGlobals();
    {
        // The host's locale decides nothing: "100.5" is read with a '.' decimal point.
        cCommaLocale comma;
        ASSERT_COMMA_LOCALE(comma);
        services->scanSampleSets({"app"});
    }
    EXPECT_DOUBLE_EQ(4.0, pitchOf(services, 12, 3)); // two rows, each an octave
    // 0 cents is the factor 2^0 = 1.
    EXPECT_DOUBLE_EQ(1.0, pitchOf(services, 12, 4));
    // The empty cents field leaves the pitch as it was.
    EXPECT_DOUBLE_EQ(1.0, pitchOf(services, 12, 5));
    EXPECT_DOUBLE_EQ(0.5, pitchOf(services, 12, 6));
    EXPECT_NEAR(1.0597691, pitchOf(services, 12, 7), 1e-6); // 2^(100.5 / 1200); 100 cents alone give 1.0594631
    // The quotes are not part of the number: 2^(2400 / 1200) = 4.
    EXPECT_DOUBLE_EQ(4.0, pitchOf(services, 12, 127));
    EXPECT_DOUBLE_EQ(1.0, pitchOf(services, 13, 3)); // another kit piece's file
}

TEST_F(TamberGlobalsSampleSetsTest, TuningRowsWithoutAUsablePitchAreSkipped)
{
    // strtod reads "nan" and "inf"; a huge offset gives an infinite or a zero pitch. Such a row leaves its stroke's
    // pitch as the other rows make it.
    write("app", "000012.kpinfo", "");
    for (const char* stroke : {"003", "004", "005", "006", "007", "008"})
        write("app", std::string("000012_") + stroke + ".stackv3", "");
    // Strokes 3 and 8 pair an unusable row with a good one after it. A NaN that got multiplied in
    // would stay NaN whatever followed, so the good row's result proves that the bad one was
    // skipped.
    write("app", "12_mods.txt",
          "stroke,cents\n"
          "3,nan\n"
          "3,1200\n"
          "4,inf\n"
          "5,-inf\n"
          "6,1e300\n"
          "7,-1e300\n"
          "8,-NAN\n"
          "8,-1200\n");
    pTamberGlobals services = getTamberGlobals();
    services->scanSampleSets({"app"});
    // Stroke 3 keeps just its 1200 cents (2.0) and stroke 8 just its -1200 (0.5). The others have
    // no usable row and stay at 1.0.
    const std::pair<int32_t, double> expected[] = {{3, 2.0}, {4, 1.0}, {5, 1.0}, {6, 1.0}, {7, 1.0}, {8, 0.5}};
    for (const auto& [stroke, pitch] : expected)
        EXPECT_DOUBLE_EQ(pitch, pitchOf(services, 12, stroke)) << stroke;
}

TEST_F(TamberGlobalsSampleSetsTest, AOneColumnTuningTableIsIgnored)
{
    write("app", "000012.kpinfo", "");
    write("app", "000012_003.stackv3", "");
    // Without a second column there are no cents to apply, so the stroke keeps its pitch.
    write("app", "12_mods.txt", "stroke\n3\n");
    pTamberGlobals services = getTamberGlobals();
    services->scanSampleSets({"app"});
    EXPECT_DOUBLE_EQ(1.0, pitchOf(services, 12, 3));
}

TEST_F(TamberGlobalsSampleSetsTest, AFailedDomainCountsAsScannedAndTheScanIsNotRepeated)
{
    // The name makes the fake kit-piece scanner throw, and "app" is the one domain scanned, so
    // nothing is left to load.
    write("app", "bad.kpinfo", "");
    pTamberGlobals services = getTamberGlobals();
    EXPECT_NO_THROW(services->scanSampleSets({"app"}));
    EXPECT_TRUE(services->isSampleSetScanComplete());
    EXPECT_TRUE(capture.anyContains("domain app left out: Invalid id in stack file name: bad.kpinfo"));
    services->scanSampleSets({"app"});
    // Still one manager: a failed scan counts as the one scan and is not tried again.
    EXPECT_EQ(1, factory->managersMade);
    // The resource mutex was released: other threads use the resource API.
    std::async(std::launch::async, [&] { return services->resourceExists("app", "bad.kpinfo", true); }).get();
}

// A tuning file that cannot be read (here a folder stands where the file belongs) leaves its kit piece untuned; the
// other kit pieces' files still apply and the kit still loads.
TEST_F(TamberGlobalsSampleSetsTest, AnUnreadableTuningFileIsLeftOutAndTheOthersApply)
{
    write("app", "000012.kpinfo", "");
    write("app", "000012_003.stackv3", "");
    write("app", "000013.kpinfo", "");
    write("app", "000013_003.stackv3", "");
    write("app", "samples/kick.wav", "");
    std::filesystem::create_directories(folderOf("app") + "12_mods.txt");
    write("app", "13_mods.txt", "stroke,cents\n3,1200\n");
    pTamberGlobals services = getTamberGlobals();
    // Makes sure the folder is listed like a file. Otherwise the scan might pass over it as absent
    // and the read failure would go untested.
    ASSERT_TRUE(services->resourceExists("app", "12_mods.txt", true));
    std::string text;
    // Confirms that reading it really throws, which is the failure the scan below has to survive.
    ASSERT_ANY_THROW(services->getTextResource("app", "12_mods.txt", true, text, false));

    EXPECT_NO_THROW(services->scanSampleSets({"app"}));
    EXPECT_TRUE(services->isSampleSetScanComplete());
    ASSERT_NE(nullptr, factory->manager);
    EXPECT_EQ(1, factory->manager->starts);
    EXPECT_DOUBLE_EQ(1.0, pitchOf(services, 12, 3));
    EXPECT_DOUBLE_EQ(2.0, pitchOf(services, 13, 3));
    EXPECT_TRUE(capture.anyContains("tuning file 12_mods.txt left out: "));
    // A second call finds the manager made and does not scan again.
    services->scanSampleSets({"app"});
    EXPECT_EQ(1, factory->managersMade);
    EXPECT_EQ(1, factory->manager->starts);
}

// A domain whose scan fails, in its kit-piece pass or in its stack pass, is left out; the domains after it are still
// scanned, their tunings apply and the manager starts once.
TEST_F(TamberGlobalsSampleSetsTest, AFailedKitPiecePassLeavesOutItsDomainOnly)
{
    write("cache", "bad.kpinfo", "");
    expectTheAppDomainScanned("domain cache left out: Invalid id in stack file name: bad.kpinfo");
}

TEST_F(TamberGlobalsSampleSetsTest, AFailedStackPassLeavesOutItsDomainOnly)
{
    // The kit piece is valid here, so the first pass succeeds and the failure comes from the stack
    // pass.
    write("cache", "000012.kpinfo", "");
    write("cache", "000012_004.stackv3", "");
    int calls = 0;
    factory->onStack = [&] {
        // Throws for the first stack only, which is the one in "cache"; the stack in "app" then
        // goes through.
        if (calls++ == 0)
            throw std::runtime_error("the stack pass failed");
    };
    expectTheAppDomainScanned("domain cache left out: the stack pass failed");
    // One call for the stack in "cache" that threw and one for the stack in "app".
    EXPECT_EQ(2, calls);
}

// Lookups from other threads cannot tell when a scan ends; while it runs they see nothing instead of tables that
// are being written.
TEST_F(TamberGlobalsSampleSetsTest, ConcurrentLookupsSeeNothingUntilTheScanEnds)
{
    write("app", "000012.kpinfo", "");
    write("app", "000012_003.stackv3", "");
    write("app", "000012_004.stackv3", "");
    std::mutex mutex;
    std::condition_variable changed;
    int stacksSeen = 0;
    bool goOn = false;
    factory->onStack = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++stacksSeen;
        changed.notify_all();
        // The scan is held at the second stack, when both stacks are already in the table being
        // built. A lookup that read that table would find them.
        if (stacksSeen == 2)
            changed.wait(lock, [&] { return goOn; });
    };
    pTamberGlobals services = getTamberGlobals();
    // Runs on its own thread because the callback blocks until this test sets goOn.
    std::thread scan([&] { services->scanSampleSets({"app"}); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The time limit turns a scan that never reaches its second stack into a failure instead
        // of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return stacksSeen == 2; }));
    }
    // These lookups must return without waiting for the scan. The same thread sets goOn
    // afterwards, so a lookup that blocked would hang the test.
    EXPECT_EQ(nullptr, services->getStackData(12, 3));
    EXPECT_EQ(-1, services->strokeTypeNameToId("000"));
    EXPECT_FALSE(services->isSampleSetScanComplete());
    {
        // Set under the mutex, so the change cannot fall between the callback's check of goOn and
        // its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex);
        goOn = true;
    }
    changed.notify_all();
    scan.join();
    EXPECT_TRUE(services->isSampleSetScanComplete());
    EXPECT_NE(nullptr, services->getStackData(12, 3));
    EXPECT_EQ(0, services->strokeTypeNameToId("000"));
}

// The start-up scan reads whole domains on the services' own thread; meanwhile the other threads' resource calls (a
// second instance building its store, the window asking for the usage consent) are answered, and a second scan
// asked for meanwhile waits for the first and does not scan again.
TEST_F(TamberGlobalsSampleSetsTest, ConcurrentResourceCallsAreAnsweredWhileAScanRuns)
{
    write("app", "000012.kpinfo", "");
    write("app", "000012_003.stackv3", "");
    write("user", "collect_usage.txt", "yes");
    std::mutex mutex;
    std::condition_variable changed;
    bool scanning = false;
    bool goOn = false;
    factory->onStack = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        scanning = true;
        changed.notify_all();
        changed.wait(lock, [&] { return goOn; });
    };
    pTamberGlobals services = getTamberGlobals();
    // Has to return while the scan is still running, since this thread is the one that releases it
    // later.
    services->startSampleSetScan({"app"});
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return scanning; }));
    }
    // Each call gets a thread of its own, so one that blocks shows up as a timeout instead of
    // stopping the test.
    auto exists = std::async(std::launch::async,
                             [&] { return services->resourceExists("user", "collect_usage.txt", true); });
    auto text = std::async(std::launch::async, [&] {
        std::string out;
        return services->getTextResource("user", "collect_usage.txt", true, out, false);
    });
    auto second = std::async(std::launch::async, [&] { services->scanSampleSets({"app"}); });
    // A generous bound: it tells an answer from a wait for the scan's end, it measures no speed.
    const bool existsAnswered = exists.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool textAnswered = text.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        // The scan is released before any result is checked. The destructor of a future from
        // std::async waits for its task, so leaving the test with the scan still held could hang.
        std::lock_guard<std::mutex> lock(mutex);
        goOn = true;
    }
    changed.notify_all();
    EXPECT_TRUE(existsAnswered);
    EXPECT_TRUE(textAnswered);
    EXPECT_TRUE(exists.get());
    EXPECT_EQ("yes", text.get());
    // Returns once the second request is done. The counts below then show that it neither made a
    // manager nor started one.
    second.get();
    EXPECT_TRUE(services->isSampleSetScanComplete());
    EXPECT_EQ(1, factory->managersMade);
    EXPECT_EQ(1, factory->manager->starts);
    EXPECT_NE(nullptr, services->getStackData(12, 3));
}

namespace
{

class TamberGlobalsModelDebugTest : public TamberGlobalsFixture
{
protected:
    // Read in binary, so line ends are compared byte for byte. A missing file gives an empty
    // string just as an empty file does; dumpExists() tells the two apart.
    std::string dump() const
    {
        std::ifstream in(folderOf("user") + "Settings/model_debug.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool dumpExists() const { return std::filesystem::exists(folderOf("user") + "Settings/model_debug.txt"); }
};

// Every real store holds its two instance objects; a store without objects is a stand-in.
class cEmptyStore : public Model::iStore
{
public:
    MOCK_METHOD(int, create, (const char*, int), (override));
    MOCK_METHOD(int, find, (const char*), (override));
    MOCK_METHOD(int, getMaxObjects, (), (override));
    // No test sets an action, so gMock's default answer of 0 is what makes this store look empty.
    MOCK_METHOD(int, getObjectCount, (), (override));
    MOCK_METHOD(int, getLiveObjectCount, (), (override));
    MOCK_METHOD(const char*, getName, (int), (override));
    MOCK_METHOD(void, getName, (int, std::string&), (override));
    MOCK_METHOD(int, getType, (int), (override));
    MOCK_METHOD(void, setFloat, (int, float), (override));
    MOCK_METHOD(float, getFloat, (int), (override));
    MOCK_METHOD(void, setString, (int, const char*, int), (override));
    MOCK_METHOD(int, copyString, (int, char*, int), (override));
    MOCK_METHOD(void, getString, (int, std::string&), (override));
    MOCK_METHOD(int, getStringSize, (int), (override));
    MOCK_METHOD(Model::eCompareAndSet, compareAndSetString, (int, const char*, int, const char*, int), (override));
    MOCK_METHOD(void, addListener, (const Model::ObserverHandle&, int, int, Model::iObserver*, bool), (override));
    MOCK_METHOD(void, removeListener, (const Model::ObserverHandle&, int, int, Model::iObserver*), (override));
    MOCK_METHOD(void, enableListener, (const Model::ObserverHandle&, int, int, bool, Model::iObserver*), (override));
    MOCK_METHOD(int, deliverQueued, (const Model::ObserverHandle&), (override));
    MOCK_METHOD(int, countQueued, (const Model::ObserverHandle&), (override));
    MOCK_METHOD(Model::ObserverHandle, createObserverHandle, (Model::iObserver*, bool, int), (override));
    MOCK_METHOD(Model::ObjectClaims, createObjectClaims, (), (override));
    MOCK_METHOD(Model::iObjectClaims*, swapObjectClaimScope, (Model::iObjectClaims*), (override));
    MOCK_METHOD(void, keepObject, (int), (override));
    MOCK_METHOD(int, findAndKeep, (const char*), (override));
    MOCK_METHOD(int, getInstanceCount, (), (override));
    MOCK_METHOD(void, getFloatAllInstances, (int, std::vector<float>&), (override));
    MOCK_METHOD(void, getStringAllInstances, (int, std::vector<std::string>&), (override));
    MOCK_METHOD(void, setFloatAllInstances, (int, float), (override));
    MOCK_METHOD(void, setStringAllInstances, (int, const char*), (override));
    MOCK_METHOD(void, setMonitor, (bool, const std::vector<std::string>*), (override));
    MOCK_METHOD(bool, enableMonitor, (bool), (override));
    MOCK_METHOD(bool, isMonitored, (int), (override));
    // An override of a noexcept virtual must be noexcept too, or the mock would not compile.
    MOCK_METHOD(bool, isMonitorOn, (), (noexcept, override));
    MOCK_METHOD(int, getMonitorSetCount, (), (override));
    MOCK_METHOD(int, getMonitorGetCount, (), (override));
    MOCK_METHOD(void, resetMonitorSetCount, (), (override));
    MOCK_METHOD(void, resetMonitorGetCount, (), (override));
    MOCK_METHOD(std::shared_ptr<Model::iMidiScratchPad>, getMidiScratchPad, (), (override));
    MOCK_METHOD(void*, getUserPointer, (const std::string&), (override));
    MOCK_METHOD(void, setUserPointer, (const std::string&, void*), (override));
};

// The store's own first two objects, as text.
std::string instanceLines(const Model::pStore& store)
{
    std::string lines;
    for (int id = 0; id < 2; ++id)
    {
        std::string value;
        // Asks the store for the values instead of fixing them in the test, with the same limit of
        // 127 characters that the dump is expected to apply.
        Model::getValueAsString(store, id, value, 127);
        lines += std::string(store->getName(id)) + "," + value + "\n";
    }
    return lines;
}

} // namespace

TEST_F(TamberGlobalsModelDebugTest, ListsEveryObjectInIdOrderOnOneLineEach)
{
    Model::pStore store = Model::createStore(100);
    // Pins down that ids 0 and 1 are taken, so the four objects created below get 2 to 5.
    ASSERT_STREQ("InstanceId", store->getName(0));
    ASSERT_STREQ("InstanceCount", store->getName(1));
    store->setFloat(store->create("Gain", 0), 0.5f);
    store->setFloat(store->create("Mix", 0), 1.0f);
    // The line break must vanish from the dump ("firstsecond"), or this object would take up two
    // lines.
    const std::string twoLines = "first\nsecond";
    store->setString(store->create("Note", 1), twoLines.data(), static_cast<int>(twoLines.size()));
    // Longer than the dump allows: of the 200 characters, 127 are expected.
    const std::string longText(200, 'x');
    store->setString(store->create("Long", 1), longText.data(), static_cast<int>(longText.size()));

    // The value already in the list shows that modelDebug() appends ids and does not clear the
    // vector.
    std::vector<int32_t> ids = {42};
    // Under a locale with a decimal comma the dump must still write "Gain,0.5"; "Gain,0,5" would
    // read as an extra field.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    getTamberGlobals()->modelDebug(store, false, &ids);
    EXPECT_EQ(instanceLines(store) + "Gain,0.5\nMix,1\nNote,firstsecond\nLong," + std::string(127, 'x') + "\n",
              dump());
    EXPECT_EQ((std::vector<int32_t>{42, 0, 1, 2, 3, 4, 5}), ids);
}

TEST_F(TamberGlobalsModelDebugTest, AnEmptyStoreReplacesTheFileOnlyWhenForced)
{
    Model::pStore empty = std::make_shared<testing::NiceMock<cEmptyStore>>();
    write("user", "Settings/model_debug.txt", "old");
    pTamberGlobals services = getTamberGlobals();
    services->modelDebug(empty, false, nullptr);
    EXPECT_EQ("old", dump());
    services->modelDebug(empty, true, nullptr);
    // Needed besides the comparison below, because dump() is also empty when the file is gone.
    EXPECT_TRUE(dumpExists());
    EXPECT_EQ("", dump());
}

TEST_F(TamberGlobalsModelDebugTest, AWriteFailureIsShownOnceAndReturns)
{
    // A plain file occupies the folder's name, so model_debug.txt cannot be created beneath it.
    write("user", "Settings", "a file where the folder belongs");
    std::vector<std::string> shown;
    setAlertPresenter([&](const std::string&, const std::string& message) {
        shown.push_back(message);
        return true;
    });
    getTamberGlobals()->modelDebug(Model::createStore(10), false, nullptr);
    // Removed before the assertion, which may leave the function early. The presenter refers to
    // the local vector and must not be called once that is gone.
    setAlertPresenter(nullptr);
    ASSERT_EQ(1u, shown.size());
    // Position 0 means the message begins with this text; what follows it is the exception's own
    // wording, which is not checked.
    EXPECT_EQ(0u, shown[0].find(getFatalErrorMessage(false) + "modelDebug() exception: ")) << shown[0];
}
