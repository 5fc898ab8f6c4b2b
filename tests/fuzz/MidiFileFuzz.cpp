// Feeds arbitrary bytes to the MIDI file reader. A file it accepts must write
// and read back with the same channel messages at the same absolute times.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{

using tMessages = std::vector<std::vector<std::tuple<uint32_t, uint8_t, uint8_t, uint8_t>>>;

/** Per track: the channel messages with their absolute times (counted in 32 bits, like the deltas). */
tMessages messagesOf(const cMidiFile& file)
{
    tMessages out;
    for (const cMidiTrack& track : file.tracks)
    {
        out.emplace_back();
        uint32_t time = 0;
        for (const PlugWrap::cMidiEvent& event : track.events)
        {
            time += midiEventDelta(event);
            if (event.fStatus >= 0x80 && event.fStatus < 0xF0)
                out.back().emplace_back(time, event.fStatus, event.fData1, event.fData2);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cMidiFile file;
    cMidiParserReadStreamMem in(static_cast<uint32_t>(size), data);
    const int32_t result = file.read(&in);
    if (result != 0 && result != 2)
        __builtin_trap();
    if (result != 0)
        return 0;
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem out(bytes);
    if (file.write(&out, 0, nullptr) != 0)
        __builtin_trap();
    cMidiFile again;
    cMidiParserReadStreamMem back(static_cast<uint32_t>(bytes.size()), bytes.data());
    if (again.read(&back) != 0 || messagesOf(again) != messagesOf(file))
        __builtin_trap();
    return 0;
}
