// The kit-piece and stack scanners over files offered one by one, the ranges
// of key stacks the finishing step generates, and the whole sample-set scan of
// the services with the production factory over a fixture folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "AEStackTestHooks.h"
#include "StackTestSupport.h"
#include "tamber/samples/AESampleManager.h"
#include "tamber/samples/AEStack.h"
#include "tamber/samples/AEStackScanner.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"

using StackTest::cFakeStackManager;
using StackTest::cStackSpec;
using StackTest::stackText;

namespace
{
// A key file: its dynamic range names the key it was recorded for; Key2Pitch 1 makes the pitch tell the offset.
std::string keyFile(int32_t key)
{
    // The range carries the recorded key and the pitch carries the transposition, so keyStacks can
    // read back both halves of a generated stack's origin. Key 36 played at target 48 has range 36
    // and a pitch ratio of 2.
    cStackSpec spec;
    spec.headers = {"Key2Pitch 1"};
    spec.range = key;
    return stackText(spec);
}

// Runs the scanners without services: files come from an in-memory catalog, and the test owns the
// tables that the scanners fill. The scanner gets pointers to those tables and still writes to
// them when it is destroyed, so each test ends the scanner's scope before it looks at key stacks.
class AEStackScannerTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        resetStackAlertsForTesting();
        // Registers the stroke codes 000 to 126 under their own numbers. With 127 entries present,
        // the next stroke name met gets 127, which is the number the tests expect for "hit".
        for (int32_t index = 0; index < 127; ++index)
        {
            char code[8];
            std::snprintf(code, sizeof(code), "%03d", static_cast<int>(index));
            strokes[code] = index;
        }
        manager = std::make_shared<cFakeStackManager>();
    }
    void TearDown() override
    {
        // One test switches the global trace flag on. Clearing it here, also after a failed
        // assertion, keeps it from leaking into the next test.
        gTraceFlag = false;
        resetStackAlertsForTesting();
        TraceFixture::TearDown();
    }
    // Key stacks are built when the returned scanner is destroyed, while stroke stacks are
    // inserted during the offer. The caller's braces therefore decide when the finishing step
    // runs.
    std::unique_ptr<cAEStackScanner> scanner()
    {
        return std::make_unique<cAEStackScanner>(&stacks, &strokes, manager, &ids);
    }
    /** Offers one file to action; returns how often its content was opened. */
    int32_t offer(iScanForResourcesAction& action, const std::string& name, const std::string& text)
    {
        // The name is widened character by character, which is right for ASCII names only. The
        // text is copied into the stream, so the caller's string may go away afterwards.
        const int32_t index = catalog->add(std::wstring(name.begin(), name.end()),
                                           std::make_shared<OBACTest::cMemoryStream>(
                                               std::vector<uint8_t>(text.begin(), text.end())));
        action.onResourceFound("sets/", name, cResourceFileHandle(catalog, index));
        // Zero means the scanner turned the file down by its name or id alone, without reading the
        // content.
        return catalog->entry(index).opens;
    }
    /** target key -> (recorded key, offset) of the key stacks of id. */
    std::map<int32_t, std::pair<int32_t, int32_t>> keyStacks(int32_t id)
    {
        std::map<int32_t, std::pair<int32_t, int32_t>> result;
        for (const auto& [stroke, stack] : stacks[id])
        {
            // The cast result is used unchecked, so this works only for stacks that are scAEStack
            // objects.
            auto* built = dynamic_cast<scAEStack*>(stack.get());
            // Turns the pitch ratio back into semitones: 12 * log2(0.25) is -24, the offset of
            // target 12 from key 36. Rounding removes the floating-point error. The result equals
            // the key offset only for files with Key2Pitch 1.
            result[stroke] = {static_cast<int32_t>(built->dynamicRange),
                              static_cast<int32_t>(std::lround(12.0 * std::log2(built->GetPitch())))};
        }
        return result;
    }

    tStackTable stacks;
    tStrokeTypes strokes;
    tKitPieceIds ids;
    std::shared_ptr<cFakeStackManager> manager;
    std::shared_ptr<SupplierTest::cMemoryCatalog> catalog = std::make_shared<SupplierTest::cMemoryCatalog>();
};
} // namespace

TEST_F(AEStackScannerTest, FileNamesGiveIdsAndStrokes)
{
    EXPECT_EQ(123, parseStackFileId("000123_hit.stackv3"));
    // Here the id starts after a prefix of twelve characters, "ab--cdefghij", and not at the front
    // of the name.
    EXPECT_EQ(123, parseStackFileId("ab--cdefghij000123_hit.stackv3"));
    EXPECT_EQ(42, parseStackFileId("000042.kpinfo"));
    try
    {
        parseStackFileId("00012a_hit.stackv3");
        ADD_FAILURE();
    }
    catch (const xRZException& e)
    {
        EXPECT_STREQ("Invalid id in stack file name: 00012a_hit.stackv3", e.what());
    }
    // This name has the prefix's form but ends after eight characters, before the place where the
    // id would start. The error is a standard exception and not xRZException, so a caller that
    // skips bad names has to catch both kinds.
    EXPECT_THROW(parseStackFileId("ab--cdef"), std::out_of_range);

    cKPInfoScanner kitPieces(&ids);
    offer(kitPieces, "000123.kpinfo", "ignored");
    EXPECT_EQ(tKitPieceIds{123}, ids);

    for (const std::string name : {"000123_hit.stackv3", "ab--cdefghij000123_hit.stackv3"})
    {
        stacks.clear();
        // Without the erase the second name would find "hit" already registered, and the check for
        // 127 would not show that this form of name registers a stroke too.
        strokes.erase("hit");
        {
            auto scan = scanner();
            EXPECT_EQ(1, offer(*scan, name, stackText(cStackSpec{})));
        }
        EXPECT_EQ(127, strokes.at("hit")) << name;
        ASSERT_EQ(1u, stacks[123].count(127)) << name;
        EXPECT_NE(nullptr, dynamic_cast<scAEStack*>(stacks[123][127].get()));
    }
    // Only 123 was announced by a kpinfo file. The unusable text shows that the id is checked
    // first: reading it would count as an open.
    auto scan = scanner();
    EXPECT_EQ(0, offer(*scan, "000999_hit.stackv3", "Version 99")) << "an id no kpinfo names is never read";
    EXPECT_EQ(0u, stacks.count(999));
}

// A file whose name or content cannot be used is traced and left out: the files after it still build their stacks,
// and the kit-piece scanner still hears the ids after a name without one.
TEST_F(AEStackScannerTest, AFileThatCannotBeUsedIsLeftOutAndTheScanGoesOn)
{
    cKPInfoScanner kitPieces(&ids);
    for (const std::string name : {"readme.kpinfo", "ab--cdef.kpinfo", "ab--c", "000123.kpinfo"})
        EXPECT_NO_THROW(offer(kitPieces, name, "")) << name;
    EXPECT_EQ(tKitPieceIds{123}, ids);
    EXPECT_TRUE(capture.anyContains("readme.kpinfo: Invalid id in stack file name: readme.kpinfo"));
    // The double slash comes from the folder being offered as "sets/" with a separator added
    // between folder and name.
    EXPECT_TRUE(capture.anyContains("Stack file left out: sets//ab--c: "));

    const struct
    {
        const char* name;
        std::string text;
        const char* why;
    } bad[] = {
        {"00012a_hit.stackv3", "", "Invalid id in stack file name: 00012a_hit.stackv3"},
        {"ab--cdef", "", ""},                // no id behind the prefix
        {"ab--cdefghij000123", "", ""},      // no stroke behind the id
        {"000123_bad.stackv3", "Version 99", "unknown version 99"},
        {"000123_big.stackv3", std::string(scAEStack::kMaxTextBytes + 1, ' '), "file too large"},
    };
    {
        // One scanner takes the bad files and the good ones after them, so anything a failure left
        // behind in it would show in the later stacks. Kit piece 123 is known from the kpinfo file
        // offered above.
        auto scan = scanner();
        for (const auto& file : bad)
        {
            // Emptied for each file, so that a message from an earlier file cannot satisfy the
            // checks for this one.
            capture.clear();
            EXPECT_NO_THROW(offer(*scan, file.name, file.text)) << file.name;
            EXPECT_TRUE(capture.anyContains(std::string("Stack file left out: sets//") + file.name + ": ")) << file.name;
            EXPECT_TRUE(capture.anyContains(file.why)) << file.name;
        }
        offer(*scan, "000123_hit.stackv3", stackText(cStackSpec{}));
        offer(*scan, "000123_036.stackv3", keyFile(36));
    }
    EXPECT_EQ(0u, strokes.count("bad")) << "a stroke without a stack gets no number";
    EXPECT_EQ(127, strokes.at("hit")) << "the next new stroke's number";
    EXPECT_EQ(1u, stacks[123].count(127)) << "the stroke stack after the bad files";
    // Key 36 fills targets 12 to 81, which makes 70 stacks, and the "hit" stroke stack at 127 is
    // the 71st.
    EXPECT_EQ(71u, stacks[123].size()) << "and the 70 key stacks of key 36";
}

TEST_F(AEStackScannerTest, FirstStackOfAStrokeWins)
{
    // Setting ids directly takes the place of a kit-piece scan; files of an id that is not in the
    // set are not read.
    ids = {123};
    // The message about the skipped file is looked for in the trace, so tracing is on for this
    // test.
    gTraceFlag = true;
    auto scan = scanner();
    // The two files differ in their range alone, 10 against 20, which tells which one was kept.
    offer(*scan, "000123_hit.stackv3", keyFile(10));
    offer(*scan, "000123_hit.stackdata", keyFile(20));
    EXPECT_EQ(10.0f, dynamic_cast<scAEStack*>(stacks[123][127].get())->dynamicRange);
    EXPECT_TRUE(capture.anyContains("Skipping already inserted multisample 123"));
}

// In these cases the targets run from 12 to 45 above the highest key, and no further than 120: key
// 36 ends at 81, key 100 at 120. Between two keys the lower one reaches up by a third of the gap,
// rounded down. From 43 to 50 the gap is 7, so 43 serves up to 45 and 50 starts at 46, although 46
// lies closer to 43.
TEST_F(AEStackScannerTest, KeyStacksFillTheRangeFromTheNearestKey)
{
    struct
    {
        std::vector<int32_t> keys;
        std::vector<std::tuple<int32_t, int32_t, int32_t>> ranges; // first target, last target, source
    } cases[] = {
        {{36}, {{12, 35, 36}, {36, 81, 36}}},
        {{36, 38}, {{12, 35, 36}, {36, 36, 36}, {37, 37, 38}, {38, 83, 38}}},
        {{10, 20}, {{10, 13, 10}, {14, 19, 20}, {20, 65, 20}}},
        {{121}, {{12, 120, 121}}},
        {{100}, {{12, 99, 100}, {100, 120, 100}}},
        {{40, 43, 50}, {{12, 40, 40}, {41, 41, 40}, {42, 43, 43}, {44, 45, 43}, {46, 50, 50}, {51, 95, 50}}},
    };
    for (const auto& c : cases)
    {
        stacks.clear();
        // Assigned again for each case, together with the cleared stacks, so that no case sees the
        // stacks of the one before.
        ids = {7};
        {
            auto scan = scanner();
            for (const int32_t key : c.keys)
            {
                char name[32];
                std::snprintf(name, sizeof(name), "000007_%03d.stackv3", static_cast<int>(key));
                offer(*scan, name, keyFile(key));
            }
            EXPECT_TRUE(stacks.empty()) << "key stacks wait for the finishing step";
        }
        std::map<int32_t, std::pair<int32_t, int32_t>> expected;
        // Expands each row into single targets. The row {12, 35, 36} gives target 12 the pair (36,
        // -24) and target 35 the pair (36, -1).
        for (const auto& [first, last, source] : c.ranges)
            for (int32_t target = first; target <= last; ++target)
                expected[target] = {source, target - source};
        // Comparing whole maps also catches stacks outside the expected ranges, not just missing
        // or wrong ones.
        EXPECT_EQ(expected, keyStacks(7)) << c.keys.front();
    }
}

// Key stacks differ here from stroke stacks, where the first file offered is kept: the stackdata
// file comes second and still replaces the stackv3 file. Range 99 marks it, both at the recorded
// key and at target 12, which is generated from it.
TEST_F(AEStackScannerTest, StackdataWinsOverStackv3OfTheSameKey)
{
    ids = {7};
    {
        auto scan = scanner();
        offer(*scan, "000007_036.stackv3", keyFile(36));
        cStackSpec later;
        later.headers = {"Key2Pitch 1"};
        later.range = 99;
        offer(*scan, "000007_036.stackdata", stackText(later));
    }
    EXPECT_EQ(99.0f, dynamic_cast<scAEStack*>(stacks[7][36].get())->dynamicRange);
    EXPECT_EQ(99.0f, dynamic_cast<scAEStack*>(stacks[7][12].get())->dynamicRange);
}

TEST_F(AEStackScannerTest, AKeyStackThatFailsIsSkippedAndTheRestGoesOn)
{
    ids = {7, 8};
    {
        auto scan = scanner();
        offer(*scan, "000007_036.stackv3", "Version 9");
        offer(*scan, "000008_036.stackv3", keyFile(36));
        // A transposition beyond the highest ratio fails for the high keys only (Key2Pitch 2: +24 keys is 4x,
        // +48 would be 16x).
        cStackSpec steep;
        steep.headers = {"Key2Pitch 2"};
        steep.range = 60;
        offer(*scan, "000007_060.stackv3", stackText(steep));
    }
    // Key 60 does not take over the targets of the failed key 36; they stay empty.
    EXPECT_EQ(0u, stacks[7].count(36)) << "key 36's own file fails";
    EXPECT_EQ(1u, stacks[7].count(60));
    // Target 83 lies 23 keys up, which is 46 semitones at Key2Pitch 2 and a ratio of about 14.25,
    // so it is still built. Target 84 makes 48 semitones, a ratio of 16, and is refused.
    EXPECT_EQ(1u, stacks[7].count(83));
    EXPECT_EQ(0u, stacks[7].count(84)) << "+24 keys at Key2Pitch 2 reaches 16";
    EXPECT_EQ(70u, stacks[8].size()) << "the next kit piece is complete";
    EXPECT_TRUE(capture.anyContains("unknown version 9"));

    // A file without an id costs that file only: the key stacks of the others are built.
    stacks.clear();
    capture.clear();
    {
        auto scan = scanner();
        offer(*scan, "000008_036.stackv3", keyFile(36));
        EXPECT_NO_THROW(offer(*scan, "00000x_036.stackv3", ""));
        offer(*scan, "000007_040.stackv3", keyFile(40));
    }
    EXPECT_EQ(70u, stacks[8].size());
    // Key 40 fills targets 12 to 85, which makes 74 stacks.
    EXPECT_EQ(74u, stacks[7].size());
    EXPECT_TRUE(capture.anyContains("Stack file left out: sets//00000x_036.stackv3: Invalid id"));
}

// ---------------------------------------------------------------------------------------------------------------
// The services' sample-set scan with the production factory

namespace
{
// Runs the scan through the global services on real files. The scanner factory is global state, so
// it is installed for each test and removed again before the base fixture is torn down.
class AEStackScannerServicesTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        resetStackAlertsForTesting();
        // Any factory left from before is cleared first, so the one the tests find was put there
        // by installSampleSetScanners.
        setSampleSetScannerFactory(nullptr);
        installSampleSetScanners();
    }
    void TearDown() override
    {
        setSampleSetScannerFactory(nullptr);
        resetStackAlertsForTesting();
        TamberGlobalsFixture::TearDown();
    }
    void writeFolder(const StackTest::cSampleSetFolder& folder)
    {
        // Paths are relative to "app", the same root that the tests pass to scanSampleSets.
        for (const auto& [path, content] : folder.files)
            write("app", path, content);
    }
};
} // namespace

TEST_F(AEStackScannerServicesTest, TheScanBuildsPlayableStacksAndTunesThem)
{
    EXPECT_NE(nullptr, dynamic_cast<cAESampleSetScannerFactory*>(getSampleSetScannerFactory().get()));
    StackTest::cSampleSetFolder folder;
    folder.kitPiece(123);
    folder.wavSample("000123_hit_CL_v01_rr1", WAVTest::readFixture("pcm16.wav"));
    folder.obacSample("000123_hit_OH_v01_rr1");
    folder.stack(123, "hit", stackText(cStackSpec{}));
    cStackSpec rim;
    rim.stroke = "rim";
    folder.stack(123, "rim", stackText(rim), "stackdata");
    // No kpinfo file names 555, so this stack is left out whatever it contains.
    folder.stack(555, "hit", "not a stack at all");
    writeFolder(folder);
    // Row 127 means "hit", the first stroke name to be registered after the numbered codes. 1200
    // cents are one octave, hence the pitch of 2.0 below.
    write("app", "123_mods.txt", "stroke,cents\r\n127,1200\r\n");
    std::vector<std::string> alerts;
    pTamberGlobals services = getTamberGlobals();
    setAlertPresenter([&](const std::string&, const std::string& text) {
        // The scan has released the services' lock: another thread gets through it.
        auto other = std::async(std::launch::async, [&] { services->scanSampleSets({"app"}); });
        // If the scan still held the lock while presenting the alert, the other thread would wait
        // for it and this would time out.
        EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(20)));
        alerts.push_back(text);
        return true;
    });
    services->scanSampleSets({"app"});

    const std::shared_ptr<iMultiSample> stack = services->getStackData(123, services->strokeTypeNameToId("hit"));
    ASSERT_TRUE(stack);
    EXPECT_EQ(127, services->strokeTypeNameToId("hit"));
    EXPECT_DOUBLE_EQ(2.0, stack->GetPitch()) << "123_mods.txt: +1200 cents";
    iSampleDataLayer* layer = nullptr;
    float gain = 0.0f;
    ASSERT_TRUE(stack->SelectLayerByVelocity(127, false, &gain, &layer));
    const tAESampleSlot* slot = layer->GetCurrentSlot();
    ASSERT_NE(nullptr, slot);
    ASSERT_NE(nullptr, (*slot)[0]);
    ASSERT_NE(nullptr, (*slot)[1]);
    EXPECT_EQ(nullptr, (*slot)[2]);

    const std::vector<float> sox = WAVTest::soxFloats("pcm16");
    std::vector<float> left(512), right(512);
    ASSERT_EQ(512, (*slot)[0]->ReadStereo(0, 512, left.data(), right.data()));
    // The reference holds left and right values in turn, so frame i has its left value at 2 * i.
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(sox[2 * i], left[i]) << i;

    auto manager = std::dynamic_pointer_cast<scAESampleManager>(services->getSampleManager());
    ASSERT_TRUE(manager);
    EXPECT_THROW(manager->GetLoopedSample((*slot)[0], 0, 64), xRZException) << "started: the map is fixed";

    // The rim stack names samples nobody recorded: its alert came after the scan.
    EXPECT_TRUE(services->getStackData(123, services->strokeTypeNameToId("rim")));
    // Exactly one alert is expected, although the presenter itself asks for a second scan of the
    // same folder.
    EXPECT_EQ(std::vector<std::string>{"Error in stack (no sample found) 000123_rim.stackdata"}, alerts);
    EXPECT_FALSE(services->getStackData(555, 127));
    // The presenter refers to local variables of this test, so it has to be removed before they go
    // out of scope.
    setAlertPresenter(nullptr);
}

// A stack file that cannot be read costs that file only: the good stack sorting after it is built and tuned, and
// the scan ends by starting the loader, which opens the compressed sample for a user.
TEST_F(AEStackScannerServicesTest, ABadStackFileCostsThatFileOnlyAndTheLoaderStarts)
{
    StackTest::cSampleSetFolder folder;
    folder.kitPiece(123);
    folder.obacSample("000123_hit_OH_v01_rr1");
    folder.stack(123, "bad", "Version 99");
    folder.stack(123, "hit", stackText(cStackSpec{}));
    writeFolder(folder);
    // The tuning reaches "hit" only if the failed "bad" stroke took no number. Otherwise "hit"
    // would be 128 and its pitch would not be 2.0.
    write("app", "123_mods.txt", "stroke,cents\r\n127,1200\r\n");
    pTamberGlobals services = getTamberGlobals();
    EXPECT_NO_THROW(services->scanSampleSets({"app"}));

    EXPECT_TRUE(capture.anyContains("Stack file left out: ") && capture.anyContains("000123_bad.stackv3"));
    const std::shared_ptr<iMultiSample> stack = services->getStackData(123, services->strokeTypeNameToId("hit"));
    ASSERT_TRUE(stack);
    EXPECT_DOUBLE_EQ(2.0, stack->GetPitch()) << "123_mods.txt: +1200 cents";

    auto manager = std::dynamic_pointer_cast<scAESampleManager>(services->getSampleManager());
    ASSERT_TRUE(manager);
    auto* overhead = dynamic_cast<cAEOBACSample*>(manager->FindSample("000123_hit_OH_v01_rr1"));
    ASSERT_NE(nullptr, overhead);
    // The sample has to be in use before its range is requested, and stays so until the last
    // check; the count is given back at the end.
    overhead->ChangeUseCount(+1);
    // A count of -1 asks for everything from the offset to the end of the sample.
    overhead->RequestRange(1, 0, -1);
    // Loading happens on another thread, so the test polls. The deadline turns a loader that never
    // started into a failed check instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!overhead->IsRangeReady(0, 4096) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(overhead->IsRangeReady(0, 4096)) << "the loader runs";
    overhead->ChangeUseCount(-1);
}
