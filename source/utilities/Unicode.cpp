#include "utilities/Unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <stdexcept>

#include "utilities/Exceptions.h"

namespace
{
constexpr UTF32 kReplacementCharacter = 0xFFFD;
constexpr UTF32 kMaxCodePoint = 0x10FFFF;

// Number of continuation bytes announced by a lead byte, including the
// five- and six-byte forms of the original UTF-8 design (all rejected later).
int trailingBytes(UTF8 lead)
{
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

// What the byte sum of a sequence of n + 1 bytes carries beyond the code
// point: the lead byte's marker bits and 0x80 of every continuation byte.
constexpr UTF32 kSequenceOffsets[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                       0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Shortest-form and range test of one sequence of the given length.
bool isLegalSequence(const UTF8* sequence, int length)
{
    if (length < 1 || length > 4)
        return false;
    for (int i = 2; i < length; ++i)
        if (sequence[i] < 0x80 || sequence[i] > 0xBF)
            return false;
    const UTF8 lead = sequence[0];
    if (length >= 2)
    {
        const UTF8 second = sequence[1];
        if (second > 0xBF)
            return false;
        switch (lead)
        {
        case 0xE0: // no overlong three-byte forms
            if (second < 0xA0)
                return false;
            break;
        case 0xED: // no encoded surrogates
            if (second > 0x9F)
                return false;
            break;
        case 0xF0: // no overlong four-byte forms
            if (second < 0x90)
                return false;
            break;
        case 0xF4: // nothing above U+10FFFF
            if (second > 0x8F)
                return false;
            break;
        default:
            if (second < 0x80)
                return false;
        }
    }
    if (lead >= 0x80 && lead < 0xC2) // stray continuation byte or overlong two-byte form
        return false;
    return lead <= 0xF4;
}

void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
} // namespace

ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const UTF8* source = *sourceStart;
    UTF32* target = *targetStart;
    while (source < sourceEnd)
    {
        const int extra = trailingBytes(*source);
        if (extra >= sourceEnd - source)
        {
            result = sourceExhausted;
            break;
        }
        if (!isLegalSequence(source, extra + 1))
        {
            result = sourceIllegal;
            break;
        }
        if (target >= targetEnd)
        {
            result = targetExhausted;
            break;
        }
        UTF32 c = 0;
        for (int i = 0; i <= extra; ++i)
        {
            if (i > 0)
                c <<= 6;
            c += source[i];
        }
        c -= kSequenceOffsets[extra];

        if (c > kMaxCodePoint)
        {
            *target++ = kReplacementCharacter;
            result = sourceIllegal;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            if (flags == strictConversion)
            {
                result = sourceIllegal;
                break;
            }
            *target++ = kReplacementCharacter;
        }
        else
        {
            *target++ = c;
        }
        source += extra + 1;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

std::wstring utf8ToWString(const char* text)
{
    std::wstring result;
    if (!text)
        return result;
    // Lenient decoding: every malformed piece (stray continuation byte, cut
    // sequence, value outside Unicode) becomes one U+FFFD and decoding goes on.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0)
    {
        const UTF8 lead = *p++;
        const int extra = trailingBytes(lead);
        UTF32 c = lead;
        if (lead >= 0x80)
        {
            if (extra == 0 || extra > 3)
                c = kReplacementCharacter;
            else
            {
                c = lead & (0x3Fu >> extra);
                int taken = 0;
                for (; taken < extra && (*p & 0xC0) == 0x80; ++taken)
                    c = (c << 6) | (*p++ & 0x3Fu);
                // An overlong form (C0 AE for '.') must not pass for the character it spells:
                // guards that look at the decoded text would be bypassed.
                static constexpr UTF32 kSmallest[] = {0, 0x80, 0x800, 0x10000};
                if (taken < extra || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF) || c < kSmallest[extra])
                    c = kReplacementCharacter;
            }
        }
        result.push_back(static_cast<wchar_t>(c));
    }
    return result;
}

namespace
{
// A byte that is no part of well-formed UTF-8, kept as a lone low surrogate (as some runtimes escape them).
constexpr uint32_t kEscapedByteBase = 0xDC00;

/** UTF-8 of text, characters that are no Unicode scalar value as U+FFFD; with keepEscapedBytes, the byte escapes
    of nativePathToWString as their bytes. */
std::string encodeWide(const std::wstring& text, bool keepEscapedBytes)
{
    std::string result;
    result.reserve(text.size());
    for (wchar_t wc : text)
    {
        uint32_t c = static_cast<uint32_t>(wc);
        if (keepEscapedBytes && c >= kEscapedByteBase + 0x80 && c <= kEscapedByteBase + 0xFF)
        {
            result.push_back(static_cast<char>(c - kEscapedByteBase));
            continue;
        }
        if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF))
            c = kReplacementCharacter;
        appendUtf8(result, c);
    }
    return result;
}
} // namespace

std::string wStringToUtf8(const std::wstring& text)
{
    return encodeWide(text, false);
}

namespace
{
/** The code point of the well-formed sequence at p (of at most the bytes up to the terminator), with its length; 0
    length when p does not start one. */
int decodeWellFormed(const unsigned char* p, UTF32& c)
{
    const int extra = trailingBytes(*p);
    if (*p < 0x80)
    {
        c = *p;
        return 1;
    }
    if (extra == 0 || extra > 3)
        return 0;
    c = *p & (0x3Fu >> extra);
    for (int i = 1; i <= extra; ++i)
    {
        if ((p[i] & 0xC0) != 0x80) // also stops at the terminator
            return 0;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    static constexpr UTF32 kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF) || c < kSmallest[extra])
        return 0;
    return extra + 1;
}
} // namespace

std::wstring nativePathToWString(const char* bytes)
{
    std::wstring result;
    if (!bytes)
        return result;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    while (*p != 0)
    {
        UTF32 c = 0;
        const int length = decodeWellFormed(p, c);
        if (length == 0)
        {
            result.push_back(static_cast<wchar_t>(kEscapedByteBase + *p));
            ++p;
            continue;
        }
        result.push_back(static_cast<wchar_t>(c));
        p += length;
    }
    return result;
}

std::string wStringToNativePath(const std::wstring& path)
{
    return encodeWide(path, true);
}

std::string unicodeNormalized(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        TRACED_THROW(std::runtime_error(u_errorName(status)));
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        TRACED_THROW(std::runtime_error(u_errorName(status)));
    std::string result;
    normalized.toUTF8String(result);
    return result;
}
