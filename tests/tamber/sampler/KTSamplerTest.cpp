/*
 * Parses small tab-separated sampler configurations held in memory and checks the resulting
 * scAEGlobals or the exact text of the exception. A configuration has three sections divided by
 * "---" rows: output ports, kit-piece slots and the keymap. Later sections depend on earlier ones,
 * because slot rows name channels that the ports declared and keymap rows name slots. The fixture
 * swaps in fake stroke-type ids for the duration of a test, and its parse and failure helpers run
 * the reader on text built by table or withKeymap. Row and column numbers in expected messages
 * count from 1, so adding a row to a shared prefix shifts them.
 */
#include "tamber/sampler/KTSampler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "utilities/Exceptions.h"

#include "../../utilities/CommaLocale.h"
#include "KTSamplerStrokeLookup.h"

namespace
{
using Block::cAEKeymapRecord;
using Block::scAEGlobals;

// Stroke-type ids the fake sample sets know; every other text is unknown.
int32_t fakeStrokeTypeId(iTamberGlobals*, const std::string& stroke)
{
    // The globals argument is ignored, so this works without any services. A text that is absent,
    // such as "zz" in the stroke-type test, gives -1, the value the lookup's contract reserves for
    // unknown strokes.
    static const std::map<std::string, int32_t> known{{"B", 10}, {"a", 20}, {"b", 30}, {"001", 1}, {"hit", 128}};
    const auto found = known.find(stroke);
    return found != known.end() ? found->second : -1;
}

// Rows of cells, joined with TABs and LFs.
std::string table(const std::vector<std::string>& rows)
{
    // The last row gets a line feed too. Cases that need a text ending in the middle of a row,
    // such as a closing "---" without a line feed, are therefore written as plain strings.
    std::string text;
    for (const std::string& row : rows)
        text += row + "\n";
    return text;
}

// Two ports over three channel names (L, R, Kick), slots Kick and Snare with the pairs Close and OH.
const std::vector<std::string> kPortsAndSlots{
    "OutPortName\tNumChannels\tChannels",
    "Main\t2\tL\tR",
    "Kick\t1\tKick",
    "---",
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tOH_L\tOH_R",
    "Kick\tK\tKick\tL\tR",
    "Snare\tS",
    "---",
    "Note\tSlot\tStroke\tGroup\tGroup2\tGain\tCCGain",
};

// Puts keymap rows behind the nine shared rows, so the first row passed in is row 10 of the text
// and the k-th is row 9 + k. The expected row numbers in the keymap tests rely on this.
std::string withKeymap(const std::vector<std::string>& keymapRows)
{
    std::vector<std::string> rows = kPortsAndSlots;
    rows.insert(rows.end(), keymapRows.begin(), keymapRows.end());
    return table(rows);
}

// Supplies a parameter store, the list of pair names and the fake stroke lookup. GoogleTest builds
// a new fixture for each test, but several parses within one test share the store, so gain
// parameters created by one parse are still there for the next.
class KTSamplerConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lookup is shared beyond this fixture, so the one in use is remembered before it is
        // replaced and put back in TearDown. This also undoes the null that one test sets halfway
        // through.
        previousLookup = Block::getStrokeTypeIdLookup();
        Block::setStrokeTypeIdLookup(&fakeStrokeTypeId);
    }
    void TearDown() override { Block::setStrokeTypeIdLookup(previousLookup); }

    std::shared_ptr<scAEGlobals> parse(const std::string& text)
    {
        auto configuration = std::make_shared<scAEGlobals>();
        // The reader appends to the list it is given, so without this a second parse in the same
        // test would still show the pair names of the first.
        pairNames.clear();
        Block::parseSamplerConfiguration(*configuration, Block::cCreateArguments{.fStore = store, .fArgument = text},
                                         pairNames);
        return configuration;
    }

    // The message the parse fails with, or "no failure".
    std::string failure(const std::string& text)
    {
        // Only the format exception is turned into text; another exception type escapes and fails
        // the test. A parse that succeeds returns "no failure", which differs from the expected
        // messages, so a bad table that is wrongly accepted shows up as a mismatch.
        try
        {
            parse(text);
        }
        catch (const xRZFormatException& e)
        {
            return e.what();
        }
        return "no failure";
    }

    Model::pStore store = Model::createStore(200);
    std::vector<std::string> pairNames;
    Block::tStrokeTypeIdLookup previousLookup = nullptr;
};

// Counts the records that a keymap row reached. An untouched record keeps a stroke-type index of
// -1, whereas a filled one has an index of 0 or more even when the lookup does not know its
// stroke.
int32_t countFilledRecords(const scAEGlobals& configuration)
{
    int32_t filled = 0;
    for (const auto& note : configuration.fKeymapTable)
        for (const cAEKeymapRecord& record : note)
            filled += record.fStrokeTypeIndex != -1 ? 1 : 0;
    return filled;
}

// Channel names are numbered once over the ports together, in order of first appearance: Zeta 0,
// Alpha 1, Kick 2. The second port repeats names, so its cells Kick, Alpha, Kick become 2, 1, 2
// without new numbers. The text also shows that comments, blank lines and block comments may
// precede the header, that header cells after the first are not checked here, that cells beyond
// the declared count are dropped, and that a port with zero channels is valid.
TEST_F(KTSamplerConfigurationTest, PortsIndexChannelNamesByFirstOccurrence)
{
    auto configuration = parse(table({"; a comment", "", "/*", "block", "*/",
                                      "OutPortName\tChannels\tfurther\ttitles",
                                      "Main\t2\tZeta\tAlpha",
                                      "Drums\t3\tKick\tAlpha\tKick\textra cells are ignored",
                                      "Silent\t0",
                                      "---", "KPSlotName\tVoiceStealingGroup\tMonoMix", "---", "keymap header"}));
    ASSERT_EQ(3u, configuration->fOutPorts.size());
    EXPECT_EQ("Main", configuration->fOutPorts[0].fName);
    EXPECT_EQ(2, configuration->fOutPorts[0].fNumChannels);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), configuration->fOutPorts[0].fChannelIndices);
    EXPECT_EQ(3, configuration->fOutPorts[1].fNumChannels);
    EXPECT_EQ((std::vector<int32_t>{2, 1, 2}), configuration->fOutPorts[1].fChannelIndices);
    EXPECT_EQ(0, configuration->fOutPorts[2].fNumChannels);
    EXPECT_TRUE(configuration->fOutPorts[2].fChannelIndices.empty());
    EXPECT_EQ((std::map<std::string, int32_t>{{"Zeta", 0}, {"Alpha", 1}, {"Kick", 2}}),
              configuration->fChannelIndexByName);
    EXPECT_TRUE(configuration->fKPSlots.empty());
    EXPECT_TRUE(pairNames.empty());
}

// Pair names are the slot header's columns after MonoMix with the _L or _R ending removed, and a
// left and right column together give one name. A lone Close_L still yields "Close", and "_L" with
// "_R" yields an empty name rather than an error.
TEST_F(KTSamplerConfigurationTest, SlotHeaderHandsBackPairNames)
{
    const struct
    {
        std::string header;
        std::vector<std::string> pairs;
    } cases[] = {
        {"KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tOH_L\tOH_R", {"Close", "OH"}},
        {"SampleSetName\tVoiceStealingGroup\tMonoMix\tClose_L", {"Close"}},
        {"KPSlotName\tVoiceStealingGroup\tMonoMix\t_L\t_R", {""}},
        {"KPSlotName\tVoiceStealingGroup\tMonoMix", {}},
    };
    for (const auto& c : cases)
    {
        // This entry was in the list before the parse and must still come first afterwards, which
        // shows that the reader appends and does not clear. The parse helper would clear it, so
        // the reader is called directly here.
        pairNames = {"kept"};
        auto configuration = std::make_shared<scAEGlobals>();
        Block::parseSamplerConfiguration(
            *configuration,
            Block::cCreateArguments{.fStore = store,
                                    .fArgument = table({"OutPortName", "Main\t1\tL", "---", c.header, "---", "h"})},
            pairNames);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
        EXPECT_EQ(expected, pairNames) << c.header;
    }
}

// Stealing groups are numbered by first appearance, so HH, K, HH become 0, 1, 0 while only two
// names are stored. Slot indices follow the rows, and the blank row between Kick and HHClosed
// takes no index. The stroke-type counts stay 0 because the keymap section has no rows.
TEST_F(KTSamplerConfigurationTest, SlotsNumberStealingGroupsAndRouteTheirChannels)
{
    auto configuration = parse(table({
        "OutPortName", "Main\t4\tA\tB\tC\tD", "---",
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tP_L\tP_R\tQ_L\tQ_R",
        "HHOpen\tHH", "Kick\tK\tD\tC\tB\tA", "", "HHClosed\tHH\tB", "---", "keymap header"}));
    EXPECT_EQ((std::vector<std::string>{"HH", "K"}), configuration->fVoiceStealingGroupNames);
    ASSERT_EQ(3u, configuration->fKPSlots.size());
    const int32_t groups[] = {0, 1, 0};
    const char* names[] = {"HHOpen", "Kick", "HHClosed"};
    for (int32_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ(k, configuration->fKPSlots[k]->fIndex);
        EXPECT_EQ(names[k], configuration->fKPSlots[k]->fName);
        EXPECT_EQ(groups[k], configuration->fKPSlots[k]->fVoiceStealingGroup);
        EXPECT_EQ(0, configuration->fKPSlots[k]->fNumStrokeTypes);
    }
    // A row of two cells: the first four entries go to the four declared channels, the rest nowhere.
    const std::vector<int32_t> defaults{0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(defaults, std::vector<int32_t>(configuration->fKPSlots[0]->fChannelMap,
                                             configuration->fKPSlots[0]->fChannelMap + 17));
    std::vector<int32_t> kick = defaults;
    // The cells D, C, B, A name channels 3, 2, 1, 0 and replace the first four defaults, beginning
    // with the MonoMix column.
    kick[0] = 3; kick[1] = 2; kick[2] = 1; kick[3] = 0;
    EXPECT_EQ(kick, std::vector<int32_t>(configuration->fKPSlots[1]->fChannelMap,
                                         configuration->fKPSlots[1]->fChannelMap + 17));
    std::vector<int32_t> closed = defaults;
    // One routing cell, B, replaces entry 0 with channel 1. Entries 1 to 3 keep their defaults, so
    // a short row overrides just the columns it fills.
    closed[0] = 1;
    EXPECT_EQ(closed, std::vector<int32_t>(configuration->fKPSlots[2]->fChannelMap,
                                           configuration->fKPSlots[2]->fChannelMap + 17));
}

// Covers the refusals of the port and slot sections. Some messages carry a row and column and some
// do not, and the comparison is on the whole text, so the wording, including its spelling, is part
// of what is fixed here.
TEST_F(KTSamplerConfigurationTest, SectionsOneAndTwoRefuseBadTables)
{
    const std::string slotHeader = "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R";
    const std::string ports = "OutPortName\nMain\t2\tL\tR\n---\n";
    // Rows count comments and blank lines, as well as the empty text after a final line feed: ";
    // comment\n\n" fails at row 3. The ports prefix fills three rows, which puts a slot header at
    // row 4 and the first slot at row 5. The Channel number in routing messages counts cells from
    // 0 starting at MonoMix: with one pair in the header, L, L, R, R is refused at Channel:3, the
    // fourth cell.
    const struct
    {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Invalid KTSampler file format, non empty line with empty first item before first entry (row 1, column 1)"},
        {"; comment\n\n", "Invalid KTSampler file format, non empty line with empty first item before first entry (row 3, column 1)"},
        {"; comment\n\tOutPortName\n",
         "Invalid KTSampler file format, non empty line with empty first item before first entry (row 2, column 1)"},
        {"Ports\n---\n", "Invalid KTSampler file format (expected OutPortName)"},
        {"OutPortName\n\t1\tL\n", "- (row 2, column 1)"},
        {"OutPortName\nMain\t2x\tL\tR\n", "Missing specification of number of Channels in KTSampler Port spec (row 2, column 2)"},
        {"OutPortName\nMain\n", "Missing specification of number of Channels in KTSampler Port spec (row 2, column 2)"},
        {"OutPortName\nMain\t-1\n", "Missing specification of number of Channels in KTSampler Port spec (row 2, column 2)"},
        {"OutPortName\nMain\t3\tL\t\tR\n", "Missing specification of ChannelName in KTSampler Port spec (row 2, column 4)"},
        {"OutPortName\nMain\t2\tL\tR\n", "Missing start of KPSlot configuration section (expexted ---)"},
        {"OutPortName\nMain\t2\tL\tR\n---", "Missing start of KPSlot configuration section (expexted ---)"},
        {"OutPortName\nMain\t2\tL\tR\n---\n; only a comment\n\n", "Missing start of KPSlot configuration section (expexted ---)"},
        {ports + "Slot\tVoiceStealingGroup\tMonoMix\n", "Invalid KTSampler file format (expected SampleSetName or KPSlotName)"},
        {ports + "KPSlotName\tGroup\tMonoMix\n", "Invalid KTSampler file format (expected VoiceStealingGroup)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMono\n", "Invalid KTSampler file format (expected MonoMix)"},
        {ports + "KPSlotName\tVoiceStealingGroup\n", "- (row 4, column 3)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\t\tClose_R\n", "not used (row 4, column 4)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_R\n",
         "Invalid KTSampler file format (expected column naming ending with _R or _L)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_L\n",
         "Invalid KTSampler file format (expected column naming ending with _R or _L)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tRoom_R\n",
         "Invalid KTSampler file format (expected matching columns)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose\n",
         "Invalid KTSampler file format (expected column naming ending with _R or _L)"},
        {ports + slotHeader + "\nKick\n", "Missing column for voice stealing group (row 5, column 2)"},
        {ports + slotHeader + "\n\tK\n", "- (row 5, column 1)"},
        {ports + slotHeader + "\nKick\tK\tL\t\tR\n", "-not used- (row 5, column 4)"},
        {ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\nKick\tK\tL\n",
         "Could not map Channel:0 (ChannelRef:L), missing ChannelName in header! (KPSlot Configuration)"},
        {ports + slotHeader + "\nKick\tK\tL\tL\tR\tR\n",
         "Could not map Channel:3 (ChannelRef:R), missing ChannelName in header! (KPSlot Configuration)"},
        {ports + slotHeader + "\nKick\tK\tL\tL\tSide\n", "Missing Channel:2 ChannelRef:Side in KPSlot Configuration"},
        {ports + slotHeader + "\nKick\tK\n", "Missing start of keymap section (expexted ---)"},
        {ports + slotHeader + "\nKick\tK\n---\n", "Missing start of keymap section (expexted ---)"},
        {ports + slotHeader + "\nKick\tK\n---\n// only a comment\n\r\n", "Missing start of keymap section (expexted ---)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failure(c.text)) << c.text;
}

TEST_F(KTSamplerConfigurationTest, RoutingMessagesCarryLongCellTextsWhole)
{
    // The cell text goes into the message as data: "%s" and "%d" in it stay as written.
    const std::string cell = "%s%d%n" + std::string(10000, 'x');
    // The two cases reach the two different routing errors. A header without pairs refuses the
    // cell by its position at Channel:0, while a header with one pair accepts position 1 and then
    // fails because no port declares that name.
    const std::string ports = "OutPortName\nMain\t2\tL\tR\n---\n";
    EXPECT_EQ("Could not map Channel:0 (ChannelRef:" + cell + "), missing ChannelName in header! (KPSlot Configuration)",
              failure(ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\nKick\tK\t" + cell + "\n"));
    EXPECT_EQ("Missing Channel:1 ChannelRef:" + cell + " in KPSlot Configuration",
              failure(ports + "KPSlotName\tVoiceStealingGroup\tMonoMix\tC_L\tC_R\nKick\tK\tL\t" + cell + "\n"));
}

// A note cell packs a channel and a note as channel * 1000 + note: 10036 is note 36 on channel 10,
// and 1000 is note 0 on channel 1. A plain number leaves the channel at 0. Parentheses mark a
// fallback, and a leading space is accepted.
TEST_F(KTSamplerConfigurationTest, KeymapNotesChannelsAndFallbacks)
{
    auto configuration = parse(withKeymap({"(38)\tKick\tA", "10036\tKick\tA", "1000\tSnare\tA", "128\tKick\tA",
                                           "-1\tKick\tA", " 40\tKick\tA", "(-5)\tKick\tA"}));
    EXPECT_EQ(7u, configuration->fKeymapRows.size());
    const cAEKeymapRecord& fallback = configuration->fKeymapTable[38][0];
    EXPECT_EQ(1, fallback.fIsFallback);
    EXPECT_EQ(0, fallback.fChannel);
    EXPECT_EQ(0, fallback.fSlotIndex);
    const cAEKeymapRecord& channel10 = configuration->fKeymapTable[36][0];
    EXPECT_EQ(0, channel10.fIsFallback);
    EXPECT_EQ(10, channel10.fChannel);
    const cAEKeymapRecord& channel1 = configuration->fKeymapTable[0][0];
    EXPECT_EQ(1, channel1.fChannel);
    EXPECT_EQ(1, channel1.fSlotIndex);
    EXPECT_EQ(0, configuration->fKeymapTable[40][0].fChannel);
    // 128 and -1 are kept as rows but reach no record.
    EXPECT_EQ(1u, configuration->fKeymapRows.count(128));
    EXPECT_EQ(1u, configuration->fKeymapRows.count(-1));
    EXPECT_EQ(1u, configuration->fKeymapRows.count(-5));
    // Seven rows are kept, but 128, -1 and -5 lie outside the notes 0 to 127, which leaves the
    // records for 38, 36, 0 and 40.
    EXPECT_EQ(4, countFilledRecords(*configuration));
}

// Letter strokes take their groups from columns 4 and 5 as character codes, so A is 65 and a is
// 97. Numbered strokes get a computed group, 256 + note + 128 * (17 * slot + channel): note 40 in
// slot 2 on channel 0 gives 256 + 40 + 128 * 34 = 4648. Starting at 256 keeps these clear of the
// letter codes, and the factor 17 keeps channels 0 to 16 of neighbouring slots apart.
TEST_F(KTSamplerConfigurationTest, KeymapGroupsOfLetterAndNumberedStrokes)
{
    auto configuration = parse(table({"OutPortName", "Main\t1\tL", "---", "KPSlotName\tVoiceStealingGroup\tMonoMix",
                                      "S0\tG", "S1\tG", "S2\tH", "---", "h",
                                      "40\tS2\t001\tAB\t<",      // numbered: columns 4 and 5 not read
                                      "0\tS2\t002", "1\tS0\t003", "2\tS0\t004",
                                      "10005\tS1\t999",
                                      "41\tS0\tx\tA\ta", "42\tS0\tx\ta\t<B", "43\tS0\tx\t-\t-", "44\tS0\tx"}));
    const auto& t = configuration->fKeymapTable;
    EXPECT_EQ(4648, t[40][0].fGroup);
    EXPECT_EQ(0, t[40][0].fGroup2);
    EXPECT_EQ(0, t[40][0].fGroup2Marked);
    EXPECT_EQ(256 + 128 * 34, t[0][0].fGroup);
    EXPECT_EQ(1, t[0][0].fGroup2);
    EXPECT_EQ(256 + 1, t[1][0].fGroup);
    EXPECT_EQ(0, t[1][0].fGroup2);
    EXPECT_EQ(0, t[2][0].fGroup2);
    EXPECT_EQ(256 + 5 + 128 * (17 * 1 + 10), t[5][0].fGroup);
    EXPECT_EQ(65, t[41][0].fGroup);
    EXPECT_EQ(97, t[41][0].fGroup2);
    EXPECT_EQ(0, t[41][0].fGroup2Marked);
    EXPECT_EQ(97, t[42][0].fGroup);
    EXPECT_EQ(66, t[42][0].fGroup2);
    // The "<" in front of the second group's letter sets a separate mark and is not part of the
    // group, which stays 66 for B.
    EXPECT_EQ(1, t[42][0].fGroup2Marked);
    // A "-" cell and an absent cell mean the same: no group, no gain parameter, no controller, and
    // a gamma of 1. These are the values a row without optional columns must end up with.
    for (int note : {43, 44})
    {
        EXPECT_EQ(0, t[note][0].fGroup);
        EXPECT_EQ(0, t[note][0].fGroup2);
        EXPECT_EQ(-1, t[note][0].fGainParamId);
        EXPECT_EQ(-1, t[note][0].fCCNumber);
        EXPECT_EQ(0, t[note][0].fCCInvert);
        EXPECT_EQ(1.0f, t[note][0].fCCGamma);
        EXPECT_STREQ("x", t[note][0].fStrokeType);
    }
    // Each record carries its slot's stealing group.
    EXPECT_EQ(1, t[40][0].fVoiceStealingGroup);
    EXPECT_EQ(0, t[41][0].fVoiceStealingGroup);
}

// The controller cell is "CC", a number and a space, optionally followed by INV and by GAMMA with
// a value. The space after the number is required even when nothing follows, so "CC7 " is valid
// while the refusal test has "CC7" failing. A gamma of 0, an exponent such as 1e1 and a controller
// number of -1 are accepted.
TEST_F(KTSamplerConfigurationTest, KeymapControllerGains)
{
    const struct
    {
        std::string text;
        int32_t number;
        uint8_t invert;
        float gamma;
    } cases[] = {
        {"CC7 INV", 7, 1, 1.0f},        {"CC4 GAMMA 2.5", 4, 0, 2.5f}, {"CC11 INV GAMMA 0.5", 11, 1, 0.5f},
        {"CC7 ", 7, 0, 1.0f},           {"CC1 INV ", 1, 1, 1.0f},      {"CC127 GAMMA 0", 127, 0, 0.0f},
        {"CC-1 GAMMA 3", -1, 0, 3.0f},  {"CC0 GAMMA 1e1", 0, 0, 10.0f},
    };
    cCommaLocale comma; // the host's locale decides nothing: "2.5" is read with a '.' decimal point
    ASSERT_COMMA_LOCALE(comma);
    for (const auto& c : cases)
    {
        auto configuration = parse(withKeymap({"36\tKick\tA\t\t\t\t" + c.text}));
        const cAEKeymapRecord& record = configuration->fKeymapTable[36][0];
        EXPECT_EQ(c.number, record.fCCNumber) << c.text;
        EXPECT_EQ(c.invert, record.fCCInvert) << c.text;
        EXPECT_EQ(c.gamma, record.fCCGamma) << c.text;
    }
}

// Each case is a single keymap row, so located messages point at row 10. Errors in the controller
// cell carry no position.
TEST_F(KTSamplerConfigurationTest, KeymapRefusesBadRows)
{
    // The neighbouring cases mark the limits: a trailing space in the note cell fails though a
    // leading one is accepted, 9999999999 does not fit a 32-bit note, and a stroke of four
    // characters is too long while "001" and "hit" pass elsewhere. The "<" mark is valid in column
    // 5 only with a letter after it, and not in column 4.
    const struct
    {
        std::string row;
        std::string message;
    } cases[] = {
        {"\tKick\tA", "Invalid keymap file format (invalid / missing midi-note column) (row 10, column 1)"},
        {"x38\tKick\tA", "Invalid keymap file format (invalid / missing midi-note column) (row 10, column 1)"},
        {"()\tKick\tA", "Invalid keymap file format (invalid / missing midi-note column) (row 10, column 1)"},
        {"38 \tKick\tA", "Invalid keymap file format (invalid / missing midi-note column) (row 10, column 1)"},
        {"9999999999\tKick\tA", "Invalid keymap file format (invalid / missing midi-note column) (row 10, column 1)"},
        {"36", "Invalid keymap file format (invalid / missing kit-piece slot column) (row 10, column 2)"},
        {"36\t\tA", "Invalid keymap file format (invalid / missing kit-piece slot column) (row 10, column 2)"},
        {"36\tKick", "Invalid keymap file format (invalid / missing stroke type column) (row 10, column 3)"},
        {"36\tTom\tA", "Invalid keymap file format (unknown kit-piece) (row 10, column 2)"},
        {"36\tKick\tABCD", "Invalid keymap file format (stroke type too long) (row 10, column 3)"},
        {"36\tKick\tA\tAB", "Invalid keymap file format (invalid group) (row 10, column 4)"},
        {"36\tKick\tA\t1", "Invalid keymap file format (invalid group) (row 10, column 4)"},
        {"36\tKick\tA\t<A", "Invalid keymap file format (invalid group) (row 10, column 4)"},
        {"36\tKick\tA\t\t<", "Invalid keymap file format (invalid group) (row 10, column 5)"},
        {"36\tKick\tA\t\t<<", "Invalid keymap file format (invalid group) (row 10, column 5)"},
        {"36\tKick\tA\t\tAB", "Invalid keymap file format (invalid group) (row 10, column 5)"},
        {"36\tKick\tA\t\t\t\tC7 ", "Invalid keymap file format (CCGain must start with CC)"},
        {"36\tKick\tA\t\t\t\tCC", "Invalid keymap file format (CCGain must start with CC)"},
        {"36\tKick\tA\t\t\t\tCC7", "Invalid keymap file format (CCGain: expected space 1)"},
        {"36\tKick\tA\t\t\t\tCC1000 ", "Invalid keymap file format (CCGain: expected space 1)"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA", "Invalid keymap file format (CCGain: expected \"GAMMA \")"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA2", "Invalid keymap file format (CCGain: expected \"GAMMA \")"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA x", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA ", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA -0.5", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCC7 GAMMA nan", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCC200 GAMMA 1", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCCx ", "Invalid keymap file format (CCGain: invalid CC number)"},
        {"36\tKick\tA\t\t\t\tCC7 INVGAMMA 2", "Invalid keymap file format (CCGain: expected space 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, failure(withKeymap({c.row}))) << c.row;
}

// A gain cell names a parameter in the store. An existing one is reused with its value untouched,
// here 0.7, and a missing one is created as a float at 0. The name may contain a space, and "-"
// means no parameter, giving the id -1.
TEST_F(KTSamplerConfigurationTest, KeymapGainParametersAreFoundOrCreated)
{
    const int existing = store->create("KickGain", Model::kTypeFloat);
    store->setFloat(existing, 0.7f);
    auto configuration = parse(withKeymap({"36\tKick\tA\t\t\tKickGain", "38\tSnare\tA\t\t\tSnare Gain", "40\tSnare\tA\t\t\t-"}));
    EXPECT_EQ(existing, configuration->fKeymapTable[36][0].fGainParamId);
    EXPECT_FLOAT_EQ(0.7f, store->getFloat(existing));
    const int created = store->find("Snare Gain");
    ASSERT_GE(created, 0);
    EXPECT_EQ(created, configuration->fKeymapTable[38][0].fGainParamId);
    EXPECT_EQ(Model::kTypeFloat, store->getType(created));
    EXPECT_EQ(0.0f, store->getFloat(created));
    EXPECT_EQ(-1, configuration->fKeymapTable[40][0].fGainParamId);
}

// A slot lists its distinct strokes sorted by byte value, which puts capitals before small
// letters: rows b, a, B, a become B, a, b. A record's stroke index is a position in that sorted
// list and not in row order, so the row for b gets index 2. An unknown stroke such as zz still
// takes a place in the list, with the id -1.
TEST_F(KTSamplerConfigurationTest, KeymapStrokeTypesListedOncePerSlotInByteOrder)
{
    auto configuration = parse(table({"OutPortName", "Main\t1\tL", "---", "KPSlotName\tVoiceStealingGroup\tMonoMix",
                                      "Hat\tH", "Hat\tH", "Tom\tT", "---", "h",
                                      "36\tHat\tb", "37\tHat\ta", "38\tHat\tB", "39\tHat\ta", "40\tTom\thit",
                                      "41\tTom\tzz"}));
    const Block::cAEKPSlot& hat = *configuration->fKPSlots[0];
    EXPECT_EQ(3, hat.fNumStrokeTypes);
    EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), hat.fStrokeTypeIds); // B, a, b
    EXPECT_EQ(0, configuration->fKPSlots[1]->fNumStrokeTypes);         // the second "Hat" gets no rows
    EXPECT_TRUE(configuration->fKPSlots[1]->fStrokeTypeIds.empty());
    EXPECT_EQ((std::vector<int32_t>{128, -1}), configuration->fKPSlots[2]->fStrokeTypeIds);
    const auto& t = configuration->fKeymapTable;
    EXPECT_EQ(2, t[36][0].fStrokeTypeIndex);
    EXPECT_EQ(1, t[37][0].fStrokeTypeIndex);
    EXPECT_EQ(0, t[38][0].fStrokeTypeIndex);
    EXPECT_EQ(1, t[39][0].fStrokeTypeIndex);
    EXPECT_EQ(0, t[36][0].fSlotIndex);
    EXPECT_EQ(0, t[40][0].fStrokeTypeIndex);
    EXPECT_EQ(1, t[41][0].fStrokeTypeIndex);
    EXPECT_EQ(2, t[41][0].fSlotIndex);
    EXPECT_EQ(1, t[41][0].fVoiceStealingGroup);

    // The services' own lookup, without services, knows no stroke type.
    Block::setStrokeTypeIdLookup(nullptr);
    // The fake lookup would have returned 10 for B, so the -1 shows that null really switched away
    // from it.
    configuration = parse(withKeymap({"36\tKick\tB"}));
    EXPECT_EQ((std::vector<int32_t>{-1}), configuration->fKPSlots[0]->fStrokeTypeIds);
}

TEST_F(KTSamplerConfigurationTest, KeymapWithOnlyItsHeaderLeavesEveryRecordEmpty)
{
    // The header row must be present even without keymap rows, because a text that ends right
    // after "---" is refused as a missing keymap section.
    auto configuration = parse(withKeymap({}));
    EXPECT_TRUE(configuration->fKeymapRows.empty());
    for (const auto& note : configuration->fKeymapTable)
        for (const cAEKeymapRecord& record : note)
        {
            EXPECT_EQ(-1, record.fStrokeTypeIndex);
            EXPECT_EQ(-1, record.fVoiceStealingGroup);
        }
    for (const auto& slot : configuration->fKPSlots)
    {
        EXPECT_EQ(0, slot->fNumStrokeTypes);
        EXPECT_TRUE(slot->fStrokeTypeIds.empty());
    }
}

// One note holds up to 24 records in row order, whichever slot or channel the rows name.
// Controller numbers 0 to 23 identify the rows, and the slots alternate, so a record stored out of
// place would show.
TEST_F(KTSamplerConfigurationTest, KeymapNoteHoldsTwentyFourRecordsAndRefusesMore)
{
    std::vector<std::string> rows;
    for (int32_t k = 0; k < 24; ++k)
        rows.push_back("60\t" + std::string(k % 2 ? "Snare" : "Kick") + "\tA\t\t\t\tCC" + std::to_string(k) + " ");
    rows.push_back("10060\tKick\tA"); // another note number: 60 on channel 10 shares note 60's records
    rows.push_back("128\tKick\tA");
    rows.push_back("61\tKick\tA");
    // Leaves out the three extra rows, so note 60 is exactly full. The checks on note 61 and on
    // the last record of note 59 then show that filling it did not spill into its neighbours.
    const std::string full = withKeymap({rows.begin(), rows.begin() + 24});
    auto configuration = parse(full);
    for (int32_t k = 0; k < 24; ++k)
    {
        const cAEKeymapRecord& record = configuration->fKeymapTable[60][k];
        EXPECT_EQ(k, record.fCCNumber);
        EXPECT_EQ(k % 2, record.fSlotIndex);
        EXPECT_EQ(k % 2, record.fVoiceStealingGroup);
        EXPECT_EQ(0, record.fStrokeTypeIndex);
    }
    EXPECT_EQ(-1, configuration->fKeymapTable[61][0].fStrokeTypeIndex);
    EXPECT_EQ(-1, configuration->fKeymapTable[59][23].fStrokeTypeIndex);

    // A 25th row for note 60 is refused at its note cell (row 9 is the keymap header).
    EXPECT_EQ("Invalid keymap file format (too many entries for one note) (row 34, column 1)", failure(withKeymap(rows)));
}

} // namespace
