/*
 * Checks the helpers that gather an instance's identity: its uuid, the build date digits, the
 * object limit, the user account and the publishing of these facts. The parsers are fed tables of
 * good and malformed text, where bad input must give a fallback value. The publishing test runs
 * against a real store and compares both the stored objects and the returned header text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "tamber/instance/TamberInstanceInfo.h"

namespace
{

bool isLowerHex32(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns the lines without their CR LF. Text after the last CR LF is not returned but fails the
// expectation, as start then stops short of the end.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
    return lines;
}

} // namespace

TEST(TamberInstanceInfoTest, UuidIsVersion4InLowerHexAndFreshEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        const std::string uuid = makeInstanceUuid();
        ASSERT_TRUE(isLowerHex32(uuid)) << uuid;
        // Digit 12 holds the version. Digit 16 holds the variant, whose top two bits are 10, which
        // leaves 8, 9, a or b.
        EXPECT_EQ(uuid[12], '4');
        EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TamberInstanceInfoTest, BuildDateDigits)
{
    // The day is padded with a space, as __DATE__ writes it, and must come out as 08. An unknown
    // month gives 00.
    EXPECT_EQ(buildDateDigits("Feb  8 2022"), "220208");
    EXPECT_EQ(buildDateDigits("Dec 31 1999"), "991231");
    EXPECT_EQ(buildDateDigits("Xyz 12 2023"), "230012");
}

TEST(TamberInstanceInfoTest, MaxModelObjectsText)
{
    // Both limits, 1000 and 1000000, are accepted; anything outside or with trailing characters
    // gives 10000. 4294987296 is 2^32 + 20000, which would pass as 20000 if cut to 32 bits.
    const struct
    {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"20000", 20000},    {"20000\n", 10000},  {"abc", 10000},      {"", 10000},         {" 20000", 20000},
        {"+20000", 20000},   {"-20000", 10000},   {"5", 10000},        {"999", 10000},      {"1000", 1000},
        {"1000000", 1000000}, {"1000001", 10000}, {"4294987296", 10000}, {"20000 objects", 10000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMaxModelObjects(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TamberInstanceInfoTest, UserAccountFromCsv)
{
    // Only the first row's first two fields count. An id that is no number gives 0 but keeps the
    // name, and a quoted comma does not split a field.
    const struct
    {
        const char* text;
        int32_t id;
        const char* name;
    } cases[] = {
        {"1234,drummer\r\n", 1234, "drummer"},
        {"1234,drummer,extra\nsecond,row\n", 1234, "drummer"},
        {"1234\r\n", 1234, ""},
        {"", 0, ""},
        {"abc,name", 0, "name"},
        {"\"77\",\"the, drummer\"", 77, "the, drummer"},
    };
    for (const auto& c : cases)
    {
        const cUserAccount account = parseUserAccount(c.text);
        EXPECT_EQ(account.id, c.id) << c.text;
        EXPECT_EQ(account.forumName, c.name) << c.text;
    }
}

TEST(TamberInstanceInfoTest, PublishKeepsExistingObjectsAndWritesHeaderInOrder)
{
    const Model::pStore store = Model::createStore(200);
    // Created before publishing with 45, while the info says 60: the store must keep 45 although
    // the header prints 60.
    const int existing = store->create("TamberIdleRate", Model::kTypeFloat);
    store->setFloat(existing, 45.0f);

    cInstanceInfo info;
    info.texts = {{"StateInstanceUUID", "abc"}, {"ProductId", "QMQM0001"}};
    info.numbers = {{"RELEASE_BUILD", 1}, {"TamberIdleRate", 60}};
    const std::string header = publishInstanceInfo(store, info);

    // Read back from the store because the test does not choose this number.
    const int instanceId = static_cast<int>(store->getFloat(store->find("InstanceId")));
    const std::vector<std::string> lines = splitLines(header);
    // The empty first entry means the header opens with a CR LF; texts come before numbers, each
    // in the order given.
    const std::vector<std::string> expected = {
        "",
        "Tamber Boot",
        "InstanceId: " + std::to_string(instanceId),
        "StateInstanceUUID: abc",
        "ProductId: QMQM0001",
        "RELEASE_BUILD: 1",
        "TamberIdleRate: 60",
    };
    EXPECT_EQ(lines, expected);

    std::string text;
    store->getString(store->find("StateInstanceUUID"), text);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(store->getFloat(store->find("RELEASE_BUILD")), 1.0f);
    EXPECT_EQ(store->getFloat(existing), 45.0f) << "the table's value stays";
}
