#pragma once
// Conversions between the file library's wide text (32-bit code points) and the
// UTF-8 byte strings the operating system takes. Private to the file library.

#include <cstdint>
#include <string>

namespace OrboFiles::detail
{

/** The bytes of text: UTF-8, with the byte escapes of utf8ToWide as their bytes; any other surrogate or a code point
    above 0x10FFFF throws the conversion error. */
std::string wideToUtf8(const std::wstring& text);
/** Code points of a name's bytes: UTF-8 decoded, any other byte escaped (nativePathToWString), so that wideToUtf8
    gives the bytes back; a zero byte throws the conversion error. */
std::wstring utf8ToWide(const std::string& bytes);

} // namespace OrboFiles::detail

namespace OrboFiles::detail
{

/** True when bytes are well-formed UTF-8. */
bool isValidUtf8(const std::string& bytes);
/** "tmp" and five upper-case hexadecimal digits of value, lowest digit first. */
std::wstring temporaryFileName(uint32_t value);

} // namespace OrboFiles::detail
