#pragma once
// Player events written as the tests read them: time, status, data1, data2.

#include <cstdint>

#include "platform/PlugWrap/MidiEvent.h"

/** One player event (spare byte 0). */
inline PlugWrap::cMidiEvent playerEvent(int32_t time, int status, int data1, int data2)
{
    PlugWrap::cMidiEvent e;
    e.fSampleOffset = time;
    e.fStatus = static_cast<uint8_t>(status);
    e.fData1 = static_cast<uint8_t>(data1);
    e.fData2 = static_cast<uint8_t>(data2);
    return e;
}
