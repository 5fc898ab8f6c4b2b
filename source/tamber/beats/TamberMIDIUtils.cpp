#include "tamber/beats/TamberMIDIUtils.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tamber/beats/MidiParserStreams.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{

/** The file's division, 960 when the file says 0. */
double divisionOf(const cMidiFile& file)
{
    return file.deltaTicksPerQuarterNote != 0 ? file.deltaTicksPerQuarterNote : 960.0;
}

/** Beats per minute of the file's tempo, a tempo of 0 counting as 1 microsecond. */
double bpmOf(const cMidiFile& file)
{
    return 60000000.0 / (file.tempo != 0 ? file.tempo : 1u);
}

const LuaBind::LuaValue& entry(const LuaBind::LuaValueMap& table, const LuaBind::LuaValue& key)
{
    const auto found = table.find(key);
    return found != table.end() ? found->second : LuaBind::nilValue();
}

/** A script number for a field of width T: truncated, saturated, NaN 0. TypeMismatchError for no number. */
template <typename T>
T fieldOf(const LuaBind::LuaValue& value)
{
    return truncatedTo<T>(value.asNumber());
}

/** A script number for a byte field: truncated, its low 8 bits. */
uint8_t byteOf(const LuaBind::LuaValue& value)
{
    return static_cast<uint8_t>(value.asInteger());
}

} // namespace

int32_t getDrumTypeFromNote(int32_t note)
{
    if (note == 36)
        return 5;
    if (note >= 26 && note <= 44)
        return 4;
    if (note == 45 || (note >= 60 && note <= 63))
        return 1;
    if (note >= 48 && note <= 59)
        return 3;
    if (note >= 65 && note <= 72)
        return 2;
    return 0;
}

cMidiFile loadMidiFileResource(const char* domain, const char* path, bool flat)
{
    std::vector<uint8_t> bytes;
    getTamberGlobals()->getRawResource(domain, path, flat, bytes, true);
    cMidiFile file;
    if (bytes.empty())
        return file;
    cMidiParserReadStreamMem source(static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)), bytes.data());
    if (file.read(&source) != cMidiFile::kReadOk)
        trace("MIDI file %s/%s cannot be read whole: %s", domain ? domain : "", path ? path : "",
              file.readError.c_str());
    else if (file.tracks.size() >= 2)
        file.mergeTracks(0xFFFF, false);
    return file;
}

bool compareMidiPlayerEvents(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b)
{
    if (a.fSampleOffset != b.fSampleOffset)
        return a.fSampleOffset < b.fSampleOffset;
    const int rankA = PlugWrap::midiRankAtOneTime(a), rankB = PlugWrap::midiRankAtOneTime(b);
    if (rankA != rankB)
        return rankA < rankB;
    if (rankA == 3)
        return a.fData2 != b.fData2 ? a.fData2 < b.fData2 : a.fData1 < b.fData1;
    return false;
}

std::string singleTempoLoss(const cMidiFile& file)
{
    const std::vector<cMidiTempoChange> map = file.tempoMap();
    size_t changes = 0;
    for (size_t i = 1; i < map.size(); ++i)
        changes += map[i].microsecondsPerQuarterNote != map[i - 1].microsecondsPerQuarterNote ? 1 : 0;
    if (changes == 0)
        return {};
    char text[200];
    std::snprintf(text, sizeof text,
                  "the MIDI file changes tempo %zu times (first at tick %u); a player slot keeps one tempo, %.3f BPM",
                  changes, map[1].tick, bpmOf(file));
    return text;
}

void MidiFileToMidiPlayerData(const cMidiFile& file, cMidiPlayerData& data)
{
    data.tempo = static_cast<float>(bpmOf(file));
    std::copy(file.timeSignature, file.timeSignature + 4, data.timeSignature);
    data.length = 0;

    size_t total = 0;
    for (const cMidiTrack& track : file.tracks)
        total += track.events.size();
    // A note-off that ends a note begun at its own tick (a note of zero length) must stay after that note-on,
    // or the note would never end: such note-offs are marked and sort after the note-ons of their tick.
    struct cPlaced
    {
        PlugWrap::cMidiEvent event;
        bool endsNoteOfItsTick;
    };
    std::vector<cPlaced> placed;
    placed.reserve(total);
    const double scale = kPlayerTicksPerQuarterNote / divisionOf(file);
    std::vector<int64_t> noteOnTick(16 * 128);
    for (const cMidiTrack& track : file.tracks)
    {
        std::fill(noteOnTick.begin(), noteOnTick.end(), -1);
        double t = 0.0;
        for (const PlugWrap::cMidiEvent& event : track.events)
        {
            t += midiEventDelta(event) * scale;
            PlugWrap::cMidiEvent player;
            player.fSampleOffset = truncatedTo<int32_t>(t + 0.5);
            player.fStatus = event.fStatus;
            player.fData1 = event.fData1;
            player.fData2 = event.fData2;
            player.fReserved = 0;
            const int32_t kind = event.fStatus & 0xF0;
            const size_t key = static_cast<size_t>((event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F));
            const bool noteOn = kind == 0x90 && event.fData2 > 0;
            const bool noteOff = kind == 0x80 || (kind == 0x90 && event.fData2 == 0);
            placed.push_back({player, noteOff && noteOnTick[key] == player.fSampleOffset});
            if (noteOn)
                noteOnTick[key] = player.fSampleOffset;
            else if (noteOff)
                noteOnTick[key] = -1;
        }
        const int32_t end = truncatedTo<int32_t>(track.endPadding * scale + t + 0.5);
        data.length = std::max(data.length, end);
    }
    const auto inOrder = [](const cPlaced& a, const cPlaced& b) {
        if (a.event.fSampleOffset != b.event.fSampleOffset || a.endsNoteOfItsTick == b.endsNoteOfItsTick)
            return compareMidiPlayerEvents(a.event, b.event);
        return b.endsNoteOfItsTick;
    };
    std::stable_sort(placed.begin(), placed.end(), inOrder);

    // Round to a quarter of a bar: 1920 ticks in 4/4, 1440 in 3/4 and 6/8. A bar quarter below one tick
    // (numerator 0, a huge exponent) cannot round anything: the length stays.
    const double unit = std::trunc(file.timeSignature[0] / std::exp2(static_cast<double>(file.timeSignature[1])) *
                                   kPlayerTicksPerQuarterNote);
    if (unit >= 1.0)
    {
        const float unitF = static_cast<float>(unit);
        const float quarters = std::trunc(static_cast<float>(data.length) / unitF + 0.95f);
        data.length = truncatedTo<int32_t>(quarters * unitF);
    }

    // Events beyond the length are left out of the count. A note begun within it that rings a little past the
    // bar line (the length rounds down by less than a twentieth of a bar quarter) must still end: its note-off
    // moves back onto the length, after a note-on of its key there.
    const int32_t length = data.length;
    const auto beyond = std::partition_point(placed.begin(), placed.end(),
                                             [length](const cPlaced& p) { return p.event.fSampleOffset <= length; });
    std::vector<int32_t> sounding(16 * 128, 0);
    std::vector<char> struckOnLength(16 * 128, 0);
    auto keyOf = [](const PlugWrap::cMidiEvent& e) {
        return static_cast<size_t>((e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F));
    };
    auto isNoteOff = [](const PlugWrap::cMidiEvent& e) {
        const int32_t kind = e.fStatus & 0xF0;
        return kind == 0x80 || (kind == 0x90 && e.fData2 == 0);
    };
    for (auto p = placed.begin(); p != beyond; ++p)
    {
        const size_t key = keyOf(p->event);
        if ((p->event.fStatus & 0xF0) == 0x90 && p->event.fData2 > 0)
        {
            ++sounding[key];
            struckOnLength[key] = p->event.fSampleOffset == length ? 1 : 0;
        }
        else if (isNoteOff(p->event) && sounding[key] > 0)
            --sounding[key];
    }
    for (auto p = beyond; p != placed.end(); ++p)
    {
        const size_t key = keyOf(p->event);
        if (!isNoteOff(p->event) || sounding[key] == 0)
            continue;
        --sounding[key];
        p->event.fSampleOffset = length;
        p->endsNoteOfItsTick = struckOnLength[key] != 0;
    }
    // Only the note-offs moved lie on the length among the events beyond it.
    const auto moved = std::stable_partition(beyond, placed.end(),
                                             [length](const cPlaced& p) { return p.event.fSampleOffset == length; });
    std::stable_sort(placed.begin(), moved, inOrder);

    std::vector<PlugWrap::cMidiEvent> events;
    events.reserve(placed.size());
    for (const cPlaced& p : placed)
        events.push_back(p.event);
    data.events = std::move(events);
    data.eventCount = static_cast<int32_t>(std::min<std::ptrdiff_t>(moved - placed.begin(), INT32_MAX));
}

void MidiPlayerDataToModel(const cMidiPlayerData& data, const Model::pStore& store, const char* iModelPlayerName,
                           int32_t index, bool writeHeader)
{
    const std::string prefix = iModelPlayerName ? iModelPlayerName : "";
    const int32_t eventsId = store->find((prefix + "_Events_" + std::to_string(index)).c_str());
    const int32_t lengthId = store->find((prefix + "_LengthPPQ").c_str());
    const int32_t tempoId = store->find((prefix + "_TempoBPM").c_str());
    const int32_t timeSignId = store->find((prefix + "_TimeSign").c_str());
    if (eventsId < 0 || lengthId < 0 || tempoId < 0 || timeSignId < 0)
        TRACED_THROW(std::runtime_error("MidiPlayerDataToModel: missing model parameter(s): " + prefix));

    if (writeHeader)
    {
        store->setFloat(lengthId, static_cast<float>(data.length));
        store->setFloat(tempoId, data.tempo);
        char timeSign[sizeof(data.timeSignature)];
        std::memcpy(timeSign, data.timeSignature, sizeof(timeSign));
        store->setString(timeSignId, timeSign, static_cast<int>(sizeof(timeSign)));
    }
    const size_t count = std::min<size_t>(static_cast<size_t>(std::max(data.eventCount, 0)), data.events.size());
    if (count == 0)
        store->setString(eventsId, "", 0);
    else
        store->setString(eventsId, reinterpret_cast<const char*>(data.events.data()),
                         static_cast<int>(count * sizeof(PlugWrap::cMidiEvent)));
}

void MidiFileToLuaTable(const cMidiFile& file, LuaBind::LuaValueMap& table)
{
    using LuaBind::LuaValue;
    using LuaBind::LuaValueMap;
    table.insert_or_assign(LuaValue("tempo"), LuaValue(static_cast<float>(bpmOf(file))));
    LuaValueMap timeSignature;
    timeSignature.emplace(LuaValue(1), LuaValue(file.timeSignature[0]));
    timeSignature.emplace(LuaValue(2), LuaValue(std::exp2(static_cast<double>(file.timeSignature[1]))));
    timeSignature.emplace(LuaValue(3), LuaValue(file.timeSignature[2]));
    timeSignature.emplace(LuaValue(4), LuaValue(file.timeSignature[3]));
    table.insert_or_assign(LuaValue("timeSignature"), LuaValue(std::move(timeSignature)));
    table.insert_or_assign(LuaValue("deltaTicksPerQuarterNote"), LuaValue(file.deltaTicksPerQuarterNote));
    LuaValueMap tempoMap;
    const std::vector<cMidiTempoChange> map = file.tempoMap();
    for (size_t i = 0; i < map.size(); ++i)
    {
        LuaValueMap change;
        change.emplace(LuaValue("tick"), LuaValue(map[i].tick));
        change.emplace(LuaValue("microsecondsPerQuarterNote"), LuaValue(map[i].microsecondsPerQuarterNote));
        change.emplace(LuaValue("tempo"), LuaValue(60000000.0 / std::max(map[i].microsecondsPerQuarterNote, 1u)));
        tempoMap.emplace(LuaValue(i + 1), LuaValue(std::move(change)));
    }
    table.insert_or_assign(LuaValue("tempoMap"), LuaValue(std::move(tempoMap)));

    LuaValueMap tracks;
    for (size_t i = 0; i < file.tracks.size(); ++i)
    {
        const cMidiTrack& track = file.tracks[i];
        LuaValueMap events;
        for (size_t j = 0; j < track.events.size(); ++j)
        {
            const PlugWrap::cMidiEvent& event = track.events[j];
            LuaValueMap entryTable;
            entryTable.emplace(LuaValue("delta"), LuaValue(midiEventDelta(event)));
            entryTable.emplace(LuaValue("channel"), LuaValue(event.fStatus & 15));
            entryTable.emplace(LuaValue("status"), LuaValue(event.fStatus & 240));
            entryTable.emplace(LuaValue("data1"), LuaValue(event.fData1));
            entryTable.emplace(LuaValue("data2"), LuaValue(event.fData2));
            events.emplace(LuaValue(j + 1), LuaValue(std::move(entryTable)));
        }
        LuaValueMap trackTable;
        trackTable.emplace(LuaValue("name"), LuaValue(std::string(track.name, strnlen(track.name, sizeof(track.name)))));
        trackTable.emplace(LuaValue("endPadding"), LuaValue(track.endPadding));
        trackTable.emplace(LuaValue("events"), LuaValue(std::move(events)));
        tracks.emplace(LuaValue(i + 1), LuaValue(std::move(trackTable)));
    }
    table.insert_or_assign(LuaValue("tracks"), LuaValue(std::move(tracks)));
}

void LuaTableToMidiFile(const LuaBind::LuaValueMap& table, cMidiFile& file)
{
    using LuaBind::LuaValue;
    // Truncated toward zero, not rounded: 90 BPM gives 666666.
    file.tempo = truncatedTo<uint32_t>(60000000.0 / entry(table, "tempo").asNumber());
    const LuaValue& timeSignature = entry(table, "timeSignature");
    file.timeSignature[0] = fieldOf<uint32_t>(timeSignature[1]);
    const int64_t divisor = timeSignature[2].asInteger();
    uint32_t exponent = 0;
    while (exponent <= 8 && (int64_t{1} << exponent) != divisor)
        ++exponent;
    if (exponent > 8)
        TRACED_THROW(std::runtime_error("LuaTableToMidiFile() Invalid Timesign Divisor"));
    file.timeSignature[1] = exponent;
    file.timeSignature[2] = fieldOf<uint32_t>(timeSignature[3]);
    file.timeSignature[3] = fieldOf<uint32_t>(timeSignature[4]);
    file.deltaTicksPerQuarterNote = fieldOf<uint16_t>(entry(table, "deltaTicksPerQuarterNote"));

    // Entries under other keys count too, so a table not numbered 1..n fails on the first missing number.
    const LuaBind::LuaValueMap& tracks = entry(table, "tracks").asTable();
    file.tracks.resize(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        cMidiTrack& track = file.tracks[i];
        const LuaValue& trackValue = entry(tracks, LuaValue(i + 1));
        trackValue.asTable();
        const std::string& name = trackValue["name"].asString();
        const size_t kept = std::min<size_t>(name.size(), cMidiTrack::kMaxNameLength);
        std::memcpy(track.name, name.data(), kept);
        std::memset(track.name + kept, 0, sizeof(track.name) - kept);
        track.endPadding = fieldOf<uint32_t>(trackValue["endPadding"]);
        const LuaBind::LuaValueMap& events = trackValue["events"].asTable();
        // New records are all zero (status 0 included), not the default note-off of a fresh event.
        track.events.resize(events.size(), PlugWrap::cMidiEvent{0, 0, 0, 0, 0});
        for (size_t j = 0; j < events.size(); ++j)
        {
            const LuaValue& eventValue = entry(events, LuaValue(j + 1));
            PlugWrap::cMidiEvent& event = track.events[j];
            setMidiEventDelta(event, fieldOf<uint32_t>(eventValue["delta"]));
            const uint8_t status = byteOf(eventValue["status"]);
            event.fStatus = static_cast<uint8_t>(status | byteOf(eventValue["channel"]));
            event.fData1 = byteOf(eventValue["data1"]);
            event.fData2 = byteOf(eventValue["data2"]);
        }
    }
    // A table with a tempo map gives it to the first track (where a format-1 file keeps it); one without keeps
    // the tempo changes the file had.
    const LuaValue& tempoMap = entry(table, "tempoMap");
    if (tempoMap.type() != LUA_TNIL && !file.tracks.empty())
    {
        const LuaBind::LuaValueMap& changes = tempoMap.asTable();
        for (cMidiTrack& track : file.tracks)
            track.tempoChanges.clear();
        for (size_t i = 0; i < changes.size(); ++i)
        {
            const LuaValue& change = entry(changes, LuaValue(i + 1));
            file.tracks.front().tempoChanges.push_back(
                {fieldOf<uint32_t>(change["tick"]), fieldOf<uint32_t>(change["microsecondsPerQuarterNote"])});
        }
    }
}

void MidiEventsToMidiFile(const std::vector<PlugWrap::cMidiEvent>& events, cMidiFile& file,
                          const std::vector<uint32_t>& timeSign, float tempoBpm, float length)
{
    // Rounded to the nearest microsecond: 90 BPM gives 666667.
    file.tempo = truncatedTo<uint32_t>(60000000.0 / tempoBpm + 0.5);
    file.tracks.emplace_back();
    cMidiTrack& track = file.tracks.back();
    if (timeSign.size() == 4)
        std::copy(timeSign.begin(), timeSign.end(), file.timeSignature);

    const double scale = divisionOf(file) / kPlayerTicksPerQuarterNote;
    const uint64_t lengthTicks = truncatedTo<uint64_t>(length * scale + 0.5);
    uint64_t lastTick = 0;
    auto put = [&](uint64_t tick, const PlugWrap::cMidiEvent& event) {
        // Events out of order would go back in time: they get no delta of their own.
        const uint64_t delta = tick > lastTick ? tick - lastTick : 0;
        track.events.push_back(makeMidiFileEvent(static_cast<uint32_t>(std::min<uint64_t>(delta, UINT32_MAX)),
                                                 event.fStatus, event.fData1, event.fData2));
        lastTick = tick;
    };
    auto keyOf = [](const PlugWrap::cMidiEvent& e) {
        return static_cast<size_t>((e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F));
    };
    auto isNoteOff = [](const PlugWrap::cMidiEvent& e) {
        const int32_t kind = e.fStatus & 0xF0;
        return kind == 0x80 || (kind == 0x90 && e.fData2 == 0);
    };
    // Per channel and key, the notes begun within the length and not yet ended.
    std::vector<int32_t> sounding(16 * 128, 0);
    size_t i = 0;
    for (; i < events.size() && events[i].fSampleOffset <= length; ++i)
    {
        const PlugWrap::cMidiEvent& event = events[i];
        put(truncatedTo<uint64_t>(event.fSampleOffset * scale + 0.5), event);
        if (isNoteOff(event))
            sounding[keyOf(event)] = std::max(sounding[keyOf(event)] - 1, 0);
        else if ((event.fStatus & 0xF0) == 0x90)
            ++sounding[keyOf(event)];
    }
    // From the first event beyond the length on, only the endings of notes still sounding are written, on the
    // length, so a note begun within it never hangs; the rest is left out.
    for (; i < events.size(); ++i)
    {
        const PlugWrap::cMidiEvent& event = events[i];
        if (!isNoteOff(event) || sounding[keyOf(event)] == 0)
            continue;
        --sounding[keyOf(event)];
        put(lengthTicks, event);
    }
    // A note no event ends (a take or a pattern saved while a key was still held) ends on the length as well:
    // other programs would play it forever. Each strike still sounding gets its own note-off.
    for (size_t key = 0; key < sounding.size(); ++key)
        for (int32_t n = 0; n < sounding[key]; ++n)
            put(lengthTicks, PlugWrap::cMidiEvent{0, static_cast<uint8_t>(0x80 | key / 128),
                                                  static_cast<uint8_t>(key % 128), 0, 0});
    track.endPadding =
        lengthTicks > lastTick ? static_cast<uint32_t>(std::min<uint64_t>(lengthTicks - lastTick, UINT32_MAX)) : 0;
}
