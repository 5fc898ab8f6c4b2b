/*
 * Checks UTF-8 decoding, composition to NFC and conversion to and from wide strings. Bad input is
 * treated in two ways: ConvertUTF8toUTF32 stops at the first bad sequence and returns a code,
 * while the wide string functions put U+FFFD in its place and carry on. The tests of the former go
 * through convert, which turns the moving pointers into counts and a vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/Unicode.h"

namespace
{
struct cConversion
{
    ConversionResult result;
    size_t consumed; // source bytes used
    std::vector<UTF32> output;
};

// The converter advances both start pointers, and their distance from the beginning gives the
// bytes used and the units written. The length comes from the string's size, not from a
// terminating null.
cConversion convert(const std::string& bytes, ConversionFlags flags, size_t targetSize = 16)
{
    std::vector<UTF32> target(targetSize);
    const auto* source = reinterpret_cast<const UTF8*>(bytes.data());
    const UTF8* sourceStart = source;
    UTF32* targetStart = target.data();
    const ConversionResult result = ConvertUTF8toUTF32(&sourceStart, source + bytes.size(), &targetStart,
                                                       target.data() + target.size(), flags);
    // Drops the unused rest, so that output holds only what was written.
    target.resize(static_cast<size_t>(targetStart - target.data()));
    return {result, static_cast<size_t>(sourceStart - source), target};
}
} // namespace

TEST(UnicodeTest, ConvertUTF8toUTF32ResultCodes)
{
    struct cCase
    {
        const char* name;
        std::string bytes;
        ConversionResult result;
        size_t consumed;
        std::vector<UTF32> output;
    };
    // On failure, consumed points at the start of the bad sequence: "a", a surrogate's three bytes
    // and "z" give 1. A sequence cut off by the end of the input is sourceExhausted, not
    // sourceIllegal, as more bytes could complete it.
    const std::vector<cCase> cases = {
        {"ascii", "ab", conversionOK, 2, {'a', 'b'}},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", conversionOK, 9, {0xE9, 0x20AC, 0x1F3B5}},
        {"highest code point", "\xF4\x8F\xBF\xBF", conversionOK, 4, {0x10FFFF}},
        {"encoded surrogate", "a\xED\xA0\x80z", sourceIllegal, 1, {'a'}},
        {"cut sequence", "a\xE2\x82", sourceExhausted, 1, {'a'}},
        {"overlong two bytes", "\xC0\xAF", sourceIllegal, 0, {}},
        {"overlong three bytes", "\xE0\x80\xAF", sourceIllegal, 0, {}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", sourceIllegal, 0, {}},
        {"stray continuation", "x\x80", sourceIllegal, 1, {'x'}},
        {"bad continuation", "\xC3\x28", sourceIllegal, 0, {}},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", sourceIllegal, 0, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both flags must give the same outcome for every case, the encoded surrogate included.
        for (ConversionFlags flags : {strictConversion, lenientConversion})
        {
            const cConversion got = convert(c.bytes, flags);
            EXPECT_EQ(c.result, got.result);
            EXPECT_EQ(c.consumed, got.consumed);
            EXPECT_EQ(c.output, got.output);
        }
    }
}

TEST(UnicodeTest, ConvertUTF8toUTF32StopsWhenTargetIsFull)
{
    // Room for two units: the third character is valid but is left unread, so a caller could go on
    // from byte 2 with a fresh target.
    const cConversion got = convert("ab\xC3\xA9", strictConversion, 2);
    EXPECT_EQ(targetExhausted, got.result);
    EXPECT_EQ(2u, got.consumed);
    EXPECT_EQ((std::vector<UTF32>{'a', 'b'}), got.output);
}

TEST(UnicodeTest, NormalisesToNFC)
{
    EXPECT_EQ("\xC3\xA9", unicodeNormalized("e\xCC\x81"));        // e + combining acute -> é
    EXPECT_EQ("\xC3\xA9", unicodeNormalized("\xC3\xA9"));         // already composed
    EXPECT_EQ("\xC3\x85", unicodeNormalized("\xE2\x84\xAB"));     // Angstrom sign -> Å (canonical singleton)
    EXPECT_EQ("\xEF\xAC\x81", unicodeNormalized("\xEF\xAC\x81")); // ligature kept: no compatibility mapping
    // The literals are split before "b" because b is a hexadecimal digit and would be taken into
    // the escape.
    EXPECT_EQ("\xC3\x85" "b", unicodeNormalized("A\xCC\x8A" "b"));     // A + ring above -> Å
    EXPECT_EQ("", unicodeNormalized(""));
}

TEST(UnicodeTest, WideStringRoundTrip)
{
    const std::string utf8 = "K\xC3\xA4" "se \xE2\x82\xAC \xF0\x9F\x8E\xB5";
    const std::wstring wide = utf8ToWString(utf8.c_str());
    // The last character fits one element only because wchar_t has 32 bits on Linux.
    EXPECT_EQ((std::wstring{L'K', 0xE4, L's', L'e', L' ', 0x20AC, L' ', 0x1F3B5}), wide);
    EXPECT_EQ(utf8, wStringToUtf8(wide));
    EXPECT_EQ(L"", utf8ToWString(nullptr));
}

TEST(UnicodeTest, MalformedTextBecomesReplacementCharacters)
{
    EXPECT_EQ((std::wstring{L'a', 0xFFFD, L'b'}), utf8ToWString("a\x80" "b"));
    // The cut sequence gives one replacement for its two bytes, and the x that broke it off is
    // kept.
    EXPECT_EQ((std::wstring{0xFFFD, L'x'}), utf8ToWString("\xE2\x82x"));
    EXPECT_EQ((std::wstring{0xFFFD}), utf8ToWString("\xF8"));
    // Overlong forms of '.' and '/' and an encoded surrogate never decode to what they spell.
    EXPECT_EQ((std::wstring{0xFFFD, 0xFFFD, L'/'}), utf8ToWString("\xC0\xAE\xC0\xAF/"));
    EXPECT_EQ((std::wstring{0xFFFD, L'x'}), utf8ToWString("\xE0\x80\xAEx"));
    EXPECT_EQ((std::wstring{0xFFFD}), utf8ToWString("\xF0\x80\x80\xAF"));
    EXPECT_EQ((std::wstring{0xFFFD}), utf8ToWString("\xED\xA0\x80"));
    // The shortest valid forms at the limits: U+07FF is the last in two bytes, U+0800 the first in
    // three and U+10000 the first in four. The overlong check must let them pass.
    EXPECT_EQ((std::wstring{0x7FF, 0x800, 0x10000}), utf8ToWString("\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80"));
    const std::wstring invalid = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'z'};
    // A surrogate and a value one above U+10FFFF each become the three bytes of U+FFFD.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBDz", wStringToUtf8(invalid));
}
