/*
 * Pins the MIDI event record's memory layout, its defaults and that it survives a copy as raw
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/PlugWrap/MidiEvent.h"

using PlugWrap::cMidiEvent;

TEST(MidiEventTest, IsAnEightByteRecordInFieldOrder)
{
    EXPECT_EQ(8u, sizeof(cMidiEvent));
    EXPECT_EQ(0u, offsetof(cMidiEvent, fSampleOffset));
    EXPECT_EQ(4u, offsetof(cMidiEvent, fStatus));
    EXPECT_EQ(5u, offsetof(cMidiEvent, fData1));
    EXPECT_EQ(6u, offsetof(cMidiEvent, fData2));
    EXPECT_EQ(7u, offsetof(cMidiEvent, fReserved));
}

TEST(MidiEventTest, DefaultIsNoteOffAtOffsetZero)
{
    // A const array without an initialiser compiles only because the record supplies its own
    // defaults.
    const cMidiEvent events[3];
    for (const cMidiEvent& e : events)
    {
        EXPECT_EQ(0, e.fSampleOffset);
        EXPECT_EQ(0x80, e.fStatus);
        EXPECT_EQ(0, e.fData1);
        EXPECT_EQ(0, e.fData2);
        EXPECT_EQ(0, e.fReserved);
    }
}

TEST(MidiEventTest, RecordsCopyByteForByte)
{
    const cMidiEvent noteOn{-1, 0x90, 60, 100, 7};
    unsigned char bytes[sizeof(cMidiEvent)];
    std::memcpy(bytes, &noteOn, sizeof bytes);
    cMidiEvent copy;
    // Wipes the default status 0x80, so the values checked at the end can only come from the
    // second memcpy. The cast to void* states that overwriting the object's raw bytes is intended.
    std::memset(static_cast<void*>(&copy), 0, sizeof copy);
    EXPECT_EQ(0, copy.fStatus);
    std::memcpy(&copy, bytes, sizeof bytes);
    EXPECT_EQ(-1, copy.fSampleOffset);
    EXPECT_EQ(0x90, copy.fStatus);
    EXPECT_EQ(60, copy.fData1);
    EXPECT_EQ(100, copy.fData2);
    EXPECT_EQ(7, copy.fReserved);
}
