// The hi-hat pedal motion window: its length per sample rate, the rise and
// fall sums over the last 130 ms against a reference computed from the
// change times, chick and splash notes with their re-arming, and the monitor
// ring read from another thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/RZPedalMotionWindow.h"

namespace
{

using eResult = cRZPedalMotionWindow::ePedalResult;

/** Drives a window in 64-sample blocks as the filter does, with the post step's openness and re-arming. */
struct cPedalDriver
{
    cRZPedalMotionWindow window;
    int64_t now = 0; // samples since the start
    float chick = 0.0f;
    float splash = 0.0f;

    /** Lets gap samples (whole blocks) pass, then plays pedal value y at offset 5 of the next block. */
    eResult step(int64_t gap, int32_t y, PlugWrap::cMidiEvent* out = nullptr)
    {
        for (int64_t t = 0; t < gap; t += 64)
        {
            window.beginBlock(64);
            window.endBlock();
            now += 64;
        }
        window.beginBlock(64);
        PlugWrap::cMidiEvent event{5, 0xB9, 4, static_cast<uint8_t>(y), 0};
        const eResult result = window.pedalStep(5, y, chick, splash, event);
        if (result == eResult::kController || result == eResult::kDrop)
            window.setOpenness(event.fData2);
        window.rearm();
        window.endBlock();
        now += 64;
        if (out)
            *out = event;
        return result;
    }
};

} // namespace

TEST(RZPedalMotionWindowTest, WindowIs130MillisecondsUpTo384000Hertz)
{
    cRZPedalMotionWindow window;
    EXPECT_EQ(window.getWindow(), 49920) << "until the rate is set";
    EXPECT_EQ(window.getAge(), 49920);
    const struct
    {
        int32_t rate;
        int32_t window;
    } cases[] = {{48000, 6240}, {44100, 5733}, {0, 5733}, {96000, 12480}, {384000, 49920}, {1000000, 49920}, {-5, 0}};
    for (const auto& c : cases)
    {
        window.setSampleRate(c.rate);
        EXPECT_EQ(window.getWindow(), c.window) << c.rate;
        EXPECT_EQ(window.getAge(), c.window) << c.rate;
    }
}

TEST(RZPedalMotionWindowTest, QuickCloseAfterRestingOpenIsAChick)
{
    cPedalDriver d;
    d.window.setSampleRate(48000);
    d.chick = 0.5f * 0.5f;
    d.step(0, 127);
    PlugWrap::cMidiEvent event{};
    ASSERT_EQ(d.step(64 * 100, 0, &event), eResult::kChick);
    EXPECT_EQ(d.window.getFallSum(), 127) << "the rise to 127 has left the window";
    EXPECT_EQ(d.window.getRiseSum(), 0);
    EXPECT_EQ(event.fStatus, 0x9F);
    EXPECT_EQ(event.fData1, 48);
    EXPECT_EQ(event.fData2, 127) << "trunc(2 x 16.75 / 0.26) = 128, clamped";
    EXPECT_EQ(event.fSampleOffset, 5);
    EXPECT_EQ(d.window.getOpenness(), 0);
}

TEST(RZPedalMotionWindowTest, SumsCoverTheLast130MillisecondsAndASlowCloseIsNoChick)
{
    cPedalDriver d;
    d.window.setSampleRate(48000);
    d.chick = 0.25f;
    d.step(0, 127);
    d.step(64 * 200, 127);
    struct Change
    {
        int64_t time;
        int32_t from;
        int32_t to;
    };
    std::vector<Change> changes;
    int32_t value = 127;
    // 127 down to 0 in steps of 5, every 960 samples (20 ms): half a second in all.
    while (value > 0)
    {
        const int32_t next = value > 5 ? value - 5 : 0;
        EXPECT_NE(d.step(960 - 64, next), eResult::kChick) << next;
        const int64_t changeTime = d.now - 64 + 5;
        changes.push_back({changeTime, value, next});
        value = next;
        int32_t fall = 0;
        for (const Change& c : changes)
            if (changeTime - c.time < 6240)
                fall += c.from - c.to;
        EXPECT_EQ(d.window.getFallSum(), fall) << next;
        EXPECT_EQ(d.window.getRiseSum(), 0);
    }
    // Going up again quickly: the rises count, the falls leave.
    d.step(0, 60);
    EXPECT_EQ(d.window.getRiseSum(), 60);
    d.step(64 * 100, 61);
    EXPECT_EQ(d.window.getRiseSum(), 1);
    EXPECT_EQ(d.window.getFallSum(), 0);
}

TEST(RZPedalMotionWindowTest, ChickIsReArmedOnlyOnceTheHiHatOpenedTo46)
{
    cPedalDriver d;
    d.window.setSampleRate(48000);
    d.chick = 1.0f;
    d.step(0, 127);
    ASSERT_EQ(d.step(64 * 100, 0), eResult::kChick);
    d.step(64 * 100, 45);
    EXPECT_EQ(d.window.getOpenness(), 45);
    EXPECT_NE(d.step(64 * 100, 0), eResult::kChick) << "not re-armed below 46";
    d.step(64 * 100, 46);
    PlugWrap::cMidiEvent event{};
    ASSERT_EQ(d.step(64 * 100, 0, &event), eResult::kChick);
    EXPECT_EQ(event.fData2, 61) << "trunc(2 x (46 - 15) / 1.01)";
}

TEST(RZPedalMotionWindowTest, QuickOpenAfterAChickIsASplash)
{
    cPedalDriver d;
    d.window.setSampleRate(48000);
    d.chick = 0.25f;
    d.splash = 0.25f;
    d.step(0, 127);
    ASSERT_EQ(d.step(64 * 100, 0), eResult::kChick);
    PlugWrap::cMidiEvent event{};
    ASSERT_EQ(d.step(128, 100, &event), eResult::kSplash);
    EXPECT_EQ(event.fStatus, 0x9F);
    EXPECT_EQ(event.fData1, 59);
    EXPECT_EQ(event.fData2, 40) << "100 x 0.25 x 2.8 = 70, less 30";
    EXPECT_EQ(d.step(128, 127), eResult::kDrop) << "one splash per opening";
    EXPECT_EQ(d.window.getOpenness(), 127);
    // The splash re-armed the chick: closing quickly now is one.
    EXPECT_EQ(d.step(128, 0), eResult::kChick);
}

TEST(RZPedalMotionWindowTest, SampleRateChangeEmptiesTheQueue)
{
    cPedalDriver d;
    d.window.setSampleRate(48000);
    d.step(0, 100);
    d.step(64, 20);
    ASSERT_GT(d.window.getCount(), 0);
    d.window.setSampleRate(96000);
    EXPECT_EQ(d.window.getCount(), 0);
    EXPECT_EQ(d.window.getFallSum(), 0);
    EXPECT_EQ(d.window.getRiseSum(), 0);
    EXPECT_EQ(d.window.getBaseValue(), 20);
    EXPECT_EQ(d.window.getAge(), 12480);
    d.step(64, 10);
    EXPECT_EQ(d.window.getFallSum(), 10) << "measured from scratch";
}

TEST(RZPedalMotionWindowTest, ResetStartsLikeANewWindowOfTheSameLength)
{
    struct cStep
    {
        int64_t gap;
        int32_t y;
    };
    // What the last stream left: a chick just sent with the pedal closed and changes inside the window; or a
    // splash sent with the pedal open.
    const std::vector<std::vector<cStep>> histories = {{{0, 127}, {64 * 100, 0}},
                                                       {{0, 127}, {64 * 100, 0}, {128, 100}, {128, 127}}};
    // What a new window makes of a stream: a chick without opening to 46 first, a splash without closing to 24
    // first, and a longer stream that starts where the pedal was left.
    const std::vector<std::vector<cStep>> streams = {
        {{0, 40}, {128, 20}}, {{0, 100}, {128, 60}}, {{0, 0}, {0, 127}, {64 * 100, 0}, {128, 100}, {64, 30}}};
    for (size_t h = 0; h < histories.size(); ++h)
        for (size_t n = 0; n < streams.size(); ++n)
        {
            cPedalDriver fresh;
            cPedalDriver reused;
            for (cPedalDriver* d : {&fresh, &reused})
            {
                d->window.setSampleRate(48000);
                d->chick = 1.0f;
                d->splash = 0.25f;
            }
            for (const cStep& s : histories[h])
                reused.step(s.gap, s.y);
            reused.window.reset();
            EXPECT_EQ(reused.window.getWindow(), 6240) << "the length stays";
            for (size_t i = 0; i < streams[n].size(); ++i)
            {
                const cStep& s = streams[n][i];
                PlugWrap::cMidiEvent expected{};
                PlugWrap::cMidiEvent got{};
                const eResult want = fresh.step(s.gap, s.y, &expected);
                const auto where = "history " + std::to_string(h) + ", stream " + std::to_string(n) + ", step " +
                                   std::to_string(i);
                EXPECT_EQ(want, reused.step(s.gap, s.y, &got)) << where;
                EXPECT_EQ(expected.fStatus, got.fStatus) << where;
                EXPECT_EQ(expected.fData1, got.fData1) << where;
                EXPECT_EQ(expected.fData2, got.fData2) << where;
                EXPECT_EQ(fresh.window.getFallSum(), reused.window.getFallSum()) << where;
                EXPECT_EQ(fresh.window.getRiseSum(), reused.window.getRiseSum()) << where;
            }
        }
}

TEST(RZPedalMotionWindowTest, MonitorRingIsReadInOrderFromAnotherThread)
{
    cRZPedalMotionWindow window;
    for (int i = 0; i < 200; ++i)
        window.monitorPush(PlugWrap::cMidiEvent{i, static_cast<uint8_t>(0x90 + i % 16), static_cast<uint8_t>(i % 128),
                                                static_cast<uint8_t>(127 - i % 128), 9});
    std::vector<std::vector<uint8_t>> read;
    std::thread reader([&] {
        uint8_t out[200][8] = {};
        const int32_t n = window.popOutputEvents(out, 200);
        for (int32_t i = 0; i < n; ++i)
            read.emplace_back(out[i], out[i] + 8);
    });
    reader.join();
    ASSERT_EQ(read.size(), 128u) << "fewer than 128 waiting is the condition of a push";
    for (size_t i = 0; i < read.size(); ++i)
    {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> expected = {
            0, 0, 0, static_cast<uint8_t>(0x90 + i % 16), static_cast<uint8_t>(i), static_cast<uint8_t>(127 - i), 0, 0};
        EXPECT_EQ(read[i], expected);
    }
    for (int i = 0; i < 5; ++i)
        window.monitorPush(PlugWrap::cMidiEvent{0, 0xB0, static_cast<uint8_t>(i), 0, 0});
    uint8_t two[2][8] = {};
    EXPECT_EQ(window.popOutputEvents(two, 2), 2);
    EXPECT_EQ(two[1][4], 1);
    EXPECT_EQ(window.popOutputEvents(two, 2), 0) << "the rest was discarded";
}
