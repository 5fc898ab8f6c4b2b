#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "../../utilities/CommaLocale.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelPlugState.h"
#include "platform/model/ModelSets.h"
#include "ModelTestObservers.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

namespace
{

using tState = std::map<std::string, std::string>;

// A product store with a float and a string member in "Set_State".
struct PlugStateFixture : ::testing::Test
{
    Model::pStore store = Model::createStore(64);
    int attack = -1;
    int name = -1;
    int counter = -1;
    std::vector<std::string> alerts;

    void SetUp() override
    {
        resetAlertsForTesting();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            alerts.push_back(message);
            return true;
        });
        const int product = store->create("StateProductName", Model::kTypeString);
        store->setString(product, "Brindle", -1);
        counter = findOrCreateParam(store, "SetStateCounter", 0.0f, false);
        attack = findOrCreateParam(store, "Attack", 0.1f, false);
        Model::registerParam(store, true, "Shaper", "Attack", true, 0.25f);
        name = store->create("PresetName", Model::kTypeString);
        store->setString(name, "Punchy, loud", -1);
        Model::registerStringParam(store, true, "Shaper", "PresetName", "Init", true);
    }
    void TearDown() override { resetAlertsForTesting(); }

    std::string text(int id)
    {
        std::string out;
        store->getString(id, out);
        return out;
    }
};

} // namespace

TEST_F(PlugStateFixture, FloatsRoundTripBitExact)
{
    tState state{{"Other", "kept"}};
    getPlugState(store, state, "Set_State");
    EXPECT_EQ("0.100000001", state["Attack"]);
    EXPECT_EQ("Punchy, loud", state["PresetName"]);
    EXPECT_EQ("kept", state["Other"]) << "entries for other keys stay";
    EXPECT_EQ(3u, state.size());
    state.clear();

    // A member without metadata has no range to limit it: every finite float comes back.
    const int wide = store->create("Wide", Model::kTypeFloat);
    Model::addToSet(store, "State", "Wide");
    for (float value : {0.1f, 1.0f / 3.0f, 1e-38f, 123456.789f, -0.0f, 16777217.0f, 3.4028235e38f, -3.4028235e38f})
    {
        store->setFloat(wide, value);
        tState saved;
        getPlugState(store, saved, "Set_State");
        saved["StateProductName"] = "Brindle";
        store->setFloat(wide, 0.5f);
        setPlugState(store, saved, "Set_State");
        const float restored = store->getFloat(wide);
        EXPECT_EQ(0, std::memcmp(&value, &restored, sizeof value)) << saved["Wide"];
    }
}

TEST_F(PlugStateFixture, ForeignProductChangesNothing)
{
    ModelTest::cRecordingObserver observer;
    auto handle = store->createObserverHandle(&observer, true, 16);
    for (int id = 0; id < store->getObjectCount(); ++id)
        store->addListener(handle, id, id, nullptr, false);

    const tState foreign{{"StateProductName", "Other"}, {"Attack", "0.9"}, {"PresetName", "x"}};
    setPlugState(store, foreign, "Set_State");
    const tState nameless{{"Attack", "0.9"}};
    setPlugState(store, nameless, "Set_State");
    EXPECT_EQ(0u, observer.count());
    EXPECT_EQ(0.0f, store->getFloat(counter));
    EXPECT_FLOAT_EQ(0.1f, store->getFloat(attack));

    // Listed in the first row of the compatible products, it is accepted.
    const int compatible = store->create("StateCompatibleProducts", Model::kTypeString);
    store->setString(compatible, "Older,\"Other\"\nNotThisRow", -1);
    observer.clear();
    setPlugState(store, foreign, "Set_State");
    EXPECT_FLOAT_EQ(0.9f, store->getFloat(attack));
    EXPECT_EQ("x", text(name));
    EXPECT_EQ(1.0f, store->getFloat(counter));

    store->setString(compatible, "Older\nOther", -1);
    store->setFloat(attack, 0.2f);
    setPlugState(store, foreign, "Set_State");
    EXPECT_FLOAT_EQ(0.2f, store->getFloat(attack)) << "only the first row counts";
}

TEST_F(PlugStateFixture, RestoringTwiceNotifiesOnce)
{
    ModelTest::cRecordingObserver observer;
    auto handle = store->createObserverHandle(&observer, true, 16);
    store->addListener(handle, attack, 1, nullptr, false);
    store->addListener(handle, name, 2, nullptr, false);
    store->addListener(handle, counter, 3, nullptr, false);
    const tState state{{"StateProductName", "Brindle"}, {"Attack", "0.75"}, {"PresetName", "Soft"}};
    setPlugState(store, state, "Set_State");
    EXPECT_EQ((std::vector<std::pair<int, int>>{{attack, 1}, {name, 2}, {counter, 3}}), observer.received())
        << "members in set order, the counter last";
    observer.clear();
    setPlugState(store, state, "Set_State");
    EXPECT_EQ((std::vector<std::pair<int, int>>{{counter, 3}}), observer.received());
    EXPECT_EQ(2.0f, store->getFloat(counter));
}

TEST_F(PlugStateFixture, MissingMembersGetTheirDefaults)
{
    const tState bare{{"StateProductName", "Brindle"}};
    setPlugState(store, bare, "Set_State");
    EXPECT_EQ(0.25f, store->getFloat(attack)) << "metadata default";
    EXPECT_EQ("Init", text(name));
    EXPECT_TRUE(alerts.empty());

    // A "Default" attribute wins; one that disagrees with the metadata is reported.
    Model::createFloatAttribute(store, "Attack", "Default", 0.5f);
    Model::createStringAttribute(store, "PresetName", "Default", "Init");
    setPlugState(store, bare, "Set_State");
    EXPECT_EQ(0.5f, store->getFloat(attack));
    ASSERT_EQ(1u, alerts.size());
    EXPECT_THAT(alerts[0], ::testing::HasSubstr("setPlugState: mismatching default: Attack"));

    // Without metadata or attribute the member is reported and zeroed.
    const int loose = store->create("Loose", Model::kTypeFloat);
    store->setFloat(loose, 0.7f);
    Model::addToSet(store, "State", "Loose");
    alerts.clear();
    setPlugState(store, bare, "Set_State");
    EXPECT_EQ(0.0f, store->getFloat(loose));
    ASSERT_EQ(2u, alerts.size());
    EXPECT_THAT(alerts[1], ::testing::HasSubstr("setPlugState: no default: Loose"));
}

TEST_F(PlugStateFixture, MissingObjectsThrow)
{
    tState state;
    EXPECT_THROW(getPlugState(store, state, "Set_Nothing"), std::runtime_error);
    EXPECT_THROW(setPlugState(store, {{"StateProductName", "Brindle"}}, "Set_Nothing"), std::runtime_error);
    auto bare = Model::createStore(16);
    const int product = bare->create("StateProductName", Model::kTypeString);
    bare->setString(product, "Brindle", -1);
    bare->create("Set_State", Model::kTypeString);
    try
    {
        setPlugState(bare, {{"StateProductName", "Brindle"}}, "Set_State");
        FAIL() << "expected a throw";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("No such model param: SetStateCounter", e.what());
    }
}

// A state saved where the decimal point is '.' restores bit for bit under a comma locale, and one
// saved there still writes '.', so a project moves between users of any locale.
TEST_F(PlugStateFixture, StatesCrossLocalesBitExact)
{
    tState savedInC;
    store->setFloat(attack, 0.8f);
    getPlugState(store, savedInC, "Set_State");
    savedInC["StateProductName"] = "Brindle";

    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    store->setFloat(attack, 0.5f);
    setPlugState(store, savedInC, "Set_State");
    EXPECT_EQ(0.8f, store->getFloat(attack));

    tState savedInComma;
    getPlugState(store, savedInComma, "Set_State");
    EXPECT_EQ("0.800000012", savedInComma["Attack"]);
}

// Whatever a script wrote as a "Default" attribute or a metadata default, a member the state lacks gets a finite
// value: a default that is no finite number counts as none.
TEST_F(PlugStateFixture, MissingMembersNeverGetADefaultThatIsNoFiniteNumber)
{
    const int loud = store->create("Loud", Model::kTypeFloat);
    Model::addToSet(store, "State", "Loud");
    Model::createStringAttribute(store, "Loud", "meta", "{ 1e39, 0, 0, 10, 0.5 }"); // reads as infinity
    const int attackDefault = Model::createFloatAttribute(store, "Attack", "Default", 0.0f);
    const int looseDefault = Model::createFloatAttribute(store, "Loose", "Default", 0.0f); // no metadata
    const int loose = store->create("Loose", Model::kTypeFloat);
    Model::addToSet(store, "State", "Loose");
    for (const float attribute : {std::nanf(""), INFINITY, -INFINITY})
    {
        SCOPED_TRACE(attribute);
        store->setFloat(attackDefault, attribute);
        store->setFloat(looseDefault, attribute);
        store->setFloat(attack, 0.9f);
        store->setFloat(loud, 0.9f);
        store->setFloat(loose, 0.9f);
        alerts.clear();
        std::vector<std::string> logged;
        setTraceCallback([](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                         &logged);
        setPlugState(store, {{"StateProductName", "Brindle"}}, "Set_State");
        setTraceCallback(nullptr, nullptr);
        EXPECT_EQ(0.25f, store->getFloat(attack)) << "the metadata's default stands in";
        EXPECT_EQ(0.0f, store->getFloat(loud)) << "refused like a missing default";
        EXPECT_EQ(0.0f, store->getFloat(loose));
        EXPECT_EQ(std::vector<std::string>{"setPlugState: no default: Loose"}, alerts);
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
            return line.find("setPlugState: Attack.Default is no finite number") != std::string::npos;
        }));
    }
}

// A blob from outside may carry any text for a float member: what reaches the store is always a
// finite number inside the member's range, and each correction is written to the log.
TEST_F(PlugStateFixture, HostileFloatTextsAreLimitedOrKeptAndLogged)
{
    const int depth = store->create("Depth", Model::kTypeFloat);
    Model::createStringAttribute(store, "Depth", "meta", Model::makeFloatMetaRange("%.2f", -12.0f, 0.0f, 12.0f, 0.0f).c_str());
    Model::addToSet(store, "State", "Depth");
    struct Case
    {
        const char* text;
        float expected; // the value before the restore is 3
        const char* logged;
    };
    const Case cases[] = {
        {"nan", 3.0f, "not a number"},            {"-nan", 3.0f, "not a number"},
        {"inf", 3.0f, "not a number"},            {"-inf", 3.0f, "not a number"},
        {"1e400", 3.0f, "no finite number"},      {"1e999", 3.0f, "no finite number"},
        {"1e30", 12.0f, "out of range"},          {"1e39", 12.0f, "out of range"},
        {"-1e39", -12.0f, "out of range"},        {"-70", -12.0f, "out of range"},
        {"12.5", 12.0f, "out of range"},          {"abc", 3.0f, "not a number"},
        {"", 3.0f, "not a number"},               {"0,75", 3.0f, "not a number"},
        {"0x10", 3.0f, "not a number"},           {" 1", 3.0f, "not a number"},
        {"1 ", 3.0f, "not a number"},             {"2dB", 3.0f, "not a number"},
        {"-7", -7.0f, nullptr},                   {"12", 12.0f, nullptr},
        {"+1.5e0", 1.5f, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        store->setFloat(depth, 3.0f);
        std::vector<std::string> logged;
        setTraceCallback([](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                         &logged);
        store->setFloat(attack, 0.5f);
        const cPlugStateResult result =
            setPlugState(store, {{"StateProductName", "Brindle"}, {"Attack", "0.75"}, {"Depth", c.text}}, "Set_State");
        setTraceCallback(nullptr, nullptr);
        EXPECT_EQ(c.expected, store->getFloat(depth));
        EXPECT_TRUE(result.applied);
        EXPECT_EQ(0.75f, store->getFloat(attack)) << "the other members are applied";
        // The call names the members it refused: those whose value it kept.
        const bool kept = c.logged != nullptr && std::string(c.logged) != "out of range";
        EXPECT_EQ(kept ? std::vector<std::string>{"Depth"} : std::vector<std::string>{}, result.refused);
        const bool found = std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find("setPlugState: Depth = ") != std::string::npos;
        });
        if (c.logged == nullptr)
        {
            EXPECT_FALSE(found);
            continue;
        }
        const bool named = std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(std::string("setPlugState: Depth = ") + c.text + " is " + c.logged) != std::string::npos;
        });
        EXPECT_TRUE(named);
    }
}

// Asked to apply whole, a state with a refused member or, when asked, a missing one changes nothing.
TEST_F(PlugStateFixture, AWholeStateAppliesEntirelyOrNotAtAll)
{
    store->setFloat(attack, 0.5f);
    const tState bad{{"StateProductName", "Brindle"}, {"Attack", "0,75"}, {"PresetName", "x"}};
    cPlugStateResult result = setPlugState(store, bad, "Set_State", ePlugStateRule::kWhole);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ(std::vector<std::string>{"Attack"}, result.refused);
    EXPECT_EQ(0.5f, store->getFloat(attack));
    EXPECT_EQ("Punchy, loud", text(name)) << "no other member is written either";
    EXPECT_EQ(0.0f, store->getFloat(counter));

    // Complete: a member the map lacks refuses it under the strictest rule, resets it under the others.
    const tState lacking{{"StateProductName", "Brindle"}, {"Attack", "0.75"}};
    result = setPlugState(store, lacking, "Set_State", ePlugStateRule::kWholeAndComplete);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ(std::vector<std::string>{"PresetName"}, result.missing);
    EXPECT_EQ(0.5f, store->getFloat(attack));
    EXPECT_EQ(0.0f, store->getFloat(counter));
    result = setPlugState(store, lacking, "Set_State", ePlugStateRule::kWhole);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(0.75f, store->getFloat(attack));
    EXPECT_EQ("Init", text(name));
    EXPECT_EQ(1.0f, store->getFloat(counter));
}

// The host saves and restores on its own thread while a graph made under claims is replaced on another: members
// the ending claims free may vanish from a state, but every name written or looked up is a whole name some member
// had (the text of a freed name is gone with it, so it must have been copied while it was there), never the "" of a
// freed id.
TEST_F(PlugStateFixture, ConcurrentSaveAndRestoreWhileClaimedMembersAreFreed)
{
    const int set = store->find("Set_State");
    std::atomic<bool> replacing{true};
    int rounds = 0;
    std::thread graphs([&] {
        for (; rounds < 3000; ++rounds)
        {
            Model::ObjectClaims claims = store->createObjectClaims();
            const Model::cScopedObjectClaims scope(store, claims);
            for (int k = 0; k < 4; ++k)
            {
                const std::string key = "GraphBlock_Round" + std::to_string(rounds) + "_Parameter" + std::to_string(k);
                Model::appendToSet(store, set, {findOrCreateParam(store, key.c_str(), 0.5f, false)}, true);
            }
        }
        replacing.store(false);
    });
    const auto plausible = [](const std::string& key) {
        if (key == "Attack" || key == "PresetName" || key == "StateProductName")
            return true;
        size_t round = 0, parameter = 0;
        return std::sscanf(key.c_str(), "GraphBlock_Round%zu_Parameter%zu", &round, &parameter) == 2 &&
               key == "GraphBlock_Round" + std::to_string(round) + "_Parameter" + std::to_string(parameter);
    };
    int saves = 0;
    int applied = 0;
    int wrong = 0;
    while (replacing.load() || saves < 50)
    {
        tState saved;
        getPlugState(store, saved, "Set_State");
        for (const auto& [key, value] : saved)
            wrong += plausible(key) ? 0 : 1;
        saved["StateProductName"] = "Brindle";
        const cPlugStateResult restored = setPlugState(store, saved, "Set_State");
        applied += restored.applied ? 1 : 0;
        for (const std::string& key : restored.missing)
            wrong += plausible(key) ? 0 : 1;
        ++saves;
    }
    graphs.join();
    EXPECT_EQ(wrong, 0) << "names in " << saves << " saves while " << rounds << " graphs were replaced";
    EXPECT_EQ(applied, saves);
    tState after;
    getPlugState(store, after, "Set_State");
    EXPECT_EQ(after, (tState{{"Attack", "0.100000001"}, {"PresetName", "Punchy, loud"}}));
}

namespace
{

// A graph made under claims has added its parameter "GraphGain" (0.5) to "Set_State" after the fixture's members.
// When the trace shows a line holding `trigger`, the graph's claims end (as when the engine replaces the graph on
// another thread at that moment) and a new object "Other" (7) is made, which takes the id a freed member leaves.
struct PlugStateGraphFixture : PlugStateFixture
{
    Model::ObjectClaims graph;
    int graphGain = -1;
    std::string trigger;
    bool ended = false;

    void SetUp() override
    {
        PlugStateFixture::SetUp();
        alerts.clear();
        trigger.clear();
        ended = false;
        graph = store->createObjectClaims();
        {
            const Model::cScopedObjectClaims scope(store, graph);
            graphGain = findOrCreateParam(store, "GraphGain", 0.5f, false);
        }
        Model::appendToSet(store, store->find("Set_State"), {graphGain}, true);
        const std::vector<std::string> watch{"Attack"};
        store->setMonitor(true, &watch);
        setTraceCallback(&PlugStateGraphFixture::onLine, this);
    }
    void TearDown() override
    {
        setTraceCallback(nullptr, nullptr);
        store->setMonitor(false, nullptr);
        PlugStateFixture::TearDown();
    }

    static void onLine(const char* line, void* context)
    {
        auto& self = *static_cast<PlugStateGraphFixture*>(context);
        if (self.ended || self.trigger.empty() || std::strstr(line, self.trigger.c_str()) == nullptr)
            return;
        self.ended = true;
        self.graph.reset();
        self.store->setFloat(self.store->create("Other", Model::kTypeFloat), 7.0f);
    }
    float valueOf(const char* object) { return store->getFloat(Model::getIdOrThrow(store, object)); }
};

} // namespace

// The host saves while the graph is replaced: a member the ending claims free while the save reads the set is either
// saved as it was, or not at all; never under the "" of a freed id, nor as the object that took its id.
TEST_F(PlugStateGraphFixture, ASaveWhileAMemberIsFreedHoldsOnlyMembers)
{
    trigger = "Model Monitor get:  Attack"; // reading the first member's value
    tState saved;
    getPlugState(store, saved, "Set_State");
    ASSERT_TRUE(ended);
    EXPECT_EQ(7.0f, valueOf("Other"));
    EXPECT_EQ(0u, saved.count("")) << "a freed id's empty name";
    EXPECT_EQ(0u, saved.count("Other")) << "the object that took a freed member's id is no member";
    EXPECT_EQ("0.100000001", saved["Attack"]);
    EXPECT_EQ("Punchy, loud", saved["PresetName"]);
    if (saved.count("GraphGain") != 0)
        EXPECT_EQ("0.5", saved["GraphGain"]);
}

// The host loads a state (one an older build saved with a "" entry) while the graph is replaced, at the moment the
// members' values are read and at the moment the first member is written: the object that took a freed member's id
// keeps its value, and a member gone meanwhile neither counts as missing nor raises an alert.
TEST_F(PlugStateGraphFixture, ARestoreWhileAMemberIsFreedWritesOnlyMembers)
{
    const struct
    {
        const char* attack;
        const char* trigger;
        float restoredAttack;
    } cases[] = {
        {"5", "setPlugState: Attack = 5 is out of range", 1.0f}, // while the values are read
        {"0.25", "Model Monitor set:  Attack", 0.25f},           // while they are written
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.trigger);
        TearDown();
        store = Model::createStore(64);
        SetUp();
        trigger = c.trigger;
        const tState state{{"StateProductName", "Brindle"},
                           {"Attack", c.attack},
                           {"PresetName", "Tight"},
                           {"GraphGain", "0.75"},
                           {"", "0"}};
        const cPlugStateResult result = setPlugState(store, state, "Set_State");
        ASSERT_TRUE(ended);
        EXPECT_TRUE(result.applied);
        EXPECT_EQ(std::vector<std::string>{}, result.missing);
        EXPECT_TRUE(result.refused.empty());
        EXPECT_EQ(std::vector<std::string>{}, alerts);
        EXPECT_EQ(7.0f, valueOf("Other"));
        EXPECT_EQ(c.restoredAttack, valueOf("Attack"));
        EXPECT_EQ("Tight", text(name));
        EXPECT_EQ(1.0f, store->getFloat(counter));
    }
}
