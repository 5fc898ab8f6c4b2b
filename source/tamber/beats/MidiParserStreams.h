#pragma once
// Byte sources and sinks of the MIDI file reader and writer: one pair over raw
// bytes in memory, one pair over hex text (two digits per byte, high nibble
// first, no separators). Hex text is how whole MIDI files travel through CSV
// columns and script arguments.
//
// The sources do not check the position against the size: their user (the
// MIDI file reader) never asks for a byte at or beyond getSize.

#include <cstdint>
#include <vector>

/** A source of bytes read one at a time. */
class iMidiParserReadStream
{
public:
    /** The byte at the position; the position stays. */
    virtual uint8_t peekByte() = 0;
    /** The byte at the position, then the position moves past it. */
    virtual uint8_t readByte() = 0;
    /** How many bytes the source holds. */
    virtual int32_t getSize() = 0;
    /** How many bytes have been read. */
    virtual int32_t getPosition() = 0;

protected:
    ~iMidiParserReadStream() = default;
};

/** Reads bytes from memory the caller keeps alive. */
class cMidiParserReadStreamMem final : public iMidiParserReadStream
{
public:
    /** A source over length bytes at data (not copied). */
    cMidiParserReadStreamMem(uint32_t length, const uint8_t* data);

    uint8_t peekByte() override;
    uint8_t readByte() override;
    /** The byte count given at construction (at most INT32_MAX). */
    int32_t getSize() override;
    int32_t getPosition() override;

private:
    uint32_t length;
    const uint8_t* data;
    uint32_t position = 0;
};

/** Reads bytes from hex text the caller keeps alive: "0A" or "0a" is the byte 0x0A. A character that is no hex
    digit counts as the nibble 255, so "G0" reads 0xF0 and "0G" 0xFF; an odd last character is never read. */
class cMidiParserReadTextMem final : public iMidiParserReadStream
{
public:
    /** A source over the NUL-terminated text (measured once here). */
    explicit cMidiParserReadTextMem(const char* text);

    uint8_t peekByte() override;
    uint8_t readByte() override;
    /** Characters of the text / 2, rounded down. */
    int32_t getSize() override;
    /** Characters consumed / 2. */
    int32_t getPosition() override;

private:
    const char* text;
    int32_t size;
    /** In characters; always even. */
    int32_t position = 0;
};

/** A sink of bytes written one at a time. */
class iMidiParserWriteStream
{
public:
    /** Appends one byte; true when written. */
    virtual bool writeByte(uint8_t value) = 0;
    /** Bytes the sink holds, including what it held before the stream was made. */
    virtual int32_t getSize() = 0;

protected:
    ~iMidiParserWriteStream() = default;
};

/** Appends bytes to the caller's vector (which it never clears). */
class cMidiParserWriteStreamMem final : public iMidiParserWriteStream
{
public:
    explicit cMidiParserWriteStreamMem(std::vector<uint8_t>& bytes);

    bool writeByte(uint8_t value) override;
    /** The vector's size. */
    int32_t getSize() override;

private:
    std::vector<uint8_t>& bytes;
};

/** Appends each byte as two upper-case hex digits to the caller's characters; writes no terminating NUL. */
class cMidiParserWriteTextMem final : public iMidiParserWriteStream
{
public:
    explicit cMidiParserWriteTextMem(std::vector<char>& text);

    bool writeByte(uint8_t value) override;
    /** The vector's size / 2. */
    int32_t getSize() override;

private:
    std::vector<char>& text;
};
