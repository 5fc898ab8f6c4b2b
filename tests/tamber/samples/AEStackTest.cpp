// The stack file parser: its messages, the layout by version, transposition,
// envelopes, slot resolution through the manager; then the layer, gain and
// slot choices and the envelope levels against values computed here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "AEStackTestHooks.h"
#include "StackTestSupport.h"
#include "tamber/samples/AEStack.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"

using StackTest::cFakeStackManager;
using StackTest::cStackSpec;
using StackTest::sampleName;
using StackTest::stackText;

namespace
{
// Passed as the file name for the stacks built here, so it appears in each expected parser
// message. Its dot before the extension matters to the locale test, which searches a message for
// the decimal point.
const std::string kName = "000123_hit.stackv3";

// The third constructor argument is fixed at 1; the one test that passes 2 calls the constructor
// directly and expects a throw. A parse error leaves here as an exception, so tests that expect a
// message go through failure().
std::unique_ptr<scAEStack> build(const std::string& text, cFakeStackManager& manager, int32_t keyOffset = 0,
                                 float maxPitch = 16.0f)
{
    return std::make_unique<scAEStack>(kName, text, 1, keyOffset, &manager, maxPitch);
}

// Turns the parser's exception into a string that can be compared. Just xRZFormatException is
// caught, so an exception of an unrelated type still breaks the test. A text that parses yields
// "(no failure)", which then shows up as a mismatch against the expected message.
std::string failure(const std::string& text, int32_t keyOffset = 0)
{
    cFakeStackManager manager;
    try
    {
        build(text, manager, keyOffset);
    }
    catch (const xRZFormatException& e)
    {
        return e.what();
    }
    return "(no failure)";
}

// Joins five tab-separated columns: slot, three jump cells, sample. The jump string carries its
// own two tabs, so "\t\t" means three empty cells and "500\t2\t20" means leave at 500, go to slot
// 2, enter at 20. A jump string with fewer tabs would move the sample out of column 5.
std::string slotRow(int32_t slot, const std::string& jump, const std::string& sample)
{
    return std::to_string(slot) + "\t" + jump + "\t" + sample;
}

std::string plain(int32_t slot, int32_t layer = 1, int32_t rr = 1)
{
    return slotRow(slot, "\t\t", sampleName(123, "hit", "CL", layer, rr) + ".wav");
}

// Decibels to linear amplitude: -6 gives about 0.501, 0 gives 1 and 24 gives about 15.85.
float gainOf(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

class AEStackTest : public ::testing::Test
{
protected:
    // The collected alerts, and the switch that silences them, outlive a single test. They are
    // reset on both sides so that the test that answers Cancel cannot mute a later one and
    // leftovers from an earlier one cannot be shown here.
    void SetUp() override { resetStackAlertsForTesting(); }
    void TearDown() override { resetStackAlertsForTesting(); }
};
} // namespace

TEST_F(AEStackTest, ParserMessagesNameTheFileAndTheFault)
{
    const std::string n = kName;
    cStackSpec noLayers;
    noLayers.layerCount = 0;
    cStackSpec rangeMissing;
    rangeMissing.version = 1;
    cStackSpec wrongOrder;
    wrongOrder.version = 2;
    wrongOrder.layerCount = 2;
    // From version 2 on, layer rows run from the top layer down, so a two-layer file has to begin
    // with layer 2. Starting with 1 is what draws the "invalid layer 1" message.
    wrongOrder.layerRows = {"1\t15", "2\t15"};
    cStackSpec layer129;
    layer129.version = 1;
    layer129.layerCount = 129;
    cStackSpec marker0;
    marker0.slotRows = {{" --- Layer 0 ---", plain(2)}};
    cStackSpec marker129;
    marker129.slotRows = {{" --- Layer 129 ---"}};
    cStackSpec marker3;
    marker3.layerCount = 2;
    // The marker for layer 3 is slipped in as if it were a slot row of layer 2. It is well formed
    // but lies beyond the layer count of 2.
    marker3.slotRows = {{plain(1)}, {plain(2), " --- Layer 3 ---"}};
    // Puts the given rows under the first layer of an otherwise default spec, so that the rows are
    // the only fault in the text.
    auto withSlots = [](std::vector<std::string> rows) {
        cStackSpec spec;
        spec.slotRows = {std::move(rows)};
        return stackText(spec);
    };
    const std::string hit = sampleName(123, "hit", "CL", 1, 1) + ".wav";
    // 129 layers with markers for 1 to 128: no marker can name 129.
    std::string noMarker129 = stackText(layer129);
    // With no length given, erase cuts from the marker to the end of the text, so the slot rows of
    // layer 129 go with it.
    noMarker129.erase(noMarker129.find(" --- Layer 129 ---"));

    // A jump whose target is its own slot is a loop from the third cell to the first:
    // "100\t5\t100" has equal ends and is refused as a loop point, while "0\t5\t0" is reported as
    // a cycle. The layer number -99999999999 does not fit 32 bits and is expected to come out as
    // the lowest int32_t. Rows and columns in the messages count from 1 over the whole file.
    struct
    {
        std::string text;
        std::string message;
    } cases[] = {
        {"Version 7\r\n", "Invalid stack file (" + n + ", unknown version 7)"},
        {stackText(noLayers), "Invalid stack file (" + n + ", no layers defined)"},
        {"Layers\r\n3\r\n", "Invalid stack file (" + n + ", invalid / missing dynamic range column) (row 2, column 2)"},
        {"Layers\r\n0\r\n", "Invalid stack file (" + n + ", invalid / missing dynamic range column) (row 2, column 2)"},
        {stackText(wrongOrder), "Invalid stack file (" + n + ", invalid layer 1)"},
        {noMarker129, "Invalid stack file (" + n + ", missing layer 129)"},
        {stackText(marker0), "Invalid stack file (" + n + ", invalid layer 0)"},
        {withSlots({" --- Layer -2147483648 ---"}), "Invalid stack file (" + n + ", invalid layer -2147483648)"},
        {withSlots({" --- Layer -99999999999 ---"}), "Invalid stack file (" + n + ", invalid layer -2147483648)"},
        {stackText(marker129), "Invalid stack file (" + n + ", invalid layer 129)"},
        {stackText(marker3), "Invalid stack file (" + n + ", invalid layer 3)"},
        {withSlots({slotRow(2001, "\t\t", hit)}), "Invalid stack file (" + n + ", invalid slot 2001)"},
        {withSlots({slotRow(1, "\t\t", hit), slotRow(1, "\t\t", hit)}), "Invalid stack file (" + n + ", duplicate slot 1)"},
        {withSlots({slotRow(1, "100\t\t", hit)}), "Invalid stack file (" + n + ", slot 1 has invalid jump definition)"},
        {withSlots({slotRow(5, "100\t5\t100", hit)}), "Invalid stack file (" + n + ", slot 5, invalid loop point)"},
        {withSlots({slotRow(5, "0\t5\t0", hit)}), "Invalid stack file format (" + n + ", contains cyclic jump references)"},
        {withSlots({slotRow(1, "10\t2\t0", hit), slotRow(2, "10\t1\t0", hit)}),
         "Invalid stack file format (" + n + ", contains cyclic jump references)"},
        {withSlots({slotRow(1, "10\t7\t0", hit)}), "Invalid stack file format (" + n + ", missing slot 7)"},
        {withSlots({slotRow(1, "\t\t", "000123_hit_CL_v01.wav")}),
         "Invalid stack file (" + n + ", sample name too short: 000123_hit_CL_v01)"},
        {withSlots({"x\t\t\t\t" + hit}), "Invalid stack file (" + n + ", invalid / missing slot column) (row 14, column 1)"},
        {withSlots({"1\t\t\t\t"}), "Invalid stack file (" + n + ", invalid / missing sample file name) (row 14, column 5)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failure(c.text)) << c.text;

    // A key offset of 48 semitones at Key2Pitch 1 gives 2^(48/12) = 16, exactly the maximum
    // build() passes. The refusal shows that the limit itself is already out of range.
    cStackSpec pitch;
    pitch.headers = {"Key2Pitch 1"};
    EXPECT_EQ("Invalid stack file (" + n + ", invalid pitch adjustment 16.000000)", failure(stackText(pitch), 48));
    cFakeStackManager manager;
    EXPECT_THROW(scAEStack(kName, stackText(cStackSpec{}), 2, 0, &manager, 16.0f), xRZFormatException);

    // Levels that are no number (or none a float holds) would put no number into every hit: the file is refused.
    struct
    {
        const char* what;
        std::string gains;
        std::vector<std::string> headers;
        std::vector<std::string> layerRows;
        // Key2Gain is multiplied by this offset and added to the channel gains. A NaN there
        // therefore spoils the first channel too, which is why the message names column 1 although
        // the gain cells are all 0.
        int32_t keyOffset;
        std::string message;
    } const levels[] = {
        {"nan gain", "nan\t0\t0\t0\t0\t0\t0\t0\t0", {}, {}, 0, "invalid channel gain in column 1"},
        {"inf gain", "0\tinf\t0\t0\t0\t0\t0\t0\t0", {}, {}, 0, "invalid channel gain in column 2"},
        {"huge gain", "0\t0\t1e300\t0\t0\t0\t0\t0\t0", {}, {}, 0, "invalid channel gain in column 3"},
        {"nan key gain", "0\t0\t0\t0\t0\t0\t0\t0\t0", {"Key2Gain nan"}, {}, 3, "invalid channel gain in column 1"},
        {"nan VDR", "0\t0\t0\t0\t0\t0\t0\t0\t0", {}, {"1\tnan"}, 0, "invalid VDR of layer 1"},
    };
    for (const auto& c : levels)
    {
        cStackSpec spec;
        spec.gains = c.gains;
        spec.headers = c.headers;
        spec.layerRows = c.layerRows;
        EXPECT_EQ("Invalid stack file (" + n + ", " + c.message + ")", failure(stackText(spec), c.keyOffset)) << c.what;
    }
}

TEST_F(AEStackTest, LayoutFollowsTheVersion)
{
    // Every version's layout, with a 2-layer file of 20 dB: the layer count and VDRs land where they belong.
    for (const int32_t version : {1, 2, 3, 4, 5, 6, 0, -3})
    {
        cStackSpec spec;
        spec.version = version;
        spec.layerCount = 2;
        spec.range = 20;
        // Only three of the nine channels get a gain. The missing columns must read as 0 dB, which
        // the check of index 8 against 1.0 confirms.
        spec.gains = "-6\t0\t6";
        // Version 1 and the versions below it have no layer rows and divide the range evenly, here
        // 20 / 2 = 10 dB each. Version 6 rows also need a third cell, the number of envelope
        // points.
        if (version >= 2)
            spec.layerRows = version >= 6 ? std::vector<std::string>{"2\t5\t0", "1\t15\t0"}
                                          : std::vector<std::string>{"2\t5", "1\t15"};
        cFakeStackManager manager;
        const auto stack = build(stackText(spec), manager);
        ASSERT_EQ(2u, stack->layers.size()) << version;
        EXPECT_FLOAT_EQ(20.0f, stack->dynamicRange);
        // The rows come top layer first, but layers[0] is the lowest layer, so the 15 from the
        // second row lands at index 0.
        EXPECT_FLOAT_EQ(version >= 2 ? 15.0f : 10.0f, stack->layers[0].vdr) << version;
        EXPECT_FLOAT_EQ(version >= 2 ? 5.0f : 10.0f, stack->layers[1].vdr) << version;
        ASSERT_EQ(9u, stack->GetChannelGains().size());
        EXPECT_NEAR(gainOf(-6), stack->GetChannelGains()[0], 1e-6);
        EXPECT_NEAR(gainOf(6), stack->GetChannelGains()[2], 1e-6);
        EXPECT_FLOAT_EQ(1.0f, stack->GetChannelGains()[8]);
        EXPECT_FALSE(stack->HasAmpEnv()) << "no envelope points in any version";
        EXPECT_EQ(1.0, stack->GetPitch());
    }
    // Version 5 reads header rows as 4 does, but no envelope cells.
    cStackSpec v5;
    // The layer row carries two complete envelope points on purpose: a version 5 file has to load
    // with those cells ignored, not refused.
    v5.version = 5;
    v5.headers = {"Pitch 2.5", "Comment", "Key2Gain 1"};
    v5.layerRows = {"1\t30\t2\t0.1\t600\t0.5\t0.2\t500\t0.5"};
    cFakeStackManager manager;
    const auto stack = build(stackText(v5), manager, 0);
    EXPECT_EQ(2.5, stack->GetPitch());
    EXPECT_FALSE(stack->HasAmpEnv());
    // -999 is the peak reported for a layer without envelope points. It lies far below the
    // -90.28511 dB that an envelope value of 0 stands for, so the two cannot be confused.
    EXPECT_EQ(-999.0f, stack->layers[0].GetPeakAmpEnvLevel());
}

TEST_F(AEStackTest, TranspositionAndKeyGain)
{
    struct
    {
        // The pitch is Pitch * 2^(keyOffset * Key2Pitch / 12), and the added gain is keyOffset *
        // Key2Gain in dB. For the fourth case that is 1.5 * 2^(24 * 0.5 / 12) = 3 and 24 * 0.25 =
        // 6 dB. The case without headers shows that Key2Pitch defaults to 1: twelve keys down
        // halve the pitch.
        std::vector<std::string> headers;
        int32_t keyOffset;
        double pitch;
        double gainDb;
    } cases[] = {
        {{"Key2Pitch 0"}, 12, 1.0, 0.0},
        {{"Key2Pitch 1"}, 12, 2.0, 0.0},
        {{}, -12, 0.5, 0.0},
        {{"Pitch 1.5", "Key2Pitch 0.5", "Key2Gain 0.25"}, 24, 3.0, 6.0},
        {{"Key2Gain -1"}, 0, 1.0, 0.0},
    };
    for (const auto& c : cases)
    {
        cStackSpec spec;
        spec.headers = c.headers;
        cFakeStackManager manager;
        const auto stack = build(stackText(spec), manager, c.keyOffset);
        EXPECT_NEAR(c.pitch, stack->GetPitch(), 1e-6 * c.pitch) << c.headers.size();
        EXPECT_NEAR(gainOf(c.gainDb), stack->GetChannelGains()[4], 1e-6);
    }
}

TEST_F(AEStackTest, NumbersReadAndWriteWithAPointUnderACommaLocale)
{
    cCommaLocale comma;
    // Without a comma locale in force the rest of the test would pass for the wrong reason, so it
    // stops here instead.
    ASSERT_TRUE(comma.inForce());
    cStackSpec spec;
    spec.version = 6;
    spec.headers = {"Pitch 1.5", "Key2Gain 0.5"};
    spec.layerRows = {"1\t12.5\t1\t0.25\t500\t0.75"};
    spec.gains = "-6.5";
    cFakeStackManager manager;
    const auto stack = build(stackText(spec), manager, 2);
    EXPECT_NEAR(1.5 * std::pow(2.0, 2.0 / 12.0), stack->GetPitch(), 1e-6);
    EXPECT_FLOAT_EQ(12.5f, stack->layers[0].vdr);
    EXPECT_FLOAT_EQ(0.25f, stack->layers[0].ampEnvPoints[0].time);
    // The curve is held as an integer in thousandths: 0.75 becomes 750. A parser that stopped at
    // the point would leave 0.
    EXPECT_EQ(750, stack->layers[0].ampEnvPoints[0].curve);
    // -6.5 dB from the file plus 2 keys * 0.5 dB gives -5.5 dB.
    EXPECT_NEAR(gainOf(-5.5), stack->GetChannelGains()[0], 1e-6);
    // 15.5 * 2^(2/12) is about 17.398, above the limit of 16, so the number has to be written into
    // a message while the comma locale is active.
    spec.headers = {"Pitch 15.5", "Key2Pitch 1"};
    const std::string message = failure(stackText(spec), 2);
    EXPECT_EQ(0u, message.find("Invalid stack file (" + kName + ", invalid pitch adjustment 17.3981")) << message;
    // The message ends in a point, six decimals and a closing bracket, eight characters in all.
    // The search starts twelve from the end so that it cannot stop at the point in the file name;
    // a comma would make it return npos.
    EXPECT_EQ(message.size() - 8, message.find('.', message.size() - 12)) << message;
}

TEST_F(AEStackTest, UpperVelocitiesSplitTheRangeEvenly)
{
    cStackSpec three;
    three.version = 1;
    three.layerCount = 3;
    cFakeStackManager manager;
    const auto stack = build(stackText(three), manager);
    // The bounds equal (index + 1) * 128 / 3 - 1, rounded down: 42 - 1, 85 - 1 and 128 - 1. With
    // 128 layers the same rule gives each layer exactly one velocity, its own index.
    EXPECT_EQ(41, stack->layers[0].upperVelocity);
    EXPECT_EQ(84, stack->layers[1].upperVelocity);
    EXPECT_EQ(127, stack->layers[2].upperVelocity);

    cStackSpec all;
    all.version = 1;
    all.layerCount = 128;
    const auto full = build(stackText(all), manager);
    for (int32_t l = 0; l < 128; ++l)
        EXPECT_EQ(l, full->layers[static_cast<size_t>(l)].upperVelocity);
    // A layer of one velocity plays at its top, with slot 0.
    float gain = 0.0f;
    iSampleDataLayer* layer = nullptr;
    ASSERT_TRUE(full->SelectLayerByVelocity(5, false, &gain, &layer));
    EXPECT_EQ(&full->layers[5], layer);
    // 30 dB over 128 layers make each about 0.234 dB wide, and the expected gain is minus that
    // whole width.
    EXPECT_FLOAT_EQ(gainOf(-30.0 / 128), gain);
}

TEST_F(AEStackTest, EnvelopeRowsKeepElevenPointsAndTheLast)
{
    // The cells are layer, width in dB, point count, then time, value and curve for each point.
    // The values run from 101 to 113, so a stored value tells which point it came from.
    std::string row = "1\t30\t13";
    for (int k = 1; k <= 13; ++k)
        row += "\t" + std::to_string(0.01 * k) + "\t" + std::to_string(100 + k) + "\t0.5";
    cStackSpec spec;
    spec.version = 6;
    spec.layerRows = {row};
    cFakeStackManager manager;
    const auto stack = build(stackText(spec), manager);
    cAEStackLayer& layer = stack->layers[0];
    // A layer holds at most twelve points. Of the thirteen, the first eleven stay and the last
    // takes the twelfth place, so point 12 with value 112 is the one dropped and the envelope
    // still ends at its true time.
    ASSERT_EQ(12, layer.ampEnvPointCount);
    for (int k = 0; k < 11; ++k)
        EXPECT_EQ(101 + k, layer.ampEnvPoints[k].value);
    EXPECT_EQ(113, layer.ampEnvPoints[11].value);
    EXPECT_FLOAT_EQ(0.13f, layer.ampEnvPoints[11].time);
    EXPECT_EQ(500, layer.ampEnvPoints[0].curve);
    EXPECT_TRUE(stack->HasAmpEnv());
    // Values are tenths of a decibel above -90.28511, so the highest one, 113, is about -78.99 dB.
    EXPECT_FLOAT_EQ(113 * 0.1f - 90.28511f, layer.GetPeakAmpEnvLevel());

    // Two points are announced but only one is there. Point 1 fills columns 4 to 6, so the parser
    // misses the second time at column 7.
    spec.layerRows = {"1\t30\t2\t0.1\t5\t0.5"};
    EXPECT_EQ("Invalid stack file (" + kName + ", missing AmpEnv time) (row 9, column 7)", failure(stackText(spec)));
    // A negative count is not taken as "no points": the expected error is the same missing time at
    // column 7, after one point has been read.
    spec.layerRows = {"1\t30\t-1\t0.1\t5\t0.5"};
    EXPECT_EQ("Invalid stack file (" + kName + ", missing AmpEnv time) (row 9, column 7)", failure(stackText(spec)));
    spec.layerRows = {"1\t30\t1\t0.1\tx\t0.5"};
    EXPECT_EQ("Invalid stack file (" + kName + ", Missing AmpEnv value) (row 9, column 5)", failure(stackText(spec)));
}

TEST_F(AEStackTest, SampleNamesAreLookedUpByChannelPlace)
{
    cStackSpec spec;
    spec.slotRows = {{plain(1)}};
    std::string text = stackText(spec);
    // A row between the gains and the first marker is ignored.
    text.insert(text.find(" --- Layer 1"), "junk\tjunk\r\n");
    // Only three of the names looked up exist, at places 0, 2 and 4. The gaps show that a missing
    // sample leaves its own place null and does not shift the ones behind it.
    cFakeStackManager manager({"000123_hit_CL_v01_rr1", "000123_hit_RM_v01_rr1", "000123_hit_04_v01_rr1"});
    const auto stack = build(text, manager);
    // Ten lookups serve nine places. Both 01 and 03 belong to index 3, between RM at 2 and 04 at
    // 4, and 03 is tried after 01 was not found. The extension is dropped before a lookup.
    const std::vector<std::string> expected = {
        "000123_hit_CL_v01_rr1", "000123_hit_OH_v01_rr1", "000123_hit_RM_v01_rr1", "000123_hit_01_v01_rr1",
        "000123_hit_03_v01_rr1", "000123_hit_04_v01_rr1", "000123_hit_05_v01_rr1", "000123_hit_06_v01_rr1",
        "000123_hit_07_v01_rr1", "000123_hit_08_v01_rr1"};
    EXPECT_EQ(expected, manager.lookups);
    const tAESampleSlot* slot = stack->layers[0].GetSlot(0);
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(manager.probe("000123_hit_CL_v01_rr1"), (*slot)[0]);
    EXPECT_EQ(nullptr, (*slot)[1]);
    EXPECT_EQ(manager.probe("000123_hit_RM_v01_rr1"), (*slot)[2]);
    EXPECT_EQ(manager.probe("000123_hit_04_v01_rr1"), (*slot)[4]);

    // The channel field behind a 12-character prefix (position 17), and the third rule (position 24).
    cFakeStackManager prefixed;
    cStackSpec named;
    // The twelve characters "ab--cdefghij" come before the name proper. Characters 17 and 18, the
    // "3_", are overwritten with the channel, which turns "000123_hit" into "00012CLhit".
    named.slotRows = {{slotRow(1, "\t\t", "ab--cdefghij000123_hit_v01.wav")}};
    build(stackText(named), prefixed);
    EXPECT_EQ("ab--cdefghij00012CLhit_v01", prefixed.lookups[0]) << "position 17 behind a prefix";
    // This name has 28 characters, and the two at position 24, "23", give way to the channel,
    // leaving "45" at the end.
    named.slotRows = {{slotRow(1, "\t\t", "0001234567890123456789012345.wav")}};
    cFakeStackManager longName;
    build(stackText(named), longName);
    EXPECT_EQ("000123456789012345678901CL45", longName.lookups[0]) << "position 24";
}

TEST_F(AEStackTest, JumpsSpliceAndLoopsLoop)
{
    const std::string a = sampleName(123, "hit", "CL", 1, 1);
    const std::string b = sampleName(123, "hit", "CL", 1, 2);
    const std::string c = sampleName(123, "hit", "CL", 1, 3);
    // The overhead sample exists for slot 1 only. Slot 2, the jump target, has none, so at that
    // place there is nothing to splice into.
    cFakeStackManager manager({a, b, "000123_hit_OH_v01_rr1", c});
    cStackSpec spec;
    // Slot 1 jumps into 2, which jumps into 3: the chain splices from its far end back. Slot 4 loops 0..100;
    // slot 2000 is the highest slot allowed.
    spec.slotRows = {{slotRow(1, "500\t2\t20", a + ".wav"), slotRow(2, "300\t3\t10", b + ".wav"),
                      slotRow(3, "\t\t", c + ".wav"), slotRow(2000, "100\t2000\t0", c + ".wav")}};
    const auto stack = build(stackText(spec), manager);
    // Slot numbers from the file are not indices: 1, 2, 3 and 2000 are stored side by side as four
    // entries.
    ASSERT_EQ(4u, stack->layers[0].slots.size());
    ASSERT_EQ(2u, manager.splices.size());
    // Slot 2 is spliced into slot 3 before slot 1 is spliced into slot 2. In the opposite order
    // slot 1 would join a slot 2 that does not yet continue into slot 3.
    EXPECT_EQ(manager.probe(b), manager.splices[0].first);
    EXPECT_EQ(300, manager.splices[0].spliceOut);
    EXPECT_EQ(manager.probe(c), manager.splices[0].second);
    EXPECT_EQ(10, manager.splices[0].spliceIn);
    EXPECT_EQ(manager.probe(a), manager.splices[1].first);
    EXPECT_EQ(500, manager.splices[1].spliceOut);
    EXPECT_EQ(20, manager.splices[1].spliceIn);
    // Slot 2000 jumps to itself, so it becomes a loop and adds no splice. Its third cell, 0, is
    // the loop start and its first, 100, the loop end.
    ASSERT_EQ(1u, manager.loops.size());
    EXPECT_EQ(manager.probe(c), manager.loops[0].source);
    EXPECT_EQ(0, manager.loops[0].loopStart);
    EXPECT_EQ(100, manager.loops[0].loopEnd);
    // Slot 1's overhead place has a sample its target lacks: it keeps that sample unspliced.
    EXPECT_EQ(manager.probe("000123_hit_OH_v01_rr1"), (*stack->layers[0].GetSlot(0))[1]);
    EXPECT_FALSE(manager.nullSources);
}

TEST_F(AEStackTest, SlotsWithoutSamplesAreCollectedAndShownAfterwards)
{
    std::vector<std::string> shown;
    // The presenter's return value; false stands for the Cancel button, which silences further
    // alerts.
    bool answer = false;
    setAlertPresenter([&](const std::string&, const std::string& text) {
        shown.push_back(text);
        return answer;
    });
    // This manager knows no sample names, so the slot of the default stack ends up without a
    // sample.
    cFakeStackManager manager;
    build(stackText(cStackSpec{}), manager);
    EXPECT_TRUE(shown.empty()) << "the stack never waits for an alert";
    showCollectedStackAlerts();
    EXPECT_EQ(std::vector<std::string>{"Error in stack (no sample found) " + kName}, shown);
    // Cancel switched them off.
    build(stackText(cStackSpec{}), manager);
    showCollectedStackAlerts();
    EXPECT_EQ(1u, shown.size());
    // The presenter's lambda holds references to locals of this test, so it must not stay
    // installed after they are gone.
    setAlertPresenter(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Choices

namespace
{
// A version-1 stack of layers x slots, each slot's close place a probe of its own.
struct cChoiceStack
{
    cChoiceStack(int32_t layers, int32_t slots, int32_t range = 30, int32_t version = 1,
                 std::vector<std::string> layerRows = {})
    {
        cStackSpec spec;
        spec.version = version;
        spec.layerCount = layers;
        spec.range = range;
        spec.layerRows = std::move(layerRows);
        // Slot numbers run on across the layers instead of starting over: with three slots per
        // layer, layer 2 gets 4 to 6.
        int32_t number = 0;
        for (int32_t l = 1; l <= layers; ++l)
        {
            spec.slotRows.emplace_back();
            for (int32_t s = 1; s <= slots; ++s)
            {
                const std::string name = sampleName(123, "hit", "CL", l, s);
                // The name has to be known before the stack is built, because the parser looks
                // samples up while it constructs the stack.
                manager.add(name);
                spec.slotRows.back().push_back(slotRow(++number, "\t\t", name + ".wav"));
            }
        }
        stack = std::make_unique<scAEStack>(kName, stackText(spec), 1, 0, &manager, 16.0f);
    }
    // Declared before the stack so that it is destroyed after it; the stack was built with a
    // pointer to this manager.
    cFakeStackManager manager;
    std::unique_ptr<scAEStack> stack;
};
} // namespace

TEST_F(AEStackTest, SelectLayerByLevelWalksFromTheTop)
{
    cChoiceStack three(3, 1);
    iSampleDataLayer* layer = nullptr;
    // Starting both outputs at 1 shows that the zeros expected at full level are really written.
    float offset = 1.0f;
    float inLayer = 1.0f;
    // The level is a fraction of the range in dB, not an amplitude: 0.5 of 30 dB lies 15 dB below
    // full scale. Walking down, the top layer covers 10 dB, so layer 1 is hit: its top is at -10
    // and the level lies 5 dB beneath that.
    ASSERT_TRUE(three.stack->SelectLayerByLevel(0.5f, &layer, &offset, &inLayer));
    EXPECT_EQ(&three.stack->layers[1], layer);
    EXPECT_FLOAT_EQ(-10.0f, offset);
    EXPECT_FLOAT_EQ(-5.0f, inLayer);
    ASSERT_TRUE(three.stack->SelectLayerByLevel(1.0f, &layer, &offset, &inLayer));
    EXPECT_EQ(&three.stack->layers[2], layer);
    EXPECT_EQ(0.0f, offset);
    EXPECT_EQ(0.0f, inLayer);
    // The two offset outputs are optional and may be null.
    ASSERT_TRUE(three.stack->SelectLayerByLevel(0.0f, &layer, nullptr, nullptr));
    EXPECT_EQ(&three.stack->layers[0], layer);
    ASSERT_TRUE(three.stack->SelectLayerByLevel(0.0f, &layer, &offset, &inLayer));
    EXPECT_FLOAT_EQ(-20.0f, offset);
    EXPECT_FLOAT_EQ(-10.0f, inLayer);
}

TEST_F(AEStackTest, SelectLayerByVelocityGainsFollowTheLayerWidth)
{
    // Version 2: layers of 6, 10 and 14 dB (top down 14, 10, 6) over 30 dB.
    cChoiceStack three(3, 1, 30, 2, {"3\t14", "2\t10", "1\t6"});
    scAEStack& stack = *three.stack;
    iSampleDataLayer* layer = nullptr;
    float gain = 0.0f;
    ASSERT_TRUE(stack.SelectLayerByVelocity(0, false, &gain, &layer));
    EXPECT_EQ(&stack.layers[0], layer);
    // The lowest velocity of a layer plays a full layer width below the layer's top, here 6 dB.
    EXPECT_NEAR(gainOf(-6), gain, 1e-6);
    ASSERT_TRUE(stack.SelectLayerByVelocity(127, false, &gain, &layer));
    EXPECT_EQ(&stack.layers[2], layer);
    EXPECT_FLOAT_EQ(1.0f, gain);
    // Velocity 63 in layer 1 (42 .. 84): rel = 21 / 42.
    ASSERT_TRUE(stack.SelectLayerByVelocity(63, false, &gain, &layer));
    EXPECT_EQ(&stack.layers[1], layer);
    EXPECT_NEAR(gainOf(-0.5 * 10), gain, 1e-6);

    // With the flag set, the gain is measured from full scale instead of from the chosen layer's
    // top, so velocity 0 falls by the whole 30 dB range while velocity 127 stays at 1.
    ASSERT_TRUE(stack.SelectLayerByVelocity(127, true, &gain, &layer));
    EXPECT_EQ(&stack.layers[2], layer);
    EXPECT_FLOAT_EQ(1.0f, gain);
    ASSERT_TRUE(stack.SelectLayerByVelocity(0, true, &gain, &layer));
    EXPECT_NEAR(gainOf(-30), gain, 1e-7);

    // The pair: equal velocities and t = 0 as above; t = 1 is the layer's top.
    for (const int32_t velocity : {0, 30, 63, 100, 127})
    {
        float single = 0.0f;
        float pair = 0.0f;
        iSampleDataLayer* pairLayer = nullptr;
        ASSERT_TRUE(stack.SelectLayerByVelocity(velocity, false, &single, &layer));
        ASSERT_TRUE(stack.SelectLayerByVelocityPair(velocity, velocity, false, &pair, &pairLayer, 0.0f));
        EXPECT_EQ(layer, pairLayer);
        EXPECT_NEAR(single, pair, 1e-6) << velocity;
    }
    ASSERT_TRUE(stack.SelectLayerByVelocityPair(10, 10, false, &gain, &layer, 1.0f));
    // The 24 dB are the widths of the two layers above, 14 + 10. The gain is about 15.85, so
    // results are not capped at 1.
    EXPECT_NEAR(gainOf(24), gain, 1e-4) << "layer 0's top lies 24 dB below full scale";
    // Layer by one velocity, gain by another: layer 0 at the level of velocity 127, measured in layer 0's width.
    ASSERT_TRUE(stack.SelectLayerByVelocityPair(0, 127, false, &gain, &layer, 0.0f));
    EXPECT_EQ(&stack.layers[0], layer);
    EXPECT_NEAR(gainOf(24), gain, 1e-4);
}

TEST_F(AEStackTest, RoundRobinNeverRepeatsTheCommittedSlot)
{
    for (const int32_t slots : {1, 2, 3, 5})
    {
        cChoiceStack stack(1, slots);
        cAEStackLayer& layerData = stack.stack->layers[0];
        iSampleDataLayer* layer = nullptr;
        float gain = 0.0f;
        // Matches the layer's initial lastSlot of 0, so with several slots the very first choice
        // already has to differ from slot 0.
        int32_t previous = 0;
        std::set<int32_t> seen;
        for (int i = 0; i < 200; ++i)
        {
            ASSERT_TRUE(stack.stack->SelectLayerByVelocity(100, false, &gain, &layer));
            const tAESampleSlot* slot = layer->GetCurrentSlot();
            const int32_t index = layerData.currentSlot;
            ASSERT_EQ(&layerData.slots[static_cast<size_t>(index)], slot);
            if (slots == 1)
            {
                ASSERT_EQ(0, index);
            }
            else
            {
                ASSERT_NE(previous, index) << slots;
            }
            // With two slots, avoiding the last one leaves a single candidate, so the choice
            // strictly alternates.
            if (slots == 2)
            {
                ASSERT_EQ(1 - previous, index);
            }
            seen.insert(index);
            // Selecting only proposes a slot; the commit makes it the one to avoid next time, and
            // returns its index.
            previous = layer->CommitRoundRobin();
            ASSERT_EQ(index, previous);
        }
        EXPECT_EQ(static_cast<size_t>(slots), seen.size());
    }
    // Without commits only slot lastSlot (0) is avoided; repeats come.
    cChoiceStack three(1, 3);
    iSampleDataLayer* layer = nullptr;
    float gain = 0.0f;
    std::vector<int32_t> chosen;
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE(three.stack->SelectLayerByLevel(1.0f, &layer, nullptr, nullptr));
        chosen.push_back(static_cast<int32_t>(three.stack->layers[0].currentSlot));
    }
    EXPECT_EQ(0, std::count(chosen.begin(), chosen.end(), 0));
    // Two equal neighbours in the list prove that selecting alone does not advance the round
    // robin. With slot 0 excluded, the draws are between slots 1 and 2.
    EXPECT_NE(chosen.end(), std::adjacent_find(chosen.begin(), chosen.end()));

    // The generator step, computed here: rotate-left by 1 after each multiply-subtract, uint32 wrap-around.
    cChoiceStack four(1, 4);
    uint32_t state = 77;
    // Setting the state by hand makes the sequence reproducible, so the local copy can be stepped
    // alongside and compared after each selection.
    four.stack->randomState = state;
    auto rotl = [](uint32_t v) { return (v << 1) | (v >> 31); };
    for (int i = 0; i < 20; ++i)
    {
        state = rotl(state * 1453128179u - 115097135u);
        state = rotl(state * 842499503u - 905105367u);
        const int32_t last = four.stack->layers[0].lastSlot;
        // The step ahead is 1 to 3, so among four slots it can never come back to the last one.
        // With last at 3 and a remainder of 2 the sum is 6, which wraps to slot 2.
        int32_t next = last + static_cast<int32_t>((state >> 7) % 3) + 1;
        next = next >= 4 ? next - 4 : next;
        ASSERT_TRUE(four.stack->SelectLayerByVelocity(64, false, &gain, &layer));
        ASSERT_EQ(next, four.stack->layers[0].currentSlot);
        ASSERT_EQ(state, four.stack->randomState);
        // Committing only on each third round tests both situations: lastSlot staying put over
        // several draws and lastSlot moving on.
        if (i % 3 == 0)
            layer->CommitRoundRobin();
    }
}

TEST_F(AEStackTest, SlotsByIndexAndLayersWithoutSlots)
{
    cChoiceStack three(1, 3);
    cAEStackLayer& layer = three.stack->layers[0];
    EXPECT_EQ(&layer.slots[2], layer.GetSlot(2));
    // An index past the end wraps around by the slot count: 5 % 3 = 2 and 3 % 3 = 0.
    EXPECT_EQ(&layer.slots[2], layer.GetSlot(5));
    EXPECT_EQ(&layer.slots[0], layer.GetSlot(3));

    cStackSpec empty;
    empty.slotRows = {{}};
    cFakeStackManager manager;
    const auto stack = build(stackText(empty), manager);
    cAEStackLayer& bare = stack->layers[0];
    // A layer without slots still parses. Asking it for a slot gives null, which also keeps the
    // wrap-around from dividing by a count of 0, and the three selections below return false.
    EXPECT_EQ(nullptr, bare.GetCurrentSlot());
    EXPECT_EQ(nullptr, bare.GetSlot(5));
    iSampleDataLayer* chosen = nullptr;
    float gain = 0.0f;
    EXPECT_FALSE(stack->SelectLayerByLevel(0.5f, &chosen, nullptr, nullptr));
    EXPECT_FALSE(stack->SelectLayerByVelocity(64, false, &gain, &chosen));
    EXPECT_FALSE(stack->SelectLayerByVelocityPair(64, 64, true, &gain, &chosen, 0.0f));
}

TEST_F(AEStackTest, VelocitySlotsInProportionWithoutRoundRobin)
{
    cChoiceStack stack(1, 4);
    iSampleDataLayer* layer = nullptr;
    float gain = 0.0f;
    // The slot is velocity * slots / 128, rounded down: 31 * 4 / 128 is just under 1 and gives
    // slot 0, 32 gives 1, 95 gives 2. No random choice takes part.
    for (const auto& [velocity, slot] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {31, 0}, {32, 1}, {95, 2}, {127, 3}})
    {
        ASSERT_TRUE(stack.stack->SelectLayerByVelocityPair(velocity, velocity, false, &gain, &layer, 0.0f));
        EXPECT_EQ(slot, stack.stack->layers[0].currentSlot) << velocity;
    }
}

namespace
{
// The envelope law, written out in double precision from its definition.
double shapeWeight(double c, double x)
{
    if (c < 0.5)
    {
        // k runs from 0 at c = 0 to 1 at c = 0.5, and the weight is 0 at x = 0 and 1 at x = 1. For
        // c = 0.2, k is about 0.0508 and the weight at x = 0.5 is 0.8, so a small c rises early.
        const double k = 2 * (1 - std::sqrt(1 - 2 * c) - c);
        return k * x + 1 - std::pow(k, x);
    }
    if (c < 1)
    {
        // The mirror image of the branch above: c = 0.8 gives the same k of about 0.0508 but a
        // weight of 0.2 at half way. At c = 0.5, k is 1 and the weight is simply x, a straight
        // line. At c = 1, k would be 0 and its negative power infinite, so that case is handled
        // separately below.
        const double k = 2 * (c - std::sqrt(2 * c - 1));
        return k * (std::pow(k, -x) + x - 1);
    }
    return 1;
}
// Converts an envelope value in tenths of a decibel to dB; 900 gives about -0.285.
double level(double value)
{
    return value * 0.1 - 90.28511;
}
} // namespace

TEST_F(AEStackTest, AmpEnvLevelFollowsTheCurves)
{
    cStackSpec spec;
    spec.version = 6;
    // (0.01 s, 900, curve 0.2), (0.05 s, 700, curve 0.8), (0.2 s, 300, curve 1.0: a jump), (0.4, 200, straight)
    spec.layerRows = {"1\t30\t4\t0.01\t900\t0.2\t0.05\t700\t0.8\t0.2\t300\t1.0\t0.4\t200\t0.5"};
    cFakeStackManager manager;
    const auto stack = build(stackText(spec), manager);
    cAEStackLayer& layer = stack->layers[0];
    // Before time 0 the envelope answers with the level of value 0.
    EXPECT_FLOAT_EQ(-90.28511f, layer.GetAmpEnvLevel(-0.001f));
    // The curve rises from 0 at time 0 to the first point, and each point's curve shapes the
    // segment leading to it: at 0.005 s that is 900 * 0.8 = 720. Past the last point the final
    // slope of -100 per 0.2 s goes on without a lower limit, so 1.2 s gives -200. The last row
    // steps back in time, so a result must not depend on the previous query.
    struct
    {
        float time;
        double expected;
    } cases[] = {
        {0.0f, level(0)},
        {0.005f, level(900 * shapeWeight(0.2, 0.5))},
        {0.01f, level(900)},
        {0.03f, level(900 + (700 - 900) * shapeWeight(0.8, 0.5))},
        {0.05f, level(300)}, // the next point's curve of 1.0 jumps at once
        {0.1f, level(300)},
        {0.2f, level(300)},
        {0.3f, level(300 + (200 - 300) * 0.5)},
        {0.4f, level(200)},
        {0.6f, level(100)},
        {0.8f, level(0)},
        {1.2f, level(-200)},
        {0.02f, level(900 + (700 - 900) * shapeWeight(0.8, 0.25))},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.expected, layer.GetAmpEnvLevel(c.time), 2e-3) << c.time;
    // With a single layer, first and last are the same one, so both calls must agree. The value
    // 300 is that of the third point.
    EXPECT_NEAR(level(300), stack->GetFirstLayerEnvLevel(), 2e-3);
    EXPECT_NEAR(level(300), stack->GetLastLayerEnvLevel(), 2e-3);

    // No points; equal times and a last point at time 0 jump to the end value.
    cFakeStackManager other;
    EXPECT_FLOAT_EQ(-90.28511f, build(stackText(cStackSpec{}), other)->layers[0].GetAmpEnvLevel(0.1f));
    spec.layerRows = {"1\t30\t1\t0\t500\t0.5"};
    auto zero = build(stackText(spec), other);
    EXPECT_NEAR(level(0), zero->layers[0].GetAmpEnvLevel(0.0f), 1e-4);
    EXPECT_NEAR(level(0), zero->layers[0].GetAmpEnvLevel(1.0f), 1e-4);
    spec.layerRows = {"1\t30\t3\t0.1\t500\t0.5\t0.1\t400\t0.5\t0.2\t100\t0.5"};
    auto equal = build(stackText(spec), other);
    // Two points at 0.1 s leave a segment of zero length, where a plain interpolation would divide
    // by 0. Only a finite result is required at that instant; half way to the next point the value
    // must be 250.
    EXPECT_TRUE(std::isfinite(equal->layers[0].GetAmpEnvLevel(0.1f)));
    EXPECT_NEAR(level(400 + (100 - 400) * 0.5), equal->layers[0].GetAmpEnvLevel(0.15f), 2e-3);
}

TEST_F(AEStackTest, UseCountsRequestsAndLoadState)
{
    cChoiceStack stack(5, 3);
    // Filled layer by layer, so for index i the layer is i / 3 and the slot i % 3, which the loop
    // further down relies on.
    std::vector<SupplierTest::cProbeSupplier*> probes;
    for (int32_t l = 1; l <= 5; ++l)
        for (int32_t s = 1; s <= 3; ++s)
            probes.push_back(stack.manager.probe(sampleName(123, "hit", "CL", l, s)));
    probes[0]->ready = false;
    probes[2]->length = 40000;
    int32_t head = -1;
    int32_t whole = -1;
    int32_t examined = -1;
    // The last argument limits the look to a sample of the stack: first and last layer, first and
    // last slot in each, which makes 4 of the 15.
    stack.stack->GetLoadState(&head, &whole, &examined, nullptr, true);
    EXPECT_EQ(4, examined) << "layers 0 and 4, slots 0 and 2";
    // Of the four examined, only probe 0 is not ready, so both the head count and the whole count
    // are 3.
    EXPECT_EQ(3, head);
    EXPECT_EQ(3, whole);
    for (size_t i = 0; i < probes.size(); ++i)
    {
        const bool looked = (i / 3 == 0 || i / 3 == 4) && (i % 3 != 1);
        EXPECT_EQ(looked, !probes[i]->readyAsked.empty()) << i;
        EXPECT_EQ(0, probes[i]->useCount) << "taken and released";
    }
    // Two questions are put to a supplier: whether its head, the first 32768, is ready, and then
    // whether its full length is. Probe 2 is longer than the head, so the two ranges differ.
    EXPECT_EQ((std::vector<SupplierTest::cProbeSupplier::cRange>{{0, 32768}, {0, 40000}}), probes[2]->readyAsked);
    stack.stack->GetLoadState(&head, &whole, &examined, nullptr, false);
    EXPECT_EQ(15, examined);
    // One entry per channel place, where 0 leaves the place out. The probes sit at the close place
    // only, so nothing remains to be examined.
    const int32_t closeOff[9] = {0, 1, 1, 1, 1, 1, 1, 1, 1};
    stack.stack->GetLoadState(&head, &whole, &examined, closeOff, false);
    EXPECT_EQ(0, examined);

    // A null channel list means all places, so each probe is counted once.
    stack.stack->ChangeUseCount(+1, nullptr);
    stack.stack->RequestRange(2, 0, 4096, nullptr);
    for (SupplierTest::cProbeSupplier* probe : probes)
    {
        EXPECT_EQ(1, probe->useCount);
        // Exactly one request per probe also shows that the load state queries above asked for no
        // data themselves.
        ASSERT_EQ(1u, probe->requested.size());
        EXPECT_EQ(4096, probe->requested[0].count);
        EXPECT_EQ(2, probe->lastPriority);
    }
    stack.stack->ChangeUseCount(-1, closeOff);
    // The close place is left out of the release, so its count stays at 1.
    EXPECT_EQ(1, probes[0]->useCount);
}
