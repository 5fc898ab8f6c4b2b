/*
 * Builds plug chains from tab-separated table text, with fake plugs and a real store, and checks
 * what the chain does to both. Most tests follow one path: build a table, write a key with set,
 * hand the queued change to the chain with deliver, then read what the fake plug recorded. Without
 * the deliver step a write after the build does not show in the plugs. The curve tests need no
 * chain and call the static mapping functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "FakePlugs.h"
#include "platform/model/Model.h"
#include "platform/model/ModelSets.h"
#include "platform/plugs/AEPlugChain.h"
#include "utilities/Exceptions.h"

namespace
{

using PlugTest::cFakeMaker;
using PlugTest::cFakePlug;

/** Tab-table text: a header line, then one line per row of cells. */
std::string table(std::initializer_list<std::vector<std::string>> rows)
{
    std::string text = "plug\tparam\tvalue\tmin\tmax\tcurve\tcurveValue\n";
    for (const auto& row : rows)
    {
        // A tab goes before each cell except the first. A short row therefore ends early instead
        // of having empty cells, and an empty row becomes a blank line that still counts as a
        // line.
        for (size_t i = 0; i < row.size(); ++i)
            text += (i ? "\t" : "") + row[i];
        text += "\n";
    }
    return text;
}

// Holds one store, one handle and at most one current chain per test. The fake plugs of successive
// builds collect in the maker.
class AEPlugChainTest : public ::testing::Test
{
protected:
    // The chain goes first, while the handle it was built with and the store still exist; the
    // handle follows, and the store is destroyed with the members afterwards.
    ~AEPlugChainTest() override
    {
        chain.reset();
        handle.reset();
    }

    // The member is assigned after createAEPlugChain has returned, so the previous chain is still
    // alive while the new one is being built. If the build throws, chain keeps its previous value.
    pAEPlugChain build(const std::string& text, bool stereo = true, const std::string& prefix = "Chain1_",
                       bool prefixSet = true, bool stateSet = true)
    {
        chain = createAEPlugChain(L"proc", text, stereo, prefix, store, handle, prefixSet, stateSet, maker.creator());
        return chain;
    }

    /** The message createAEPlugChain throws for text, or "" when it builds. */
    std::string failure(const std::string& text, bool stereo = true)
    {
        // Only the format exception is turned into text; another exception type would escape and
        // fail the test. A table that builds leaves its chain in the member, replacing the former
        // one.
        try
        {
            build(text, stereo);
        }
        catch (const xRZFormatException& e)
        {
            return e.what();
        }
        return "";
    }

    // Works before and after a build. For a key the chain has already made, the tests rely on
    // create giving back that same object, so that the chain's listener sees the write.
    void set(const char* name, float value) { store->setFloat(store->create(name, Model::kTypeFloat), value); }
    // Passes the result of find on unchecked, so the key must already exist.
    float get(const char* name) { return store->getFloat(store->find(name)); }
    // Returns how many changes were delivered. Tests use the count itself to show that listeners
    // are shared or gone.
    int deliver() { return store->deliverQueued(handle); }

    /** Runs one stereo batch of 64 frames of 0.001 and returns whether plug index ran unbypassed. */
    bool runs(int32_t index)
    {
        std::vector<float> left(64, 0.001f), right(64, 0.001f);
        bool silent = false;
        chain->process(64, false, silent, left.data(), right.data());
        // The cast holds because the plugs in these chains come from the fake maker. lastBypass
        // was written by the batch just processed, so it shows the enable state after the latest
        // deliver.
        return !static_cast<cFakePlug&>(*chain->getLeftPlug(index)).lastBypass;
    }

    bool isMember(const char* setName, const char* key)
    {
        const int setId = store->find(setName);
        // An absent set counts as not containing the key, so a false result does not tell a
        // missing set from one that lacks the key.
        if (setId < 0)
            return false;
        const int id = store->find(key);
        for (const int32_t member : Model::readSetMembers(store, setId))
            if (member == id)
                return true;
        return false;
    }

    // Declared first because the handle's initialiser uses it. Members are destroyed in reverse
    // order, so the store also outlives the others.
    Model::pStore store = Model::createStore(512);
    // Made without an observer and with direct delivery off, so changes wait in a queue until
    // deliver is called.
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    // Its list of made plugs runs on across builds: at(0) is the first plug of the test, not of
    // the current chain, unless the list is cleared in between.
    cFakeMaker maker;
    // Null until a build has succeeded.
    pAEPlugChain chain;
};

// One mapping to check: min and max are the row's ends, rangeMin and rangeMax the parameter's own
// limits, and x is the key's value. The number in curve picks the shape, which the case's label
// names.
struct cCurveCase
{
    const char* what;
    int32_t curve;
    float min, max, rangeMin, rangeMax, curveValue, x;
    double expected;
};

TEST(AEPlugChainCurveTest, MapsValuesLikeTheirClosedForms)
{
    // Not a real infinity, but far enough out that the parameter's range limits none of the cases
    // using it.
    constexpr float inf = 1e30f;
    // The row 100..10000 has a ratio of 100. At x = 0 the exponent is -0.04 * 5.6 + 0.04 = -0.184,
    // and at x = 1 it is 0.04 * 3.3 + 0.96 = 1.092, so both results lie outside the row.
    const double logcut0 = 100.0 * std::pow(100.0, (0.0 - 0.04) * 5.6 + 0.04);
    const double logcut1 = 100.0 * std::pow(100.0, ((1.0 - 1.0) + 0.04) * 3.3 + 1.0 - 0.04);
    // Some cases by hand. With a disjoint range, lin gives 5, is raised to 20 and then cut to the
    // row's 10. plog multiplies the log result by x: 0.5 * 20 * sqrt(1000). sqr and cube
    // interpolate between signed roots: -100..100 becomes -10..10, which at 0.25 is -5 and gives
    // -25; -8..8 becomes -2..2, which at 0.75 is 1. sym at 0.5 with curve value 0.8 gives 0.4 /
    // (0.3 + 0.2) = 0.8.
    const std::vector<cCurveCase> cases{
        {"lin mid", 0, 0.0f, 10.0f, -inf, inf, 0.0f, 0.3f, 3.0},
        {"lin reversed", 0, 10.0f, 0.0f, -inf, inf, 0.0f, 0.25f, 7.5},
        {"lin clamped by the parameter's range", 0, 0.0f, 10.0f, 0.0f, 5.0f, 0.0f, 1.0f, 5.0},
        {"lin upper bound wins over a disjoint range", 0, 0.0f, 10.0f, 20.0f, 30.0f, 0.0f, 0.5f, 10.0},
        {"lin beyond the row's end", 0, 2.0f, 8.0f, -inf, inf, 0.0f, 1.5f, 8.0},
        {"log mid", 1, 20.0f, 20000.0f, 20.0f, 20000.0f, 0.0f, 0.5f, 20.0 * std::sqrt(1000.0)},
        {"log quarter", 1, 20.0f, 20000.0f, 20.0f, 20000.0f, 0.0f, 0.25f, 20.0 * std::pow(1000.0, 0.25)},
        {"plog at 0", 2, 20.0f, 20000.0f, 20.0f, 20000.0f, 0.0f, 0.0f, 0.0},
        {"plog mid", 2, 20.0f, 20000.0f, 20.0f, 20000.0f, 0.0f, 0.5f, 10.0 * std::sqrt(1000.0)},
        {"plog at 1", 2, 20.0f, 20000.0f, 20.0f, 20000.0f, 0.0f, 1.0f, 20000.0},
        {"plog ignores the parameter's range", 2, 20.0f, 20000.0f, 0.0f, 1.0f, 0.0f, 0.5f, 10.0 * std::sqrt(1000.0)},
        {"plog negative near end", 2, -20000.0f, -20.0f, -inf, inf, 0.0f, 1.0f, 0.0},
        {"plog negative far end", 2, -20000.0f, -20.0f, -inf, inf, 0.0f, 0.0f, -20000.0},
        {"plog negative mid", 2, -20000.0f, -20.0f, -inf, inf, 0.0f, 0.5f, -20000.0 * std::sqrt(0.001) * 0.5},
        {"sqr positive", 3, 0.0f, 100.0f, -inf, inf, 0.0f, 0.5f, 25.0},
        {"sqr signed", 3, -100.0f, 100.0f, -inf, inf, 0.0f, 0.25f, -25.0},
        {"cube positive", 4, 1.0f, 27.0f, -inf, inf, 0.0f, 0.5f, 8.0},
        {"cube signed", 4, -8.0f, 8.0f, -inf, inf, 0.0f, 0.75f, 1.0},
        {"sym shaped", 5, 0.0f, 1.0f, -inf, inf, 0.8f, 0.5f, 0.8},
        {"sym quarter", 5, 0.0f, 1.0f, -inf, inf, 0.8f, 0.25f, 0.25 * 0.8 / (0.6 * 0.25 + 1.0 - 0.8)},
        {"sym straight", 5, 2.0f, 4.0f, -inf, inf, 0.5f, 0.3f, 2.6},
        // A frequency row of 100..10000 Hz on a filter of 20..20000 Hz: the stretch reaches past the row's ends.
        {"logcut low end past the row's", 6, 100.0f, 10000.0f, 20.0f, 20000.0f, 0.0f, 0.0f, logcut0},
        {"logcut high end past the row's", 6, 100.0f, 10000.0f, 20.0f, 20000.0f, 0.0f, 1.0f, logcut1},
        {"logcut middle", 6, 100.0f, 10000.0f, 20.0f, 20000.0f, 0.0f, 0.5f, 1000.0},
        // Far outside 0..1 it stops at what the parameter takes: a q row of 0.1..10 never hands a filter 0.
        {"logcut held to the parameter's low end", 6, 0.1f, 10.0f, 0.01f, 10000.0f, 0.0f, -5.0f, 0.01},
        {"logcut held to the parameter's high end", 6, 100.0f, 10000.0f, 20.0f, 20000.0f, 0.0f, 5.0f, 20000.0},
    };
    // Ties the two computed expectations to plain numbers, so a slip in their formulas is caught
    // before they are used to judge mapValue.
    EXPECT_NEAR(logcut0, 42.85, 0.01);
    EXPECT_NEAR(logcut1, 15275.7, 0.1);
    for (const auto& c : cases)
    {
        cAEPlugBinding binding;
        binding.curve = c.curve;
        binding.min = c.min;
        binding.max = c.max;
        binding.rangeMin = static_cast<float>(c.rangeMin);
        binding.rangeMax = static_cast<float>(c.rangeMax);
        binding.curveValue = c.curveValue;
        const double got = scAEPlugChain::mapValue(binding, c.x);
        // The tolerance is relative, with a floor of 2e-6 for expectations of 1 or less; at 20000
        // it allows 0.04.
        EXPECT_NEAR(got, c.expected, 2e-6 * std::max(1.0, std::fabs(c.expected))) << c.what;
    }
}

// The result is the higher of the two lower limits, here 3 from the parameter's range rather than
// 2 from the row, so NaN does not reach a plug.
TEST(AEPlugChainCurveTest, NotANumberEndsAtTheLowerBound)
{
    cAEPlugBinding binding;
    binding.min = 2.0f;
    binding.max = 8.0f;
    binding.rangeMin = 3.0f;
    binding.rangeMax = 100.0f;
    EXPECT_EQ(scAEPlugChain::mapValue(binding, std::numeric_limits<float>::quiet_NaN()), 3.0f);
}

TEST(AEPlugChainCurveTest, EnableRangeEndsDependOnAWholeMaximum)
{
    struct cCase
    {
        float value, min, max;
        bool enabled;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The second NaN case has a range around 0, so it would fail if NaN were treated as 0.
    for (const auto& c : std::vector<cCase>{{0.5f, 0.5f, 1.0f, true},
                                            {1.0f, 0.5f, 1.0f, true},
                                            {0.49f, 0.5f, 1.0f, false},
                                            {1.01f, 0.5f, 1.0f, false},
                                            {1.5f, 0.5f, 1.5f, false},
                                            {1.49f, 0.5f, 1.5f, true},
                                            {nan, 0.5f, 1.0f, false},
                                            {nan, -1.0f, 1.0f, false}})
        EXPECT_EQ(scAEPlugChain::isEnabledBy(c.value, c.min, c.max), c.enabled)
            << c.value << " in " << c.min << ".." << c.max;
}

TEST_F(AEPlugChainTest, WorkedExampleBindsMapsAndRegisters)
{
    // A "-" in the plug column continues the plug above, so five rows make two plugs. The "^"
    // leaves out the chain's prefix, "[enabled]" binds the bypass switch, and "<0" publishes meter
    // 0.
    build(table({{"hp12", "freq", "LowCut", "20", "2000", "log"},
                 {"-", "q", "0.707"},
                 {"-", "[enabled]", "LowCutOn"},
                 {"satLimit", "threshold", "^MasterThreshold"},
                 {"-", "<0", "LimitMeter"}}));
    ASSERT_EQ(chain->getNumPlugs(), 2);
    cFakePlug& hp = maker.at(0);
    cFakePlug& limiter = maker.at(1);
    EXPECT_EQ(hp.kind, "hp12");
    EXPECT_EQ(limiter.kind, "satLimit");

    // Bound at once with the keys' current values: 0 gives the bottom of the log range.
    EXPECT_FLOAT_EQ(hp.value("freq"), 20.0f);
    EXPECT_FLOAT_EQ(hp.value("q"), 0.707f);
    // The curve is 20 * 100^t, so 0.5 gives 200 Hz. The tolerance is a thousandth of the expected
    // value.
    for (const float t : {0.25f, 0.5f, 0.75f, 1.0f})
    {
        set("Chain1_LowCut", t);
        deliver();
        EXPECT_NEAR(hp.value("freq"), 20.0 * std::pow(100.0, t), 1e-3 * 20.0 * std::pow(100.0, t)) << t;
    }
    set("Chain1_LowCut", 1.5f);
    // Unlimited, 1.5 would give 20 * 100^1.5 = 20000; the row's maximum holds it at 2000.
    deliver();
    EXPECT_FLOAT_EQ(hp.value("freq"), 2000.0f);

    // LowCutOn starts at 0: the high-pass is off until the key reaches 0.5.
    EXPECT_FALSE(runs(0));
    set("Chain1_LowCutOn", 1.0f);
    deliver();
    EXPECT_TRUE(runs(0));
    // The limiter has no enable row, so it runs without a switch.
    EXPECT_TRUE(runs(1));

    set("MasterThreshold", 0.5f);
    deliver();
    // This row has no min, max or curve cell, so the value comes from the parameter's own range.
    EXPECT_FLOAT_EQ(limiter.value("threshold"), -15.0f);
    EXPECT_EQ(store->find("Chain1_MasterThreshold"), -1);

    EXPECT_EQ(get("Chain1_LimitMeter"), 0.0f);
    // A feedback row creates a second key beside its own, with the suffix ".AudioToGui" and the
    // value 1.
    EXPECT_EQ(get("Chain1_LimitMeter.AudioToGui"), 1.0f);
    ASSERT_EQ(chain->getNumFeedbacks(), 1);
    // The meter is changed after the build and read by getFeedback without a deliver. Starting id
    // and value at -1 makes an output that was not written show up as a failure.
    limiter.meterValues[0] = 0.25f;
    int32_t id = -1;
    float value = -1.0f;
    chain->getFeedback(0, id, value);
    EXPECT_EQ(id, store->find("Chain1_LimitMeter"));
    EXPECT_FLOAT_EQ(value, 0.25f);

    // The set's name is the prefix without its trailing underscore. Prefixed value and enable keys
    // join both sets; the global key and the feedback key stay out.
    for (const char* set : {"Set_Chain1", "Set_State"})
    {
        EXPECT_TRUE(isMember(set, "Chain1_LowCut")) << set;
        EXPECT_TRUE(isMember(set, "Chain1_LowCutOn")) << set;
        EXPECT_FALSE(isMember(set, "MasterThreshold")) << set;
        EXPECT_FALSE(isMember(set, "Chain1_LimitMeter")) << set;
    }

    EXPECT_EQ(failure(table({{"hp12", "freq", "LowCut", "20", "2000", "log"},
                             {"-", "q", "0.707"},
                             {"-", "[enabled]", "LowCutOn"},
                             {"satLimit", "threshold", "^MasterThreshold"},
                             {"-", "<0", "LimitMeter"},
                             {"-", "gain", "1"}})),
              "Invalid plug-chain file: proc (unknown param: gain) (row 7, column 2)");
}

TEST_F(AEPlugChainTest, EveryRowErrorNamesItsPosition)
{
    // Pairs a whole table with the part of the message that follows the common head.
    struct cCase
    {
        std::string text;
        std::string message;
    };
    const std::string head = "Invalid plug-chain file: proc ";
    // Row 2 is the first line after the header. Log errors concern min and max together and so
    // name no column. Names are matched exactly: a trailing space, or "[Enabled]" with a capital,
    // makes an unknown one. The index "3" is refused because the fake plug's parameters end at 2.
    const std::vector<cCase> cases{
        {table({{"", "level", "1"}}), "(missing plug column) (row 2, column 1)"},
        {table({{"fake"}}), "(missing param column) (row 2, column 2)"},
        {table({{"fake", "level"}}), "(missing value column) (row 2, column 3)"},
        {table({{"fake", "level", "", "1"}}), "(missing value column) (row 2, column 3)"},
        {table({{"fake", "level", "1", "x"}}), "(invalid min value) (row 2, column 4)"},
        {table({{"fake", "level", "1", "0", "1,5"}}), "(invalid max value) (row 2, column 5)"},
        {table({{"fake", "freq", "F", "", "20000", "log"}}), "(log scale min or max cannot be 0) (row 2)"},
        {table({{"fake", "freq", "F", "-20", "20000", "logcut"}}),
         "(log scale min and max must have same sign) (row 2)"},
        {table({{"fake", "freq", "F", "20", "0", "plog"}}), "(plog scale min or max cannot be 0) (row 2)"},
        {table({{"fake", "freq", "F", "20", "-1", "plog"}}), "(plog scale min and max must have same sign) (row 2)"},
        {table({{"fake", "level", "F", "0", "1", "sym"}}), "(expected curve value) (row 2, column 7)"},
        {table({{"fake", "level", "F", "0", "1", "sym", "x"}}), "(expected curve value) (row 2, column 7)"},
        {table({{"fake", "level", "F", "0", "1", "Log"}}), "(unknown scale) (row 2, column 6)"},
        {table({{"fake", "level", "F", "0", "1", "lin "}}), "(unknown scale) (row 2, column 6)"},
        {table({{"-", "level", "1"}}), "(missing first plug-name) (row 2, column 1)"},
        {table({{"nope", "level", "1"}}), "(cannot find plug: nope) (row 2, column 1)"},
        {table({{"fake ", "level", "1"}}), "(cannot find plug: fake ) (row 2, column 1)"},
        {table({{"fake", "<0", "M", "", "", "sqr"}}), "(scale on feedback not supported) (row 2, column 6)"},
        {table({{"fake", "<", "M"}}), "(invalid feedback number: <) (row 2, column 2)"},
        {table({{"fake", "<-1", "M"}}), "(invalid feedback number: <-1) (row 2, column 2)"},
        {table({{"fake", "<0.5", "M"}}), "(invalid feedback number: <0.5) (row 2, column 2)"},
        {table({{"fake", "<2", "M"}}), "(invalid feedback number: <2) (row 2, column 2)"},
        {table({{"fake", "[Enabled]", "On"}}), "(unknown param: [Enabled]) (row 2, column 2)"},
        {table({{"fake", "3", "1"}}), "(unknown param: 3) (row 2, column 2)"},
        {table({{"fake", "-1", "1"}}), "(unknown param: -1) (row 2, column 2)"},
        {table({{"fake", "level ", "1"}}), "(unknown param: level ) (row 2, column 2)"},
        {table({{"fake", "level", "11", "0", "10"}}), "(constant value out of range: 11.000000) (row 2, column 3)"},
        {table({{"fake", "level", "-0.5", "0", "10"}}), "(constant value out of range: -0.500000) (row 2, column 3)"},
        {table({{"fake", "top", "5.5"}}), "(constant value out of range: 5.500000) (row 2, column 3)"},
        {table({{"fake", "level", "nan"}}), "(constant value out of range: nan) (row 2, column 3)"},
        // The first failing step decides: a bad min is reported before an unknown plug.
        {table({{"nope", "level", "1", "x"}}), "(invalid min value) (row 2, column 4)"},
        // A log row sees min and max as written: an empty min fails although freq starts at 20.
        {table({{"fake", "freq", "F", "", "", "log"}}), "(log scale min or max cannot be 0) (row 2)"},
        // Lines are counted in the text, skipped lines included.
        {table({{"fake", "level", "1"}, {}, {"; note"}, {"-", "nope", "1"}}),
         "(unknown param: nope) (row 5, column 2)"},
        {"header\n\t\n", "(missing plug column) (row 2, column 1)"},
    };
    // Compares the whole message, so a right reason with a wrong row or column fails too.
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), head + c.message) << c.text;
}

TEST_F(AEPlugChainTest, RowsWithoutPlugsGiveAnEmptyChainThatLeavesTheAudio)
{
    // Empty text, a lone header, blank lines and the three comment styles (";", "//" and a block
    // over two lines) yield no rows, and that is not an error.
    for (const std::string text : {"", "plug\tparam\tvalue\n", "header\n; comment\n// other\n\n/* a\nb */\n"})
    {
        build(text);
        EXPECT_EQ(chain->getNumPlugs(), 0) << text;
        std::vector<float> left(64, 0.25f), right(64, -0.25f);
        // Both starting values are tried because an empty chain must hand the silent flag back as
        // it came, neither setting nor clearing it.
        for (const bool start : {false, true})
        {
            bool silent = start;
            chain->process(64, false, silent, left.data(), right.data());
            EXPECT_EQ(silent, start);
        }
        EXPECT_EQ(left, std::vector<float>(64, 0.25f));
        EXPECT_EQ(right, std::vector<float>(64, -0.25f));
    }
}

TEST_F(AEPlugChainTest, AFirstLineCommentTakesTheHeadersPlace)
{
    // The first line is skipped whatever it holds. If the comment were dropped before the header
    // is looked for, the "fake" line would be taken as the header and no plug would be made.
    build("; comment as first line\nfake\tlevel\t2\n");
    ASSERT_EQ(chain->getNumPlugs(), 1);
    EXPECT_EQ(maker.at(0).value("level"), 2.0f);
}

TEST_F(AEPlugChainTest, ParamsByNameAndIndexAndConstantBounds)
{
    // Index 0 is level and index 2 is top. The row 5 with ends 10 and 0 shows that reversed ends
    // are accepted for constants, and 10 that the ends themselves are allowed. Both rows set level
    // on the second plug, and the later one stands.
    build(table({{"fake", "0", "-3"},
                 {"-", "freq", "440"},
                 {"-", "2", "5"},
                 {"fake", "level", "5", "10", "0"},
                 {"-", "level", "10", "10", "0"},
                 {"-", "freq", "20"}}));
    ASSERT_EQ(chain->getNumPlugs(), 2);
    EXPECT_EQ(maker.at(0).value("level"), -3.0f);
    EXPECT_EQ(maker.at(0).value("freq"), 440.0f);
    EXPECT_EQ(maker.at(0).value("top"), 5.0f);
    EXPECT_EQ(maker.at(1).value("level"), 10.0f);
    EXPECT_EQ(maker.at(1).value("freq"), 20.0f);
}

// A number beyond 32 bits must not wrap onto a real parameter or meter ("4294967296" is not index 0).
TEST_F(AEPlugChainTest, IndexTextOutsideTheIntRangeIsRefused)
{
    const std::string head = "Invalid plug-chain file: proc ";
    const std::string where = " (row 2, column 2)";
    // Cut to 32 bits, the first five become 0, 1, 2, 1 and 2, which are all valid parameter
    // indices. The next one does not fit 64 bits either, and "1e3" is a number but not an index.
    for (const std::string text :
         {"4294967296", "4294967297", "4294967298", "-4294967295", "-4294967294", "99999999999999999999", "1e3", ""})
    {
        // Plugs of earlier rounds stay in the list, so this marks where the plugs of the coming
        // build begin.
        const size_t before = maker.made->size();
        // An empty parameter cell is caught earlier, as a missing column. The feedback text still
        // has its "<", so there the empty number itself is refused.
        const std::string paramMessage =
            text.empty() ? "(missing param column)" : "(unknown param: " + text + ")";
        EXPECT_EQ(failure(table({{"fake", text, "4"}})), head + paramMessage + where) << "param " << text;
        // The plug may have been made before its parameter was refused, but no value may have been
        // set on it.
        for (size_t i = before; i < maker.made->size(); ++i)
            EXPECT_EQ(maker.at(i).sets, 0) << "param " << text;

        EXPECT_EQ(failure(table({{"fake", "<" + text, "M"}})),
                  head + "(invalid feedback number: <" + text + ")" + where)
            << "feedback " << text;
    }

    // The same road still takes a valid index.
    build(table({{"fake", "2", "4"}, {"-", "<1", "M"}}));
    // The newest plug is the last in the list, as the refused tables above have left theirs in it.
    EXPECT_EQ(maker.at(maker.made->size() - 1).value("top"), 4.0f);
    // Level staying at 0 shows that index 2 reached top and nothing else.
    EXPECT_EQ(maker.at(maker.made->size() - 1).value("level"), 0.0f);
    // The two meters hold different values, so reading meter 0 instead of 1 would give 0.1.
    maker.at(maker.made->size() - 1).meterValues = {0.1f, 0.4f};
    int32_t id = -1;
    float value = -1.0f;
    ASSERT_EQ(chain->getNumFeedbacks(), 1);
    chain->getFeedback(0, id, value);
    EXPECT_FLOAT_EQ(value, 0.4f);
}

TEST_F(AEPlugChainTest, ConstantsAreCheckedInDoubleAndSetInSingle)
{
    // A constant equal to its bound passes even where the bound's single value lies above it.
    build(table({{"fake", "level", "0.1", "0.1", "1"}}));
    // The single nearest to 0.1 is about 0.1000000015, slightly above the double. Checking in
    // double lets the equal bound pass, and the plug then receives the single. In the next table,
    // 0.10000000001 would become that same single, so a check in single precision would miss it;
    // the message shows 0.100000 because it prints six decimals.
    EXPECT_EQ(maker.at(0).value("level"), 0.1f);
    // One that only single precision would round onto the bound is outside.
    EXPECT_EQ(failure(table({{"fake", "level", "0.10000000001", "0", "0.1"}})),
              "Invalid plug-chain file: proc (constant value out of range: 0.100000) (row 2, column 3)");
}

// Tables are written with '.' decimals whatever locale the host runs under, and so are the messages.
TEST_F(AEPlugChainTest, NumbersUnderACommaLocale)
{
    // Created before the build, so that parsing, mapping and the error message all run while it is
    // alive.
    cCommaLocale commaLocale;
    ASSERT_COMMA_LOCALE(commaLocale);
    build(table({{"fake", "level", "2.5"}, {"-", "freq", "F", "20.5", "40.5"}, {"-", "top", "T", "", "", "sym", "0.8"}}));
    EXPECT_EQ(maker.at(0).value("level"), 2.5f);
    // Key F is still 0, so freq sits at the row's minimum. A parser that stopped at the '.' would
    // give 20.
    EXPECT_EQ(maker.at(0).value("freq"), 20.5f);
    set("Chain1_T", 0.5f);
    deliver();
    // sym with curve value 0.8 maps 0.5 to 0.8 of the range, and for top that is 4. This shows
    // that the curve column is read with '.' as well.
    EXPECT_FLOAT_EQ(maker.at(0).value("top"), 4.0f);
    EXPECT_EQ(failure(table({{"fake", "level", "10.25", "0", "10"}})),
              "Invalid plug-chain file: proc (constant value out of range: 10.250000) (row 2, column 3)");
}

TEST_F(AEPlugChainTest, KeysPrefixedGlobalAndParenthesised)
{
    // Parentheses around a value key are taken off before "^" is looked at, so "(^D)" is the
    // global D. In "^(E)" they do not enclose the whole cell and remain part of the name. "()"
    // leaves an empty name, which makes the bare prefix the key.
    build(table({{"fake", "level", "A"},
                 {"-", "freq", "^B", "20", "20000"},
                 {"-", "top", "(C)"},
                 {"fake", "level", "(^D)"},
                 {"-", "freq", "^(E)", "20", "20000"},
                 {"-", "top", "()"}}));
    for (const char* name : {"Chain1_A", "B", "Chain1_C", "D", "(E)", "Chain1_"})
        EXPECT_GE(store->find(name), 0) << name;
    // These names would appear if the prefix, "^" or parentheses were handled in another order or
    // left in place.
    for (const char* name : {"Chain1_B", "(C)", "Chain1_(C)", "Chain1_D", "E", "Chain1_^D"})
        EXPECT_EQ(store->find(name), -1) << name;
    EXPECT_TRUE(isMember("Set_Chain1", "Chain1_C"));
    EXPECT_FALSE(isMember("Set_Chain1", "D"));

    set("D", 0.5f);
    deliver();
    EXPECT_EQ(maker.at(1).value("level"), 0.0f);
}

TEST_F(AEPlugChainTest, SetsFollowTheFlags)
{
    // The last two arguments are prefixSet and stateSet. With the first on and the second off, the
    // key joins the prefix's set only.
    build(table({{"fake", "level", "A"}}), true, "P_", true, false);
    EXPECT_TRUE(isMember("Set_P", "P_A"));
    EXPECT_FALSE(isMember("Set_State", "P_A"));
    build(table({{"fake", "level", "B"}}), true, "Q_", false, true);
    EXPECT_FALSE(isMember("Set_Q", "Q_B"));
    // stateSet alone is not enough: with prefixSet off, the key stays out of Set_State as well.
    EXPECT_FALSE(isMember("Set_State", "Q_B"));
}

TEST_F(AEPlugChainTest, FeedbackKeysKeepParenthesesAndNormalise)
{
    // Unlike a value key, a feedback key keeps its parentheses as part of the name. "^" still
    // leaves out the prefix.
    build(table({{"fake", "<0", "(M)", "-60", "0"}, {"-", "<1", "^G"}}));
    EXPECT_GE(store->find("Chain1_(M)"), 0);
    EXPECT_EQ(get("Chain1_(M).AudioToGui"), 1.0f);
    EXPECT_GE(store->find("G"), 0);
    EXPECT_FALSE(isMember("Set_Chain1", "Chain1_(M)"));
    ASSERT_EQ(chain->getNumFeedbacks(), 2);

    struct cCase
    {
        float meter, expected;
    };
    // With ends -60 and 0 the value is (meter + 60) / 60, held to 0..1: -15 gives 45 / 60 = 0.75,
    // while 6 gives 1.1 and is cut to 1.
    for (const auto& c : std::vector<cCase>{{-30.0f, 0.5f}, {6.0f, 1.0f}, {-90.0f, 0.0f}, {-15.0f, 0.75f}})
    {
        maker.at(0).meterValues[0] = c.meter;
        int32_t id = -1;
        float value = -1.0f;
        chain->getFeedback(0, id, value);
        EXPECT_EQ(id, store->find("Chain1_(M)"));
        EXPECT_FLOAT_EQ(value, c.expected) << c.meter;
    }
    maker.at(0).meterValues[1] = 0.4f;
    int32_t id = -1;
    float value = -1.0f;
    chain->getFeedback(1, id, value);
    EXPECT_EQ(id, store->find("G"));
    // This row has no ends, and the meter's 0.4 arrives unchanged.
    EXPECT_FLOAT_EQ(value, 0.4f);
}

TEST_F(AEPlugChainTest, BoundEnableSwitchesFollowTheirKeys)
{
    // The first switch has no ends and behaves as 0.5..1 with both ends included. The second has
    // 1.5 as its maximum, which is not whole and so is left out.
    build(table({{"fake", "[enabled]", "On"}, {"fake", "[enabled]", "Wide", "0.5", "1.5"}}));
    struct cCase
    {
        const char* key;
        float value;
        int32_t plug;
        bool runs;
    };
    for (const auto& c : std::vector<cCase>{{"Chain1_On", 0.5f, 0, true},
                                            {"Chain1_On", 1.0f, 0, true},
                                            {"Chain1_On", 0.49f, 0, false},
                                            {"Chain1_On", 1.01f, 0, false},
                                            {"Chain1_Wide", 1.49f, 1, true},
                                            {"Chain1_Wide", 1.5f, 1, false},
                                            {"Chain1_Wide", 0.5f, 1, true}})
    {
        set(c.key, c.value);
        deliver();
        EXPECT_EQ(runs(c.plug), c.runs) << c.key << " " << c.value;
    }
}

TEST_F(AEPlugChainTest, TwoEnableSwitchesMustBothAllow)
{
    build(table({{"fake", "[enabled]", "A"}, {"-", "[enabled]", "B"}}));
    // The steps run in order on one chain, so each starts from the state the last one left. Going
    // back to {1, 1} at the end shows that a switch that was off does not hold the plug off.
    const struct
    {
        float a, b;
        bool runs;
    } steps[] = {{1, 0, false}, {1, 1, true}, {0, 1, false}, {0, 0, false}, {1, 0, false}, {1, 1, true}};
    for (const auto& s : steps)
    {
        set("Chain1_A", s.a);
        set("Chain1_B", s.b);
        // Both keys are written before the delivery, so the plug is judged on the pair and not on
        // a state halfway between.
        deliver();
        EXPECT_EQ(runs(0), s.runs) << s.a << " " << s.b;
    }
}

TEST_F(AEPlugChainTest, ConstantEnableRowsDisableForGood)
{
    // The constant 0 is outside the switch's range and turns the first plug off, whatever its
    // bound row says later. The constant 1 leaves the second plug running.
    build(table({{"fake", "[enabled]", "0"}, {"-", "[enabled]", "On"}, {"fake", "[enabled]", "1"}}));
    for (const float on : {1.0f, 0.0f, 1.0f})
    {
        set("Chain1_On", on);
        deliver();
        EXPECT_FALSE(runs(0)) << on;
        EXPECT_TRUE(runs(1));
    }
}

TEST_F(AEPlugChainTest, TwoRowsOnOneKeyShareOneListener)
{
    build(table({{"fake", "level", "K", "0", "10"}, {"fake", "freq", "K", "100", "200"}}));
    set("Chain1_K", 0.5f);
    // One key changed, so one delivery is counted, although it updates parameters on two plugs:
    // 0.5 gives 5 in 0..10 and 150 in 100..200.
    EXPECT_EQ(deliver(), 1);
    EXPECT_FLOAT_EQ(maker.at(0).value("level"), 5.0f);
    EXPECT_FLOAT_EQ(maker.at(1).value("freq"), 150.0f);
}

TEST_F(AEPlugChainTest, BindingsApplyTheKeysValueAtOnce)
{
    set("Chain1_K", 0.5f);
    // The key holds 0.5 before the chain exists, and nothing is delivered afterwards, so both
    // results come from the build. The switch's minimum of 0.6 is above 0.5, which leaves the plug
    // off.
    build(table({{"fake", "level", "K", "0", "10"}, {"-", "[enabled]", "K", "0.6"}}));
    EXPECT_FLOAT_EQ(maker.at(0).value("level"), 5.0f);
    EXPECT_FALSE(runs(0));
}

TEST_F(AEPlugChainTest, MonoOnlyPlugsGetARightInstanceInStereo)
{
    build(table({{"monoFake", "level", "2"}, {"-", "freq", "F", "20", "2000", "log"}}));
    // One table plug yields two instances, the left one made first.
    ASSERT_EQ(maker.made->size(), 2u);
    cFakePlug& left = maker.at(0);
    cFakePlug& right = maker.at(1);
    EXPECT_EQ(chain->getLeftPlug(0).get(), &left);
    EXPECT_EQ(chain->getRightPlug(0).get(), &right);
    set("Chain1_F", 1.0f);
    deliver();
    // The constant is set on both instances, and a change of the key reaches both, so the two
    // channels stay alike.
    for (cFakePlug* plug : {&left, &right})
    {
        EXPECT_EQ(plug->value("level"), 2.0f);
        EXPECT_FLOAT_EQ(plug->value("freq"), 2000.0f);
    }

    chain->prepare(64, true, 48000.0f);
    // prepare and reset must reach the right instance too; if they missed it, it would run with an
    // old rate or old state.
    EXPECT_EQ(left.prepares, 1);
    EXPECT_EQ(right.prepares, 1);
    EXPECT_EQ(right.prepared.rate, 48000.0f);
    chain->reset();
    EXPECT_EQ(left.resets, 1);
    EXPECT_EQ(right.resets, 1);

    // Each instance keeps its own running sum: left 1, 2, ...; right 3, 6, ...
    std::vector<float> l(4, 0.5f), r(4, 1.5f);
    // Starts as true although the buffers hold signal, so the false afterwards must have come from
    // the plugs.
    bool silent = true;
    chain->process(4, false, silent, l.data(), r.data());
    EXPECT_FALSE(silent);
    // The left sum grows by 1 per frame from an input of 0.5, and the right by 3 from 1.5, which
    // fits each instance being given its one buffer as both channels.
    EXPECT_EQ(l, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(r, (std::vector<float>{3, 6, 9, 12}));
    EXPECT_EQ(left.lastLeft, left.lastRight);
    EXPECT_EQ(right.lastLeft, r.data());

    // In a mono chain the plug is made once.
    maker.made->clear();
    build(table({{"monoFake", "level", "2"}}), false);
    EXPECT_EQ(maker.made->size(), 1u);
    // Without stereo, both getters return the same instance.
    EXPECT_EQ(chain->getLeftPlug(0), chain->getRightPlug(0));
}

TEST_F(AEPlugChainTest, ProcessRoutesMonoSharedAndSplitPlugs)
{
    // The shared plug is held off, so what reaches the buffers comes from the split one.
    build(table({{"fake", "[enabled]", "0"}, {"monoFake", "level", "1"}}));
    // Plugs are listed in the order they are made: the shared one, then the left and right
    // instances of the mono-only one.
    cFakePlug& shared = maker.at(0);
    cFakePlug& left = maker.at(1);
    cFakePlug& right = maker.at(2);
    std::vector<float> l(64, 0.0f), r(64, 0.0f);

    // Left has signal and the right instance reports silence: right is cleared and the flag dropped.
    right.reportSilence = true;
    // The 7s mark the right buffer, so the test can tell cleared samples from untouched ones.
    r.assign(64, 7.0f);
    l.assign(64, 0.0f);
    l[0] = 1.0f;
    bool silent = false;
    chain->process(64, false, silent, l.data(), r.data());
    EXPECT_FALSE(silent);
    EXPECT_EQ(r, std::vector<float>(64, 0.0f));
    // The shared plug gets both buffers in one call, even though it is bypassed.
    EXPECT_EQ(shared.lastLeft, l.data());
    EXPECT_EQ(shared.lastRight, r.data());

    // Both instances silent: the flag is what the right instance left.
    left.reportSilence = true;
    r.assign(64, 7.0f);
    silent = false;
    chain->process(64, false, silent, l.data(), r.data());
    EXPECT_TRUE(silent);
    // The 7s are still there: the right buffer is cleared when the left has signal and the right
    // reports silence, not when both are silent.
    EXPECT_EQ(r, std::vector<float>(64, 7.0f));

    // bypassAll reaches every plug; the right instance gets the chain's flag, the left a copy.
    left.reportSilence = right.reportSilence = false;
    silent = true;
    chain->process(64, true, silent, l.data(), r.data());
    // bypassAll overrides the enable state, so the split plug, which has no switch, is bypassed as
    // well.
    EXPECT_TRUE(shared.lastBypass && left.lastBypass && right.lastBypass);
    EXPECT_TRUE(silent);

    // One buffer: only the left instances run, each over that buffer as both channels.
    const int rightCalls = right.calls;
    silent = false;
    // Passing the same pointer twice is how the caller says there is one buffer. Running the right
    // instance as well would process the same samples a second time.
    chain->process(64, false, silent, l.data(), l.data());
    EXPECT_EQ(right.calls, rightCalls);
    EXPECT_EQ(left.lastLeft, l.data());
    EXPECT_EQ(left.lastRight, l.data());
    EXPECT_EQ(shared.lastRight, l.data());
}

TEST_F(AEPlugChainTest, AFailedBuildWithdrawsItsListeners)
{
    // The first two rows have bound their keys by the time the third fails on an unknown plug, so
    // there are listeners to withdraw.
    EXPECT_NE(failure(table({{"fake", "level", "A", "0", "10"}, {"-", "[enabled]", "B"}, {"nope", "x", "1"}})), "");
    // Null because this test has built no chain before.
    ASSERT_EQ(chain, nullptr);
    ASSERT_EQ(maker.made->size(), 1u);
    // Taken after the failed build, since binding has already applied the keys' first values to
    // the plug.
    const int sets = maker.at(0).sets;
    set("Chain1_A", 0.5f);
    set("Chain1_B", 1.0f);
    // The handle is still alive, so a count of 0 means the listeners themselves are gone.
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(maker.at(0).sets, sets);
    // Store objects made by the rows before the failure stay.
    EXPECT_GE(store->find("Chain1_A"), 0);
}

TEST_F(AEPlugChainTest, ADestroyedChainReceivesNothing)
{
    build(table({{"fake", "level", "A", "0", "10"}, {"-", "[enabled]", "B"}}));
    // A change already queued when the chain goes must not reach it either.
    set("Chain1_A", 0.25f);
    // Read while the first change is still queued, so the comparison at the end also covers that
    // change.
    const int sets = maker.at(0).sets;
    chain.reset();
    set("Chain1_A", 0.5f);
    set("Chain1_B", 1.0f);
    // Covers the change queued before the reset and the two made after it. The handle outlives the
    // chain here, so the chain's end has to withdraw the listeners and what was waiting for them.
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(maker.at(0).sets, sets);
}

} // namespace
