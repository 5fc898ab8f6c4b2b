/*
 * Exercises the layer that offers a store's exposed parameters to a plug-in host by index. Host
 * writes go through setParam into the store and are not echoed back. Store changes return through
 * an observer and reach the recording host as text such as "set 1 0.250", between begin and end
 * when pushing is switched on. Script gestures go straight to the host, and a backup of the values
 * taken at build can be pushed back into store and host. Most tests use a rig with the four
 * parameters Gain, Mode, Pan and DrumSolo; parameters are built first and the automation switches
 * bound after that.
 */
#include <gtest/gtest.h>


#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "../../utilities/TraceCapture.h"
#include "TamberHostParamsTestSupport.h"

using Calls = std::vector<std::string>;

class TamberHostParamsTest : public TraceFixture
{
protected:
    /** True when a captured trace line contains text. */
    bool traced(const std::string& text) { return capture.anyContains(text); }
};

// Needs no store or fixture, as formatHostTextStyle is a plain function. The suite has its own
// name because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(TamberHostParamsTextStyleTest, ReadoutsOfEveryHostTextStyle)
{
    struct Case
    {
        const char* code;
        float value;
        const char* text;
    };
    // The rows pin down each style's curve. The lhz rows fit 20 * 1000^value, so 0.5 gives 632 Hz
    // and not the middle of the range; the eqq rows fit 0.1 * 100^value, with 1.00 at 0.5. The st
    // and eqg styles fall as the value rises. An unknown or empty code gives the plain number with
    // two decimals, so 0.126 reads 0.13.
    const Case cases[] = {
        {"%", 0.0f, "0%"},          {"%", 0.5f, "50%"},           {"%", 1.0f, "100%"},
        {"+-%", 0.0f, "-100%"},     {"+-%", 0.5f, "0%"},          {"+-%", 1.0f, "100%"},
        {"sdb", 0.0f, "-inf"},      {"sdb", 0.5f, "-11.00 dB"},   {"sdb", 1.0f, "10.00 dB"},
        {"sdb", -0.2f, "-inf"},     {"kdb", 0.0f, "-inf"},        {"kdb", 0.5f, "0.00 dB"},
        {"kdb", 1.0f, "10.00 dB"},  {"kdb", -1.0f, "-inf"},       {"lhz", 0.0f, "20 Hz"},
        {"lhz", 0.5f, "632 Hz"},    {"lhz", 1.0f, "20000 Hz"},    {"swi", 0.0f, "off"},
        {"swi", 0.49f, "off"},      {"swi", 0.5f, "on"},          {"swi", 1.0f, "on"},
        {"pan", 0.0f, "<100"},      {"pan", 0.25f, "<50"},        {"pan", 0.5f, "0"},
        {"pan", 0.75f, ">50"},      {"pan", 1.0f, ">100"},        {"st", 0.0f, "12.00 st"},
        {"st", 0.5f, "0.00 st"},    {"st", 1.0f, "-12.00 st"},    {"eqg", 0.0f, "24.00 dB"},
        {"eqg", 0.5f, "0.00 dB"},   {"eqg", 1.0f, "-24.00 dB"},   {"eqq", 0.0f, "0.10"},
        {"eqq", 0.5f, "1.00"},      {"eqq", 1.0f, "10.00"},       {"idb", 0.0f, "-12.0 dB"},
        {"idb", 0.5f, "0.0 dB"},    {"idb", 1.0f, "12.0 dB"},     {"rdb", 0.0f, "-18.00 dB"},
        {"rdb", 0.5f, "0.00 dB"},   {"rdb", 1.0f, "18.00 dB"},    {"tdb", 0.0f, "-50 dB"},
        {"tdb", 0.5f, "-25 dB"},    {"tdb", 1.0f, "0 dB"},        {"hms", 0.0f, "10 ms"},
        {"hms", 0.5f, "55 ms"},     {"hms", 1.0f, "100 ms"},      {"xyz", 0.5f, "0.50"},
        {"", 0.126f, "0.13"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, formatHostTextStyle(c.code, c.value)) << c.code << " at " << c.value;
    // The same texts in a host that switched to a comma locale.
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    // The printf family takes its decimal separator from the C locale, so a readout that relied on
    // it would come out here as "0,50".
    for (const Case& c : cases)
        EXPECT_EQ(c.text, formatHostTextStyle(c.code, c.value)) << c.code << " at " << c.value << " (comma locale)";
}

// Hosts show a parameter under its "HostName" attribute and keep knowing it by its store name, which states and
// sessions hold; without the attribute, or with an empty one, the store name is shown. The name the instance gives
// for an index outside the list is parameter 0's, like its identifier.
TEST_F(TamberHostParamsTest, ShowsTheHostNameAttributeAndKeepsTheStoreNameAsTheIdentifier)
{
    Model::pStore store = Model::createStore(1000);
    addHostExposed(store, "sfx_KickTightness", 0.5f, nullptr, "+-%");
    addHostExposed(store, "Pan", 0.5f, nullptr, "pan");
    addHostExposed(store, "Solo", 0.0f, nullptr, "swi");
    Model::createStringAttribute(store, "sfx_KickTightness", "HostName", "Kick Tightness");
    Model::createStringAttribute(store, "Pan", "HostName", "");
    cRecordingHost host;
    cHostParamsForwarder forwarder;
    Model::ObserverHandle handle = store->createObserverHandle(&forwarder, true, -1);
    cTamberHostParams p(store, &host);
    p.build(handle);
    ASSERT_EQ(p.getParamCount(), 3);
    const struct
    {
        int32_t index;
        const char* id;
        const char* shown;
    } cases[] = {{0, "sfx_KickTightness", "Kick Tightness"}, {1, "Pan", "Pan"}, {2, "Solo", "Solo"},
                 {7, "sfx_KickTightness", "Kick Tightness"}};
    for (const auto& c : cases)
    {
        EXPECT_STREQ(p.getParamName(c.index), c.id) << c.index;
        EXPECT_STREQ(p.getParamDisplayName(c.index), c.shown) << c.index;
    }
    // Without parameters the name is an empty string and not a null pointer; EXPECT_STREQ tells
    // the two apart.
    cTamberHostParams none(Model::createStore(100), &host);
    EXPECT_STREQ(none.getParamDisplayName(0), "");
}

TEST_F(TamberHostParamsTest, BuildsTablesInSetOrderAndReadsThroughMetadataOrHostStyle)
{
    cHostParamsRig rig;
    cTamberHostParams& p = *rig.params;
    ASSERT_EQ(4, p.getParamCount());
    EXPECT_STREQ("Gain", p.getParamName(0));
    EXPECT_STREQ("DrumSolo", p.getParamName(3));
    EXPECT_EQ(rig.pan, p.getModelId(2));
    EXPECT_FLOAT_EQ(0.7f, p.getParam(0));
    // The default is the value the parameter has now, not a separate one: it moves along when the
    // host writes.
    EXPECT_FLOAT_EQ(0.7f, p.getParamDefault(0));

    EXPECT_EQ("0.5", p.getParamAsText(0, 0.5f));  // display format
    EXPECT_EQ("A", p.getParamAsText(1, 0.0f));    // value names
    EXPECT_EQ("D", p.getParamAsText(1, 1.0f));
    EXPECT_EQ("<50", p.getParamAsText(2, 0.25f)); // host text style
    EXPECT_EQ("on", p.getParamAsText(3, 0.5f));

    EXPECT_EQ(std::numeric_limits<int32_t>::max(), p.getParamStepCount(0));
    // The four value names of Mode make four steps. The others report the largest int32_t, meaning
    // no steps, even the on/off style of DrumSolo outside AAX.
    EXPECT_EQ(4, p.getParamStepCount(1));
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), p.getParamStepCount(2));
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), p.getParamStepCount(3));
}

TEST_F(TamberHostParamsTest, AaxSoloAndMuteReadOnOffAndHaveTwoSteps)
{
    struct Case
    {
        const char* wrapperType;
        const char* binaryType;
        float value;
        const char* text;
        int32_t steps;
    };
    // Under AAX the switch turns over above 0.5, so 0.5 itself reads "Off", while the ordinary swi
    // style already reads "on" there. The last row has a wrapper type that merely begins with AAX
    // and a binary type with 31 characters before it; neither makes the parameter an AAX switch.
    const Case cases[] = {
        {"AAX", "AAX", 0.5f, "Off", 2},
        {"AAX", "AAX", 0.51f, "On", 2},
        {"AAX", "Brindle AAX 64", 0.0f, "Off", 2},
        {"VST", "VST", 0.5f, "on", std::numeric_limits<int32_t>::max()},
        {"AAX-like", "0123456789012345678901234567890AAX", 0.5f, "on", std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases)
    {
        // The binary type is fixed when the rig is made, so each row needs its own rig; the
        // wrapper type is set on the host afterwards.
        cHostParamsRig rig(true, c.binaryType);
        rig.host.wrapperType = c.wrapperType;
        EXPECT_EQ(c.text, rig.params->getParamAsText(3, c.value)) << c.wrapperType << " " << c.value;
        EXPECT_EQ(c.steps, rig.params->getParamStepCount(3)) << c.binaryType;
        // A parameter without "Solo" or "Mute" keeps its own readout under AAX.
        EXPECT_EQ("<50", rig.params->getParamAsText(2, 0.25f));
    }
}

TEST_F(TamberHostParamsTest, OutOfRangeIndicesAddressTheFirstParameter)
{
    cHostParamsRig rig;
    cTamberHostParams& p = *rig.params;
    // 4 is the first index past the end; the others cover negative and far-off values. All fall
    // back to parameter 0.
    for (const int32_t bad : {-1, 4, 1000, std::numeric_limits<int32_t>::min()})
    {
        EXPECT_STREQ("Gain", p.getParamName(bad));
        EXPECT_FLOAT_EQ(p.getParam(0), p.getParam(bad));
        EXPECT_FLOAT_EQ(p.getParam(0), p.getParamDefault(bad));
        EXPECT_EQ(p.getParamAsText(0, 0.5f), p.getParamAsText(bad, 0.5f));
        EXPECT_EQ(p.getParamStepCount(0), p.getParamStepCount(bad));
    }
    // The fallback holds for writes too: a host that sends index 99 moves Gain.
    p.setParam(99, 0.25f);
    EXPECT_FLOAT_EQ(0.25f, rig.get("Gain"));
}

TEST_F(TamberHostParamsTest, WithoutParametersEveryAccessorAnswersEmpty)
{
    cHostParamsRig rig(false);
    cTamberHostParams& p = *rig.params;
    EXPECT_EQ(0, p.getParamCount());
    for (const int32_t index : {0, -1, 5})
    {
        EXPECT_STREQ("", p.getParamName(index));
        EXPECT_EQ(0.0f, p.getParam(index));
        EXPECT_EQ(0.0f, p.getParamDefault(index));
        EXPECT_EQ("", p.getParamAsText(index, 0.5f));
        EXPECT_EQ(0, p.getParamStepCount(index));
        p.setParam(index, 0.5f);
        p.hostExposedObjectChanged(index);
        EXPECT_EQ(0.0f, p.getAutomationBackup(index));
        // Model ids have no fallback to the first parameter: -1 says there is none, also for an
        // index out of range.
        EXPECT_EQ(-1, p.getModelId(index));
    }
    // The gesture methods take a store id, not a parameter index; an id that belongs to no exposed
    // parameter is ignored.
    p.beginEditAutomationParam(0);
    p.setEditAutomationParam(0, 0.5f);
    p.endEditAutomationParam(0);
    p.pushAutomationToHost();
    p.refillAutomationBackup();
    EXPECT_TRUE(rig.host.calls().empty());
}

TEST_F(TamberHostParamsTest, HostWritesReachTheStoreButNeverTheHost)
{
    cHostParamsRig rig;
    // With this switch on, a store change is sent to the host as a gesture, so the empty call list
    // below shows that the host's own write is held back.
    rig.set("AlwaysPushAutomationToHost", 1.0f);
    rig.params->setParam(1, 0.75f);
    EXPECT_FLOAT_EQ(0.75f, rig.get("Mode"));
    EXPECT_FLOAT_EQ(0.75f, rig.params->getParamDefault(1)); // the default follows the moved value
    EXPECT_TRUE(rig.host.calls().empty());

    // A script change afterwards is pushed again: the host-write flag was cleared.
    rig.set("Mode", 0.25f);
    EXPECT_EQ((Calls{"begin 1", "set 1 0.250", "end 1"}), rig.host.calls());
}

// A host value is a normalised one: NaN or an infinity (which a host's range clamp lets through) leaves the value
// as it was, a number outside 0 ... 1 is held to it.
TEST_F(TamberHostParamsTest, HostValuesAreHeldToTheRangeAndNoNumberIsIgnored)
{
    // Starts from 0.25 because it is neither end of the range: an infinity clamped to 1 or a NaN
    // turned into 0 would show.
    cHostParamsRig rig;
    rig.params->setParam(1, 0.25f);
    for (const float ignored : {std::nanf(""), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()})
    {
        rig.params->setParam(1, ignored);
        EXPECT_FLOAT_EQ(0.25f, rig.get("Mode")) << ignored;
    }
    rig.params->setParam(1, 1.5f);
    EXPECT_FLOAT_EQ(1.0f, rig.get("Mode"));
    rig.params->setParam(1, -0.5f);
    EXPECT_FLOAT_EQ(0.0f, rig.get("Mode"));
}

// Only the host's own write is kept from the host: a change another thread makes while it runs (a script loading a
// preset while the host automates) is told to the host, or the host's next write-back would undo it.
TEST_F(TamberHostParamsTest, ChangesOtherThreadsMakeDuringAHostWriteReachTheHost)
{
    // Observes Gain and, once armed, has another thread change Mode in the middle of the host's
    // write to Gain.
    struct cOtherThread : Model::iObserver
    {
        void objectChanged(int, int) override
        {
            if (!rig)
                return;
            cHostParamsRig* const r = rig;
            // Disarmed before the thread starts, so a further notification cannot start a second
            // one.
            rig = nullptr;
            // Joining inside the notification makes the change to Mode complete while setParam is
            // still running. It also means that the store must let another thread write during a
            // notification, or this would hang.
            std::thread([r] { r->set("Mode", 0.25f); }).join();
        }
        cHostParamsRig* rig = nullptr;
    } other;
    cHostParamsRig rig;
    rig.set("AlwaysPushAutomationToHost", 1.0f);
    const Model::ObserverHandle handle = rig.store->createObserverHandle(&other, true, -1);
    rig.store->addListener(handle, rig.gain, 0, nullptr, true);
    // Armed after the listener is in place, so that just the setParam below sets it off.
    other.rig = &rig;
    rig.params->setParam(0, 0.2f);
    // The mark for a host write has to belong to the writing thread. One shared by all threads
    // would also swallow the change to Mode, and the list would be empty.
    EXPECT_EQ((Calls{"begin 1", "set 1 0.250", "end 1"}), rig.host.calls()) << "the host's own write stays untold";
}

TEST_F(TamberHostParamsTest, BlockedAutomationLeavesTheStoreAndTracesBlocked)
{
    // The switch need not be a proper number to block: NaN holds the host's write back just as 1
    // does.
    for (const float block : {1.0f, std::nanf("")})
    {
        cHostParamsRig rig;
        setTraceFlag(true);
        rig.set("BlockAutomationFromHost", block);
        rig.params->setParam(0, 0.1f);
        setTraceFlag(false);
        EXPECT_FLOAT_EQ(0.7f, rig.get("Gain")) << block;
        EXPECT_TRUE(traced("setParam 0: Gain to 0.100000 (was 0.700000) BLOCKED")) << block;
        // Empties the capture, or the second pass could succeed on the line traced by the first.
        capture.clear();
    }
}

TEST_F(TamberHostParamsTest, SetParamCatchesWhatTheStoreThrowsAndClearsTheHostWriteFlag)
{
    // Stands in for a listener that fails while the store is telling it about a host write.
    struct cThrower : Model::iObserver
    {
        void objectChanged(int, int) override
        {
            if (armed)
                throw std::runtime_error("listener failed");
        }
        bool armed = true;
    } thrower;
    cHostParamsRig rig;
    const Model::ObserverHandle handle = rig.store->createObserverHandle(&thrower, true, -1);
    rig.store->addListener(handle, rig.gain, 0, nullptr, true);

    rig.params->setParam(0, 0.2f); // must not throw
    EXPECT_TRUE(traced("cTamberInstance::setParam unknown exception"));

    // Disarmed first, because rig.set writes to the store directly, without the catch that
    // setParam has around it.
    thrower.armed = false;
    rig.set("AlwaysPushAutomationToHost", 1.0f);
    rig.set("Gain", 0.3f);
    // Had the exception left the host-write flag set, this change would be taken for the host's
    // own and the list would be empty.
    EXPECT_EQ((Calls{"begin 0", "set 0 0.300", "end 0"}), rig.host.calls());
}

TEST_F(TamberHostParamsTest, StoreChangesReachTheHostAsAGestureOnlyWhenAlwaysPushing)
{
    // Without the switch the value still reaches the host, outside any gesture.
    cHostParamsRig rig;
    rig.set("Pan", 0.1f);
    EXPECT_EQ((Calls{"set 2 0.100"}), rig.host.calls());
    rig.host.clear();

    rig.set("AlwaysPushAutomationToHost", 1.0f);
    rig.set("Pan", 0.2f);
    EXPECT_EQ((Calls{"begin 2", "set 2 0.200", "end 2"}), rig.host.calls());
}

TEST_F(TamberHostParamsTest, ScriptGesturesTalkToTheHostOncePerStep)
{
    cHostParamsRig rig;
    cTamberHostParams& p = *rig.params;
    // Without a begin, neither the value nor the end is passed on, so the host gets no unpaired
    // call.
    p.setEditAutomationParam(rig.pan, 0.4f); // no gesture yet
    p.endEditAutomationParam(rig.pan);
    EXPECT_TRUE(rig.host.calls().empty());

    // Begin and end are each called twice, yet the host sees one of each: a repeated begin is
    // dropped while the gesture is open, and so is an end after it has closed.
    p.beginEditAutomationParam(rig.pan);
    p.beginEditAutomationParam(rig.pan);
    p.setEditAutomationParam(rig.pan, 0.4f);
    rig.set("Pan", 0.45f); // a store change inside the gesture is sent as a value only
    p.endEditAutomationParam(rig.pan);
    p.endEditAutomationParam(rig.pan);
    EXPECT_EQ((Calls{"begin 2", "set 2 0.400", "set 2 0.450", "end 2"}), rig.host.calls());
    EXPECT_FLOAT_EQ(0.45f, rig.get("Pan")); // setEditAutomationParam itself never writes the store

    rig.host.clear();
    // This object is in the store but not exposed, so the host has no index for it and the whole
    // gesture is dropped.
    const int notExposed = rig.store->create("Other", Model::kTypeFloat);
    p.beginEditAutomationParam(notExposed);
    p.setEditAutomationParam(notExposed, 1.0f);
    p.endEditAutomationParam(notExposed);
    EXPECT_TRUE(rig.host.calls().empty());
}

TEST_F(TamberHostParamsTest, PushAutomationRightAfterBootKeepsTheCurrentValues)
{
    cHostParamsRig rig;
    // The backup is filled during the build with the values of that moment. If it were still
    // empty, the push would overwrite Gain and Pan with zeros.
    EXPECT_FLOAT_EQ(0.7f, rig.params->getAutomationBackup(0));
    rig.params->pushAutomationToHost();
    EXPECT_FLOAT_EQ(0.7f, rig.get("Gain"));
    EXPECT_FLOAT_EQ(0.5f, rig.get("Pan"));
    // Each parameter gets its own complete gesture, in index order, even where its value has not
    // changed.
    EXPECT_EQ((Calls{"begin 0", "set 0 0.700", "end 0", "begin 1", "set 1 0.000", "end 1", "begin 2", "set 2 0.500",
                     "end 2", "begin 3", "set 3 0.000", "end 3"}),
              rig.host.calls());
}

TEST_F(TamberHostParamsTest, PushAutomationRestoresTheBackupIntoTheStore)
{
    cHostParamsRig rig;
    // A store change leaves the backup alone, so it still holds the 0.7 from the build.
    rig.set("Gain", 0.2f);
    rig.params->pushAutomationToHost();
    EXPECT_FLOAT_EQ(0.7f, rig.get("Gain"));
    // Entry 0 is the 0.2 that rig.set sent outside a gesture. Entry 1 is the 0.7 reported when the
    // push writes the store, which therefore happens before the gesture for Gain begins.
    EXPECT_EQ("set 0 0.700", rig.host.calls().at(1));
}

TEST_F(TamberHostParamsTest, AutomationMirrorRefillsTheBackupOnlyWhenItsSizeFits)
{
    cHostParamsRig rig;
    const int other = rig.store->create("Unrelated", Model::kTypeFloat);
    const int mirror = rig.store->create("Set_AutomationMirror", Model::kTypeString);
    // Three members against four parameters: the refill is refused with a warning and the old
    // backup stays.
    Model::appendToSet(rig.store, mirror, {other, other, other}, false); // one member short
    rig.set("Gain", 0.2f);
    setTraceFlag(true);
    rig.params->refillAutomationBackup();
    setTraceFlag(false);
    EXPECT_FLOAT_EQ(0.7f, rig.params->getAutomationBackup(0));
    EXPECT_TRUE(traced("WARNING Set_AutomationMirror: params.size() != fHostExposedParamIdToModelId.size()"));

    Model::appendToSet(rig.store, mirror, {other}, false); // which objects it holds does not matter
    // With the fourth member the sizes agree, and the refill copies the current values of the
    // exposed parameters, hence Gain's 0.2.
    rig.params->refillAutomationBackup();
    EXPECT_FLOAT_EQ(0.2f, rig.params->getAutomationBackup(0));
}

TEST_F(TamberHostParamsTest, ParameterWithoutReadoutSpecEndsTheBuildWithPartialTables)
{
    const Model::pStore store = Model::createStore(100);
    addHostExposed(store, "First", 0.3f, nullptr, "%");
    // Has neither a display format nor a host text style, which is what makes the build throw.
    // "Third" comes later in the set and is not reached.
    const int bare = addHostExposed(store, "Bare", 0.4f, nullptr, nullptr);
    addHostExposed(store, "Third", 0.5f, nullptr, "%");
    cRecordingHost host;
    cHostParamsForwarder forwarder;
    const Model::ObserverHandle handle = store->createObserverHandle(&forwarder, true, -1);
    cTamberHostParams params(store, &host);
    // Lets the forwarder pass store changes on to params, so the test can see which parameters got
    // a listener before the build stopped.
    forwarder.params = &params;
    try
    {
        params.build(handle);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Automation parameter has no readout spec: Bare", e.what());
    }
    params.bindAutomationSwitches();
    // Counts just "First", as the failing parameter is entered in some tables but not completed.
    EXPECT_EQ(1, params.getParamCount());
    EXPECT_EQ(bare, params.getModelId(1)); // names, ids and backup hold the failing parameter last
    EXPECT_FLOAT_EQ(0.4f, params.getAutomationBackup(1));
    EXPECT_EQ(-1, params.getModelId(2));
    EXPECT_STREQ("First", params.getParamName(1)); // beyond the count: the first parameter

    store->setFloat(store->find("AlwaysPushAutomationToHost"), 1.0f);
    store->setFloat(bare, 0.9f); // no listener for it
    store->setFloat(store->find("First"), 0.6f);
    EXPECT_EQ((Calls{"begin 0", "set 0 0.600", "end 0"}), host.calls());
    params.pushAutomationToHost();
    // The push stops at the count. Had it gone on to the backup's second entry, bare would be back
    // at 0.4.
    EXPECT_FLOAT_EQ(0.9f, store->getFloat(bare));
    // params is declared after the forwarder and so destroyed before it; clearing the pointer
    // keeps a late notification from reaching a dead object.
    forwarder.params = nullptr;
}

TEST_F(TamberHostParamsTest, SwitchesAreCreatedAtZeroAndExistingOnesKept)
{
    const Model::pStore store = Model::createStore(100);
    // Made before binding, so this switch already exists with 1, while the other one is missing
    // and has to be created.
    store->setFloat(store->create("AlwaysPushAutomationToHost", Model::kTypeFloat), 1.0f);
    cTamberHostParams params(store, nullptr);
    params.build(nullptr);
    params.bindAutomationSwitches();
    EXPECT_EQ(0.0f, store->getFloat(store->find("BlockAutomationFromHost")));
    EXPECT_EQ(1.0f, store->getFloat(store->find("AlwaysPushAutomationToHost")));
}

TEST_F(TamberHostParamsTest, LegacyIdsOnlyWhenTheSwitchIsExactlyOne)
{
    cHostParamsRig rig;
    EXPECT_FALSE(rig.params->isUsingLegacyAutomationParamIds()); // absent
    // Created after the rig was built: the switch is looked up when asked for, not remembered from
    // the build.
    const int id = rig.store->create("UseLegacyAutomationParamIds", Model::kTypeFloat);
    for (const auto& [value, expected] : {std::pair{1.0f, true}, std::pair{0.5f, false}, std::pair{2.0f, false}})
    {
        rig.store->setFloat(id, value);
        EXPECT_EQ(expected, rig.params->isUsingLegacyAutomationParamIds()) << value;
    }
}

TEST_F(TamberHostParamsTest, VerboseTracesNameEveryStep)
{
    // Switched on before the rig exists, because the parameter list and the switch values are
    // traced while the rig is being set up.
    setTraceFlag(true);
    cHostParamsRig rig;
    rig.params->beginEditAutomationParam(rig.gain);
    rig.set("Gain", 0.25f);
    rig.params->endEditAutomationParam(rig.gain);
    setTraceFlag(false);
    EXPECT_TRUE(traced("HostExposed parameter: 0: Gain: %.1f"));
    // A parameter with value names is listed as <options>, where one with a display format, like
    // Gain, shows the format itself.
    EXPECT_TRUE(traced("HostExposed parameter: 1: Mode: <options>"));
    EXPECT_TRUE(traced("BlockAutomationFromHost = 0; AlwaysPushAutomationToHost = 0"));
    EXPECT_TRUE(traced("beginEditAutomationParam 0 Gain"));
    EXPECT_TRUE(traced("cTamberInstance::objectChanged 0 Gain to 0.250000"));
    // The store change takes the path from objectChanged to setEditParam, which notes that the
    // gesture begun above is open.
    EXPECT_TRUE(traced("setEditParam 0 Gain to 0.250000 (is editing: Yes)"));
    EXPECT_TRUE(traced("endEditAutomationParam 0 Gain"));
}
