/*
 * Joins MIDI files held as hex text into one, and unpacks a text's first track into raw event
 * records. Merging parses each text, gathers the tracks in one cMidiFile, flattens them and writes
 * hex into a local buffer, which replaces the caller's only on success. Unpacking, unlike merging,
 * gives nothing for a malformed text.
 */
#include "tamber/beats/MidiTextMerge.h"

#include <cstring>

#include "platform/PlugWrap/MidiEvent.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{
// Every channel's events take part in the merge.
constexpr uint32_t kAllChannels = 0xFFFF;
} // namespace

bool mergeMidiTexts(const std::vector<std::string>& texts, std::vector<char>& merged)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 960;
    file.tempo = 500000;
    const uint32_t fourFour[4] = {4, 2, 24, 8};
    std::memcpy(file.timeSignature, fourFour, sizeof fourFour);
    for (const std::string& text : texts)
    {
        if (text.empty())
            continue;
        cMidiFile part;
        cMidiParserReadTextMem source(text.c_str());
        // A malformed file still gives what was read before the fault.
        part.read(&source);
        // While no track has been gathered, the whole file is replaced, header included, so a text
        // that gave none is itself overwritten by the next.
        if (file.tracks.empty())
        {
            part.readError.clear();
            file = std::move(part);
        }
        else
            file.appendTracks(part);
    }
    if (file.tracks.empty())
        return false;
    file.mergeTracks(kAllChannels, true);
    std::vector<char> text;
    cMidiParserWriteTextMem sink(text);
    if (file.write(&sink, 0, nullptr) != cMidiFile::kWriteOk)
        return false;
    text.push_back('\0');
    merged = std::move(text);
    return true;
}

void midiTextToAbsoluteEvents(const char* text, std::vector<uint8_t>& events)
{
    events.clear();
    cMidiFile file;
    cMidiParserReadTextMem source(text != nullptr ? text : "");
    if (file.read(&source) != cMidiFile::kReadOk || file.tracks.empty() || file.tracks.front().events.empty())
        return;
    const std::vector<PlugWrap::cMidiEvent>& track = file.tracks.front().events;
    events.resize(track.size() * sizeof(PlugWrap::cMidiEvent));
    uint32_t time = 0;
    for (size_t i = 0; i < track.size(); ++i)
    {
        PlugWrap::cMidiEvent event = track[i];
        // A running sum turns deltas into ticks from the track start: 10, 0, 5 become 10, 10, 15.
        time += midiEventDelta(event);
        setMidiEventDelta(event, time);
        std::memcpy(events.data() + i * sizeof event, &event, sizeof event);
    }
}
