#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

#include "../../platform/PlugWrap/NotePairChecker.h"
#include "../../utilities/TempFolder.h"
#include "MidiCsvText.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{

using Bytes = std::vector<uint8_t>;

/** Byte list from numbers and ASCII texts. */
struct B
{
    Bytes bytes;
    B& operator()(std::initializer_list<int> values)
    {
        for (int v : values)
            bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    B& operator()(const char* text)
    {
        for (; *text; ++text)
            bytes.push_back(static_cast<uint8_t>(*text));
        return *this;
    }
    B& be32(uint32_t v) { return (*this)({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }
};

/** "MThd" 00 00 00 06, format 0, the track count, the division. */
B header(int tracks, int division = 480)
{
    return B()("MThd")({0, 0, 0, 6, 0, 0, tracks >> 8, tracks & 255, division >> 8, division & 255});
}

/** A track chunk around body, with its true length unless one is given. */
B& track(B& b, const Bytes& body, int64_t declared = -1)
{
    b("MTrk").be32(declared < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(declared));
    b.bytes.insert(b.bytes.end(), body.begin(), body.end());
    return b;
}

int32_t readBytes(cMidiFile& file, const Bytes& bytes)
{
    cMidiParserReadStreamMem in(static_cast<uint32_t>(bytes.size()), bytes.data());
    return file.read(&in);
}

Bytes writeBytes(const cMidiFile& file, uint32_t flags = 0, const char* firstTrackName = nullptr)
{
    Bytes bytes;
    cMidiParserWriteStreamMem out(bytes);
    EXPECT_EQ(0, file.write(&out, flags, firstTrackName));
    return bytes;
}

/** The body of the first track chunk of written bytes. */
Bytes firstBody(const Bytes& bytes)
{
    const size_t length = size_t(bytes[18]) << 24 | size_t(bytes[19]) << 16 | size_t(bytes[20]) << 8 | bytes[21];
    return Bytes(bytes.begin() + 22, bytes.begin() + 22 + static_cast<std::ptrdiff_t>(length));
}

using Ev = std::tuple<uint32_t, int, int, int>; // delta, status, data1, data2

std::vector<Ev> eventsOf(const cMidiTrack& track)
{
    std::vector<Ev> out;
    for (const PlugWrap::cMidiEvent& e : track.events)
        out.emplace_back(midiEventDelta(e), e.fStatus, e.fData1, e.fData2);
    return out;
}

cMidiTrack makeTrack(const char* name, std::initializer_list<Ev> events, uint32_t endPadding = 0)
{
    cMidiTrack t;
    t.setName(name);
    for (const Ev& e : events)
        t.events.push_back(makeMidiFileEvent(std::get<0>(e), static_cast<uint8_t>(std::get<1>(e)),
                                             static_cast<uint8_t>(std::get<2>(e)), static_cast<uint8_t>(std::get<3>(e))));
    t.endPadding = endPadding;
    return t;
}

const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

} // namespace

TEST(MidiFileTest, ReadsTheSmallestFileFromBytesAndFromHexText)
{
    B b = header(1);
    track(b, kEndOfTrack);
    const Bytes& bytes = b.bytes;
    EXPECT_EQ(22u + 4u, bytes.size());

    std::string hex;
    for (uint8_t v : bytes)
        hex += "0123456789abcdef"[v >> 4], hex += "0123456789ABCDEF"[v & 15];
    cMidiFile fromBytes, fromText;
    cMidiParserReadTextMem text(hex.c_str());
    EXPECT_EQ(0, readBytes(fromBytes, bytes));
    EXPECT_EQ(0, fromText.read(&text));
    for (const cMidiFile* file : {&fromBytes, &fromText})
    {
        ASSERT_EQ(1u, file->tracks.size());
        EXPECT_TRUE(file->tracks[0].events.empty());
        EXPECT_EQ(0u, file->tracks[0].endPadding);
        EXPECT_STREQ("", file->tracks[0].name);
        EXPECT_EQ(480, file->deltaTicksPerQuarterNote);
        EXPECT_EQ(500000u, file->tempo);
        EXPECT_EQ(4u, file->timeSignature[0]);
        EXPECT_EQ(2u, file->timeSignature[1]);
        EXPECT_EQ(24u, file->timeSignature[2]);
        EXPECT_EQ(8u, file->timeSignature[3]);
    }

    cMidiFile none;
    EXPECT_EQ(0, readBytes(none, header(0).bytes));
    EXPECT_TRUE(none.tracks.empty());

    // A reused object holds the new file only.
    fromBytes.tracks[0].events.push_back(makeMidiFileEvent(1, 0x90, 1, 1));
    fromBytes.tracks[0].endPadding = 9;
    fromBytes.tracks.emplace_back();
    EXPECT_EQ(0, readBytes(fromBytes, bytes));
    ASSERT_EQ(1u, fromBytes.tracks.size());
    EXPECT_TRUE(fromBytes.tracks[0].events.empty());
    EXPECT_EQ(0u, fromBytes.tracks[0].endPadding);
}

TEST(MidiFileTest, MalformedFilesFailWithTwoAndNeverReadPastTheData)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    auto withTrack = [](const Bytes& body, int64_t declared = -1, int tracks = 1) {
        B b = header(tracks);
        return track(b, body, declared).bytes;
    };
    B wrongLength = B()("MThd")({0, 0, 0, 7, 0, 0, 0, 1, 1, 0xE0, 0});
    track(wrongLength, kEndOfTrack);
    B otherChunk = header(1);
    otherChunk("MTrx").be32(4)(std::initializer_list<int>{0x00, 0xFF, 0x2F, 0x00});
    const Case cases[] = {
        {"empty", {}},
        {"short header", B()("MThd")({0, 0, 0, 6, 0, 0}).bytes},
        {"wrong magic", B()("MThD")({0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0}).bytes},
        {"header length 7", wrongLength.bytes},
        {"chunk length 5, one byte after the end", withTrack({0x00, 0xFF, 0x2F, 0x00, 0x00}, 5)},
        {"chunk length 3", withTrack(kEndOfTrack, 3)},
        {"chunk length 0", withTrack(kEndOfTrack, 0)},
        {"chunk longer than the data", withTrack(kEndOfTrack, 0xFFFFFFFF)},
        {"not MTrk", otherChunk.bytes},
        {"missing second track", withTrack(kEndOfTrack, -1, 2)},
        {"no end of track", withTrack({0x00, 0x90, 0x3C, 0x40})},
        {"message cut by the chunk", withTrack({0x00, 0x90, 0x3C}, -1)},
        {"delta runs past the chunk", withTrack({0x81, 0x80, 0x80})},
        {"sysex longer than the chunk", withTrack({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0x2F, 0x00})},
        {"meta longer than the chunk", withTrack({0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0xFF, 0x2F, 0x00})},
        {"name longer than the chunk", withTrack({0x00, 0xFF, 0x03, 0x20, 'a', 'b'})},
        {"song position cut", withTrack({0x00, 0xF2, 0x01})},
        {"end-of-track meta cut", withTrack({0x00, 0xFF})},
    };
    for (const Case& c : cases)
    {
        cMidiFile file;
        EXPECT_EQ(2, readBytes(file, c.bytes)) << c.what;
    }
}

TEST(MidiFileTest, AFailedReadKeepsWhatItGot)
{
    B b = header(3, 96);
    track(b, {0x00, 0xFF, 0x03, 0x01, 'A', 0x00, 0x90, 0x3C, 0x40, 0x10, 0x3E, 0x41, 0x05, 0xFF, 0x2F, 0x00});
    track(b, {0x00, 0xFF, 0x51, 0x03, 0x06, 0x1A, 0x80, 0x00, 0x99, 0x24, 0x64, 0x08, 0x99});
    cMidiFile file;
    EXPECT_EQ(2, readBytes(file, b.bytes));
    EXPECT_EQ(96, file.deltaTicksPerQuarterNote);
    EXPECT_EQ(400000u, file.tempo);
    ASSERT_EQ(3u, file.tracks.size());
    EXPECT_STREQ("A", file.tracks[0].name);
    EXPECT_EQ((std::vector<Ev>{{0, 0x90, 0x3C, 0x40}, {16, 0x90, 0x3E, 0x41}}), eventsOf(file.tracks[0]));
    EXPECT_EQ(5u, file.tracks[0].endPadding);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 0x24, 0x64}}), eventsOf(file.tracks[1]));
    EXPECT_EQ(0u, file.tracks[1].endPadding);
    EXPECT_TRUE(file.tracks[2].events.empty());

    // A count far beyond what the data can hold lists only the tracks it could begin.
    B many = header(65535);
    track(many, kEndOfTrack);
    track(many, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    cMidiFile claimed;
    EXPECT_EQ(2, readBytes(claimed, many.bytes));
    ASSERT_EQ(3u, claimed.tracks.size()); // 28 bytes after the header: two tracks and the one that fails
    EXPECT_EQ(1u, claimed.tracks[1].events.size());
}

TEST(MidiFileTest, NoteOnWithVelocityZeroIsANoteOffAndRunningStatusIsWrittenBack)
{
    B b = header(1);
    track(b, {0x00, 0x90, 0x3C, 0x00, 0x10, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(0, readBytes(file, b.bytes));
    EXPECT_EQ((std::vector<Ev>{{0, 0x80, 0x3C, 0}, {16, 0x80, 0x3E, 0}}), eventsOf(file.tracks[0]));
    EXPECT_EQ((Bytes{0x00, 0x80, 0x3C, 0x00, 0x10, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
              firstBody(writeBytes(file, 7)));
}

TEST(MidiFileTest, SystemEventsDisappearAndTheirDeltasMoveToTheNextMessage)
{
    // Note, sysex 5 ticks later, note 7 ticks after that, a tune request 1 tick on, a song select 2 on, a text
    // meta 1 on, a program change on channel 5 with it, then the end 3 ticks on.
    B b = header(1);
    track(b, {0x00, 0x99, 0x24, 0x64, 0x05, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x07, 0x99, 0x26, 0x50, 0x01, 0xF6,
              0x02, 0xF3, 0x04, 0x01, 0xFF, 0x01, 0x02, 'h', 'i', 0x00, 0xC5, 0x07, 0x03, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(0, readBytes(file, b.bytes));
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 0x24, 0x64}, {12, 0x99, 0x26, 0x50}, {4, 0xC5, 0x07, 0}}),
              eventsOf(file.tracks[0]));
    EXPECT_EQ(3u, file.tracks[0].endPadding);
    EXPECT_EQ((Bytes{0x00, 0x99, 0x24, 0x64, 0x0C, 0x26, 0x50, 0x04, 0xC5, 0x07, 0x03, 0xFF, 0x2F, 0x00}),
              firstBody(writeBytes(file, 7)));
}

TEST(MidiFileTest, SystemMessagesSkipTheirDataAndClearOrKeepTheRunningStatus)
{
    // A note, a system message, then a note in running status 5 ticks on (or, when the system message cleared
    // the running status, with its own status). A wrong data length would shift the bytes after it. Sysex
    // (F0, F7) and meta events keep the running status, as other readers take it; a full status after them
    // reads too (the test below).
    struct Case
    {
        Bytes system;
        bool clearsRunningStatus;
    };
    const Case cases[] = {
        {{0xF0, 0x02, 0x7E, 0x7F}, false},
        {{0xF0, 0x02, 0x7E, 0x7F}, true},
        {{0xF7, 0x00}, false},
        {{0xF7, 0x03, 0x01, 0x02, 0x03}, false},
        {{0xF7, 0x81, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
          0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21,
          0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33,
          0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45,
          0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
          0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
          0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,
          0x7C, 0x7D, 0x7E, 0x7F},
         false}, // a two-byte length: 128 bytes
        {{0xF1, 0x05}, true},
        {{0xF2, 0x01, 0x02}, true},
        {{0xF3, 0x04}, true},
        {{0xF6}, true},
        {{0xF8}, false},
        {{0xFE}, false},
        {{0xFF, 0x01, 0x00}, false},
        {{0xFF, 0x7F, 0x02, 0x00, 0x01}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.system[0]));
        Bytes body = {0x00, 0x99, 0x24, 0x64, 0x00};
        body.insert(body.end(), c.system.begin(), c.system.end());
        if (c.clearsRunningStatus)
            body.push_back(0x05), body.insert(body.end(), {0x99, 0x26, 0x50});
        else
            body.insert(body.end(), {0x05, 0x26, 0x50});
        body.insert(body.end(), {0x1E, 0x89, 0x26, 0x00, 0x00, 0xFF, 0x2F, 0x00});
        B b = header(1);
        track(b, body);
        cMidiFile file;
        ASSERT_EQ(0, readBytes(file, b.bytes)) << file.readError;
        EXPECT_EQ((std::vector<Ev>{{0, 0x99, 0x24, 0x64}, {5, 0x99, 0x26, 0x50}, {30, 0x89, 0x26, 0}}),
                  eventsOf(file.tracks[0]));
        EXPECT_EQ(0u, file.tracks[0].endPadding);
    }
}

TEST(MidiFileTest, EventsNoFileCanHoldFailWithTheirTrackAndTick)
{
    struct Case
    {
        Bytes body;
        const char* error;
    };
    const Case cases[] = {
        {{0x00, 0x90, 0x3C, 0x40, 0x0A, 0xF4, 0x00, 0xFF, 0x2F, 0x00}, "track 1: an undefined status byte 0xF4 at tick 10"},
        {{0x00, 0xF5, 0x00, 0xFF, 0x2F, 0x00}, "track 1: an undefined status byte 0xF5 at tick 0"},
        {{0x07, 0xF9, 0x00, 0xFF, 0x2F, 0x00}, "track 1: an undefined status byte 0xF9 at tick 7"},
        {{0x00, 0xFD, 0x00, 0xFF, 0x2F, 0x00}, "track 1: an undefined status byte 0xFD at tick 0"},
        {{0x04, 0x3C, 0x40, 0x02, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00},
         "track 1: a data byte 0x3C with no status before it at tick 4"},
        // A system common message ends the running status: data after it has no status.
        {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF1, 0x05, 0x01, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00},
         "track 1: a data byte 0x3C with no status before it at tick 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.error);
        B b = header(1);
        track(b, c.body);
        cMidiFile file;
        EXPECT_EQ(2, readBytes(file, b.bytes));
        EXPECT_EQ(c.error, file.readError);
    }
    // Every other fault names its track too, and a good read leaves no error.
    B two = header(2);
    track(two, kEndOfTrack);
    track(two, {0x00, 0x90, 0x3C});
    cMidiFile file;
    EXPECT_EQ(2, readBytes(file, two.bytes));
    EXPECT_EQ("track 2: an event runs past the end of its track or of the file", file.readError);
    B good = header(1);
    track(good, kEndOfTrack);
    EXPECT_EQ(0, readBytes(file, good.bytes));
    EXPECT_TRUE(file.readError.empty());
}

TEST(MidiFileTest, EveryTempoChangeIsKeptInItsTrackAndWrittenBackAtItsTick)
{
    // Format 1: the conductor track changes tempo at 0, 384 and 400 (after its last note, before its end); the
    // second track has one of its own at 96.
    B b = header(2, 96);
    track(b, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40, 0x83, 0x00, 0xFF, 0x51, 0x03, 0x06,
              0x1A, 0x80, 0x00, 0x80, 0x3C, 0x00, 0x10, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x20, 0xFF, 0x2F, 0x00});
    track(b, {0x60, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x10, 0x99, 0x24, 0x64, 0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(0, readBytes(file, b.bytes)) << file.readError;
    ASSERT_EQ(2u, file.tracks.size());
    auto tempos = [](const cMidiTrack& track) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const cMidiTempoChange& change : track.tempoChanges)
            out.emplace_back(change.tick, change.microsecondsPerQuarterNote);
        return out;
    };
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 500000}, {384, 400000}, {400, 1000000}}),
              tempos(file.tracks[0]));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{96, 600000}}), tempos(file.tracks[1]));
    EXPECT_EQ(600000u, file.tempo) << "the first tempo of the last track that has one";
    EXPECT_EQ((std::vector<Ev>{{0, 0x90, 0x3C, 0x40}, {384, 0x80, 0x3C, 0}}), eventsOf(file.tracks[0]));
    EXPECT_EQ(48u, file.tracks[0].endPadding);

    // Written back: format 1, each change at its tick, the end of track where it was, no single tempo added.
    const Bytes written = writeBytes(file, 1 | 4);
    EXPECT_EQ((Bytes{0x4D, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 2, 0, 96}), Bytes(written.begin(), written.begin() + 14));
    EXPECT_EQ((Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40, 0x83, 0x00, 0xFF, 0x51, 0x03,
                     0x06, 0x1A, 0x80, 0x00, 0x80, 0x3C, 0x00, 0x10, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x20, 0xFF,
                     0x2F, 0x00}),
              firstBody(written));
    cMidiFile again;
    ASSERT_EQ(0, readBytes(again, written));
    EXPECT_EQ(tempos(file.tracks[1]), tempos(again.tracks[1]));
    EXPECT_EQ(eventsOf(file.tracks[1]), eventsOf(again.tracks[1]));
    EXPECT_EQ(file.tracks[1].endPadding, again.tracks[1].endPadding);

    // Merged, the changes of every track come into the one track in tick order.
    file.mergeTracks(0xFFFF, false);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 500000}, {96, 600000}, {384, 400000}, {400, 1000000}}),
              tempos(file.tracks[0]));
    EXPECT_EQ(0, writeBytes(file)[9]) << "one track: format 0";
}

TEST(MidiFileTest, TempoAndTimeSignatureComeFromTheLastTrackThatHasThemAndNamesKeep127Characters)
{
    std::string longName(200, 'n');
    longName[126] = 'x';
    longName[127] = 'y';
    Bytes first = {0x00, 0xFF, 0x03, 0x81, 0x48};
    first.insert(first.end(), longName.begin(), longName.end());
    for (int v : std::initializer_list<int>{0x00, 0xFF, 0x03, 0x01, 'Z', 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 3,
                  3, 12, 8, 0x00, 0xFF, 0x51, 0x03, 0x01, 0x02, 0x03, 0x00, 0xFF, 0x2F, 0x00})
        first.push_back(static_cast<uint8_t>(v));
    B b = header(2);
    track(b, first);
    // The second track's tempo event is longer than three bytes; the rest is skipped.
    track(b, {0x00, 0xFF, 0x51, 0x04, 0x06, 0x1A, 0x80, 0x55, 0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(0, readBytes(file, b.bytes));
    EXPECT_EQ(400000u, file.tempo);
    EXPECT_EQ(3u, file.timeSignature[0]);
    EXPECT_EQ(3u, file.timeSignature[1]);
    EXPECT_EQ(12u, file.timeSignature[2]);
    EXPECT_EQ(std::string(longName, 0, 127), file.tracks[0].name);
    EXPECT_STREQ("", file.tracks[1].name);
}

TEST(MidiFileTest, VariableLengthQuantitiesUseTheFewestBytes)
{
    struct Case
    {
        uint32_t value;
        Bytes vlq;
    };
    const Case cases[] = {{0, {0x00}},
                          {127, {0x7F}},
                          {128, {0x81, 0x00}},
                          {16383, {0xFF, 0x7F}},
                          {16384, {0x81, 0x80, 0x00}},
                          {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
                          {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}}};
    for (const Case& c : cases)
    {
        cMidiFile file;
        file.tracks.push_back(makeTrack("", {}, c.value));
        Bytes expected = c.vlq;
        expected.insert(expected.end(), {0xFF, 0x2F, 0x00});
        const Bytes written = writeBytes(file, 7);
        EXPECT_EQ(expected, firstBody(written)) << c.value;
        cMidiFile again;
        ASSERT_EQ(0, readBytes(again, written));
        EXPECT_EQ(c.value, again.tracks[0].endPadding);
    }
}

TEST(MidiFileTest, WritesTheHeaderAndTheMetaEventsAtTheStartOfEveryTrack)
{
    cMidiFile file;
    file.deltaTicksPerQuarterNote = 480;
    file.tempo = 600000;
    file.timeSignature[0] = 6;
    file.timeSignature[1] = 3;
    file.tracks.push_back(makeTrack("Kick", {{0, 0x99, 36, 100}}, 10));
    file.tracks.push_back(makeTrack("", {{5, 0x99, 38, 90}}));
    const Bytes written = writeBytes(file);
    B expected = B()("MThd")({0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xE0}); // several tracks: format 1
    track(expected, {0x00, 0xFF, 0x03, 0x04, 'K', 'i', 'c', 'k', 0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00,
                     0xFF, 0x58, 0x04, 6, 3, 24, 8, 0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00});
    track(expected, {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00, 0xFF, 0x58, 0x04, 6, 3, 24, 8, 0x05, 0x99, 38,
                     90, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(expected.bytes, written);

    // Flags: no names (1), no tempo (2), no time signature (4), the first track's name replaced (8).
    const Bytes noTempoOrSignature = writeBytes(file, 6);
    B bare = B()("MThd")({0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xE0});
    track(bare, {0x00, 0xFF, 0x03, 0x04, 'K', 'i', 'c', 'k', 0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00});
    track(bare, {0x05, 0x99, 38, 90, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(bare.bytes, noTempoOrSignature);
    EXPECT_EQ((Bytes{0x00, 0xFF, 0x03, 0x02, 'T', 'k', 0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00}),
              firstBody(writeBytes(file, 6 | 8, "Tk")));
    EXPECT_EQ((Bytes{0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00}), firstBody(writeBytes(file, 7 | 8, "Tk")));
    EXPECT_EQ(firstBody(noTempoOrSignature), firstBody(writeBytes(file, 6, "Tk")));

    // A tempo and numerator of 0 write neither event.
    file.tempo = 0;
    file.timeSignature[0] = 0;
    EXPECT_EQ((Bytes{0x00, 0xFF, 0x03, 0x04, 'K', 'i', 'c', 'k', 0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00}),
              firstBody(writeBytes(file)));

    // No sink, and no file without tracks but its header.
    EXPECT_EQ(1, file.write(nullptr, 0, nullptr));
    EXPECT_EQ((B()("MThd")({0, 0, 0, 6, 0, 0, 0, 0, 0x03, 0xC0}).bytes), writeBytes(cMidiFile()));
}

TEST(MidiFileTest, WritingKeepsEventsReadableAsHeld)
{
    cMidiFile file;
    // Running status with a first data byte that has its top bit set would read as a status byte.
    file.tracks.push_back(makeTrack("", {{0, 0x90, 0x3C, 0x40}, {1, 0x90, 0xBC, 0x41}, {1, 0x90, 0x3C, 0xC2},
                                         {1, 0xF8, 0, 0}, {2, 0x90, 0x3D, 0x43}}));
    const Bytes written = writeBytes(file, 7);
    EXPECT_EQ((Bytes{0x00, 0x90, 0x3C, 0x40, 0x01, 0x90, 0xBC, 0x41, 0x01, 0x3C, 0xC2, 0x03, 0x3D, 0x43, 0x00, 0xFF,
                     0x2F, 0x00}),
              firstBody(written));
    cMidiFile again;
    ASSERT_EQ(0, readBytes(again, written));
    EXPECT_EQ((std::vector<Ev>{{0, 0x90, 0x3C, 0x40}, {1, 0x90, 0xBC, 0x41}, {1, 0x90, 0x3C, 0xC2}, {3, 0x90, 0x3D, 0x43}}),
              eventsOf(again.tracks[0]));

    // More tracks than the header can count are refused before anything is written.
    cMidiFile huge;
    huge.tracks.resize(65536);
    Bytes none;
    cMidiParserWriteStreamMem out(none);
    EXPECT_EQ(2, huge.write(&out, 0, nullptr));
    EXPECT_TRUE(none.empty());
    huge.tracks.resize(65535);
    EXPECT_EQ(0, huge.write(&out, 7, nullptr));
    cMidiFile back;
    ASSERT_EQ(0, readBytes(back, none));
    EXPECT_EQ(65535u, back.tracks.size());
}

TEST(MidiFileTest, MergeOrdersByTimeThenTrackAndKeepsTheFirstName)
{
    cMidiFile file;
    file.tracks.push_back(makeTrack("A", {{0, 0x99, 1, 10}, {10, 0x99, 2, 10}}, 7));
    file.tracks.push_back(makeTrack("B", {{0, 0x99, 3, 10}, {5, 0x99, 4, 10}}, 9));
    file.tracks.push_back(makeTrack("C", {}, 100));
    file.mergeTracks(0xFFFF, false);
    ASSERT_EQ(1u, file.tracks.size());
    EXPECT_STREQ("A", file.tracks[0].name);
    EXPECT_EQ(0u, file.tracks[0].endPadding);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 1, 10}, {0, 0x99, 3, 10}, {5, 0x99, 4, 10}, {5, 0x99, 2, 10}}),
              eventsOf(file.tracks[0]));

    // Several events of one track at one tick stay together, in their order, before the next track's.
    cMidiFile ties;
    ties.tracks.push_back(makeTrack("", {{3, 0x90, 1, 1}, {0, 0x90, 2, 1}, {1, 0x90, 5, 1}}));
    ties.tracks.push_back(makeTrack("", {{3, 0x91, 3, 1}, {0, 0x91, 4, 1}}));
    ties.mergeTracks(0xFFFF, false);
    EXPECT_EQ((std::vector<Ev>{{3, 0x90, 1, 1}, {0, 0x90, 2, 1}, {0, 0x91, 3, 1}, {0, 0x91, 4, 1}, {1, 0x90, 5, 1}}),
              eventsOf(ties.tracks[0]));

    // The spare byte travels with the event.
    cMidiFile spare;
    spare.tracks.push_back(makeTrack("", {{0, 0x90, 1, 1}}));
    spare.tracks.push_back(makeTrack("", {{1, 0x90, 2, 1}}));
    spare.tracks[1].events[0].fReserved = 0x5A;
    spare.mergeTracks(0xFFFF, false);
    EXPECT_EQ(0x5A, spare.tracks[0].events[1].fReserved);

    // One track alone is left as it is.
    cMidiFile single;
    single.tracks.push_back(makeTrack("S", {{4, 0x90, 1, 1}}, 6));
    single.mergeTracks(0, true);
    EXPECT_EQ(6u, single.tracks[0].endPadding);
    EXPECT_EQ(1u, single.tracks[0].events.size());
}

TEST(MidiFileTest, MergeDropsMaskedChannelsAndOptionallyDuplicates)
{
    auto twoTracks = [] {
        cMidiFile file;
        file.tracks.push_back(makeTrack("", {{0, 0x99, 36, 100}, {4, 0x92, 60, 50}, {0, 0x99, 38, 90}}));
        file.tracks.push_back(makeTrack("", {{0, 0x99, 36, 100}, {4, 0x99, 38, 90}, {0, 0x99, 38, 91}}));
        return file;
    };
    cMidiFile keep = twoTracks();
    keep.mergeTracks(0xFFFF, false);
    EXPECT_EQ(6u, keep.tracks[0].events.size());

    cMidiFile dropped = twoTracks();
    dropped.mergeTracks(0xFFFF, true);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 36, 100}, {4, 0x92, 60, 50}, {0, 0x99, 38, 90}, {0, 0x99, 38, 91}}),
              eventsOf(dropped.tracks[0]));

    // A duplicate is equal to the last event kept and at its tick: the same note a tick later, or after another
    // event at the same tick, stays.
    cMidiFile later;
    later.tracks.push_back(makeTrack("", {{0, 0x99, 36, 100}, {0, 0x99, 38, 100}, {3, 0x99, 38, 100}}));
    later.tracks.push_back(makeTrack("", {{0, 0x99, 36, 100}, {4, 0x99, 38, 100}}));
    later.mergeTracks(0xFFFF, true);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 36, 100}, {0, 0x99, 38, 100}, {0, 0x99, 36, 100}, {3, 0x99, 38, 100},
                               {1, 0x99, 38, 100}}),
              eventsOf(later.tracks[0]));

    // Channel 2 masked out: the gap before the next kept event covers the dropped one.
    cMidiFile masked = twoTracks();
    masked.mergeTracks(0xFFFF & ~(1u << 2), true);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 36, 100}, {4, 0x99, 38, 90}, {0, 0x99, 38, 91}}), eventsOf(masked.tracks[0]));
}

TEST(MidiFileTest, MergeCountsAbsoluteTimesBeyondThirtyTwoBits)
{
    // Absolute times A: 0xFFFFFFF0, 0x1FFFFFFE0; B: 0xFFFFFFFF (a real time, not an exhausted track), 0x10000000F.
    cMidiFile file;
    file.tracks.push_back(makeTrack("", {{0xFFFFFFF0, 0x90, 1, 1}, {0xFFFFFFF0, 0x90, 4, 1}}));
    file.tracks.push_back(makeTrack("", {{0xFFFFFFFF, 0x90, 2, 1}, {0x10, 0x90, 3, 1}}));
    file.mergeTracks(0xFFFF, false);
    EXPECT_EQ((std::vector<Ev>{{0xFFFFFFF0, 0x90, 1, 1}, {0xF, 0x90, 2, 1}, {0x10, 0x90, 3, 1}, {0xFFFFFFD1, 0x90, 4, 1}}),
              eventsOf(file.tracks[0]));
}

// Takes of several instances merged with duplicates dropped: what was played together at one tick sounds once,
// and every note still ends - no note-off is lost to a look-alike of another track, none is left over.
TEST(MidiFileTest, MergeDroppingDuplicatesKeepsNotesInPairs)
{
    using At = std::tuple<uint64_t, int, int, int>; // absolute tick, status, data1, data2
    auto trackAt = [](const std::vector<At>& events) {
        cMidiTrack t;
        uint64_t last = 0;
        for (const auto& [tick, status, data1, data2] : events)
        {
            t.events.push_back(makeMidiFileEvent(static_cast<uint32_t>(tick - last), static_cast<uint8_t>(status),
                                                 static_cast<uint8_t>(data1), static_cast<uint8_t>(data2)));
            last = tick;
        }
        return t;
    };
    struct Case
    {
        const char* what;
        std::vector<std::vector<At>> tracks;
        std::vector<At> expected;
    };
    const Case cases[] = {
        {"a later strike of the key ending on the same tick as the first: both notes end",
         {{{0, 0x99, 36, 100}, {50, 0x89, 36, 0}}, {{10, 0x99, 36, 100}, {50, 0x89, 36, 0}}},
         {{0, 0x99, 36, 100}, {10, 0x99, 36, 100}, {50, 0x89, 36, 0}, {50, 0x89, 36, 0}}},
        {"the same, ended by note-ons of velocity 0",
         {{{0, 0x99, 36, 100}, {50, 0x99, 36, 0}}, {{10, 0x99, 36, 100}, {50, 0x99, 36, 0}}},
         {{0, 0x99, 36, 100}, {10, 0x99, 36, 100}, {50, 0x99, 36, 0}, {50, 0x99, 36, 0}}},
        {"one strike held on in the second track: it sounds once and ends once, the dropped copy's ending with it",
         {{{0, 0x99, 36, 100}, {50, 0x89, 36, 0}}, {{0, 0x99, 36, 100}, {80, 0x89, 36, 0}}},
         {{0, 0x99, 36, 100}, {50, 0x89, 36, 0}}},
        {"a strike the second track never ends: the first track's ending stays",
         {{{0, 0x99, 36, 100}, {960, 0x89, 36, 0}}, {{0, 0x99, 36, 100}, {480, 0x99, 40, 90}, {1920, 0x89, 40, 0}}},
         {{0, 0x99, 36, 100}, {480, 0x99, 40, 90}, {960, 0x89, 36, 0}, {1920, 0x89, 40, 0}}},
        {"two identical takes: one take",
         {{{0, 0x99, 36, 100}, {50, 0x89, 36, 64}, {100, 0x99, 38, 90}, {150, 0x89, 38, 64}},
          {{0, 0x99, 36, 100}, {50, 0x89, 36, 64}, {100, 0x99, 38, 90}, {150, 0x89, 38, 64}}},
         {{0, 0x99, 36, 100}, {50, 0x89, 36, 64}, {100, 0x99, 38, 90}, {150, 0x89, 38, 64}}},
        {"a doubled strike and a third track's note of the key inside it",
         {{{0, 0x99, 36, 100}, {30, 0x89, 36, 0}}, {{0, 0x99, 36, 100}, {60, 0x89, 36, 0}},
          {{20, 0x99, 36, 80}, {40, 0x89, 36, 0}}},
         {{0, 0x99, 36, 100}, {20, 0x99, 36, 80}, {30, 0x89, 36, 0}, {40, 0x89, 36, 0}}},
        {"only the dropped note's own key owes a note-off, in its own track",
         {{{0, 0x99, 36, 100}, {0, 0x99, 38, 90}, {30, 0x89, 38, 0}, {40, 0x89, 36, 0}},
          {{0, 0x99, 38, 90}, {20, 0x89, 38, 0}}},
         {{0, 0x99, 36, 100}, {0, 0x99, 38, 90}, {30, 0x89, 38, 0}, {40, 0x89, 36, 0}}},
        {"a repeated controller still goes; the notes after it are kept",
         {{{0, 0xB9, 7, 100}}, {{0, 0xB9, 7, 100}, {0, 0x99, 36, 100}, {50, 0x89, 36, 0}}},
         {{0, 0xB9, 7, 100}, {0, 0x99, 36, 100}, {50, 0x89, 36, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        for (const std::vector<At>& events : c.tracks)
            file.tracks.push_back(trackAt(events));
        file.mergeTracks(0xFFFF, true);
        ASSERT_EQ(1u, file.tracks.size());
        std::vector<At> merged;
        std::vector<PlugWrap::cMidiEvent> absolute;
        uint64_t tick = 0;
        for (const PlugWrap::cMidiEvent& e : file.tracks[0].events)
        {
            tick += midiEventDelta(e);
            merged.emplace_back(tick, e.fStatus, e.fData1, e.fData2);
            PlugWrap::cMidiEvent at = e;
            at.fSampleOffset = static_cast<int32_t>(tick);
            absolute.push_back(at);
        }
        EXPECT_EQ(c.expected, merged);
        EXPECT_EQ("", NotePairs::check(absolute, {.strayNoteOffIsFault = true}));
    }
}

TEST(MidiFileTest, AppendTracksCopiesTracksThatHoldEvents)
{
    cMidiFile other;
    other.deltaTicksPerQuarterNote = 96;
    other.tracks.push_back(makeTrack("empty", {}, 50));
    other.tracks.push_back(makeTrack("full", {{1, 0x99, 36, 1}}, 5));
    cMidiFile file;
    file.tracks.push_back(makeTrack("own", {{0, 0x90, 60, 1}}));
    file.appendTracks(other);
    ASSERT_EQ(2u, file.tracks.size());
    EXPECT_STREQ("full", file.tracks[1].name);
    EXPECT_EQ(5u, file.tracks[1].endPadding);
    EXPECT_EQ(960, file.deltaTicksPerQuarterNote);

    file.appendTracks(file);
    ASSERT_EQ(4u, file.tracks.size());
    EXPECT_STREQ("own", file.tracks[2].name);
    EXPECT_STREQ("full", file.tracks[3].name);
}

TEST(MidiFileTest, NoteOnsAreFoundAndCounted)
{
    cMidiFile file;
    EXPECT_FALSE(file.hasNoteOns());
    file.tracks.push_back(makeTrack("", {{0, 0x80, 36, 0}, {0, 0xB0, 7, 100}, {0, 0xA9, 36, 3}}));
    EXPECT_FALSE(file.hasNoteOns());
    EXPECT_EQ(0, file.countNoteOns());
    file.tracks.push_back(makeTrack("", {{0, 0x99, 36, 1}, {0, 0x80, 36, 0}, {0, 0x90, 38, 1}}));
    EXPECT_TRUE(file.hasNoteOns());
    EXPECT_EQ(2, file.countNoteOns());
}

// Files written by an independent tool (csvmidi of Debian's midicsv) from the CSV texts under tests/data/midi, and
// files we write read back by that tool (midicsv).
namespace
{

bool haveMidicsv()
{
    return std::system("command -v csvmidi >/dev/null 2>&1 && command -v midicsv >/dev/null 2>&1") == 0;
}

/** A file under tests/data/midi. */
std::string dataFile(const std::string& name)
{
    std::string path = TAMBER_TEST_DATA_DIR;
    return path.append("/midi/").append(name);
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes csvToMidi(const cTempFolder& temp, const std::string& csvName)
{
    const std::string out = temp / (csvName + ".mid");
    std::string command = "csvmidi -z '";
    command.append(dataFile(csvName)).append("' '").append(out).append("'");
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    const std::string bytes = readText(out);
    return Bytes(bytes.begin(), bytes.end());
}

std::string midiToCsv(const cTempFolder& temp, const Bytes& bytes)
{
    const std::string in = temp / "written.mid";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string out = temp / "written.csv";
    EXPECT_EQ(0, std::system(("midicsv '" + in + "' '" + out + "'").c_str()));
    return readText(out);
}

} // namespace

TEST(MidiFileTest, ReadsFilesOfAnIndependentWriter)
{
    ASSERT_TRUE(haveMidicsv()) << "midicsv is installed by scripts/install-deps.sh";
    cTempFolder temp;

    // Format 0 with running status, a note-on of velocity 0, a program change, a pitch bend.
    cMidiFile format0;
    ASSERT_EQ(0, readBytes(format0, csvToMidi(temp, "format0.csv")));
    EXPECT_EQ(480, format0.deltaTicksPerQuarterNote);
    EXPECT_EQ(600000u, format0.tempo);
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 24, 8}),
              std::vector<uint32_t>(format0.timeSignature, format0.timeSignature + 4));
    ASSERT_EQ(1u, format0.tracks.size());
    EXPECT_STREQ("Groove", format0.tracks[0].name);
    EXPECT_EQ((std::vector<Ev>{{0, 0xB9, 7, 100},
                               {0, 0xC9, 5, 0},
                               {0, 0x99, 36, 100},
                               {0, 0x99, 42, 80},
                               {120, 0x89, 36, 0},
                               {0, 0x89, 42, 64},
                               {120, 0x99, 38, 127},
                               {60, 0xE9, 0x00, 0x40},
                               {60, 0x89, 38, 0}}),
              eventsOf(format0.tracks[0]));
    EXPECT_EQ(360u, format0.tracks[0].endPadding);

    // Format 1, three tracks: a conductor track with a text event, drums with a sysex between two notes and
    // channel pressure, bass with its own tempo (the last track's tempo wins) and polyphonic pressure.
    cMidiFile format1;
    ASSERT_EQ(0, readBytes(format1, csvToMidi(temp, "format1.csv")));
    EXPECT_EQ(96, format1.deltaTicksPerQuarterNote);
    EXPECT_EQ(400000u, format1.tempo);
    EXPECT_EQ((std::vector<uint32_t>{4, 2, 24, 8}),
              std::vector<uint32_t>(format1.timeSignature, format1.timeSignature + 4));
    ASSERT_EQ(3u, format1.tracks.size());
    EXPECT_STREQ("Song", format1.tracks[0].name);
    EXPECT_TRUE(format1.tracks[0].events.empty());
    EXPECT_EQ(384u, format1.tracks[0].endPadding);
    EXPECT_STREQ("Drums", format1.tracks[1].name);
    EXPECT_EQ((std::vector<Ev>{{0, 0x99, 36, 110}, {24, 0x89, 36, 0}, {72, 0x99, 38, 90}, {0, 0xD9, 33, 0},
                               {24, 0x89, 38, 0}}),
              eventsOf(format1.tracks[1]));
    EXPECT_EQ(264u, format1.tracks[1].endPadding);
    EXPECT_STREQ("Bass", format1.tracks[2].name);
    EXPECT_EQ((std::vector<Ev>{{0, 0xC1, 33, 0}, {12, 0x91, 40, 70}, {1, 0xA1, 40, 20}, {187, 0x81, 40, 0}}),
              eventsOf(format1.tracks[2]));
    EXPECT_EQ(200u, format1.tracks[2].endPadding);

    // Written back, the tool reads what we hold: format 1, each track's own tempo, the time signature in every
    // track.
    EXPECT_EQ(readText(dataFile("format1_written.csv")),
              midiToCsv(temp, writeBytes(format1)));

    // Merged into one track and written with the first track's name replaced.
    format1.mergeTracks(0xFFFF, false);
    EXPECT_EQ(readText(dataFile("format1_merged.csv")),
              midiToCsv(temp, writeBytes(format1, 8, "Merged")));
}

namespace
{

/** What a file holds for the players, as comparable values: per track its channel messages and tempo changes. */
struct cHeld
{
    using Message = std::tuple<uint64_t, int, int, int>; // tick from the track start, status, data1, data2
    using Tempo = std::pair<uint64_t, uint32_t>;         // tick, microseconds per quarter note
    int format = -1;
    int division = 0;
    std::vector<std::vector<Message>> messages;
    std::vector<std::vector<Tempo>> tempos;
    bool operator==(const cHeld&) const = default;
};

/** The messages and tempo changes of a midicsv text, read field by field here (a note-on of velocity 0 is held
    as a note-off of velocity 0, as the file reader holds it). */
cHeld heldInCsv(const std::string& csv)
{
    cHeld held;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line))
    {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ','))
            f.push_back(field.substr(field.find_first_not_of(' ')));
        if (f.size() < 3)
            continue;
        const size_t track = static_cast<size_t>(std::stoi(f[0]));
        const uint64_t tick = std::stoull(f[1]);
        const std::string& type = f[2];
        auto n = [&f](size_t i) { return std::stoi(f[i]); };
        if (type == "Header")
        {
            held.format = n(3);
            held.division = n(5);
            held.messages.resize(static_cast<size_t>(n(4)));
            held.tempos.resize(static_cast<size_t>(n(4)));
            continue;
        }
        if (track == 0 || track > held.messages.size())
            continue;
        std::vector<cHeld::Message>& out = held.messages[track - 1];
        if (type == "Note_on_c")
            out.emplace_back(tick, n(5) == 0 ? 0x80 | n(3) : 0x90 | n(3), n(4), n(5));
        else if (type == "Note_off_c")
            out.emplace_back(tick, 0x80 | n(3), n(4), n(5));
        else if (type == "Poly_aftertouch_c")
            out.emplace_back(tick, 0xA0 | n(3), n(4), n(5));
        else if (type == "Control_c")
            out.emplace_back(tick, 0xB0 | n(3), n(4), n(5));
        else if (type == "Program_c")
            out.emplace_back(tick, 0xC0 | n(3), n(4), 0);
        else if (type == "Channel_aftertouch_c")
            out.emplace_back(tick, 0xD0 | n(3), n(4), 0);
        else if (type == "Pitch_bend_c")
            out.emplace_back(tick, 0xE0 | n(3), n(4) & 0x7F, n(4) >> 7);
        else if (type == "Tempo")
            held.tempos[track - 1].emplace_back(tick, static_cast<uint32_t>(n(3)));
    }
    return held;
}

/** The same view of a file we read. */
cHeld heldInFile(const cMidiFile& file, int format)
{
    cHeld held;
    held.format = format;
    held.division = file.deltaTicksPerQuarterNote;
    for (const cMidiTrack& track : file.tracks)
    {
        std::vector<cHeld::Message> messages;
        uint64_t tick = 0;
        for (const PlugWrap::cMidiEvent& e : track.events)
        {
            tick += midiEventDelta(e);
            messages.emplace_back(tick, e.fStatus, e.fData1, e.fData2);
        }
        held.messages.push_back(messages);
        std::vector<cHeld::Tempo> tempos;
        for (const cMidiTempoChange& change : track.tempoChanges)
            tempos.emplace_back(change.tick, change.microsecondsPerQuarterNote);
        held.tempos.push_back(tempos);
    }
    return held;
}

} // namespace

// Both ways with the independent tool: files it writes with sysex (F0) and sysex packets (F7), running status,
// meta events, tempo changes in format 0 and 1 and zero-length notes read as the tool reads them; what we write
// of them the tool reads back the same, tempo map and the format of several tracks included.
TEST(MidiFileTest, ReadsAndWritesFilesAsAnIndependentToolDoes)
{
    if (!haveMidicsv())
        GTEST_SKIP() << "midicsv is missing (scripts/install-deps.sh installs it)";
    cTempFolder temp;
    for (const char* name : {"packets_format0.csv", "tempo_map_format1.csv", "format1.csv", "format0.csv"})
    {
        SCOPED_TRACE(name);
        const cHeld expected = heldInCsv(readText(dataFile(name)));
        ASSERT_FALSE(expected.messages.empty());
        cMidiFile file;
        ASSERT_EQ(0, readBytes(file, csvToMidi(temp, name))) << file.readError;
        EXPECT_TRUE(file.readError.empty());
        EXPECT_EQ(expected, heldInFile(file, expected.format));
        // The single tempo is the first of the last track that has one, 500000 (the default) without any.
        uint32_t single = 500000;
        for (const std::vector<cHeld::Tempo>& tempos : expected.tempos)
            if (!tempos.empty())
                single = tempos.front().second;
        EXPECT_EQ(single, file.tempo);

        const Bytes written = writeBytes(file);
        EXPECT_EQ(expected, heldInCsv(midiToCsv(temp, written)));
        cMidiFile again;
        ASSERT_EQ(0, readBytes(again, written));
        EXPECT_EQ(expected, heldInFile(again, expected.format));
    }
}

namespace
{

/** A format-0 or format-1 file of the given track bodies (each ending with its end-of-track event). */
Bytes fileOf(int format, int division, const std::vector<Bytes>& bodies)
{
    B b = B()("MThd")({0, 0, 0, 6, 0, format, 0, static_cast<int>(bodies.size()), (division >> 8) & 255, division & 255});
    for (const Bytes& body : bodies)
        track(b, body);
    return b.bytes;
}

/** Eight kicks 240 ticks apart on channel 10, each 100 ticks long, after a delta of lead. */
Bytes eightKicks(uint32_t lead = 0)
{
    Bytes body;
    for (int i = 0; i < 8; ++i)
    {
        const uint32_t delta = i == 0 ? lead : 140;
        if (delta >= 128)
            body.push_back(static_cast<uint8_t>(0x80 | (delta >> 7)));
        body.insert(body.end(), {static_cast<uint8_t>(delta & 0x7F), 0x99, 36, 100, 100, 0x89, 36, 0});
    }
    body.insert(body.end(), kEndOfTrack.begin(), kEndOfTrack.end());
    return body;
}

/** Seconds of each note-on of a track we read, through the file's tempo map (all tracks' changes). */
std::vector<double> noteOnSeconds(const cMidiFile& file, size_t trackIndex)
{
    const std::vector<cMidiTempoChange> map = file.tempoMap();
    auto seconds = [&](uint64_t tick) {
        double s = 0.0;
        uint64_t from = 0;
        uint32_t tempo = 500000;
        for (const cMidiTempoChange& c : map)
        {
            if (c.tick >= tick)
                break;
            s += double(c.tick - from) * tempo / 1e6 / file.deltaTicksPerQuarterNote;
            from = c.tick;
            tempo = c.microsecondsPerQuarterNote;
        }
        return s + double(tick - from) * tempo / 1e6 / file.deltaTicksPerQuarterNote;
    };
    std::vector<double> out;
    uint64_t tick = 0;
    for (const PlugWrap::cMidiEvent& e : file.tracks[trackIndex].events)
    {
        tick += midiEventDelta(e);
        if ((e.fStatus & 0xF0) == 0x90)
            out.push_back(seconds(tick));
    }
    return out;
}

} // namespace

// Bytes an independent reader (midicsv) reads, each read by us as it reads them: the same messages at the same
// ticks, or, for a timecode division, at the same seconds; a file it cannot time is refused with a clear error.
TEST(MidiFileTest, ReadsWhatAnIndependentReaderReadsOfTheSameBytes)
{
    if (!haveMidicsv())
        GTEST_SKIP() << "midicsv is missing (scripts/install-deps.sh installs it)";
    const Bytes kick = {0x00, 0x99, 0x24, 0x64};
    auto body = [&](std::initializer_list<int> middle) {
        Bytes b = kick;
        for (int v : middle)
            b.push_back(static_cast<uint8_t>(v));
        b.insert(b.end(), {0x1E, 0x89, 0x26, 0x00});
        b.insert(b.end(), kEndOfTrack.begin(), kEndOfTrack.end());
        return b;
    };
    // Tempo 120 then 60 at tick 480 of the conductor track; the seconds of a tick are known by hand.
    const Bytes conductor = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,
                             0x00, 0xFF, 0x2F, 0x00};
    struct Case
    {
        const char* what;
        Bytes bytes;
        int division;                 // ours after the read (0: the file fails)
        std::vector<double> seconds;  // note-on times of the last track, when the division is a timecode
        const char* error;            // part of the read error
    };
    const double q = 0.24;
    const std::vector<double> kickSeconds = {0, q, 2 * q, 3 * q, 4 * q, 5 * q, 6 * q, 7 * q};
    const Case cases[] = {
        {"running status after a sysex", fileOf(0, 480, {body({0x00, 0xF0, 0x02, 0x7E, 0xF7, 0x05, 0x26, 0x50})}), 480,
         {}, ""},
        {"running status after a sysex packet", fileOf(0, 480, {body({0x00, 0xF7, 0x02, 0x01, 0x02, 0x05, 0x26, 0x50})}),
         480, {}, ""},
        {"running status after a meta event", fileOf(0, 480, {body({0x00, 0xFF, 0x01, 0x01, 0x41, 0x05, 0x26, 0x50})}),
         480, {}, ""},
        {"a sysex split over F0 and F7 packets, then its status again",
         fileOf(0, 480, {body({0x00, 0xF0, 0x02, 0x7E, 0x01, 0x03, 0xF7, 0x02, 0x02, 0xF7, 0x05, 0x99, 0x26, 0x50})}),
         480, {}, ""},
        // 25 frames of 40 ticks: 1000 ticks a second, 500 a quarter note at 120; 240 ticks are 0.24 s.
        {"SMPTE 25 fps, 40 ticks per frame", fileOf(0, 0xE728, {eightKicks(0)}), 25 * 40 / 2, kickSeconds, ""},
        // 30 frames of 80 ticks: 2400 a second; 240 ticks are 0.1 s.
        {"SMPTE 30 fps, 80 ticks per frame", fileOf(0, 0xE250, {eightKicks(0)}), 30 * 80 / 2,
         {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, ""},
        // Two tempi under a timecode: the seconds stay, the division becomes 960.
        {"SMPTE 25/40 with a tempo change", fileOf(1, 0xE728, {conductor, eightKicks(0)}), 960, kickSeconds, ""},
        {"division 0", fileOf(0, 0, {eightKicks(0)}), 0, {}, "time division is 0"},
        {"SMPTE word naming 26 fps", fileOf(0, 0xE628, {eightKicks(0)}), 0, {}, "0xE628 names 26 frames per second"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string csv = midicsvText(c.bytes, "independent.mid");
        ASSERT_FALSE(csv.empty()) << "the independent reader reads every one of them";
        const cHeld expected = heldInCsv(csv);
        cMidiFile file;
        const int32_t result = readBytes(file, c.bytes);
        if (c.division == 0)
        {
            EXPECT_EQ(cMidiFile::kReadMalformed, result);
            EXPECT_NE(file.readError.find(c.error), std::string::npos) << file.readError;
            continue;
        }
        ASSERT_EQ(cMidiFile::kReadOk, result) << file.readError;
        EXPECT_EQ(c.division, file.deltaTicksPerQuarterNote);
        cHeld ours = heldInFile(file, expected.format);
        if (c.seconds.empty())
        {
            EXPECT_EQ(expected, ours);
            continue;
        }
        // A timecode file: the independent reader gives its ticks as they stand; ours are quarter-note ticks.
        const std::vector<double> seconds = noteOnSeconds(file, file.tracks.size() - 1);
        ASSERT_EQ(c.seconds.size(), seconds.size());
        for (size_t i = 0; i < seconds.size(); ++i)
            EXPECT_NEAR(c.seconds[i], seconds[i], 1.0 / 960.0) << "within a tick at 60 quarter notes a minute: " << i;
        ASSERT_EQ(expected.messages.size(), ours.messages.size());
        for (size_t t = 0; t < ours.messages.size(); ++t)
        {
            ASSERT_EQ(expected.messages[t].size(), ours.messages[t].size());
            for (size_t i = 0; i < ours.messages[t].size(); ++i)
            {
                cHeld::Message theirs = expected.messages[t][i];
                std::get<0>(theirs) = 0;
                std::get<0>(ours.messages[t][i]) = 0;
                EXPECT_EQ(theirs, ours.messages[t][i]) << "the same message, time aside";
            }
        }
    }
}

// A timecode file whose tempo changes four times, in two tracks, with events between the changes and on them:
// every event, track end and tempo change lands on the quarter-note tick worked out by hand.
TEST(MidiFileTest, TimecodeTicksFollowEveryTempoChangeOfTheMap)
{
    // 25 frames of 40 ticks: 1000 SMPTE ticks a second. At 960 ticks a quarter note an SMPTE tick is 1.92 ticks at
    // 500000 us, 0.96 at 1000000, 3.84 at 250000 and 1.28 at 750000.
    struct At
    {
        uint32_t tick;
        Bytes bytes;
    };
    auto body = [](const std::vector<At>& events, uint32_t end) {
        Bytes b;
        uint32_t last = 0;
        auto vlq = [&b](uint32_t v) {
            if (v >= 128)
                b.push_back(static_cast<uint8_t>(0x80 | (v >> 7)));
            b.push_back(static_cast<uint8_t>(v & 0x7F));
        };
        for (const At& e : events)
        {
            vlq(e.tick - last);
            b.insert(b.end(), e.bytes.begin(), e.bytes.end());
            last = e.tick;
        }
        vlq(end - last);
        b.insert(b.end(), {0xFF, 0x2F, 0x00});
        return b;
    };
    auto tempo = [](uint32_t us) {
        return Bytes{0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                     static_cast<uint8_t>(us)};
    };
    const Bytes conductor = body({{0, tempo(500000)}, {500, tempo(1000000)}, {1500, tempo(250000)}}, 1500);
    const Bytes drums = body({{0, {0x99, 36, 100}},
                              {250, {0x89, 36, 0}},
                              {500, {0x99, 38, 90}},
                              {500, {0x99, 46, 80}},
                              {1000, {0x89, 38, 0}},
                              {1000, {0x89, 46, 0}},
                              {1500, {0x99, 36, 100}},
                              {1750, {0x89, 36, 0}},
                              {2000, tempo(750000)},
                              {2000, {0x99, 42, 70}},
                              {2375, {0x89, 42, 0}}},
                             2750);
    const Bytes bass = body({{100, {0x91, 40, 60}}, {600, {0x81, 40, 0}}, {1600, {0x91, 43, 60}}}, 2100);
    cMidiFile file;
    ASSERT_EQ(cMidiFile::kReadOk, readBytes(file, fileOf(1, 0xE728, {conductor, drums, bass}))) << file.readError;
    EXPECT_EQ(960, file.deltaTicksPerQuarterNote);
    ASSERT_EQ(3u, file.tracks.size());

    auto ticksOf = [](const cMidiTrack& track) {
        std::vector<uint64_t> ticks;
        uint64_t tick = 0;
        for (const PlugWrap::cMidiEvent& e : track.events)
            ticks.push_back(tick += midiEventDelta(e));
        ticks.push_back(tick + track.endPadding); // the track's end
        return ticks;
    };
    auto tempoTicks = [](const cMidiTrack& track) {
        std::vector<std::pair<uint32_t, uint32_t>> changes;
        for (const cMidiTempoChange& c : track.tempoChanges)
            changes.emplace_back(c.tick, c.microsecondsPerQuarterNote);
        return changes;
    };
    EXPECT_EQ((std::vector<uint64_t>{1920}), ticksOf(file.tracks[0]));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 500000}, {960, 1000000}, {1920, 250000}}),
              tempoTicks(file.tracks[0]));
    EXPECT_EQ((std::vector<uint64_t>{0, 480, 960, 960, 1440, 1440, 1920, 2880, 3840, 4320, 4800}),
              ticksOf(file.tracks[1]));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3840, 750000}}), tempoTicks(file.tracks[1]));
    EXPECT_EQ((std::vector<uint64_t>{192, 1056, 2304, 3968}), ticksOf(file.tracks[2]));
}
