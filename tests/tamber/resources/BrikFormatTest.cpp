/*
 * Checks the byte-level rules of the table of contents and of the position-keyed scrambling.
 * Records are built either by appendBrikEntryRecord, for round trips, or by hand in recordNamed,
 * for input whose parts disagree, and parse then reads them back. The scramble tests compare the
 * library with a plain step-by-step generator, so an error in the jump-ahead arithmetic cannot
 * hide in both sides. The tests share no state.
 */
#include <gtest/gtest.h>

#include "BrikTestFiles.h"
#include "tamber/resources/BrikFormat.h"
#include "tamber/resources/BrikWriter.h"
#include "utilities/Exceptions.h"

namespace
{

// The generator stepped one step at a time, as the format defines it.
uint32_t stepNaively(uint64_t steps)
{
    uint32_t state = kBrikScrambleSeed;
    // Unsigned 32-bit arithmetic wraps modulo 2^32, which the recurrence relies on; zero steps
    // return the seed itself.
    for (uint64_t i = 0; i < steps; ++i)
        state = state * kBrikScrambleMultiplier + kBrikScrambleIncrement;
    return state;
}

// Writes the fixed part by hand, 16 + 12 + 24 + 4 = 56 bytes, then the name without padding.
// Because declaredLength is independent of the name's real size, a record can claim more bytes
// than it holds.
std::vector<uint8_t> recordNamed(const std::string& utf8Name, uint32_t declaredLength)
{
    std::vector<uint8_t> out;
    appendBrikUInt64(out, 4);
    appendBrikUInt64(out, 0);
    for (int i = 0; i < 3; ++i)
        appendBrikUInt32(out, 0);
    for (int i = 0; i < 3; ++i)
        appendBrikUInt64(out, 0);
    appendBrikUInt32(out, declaredLength);
    out.insert(out.end(), utf8Name.begin(), utf8Name.end());
    return out;
}

std::vector<cBrikEntryInfo> parse(const std::vector<uint8_t>& payload)
{
    return parseBrikTableOfContents(payload.data(), payload.size());
}

} // namespace

TEST(BrikFormatTest, JumpAheadMatchesSteppingOneByOne)
{
    for (uint64_t steps : {0ull, 1ull, 2ull, 3ull, 255ull, 65536ull, 100003ull})
        EXPECT_EQ(stepNaively(steps), brikScrambleStateAt(static_cast<int64_t>(steps))) << steps;
}

TEST(BrikFormatTest, ScrambleKeysEachByteByItsPosition)
{
    // With zeros as input, the scrambled output is the key stream itself, so it can be compared
    // directly.
    std::vector<uint8_t> data(1000, 0);
    brikScramble(data.data(), data.size(), 0);
    uint32_t state = kBrikScrambleSeed;
    for (size_t i = 0; i < data.size(); ++i)
    {
        // The step comes before the use: byte 0 is keyed by the state after one step, not by the
        // seed, and byte i by the state after i + 1 steps.
        state = state * kBrikScrambleMultiplier + kBrikScrambleIncrement;
        ASSERT_EQ(static_cast<uint8_t>(state >> 24), data[i]) << i;
    }
    // Scrambling a slice from its own position gives the same bytes; doing it twice restores them.
    std::vector<uint8_t> slice(300, 0);
    brikScramble(slice.data(), slice.size(), 500);
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), data.begin() + 500));
    brikScramble(data.data(), data.size(), 0);
    EXPECT_EQ(std::vector<uint8_t>(1000, 0), data);
}

TEST(BrikFormatTest, RecordsReadEveryFieldAndSkipPadding)
{
    cBrikEntryInfo first;
    // Needs more than 32 bits and has different halves (1 and 2), so a truncated offset or swapped
    // words would show.
    first.dataOffset = (int64_t{1} << 32) + 2;
    first.dataSize = 77;
    first.flags = kBrikFolderFlag | 0x3;
    first.reserved1 = 11;
    first.reserved2 = 12;
    first.time1 = 0x1111222233334444ull;
    first.modifiedTime = 2082844800ull * 65536;
    first.time3 = 5;
    first.name = L"a"; // one byte: three padding bytes follow
    cBrikEntryInfo second;
    second.name = L"abcd"; // four bytes: no padding
    cBrikEntryInfo third;
    // Ten bytes in UTF-8: 2 + 1 + 2 + 1 + 4, so the padding must follow the encoded length, not
    // the character count.
    third.name = L"\u00e9t\u00e9-\U0001F941"; // multi-byte UTF-8
    cBrikEntryInfo empty;                   // empty name, no padding

    std::vector<uint8_t> payload;
    for (const auto* e : {&first, &second, &third, &empty})
        appendBrikEntryRecord(payload, *e);
    // 56 + 1 + 3 padding, 56 + 4, 56 + 10 + 2 padding, 56.
    EXPECT_EQ(60u + 60u + 68u + 56u, payload.size());

    const auto entries = parse(payload);
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(first.dataOffset, entries[0].dataOffset);
    EXPECT_EQ(77, entries[0].dataSize);
    EXPECT_EQ(first.flags, entries[0].flags);
    EXPECT_TRUE(entries[0].isFolder());
    EXPECT_EQ(11u, entries[0].reserved1);
    EXPECT_EQ(12u, entries[0].reserved2);
    EXPECT_EQ(first.time1, entries[0].time1);
    EXPECT_EQ(first.modifiedTime, entries[0].modifiedTime);
    EXPECT_EQ(5u, entries[0].time3);
    EXPECT_EQ(L"a", entries[0].name);
    EXPECT_EQ(L"abcd", entries[1].name);
    EXPECT_EQ(third.name, entries[2].name);
    EXPECT_EQ(L"", entries[3].name);
    EXPECT_FALSE(entries[3].isFolder());
}

TEST(BrikFormatTest, SixtyFourBitValuesAreStoredHighWordFirst)
{
    std::vector<uint8_t> out;
    appendBrikUInt64(out, (uint64_t{1} << 32) + 2);
    // The high word 1 comes first, yet each word is itself stored low byte first.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}), out);
}

TEST(BrikFormatTest, NameLengthLimitAndBrokenRecords)
{
    const std::string longest(kBrikMaxNameLength, 'n');
    ASSERT_EQ(1u, parse(recordNamed(longest, kBrikMaxNameLength)).size());

    // All the declared bytes are present, so the limit causes this error and not a lack of data.
    expectBrikError<xRZEOFException>([&] { parse(recordNamed(longest + "n", kBrikMaxNameLength + 1)); },
                                     "Invalid format (invalid file name length)");
    expectBrikError<xEOFException>([&] { parse(recordNamed("abc", 4)); }, "End of file error");
    auto cut = recordNamed("", 0);
    // One byte short of the fixed part, so the record ends inside its length field.
    cut.resize(kBrikRecordFixedSize - 1);
    expectBrikError<xEOFException>([&] { parse(cut); }, "End of file error");
    // A byte that can never occur in UTF-8, a two-byte lead with no continuation, and an encoded
    // surrogate.
    for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80" /* a surrogate */})
        expectBrikError<xRZEOFException>([&] { parse(recordNamed(bad, static_cast<uint32_t>(bad.size()))); },
                                         "Invalid format (invalid UTF characters in file name)");
}
