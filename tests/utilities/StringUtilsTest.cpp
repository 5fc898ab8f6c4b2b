/*
 * Pins down the text helpers: number parsing and printing, splitting, replacing, escaping, case
 * folding, hex and wide texts, hashes, and line and token scanning. The tests share no state and
 * mostly run small tables of input and expected result. The number parsers differ in strictness,
 * from one that takes only a bare decimal number to one that reads a number and ignores what
 * follows. Two tests run under a comma locale, where number texts must keep their '.'.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "utilities/StringUtils.h"
#include "CommaLocale.h"

TEST(StringUtilsTest, StringToIntNeedsTheWholeText)
{
    struct cCase
    {
        std::string text;
        bool ok;
        int32_t value;
    };
    // The value is written on failure too: "12a" returns false but leaves 12. 4294967295 is
    // accepted and comes out as -1, the same 32 bits read as signed, so success does not prove
    // that the number fitted.
    const std::vector<cCase> cases = {
        {"12", true, 12},         {"12a", false, 12},  {"", false, 0},      {"  -7", true, -7},
        {"+3", true, 3},          {"3 ", false, 3},    {"abc", false, 0},   {"4294967295", true, -1},
        {"-2147483648", true, INT32_MIN},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // No case expects 99, so a call that left value untouched would fail.
        int32_t value = 99;
        EXPECT_EQ(c.ok, stringToInt(c.text, value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(StringUtilsTest, StringToDoubleNeedsTheWholeText)
{
    double value = 0;
    EXPECT_TRUE(stringToDouble("0.25", value));
    EXPECT_EQ(0.25, value);
    EXPECT_TRUE(stringToDouble(" -1e3", value));
    EXPECT_EQ(-1000.0, value);
    // After a failed call value is not checked, so callers should not rely on what it holds.
    EXPECT_FALSE(stringToDouble("1.5x", value));
    EXPECT_FALSE(stringToDouble("", value));
    EXPECT_FALSE(stringToDouble("0,5", value)); // the decimal point is always '.'
}

TEST(StringUtilsTest, DecimalTextIsOnePlainNumberInAnyLocale)
{
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    struct cCase
    {
        const char* text;
        bool ok;
        double value;
    };
    // Stricter than stringToDouble: no blanks, hexadecimal, nan or inf. The number needs a digit
    // on at least one side of the point, and an e needs digits after it, so ".5" and "5." pass
    // while "." and "1e+" fail.
    const cCase cases[] = {
        {"0.75", true, 0.75},   {"-2", true, -2.0},     {"+1.5e3", true, 1500.0}, {".5", true, 0.5},
        {"5.", true, 5.0},      {"1E-2", true, 0.01},   {"0.100000001", true, 0.100000001},
        {"abc", false, 0},      {"", false, 0},         {"0,75", false, 0},       {"0x10", false, 0},
        {" 1", false, 0},       {"1 ", false, 0},       {"nan", false, 0},        {"inf", false, 0},
        {"-", false, 0},        {".", false, 0},        {"1e", false, 0},         {"1e+", false, 0},
        {"1.2.3", false, 0},    {"--1", false, 0},      {"1e5x", false, 0},
    };
    for (const cCase& c : cases)
    {
        double value = 0.0;
        EXPECT_EQ(c.ok, decimalTextToDouble(c.text, value)) << "'" << c.text << "'";
        if (c.ok)
            EXPECT_DOUBLE_EQ(c.value, value) << c.text;
    }
    // Overflow counts as success and yields infinity, so a caller that needs a finite value must
    // test for it.
    double huge = 0.0;
    EXPECT_TRUE(decimalTextToDouble("1e999", huge)) << "a number, beyond double's range";
    EXPECT_TRUE(std::isinf(huge));
}

TEST(StringUtilsTest, NumbersToText)
{
    EXPECT_EQ("-42", intToString(-42));
    EXPECT_EQ("1.500000", doubleToString(1.5));
}

TEST(StringUtilsTest, SplitKeepsEmptyPieces)
{
    struct cCase
    {
        std::string text;
        std::string delimiter;
        std::vector<std::string> pieces;
    };
    // The pieces number one more than the delimiters found: "a::b::" has two, so an empty third
    // piece follows b. An empty delimiter splits nothing.
    const std::vector<cCase> cases = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"abc", ",", {"abc"}},
        {"", ",", {""}},
        {"a,", ",", {"a", ""}},
        {"a::b::", "::", {"a", "b", ""}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text + " / " + c.delimiter);
        EXPECT_EQ(c.pieces, splitString(c.text, c.delimiter));
    }
    // The form that takes a vector adds to it without clearing it first.
    std::vector<std::string> appended = {"x"};
    splitString(appended, "1;2", ";");
    EXPECT_EQ((std::vector<std::string>{"x", "1", "2"}), appended);
}

TEST(StringUtilsTest, ReplaceAllDoesNotRescanReplacements)
{
    struct cCase
    {
        std::string text, search, replacement, result;
    };
    // The search goes on behind the inserted text. Rescanning would never finish for "a" to "aa",
    // and would change the "ab" that appears in the middle of "baba". An empty search text changes
    // nothing.
    const std::vector<cCase> cases = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"a.b.c", ".", "", "abc"},
        {"abab", "ab", "ba", "baba"},
        {"xyz", "q", "r", "xyz"},
        {"xyz", "", "r", "xyz"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        replaceAll(text, c.search, c.replacement);
        EXPECT_EQ(c.result, text) << c.text;
    }
}

TEST(StringUtilsTest, Escaping)
{
    // The '+' must be escaped as well, because form decoding reads a bare one as a space.
    EXPECT_EQ("a%20b%2Bc%20", escapeUrlSpaces("a b+c "));
    // The result already includes the enclosing quotes, so callers must not add their own.
    EXPECT_EQ("\"say \\\"hi\\\" \\\\ there\nx\"", escapeJsonString("say \"hi\" \\ there\nx"));
    EXPECT_EQ("\"\"", escapeJsonString(""));
}

TEST(StringUtilsTest, QuoteLuaStringEscapesQuotesBackslashesAndControlBytes)
{
    struct cCase
    {
        std::string in, out;
    };
    // A control byte becomes a decimal escape, filled to three digits when a digit follows: LF and
    // 7 give \0107, since \107 would be read as the letter k. Bytes of UTF-8 text pass unchanged.
    for (const cCase& c : {cCase{"plain", "\"plain\""}, cCase{"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
                           cCase{"a\nb", "\"a\\10b\""}, cCase{"a\r\n", "\"a\\13\\10\""},
                           cCase{"\n7", "\"\\0107\""}, cCase{std::string("\0", 1) + "x", "\"\\0x\""},
                           cCase{"\x7f\x01", "\"\\127\\1\""}, cCase{"Gr\xc3\xbc\xc3\x9f" "e", "\"Gr\xc3\xbc\xc3\x9f" "e\""},
                           cCase{"", "\"\""}})
        EXPECT_EQ(c.out, quoteLuaString(c.in)) << c.in;
    // Without control bytes it is exactly escapeJsonString.
    EXPECT_EQ(escapeJsonString("C:\\x \"y\""), quoteLuaString("C:\\x \"y\""));
}

TEST(StringUtilsTest, TrimSpacesOnlyTouchesSpaces)
{
    struct cCase
    {
        std::string in, out;
    };
    for (const cCase& c : {cCase{"  ab c  ", "ab c"}, cCase{"   ", ""}, cCase{"", ""}, cCase{"\tx ", "\tx"},
                           cCase{"x", "x"}})
    {
        // trimSpaces edits the text in place, so it needs a writable buffer with a terminating
        // zero.
        std::vector<char> buffer(c.in.begin(), c.in.end());
        buffer.push_back(0);
        trimSpaces(buffer.data());
        EXPECT_EQ(c.out, std::string(buffer.data())) << "'" << c.in << "'";
    }
}

TEST(StringUtilsTest, CaseInsensitiveComparisons)
{
    EXPECT_EQ(0, stricmpAscii("WaV", "wav"));
    EXPECT_LT(stricmpAscii("abc", "abd"), 0);
    EXPECT_GT(stricmpAscii("abcd", "ABC"), 0);
    // Folding to lower case gives 97 - 95 = 2; the unfolded 65 - 95 = -30 would reverse the order.
    EXPECT_EQ('a' - '_', stricmpAscii("A", "_")); // folded before comparing
    // 0xC3 is -61 as a signed byte, so it sorts before the letters.
    EXPECT_GT(stricmpAscii("a", "\xC3"), 0);      // bytes compare as signed values
    EXPECT_EQ(0, stricmpString("Params.CSV", "params.csv"));
    EXPECT_EQ(0, wcsicmp(L"ABC-Z", L"abc-z"));
    EXPECT_LT(wcsicmpString(L"a", L"B"), 0);
    EXPECT_TRUE(stringLessThan("a", "b"));
    EXPECT_FALSE(stringLessThan("b", "b"));
    // Bytes outside ASCII stay as they are, so UTF-8 sequences are not damaged.
    EXPECT_EQ("abc\xC3\x89-z", toLowerAscii("AbC\xC3\x89-Z"));
}

TEST(StringUtilsTest, HexAndVersionFormatting)
{
    EXPECT_EQ("1.1.3", formatPackedVersion(0x010103));
    EXPECT_EQ("2.:.0", formatPackedVersion(0x020A00)); // a component above 9 follows '9'
    EXPECT_EQ("0000beef", toFixedHexString(0xBEEF, 8));
    // With too few digits the upper ones are dropped without any sign of it.
    EXPECT_EQ("ef", toFixedHexString(0xBEEF, 2));
    EXPECT_EQ("f", toFixedHexString(0xFFFFFFFF, 1));
    EXPECT_EQ("00000000deadbeef", toFixedHexString(0xDEADBEEF, 16));
    EXPECT_EQ("fedcba9876543210", toFixedHexString64(0xFEDCBA9876543210ull, 16));
    // A 64-bit value has 16 hex digits and the rest must be zeros; shifting by 64 or more to get
    // them would be undefined.
    EXPECT_EQ("00000000000000000000000000000001", toFixedHexString64(1, 32));
    EXPECT_EQ("210", toFixedHexString64(0xFEDCBA9876543210ull, 3));
}

TEST(StringUtilsTest, WideConversionsByteByByte)
{
    const std::wstring wide = widenString("A\xE9");
    ASSERT_EQ(2u, wide.size());
    EXPECT_EQ(L'A', wide[0]);
    EXPECT_EQ(-23, static_cast<int32_t>(wide[1])); // 0xE9 as a signed byte
    // Only the low byte of each character is kept: U+01E9 becomes E9, so different wide texts can
    // give the same narrow one.
    EXPECT_EQ("A\xE9", narrowString(L"A\u01E9"));
    EXPECT_EQ(L"xy", wcharToWString(L"xy"));
    EXPECT_EQ(L"", wcharToWString(nullptr));

    // The count passed below leaves out the terminator, so 3 characters need 4 elements. The
    // filler shows that the terminator is really written.
    wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
    copyToWideBuffer(L"abcdef", 3, buffer);
    EXPECT_EQ(std::wstring(L"abc"), buffer);
    copyToWideBuffer(L"z", 3, buffer);
    EXPECT_EQ(std::wstring(L"z"), buffer);
}

TEST(StringUtilsTest, MD5DigestIsLowerCaseHex)
{
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", getMD5String(""));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", getMD5String("abc"));
    // A single zero byte must not hash like the empty text: the length comes from the string, not
    // from the first zero.
    EXPECT_EQ("93b885adfe0da089cdf634904fd59f71", getMD5String(std::string(1, '\0')));
}

TEST(StringUtilsTest, HashWStringSamplesLongStrings)
{
    uint32_t shortHash = 0;
    // A short string uses every character with the factor 37, in unsigned arithmetic that wraps at
    // 2^32.
    for (wchar_t c : std::wstring(L"kick.wav"))
        shortHash = shortHash * 37u + static_cast<uint32_t>(c);
    EXPECT_EQ(shortHash, hashWString(L"kick.wav"));
    EXPECT_EQ(0u, hashWString(L""));

    // 17 characters: step 2, positions 0, 2, ..., 16.
    const std::wstring longText = L"abcdefghijklmnopq";
    // The long form uses the factor 39 and skips characters, so long strings that differ only at
    // skipped positions get the same hash.
    uint32_t longHash = 0;
    for (wchar_t c : std::wstring(L"acegikmoq"))
        longHash = longHash * 39u + static_cast<uint32_t>(c);
    EXPECT_EQ(longHash, hashWString(longText));
}

TEST(StringUtilsTest, FindNextLineAndCopyToken)
{
    struct cCase
    {
        const char* text;
        ptrdiff_t next;
    };
    // CR LF counts as one line end, so "ab\r\nc" goes on at 4, while LF CR is two and stops at 3.
    // Without a line end the result points at the terminating zero.
    for (const cCase& c : {cCase{"ab\r\nc", 4}, cCase{"ab\n\rc", 3}, cCase{"ab\rc", 3}, cCase{"ab\x1A" "c", 3},
                           cCase{"abc", 3}, cCase{"", 0}, cCase{"\r\r\n", 1}})
        EXPECT_EQ(c.next, findNextLine(c.text) - c.text) << c.text;

    const char* text = "gain\t0.5\r\n";
    std::string token;
    // The returned pointer is at the delimiter, not behind it, so the next call starts at at + 1.
    // At the end of the text it points at the terminating zero, and stepping past that would leave
    // the string.
    const char* at = copyToken(text, token, "\t\r\n");
    EXPECT_EQ("gain", token);
    EXPECT_EQ('\t', *at);
    at = copyToken(at + 1, token, "\t\r\n");
    EXPECT_EQ("0.5", token);
    EXPECT_EQ('\r', *at);
    at = copyToken("tail", token, "\t");
    EXPECT_EQ("tail", token);
    EXPECT_EQ(0, *at);
}

// Number texts the system stores or exchanges keep '.' whatever locale the host set.
TEST(StringUtilsTest, NumberTextsIgnoreACommaLocale)
{
    cCommaLocale comma;
    ASSERT_COMMA_LOCALE(comma);
    // 0.8f is really about 0.800000012; nine significant digits are enough to read the same float
    // back.
    EXPECT_EQ("0.800000012", formatDoubleC("%.9g", 0.8f));
    EXPECT_EQ("1.500000", doubleToString(1.5));
    EXPECT_EQ("-2.5e-07", formatDoubleC("%g", -2.5e-7));
    // A text longer than any short buffer comes out whole: 1e200 in "%f" is 200 digits (the double just below
    // 10^200), a point and six zeros.
    const std::string huge = formatDoubleC("%f", 1e200);
    ASSERT_EQ(207u, huge.size());
    EXPECT_EQ(".000000", huge.substr(200));
    EXPECT_EQ(1e200, parseLeadingDoubleC(huge.c_str()));
    // Text after the number is ignored here, unlike in stringToDouble.
    EXPECT_EQ(0.5, parseLeadingDoubleC("0.5 dB"));
    EXPECT_EQ(0.0, parseLeadingDoubleC(nullptr));
    const char* text = "0x1.8p-3 rest";
    const char* end = nullptr;
    // Hexadecimal 1.8 is 1.5, and 1.5 * 2^-3 = 0.1875. The number takes 8 characters, so end stops
    // at the space.
    EXPECT_EQ(0.1875, parseLeadingDoubleC(text, &end));
    EXPECT_EQ(text + 8, end);
    text = "x";
    // Without a number the result is 0.0 and end stays at the start, which is how a caller tells
    // this from a real zero.
    EXPECT_EQ(0.0, parseLeadingDoubleC(text, &end));
    EXPECT_EQ(text, end);
    double value = 0;
    EXPECT_TRUE(stringToDouble("0.25", value));
    EXPECT_EQ(0.25, value);
}
