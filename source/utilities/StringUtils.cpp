/*
 * Provides the text helpers: number parsing and formatting, narrow and wide conversion,
 * case-insensitive comparison, splitting, escaping and hashing. Floating-point work goes through
 * one shared "C" locale, so results don't follow the host's settings. The integer and decimal
 * parsers are layered: the stricter ones check shape or range and leave the rest to the looser
 * ones. The other helpers are mostly independent and keep no state between calls.
 */
#include "utilities/StringUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <stdexcept>

#include "utilities/Exceptions.h"

namespace
{
// Bytes outside A to Z, including those of UTF-8 sequences, pass unchanged whatever the locale.
char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Number parsing must not depend on the host application's locale: a host that
// switched LC_NUMERIC to a comma decimal separator would otherwise change how
// "0.5" in our data files reads.
locale_t cNumericLocale()
{
    // Created on first use and kept for the life of the process. It is null if creation fails,
    // which the callers test before using it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}
} // namespace

std::string textOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::string intToString(int32_t value)
{
    return std::to_string(value);
}

std::string doubleToString(double value)
{
    return formatDoubleC("%f", value);
}

std::string formatDoubleC(const char* format, double value)
{
    char buffer[128];
    const locale_t locale = cNumericLocale();
    // uselocale changes this thread's locale only, and only until it is put back.
    const locale_t previous = locale ? uselocale(locale) : static_cast<locale_t>(nullptr);
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    std::string text;
    // snprintf returns the length without the terminating zero, so at most 127 characters fit
    // here.
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer)
        text.assign(buffer, static_cast<size_t>(length));
    else if (length >= 0)
    {
        // A long result (a huge number in "%f", a high precision) is formatted again in full, never cut.
        text.resize(static_cast<size_t>(length) + 1);
        std::snprintf(text.data(), text.size(), format, value);
        // Drops the extra place that held the terminating zero.
        text.resize(static_cast<size_t>(length));
    }
    // The caller's locale must be back in place before returning, or the rest of the thread would
    // go on in the "C" locale.
    if (previous)
        uselocale(previous);
    return text;
}

double parseLeadingDoubleC(const char* text) noexcept
{
    const char* end = nullptr;
    return parseLeadingDoubleC(text, &end);
}

double parseLeadingDoubleC(const char* text, const char** end) noexcept
{
    if (text == nullptr)
    {
        *end = text;
        return 0.0;
    }
    const locale_t locale = cNumericLocale();
    char* stop = nullptr;
    // When no number is found, stop stays at text and the value is 0, so a caller tells "0" from
    // no number by comparing end with text.
    const double value = locale ? strtod_l(text, &stop, locale) : std::strtod(text, &stop);
    *end = stop;
    return value;
}

bool stringToInt(const std::string& text, int32_t& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // Keeps the low 32 bits, as callers that pass packed 32-bit values in decimal expect.
    value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
    // The whole string must be used: "12x" and "12 " fail, while " 12" passes because strtol skips
    // leading white space. value has been written even when this gives false.
    return end != begin && end == begin + text.size();
}

bool stringToInt32(const std::string& text, int32_t& value)
{
    int32_t parsed = 0;
    if (!stringToInt(text, parsed))
        return false;
    errno = 0;
    // stringToInt has checked the shape but wraps large numbers: "4294967295" becomes −1 there.
    // This second, wider parse sees the real size and rejects it, leaving value untouched.
    const long long wide = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || wide < INT32_MIN || wide > INT32_MAX)
        return false;
    value = parsed;
    return true;
}

bool stringToDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const locale_t locale = cNumericLocale();
    // Takes whatever strtod accepts, including "inf", "nan" and hexadecimal, and a number too
    // large becomes infinity with a true result. value is written on failure too.
    value = locale ? strtod_l(begin, &end, locale) : std::strtod(begin, &end);
    return end != begin && end == begin + text.size();
}

bool decimalTextToDouble(const std::string& text, double& value)
{
    size_t at = 0;
    const size_t size = text.size();
    // Steps over a run of digits and returns how many there were.
    const auto digits = [&] {
        const size_t from = at;
        while (at < size && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - from;
    };
    if (at < size && (text[at] == '+' || text[at] == '-'))
        ++at;
    size_t mantissa = digits();
    if (at < size && text[at] == '.')
    {
        ++at;
        mantissa += digits();
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
    if (mantissa == 0)
        return false;
    if (at < size && (text[at] == 'e' || text[at] == 'E'))
    {
        ++at;
        if (at < size && (text[at] == '+' || text[at] == '-'))
            ++at;
        // An exponent mark needs digits after it, so "1e" and "1e+" fail.
        if (digits() == 0)
            return false;
    }
    // The scan admits plain decimal notation alone, which keeps out the "inf", "nan", hexadecimal
    // and leading spaces that stringToDouble would take.
    return at == size && stringToDouble(text, value);
}

std::wstring widenString(const std::string& text)
{
    std::wstring result;
    result.reserve(text.size());
    // Bytes are sign-extended, not decoded: 0xE9 becomes −23. narrowString keeps the low eight
    // bits and so gets 0xE9 back.
    for (char c : text)
        result.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return result;
}

std::string narrowString(const std::wstring& text)
{
    std::string result;
    result.reserve(text.size());
    for (wchar_t c : text)
        result.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFFu));
    return result;
}

std::wstring wcharToWString(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

void copyToWideBuffer(const std::wstring& text, size_t maximum, wchar_t* buffer)
{
    const size_t count = std::min(text.size(), maximum);
    std::copy_n(text.data(), count, buffer);
    // The terminator comes on top of maximum, so buffer needs room for maximum + 1 characters.
    buffer[count] = 0;
}

std::string toFixedHexString(uint32_t value, int digits)
{
    static const char kHexDigits[] = "0123456789abcdef";
    // A digit count of zero or less gives an empty string.
    std::string result(static_cast<size_t>(std::max(digits, 0)), '0');
    // Only the low eight digits can be non-zero; wider requests get leading zeros.
    for (int i = 0; i < digits && i < 8; ++i)
        result[static_cast<size_t>(digits - 1 - i)] = kHexDigits[(value >> (4 * i)) & 0xFu];
    return result;
}

std::string toFixedHexString64(uint64_t value, int digits)
{
    static const char kHexDigits[] = "0123456789abcdef";
    std::string result(static_cast<size_t>(std::max(digits, 0)), '0');
    // Digits are filled from the right and higher ones are cut: 0x1a3 gives "a3" for two digits
    // and "01a3" for four.
    for (int i = 0; i < digits && i < 16; ++i)
        result[static_cast<size_t>(digits - 1 - i)] = kHexDigits[(value >> (4 * i)) & 0xFu];
    return result;
}

std::string formatPackedVersion(uint32_t packedVersion)
{
    std::string result;
    // Each byte field becomes one character counted from '0', so 0x010203 gives "1.2.3".
    result += static_cast<char>('0' + ((packedVersion >> 16) & 0xFFu));
    result += '.';
    result += static_cast<char>('0' + ((packedVersion >> 8) & 0xFFu));
    result += '.';
    result += static_cast<char>('0' + (packedVersion & 0xFFu));
    return result;
}

std::string toLowerAscii(std::string text)
{
    for (char& c : text)
        c = foldAscii(c);
    return text;
}

bool stringLessThan(const char* a, const char* b)
{
    return std::strcmp(a, b) < 0;
}

int stricmpAscii(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        // Compared as signed values, bytes from 0x80 up sort before ASCII: 0xE9 is −23 and comes
        // before 'a' at 97.
        const signed char ca = static_cast<signed char>(foldAscii(*a));
        const signed char cb = static_cast<signed char>(foldAscii(*b));
        if (ca != cb)
            return ca - cb;
        // Both characters are equal here, so a zero means that both strings end together.
        if (ca == 0)
            return 0;
    }
}

int stricmpString(const std::string& a, const std::string& b)
{
    return stricmpAscii(a.c_str(), b.c_str());
}

int wcsicmp(const wchar_t* a, const wchar_t* b)
{
    for (;; ++a, ++b)
    {
        // Folding follows the current C locale, unlike stricmpAscii.
        const wint_t ca = std::towlower(static_cast<wint_t>(*a));
        const wint_t cb = std::towlower(static_cast<wint_t>(*b));
        if (ca != cb)
            return static_cast<int>(ca) - static_cast<int>(cb);
        if (ca == 0)
            return 0;
    }
}

int wcsicmpString(const std::wstring& a, const std::wstring& b)
{
    return wcsicmp(a.c_str(), b.c_str());
}

void replaceAll(std::string& text, const std::string& search, const std::string& replacement)
{
    // An empty search text would be found at each position and the loop would not end.
    if (search.empty())
        return;
    // The search resumes behind the inserted text, so replacing "a" with "aa" does not find its
    // own output again.
    for (size_t at = text.find(search); at != std::string::npos;
         at = text.find(search, at + replacement.size()))
        text.replace(at, search.size(), replacement);
}

std::string escapeUrlSpaces(const std::string& text)
{
    std::string result = text;
    replaceAll(result, " ", "%20");
    replaceAll(result, "+", "%2B");
    return result;
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    splitString(pieces, text, delimiter);
    return pieces;
}

void splitString(std::vector<std::string>& pieces, const std::string& text, const std::string& delimiter)
{
    // An empty delimiter would not advance start, so the text is kept as a single piece.
    if (delimiter.empty())
    {
        pieces.push_back(text);
        return;
    }
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, start))
    {
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "", and an empty
    // text gives one empty piece.
    pieces.push_back(text.substr(start));
}

void trimSpaces(char* text)
{
    if (!text)
        return;
    const char* first = text;
    while (*first == ' ')
        ++first;
    size_t length = std::strlen(first);
    // The length test stops the scan when the text is nothing but spaces.
    while (length > 0 && first[length - 1] == ' ')
        --length;
    // Source and target overlap in the same buffer, hence memmove.
    std::memmove(text, first, length);
    text[length] = 0;
}

std::string escapeJsonString(const std::string& text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (char c : text)
    {
        if (c == '\\' || c == '"')
            result += '\\';
        result += c;
    }
    result += '"';
    return result;
}

std::string quoteLuaString(const std::string& text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Unsigned, so that bytes from 128 up are not mistaken for control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"')
        {
            result += '\\';
            result += static_cast<char>(c);
        }
        else if (c < 32 || c == 127)
        {
            // Lua reads up to three digits after a backslash. Byte 1 before the character '2' must
            // be written \0012, since \12 would read as byte 12; with no digit behind it, \1 is
            // enough.
            const bool digitFollows = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
            std::string digits = std::to_string(static_cast<int>(c));
            if (digitFollows)
                digits.insert(0, 3 - digits.size(), '0');
            result += '\\';
            result += digits;
        }
        else
        {
            result += static_cast<char>(c);
        }
    }
    result += '"';
    return result;
}

std::string getMD5String(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1)
        TRACED_THROW(std::runtime_error("MD5 digest failed"));
    std::string result;
    result.reserve(2 * digestLength);
    // The 16 digest bytes become 32 lowercase hexadecimal digits.
    for (unsigned int i = 0; i < digestLength; ++i)
        result += toFixedHexString(digest[i], 2);
    return result;
}

uint32_t hashWString(const std::wstring& text)
{
    uint32_t hash = 0;
    const size_t length = text.size();
    if (length <= 15)
    {
        for (wchar_t c : text)
            hash = hash * 37u + static_cast<uint32_t>(c);
        return hash;
    }
    // Longer texts are sampled: length 16 gives step 2 and 8 characters, length 31 gives step 3
    // and 11. Texts that differ just in skipped characters share a hash, so equal hashes don't
    // prove equal texts.
    const size_t step = length / 8;
    for (size_t i = 0; i < length; i += step)
        hash = hash * 39u + static_cast<uint32_t>(text[i]);
    return hash;
}

const char* findNextLine(const char* text)
{
    while (*text != 0 && *text != '\r' && *text != '\n' && *text != 0x1A)
        ++text;
    // At the end of the text the pointer stays on the terminator, which is how a caller's loop
    // knows to stop.
    if (*text == 0)
        return text;
    // Reading text[1] is within bounds because text[0] is a CR, not the terminator.
    if (text[0] == '\r' && text[1] == '\n')
        return text + 2;
    return text + 1;
}

const char* copyToken(const char* text, std::string& token, const char* delimiters)
{
    // Without a delimiter the token is the whole rest. The returned pointer rests on the delimiter
    // or the terminator, so the caller must step over a delimiter before the next call or get an
    // empty token.
    const size_t length = std::strcspn(text, delimiters);
    token.assign(text, length);
    return text + length;
}
