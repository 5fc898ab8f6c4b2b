#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../globals/TamberGlobalsFixture.h"
#include "TamberHostParamsTestSupport.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/instance/TamberInstanceState.h"

namespace
{

// A host-parameter rig whose store also carries the instance's state objects: "Set_State" with the product
// name, "Gain" and "Label", and the restore counter.
struct cStateRig : cHostParamsRig
{
    cStateRig()
    {
        store->setString(store->create("StateProductName", Model::kTypeString), "Brindle", -1);
        Model::registerStringParam(store, false, "", "StateProductName", "Brindle", false);
        Model::registerParam(store, false, "", "Gain", false, 0.5f);
        store->setString(store->create("Label", Model::kTypeString), "kick", -1);
        Model::registerStringParam(store, false, "", "Label", "none", false);
        for (const char* member : {"StateProductName", "Gain", "Label"})
            Model::addToSet(store, "State", member);
        store->create("SetStateCounter", Model::kTypeFloat);
    }
    float counter() { return get("SetStateCounter"); }
    cInstanceStateGuard guard;
};

// Waits up to a second for flag; true when it was set.
bool stateWaitFor(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 1000 && !flag.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// A direct listener that runs a hook while a state is being applied (from inside the named lock).
struct cHookObserver : Model::iObserver
{
    void objectChanged(int, int) override
    {
        if (hook)
            hook();
    }
    std::function<void()> hook;
};

} // namespace

class TamberInstanceStateTest : public TamberGlobalsFixture
{
protected:
    /** True when a captured trace line contains text. */
    bool traced(const std::string& text) { return capture.anyContains(text); }
};

TEST_F(TamberInstanceStateTest, GetStateAddsSetMembersAndKeepsOtherEntries)
{
    cStateRig rig;
    rig.set("Gain", 0.1f);
    PlugWrap::tPlugState state{{"Foreign", "keep me"}, {"Gain", "old"}};
    getInstanceState(rig.store, rig.guard, rig.params.get(), state);
    EXPECT_EQ("keep me", state["Foreign"]);
    EXPECT_EQ("0.100000001", state["Gain"]);
    EXPECT_EQ("kick", state["Label"]);
    EXPECT_EQ("Brindle", state["StateProductName"]);
    EXPECT_EQ(4u, state.size());
}

TEST_F(TamberInstanceStateTest, RoundTripRestoresValuesAndCountsTheRestore)
{
    cStateRig rig;
    rig.set("Gain", 0.123456789f);
    PlugWrap::tPlugState saved;
    getInstanceState(rig.store, rig.guard, rig.params.get(), saved);

    rig.set("Gain", 0.9f);
    rig.store->setString(rig.store->find("Label"), "snare", -1);
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), saved);
    EXPECT_EQ(0.123456789f, rig.get("Gain")); // bit-exact through "%.9g"
    std::string label;
    rig.store->getString(rig.store->find("Label"), label);
    EXPECT_EQ("kick", label);
    EXPECT_EQ(1.0f, rig.counter());

    saved.erase("Label"); // a member missing from the map returns to its default
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), saved);
    rig.store->getString(rig.store->find("Label"), label);
    EXPECT_EQ("none", label);
    EXPECT_EQ(2.0f, rig.counter());
}

TEST_F(TamberInstanceStateTest, ForeignOrNamelessStatesChangeNothingButStillRefillTheBackup)
{
    cStateRig rig;
    const int mirror = rig.store->create("Set_AutomationMirror", Model::kTypeString);
    Model::appendToSet(rig.store, mirror, {rig.gain, rig.mode, rig.pan, rig.solo}, false);
    rig.set("Gain", 0.25f); // changed after boot, outside any state
    const PlugWrap::tPlugState foreign{{"StateProductName", "Other"}, {"Gain", "0.9"}};
    const PlugWrap::tPlugState nameless{{"Gain", "0.9"}};
    for (const PlugWrap::tPlugState& state : {foreign, nameless})
    {
        setTraceFlag(true);
        setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), state);
        setTraceFlag(false);
        EXPECT_FLOAT_EQ(0.25f, rig.get("Gain"));
        EXPECT_EQ(0.0f, rig.counter());
        EXPECT_FLOAT_EQ(0.25f, rig.params->getAutomationBackup(0));
        EXPECT_TRUE(traced("Got incompatible state"));
        capture.clear();
    }
}

// A state the instance refuses whole (another product's, or one naming none) leaves the settings as they were, and
// the log says so whatever the verbose switch: the user learns why a project's settings did not come back.
TEST_F(TamberInstanceStateTest, ARefusedStateIsLoggedWhateverTheVerboseSwitch)
{
    struct
    {
        PlugWrap::tPlugState state;
        const char* reason;
    } const cases[] = {
        {{{"StateProductName", "Other"}, {"Gain", "0.9"}}, "of another product (Other)"},
        {{{"Gain", "0.9"}}, "names no product"},
    };
    cStateRig rig;
    rig.set("Gain", 0.25f);
    setTraceFlag(false);
    for (const auto& c : cases)
    {
        capture.clear();
        setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), c.state);
        EXPECT_FLOAT_EQ(0.25f, rig.get("Gain")) << c.reason;
        EXPECT_EQ(0.0f, rig.counter()) << c.reason;
        EXPECT_TRUE(traced(c.reason)) << c.reason;
        EXPECT_TRUE(traced("the current settings are kept")) << c.reason;
    }
}

// Builds before number texts were written in the C locale saved a macro under a comma-decimal locale as
// "0,800000012", and read it back there: such a project must still bring back its sound, not keep the defaults.
TEST_F(TamberInstanceStateTest, AStateSavedWithDecimalCommasByEarlierBuildsRestores)
{
    cStateRig rig;
    Model::addToSet(rig.store, "State", "Mode");
    struct
    {
        const char* name;
        const char* text;
        float restored;
    } const cases[] = {
        {"Gain", "0,800000012", 0.800000012f},
        {"Gain", "1,5e-05", 1.5e-05f},
        {"Gain", "7,5", 1.0f},                 // still limited to the host's range
        {"Mode", "0,333333343", 1.0f / 3.0f},  // still a step of its choice
        {"Mode", "0,3", 1.0f / 3.0f},
    };
    for (const auto& c : cases)
    {
        rig.set(c.name, 0.0f);
        setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(),
                         {{"StateProductName", "Brindle"}, {c.name, c.text}});
        EXPECT_FLOAT_EQ(c.restored, rig.get(c.name)) << c.name << " = " << c.text;
    }
    // Text that is no number in either form keeps the value.
    for (const char* text : {"0,5,5", "0.5,5", ",", "1,5 dB", "0x1,8"})
    {
        rig.set("Gain", 0.25f);
        setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(),
                         {{"StateProductName", "Brindle"}, {"Gain", text}});
        EXPECT_FLOAT_EQ(0.25f, rig.get("Gain")) << text;
    }
}

TEST_F(TamberInstanceStateTest, CompatibleProductsAreAccepted)
{
    cStateRig rig;
    rig.store->setString(rig.store->create("StateCompatibleProducts", Model::kTypeString), "Older,Brindle Lite", -1);
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(),
                     {{"StateProductName", "Brindle Lite"}, {"Gain", "0.75"}});
    EXPECT_FLOAT_EQ(0.75f, rig.get("Gain"));
    EXPECT_EQ(1.0f, rig.counter());
}

// A choice ("Mode", four steps A to D at 0, 1/3, 2/3 and 1) restored from a value between its steps goes to the
// nearest step, as the host's choice parameter would send it: the host shows the choice the laws play. A step as a
// float prints it is kept as it is.
TEST_F(TamberInstanceStateTest, AChoiceBetweenItsStepsIsRestoredAtTheNearest)
{
    cStateRig rig;
    Model::addToSet(rig.store, "State", "Mode");
    struct
    {
        const char* text;
        float restored;
    } const cases[] = {{"0.3", 1.0f / 3.0f}, {"0.6", 2.0f / 3.0f}, {"0.9", 1.0f}, {"0.1", 0.0f},
                       {"0.333333343", 0.333333343f}, {"1", 1.0f}};
    for (const auto& c : cases)
    {
        setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(),
                         {{"StateProductName", "Brindle"}, {"Mode", c.text}});
        EXPECT_FLOAT_EQ(c.restored, rig.get("Mode")) << c.text;
    }
    // A continuous parameter keeps whatever lies in its range.
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(),
                     {{"StateProductName", "Brindle"}, {"Gain", "0.3"}});
    EXPECT_FLOAT_EQ(0.3f, rig.get("Gain"));
}

TEST_F(TamberInstanceStateTest, BackupFollowsTheAppliedStateOnlyWhenTheMirrorFits)
{
    cStateRig rig;
    const int mirror = rig.store->create("Set_AutomationMirror", Model::kTypeString);
    Model::appendToSet(rig.store, mirror, {rig.gain, rig.mode, rig.pan}, false); // one short
    const PlugWrap::tPlugState state{{"StateProductName", "Brindle"}, {"Gain", "0.3"}};
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), state);
    EXPECT_FLOAT_EQ(0.3f, rig.get("Gain"));
    EXPECT_FLOAT_EQ(0.7f, rig.params->getAutomationBackup(0)); // unchanged since boot

    Model::appendToSet(rig.store, mirror, {rig.solo}, false);
    setInstanceState(rig.store, rig.guard, getTamberGlobals(), rig.params.get(), state);
    EXPECT_FLOAT_EQ(0.3f, rig.params->getAutomationBackup(0));
    rig.set("Gain", 0.8f);
    rig.params->pushAutomationToHost();
    EXPECT_FLOAT_EQ(0.3f, rig.get("Gain"));
}

// A preset a script applies under a whole rule: host values are held to what the host shows as in a host's
// restore, the backup becomes the preset's, and a host value that is no finite number refuses the preset whole
// (a host's restore keeps that member and applies the rest).
TEST_F(TamberInstanceStateTest, AScriptsPresetIsLimitedAsARestoreAndRefusedWholeForANonFiniteHostValue)
{
    cStateRig rig;
    Model::addToSet(rig.store, "State", "Mode");
    const int mirror = rig.store->create("Set_AutomationMirror", Model::kTypeString);
    Model::appendToSet(rig.store, mirror, {rig.gain, rig.mode, rig.pan, rig.solo}, false);
    const pTamberGlobals services = getTamberGlobals();

    const cPlugStateResult applied = applyInstanceState(
        rig.store, rig.guard, services, rig.params.get(),
        {{"StateProductName", "Brindle"}, {"Gain", "0.3"}, {"Mode", "0.6"}, {"Label", "snare"}}, ePlugStateRule::kWhole);
    EXPECT_TRUE(applied.applied);
    EXPECT_FLOAT_EQ(0.3f, rig.get("Gain"));
    EXPECT_FLOAT_EQ(2.0f / 3.0f, rig.get("Mode")) << "a choice between its steps goes to the nearest";
    EXPECT_FLOAT_EQ(0.3f, rig.params->getAutomationBackup(0));
    EXPECT_FLOAT_EQ(2.0f / 3.0f, rig.params->getAutomationBackup(1));
    EXPECT_EQ(1.0f, rig.counter());

    for (const char* text : {"1e999", "-1e999"})
    {
        const cPlugStateResult refused = applyInstanceState(
            rig.store, rig.guard, services, rig.params.get(),
            {{"StateProductName", "Brindle"}, {"Gain", text}, {"Label", "tom"}}, ePlugStateRule::kWhole);
        EXPECT_FALSE(refused.applied) << text;
        ASSERT_EQ(1u, refused.refused.size()) << text;
        EXPECT_EQ("Gain", refused.refused.front()) << text;
        EXPECT_FLOAT_EQ(0.3f, rig.get("Gain")) << text;
        std::string label;
        rig.store->getString(rig.store->find("Label"), label);
        EXPECT_EQ("snare", label) << text << ": nothing half applied";
        EXPECT_EQ(1.0f, rig.counter()) << text;
    }
}

TEST_F(TamberInstanceStateTest, NamedLockIsReleasedWhenApplyingThrows)
{
    // Without the restore counter the apply throws before any member is set.
    const pTamberGlobals services = getTamberGlobals(); // one registry of named mutexes for the whole test
    const Model::pStore store = Model::createStore(100);
    store->setString(store->create("StateProductName", Model::kTypeString), "Brindle", -1);
    store->create("Gain", Model::kTypeFloat);
    Model::addToSet(store, "State", "StateProductName");
    Model::addToSet(store, "State", "Gain");
    const PlugWrap::tPlugState state{{"StateProductName", "Brindle"}, {"Gain", "0.2"}};
    cInstanceStateGuard guard;
    EXPECT_THROW(setInstanceState(store, guard, services, nullptr, state), std::runtime_error);
    EXPECT_FLOAT_EQ(0.0f, store->getFloat(store->find("Gain"))) << "nothing half applied";

    const std::string name = "SetState" + std::to_string(static_cast<int>(store->getFloat(store->find("InstanceId"))));
    bool taken = false;
    std::thread other([&] { taken = services->lockMutex(name, true) != nullptr; });
    other.join();
    EXPECT_TRUE(taken);
}

TEST_F(TamberInstanceStateTest, ConcurrentStatesOnOneInstanceSerialise)
{
    cStateRig rig;
    const pTamberGlobals services = getTamberGlobals();
    cHookObserver hook;
    const Model::ObserverHandle handle = rig.store->createObserverHandle(&hook, true, -1);
    const int labelId = rig.store->find("Label");
    rig.store->addListener(handle, labelId, 0, nullptr, true);

    std::atomic<bool> firstInside{false}, secondStarted{false}, overlap{false};
    std::atomic<int> inside{0};
    hook.hook = [&] {
        if (inside.fetch_add(1) != 0)
            overlap = true;
        if (!firstInside.exchange(true))
        {
            // The first apply stays inside the lock until the second one is knocking.
            stateWaitFor(secondStarted);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        inside.fetch_sub(1);
    };
    std::thread first([&] {
        setInstanceState(rig.store, rig.guard, services, rig.params.get(),
                         {{"StateProductName", "Brindle"}, {"Label", "a"}});
    });
    ASSERT_TRUE(stateWaitFor(firstInside));
    std::thread second([&] {
        secondStarted = true;
        setInstanceState(rig.store, rig.guard, services, rig.params.get(),
                         {{"StateProductName", "Brindle"}, {"Label", "b"}});
    });
    first.join();
    second.join();
    hook.hook = nullptr;
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(2.0f, rig.counter());
    std::string label;
    rig.store->getString(labelId, label);
    EXPECT_EQ("b", label);
}

// A host that saves while a restore or a script's preset is being applied (from another thread, or from inside a
// call the apply makes to it) must get one whole state, not the new "Gain" with the old "Label": the save gives the
// state from before the apply, without waiting for the apply (which may be calling that host) to end. Once the apply
// has ended a save gives the applied state.
TEST_F(TamberInstanceStateTest, ASaveWhileAStateIsAppliedGivesTheWholeStateBeforeIt)
{
    for (const bool fromAnotherThread : {false, true})
    {
        SCOPED_TRACE(fromAnotherThread ? "a save on another thread" : "a save from inside the apply");
        cStateRig rig;
        const pTamberGlobals services = getTamberGlobals();
        rig.set("Gain", 0.25f);
        cHookObserver hook;
        const Model::ObserverHandle handle = rig.store->createObserverHandle(&hook, true, -1);
        rig.store->addListener(handle, rig.gain, 0, nullptr, true);

        // "Gain" is written before "Label": the hook saves after the first and before the second.
        PlugWrap::tPlugState during;
        std::atomic<bool> saved{false};
        bool waitedForNothing = true;
        hook.hook = [&] {
            if (!during.empty())
                return;
            if (!fromAnotherThread)
            {
                getInstanceState(rig.store, rig.guard, rig.params.get(), during);
                return;
            }
            std::thread host([&] {
                getInstanceState(rig.store, rig.guard, rig.params.get(), during);
                saved = true;
            });
            waitedForNothing = stateWaitFor(saved);
            host.join();
        };
        setInstanceState(rig.store, rig.guard, services, rig.params.get(),
                         {{"StateProductName", "Brindle"}, {"Gain", "0.75"}, {"Label", "snare"}});
        hook.hook = nullptr;

        EXPECT_TRUE(waitedForNothing) << "the save waited for the apply";
        EXPECT_EQ("0.25", during["Gain"]);
        EXPECT_EQ("kick", during["Label"]);
        PlugWrap::tPlugState after;
        getInstanceState(rig.store, rig.guard, rig.params.get(), after);
        EXPECT_EQ("0.75", after["Gain"]);
        EXPECT_EQ("snare", after["Label"]);
    }
}

TEST_F(TamberInstanceStateTest, ConcurrentStatesOnTwoInstancesDoNotWaitForEachOther)
{
    cStateRig one, two;
    const pTamberGlobals services = getTamberGlobals();
    cHookObserver hookOne, hookTwo;
    const Model::ObserverHandle handleOne = one.store->createObserverHandle(&hookOne, true, -1);
    const Model::ObserverHandle handleTwo = two.store->createObserverHandle(&hookTwo, true, -1);
    one.store->addListener(handleOne, one.store->find("Label"), 0, nullptr, true);
    two.store->addListener(handleTwo, two.store->find("Label"), 0, nullptr, true);

    // Each apply waits, inside its own lock, until the other one is inside too: only possible without a shared
    // lock; otherwise both time out and report it.
    std::atomic<bool> oneInside{false}, twoInside{false}, sawOther1{false}, sawOther2{false};
    hookOne.hook = [&] {
        oneInside = true;
        sawOther1 = stateWaitFor(twoInside);
    };
    hookTwo.hook = [&] {
        twoInside = true;
        sawOther2 = stateWaitFor(oneInside);
    };
    const PlugWrap::tPlugState state{{"StateProductName", "Brindle"}, {"Label", "x"}};
    std::thread a([&] { setInstanceState(one.store, one.guard, services, one.params.get(), state); });
    std::thread b([&] { setInstanceState(two.store, two.guard, services, two.params.get(), state); });
    a.join();
    b.join();
    hookOne.hook = nullptr;
    hookTwo.hook = nullptr;
    EXPECT_TRUE(sawOther1.load());
    EXPECT_TRUE(sawOther2.load());
}

TEST_F(TamberInstanceStateTest, ConcurrentHostAutomationWhileStatesAreSavedAndApplied)
{
    cStateRig rig;
    const pTamberGlobals services = getTamberGlobals();
    Model::addToSet(rig.store, "State", "Pan");
    const int mirror = rig.store->create("Set_AutomationMirror", Model::kTypeString);
    Model::appendToSet(rig.store, mirror, {rig.gain, rig.mode, rig.pan, rig.solo}, false);
    rig.set("AlwaysPushAutomationToHost", 1.0f);

    std::atomic<bool> stop{false};
    std::thread hostThread([&] {
        for (int i = 0; !stop.load(); ++i)
        {
            rig.params->setParam(i % 4, static_cast<float>(i % 100) / 100.0f);
            rig.params->getParam(i % 4);
            rig.params->getParamAsText(i % 4, 0.5f);
        }
    });
    std::thread scriptThread([&] {
        for (int i = 0; i < 200; ++i)
        {
            rig.params->beginEditAutomationParam(rig.pan);
            rig.params->setEditAutomationParam(rig.pan, 0.5f);
            rig.params->endEditAutomationParam(rig.pan);
            rig.params->pushAutomationToHost();
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        PlugWrap::tPlugState state;
        getInstanceState(rig.store, rig.guard, rig.params.get(), state);
        state["Gain"] = std::to_string((i % 10) / 10.0);
        state["Pan"] = std::to_string((i % 7) / 7.0);
        setInstanceState(rig.store, rig.guard, services, rig.params.get(), state);
    }
    scriptThread.join();
    stop = true;
    hostThread.join();
    EXPECT_EQ(200.0f, rig.counter());
    EXPECT_FALSE(rig.host.calls().empty());
}
