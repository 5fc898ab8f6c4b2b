#include "platform/PlugWrap/HostMidiConverter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NotePairChecker.h"

using PlugWrap::cHostMidiConverter;
using PlugWrap::cMidiEvent;

namespace
{
struct Message
{
    std::vector<uint8_t> bytes;
    int32_t position;
};

struct Expected
{
    int32_t offset;
    uint8_t status, data1, data2;
};

void convert(cHostMidiConverter& converter, int32_t blockLength, const std::vector<Message>& messages)
{
    converter.beginBlock(blockLength);
    for (const auto& m : messages)
        converter.add(m.bytes, m.position);
}

void expectEvents(const cHostMidiConverter& converter, const std::vector<Expected>& expected)
{
    ASSERT_EQ(converter.getCount(), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const cMidiEvent& e = converter.getEvents()[i];
        EXPECT_EQ(e.fSampleOffset, expected[i].offset) << "event " << i;
        EXPECT_EQ(e.fStatus, expected[i].status) << "event " << i;
        EXPECT_EQ(e.fData1, expected[i].data1) << "event " << i;
        EXPECT_EQ(e.fData2, expected[i].data2) << "event " << i;
        EXPECT_EQ(e.fReserved, 0) << "event " << i;
    }
}
} // namespace

TEST(cHostMidiConverterTest, ConvertsChannelMessagesWithRunningStatus)
{
    auto converter = std::make_unique<cHostMidiConverter>();
    convert(*converter, 512,
            {
                {{0x90, 0x3C, 0x64}, 10},  // note-on
                {{0x3E, 0x00}, 20},        // running status; velocity 0 becomes note-off
                {{0xC0, 0x05}, 30},        // program change: one data byte
                {{0x07}, 31},              // running program change
                {{0xF8}, 40},              // real time: dropped, running status kept
                {{0x08}, 41},              //   so this is still a program change
                {{0x95, 0x40, 0x00}, 50},  // note-on velocity 0 on channel 6
                {{0xB1}, 60},              // status without data: dropped, but becomes the running status
                {{0x4A, 0x7F}, 61},
                {{0xF2, 0x01, 0x02}, 70},  // system common: dropped, clears running status
                {{0x11, 0x22}, 80},        // data with no status at all
                {{}, 90},                  // empty: skipped
                {{0xF0, 0x7E, 0xF7}, 95},  // system exclusive: dropped
            });
    expectEvents(*converter, {
                                 {10, 0x90, 0x3C, 0x64},
                                 {20, 0x80, 0x3E, 0x00},
                                 {30, 0xC0, 0x05, 0x00},
                                 {31, 0xC0, 0x07, 0x00},
                                 {41, 0xC0, 0x08, 0x00},
                                 {50, 0x85, 0x40, 0x00},
                                 {61, 0xB1, 0x4A, 0x7F},
                                 {80, 0x00, 0x11, 0x22},
                             });
    EXPECT_EQ(converter->getRunningStatus(), 0);
}

TEST(cHostMidiConverterTest, RunningStatusSurvivesBlocksUntilReset)
{
    auto converter = std::make_unique<cHostMidiConverter>();
    convert(*converter, 64, {{{0x92, 0x24, 0x50}, 0}});
    convert(*converter, 64, {{{0x26, 0x51}, 3}});
    expectEvents(*converter, {{3, 0x92, 0x26, 0x51}});

    converter->resetRunningStatus();
    convert(*converter, 64, {{{0x26, 0x51}, 3}});
    expectEvents(*converter, {{3, 0x00, 0x26, 0x51}});
}

TEST(cHostMidiConverterTest, ClampsOffsetsIntoTheBlock)
{
    auto converter = std::make_unique<cHostMidiConverter>();
    convert(*converter, 512,
            {{{0x90, 1, 1}, -5}, {{0x90, 2, 1}, 0}, {{0x90, 3, 1}, 511}, {{0x90, 4, 1}, 512}, {{0x90, 5, 1}, 600}});
    expectEvents(*converter,
                 {{0, 0x90, 1, 1}, {0, 0x90, 2, 1}, {511, 0x90, 3, 1}, {511, 0x90, 4, 1}, {511, 0x90, 5, 1}});
}

TEST(cHostMidiConverterTest, KeepsAtMost8000EventsPerBlock)
{
    auto converter = std::make_unique<cHostMidiConverter>();
    converter->beginBlock(256);
    for (int i = 0; i < 8001; ++i)
        converter->add(std::vector<uint8_t>{0x90, static_cast<uint8_t>(i & 0x7F), 0x40}, i % 256);
    EXPECT_EQ(converter->getCount(), 8000);
    EXPECT_EQ(converter->getEvents()[7999].fData1, 7999 & 0x7F);

    // The next block starts empty again.
    convert(*converter, 256, {{{0x80, 1, 0}, 1}});
    EXPECT_EQ(converter->getCount(), 1);
}

// A block played in pieces: each piece takes the events that fall in it, once, at offsets
// counted from its own start; a piece without events takes none.
TEST(cHostMidiConverterTest, TakePieceHandsEachPieceItsEventsRebased)
{
    auto converter = std::make_unique<cHostMidiConverter>();
    convert(*converter, 400, {{{0x90, 0x3C, 0x64}, 0}, {{0x90, 0x3D, 0x64}, 100}, {{0x90, 0x3E, 0x64}, 127},
                              {{0x90, 0x3F, 0x64}, 300}, {{0x90, 0x40, 0x64}, 399}});
    const struct
    {
        int32_t start, length;
        std::vector<int32_t> offsets;
        std::vector<uint8_t> notes;
    } pieces[] = {{0, 128, {0, 100, 127}, {0x3C, 0x3D, 0x3E}},
                  {128, 128, {}, {}},
                  {256, 144, {44, 143}, {0x3F, 0x40}}};
    for (const auto& piece : pieces)
    {
        SCOPED_TRACE(piece.start);
        const auto events = converter->takePiece(piece.start, piece.length);
        std::vector<int32_t> offsets;
        std::vector<uint8_t> notes;
        for (const cMidiEvent& e : events)
        {
            offsets.push_back(e.fSampleOffset);
            notes.push_back(e.fData1);
        }
        EXPECT_EQ(offsets, piece.offsets);
        EXPECT_EQ(notes, piece.notes);
    }
    // The next block starts handing out from its own first event.
    convert(*converter, 64, {{{0x90, 0x41, 0x64}, 5}});
    const auto events = converter->takePiece(0, 64);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fData1, 0x41);
}

// Blocks fuller than the converter holds, as a receiver hears them block after block: every note
// kept is ended (a note-off is never what gets left out while something else could go), times
// stay in order, and what was left out is counted.
TEST(cHostMidiConverterTest, FullBlockKeepsEveryNoteEnded)
{
    constexpr int32_t kLength = 1024;
    constexpr int32_t kFull = cHostMidiConverter::kMaxEvents;
    using tBlocks = std::vector<std::vector<Message>>;
    const auto on = [](int key, int channel = 0) {
        return std::vector<uint8_t>{static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), 100};
    };
    const auto off = [](int key, int channel = 0) {
        return std::vector<uint8_t>{static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0};
    };
    // Short notes on keys 0..99 of channel 2, count pairs from sample first on.
    const auto shortNotes = [&](std::vector<Message>& block, int count, int first) {
        for (int i = 0; i < count; ++i)
        {
            block.push_back({on(i % 100, 2), first + i / 8});
            block.push_back({off(i % 100, 2), first + i / 8});
        }
    };
    const struct
    {
        const char* name;
        std::function<tBlocks()> make;
        int64_t notesKept;
    } cases[] = {
        {"a note around a controller flood",
         [&] {
             std::vector<Message> block{{on(60), 0}};
             for (int i = 0; i < kFull - 1; ++i)
                 block.push_back({{0xB0, 1, static_cast<uint8_t>(i & 0x7F)}, 1 + i / 10});
             block.push_back({off(60), 900});
             block.push_back({{0x90, 61, 0}, 901}); // a note-off as a velocity-0 note-on, with nothing to end
             return tBlocks{block};
         },
         1},
        {"notes and pitch bend mixed, more notes than fit",
         [&] {
             std::vector<Message> block;
             for (int i = 0; i < 3000; ++i)
             {
                 block.push_back({on(i % 128, i % 16), i / 4});
                 block.push_back({{static_cast<uint8_t>(0xE0 | (i % 16)), 0, 64}, i / 4});
             }
             for (int i = 0; i < 3000; ++i)
             {
                 block.push_back({{0xD0, 5}, 750 + i / 20});
                 block.push_back({off(i % 128, i % 16), 750 + i / 20});
             }
             return tBlocks{block};
         },
         3000},
        // The first note-off takes its own note-on out with it; the second then fits.
        {"the newest sounding notes are the note-offs' own keys",
         [&] {
             std::vector<Message> block;
             shortNotes(block, (kFull - 2) / 2, 0);
             block.push_back({on(70), 600});
             block.push_back({on(71), 601});
             block.push_back({off(71), 700});
             block.push_back({off(70), 701});
             return tBlocks{block};
         },
         (kFull - 2) / 2 + 1},
        {"notes ending in a full block of notes that did not start in it",
         [&] {
             std::vector<Message> first{{on(40), 10}, {on(41, 3), 20}};
             std::vector<Message> second;
             shortNotes(second, kFull / 2, 0);
             second.push_back({off(40), 1000});
             second.push_back({off(41, 3), 1001});
             return tBlocks{first, second};
         },
         2 + kFull / 2 - 2},
        // A host's panic (all notes off, all sound off) at the end of a full block ends the notes before it.
        {"an all-notes-off after a controller flood",
         [&] {
             std::vector<Message> block{{on(60, 4), 0}};
             for (int i = 0; i < kFull - 1; ++i)
                 block.push_back({{0xB4, 1, static_cast<uint8_t>(i & 0x7F)}, 1 + i / 10});
             block.push_back({{0xB4, 123, 0}, 1000});
             return tBlocks{block};
         },
         1},
        {"an all-sound-off after a block of note-ons, the newest on key 123",
         [&] {
             std::vector<Message> block;
             for (int i = 0; i < kFull; ++i)
                 block.push_back({on((i + 60) % 128, 1), i / 8});
             block.push_back({{0xB1, 120, 0}, 1010});
             return tBlocks{block};
         },
         kFull - 1},
        {"an all-notes-off after a block of note-offs of its channel",
         [&] {
             std::vector<Message> first{{on(10, 5), 0}, {on(11, 5), 1}, {on(12, 5), 2}};
             std::vector<Message> second;
             for (int i = 0; i < kFull; ++i)
                 second.push_back({off(i % 128, i % 2 == 0 ? 5 : 6), i / 8});
             second.push_back({{0xB5, 123, 0}, 1010});
             return tBlocks{first, second};
         },
         3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto converter = std::make_unique<cHostMidiConverter>();
        NotePairs::cNotePairChecker heard;
        const tBlocks blocks = c.make();
        int64_t given = 0;
        int64_t kept = 0;
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            convert(*converter, kLength, blocks[b]);
            given += static_cast<int64_t>(blocks[b].size());
            kept += converter->getCount();
            EXPECT_LE(converter->getCount(), kFull);
            heard.feedBatch(static_cast<int64_t>(b) * kLength,
                            {converter->getEvents(), static_cast<size_t>(converter->getCount())});
        }
        EXPECT_EQ(heard.finish(), "");
        EXPECT_EQ(heard.noteOns(), c.notesKept);
        EXPECT_EQ(converter->getDroppedCount(), given - kept);
    }
}
