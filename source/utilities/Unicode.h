#pragma once
// Unicode text conversions: UTF-8 to and from wide (32-bit) strings, the
// strict/lenient UTF-8 to UTF-32 converter used for pack entry names, and
// NFC normalisation of UTF-8 text.

#include <string>

/** One decoded code point of ConvertUTF8toUTF32 (an unsigned 64-bit unit). */
using UTF32 = unsigned long;
/** One byte of UTF-8 input. */
using UTF8 = unsigned char;

/** Outcome of ConvertUTF8toUTF32. */
enum ConversionResult
{
    conversionOK = 0,    ///< the whole source was converted
    sourceExhausted = 1, ///< a sequence runs past the end of the source
    targetExhausted = 2, ///< no room left in the target
    sourceIllegal = 3    ///< an illegal sequence or code point was met
};

/** How ConvertUTF8toUTF32 treats surrogate code points. */
enum ConversionFlags
{
    strictConversion = 0, ///< stop at them
    lenientConversion = 1 ///< store U+FFFD and go on
};

/** Decodes UTF-8 into UTF-32 units; both in/out pointers tell how far it got. */
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                                    UTF32* targetEnd, ConversionFlags flags);

/** Decodes zero-terminated UTF-8 leniently into a wide string (null gives the empty string). */
std::wstring utf8ToWString(const char* text);
/** Encodes a wide string as UTF-8; characters that are no Unicode scalar value become U+FFFD. */
std::string wStringToUtf8(const std::wstring& text);

/** Decodes a file-system name or path (null gives the empty string): well-formed UTF-8 as utf8ToWString does, and
    each byte of anything else as U+DC80..U+DCFF, a lone surrogate no decoded text holds, so that
    wStringToNativePath gives the same bytes back. A name on Linux is bytes: a home folder whose name is not UTF-8
    must stay that folder. */
std::wstring nativePathToWString(const char* bytes);
/** The bytes of a path decoded by nativePathToWString: escaped bytes as themselves, the rest as UTF-8 (characters
    that are no Unicode scalar value and no escape become U+FFFD). */
std::string wStringToNativePath(const std::wstring& path);

/** The UTF-8 text in Unicode normalisation form C; throws std::runtime_error when ICU fails. */
std::string unicodeNormalized(const std::string& text);
