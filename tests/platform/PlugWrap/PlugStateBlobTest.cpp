/*
 * Pins the byte format in which a plug's state map is saved and how it is read back. A blob is the
 * magic TAMB, then a #EntryCount pair, then the keys and values, each text ended by a NUL. Reading
 * yields either a map or a refusal text, and restoring passes the map to the plug only when it was
 * accepted. A stub plug holds the map and counts how often it is set, which shows whether a
 * refused blob got through. Log and alert hooks are process-wide, so the test that uses them also
 * removes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "platform/PlugWrap/PlugStateBlob.h"
#include "utilities/Alerts.h"
#include "utilities/Trace.h"

using PlugWrap::tPlugState;

namespace
{

std::vector<uint8_t> bytesOf(const std::string& text)
{
    // Takes the string's full length, so embedded NULs survive. Callers with NULs in their literal
    // must pass its length, as a string built from a bare literal ends at the first NUL.
    return {text.begin(), text.end()};
}

// A plug that only keeps a state map; every other slot is inert.
class cStatePlug : public PlugWrap::iPlug
{
public:
    tPlugState state;
    // Tells a refusal from a restore that happens to hand over an equal map; tests fill the map
    // directly, which does not count.
    int setStateCalls = 0;

    bool hasEditor() override { return false; }
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override { return nullptr; }
    int32_t getWidth() override { return 0; }
    int32_t getHeight() override { return 0; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return 30.0f; }
    int32_t getParamCount() override { return 0; }
    const char* getParamName(int32_t) override { return ""; }
    const char* getParamDisplayName(int32_t) override { return ""; }
    float getParamDefault(int32_t) override { return 0.0f; }
    int32_t getParamStepCount(int32_t) override { return 2147483647; }
    int32_t getLatencySamples(float) override { return 0; }
    bool isUsingLegacyAutomationParamIds() override { return false; }
    float getParam(int32_t) override { return 0.0f; }
    std::string getParamAsText(int32_t, float) override { return {}; }
    void setParam(int32_t, float) noexcept override {}
    void prepare(int32_t, int32_t, float, int32_t, bool) override {}
    void updateTransport(float, int32_t, int32_t, bool, double, bool) noexcept override {}
    void stopTransport() override {}
    void process(int32_t, float* const*, int32_t, int32_t, int32_t, const PlugWrap::cMidiEvent*) noexcept override {}
    void getState(tPlugState& out) override { out = state; }
    void setState(const tPlugState& in) override
    {
        state = in;
        ++setStateCalls;
    }
    void idle() override {}
};

// Sets the trace flag for one scope; the destructor puts the old value back, also when the scope
// is left early.
class cVerboseTrace
{
public:
    // The old flag is read in the initialiser list, before the body overwrites it.
    explicit cVerboseTrace(bool on) : saved(gTraceFlag) { setTraceFlag(on); }
    ~cVerboseTrace() { setTraceFlag(saved); }

private:
    bool saved;
};

} // namespace

TEST(PlugStateBlobTest, WritesMagicThenTheEntryCountThenNulTerminatedPairsInKeyOrder)
{
    std::vector<uint8_t> blob;
    PlugWrap::writeStateBlob({{"Gain", "0.5"}, {"A", "1"}}, blob);
    // The explicit lengths include the NULs: 11 characters and a terminator make 12.
    const std::string counted = std::string("TAMB") + std::string("#EntryCount\0", 12) + std::string("2\0", 2);
    // The literals are split because "\0" followed directly by the digit 1 would be read as a
    // single octal escape. "A" comes first although "Gain" was passed first.
    EXPECT_EQ(bytesOf(counted + std::string("A\0" "1\0" "Gain\0" "0.5\0", 13)), blob);

    std::vector<uint8_t> empty;
    PlugWrap::writeStateBlob({}, empty);
    EXPECT_EQ(bytesOf(std::string("TAMB#EntryCount\0" "0\0", 18)), empty);

    // Empty texts keep their terminator; the writer appends to what is already there.
    std::vector<uint8_t> appended = {0xFF};
    PlugWrap::writeStateBlob({{"", ""}}, appended);
    // The 0xFF already there, 4 bytes of magic, 12 of count key, 2 of count and one NUL each for
    // the empty key and value: 1 + 4 + 12 + 2 + 2 = 21.
    EXPECT_EQ(bytesOf(std::string("\xFFTAMB#EntryCount\0" "1\0\0\0", 21)), appended);
}

TEST(PlugStateBlobTest, ReadsOrRefusesAsTheBytesDictate)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool accepted;
        // Empty in each refused case: a refusal hands out no partial map.
        tPlugState state;
        std::string refusal;
    };
    // The cases also fix the order of the checks. Size comes first: 6 bytes, the magic and two
    // terminators, is the least accepted, so a bare "TAMB" is too small although its magic is
    // right. An unterminated tail is reported before an odd number of texts, as "lone key then
    // tail" has both faults. Blobs without a count are still read, and #EntryCount is a count only
    // as the first key.
    const Case cases[] = {
        {"nothing", "", false, {}, "setStateInformation Failed, to small"},
        {"empty-map blob", "TAMB", false, {}, "setStateInformation Failed, to small"},
        {"five bytes", std::string("TAMB\0", 5), false, {}, "setStateInformation Failed, to small"},
        {"lower-case magic", std::string("tambk\0v\0", 8), false, {}, "setStateInformation Failed, not magic TAMB"},
        {"other magic", std::string("TAMCk\0v\0", 8), false, {}, "setStateInformation Failed, not magic TAMB"},
        {"no terminator at all", "TAMBab", false, {}, "setStateInformation Failed, unterminated tail of 2 bytes"},
        {"one pair", std::string("TAMBk\0v\0", 8), true, {{"k", "v"}}, ""},
        {"pair then unterminated tail", std::string("TAMBk\0v\0x", 9), false, {},
         "setStateInformation Failed, unterminated tail of 1 bytes"},
        {"empty key and value", std::string("TAMB\0\0", 6), true, {{"", ""}}, ""},
        {"repeated key keeps last", std::string("TAMBk\0v1\0k\0v2\0", 14), true, {{"k", "v2"}}, ""},
        {"lone key", std::string("TAMBk\0", 6), false, {}, "setStateInformation Failed, odd ending, count = 1, missing value: k"},
        {"third text without value", std::string("TAMBa\0b\0cc\0", 11), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: cc"},
        {"lone key then tail", std::string("TAMBk\0v", 7), false, {},
         "setStateInformation Failed, unterminated tail of 1 bytes"},
        {"bytes kept raw", std::string("TAMB\xC3\xA9\0\xFF\x01\0", 10), true, {{"\xC3\xA9", "\xFF\x01"}}, ""},
        // Blobs that count their pairs: the count is no member, and must match what follows.
        {"counted, complete", std::string("TAMB#EntryCount\0" "2\0" "a\0" "1\0" "b\0" "2\0", 26), true,
         {{"a", "1"}, {"b", "2"}}, ""},
        {"counted, empty", std::string("TAMB#EntryCount\0" "0\0", 18), true, {}, ""},
        {"counted, a pair short", std::string("TAMB#EntryCount\0" "2\0" "a\0" "1\0", 22), false, {},
         "setStateInformation Failed, cut short: 1 of 2 entries"},
        {"counted, a pair too many", std::string("TAMB#EntryCount\0" "1\0" "a\0" "1\0" "b\0" "2\0", 26), false,
         {}, "setStateInformation Failed, cut short: 2 of 1 entries"},
        {"count that is no number", std::string("TAMB#EntryCount\0" "-1\0" "a\0" "1\0", 23), false, {},
         "setStateInformation Failed, bad entry count: -1"},
        {"count key further on is a member", std::string("TAMBa\0" "1\0" "#EntryCount\0" "7\0", 22), true,
         {{"a", "1"}, {"#EntryCount", "7"}}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = bytesOf(c.bytes);
        const PlugWrap::cStateBlobReading reading = PlugWrap::readStateBlob(bytes);
        EXPECT_EQ(c.accepted, reading.accepted);
        EXPECT_EQ(c.state, reading.state);
        EXPECT_EQ(c.refusal, reading.refusal);
    }
}

TEST(PlugStateBlobTest, NonEmptyMapsSurviveTheRoundTrip)
{
    // Covers an empty value, an empty key, bytes above 0x7F and a value of 5000 characters.
    const tPlugState maps[] = {
        {{"A", "1"}, {"Gain", "0.5"}},
        {{"a", ""}, {"B", "x"}, {"", "empty key"}},
        {{"Name", "Caf\xC3\xA9 \xE2\x80\x94 1"}, {"Long", std::string(5000, 'z')}},
    };
    for (const tPlugState& map : maps)
    {
        std::vector<uint8_t> blob;
        PlugWrap::writeStateBlob(map, blob);
        const PlugWrap::cStateBlobReading reading = PlugWrap::readStateBlob(blob);
        EXPECT_TRUE(reading.accepted);
        EXPECT_EQ(map, reading.state);
    }
}

TEST(PlugStateBlobTest, SaveAsksThePlugAndRestoreHandsItTheMap)
{
    cStatePlug source;
    source.state = {{"A", "1"}, {"Gain", "0.5"}};
    std::vector<uint8_t> blob;
    PlugWrap::saveStateBlob(&source, blob);
    // 4 bytes of magic, 14 for the count pair and 13 for the two entries.
    EXPECT_EQ(31u, blob.size());

    cStatePlug target;
    EXPECT_TRUE(PlugWrap::restoreStateBlob(&target, blob.data(), static_cast<int>(blob.size())));
    EXPECT_EQ(1, target.setStateCalls);
    EXPECT_EQ(source.state, target.state);
}

// A host or a damaged file may cut a state anywhere, also right after one of its pairs: every cut is refused
// as a whole, so the instance keeps its settings instead of taking the first members and defaulting the rest.
TEST(PlugStateBlobTest, ABlobCutShortAnywhereIsRefusedAsAWhole)
{
    const tPlugState saved = {{"Attack", "0.800000012"}, {"Mode", "Kick"}, {"StateProductName", "Brindle"}};
    std::vector<uint8_t> blob;
    PlugWrap::writeStateBlob(saved, blob);
    cStatePlug plug;
    // One plug serves all the cuts, so a single one getting through would show in its map or its
    // call count.
    plug.state = {{"keep", "me"}};
    int atAPairsEnd = 0;
    for (size_t length = 0; length < blob.size(); ++length)
    {
        // Adds 1 when the cut falls right behind a complete pair: the last byte kept is a NUL and
        // the NULs after the magic are even in number. Such a cut looks well formed, and only the
        // entry count gives it away.
        atAPairsEnd += length > 4 && blob[length - 1] == 0 &&
                       std::count(blob.begin() + 4, blob.begin() + static_cast<long>(length), 0) % 2 == 0;
        EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, blob.data(), static_cast<int>(length))) << length;
    }
    EXPECT_EQ(0, plug.setStateCalls);
    EXPECT_EQ((tPlugState{{"keep", "me"}}), plug.state);
    // The three are the cuts after the count pair, after the first entry and after the second; the
    // end of the third entry is the whole blob, which the loop does not reach.
    EXPECT_EQ(3, atAPairsEnd) << "the cuts between pairs are among those refused";
    // The same bytes at full length are accepted, so the refusals above come from the cut alone.
    EXPECT_TRUE(PlugWrap::restoreStateBlob(&plug, blob.data(), static_cast<int>(blob.size())));
    EXPECT_EQ(saved, plug.state);
}

TEST(PlugStateBlobTest, RefusedOrMissingInputLeavesThePlugUntouched)
{
    cStatePlug plug;
    plug.state = {{"keep", "me"}};
    const std::string lone("TAMBk\0", 6);
    EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, lone.data(), static_cast<int>(lone.size())));
    // Long enough to pass the size check, so the lower-case magic decides.
    EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, "tamb\0\0", 6));
    EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, "TAMB", 4));
    // A negative size must be refused as it stands; converted to an unsigned length it would
    // become huge.
    EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, "TAMBab", -6));
    // The size claims 100 bytes, but there is nothing to read them from.
    EXPECT_FALSE(PlugWrap::restoreStateBlob(&plug, nullptr, 100));
    EXPECT_EQ(0, plug.setStateCalls);
    EXPECT_EQ((tPlugState{{"keep", "me"}}), plug.state);

    // Without a plug nothing is read or written.
    EXPECT_FALSE(PlugWrap::restoreStateBlob(nullptr, "TAMBk\0v\0", 8));
    std::vector<uint8_t> blob;
    PlugWrap::saveStateBlob(nullptr, blob);
    // Not even the magic is written.
    EXPECT_TRUE(blob.empty());
}

TEST(PlugStateBlobTest, RefusalsAreLoggedAndShownWhateverTheVerboseSwitch)
{
    resetAlertsForTesting();
    std::vector<std::string> shown;
    // The presenter keeps a reference to a local vector, so it has to be removed before the test
    // ends.
    setAlertPresenter([&](const std::string&, const std::string& message) {
        shown.push_back(message);
        return true;
    });
    std::vector<std::string> logged;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the context pointer.
    setTraceCallback([](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                     &logged);
    cStatePlug plug;
    const std::string lone("TAMBk\0", 6);
    {
        // Verbose tracing is off during the restore, so what is logged does not depend on that
        // switch.
        cVerboseTrace quiet(false);
        PlugWrap::restoreStateBlob(&plug, lone.data(), static_cast<int>(lone.size()));
    }
    // Both hooks go before the ASSERT below, which leaves the test on failure and would otherwise
    // leave them pointing at dead locals.
    setTraceCallback(nullptr, nullptr);
    resetAlertsForTesting();
    // Must stop the test on failure, as the next line reads the first element.
    ASSERT_EQ(1u, shown.size());
    EXPECT_NE(std::string::npos, shown[0].find("setStateInformation Failed, odd ending, count = 1, missing value: k"));
    const bool inLog = std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("setStateInformation Failed, odd ending") != std::string::npos;
    });
    EXPECT_TRUE(inLog);
}
