/*
 * Checks the memory-backed byte streams for MIDI data: two readers, over hex text and over raw
 * bytes, and two writers that append to a caller's vector. The readers share a size, a position
 * and the pair of peek and read, so both go through the same position test. The text writer's
 * output is fed back through the text reader, which ties the two hex rules together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamber/beats/MidiParserStreams.h"

TEST(MidiParserReadTextMemTest, DecodesEitherCaseAndForeignCharactersByTheNibbleRule)
{
    struct Case
    {
        const char* text;
        uint8_t byte;
    };
    // A foreign character behaves like -1: in the high place it leaves F for that digit (G0 gives
    // F0, g5 gives F5), in the low place it sets all eight bits, so 0G and "5 " both give FF.
    const Case cases[] = {{"0a", 0x0A}, {"0A", 0x0A}, {"ff", 0xFF}, {"7F", 0x7F}, {"G0", 0xF0}, {"0G", 0xFF},
                          {"g5", 0xF5}, {"5 ", 0xFF}, {"--", 0xFF}, {"9f", 0x9F}};
    for (const Case& c : cases)
    {
        cMidiParserReadTextMem in(c.text);
        EXPECT_EQ(1, in.getSize()) << c.text;
        EXPECT_EQ(c.byte, in.readByte()) << c.text;
        EXPECT_EQ(1, in.getPosition()) << c.text;
    }
}

TEST(MidiParserReadTextMemTest, SizeIsHalfTheCharactersRoundedDown)
{
    // Seven characters give 7 / 2 = 3 bytes, and the lone 6 at the end is left unread.
    cMidiParserReadTextMem odd("4D546A6");
    EXPECT_EQ(3, odd.getSize());
    EXPECT_EQ(0x4D, odd.readByte());
    EXPECT_EQ(0x54, odd.readByte());
    EXPECT_EQ(0x6A, odd.readByte());
    EXPECT_EQ(3, odd.getPosition());

    cMidiParserReadTextMem empty("");
    EXPECT_EQ(0, empty.getSize());
    EXPECT_EQ(0, empty.getPosition());
}

TEST(MidiParserReadTextMemTest, PeekKeepsThePositionAndReadAdvances)
{
    cMidiParserReadTextMem in("3C7f");
    EXPECT_EQ(0x3C, in.peekByte());
    EXPECT_EQ(0x3C, in.peekByte());
    EXPECT_EQ(0, in.getPosition());
    EXPECT_EQ(0x3C, in.readByte());
    EXPECT_EQ(1, in.getPosition());
    EXPECT_EQ(0x7F, in.peekByte());
}

TEST(MidiParserReadStreamMemTest, PeekKeepsThePositionAndReadAdvances)
{
    const uint8_t bytes[] = {0x90, 0x3C, 0x64};
    cMidiParserReadStreamMem in(3, bytes);
    EXPECT_EQ(3, in.getSize());
    EXPECT_EQ(0x90, in.peekByte());
    EXPECT_EQ(0x90, in.peekByte());
    EXPECT_EQ(0, in.getPosition());
    EXPECT_EQ(0x90, in.readByte());
    EXPECT_EQ(0x3C, in.readByte());
    EXPECT_EQ(2, in.getPosition());
    EXPECT_EQ(0x64, in.peekByte());
}

TEST(MidiParserWriteTextMemTest, AppendsTwoUpperCaseDigitsPerByteWithoutNul)
{
    std::vector<char> text;
    cMidiParserWriteTextMem out(text);
    for (uint8_t b : {0x4D, 0x00, 0xFF})
        EXPECT_TRUE(out.writeByte(b));
    EXPECT_EQ("4D00FF", std::string(text.begin(), text.end()));
    EXPECT_EQ(3, out.getSize());

    // Every byte value goes through the hex reader unchanged.
    text.clear();
    for (int b = 0; b < 256; ++b)
        out.writeByte(static_cast<uint8_t>(b));
    // The text reader takes a C string without a length, and the writer adds no terminator, so one
    // has to be appended before the text is read back.
    text.push_back(0);
    cMidiParserReadTextMem in(text.data());
    ASSERT_EQ(256, in.getSize());
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(b, in.readByte());
}

TEST(MidiParserWriteStreamMemTest, AppendsToWhatTheVectorHeld)
{
    std::vector<uint8_t> bytes = {1, 2};
    cMidiParserWriteStreamMem out(bytes);
    EXPECT_EQ(2, out.getSize());
    EXPECT_TRUE(out.writeByte(0xAB));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 0xAB}), bytes);
    EXPECT_EQ(3, out.getSize());

    std::vector<char> text = {'F', 'F'};
    cMidiParserWriteTextMem hex(text);
    hex.writeByte(0x01);
    // Size counts bytes, not characters, and includes the two digits the vector already held: four
    // characters are 2.
    EXPECT_EQ(2, hex.getSize());
    EXPECT_EQ("FF01", std::string(text.begin(), text.end()));
}
