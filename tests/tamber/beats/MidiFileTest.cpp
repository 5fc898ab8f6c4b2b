#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "../../utilities/TempFolder.h"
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
    // A note, a system message, then a message in running status 5 ticks on: status 0 when the system message
    // cleared the running status. A wrong data length would shift the bytes after it.
    struct Case
    {
        Bytes system;
        int status;
    };
    const Case cases[] = {
        {{0xF0, 0x02, 0x7E, 0x7F}, 0x00}, {{0xF1, 0x05}, 0x00}, {{0xF2, 0x01, 0x02}, 0x00}, {{0xF3, 0x04}, 0x00},
        {{0xF6}, 0x00},                   {{0xF7}, 0x00},       {{0xF8}, 0x99},             {{0xFE}, 0x99},
        {{0xFF, 0x01, 0x00}, 0x99},       {{0xFF, 0x7F, 0x02, 0x00, 0x01}, 0x99},
    };
    for (const Case& c : cases)
    {
        Bytes body = {0x00, 0x99, 0x24, 0x64, 0x00};
        body.insert(body.end(), c.system.begin(), c.system.end());
        body.insert(body.end(), {0x05, 0x26, 0x50, 0x00, 0xFF, 0x2F, 0x00});
        B b = header(1);
        track(b, body);
        cMidiFile file;
        ASSERT_EQ(0, readBytes(file, b.bytes)) << int(c.system[0]);
        EXPECT_EQ((std::vector<Ev>{{0, 0x99, 0x24, 0x64}, {5, c.status, 0x26, 0x50}}), eventsOf(file.tracks[0]))
            << int(c.system[0]);
    }
}

TEST(MidiFileTest, DataWithoutAnyStatusIsKeptAsStatusZeroAndNotWritten)
{
    B b = header(1);
    track(b, {0x04, 0x3C, 0x40, 0x02, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(0, readBytes(file, b.bytes));
    EXPECT_EQ((std::vector<Ev>{{4, 0x00, 0x3C, 0x40}, {2, 0x90, 0x3C, 0x40}}), eventsOf(file.tracks[0]));
    EXPECT_EQ((Bytes{0x06, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}), firstBody(writeBytes(file, 7)));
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
    B expected = B()("MThd")({0, 0, 0, 6, 0, 0, 0, 2, 0x01, 0xE0});
    track(expected, {0x00, 0xFF, 0x03, 0x04, 'K', 'i', 'c', 'k', 0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00,
                     0xFF, 0x58, 0x04, 6, 3, 24, 8, 0x00, 0x99, 36, 100, 0x0A, 0xFF, 0x2F, 0x00});
    track(expected, {0x00, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0, 0x00, 0xFF, 0x58, 0x04, 6, 3, 24, 8, 0x05, 0x99, 38,
                     90, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(expected.bytes, written);

    // Flags: no names (1), no tempo (2), no time signature (4), the first track's name replaced (8).
    const Bytes noTempoOrSignature = writeBytes(file, 6);
    B bare = B()("MThd")({0, 0, 0, 6, 0, 0, 0, 2, 0x01, 0xE0});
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

    // Written back, the tool reads what we hold: format word 0, tempo and time signature in every track.
    EXPECT_EQ(readText(dataFile("format1_written.csv")),
              midiToCsv(temp, writeBytes(format1)));

    // Merged into one track and written with the first track's name replaced.
    format1.mergeTracks(0xFFFF, false);
    EXPECT_EQ(readText(dataFile("format1_merged.csv")),
              midiToCsv(temp, writeBytes(format1, 8, "Merged")));
}
