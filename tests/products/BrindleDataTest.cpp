// Brindle's product data (products/brindle/) as an instance boots it: the store
// filled from "Params.csv", "Boot.lua" run on a Lua-with-model connection, the
// engine built by "AudioBoot.lua" on the layouts of "BusesLayout.lua". Checks
// what hosts and saved states rely on, and the chain's bypass and output level
// against closed forms.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../tamber/engine/TamberAudioEngineTestSupport.h"
#include "BrindleProductFiles.h"
#include "platform/PlugWrap/BusesLayout.h"
#include "platform/dsp/Latency.h"
#include "platform/dynamics/ShaperFXAutomationMap.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "tamber/globals/TamberGlobalsParams.h"

namespace
{

using namespace EngineTest;

/** The store capacity an instance takes from "MaxModelObjects.txt": the whole text as a decimal, else 10000. */
int storeCapacity()
{
    const std::string text = readBrindleProductFile("MaxModelObjects.txt");
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    return (end != text.c_str() && *end == 0 && errno == 0) ? static_cast<int>(value) : 10000;
}

/** The ten macro names in the macro block's order. */
std::vector<std::string> macroNames()
{
    std::vector<std::string> names;
    for (const cShaperFXKey& key : kShaperFXMacroKeys)
        names.emplace_back(key.name);
    return names;
}

/** The readout codes hosts can be given as "HostTextStyle". */
const std::set<std::string> kHostTextStyles = {"%",   "+-%", "sdb", "kdb", "lhz", "swi", "pan",
                                               "st",  "eqg", "eqq", "idb", "rdb", "tdb", "hms"};

class BrindleDataTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        freshStore();
    }

    void TearDown() override
    {
        lua.reset();
        EngineFixture::TearDown();
    }

    /** A new, empty instance: a store filled from "Params.csv", no engine, no Lua. */
    void freshStore()
    {
        engine.reset();
        lua.reset();
        capacity = storeCapacity();
        store = Model::createStore(capacity);
        observerHandle = store->createObserverHandle(nullptr, false, -1);
        paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
        const std::string params = readBrindleProductFile("Params.csv");
        fillStoreFromParamTable(store, params.data(), params.size());
        environment->fLayouts = parseBusLayouts(readBrindleProductFile("BusesLayout.lua"), "BusesLayout.lua");
    }

    /** Runs "Boot.lua" on the instance's own kind of connection. The script INCLUDEs "BrindleLayout.lua", which an
        instance finds in its "app" folder; this connection has none, so INCLUDE reads the product's file here. */
    void runBootScript()
    {
        lua = createLuaWithModelConnection(store, nullptr, nullptr, {}, true);
        lua->doString("function INCLUDE(file) assert(file == 'BrindleLayout.lua', file) return assert(loadstring([==[" +
                          readBrindleProductFile("BrindleLayout.lua") + "]==]))() end",
                      "", "luaErrorFunc");
        lua->doString(readBrindleProductFile("Boot.lua"), "", "luaErrorFunc");
    }

    /** The whole boot: parameter table (filled by freshStore), boot script, engine with "AudioBoot.lua", prepare. */
    void bootProduct(float sampleRate)
    {
        runBootScript();
        const std::string audioBoot = readBrindleProductFile("AudioBoot.lua");
        boot(audioBoot.c_str());
        engine->prepare(2, 2, sampleRate, 512, false);
    }

    /** The names of the members of a set. */
    std::vector<std::string> setMembers(const char* set)
    {
        std::vector<std::string> names;
        for (const int32_t id : Model::readSetMembers(store, Model::getIdOrThrow(store, set)))
            names.emplace_back(store->getName(id));
        return names;
    }

    /** Whether the object name exists. */
    bool exists(const std::string& name) { return store->find(name.c_str()) >= 0; }

    /** The latency an instance reports: every "PluginLatency" part in samples, plus the engine's batch. */
    int reportedLatency(float sampleRate)
    {
        int total = getLatencySamples(value("PluginLatency"), sampleRate);
        for (int k = 2; k <= 9; ++k)
        {
            const int id = store->find(("PluginLatency" + std::to_string(k)).c_str());
            if (id < 0)
                break;
            total += getLatencySamples(store->getFloat(id), sampleRate);
        }
        return total + 64;
    }

    int capacity = 0;
    std::shared_ptr<iLuaWithModel> lua;
};

} // namespace

TEST_F(BrindleDataTest, TheTenMacrosAreSavedHostExposedAndMirroredInBlockOrder)
{
    runBootScript();
    for (const char* set : {"Set_State", "Set_HostExposed", "Set_AutomationMirror"})
        EXPECT_EQ(setMembers(set), macroNames()) << set;
}

// What an instance's boot demands of each host-exposed parameter: a ".meta" with a display
// format or a value list, else a "HostTextStyle" it knows.
TEST_F(BrindleDataTest, EveryHostExposedParameterHasAReadout)
{
    runBootScript();
    for (const std::string& name : setMembers("Set_HostExposed"))
    {
        SCOPED_TRACE(name);
        Model::cMetaData meta;
        const bool hasMeta = Model::loadMeta(store, store->find(name.c_str()), meta);
        if (hasMeta && (meta.format || meta.scale.valueList))
            continue;
        const int style = store->find((name + ".HostTextStyle").c_str());
        ASSERT_GE(style, 0) << "no readout";
        std::string code;
        store->getString(style, code);
        EXPECT_EQ(kHostTextStyles.count(code), 1u) << "unknown text style " << code;
    }
}

// Hosts show each macro under the label the editor gives it: the boot script gives every macro its "HostName".
TEST_F(BrindleDataTest, EveryMacroIsShownToHostsUnderTheEditorsLabel)
{
    runBootScript();
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"sfx_Algo", "Algorithm"},        {"sfx_Mode", "Mode"},           {"sfx_Attack", "Attack"},
        {"sfx_Sustain", "Sustain"},       {"sfx_KickTightness", "Kick Tightness"}, {"sfx_SnareBody", "Snare Body"},
        {"sfx_BusPresence", "Bus Presence"}, {"sfx_OutLevel", "Out Level"},   {"sfx_Limiter", "Limiter"},
        {"sfx_Bypass", "Bypass"}};
    ASSERT_EQ(shown.size(), macroNames().size());
    for (const auto& [key, name] : shown)
    {
        const int id = store->find((key + ".HostName").c_str());
        ASSERT_GE(id, 0) << key;
        std::string text;
        store->getString(id, text);
        EXPECT_EQ(text, name) << key;
    }
}

// The stepped macros read as named choices at the values the macro block acts on.
TEST_F(BrindleDataTest, SteppedMacrosListTheirChoices)
{
    runBootScript();
    struct cCase
    {
        const char* name;
        std::vector<std::pair<std::string, float>> choices;
    };
    const std::vector<cCase> cases = {
        {"sfx_Algo", {{"Plain", 0.0f}, {"Natural", 0.5f}, {"Natural Slow", 1.0f}}},
        {"sfx_Mode", {{"Kick", 0.0f}, {"Snare", 0.5f}, {"Bus", 1.0f}}},
        {"sfx_Limiter", {{"Off", 0.0f}, {"On", 1.0f}}},
        {"sfx_Bypass", {{"Off", 0.0f}, {"On", 1.0f}}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Model::cMetaData meta;
        ASSERT_TRUE(Model::loadMeta(store, store->find(c.name), meta));
        ASSERT_TRUE(meta.scale.valueList);
        EXPECT_FALSE(meta.format) << "a display format would hide the choice names";
        ASSERT_EQ(meta.scale.valueList->size(), c.choices.size());
        for (size_t i = 0; i < c.choices.size(); ++i)
        {
            const float position = static_cast<float>(i) / static_cast<float>(c.choices.size() - 1);
            std::array<char, Model::cMetaData::kFormatSize> text{};
            meta.formatValue(text, position);
            EXPECT_EQ(std::string(text.data()), c.choices[i].first);
            // A host steps through positions; the store value at each is the one the block maps.
            EXPECT_EQ(meta.scale.to(position), c.choices[i].second);
            EXPECT_EQ(position, c.choices[i].second);
        }
    }
}

// The same default in the table, in the boot script's metadata and in the macro block, so a
// restore that misses a value and a fresh instance agree.
TEST_F(BrindleDataTest, MacroDefaultsAgreeAcrossTableMetadataAndMacroBlock)
{
    runBootScript();
    for (const cShaperFXKey& key : kShaperFXMacroKeys)
    {
        SCOPED_TRACE(key.name);
        const int id = store->find(key.name);
        ASSERT_GE(id, 0);
        EXPECT_EQ(store->getFloat(id), key.defaultValue);
        const int defaultId = store->find((std::string(key.name) + ".Default").c_str());
        if (key.defaultValue != 0.0f)
        {
            ASSERT_GE(defaultId, 0);
        }
        if (defaultId >= 0)
        {
            EXPECT_EQ(store->getFloat(defaultId), key.defaultValue);
        }
        Model::cMetaData meta;
        if (Model::loadMeta(store, id, meta))
            EXPECT_EQ(meta.defaultValue, key.defaultValue);
        else
            EXPECT_GE(defaultId, 0) << "neither a Default attribute nor metadata";
    }
}

TEST_F(BrindleDataTest, TableHoldsTheShapersOnTheLatencySplitAndTheWindowSize)
{
    for (const char* name : {"MaShaper_Enable", "LoShaper_Enable", "HiShaper_Enable"})
        EXPECT_EQ(value(name), 1.0f) << name;
    EXPECT_EQ(value("PluginLatency"), 0.004f);
    EXPECT_EQ(value("PluginLatency2"), 0.004f);
    EXPECT_FALSE(exists("PluginLatency3"));
    EXPECT_EQ(reportedLatency(44100.0f), 416);
    EXPECT_EQ(reportedLatency(48000.0f), 448);
    EXPECT_GT(value("PlugWidth"), 0.0f);
    EXPECT_GT(value("PlugHeight"), 0.0f);
    EXPECT_EQ(value("HasEditor"), 1.0f);
}

TEST_F(BrindleDataTest, BusLayoutsAreStereoToStereoThenMonoToStereo)
{
    const cBusLayoutList& layouts = environment->fLayouts;
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(layouts[0].inputChannels, 2);
    EXPECT_EQ(layouts[0].outputChannels, 2);
    EXPECT_EQ(layouts[1].inputChannels, 1);
    EXPECT_EQ(layouts[1].outputChannels, 2);
    EXPECT_TRUE(isBusesLayoutSupported(layouts, {{2}, {2}}));
    EXPECT_TRUE(isBusesLayoutSupported(layouts, {{1}, {2}}));
    EXPECT_FALSE(isBusesLayoutSupported(layouts, {{2}, {1}}));
}

// The blocks' own parameters and the macro block's targets follow from the macros: a saved
// state holds the macros only.
TEST_F(BrindleDataTest, AfterTheAudioBootOnlyTheMacrosAreSaved)
{
    bootProduct(44100.0f);
    for (const cShaperFXKey& key : kShaperFXTargetKeys)
        EXPECT_TRUE(exists(key.name)) << key.name << " not made by the chain";
    EXPECT_EQ(setMembers("Set_State"), macroNames());
    EXPECT_EQ(setMembers("Set_HostExposed"), macroNames());
    // Room for what the instance and its window add on top of the product's own objects.
    EXPECT_LT(store->getObjectCount() * 2, capacity) << store->getObjectCount() << " objects";
}

TEST_F(BrindleDataTest, BypassGivesTheInputDelayedByTheReportedLatencyBitForBit)
{
    for (const float rate : {44100.0f, 48000.0f})
    {
        SCOPED_TRACE(rate);
        freshStore();
        set("sfx_Bypass", 1.0f);
        bootProduct(rate);
        const int latency = reportedLatency(rate);
        EXPECT_EQ(latency, rate == 44100.0f ? 416 : 448);
        const std::vector<float> left = makeNoise(static_cast<size_t>(rate / 2), 3);
        const std::vector<float> right = makeNoise(static_cast<size_t>(rate / 2), 4);
        const auto output = run({left, right}, 2, 512);
        EXPECT_EQ(countDelayMismatches(left, output[0], static_cast<size_t>(latency)), 0u);
        EXPECT_EQ(countDelayMismatches(right, output[1], static_cast<size_t>(latency)), 0u);
    }
}

// With the limiter off the output level macro is a pure gain after the shapers:
// 0 and 1 give -12 dB and +12 dB against the middle setting.
TEST_F(BrindleDataTest, OutputLevelSpansMinusToPlusTwelveDecibelsWithTheLimiterOff)
{
    const float rate = 44100.0f;
    std::vector<float> input = makeNoise(22050, 5);
    for (float& sample : input)
        sample *= 0.1f;

    auto render = [&](float outLevel) {
        freshStore();
        set("sfx_Limiter", 0.0f);
        set("sfx_OutLevel", outLevel);
        bootProduct(rate);
        return run({input, input}, 2, 512);
    };
    const auto middle = render(0.5f);
    for (const auto& [level, decibels] : {std::pair{0.0f, -12.0}, std::pair{1.0f, 12.0}})
    {
        SCOPED_TRACE(level);
        const auto scaled = render(level);
        const double expected = std::pow(10.0, decibels / 20.0);
        size_t compared = 0;
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < middle[c].size(); ++i)
            {
                if (std::fabs(middle[c][i]) < 1e-4f)
                    continue;
                ASSERT_NEAR(scaled[c][i] / middle[c][i], expected, expected * 1e-5) << "sample " << i;
                ++compared;
            }
        EXPECT_GT(compared, middle[0].size());
    }
}
