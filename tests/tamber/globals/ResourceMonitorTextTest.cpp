// The notification text scripts receive: its exact bytes for a small list, its
// chunking at 4095 and every 4096 records after, and names of any bytes read
// back unchanged by Lua 5.1.
#include "tamber/globals/ResourceMonitorText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NotificationTextLoader.h"

namespace
{
using NotificationTextTesting::loadNotificationText;
using NotificationTextTesting::sameRecord;

// A Lua long string ends only at a bracket with the same number of equals signs, so with 57 of
// them a plain ]] or ]=] inside a name cannot end the chunk.
const std::string S(57, '=');
const std::string kOpening = "{\n[" + S + "[{\n";
const std::string kClosing = "}]" + S + "]\n}";
// Ends one long string and opens the next inside the same outer table. Neither kOpening nor
// kClosing contains this sequence, so a text of n chunks holds it n - 1 times.
const std::string kChunkBreak = "}]" + S + "],[" + S + "[{\n";

// Leaves isDir at the struct's default, which the expected text for "x" below relies on being
// false.
cResourceMonitorNotification record(std::string name, int32_t action = 1)
{
    cResourceMonitorNotification n;
    n.domain = "user";
    n.name = std::move(name);
    n.time = 1600000000;
    n.size = 42;
    n.action = action;
    return n;
}

// The number in each name makes the records distinct, so a lost, repeated or swapped record at a
// chunk border fails the comparison by index.
std::vector<cResourceMonitorNotification> records(size_t count)
{
    std::vector<cResourceMonitorNotification> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(record("f" + std::to_string(i) + ".wav"));
    return out;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ResourceMonitorTextTest, BytesOfASmallList)
{
    // An empty list still yields one chunk, whose inner table is empty.
    EXPECT_EQ(kOpening + kClosing, makeResourceMonitorNotificationText({}));

    cResourceMonitorNotification folder;
    folder.domain = "app";
    folder.name = "a\"b\\c";
    folder.time = -5;
    // The largest unsigned 64-bit value: a detour through a signed integer or a double would
    // change its digits.
    folder.size = 18446744073709551615ull;
    folder.isDir = true;
    folder.action = 5;
    cResourceMonitorNotification none = record("x");
    none.action = 0;
    // Each record ends in a comma and a line end, the last one included, and the action stands in
    // single quotes while names and domains use double quotes.
    const std::string expected = kOpening +
                                 "{domain=\"app\",name=\"a\\\"b\\\\c\",time=-5,size=18446744073709551615,isDir=true,"
                                 "action='Rename_to'},\n"
                                 "{domain=\"user\",name=\"x\",time=1600000000,size=42,isDir=false,action='None'},\n" +
                                 kClosing;
    EXPECT_EQ(expected, makeResourceMonitorNotificationText({folder, none}));

    // The six action names by value.
    const char* const names[] = {"None", "Add", "Remove", "Modify", "Rename_from", "Rename_to"};
    for (int32_t action = 0; action < 6; ++action)
        EXPECT_STREQ(names[action], notificationActionName(action));
}

TEST(ResourceMonitorTextTest, FirstChunkHolds4095AndLaterChunks4096)
{
    struct Case
    {
        size_t count;
        size_t chunks;
        size_t lastChunkRecords;
    };
    // The counts sit on both sides of each border: 4095 fills the first chunk, 4096 puts one
    // record in a second, 8191 = 4095 + 4096 fills both, and 8192 starts a third.
    for (const Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{4095, 1, 4095}, Case{4096, 2, 1}, Case{8191, 2, 4096},
                         Case{8192, 3, 1}})
    {
        const std::vector<cResourceMonitorNotification> list = records(c.count);
        const std::string text = makeResourceMonitorNotificationText(list);
        EXPECT_EQ(c.chunks - 1, occurrences(text, kChunkBreak)) << c.count;
        // With start position 0, rfind can match only at the very beginning, so this is a prefix
        // test; the next check does the same for the end.
        EXPECT_EQ(0u, text.rfind(kOpening, 0)) << c.count;
        EXPECT_EQ(text.size() - kClosing.size(), text.rfind(kClosing)) << c.count;
        // A single chunk has no break to search for, so its records start right after the opening.
        const size_t lastStart = c.chunks == 1 ? kOpening.size() : text.rfind(kChunkBreak) + kChunkBreak.size();
        EXPECT_EQ(c.lastChunkRecords, occurrences(text.substr(lastStart), "{domain=")) << c.count;

        const auto loaded = loadNotificationText(text);
        ASSERT_EQ("", loaded.error) << c.count;
        EXPECT_EQ(c.chunks, loaded.chunks) << c.count;
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(c.count, loaded.records.size());
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_TRUE(sameRecord(list[i], loaded.records[i])) << c.count << " " << i;
    }
}

// Names with quotes, backslashes, line ends and the long string's own closing bracket, next to digits, come back
// byte for byte; other control bytes and bytes above 127 stand in the text as they are.
TEST(ResourceMonitorTextTest, NamesOfAnyBytesReadBackUnchanged)
{
    const std::string closer = "]" + S + "]";
    const std::vector<std::string> names = {
        "quote\"d",      "back\\slash",  "trailing\\",     "line\nend",      "line\n5digit", "cr\rx",
        "cr\r7",         "crlf\r\nx",    "lfcr\n\rx",      "]" + S + "]",    "a" + closer + " os.exit()",
        "]]",            "]=]",          "x]9",            "tab\there",      std::string("nul\0x", 5),
        "\x01\x1f\x7f",  "\xff\xfe",     "caf\xc3\xa9",    "",               "[[",           "--",
        "\\\"\\n",       "\n",           "\r",             "]",
    };
    std::vector<cResourceMonitorNotification> list;
    for (const std::string& name : names)
        list.push_back(record(name));
    // The domain needs the same quoting as the name, so the last record carries a quote, a bracket
    // and a line end there too.
    list.back().domain = "do\"main]\n";
    const std::string text = makeResourceMonitorNotificationText(list);

    const auto loaded = loadNotificationText(text);
    ASSERT_EQ("", loaded.error);
    ASSERT_EQ(list.size(), loaded.records.size());
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_TRUE(sameRecord(list[i], loaded.records[i])) << i << ": " << loaded.records[i].name;

    // Only the closing bracket and line ends are written as escapes; other control bytes are written raw.
    EXPECT_EQ("\"\\10\\13\\93\"", quoteNotificationName("\n\r]"));
    // Lua reads up to three decimal digits after a backslash. A line end before "5" is therefore
    // padded to \010, since \105 would read back as the letter i.
    EXPECT_EQ("\"\\0105\\0137\\0939\"", quoteNotificationName("\n5\r7]9"));
    EXPECT_EQ("\"a\\\"b\\\\c\"", quoteNotificationName("a\"b\\c"));
    EXPECT_EQ("\"\t\x01\x7f\xff\"", quoteNotificationName("\t\x01\x7f\xff"));
}

} // namespace
