#include "tamber/beats/MidiFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <utility>

#include "tamber/beats/MidiParserStreams.h"

namespace
{

/** Reads from a source up to a limit; every read that would pass the limit fails instead. */
class cLimitedReader
{
public:
    explicit cLimitedReader(iMidiParserReadStream& source) : source(source), limit(std::max(source.getSize(), 0)) {}

    int64_t position() const { return source.getPosition(); }
    int64_t size() const { return std::max(source.getSize(), 0); }
    void setLimit(int64_t newLimit) { limit = newLimit; }
    bool atLimit() const { return position() >= limit; }

    bool peek(uint8_t& out)
    {
        if (atLimit())
            return false;
        out = source.peekByte();
        return true;
    }
    bool byte(uint8_t& out)
    {
        if (atLimit())
            return false;
        out = source.readByte();
        return true;
    }
    bool skip(uint64_t count)
    {
        if (count > static_cast<uint64_t>(limit - position()))
            return false;
        for (uint64_t i = 0; i < count; ++i)
            source.readByte();
        return true;
    }
    /** Big-endian number of count bytes. */
    bool bigEndian(int count, uint32_t& out)
    {
        out = 0;
        for (int i = 0; i < count; ++i)
        {
            uint8_t b = 0;
            if (!byte(b))
                return false;
            out = (out << 8) | b;
        }
        return true;
    }
    /** A variable-length quantity; bits beyond 32 are lost, the number of bytes is not limited. */
    bool vlq(uint32_t& out)
    {
        out = 0;
        for (;;)
        {
            uint8_t b = 0;
            if (!byte(b))
                return false;
            out = (out << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
    }
    bool expect(const char* tag)
    {
        for (int i = 0; i < 4; ++i)
        {
            uint8_t b = 0;
            if (!byte(b) || b != static_cast<uint8_t>(tag[i]))
                return false;
        }
        return true;
    }

private:
    iMidiParserReadStream& source;
    int64_t limit;
};

/** "0xAB" for byte 0xAB. */
std::string hexByte(uint8_t value)
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0x0F];
}

/** Why a track failed to read, or null when it was read. */
using tTrackError = const char*;

constexpr tTrackError kTruncated = "an event runs past the end of its track or of the file";
constexpr tTrackError kNoTrackTag = "a track does not begin with \"MTrk\"";
constexpr tTrackError kNoEndOfTrack = "a track's end-of-track event is missing or not at its declared end";

tTrackError readTrack(cLimitedReader& in, cMidiFile& file, cMidiTrack& track, std::string& detail)
{
    in.setLimit(in.size());
    if (!in.expect("MTrk"))
        return kNoTrackTag;
    track.setName(nullptr);
    uint32_t length = 0;
    if (!in.bigEndian(4, length))
        return kTruncated;
    const int64_t declaredEnd = in.position() + length;
    in.setLimit(std::min(declaredEnd, in.size()));
    if (in.atLimit())
        return kNoEndOfTrack;

    uint8_t runningStatus = 0;
    uint32_t accumulated = 0;
    uint64_t position = 0; // ticks from the track start
    bool nameTaken = false, tempoTaken = false, timeSignatureTaken = false;
    for (;;)
    {
        uint32_t delta = 0;
        uint8_t next = 0;
        if (!in.vlq(delta) || !in.peek(next))
            return kTruncated;
        accumulated += delta;
        position += delta;
        if (next & 0x80)
        {
            in.byte(next);
            if (next < 0xF0)
                runningStatus = next;
            else
            {
                // System common messages end the running status. Sysex and meta events keep it: files that
                // go on in the running status after them are common, and other readers play them so.
                if (next > 0xF0 && next < 0xF7)
                    runningStatus = 0;
                bool ok = true;
                uint32_t count = 0;
                uint8_t type = 0;
                switch (next)
                {
                case 0xF0:
                case 0xF7: // a sysex packet or escape: a length, then that many bytes
                    ok = in.vlq(count) && in.skip(count);
                    break;
                case 0xF1:
                case 0xF3:
                    ok = in.skip(1);
                    break;
                case 0xF2:
                    ok = in.skip(2);
                    break;
                case 0xFF:
                    if (!in.byte(type) || !in.vlq(count))
                        return kTruncated;
                    if (type == 0x2F)
                    {
                        track.endPadding = accumulated;
                        if (in.position() != declaredEnd)
                            return kNoEndOfTrack;
                        return count == 0 ? nullptr : kNoEndOfTrack;
                    }
                    if (type == 0x03 && !nameTaken && count > 0)
                    {
                        const uint32_t kept = std::min<uint32_t>(count, cMidiTrack::kMaxNameLength);
                        for (uint32_t i = 0; ok && i < kept; ++i)
                        {
                            uint8_t c = 0;
                            ok = in.byte(c);
                            track.name[i] = static_cast<char>(c);
                            track.name[i + 1] = 0;
                        }
                        ok = ok && in.skip(count - kept);
                        nameTaken = true;
                    }
                    else if (type == 0x51 && count >= 3)
                    {
                        // Every change is kept at its tick; the track's first is also the file's single tempo.
                        uint32_t value = 0;
                        ok = in.bigEndian(3, value);
                        if (ok && !tempoTaken)
                            file.tempo = value;
                        if (ok)
                            track.tempoChanges.push_back(
                                {static_cast<uint32_t>(std::min<uint64_t>(position, UINT32_MAX)), value});
                        ok = ok && in.skip(count - 3);
                        tempoTaken = true;
                    }
                    else if (type == 0x58 && !timeSignatureTaken && count >= 4)
                    {
                        uint8_t values[4] = {};
                        for (int i = 0; ok && i < 4; ++i)
                            ok = in.byte(values[i]);
                        if (ok)
                            std::copy(values, values + 4, file.timeSignature);
                        ok = ok && in.skip(count - 4);
                        timeSignatureTaken = true;
                    }
                    else
                        ok = in.skip(count);
                    break;
                case 0xF6:
                case 0xF8:
                case 0xFA:
                case 0xFB:
                case 0xFC:
                case 0xFE: // one byte each, no data
                    break;
                default: // 0xF4, 0xF5, 0xF9, 0xFD: no message has these, so nothing after them can be timed
                    detail = "an undefined status byte " + hexByte(next) + " at tick " + std::to_string(position);
                    return detail.c_str();
                }
                if (!ok)
                    return kTruncated;
                if (in.atLimit())
                    return kNoEndOfTrack;
                continue;
            }
        }
        // A channel message in the running status; data with no status before it has no known length.
        if (runningStatus == 0)
        {
            detail = "a data byte " + hexByte(next) + " with no status before it at tick " + std::to_string(position);
            return detail.c_str();
        }
        uint8_t status = runningStatus, data1 = 0, data2 = 0;
        if (!in.byte(data1))
            return kTruncated;
        const uint8_t kind = status & 0xF0;
        if (kind != 0xC0 && kind != 0xD0 && !in.byte(data2))
            return kTruncated;
        if (kind == 0x90 && data2 == 0)
            status = static_cast<uint8_t>(0x80 | (status & 0x0F));
        track.events.push_back(makeMidiFileEvent(accumulated, status, data1, data2));
        accumulated = 0;
        if (in.atLimit())
            return kNoEndOfTrack;
    }
}

/** "MTrk", the length and the shortest track body (delta 0, FF 2F 00). */
constexpr int64_t kMinTrackBytes = 12;

void putBigEndian(iMidiParserWriteStream& out, uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i)
        out.writeByte(static_cast<uint8_t>(value >> (8 * i)));
}

void putTag(iMidiParserWriteStream& out, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        out.writeByte(static_cast<uint8_t>(tag[i]));
}

void putVlq(iMidiParserWriteStream& out, uint32_t value)
{
    uint8_t groups[5];
    int count = 0;
    do
    {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.writeByte(static_cast<uint8_t>(groups[--count] | 0x80));
    out.writeByte(groups[0]);
}

/** A tempo meta event after delta ticks. */
void putTempo(iMidiParserWriteStream& out, uint32_t delta, uint32_t microsecondsPerQuarterNote)
{
    putVlq(out, delta);
    for (uint8_t b : {0xFF, 0x51, 0x03})
        out.writeByte(b);
    putBigEndian(out, microsecondsPerQuarterNote, 3);
}

bool hasOneDataByte(uint8_t status)
{
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0;
}

/** Frames per second of an SMPTE division (its high byte, negated), 0 for a rate no timecode has. */
double framesPerSecond(uint32_t division)
{
    switch (256 - static_cast<int32_t>(division >> 8))
    {
    case 24: return 24.0;
    case 25: return 25.0;
    case 29: return 30000.0 / 1001.0; // 30 drop-frame
    case 30: return 30.0;
    default: return 0.0;
    }
}

/** Why the header's division word cannot time the file; empty when it can. */
std::string divisionFault(uint32_t division)
{
    if (division == 0)
        return "the header's time division is 0: its ticks have no length";
    if ((division & 0x8000) == 0)
        return {};
    const std::string word = hexByte(static_cast<uint8_t>(division >> 8)) + hexByte(static_cast<uint8_t>(division)).substr(2);
    if (framesPerSecond(division) == 0.0)
        return "the header's SMPTE time division " + word + " names " +
               std::to_string(256 - static_cast<int32_t>(division >> 8)) + " frames per second, not 24, 25, 29 or 30";
    if ((division & 0xFF) == 0)
        return "the header's SMPTE time division " + word + " has no ticks per frame";
    return {};
}

/**
 * A file timed in SMPTE ticks (frames per second x ticks per frame) retimed in ticks per quarter note: each
 * time's seconds become quarter notes at the tempo in force there (all tracks' tempo changes form one map),
 * so the file plays as it did and its musical positions follow its tempo map. With one tempo whose quarter
 * note is a whole number of SMPTE ticks, that number is the division and no time changes; otherwise the
 * division is 960 and times round to the nearest tick.
 */
void convertFrameTicks(cMidiFile& file, uint32_t division)
{
    const double ticksPerSecond = framesPerSecond(division) * static_cast<double>(division & 0xFF);
    const std::vector<cMidiTempoChange> map = file.tempoMap();
    const uint32_t firstTempo = map.empty() || map.front().tick > 0 ? 500000u : map.front().microsecondsPerQuarterNote;
    bool oneTempo = true;
    for (const cMidiTempoChange& change : map)
        oneTempo = oneTempo && change.microsecondsPerQuarterNote == firstTempo;
    const double exact = ticksPerSecond * firstTempo / 1e6;
    if (oneTempo && exact == std::floor(exact) && exact >= 1.0 && exact <= 32767.0)
    {
        file.deltaTicksPerQuarterNote = static_cast<uint16_t>(exact);
        return;
    }
    constexpr double kDivision = 960.0;
    file.deltaTicksPerQuarterNote = static_cast<uint16_t>(kDivision);
    // Quarter-note ticks of an SMPTE tick, segment by segment through the map (500000 before its first change).
    // The times asked rise within each of a track's lists (its events, then its end, then its tempo changes), so a
    // cursor keeps the segments already summed and only walks on; a time below the last asked starts it again.
    // The terms are those of a walk from the map's start, added in the same order, so each tick comes out the same.
    struct cCursor
    {
        size_t next = 0;       // the first change not yet summed
        double quarters = 0.0; // quarter notes up to from
        uint64_t from = 0;
        uint32_t tempo = 500000;
        uint64_t asked = 0;
    } cursor;
    auto quarterTicks = [&](uint64_t smpte) {
        if (smpte < cursor.asked)
            cursor = {};
        cursor.asked = smpte;
        for (; cursor.next < map.size() && map[cursor.next].tick < smpte; ++cursor.next)
        {
            const cMidiTempoChange& change = map[cursor.next];
            cursor.quarters += static_cast<double>(change.tick - cursor.from) / ticksPerSecond * 1e6 /
                               std::max(cursor.tempo, 1u);
            cursor.from = change.tick;
            cursor.tempo = change.microsecondsPerQuarterNote;
        }
        const double quarters = cursor.quarters + static_cast<double>(smpte - cursor.from) / ticksPerSecond * 1e6 /
                                                      std::max(cursor.tempo, 1u);
        return static_cast<uint64_t>(std::min(std::floor(quarters * kDivision + 0.5), 4294967295.0));
    };
    for (cMidiTrack& track : file.tracks)
    {
        cursor = {};
        uint64_t smpte = 0, lastOut = 0;
        for (PlugWrap::cMidiEvent& event : track.events)
        {
            smpte += midiEventDelta(event);
            const uint64_t out = quarterTicks(smpte);
            setMidiEventDelta(event, static_cast<uint32_t>(out - lastOut));
            lastOut = out;
        }
        const uint64_t end = quarterTicks(smpte + track.endPadding);
        track.endPadding = static_cast<uint32_t>(end - lastOut);
        for (cMidiTempoChange& change : track.tempoChanges)
            change.tick = static_cast<uint32_t>(quarterTicks(change.tick));
    }
}

} // namespace

void cMidiTrack::setName(const char* text)
{
    const size_t length = text ? strnlen(text, kMaxNameLength) : 0;
    std::memcpy(name, text ? text : "", length);
    std::memset(name + length, 0, sizeof(name) - length);
}

int32_t cMidiFile::read(iMidiParserReadStream* source)
{
    readError.clear();
    if (!source)
    {
        readError = "no data to read";
        return kReadMalformed;
    }
    cLimitedReader in(*source);
    uint32_t headerLength = 0;
    if (!in.expect("MThd") || !in.bigEndian(4, headerLength) || headerLength != 6)
    {
        readError = "no standard MIDI file header (\"MThd\" and length 6)";
        return kReadMalformed;
    }
    tempo = 500000;
    timeSignature[0] = 4;
    timeSignature[1] = 2;
    timeSignature[2] = 24;
    timeSignature[3] = 8;
    uint32_t format = 0, count = 0, division = 0;
    if (!in.bigEndian(2, format) || !in.bigEndian(2, count) || !in.bigEndian(2, division))
    {
        readError = "the file ends inside its header";
        return kReadMalformed;
    }
    if (std::string why = divisionFault(division); !why.empty())
    {
        readError = std::move(why);
        tracks.clear();
        return kReadMalformed;
    }
    deltaTicksPerQuarterNote = static_cast<uint16_t>(division);
    // A track takes at least kMinTrackBytes, so a count the data cannot hold fails within the tracks listed
    // here; listing all of them would let a few header bytes claim megabytes of empty tracks.
    const int64_t room = (in.size() - in.position()) / kMinTrackBytes + 1;
    // Tracks a reused object held are not carried into the new file.
    tracks.clear();
    tracks.resize(static_cast<size_t>(std::min<int64_t>(count, room)));
    std::string detail;
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        if (const char* why = readTrack(in, *this, tracks[t], detail))
        {
            readError = "track " + std::to_string(t + 1) + ": " + why;
            return kReadMalformed;
        }
    }
    if (tracks.size() != count)
    {
        readError = "the header lists " + std::to_string(count) + " tracks; the data holds fewer";
        return kReadMalformed;
    }
    if (division & 0x8000)
        convertFrameTicks(*this, division);
    return kReadOk;
}

int32_t cMidiFile::write(iMidiParserWriteStream* sink, uint32_t flags, const char* firstTrackName) const
{
    if (!sink)
        return kWriteNoSink;
    // The header counts tracks in 16 bits; a longer list cannot be written without losing tracks.
    if (tracks.size() > 0xFFFF)
        return kWriteTooManyTracks;
    putTag(*sink, "MThd");
    putBigEndian(*sink, 6, 4);
    putBigEndian(*sink, tracks.size() > 1 ? 1 : 0, 2); // several tracks play together: format 1
    putBigEndian(*sink, static_cast<uint32_t>(tracks.size()), 2);
    putBigEndian(*sink, deltaTicksPerQuarterNote, 2);

    // A file whose tracks carry tempo changes writes those (its tempo map); others write the single tempo.
    bool tempoMap = false;
    for (const cMidiTrack& track : tracks)
        tempoMap = tempoMap || !track.tempoChanges.empty();
    std::vector<uint8_t> body;
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const cMidiTrack& track = tracks[t];
        body.clear();
        cMidiParserWriteStreamMem out(body);
        if (!(flags & kWriteNoNames))
        {
            const bool replaced = t == 0 && (flags & kWriteFirstTrackName) && firstTrackName;
            const char* name = replaced ? firstTrackName : track.name;
            const size_t length = replaced ? std::strlen(name) : strnlen(name, sizeof(track.name));
            if (length > 0)
            {
                const uint32_t written = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
                out.writeByte(0x00);
                out.writeByte(0xFF);
                out.writeByte(0x03);
                putVlq(out, written);
                for (uint32_t i = 0; i < written; ++i)
                    out.writeByte(static_cast<uint8_t>(name[i]));
            }
        }
        if (!(flags & kWriteNoTempo) && tempo != 0 && !tempoMap)
            putTempo(out, 0, tempo);
        if (!(flags & kWriteNoTimeSignature) && timeSignature[0] != 0)
        {
            for (uint8_t b : {0x00, 0xFF, 0x58, 0x04})
                out.writeByte(b);
            for (uint32_t value : timeSignature)
                out.writeByte(static_cast<uint8_t>(value));
        }
        // Tempo changes go in at their ticks, before the channel messages of the same tick.
        const bool withTempos = tempoMap && !(flags & kWriteNoTempo);
        size_t nextTempo = 0;
        uint64_t time = 0;    // of the event at hand
        uint64_t written = 0; // of the last event written
        auto tempoUpTo = [&](uint64_t until) {
            for (; withTempos && nextTempo < track.tempoChanges.size() &&
                   track.tempoChanges[nextTempo].tick <= until;
                 ++nextTempo)
            {
                const cMidiTempoChange& change = track.tempoChanges[nextTempo];
                const uint64_t at = std::max<uint64_t>(change.tick, written);
                putTempo(out, static_cast<uint32_t>(std::min<uint64_t>(at - written, UINT32_MAX)),
                         change.microsecondsPerQuarterNote);
                written = at;
            }
        };
        uint8_t lastStatus = 0;
        for (const PlugWrap::cMidiEvent& event : track.events)
        {
            time += midiEventDelta(event);
            if (event.fStatus < 0x80 || event.fStatus >= 0xF0)
                continue;
            tempoUpTo(time);
            putVlq(out, static_cast<uint32_t>(std::min<uint64_t>(time - written, UINT32_MAX)));
            written = time;
            // A first data byte with its top bit set would read back as a status byte: its status is always
            // written, so the file reads back as it was held.
            if (event.fStatus != lastStatus || (event.fData1 & 0x80))
                out.writeByte(event.fStatus);
            lastStatus = event.fStatus;
            out.writeByte(event.fData1);
            if (!hasOneDataByte(event.fStatus))
                out.writeByte(event.fData2);
        }
        const uint64_t end = time + track.endPadding;
        tempoUpTo(UINT64_MAX);
        putVlq(out, static_cast<uint32_t>(std::min<uint64_t>(end > written ? end - written : 0, UINT32_MAX)));
        out.writeByte(0xFF);
        out.writeByte(0x2F);
        out.writeByte(0x00);

        putTag(*sink, "MTrk");
        putBigEndian(*sink, static_cast<uint32_t>(body.size()), 4);
        for (uint8_t b : body)
            sink->writeByte(b);
    }
    return kWriteOk;
}

void cMidiFile::mergeTracks(uint32_t channelMask, bool dropDuplicates)
{
    if (tracks.size() < 2)
        return;
    // Each track's cursor: the absolute time (64 bits, so long tracks cannot wrap) of its next event. The queue
    // hands out the earliest cursor, the lower track index first at equal times, which is the order of visiting
    // every track at each merge time.
    struct cCursor
    {
        uint64_t time;
        size_t track;
        bool operator>(const cCursor& other) const
        {
            return time != other.time ? time > other.time : track > other.track;
        }
    };
    std::priority_queue<cCursor, std::vector<cCursor>, std::greater<cCursor>> queue;
    std::vector<size_t> next(tracks.size(), 0);
    for (size_t t = 0; t < tracks.size(); ++t)
        if (!tracks[t].events.empty())
            queue.push({midiEventDelta(tracks[t].events[0]), t});

    std::vector<PlugWrap::cMidiEvent> merged;
    uint64_t lastTime = 0;
    uint8_t lastStatus = 0, lastData1 = 0, lastData2 = 0;
    // Notes stay in pairs: a note-off is never dropped as a duplicate (two notes of one key overlapping from
    // different tracks each need their end), and a dropped note-on takes its own note-off with it - the next one of
    // its channel and key in its track, as deleting a note-on does in a pattern. Another track's ending is never
    // taken: a take that never ended its copy of a note would otherwise leave the kept note sounding. Per track
    // (sized when a track first owes one), per channel and key, the note-offs so owed.
    std::vector<std::vector<uint32_t>> owedNoteOffs(dropDuplicates ? tracks.size() : 0);
    while (!queue.empty())
    {
        cCursor cursor = queue.top();
        queue.pop();
        const std::vector<PlugWrap::cMidiEvent>& events = tracks[cursor.track].events;
        size_t& index = next[cursor.track];
        const uint64_t mergeTime = cursor.time;
        while (index < events.size() && cursor.time == mergeTime)
        {
            const PlugWrap::cMidiEvent& event = events[index];
            const bool channelOn = (channelMask >> (event.fStatus & 0x0F)) & 1;
            const int kind = event.fStatus & 0xF0;
            const bool noteOn = kind == 0x90 && event.fData2 > 0;
            const bool noteOff = kind == 0x80 || (kind == 0x90 && event.fData2 == 0);
            bool duplicate = dropDuplicates && !noteOff && mergeTime == lastTime && event.fStatus == lastStatus &&
                             event.fData1 == lastData1 && event.fData2 == lastData2;
            if (channelOn && dropDuplicates && (noteOn || noteOff))
            {
                std::vector<uint32_t>& owed = owedNoteOffs[cursor.track];
                const size_t key = static_cast<size_t>((event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F));
                if (noteOn && duplicate)
                {
                    owed.resize(16 * 128, 0);
                    ++owed[key];
                }
                else if (noteOff && !owed.empty() && owed[key] > 0)
                {
                    --owed[key];
                    duplicate = true;
                }
            }
            if (channelOn && !duplicate)
            {
                PlugWrap::cMidiEvent copy = event;
                // Dropped events can leave a gap wider than one delta holds; it is then held at the widest.
                setMidiEventDelta(copy, static_cast<uint32_t>(std::min<uint64_t>(mergeTime - lastTime, UINT32_MAX)));
                merged.push_back(copy);
                lastTime = mergeTime;
                lastStatus = event.fStatus;
                lastData1 = event.fData1;
                lastData2 = event.fData2;
            }
            if (++index < events.size())
                cursor.time += midiEventDelta(events[index]);
        }
        if (index < events.size())
            queue.push(cursor);
    }

    cMidiTrack track;
    std::memcpy(track.name, tracks[0].name, sizeof(track.name));
    track.events = std::move(merged);
    for (const cMidiTrack& from : tracks)
        track.tempoChanges.insert(track.tempoChanges.end(), from.tempoChanges.begin(), from.tempoChanges.end());
    std::stable_sort(track.tempoChanges.begin(), track.tempoChanges.end(),
                     [](const cMidiTempoChange& a, const cMidiTempoChange& b) { return a.tick < b.tick; });
    tracks.clear();
    tracks.push_back(std::move(track));
}

void cMidiFile::appendTracks(const cMidiFile& other)
{
    // Copied first, so a file can append its own tracks.
    std::vector<cMidiTrack> copies;
    for (const cMidiTrack& track : other.tracks)
        if (!track.events.empty())
            copies.push_back(track);
    for (cMidiTrack& track : copies)
        tracks.push_back(std::move(track));
}

bool cMidiFile::hasNoteOns() const
{
    for (const cMidiTrack& track : tracks)
        for (const PlugWrap::cMidiEvent& event : track.events)
            if ((event.fStatus & 0xF0) == 0x90)
                return true;
    return false;
}

int32_t cMidiFile::countNoteOns() const
{
    int64_t count = 0;
    for (const cMidiTrack& track : tracks)
        for (const PlugWrap::cMidiEvent& event : track.events)
            count += (event.fStatus & 0xF0) == 0x90 ? 1 : 0;
    return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

std::vector<cMidiTempoChange> cMidiFile::tempoMap() const
{
    std::vector<cMidiTempoChange> map;
    for (const cMidiTrack& track : tracks)
        map.insert(map.end(), track.tempoChanges.begin(), track.tempoChanges.end());
    std::stable_sort(map.begin(), map.end(),
                     [](const cMidiTempoChange& a, const cMidiTempoChange& b) { return a.tick < b.tick; });
    return map;
}
