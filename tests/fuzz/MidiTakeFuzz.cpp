// The window's MIDI take and its MIDI-text procedures under arbitrary input.
// The first byte picks the road: texts (split at zero bytes) through the merge
// of all instances' takes and through the recorded-event list, or a sequence
// of scratch-pad events and store values through the take recorder's idles.
// Every take text published, and every merged text, must read back as a MIDI
// file, and the recorded-event list must hold whole 8-byte events.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzByteReader.h"
#include "platform/model/Model.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/beats/MidiTextMerge.h"
#include "tamber/gui/MidiTakeRecorder.h"

namespace
{
void readsBack(const std::string& text)
{
    if (text.empty())
        return;
    cMidiFile file;
    cMidiParserReadTextMem source(text.c_str());
    if (file.read(&source) != cMidiFile::kReadOk)
        std::abort();
}

void texts(cFuzzByteReader& in)
{
    std::vector<std::string> parts(1);
    while (!in.empty())
    {
        const char c = static_cast<char>(in.byte());
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    std::vector<char> merged;
    if (mergeMidiTexts(parts, merged))
    {
        if (merged.empty() || merged.back() != '\0')
            std::abort();
        readsBack(merged.data());
    }
    std::vector<uint8_t> events;
    for (const std::string& part : parts)
    {
        midiTextToAbsoluteEvents(part.c_str(), events);
        if (events.size() % 8 != 0)
            std::abort();
    }
}

void take(cFuzzByteReader& in)
{
    static const char* const kFloats[] = {"TimeStamp", "SampleRate", "HostTempo", "HostPosition", "HostIsPlaying",
                                          "HostTimeSignRatio", "RecordingMidi", "RecordingMidiStopOnHostStop",
                                          "RecordingMidiStopOnRewind", "RecordedMidiTrimBegSecs",
                                          "RecordedMidiTrimEnd", "RecordedMidiPosition", "RecordedMidiBeatLength"};
    const Model::pStore store = Model::createStore(64);
    for (const char* name : kFloats)
        store->create(name, Model::kTypeFloat);
    const int textId = store->create("RecordedMidiText", Model::kTypeString);
    const int eventsId = store->create("RecordedMidiEvents", Model::kTypeString);
    cMidiTakeRecorder recorder(store);
    const auto pad = store->getMidiScratchPad();
    pad->clear();
    while (!in.empty())
    {
        const uint8_t op = in.byte();
        if (op < 0x80)
        {
            // An event as the recorder block pushes it (any delta, status and data).
            uint64_t word = in.word();
            word |= static_cast<uint64_t>(in.word()) << 32;
            pad->push(&word);
        }
        else if (op < 0xC0)
            store->setFloat(store->find(kFloats[op % (sizeof kFloats / sizeof kFloats[0])]), in.anyFloat());
        else
        {
            recorder.idle(false);
            std::string text;
            store->getString(textId, text);
            readsBack(text);
            if (store->getStringSize(eventsId) % 8 != 0 && store->getStringSize(eventsId) != 1)
                std::abort();
        }
    }
    store->setFloat(store->find("RecordingMidi"), 0.0f);
    recorder.idle(false);
    std::string text;
    store->getString(textId, text);
    readsBack(text);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cFuzzByteReader in{data, size};
    if (in.byte() & 1)
        take(in);
    else
        texts(in);
    return 0;
}
