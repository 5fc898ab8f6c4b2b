// Feeds arbitrary text to the MIDI file reader through the hex-text source. A
// file it accepts must go through the hex-text sink and back with the same
// channel messages at the same absolute times.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{

using tMessages = std::vector<std::vector<std::tuple<uint32_t, uint8_t, uint8_t, uint8_t>>>;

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
    // The source reads a NUL-terminated text; an embedded NUL ends it early, as it would for any caller.
    const std::string text(reinterpret_cast<const char*>(data), size);
    cMidiFile file;
    cMidiParserReadTextMem in(text.c_str());
    if (file.read(&in) != 0)
        return 0;
    std::vector<char> hex;
    cMidiParserWriteTextMem out(hex);
    if (file.write(&out, 0, nullptr) != 0)
        __builtin_trap();
    hex.push_back(0);
    cMidiFile again;
    cMidiParserReadTextMem back(hex.data());
    if (again.read(&back) != 0 || messagesOf(again) != messagesOf(file))
        __builtin_trap();
    return 0;
}
