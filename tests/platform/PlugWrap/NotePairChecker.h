#pragma once
// The note-pair check every MIDI-producing road's tests share: fed a stream
// of events with absolute times (a block's output batch by batch, a pattern,
// a take, a file's track), it follows each channel and key as a receiver
// hears them and says what went wrong: a note-on that nothing ends, a
// note-off before its note-on (a note-off with nothing sounding), time going
// back, an event outside the bounds given. A note struck twice needs two
// endings; an all-notes-off or all-sound-off controller ends its channel.

#include <array>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

namespace NotePairs
{

/** What a stream may hold beside pairs. */
struct cRules
{
    /** A note-off with nothing sounding on its key is a fault (patterns, takes and files: pairs only). */
    bool strayNoteOffIsFault = false;
    /** The all-off controllers (120, 123) end their channel's notes; otherwise they are plain controllers. */
    bool allOffEndsChannel = true;
    /** Times must not go back. */
    bool timesInOrder = true;
    /** Every event's time lies in minTime ... maxTime. */
    int64_t minTime = INT64_MIN;
    int64_t maxTime = INT64_MAX;
};

class cNotePairChecker
{
public:
    explicit cNotePairChecker(cRules rules = {}) : fRules(rules) {}

    /** One event at absolute time. */
    void feed(int64_t time, const PlugWrap::cMidiEvent& event)
    {
        if (fRules.timesInOrder && fAny && time < fLastTime)
            fault(time, event, "goes back in time from " + std::to_string(fLastTime));
        if (time < fRules.minTime || time > fRules.maxTime)
            fault(time, event, "lies outside " + std::to_string(fRules.minTime) + " ... " +
                                   std::to_string(fRules.maxTime));
        fAny = true;
        fLastTime = time;
        const int kind = event.fStatus & 0xF0;
        const size_t channel = event.fStatus & 0x0F;
        int32_t& sounding = fSounding[channel * 128 + (event.fData1 & 0x7F)];
        if (kind == 0x90 && event.fData2 > 0)
        {
            ++sounding;
            ++fNoteOns;
        }
        else if (kind == 0x80 || kind == 0x90)
        {
            if (sounding > 0)
                --sounding;
            else if (fRules.strayNoteOffIsFault)
                fault(time, event, "ends a note that does not sound");
        }
        else if (kind == 0xB0 && fRules.allOffEndsChannel && (event.fData1 == 120 || event.fData1 == 123))
            for (size_t key = 0; key < 128; ++key)
                fSounding[channel * 128 + key] = 0;
    }

    /** A batch of events whose times are offsets from batchStart. */
    void feedBatch(int64_t batchStart, std::span<const PlugWrap::cMidiEvent> events)
    {
        for (const PlugWrap::cMidiEvent& event : events)
            feed(batchStart + event.fSampleOffset, event);
    }

    /** Events whose time fields are absolute times. */
    void feedAll(std::span<const PlugWrap::cMidiEvent> events) { feedBatch(0, events); }

    /** Notes sounding now. */
    int32_t sounding() const
    {
        int32_t total = 0;
        for (const int32_t count : fSounding)
            total += count;
        return total;
    }
    /** Note-ons seen. */
    int64_t noteOns() const { return fNoteOns; }

    /** Empty when the stream held nothing wrong and nothing sounds now; else what was wrong (the first few). */
    std::string finish() const
    {
        std::ostringstream out;
        for (size_t i = 0; i < fFaults.size() && i < 8; ++i)
            out << fFaults[i] << "\n";
        if (fFaults.size() > 8)
            out << "... " << fFaults.size() << " faults\n";
        for (size_t slot = 0, shown = 0; slot < fSounding.size(); ++slot)
            if (fSounding[slot] > 0 && shown++ < 8)
                out << "channel " << slot / 128 + 1 << " key " << slot % 128 << " left sounding ("
                    << fSounding[slot] << ")\n";
        return out.str();
    }

private:
    void fault(int64_t time, const PlugWrap::cMidiEvent& event, const std::string& what)
    {
        std::ostringstream out;
        out << "at " << time << " status 0x" << std::hex << int{event.fStatus} << std::dec << " data "
            << int{event.fData1} << "/" << int{event.fData2} << ": " << what;
        fFaults.push_back(out.str());
    }

    cRules fRules;
    std::array<int32_t, 16 * 128> fSounding{};
    std::vector<std::string> fFaults;
    int64_t fNoteOns = 0;
    int64_t fLastTime = 0;
    bool fAny = false;
};

/** The check of one whole stream (absolute times) under rules: empty when its notes pair. */
inline std::string check(std::span<const PlugWrap::cMidiEvent> events, cRules rules = {})
{
    cNotePairChecker checker(rules);
    checker.feedAll(events);
    return checker.finish();
}

} // namespace NotePairs
