#pragma once
// Text helpers shared by the whole framework: numbers to and from text, byte
// and wide string conversions, ASCII case-insensitive comparison, replacing,
// splitting, trimming and escaping, hex and version formatting, an MD5 digest,
// a wide-string hash and the line and token readers of the tab-table reader.
// Text is UTF-8 in std::string; wide strings hold 32-bit characters.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** The UTF-8 bytes of a JUCE string (any string type with toStdString()). */
template <typename tJuceString>
    requires requires(const tJuceString& s) { { s.toStdString() } -> std::same_as<std::string>; }
std::string toStdString(const tJuceString& text)
{
    return text.toStdString();
}

/** Decimal text of a signed 32-bit value. */
std::string intToString(int32_t value);
/** text as a string; a null pointer gives an empty one. */
std::string textOrEmpty(const char* text);
/** Fixed-notation text with six decimals, '.' as decimal point. */
std::string doubleToString(double value);
/**
 * One number as printf writes it with `format` (one floating conversion), in the C locale: a '.'
 * decimal point whatever locale the host process set. For every number the system stores or
 * exchanges as text.
 */
std::string formatDoubleC(const char* format, double value);
/** The leading number of text as atof reads it, in the C locale (0 when there is none). */
double parseLeadingDoubleC(const char* text) noexcept;
/** parseLeadingDoubleC that also sets end past the number it read (to text when there is none). */
double parseLeadingDoubleC(const char* text, const char** end) noexcept;

/** Parses base-10 text into value (low 32 bits); true only when the whole, non-empty text was used. */
bool stringToInt(const std::string& text, int32_t& value);
/** stringToInt, but only for text whose number fits 32 bits (no wrap): false for "4294967296". */
bool stringToInt32(const std::string& text, int32_t& value);
/** Parses text as a double; true only when the whole, non-empty text was used. */
bool stringToDouble(const std::string& text, double& value);
/**
 * Reads text that is one plain decimal number, as the system writes numbers: an optional sign, digits with an
 * optional point (at least one digit), an optional exponent; no spaces, no hex, no "inf" or "nan", a '.' whatever
 * the process locale. True only then; value is ±inf for a number beyond double's range.
 */
bool decimalTextToDouble(const std::string& text, double& value);

/** Widens byte by byte, each byte taken as a signed 8-bit value (meant for ASCII). */
std::wstring widenString(const std::string& text);
/** Keeps the low byte of each wide character. */
std::string narrowString(const std::wstring& text);
/** Copies a zero-terminated wide text (null gives the empty string). */
std::wstring wcharToWString(const wchar_t* text);
/** Copies at most maximum characters of text plus a terminating zero into buffer. */
void copyToWideBuffer(const std::wstring& text, size_t maximum, wchar_t* buffer);

/** Exactly digits lower-case hex digits of value, most significant first (digits beyond 8 are zeros). */
std::string toFixedHexString(uint32_t value, int digits);
/** Exactly digits lower-case hex digits of a 64-bit value, most significant first (digits beyond 16 are zeros). */
std::string toFixedHexString64(uint64_t value, int digits);
/** "major.minor.patch" from a version packed as 0x00MMmmpp, one character per component. */
std::string formatPackedVersion(uint32_t packedVersion);

/** Returns text with ASCII A-Z turned into a-z; other bytes unchanged. */
std::string toLowerAscii(std::string text);
/** strcmp order, for sorted containers. */
bool stringLessThan(const char* a, const char* b);
/** Compares after folding ASCII A-Z to a-z; the difference of the first differing (signed) bytes, or 0. */
int stricmpAscii(const char* a, const char* b);
/** stricmpAscii over two std::strings. */
int stricmpString(const std::string& a, const std::string& b);
/** Compares two wide texts after lowering each character with towlower. */
int wcsicmp(const wchar_t* a, const wchar_t* b);
/** wcsicmp over two wide strings. */
int wcsicmpString(const std::wstring& a, const std::wstring& b);

/** Replaces every occurrence of search left to right, never rescanning inserted text; an empty search does nothing. */
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);
/** Turns every space into "%20", then every '+' into "%2B". */
std::string escapeUrlSpaces(const std::string& text);
/** The pieces between occurrences of delimiter, empty pieces kept; an empty delimiter gives the whole text. */
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
/** Appends the pieces of splitString(text, delimiter) to pieces. */
void splitString(std::vector<std::string>& pieces, const std::string& text, const std::string& delimiter);
/** Removes leading and trailing ' ' characters from a zero-terminated text in place. */
void trimSpaces(char* text);
/** Doubles backslashes, escapes double quotes and encloses the result in double quotes. */
std::string escapeJsonString(const std::string& text);
/**
 * escapeJsonString, and every control byte (below 32, and 127) written as a Lua decimal escape ("\10"; three
 * digits when a digit follows), so that Lua reads the quoted text back byte for byte.
 */
std::string quoteLuaString(const std::string& text);

/** MD5 digest of the bytes of text as 32 lower-case hex digits. */
std::string getMD5String(const std::string& text);
/** The hash of the sample manager's wide-string keyed table. */
uint32_t hashWString(const std::wstring& text);

/** Start of the line after the one at text (CR LF, CR, LF or 0x1A end a line). */
const char* findNextLine(const char* text);
/** Copies text up to the first of delimiters into token; returns a pointer to that delimiter or the end. */
const char* copyToken(const char* text, std::string& token, const char* delimiters);
