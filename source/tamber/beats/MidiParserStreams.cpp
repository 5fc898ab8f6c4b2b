/*
 * Moves bytes between memory and the MIDI file code, either raw or as pairs of hex digits. Each
 * source keeps a cursor that peeking leaves alone and reading advances; neither checks bounds, so
 * callers compare getPosition with getSize first. The sinks append to a vector the caller owns,
 * which must outlive them.
 */
#include "tamber/beats/MidiParserStreams.h"

#include <climits>
#include <cstring>

namespace
{

uint8_t nibbleOf(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return 255;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

cMidiParserReadStreamMem::cMidiParserReadStreamMem(uint32_t length, const uint8_t* data)
    // Sizes are answered in the signed width of the interface; bytes beyond it are never read.
    : length(length > static_cast<uint32_t>(INT32_MAX) ? static_cast<uint32_t>(INT32_MAX) : length), data(data)
{
}

uint8_t cMidiParserReadStreamMem::peekByte()
{
    return data[position];
}

uint8_t cMidiParserReadStreamMem::readByte()
{
    return data[position++];
}

int32_t cMidiParserReadStreamMem::getSize()
{
    return static_cast<int32_t>(length);
}

int32_t cMidiParserReadStreamMem::getPosition()
{
    return static_cast<int32_t>(position);
}

cMidiParserReadTextMem::cMidiParserReadTextMem(const char* text) : text(text)
{
    // Null text counts as zero characters, so a caller that honours getSize never dereferences it.
    const size_t characters = text ? std::strlen(text) : 0;
    // A text beyond the signed range is read as far as the position can count.
    size = static_cast<int32_t>(characters / 2 > static_cast<size_t>(INT32_MAX / 2) ? INT32_MAX / 2 : characters / 2);
}

uint8_t cMidiParserReadTextMem::peekByte()
{
    // The operands are promoted to int, so a bad high digit gives 255 << 4 = 0xFF0 and the cast
    // keeps 0xF0; a bad low digit sets all eight bits whatever the high one is.
    return static_cast<uint8_t>((nibbleOf(text[position]) << 4) | nibbleOf(text[position + 1]));
}

uint8_t cMidiParserReadTextMem::readByte()
{
    const uint8_t value = peekByte();
    position += 2;
    return value;
}

int32_t cMidiParserReadTextMem::getSize()
{
    return size;
}

int32_t cMidiParserReadTextMem::getPosition()
{
    return position / 2;
}

cMidiParserWriteStreamMem::cMidiParserWriteStreamMem(std::vector<uint8_t>& bytes) : bytes(bytes)
{
}

bool cMidiParserWriteStreamMem::writeByte(uint8_t value)
{
    bytes.push_back(value);
    return true;
}

int32_t cMidiParserWriteStreamMem::getSize()
{
    return static_cast<int32_t>(bytes.size());
}

cMidiParserWriteTextMem::cMidiParserWriteTextMem(std::vector<char>& text) : text(text)
{
}

bool cMidiParserWriteTextMem::writeByte(uint8_t value)
{
    // The high nibble goes first, as peekByte expects: 0xA5 becomes 'A' then '5'.
    text.push_back(kHexDigits[value >> 4]);
    text.push_back(kHexDigits[value & 15]);
    return true;
}

int32_t cMidiParserWriteTextMem::getSize()
{
    return static_cast<int32_t>(text.size() / 2);
}
